// One chart: a field's lines (one per run and source) drawn with uPlot, a legend with every line's
// value at the cursor (the last values when the cursor is elsewhere), zoom on x by dragging with
// the zoomed range read again at full detail, double-click back to the whole range. The plot takes
// focus: keys move the cursor over the recorded x values and say their values, and zoom.
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import type { LineWords, Series } from "../../api/snapshots";
import { append, h, next_task, replace } from "../../dom";
import { focus_if_scrolls } from "../../focus";
import { name_element, name_text, short_text } from "../../names";
import { ChartTable, chart_name } from "./data_table";
import { error_box, message_of } from "./errors";
import { format_duration, format_value, format_x } from "./format";
import {
  absorb,
  extend,
  is_time_axis,
  join,
  last_value,
  lone_points,
  looks_sparse,
  new_line,
  own_gaps,
  series_key,
  smooth,
  value_near,
  type Joined,
  type Line,
  type SparseLines,
  type Track,
} from "./lines";
import { default_columns, skips_are_gaps, type ReadResult } from "./reads";
import { unchanging } from "./unchanging";
import { bulk_summary, draw_edge_marks, fit_to_bulk, type Bulk } from "./bulk";
import {
  draw_word_marks,
  record_x,
  word_end,
  word_marks,
  type WordEnd,
  type WordMark,
  type WordsByLine,
} from "./words";
import { RestingPointer } from "./resting_pointer";
import { type PageRange, type Range } from "./x_range";
import type { ChartPresentation } from "../../api/ui";

export const chart_height = 220;
// A drag narrower than this many pixels is a click, not a zoom.
const min_zoom_px = 4;
const cursor_sync_key = "wem-charts";
// The faint raw line behind a smoothed one.
const raw_alpha = "44";
// The fill under a line drawn as an area.
const area_alpha = "33";
const default_line_width = 1.5;
// The dots of a sparse line and of a lone point (CSS px).
const point_size = 5;

export interface ChartContext {
  axis: string;
  log: boolean;
  // The y scale fits the bulk of the values, the rest marked at its edges (`bulk.ts`).
  bulk: boolean;
  // The smoothing weight in [0, 1); 0 draws the raw values only.
  smoothing: number;
  label_of(run_id: string, source_id: string): string;
  // A colour as #rrggbb.
  color_of(run_id: string, source_id: string): string;
  // The lines seen recording their field now and then, shared by every chart of the view: they
  // are read among the observations that hold the field and drawn joined, dot by dot.
  sparse: SparseLines;
  // The x range every chart of the page shows: a zoom on one is a zoom on all.
  range: PageRange;
  // Reads the chart's fields over [from, to] of the axis (as the daemon counts it), every extreme
  // kept over `columns` columns.
  read(
    paths: string[],
    from: number,
    to: number,
    columns: number,
    signal: AbortSignal,
  ): Promise<ReadResult[]>;
}

// Further fields of one chart are told apart by their dashes (the colour stays the run's).
const further_dashes = [
  [6, 4],
  [2, 3],
  [8, 3, 2, 3],
  [1, 5],
];

// What the plot's keys do, said to whoever focuses it.
const keys_hint =
  "Left and Right arrows, Home, End, Page Up and Page Down move the cursor over the recorded " +
  "points and say their values; plus and minus zoom every chart in and out around it; 0 or " +
  "Escape shows the whole run again.";
let hints_made = 0;

export class Chart {
  readonly root: HTMLElement;
  // Every field the chart plots, `path` first.
  readonly paths: string[];
  private readonly plot_host = h("div", { class: "chart-plot" });
  // A plot built anew for a line that arrived keeps the step the reader was hovering.
  private readonly pointer = new RestingPointer(this.plot_host);
  // Says, politely, the values at the cursor the keys moved, and the range a key zoomed to.
  private readonly said = h("div", { class: "visually-hidden", "aria-live": "polite" });
  private readonly hint = h("div", { class: "visually-hidden", id: `chart-keys-${++hints_made}` });
  // Where the keys put the cursor (an x of the plot's data); null when the pointer moved it last.
  private key_x: number | null = null;
  // Whether a drag began on this plot: the others see it too, through the cursor's sync.
  private pressed = false;
  private readonly stop_range: () => void;
  // Focusable when it scrolls, so the keyboard can scroll it too.
  private readonly legend = h("div", {
    class: "chart-legend",
    role: "group",
    "aria-label": "Legend",
  });
  private readonly message = h("div", { class: "chart-message" });
  // On a log scale, what the plot cannot draw (values at or below 0) is said under it.
  private readonly scale_note = h("p", {
    class: "chart-scale-note",
    "data-testid": "chart-scale-note",
    hidden: "",
  });
  private readonly table: ChartTable;
  private readonly shown_title: string;
  private readonly lines = new Map<string, Line>();
  private plot: uPlot | null = null;
  // The lines the plot was built for: another set needs another plot (its series are fixed).
  private plot_keys = "";
  private joined: Joined | null = null;
  private held: number[] = [];
  // The zoomed x range and its lines read at full detail (null before the detail arrives).
  private zoom: { min: number; max: number; lines: Line[] | null; abort: AbortController } | null =
    null;
  // Per line key: the words the line recorded, as the daemon keeps them (its counts, its last
  // record and where it turned NaN or infinite).
  private words = new Map<string, LineWords>();
  // The bulk of the values drawn last, when the y scale fits it.
  private bulk: Bulk | null = null;
  private legend_cells: { value: HTMLElement; at: HTMLElement; since: HTMLElement }[] = [];
  // Counts the legends planned, so that a legend built late knows whether it is still the plot's.
  private legend_builds = 0;
  // The most points a line got from the last full read.
  private read_points = 0;
  // Whether the plot was made without its data (`prepare`), which `draw` gives it.
  private unfilled = false;
  private legend_x = h("div", { class: "chart-legend-x" });
  private readonly resize = new ResizeObserver(() => this.fit());
  drawn_at = 0;
  private seen = true;
  private stale = false;

