// The first page: every project with its experiments, and the runs started last.
import { h, replace } from "../dom";
import { name_element, name_text } from "../names";
import { count } from "../app/format";
import { no_contact_status, shown_status } from "../app/contact";
import type { Catalog, MetadataSnapshot } from "../app/metadata";
import { experiment_url, project_url } from "../app/router";
import { pending, run_table, set_title, type Page } from "./page";

// The latest runs the overview lists.
const recent_runs = 20;

export function overview_page(host: HTMLElement): Page {
  set_title("Projects");
  return {
    update(snapshot: MetadataSnapshot) {
      const catalog = pending(host, snapshot);
      if (catalog !== null) render(host, catalog);
    },
    stop() {},
  };
}

function render(host: HTMLElement, catalog: Catalog): void {
  if (catalog.projects.length === 0) {
    replace(
      host,
      h("div", { class: "page-head" }, h("h1", {}, "Projects")),
      h(
        "div",
        { class: "empty" },
        h("p", {}, "Nothing recorded yet."),
        h(
          "p",
          { class: "muted" },
          'Create a project, an experiment and a run, register a WemSource, and they show here (README.md, "Python: the snapshot source").',
        ),
      ),
    );
    return;
  }
  replace(
    host,
    h("div", { class: "page-head" }, h("h1", {}, "Projects")),
    h(
      "div",
      { class: "cards" },
      ...catalog.projects.map((project) => project_card(catalog, project.id)),
    ),
    h("h2", {}, "Latest runs"),
    run_table(catalog, catalog.runs, recent_runs, null),
  );
}

function project_card(catalog: Catalog, project_id: string): HTMLElement {
  const project = catalog.project(project_id);
  const experiments = catalog.experiments_of(project_id);
  const runs = experiments.flatMap((experiment) => catalog.runs_of(experiment.id));
  // A run out of contact is counted apart from the running: it may have died.
  const shown = runs.map((run) => shown_status(run, catalog.sources_of(run.id)));
  const running = shown.filter((status) => status === "running").length;
  const lost = shown.filter((status) => status === no_contact_status).length;
  return h(
    "section",
    { class: "card" },
    h(
      "h2",
      {},
      h(
        "a",
        { href: project_url(project_id), title: name_text(project?.name ?? "") },
        name_element(project?.name ?? project_id),
      ),
    ),
    h(
      "p",
      { class: "muted" },
      `${count(experiments.length, "experiment", "experiments")} · ${count(runs.length, "run", "runs")}${running > 0 ? ` · ${running} running` : ""}${lost > 0 ? ` · ${lost} ${no_contact_status}` : ""}`,
    ),
    h(
      "ul",
      { class: "card-list" },
      ...experiments
        .slice(0, 8)
        .map((experiment) =>
          h(
            "li",
            {},
            h(
              "a",
              { href: experiment_url(experiment.id), title: name_text(experiment.name) },
              name_element(experiment.name),
            ),
            h(
              "span",
              { class: "muted" },
              ` ${count(catalog.runs_of(experiment.id).length, "run", "runs")}`,
            ),
          ),
        ),
      experiments.length > 8 ? h("li", { class: "muted" }, `${experiments.length - 8} more`) : null,
    ),
  );
}
