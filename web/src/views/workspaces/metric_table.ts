// A metric-table panel: the last value each run and source recorded of each of its paths (the
// chart catalog's latest value, or for a field the newest snapshot lacks, the last one a read
// found), optionally only the sources it names. Its search,
// filters and sort (the panel's `query`) and its columns' hidden, width and decimals (its
// `columns`) are kept and edited as a snapshot table's are, with the same controls, and applied
// here to the rows the page made (metric_query.ts).
import type { Run } from "../../api/experiments";
import type { MetricTablePanel } from "../../api/ui";
import { h, replace } from "../../dom";
import type { WorkspaceChange } from "../../app/workspaces";
import { error_box } from "../../app/errors";
import { recorded_key, type FieldList } from "../charts/catalog";
import { format_value } from "../charts/format";
import { edit_panel } from "./changes";
import { number_text, preference, table_name } from "./table_columns";
import { name_element } from "../../names";
import {
  column_header,
  column_menu,
  column_menu_controls,
  filter_chips,
  filter_column_select,
  hidden_chips,
  is_shown,
  offer_columns,
  query_bar,
  sized_columns,
  type ControlColumn,
  type SavePanel,
} from "./table_controls";
import { query_rows, type MetricCell, type MetricRow } from "./metric_query";
import "./table.css";

// What a metric table needs of the set it is drawn in.
export interface MetricTableContext {
  set_id: string;
  // Saves a change of the workspace document; its refusal is shown beside the panel.
  save(change: WorkspaceChange): void;
}

// The columns before the paths: whose the row is.
export const run_column = "$run";
export const source_column = "$source";

export function metric_table(
  panel: MetricTablePanel,
  fields: FieldList,
  runs: Run[],
  context: MetricTableContext,
  // The last values recorded of fields that the newest snapshots lack (`last_recorded`).
  recorded: ReadonlyMap<string, number> = new Map(),
): HTMLElement {
  const save: SavePanel<MetricTablePanel> = (what, edit) =>
    context.save({
      ...edit_panel(context.set_id, panel.id, what, (p) =>
        p.kind === "metric-table" ? edit(p) : p,
      ),
      where: panel.id,
    });
  const columns: ControlColumn[] = [
    { path: run_column, name: "Run" },
    { path: source_column, name: "Source" },
    // Titles told apart where fields share a name ("val Acc", "train Acc"); the header's hover
    // gives the path.
    ...panel.paths.map((path) => ({ path, name: fields.metric(path) ? fields.title(path) : path })),
  ];
  const filter_path = filter_column_select();
  offer_columns(filter_path, columns);
  const { tools, toggle_menu } = menu_place(panel, columns, save);
  const rows = table_rows(panel, fields, runs, recorded);
  const element = h(
    "div",
    { class: "ws-table tp", "data-testid": "metric-table", "data-rows": rows.length },
    panel.title ? h("div", { class: "ws-table-title" }, name_element(panel.title)) : null,
    query_bar(panel, filter_path, save),
    filter_chips(panel, save),
    hidden_chips(panel, save),
    tools,
    body(panel, columns, rows, toggle_menu, save),
  );
  element.dataset.drawnAt = String(performance.now());
  return element;
}

// Where the open column menu is shown, and the function that opens or closes the menu of a
// column (the menu is this browser's own: the table is drawn again on every save).
function menu_place(
  panel: MetricTablePanel,
  columns: ControlColumn[],
  save: SavePanel<MetricTablePanel>,
): { tools: HTMLElement; toggle_menu: (path: string) => () => void } {
  const tools = h("div", {});
  let menu_path: string | null = null;
  const draw = () => {
    const column = columns.find((c) => c.path === menu_path);
    if (column === undefined) return replace(tools);
    const close = () => {
      menu_path = null;
      draw();
    };
    const controls = column_menu_controls(panel, column.path, save);
    replace(tools, column_menu(column.name, column.path, controls, close));
  };
  const toggle_menu = (path: string) => () => {
    menu_path = menu_path === path ? null : path;
    draw();
  };
  return { tools, toggle_menu };
}