  constructor(
    readonly path: string,
    private readonly ctx: ChartContext,
    title: string,
    // How a workspace panel asks the chart to look; a catalog chart has none.
    private readonly look: ChartPresentation = {},
    further_paths: string[] = [],
  ) {
    this.paths = [...new Set([path, ...further_paths])];
    this.shown_title = look.title ?? title;
    this.table = new ChartTable(() => ({
      caption: `${short_text(this.shown_title)}: ${this.paths.map(short_text).join(", ")}, by line, against ${this.ctx.axis}`,
      axis: this.ctx.axis,
      range: this.zoom === null ? null : { min: this.zoom.min, max: this.zoom.max },
    }));
    // The picture says what it plots; its data is in the table beside it. It takes focus and its
    // keys of its own, which a screen reader passes to it.
    this.plot_host.setAttribute("role", "application");
    this.plot_host.setAttribute("aria-roledescription", "chart");
    this.plot_host.tabIndex = 0;
    this.hint.textContent = keys_hint;
    this.plot_host.setAttribute("aria-describedby", this.hint.id);
    this.plot_host.addEventListener("keydown", (event) => this.on_key(event));
    this.plot_host.addEventListener("blur", () => this.leave_keys());
    this.plot_host.addEventListener("pointermove", () => (this.key_x = null));
    this.plot_host.addEventListener("pointerdown", () => (this.pressed = true));
    this.name_plot(0);
    this.root = h(
      "div",
      { class: "chart", "data-testid": "chart", "data-path": path, "data-summary": "[]" },
      h(
        "div",
        { class: "chart-title", title: `${name_text(look.title ?? title)}\n${name_text(path)}` },
        h("span", { class: "chart-name" }, name_element(look.title ?? title, { title: null })),
        h("span", { class: "chart-path" }, name_element(path, { title: null })),
      ),
      this.message,
      this.plot_host,
      this.hint,
      this.said,
      this.scale_note,
      this.legend,
      this.table.element,
    );
    // "auto" shows the legend as a catalog chart does.
    this.legend.hidden = look.legend === "hide";
    this.resize.observe(this.plot_host);
    this.stop_range = ctx.range.listen((range) => this.show_range(range));
    if (ctx.range.zoomed) this.show_range(ctx.range.zoomed);
    new ResizeObserver(() => focus_if_scrolls(this.legend)).observe(this.legend);
  }

  // Whether it has lines to draw: those with numbers, or one that recorded words only.
  get has_lines(): boolean {
    return this.lines.size > 0 || this.word_lines(new Set()).length > 0;
  }

  // The most points one line holds (live points add up at full detail).
  most_points(): number {
    let most = 0;
    for (const line of this.lines.values()) most = Math.max(most, line.xs.length);
    return most;
  }

  // Whether each of its lines holds one value only (see `unchanging`).
  unchanging(): boolean {
    return unchanging(this.lines.values());
  }

  // The words of lines of every chart (each keeps its own fields'), replacing those held of the
  // same lines: counted in the table, marked where the line turned, said in the legend from there
  // on. Whether any was the chart's (it is then drawn again).
  set_words(words: WordsByLine): boolean {
    let own = false;
    for (const [key, line] of words) {
      if (!this.paths.includes(line.path)) continue;
      this.words.set(key, line);
      own = true;
    }
    return own;
  }

  // Whether live points grew a line past `factor` times what the last full read gave the longest
  // (and at least `factor` times `floor`): it is then read again, so that drawing stays cheap.
  grown_past(factor: number, floor: number): boolean {
    return this.most_points() > factor * Math.max(floor, this.read_points);
  }

  // The held lines, for the live read's bounds.
  held_lines(): Iterable<Line> {
    return this.lines.values();
  }

  // The columns of the plot: one per CSS pixel of its width.
  columns(): number {
    return this.plot_host.clientWidth > 0 ? this.plot_host.clientWidth : default_columns;
  }

  // Replaces every line with a full read's, which kept every extreme.
  set_lines(results: ReadResult[]): void {
    this.lines.clear();
    this.absorb_results(results);
    this.read_points = this.most_points();
    this.joined = null;
    this.show_error(null);
  }

  // Adds a live read's points. "out_of_order" asks the caller for a full read of the chart.
  absorb_results(results: ReadResult[]): "appended" | "unchanged" | "out_of_order" | "new_line" {
    let outcome: "appended" | "unchanged" | "out_of_order" | "new_line" = "unchanged";
    for (const result of results) {
      for (const series of result.series) {
        if (!this.paths.includes(series.path)) continue;
        // A read of one kind for a line of the other: the line takes its points from its own.
        const kind = result.thin.mode;
        if (kind !== "extremes" && (kind === "values") !== this.ctx.sparse.has(series)) continue;
        // A line new to the chart read whole is judged as a full read judges it.
        if (kind === "extremes" && !this.lines.has(series_key(series)) && looks_sparse(series))
          this.ctx.sparse.add(series);
        const step = this.absorb_series(series, skips_are_gaps(result, series));
        if (step === "out_of_order") return step;
        if (step === "new_line" || (step === "appended" && outcome === "unchanged")) outcome = step;
      }
    }
    return outcome;
  }

