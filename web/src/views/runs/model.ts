// The runs table's columns and rows as plain values: what each cell holds, how rows sort and
// filter, which configuration columns differ among the runs and which metric value is best.
// Nothing here touches the DOM, so the table redraws only the rows in view from it.
import type { Run, Source } from "../../api/experiments";
import type { RunStatistic, RunTableMetric } from "../../api/ui";
import {
  lost_contact,
  lost_contact_text,
  no_contact_status,
  run_end_ns,
  shown_status,
} from "../../app/contact";
import { lower_is_better } from "../../metric_kind";
import { axis_label } from "../charts/axis";
import { path_keys } from "../charts/catalog";
import { flatten_config, setting_text, setting_values, type CellValue } from "./config";
import type { RunStats } from "./summary";

export type ColumnKind = "run" | "config" | "metric";

export interface Column {
  // Unique among the columns: "run:name", "config:lr", "metric:minimum:/train/loss".
  id: string;
  kind: ColumnKind;
  // The name a filter such as `lr < 0.01` uses, and the header's whole text on hover.
  label: string;
  // Metric columns: the field's short name, told apart from the other metrics' ("val acc").
  heading?: string;
  // Metric columns: the path and statistic read from the summary.
  path?: string;
  statistic?: RunStatistic;
  // The axis the statistics are read on, for the columns whose values or places are on it.
  axis?: string;
}

export interface Row {
  run: Run;
  // One per column, in the columns' order.
  values: CellValue[];
  // Hover or cell text of each column (the status' since when, the summary's error).
  notes: (string | null)[];
  // Where on the axis each metric value was taken (null: not known, or not a metric).
  at: (number | null)[];
  // A lower-cased text of the row for the text filter.
  text: string;
  // The run's settings by name, whose numbers' recorded texts `recorded_value` gives.
  config: Map<string, CellValue>;
}

export const statistic_label: Record<RunStatistic, string> = {
  current: "last",
  minimum: "min",
  maximum: "max",
  average: "mean",
  p95: "p95",
};

// The run's latest observation on the axis (in the range), over its sources.
export const last_at_column = "run:last_at";

// The run's own columns before the metrics (its name) and after the settings (the rest).
const name_column: Column = { id: "run:name", kind: "run", label: "name" };
const run_columns: Column[] = [
  { id: "run:status", kind: "run", label: "status" },
  { id: "run:start", kind: "run", label: "start" },
  { id: "run:duration", kind: "run", label: "duration" },
];

// Name, metrics, settings, then the run's status and times: the metrics that tell which run is
// best stand beside the names, and the settings that explain it follow them.
export function build_columns(
  config_names: string[],
  metrics: RunTableMetric[],
  axis: string,
): Column[] {
  const columns: Column[] = [name_column];
  const headings = metric_headings(metrics.map((metric) => metric.path));
  for (const metric of metrics) {
    for (const statistic of metric.statistics) {
      columns.push({
        id: `metric:${statistic}:${metric.path}`,
        kind: "metric",
        label: `${metric.path} ${statistic_label[statistic]}`,
        heading: headings.get(metric.path),
        path: metric.path,
        statistic,
        axis,
      });
    }
  }
  for (const name of config_names)
    columns.push({ id: `config:${name}`, kind: "config", label: name });
  columns.push(...run_columns, {
    id: last_at_column,
    kind: "run",
    label: `last ${axis_label(axis)}`,
    axis,
  });
  return columns;
}

// Each metric's heading: its field's last keys, led by as many parents as tell all of them
// apart, the same number for every one, so "val acc" stands beside "val loss" and "train loss"
// (not a bare "acc").
export function metric_headings(paths: string[]): Map<string, string> {
  const keys = new Map(paths.map((path) => [path, path_keys(path)]));
  const deepest = Math.max(0, ...[...keys.values()].map((k) => k.length - 1));
  let headings = new Map<string, string>();
  for (let depth = 0; depth <= deepest; depth++) {
    headings = new Map(
      paths.map((path) => [path, keys.get(path)!.slice(-(depth + 1)).join(" ") || path]),
    );
    if (new Set(headings.values()).size === headings.size) break;
  }
  return headings;
}

// The configuration names of the runs, in the order they first appear.
export function config_names(configs: Map<string, CellValue>[]): string[] {
  const names = new Set<string>();
  for (const config of configs) for (const name of config.keys()) names.add(name);
  return [...names];
}

export function configs_of(runs: Run[]): Map<string, CellValue>[] {
  return runs.map((run) => flatten_config(run.config_json));
}

