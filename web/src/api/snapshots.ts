// Snapshots and charts (docs/api.md, "Snapshots"): stored snapshots, their pages, the series read,
// the diff, the chart catalog and the words of charted lines, as the daemon writes them.
import { request, type RequestOptions } from "./http";

// A JSON value as the daemon stores it in a snapshot's state.
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface Snapshot {
  id: number;
  run_id: string;
  source_id: string;
  source_session_id: string;
  sequence: number;
  schema_version: number;
  // Integer axes the training code gave (`{"step": 12}`).
  axes: Record<string, number>;
  observed_at_ns: number;
  ingested_at_ns: number;
  state: Json;
}

export interface LatestPage {
  snapshots: Snapshot[];
  next_source_id: string | null;
}

export interface HistoryPage {
  // Newest first.
  snapshots: Snapshot[];
  // Pass as `before_id` for the next (older) page; null after the oldest.
  next_before_id: number | null;
}

export interface HistoryRequest {
  run_id: string;
  source_ids?: string[];
  before_id?: number | null;
  from?: number | null;
  to?: number | null;
  limit?: number;
}

// The most snapshots one history page lists.
export const max_history_limit = 256;

// The series read's limits: runs and paths per request, points per series and per answer.
export const max_query_runs = 64;
export const max_query_paths = 64;
export const max_points_per_series = 10000;
export const max_points_per_answer = 100000;
// An answer holds at most 16 MiB, and the daemon counts a point as 128 bytes plus its source
// session id's (about 45): so about 93,000 points fit, fewer than the point limit.
export const max_answer_bytes = 16 * 1024 * 1024;
export const answer_bytes_per_point = 200;
// The most runs one chart catalog takes.
export const max_catalog_runs = 64;

export interface SeriesRequest {
  run_ids: string[];
  paths: string[];
  source_ids?: string[];
  // "wall_time" (default), "elapsed" or a snapshot axis such as "step".
  axis?: string;
  // Inclusive bounds on the axis.
  from?: number | null;
  to?: number | null;
  max_points?: number;
}

// How a series read thins each line to its `max_points`, sent as query parameters (never in the
// body): "observations" (the daemon's default, sent as nothing) spaces the points among every
// observation, one without the field a null; "values" among those that hold the field only, so a
// field recorded now and then keeps its values (and no nulls); "extremes" keeps, per column of
// `columns` over the axis range (a chart's plot width), each line's first, last, lowest and
// highest value, and a null where the line has a gap between two of them: drawn, that is the line
// with every point. With `points`, the lines of the answer share that many values: their columns
// are halved alike until they fit (each line still keeps at most `max_points`).
export type SeriesThinning =
  | { mode: "observations" }
  | { mode: "values" }
  | { mode: "extremes"; columns: number; points?: number };

// The daemon's default thinning.
export const among_observations: SeriesThinning = { mode: "observations" };

// One line of a chart: the values of `path` for one run and source, sorted on the axis. A null
// value is an observation without the field: a gap, which the downsampling keeps.
export interface Series {
  run_id: string;
  source_id: string;
  path: string;
  axes: number[];
  values: (number | null)[];
  snapshot_ids: number[];
  sequences: number[];
  observed_at_ns: number[];
  source_session_ids: string[];
}

export interface SeriesAnswer {
  axis: string;
  series: Series[];
}

export interface Change {
  path: string;
  kind: "added" | "removed" | "changed";
  before?: Json;
  after?: Json;
}

export interface DiffAnswer {
  before_id: number;
  after_id: number;
  changes: Change[];
  truncated: boolean;
}

// How the daemon's reads name a source beside what they read of it: the catalog here, the table
// and view reads (tables.ts) too.
export interface SourceIdentity {
  run_id: string;
  source_id: string;
  label: string;
  role: string;
  rank: number | null;
  node_id: string | null;
}

export interface CatalogSource extends SourceIdentity {
  primary: boolean;
  latest_value: number | null;
  observed_at_ns: number | null;
}

export interface CatalogMetric {
  path: string;
  name: string;
  group: string;
  unit: string | null;
  run_ids: string[];
  sources: CatalogSource[];
}

