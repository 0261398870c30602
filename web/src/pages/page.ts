// What every page of the UI shares: the page's life (shown with the metadata as it is read,
// stopped when the user leaves it), its heading with the way back up, and the run table.
import type { Run, Source } from "../api/experiments";
import { h, replace, type Child } from "../dom";
import { focus_if_scrolls } from "../focus";
import { lost_contact_mark, shown_status } from "../app/contact";
import { name_element, name_text, short_text } from "../names";
import { error_box } from "../app/errors";
import { date_time, grouped, time_ago } from "../app/format";
import type { Catalog, MetadataSnapshot } from "../app/metadata";
import { experiment_url, overview_url, project_url, run_url, state_url } from "../app/router";
import { source_dot } from "../app/sidebar";

export interface Page {
  // Called with every read of the metadata, the first one included.
  update(snapshot: MetadataSnapshot): void;
  // Stops what the page started (timers, requests, mounted views).
  stop(): void;
}

// The page's content before the metadata's first read, and when that read failed.
export function pending(host: HTMLElement, snapshot: MetadataSnapshot): Catalog | null {
  if (snapshot.catalog !== null) return snapshot.catalog;
  replace(
    host,
    snapshot.error
      ? error_box("The projects could not be read", snapshot.error)
      : h("p", { class: "muted" }, "Loading…"),
  );
  return null;
}

export function set_title(...names: string[]): void {
  document.title = [...names.map(short_text), "wem"].join(" · ");
}

// Names longer than this may not fit the heading's line: the whole is shown below it too.
const heading_name_chars = 60;

export interface Crumb {
  label: string;
  href: string;
}

// The way up from a page: overview, then the project, experiment and run it sits in.
export function crumbs_of(
  catalog: Catalog,
  experiment_id: string | null,
  run: Run | null,
): Crumb[] {
  const crumbs: Crumb[] = [{ label: "Projects", href: overview_url() }];
  const experiment = experiment_id === null ? undefined : catalog.experiment(experiment_id);
  const project = experiment ? catalog.project(experiment.project_id) : undefined;
  if (project) crumbs.push({ label: project.name, href: project_url(project.id) });
  if (experiment) crumbs.push({ label: experiment.name, href: experiment_url(experiment.id) });
  if (run) crumbs.push({ label: run.name, href: run_url(run.id) });
  return crumbs;
}

// The page's heading: the crumbs leading to it, its kind and name, and what follows them.
export function heading(
  crumbs: Crumb[],
  kind: string,
  name: string,
  ...after: Child[]
): HTMLElement {
  const trail: Child[] = [];
  for (const crumb of crumbs) {
    if (trail.length > 0) trail.push(h("span", { class: "crumb-gap", "aria-hidden": "true" }, "/"));
    trail.push(
      h("a", { href: crumb.href, title: name_text(crumb.label) }, name_element(crumb.label)),
    );
  }
  const full =
    name.length > heading_name_chars
      ? h(
          "p",
          {
            class: "full-name",
            "data-testid": "full-name",
            tabindex: "0",
            "aria-label": `Whole name`,
          },
          name_element(name, {}, true),
        )
      : null;
  return h(
    "div",
    { class: "page-head" },
    h("nav", { class: "crumbs", "aria-label": "Breadcrumb" }, ...trail),
    h(
      "h1",
      {},
      h("span", { class: "page-kind" }, kind),
      name_element(name, { class: "page-name" }),
    ),
    full,
    ...after,
  );
}

// A notice in place of a page whose record does not exist (any more).
export function missing(host: HTMLElement, what: string, id: string): void {
  replace(
    host,
    error_box(
      `No ${what} ${id}`,
      new Error(`wemd lists no ${what} with the id ${id}; it may have been removed.`),
    ),
    h("p", {}, h("a", { href: overview_url() }, "All projects")),
  );
}

// The run's status as shown (see `shown_status`): "no contact" in place of "running" for a run
// whose sources have all gone stale.
export function status_badge(run: Run, sources: Source[]): HTMLElement {
  const status = shown_status(run, sources);
  return h("span", { class: "run-status", "data-status": status }, status);
}

export function source_states(sources: Source[]): HTMLElement {
  return h("span", { class: "source-states" }, ...sources.map(source_dot));
}

// The runs of an experiment or project as a table of links; long lists show their first rows
// and say how many more the experiment page has.
export function run_table(
  catalog: Catalog,
  runs: Run[],
  limit: number,
  more_href: string | null,
): HTMLElement {
  const now_ms = Date.now();
  const rows = runs
    .slice(0, limit)
    .map((run) =>
      h(
        "tr",
        {},
        h(
          "td",
          {},
          h("a", { href: run_url(run.id), title: name_text(run.name) }, name_element(run.name)),
        ),
        h(
          "td",
          {},
          status_badge(run, catalog.sources_of(run.id)),
          lost_contact_mark(catalog.sources_of(run.id), now_ms),
        ),
        h("td", { title: date_time(run.created_at_ns) }, time_ago(run.created_at_ns, now_ms)),
        h("td", {}, source_links(run, catalog.sources_of(run.id))),
      ),
    );
  const table = h(
    "table",
    { class: "runs" },
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        h("th", {}, "Run"),
        h("th", {}, "Status"),
        h("th", {}, "Started"),
        h("th", {}, "Sources"),
      ),
    ),
    h("tbody", {}, ...rows),
  );
  const boxed = table_box(table, "Runs");
  if (runs.length <= limit) return boxed;
  const rest = `${grouped(runs.length - limit)} more runs`;
  return h(
    "div",
    {},
    boxed,
    h("p", { class: "muted" }, more_href ? h("a", { href: more_href }, rest) : rest),
  );
}

// A table in a box of its own, which scrolls sideways when the page is narrower than the table
// (a phone): never the page. The box is a Tab stop only while it scrolls, for the keyboard.
export function table_box(table: HTMLElement, label: string): HTMLElement {
  const box = h("div", { class: "table-box", role: "group", "aria-label": label }, table);
  const observer = new ResizeObserver(() => focus_if_scrolls(box));
  observer.observe(box);
  observer.observe(table);
  return box;
}

// Each source's state, as a link to its state view; `current` marks the one shown.
export function source_links(run: Run, sources: Source[], current?: string): HTMLElement {
  if (sources.length === 0) return h("span", { class: "muted" }, "none");
  return h(
    "span",
    { class: "source-links" },
    ...sources.map((source) =>
      h(
        "a",
        {
          href: state_url(run.id, source.id),
          class: "source-link",
          "aria-current": source.id === current ? "page" : null,
        },
        source_dot(source),
        source.role,
        source.rank === null ? null : ` ${source.rank}`,
      ),
    ),
  );
}

// A key that changes when the set of runs or sources changes, so a mounted view is remounted
// only then and not on every read of the metadata.
export function scope_key(runs: Run[], sources: Source[]): string {
  return runs.map((run) => run.id).join(",") + "|" + sources.map((source) => source.id).join(",");
}
