// The go-to form's values: what a typed value means on each axis, and what the form says of it.
import type { Snapshot } from "../../api/snapshots";
import { date_time, grouped } from "../../app/format";
import type { Key, Seek } from "./seek";

// The form's choices beside the snapshots' own axes.
export const sequence_axis = "sequence";
export const time_axis = "time";

// A local date and time, the date optional: "2026-01-31 14:05", "14:05:30.250".
const time_pattern =
  /^(?:(\d{4})-(\d{1,2})-(\d{1,2})[ T])?(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?$/;

// A snapshot's value on an axis of the go-to form.
export function key_of(axis: string): Key {
  if (axis === sequence_axis) return (snapshot) => snapshot.sequence;
  if (axis === time_axis) return (snapshot) => snapshot.observed_at_ns;
  return (snapshot) => snapshot.axes[axis] ?? null;
}

// The value typed for `axis`: a whole number, or for the time a local date and time ("2026-01-31
// 14:05:30", seconds optional) or a time of day on the date of `day_ns`. A text says what is
// wrong with it.
export function parse_target(axis: string, text: string, day_ns: number): number | string {
  const typed = text.trim();
  if (typed === "") return `Type a ${axis === time_axis ? "time" : `value of ${axis}`} to go to.`;
  if (axis !== time_axis) {
    const value = Number(typed.replace(/[,_\s]/g, ""));
    if (/^[-+]?\d[\d,_\s]*$/.test(typed) && Number.isSafeInteger(value)) return value;
    return `"${typed}" is not a ${axis}: type a whole number.`;
  }
  const match = time_pattern.exec(typed);
  if (match === null) {
    return (
      `"${typed}" is not a time: type a date and time (2026-01-31 14:05:30) or a time ` +
      "of day (14:05)."
    );
  }
  const day = new Date(day_ns / 1e6);
  const [year, month, date] = match[1]
    ? [Number(match[1]), Number(match[2]) - 1, Number(match[3])]
    : [day.getFullYear(), day.getMonth(), day.getDate()];
  const [hours, minutes, seconds] = [Number(match[4]), Number(match[5]), Number(match[6] ?? 0)];
  const ms = Number((match[7] ?? "0").padEnd(3, "0"));
  const when = new Date(year, month, date, hours, minutes, seconds, ms);
  if (when.getMonth() !== month || when.getDate() !== date || when.getHours() !== hours)
    return `"${typed}" is not a time: no such date or hour.`;
  return when.getTime() * 1e6;
}

export function shown_value(axis: string, value: number): string {
  return axis === time_axis ? date_time(value) : grouped(value);
}

export function found_text(axis: string, target: number, result: Seek): string {
  const wanted = `${axis} ${shown_value(axis, target)}`;
  const key = key_of(axis);
  const at = (snapshot: Snapshot) => `${axis} ${shown_value(axis, key(snapshot) ?? 0)}`;
  switch (result.kind) {
    case "found":
      return result.exact
        ? `Showing ${wanted}.`
        : `No snapshot at ${wanted}: showing the nearest, at ${at(result.snapshot)}.`;
    case "before":
      return `No snapshot at ${wanted}: this source's first is at ${at(result.edge)}.`;
    case "after":
      return `No snapshot at ${wanted}: this source's last is at ${at(result.edge)}.`;
    case "no-axis":
      return `This source's snapshots have no axis ${axis}.`;
  }
}
