// The statistics of the runs table's metrics, read from POST /api/tables/summary in batches of
// at most 64 runs and 64 paths, a few at a time. A batch that fails is read again in halves, so
// only the runs whose read fails show why; the others fill as their batches come.
import {
  read_table_summary,
  table_run_ids_max,
  table_summary_paths_max,
  type TableSummaryRow,
} from "../../api/tables";
import { error_text, is_abort } from "../../app/errors";
import type { RunStatistic } from "../../api/ui";

export type MetricStats = Record<RunStatistic, number | null>;
export type MetricRead = MetricStats | { error: string };
// Run id -> path -> its statistics, or why they could not be read.
export type RunStats = Map<string, Map<string, MetricRead>>;

// Batches in flight at once: enough to keep the daemon busy, few enough to leave it room for the
// charts' reads.
const batches_in_flight = 3;

export async function load_stats(
  run_ids: string[],
  paths: string[],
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
      on_batch(await read_batch(runs, batch_paths, signal));
    }
  };
  await Promise.all(Array.from({ length: batches_in_flight }, worker));
}

async function read_batch(runs: string[], paths: string[], signal: AbortSignal): Promise<RunStats> {
  try {
    const answer = await read_table_summary({ run_ids: runs, paths }, { signal });
    return merge_rows(runs, answer.rows);
  } catch (error) {
    if (is_abort(error) || signal.aborted) throw error;
    if (runs.length > 1) {
      const half = Math.ceil(runs.length / 2);
      const [a, b] = await Promise.all([
        read_batch(runs.slice(0, half), paths, signal),
        read_batch(runs.slice(half), paths, signal),
      ]);
      for (const [run, stats] of b) a.set(run, stats);
      return a;
    }
    const failed = new Map<string, MetricRead>(
      paths.map((path) => [path, { error: error_text(error) }]),
    );
    return new Map([[runs[0], failed]]);
  }
}

// A run's statistics over all its sources: the extremes of all, the latest value of the source
// observed last, the mean weighted by each source's count and the largest 95th percentile.
function merge_rows(runs: string[], rows: TableSummaryRow[]): RunStats {
  const stats: RunStats = new Map();
  for (const run of runs) stats.set(run, new Map());
  const latest = new Map<string, number>();
  const counts = new Map<string, number>();
  for (const row of rows) {
    if (row.count === 0) continue;
    const key = `${row.run_id}\n${row.path}`;
    const by_path = stats.get(row.run_id) ?? new Map<string, MetricRead>();
    stats.set(row.run_id, by_path);
    const held = by_path.get(row.path);
    if (held === undefined || "error" in held) {
      by_path.set(row.path, {
        current: row.current,
        minimum: row.minimum,
        maximum: row.maximum,
        average: row.average,
        p95: row.p95,
      });
      latest.set(key, row.observed_at_ns ?? 0);
      counts.set(key, row.count);
      continue;
    }
    const count = counts.get(key) ?? 0;
    held.minimum = extreme(held.minimum, row.minimum, Math.min);
    held.maximum = extreme(held.maximum, row.maximum, Math.max);
    held.p95 = extreme(held.p95, row.p95, Math.max);
    if (held.average !== null && row.average !== null) {
      held.average = (held.average * count + row.average * row.count) / (count + row.count);
    }
    counts.set(key, count + row.count);
    if ((row.observed_at_ns ?? 0) > (latest.get(key) ?? 0)) {
      held.current = row.current;
      latest.set(key, row.observed_at_ns ?? 0);
    }
  }
  return stats;
}

function extreme(
  a: number | null,
  b: number | null,
  pick: (x: number, y: number) => number,
): number | null {
  if (a === null) return b;
  if (b === null) return a;
  return pick(a, b);
}
