// The sidebar: every project, its experiments and their runs (status, start, each source's
// state), with a filter box. Thousands of runs stay fast: the filter works on a flat list of rows
// built once per metadata read, and only the rows in view (and a few beyond) are in the DOM.
import type { Run, Source } from "../api/experiments";
import { lost_contact_mark, shown_status } from "./contact";
import { run_color } from "./run_colors";
import { h, morph, replace } from "../dom";
import { name_element, name_text, short_text } from "../names";
import { error_box } from "./errors";
import { count, date_time, grouped, time_ago } from "./format";
import type { Catalog, MetadataSnapshot } from "./metadata";
import { experiment_url, project_url, run_url, type Route } from "./router";

type Kind = "project" | "experiment" | "run";

interface Row {
  kind: Kind;
  id: string;
  name: string;
  href: string;
  // The name in lower case, for the filter.
  key: string;
  run?: Run;
  sources?: Source[];
  // The rows this one sits under, so a match shows its way down from its project.
  parent: Row | null;
}

// Row heights in pixels; a run takes two lines (name, then status, start and sources).
const row_height: Record<Kind, number> = { project: 30, experiment: 28, run: 42 };
// Rows drawn beyond each edge of the view, so a short scroll shows no empty band.
const overscan_px = 400;

export class Sidebar {
  readonly element: HTMLElement;
  private readonly filter: HTMLInputElement;
  private readonly summary: HTMLElement;
  private readonly notice: HTMLElement;
  private readonly list: HTMLElement;
  private readonly canvas: HTMLElement;
  private rows: Row[] = [];
  private shown: Row[] = [];
  private offsets: number[] = [0];
  private current_id: string | null = null;
  // Projects and experiments folded by the user (this page only); the filter shows through them.
  private readonly collapsed = new Set<string>();
  private frame = 0;
  // The element of each row drawn, by id: a redraw updates it in place rather than replacing it.
  private drawn = new Map<string, HTMLElement>();

  constructor() {
    this.filter = h("input", {
      type: "search",
      class: "sidebar-filter",
      placeholder: "Filter projects, experiments, runs",
      "aria-label": "Filter projects, experiments and runs",
      "data-testid": "sidebar-filter",
      spellcheck: "false",
      autocomplete: "off",
    });
    this.summary = h("div", { class: "sidebar-summary", "aria-live": "polite" });
    this.notice = h("div", { class: "sidebar-notice" });
    this.canvas = h("div", { class: "sidebar-canvas" });
    this.list = h("nav", { class: "sidebar-list", "aria-label": "Runs" }, this.canvas);
    this.element = h(
      "aside",
      { class: "sidebar", "data-testid": "sidebar" },
      h("div", { class: "sidebar-head" }, this.filter, this.summary),
      this.notice,
      this.list,
    );
    this.filter.addEventListener("input", () => this.apply_filter());
    this.list.addEventListener("scroll", () => this.schedule());
    // A row reached by Tab is scrolled into view; the rows after it are drawn at once, so the
    // next Tab finds them.
    this.list.addEventListener("focusin", () => this.render());
    this.list.addEventListener("focusout", () => this.schedule());
    new ResizeObserver(() => this.schedule()).observe(this.list);
  }

  // A new read of the metadata: the rows are rebuilt, the filter and scroll position kept.
  show(snapshot: MetadataSnapshot): void {
    replace(
      this.notice,
      snapshot.error ? error_box("The list could not be read", snapshot.error) : null,
    );
    if (snapshot.catalog === null) {
      if (snapshot.error === null) replace(this.notice, h("p", { class: "muted" }, "Loading…"));
      return;
    }
    const first = this.rows.length === 0;
    this.rows = build_rows(snapshot.catalog);
    this.apply_filter();
    if (first) this.reveal_current();
  }

  // Marks the entry of the page shown, and scrolls to it when it is out of view (a page opened
  // from a link or a new tab).
  select(route: Route): void {
    const id = route_entry(route);
    if (id === this.current_id) return;
    this.current_id = id;
    this.render();
    this.reveal_current();
  }

  private reveal_current(): void {
    const index = this.shown.findIndex((row) => row.id === this.current_id);
    if (index < 0) return;
    const top = this.offsets[index];
    const bottom = this.offsets[index + 1];
    const view_top = this.list.scrollTop;
    if (top >= view_top && bottom <= view_top + this.list.clientHeight) return;
    this.list.scrollTop = Math.max(0, top - this.list.clientHeight / 3);
    this.render();
  }

  focus_filter(): void {
    this.filter.focus();
    this.filter.select();
  }

