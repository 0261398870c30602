// Projects, experiments, runs and sources as the sidebar and the pages show them: read together
// and read again every few seconds, so run status and source states follow the daemon. This is
// the one copy the UI holds; every page and the sidebar look records up here.
import {
  list_experiments,
  list_projects,
  list_runs,
  list_sources,
  type Experiment,
  type Project,
  type Run,
  type Source,
} from "../api/experiments";
import { is_abort } from "../api/http";

// How often the lists are read again: a source's state and a run's status show this late at most.
export const metadata_refresh_ms = 5000;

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

  // One read of the four lists; a read already under way is shared rather than doubled.
  refresh(): Promise<void> {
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
      const [projects, experiments, runs, sources] = await Promise.all([
        list_projects(),
        list_experiments(),
        list_runs(),
        list_sources(),
      ]);
      this.publish({ catalog: new Catalog(projects, experiments, runs, sources), error: null });
    } catch (error) {
      if (is_abort(error)) return;
      const failure = error instanceof Error ? error : new Error(String(error));
      this.publish({ catalog: this.snapshot.catalog, error: failure });
    }
  }

  private publish(snapshot: MetadataSnapshot): void {
    this.snapshot = snapshot;
    for (const listener of this.listeners) listener(snapshot);
  }
}

export const metadata = new MetadataStore();
