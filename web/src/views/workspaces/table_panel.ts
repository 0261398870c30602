// A snapshot-table panel: one page of a collection's rows in the latest snapshots of the
// experiment's runs, exactly as the rows read answers the panel's query. The search, the filters,
// the sort and the column preferences are the panel's own members, saved through the workspace
// document (so every browser sees them and a reload keeps them); the page drawn is read again
// from them whenever the document changes, and every few seconds while a run may still grow.
// Only the page offset and an open summary belong to this browser's view, and a summary is read
// when asked for.
import type { SnapshotTablePanel } from "../../api/ui";
import {
  read_table_rows,
  read_table_summary,
  table_key_column,
  table_run_ids_max,
  table_source_ids_max,
  table_summary_paths_max,
  table_value_column,
  type TableColumn,
  type TableDataRow,
  type TableRowsPage,
  type TableSummary,
} from "../../api/tables";
import { h, morph, replace } from "../../dom";
import { button } from "./controls";
import { read_while_growing } from "../../app/contact";
import { error_box, is_abort } from "../../app/errors";
import { grouped } from "../../app/format";
import { format_value } from "../charts/format";
import type { WorkspaceChange } from "../../app/workspaces";
import { edit_panel } from "./changes";
import type { TableCatalogOnce } from "./table_add";
import { query_key, rows_per_page, rows_request } from "./table_query";
import { cell_text, preference, table_name } from "./table_columns";
import { name_element, name_text } from "../../names";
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
} from "./table_controls";
import "./table.css";

// What a table panel needs of the set it is drawn in.
export interface TablePanelContext {
  set_id: string;
  // The runs whose latest snapshots the table reads.
  run_ids: string[];
  // Whether a run may still grow now: the table then follows its new snapshots.
  growing(): boolean;
  // A run's name, for the rows of several sources.
  run_name(run_id: string): string | undefined;
  // The collections of the runs' latest snapshots, read once for the set.
  catalog: TableCatalogOnce;
  // Saves a change of the workspace document; its refusal is shown beside the panel.
  save(change: WorkspaceChange): void;
}

// Draws the table of `panel` (one without a view) into `slot`; answers the stop.
export function mount_table_panel(
  panel: SnapshotTablePanel,
  slot: HTMLElement,
  context: TablePanelContext,
): () => void {
  const table = new TablePanel(panel, context);
  replace(slot, table.element);
  void table.load(table.remembered_offset());
  return () => table.stop();
}

// How long after a read a table of a run that may still grow is read again.
const refresh_ms = 2000;

// The page each panel shows, while its query stays what it was: a save of a column width
// remounts the set, and should not send the reader back to the first page.
const pages = new Map<string, { key: string; offset: number }>();

const summary_stats = ["current", "minimum", "average", "p95", "maximum"] as const;

class TablePanel {
  readonly element: HTMLElement;
  private readonly abort = new AbortController();
  private reading: AbortController | null = null;
  private readonly body = h("div", { class: "tp-body" });
  private readonly pager = h("div", { class: "tp-pager" });
  private readonly tools = h("div", { class: "tp-tools" });
  private readonly summary = h("div", { class: "tp-summary" });
  private readonly filter_path = filter_column_select();
  private page: TableRowsPage | null = null;
  // The text of the rows answer drawn last.
  private drawn_answer: string | null = null;
  private timer: number | undefined = undefined;
  // Whether the next tick reads again (while a run may grow, and once after).
  private readonly read_again: () => boolean;
  // The column whose menu is open.
  private menu_path: string | null = null;

  constructor(
    private readonly panel: SnapshotTablePanel,
    private readonly context: TablePanelContext,
  ) {
    this.read_again = read_while_growing(() => context.growing());
    this.element = h(
      "div",
      {
        class: "ws-table tp",
        "data-testid": "snapshot-table",
        "data-state": "loading",
      },
      panel.title ? h("div", { class: "ws-table-title" }, name_element(panel.title)) : null,
      query_bar(panel, this.filter_path, this.save),
      filter_chips(panel, this.save),
      hidden_chips(panel, this.save),
      this.tools,
      this.body,
      this.pager,
      this.summary,
    );
  }

