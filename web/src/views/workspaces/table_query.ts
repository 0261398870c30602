// A table panel's query as the panel keeps it (search, filters, sort) and, for a snapshot table,
// as the rows read takes it. The panel is the one copy: every edit here is a function from the panel as it is
// stored when the save is made, so a sort clicked twice reverses whatever the document holds then.
import type {
  SnapshotTablePanel,
  TableQueryPreference,
  UiFilterOp,
  UiTableFilter,
} from "../../api/ui";
import type { TableFilter, TableRowsRequest } from "../../api/tables";
import { table_run_ids_max } from "../../api/tables";
import type { TablePanel } from "./table_columns";

// Rows one page of a panel shows.
export const rows_per_page = 25;

export const filter_ops: UiFilterOp[] = ["contains", "eq", "gt", "lt"];

// The rows read of `panel`'s query, one page from `offset`, over the latest snapshots of the
// runs' sources `source_ids` (the panel's own, when it names some; none: every source).
export function rows_request(
  panel: SnapshotTablePanel,
  run_ids: string[],
  source_ids: string[],
  offset: number,
): TableRowsRequest {
  const query = panel.query ?? {};
  const filters = enabled_filters(query);
  return {
    run_ids: run_ids.slice(0, table_run_ids_max),
    ...(source_ids.length > 0 ? { source_ids } : {}),
    path: panel.path,
    ...(query.search ? { search: query.search } : {}),
    filters,
    ...(query.sort ? { sort: query.sort } : {}),
    offset,
    limit: rows_per_page,
  };
}

// `panel` with its query made by `edit`; an emptied query leaves the member out.
export function with_query<P extends TablePanel>(
  panel: P,
  edit: (query: TableQueryPreference) => TableQueryPreference,
): P {
  const query = tidy(edit(panel.query ?? {}));
  const out: P = { ...panel };
  if (Object.keys(query).length > 0) out.query = query;
  else delete out.query;
  return out;
}

// The filters a read applies: those not switched off.
export function enabled_filters(query: TableQueryPreference): TableFilter[] {
  return (query.filters ?? [])
    .filter((filter) => filter.enabled !== false)
    .map(({ path, op, value }) => ({ path, op, value }));
}

export function set_search(text: string): (query: TableQueryPreference) => TableQueryPreference {
  return (query) => ({ ...query, search: text });
}

// Sorts by `path` ascending; when the query sorts by it already, the other way.
export function toggle_sort(path: string): (query: TableQueryPreference) => TableQueryPreference {
  return (query) => {
    const ascending = query.sort?.path !== path || query.sort.direction === "desc";
    return { ...query, sort: { path, direction: ascending ? "asc" : "desc" } };
  };
}

export function add_filter(
  filter: UiTableFilter,
): (query: TableQueryPreference) => TableQueryPreference {
  return (query) => ({ ...query, filters: [...(query.filters ?? []), filter] });
}

// Edits the filter at `index` (null removes it); a filter another browser removed meanwhile is
// left alone.
export function edit_filter(
  index: number,
  edit: (filter: UiTableFilter) => UiTableFilter | null,
): (query: TableQueryPreference) => TableQueryPreference {
  return (query) => {
    const filters = [...(query.filters ?? [])];
    if (index >= filters.length) return query;
    const edited = edit(filters[index]);
    if (edited === null) filters.splice(index, 1);
    else filters[index] = edited;
    return { ...query, filters };
  };
}

// Leaves out the empty search and filter list, which read the same as absent ones.
function tidy(query: TableQueryPreference): TableQueryPreference {
  const { search, filters, sort } = query;
  return {
    ...(search ? { search } : {}),
    ...(filters && filters.length > 0 ? { filters } : {}),
    ...(sort ? { sort } : {}),
  };
}

// A key that tells two queries apart, for keeping a page only while its query stays.
export function query_key(panel: SnapshotTablePanel): string {
  return JSON.stringify([panel.path, panel.sourceIds ?? [], panel.query ?? {}]);
}
