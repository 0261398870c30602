// A metric-table panel: the latest value of each of its paths for every run and source that has
// one (as the chart catalog reports them), optionally only the sources it names.
import type { Run } from "../../api/experiments";
import type { MetricTablePanel } from "../../api/ui";
import { h } from "../../dom";
import type { FieldList } from "../charts/catalog";
import { format_value } from "../charts/format";

interface Row {
  run_id: string;
  source_id: string;
  values: Map<string, number | null>;
}

export function metric_table(panel: MetricTablePanel, fields: FieldList, runs: Run[]): HTMLElement {
  const rows = table_rows(panel, fields);
  const run_name = new Map(runs.map((run) => [run.id, run.name]));
  const head = h(
    "tr",
    {},
    h("th", {}, "Run"),
    h("th", {}, "Source"),
    ...panel.paths.map((path) => h("th", { title: path }, fields.metric(path)?.name ?? path)),
  );
  const body = rows.map((row) =>
    h(
      "tr",
      { "data-testid": "metric-row", "data-run": row.run_id, "data-source": row.source_id },
      h("td", {}, run_name.get(row.run_id) ?? row.run_id),
      h("td", {}, fields.source_label(row.source_id) ?? row.source_id),
      ...panel.paths.map((path) => {
        const value = row.values.get(path);
        return h(
          "td",
          { class: "ws-number", "data-path": path },
          value === undefined || value === null ? "–" : format_value(value),
        );
      }),
    ),
  );
  return h(
    "div",
    { class: "ws-table", "data-testid": "metric-table" },
    panel.title ? h("div", { class: "ws-table-title" }, panel.title) : null,
    rows.length === 0
      ? h("p", { class: "muted" }, "No values of these paths yet.")
      : h("table", {}, h("thead", {}, head), h("tbody", {}, ...body)),
  );
}

function table_rows(panel: MetricTablePanel, fields: FieldList): Row[] {
  const wanted = new Set(panel.sourceIds ?? []);
  const rows = new Map<string, Row>();
  for (const path of panel.paths) {
    for (const source of fields.metric(path)?.sources ?? []) {
      if (wanted.size > 0 && !wanted.has(source.source_id)) continue;
      const key = `${source.run_id}\n${source.source_id}`;
      let row = rows.get(key);
      if (!row) {
        row = { run_id: source.run_id, source_id: source.source_id, values: new Map() };
        rows.set(key, row);
      }
      row.values.set(path, source.latest_value);
    }
  }
  return [...rows.values()];
}