  stop(): void {
    this.abort.abort();
    clearTimeout(this.timer);
  }

  remembered_offset(): number {
    const kept = pages.get(this.panel.id);
    return kept !== undefined && kept.key === query_key(this.panel) ? kept.offset : 0;
  }

  // Reads the page from `offset` and draws it. A refresh (`again`) keeps what is drawn while it
  // reads, changes only what changed, and leaves a failure for the next one to mend.
  async load(offset: number, again = false): Promise<void> {
    clearTimeout(this.timer);
    this.reading?.abort();
    const reading = new AbortController();
    this.reading = reading;
    const stop = () => reading.abort();
    this.abort.signal.addEventListener("abort", stop);
    if (!again) this.element.dataset.state = "loading";
    const started = performance.now();
    try {
      const source_ids = await this.sources();
      const request = rows_request(this.panel, this.context.run_ids, source_ids, offset);
      const page = await read_table_rows(request, { signal: reading.signal });
      const answer = JSON.stringify(page);
      this.page = page;
      pages.set(this.panel.id, { key: query_key(this.panel), offset: page.offset });
      // A refresh that reads what is drawn leaves the page alone (no work while it scrolls).
      if (!again || answer !== this.drawn_answer) {
        this.draw(again);
        this.drawn_answer = answer;
        this.element.dataset.drawnAt = String(performance.now());
      }
      this.element.dataset.state = "ready";
    } catch (error) {
      if (is_abort(error)) return;
      if (!again) {
        this.page = null;
        replace(this.body, error_box("The table could not be read", error));
        replace(this.pager);
        this.element.dataset.state = "failed";
      }
    } finally {
      this.abort.signal.removeEventListener("abort", stop);
      if (this.reading === reading) this.reading = null;
    }
    this.follow(performance.now() - started);
  }

  // While a run may grow, the page is read again a while after each read (as long as the read
  // took, when longer, so a slow daemon is not kept busy), not while the page is hidden.
  private follow(took_ms: number): void {
    if (this.abort.signal.aborted || this.page === null) return;
    const offset = this.page.offset;
    this.timer = window.setTimeout(
      () =>
        document.hidden || !this.read_again() ? this.follow(0) : void this.load(offset, true),
      Math.max(refresh_ms, took_ms),
    );
  }

  // The sources the table reads: the panel's own; else those whose latest snapshot holds the
  // collection, as the catalog found them, since the rows read refuses a source without one (a
  // run that has just started) and the table should show the others meanwhile. Empty (every
  // source) when the catalog did not get as far as the collection.
  private async sources(): Promise<string[]> {
    if (this.panel.sourceIds && this.panel.sourceIds.length > 0) return this.panel.sourceIds;
    const catalog = await this.context.catalog.read();
    const table = catalog.tables.find((entry) => entry.path === this.panel.path);
    if (table === undefined && catalog.truncated) return [];
    if (table === undefined) throw new Error(no_collection(this.panel.path));
    return table.sources.map((source) => source.source_id).slice(0, table_source_ids_max);
  }

  // Saves `edit` of the panel as it is stored when the save is made.
  private readonly save = (
    what: string,
    edit: (panel: SnapshotTablePanel) => SnapshotTablePanel,
  ): void => {
    this.context.save({
      ...edit_panel(this.context.set_id, this.panel.id, what, (p) =>
        p.kind === "snapshot-table" ? edit(p) : p,
      ),
      where: this.panel.id,
    });
  };

  private shown_columns(page: TableRowsPage): TableColumn[] {
    return page.columns.filter((column) => is_shown(this.panel, column.path));
  }

