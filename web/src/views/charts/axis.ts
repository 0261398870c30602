// The x axis an experiment page reads on, kept in the URL (`?axis=step`) so a reload shows the
// same: its charts draw against it and its runs table's statistics are taken on it. The URL is
// the one copy; whoever changes it announces the change to the others on the page.
import { date_time, grouped } from "../../app/format";
import { format_duration } from "./format";

const axis_param = "axis";
const ns_per_s = 1e9;
const listeners = new Set<() => void>();

// The axis in the URL, if one of `axes`; else the default among them.
export function chosen_axis(axes: string[]): string {
  const named = new URLSearchParams(location.search).get(axis_param);
  return named !== null && axes.includes(named) ? named : default_axis(axes);
}

// Training code's own axes first (step before the rest), then time.
export function default_axis(axes: string[]): string {
  if (axes.includes("step")) return "step";
  return axes.find((axis) => axis !== "wall_time" && axis !== "elapsed") ?? axes[0] ?? "wall_time";
}

export function axis_label(axis: string): string {
  if (axis === "wall_time") return "wall time";
  if (axis === "elapsed") return "relative time";
  return axis;
}

// A value of `axis` as the daemon answers it (nanoseconds on the time axes) as the UI writes it:
// "3,000", "2m 05s", "2026-01-31 14:05:30".
export function axis_value_text(axis: string, value: number): string {
  if (axis === "wall_time") return date_time(value);
  if (axis === "elapsed") return format_duration(value / ns_per_s);
  return grouped(value);
}

// Called once the URL names another axis.
export function announce_axis(): void {
  for (const listener of listeners) listener();
}

export function subscribe_axis(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
