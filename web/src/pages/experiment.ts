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
import { mount_workspace_bar, picked_set } from "../views/workspaces/bar";
import { mount_workspace_set } from "../views/workspaces/set_view";
import { preferences } from "../app/preferences";
import { workspaces } from "../app/workspaces";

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
    // The picked set is part of what the view shows: another one, or an edit of it, mounts it
    // again.
    key(catalog) {
      const runs = catalog.runs_of(experiment_id);
      const set = JSON.stringify(picked_set(experiment_id) ?? null);
      return scope_key(runs, catalog.sources_of_runs(runs)) + "\n" + set;
    },
    mount(element, catalog) {
      const runs = catalog.runs_of(experiment_id);
      const sources = catalog.sources_of_runs(runs);
      const scope = { kind: "experiment" as const, experiment_id, runs, sources };
      const set = picked_set(experiment_id);
      return set ? mount_workspace_set(element, set, scope) : mount_charts(element, scope);
    },
    view_class: "charts-host",
    bar,
  });
  const refresh = () => page.update(metadata.current());
  const stops = [workspaces.subscribe(refresh), preferences.subscribe(refresh), stop_bar];
  return {
    update: (snapshot) => page.update(snapshot),
    stop() {
      for (const stop of stops) stop();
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