export function build_rows(
  runs: Run[],
  configs: Map<string, CellValue>[],
  sources_of: (run_id: string) => Source[],
  columns: Column[],
  stats: RunStats,
  now_ms: number,
): Row[] {
  return runs.map((run, index) => {
    const values: CellValue[] = [];
    const notes: (string | null)[] = [];
    const at: (number | null)[] = [];
    for (const column of columns) {
      const [value, note, place] = cell(run, configs[index], sources_of, column, stats, now_ms);
      values.push(value);
      notes.push(note);
      at.push(place);
    }
    const config = configs[index];
    const status = shown_status(run, sources_of(run.id));
    const text = [run.name, status, ...setting_values(config)].join(" ").toLowerCase();
    return { run, values, notes, at, text, config };
  });
}

// The text a setting's cell was recorded with, where a double does not hold its number (a seed of
// 2^63+1), else null: the table and its file show it; sorting and filters use the number.
export function recorded_value(row: Row, column: Column): string | null {
  return column.kind === "config" ? setting_text(row.config, column.label) : null;
}

function cell(
  run: Run,
  config: Map<string, CellValue>,
  sources_of: (run_id: string) => Source[],
  column: Column,
  stats: RunStats,
  now_ms: number,
): [CellValue, string | null, number | null] {
  switch (column.id) {
    case "run:name":
      return [run.name, null, null];
    case "run:status": {
      const contact = lost_contact(sources_of(run.id));
      const status = shown_status(run, sources_of(run.id));
      if (!contact) return [status, null, null];
      // "no contact" once is enough in a narrow column: "no contact · for 12 min".
      const since = lost_contact_text(contact, now_ms);
      const note = status === no_contact_status ? since.replace(/^no contact /, "") : since;
      return [status, note, null];
    }
    case "run:start":
      return [run.created_at_ns, null, null];
    case "run:duration": {
      // A running run's duration grows until it ends or the daemon stops reaching it.
      const end = run_end_ns(run, sources_of(run.id), now_ms);
      return [Math.max(0, end - run.created_at_ns), null, null];
    }
    case last_at_column:
      return [stats.get(run.id)?.last_at ?? null, null, null];
  }
  if (column.kind === "config") return [config.get(column.label) ?? null, null, null];
  const read = stats.get(run.id)?.metrics.get(column.path ?? "");
  if (read === undefined) return [null, null, null];
  if ("error" in read) return [null, read.error, null];
  const statistic = column.statistic ?? "current";
  if (statistic === "current" && read.non_finite)
    return [read.non_finite, null, read.non_finite_at ?? null];
  const at = statistic === "average" || statistic === "p95" ? null : read.at[statistic];
  return [read.values[statistic], null, at];
}

// ---- Sorting: numbers as numbers, text as text, missing values last in either direction ----

export interface Sort {
  column: string;
  direction: "asc" | "desc";
}

export const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

export function sort_rows(rows: Row[], columns: Column[], sort: Sort | null): Row[] {
  if (sort === null) return rows;
  const index = columns.findIndex((column) => column.id === sort.column);
  if (index < 0) return rows;
  const sign = sort.direction === "asc" ? 1 : -1;
  return [...rows].sort((a, b) => {
    const x = a.values[index];
    const y = b.values[index];
    if (x === null || y === null) return x === y ? 0 : x === null ? 1 : -1;
    if (typeof x === "number" && typeof y === "number") return sign * (x - y);
    if (typeof x === "number") return -1;
    if (typeof y === "number") return 1;
    return sign * collator.compare(String(x), String(y));
  });
}

// ---- Differences and bests ----

// The configuration columns whose value is not the same in every run.
export function differing_columns(rows: Row[], columns: Column[]): Set<string> {
  const differing = new Set<string>();
  columns.forEach((column, index) => {
    if (column.kind !== "config" || rows.length === 0) return;
    const first = rows[0].values[index];
    if (rows.some((row) => row.values[index] !== first)) differing.add(column.id);
  });
  return differing;
}

// The order a column's first sort takes: a metric's best value first, any other ascending.
export function best_first(column: Column | undefined): Sort["direction"] {
  if (column?.kind !== "metric") return "asc";
  return lower_is_better(column.path ?? "") ? "asc" : "desc";
}

// Per metric column, the best value among the rows (null when none has one).
export function best_values(rows: Row[], columns: Column[]): (number | null)[] {
  return columns.map((column, index) => {
    if (column.kind !== "metric") return null;
    const lower = lower_is_better(column.path ?? "");
    let best: number | null = null;
    for (const row of rows) {
      const value = row.values[index];
      if (typeof value !== "number") continue;
      if (best === null || (lower ? value < best : value > best)) best = value;
    }
    return best;
  });
}
