// A run: its status, configuration and sources, and the charts of its fields.
import type { Run, Source } from "../api/experiments";
import { h, type Child } from "../dom";
import { name_element } from "../names";
import { lost_contact_mark, storing_alert, storing_mark } from "../app/contact";
import { date_time } from "../app/format";
import type { Catalog } from "../app/metadata";
import { state_url } from "../app/router";
import { source_dot } from "../app/sidebar";
import { mount_charts } from "../views/charts/index";
import { view_page } from "./mounted";
import {
  crumbs_of,
  heading,
  scope_key,
  set_title,
  status_badge,
  table_box,
  type Page,
} from "./page";

export function run_page(host: HTMLElement, run_id: string): Page {
  // A run's configuration never changes: its box is made once, so a reader's unfolding of it
  // survives the heading's refreshes.
  let configuration: HTMLElement | null | undefined;
  return view_page(host, {
    what: "run",
    id: run_id,
    find: (catalog) => catalog.run(run_id),
    head(catalog, run) {
      set_title(run.name);
      if (configuration === undefined) {
        configuration = run.config_json === null ? null : config(run.config_json);
      }
      return run_heading(catalog, run, catalog.sources_of(run.id), configuration);
    },
    key: (catalog, run) => scope_key([run], catalog.sources_of(run.id)),
    mount(element, catalog, run) {
      return mount_charts(element, { kind: "run", run, sources: catalog.sources_of(run.id) });
    },
    view_class: "charts-host",
  });
}

function run_heading(
  catalog: Catalog,
  run: Run,
  sources: Source[],
  configuration: HTMLElement | null,
): HTMLElement {
  return heading(
    crumbs_of(catalog, run.experiment_id, null),
    "Run",
    run.name,
    h(
      "dl",
      { class: "facts" },
      h("dt", {}, "Status"),
      h("dd", {}, status_badge(run, sources), lost_contact_mark(sources), storing_mark(sources)),
      h("dt", {}, "Started"),
      h("dd", {}, date_time(run.created_at_ns)),
      h("dt", {}, "Updated"),
      h("dd", {}, date_time(run.updated_at_ns)),
      h("dt", {}, "Id"),
      h("dd", { class: "mono" }, run.id),
    ),
    storing_alert([sources], "run"),
    configuration,
    source_table(run, sources),
  );
}

function config(config_json: string): HTMLElement {
  return h(
    "details",
    { class: "config" },
    h("summary", {}, "Configuration"),
    h("pre", {}, ...marked_json(pretty(config_json))),
  );
}

// A JSON text with each of its strings (keys and values alike) shown by the text rule, as the
// state tree shows them: a key or value holding a direction character would reorder the lines
// around it, and one holding an invisible character would read as another.
const json_string = /"(?:[^"\\]|\\.)*"/g;

function marked_json(json: string): Child[] {
  const parts: Child[] = [];
  let at = 0;
  for (const match of json.matchAll(json_string)) {
    parts.push(json.slice(at, match.index), '"');
    parts.push(name_element(JSON.parse(match[0]) as string, { title: null }), '"');
    at = match.index + match[0].length;
  }
  parts.push(json.slice(at));
  return parts;
}

function pretty(json: string): string {
  try {
    return JSON.stringify(JSON.parse(json), null, 2);
  } catch {
    return json;
  }
}

function source_table(run: Run, sources: Source[]): HTMLElement {
  if (sources.length === 0) return h("p", { class: "muted" }, "No source registered for this run.");
  const table = h(
    "table",
    { class: "sources" },
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        h("th", {}, "Source"),
        h("th", {}, "State"),
        h("th", {}, "Endpoint"),
        h("th", {}, "Last success"),
        h("th", {}, "Last error"),
      ),
    ),
    h(
      "tbody",
      {},
      ...sources.map((source) =>
        h(
          "tr",
          {},
          h(
            "td",
            {},
            h(
              "a",
              { href: state_url(run.id, source.id), title: "State of this source" },
              source.role,
              source.rank === null ? null : ` ${source.rank}`,
              ` (attempt ${source.attempt_id})`,
            ),
          ),
          h("td", {}, source_dot(source), ` ${source.state}`),
          h("td", { class: "mono" }, source.endpoint),
          h(
            "td",
            {},
            source.last_success_at_ns === null ? "never" : date_time(source.last_success_at_ns),
          ),
          h(
            "td",
            { class: source.last_error ? "source-error" : "muted" },
            source.last_error ?? "none",
          ),
        ),
      ),
    ),
  );
  return table_box(table, "Sources");
}
