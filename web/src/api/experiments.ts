// Projects, experiments, runs and sources (docs/api.md, "Projects, experiments, runs and sources"):
// the records as the daemon writes them, and the reads the UI makes of them.
import { request, type RequestOptions } from "./http";

export interface Project {
  id: string;
  name: string;
  created_at_ns: number;
}

export interface Experiment {
  id: string;
  project_id: string;
  name: string;
  created_at_ns: number;
}

export type RunStatus = "created" | "running" | "finished" | "failed" | "cancelled";

export interface Run {
  id: string;
  experiment_id: string;
  name: string;
  // One of RunStatus; kept as text so a status added later still shows.
  status: string;
  // The configuration as compact JSON text with sorted keys, null without one.
  config_json: string | null;
  created_at_ns: number;
  updated_at_ns: number;
}

export type SourceState = "discovered" | "active" | "stale" | "draining" | "ended" | "lost";

export interface Source {
  id: string;
  run_id: string;
  attempt_id: string;
  role: string;
  endpoint: string;
  node_id: string | null;
  rank: number | null;
  // One of SourceState, as text for the same reason as Run.status.
  state: string;
  source_session_id: string | null;
  last_success_at_ns: number | null;
  // Why the last scrape failed; cleared by the next success.
  last_error: string | null;
  scrape_interval_ms: number;
  timeout_ms: number;
  // The identity the source last reported, as it sent it.
  descriptor: unknown;
}

const base = "/api/experiments";

// `path` with the one query parameter when it is given.
function filtered(path: string, name: string, value: string | undefined): string {
  return value === undefined ? path : `${path}?${name}=${encodeURIComponent(value)}`;
}

export async function list_projects(options?: RequestOptions): Promise<Project[]> {
  const answer = await request<{ projects: Project[] }>("GET", `${base}/projects`, undefined, {
    ...options,
    conditional: true,
  });
  return answer.projects;
}

export async function list_experiments(
  project_id?: string,
  options?: RequestOptions,
): Promise<Experiment[]> {
  const path = filtered(`${base}/experiments`, "project_id", project_id);
  const answer = await request<{ experiments: Experiment[] }>("GET", path, undefined, {
    ...options,
    conditional: true,
  });
  return answer.experiments;
}

export async function list_runs(experiment_id?: string, options?: RequestOptions): Promise<Run[]> {
  const path = filtered(`${base}/runs`, "experiment_id", experiment_id);
  const answer = await request<{ runs: Run[] }>("GET", path, undefined, {
    ...options,
    conditional: true,
  });
  return answer.runs;
}

export async function list_sources(run_id?: string, options?: RequestOptions): Promise<Source[]> {
  const path = filtered(`${base}/sources`, "run_id", run_id);
  const answer = await request<{ sources: Source[] }>("GET", path, undefined, {
    ...options,
    conditional: true,
  });
  return answer.sources;
}

// The sources of one experiment's runs, so that a page of it need not read the whole daemon's.
export async function list_experiment_sources(
  experiment_id: string,
  options?: RequestOptions,
): Promise<Source[]> {
  const path = filtered(`${base}/sources`, "experiment_id", experiment_id);
  const answer = await request<{ sources: Source[] }>("GET", path, undefined, {
    ...options,
    conditional: true,
  });
  return answer.sources;
}
