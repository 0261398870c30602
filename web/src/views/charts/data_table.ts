// A chart's text alternative: what it plots in words, for its name, and its lines as a table
// (each line's count of records, its last record, lowest and highest value) behind a "Show as
// table" control beside the plot, so that a screen reader or a keyboard user gets what the picture
// shows, and what its legend says.
import type { LineWords } from "../../api/snapshots";
import { h, replace } from "../../dom";
import { focus_if_scrolls } from "../../focus";
import { name_element, short_text } from "../../names";
import { format_value, format_x } from "./format";
import type { Line } from "./lines";
import { word_end } from "./words";
import type { Range } from "./x_range";

const table_columns = [
  "Line",
  "Numbers recorded",
  "NaN or infinite",
  "Points drawn",
  "Last",
  "Last at",
  "Since",
  "Minimum",
  "Minimum at",
  "Maximum",
  "Maximum at",
];

export interface LineStats {
  label: string;
  // The points the line holds as drawn (gaps left out): the read keeps a few per pixel column.
  count: number;
  last: { x: number; y: number } | null;
  min: { x: number; y: number } | null;
  max: { x: number; y: number } | null;
}

// The first lowest and first highest value of a line, and its last; a NaN is neither. With
// `range`, of its points in that x range only.
export function line_stats(line: Line, range: Range | null = null): LineStats {
  let count = 0;
  let last: LineStats["last"] = null;
  let min: LineStats["min"] = null;
  let max: LineStats["max"] = null;
  line.ys.forEach((y, j) => {
    if (y === null) return;
    const point = { x: line.xs[j], y };
    if (range !== null && (point.x < range.min || point.x > range.max)) return;
    count++;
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
  private words_of: (line: Line) => LineWords | null = () => null;

  // `labels` gives the table's caption, the axis its x values are on and the range zoomed to
  // (null: the whole run), as they are now.
  constructor(
    private readonly labels: () => { caption: string; axis: string; range: Range | null },
  ) {
    this.element = h(
      "details",
      { class: "chart-table", "data-testid": "chart-table" },
      h("summary", { "data-testid": "chart-table-toggle" }, "Show as table"),
      this.box,
    );
    this.element.addEventListener("toggle", () => this.render());
  }

  // `words_of` gives what the daemon keeps of a line beside its numbers (null while not read).
  show(lines: Line[], words_of: (line: Line) => LineWords | null): void {
    this.lines = lines;
    this.words_of = words_of;
    if (this.element.open) this.render();
  }

  private render(): void {
    if (!this.element.open) {
      replace(this.box);
      return;
    }
    const { axis, range } = this.labels();
    // Zoomed, the values are those in view, and the table says so; the records counted are the
    // whole run's, which the daemon keeps.
    const caption = `${this.labels().caption}; ${scope_text(axis, range)}`;
    this.element.dataset.scope = range === null ? "run" : "view";
    this.box.setAttribute("aria-label", caption);
    const at = (point: { x: number; y: number } | null) =>
      point === null ? "–" : format_x(axis, point.x);
    const value = (point: { x: number; y: number } | null) =>
      point === null ? "–" : format_value(point.y);
    const rows = this.lines.map((line) => {
      const stats = line_stats(line, range);
      const words = this.words_of(line);
      const last = last_cells(stats, words, axis, range);
      return h(
        "tr",
        {},
        h("th", { scope: "row" }, name_element(stats.label)),
        h("td", {}, words?.numbers ?? "–"),
        h("td", {}, words?.words ?? "–"),
        h("td", {}, stats.count),
        ...last.map((text) => h("td", {}, text)),
        h("td", {}, value(stats.min)),
        h("td", {}, at(stats.min)),
        h("td", {}, value(stats.max)),
        h("td", {}, at(stats.max)),
      );
    });
    if (rows.length === 0)
      rows.push(h("tr", {}, h("td", { colspan: table_columns.length }, "No values read yet")));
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

// What the table's values cover: the whole run, or the range in view.
function scope_text(axis: string, range: Range | null): string {
  if (range === null) return "values of the whole run";
  const where = (x: number) => format_x(axis, x);
  return `values in view, ${where(range.min)} to ${where(range.max)} (records counted over the whole run)`;
}

// The line's last record as its legend says it: the word where it is one, with where it was
// recorded and where that word began; else its last number. Zoomed, the last number in view,
// unless the line's last record, a word, is in view too.
function last_cells(
  stats: LineStats,
  words: LineWords | null,
  axis: string,
  range: Range | null,
): string[] {
  const end = words === null ? null : word_end(words, axis);
  const in_view = (x: number | null) =>
    range === null || (x !== null && x >= range.min && x <= range.max);
  if (end !== null && in_view(end.last_x)) {
    const since = end.since ?? end.turned;
    return [
      end.word,
      end.last_x === null ? "–" : format_x(axis, end.last_x),
      since === null ? "–" : format_x(axis, since.x),
    ];
  }
  const last = stats.last;
  if (last === null) return ["–", "–", "–"];
  return [format_value(last.y), format_x(axis, last.x), "–"];
}
