// One chart: a field's lines (one per run and source) drawn with uPlot, a legend with every line's
// value at the cursor (the last values when the cursor is elsewhere), zoom on x by dragging with
// the zoomed range read again at full detail, double-click back to the whole range.
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import type { Series } from "../../api/snapshots";
import { h, replace } from "../../dom";
import { focus_if_scrolls } from "../../focus";
import { name_element, name_text } from "../../names";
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
  smooth,
  value_near,
  type Joined,
  type Line,
  type Track,
} from "./lines";
import { max_points_per_series } from "../../api/snapshots";
import type { ReadResult } from "./reads";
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
  // The smoothing weight in [0, 1); 0 draws the raw values only.
  smoothing: number;
  label_of(run_id: string, source_id: string): string;
  // A colour as #rrggbb.
  color_of(run_id: string, source_id: string): string;
  // The fields seen recorded now and then, shared by every chart of the view: they are read
  // among the observations that hold them and drawn joined, dot by dot.
  sparse: Set<string>;
  // Reads the chart's fields over [from, to] of the axis (as the daemon counts it) at `points`.
  read(
    paths: string[],
    from: number,
    to: number,
    points: number,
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

export class Chart {
  readonly root: HTMLElement;
  // Every field the chart plots, `path` first.
  readonly paths: string[];
  private readonly plot_host = h("div", { class: "chart-plot" });
  // Focusable when it scrolls, so the keyboard can scroll it too.
  private readonly legend = h("div", {
    class: "chart-legend",
    role: "group",
    "aria-label": "Legend",
  });
  private readonly message = h("div", { class: "chart-message" });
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
  private legend_cells: { value: HTMLElement }[] = [];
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
      caption: `${this.shown_title}: ${this.paths.join(", ")}, by line, against ${this.ctx.axis}`,
      axis: this.ctx.axis,
    }));
    // The picture says what it plots; its data is in the table beside it.
    this.plot_host.setAttribute("role", "img");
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
      this.legend,
      this.table.element,
    );
    // "auto" shows the legend as a catalog chart does.
    this.legend.hidden = look.legend === "hide";
    this.resize.observe(this.plot_host);
    new ResizeObserver(() => focus_if_scrolls(this.legend)).observe(this.legend);
  }

  get has_lines(): boolean {
    return this.lines.size > 0;
  }

  // The most points one line holds (live points add up at full detail).
  most_points(): number {
    let most = 0;
    for (const line of this.lines.values()) most = Math.max(most, line.xs.length);
    return most;
  }

  // The held lines, for the live read's bounds.
  held_lines(): Iterable<Line> {
    return this.lines.values();
  }

  // Replaces every line with a full read's. Returns the chart's sparse fields that the read
  // thinned among every observation, which loses values: the caller reads them again among their
  // values (`take_values`).
  set_lines(results: ReadResult[]): string[] {
    const again = new Set<string>();
    for (const result of results) {
      if (result.among_values) continue;
      for (const series of result.series) {
        if (!this.paths.includes(series.path)) continue;
        if (looks_sparse(series)) this.ctx.sparse.add(series.path);
        if (this.ctx.sparse.has(series.path) && series.snapshot_ids.length >= result.max_points)
          again.add(series.path);
      }
    }
    this.lines.clear();
    this.absorb_results(results);
    this.joined = null;
    this.show_error(null);
    return [...again];
  }

  // Lines read among the observations that hold their field replace those of the same field.
  take_values(results: ReadResult[]): void {
    for (const result of results) {
      if (!result.among_values) continue;
      for (const series of result.series) {
        if (!this.paths.includes(series.path)) continue;
        const line = this.new_line(series);
        absorb(line, series, this.ctx.axis, true);
        if (line.xs.length > 0) this.lines.set(line.key, line);
        else this.lines.delete(line.key);
      }
    }
    this.joined = null;
  }

  // Adds a live read's points. "out_of_order" asks the caller for a full read of the chart.
  absorb_results(results: ReadResult[]): "appended" | "unchanged" | "out_of_order" | "new_line" {
    let outcome: "appended" | "unchanged" | "out_of_order" | "new_line" = "unchanged";
    for (const result of results) {
      for (const series of result.series) {
        if (!this.paths.includes(series.path)) continue;
        const step = this.absorb_series(series, result.max_points, result.among_values);
        if (step === "out_of_order") return step;
        if (step === "new_line" || (step === "appended" && outcome === "unchanged")) outcome = step;
      }
    }
    return outcome;
  }

  private absorb_series(
    series: Series,
    max_points: number,
    among_values: boolean,
  ): "appended" | "unchanged" | "out_of_order" | "new_line" {
    const made = this.new_line(series);
    let line = this.lines.get(made.key);
    const fresh = line === undefined;
    if (!line) {
      line = made;
      this.lines.set(line.key, line);
    }
    const thinned = series.snapshot_ids.length >= max_points;
    const outcome = absorb(line, series, this.ctx.axis, thinned || among_values);
    if (fresh && line.xs.length === 0) this.lines.delete(line.key);
    else if (fresh) return "new_line";
    return outcome;
  }

  // A line of `series`, named by its run and source, and by its field when the chart has several.
  private new_line(series: Series): Line {
    const label = this.ctx.label_of(series.run_id, series.source_id);
    return new_line(
      series,
      this.paths.length > 1 ? `${label} · ${series.path}` : label,
      this.ctx.sparse.has(series.path),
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

  // Draws what the chart holds: a new plot when its lines changed, else the new data on the
  // plot as it is (no flicker, no re-creation). Returns the draw's time in ms.
  draw(): number {
    const started = performance.now();
    const shown = this.shown_lines();
    if (!this.plot || this.plot_keys !== keys_of(shown)) {
      this.create_plot(shown);
    } else {
      const data = this.data(shown);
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

  // Options changed (axis, scale, theme): drop the plot so the next draw builds it anew.
  reset_plot(): void {
    this.plot?.destroy();
    this.plot = null;
    this.joined = null;
    this.end_zoom();
  }

  destroy(): void {
    this.zoom?.abort.abort();
    this.resize.disconnect();
    this.plot?.destroy();
    this.plot = null;
  }

  private shown_lines(): Line[] {
    const lines = this.zoom?.lines ?? [...this.lines.values()];
    return lines.sort((a, b) => (a.label < b.label ? -1 : a.label > b.label ? 1 : 0));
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

  private create_plot(lines: Line[]): void {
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
      });
      series.push({
        label: line.label,
        stroke: color,
        dash,
        width: this.look.lineWidth ?? default_line_width,
        fill: this.look.style === "area" ? color + area_alpha : undefined,
        // A sparse line's values are dots joined; elsewhere a value between gaps is a dot, which
        // a line alone would not draw.
        points: {
          show: this.look.points === true || line.sparse,
          size: point_size,
          fill: color,
          filter: (u: uPlot, index: number, show: boolean) =>
            show ? null : lone_points(u.data[index]),
        },
      });
    }
    const axis = this.ctx.axis;
    const options: uPlot.Options = {
      width: Math.max(100, this.plot_host.clientWidth),
      height: chart_height,
      legend: { show: false },
      scales: { x: { time: axis === "wall_time" }, y: this.y_scale() },
      axes: [
        {
          stroke: text,
          grid: { stroke: grid, width: 1 },
          ticks: { stroke: grid },
          ...(axis === "elapsed"
            ? { values: (_u: uPlot, ticks: number[]) => ticks.map(format_duration) }
            : {}),
        },
        {
          stroke: text,
          grid: { stroke: grid, width: 1 },
          ticks: { stroke: grid },
          size: 64,
          // A log scale's ticks may hold nulls (no label there).
          values: (_u: uPlot, ticks: (number | null)[]) =>
            ticks.map((tick) => (tick === null ? "" : format_value(tick))),
        },
      ],
      series,
      cursor: {
        drag: { x: true, y: false, setScale: false },
        // Double-click returns to the whole range, with the overview's data.
        bind: { dblclick: () => () => (this.end_zoom(), this.draw(), null) },
        points: { show: false },
        // The cursor moves over every chart at once, so their legends read the same x.
        sync: { key: cursor_sync_key },
      },
      hooks: {
        setSelect: [(u) => this.start_zoom(u)],
        setCursor: [(u) => this.update_legend(u)],
        draw: [() => this.after_draw()],
      },
    };
    this.legend_cells = [];
    this.build_legend(lines);
    this.plot_keys = keys_of(lines);
    this.plot = new uPlot(options, this.data(lines), this.plot_host);
    if (this.zoom) this.plot.setScale("x", { min: this.zoom.min, max: this.zoom.max });
  }

  // Fixed bounds where the panel gives them; the data's range for the others.
  private y_scale(): uPlot.Scale {
    const { yMin, yMax } = this.look;
    const scale: uPlot.Scale = { distr: this.ctx.log ? 3 : 1 };
    if (yMin === undefined && yMax === undefined) return scale;
    scale.range = (_u, low, high) => [yMin ?? low, yMax ?? high];
    return scale;
  }

  private fit(): void {
    const width = this.plot_host.clientWidth;
    if (this.plot && width > 0 && width !== this.plot.width)
      this.plot.setSize({ width, height: chart_height });
  }

  // A drag over x: show that range now, and read it again at full detail.
  private start_zoom(u: uPlot): void {
    // Copied first: clearing the selection rewrites the object uPlot hands out.
    const { left, width } = u.select;
    u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
    if (width < min_zoom_px) return;
    const min = u.posToVal(left, "x");
    const max = u.posToVal(left + width, "x");
    this.zoom?.abort.abort();
    const zoom = { min, max, lines: null, abort: new AbortController() };
    this.zoom = zoom;
    u.setScale("x", { min, max });
    const scale = is_time_axis(this.ctx.axis) ? 1e9 : 1;
    this.ctx
      .read(
        this.paths,
        Math.floor(min * scale),
        Math.ceil(max * scale),
        max_points_per_series,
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

  private detail_lines(results: ReadResult[]): Line[] {
    const lines: Line[] = [];
    for (const result of results) {
      for (const series of result.series) {
        if (!this.paths.includes(series.path)) continue;
        // A sparse field comes from its read among values; a dense one from the other.
        if (result.among_values !== this.ctx.sparse.has(series.path)) continue;
        const line = this.new_line(series);
        const thinned = result.among_values || series.snapshot_ids.length >= result.max_points;
        absorb(line, series, this.ctx.axis, thinned);
        lines.push(line);
      }
    }
    return lines;
  }

  private end_zoom(): void {
    this.zoom?.abort.abort();
    this.zoom = null;
    this.joined = null;
  }

  private build_legend(lines: Line[]): void {
    const rows = lines.map((line) => {
      const value = h("span", { class: "chart-legend-value" });
      const color = this.ctx.color_of(line.run_id, line.source_id);
      const dashed = this.dash_of(line) !== undefined;
      const swatch = h("span", { class: dashed ? "chart-swatch dashed" : "chart-swatch" });
      if (dashed) swatch.style.borderColor = color;
      else swatch.style.background = color;
      this.legend_cells.push({ value });
      return h(
        "div",
        { class: "chart-legend-row", title: name_text(line.label) },
        swatch,
        middle_cut(line.label),
        value,
      );
    });
    replace(this.legend, this.legend_x, ...rows);
    focus_if_scrolls(this.legend);
  }

  // Every line's value at the cursor's x, or its last value when the cursor is off the plot.
  private update_legend(u: uPlot): void {
    const lines = this.shown_lines();
    const left = u.cursor.left ?? -1;
    const x = left >= 0 ? u.posToVal(left, "x") : null;
    this.legend_x.textContent = x === null ? "last values" : format_x(this.ctx.axis, x);
    lines.forEach((line, i) => {
      const cell = this.legend_cells[i];
      if (!cell) return;
      const point = x === null ? last_value(line) : value_near(line, x);
      cell.value.textContent = point === null ? "–" : format_value(point.y);
    });
  }

  private after_draw(): void {
    this.drawn_at = performance.now();
    this.stale = false;
    this.describe();
    this.root.setAttribute("data-drawn-at", String(this.drawn_at));
    if (this.plot) this.update_legend(this.plot);
  }

  // The texts that follow the lines: the summary, the plot's name and the table's rows.
  private describe(): void {
    this.write_summary();
    const shown = this.shown_lines();
    this.name_plot(shown.length);
    this.table.show(shown);
  }

  private name_plot(lines: number): void {
    const name = chart_name(this.shown_title, this.paths.join(", "), this.ctx.axis, lines);
    if (this.plot_host.getAttribute("aria-label") !== name)
      this.plot_host.setAttribute("aria-label", name);
  }

  // Per line: its label, run, source, how many values it holds and its last value.
  private write_summary(): void {
    const summary = this.shown_lines().map((line) => {
      const last = last_value(line);
      let points = 0;
      for (const y of line.ys) if (y !== null) points++;
      return {
        label: line.label,
        run_id: line.run_id,
        source_id: line.source_id,
        path: line.path,
        points,
        last_x: last?.x ?? null,
        last_y: last?.y ?? null,
      };
    });
    this.root.setAttribute("data-summary", JSON.stringify(summary));
  }
}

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