  private apply_filter(): void {
    const query = this.filter.value.trim().toLowerCase();
    const kept = filter_rows(this.rows, query);
    this.shown = query === "" ? unfolded(kept, this.collapsed) : kept;
    this.offsets = [0];
    for (const row of this.shown)
      this.offsets.push(this.offsets[this.offsets.length - 1] + row_height[row.kind]);
    this.canvas.style.height = `${this.offsets[this.offsets.length - 1]}px`;
    const runs = this.shown.filter((row) => row.kind === "run").length;
    const total = this.rows.filter((row) => row.kind === "run").length;
    this.summary.textContent =
      this.filter.value.trim() === ""
        ? count(total, "run", "runs")
        : `${grouped(runs)} of ${count(total, "run", "runs")}`;
    this.element.dataset.runs = String(runs);
    this.render();
  }

  private schedule(): void {
    if (this.frame !== 0) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.render();
    });
  }

  // Draws the rows that meet the view and its overscan; the others are not in the DOM.
  private render(): void {
    const top = this.list.scrollTop - overscan_px;
    const bottom = this.list.scrollTop + this.list.clientHeight + overscan_px;
    const first = Math.max(0, upper_bound(this.offsets, top) - 1);
    const now_ms = Date.now();
    const items: HTMLElement[] = [];
    const drawn = new Map<string, HTMLElement>();
    let last = first;
    while (last < this.shown.length && this.offsets[last] < bottom) last++;
    // The row holding the keyboard's focus stays drawn wherever it is: removing it would drop
    // the focus to the page's body, and the next Tab would start from the top again.
    const held = this.focused_index();
    const indices: number[] = [];
    if (held !== null && held < first) indices.push(held);
    for (let index = first; index < last; index++) indices.push(index);
    if (held !== null && held >= last) indices.push(held);
    for (const index of indices) this.draw(index, now_ms, drawn, items);
    this.drawn = drawn;
    if (this.shown.length === 0 && this.rows.length > 0) {
      items.push(h("p", { class: "muted sidebar-empty" }, "Nothing matches the filter."));
    } else if (this.rows.length === 0) {
      items.push(
        h(
          "p",
          { class: "muted sidebar-empty" },
          "No projects yet: create one through the API (docs/api.md).",
        ),
      );
    }
    if (!same_nodes(this.canvas.children, items)) place_children(this.canvas, items);
    // When the list last changed (performance.now()), for the bench's time to a listed sidebar.
    this.element.dataset.renderedAt = String(performance.now());
  }

  private draw(
    index: number,
    now_ms: number,
    drawn: Map<string, HTMLElement>,
    items: HTMLElement[],
  ): void {
    const row = this.shown[index];
    const model = this.item(row, this.offsets[index], now_ms);
    const kept = this.drawn.get(row.id);
    if (kept !== undefined) morph(kept, model);
    const element = kept ?? model;
    drawn.set(row.id, element);
    items.push(element);
  }

  // The index in the shown rows of the row that holds the focus, if one does.
  private focused_index(): number | null {
    const active = document.activeElement;
    if (active === null || !this.canvas.contains(active)) return null;
    for (const [id, element] of this.drawn) {
      if (!element.contains(active)) continue;
      const index = this.shown.findIndex((row) => row.id === id);
      return index < 0 ? null : index;
    }
    return null;
  }

  private item(row: Row, top: number, now_ms: number): HTMLElement {
    const link = h(
      "a",
      {
        class: `sidebar-item sidebar-${row.kind}`,
        href: row.href,
        title: name_text(row.name),
        "data-testid": "sidebar-item",
        "data-kind": row.kind,
        "data-id": row.id,
        "aria-current": row.id === this.current_id ? "page" : null,
      },
      row.run ? color_mark(run_color(row.run)) : null,
      name_element(row.name, { class: "sidebar-name", title: null }),
      row.run ? run_details(row.run, row.sources ?? [], now_ms) : null,
    );
    const element =
      row.kind === "run"
        ? link
        : h("div", { class: `sidebar-row sidebar-row-${row.kind}` }, this.fold_button(row), link);
    element.style.top = `${top}px`;
    element.style.height = `${row_height[row.kind]}px`;
    return element;
  }

  // Folds or unfolds a project or experiment; a button of its own, since a link may not hold one.
  private fold_button(row: Row): HTMLElement {
    const folded = this.collapsed.has(row.id) && this.filter.value.trim() === "";
    const button = h("button", {
      type: "button",
      class: "sidebar-fold",
      "aria-expanded": String(!folded),
      "aria-label": `${folded ? "Unfold" : "Fold"} ${short_text(row.name)}`,
    });
    button.addEventListener("click", () => {
      if (this.collapsed.has(row.id)) this.collapsed.delete(row.id);
      else this.collapsed.add(row.id);
      this.apply_filter();
    });
    return button;
  }
}

