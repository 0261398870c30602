// The controls both table panels (snapshot and metric tables) draw over their panel's `query` and
// `columns`: the search box and the filter form, the filter chips, the hidden columns, a column's
// header (sort by a click, its menu, its width by dragging its right edge) and the column menu's
// hide and decimals. Each edit is handed to `save` as a function of the panel as it is stored
// when the save is made, so the two tables save alike and merge alike.
import { name_element, name_text, short_text, text_option } from "../../names";
import type { UiFilterOp } from "../../api/ui";
import { h, replace } from "../../dom";
import { focus_first, hold_focus } from "../../focus";
import { button, field, input } from "./controls";
import {
  add_filter,
  edit_filter,
  filter_ops,
  set_search,
  toggle_sort,
  with_query,
} from "./table_query";
import {
  column_width_default,
  decimals_max,
  preference,
  resizable,
  set_decimals,
  set_hidden,
  set_width,
  width_of,
  with_column,
  type TablePanel,
} from "./table_columns";

// Saves `edit` of the panel, named `what` in a refusal.
export type SavePanel<P extends TablePanel> = (what: string, edit: (panel: P) => P) => void;

// A column as the controls name it: its id (the path the preferences and the query use) and
// the name its header shows.
export interface ControlColumn {
  path: string;
  name: string;
}

// The select of the column a new filter tests.
export function filter_column_select(): HTMLSelectElement {
  return h("select", {
    class: "view-control",
    "data-testid": "table-filter-path",
    "aria-label": "Column to filter",
  });
}

// Offers `columns` in `select`, keeping the column picked.
export function offer_columns(select: HTMLSelectElement, columns: ControlColumn[]): void {
  const current = select.value;
  replace(
    select,
    ...columns.map((column) => text_option(column.path, column.name, column.path === current)),
  );
}

// The search box and the form that adds a filter on the column picked in `filter_path`.
export function query_bar<P extends TablePanel>(
  panel: P,
  filter_path: HTMLSelectElement,
  save: SavePanel<P>,
): HTMLElement {
  const query = panel.query ?? {};
  const search = h("input", {
    class: "view-control tp-search",
    type: "search",
    "data-testid": "table-search",
    placeholder: "Search rows",
    "aria-label": "Search rows",
    value: query.search ?? "",
  });
  search.addEventListener("change", () =>
    save("search the table", (p) => with_query(p, set_search(search.value))),
  );
  const op = h(
    "select",
    { class: "view-control", "data-testid": "table-filter-op", "aria-label": "Comparison" },
    ...filter_ops.map((name) => h("option", { value: name }, name)),
  );
  const value = h("input", {
    class: "view-control tp-filter-value",
    "data-testid": "table-filter-value",
    placeholder: "Value",
    "aria-label": "Value to compare with",
  });
  const add = button("table-filter-add", "Add filter", () => {
    if (filter_path.value === "") return;
    const filter = { path: filter_path.value, op: op.value as UiFilterOp, value: value.value };
    save("filter the table", (p) => with_query(p, add_filter(filter)));
  });
  return h(
    "div",
    { class: "tp-query" },
    search,
    h("span", { class: "tp-filter-form" }, filter_path, op, value, add),
  );
}

// The panel's filters, each switched on or off and removed on its own.
export function filter_chips<P extends TablePanel>(
  panel: P,
  save: SavePanel<P>,
): HTMLElement | null {
  const filters = panel.query?.filters ?? [];
  if (filters.length === 0) return null;
  return h(
    "div",
    { class: "tp-chips" },
    ...filters.map((filter, index) => {
      const on = h("input", {
        type: "checkbox",
        "data-testid": "table-filter-enabled",
        "aria-label": "Filter on",
      });
      on.checked = filter.enabled !== false;
      on.addEventListener("change", () =>
        save("switch the filter", (p) =>
          with_query(
            p,
            edit_filter(index, (f) => {
              const { enabled: _old, ...rest } = f;
              return on.checked ? rest : { ...rest, enabled: false };
            }),
          ),
        ),
      );
      const remove = button("table-filter-remove", "✕", () =>
        save("remove the filter", (p) =>
          with_query(
            p,
            edit_filter(index, () => null),
          ),
        ),
      );
      remove.title = "Remove the filter";
      return h(
        "span",
        {
          class: "tp-chip",
          "data-testid": "table-filter",
          "data-path": filter.path,
          "data-op": filter.op,
          "data-value": filter.value,
        },
        on,
        h("span", {}, `${filter.path} ${filter.op} ${JSON.stringify(filter.value)}`),
        remove,
      );
    }),
  );
}

// The hidden columns, each shown again by a click.
export function hidden_chips<P extends TablePanel>(
  panel: P,
  save: SavePanel<P>,
): HTMLElement | null {
  const hidden = (panel.columns ?? []).filter((column) => column.hidden === true);
  if (hidden.length === 0) return null;
  return h(
    "div",
    { class: "tp-chips" },
    h("span", { class: "muted" }, "Hidden:"),
    ...hidden.map((column) => {
      const show = button("table-column-show", column.id + " ✕", () =>
        save("show the column", (p) => with_column(p, column.id, set_hidden(false))),
      );
      show.dataset.path = column.id;
      show.title = "Show the column again";
      return show;
    }),
  );
}

