// Projects, experiments, runs and sources as the sidebar and the pages show them: read together
// and read again every few seconds, so run status and source states follow the daemon. This is
// the one copy the UI holds; every page and the sidebar look records up here. The runs and sources
// of the experiment a page shows are read every few seconds; the whole daemon's lists, which may
// hold thousands of runs, once a minute. Every read is conditional: an unchanged list costs a 304.
import {
  list_experiments,
  list_projects,
  list_runs,
  list_experiment_sources,
  list_sources,
  type Experiment,
  type Project,
  type Run,
  type Source,
} from "../api/experiments";
import { is_abort } from "../api/http";
import { may_grow } from "./contact";

// How often the lists are read again: a source's state and a run's status show this late at most.
export const metadata_refresh_ms = 5000;
// How often the whole daemon's lists are read while a page shows one experiment: the sidebar's
// other experiments show a new run or another source state this late at most.
export const whole_refresh_ms = 60000;

// What a page shows, for which runs and sources to read often: an experiment, or a run (whose
// experiment is then read), or neither (the whole daemon's lists are read every time).
export interface MetadataFocus {
  experiment_id?: string;
  run_id?: string;
}

interface Lists {
  projects: Project[];
  experiments: Experiment[];
  runs: Run[];
  sources: Source[];
}

export class Catalog {
  readonly projects: Project[];
  readonly experiments: Experiment[];
  // Newest first, as the daemon lists them.
  readonly runs: Run[];
  readonly sources: Source[];
  private readonly project_by_id = new Map<string, Project>();
  private readonly experiment_by_id = new Map<string, Experiment>();
  private readonly run_by_id = new Map<string, Run>();
  private readonly experiments_by_project = new Map<string, Experiment[]>();
  private readonly runs_by_experiment = new Map<string, Run[]>();
  private readonly sources_by_run = new Map<string, Source[]>();
  // Each run's place among its experiment's runs (0 the newest).
  private readonly place_by_run = new Map<string, number>();

  constructor(projects: Project[], experiments: Experiment[], runs: Run[], sources: Source[]) {
    this.projects = projects;
    this.experiments = experiments;
    this.runs = runs;
    this.sources = sources;
    for (const project of projects) this.project_by_id.set(project.id, project);
    for (const experiment of experiments) {
      this.experiment_by_id.set(experiment.id, experiment);
      group(this.experiments_by_project, experiment.project_id, experiment);
    }
    for (const run of runs) {
      this.run_by_id.set(run.id, run);
      this.place_by_run.set(run.id, this.runs_of(run.experiment_id).length);
      group(this.runs_by_experiment, run.experiment_id, run);
    }
    for (const source of sources) group(this.sources_by_run, source.run_id, source);
  }

  project(id: string): Project | undefined {
    return this.project_by_id.get(id);
  }

  experiment(id: string): Experiment | undefined {
    return this.experiment_by_id.get(id);
  }

  run(id: string): Run | undefined {
    return this.run_by_id.get(id);
  }

  experiments_of(project_id: string): Experiment[] {
    return this.experiments_by_project.get(project_id) ?? [];
  }

  runs_of(experiment_id: string): Run[] {
    return this.runs_by_experiment.get(experiment_id) ?? [];
  }

  // The run's place among its experiment's runs, newest first; null for a run not listed.
  place_of(run_id: string): number | null {
    return this.place_by_run.get(run_id) ?? null;
  }

  sources_of(run_id: string): Source[] {
    return this.sources_by_run.get(run_id) ?? [];
  }

  // The sources of several runs, in the order of the runs.
  sources_of_runs(runs: Run[]): Source[] {
    return runs.flatMap((run) => this.sources_of(run.id));
  }
}

function group<T>(map: Map<string, T[]>, key: string, value: T): void {
  const list = map.get(key);
  if (list === undefined) map.set(key, [value]);
  else list.push(value);
}

// What a reader of the store sees: the last lists read (null before the first) and the error of
// the last read when it failed (the lists then stay as they were).
export interface MetadataSnapshot {
  catalog: Catalog | null;
  error: Error | null;
}

type Listener = (snapshot: MetadataSnapshot) => void;

export class MetadataStore {
  private snapshot: MetadataSnapshot = { catalog: null, error: null };
  private readonly listeners = new Set<Listener>();
  private timer: number | undefined;
  private loading: Promise<void> | null = null;
  private focus: MetadataFocus = {};
  // The whole daemon's lists as last read, and when (performance.now()); the catalog is these
  // with the focused experiment's runs and sources as read since.
  private whole: Lists | null = null;
  private whole_read_ms = 0;

  current(): MetadataSnapshot {
    return this.snapshot;
  }

