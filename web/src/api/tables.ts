// Tables and views (docs/api.md, "Tables and views"): a collection inside the snapshot state (an
// array or object at a JSON Pointer) read as a table whose rows are its elements, its records with
// a stable identity, and its rows grouped and measured. The types follow the daemon's records
// member for member; these routes refuse members they do not know.
import { request, type RequestOptions } from "./http";
import type { SourceIdentity } from "./snapshots";

// ---------------------------------------------------------------------------
// What every table and view read shares: which snapshots, and the row query.

// Runs one read takes (at least one), sources it may name, snapshots it may pin.
export const table_run_ids_max = 64;
export const table_source_ids_max = 256;
export const table_snapshot_ids_max = 256;
// Filters one query holds at most.
export const table_filters_max = 32;

// Which snapshots a read looks at: the latest of every source of `run_ids` (or of those named in
// `source_ids`), or exactly the ones of `snapshot_ids`, one per selected source.
export interface TableSelection {
  run_ids: string[];
  // Empty or absent: every source of the runs.
  source_ids?: string[];
  // Decimal ids of stored snapshots; absent: each source's latest.
  snapshot_ids?: string[];
}

// A column path: "$key" (the row's key), "$value" (the element itself) or a JSON Pointer into the
// element.
export type TableColumnPath = string;

export const table_key_column: TableColumnPath = "$key";
export const table_value_column: TableColumnPath = "$value";

export type TableFilterOp = "contains" | "eq" | "gt" | "lt";
export type TableSortDirection = "asc" | "desc";

// One row filter; `value` is text for every operator (gt and lt compare it as a number).
export interface TableFilter {
  path: TableColumnPath;
  op: TableFilterOp;
  value: string;
}

export interface TableSort {
  path: TableColumnPath;
  direction: TableSortDirection;
}

// Which rows of the collection: the ones holding the search text, passing every filter, in the
// sort's order.
export interface TableQuery {
  search?: string | null;
  filters?: TableFilter[];
  sort?: TableSort | null;
}

export type TableCellKind =
  | "missing"
  | "null"
  | "number"
  | "string"
  | "boolean"
  | "object"
  | "array";

// One value of a row: its kind and its preview text, cut when long.
export interface TableCell {
  kind: TableCellKind;
  text: string;
  truncated: boolean;
}

export interface TableColumn {
  path: TableColumnPath;
  name: string;
  // The kinds of value met in the column; absent when the daemon did not list them.
  kinds?: TableCellKind[];
}

// One selected source and the stored snapshot read for it.
export interface TableSource extends SourceIdentity {
  // Decimal text.
  snapshot_id: string;
  observed_at_ns: number;
  row_count: number;
}

export interface TableDataRow {
  run_id: string;
  source_id: string;
  snapshot_id: string;
  row_key: string;
  // Column path -> cell.
  cells: Record<TableColumnPath, TableCell>;
}

// ---------------------------------------------------------------------------
// POST /api/tables/catalog: the collections found in the latest snapshots.

export type TableCatalogRequest = Omit<TableSelection, "snapshot_ids">;

export interface TableDefinition {
  path: string;
  name: string;
  columns: TableColumn[];
  sources: TableSource[];
  collection_kinds?: ("array" | "object")[];
}

export interface TableCatalog {
  tables: TableDefinition[];
  // A discovery limit cut the list short.
  truncated: boolean;
}

export function read_table_catalog(
  selection: TableCatalogRequest,
  options?: RequestOptions,
): Promise<TableCatalog> {
  return request<TableCatalog>("POST", "/api/tables/catalog", selection, options);
}

// ---------------------------------------------------------------------------
// POST /api/tables/rows: one page of a collection's rows.

// Rows one page holds at most, and the furthest a page may start.
export const table_rows_limit_max = 256;
export const table_rows_offset_max = 1000000;

export interface TableRowsRequest extends TableSelection, TableQuery {
  // The collection inside the state.
  path: string;
  // Absent or null: every column.
  columns?: TableColumnPath[] | null;
  offset?: number;
  limit?: number;
}

export interface TableRowsPage {
  columns: TableColumn[];
  rows: TableDataRow[];
  // Rows that matched before paging.
  total: number;
  offset: number;
  limit: number;
  snapshots: TableSource[];
}

export function read_table_rows(
  rows: TableRowsRequest,
  options?: RequestOptions,
): Promise<TableRowsPage> {
  return request<TableRowsPage>("POST", "/api/tables/rows", rows, options);
}

// ---------------------------------------------------------------------------
// POST /api/tables/summary: statistics of numeric fields over a range of an axis, per source.

// Fields one summary takes at most.
export const table_summary_paths_max = 64;

export interface TableSummaryRequest {
  run_ids: string[];
  source_ids?: string[];
  // JSON Pointers into the state, reached through objects only.
  paths: string[];
  // "elapsed" (the default), "wall_time" or a snapshot axis such as "step".
  axis?: string;
  // Inclusive bounds on the axis.
  from?: number | null;
  to?: number | null;
}

// Where a row's values lie on the request's axis; null where there is none.
export interface TableSummaryPositions {
  // The source's latest observation in the range.
  current_at: number | null;
  // The last value the source recorded for the path, and where: a field recorded now and then
  // has one even where `current` is null.
  latest: number | null;
  latest_at: number | null;
  // The first observations reaching the minimum and the maximum.
  minimum_at: number | null;
  maximum_at: number | null;
}

// The statistics of one field of one source; null where no sample held a number.
export interface TableSummaryRow {
  run_id: string;
  source_id: string;
  path: string;
  observations: number;
  count: number;
  missing: number;
  current: number | null;
  minimum: number | null;
  average: number | null;
  p95: number | null;
  maximum: number | null;
  snapshot_id: string | null;
  observed_at_ns: number | null;
  // Answered when the read asked for positions.
  positions?: TableSummaryPositions;
}

export interface TableSummary {
  axis: string;
  rows: TableSummaryRow[];
}

// With `positions`, each row also tells where on the axis its statistics were taken (asked by
// the query parameter `positions=true`, never in the body).
export function read_table_summary(
  summary: TableSummaryRequest,
  options?: RequestOptions,
  positions = false,
): Promise<TableSummary> {
  const path = positions ? "/api/tables/summary?positions=true" : "/api/tables/summary";
  return request<TableSummary>("POST", path, summary, options);
}

// ---- The reads behind the workspace views: records, aggregates, and the collections to draw ----

// The daemon's limits on one view read.
export const view_run_ids_max = table_run_ids_max;
export const view_records_limit_max = 2048;

// The records and aggregate reads answer the cells, columns and snapshots of the rows read, and
// take its filters and sort.
export type ViewCellKind = TableCellKind;
export type ViewCell = TableCell;
export type ViewColumn = TableColumn;
export type ViewSnapshot = TableSource;
export type ViewCollection = TableDefinition;
export type ViewCollections = TableCatalog;
export type ViewFilter = TableFilter;
export type ViewSort = TableSort;

// Which snapshots a view reads: the latest of each source of the runs, or of the sources named.
export type ViewSelection = TableCatalogRequest;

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

export function read_records(body: RecordsRequest, signal?: AbortSignal): Promise<RecordsAnswer> {
  return request<RecordsAnswer>("POST", "/api/snapshots/records", body, { signal });
}

export function read_aggregate(
  body: AggregateRequest,
  signal?: AbortSignal,
): Promise<AggregateAnswer> {
  return request<AggregateAnswer>("POST", "/api/snapshots/aggregate", body, { signal });
}
