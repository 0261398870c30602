// Projects, experiments, runs and sources (docs/api.md, "Projects, experiments, runs and sources").
// The records as the daemon writes them; the rest of this module is built by the app work.

export interface Run {
  id: string;
  experiment_id: string;
  name: string;
  status: string;
}
