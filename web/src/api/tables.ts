// Tables and views (docs/api.md, "Tables and views"): collections inside the captured states read
// as tables, their records with a stable identity, and their rows grouped and measured.
import { request } from "./http";

// ---- The reads behind the workspace views: records, aggregates, and the collections to draw ----

// The daemon's limits on one view read.
export const view_run_ids_max = 64;
export const view_records_limit_max = 2048;

export type ViewCellKind =
  | "missing"
  | "null"
  | "number"
  | "string"
  | "boolean"
  | "object"
  | "array";

// One value as the daemon previews it: its text, cut at 1 KiB for long values.
export interface ViewCell {
  kind: ViewCellKind;
  text: string;
  truncated: boolean;
}

export interface ViewColumn {
  path: string;
  name: string;
  kinds?: ViewCellKind[];
}

// The snapshot of one source that a read took its rows from.
export interface ViewSnapshot {
  run_id: string;
  source_id: string;
  label: string;
  role: string;
  rank: number;
  node_id: string;
  snapshot_id: string;
  observed_at_ns: number;
  row_count: number;
}

export interface ViewCollection {
  path: string;
  name: string;
  columns: ViewColumn[];
  sources: ViewSnapshot[];
  // What the collection is in the states that hold it.
  collection_kinds?: ("array" | "object")[];
}

export interface ViewCollections {
  tables: ViewCollection[];
  truncated: boolean;
}

export interface ViewFilter {
  path: string;
  op: "contains" | "eq" | "gt" | "lt";
  value: string;
}

export interface ViewSort {
  path: string;
  direction: "asc" | "desc";
}

// Which snapshots a view reads: the latest of each source of the runs, or of the sources named.
export interface ViewSelection {
  run_ids: string[];
  source_ids?: string[];
}

export interface RecordsRequest extends ViewSelection {
  path: string;
  identity_paths: string[];
  columns?: string[];
  search?: string;
  filters?: ViewFilter[];
  sort?: ViewSort;
  offset?: number;
  limit?: number;
}

export interface RecordRow {
  run_id: string;
  source_id: string;
  snapshot_id: string;
  row_key: string;
  // By column path.
  cells: Record<string, ViewCell>;
}

export interface RecordsAnswer {
  columns: ViewColumn[];
  rows: RecordRow[];
  total: number;
  offset: number;
  limit: number;
  snapshots: ViewSnapshot[];
  // One per row: the JSON text of [run_id, source_id, [identity values]].
  identities: string[];
}

export type MeasureOp = "count" | "sum" | "min" | "max";

export interface Measure {
  id: string;
  op: MeasureOp;
  // Left out for a count of rows.
  path?: string;
}

// The daemon refuses null for every optional member of this read: leave them out instead.
export interface AggregateRequest extends ViewSelection {
  path: string;
  group_by: string[];
  measures: Measure[];
  order?: { measure: string; direction: "asc" | "desc" };
  search?: string;
  filters?: ViewFilter[];
  offset?: number;
  limit?: number;
}

export interface MeasureValue {
  value: ViewCell;
  count: number;
  missing: number;
  non_numeric: number;
  approximate: boolean;
}

// A group's measures over the records of one source.
export interface GroupSeries {
  run_id: string;
  source_id: string;
  snapshot_id: string;
  measures: Record<string, MeasureValue>;
}

export interface AggregateGroup {
  key: string;
  // One per group field.
  cells: ViewCell[];
  series: GroupSeries[];
}

export interface AggregateAnswer {
  groups: AggregateGroup[];
  total_groups: number;
  matched_rows: number;
  offset: number;
  limit: number;
  snapshots: ViewSnapshot[];
}

export function read_view_collections(
  selection: ViewSelection,
  signal?: AbortSignal,
): Promise<ViewCollections> {
  return request<ViewCollections>("POST", "/api/tables/catalog", selection, { signal });
}

export function read_records(body: RecordsRequest, signal?: AbortSignal): Promise<RecordsAnswer> {
  return request<RecordsAnswer>("POST", "/api/snapshots/records", body, { signal });
}

export function read_aggregate(
  body: AggregateRequest,
  signal?: AbortSignal,
): Promise<AggregateAnswer> {
  return request<AggregateAnswer>("POST", "/api/snapshots/aggregate", body, { signal });
}
