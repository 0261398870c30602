// The runs table itself: a real <table> whose header sorts (each <th> holds a button and says its
// order in aria-sort) and whose body holds only the rows in view and 400 px around them, between
// two spacer rows, so a thousand runs scroll and redraw in milliseconds. The tick and the name
// stay at the left edge while the other columns scroll sideways under them. A redraw keeps the
// header cell of each column and the row of each run that it drew before (updated in place), and
// the controls answer through one listener each on the header and the body, so a click pressed
// or a key held as the rows draw anew (statistics arriving, a save of the ticks) lands on the
// control it began on.
import { name_element, name_text, short_text } from "../../names";
import { h, morph } from "../../dom";
import { run_url } from "../../app/router";
import { run_color } from "../../app/run_colors";
import { cell_text, place_text } from "./cells";
import {
  last_at_column,
  recorded_value,
  statistic_label,
  type Column,
  type Row,
  type Sort,
} from "./model";

export const row_height_px = 30;
// Column widths: the table's layout is fixed, so the browser lays a redraw out from these alone
// and the columns stay put while rows scroll in and out.
const draw_width_px = 32;
const width_px: Record<string, number> = {
  "run:name": 220,
  "run:status": 150,
  "run:start": 170,
  "run:duration": 90,
  [last_at_column]: 110,
  // The main metrics (four last values) and three settings beside the names in a 1,400 px window.
  config: 110,
  metric: 100,
};
// A minimum or maximum cell also says where it was reached.
const placed_metric_width_px = 150;
// The columns that stay in view when the table scrolls sideways, after the tick's.
const sticky_columns = new Set(["run:name"]);
const overscan_px = 400;
// Beyond this distance left or right of the view, a row's cells are drawn empty: 50 settings
// and a few metrics make rows much wider than the view.
const overscan_x_px = 600;

export interface GridView {
  // The columns shown, and the place of each in the rows' values.
  columns: Column[];
  indexes: number[];
  rows: Row[];
  sort: Sort | null;
  // Run ids the charts draw.
  drawn: Set<string>;
  // Column ids of configuration columns whose value differs among the runs.
  differing: Set<string>;
  // Per column of the rows' values, the best metric value, or null.
  best: (number | null)[];
}

export interface GridEvents {
  sort(column_id: string): void;
  draw(run_id: string, drawn: boolean): void;
}

export class RunsGrid {
  readonly element: HTMLElement;
  private readonly table = h("table", { class: "runs-grid", "data-testid": "runs-table" });
  private readonly head = h("thead", {});
  private readonly body = h("tbody", {});
  private readonly head_row = h("tr", {});
  private view: GridView | null = null;
  private frame = 0;
  // What the last redraw drew, by column id and by run id (and the body's own rows).
  private readonly head_cells = new Map<string, HTMLElement>();
  private readonly body_rows = new Map<string, HTMLElement>();

  constructor(private readonly events: GridEvents) {
    this.head.append(this.head_row);
    this.table.append(h("caption", { class: "visually-hidden" }, "Runs"), this.head, this.body);
    this.head.addEventListener("click", (event) => this.header_clicked(event.target));
    this.body.addEventListener("change", (event) => this.tick_changed(event.target));
    // A Tab stop, so the keyboard can scroll it: a region, so its name is read.
    this.element = h("div", {
      class: "runs-scroll",
      tabindex: 0,
      role: "region",
      "aria-label": "Runs table",
    });
    this.element.append(this.table);
    this.element.addEventListener("scroll", () => this.schedule());
    this.element.addEventListener("focusin", (event) => this.reveal(event.target));
  }

  show(view: GridView, head_changed: boolean): void {
    this.view = view;
    if (head_changed) this.render_head(view);
    else this.mark_sort(view);
    this.render_body();
  }

  stop(): void {
    if (this.frame !== 0) cancelAnimationFrame(this.frame);
  }

