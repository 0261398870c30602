// How times and counts read in the UI.

const ns_per_ms = 1e6;
const relative_steps: [limit_s: number, unit_s: number, unit: string][] = [
  [60, 1, "s"],
  [3600, 60, "min"],
  [86400, 3600, "h"],
  [86400 * 30, 86400, "d"],
];

// A daemon time (ns since the epoch) as the local date and time, to the second.
export function date_time(ns: number): string {
  const date = new Date(ns / ns_per_ms);
  const pad = (value: number) => String(value).padStart(2, "0");
  return (
    `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`
  );
}

// "3 min ago" for the last month, the date after that; `now_ms` lets a list share one clock.
export function time_ago(ns: number, now_ms: number = Date.now()): string {
  const span = time_since(ns, now_ms);
  return span === null ? date_time(ns).slice(0, 10) : `${span} ago`;
}

// The time from `ns` to `now_ms` in its largest whole unit ("12 min"), null past a month.
export function time_since(ns: number, now_ms: number = Date.now()): string | null {
  const seconds = Math.max(0, Math.floor((now_ms - ns / ns_per_ms) / 1000));
  for (const [limit_s, unit_s, unit] of relative_steps) {
    if (seconds < limit_s) return `${Math.floor(seconds / unit_s)} ${unit}`;
  }
  return null;
}

export function count(value: number, one: string, many: string): string {
  return `${grouped(value)} ${value === 1 ? one : many}`;
}

// An integer with its thousands grouped ("12,345"). Written out because the first call of
// toLocaleString loads the locale data, which took hundreds of milliseconds on a busy machine,
// on the page's way to its first list.
export function grouped(value: number): string {
  return String(Math.trunc(value)).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}
