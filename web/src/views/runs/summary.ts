// The statistics of the runs table's metrics, read from POST /api/tables/summary in batches of
// at most 64 runs and 64 paths, a few at a time, on the page's axis and within its range, with
// where on that axis each was taken. A batch that fails is read again in halves, so only the runs
// whose read fails show why; the others fill as their batches come.
import {
  read_table_summary,
  table_run_ids_max,
  table_summary_paths_max,
  type TableSummaryRow,
} from "../../api/tables";
import { error_text, is_abort } from "../../app/errors";
import type { RunStatistic } from "../../api/ui";
import { non_finite_currents } from "./non_finite";

// The statistics whose place on the axis the table shows: where the last value was recorded and
// where the extremes were first reached.
export type PlacedStatistic = "current" | "minimum" | "maximum";

export interface MetricStats {
  values: Record<RunStatistic, number | null>;
  at: Record<PlacedStatistic, number | null>;
  // "NaN", "Infinity" or "-Infinity" when the last observation holds that in place of a number.
  non_finite?: string;
}
export type MetricRead = MetricStats | { error: string };

export interface RunRead {
  // Path -> its statistics, or why they could not be read.
  metrics: Map<string, MetricRead>;
  // The run's latest observation in the range, over all its sources.
  last_at: number | null;
}
export type RunStats = Map<string, RunRead>;

// Which part of the axis the statistics cover: inclusive bounds, null for the run's own end.
export interface StatsRange {
  axis: string;
  from: number | null;
  to: number | null;
}

// Batches in flight at once: enough to keep the daemon busy, few enough to leave it room for the
// charts' reads.
const batches_in_flight = 3;

export async function load_stats(
  run_ids: string[],
  paths: string[],
  range: StatsRange,
  signal: AbortSignal,
  on_batch: (stats: RunStats) => void,
): Promise<void> {
  if (run_ids.length === 0 || paths.length === 0) return;
  const batches: [string[], string[]][] = [];
  for (let i = 0; i < run_ids.length; i += table_run_ids_max) {
    for (let j = 0; j < paths.length; j += table_summary_paths_max) {
      batches.push([
        run_ids.slice(i, i + table_run_ids_max),
        paths.slice(j, j + table_summary_paths_max),
      ]);
    }
  }
  let next = 0;
  const worker = async () => {
    while (next < batches.length && !signal.aborted) {
      const [runs, batch_paths] = batches[next++];
      const stats = await read_batch(runs, batch_paths, range, signal);
      // An answer that came as the read was given up is not shown over a newer one.
      if (!signal.aborted) on_batch(stats);
    }
  };
  await Promise.all(Array.from({ length: batches_in_flight }, worker));
}

async function read_batch(
  runs: string[],
  paths: string[],
  range: StatsRange,
  signal: AbortSignal,
): Promise<RunStats> {
  try {
    const answer = await read_table_summary(
      {
        run_ids: runs,
        paths,
        axis: range.axis,
        ...(range.from === null ? {} : { from: range.from }),
        ...(range.to === null ? {} : { to: range.to }),
      },
      { signal },
      true,
    );
    // A range that ends before a run's end is not read past: its newer records are not the
    // range's.
    const words = await non_finite_currents(answer.rows, range.to === null, signal);
    const stats = merge_rows(runs, answer.rows);
    for (const [key, word] of words) {
      const cut = key.indexOf("\n");
      const [run, path] = [key.slice(0, cut), key.slice(cut + 1)];
      const metric = stats.get(run)?.metrics.get(path);
      if (metric && !("error" in metric)) metric.non_finite = word;
    }
    return stats;
  } catch (error) {
    if (is_abort(error) || signal.aborted) throw error;
    if (runs.length > 1) {
      const half = Math.ceil(runs.length / 2);
      const [a, b] = await Promise.all([
        read_batch(runs.slice(0, half), paths, range, signal),
        read_batch(runs.slice(half), paths, range, signal),
      ]);
      for (const [run, read] of b) a.set(run, read);
      return a;
    }
    const failed = new Map<string, MetricRead>(
      paths.map((path) => [path, { error: error_text(error) }]),
    );
    return new Map([[runs[0], { metrics: failed, last_at: null }]]);
  }
}

