// Charts of an experiment's or a run's numeric fields: one chart per field of the chart catalog,
// one line per run and source, against the axis the user picks; followed live.
import type { Run, Source } from "../../api/experiments";
import type { ChartPresentation } from "../../api/ui";
import { some_run_may_grow } from "../../app/metadata";
import { palette, source_color } from "../../app/run_colors";
import { h, next_task, replace } from "../../dom";
import { announce_axis, axis_label, default_axis } from "./axis";
import { Chart, type ChartContext } from "./chart";
import { group_order, load_catalog, type FieldList } from "./catalog";
import { error_box, message_of } from "./errors";
import { is_time_axis, line_key, SparseLines } from "./lines";
import { Live } from "./live";
import { no_match_note, truncation_note } from "./notes";
import { filter_text, matches, search_text, write_filter } from "./filter";
import { default_columns, read_series, type ReadPlan } from "./reads";
import { read_words, type WordsByLine } from "./words";
import { PageRange, type Range } from "./x_range";
import "./controls.css";
import "./charts.css";

// A workspace panel's chart: made in the panel's element, drawn as the panel asks.
export interface PanelSlot {
  path: string;
  // Further fields drawn on the same chart.
  paths?: string[];
  element: HTMLElement;
  presentation?: ChartPresentation;
}

// `sources` are those of the scope's runs, every state included. With `panels`, the charts are
// those panels' (a workspace set) instead of one per catalog field, and `body`, the element
// that holds the panels, stands where the catalog's groups would.
export type ChartScope = (
  | { kind: "experiment"; experiment_id: string; runs: Run[]; sources: Source[] }
  | { kind: "run"; run: Run; sources: Source[] }
) & { panels?: PanelSlot[]; body?: HTMLElement };

// Up to this many fields every chart is made at once; past it, a chart is made when it scrolls
// near the screen, so thousands of fields cost a placeholder each.
const eager_chart_limit = 24;
// How far outside the screen a placeholder starts its chart (px).
const lazy_margin_px = 400;
const smoothing_steps = 100;
// The main thread's time the charts take in one task before they let the page answer its reader.
const draw_slice_ms = 20;

interface Choices {
  axis: string | null;
  log: boolean;
  // The y scale fits the bulk of the values (`scale=bulk`); neither this nor `log`: linear.
  bulk: boolean;
  smoothing: number;
}

// Mounts the charts into `host`; the returned function stops them (timers, requests, listeners).
export function mount_charts(host: HTMLElement, scope: ChartScope): () => void {
  const view = new ChartsView(host, scope);
  void view.start();
  return () => view.stop();
}

class ChartsView {
  private readonly abort = new AbortController();
  private readonly runs: Run[];
  // The runs' names by id: a chart of a thousand lines names each of them.
  private readonly run_names: Map<string, string>;
  private readonly choices: Choices = read_choices();
  private fields: FieldList | null = null;
  private readonly charts = new Map<string, Chart>();
  private readonly slots = new Map<string, HTMLElement>();
  private readonly root = h("div", {
    class: "charts",
    "data-testid": "charts",
    "data-redraw-ms": "",
  });
  private readonly toolbar = h("div", { class: "charts-toolbar" });
  private readonly status = h("div", { class: "charts-status" });
  private readonly live_status = h("div", { class: "charts-live-status" });
  // Fields the index left out, and a filter that keeps no chart.
  private readonly index_note = h("div", {});
  private readonly filter_note = h("div", {});
  private readonly list = h("div", { class: "charts-list" });
  private readonly fold_title = h("summary", {}, "Unchanging within each run");
  // Fields unchanging within every run, after the metrics and closed: open, they chart as any.
  private readonly fold = h(
    "details",
    { class: "charts-group charts-fold", "data-testid": "charts-unchanging" },
    this.fold_title,
    h("div", { class: "charts-grid" }),
  );
  private readonly filter = h("input", {
    type: "search",
    class: "charts-filter view-control",
    placeholder: "Filter fields",
    "data-testid": "chart-filter",
  });
  private readonly lazy = new IntersectionObserver((entries) => this.on_visible(entries), {
    rootMargin: `${lazy_margin_px}px`,
  });
  // Which charts are on screen: only those redraw at once on a live update.
  private readonly sight = new IntersectionObserver((entries) => this.on_sight(entries));
  private readonly theme = new MutationObserver(() => this.rebuild());
  private live: Live | null = null;
  private readonly colors = new Map<string, string>();
  // Lines seen recording their field now and then: read among the observations holding it.
  private readonly sparse = new SparseLines();
  // The x range every chart shows; unzoomed, the range of every chart's lines together.
  private readonly range = new PageRange(
    () => this.whole_range(),
    // A range of steps holds whole steps: said and read as such.
    (range) =>
      is_time_axis(this.choices.axis ?? "")
        ? range
        : { min: Math.floor(range.min), max: Math.ceil(range.max) },
  );
  private readonly zoom_buttons = {
    in: zoom_button("Zoom in", "chart-zoom-in"),
    out: zoom_button("Zoom out", "chart-zoom-out"),
    reset: zoom_button("Reset zoom", "chart-zoom-reset"),
  };

