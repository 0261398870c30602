// A project: its experiments, each with its latest runs.
import { h, replace } from "../dom";
import { name_element, name_text } from "../names";
import { count } from "../app/format";
import type { Catalog, MetadataSnapshot } from "../app/metadata";
import { experiment_url, overview_url } from "../app/router";
import { heading, missing, pending, run_table, set_title, type Page } from "./page";

// Runs listed per experiment; the experiment's own page has them all.
const runs_per_experiment = 10;

export function project_page(host: HTMLElement, project_id: string): Page {
  return {
    update(snapshot: MetadataSnapshot) {
      const catalog = pending(host, snapshot);
      if (catalog !== null) render(host, catalog, project_id);
    },
    stop() {},
  };
}

function render(host: HTMLElement, catalog: Catalog, project_id: string): void {
  const project = catalog.project(project_id);
  if (!project) return missing(host, "project", project_id);
  set_title(project.name);
  const experiments = catalog.experiments_of(project_id);
  const sections = experiments.map((experiment) => {
    const runs = catalog.runs_of(experiment.id);
    return h(
      "section",
      { class: "experiment-section" },
      h(
        "h2",
        {},
        h(
          "a",
          { href: experiment_url(experiment.id), title: name_text(experiment.name) },
          name_element(experiment.name),
        ),
        h("span", { class: "muted" }, ` ${count(runs.length, "run", "runs")}`),
      ),
      runs.length === 0
        ? h("p", { class: "muted" }, "No runs yet.")
        : run_table(catalog, runs, runs_per_experiment, experiment_url(experiment.id)),
    );
  });
  replace(
    host,
    heading(
      [{ label: "Projects", href: overview_url() }],
      "Project",
      project.name,
      h("p", { class: "muted" }, count(experiments.length, "experiment", "experiments")),
    ),
    ...(sections.length > 0 ? sections : [h("p", { class: "muted" }, "No experiments yet.")]),
  );
}
