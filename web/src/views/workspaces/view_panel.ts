// A snapshot-table panel drawn as its view: a bar chart of its collection's records grouped and
// measured (the aggregate read), or a status grid of its records (the records read), from the
// latest snapshot of every source the panel reads. Also the view's settings form and the form that
// adds a view panel to a section.
import { text_option } from "../../names";
import { read_while_growing } from "../../app/contact";
import {
  read_aggregate,
  read_records,
  read_table_catalog,
  view_run_ids_max,
  type ViewCollection,
  type ViewFilter,
  type ViewSelection,
} from "../../api/tables";
import type {
  BarView,
  SnapshotTablePanel,
  SnapshotView,
  StatusGridView,
  UiSortDirection,
} from "../../api/ui";
import { h, morph, replace } from "../../dom";
import { as_dialog, focus_first, hold_focus } from "../../focus";
import { button, field, input, list_of, optional_number, select } from "./controls";
import { error_box } from "../charts/errors";
import { bar_groups, bar_request, draw_bar_view } from "./bar_view";
import { draw_status_grid, status_cells, status_request } from "./status_grid";
import "./views.css";

// Groups a new bar view shows.
const default_bar_limit = 20;

export type ViewPanel = SnapshotTablePanel & { view: SnapshotView };

export function has_view(panel: SnapshotTablePanel): panel is ViewPanel {
  return panel.view !== undefined;
}

// While a run may still grow, a view reads its records again this long after its last read
// ended (or after as long as that read took, when longer: a slow daemon is asked at most half the
// time).
export const view_refresh_ms = 2000;

// Draws the panel's view into `slot` from the runs `run_ids` (the panel's own sources, when it
// names them), read again while `growing()` (a run may still record); the returned function
// stops it.
export function mount_view(
  panel: ViewPanel,
  slot: HTMLElement,
  run_ids: string[],
  growing: () => boolean,
): () => void {
  const read_again = read_while_growing(growing);
  const abort = new AbortController();
  const body = h("div", { class: "ws-view-body" }, h("p", { class: "muted" }, "Reading…"));
  const trouble = h("div");
  const root = h(
    "div",
    {
      class: "ws-view",
      "data-testid": "view-panel",
      "data-view-type": panel.view.type,
      "data-state": "loading",
    },
    panel.title ? h("div", { class: "ws-table-title" }, panel.title) : null,
    trouble,
    body,
  );
  replace(slot, root);
  const selection = selection_of(panel, run_ids);
  let timer: ReturnType<typeof setTimeout> | undefined;
  let drawn_answer: string | null = null;
  const read = async () => {
    const started = performance.now();
    try {
      if (!document.hidden || root.dataset.state === "loading") {
        const got = await read_view(panel, selection, abort.signal);
        // A refresh that reads what is drawn leaves the page alone (no work while it scrolls).
        if (root.dataset.state !== "drawn" || got.answer !== drawn_answer) {
          const drawn = got.draw();
          // Redrawn in place: a cell or bar under the pointer keeps its hover title.
          const held = body.firstElementChild;
          if (held !== null && held.tagName === drawn.tagName && root.dataset.state === "drawn")
            morph(held, drawn);
          else replace(body, drawn);
          drawn_answer = got.answer;
          root.dataset.drawnAt = String(performance.now());
        }
        replace(trouble);
        root.dataset.state = "drawn";
      }
    } catch (error) {
      if (abort.signal.aborted) return;
      // A failed first read takes the view's place; a failed later one shows above what is drawn.
      if (root.dataset.state === "drawn") replace(trouble, error_box(error));
      else {
        replace(body, error_box(error));
        root.dataset.state = "failed";
      }
    }
    if (!abort.signal.aborted) follow(Math.max(view_refresh_ms, performance.now() - started));
  };
  // Waits, then reads again while a run may grow and the page is shown.
  const follow = (wait_ms: number): void => {
    timer = setTimeout(
      () => (document.hidden || !read_again() ? follow(view_refresh_ms) : void read()),
      wait_ms,
    );
  };
  void read();
  return () => {
    abort.abort();
    clearTimeout(timer);
  };
}

