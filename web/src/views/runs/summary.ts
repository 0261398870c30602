// The statistics of the runs table's metrics, read from POST /api/tables/summary in batches of
// at most 64 runs and 64 paths, a few at a time, on the page's axis and within its range, with
// where on that axis each was taken. A batch that fails is read again in halves, so only the runs
// whose read fails show why; the others fill as their batches come. The statistics hold finite
// numbers only: a metric whose last record is NaN or infinite (recorded as a word) is said by
// that word, read for every run and metric at once beside the batches (`read_words`).
import {
  read_table_summary,
  table_run_ids_max,
  table_summary_paths_max,
  type TableSummaryRow,
} from "../../api/tables";
import { error_text, is_abort } from "../../app/errors";
import type { LineWords } from "../../api/snapshots";
import type { RunStatistic } from "../../api/ui";
import { read_words, record_at, type WordsByLine } from "../charts/words";

// The statistics whose place on the axis the table shows: where the last value was recorded and
// where the extremes were first reached.
export type PlacedStatistic = "current" | "minimum" | "maximum";

export interface MetricStats {
  values: Record<RunStatistic, number | null>;
  at: Record<PlacedStatistic, number | null>;
  // "NaN", "Infinity" or "-Infinity" when the last record holds that in place of a number, and
  // where on the axis that record is.
  non_finite?: string;
  non_finite_at?: number | null;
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
  // One read of the words of every run and metric, whatever the runs' length; without it the
  // table still shows the numbers.
  const words = read_words(run_ids, paths, true, signal).catch(() => new Map() as WordsByLine);
  let next = 0;
  const worker = async () => {
    while (next < batches.length && !signal.aborted) {
      const [runs, batch_paths] = batches[next++];
      const stats = await read_batch(runs, batch_paths, range, signal);
      add_words(stats, await words, range, batch_paths);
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
    return merge_rows(runs, answer.rows);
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

// Says by its word the last value of each metric of `stats` whose last record, within the range,
// is NaN or infinite: a line whose last word began at or before the range's end, and recorded
// after the last number the statistics hold (a run's other source may have recorded later). A
// metric that recorded words only gets its word, its other statistics empty. `paths`: the
// metrics `stats` read.
function add_words(
  stats: RunStats,
  words: WordsByLine,
  range: StatsRange,
  paths: string[],
): void {
  const read = new Set(paths);
  for (const line of words.values()) {
    const run = stats.get(line.run_id);
    if (run === undefined || line.last.word === null || !read.has(line.path)) continue;
    const since = line.since === null ? null : record_at(line.since, range.axis);
    if (range.to !== null && (since === null || since > range.to)) continue;
    const at = range.to === null ? record_at(line.last, range.axis) : null;
    let metric = run.metrics.get(line.path);
    if (metric !== undefined && "error" in metric) continue;
    if (metric === undefined) {
      metric = empty_stats();
      run.metrics.set(line.path, metric);
    }
    if (!later_word(metric, line, at, range.axis)) continue;
    metric.non_finite = line.last.word;
    metric.non_finite_at = at;
  }
}

// Whether the line's last word stands after what `metric` holds as its last value.
function later_word(
  metric: MetricStats,
  line: LineWords,
  at: number | null,
  axis: string,
): boolean {
  const held = metric.non_finite === undefined ? metric.at.current : metric.non_finite_at ?? null;
  const since = line.since === null ? null : record_at(line.since, axis);
  return held === null || (since !== null && since >= held) || (at !== null && at > held);
}

function empty_stats(): MetricStats {
  return {
    values: { current: null, minimum: null, maximum: null, average: null, p95: null },
    at: { current: null, minimum: null, maximum: null },
  };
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
