// The runs table of an experiment page: one row per run with the statistics of the chosen metrics
// on the page's axis (and within a range of it; the main losses and accuracies until metrics are
// chosen), its configuration, status and times, sorted, filtered, compared and exported as CSV;
// which runs the charts draw; and a metric against a setting. Mounted once per page and updated
// with the metadata.
import "../../styles/runs.css";
import "../charts/controls.css";
import { h } from "../../dom";
import { may_grow } from "../../app/contact";
import type { Run } from "../../api/experiments";
import { charts_catalog, max_catalog_runs } from "../../api/snapshots";
import type { RunTableMetric } from "../../api/ui";
import type { Catalog } from "../../app/metadata";
import { count, grouped } from "../../app/format";
import { error_text, is_abort } from "../../app/errors";
import { preferences } from "../../app/preferences";
import { run_color } from "../../app/run_colors";
import { chosen_axis, subscribe_axis } from "../charts/axis";
import { read_words, type WordsByLine } from "../charts/words";
import {
  choose_drawn_run,
  choose_drawn_runs,
  choose_metrics,
  drawn_runs,
  run_table_choices,
} from "./choices";
import type { CellValue } from "./config";
import { csv_file_name, download_csv, table_csv } from "./export";
import { filter_notes, filter_rows, parse_filter } from "./filter";
import { RunsGrid } from "./grid";
import { main_metrics } from "./main_metrics";
import { MetricsEditor } from "./metrics_editor";
import * as model from "./model";
import { RangeControls } from "./range";
import { ScatterControls } from "./scatter_controls";
import { add_batch, load_stats, type RunStats } from "./summary";

// How often the statistics are read again while the page is open: the table follows training.
const refresh_ms = 30000;

export class RunsSection {
  // Closed until opened, one click from the page: nothing is read for it before.
  readonly element = h("details", { class: "runs-section", "data-testid": "runs-section" });
  private readonly heading = h("summary", { class: "runs-heading" }, "Runs table");
  private readonly filter = h("input", {
    type: "search",
    class: "view-control runs-filter",
    placeholder: "Filter runs: text, lr < 0.01, optimizer = adam",
    "aria-label": "Filter runs",
    "data-testid": "runs-filter",
  });
  // What the filter could not apply, and the runs its comparisons leave out for lacking a value.
  private readonly filter_note = h("p", {
    id: "runs-filter-note",
    class: "runs-filter-note",
    role: "status",
    "data-testid": "runs-filter-note",
  });
  private readonly differing_box = h("input", {
    type: "checkbox",
    "data-testid": "runs-differing",
  });
  private readonly counts = h("span", { class: "muted runs-counts", "data-testid": "runs-counts" });
  private readonly status = h("span", { class: "muted runs-load", role: "status" });
  private readonly grid = new RunsGrid({
    sort: (column) => this.sort_by(column),
    draw: (run, drawn) => this.draw(run, drawn),
  });
  private readonly editor = new MetricsEditor((metrics) =>
    this.save(choose_metrics(this.experiment_id, metrics)),
  );
  private readonly scatter = new ScatterControls();
  private readonly range = new RangeControls();
  private runs: Run[] = [];
  private configs: Map<string, CellValue>[] = [];
  private columns: model.Column[] = [];
  private rows: model.Row[] = [];
  private stats: RunStats = new Map();
  private paths: string[] = [];
  private defaults: string[] = [];
  // The axes of the runs' snapshots, and the one the statistics are read on; null until read.
  private axes: string[] | null = null;
  private axis: string | null = null;
  private sort: model.Sort | null = null;
  private catalog: Catalog | null = null;
  private run_key = "";
  private metrics_key = "";
  private head_key = "";
  private abort = new AbortController();
  private stats_abort = new AbortController();
  // Ticks clicked whose save has not been answered yet: the rows show them meanwhile.
  private readonly unsaved_draws = new Map<string, boolean>();
  // What the table shows, for the export.
  private shown: model.Row[] = [];
  private shown_columns: model.Column[] = [];
  private shown_indexes: number[] = [];
  private readonly timer: number;
  // Whether some run could record at the last refresh.
  private was_growing = false;
  private readonly stop_preferences: () => void;
  private readonly stop_axis: () => void;

  constructor(private readonly experiment_id: string) {
    const tools = h(
      "div",
      { class: "runs-tools" },
      this.filter,
      h("label", { class: "runs-toggle" }, this.differing_box, "Only settings that differ"),
      this.button("Draw all", "runs-draw-all", () =>
        this.save(choose_drawn_runs(experiment_id, null)),
      ),
      this.button("Draw none", "runs-draw-none", () =>
        this.save(choose_drawn_runs(experiment_id, [])),
      ),
      this.button("Export CSV", "runs-export", () => this.export_csv()),
      this.range.element,
      this.counts,
      this.status,
    );
    this.filter.setAttribute("aria-describedby", this.filter_note.id);
    this.element.append(
      this.heading,
      tools,
      this.filter_note,
      this.editor.element,
      this.grid.element,
      this.scatter.element,
    );
    this.filter.addEventListener("input", () => this.refilter());
    this.differing_box.addEventListener("change", () => this.refilter());
    this.scatter.on_change = () => this.redraw_scatter();
    this.range.on_change = () => this.read_stats_anew();
    this.stop_preferences = preferences.subscribe(() => this.choices_changed());
    this.stop_axis = subscribe_axis(() => this.axis_changed());
    this.timer = window.setInterval(() => this.refresh(), refresh_ms);
    this.element.addEventListener("toggle", () => this.opened());
  }