export interface CatalogRun {
  run_id: string;
  snapshot_count: number;
  first_observed_at_ns: number | null;
  last_observed_at_ns: number | null;
}

export interface Catalog {
  axes: string[];
  defaults: string[];
  metrics: CatalogMetric[];
  runs: CatalogRun[];
  truncated: boolean;
}

export function get_snapshot(id: number, options?: RequestOptions): Promise<Snapshot> {
  return request<Snapshot>("GET", `/api/snapshots/${encodeURIComponent(String(id))}`, undefined, {
    ...options,
    exact_numbers: true,
  });
}

export function latest(
  run_id: string,
  source_ids: string[] = [],
  options?: RequestOptions,
): Promise<LatestPage> {
  return request<LatestPage>(
    "POST",
    "/api/snapshots/latest",
    { run_id, source_ids },
    { ...options, exact_numbers: true, conditional: true },
  );
}

export function history(body: HistoryRequest, options?: RequestOptions): Promise<HistoryPage> {
  return request<HistoryPage>("POST", "/api/snapshots/history", body, {
    ...options,
    exact_numbers: true,
  });
}

export function query(
  body: SeriesRequest,
  thin: SeriesThinning = among_observations,
  options?: RequestOptions,
): Promise<SeriesAnswer> {
  const shape = thinning_parameters(thin).toString();
  const path = shape === "" ? "/api/snapshots/query" : `/api/snapshots/query?${shape}`;
  return request<SeriesAnswer>("POST", path, body, options);
}

function thinning_parameters(thin: SeriesThinning): URLSearchParams {
  const shape = new URLSearchParams();
  if (thin.mode === "observations") return shape;
  shape.set("thin", thin.mode);
  if (thin.mode === "extremes") {
    shape.set("columns", String(thin.columns));
    if (thin.points !== undefined) shape.set("points", String(thin.points));
  }
  return shape;
}

// The most columns a read keeping every extreme may ask for.
export const max_extreme_columns = 10000;
// The most values the lines of one such read may be asked to share.
export const max_shared_points = 100000;

export function diff(
  before_id: number,
  after_id: number,
  options?: RequestOptions,
): Promise<DiffAnswer> {
  return request<DiffAnswer>("POST", "/api/snapshots/diff", { before_id, after_id }, options);
}

export function charts_catalog(run_ids: string[], options?: RequestOptions): Promise<Catalog> {
  return request<Catalog>(
    "POST",
    "/api/charts/catalog",
    { run_ids },
    { ...options, conditional: true },
  );
}

// The words a trainer records for NaN and the infinities (JSON has no such numbers).
export type Word = "NaN" | "Infinity" | "-Infinity";

// One record of a charted line: the snapshot holding it and where it stands on every axis
// (`wall_time` and `elapsed` in nanoseconds, and each axis the snapshot has, such as `step`).
export interface LineRecord {
  // The word the record held; null when it held a finite number.
  word: Word | null;
  snapshot_id: number;
  observed_at_ns: number;
  axes: Record<string, number>;
}

// What the daemon keeps of a charted line (run, source, path) beside its numbers: how many records
// held a number and how many a word, its last record, and where its final run of words began.
export interface LineWords {
  run_id: string;
  source_id: string;
  path: string;
  numbers: number;
  words: number;
  last: LineRecord;
  // Where the final run of records holding the last record's word began; null when the last
  // record is a number.
  since: LineRecord | null;
  // Where the final run of records holding any word began (the line turned non-finite there);
  // null when the last record is a number.
  turned: LineRecord | null;
}

export interface LinesRequest {
  run_ids: string[];
  // Every line of the runs when empty.
  paths?: string[];
  source_ids?: string[];
  // Only the lines that recorded a word.
  words_only?: boolean;
}

export interface LinesAnswer {
  // Ordered by run, source and path.
  lines: LineWords[];
  // The answer stopped at its line limit.
  truncated: boolean;
}

// The words read's limits: runs, paths and sources per request.
export const max_lines_runs = 1000;
export const max_lines_paths = 256;

export function chart_lines(body: LinesRequest, options?: RequestOptions): Promise<LinesAnswer> {
  return request<LinesAnswer>("POST", "/api/charts/lines", body, options);
}