// Adds a batch to what is held: a run's paths may come in several batches.
export function add_batch(held: RunStats, batch: RunStats): void {
  for (const [run, read] of batch) {
    const run_read = held.get(run);
    if (run_read === undefined) {
      held.set(run, { metrics: new Map(read.metrics), last_at: read.last_at });
      continue;
    }
    for (const [path, metric] of read.metrics) run_read.metrics.set(path, metric);
    run_read.last_at = larger(run_read.last_at, read.last_at);
  }
}

// A run's statistics over all its sources: the extremes of all (where first reached, on a tie),
// the last value of the source that recorded one last, the mean weighted by each source's count,
// the largest 95th percentile, and the latest observation of any.
export function merge_rows(runs: string[], rows: TableSummaryRow[]): RunStats {
  const stats: RunStats = new Map();
  for (const run of runs) stats.set(run, { metrics: new Map(), last_at: null });
  const counts = new Map<string, number>();
  const last_ranks = new Map<string, number>();
  for (const row of rows) {
    const run = stats.get(row.run_id) ?? { metrics: new Map(), last_at: null };
    stats.set(row.run_id, run);
    run.last_at = larger(run.last_at, row.positions?.current_at ?? null);
    if (row.count === 0) continue;
    const key = `${row.run_id}\n${row.path}`;
    const held = run.metrics.get(row.path);
    if (held === undefined || "error" in held) {
      run.metrics.set(row.path, first_stats(row));
      counts.set(key, row.count);
      last_ranks.set(key, last_rank(row));
      continue;
    }
    const count = counts.get(key) ?? 0;
    take_extreme(held, row, "minimum", (a, b) => a < b);
    take_extreme(held, row, "maximum", (a, b) => a > b);
    held.values.p95 = larger(held.values.p95, row.p95);
    if (held.values.average !== null && row.average !== null) {
      held.values.average =
        (held.values.average * count + row.average * row.count) / (count + row.count);
    }
    counts.set(key, count + row.count);
    if (last_rank(row) > (last_ranks.get(key) ?? Number.NEGATIVE_INFINITY)) {
      held.values.current = last_value(row);
      held.at.current = row.positions?.latest_at ?? null;
      last_ranks.set(key, last_rank(row));
    }
  }
  return stats;
}

function first_stats(row: TableSummaryRow): MetricStats {
  return {
    values: {
      current: last_value(row),
      minimum: row.minimum,
      maximum: row.maximum,
      average: row.average,
      p95: row.p95,
    },
    at: {
      current: row.positions?.latest_at ?? null,
      minimum: row.positions?.minimum_at ?? null,
      maximum: row.positions?.maximum_at ?? null,
    },
  };
}

// The last value recorded: a field recorded once an epoch has none at most observations, so the
// source's current value would mostly be empty.
function last_value(row: TableSummaryRow): number | null {
  return row.positions ? row.positions.latest : row.current;
}

// Which source's last value is the run's: the one recorded furthest along the axis (without
// positions, the source observed last).
function last_rank(row: TableSummaryRow): number {
  const at = row.positions ? row.positions.latest_at : row.observed_at_ns;
  return at ?? Number.NEGATIVE_INFINITY;
}

function take_extreme(
  held: MetricStats,
  row: TableSummaryRow,
  which: "minimum" | "maximum",
  beyond: (a: number, b: number) => boolean,
): void {
  const value = row[which];
  const at = (which === "minimum" ? row.positions?.minimum_at : row.positions?.maximum_at) ?? null;
  const now = held.values[which];
  const earlier = at !== null && (held.at[which] === null || at < (held.at[which] as number));
  if (value === null || (now !== null && !beyond(value, now) && !(value === now && earlier)))
    return;
  held.values[which] = value;
  held.at[which] = at;
}

function larger(a: number | null, b: number | null): number | null {
  if (a === null) return b;
  if (b === null) return a;
  return Math.max(a, b);
}