  // `again`: the page redrawn in place, keeping the nodes that did not change (a header being
  // dragged, a row being pointed at).
  private draw(again = false): void {
    const page = this.page;
    if (page === null) return;
    offer_columns(this.filter_path, page.columns);
    const columns = this.shown_columns(page);
    // Several sources: each row says whose it is.
    const labels = source_labels(page, this.context.run_name);
    const by_source = page.snapshots.length > 1;
    const sized = sized_columns(this.panel, columns, by_source ? source_width : 0);
    const cols = sized.cols;
    const relayout = () => sized.relayout(table);
    const table = h(
      "table",
      { class: "tp-grid", "data-testid": "table-grid", "aria-label": table_name(this.panel) },
      h("colgroup", {}, by_source ? source_col() : null, ...cols),
      h(
        "thead",
        {},
        h(
          "tr",
          {},
          by_source ? h("th", {}, "Source") : null,
          ...columns.map((column, index) => this.header(column, cols[index], relayout)),
        ),
      ),
      h("tbody", {}, ...page.rows.map((row) => this.row(row, columns, by_source, labels))),
    );
    relayout();
    const body = [
      page.rows.length === 0 ? h("p", { class: "muted" }, "No rows match.") : null,
      h("div", { class: "tp-scroll" }, table),
    ];
    if (again) morph(this.body, h("div", { class: "tp-body" }, ...body));
    else replace(this.body, ...body);
    if (!again) this.draw_tools();
    this.draw_pager(page, again);
    this.element.dataset.total = String(page.total);
    this.element.dataset.offset = String(page.offset);
  }

  private header(column: TableColumn, col: HTMLElement, relayout: () => void): HTMLElement {
    const toggle_menu = () => {
      this.menu_path = this.menu_path === column.path ? null : column.path;
      this.draw_tools();
    };
    return column_header(this.panel, column, col, relayout, toggle_menu, this.save);
  }

  private row(
    row: TableDataRow,
    columns: TableColumn[],
    by_source: boolean,
    labels: Map<string, string>,
  ): HTMLElement {
    return h(
      "tr",
      {
        "data-testid": "table-row",
        "data-key": row.row_key,
        "data-run": row.run_id,
        "data-source": row.source_id,
      },
      by_source ? h("td", { class: "muted" }, labels.get(row.source_id) ?? row.source_id) : null,
      ...columns.map((column) => {
        const cell = row.cells[column.path];
        const text = cell_text(cell, preference(this.panel, column.path).decimals);
        return h(
          "td",
          {
            class: cell?.kind === "number" ? "ws-number" : null,
            "data-testid": "table-cell",
            "data-path": column.path,
            "data-kind": cell?.kind ?? "missing",
            title: cell?.truncated ? name_text(cell.text) : null,
          },
          cell?.kind === "number" ? text : name_element(text, { title: null }),
        );
      }),
    );
  }

  private draw_pager(page: TableRowsPage, again: boolean): void {
    const first = page.total === 0 ? 0 : page.offset + 1;
    const last = page.offset + page.rows.length;
    const previous = button("table-prev", "Previous", () =>
      this.load(Math.max(0, page.offset - rows_per_page)),
    );
    previous.disabled = page.offset === 0;
    const next = button("table-next", "Next", () => this.load(page.offset + rows_per_page));
    next.disabled = last >= page.total;
    const parts = [
      previous,
      h(
        "span",
        { class: "muted", "data-testid": "table-page" },
        `${grouped(first)}–${grouped(last)} of ${grouped(page.total)}`,
      ),
      next,
    ];
    if (again) morph(this.pager, h("div", { class: "tp-pager" }, ...parts));
    else replace(this.pager, ...parts);
  }

  // The open column menu: summary, hide, decimals.
  private draw_tools(): void {
    const path = this.menu_path;
    const column = this.page?.columns.find((c) => c.path === path);
    if (path === null || column === undefined) return replace(this.tools);
    const summary = button("table-summary-open", "Summary", () => void this.show_summary(column));
    summary.disabled = path === table_key_column;
    summary.title = "Statistics of this field of the rows shown, over the stored snapshots";
    const close = () => {
      this.menu_path = null;
      this.draw_tools();
    };
    const controls = [summary, ...column_menu_controls(this.panel, path, this.save)];
    replace(this.tools, column_menu(column.name, path, controls, close));
  }