  constructor(
    host: HTMLElement,
    private readonly scope: ChartScope,
  ) {
    this.runs = scope.kind === "experiment" ? scope.runs : [scope.run];
    this.run_names = new Map(this.runs.map((run) => [run.id, run.name]));
    replace(
      host,
      h(
        "div",
        { class: "charts-view" },
        this.toolbar,
        this.status,
        this.index_note,
        this.live_status,
        this.filter_note,
        this.root,
      ),
    );
    this.root.appendChild(this.list);
    if (scope.body) this.list.appendChild(scope.body);
    else this.list.appendChild(this.fold);
    this.wire_zoom();
    this.filter.value = filter_text();
    this.filter.addEventListener("input", () => {
      write_filter(this.filter.value);
      this.apply_filter();
    });
    this.theme.observe(document.documentElement, {
      attributes: true,
      attributeFilter: ["data-theme"],
    });
  }

  async start(): Promise<void> {
    replace(this.status, h("p", { class: "charts-note" }, "Loading charts…"));
    if (this.runs.length === 0) return this.note("No runs yet.");
    try {
      this.fields = await load_catalog(
        this.runs.map((run) => run.id),
        this.abort.signal,
      );
    } catch (error) {
      if (!this.abort.signal.aborted) this.fail(error);
      return;
    }
    const axes = this.fields.axes;
    if (!this.choices.axis || !axes.includes(this.choices.axis))
      this.choices.axis = default_axis(axes);
    this.build_toolbar(axes);
    replace(this.status);
    if (this.scope.panels) this.add_panels(this.scope.panels);
    else this.add_slots(this.fields.paths());
    if (this.fields.size() === 0 && !this.scope.panels)
      this.note("No charted fields yet: numbers in the captured states appear here.");
    if (!this.scope.panels) void this.add_word_fields();
    void this.show_truncation(this.fields);
    this.live = new Live({
      run_ids: this.runs.map((run) => run.id),
      growing: () => this.growing(),
      fields: () => this.fields!,
      set_fields: (fields) => this.on_fields(fields),
      charts: () => [...this.charts.values()].filter((chart) => chart.has_lines),
      plan: () => this.plan(),
      sparse: this.sparse,
      columns: () => this.columns([...this.charts.values()]),
      reload: (chart) => void this.load([chart]),
      read_words: (run_ids, charts) => this.read_words(run_ids, charts),
      show_error: (error) =>
        replace(this.live_status, ...(error === null ? [] : [error_box(error)])),
      root: this.root,
      signal: this.abort.signal,
    });
    this.live.start();
  }

  // Whether some run may still record, by the latest metadata the page read.
  private growing(): boolean {
    return some_run_may_grow(this.runs, this.scope.sources);
  }

  stop(): void {
    this.abort.abort();
    this.live?.stop();
    this.lazy.disconnect();
    this.sight.disconnect();
    this.theme.disconnect();
    for (const chart of this.charts.values()) chart.destroy();
    this.charts.clear();
  }

