// A metric's statistic against a configuration column: one point per run in its colour, its name
// on hover, a click opening the run. Text settings (optimizer = adam) are spread evenly along x
// with their values as the axis' labels; numbers may take a log scale on either axis.
import { name_text, short_text } from "../../names";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { h, replace } from "../../dom";
import { router, run_url } from "../../app/router";
import { format_value } from "../charts/format";
import { RestingPointer } from "../charts/resting_pointer";
import type { Run } from "../../api/experiments";

export interface ScatterPoint {
  run: Run;
  color: string;
  x: number | string;
  y: number;
}

export interface ScatterAxes {
  x_label: string;
  y_label: string;
  log_x: boolean;
  log_y: boolean;
}

const height_px = 300;
// How near the pointer must come to a point to name it, in CSS pixels.
const hover_px = 12;
const point_radius_px = 4;

export class Scatter {
  readonly element = h("div", { class: "runs-scatter", "data-testid": "runs-scatter" });
  // A picture with a name that says what it plots; its points are the runs table's rows.
  private readonly plot_host = h("div", { class: "runs-scatter-plot", role: "img" });
  private readonly tip = h("div", { class: "runs-scatter-tip", role: "status" });
  private plot: uPlot | null = null;
  private points: { point: ScatterPoint; x: number }[] = [];
  private hovered: ScatterPoint | null = null;
  // What the plot drew, so a table drawn anew with the same points leaves it (and its hover) be.
  private drawn_key = "";
  // A plot drawn anew under a still pointer names the point beneath it again.
  private readonly pointer = new RestingPointer(this.plot_host);

  constructor() {
    this.element.append(this.plot_host, this.tip);
  }

  show(points: ScatterPoint[], axes: ScatterAxes): void {
    const key = JSON.stringify([
      axes,
      this.element.clientWidth,
      points.map((p) => [p.run.id, p.run.name, p.color, p.x, p.y]),
    ]);
    if (this.plot !== null && key === this.drawn_key) return;
    this.drawn_key = key;
    this.plot?.destroy();
    this.plot = null;
    const categories = text_categories(points);
    const usable = points.filter(
      (p) => (!axes.log_y || p.y > 0) && (categories || !axes.log_x || (p.x as number) > 0),
    );
    this.points = usable
      .map((point) => ({
        point,
        x: categories ? categories.indexOf(String(point.x)) : (point.x as number),
      }))
      .sort((a, b) => a.x - b.x);
    this.element.dataset.points = String(this.points.length);
    this.plot_host.setAttribute("aria-label", scatter_name(axes, this.points.length));
    if (this.points.length === 0) {
      this.name_point(null);
      replace(this.plot_host, h("p", { class: "muted" }, "No run has both values to plot."));
      return;
    }
    replace(this.plot_host);
    this.name_point(null);
    this.plot = new uPlot(this.options(axes, categories), this.data(), this.plot_host);
    this.plot.over.addEventListener("click", () => this.open());
  }

  stop(): void {
    this.plot?.destroy();
    this.plot = null;
    this.drawn_key = "";
  }

  private data(): uPlot.AlignedData {
    return [this.points.map((p) => p.x), this.points.map((p) => p.point.y)];
  }

  private options(axes: ScatterAxes, categories: string[] | null): uPlot.Options {
    const style = getComputedStyle(document.documentElement);
    const text = style.getPropertyValue("--text-2").trim();
    const grid = style.getPropertyValue("--grid").trim();
    const axis = { stroke: text, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid } };
    const label = (ticks: (number | null)[]) =>
      ticks.map((tick) => (tick === null ? "" : format_value(tick)));
    return {
      width: Math.max(200, this.element.clientWidth || 600),
      height: height_px,
      legend: { show: false },
      scales: {
        x: categories
          ? { time: false, range: () => [-0.5, categories.length - 0.5] }
          : { time: false, distr: axes.log_x ? 3 : 1 },
        y: { distr: axes.log_y ? 3 : 1 },
      },
      axes: [
        {
          ...axis,
          label: short_text(axes.x_label),
          values: categories
            ? (_u, ticks) => ticks.map((t) => (Number.isInteger(t) ? (categories[t] ?? "") : ""))
            : (_u, ticks) => label(ticks),
          ...(categories ? { splits: () => categories.map((_, i) => i) } : {}),
        },
        { ...axis, label: short_text(axes.y_label), size: 64, values: (_u, ticks) => label(ticks) },
      ],
      series: [{}, { stroke: "transparent", paths: () => null, points: { show: false } }],
      cursor: { drag: { x: false, y: false }, points: { show: false } },
      hooks: {
        draw: [(u) => this.paint(u), this.pointer.first_draw()],
        setCursor: [(u) => this.hover(u)],
      },
    };
  }

  // Every point in its run's colour, over the plot uPlot drew.
  private paint(u: uPlot): void {
    const ctx = u.ctx;
    const ratio = devicePixelRatio;
    ctx.save();
    for (const { point, x } of this.points) {
      const left = u.valToPos(x, "x", true);
      const top = u.valToPos(point.y, "y", true);
      ctx.beginPath();
      ctx.arc(left, top, point_radius_px * ratio, 0, 2 * Math.PI);
      ctx.fillStyle = point.color;
      ctx.fill();
    }
    ctx.restore();
  }

  private hover(u: uPlot): void {
    const { left, top } = u.cursor;
    let nearest: ScatterPoint | null = null;
    let distance = hover_px;
    if (left !== undefined && top !== undefined && left >= 0) {
      for (const { point, x } of this.points) {
        const d = Math.hypot(u.valToPos(x, "x") - left, u.valToPos(point.y, "y") - top);
        if (d <= distance) [nearest, distance] = [point, d];
      }
    }
    this.name_point(nearest);
  }

  private name_point(point: ScatterPoint | null): void {
    this.hovered = point;
    this.tip.textContent =
      point === null ? "" : `${name_text(point.run.name)}: ${format_value(point.y)}`;
    this.plot_host.classList.toggle("runs-scatter-pointing", point !== null);
  }

  private open(): void {
    if (this.hovered !== null) router.navigate(run_url(this.hovered.run.id));
  }
}

// The distinct values of a text x axis in order, or null when every x is a number.
function text_categories(points: ScatterPoint[]): string[] | null {
  if (points.every((p) => typeof p.x === "number")) return null;
  return [...new Set(points.map((p) => String(p.x)))].sort();
}

// The plot's name: what it plots against what (the fields' texts by the text rule), and how many
// runs it shows.
function scatter_name(axes: ScatterAxes, points: number): string {
  const runs = points === 1 ? "1 run" : `${points} runs`;
  const plotted = `${short_text(axes.y_label)} against ${short_text(axes.x_label)}`;
  return `Scatter of ${plotted}, ${runs}; each run's values are in the runs table`;
}
