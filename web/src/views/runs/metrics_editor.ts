// Which metrics the runs table shows and which statistics of each: a disclosure with one line per
// metric (a checkbox per statistic, a remove button), a list to add one of the experiment's
// charted fields, and a way back to the defaults.
import { name_element, short_text, text_option } from "../../names";
import { h, replace } from "../../dom";
import type { RunStatistic, RunTableMetric } from "../../api/ui";
import { statistic_label } from "./model";

const statistics: RunStatistic[] = ["current", "minimum", "maximum", "average", "p95"];
export const default_statistics: RunStatistic[] = ["current", "minimum", "maximum"];
// The daemon keeps at most this many metrics per table.
const metrics_max = 64;

export class MetricsEditor {
  readonly element = h("details", { class: "runs-metrics", "data-testid": "runs-metrics" });
  private readonly body = h("div", { class: "runs-metrics-body" });
  private readonly summary = h("summary", {}, "Metrics");

  constructor(private readonly change: (metrics: RunTableMetric[] | null) => void) {
    this.element.append(this.summary, this.body);
  }

  show(metrics: RunTableMetric[], paths: string[], customised: boolean): void {
    this.summary.textContent = `Metrics (${metrics.length})`;
    const lines = metrics.map((metric, index) => this.line(metrics, metric, index));
    const shown = new Set(metrics.map((metric) => metric.path));
    const choice = h(
      "select",
      { class: "view-control", "aria-label": "Metric to add", "data-testid": "runs-metric-add" },
      ...paths.filter((path) => !shown.has(path)).map((path) => text_option(path, path)),
    );
    const add = h(
      "button",
      { type: "button", class: "view-control", disabled: metrics.length >= metrics_max },
      "Add",
    );
    add.addEventListener("click", () => {
      if (choice.value === "") return;
      this.change([...metrics, { path: choice.value, statistics: [...default_statistics] }]);
    });
    const reset = h(
      "button",
      {
        type: "button",
        class: "view-control",
        disabled: !customised,
        "data-testid": "runs-metrics-defaults",
      },
      "Defaults",
    );
    reset.addEventListener("click", () => this.change(null));
    replace(this.body, ...lines, h("div", { class: "runs-metrics-add" }, choice, add, reset));
  }

  private line(metrics: RunTableMetric[], metric: RunTableMetric, index: number): HTMLElement {
    const boxes = statistics.map((statistic) => {
      const box = h("input", {
        type: "checkbox",
        checked: metric.statistics.includes(statistic),
        "data-statistic": statistic,
      });
      box.addEventListener("change", () => {
        const chosen = statistics.filter((s) =>
          s === statistic ? box.checked : metric.statistics.includes(s),
        );
        if (chosen.length === 0) {
          box.checked = true;
          return;
        }
        this.change(metrics.map((m, i) => (i === index ? { ...m, statistics: chosen } : m)));
      });
      return h("label", { class: "runs-statistic" }, box, statistic_label[statistic]);
    });
    const remove = h(
      "button",
      { type: "button", class: "view-control", "aria-label": `Remove ${short_text(metric.path)}` },
      "Remove",
    );
    remove.addEventListener("click", () => this.change(metrics.filter((_, i) => i !== index)));
    return h(
      "div",
      { class: "runs-metric-line", "data-path": metric.path },
      name_element(metric.path, { class: "runs-metric-path" }),
      ...boxes,
      remove,
    );
  }
}