  // Says which runs' index left fields out, and what to do; nothing while none did.
  private async show_truncation(fields: FieldList): Promise<void> {
    if (!fields.truncated) return void replace(this.index_note);
    if (this.index_note.firstChild) return;
    try {
      const note = await truncation_note(fields, this.runs, this.abort.signal);
      replace(this.index_note, ...(note ? [note] : []));
    } catch {
      // The note is a courtesy: the charts still show what the index holds.
    }
    this.apply_filter();
  }

  private note(text: string): void {
    replace(this.status, h("p", { class: "charts-note" }, text));
  }

  private fail(error: unknown): void {
    replace(this.status, error_box(error));
  }

  private build_toolbar(axes: string[]): void {
    const axis = h(
      "select",
      { class: "view-control", "data-testid": "axis-select", "aria-label": "x axis" },
      ...axes.map((name) =>
        h("option", { value: name, selected: name === this.choices.axis }, axis_label(name)),
      ),
    );
    axis.addEventListener("change", () => this.choose({ axis: axis.value }));
    const scale = h(
      "select",
      { class: "view-control", "data-testid": "scale-select", "aria-label": "y scale" },
      h("option", { value: "linear", selected: !this.choices.log && !this.choices.bulk }, "linear"),
      h("option", { value: "log", selected: this.choices.log }, "log"),
      h("option", { value: "bulk", selected: this.choices.bulk }, "1st–99th percentile"),
    );
    scale.addEventListener("change", () =>
      this.choose({ log: scale.value === "log", bulk: scale.value === "bulk" }),
    );
    const smoothing = h("input", {
      type: "range",
      min: 0,
      max: smoothing_steps - 1,
      step: 1,
      value: Math.round(this.choices.smoothing * smoothing_steps),
      "data-testid": "smoothing",
      "aria-label": "smoothing",
    });
    const shown = h("span", { class: "charts-smoothing-value" }, this.choices.smoothing.toFixed(2));
    smoothing.addEventListener("input", () => {
      const weight = Number(smoothing.value) / smoothing_steps;
      shown.textContent = weight.toFixed(2);
      this.choose({ smoothing: weight });
    });
    replace(
      this.toolbar,
      h("label", {}, "x ", axis),
      h("label", {}, "y ", scale),
      h("label", { class: "charts-smoothing" }, "smoothing ", smoothing, shown),
      h(
        "div",
        { class: "charts-zoom", role: "group", "aria-label": "Zoom of every chart" },
        this.zoom_buttons.in,
        this.zoom_buttons.out,
        this.zoom_buttons.reset,
      ),
      this.filter,
    );
  }

  // The zoom buttons act on the page's range, around its middle; those that would change nothing
  // are disabled.
  private wire_zoom(): void {
    const { in: zoom_in, out, reset } = this.zoom_buttons;
    zoom_in.addEventListener("click", () => this.range.zoom_in());
    out.addEventListener("click", () => this.range.zoom_out());
    reset.addEventListener("click", () => this.range.reset());
    const follow = (range: Range | null) => {
      out.disabled = range === null;
      reset.disabled = range === null;
    };
    follow(null);
    this.range.listen(follow);
  }

  private whole_range(): Range | null {
    let whole: Range | null = null;
    for (const chart of this.charts.values()) {
      const range = chart.full_range();
      if (range === null) continue;
      whole =
        whole === null
          ? range
          : { min: Math.min(whole.min, range.min), max: Math.max(whole.max, range.max) };
    }
    return whole;
  }

  // A new axis, scale or smoothing: kept in the URL (a reload shows the same), and the charts
  // drawn again; a new axis reads every line again.
  private choose(change: Partial<Choices>): void {
    const axis_changed = change.axis !== undefined && change.axis !== this.choices.axis;
    Object.assign(this.choices, change);
    write_choices(this.choices);
    if (axis_changed) {
      announce_axis();
      // A range of the old axis means nothing on the new one.
      this.range.reset();
      for (const chart of this.charts.values()) chart.clear();
      void this.load([...this.charts.values()]);
    } else if (change.smoothing !== undefined) {
      for (const chart of this.charts.values()) chart.restyle();
    } else this.rebuild();
  }

  private rebuild(): void {
    for (const chart of this.charts.values()) {
      chart.reset_plot();
      if (chart.has_lines) chart.draw();
    }
  }