  update(catalog: Catalog): void {
    this.catalog = catalog;
    this.runs = catalog.runs_of(this.experiment_id);
    this.heading.textContent = `Runs table (${count(this.runs.length, "run", "runs")})`;
    if (!this.open()) return;
    const key = this.runs.map((run) => run.id).join(",");
    this.configs = model.configs_of(this.runs);
    if (key !== this.run_key) {
      this.run_key = key;
      void this.read_catalog();
    }
    this.rebuild();
  }

  private open(): boolean {
    return (this.element as HTMLDetailsElement).open;
  }

  // The statistics of runs that may still record, read again; those of runs that finished or
  // lost contact stay as read (once more after the last of them stops, for what came between).
  private refresh(): void {
    const catalog = this.catalog;
    const growing =
      catalog !== null && this.runs.some((run) => may_grow(run, catalog.sources_of(run.id)));
    if (this.open() && (growing || this.was_growing)) this.read_stats();
    this.was_growing = growing;
  }

  // Opened: read what changed while it was closed. Closed: stop reading.
  private opened(): void {
    if (this.open() && this.catalog !== null) {
      this.update(this.catalog);
      return;
    }
    this.abort.abort();
    this.stats_abort.abort();
    this.run_key = "";
    this.metrics_key = "";
  }

  stop(): void {
    this.abort.abort();
    this.stats_abort.abort();
    window.clearInterval(this.timer);
    this.stop_preferences();
    this.stop_axis();
    this.grid.stop();
    this.scatter.stop();
  }

  private button(text: string, id: string, click: () => void): HTMLElement {
    const button = h("button", { type: "button", class: "view-control", "data-testid": id }, text);
    button.addEventListener("click", click);
    return button;
  }

  private metrics(): RunTableMetric[] {
    return (
      run_table_choices(this.experiment_id)?.metrics ??
      main_metrics(this.paths, this.defaults)
    );
  }

  // The experiment's charted fields (with those whose every record is a word, which the catalog
  // does not list) and its default metrics, then their statistics.
  private async read_catalog(): Promise<void> {
    this.abort.abort();
    this.stats_abort.abort();
    this.abort = new AbortController();
    const signal = this.abort.signal;
    const ids = this.runs.map((run) => run.id);
    try {
      const pieces = [];
      for (let i = 0; i < ids.length; i += max_catalog_runs)
        pieces.push(charts_catalog(ids.slice(i, i + max_catalog_runs), { signal }));
      const words = read_words(ids, "every", true, signal).catch((error: unknown) => {
        if (is_abort(error)) throw error;
        return new Map() as WordsByLine;
      });
      const catalogs = await Promise.all(pieces);
      const word_paths = [...(await words).values()].map((line) => line.path);
      const charted = catalogs.flatMap((c) => c.metrics.map((m) => m.path));
      this.paths = [...new Set([...charted, ...word_paths])];
      this.defaults = [...new Set(catalogs.flatMap((c) => c.defaults))];
      this.axes = [...new Set(catalogs.flatMap((c) => c.axes))];
      this.take_axis(this.axes);
      this.metrics_key = "";
      this.rebuild();
    } catch (error) {
      if (!is_abort(error))
        this.status.textContent = `Fields could not be read: ${error_text(error)}`;
    }
  }

  private choices_changed(): void {
    if (this.open()) this.rebuild();
  }

  // The charts' axis was changed: the statistics are read again on it.
  private axis_changed(): void {
    if (this.axes === null || !this.take_axis(this.axes)) return;
    if (this.open()) {
      this.rebuild();
      this.read_stats();
    }
  }

  // Takes the axis the URL names among `axes`; the statistics held are of the old one, so they
  // go. Whether the axis changed.
  private take_axis(axes: string[]): boolean {
    const axis = chosen_axis(axes);
    if (axis === this.axis) return false;
    this.axis = axis;
    this.range.set_axis(axis);
    this.stats = new Map();
    return true;
  }

  // Statistics of another axis or range: those held are of the old one, so they go at once.
  private read_stats_anew(): void {
    this.stats = new Map();
    this.rebuild_rows();
    this.read_stats();
  }

  // Columns, rows and what is shown, after a change of the runs, their metadata or the choices.
  private rebuild(): void {
    if (this.catalog === null) return;
    const metrics = this.metrics();
    const metrics_key = JSON.stringify(metrics);
    this.columns = model.build_columns(
      model.config_names(this.configs),
      metrics,
      this.axis ?? "step",
    );
    if (metrics_key !== this.metrics_key) {
      this.metrics_key = metrics_key;
      this.editor.show(
        metrics,
        this.paths,
        run_table_choices(this.experiment_id)?.metrics !== undefined,
      );
      this.read_stats();
    }
    this.rebuild_rows();
  }

