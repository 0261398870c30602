// The column preferences of a table panel (hidden, width, decimals), kept in the panel's
// `columns` by column id, and how a column's cells and width follow them. Snapshot tables and
// metric tables keep them alike.
import type { ColumnPreference, MetricTablePanel, SnapshotTablePanel } from "../../api/ui";
import type { TableCell } from "../../api/tables";
import { name_text } from "../../names";
import { fixed_decimals } from "../../exact_numbers";

// The panels that keep column preferences and a query.
export type TablePanel = MetricTablePanel | SnapshotTablePanel;

// Widths the store accepts (px); a column without one is drawn this wide.
export const column_width_min = 70;
export const column_width_max = 800;
export const column_width_default = 140;
// Decimals the store accepts.
export const decimals_max = 20;

// A table's name for a screen reader: its panel's title, else what it lists.
export function table_name(panel: TablePanel): string {
  if (panel.title) return name_text(panel.title);
  if (panel.kind === "metric-table") return "Metrics of the runs";
  return `Snapshots of ${panel.path === "" ? "the whole state" : name_text(panel.path)}`;
}

export function preference(panel: TablePanel, path: string): ColumnPreference {
  return panel.columns?.find((column) => column.id === path) ?? { id: path };
}

export function width_of(panel: TablePanel, path: string): number {
  return preference(panel, path).width ?? column_width_default;
}

export function clamp_width(width: number): number {
  return Math.min(column_width_max, Math.max(column_width_min, Math.round(width)));
}

// `panel` with the preference of the column `path` made by `edit`. A preference left with
// nothing but its id is dropped, and so is an emptied list: they read the same as none.
export function with_column<P extends TablePanel>(
  panel: P,
  path: string,
  edit: (column: ColumnPreference) => ColumnPreference,
): P {
  const list = panel.columns ?? [];
  const at = list.findIndex((column) => column.id === path);
  const edited = tidy(edit(at < 0 ? { id: path } : list[at]));
  const columns = at < 0 ? [...list, edited] : list.map((c, i) => (i === at ? edited : c));
  const kept = columns.filter((column) => Object.keys(column).length > 1);
  const out: P = { ...panel };
  if (kept.length > 0) out.columns = kept;
  else delete out.columns;
  return out;
}

export function set_hidden(hidden: boolean): (column: ColumnPreference) => ColumnPreference {
  return (column) => ({ ...column, hidden });
}

export function set_width(width: number): (column: ColumnPreference) => ColumnPreference {
  return (column) => ({ ...column, width: clamp_width(width) });
}

// Null: the cell's own text.
export function set_decimals(
  decimals: number | null,
): (column: ColumnPreference) => ColumnPreference {
  return (column) => {
    const { decimals: _old, ...rest } = column;
    return decimals === null ? rest : { ...rest, decimals };
  };
}

function tidy(column: ColumnPreference): ColumnPreference {
  const { id, hidden, width, decimals } = column;
  return {
    id,
    ...(hidden ? { hidden } : {}),
    ...(width !== undefined ? { width } : {}),
    ...(decimals !== undefined ? { decimals } : {}),
  };
}

// A number with the column's decimals, when it has some; else as `text` gives it.
export function number_text(value: number, decimals: number | undefined, text: string): string {
  if (decimals === undefined || !Number.isFinite(value)) return text;
  const fixed = value.toFixed(decimals);
  // toFixed drops the sign of -0, which the trainer recorded.
  return Object.is(value, -0) ? `-${fixed}` : fixed;
}

// What a cell shows: a number with the column's decimals, when it has some; anything else as the
// daemon previewed it, marked when cut.
export function cell_text(cell: TableCell | undefined, decimals: number | undefined): string {
  if (cell === undefined || cell.kind === "missing") return "";
  // Fixed from the recorded text, so no digit the double would lose goes.
  if (cell.kind === "number" && !cell.truncated && decimals !== undefined)
    return fixed_decimals(cell.text, decimals) ?? cell.text;
  return cell.truncated ? cell.text + "…" : cell.text;
}

// Lets the right edge `handle` of a column be dragged: `preview` follows the pointer, `done`
// gets the width where it was let go (clamped), once.
export function resizable(
  handle: HTMLElement,
  start_width: () => number,
  preview: (width: number) => void,
  done: (width: number) => void,
): void {
  handle.addEventListener("pointerdown", (down) => {
    if (down.button !== 0) return;
    down.preventDefault();
    down.stopPropagation();
    const from_x = down.clientX;
    const from_width = start_width();
    const width_at = (event: PointerEvent) => clamp_width(from_width + event.clientX - from_x);
    handle.setPointerCapture(down.pointerId);
    const move = (event: PointerEvent) => preview(width_at(event));
    // Let go: the width is saved; cancelled (the browser took the pointer): nothing changes.
    const end = (event: PointerEvent) => {
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", end);
      handle.removeEventListener("pointercancel", end);
      if (event.type === "pointercancel") return preview(from_width);
      const width = width_at(event);
      if (width !== from_width) done(width);
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", end);
    handle.addEventListener("pointercancel", end);
  });
  // A click on the edge is not a click on the header (which sorts).
  handle.addEventListener("click", (event) => event.stopPropagation());
  resizable_by_keys(handle, start_width, preview, done);
}

// One arrow key moves a column's edge this far.
const resize_step_px = 16;

// The edge is a Tab stop: the left and right arrow keys narrow and widen the column (`preview`
// follows each press), and letting go of the key saves the width (`done`).
function resizable_by_keys(
  handle: HTMLElement,
  start_width: () => number,
  preview: (width: number) => void,
  done: (width: number) => void,
): void {
  handle.tabIndex = 0;
  handle.setAttribute("role", "separator");
  handle.setAttribute("aria-orientation", "vertical");
  handle.setAttribute("aria-valuemin", String(column_width_min));
  handle.setAttribute("aria-valuemax", String(column_width_max));
  handle.setAttribute("aria-valuenow", String(start_width()));
  // The width the keys drew last, and the one last handed to `done`: the panel that
  // `start_width` reads is the one this edge was drawn with, older than the saves made since.
  let shown: number | null = null;
  let saved: number | null = null;
  handle.addEventListener("keydown", (event) => {
    const step =
      event.key === "ArrowLeft" ? -resize_step_px : event.key === "ArrowRight" ? resize_step_px : 0;
    if (step === 0) return;
    event.preventDefault();
    event.stopPropagation();
    shown = clamp_width((shown ?? start_width()) + step);
    handle.setAttribute("aria-valuenow", String(shown));
    preview(shown);
  });
  handle.addEventListener("keyup", (event) => {
    if ((event.key !== "ArrowLeft" && event.key !== "ArrowRight") || shown === null) return;
    if (shown === (saved ?? start_width())) return;
    saved = shown;
    done(shown);
  });
}