  // Calls `listener` now and after every read; the returned function stops that.
  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    listener(this.snapshot);
    return () => this.listeners.delete(listener);
  }

  // Reads now, then every metadata_refresh_ms while the page is visible.
  start(): void {
    void this.refresh();
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") void this.refresh();
    });
  }

  // The page shown; the next reads follow it.
  focus_on(focus: MetadataFocus): void {
    this.focus = focus;
  }

  // One read of the lists; a read already under way is shared rather than doubled. `whole`
  // reads the whole daemon's lists whenever they were read last (after an outage, say).
  refresh(whole = false): Promise<void> {
    if (whole) this.whole = null;
    if (this.loading !== null) return this.loading;
    window.clearTimeout(this.timer);
    this.loading = this.load().finally(() => {
      this.loading = null;
      this.timer = window.setTimeout(() => {
        if (document.visibilityState === "visible") void this.refresh();
      }, metadata_refresh_ms);
    });
    return this.loading;
  }

  private async load(): Promise<void> {
    try {
      let whole = this.whole;
      const focused = this.focused_experiment(whole);
      // An experiment the whole lists do not know yet (made since) comes with them.
      if (
        whole === null ||
        focused === null ||
        !knows(whole, focused) ||
        performance.now() - this.whole_read_ms >= whole_refresh_ms
      )
        whole = await this.read_whole();
      // The page's experiment is read in the same round as the whole lists, so that a page is
      // drawn with its experiment's lists and, once open, only asks whether they changed.
      const experiment_id = this.focused_experiment(whole);
      if (experiment_id === null || !knows(whole, experiment_id)) {
        this.publish({ catalog: catalog_of(whole), error: null });
        return;
      }
      const [runs, sources] = await Promise.all([
        list_runs(experiment_id),
        list_experiment_sources(experiment_id),
      ]);
      this.publish({ catalog: with_experiment(whole, experiment_id, runs, sources), error: null });
    } catch (error) {
      if (is_abort(error)) return;
      const failure = error instanceof Error ? error : new Error(String(error));
      // The whole lists read in this round still show when the experiment's failed.
      const whole = this.whole;
      const catalog = this.snapshot.catalog ?? (whole === null ? null : catalog_of(whole));
      this.publish({ catalog, error: failure });
    }
  }

  private async read_whole(): Promise<Lists> {
    const [projects, experiments, runs, sources] = await Promise.all([
      list_projects(),
      list_experiments(),
      list_runs(),
      list_sources(),
    ]);
    this.whole = { projects, experiments, runs, sources };
    this.whole_read_ms = performance.now();
    return this.whole;
  }

  // The experiment the page shows: its own, or its run's (by the lists read last).
  private focused_experiment(whole: Lists | null): string | null {
    if (this.focus.experiment_id !== undefined) return this.focus.experiment_id;
    const run_id = this.focus.run_id;
    if (run_id === undefined) return null;
    const run = this.snapshot.catalog?.run(run_id) ?? whole?.runs.find((run) => run.id === run_id);
    return run?.experiment_id ?? null;
  }

  private publish(snapshot: MetadataSnapshot): void {
    this.snapshot = snapshot;
    for (const listener of this.listeners) listener(snapshot);
  }
}

function catalog_of(lists: Lists): Catalog {
  return new Catalog(lists.projects, lists.experiments, lists.runs, lists.sources);
}

function knows(lists: Lists, experiment_id: string): boolean {
  return lists.experiments.some((experiment) => experiment.id === experiment_id);
}

// The whole lists with the runs and sources of one experiment replaced by those read since.
function with_experiment(
  whole: Lists,
  experiment_id: string,
  runs: Run[],
  sources: Source[],
): Catalog {
  const replaced = new Set(runs.map((run) => run.id));
  for (const run of whole.runs) if (run.experiment_id === experiment_id) replaced.add(run.id);
  const kept_runs = whole.runs.filter((run) => run.experiment_id !== experiment_id);
  // Newest first, as the daemon lists them (a stable sort keeps its order among equals).
  const merged_runs = [...kept_runs, ...runs].sort((a, b) => b.created_at_ns - a.created_at_ns);
  const kept_sources = whole.sources.filter((source) => !replaced.has(source.run_id));
  return new Catalog(whole.projects, whole.experiments, merged_runs, [...kept_sources, ...sources]);
}

export const metadata = new MetadataStore();

// Whether some of `runs` may still record, by the lists the page read last (before the first,
// by the runs and `sources` the page was drawn with): only then are their snapshots read again.
export function some_run_may_grow(runs: Run[], sources: Source[]): boolean {
  const catalog = metadata.current().catalog;
  return runs.some((run) =>
    may_grow(
      catalog?.run(run.id) ?? run,
      catalog?.sources_of(run.id) ?? sources.filter((source) => source.run_id === run.id),
    ),
  );
}