  // Adds `series` to its line (`absorb`).
  private absorb_series(
    series: Series,
    skip_is_gap: boolean,
  ): "appended" | "unchanged" | "out_of_order" | "new_line" {
    const made = this.new_line(series);
    let line = this.lines.get(made.key);
    const fresh = line === undefined;
    if (!line) {
      line = made;
      this.lines.set(line.key, line);
    }
    const outcome = absorb(line, series, this.ctx.axis, skip_is_gap);
    if (fresh && line.xs.length === 0) this.lines.delete(line.key);
    else if (fresh) return "new_line";
    return outcome;
  }

  // A line of `series`, named by its run and source, and by its field when the chart has several.
  private new_line(series: Pick<Series, "run_id" | "source_id" | "path">): Line {
    const label = this.ctx.label_of(series.run_id, series.source_id);
    return new_line(
      series,
      this.paths.length > 1 ? `${label} · ${series.path}` : label,
      this.ctx.sparse.has(series),
    );
  }

  // The dash of a line's field: none for the chart's first field.
  private dash_of(line: Line): number[] | undefined {
    const nth = this.paths.indexOf(line.path);
    return nth > 0 ? further_dashes[(nth - 1) % further_dashes.length] : undefined;
  }

  show_error(text: string | null): void {
    if (text === null) replace(this.message);
    else replace(this.message, error_box(text));
  }

  // Makes the plot of a chart of many lines, with no data yet, when its lines changed: such a
  // plot takes about as long to make as to draw, so the page makes it in one task and `draw`
  // fills it in the next. Whether it made one.
  prepare(): boolean {
    const shown = this.shown_lines();
    if (shown.length <= many_lines || (this.plot && this.plot_keys === keys_of(shown)))
      return false;
    this.create_plot(shown, false);
    return true;
  }

  // Draws what the chart holds: a new plot when its lines changed, else the new data on the
  // plot as it is (no flicker, no re-creation). Returns the draw's time in ms.
  draw(): number {
    const started = performance.now();
    const shown = this.shown_lines();
    if (!this.plot || this.plot_keys !== keys_of(shown)) {
      this.create_plot(shown, true);
    } else {
      this.unfilled = false;
      const data = this.fitted(this.data(shown));
      const plot = this.plot;
      plot.batch(() => plot.setData(data, this.zoom === null));
      if (this.zoom)
        plot.batch(() => plot.setScale("x", { min: this.zoom!.min, max: this.zoom!.max }));
    }
    return performance.now() - started;
  }

  // The smoothing changed: the same plot, its faint raw lines shown or hidden, the data again.
  restyle(): void {
    this.joined = null;
    const plot = this.plot;
    if (!plot) return;
    plot.batch(() => {
      for (let i = 1; i < plot.series.length; i += 2)
        plot.setSeries(i, { show: this.ctx.smoothing > 0 });
    });
    this.draw();
  }

  // Draws now when the chart is on screen; else only its summary follows, and it draws when it
  // comes back (a live update then costs only the charts in sight).
  draw_if_seen(): boolean {
    if (this.seen || !this.plot) {
      this.draw();
      return true;
    }
    this.stale = true;
    this.describe();
    return false;
  }

  set_seen(seen: boolean): void {
    this.seen = seen;
    if (seen && this.stale) {
      this.stale = false;
      this.draw();
    }
  }

  // Another axis: the lines held are on the old one, so they go (and live reads skip the chart)
  // until the chart is read again.
  clear(): void {
    this.reset_plot();
    this.lines.clear();
  }

  // Options changed (scale, theme): drop the plot so the next draw builds it anew, on the
  // page's range.
  reset_plot(): void {
    this.plot?.destroy();
    this.plot = null;
    this.joined = null;
  }

  destroy(): void {
    this.stop_range();
    this.zoom?.abort.abort();
    this.resize.disconnect();
    this.plot?.destroy();
    this.plot = null;
  }

  private shown_lines(): Line[] {
    const lines = [...(this.zoom?.lines ?? this.lines.values())];
    lines.push(...this.word_lines(new Set(lines.map((line) => line.key))));
    return lines.sort((a, b) => (a.label < b.label ? -1 : a.label > b.label ? 1 : 0));
  }

  // The lines that recorded words but no number drawn (a validation loss NaN at every record):
  // without points, but in the legend, the table and the marks. `drawn` holds the keys of those
  // with points.
  private word_lines(drawn: Set<string>): Line[] {
    const lines: Line[] = [];
    for (const [key, words] of this.words) {
      if (words.words === 0 || drawn.has(key) || this.lines.has(key)) continue;
      lines.push(this.new_line(words));
    }
    return lines;
  }

  // The word the line ends in, on the chart's axis; null for a line ending in a number.
  private word_end(line: Line): WordEnd | null {
    const words = this.words.get(line.key);
    return words ? word_end(words, this.ctx.axis) : null;
  }