function selection_of(panel: SnapshotTablePanel, run_ids: string[]): ViewSelection {
  const selection: ViewSelection = { run_ids: run_ids.slice(0, view_run_ids_max) };
  if (panel.sourceIds && panel.sourceIds.length > 0) selection.source_ids = panel.sourceIds;
  return selection;
}

// The panel's saved search and enabled filters narrow the records of its view too.
function narrowing(panel: SnapshotTablePanel): { search?: string; filters?: ViewFilter[] } {
  const query = panel.query ?? {};
  const filters = (query.filters ?? [])
    .filter((filter) => filter.enabled !== false)
    .map(({ path, op, value }) => ({ path, op, value }));
  return {
    ...(query.search ? { search: query.search } : {}),
    ...(filters.length > 0 ? { filters } : {}),
  };
}

// A view's read answer, and how to draw it.
interface ViewRead {
  // The answer's text: a refresh that reads the same draws nothing.
  answer: string;
  draw: () => HTMLElement;
}

async function read_view(
  panel: ViewPanel,
  selection: ViewSelection,
  signal: AbortSignal,
): Promise<ViewRead> {
  const view = panel.view;
  const common = { ...selection, path: panel.path, ...narrowing(panel) };
  if (view.type === "bar") {
    const answer = await read_aggregate({ ...common, ...bar_request(view) }, signal);
    return {
      answer: JSON.stringify(answer),
      draw: () => draw_bar_view(view, bar_groups(view, answer)),
    };
  }
  const answer = await read_records({ ...common, ...status_request(view) }, signal);
  return {
    answer: JSON.stringify(answer),
    draw: () => draw_status_grid(view, status_cells(view, answer)),
  };
}

// ---- The view's settings ----

// Every setting of the panel's view (and the panel's title, collection and sources); "Apply"
// hands the panel as changed to `apply`.
export function view_form(
  panel: ViewPanel,
  apply: (edit: (panel: SnapshotTablePanel) => SnapshotTablePanel) => void,
): HTMLElement {
  const title = input("view-title", "text", panel.title ?? "");
  const path = input("view-path", "text", panel.path);
  const sources = input("view-sources", "text", (panel.sourceIds ?? []).join(", "));
  const settings = panel.view.type === "bar" ? bar_settings(panel.view) : grid_settings(panel.view);
  const trouble = h("div", { class: "error-text", "data-testid": "view-form-trouble" });
  const apply_button = button("panel-apply", "Apply", () => {
    const view = settings.read();
    if (typeof view === "string") {
      replace(trouble, view);
      return;
    }
    replace(trouble);
    const source_ids = list_of(sources.value);
    apply((current) => {
      const { title: _title, sourceIds: _sources, view: _view, ...rest } = current;
      return {
        ...rest,
        path: path.value.trim(),
        ...(title.value.trim() !== "" ? { title: title.value } : {}),
        ...(source_ids.length > 0 ? { sourceIds: source_ids } : {}),
        view,
      };
    });
  });
  const form = h(
    "div",
    { class: "ws-panel-form", "data-testid": "panel-form" },
    field("Title", title),
    field("Collection", path),
    field("Sources", sources),
    ...settings.fields,
    apply_button,
    trouble,
  );
  form.hidden = true;
  return form;
}

interface Settings {
  fields: HTMLElement[];
  // The view the controls describe, or what is wrong with them.
  read(): SnapshotView | string;
}

