// A metric table's query (search, enabled filters, sort) applied to its rows in the page. The
// rows are made here from the chart catalog, so no read applies the query; the operators mean
// what they mean in a snapshot table's rows read, over the cells a metric row has: texts (the
// run's name, the source's label), numbers (a path's latest value), null (a latest value that is
// no number) and missing (a path the source does not report). The README of this folder says
// what each one does.
import type { TableQueryPreference, TableSortPreference } from "../../api/ui";
import type { TableFilter } from "../../api/tables";
import { enabled_filters } from "./table_query";

export type MetricCell =
  | { kind: "text"; text: string }
  | { kind: "number"; value: number }
  | { kind: "null" };

export interface MetricRow {
  run_id: string;
  source_id: string;
  // By column id; a path the source does not report has none.
  cells: Map<string, MetricCell>;
}

// The rows `query` keeps, in its order; throws an Error with the refusal's text when a filter or
// the sort cannot be applied (as the rows read refuses them). `columns`: the table's column ids.
export function query_rows(
  rows: MetricRow[],
  columns: string[],
  query: TableQueryPreference,
): MetricRow[] {
  const tests = enabled_filters(query).map((filter) => compile(filter, columns));
  if (query.sort) known(query.sort.path, columns);
  const needle = query.search ? query.search.toLowerCase() : "";
  const kept = rows.filter(
    (row) =>
      tests.every((test) => test(row)) &&
      (needle === "" || [...row.cells.values()].some((cell) => contains(cell, needle))),
  );
  return query.sort ? sorted(kept, query.sort) : kept;
}

// A JSON number, as the filter's value must spell it to compare numbers.
const json_number = /^-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?$/;

function compile(filter: TableFilter, columns: string[]): (row: MetricRow) => boolean {
  known(filter.path, columns);
  const spelled = filter.value.trim();
  const number = json_number.test(spelled) ? Number(spelled) : null;
  if (number !== null && filter.op !== "contains" && !Number.isFinite(number))
    throw new Error("numeric filters require a finite JSON number");
  if (number === null && (filter.op === "gt" || filter.op === "lt"))
    throw new Error("gt/lt filters require a finite JSON number");
  const needle = filter.value.toLowerCase();
  return (row) => {
    const cell = row.cells.get(filter.path);
    if (cell === undefined) return false;
    switch (filter.op) {
      case "contains":
        return contains(cell, needle);
      case "eq":
        if (cell.kind === "text") return cell.text === filter.value;
        if (cell.kind === "null") return filter.value === "null";
        return number !== null && cell.value === number;
      case "gt":
        return cell.kind === "number" && number !== null && cell.value > number;
      case "lt":
        return cell.kind === "number" && number !== null && cell.value < number;
    }
  };
}

function known(path: string, columns: string[]): void {
  if (!columns.includes(path)) throw new Error(`unknown table column ${JSON.stringify(path)}`);
}

// Whether the cell's text holds `needle` (lower case): texts compared in lower case, a number by
// its shortest text, null as "null".
function contains(cell: MetricCell, needle: string): boolean {
  if (cell.kind === "text") return cell.text.toLowerCase().includes(needle);
  if (cell.kind === "null") return "null".includes(needle);
  return String(cell.value).includes(needle);
}

// Missing first, then null, numbers by value, texts by code point; "desc" reverses that, and
// rows of equal cells keep their order.
function sorted(rows: MetricRow[], sort: TableSortPreference): MetricRow[] {
  const sign = sort.direction === "desc" ? -1 : 1;
  return [...rows].sort((a, b) => sign * compare(a.cells.get(sort.path), b.cells.get(sort.path)));
}

function rank(cell: MetricCell | undefined): number {
  if (cell === undefined) return 0;
  return cell.kind === "null" ? 1 : cell.kind === "number" ? 2 : 3;
}

function compare(a: MetricCell | undefined, b: MetricCell | undefined): number {
  const by_kind = rank(a) - rank(b);
  if (by_kind !== 0) return by_kind;
  if (a?.kind === "number" && b?.kind === "number") return Math.sign(a.value - b.value);
  if (a?.kind === "text" && b?.kind === "text") return code_point_order(a.text, b.text);
  return 0;
}

// Texts by their code points (the order of their UTF-8 bytes), not by UTF-16 units.
function code_point_order(a: string, b: string): number {
  const x = [...a];
  const y = [...b];
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const d = (x[i].codePointAt(0) ?? 0) - (y[i].codePointAt(0) ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  return Math.sign(x.length - y.length);
}