  // The plot's data: the raw lines (faint) and the smoothed ones, one shared x. The join is
  // extended in place when the new points all lie past the held ones.
  private data(lines: Line[]): uPlot.AlignedData {
    const tracks = this.tracks(lines);
    const zoomed = this.zoom !== null;
    if (
      zoomed ||
      !this.joined ||
      this.held.length !== tracks.length ||
      !extend(this.joined, tracks, this.held)
    ) {
      const joined = join(tracks);
      if (zoomed) return this.aligned(joined, lines.length);
      this.joined = joined;
    }
    this.held = tracks.map((track) => track.xs.length);
    return this.aligned(this.joined!, lines.length);
  }

  // The data as drawn: with the bulk scale, values past its edges moved onto them.
  private fitted(data: uPlot.AlignedData): uPlot.AlignedData {
    if (!this.ctx.bulk || this.ctx.log) {
      this.bulk = null;
      return data;
    }
    const fitted = fit_to_bulk(data);
    this.bulk = fitted.bulk;
    return fitted.data;
  }

  private tracks(lines: Line[]): Track[] {
    const positive = (ys: (number | null)[]) =>
      this.ctx.log ? ys.map((y) => (y !== null && y <= 0 ? null : y)) : ys;
    const raw = lines.map((line) => ({ xs: line.xs, ys: positive(line.ys) }));
    if (this.ctx.smoothing <= 0) return raw;
    return raw.concat(
      raw.map((track) => ({ xs: track.xs, ys: smooth(track.ys, this.ctx.smoothing) })),
    );
  }

  // Series i's raw values at 1 + 2i and its drawn (smoothed) values at 2 + 2i.
  private aligned(joined: Joined, count: number): uPlot.AlignedData {
    const data: uPlot.AlignedData = [joined.x];
    const smoothed = joined.columns.length > count;
    for (let i = 0; i < count; i++) {
      data.push(joined.columns[i]);
      data.push(joined.columns[smoothed ? count + i : i]);
    }
    return data;
  }

  // A new plot of `lines`, drawn with their data when `filled`.
  private create_plot(lines: Line[], filled: boolean): void {
    this.plot?.destroy();
    this.joined = null;
    const style = getComputedStyle(document.documentElement);
    const text = style.getPropertyValue("--text-2").trim() || "#5b6472";
    const grid = style.getPropertyValue("--grid").trim() || "#e3e6eb";
    const series: uPlot.Series[] = [{}];
    for (const line of lines) {
      const color = this.ctx.color_of(line.run_id, line.source_id);
      const dash = this.dash_of(line);
      series.push({
        label: line.label,
        stroke: color + raw_alpha,
        dash,
        width: 1,
        show: this.ctx.smoothing > 0,
        points: { show: false },
        gaps: whole_gaps,
      });
      series.push({
        label: line.label,
        stroke: color,
        dash,
        width: this.look.lineWidth ?? default_line_width,
        fill: this.look.style === "area" ? color + area_alpha : undefined,
        gaps: whole_gaps,
        // A sparse line's values are dots joined (on a chart of few lines: the dots of many hide
        // one another, and take longer to draw than the lines); elsewhere a value between gaps
        // is a dot, which a line alone would not draw.
        points: {
          show: this.look.points === true || (line.sparse && lines.length <= many_lines),
          size: point_size,
          fill: color,
          filter: (u: uPlot, index: number, show: boolean) =>
            show ? null : lone_points(u.data[index]),
        },
      });
    }
    const axis = this.ctx.axis;
    const first_draw = this.pointer.first_draw();
    const options: uPlot.Options = {
      width: Math.max(100, this.plot_host.clientWidth),
      height: chart_height,
      legend: { show: false },
      scales: {
        x: { time: axis === "wall_time", range: (_u, low, high) => this.x_range(low, high) },
        y: this.y_scale(),
      },
      axes: [
        {
          stroke: text,
          font: axis_font,
          grid: { stroke: grid, width: 1 },
          ticks: { stroke: grid },
          ...(axis === "elapsed"
            ? { values: (_u: uPlot, ticks: number[]) => ticks.map(format_duration) }
            : {}),
          // A training code's axis counts whole steps: no tick between two.
          ...(is_time_axis(axis) ? {} : { incrs: whole_increments }),
        },
        {
          stroke: text,
          font: axis_font,
          grid: { stroke: grid, width: 1 },
          ticks: { stroke: grid },
          size: y_axis_size,
          // A log scale's ticks may hold nulls (no label there).
          values: (_u: uPlot, ticks: (number | null)[]) =>
            ticks.map((tick) => (tick === null ? "" : format_value(tick))),
        },
      ],
      series,
      cursor: {
        drag: { x: true, y: false, setScale: false },
        // Double-click returns every chart to the whole range, with the overview's data.
        bind: { dblclick: () => () => (this.ctx.range.reset(), null) },
        points: { show: false },
        // The cursor moves over every chart at once, so their legends read the same x.
        sync: { key: cursor_sync_key },
      },
      hooks: {
        setSelect: [(u) => this.start_zoom(u)],
        setCursor: [(u) => this.update_legend(u)],
        draw: [
          (u) => {
            // A plot not filled yet has drawn nothing of its lines.
            if (this.unfilled) return;
            draw_edge_marks(u, this.bulk);
            draw_word_marks(u, this.word_marks());
            this.after_draw();
            first_draw(u);
          },
        ],
      },
    };
    this.plan_legend(lines);
    this.plot_keys = keys_of(lines);
    this.unfilled = !filled;
    const data = filled ? this.fitted(this.data(lines)) : series.map((): number[] => []);
    this.plot = new uPlot(options, data as uPlot.AlignedData, this.plot_host);
    if (this.zoom) this.plot.setScale("x", { min: this.zoom.min, max: this.zoom.max });
  }

