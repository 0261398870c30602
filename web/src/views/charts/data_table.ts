// A chart's text alternative: what it plots in words, for its name, and its lines as a table
// (each line's last, lowest and highest value) behind a "Show as table" control beside the plot,
// so that a screen reader or a keyboard user gets what the picture shows.
import { h, replace } from "../../dom";
import { focus_if_scrolls } from "../../focus";
import { name_element, short_text } from "../../names";
import { format_value, format_x } from "./format";
import type { Line } from "./lines";

const table_columns = [
  "Line",
  "Values",
  "Last",
  "Last at",
  "Minimum",
  "Minimum at",
  "Maximum",
  "Maximum at",
];

export interface LineStats {
  label: string;
  // The values the line holds (gaps left out).
  count: number;
  last: { x: number; y: number } | null;
  min: { x: number; y: number } | null;
  max: { x: number; y: number } | null;
}

// The first lowest and first highest value of a line, and its last; a NaN is neither.
export function line_stats(line: Line): LineStats {
  let count = 0;
  let last: LineStats["last"] = null;
  let min: LineStats["min"] = null;
  let max: LineStats["max"] = null;
  line.ys.forEach((y, j) => {
    if (y === null) return;
    count++;
    const point = { x: line.xs[j], y };
    last = point;
    if (min === null || y < min.y) min = point;
    if (max === null || y > max.y) max = point;
  });
  return { label: line.label, count, last, min, max };
}

// What a chart plots, as its name says it: the field, the axis and how many lines. The field's
// title and path are the trainer's texts, by the text rule and cut in their middle: two fields
// that read alike ("/val/acc" and one with a Cyrillic "а") get names that read apart.
export function chart_name(title: string, path: string, axis: string, lines: number): string {
  const field = title === path ? short_text(path) : `${short_text(title)} (${short_text(path)})`;
  const count = lines === 1 ? "1 line" : `${lines} lines`;
  return `Chart of ${field} against ${axis}, ${count}; its values are in the table below it`;
}

// The "Show as table" control and the table it opens; the table is built when opened and
// follows each draw while open.
export class ChartTable {
  readonly element: HTMLDetailsElement;
  // Its own scroll box: a wide table scrolls there, never the page.
  private readonly box = h("div", { class: "chart-table-box", role: "group" });
  private lines: Line[] = [];

  // `labels` gives the table's caption and the axis its x values are on, as they are now.
  constructor(private readonly labels: () => { caption: string; axis: string }) {
    this.element = h(
      "details",
      { class: "chart-table", "data-testid": "chart-table" },
      h("summary", { "data-testid": "chart-table-toggle" }, "Show as table"),
      this.box,
    );
    this.element.addEventListener("toggle", () => this.render());
  }

  show(lines: Line[]): void {
    this.lines = lines;
    if (this.element.open) this.render();
  }

  private render(): void {
    if (!this.element.open) {
      replace(this.box);
      return;
    }
    const { caption, axis } = this.labels();
    this.box.setAttribute("aria-label", caption);
    const at = (point: { x: number; y: number } | null) =>
      point === null ? "–" : format_x(axis, point.x);
    const value = (point: { x: number; y: number } | null) =>
      point === null ? "–" : format_value(point.y);
    const rows = this.lines.map((line) => {
      const stats = line_stats(line);
      return h(
        "tr",
        {},
        h("th", { scope: "row" }, name_element(stats.label)),
        h("td", {}, stats.count),
        h("td", {}, value(stats.last)),
        h("td", {}, at(stats.last)),
        h("td", {}, value(stats.min)),
        h("td", {}, at(stats.min)),
        h("td", {}, value(stats.max)),
        h("td", {}, at(stats.max)),
      );
    });
    if (rows.length === 0) rows.push(h("tr", {}, h("td", { colspan: 8 }, "No values read yet")));
    replace(
      this.box,
      h(
        "table",
        {},
        h("caption", {}, caption),
        h(
          "thead",
          {},
          h("tr", {}, ...table_columns.map((text) => h("th", { scope: "col" }, text))),
        ),
        h("tbody", {}, ...rows),
      ),
    );
    focus_if_scrolls(this.box);
  }
}