// Status, start and the sources' states under a run's name. The link's text is the run's name
// alone (what a reader of the list, or a test, takes for the entry's name), so status and start
// are drawn by the style sheet from these attributes, and the sources are empty marks.
// A run that lost contact says for how long in place of its start, which the line has no room
// for beside it (the start stays in the hover text).
function run_details(run: Run, sources: Source[], now_ms: number): HTMLElement {
  const contact = lost_contact_mark(sources, now_ms, true);
  const started = time_ago(run.created_at_ns, now_ms);
  const status = shown_status(run, sources);
  return h(
    "span",
    {
      class: "sidebar-details",
      title: `${status}, started ${date_time(run.created_at_ns)}`,
    },
    h("span", { class: "run-status", "data-status": status, "data-label": status }),
    contact === null ? h("span", { class: "sidebar-started", "data-label": started }) : null,
    h("span", { class: "source-states" }, ...sources.map(source_dot)),
    contact,
  );
}

// The run's colour on its charts, as a mark without text (the entry's text stays its name).
function color_mark(color: string): HTMLElement {
  const mark = h("span", { class: "run-color", "data-testid": "run-color", "data-color": color });
  mark.style.background = color;
  return mark;
}

export function source_dot(source: Source): HTMLElement {
  const who = source.rank === null ? source.role : `${source.role} ${source.rank}`;
  const why = source.last_error ? `: ${source.last_error}` : "";
  return h("span", {
    class: "source-state",
    "data-testid": "source-state",
    "data-state": source.state,
    title: `${name_text(who)}: ${source.state}${why}`,
    role: "img",
    "aria-label": `${short_text(who)}: ${source.state}`,
  });
}

function build_rows(catalog: Catalog): Row[] {
  const rows: Row[] = [];
  for (const project of catalog.projects) {
    const project_row = row("project", project.id, project.name, project_url(project.id), null);
    rows.push(project_row);
    for (const experiment of catalog.experiments_of(project.id)) {
      const experiment_row = row(
        "experiment",
        experiment.id,
        experiment.name,
        experiment_url(experiment.id),
        project_row,
      );
      rows.push(experiment_row);
      for (const run of catalog.runs_of(experiment.id)) {
        const run_row = row("run", run.id, run.name, run_url(run.id), experiment_row);
        run_row.run = run;
        run_row.sources = catalog.sources_of(run.id);
        rows.push(run_row);
      }
    }
  }
  return rows;
}

function row(kind: Kind, id: string, name: string, href: string, parent: Row | null): Row {
  return { kind, id, name, href, key: name.toLowerCase(), parent };
}

// The rows that match, under every row that leads to them; a matching project or experiment
// shows all of its own rows too. `rows` lists every parent before its children.
function filter_rows(rows: Row[], query: string): Row[] {
  if (query === "") return rows;
  const matched = new Set<Row>();
  for (const candidate of rows) {
    const inherited = candidate.parent !== null && matched.has(candidate.parent);
    if (inherited || candidate.key.includes(query) || candidate.id === query)
      matched.add(candidate);
  }
  const shown = new Set<Row>(matched);
  for (const match of matched) {
    for (let parent = match.parent; parent !== null && !shown.has(parent); parent = parent.parent) {
      shown.add(parent);
    }
  }
  return rows.filter((candidate) => shown.has(candidate));
}

// The rows not inside a folded project or experiment.
function unfolded(rows: Row[], collapsed: Set<string>): Row[] {
  if (collapsed.size === 0) return rows;
  return rows.filter((candidate) => {
    for (let parent = candidate.parent; parent !== null; parent = parent.parent) {
      if (collapsed.has(parent.id)) return false;
    }
    return true;
  });
}

// Makes `parent`'s children `wanted`, in order, without taking out and putting back a child that
// stays (which would drop the focus it holds): rows leave and arrive only at the ends, so the
// ones that stay keep their order.
function place_children(parent: HTMLElement, wanted: HTMLElement[]): void {
  const keep = new Set<Node>(wanted);
  for (const child of Array.from(parent.children)) if (!keep.has(child)) child.remove();
  wanted.forEach((element, index) => {
    const at = parent.children[index];
    if (at !== element) parent.insertBefore(element, at ?? null);
  });
}

function same_nodes(current: HTMLCollection, wanted: HTMLElement[]): boolean {
  return (
    current.length === wanted.length && wanted.every((element, index) => current[index] === element)
  );
}

// The first index whose offset is above `value` (offsets ascend).
function upper_bound(offsets: number[], value: number): number {
  let low = 0;
  let high = offsets.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (offsets[middle] <= value) low = middle + 1;
    else high = middle;
  }
  return low;
}

// The sidebar entry of a page: the state view belongs to its run.
function route_entry(route: Route): string | null {
  switch (route.view) {
    case "project":
      return route.project_id;
    case "experiment":
      return route.experiment_id;
    case "run":
    case "state":
      return route.run_id;
    default:
      return null;
  }
}
