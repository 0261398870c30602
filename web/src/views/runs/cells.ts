// How the runs table writes its cells: numbers short but exact enough to compare runs, times
// and durations as the rest of the UI writes them.
import { date_time } from "../../app/format";
import { axis_label, axis_value_text } from "../charts/axis";
import type { CellValue } from "./config";
import { last_at_column, type Column } from "./model";

// Significant digits of a metric: 0.1234 and 0.1235 still read apart.
const metric_digits = 4;

export function cell_text(column: Column, value: CellValue): string {
  if (value === null) return "";
  // A setting or metric of -0 says so (String(-0) is "0").
  if (Object.is(value, -0)) return "-0";
  if (column.id === "run:start") return date_time(value as number);
  if (column.id === "run:duration") return duration_text(value as number);
  if (column.id === last_at_column) return axis_value_text(column.axis ?? "", value as number);
  if (typeof value === "number")
    return column.kind === "metric" ? metric_text(value) : String(value);
  return String(value);
}

export function metric_text(value: number): string {
  if (value === 0 || !isFinite(value)) return String(value);
  const magnitude = Math.abs(value);
  if (magnitude >= 1e6 || magnitude < 1e-4) return value.toExponential(metric_digits - 1);
  if (Number.isInteger(value)) return String(value);
  return String(Number(value.toPrecision(metric_digits)));
}

const statistic_words: Record<string, string> = {
  current: "last",
  minimum: "minimum",
  maximum: "maximum",
};

// Where a metric cell's value was taken, as the charts' axis writes it ("3,000"), and the whole
// of it for its hover ("minimum 0.1 at step 3,000").
export function place_text(column: Column, value: number, at: number): [string, string] {
  const axis = column.axis ?? "";
  const place = axis_value_text(axis, at);
  const word = statistic_words[column.statistic ?? "current"] ?? "";
  return [place, `${word} ${metric_text(value)} at ${axis_label(axis)} ${place}`];
}

// "45 s", "12 min", "3 h 05 min", "2 d 4 h".
export function duration_text(ns: number): string {
  const seconds = Math.floor(ns / 1e9);
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return `${hours} h ${String(minutes % 60).padStart(2, "0")} min`;
  return `${Math.floor(hours / 24)} d ${hours % 24} h`;
}
