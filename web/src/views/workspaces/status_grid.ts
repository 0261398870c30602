// A status grid: one cell per record of a collection (identified by the view's id fields), coloured
// by its status field, optionally grouped, labelled, valued and shaded; a legend names each status
// with its colour and count.
import type { RecordRow, RecordsAnswer, RecordsRequest, ViewCell } from "../../api/tables";
import type { StatusGridView } from "../../api/ui";
import { palette } from "../../app/run_colors";
import { h } from "../../dom";
import { name_element, name_text } from "../../names";

// Cell size and gap (px) of each density when the view names none.
const density_defaults = {
  comfortable: { cell: 20, gap: 4 },
  compact: { cell: 12, gap: 2 },
};
// The records one grid reads at most: a page of the records read.
export const status_records_limit = 2048;
// The faintest a shaded cell gets, so that its colour stays readable.
const min_shade = 0.3;

// Colours of the statuses training code commonly reports, when the view names none for them.
const known_statuses: Record<string, string> = {
  ok: "var(--ok)",
  healthy: "var(--ok)",
  up: "var(--ok)",
  done: "var(--ok)",
  finished: "var(--ok)",
  succeeded: "var(--ok)",
  running: "var(--accent)",
  active: "var(--accent)",
  warning: "var(--warning)",
  degraded: "var(--warning)",
  pending: "var(--warning)",
  throttled: "var(--warning)",
  stale: "var(--warning)",
  error: "var(--danger)",
  failed: "var(--danger)",
  down: "var(--danger)",
  lost: "var(--danger)",
};

export interface StatusCell {
  identity: string;
  status: string;
  label: string;
  group: string | null;
  value: string | null;
  shade: number | null;
}

export interface StatusGrid {
  cells: StatusCell[];
  total: number;
}

// The fields of a record the grid shows, each once.
function shown_fields(view: StatusGridView): string[] {
  const fields = [
    view.statusPath,
    view.labelPath,
    view.groupPath,
    view.valuePath,
    view.shadePath,
    ...view.idPaths,
  ];
  return [...new Set(fields.filter((field): field is string => field !== undefined))];
}

// The records read that gives the grid its cells (the view's own collection and sources aside).
export function status_request(
  view: StatusGridView,
): Pick<RecordsRequest, "identity_paths" | "columns" | "sort" | "limit"> {
  return {
    identity_paths: view.idPaths,
    columns: shown_fields(view),
    ...(view.sort ? { sort: view.sort } : {}),
    limit: status_records_limit,
  };
}

export function status_cells(view: StatusGridView, answer: RecordsAnswer): StatusGrid {
  const cells = answer.rows.map((row, i) => {
    const field = (path: string | undefined) =>
      path === undefined ? null : text_of(row.cells[path]);
    return {
      identity: answer.identities[i] ?? row.row_key,
      status: text_of(row.cells[view.statusPath]) ?? "",
      label: field(view.labelPath) ?? label_of(view, row),
      group: field(view.groupPath),
      value: field(view.valuePath),
      shade: number_of(row.cells[view.shadePath ?? ""]),
    };
  });
  return { cells, total: answer.total };
}

function text_of(cell: ViewCell | undefined): string | null {
  if (cell === undefined || cell.kind === "missing") return null;
  return cell.text;
}

function number_of(cell: ViewCell | undefined): number | null {
  if (cell === undefined || cell.kind !== "number") return null;
  const value = Number(cell.text);
  return Number.isFinite(value) ? value : null;
}

// A record without a label field is named by its identity fields.
function label_of(view: StatusGridView, row: RecordRow): string {
  return view.idPaths.map((path) => text_of(row.cells[path]) ?? row.row_key).join(" · ");
}

// Each status's colour: the view's own, else a common status's, else the palette's in the order
// the statuses first appear.
export function status_colors(view: StatusGridView, statuses: string[]): Map<string, string> {
  const colors = new Map<string, string>();
  let next = 0;
  for (const status of statuses) {
    if (colors.has(status)) continue;
    const chosen = view.colors?.[status] ?? known_statuses[status.toLowerCase()];
    colors.set(status, chosen ?? palette[next++ % palette.length]);
  }
  return colors;
}

// The opacity of each shade value on the view's scale, from faint (the smallest) to full.
function shade_of(view: StatusGridView, cells: StatusCell[]): (shade: number | null) => number {
  const log = view.shadeScale === "log";
  const scaled = (v: number) => (log ? Math.log10(Math.max(v, Number.MIN_VALUE)) : v);
  const values = cells
    .map((cell) => cell.shade)
    .filter((v): v is number => v !== null && (!log || v > 0))
    .map(scaled);
  const low = Math.min(...values);
  const high = Math.max(...values);
  return (shade) => {
    if (shade === null || values.length === 0 || high === low) return 1;
    return min_shade + ((1 - min_shade) * (scaled(shade) - low)) / (high - low);
  };
}