export function is_shown(panel: TablePanel, path: string): boolean {
  return preference(panel, path).hidden !== true;
}

// The `col` of each of `columns` at its width, and a function that sets `table` as wide as its
// columns and `lead_px` more (so that a column dragged wider scrolls rather than squeezing the
// others).
export function sized_columns(
  panel: TablePanel,
  columns: ControlColumn[],
  lead_px: number,
): { cols: HTMLElement[]; relayout: (table: HTMLElement) => void } {
  const cols = columns.map((column) => {
    const col = h("col", {});
    col.style.width = `${width_of(panel, column.path)}px`;
    return col;
  });
  const relayout = (table: HTMLElement) => {
    const widths = cols.map((col) => parseFloat(col.style.width) || column_width_default);
    table.style.width = `${widths.reduce((sum, width) => sum + width, lead_px)}px`;
  };
  return { cols, relayout };
}

// A column's header: its name sorts by it (again: the other way), ▾ opens its menu
// (`toggle_menu`), its right edge drags its width (`col` follows, `relayout` after each move).
export function column_header<P extends TablePanel>(
  panel: P,
  column: ControlColumn,
  col: HTMLElement,
  relayout: () => void,
  toggle_menu: () => void,
  save: SavePanel<P>,
): HTMLElement {
  const sort = panel.query?.sort;
  const direction = sort?.path === column.path ? sort.direction : "none";
  const arrow = direction === "asc" ? " ▲" : direction === "desc" ? " ▼" : "";
  const label = button("table-sort", "", () =>
    save("sort the table", (p) => with_query(p, toggle_sort(column.path))),
  );
  label.title = `${name_text(column.path)}: sort (again: the other way)`;
  label.append(name_element(column.name, { class: "tp-name", title: null }), arrow);
  label.classList.add("tp-sort");
  const menu = button("table-column-menu", "▾", () => {
    const panel = menu.closest<HTMLElement>('[data-testid="panel"]');
    toggle_menu();
    // Opened: the keyboard goes into the menu (Escape brings it back here).
    const opened = panel?.querySelector<HTMLElement>(
      `[data-testid="table-menu"][data-path="${CSS.escape(column.path)}"]`,
    );
    if (opened) focus_first(opened);
  });
  menu.title = "Column menu";
  menu.setAttribute("aria-label", `Menu of ${short_text(column.name)}`);
  menu.setAttribute("aria-haspopup", "true");
  const edge = h("span", {
    class: "tp-resize",
    "data-testid": "table-resize",
    title: "Drag, or the arrow keys, to resize",
    "aria-label": `Width of ${short_text(column.name)}`,
  });
  resizable(
    edge,
    () => width_of(panel, column.path),
    (width) => {
      col.style.width = `${width}px`;
      relayout();
    },
    (width) => save("resize the column", (p) => with_column(p, column.path, set_width(width))),
  );
  return h(
    "th",
    {
      "data-testid": "table-header",
      "data-path": column.path,
      "data-sort": direction,
      "aria-sort": direction === "asc" ? "ascending" : direction === "desc" ? "descending" : null,
    },
    h("span", { class: "tp-head" }, label, menu),
    edge,
  );
}

// The column menu's own controls: hide the column, and its decimals (empty: as stored).
export function column_menu_controls<P extends TablePanel>(
  panel: P,
  path: string,
  save: SavePanel<P>,
): HTMLElement[] {
  const hide = button("table-hide", "Hide column", () =>
    save("hide the column", (p) => with_column(p, path, set_hidden(true))),
  );
  const decimals = input("table-decimals", "number", preference(panel, path).decimals, {
    min: 0,
    max: decimals_max,
    step: 1,
  });
  decimals.classList.add("tp-decimals");
  decimals.placeholder = "as stored";
  decimals.addEventListener("change", () => {
    const value = decimals.value === "" ? null : Number(decimals.value);
    save("set the column's decimals", (p) => with_column(p, path, set_decimals(value)));
  });
  return [hide, field("Decimals", decimals)];
}

// The menu of the column `path` with `controls` (the table's own first), and its close button.
export function column_menu(
  name: string,
  path: string,
  controls: HTMLElement[],
  close: () => void,
): HTMLElement {
  const element = h(
    "div",
    {
      class: "tp-menu",
      "data-testid": "table-menu",
      "data-path": path,
      role: "group",
      "aria-label": `Menu of ${short_text(name)}`,
    },
    h("strong", {}, name_element(name)),
    ...controls,
  );
  // The ▾ of this column's header, in the panel the menu is shown in.
  const opener = () =>
    element
      .closest('[data-testid="panel"]')
      ?.querySelector<HTMLElement>(
        `[data-testid="table-header"][data-path="${CSS.escape(path)}"] [data-testid="table-column-menu"]`,
      ) ?? null;
  const closer = button("table-menu-close", "✕", () => {
    const back = opener();
    close();
    back?.focus();
  });
  closer.title = "Close";
  closer.setAttribute("aria-label", "Close the menu");
  element.append(closer);
  hold_focus(element, { close, opener });
  return element;
}
