// The scatter's choices: which metric statistic on y, which setting on x, and log scales. They
// belong to this page only; the table's own choices are the ones kept for the browser.
import { text_option } from "../../names";
import { h, replace } from "../../dom";
import type { Run } from "../../api/experiments";
import type { Column, Row } from "./model";
import { Scatter, type ScatterPoint } from "./scatter";

export class ScatterControls {
  readonly element: HTMLElement;
  on_change: () => void = () => {};
  private readonly y = h("select", {
    class: "view-control",
    "aria-label": "Metric (y)",
    "data-testid": "scatter-y",
  });
  private readonly x = h("select", {
    class: "view-control",
    "aria-label": "Setting (x)",
    "data-testid": "scatter-x",
  });
  private readonly log_x = h("input", { type: "checkbox", "data-testid": "scatter-log-x" });
  private readonly log_y = h("input", { type: "checkbox", "data-testid": "scatter-log-y" });
  private readonly plot = new Scatter();
  private options_key = "";

  constructor() {
    this.element = h(
      "details",
      { class: "runs-scatter-section", "data-testid": "runs-scatter-section" },
      h("summary", {}, "Metric against a setting"),
      h(
        "div",
        { class: "runs-tools" },
        h("label", {}, "y ", this.y),
        h("label", {}, "x ", this.x),
        h("label", { class: "runs-toggle" }, this.log_x, "log x"),
        h("label", { class: "runs-toggle" }, this.log_y, "log y"),
      ),
      this.plot.element,
    );
    for (const control of [this.x, this.y, this.log_x, this.log_y])
      control.addEventListener("change", () => this.on_change());
    this.element.addEventListener("toggle", () => this.on_change());
  }

  show(columns: Column[], rows: Row[], color_of: (run: Run) => string): void {
    const metrics = columns.filter((column) => column.kind === "metric");
    const settings = columns.filter((column) => column.kind === "config");
    const key = JSON.stringify([metrics.map((c) => c.id), settings.map((c) => c.id)]);
    if (key !== this.options_key) {
      this.options_key = key;
      fill(this.y, metrics, this.y.value);
      fill(this.x, settings, this.x.value || first_varied(settings, columns, rows));
    }
    if (!(this.element as HTMLDetailsElement).open) return;
    const x = columns.findIndex((column) => column.id === this.x.value);
    const y = columns.findIndex((column) => column.id === this.y.value);
    const points: ScatterPoint[] = [];
    if (x >= 0 && y >= 0) {
      for (const row of rows) {
        const [vx, vy] = [row.values[x], row.values[y]];
        if (typeof vy !== "number" || vx === null) continue;
        points.push({
          run: row.run,
          color: color_of(row.run),
          x: typeof vx === "number" ? vx : String(vx),
          y: vy,
        });
      }
    }
    this.plot.show(points, {
      x_label: columns[x]?.label ?? "",
      y_label: columns[y]?.label ?? "",
      log_x: this.log_x.checked,
      log_y: this.log_y.checked,
    });
  }

  stop(): void {
    this.plot.stop();
  }
}

function fill(select: HTMLSelectElement, columns: Column[], value: string): void {
  replace(select, ...columns.map((column) => text_option(column.id, column.label)));
  if (columns.some((column) => column.id === value)) select.value = value;
}

// The first setting whose value is not the same in every run: the one a sweep varied.
function first_varied(settings: Column[], columns: Column[], rows: Row[]): string {
  for (const setting of settings) {
    const index = columns.indexOf(setting);
    if (rows.some((row) => row.values[index] !== rows[0].values[index])) return setting.id;
  }
  return settings[0]?.id ?? "";
}