  private schedule(): void {
    if (this.frame !== 0) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.render_body();
    });
  }

  private header_clicked(target: EventTarget | null): void {
    if (!(target instanceof Element)) return;
    const column = target.closest("button.runs-sort")?.closest<HTMLElement>("th")?.dataset.column;
    if (column !== undefined) this.events.sort(column);
  }

  private tick_changed(target: EventTarget | null): void {
    if (!(target instanceof HTMLInputElement) || target.dataset.testid !== "runs-draw") return;
    const run = target.closest("tr")?.dataset.run;
    if (run !== undefined) this.events.draw(run, target.checked);
  }

  private render_head(view: GridView): void {
    const cells = view.columns.map((column) => {
      const button = h("button", { type: "button", class: "runs-sort" }, ...heading(column));
      const th = h(
        "th",
        {
          scope: "col",
          title: name_text(column.label),
          "data-column": column.id,
          class: `runs-th runs-${column.kind}`,
        },
        button,
      );
      th.style.width = `${column_width(column)}px`;
      return [column.id, th] as [string, HTMLElement];
    });
    const total = view.columns.reduce((sum, column) => sum + column_width(column), draw_width_px);
    this.table.style.width = `${total}px`;
    const tick = h(
      "th",
      { scope: "col", class: "runs-draw-th" },
      h("span", { class: "visually-hidden" }, "Drawn"),
    );
    place_keyed(this.head_row, this.head_cells, [["", tick], ...cells]);
    this.mark_sort(view);
  }

  private mark_sort(view: GridView): void {
    for (const th of this.head.querySelectorAll<HTMLElement>("th[data-column]")) {
      const sorted = view.sort?.column === th.dataset.column;
      const order = sorted ? (view.sort?.direction === "asc" ? "ascending" : "descending") : "none";
      th.setAttribute("aria-sort", order);
    }
  }

  // Draws the rows that meet the view and its overscan.
  private render_body(): void {
    const view = this.view;
    if (view === null) return;
    const header = this.head.getBoundingClientRect().height;
    const top = Math.max(0, this.element.scrollTop - header - overscan_px);
    const bottom = this.element.scrollTop + this.element.clientHeight + overscan_px;
    const first = Math.min(view.rows.length, Math.floor(top / row_height_px));
    const last = Math.min(view.rows.length, Math.ceil(bottom / row_height_px));
    const span = view.columns.length + 1;
    const in_view = this.columns_in_view(view);
    // Keys: a run's id, or a space-led name no id has.
    const rows: [string, HTMLElement][] = [[" top", spacer(first * row_height_px, span)]];
    for (let index = first; index < last; index++) {
      const row = view.rows[index];
      rows.push([row.run.id, this.row(view, row, in_view)]);
    }
    rows.push([" bottom", spacer((view.rows.length - last) * row_height_px, span)]);
    if (view.rows.length === 0) {
      const none = h("td", { colspan: span, class: "muted" }, "No run matches the filter.");
      rows.push([" none", h("tr", {}, none)]);
    }
    const focus = this.focused();
    place_keyed(this.body, this.body_rows, rows);
    // The ticks' state is a property, which the attribute no longer sets once clicked.
    for (const tick of this.body.querySelectorAll<HTMLInputElement>('[data-testid="runs-draw"]'))
      tick.checked = view.drawn.has(tick.closest("tr")?.dataset.run ?? "");
    // A row drawn anew whole (its columns changed) keeps the keyboard where it was.
    if (focus && !this.body.contains(document.activeElement))
      this.body.querySelector<HTMLElement>(focus)?.focus();
    // When the rows last changed (performance.now()), for the bench's time to drawn rows.
    this.element.dataset.renderedAt = String(performance.now());
  }

  // A selector of the body's focused control, to focus its redrawn copy.
  private focused(): string | null {
    const active = document.activeElement;
    if (!(active instanceof HTMLElement) || !this.body.contains(active)) return null;
    const run = active.closest("tr")?.dataset.run;
    if (run === undefined) return null;
    const inner = active.matches("input") ? "input" : "a";
    return `tr[data-run="${CSS.escape(run)}"] ${inner}`;
  }

  // Whether each column meets the view, widened on both sides; the sticky ones always do.
  private columns_in_view(view: GridView): boolean[] {
    const left = this.element.scrollLeft - overscan_x_px;
    const right = this.element.scrollLeft + this.element.clientWidth + overscan_x_px;
    let x = draw_width_px;
    return view.columns.map((column) => {
      const start = x;
      x += column_width(column);
      return sticky_columns.has(column.id) || (x >= left && start <= right);
    });
  }

  // A control focused under the sticky columns (a header's button reached by Shift+Tab) is
  // scrolled out from under them; the browser sees it as in view already.
  private reveal(target: EventTarget | null): void {
    if (!(target instanceof HTMLElement)) return;
    const cell = target.closest<HTMLElement>("td, th");
    if (cell === null || is_sticky(cell)) return;
    const edge = this.head.querySelector<HTMLElement>('th[data-column="run:name"]');
    if (edge === null) return;
    const covered = edge.getBoundingClientRect().right - cell.getBoundingClientRect().left;
    if (covered > 0) this.element.scrollLeft -= covered;
  }

  private row(view: GridView, row: Row, in_view: boolean[]): HTMLElement {
    const drawn = view.drawn.has(row.run.id);
    const tick = h("input", {
      type: "checkbox",
      checked: drawn,
      "data-testid": "runs-draw",
      "aria-label": `Draw ${short_text(row.run.name)} on the charts`,
    });
    return h(
      "tr",
      { "data-testid": "runs-row", "data-run": row.run.id, class: drawn ? null : "runs-hidden" },
      h("td", { class: "runs-draw" }, tick),
      ...view.columns.map((column, i) =>
        in_view[i] ? this.cell(view, row, column, view.indexes[i]) : h("td", {}),
      ),
    );
  }

  private cell(view: GridView, row: Row, column: Column, index: number): HTMLElement {
    const value = row.values[index];
    const note = row.notes[index];
    const attributes = { "data-column": column.id, class: cell_class(view, column, value, index) };
    if (column.id === "run:name") {
      const mark = h("span", { class: "color-mark" });
      mark.style.background = run_color(row.run);
      const name = row.run.name;
      const title = name_text(name);
      const link = h("a", { href: run_url(row.run.id), title }, name_element(name));
      return h("td", attributes, mark, link);
    }
    if (column.id === "run:status") {
      return h(
        "td",
        attributes,
        h("span", { class: "run-status", "data-status": String(value) }, String(value)),
        note === null
          ? null
          : h("span", { class: "runs-stale", "data-testid": "lost-contact" }, note),
      );
    }
    const text = recorded_value(row, column) ?? cell_text(column, value);
    if (note !== null) {
      return h(
        "td",
        { ...attributes, title: note, "data-testid": "runs-cell-error" },
        "read failed: " + note,
      );
    }
    const at = row.at[index];
    if (typeof value === "number" && at !== null) {
      const [place, whole] = place_text(column, value, at);
      // The last value's place is the hover's only: the last-step column says where runs are.
      const shown =
        column.statistic === "current" ? null : h("span", { class: "runs-at" }, ` · ${place}`);
      return h(
        "td",
        { ...attributes, title: whole },
        h("span", { class: "runs-value" }, text),
        shown,
      );
    }
    // The whole text on hover where a cell may cut it.
    // A number is the table's own text; any other value is a user's, shown by the text rule.
    return h(
      "td",
      { ...attributes, title: text.length > 12 ? name_text(text) : null },
      typeof value === "number" ? text : name_element(text, { title: null }),
    );
  }
}