function bar_settings(view: BarView): Settings {
  const category = input("view-category", "text", view.categoryPath);
  const values = input("view-values", "text", view.valuePaths.join(", "));
  const aggregation = select("view-aggregation", ["count", "sum", "min", "max"], view.aggregation);
  const orientation = select("view-orientation", ["horizontal", "vertical"], view.orientation);
  const layout = select("view-layout", ["grouped", "stacked"], view.layout);
  const order = select("view-order", ["value-desc", "value-asc", "label"], view.order);
  const limit = input("view-limit", "number", view.limit, { min: 1, max: 50, step: 1 });
  const decimals = input("view-decimals", "number", view.decimals, { min: 0, max: 20, step: 1 });
  const unit = input("view-unit", "text", view.unit ?? "");
  return {
    fields: [
      field("Category", category),
      field("Values", values),
      field("Aggregation", aggregation),
      field("Orientation", orientation),
      field("Layout", layout),
      field("Order", order),
      field("Groups", limit),
      field("Decimals", decimals),
      field("Unit", unit),
    ],
    read: () => {
      const counted = aggregation.value === "count";
      const value_paths = counted ? [] : list_of(values.value);
      if (!counted && value_paths.length === 0)
        return `a ${aggregation.value} needs at least one value field`;
      const decimal_places = optional_number(decimals);
      return {
        type: "bar",
        categoryPath: category.value.trim(),
        valuePaths: value_paths,
        aggregation: aggregation.value as BarView["aggregation"],
        orientation: orientation.value as BarView["orientation"],
        layout: layout.value as BarView["layout"],
        order: order.value as BarView["order"],
        limit: optional_number(limit) ?? default_bar_limit,
        ...(decimal_places !== undefined ? { decimals: decimal_places } : {}),
        ...(unit.value !== "" ? { unit: unit.value } : {}),
      };
    },
  };
}

function grid_settings(view: StatusGridView): Settings {
  const ids = input("view-ids", "text", view.idPaths.join(", "));
  const status = input("view-status", "text", view.statusPath);
  const label = input("view-label", "text", view.labelPath ?? "");
  const group = input("view-group", "text", view.groupPath ?? "");
  const value = input("view-value", "text", view.valuePath ?? "");
  const shade = input("view-shade", "text", view.shadePath ?? "");
  const shade_scale = select("view-shade-scale", ["linear", "log"], view.shadeScale ?? "linear");
  const density = select("view-density", ["comfortable", "compact"], view.density);
  const sort = input("view-sort", "text", view.sort?.path ?? "");
  const direction = select("view-sort-direction", ["asc", "desc"], view.sort?.direction ?? "asc");
  const columns = input("view-columns", "number", view.columns, { min: 1, max: 64, step: 1 });
  const cell_size = input("view-cell-size", "number", view.cellSize, { min: 12, max: 40, step: 1 });
  const gap = input("view-gap", "number", view.gap, { min: 2, max: 12, step: 1 });
  const colors = input(
    "view-colors",
    "text",
    Object.entries(view.colors ?? {})
      .map(([state, color]) => `${state}=${color}`)
      .join(", "),
  );
  colors.placeholder = "failed=#c62f3a, ok=#23854a";
  return {
    fields: [
      field("Id fields", ids),
      field("Status", status),
      field("Label", label),
      field("Group", group),
      field("Value", value),
      field("Shade", shade),
      field("Shade scale", shade_scale),
      field("Density", density),
      field("Sort by", sort),
      field("Sort direction", direction),
      field("Columns", columns),
      field("Cell size", cell_size),
      field("Gap", gap),
      field("Colours", colors),
    ],
    read: () => {
      const color_map = colors_of(colors.value);
      if (typeof color_map === "string") return color_map;
      const optional = (name: string, control: HTMLInputElement) =>
        control.value.trim() !== "" ? { [name]: control.value.trim() } : {};
      const number = (name: string, control: HTMLInputElement) => {
        const n = optional_number(control);
        return n !== undefined ? { [name]: n } : {};
      };
      return {
        type: "status-grid",
        idPaths: list_of(ids.value),
        statusPath: status.value.trim(),
        ...optional("labelPath", label),
        ...optional("groupPath", group),
        ...optional("valuePath", value),
        ...optional("shadePath", shade),
        ...(shade.value.trim() !== "" ? { shadeScale: shade_scale.value as "linear" | "log" } : {}),
        density: density.value as StatusGridView["density"],
        ...(sort.value.trim() !== ""
          ? { sort: { path: sort.value.trim(), direction: direction.value as UiSortDirection } }
          : {}),
        ...number("columns", columns),
        ...number("cellSize", cell_size),
        ...number("gap", gap),
        ...(Object.keys(color_map).length > 0 ? { colors: color_map } : {}),
      };
    },
  };
}