// The grid of the rows the query keeps, or why there is none.
function body(
  panel: MetricTablePanel,
  columns: ControlColumn[],
  rows: MetricRow[],
  toggle_menu: (path: string) => () => void,
  save: SavePanel<MetricTablePanel>,
): HTMLElement {
  if (rows.length === 0) return h("p", { class: "muted" }, "No values of these paths yet.");
  let kept: MetricRow[];
  try {
    kept = query_rows(
      rows,
      columns.map((column) => column.path),
      panel.query ?? {},
    );
  } catch (error) {
    return error_box("The table's query could not be applied", error);
  }
  const shown = columns.filter((column) => is_shown(panel, column.path));
  const sized = sized_columns(panel, shown, 0);
  const relayout = () => sized.relayout(table);
  const table = h(
    "table",
    { class: "tp-grid", "data-testid": "table-grid", "aria-label": table_name(panel) },
    h("colgroup", {}, ...sized.cols),
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        ...shown.map((column, index) =>
          column_header(panel, column, sized.cols[index], relayout, toggle_menu(column.path), save),
        ),
      ),
    ),
    h("tbody", {}, ...kept.map((row) => row_element(panel, row, shown))),
  );
  relayout();
  return h(
    "div",
    {},
    kept.length === 0 ? h("p", { class: "muted" }, "No rows match.") : null,
    h("div", { class: "tp-scroll" }, table),
  );
}

function row_element(panel: MetricTablePanel, row: MetricRow, shown: ControlColumn[]): HTMLElement {
  return h(
    "tr",
    { "data-testid": "metric-row", "data-run": row.run_id, "data-source": row.source_id },
    ...shown.map((column) => {
      const cell = row.cells.get(column.path);
      return h(
        "td",
        {
          class: cell?.kind === "number" ? "ws-number" : null,
          "data-testid": "table-cell",
          "data-path": column.path,
          "data-kind": cell?.kind ?? "missing",
        },
        name_element(cell_text(cell, preference(panel, column.path).decimals), { title: null }),
      );
    }),
  );
}

function cell_text(cell: MetricCell | undefined, decimals: number | undefined): string {
  if (cell === undefined || cell.kind === "null") return "–";
  if (cell.kind === "text") return cell.text;
  return number_text(cell.value, decimals, format_value(cell.value));
}

// A row per run and source that reports one of the paths (of the panel's sources, when it names
// some), in the order the page and the sidebar list the runs and then by source label.
function table_rows(
  panel: MetricTablePanel,
  fields: FieldList,
  runs: Run[],
  recorded: ReadonlyMap<string, number>,
): MetricRow[] {
  const wanted = new Set(panel.sourceIds ?? []);
  const run_at = new Map(runs.map((run, index) => [run.id, index]));
  const rows = new Map<string, MetricRow>();
  for (const path of panel.paths) {
    for (const source of fields.metric(path)?.sources ?? []) {
      if (wanted.size > 0 && !wanted.has(source.source_id)) continue;
      const key = `${source.run_id}\n${source.source_id}`;
      let row = rows.get(key);
      if (!row) {
        const run_name = runs.find((run) => run.id === source.run_id)?.name ?? source.run_id;
        const label = fields.source_label(source.source_id) || source.source_id;
        const cells = new Map<string, MetricCell>([
          [run_column, { kind: "text", text: run_name }],
          [source_column, { kind: "text", text: label }],
        ]);
        row = { run_id: source.run_id, source_id: source.source_id, cells };
        rows.set(key, row);
      }
      const value =
        source.latest_value ??
        recorded.get(recorded_key(source.run_id, source.source_id, path)) ??
        null;
      row.cells.set(path, value === null ? { kind: "null" } : { kind: "number", value });
    }
  }
  // Labels compare as the sidebar shows them; the source id only parts equal labels.
  const order = (row: MetricRow) => run_at.get(row.run_id) ?? runs.length;
  const label = (row: MetricRow) => {
    const cell = row.cells.get(source_column);
    return cell?.kind === "text" ? cell.text : "";
  };
  return [...rows.values()].sort(
    (a, b) =>
      order(a) - order(b) ||
      label(a).localeCompare(label(b)) ||
      (a.source_id < b.source_id ? -1 : a.source_id > b.source_id ? 1 : 0),
  );
}