  // Fixed bounds where the panel gives them; the data's range for the others.
  private y_scale(): uPlot.Scale {
    const { yMin, yMax } = this.look;
    const scale: uPlot.Scale = { distr: this.ctx.log ? 3 : 1 };
    if (yMin === undefined && yMax === undefined && this.ctx.bulk && !this.ctx.log) {
      scale.range = (_u, low, high) =>
        this.bulk ? [this.bulk.min, this.bulk.max] : uPlot.rangeNum(low, high, 0.1, true);
      return scale;
    }
    if (yMin === undefined && yMax === undefined) return scale;
    scale.range = (_u, low, high) => [yMin ?? low, yMax ?? high];
    return scale;
  }

  // The x range: the points' and, on the whole range, the records of the lines' words too, so
  // that where a line turned shows even when its last number came well before (or never).
  private x_range(low: number | null, high: number | null): uPlot.Range.MinMax {
    let [min, max] = [low ?? Infinity, high ?? -Infinity];
    if (this.zoom === null) {
      for (const line of this.shown_lines()) {
        const end = this.word_end(line);
        for (const x of [end?.turned?.x, end?.since?.x, end?.last_x]) {
          if (x === undefined || x === null) continue;
          min = Math.min(min, x);
          max = Math.max(max, x);
        }
      }
    }
    if (min > max) return [low, high];
    // A single x would give the plot no width.
    return min === max ? [min - 1, max + 1] : [min, max];
  }

  private word_marks(): WordMark[] {
    const where = (x: number) => format_x(this.ctx.axis, x);
    return this.shown_lines().flatMap((line) => {
      const end = this.word_end(line);
      const color = this.ctx.color_of(line.run_id, line.source_id);
      return end === null ? [] : word_marks(end, color, where);
    });
  }

  private fit(): void {
    const width = this.plot_host.clientWidth;
    if (this.plot && width > 0 && width !== this.plot.width)
      this.plot.setSize({ width, height: chart_height });
  }

  // A drag over x: the page's range, which every chart shows. The drag is that of the plot it
  // began on; the others see it through the cursor's sync and leave it to that one.
  private start_zoom(u: uPlot): void {
    // Copied first: clearing the selection rewrites the object uPlot hands out.
    const { left, width } = u.select;
    u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
    const own = this.pressed;
    this.pressed = false;
    if (width < min_zoom_px || !own) return;
    this.ctx.range.set({ min: u.posToVal(left, "x"), max: u.posToVal(left + width, "x") });
  }

  // The page's range changed: the whole run again, or that range shown now and read again at
  // full detail.
  private show_range(range: Range | null): void {
    if (range === null) {
      this.end_zoom();
      if (this.plot) this.draw();
      this.say_range(null);
      return;
    }
    const { min, max } = range;
    this.zoom?.abort.abort();
    const zoom = { min, max, lines: null, abort: new AbortController() };
    this.zoom = zoom;
    this.joined = null;
    this.plot?.setScale("x", { min, max });
    this.say_range(range);
    const scale = is_time_axis(this.ctx.axis) ? 1e9 : 1;
    this.ctx
      .read(
        this.paths,
        Math.floor(min * scale),
        Math.ceil(max * scale),
        this.columns(),
        zoom.abort.signal,
      )
      .then((results) => {
        if (this.zoom !== zoom) return;
        this.zoom.lines = this.detail_lines(results);
        this.draw();
      })
      .catch((error: unknown) => {
        if (this.zoom === zoom && !zoom.abort.signal.aborted) this.show_error(message_of(error));
      });
  }

  // The zoomed range's lines: its read kept every extreme, so the points it skipped are no gaps.
  private detail_lines(results: ReadResult[]): Line[] {
    const lines: Line[] = [];
    for (const result of results) {
      for (const series of result.series) {
        if (!this.paths.includes(series.path)) continue;
        const line = this.new_line(series);
        absorb(line, series, this.ctx.axis, skips_are_gaps(result, series));
        lines.push(line);
      }
    }
    return lines;
  }

  // The x range the chart's lines span unzoomed, their words' records included.
  full_range(): Range | null {
    let [min, max] = [Infinity, -Infinity];
    for (const line of this.lines.values()) {
      if (line.xs.length === 0) continue;
      min = Math.min(min, line.xs[0]);
      max = Math.max(max, line.xs[line.xs.length - 1]);
    }
    const [low, high] = this.x_range(min, max);
    return low === null || high === null || !(low < high) ? null : { min: low, max: high };
  }

