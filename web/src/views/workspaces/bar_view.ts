// A bar view: the records of a collection grouped by a category field, each group a bar (or one
// bar per value field) of its count, or of the sum, minimum or maximum of its value fields, over
// every source the view reads. Plain DOM bars: each one says its category, field and value in
// data-* attributes and in its hover title.
import type { AggregateAnswer, AggregateRequest, Measure, ViewCell } from "../../api/tables";
import type { BarView } from "../../api/ui";
import { palette } from "../../app/run_colors";
import { h } from "../../dom";
import { name_element, name_text, short_text } from "../../names";
import { format_value } from "../charts/format";

// The measure id of a count of rows.
const count_measure = "count";

export interface Bar {
  // The field measured ("count" for a count of rows).
  measure: string;
  value: number | null;
}

export interface BarGroup {
  category: string;
  bars: Bar[];
}

// The aggregate read that gives the view its bars (the view's own collection and sources aside).
export function bar_request(
  view: BarView,
): Pick<AggregateRequest, "group_by" | "measures" | "order" | "limit"> {
  const measures = measures_of(view);
  return {
    group_by: [view.categoryPath],
    measures,
    // A limited view keeps the largest (or smallest) groups; a view by label takes the first.
    ...(view.order === "label"
      ? {}
      : {
          order: {
            measure: measures[0].id,
            direction: view.order === "value-asc" ? ("asc" as const) : ("desc" as const),
          },
        }),
    limit: view.limit,
  };
}

function measures_of(view: BarView): Measure[] {
  if (view.aggregation === "count" || view.valuePaths.length === 0)
    return [{ id: count_measure, op: "count" }];
  return view.valuePaths.map((path, i) => ({ id: `v${i}`, op: view.aggregation, path }));
}

// The fields the bars measure, in the measures' order.
function measured_fields(view: BarView): string[] {
  const measures = measures_of(view);
  return measures.map((measure) => measure.path ?? count_measure);
}

// Each group's bars, the measures of its sources combined as the aggregation combines values,
// in the view's order.
export function bar_groups(view: BarView, answer: AggregateAnswer): BarGroup[] {
  const measures = measures_of(view);
  const groups = answer.groups.map((group) => ({
    category: category_text(group.cells[0]),
    bars: measures.map((measure) => ({
      measure: measure.path ?? count_measure,
      value: combine(
        measure.op,
        group.series.map((series) => number_of(series.measures[measure.id]?.value)),
      ),
    })),
  }));
  const first = (group: BarGroup) => group.bars[0]?.value ?? Number.NEGATIVE_INFINITY;
  if (view.order === "label")
    groups.sort((a, b) => (a.category < b.category ? -1 : a.category > b.category ? 1 : 0));
  else if (view.order === "value-asc") groups.sort((a, b) => first(a) - first(b));
  else groups.sort((a, b) => first(b) - first(a));
  return groups;
}

function category_text(cell: ViewCell | undefined): string {
  if (cell === undefined || cell.kind === "missing") return "(none)";
  return cell.text;
}

function number_of(cell: ViewCell | undefined): number | null {
  if (cell === undefined || cell.kind !== "number") return null;
  const value = Number(cell.text);
  return Number.isFinite(value) ? value : null;
}

// One group's value over its sources: counts and sums add, minima and maxima take the extreme.
function combine(op: Measure["op"], values: (number | null)[]): number | null {
  const present = values.filter((value): value is number => value !== null);
  if (present.length === 0) return null;
  if (op === "min") return Math.min(...present);
  if (op === "max") return Math.max(...present);
  return present.reduce((total, value) => total + value, 0);
}

export function format_bar_value(view: BarView, value: number | null): string {
  if (value === null) return "–";
  const text = view.decimals === undefined ? format_value(value) : value.toFixed(view.decimals);
  return view.unit ? `${text} ${view.unit}` : text;
}

export function draw_bar_view(view: BarView, groups: BarGroup[]): HTMLElement {
  const fields = measured_fields(view);
  const stacked = view.layout === "stacked" && fields.length > 1;
  // Bars grow from zero by their size; a negative value is drawn the same length, marked.
  const extent = Math.max(
    Number.MIN_VALUE,
    ...groups.map((group) =>
      stacked
        ? group.bars.reduce((total, bar) => total + Math.abs(bar.value ?? 0), 0)
        : Math.max(0, ...group.bars.map((bar) => Math.abs(bar.value ?? 0))),
    ),
  );
  const rows = groups.map((group) => {
    const bars = group.bars.map((bar, i) => {
      const share = (100 * Math.abs(bar.value ?? 0)) / extent;
      const said = `${bar.measure}: ${format_bar_value(view, bar.value)}`;
      const element = h("div", {
        class: bar.value !== null && bar.value < 0 ? "vb-bar negative" : "vb-bar",
        "data-testid": "view-bar",
        "data-category": group.category,
        "data-measure": bar.measure,
        "data-value": bar.value === null ? "" : String(bar.value),
        title: `${name_text(group.category)} · ${said}`,
        // A Tab stop that says its value, for readers without a pointer to hover with.
        tabindex: "0",
        role: "img",
        "aria-label": `${short_text(group.category)} · ${said}`,
      });
      element.style.background = palette[i % palette.length];
      if (view.orientation === "vertical") element.style.height = `${share}%`;
      else element.style.width = `${share}%`;
      return element;
    });
    const total = stacked
      ? group.bars.reduce((sum, bar) => sum + (bar.value ?? 0), 0)
      : (group.bars[0]?.value ?? null);
    return h(
      "div",
      { class: "vb-row", "data-testid": "view-bar-row", "data-category": group.category },
      name_element(group.category, { class: "vb-label" }),
      h("div", { class: stacked ? "vb-track stacked" : "vb-track" }, ...bars),
      h(
        "span",
        { class: "vb-value" },
        stacked || fields.length === 1
          ? format_bar_value(view, total)
          : group.bars.map((bar) => format_bar_value(view, bar.value)).join(" / "),
      ),
    );
  });
  const legend =
    fields.length > 1
      ? h(
          "div",
          { class: "vb-legend" },
          ...fields.map((field, i) => {
            const swatch = h("span", { class: "vb-swatch" });
            swatch.style.background = palette[i % palette.length];
            return h("span", { class: "vb-legend-entry" }, swatch, `${view.aggregation} ${field}`);
          }),
        )
      : null;
  const measured =
    view.aggregation === "count"
      ? "records"
      : fields.length > 1
        ? view.aggregation
        : `${view.aggregation} of ${fields[0]}`;
  return h(
    "div",
    {
      class: `vb ${view.orientation}`,
      "data-testid": "bar-view",
      "data-layout": stacked ? "stacked" : "grouped",
    },
    h("div", { class: "vb-caption" }, `${measured} by ${view.categoryPath}`),
    legend,
    groups.length === 0
      ? h("p", { class: "muted" }, "No records to group.")
      : h("div", { class: "vb-rows" }, ...rows),
  );
}