  private add_slots(paths: string[]): void {
    const eager = this.fields!.size() <= eager_chart_limit;
    let group: HTMLElement | null = null;
    let group_name: string | null = null;
    for (const path of paths) {
      if (this.slots.has(path)) continue;
      const group_of_path = this.fields!.group_of(path);
      if (group_of_path !== group_name) {
        group_name = group_of_path;
        group = this.group_element(group_of_path);
      }
      const slot = h("div", { class: "chart-slot", "data-field": path });
      slot.dataset.search = search_text(this.fields!, path);
      this.slots.set(path, slot);
      group!.querySelector(".charts-grid")!.appendChild(slot);
      if (eager) this.make_chart(path);
      else this.lazy.observe(slot);
    }
    this.apply_filter();
    if (!eager) return;
    // The first chart is read alone, its reads first in turn: a read of one field scans as many
    // snapshots as one of all, but costs the daemon about a third of it, so the top of the page
    // draws well before the rest (which takes a fourth longer in all).
    const unread = [...this.charts.values()].filter((chart) => !chart.has_lines);
    void this.load(unread.slice(0, 1));
    void this.load(unread.slice(1));
  }

  // The panels' charts, each in its panel, keyed by their place: one path may have several
  // panels, drawn in different ways.
  private add_panels(panels: PanelSlot[]): void {
    const made: Chart[] = [];
    panels.forEach((panel, index) => {
      const key = `panel ${index}`;
      panel.element.dataset.search = panel.path.toLowerCase();
      this.slots.set(key, panel.element);
      made.push(this.make_chart(panel.path, panel.presentation, key, panel.paths));
    });
    void this.load(made);
  }

  // The section of a group, made in the catalog's group order when it is new.
  private group_element(name: string): HTMLElement {
    const existing = this.list.querySelector<HTMLElement>(
      `section[data-group="${CSS.escape(name)}"]`,
    );
    if (existing) return existing;
    const section = h(
      "section",
      { class: "charts-group", "data-group": name },
      h("h2", {}, name),
      h("div", { class: "charts-grid" }),
    );
    const rank = group_rank(name);
    const after = [...this.list.querySelectorAll<HTMLElement>("section.charts-group")].find(
      (other) => group_rank(other.dataset.group!) > rank,
    );
    this.list.insertBefore(section, after ?? (this.fold.isConnected ? this.fold : null));
    return section;
  }