  private rebuild_rows(): void {
    const catalog = this.catalog;
    if (catalog === null) return;
    const sources_of = (id: string) => catalog.sources_of(id);
    this.rows = model.build_rows(
      this.runs,
      this.configs,
      sources_of,
      this.columns,
      this.stats,
      Date.now(),
    );
    this.refilter();
  }

  // Reads the statistics again, giving up a read still in progress (of another range, or the
  // last refresh's).
  private read_stats(): void {
    const paths = this.metrics().map((metric) => metric.path);
    const range = this.range.range();
    this.stats_abort.abort();
    // Not before the axis is known; not while the range typed is not one (its fields say why).
    if (this.runs.length === 0 || paths.length === 0 || this.axis === null || range === null) {
      this.status.textContent = "";
      return;
    }
    this.stats_abort = new AbortController();
    const signal = this.stats_abort.signal;
    this.status.textContent = "Reading statistics…";
    const fresh: RunStats = new Map();
    load_stats(
      this.runs.map((run) => run.id),
      paths,
      range,
      signal,
      (batch) => {
        add_batch(fresh, batch);
        for (const run of batch.keys()) this.stats.set(run, fresh.get(run)!);
        this.rebuild_rows();
      },
    )
      .then(() => {
        // Given up for a newer read, whose answer is the one to keep.
        if (signal.aborted) return;
        this.stats = fresh;
        this.status.textContent = "";
        this.element.dataset.statsReady = String(performance.now());
      })
      .catch((error) => {
        if (!is_abort(error)) this.status.textContent = error_text(error);
      });
  }

  private refilter(): void {
    const filter = parse_filter(this.filter.value, this.columns, this.rows);
    const shown = model.sort_rows(filter_rows(this.rows, filter), this.columns, this.sort);
    const notes = filter_notes(this.rows, filter, this.columns);
    this.filter_note.textContent = notes.join(" ");
    this.filter_note.classList.toggle("runs-filter-problem", filter.problems.length > 0);
    this.filter.setAttribute("aria-invalid", String(filter.problems.length > 0));
    const differing = model.differing_columns(this.rows, this.columns);
    const only = this.differing_box.checked;
    const indexes = this.columns
      .map((column, index) =>
        only && column.kind === "config" && !differing.has(column.id) ? -1 : index,
      )
      .filter((index) => index >= 0);
    const drawn = this.drawn_ids();
    // Labels too: the last-step column is named after the axis.
    const head_key = indexes
      .map((index) => `${this.columns[index].id}\t${this.columns[index].label}`)
      .join("\n");
    this.grid.show(
      {
        columns: indexes.map((index) => this.columns[index]),
        indexes,
        rows: shown,
        sort: this.sort,
        drawn,
        differing: only ? differing : new Set(),
        best: model.best_values(shown, this.columns),
      },
      head_key !== this.head_key,
    );
    this.head_key = head_key;
    const all = count(this.runs.length, "run", "runs");
    const listed = shown.length === this.runs.length ? all : `${grouped(shown.length)} of ${all}`;
    this.counts.textContent = `${listed}, ${grouped(drawn.size)} drawn`;
    this.shown = shown;
    this.shown_columns = indexes.map((index) => this.columns[index]);
    this.shown_indexes = indexes;
    this.redraw_scatter();
  }

  // The runs the charts draw as saved, with the ticks not yet saved.
  private drawn_ids(): Set<string> {
    const drawn = new Set(drawn_runs(this.experiment_id, this.runs).map((run) => run.id));
    for (const [run, on] of this.unsaved_draws) {
      if (on) drawn.add(run);
      else drawn.delete(run);
    }
    return drawn;
  }

  private export_csv(): void {
    const name = this.catalog?.experiment(this.experiment_id)?.name ?? this.experiment_id;
    download_csv(
      csv_file_name(name),
      table_csv(this.shown_columns, this.shown_indexes, this.shown),
    );
  }

  private redraw_scatter(): void {
    this.scatter.show(this.columns, this.shown, (run) => run_color(run));
  }

  // A first click puts the best first: a metric's best end (the lowest loss, the highest
  // accuracy), or the first of the other columns; the next click turns the order round.
  private sort_by(column: string): void {
    const same = this.sort?.column === column;
    const first = model.best_first(this.columns.find((c) => c.id === column));
    const other = first === "asc" ? "desc" : "asc";
    this.sort = { column, direction: same && this.sort?.direction === first ? other : first };
    this.refilter();
  }

  private draw(run_id: string, drawn: boolean): void {
    this.unsaved_draws.set(run_id, drawn);
    const saving = choose_drawn_run(
      this.experiment_id,
      this.runs.map((run) => run.id),
      run_id,
      drawn,
    );
    this.save(
      saving.finally(() => {
        if (this.unsaved_draws.get(run_id) === drawn) this.unsaved_draws.delete(run_id);
      }),
    );
    this.refilter();
  }

  private save(saving: Promise<unknown>): void {
    saving.catch((error) => (this.status.textContent = `Not saved: ${error_text(error)}`));
  }
}
