// An experiment: its runs and the charts of all of them.
import { h } from "../dom";
import { lost_contact_mark, storing_alert, storing_mark } from "../app/contact";
import { name_element, name_text, short_text } from "../names";
import { count, grouped } from "../app/format";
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
import { choose_run_color, run_color } from "../app/run_colors";
import { error_text } from "../app/errors";
import type { Run } from "../api/experiments";
import type { WorkspaceSet } from "../api/ui";
import { workspaces } from "../app/workspaces";
import { Drafts } from "../views/workspaces/drafts";
import { RunsSection } from "../views/runs/index";
import { drawn_runs } from "../views/runs/choices";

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
  const runs_section = new RunsSection(experiment_id);
  let drafts: Drafts | null = null;
  let drawn_set: WorkspaceSet | undefined;
  const page = view_page(host, {
    what: "experiment",
    id: experiment_id,
    find: (catalog) => catalog.experiment(experiment_id),
    head(catalog, experiment) {
      set_title(experiment.name);
      const crumbs = crumbs_of(catalog, experiment_id, null).slice(0, -1);
      const run_sources = catalog.runs_of(experiment_id).map((run) => catalog.sources_of(run.id));
      return heading(
        crumbs,
        "Experiment",
        experiment.name,
        storing_alert(run_sources, "runs"),
        run_chips(catalog, experiment_id),
      );
    },
    // The picked set and the runs' colours are part of what the view shows: another set, an
    // edit of it or another colour mounts it again. The set comes first, on a line of its own
    // (its JSON text has no line breaks), so that `hold` tells its changes from the others.
    key(catalog) {
      const runs = drawn_runs(experiment_id, catalog.runs_of(experiment_id));
      const set = JSON.stringify(picked_set(experiment_id) ?? null);
      const colors = runs.map(run_color).join(",");
      return [set, scope_key(runs, catalog.sources_of_runs(runs)), colors].join("\n");
    },
    // A new run or source, or another colour, waits while the user has typed something unsaved
    // into the view (drawing it again would close the form); the charts meanwhile follow the
    // runs they have, and the view is mounted with the new ones once the input is saved or left.
    // A change of the set itself is drawn at once, with the typed values carried over (mount).
    hold: (shown, next) => set_line(shown) === set_line(next) && drafts?.unsaved() === true,
    mount(element, catalog) {
      drafts ??= new Drafts(element, () => refresh());
      // The runs this browser draws (all unless picked in the runs table), for the charts and
      // the workspace set's panels alike.
      const runs = drawn_runs(experiment_id, catalog.runs_of(experiment_id));
      const sources = catalog.sources_of_runs(runs);
      const scope = { kind: "experiment" as const, experiment_id, runs, sources };
      const set = picked_set(experiment_id);
      if (!set) {
        drawn_set = undefined;
        return mount_charts(element, scope);
      }
      // Another panel's change draws the set again; what was typed into an open form stays.
      const carried = drafts.carry();
      const before = drawn_set?.id === set.id ? drawn_set : undefined;
      const stop = mount_workspace_set(element, set, scope);
      drafts.restore(element, carried, (id) => same_panel(before, set, id));
      drawn_set = set;
      return stop;
    },
    view_class: "charts-host",
    bar: h("div", {}, bar, runs_section.element),
  });
  const refresh = () => page.update(metadata.current());
  const stops = [workspaces.subscribe(refresh), preferences.subscribe(refresh), stop_bar];
  return {
    update: (snapshot) => {
      page.update(snapshot);
      if (snapshot.catalog?.experiment(experiment_id)) runs_section.update(snapshot.catalog);
    },
    stop() {
      for (const stop of stops) stop();
      runs_section.stop();
      page.stop();
    },
  };
}

// The picked set's part of the experiment view's key: its first line.
function set_line(key: string): string {
  const end = key.indexOf("\n");
  return end < 0 ? key : key.slice(0, end);
}

// Whether the panel `id` is the same in both sets (undefined: no set before).
function same_panel(before: WorkspaceSet | undefined, after: WorkspaceSet, id: string): boolean {
  const panel = (set: WorkspaceSet) => JSON.stringify(set.panels.find((p) => p.id === id));
  return before !== undefined && panel(before) === panel(after);
}

function run_chips(catalog: Catalog, experiment_id: string): HTMLElement {
  const runs = catalog.runs_of(experiment_id);
  return h(
    "div",
    { class: "chips" },
    h(
      "span",
      { class: "muted", "data-testid": "runs-drawn" },
      `${count(runs.length, "run", "runs")}, ${grouped(drawn_runs(experiment_id, runs).length)} drawn`,
    ),
    ...runs
      .slice(0, runs_named)
      .map((run) =>
        h(
          "span",
          { class: "chip-with-color" },
          color_input(run),
          h(
            "a",
            { class: "chip", href: run_url(run.id), title: name_text(run.name) },
            status_badge(run, catalog.sources_of(run.id)),
            name_element(run.name, { class: "chip-name", title: null }),
            source_states(catalog.sources_of(run.id)),
            lost_contact_mark(catalog.sources_of(run.id)),
            storing_mark(catalog.sources_of(run.id)),
          ),
        ),
      ),
    runs.length > runs_named
      ? h("span", { class: "muted" }, `and ${runs.length - runs_named} more`)
      : null,
  );
}

// The run's colour on the charts and in the sidebar; a change is saved for this browser.
function color_input(run: Run): HTMLElement {
  const input = h("input", {
    type: "color",
    class: "run-color-input",
    "data-testid": "run-color-input",
    "data-run": run.id,
    value: run_color(run),
    title: `Colour of ${name_text(run.name)}`,
    "aria-label": `Colour of ${short_text(run.name)}`,
  });
  input.addEventListener("change", () => {
    choose_run_color(run.id, input.value).catch((error) => notify_failure(input, error));
  });
  return input;
}

// A failed save of a colour is shown beside its input until the next change.
function notify_failure(input: HTMLElement, error: unknown): void {
  input.after(h("span", { class: "error-text", "data-testid": "error" }, error_text(error)));
}
