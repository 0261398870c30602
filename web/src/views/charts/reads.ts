// The series reads behind the charts, cut to the daemon's limits: at most 64 runs and 64 paths a
// read, at most 100,000 points an answer, at most 100,000 snapshots scanned a read.
import {
  answer_bytes_per_point,
  max_answer_bytes,
  max_points_per_answer,
  max_extreme_columns,
  max_shared_points,
  max_points_per_series,
  max_query_paths,
  max_query_runs,
  query,
  type Series,
  type SeriesRequest,
  type SeriesThinning,
} from "../../api/snapshots";

// Points a line gets in a full read: about one per pixel of a chart. The time to draw grows with
// the points (16 lines of 1,000 points take three times as long as of 350), and a zoom reads its
// range again at full detail.
export const overview_points = 600;
// The columns of a chart not laid out yet (about its width on a laptop's screen).
export const default_columns = 600;
// Points a line may take per column when every extreme is kept: its first, last, lowest and
// highest value. A line with more (gaps between them) is kept over fewer columns by the daemon.
const points_per_column = 4;
// Lines a chart draws with every extreme over its plot's width; a chart of more lines shares
// their points among all of them, each line's extremes kept over fewer columns: 200 runs read
// about what 16 do, and draw as fast.
const lines_at_full_detail = 16;
// The fewest points a line gets when many lines share one read; fewer lines go per read instead.
const min_points_per_line = 1000;
// The points one answer may hold, by count and by bytes.
const answer_points = Math.min(
  max_points_per_answer,
  Math.floor(max_answer_bytes / answer_bytes_per_point),
);
// The most snapshots one read may scan.
const max_scanned_snapshots = 100000;
// Snapshots one read scans at most by choice: the daemon scans a read on one thread, so a large
// experiment goes as several reads of a few runs each, which it scans at once.
const parallel_scan_snapshots = 16000;

// A field's runs, from the chart catalog: each run that has it with its number of lines (one per
// source).
export interface FieldRuns {
  runs: Map<string, number>;
}

export interface ReadPlan {
  axis: string;
  fields: Map<string, FieldRuns>;
  // Per run: how many snapshots it holds, from the chart catalog (0 when unknown).
  snapshots_of: Map<string, number>;
}

export interface Range {
  from?: number | null;
  to?: number | null;
}

export interface ReadResult {
  series: Series[];
  // How the read thinned its lines, as it asked the daemon.
  thin: SeriesThinning;
  // The points each line was allowed: a line that came back with that many may have been thinned.
  max_points: number;
}

// Whether a sequence `series` skips is a gap of its line. Only in a read among every observation
// that thinned nothing: a thinned read, or one among the values, skips observations that held the
// field; a read keeping every extreme skips points between them and marks its gaps with nulls.
export function skips_are_gaps(result: ReadResult, series: Series): boolean {
  return result.thin.mode === "observations" && series.snapshot_ids.length < result.max_points;
}

// The points a line takes when it keeps every extreme over `columns` columns.
function extreme_points(columns: number): number {
  return Math.min(max_points_per_series, points_per_column * columns);
}

// Where a read that does not keep every extreme thins a path: among every observation, among
// the observations that hold it (a field recorded now and then keeps its values so), or both
// (a field some lines record now and then and others at every step).
export type Among = "observations" | "values" | "both";
export type AmongOf = (path: string) => Among;

export const all_among_values: AmongOf = () => "values";

// The detail a chart asks of its lines: every extreme kept over `columns` columns of the range (a
// plot's width), so that each line draws as with every point; or at most `points` a line, each
// path thinned as `among` says.
export type Detail = { columns: number } | { points: number; among: AmongOf };

// Reads `paths` for `run_ids` over `range` at `detail`, in as few reads as the limits allow.
// Every read runs at once; the first failure is thrown.
export async function read_series(
  plan: ReadPlan,
  run_ids: string[],
  paths: string[],
  range: Range,
  detail: Detail,
  signal: AbortSignal,
): Promise<ReadResult[]> {
  const reads: Promise<ReadResult>[] = [];
  for (const runs of run_chunks(plan, run_ids)) {
    // A read naming a path that none of its runs has is refused whole.
    const present = paths.filter((path) =>
      runs.some((run) => plan.fields.get(path)?.runs.has(run)),
    );
    for (const part of parts_of(detail, present, runs.length / run_ids.length)) {
      for (const batch of path_batches(plan, part.paths, runs, part.per_line)) {
        const max_points = Math.max(
          part.least_points,
          Math.min(part.points, Math.floor(answer_points / batch.lines)),
        );
        const thin = part.thin(batch.paths.length);
        const body: SeriesRequest = {
          run_ids: runs,
          paths: batch.paths,
          axis: plan.axis,
          max_points,
          ...range,
        };
        const answer = in_turn(signal, () => query(body, thin, { signal }));
        reads.push(answer.then((answer) => ({ series: answer.series, thin, max_points })));
      }
    }
  }
  return Promise.all(reads);
}