  private on_visible(entries: IntersectionObserverEntry[]): void {
    const made: Chart[] = [];
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      const path = (entry.target as HTMLElement).dataset.field!;
      this.lazy.unobserve(entry.target);
      if (!this.charts.has(path)) made.push(this.make_chart(path));
    }
    if (made.length > 0) void this.load(made);
  }

  private on_sight(entries: IntersectionObserverEntry[]): void {
    for (const entry of entries) {
      this.charts.get((entry.target as HTMLElement).dataset.key!)?.set_seen(entry.isIntersecting);
    }
  }

  // The chart of `path` in the slot `key` (the path itself for a catalog chart).
  private make_chart(
    path: string,
    presentation?: ChartPresentation,
    key = path,
    further_paths: string[] = [],
  ): Chart {
    const chart = new Chart(
      path,
      this.context(),
      this.fields!.metric(path) ? this.fields!.title(path) : path,
      presentation,
      further_paths,
    );
    chart.root.dataset.key = key;
    this.charts.set(key, chart);
    replace(this.slots.get(key)!, chart.root);
    this.sight.observe(chart.root);
    return chart;
  }

  // The widest plot's width among `charts`: the columns their reads keep every extreme over.
  private columns(charts: Chart[]): number {
    let widest = 0;
    for (const chart of charts) widest = Math.max(widest, chart.columns());
    return widest > 0 ? widest : default_columns;
  }

  // Reads the charts' lines whole (one read for as many fields as the limits allow), every
  // extreme kept over the plots' columns, and beside them the words of their lines (one read
  // for the batch), and draws them.
  private async load(charts: Chart[]): Promise<void> {
    if (charts.length === 0) return;
    const run_ids = this.runs.map((run) => run.id);
    const axis = this.choices.axis;
    const signal = this.abort.signal;
    try {
      const paths = [...new Set(charts.flatMap((chart) => chart.paths))];
      const plan = this.plan();
      const columns = this.columns(charts);
      const [results, words] = await Promise.all([
        read_series(plan, run_ids, paths, {}, { columns }, signal),
        this.words_of(run_ids, paths),
      ]);
      // The charts' lines, plots and drawings in slices of the page's main thread: small charts
      // several to a task, a chart of many lines a step a task (its lines, its plot, its
      // drawing, each long), so the page answers its reader between them without waiting a task
      // per small step. Unless another axis was chosen meanwhile (its own read draws the charts)
      // or the view stopped.
      let slice_start = performance.now();
      const goes_on = async () => {
        if (performance.now() - slice_start >= draw_slice_ms) {
          await next_task();
          slice_start = performance.now();
        }
        return this.choices.axis === axis && !signal.aborted;
      };
      for (const chart of charts) {
        if (!(await goes_on())) return;
        chart.set_lines(results);
        chart.set_words(words);
        if (!(await goes_on())) return;
        if (chart.prepare() && !(await goes_on())) return;
        this.draw_in_place(chart);
      }
    } catch (error) {
      if (signal.aborted) return;
      for (const chart of charts) chart.show_error(message_of(error));
    }
  }

  // The words of the lines of `paths` (their counts, where they turned NaN or infinite): a
  // courtesy beside the numbers, so a failed read leaves the lines drawn, unmarked.
  private async words_of(run_ids: string[], paths: string[]): Promise<WordsByLine> {
    try {
      return await read_words(run_ids, paths, false, this.abort.signal);
    } catch (error) {
      if (this.abort.signal.aborted) throw error;
      return new Map();
    }
  }

  // A live interval's words of the charts' lines for the runs that changed: the charts whose
  // lines they are draw again (a line marked where it turned within the interval).
  private async read_words(run_ids: string[], charts: Chart[]): Promise<void> {
    const paths = [...new Set(charts.flatMap((chart) => chart.paths))];
    const words = await this.words_of(run_ids, paths);
    for (const chart of charts) if (chart.set_words(words)) chart.draw_if_seen();
  }

  // Fields whose every record is a word (a validation loss NaN from its first record): the
  // catalog lists fields with numbers only, so they are found among the lines that recorded a
  // word, and charted after the catalog's.
  private async add_word_fields(): Promise<void> {
    let words: WordsByLine;
    try {
      words = await read_words(
        this.runs.map((run) => run.id),
        "every",
        true,
        this.abort.signal,
      );
    } catch {
      return;
    }
    const fresh = [...new Set([...words.values()].map((line) => line.path))].filter(
      (path) => !this.slots.has(path) && this.fields?.metric(path) === undefined,
    );
    if (fresh.length === 0) return;
    replace(this.status);
    this.add_slots(fresh);
  }

  // Draws a chart read whole, in the fold when its field is unchanging within every run, else
  // among the metrics of its group (a workspace's panels stay where they are).
  private draw_in_place(chart: Chart): void {
    chart.draw();
    const slot = this.slots.get(chart.path);
    const metric = this.fields?.metric(chart.path);
    if (this.scope.panels || !slot || !metric || slot !== chart.root.parentElement) return;
    const grid = chart.unchanging()
      ? this.fold.querySelector(".charts-grid")!
      : this.group_element(this.fields!.group_of(chart.path)).querySelector(".charts-grid")!;
    if (slot.parentElement === grid) return;
    grid.appendChild(slot);
    const folded = this.fold.querySelectorAll(".chart-slot").length;
    this.fold_title.textContent = `Unchanging within each run (${folded})`;
    this.apply_filter();
  }

  private plan(): ReadPlan {
    return {
      axis: this.choices.axis!,
      fields: this.fields!.field_runs(),
      snapshots_of: this.fields!.snapshot_counts(),
    };
  }

  private context(): ChartContext {
    const choices = this.choices;
    const view = this;
    return {
      get axis() {
        return choices.axis!;
      },
      get log() {
        return choices.log;
      },
      get bulk() {
        return choices.bulk;
      },
      get smoothing() {
        return choices.smoothing;
      },
      label_of: (run_id, source_id) => this.label_of(run_id, source_id),
      color_of: (run_id, source_id) => this.color_of(run_id, source_id),
      sparse: this.sparse,
      range: this.range,
      read: (paths, from, to, columns, signal) =>
        read_series(
          view.plan(),
          view.runs.map((run) => run.id),
          paths,
          { from, to },
          { columns },
          signal,
        ),
    };
  }

  private label_of(run_id: string, source_id: string): string {
    const source = this.fields?.source_label(source_id) ?? source_id;
    if (this.scope.kind === "run") return source;
    const run = this.run_names.get(run_id) ?? run_id;
    return this.fields?.single_source(run_id) ? run : `${run} · ${source}`;
  }

  // A colour per line, the same on every chart: the run's own colour for its first source (as the
  // sidebar shows it), the palette's next ones for its others, in the order the scope lists them;
  // a line not known yet takes the next free colour.
  private color_of(run_id: string, source_id: string): string {
    const key = line_key(run_id, source_id);
    let color = this.colors.get(key);
    if (color === undefined) {
      if (this.colors.size === 0) this.assign_colors();
      color = this.colors.get(key) ?? palette[this.colors.size % palette.length];
      this.colors.set(key, color);
    }
    return color;
  }

  private assign_colors(): void {
    const sources_of = new Map<string, Source[]>();
    for (const source of this.scope.sources) {
      const sources = sources_of.get(source.run_id);
      if (sources) sources.push(source);
      else sources_of.set(source.run_id, [source]);
    }
    for (const run of this.runs) {
      (sources_of.get(run.id) ?? []).forEach((source, nth) =>
        this.colors.set(line_key(run.id, source.id), source_color(run, nth)),
      );
    }
  }

  // New fields seen by the live reads get their charts.
  private on_fields(fields: FieldList): void {
    this.fields = fields;
    void this.show_truncation(fields);
    const fresh = fields.paths().filter((path) => !this.slots.has(path));
    if (fresh.length > 0 && !this.scope.panels) {
      replace(this.status);
      this.add_slots(fresh);
    }
  }

  // Hides the charts whose field's name or path does not hold the filter's text.
  private apply_filter(): void {
    const text = this.filter.value.trim().toLowerCase();
    for (const slot of this.slots.values()) slot.hidden = !matches(slot.dataset.search!, text);
    for (const section of this.root.querySelectorAll<HTMLElement>(".charts-group")) {
      section.hidden = section.querySelector(".chart-slot:not([hidden])") === null;
    }
    const kept = [...this.slots.values()].some((slot) => !slot.hidden);
    if (text === "" || kept || this.slots.size === 0) replace(this.filter_note);
    else replace(this.filter_note, no_match_note(this.filter.value.trim(), this.fields!.truncated));
  }
}

function group_rank(name: string): number {
  const rank = group_order.indexOf(name);
  return rank < 0 ? group_order.length : rank;
}

function read_choices(): Choices {
  const params = new URLSearchParams(location.search);
  const smoothing = Number(params.get("smooth") ?? "0");
  return {
    axis: params.get("axis"),
    log: params.get("scale") === "log",
    bulk: params.get("scale") === "bulk",
    smoothing: Number.isFinite(smoothing) && smoothing > 0 && smoothing < 1 ? smoothing : 0,
  };
}

function write_choices(choices: Choices): void {
  const params = new URLSearchParams(location.search);
  if (choices.axis) params.set("axis", choices.axis);
  params.set("scale", choices.log ? "log" : choices.bulk ? "bulk" : "linear");
  if (choices.smoothing > 0) params.set("smooth", choices.smoothing.toFixed(2));
  else params.delete("smooth");
  history.replaceState(
    history.state,
    "",
    `${location.pathname}?${params.toString()}${location.hash}`,
  );
}

// A zoom button of the toolbar, one click for what a drag or a key does.
function zoom_button(name: string, testid: string): HTMLButtonElement {
  return h("button", { type: "button", class: "view-control charts-zoom-button", "data-testid": testid }, name);
}