  // The summary read of `column` for the rows of the page: each row's field over the stored
  // snapshots of its source.
  private async show_summary(column: TableColumn): Promise<void> {
    const page = this.page;
    if (page === null) return;
    const keys = summary_paths(this.panel.path, column.path, page.rows);
    const paths = [...keys.keys()];
    const source_ids = [...new Set(page.rows.map((row) => row.source_id))];
    replace(this.summary, h("p", { class: "muted" }, `Reading the summary of ${column.name}…`));
    try {
      const summary = await read_table_summary(
        { run_ids: this.context.run_ids.slice(0, table_run_ids_max), source_ids, paths },
        { signal: this.abort.signal },
      );
      replace(this.summary, this.summary_table(column, summary, page, keys));
    } catch (error) {
      if (is_abort(error)) return;
      replace(this.summary, error_box(`The summary of ${column.name} could not be read`, error));
    }
  }

  // `keys`: the row key of each path asked for.
  private summary_table(
    column: TableColumn,
    summary: TableSummary,
    page: TableRowsPage,
    keys: Map<string, string>,
  ): HTMLElement {
    const labels = source_labels(page, this.context.run_name);
    const close = button("table-summary-close", "✕", () => replace(this.summary));
    close.title = "Close the summary";
    return h(
      "div",
      { "data-testid": "table-summary", "data-path": column.path, "data-axis": summary.axis },
      h("div", { class: "tp-summary-head" }, h("strong", {}, `Summary of ${column.name}`), close),
      h(
        "table",
        { class: "tp-grid" },
        h(
          "thead",
          {},
          h(
            "tr",
            {},
            h("th", {}, "Row"),
            h("th", {}, "Source"),
            h("th", {}, "Samples"),
            ...summary_stats.map((stat) => h("th", {}, stat)),
          ),
        ),
        h(
          "tbody",
          {},
          ...summary.rows.map((row) =>
            h(
              "tr",
              {
                "data-testid": "table-summary-row",
                "data-path": row.path,
                "data-source": row.source_id,
              },
              h(
                "td",
                { title: name_text(row.path) },
                name_element(keys.get(row.path) ?? row.path, { title: null }),
              ),
              h("td", {}, labels.get(row.source_id) ?? row.source_id),
              h(
                "td",
                { class: "ws-number", "data-stat": "count", "data-value": row.count },
                `${row.count}/${row.observations}`,
              ),
              ...summary_stats.map((stat) => {
                const value = row[stat];
                return h(
                  "td",
                  {
                    class: "ws-number",
                    "data-stat": stat,
                    "data-value": value === null ? "null" : String(value),
                  },
                  value === null ? "–" : format_value(value),
                );
              }),
            ),
          ),
        ),
      ),
      summary.rows.every((row) => row.count === 0)
        ? h(
            "p",
            { class: "muted" },
            "No numbers: only numbers reached through objects are kept for summaries.",
          )
        : null,
    );
  }
}

// Each source of the page by its run's name, and its own label when its run has several.
function source_labels(
  page: TableRowsPage,
  run_name: (run_id: string) => string | undefined,
): Map<string, string> {
  const per_run = new Map<string, number>();
  for (const s of page.snapshots) per_run.set(s.run_id, (per_run.get(s.run_id) ?? 0) + 1);
  return new Map(
    page.snapshots.map((s) => {
      const run = run_name(s.run_id) ?? s.run_id;
      const label = s.label || s.source_id;
      return [s.source_id, (per_run.get(s.run_id) ?? 0) > 1 ? `${run} · ${label}` : run];
    }),
  );
}

function no_collection(path: string): string {
  const where = path === "" ? "a state" : `the collection ${path}`;
  return `No latest snapshot of these runs holds ${where}.`;
}

// The leading source column's width.
const source_width = 160;

function source_col(): HTMLElement {
  const col = h("col", {});
  col.style.width = `${source_width}px`;
  return col;
}

// The state path of the field `column` in each row of the page (the row itself for "$value"),
// each once and as many as one summary takes, with the key of its row.
function summary_paths(
  collection: string,
  column: string,
  rows: TableDataRow[],
): Map<string, string> {
  const field = column === table_value_column ? "" : column;
  const paths = new Map<string, string>();
  for (const row of rows) {
    if (paths.size >= table_summary_paths_max) break;
    paths.set(`${collection}/${pointer_token(row.row_key)}${field}`, row.row_key);
  }
  return paths;
}

// A key as one token of a JSON Pointer.
function pointer_token(key: string): string {
  return key.replace(/~/g, "~0").replace(/\//g, "~1");
}