// The reads of one group of runs that ask alike: their paths, the points a line gets at most
// and at least, the points a line needs in a batch, and the thinning of a batch of so many paths.
interface Part {
  paths: string[];
  points: number;
  least_points: number;
  per_line: number;
  thin: (paths: number) => SeriesThinning;
}

// One part for every extreme kept; else one among the observations and one among the values, each
// with the paths `among` puts there. `share` is the group's share of the runs read.
function parts_of(detail: Detail, paths: string[], share: number): Part[] {
  if ("columns" in detail) {
    const columns = clamp_columns(detail.columns);
    // Lines keeping every extreme share one budget, so a line needs no points of its own: the
    // paths of every chart go in one read, which scans each observation once for all of them.
    return [
      {
        paths,
        points: extreme_points(columns),
        least_points: min_extreme_points,
        per_line: min_extreme_points,
        thin: (charts) => ({
          mode: "extremes",
          columns,
          points: shared_points(columns, charts, share),
        }),
      },
    ];
  }
  const per_line = Math.min(detail.points, min_points_per_line);
  return (["observations", "values"] as const).map((mode) => ({
    paths: paths.filter((path) => [mode, "both"].includes(detail.among(path))),
    points: detail.points,
    least_points: 1,
    per_line,
    thin: () => ({ mode }),
  }));
}

// Series reads under way at once, the page's every chart together: a browser holds six
// connections to the daemon, and a large experiment's hundreds of reads, sent at once, would take
// the page's main thread for as long as sending them takes and hold every other read (the lists,
// the words) behind them. One connection stays free for those.
const max_reads_in_flight = 5;
let reads_in_flight = 0;
const waiting_reads: (() => void)[] = [];

// `start()`'s answer, started once fewer than `max_reads_in_flight` reads are under way; a read
// whose signal aborted while it waited is not started.
async function in_turn<T>(signal: AbortSignal, start: () => Promise<T>): Promise<T> {
  while (reads_in_flight >= max_reads_in_flight)
    await new Promise<void>((resolve) => waiting_reads.push(resolve));
  if (signal.aborted) {
    // The turn it was given passes on.
    waiting_reads.shift()?.();
    throw signal.reason;
  }
  reads_in_flight++;
  try {
    return await start();
  } finally {
    reads_in_flight--;
    waiting_reads.shift()?.();
  }
}

// The fewest points a read keeping every extreme may ask for: one column's four values and the
// gaps between them.
const min_extreme_points = 8;

// The values the lines of a read keeping every extreme share: each of its `charts` (one a path)
// gets the points of `lines_at_full_detail` lines, in the `share` of the chart's runs it reads.
function shared_points(columns: number, charts: number, share: number): number {
  const per_chart = lines_at_full_detail * extreme_points(columns);
  return Math.max(1, Math.min(max_shared_points, Math.ceil(charts * per_chart * share)));
}

function clamp_columns(columns: number): number {
  return Math.max(1, Math.min(max_extreme_columns, Math.round(columns)));
}

// Runs in groups that each fit one read's run count and scan budget (a run over the budget alone
// goes by itself and the daemon's refusal says why).
function run_chunks(plan: ReadPlan, run_ids: string[]): string[][] {
  const chunks: string[][] = [];
  let current: string[] = [];
  let scanned = 0;
  for (const run of run_ids) {
    const count = plan.snapshots_of.get(run) ?? 0;
    if (
      current.length > 0 &&
      (current.length === max_query_runs ||
        scanned + count > Math.min(max_scanned_snapshots, parallel_scan_snapshots))
    ) {
      chunks.push(current);
      current = [];
      scanned = 0;
    }
    current.push(run);
    scanned += count;
  }
  if (current.length > 0) chunks.push(current);
  return chunks;
}

// Paths in batches whose lines (those of `runs`) each still get `per_line` points within one
// answer's point budget.
function path_batches(
  plan: ReadPlan,
  paths: string[],
  runs: string[],
  per_line: number,
): { paths: string[]; lines: number }[] {
  const most = Math.min(per_line, max_points_per_series);
  const line_budget = Math.max(1, Math.floor(answer_points / most));
  const batches: { paths: string[]; lines: number }[] = [];
  let current: string[] = [];
  let lines = 0;
  for (const path of paths) {
    const count = Math.max(1, Math.min(lines_of(plan.fields.get(path), runs), line_budget));
    if (current.length > 0 && (current.length === max_query_paths || lines + count > line_budget)) {
      batches.push({ paths: current, lines });
      current = [];
      lines = 0;
    }
    current.push(path);
    lines += count;
  }
  if (current.length > 0) batches.push({ paths: current, lines });
  return batches;
}

// The lines of `field` among `runs` (one per run when the catalog does not know the field).
function lines_of(field: FieldRuns | undefined, runs: string[]): number {
  if (field === undefined) return runs.length;
  let lines = 0;
  for (const run of runs) lines += field.runs.get(run) ?? 0;
  return lines;
}