export function draw_status_grid(view: StatusGridView, grid: StatusGrid): HTMLElement {
  const colors = status_colors(
    view,
    grid.cells.map((cell) => cell.status),
  );
  const shade = view.shadePath === undefined ? () => 1 : shade_of(view, grid.cells);
  const sizes = density_defaults[view.density];
  const cell_px = view.cellSize ?? sizes.cell;
  const gap_px = view.gap ?? sizes.gap;
  const groups = new Map<string, StatusCell[]>();
  for (const cell of grid.cells) {
    const key = cell.group ?? "";
    groups.set(key, [...(groups.get(key) ?? []), cell]);
  }
  const blocks = [...groups.entries()].map(([name, cells]) => {
    const body = h("div", { class: "sg-cells" });
    body.style.gridTemplateColumns =
      view.columns === undefined
        ? `repeat(auto-fill, ${cell_px}px)`
        : `repeat(${view.columns}, ${cell_px}px)`;
    body.style.gridAutoRows = `${cell_px}px`;
    body.style.gap = `${gap_px}px`;
    for (const cell of cells) body.appendChild(status_cell(cell, colors, shade));
    return h(
      "div",
      { class: "sg-group", "data-testid": "status-group", "data-group": name },
      view.groupPath === undefined ? null : h("div", { class: "sg-group-name" }, name || "(none)"),
      body,
    );
  });
  const readout = h("div", { class: "sg-readout", "data-testid": "status-readout" });
  const root = h(
    "div",
    { class: `sg ${view.density}`, "data-testid": "status-grid" },
    h("div", { class: "sg-caption" }, `${view.statusPath} of each record`),
    legend_of(colors, grid.cells),
    grid.cells.length === 0 ? h("p", { class: "muted" }, "No records.") : null,
    ...blocks,
    readout,
    grid.total > grid.cells.length
      ? h("p", { class: "muted" }, `The first ${grid.cells.length} of ${grid.total} records.`)
      : null,
  );
  by_keyboard(root, readout);
  return root;
}

// The grid is one Tab stop; the arrow keys (and Home, End) move between its cells, and the cell
// with the focus shows its label, status and value below the grid (its accessible name says
// the same), so no value is in a hover title only.
function by_keyboard(root: HTMLElement, readout: HTMLElement): void {
  const cells = () => Array.from(root.querySelectorAll<HTMLElement>(".sg-cell"));
  const first = root.querySelector<HTMLElement>(".sg-cell");
  if (first !== null) first.tabIndex = 0;
  root.addEventListener("focusin", (event) => {
    const cell = event.target instanceof HTMLElement ? event.target.closest(".sg-cell") : null;
    if (cell instanceof HTMLElement) readout.textContent = cell.getAttribute("aria-label");
  });
  root.addEventListener("focusout", () => (readout.textContent = ""));
  root.addEventListener("keydown", (event) => {
    const all = cells();
    const at = all.indexOf(event.target as HTMLElement);
    if (at < 0) return;
    const moves: Record<string, number> = {
      ArrowRight: at + 1,
      ArrowDown: at + 1,
      ArrowLeft: at - 1,
      ArrowUp: at - 1,
      Home: 0,
      End: all.length - 1,
    };
    const to = moves[event.key];
    if (to === undefined) return;
    event.preventDefault();
    const next = all[Math.max(0, Math.min(all.length - 1, to))];
    all[at].tabIndex = -1;
    next.tabIndex = 0;
    next.focus();
  });
}

function status_cell(
  cell: StatusCell,
  colors: Map<string, string>,
  shade: (value: number | null) => number,
): HTMLElement {
  // Labels, statuses and values are the trainers' texts: shown by the names' rule.
  const hover = [`${name_text(cell.label)}: ${name_text(cell.status) || "(no status)"}`];
  if (cell.value !== null) hover.push(name_text(cell.value));
  const element = h("div", {
    class: "sg-cell",
    "data-testid": "status-cell",
    "data-identity": cell.identity,
    "data-status": cell.status,
    "data-label": cell.label,
    "data-value": cell.value ?? "",
    title: hover.join(" · "),
    role: "img",
    "aria-label": hover.join(" · "),
    tabindex: "-1",
  });
  element.style.background = colors.get(cell.status) ?? "";
  element.style.opacity = String(shade(cell.shade));
  return element;
}

function legend_of(colors: Map<string, string>, cells: StatusCell[]): HTMLElement {
  const counts = new Map<string, number>();
  for (const cell of cells) counts.set(cell.status, (counts.get(cell.status) ?? 0) + 1);
  return h(
    "div",
    { class: "sg-legend", "data-testid": "status-legend" },
    ...[...colors.entries()].map(([status, color]) => {
      const swatch = h("span", { class: "sg-swatch" });
      swatch.style.background = color;
      return h(
        "span",
        {
          class: "sg-legend-entry",
          "data-testid": "status-legend-entry",
          "data-status": status,
          "data-count": counts.get(status) ?? 0,
        },
        swatch,
        status === "" ? "(no status)" : name_element(status),
        ` ${counts.get(status) ?? 0}`,
      );
    }),
  );
}
