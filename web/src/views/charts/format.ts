// How chart values and axis positions read as text.

// A value in at most six significant digits; very large and very small ones in exponent form.
export function format_value(y: number): string {
  const size = Math.abs(y);
  if (size !== 0 && (size >= 1e6 || size < 1e-4)) return y.toExponential(3);
  return String(Number(y.toPrecision(6)));
}

// A duration in seconds as "1h 02m 03s", "2m 05s" or "4.2s".
export function format_duration(seconds: number): string {
  const sign = seconds < 0 ? "-" : "";
  let rest = Math.abs(seconds);
  if (rest < 60) return `${sign}${Number(rest.toFixed(rest < 10 ? 2 : 1))}s`;
  const hours = Math.floor(rest / 3600);
  rest -= hours * 3600;
  const minutes = Math.floor(rest / 60);
  const secs = Math.floor(rest - minutes * 60);
  const two = (n: number) => String(n).padStart(2, "0");
  return hours > 0
    ? `${sign}${hours}h ${two(minutes)}m ${two(secs)}s`
    : `${sign}${minutes}m ${two(secs)}s`;
}

// An x position of `axis` as drawn (seconds for the time axes).
export function format_x(axis: string, x: number): string {
  if (axis === "wall_time") return new Date(x * 1000).toLocaleString();
  if (axis === "elapsed") return format_duration(x);
  return `${axis} ${x}`;
}