// A metric's header: its field's short name cut at the end, its statistic on a line below; the
// path is in the header's title and its accessible name, after what the header shows (a reader
// who says "val loss last" finds the button of that name). Other headers: their label, isolated
// so a path's leading "/" stays in place while a long label shows its end.
function heading(column: Column): HTMLElement[] {
  if (column.heading === undefined || column.statistic === undefined)
    return [name_element(column.label, { class: "runs-sort-label", title: null })];
  const shown = `${short_text(column.heading)} ${statistic_label[column.statistic]}`;
  return [
    h("span", { class: "visually-hidden" }, `${shown}, ${short_text(column.path ?? "")}`),
    name_element(column.heading, { class: "runs-sort-field", "aria-hidden": "true", title: null }),
    h(
      "span",
      { class: "runs-sort-statistic", "aria-hidden": "true" },
      statistic_label[column.statistic],
    ),
  ];
}

function column_width(column: Column): number {
  if (column.statistic === "minimum" || column.statistic === "maximum")
    return placed_metric_width_px;
  return width_px[column.id] ?? width_px[column.kind] ?? width_px.config;
}

function is_sticky(cell: HTMLElement): boolean {
  return (
    cell.classList.contains("runs-draw") ||
    cell.classList.contains("runs-draw-th") ||
    sticky_columns.has(cell.dataset.column ?? "")
  );
}

function cell_class(view: GridView, column: Column, value: unknown, index: number): string {
  const classes = [`runs-${column.kind}`];
  if (typeof value === "number") classes.push("runs-number");
  if (view.differing.has(column.id)) classes.push("runs-differs");
  if (value !== null && value === view.best[index]) classes.push("runs-best");
  return classes.join(" ");
}

function spacer(height: number, span: number): HTMLElement {
  const row = h("tr", { class: "runs-spacer", "aria-hidden": "true" }, h("td", { colspan: span }));
  row.style.height = `${height}px`;
  return row;
}

// Makes `parent`'s children the `models` in their order, keeping the node drawn before under each
// key (made like its model) so that nothing a reader is pressing is replaced; `held` maps the keys
// to the nodes and forgets those no longer drawn.
function place_keyed(
  parent: HTMLElement,
  held: Map<string, HTMLElement>,
  models: [string, HTMLElement][],
): void {
  const keys = new Set<string>();
  let at: ChildNode | null = parent.firstChild;
  for (const [key, model] of models) {
    keys.add(key);
    let node = held.get(key);
    if (node === undefined) held.set(key, (node = model));
    else morph(node, model);
    if (node === at) at = at.nextSibling;
    else parent.insertBefore(node, at);
  }
  while (at !== null) {
    const next: ChildNode | null = at.nextSibling;
    at.remove();
    at = next;
  }
  for (const key of [...held.keys()]) if (!keys.has(key)) held.delete(key);
}