  // The plot's keys: the cursor over the recorded x values, zoom in and out around it, reset.
  private on_key(event: KeyboardEvent): void {
    const u = this.plot;
    if (!u || event.altKey || event.ctrlKey || event.metaKey) return;
    const range = this.ctx.range;
    if (event.key === "+" || event.key === "=") range.zoom_in(this.key_x);
    else if (event.key === "-" || event.key === "_") range.zoom_out(this.key_x);
    else if (event.key === "0" || event.key === "Escape") {
      // Unzoomed, Escape is left to whatever holds the chart (a dialog, the narrow sidebar).
      if (range.zoomed === null) return;
      range.reset();
    } else {
      const index = this.key_index(u, event.key);
      if (index === null) return;
      this.key_x = u.data[0][index];
      this.place_key_cursor(u);
      this.say_cursor(u);
    }
    event.preventDefault();
  }

  // The index in the plot's data the key moves the cursor to, among the x values in view: one
  // point, a tenth of them (Page Up forward), the first or the last; null for another key.
  private key_index(u: uPlot, key: string): number | null {
    const xs = u.data[0];
    const [low, high] = [u.scales.x.min ?? -Infinity, u.scales.x.max ?? Infinity];
    const first = xs.findIndex((x) => x >= low);
    let last = xs.length - 1;
    while (last >= 0 && xs[last] > high) last--;
    if (first < 0 || last < first) return null;
    const now = this.key_x === null ? cursor_index(u) : nearest_index(xs, this.key_x);
    const at = now === null ? null : Math.min(last, Math.max(first, now));
    const tenth = Math.max(1, Math.round((last - first + 1) / 10));
    const moves: Record<string, () => number> = {
      ArrowRight: () => (at === null ? first : at + 1),
      ArrowLeft: () => (at === null ? last : at - 1),
      PageUp: () => (at === null ? first : at + tenth),
      PageDown: () => (at === null ? last : at - tenth),
      Home: () => first,
      End: () => last,
    };
    const move = moves[key];
    return move ? Math.min(last, Math.max(first, move())) : null;
  }

  // The cursor where the keys put it, on this plot and, through the sync, every other: at the
  // first line's drawn value there, so that its crosshair marks a point, else halfway up.
  private place_key_cursor(u: uPlot): void {
    if (this.key_x === null) return;
    const index = nearest_index(u.data[0], this.key_x);
    const y = u.data.length > 2 ? u.data[2][index] : null;
    const top = typeof y === "number" ? u.valToPos(y, "y") : u.over.clientHeight / 2;
    set_cursor_synced(u, u.valToPos(this.key_x, "x"), top);
  }

  // The values at the cursor, as the legend gives them: "step 939: loss 0.41, val loss 0.52".
  private say_cursor(u: uPlot): void {
    const x = cursor_x(u);
    if (x === null) return;
    const values = this.shown_lines().map(
      (line, i) => `${name_text(line.label)} ${this.legend_cells[i]?.value.textContent ?? "–"}`,
    );
    this.said.textContent = `${format_x(this.ctx.axis, x)}: ${values.join(", ")}`;
  }

  // The range a key zoomed to, said by the chart that holds the focus only.
  private say_range(range: Range | null): void {
    if (document.activeElement !== this.plot_host) return;
    const where = (x: number) => format_x(this.ctx.axis, x);
    this.said.textContent =
      range === null ? "Whole run" : `In view: ${where(range.min)} to ${where(range.max)}`;
  }

  // The focus left the plot: its cursor goes, and the legends give the last values again.
  private leave_keys(): void {
    if (this.key_x === null) return;
    this.key_x = null;
    if (this.plot) set_cursor_synced(this.plot, -10, -10);
  }

  private end_zoom(): void {
    this.zoom?.abort.abort();
    this.zoom = null;
    this.joined = null;
  }

  // The legend of the plot being built: at once, or for a chart of many lines after the plot, a
  // part of its rows a task (a thousand rows take as long as the plot), unless another plot came
  // meanwhile.
  private plan_legend(lines: Line[]): void {
    const build = ++this.legend_builds;
    this.legend_cells = [];
    this.legend.classList.toggle("chart-legend-long", lines.length > many_lines);
    if (lines.length <= many_lines) {
      replace(this.legend, this.legend_x, ...this.legend_rows(lines));
      this.measure_legend();
      return;
    }
    replace(this.legend, this.legend_x);
    void (async () => {
      for (let start = 0; start < lines.length; start += legend_rows_per_task) {
        await next_task();
        if (build !== this.legend_builds || this.plot === null) return;
        append(this.legend, ...this.legend_rows(lines.slice(start, start + legend_rows_per_task)));
      }
      await next_task();
      if (build !== this.legend_builds || this.plot === null) return;
      this.update_legend(this.plot);
      this.measure_legend();
    })();
  }

  // Whether the legend scrolls, measured with the next frame's layout, which the frame makes
  // anyway: measured now, the rows of a chart of many lines would be laid out once more.
  private measure_legend(): void {
    requestAnimationFrame(() => focus_if_scrolls(this.legend));
  }

  // The legend's rows of `lines`, their cells added to `legend_cells`.
  private legend_rows(lines: Line[]): HTMLElement[] {
    return lines.map((line) => {
      const value = h("span", { class: "chart-legend-value" });
      const at = h("span", { class: "chart-legend-at" });
      const since = h("span", { class: "chart-legend-at chart-legend-since" });
      const color = this.ctx.color_of(line.run_id, line.source_id);
      const dashed = this.dash_of(line) !== undefined;
      const swatch = h("span", { class: dashed ? "chart-swatch dashed" : "chart-swatch" });
      if (dashed) swatch.style.borderColor = color;
      else swatch.style.background = color;
      this.legend_cells.push({ value, at, since });
      return h(
        "div",
        { class: "chart-legend-row", title: name_text(line.label) },
        swatch,
        middle_cut(line.label),
        value,
        at,
        since,
      );
    });
  }

