// An experiment: its runs and the charts of all of them.
import { h } from "../dom";
import { count } from "../app/format";
import type { Catalog } from "../app/metadata";
import { run_url } from "../app/router";
import { mount_charts } from "../views/charts/index";
import {
  crumbs_of,
  heading,
  scope_key,
  set_title,
  source_states,
  status_badge,
  type Page,
} from "./page";
import { view_page } from "./mounted";
import { metadata } from "../app/metadata";
import { mount_workspace_bar } from "../views/workspaces/bar";

// Runs named in the heading; the sidebar and the project page list them all.
const runs_named = 24;

export function experiment_page(host: HTMLElement, experiment_id: string): Page {
  const bar = h("div", {});
  const run_ids = () =>
    metadata
      .current()
      .catalog?.runs_of(experiment_id)
      .map((run) => run.id) ?? [];
  const stop_bar = mount_workspace_bar(bar, experiment_id, run_ids);
  const page = view_page(host, {
    what: "experiment",
    id: experiment_id,
    find: (catalog) => catalog.experiment(experiment_id),
    head(catalog, experiment) {
      set_title(experiment.name);
      const crumbs = crumbs_of(catalog, experiment_id, null).slice(0, -1);
      return heading(crumbs, "Experiment", experiment.name, run_chips(catalog, experiment_id));
    },
    key(catalog) {
      const runs = catalog.runs_of(experiment_id);
      return scope_key(runs, catalog.sources_of_runs(runs));
    },
    mount(element, catalog) {
      const runs = catalog.runs_of(experiment_id);
      const sources = catalog.sources_of_runs(runs);
      return mount_charts(element, { kind: "experiment", experiment_id, runs, sources });
    },
    view_class: "charts-host",
    bar,
  });
  return {
    update: (snapshot) => page.update(snapshot),
    stop() {
      stop_bar();
      page.stop();
    },
  };
}

function run_chips(catalog: Catalog, experiment_id: string): HTMLElement {
  const runs = catalog.runs_of(experiment_id);
  return h(
    "div",
    { class: "chips" },
    h("span", { class: "muted" }, count(runs.length, "run", "runs")),
    ...runs
      .slice(0, runs_named)
      .map((run) =>
        h(
          "a",
          { class: "chip", href: run_url(run.id), title: run.name },
          status_badge(run),
          h("span", { class: "chip-name" }, run.name),
          source_states(catalog.sources_of(run.id)),
        ),
      ),
    runs.length > runs_named
      ? h("span", { class: "muted" }, `and ${runs.length - runs_named} more`)
      : null,
  );
}
