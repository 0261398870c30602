// The runs table as a CSV file made in the page: its columns as shown, its rows as filtered and
// sorted. Values are written whole (every digit of a metric, a time in ISO 8601, a duration in
// seconds), as a program reading the file wants them, and where a minimum or maximum was reached
// gets a column of its own.
import { h } from "../../dom";
import type { CellValue } from "./config";
import { axis_label } from "../charts/axis";
import { last_at_column, recorded_value, type Column, type Row } from "./model";

const ns_per_s = 1e9;
const ns_per_ms = 1e6;
// How long the file's address outlives the click that downloads it: the browser reads it after
// the click returns.
const address_lifetime_ms = 60000;
// A cell a spreadsheet would run as a formula starts with one of these, unless it is a finite
// number ("-0.5"), which it reads as one.
const formula_start = /^[=+\-@\t\r]/;
const finite_number = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

interface CsvColumn {
  header: string;
  value: (row: Row) => CellValue;
}

// `columns` are the columns shown; `indexes` the place of each in the rows' values.
export function table_csv(columns: Column[], indexes: number[], rows: Row[]): string {
  const csv_columns = columns.flatMap((column, i) => csv_columns_of(column, indexes[i]));
  const lines = [csv_columns.map((column) => field(column.header))];
  for (const row of rows) lines.push(csv_columns.map((column) => field(column.value(row))));
  return lines.map((line) => line.join(",") + "\r\n").join("");
}

function csv_columns_of(column: Column, index: number): CsvColumn[] {
  const value = (row: Row) => row.values[index];
  const axis = column.axis ?? "step";
  switch (column.id) {
    case "run:start":
      return [{ header: column.label, value: (row) => iso_time(value(row)) }];
    case "run:duration":
      return [{ header: "duration (s)", value: (row) => scaled(value(row), ns_per_s) }];
    case last_at_column:
      return [{ header: column.label, value: (row) => axis_csv(axis, value(row)) }];
  }
  // A setting a double does not hold is written as recorded.
  const own = {
    header: column.label,
    value: (row: Row) => recorded_value(row, column) ?? value(row),
  };
  if (column.statistic !== "minimum" && column.statistic !== "maximum") return [own];
  const at = {
    header: `${column.label} at ${axis_label(axis)}`,
    value: (row: Row) => axis_csv(axis, row.at[index]),
  };
  return [own, at];
}

// A value on the axis as the file writes it: a date, seconds, or the number itself.
function axis_csv(axis: string, value: CellValue): CellValue {
  if (axis === "wall_time") return iso_time(value);
  if (axis === "elapsed") return scaled(value, ns_per_s);
  return value;
}

function iso_time(ns: CellValue): CellValue {
  return typeof ns === "number" ? new Date(ns / ns_per_ms).toISOString() : ns;
}

function scaled(value: CellValue, by: number): CellValue {
  return typeof value === "number" ? value / by : value;
}

// One field: quoted when it holds a comma, a quote or a line break; a cell that a spreadsheet
// would read as a formula ("-Infinity", "=1+2", "@sum") is led by an apostrophe.
export function field(value: CellValue): string {
  if (value === null) return "";
  let text = Object.is(value, -0) ? "-0" : String(value);
  if (formula_start.test(text) && !finite_number.test(text)) text = "'" + text;
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

// Hands `text` to the browser as a download named `file`.
export function download_csv(file: string, text: string): void {
  const address = URL.createObjectURL(new Blob([text], { type: "text/csv;charset=utf-8" }));
  const link = h("a", { href: address, download: file, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  window.setTimeout(() => URL.revokeObjectURL(address), address_lifetime_ms);
}

// A file name from the experiment's name: what a file system refuses becomes "_".
export function csv_file_name(experiment: string): string {
  const safe = experiment.replace(/[^\p{L}\p{N}._-]+/gu, "_").replace(/^[._]+/, "");
  return `${safe === "" ? "experiment" : safe}-runs.csv`;
}