  // Every line's value at the cursor's x, or, when the cursor is off the plot, its last record
  // and where: that of the whole line, whatever range is zoomed. A line ending in a word says
  // the word from where it turned, and off the plot where that word began too.
  private update_legend(u: uPlot): void {
    const lines = this.shown_lines();
    const x = cursor_x(u);
    const where = (at: number) => format_x(this.ctx.axis, at);
    this.legend_x.textContent = x === null ? "last values" : where(x);
    lines.forEach((line, i) => {
      const cell = this.legend_cells[i];
      if (!cell) return;
      const end = this.word_end(line);
      const word = end === null ? null : word_at(end, x);
      if (end !== null && word !== null) {
        cell.value.textContent = word;
        cell.at.textContent = x === null && end.last_x !== null ? `at ${where(end.last_x)}` : "";
        cell.since.textContent = x === null ? since_text(end, where) : "";
        return;
      }
      const point = x === null ? this.last_of(line) : value_near(line, x);
      cell.value.textContent = point === null ? "–" : format_value(point.y);
      cell.at.textContent = x === null && point !== null ? `at ${where(point.x)}` : "";
      cell.since.textContent = "";
    });
  }

  // The last recorded value of the whole line that `line` (maybe a zoomed range of it) shows.
  private last_of(line: Line): { x: number; y: number } | null {
    return last_value(this.lines.get(line.key) ?? line);
  }

  private after_draw(): void {
    this.drawn_at = performance.now();
    this.stale = false;
    this.describe();
    this.root.setAttribute("data-drawn-at", String(this.drawn_at));
    const shown = (series: number) => this.plot?.series[series]?.show !== false;
    this.root.setAttribute("data-bulk", this.bulk ? bulk_summary(this.bulk, shown) : "");
    if (this.plot) this.update_legend(this.plot);
    // A zoom or new points moved the x the keys hold: the cursor follows it.
    if (this.plot && this.key_x !== null && document.activeElement === this.plot_host)
      this.place_key_cursor(this.plot);
  }

  // The texts that follow the lines: the summary, the plot's name, the table's rows and what the
  // scale leaves out.
  private describe(): void {
    this.write_summary();
    const shown = this.shown_lines();
    this.name_plot(shown.length);
    this.table.show(shown, (line) => this.words.get(line.key) ?? null);
    this.say_left_out(shown);
  }

  // A log scale has no place for 0 or a negative value: the lines break there, and the note
  // gives the lowest such value (a read keeping every extreme holds it) and where it was.
  private say_left_out(lines: Line[]): void {
    let lowest: { line: Line; index: number } | null = null;
    for (const line of this.ctx.log ? lines : []) {
      for (let i = 0; i < line.ys.length; i++) {
        const y = line.ys[i];
        if (y !== null && y <= 0 && (lowest === null || y < lowest.line.ys[lowest.index]!))
          lowest = { line, index: i };
      }
    }
    const text =
      lowest === null
        ? ""
        : `Values at or below 0 are not drawn on the log scale; the lowest is ${format_value(
            lowest.line.ys[lowest.index]!,
          )} at ${format_x(this.ctx.axis, lowest.line.xs[lowest.index])} (${name_text(
            lowest.line.label,
          )}).`;
    if (this.scale_note.textContent !== text) this.scale_note.textContent = text;
    this.scale_note.hidden = lowest === null;
  }

  private name_plot(lines: number): void {
    const name = chart_name(this.shown_title, this.paths.join(", "), this.ctx.axis, lines);
    if (this.plot_host.getAttribute("aria-label") !== name)
      this.plot_host.setAttribute("aria-label", name);
  }

  // Per line: its label, run, source, how many values it holds, the gaps drawn between them and
  // its last value.
  private write_summary(): void {
    const summary = this.shown_lines().map((line) => {
      const last = this.last_of(line);
      let [points, gaps, in_gap] = [0, 0, false];
      for (const y of line.ys) {
        if (y === null) {
          in_gap = points > 0;
        } else {
          points++;
          if (in_gap) gaps++;
          in_gap = false;
        }
      }
      return {
        label: line.label,
        run_id: line.run_id,
        source_id: line.source_id,
        path: line.path,
        points,
        gaps,
        last_x: last?.x ?? null,
        last_y: last?.y ?? null,
        ...this.words_summary(line),
      };
    });
    this.root.setAttribute("data-summary", JSON.stringify(summary));
  }

  // What the summary says of a line's words: the word it ends in and where it turned, where that
  // word began and its last record; how many numbers and words it recorded (null while unknown).
  private words_summary(line: Line): Record<string, string | number | null> {
    const words = this.words.get(line.key);
    const end = this.word_end(line);
    return {
      non_finite: end?.word ?? null,
      non_finite_x: end?.turned?.x ?? null,
      turned_word: end?.turned?.word ?? null,
      since_x: end?.since?.x ?? null,
      last_record_x: words ? record_x(words.last, this.ctx.axis) : null,
      numbers: words?.numbers ?? null,
      words: words?.words ?? null,
    };
  }
}