// "state=#rrggbb, ..." as a map; a malformed entry is named.
function colors_of(text: string): Record<string, string> | string {
  const colors: Record<string, string> = {};
  for (const entry of list_of(text)) {
    const at = entry.lastIndexOf("=");
    if (at <= 0) return `"${entry}" is not state=#RRGGBB`;
    colors[entry.slice(0, at).trim()] = entry.slice(at + 1).trim();
  }
  return colors;
}

// ---- Adding a view panel ----

// The "Add view" control of a section: the collection (from the runs' table catalog), the kind
// and the field it is drawn by; `add` gets the new panel's collection and view.
export function view_adder(
  run_ids: string[],
  add: (path: string, view: SnapshotView) => void,
  disabled: boolean,
): HTMLElement {
  const open = button("view-add", "Add view", () => toggle());
  open.disabled = disabled;
  const collection = h("select", {
    class: "view-control",
    "data-testid": "view-add-collection",
    "aria-label": "Collection",
  });
  const kind = select("view-add-type", ["bar", "status-grid"], "bar");
  const by = h("select", {
    class: "view-control",
    "data-testid": "view-add-field",
    "aria-label": "Field",
  });
  const confirm = button("view-add-apply", "Add", () => {
    const table = tables.find((t) => t.path === collection.value);
    if (table === undefined || by.value === "") return;
    add(table.path, new_view(kind.value, by.value, table));
    form.hidden = true;
  });
  const note = h("span", { class: "muted" });
  const form = h(
    "div",
    { class: "ws-view-add" },
    field("Collection", collection),
    field("Kind", kind),
    field("Drawn by", by),
    confirm,
    note,
  );
  form.hidden = true;
  let tables: ViewCollection[] = [];
  const fill_fields = () => {
    const table = tables.find((t) => t.path === collection.value);
    replace(
      by,
      ...(table?.columns ?? []).map((column) =>
        text_option(column.path, `${column.name} (${column.path})`),
      ),
    );
  };
  collection.addEventListener("change", fill_fields);
  hold_focus(form, { close: () => (form.hidden = true), opener: () => open });
  as_dialog(form, "Add a view");
  const toggle = () => {
    form.hidden = !form.hidden;
    if (form.hidden) return;
    focus_first(form);
    replace(note, "Reading the collections…");
    read_table_catalog({ run_ids: run_ids.slice(0, view_run_ids_max) })
      .then((catalog) => {
        tables = catalog.tables;
        replace(
          collection,
          ...tables.map((t) => text_option(t.path, `${t.name} (${t.path || "/"})`)),
        );
        fill_fields();
        replace(note, tables.length === 0 ? "No collections in the captured states yet." : "");
      })
      .catch((error: unknown) => replace(note, error_box(error)));
  };
  return h("span", { class: "ws-view-adder" }, open, form);
}

// A view drawn by `by` with every other setting at its plainest: a bar per category counting
// its records, or a cell per record identified by its key (or, in an array, whose positions are
// no identity, by its first other field of text only, such as a name, which stays while numbers
// move from one snapshot to the next; else by its first other field) coloured by `by`.
function new_view(kind: string, by: string, table: ViewCollection): SnapshotView {
  if (kind === "bar")
    return {
      type: "bar",
      categoryPath: by,
      valuePaths: [],
      aggregation: "count",
      orientation: "horizontal",
      layout: "grouped",
      order: "value-desc",
      limit: default_bar_limit,
    };
  const keyed = !(table.collection_kinds ?? []).includes("array");
  const others = table.columns.filter((c) => c.path !== by && c.path.startsWith("/"));
  const other =
    others.find((c) => c.kinds !== undefined && c.kinds.every((k) => k === "string")) ?? others[0];
  return {
    type: "status-grid",
    idPaths: [keyed || other === undefined ? "$key" : other.path],
    statusPath: by,
    density: "comfortable",
  };
}