// The word a line ending in words says at x (null: off the plot): its last word past where that
// word began, the word it turned with before; null before it turned (a number is said there).
function word_at(end: WordEnd, x: number | null): string | null {
  if (x === null) return end.word;
  if (end.since !== null && x >= end.since.x) return end.since.word;
  if (end.turned !== null && x >= end.turned.x) return end.turned.word;
  return null;
}

// Where a line's last word began, said apart from its last record: "since step 11", and the
// word it turned with first where that was another ("since step 11, Infinity at step 10").
function since_text(end: WordEnd, where: (x: number) => string): string {
  if (end.since === null) return "";
  const since = `since ${where(end.since.x)}`;
  const turned = end.turned;
  if (turned === null || turned.x === end.since.x) return since;
  return `${since}, ${turned.word} at ${where(turned.x)}`;
}

// The axes' labels, in a font set on them so that their width can be measured.
const axis_font = '12px system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif';
// The y axis's room beside its widest label: the tick, the gap to the label, a margin (px).
const y_label_margin_px = 18;
const min_y_axis_px = 48;
// Tick spacings of an axis of whole numbers: 1, 2, 5, 10, 20, 50, ... up to 5e15.
const whole_increments = Array.from({ length: 16 }, (_, power) =>
  [1, 2, 5].map((m) => m * 10 ** power),
).flat();

let measuring: CanvasRenderingContext2D | null | undefined;

// The width of `text` in the axes' font (CSS px).
function text_width(text: string): number {
  if (measuring === undefined) measuring = document.createElement("canvas").getContext("2d");
  if (!measuring) return text.length * 8;
  measuring.font = axis_font;
  return measuring.measureText(text).width;
}

// The y axis as wide as its widest label, so that none is cut ("7.250e+27" whole).
function y_axis_size(_u: uPlot, values: string[] | null): number {
  let widest = 0;
  for (const value of values ?? []) widest = Math.max(widest, text_width(value));
  return Math.max(min_y_axis_px, Math.ceil(widest) + y_label_margin_px);
}

// The x under the cursor as recorded: that of the data point the cursor is nearest to (a step is a
// whole number, never a position between two), or where it points when no point is near; null
// when the cursor is off the plot.
function cursor_x(u: uPlot): number | null {
  const left = u.cursor.left ?? -1;
  if (left < 0) return null;
  const index = u.cursor.idx;
  const x = index === null || index === undefined ? undefined : u.data[0][index];
  return x ?? u.posToVal(left, "x");
}

// Moves the cursor as the pointer would, every plot of the sync following. The library takes a
// third argument, to publish the move to the sync, that its types leave out.
function set_cursor_synced(u: uPlot, left: number, top: number): void {
  const set = u.setCursor as (at: { left: number; top: number }, fire: boolean, pub: boolean) => void;
  set({ left, top }, true, true);
}

// The index of the data point under the cursor; null when the cursor is off the plot.
function cursor_index(u: uPlot): number | null {
  const index = u.cursor.idx;
  return (u.cursor.left ?? -1) < 0 || index === null || index === undefined ? null : index;
}

// The index of the x nearest `x` in the ascending `xs`.
function nearest_index(xs: ArrayLike<number>, x: number): number {
  let [low, high] = [0, xs.length - 1];
  while (low < high) {
    const middle = (low + high) >> 1;
    if (xs[middle] < x) low = middle + 1;
    else high = middle;
  }
  return low > 0 && x - xs[low - 1] < xs[low] - x ? low - 1 : low;
}

// A chart of more lines than this is one of many: its plot is made apart from its drawing, its
// legend after the plot, a few rows at a time in a scrolling box whose other rows are left out
// of layout and painting until scrolled to (`chart-legend-long`), and its sparse lines go
// without dots.
const many_lines = 48;
// Rows of a long legend made in one task.
const legend_rows_per_task = 64;

// Characters kept whole at the end of a legend label: a long label is cut in its middle, since
// similar run names ("sgd-lr0.05-bs16", "sgd-lr0.05-bs64") differ at their ends.
const label_tail_chars = 8;

// The label as a shrinkable start (cut with an ellipsis when the row is narrow) and an end that
// always shows.
function middle_cut(label: string): HTMLElement {
  // Direction characters become visible marks before the cut, and the label is isolated, so
  // that neither part can reorder the other or pass for another name.
  const chars = [...name_text(label)];
  const tail = Math.min(label_tail_chars, Math.floor(chars.length / 2));
  return h(
    "bdi",
    { class: "chart-legend-label" },
    h("span", { class: "chart-legend-head" }, chars.slice(0, chars.length - tail).join("")),
    h("span", { class: "chart-legend-tail" }, chars.slice(chars.length - tail).join("")),
  );
}

// A line's key and kind: a plot draws a sparse line's dots by the options it was built with.
function keys_of(lines: Line[]): string {
  return lines.map((line) => (line.sparse ? `${line.key}\nsparse` : line.key)).join("\n\n");
}

// A line's gaps as wide as the stretch it lacks (`own_gaps`), in canvas pixels. Without a null in
// view the library found none and there is none to widen.
function whole_gaps(
  u: uPlot,
  index: number,
  first: number,
  last: number,
  found: uPlot.Series.Gaps,
): uPlot.Series.Gaps {
  if (found.length === 0) return found;
  return own_gaps(u.data[0], u.data[index], first, last, (x) =>
    Math.round(u.valToPos(x, "x", true)),
  );
}
