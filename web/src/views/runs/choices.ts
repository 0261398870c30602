// This browser's runs table of an experiment, as its preferences keep it (`run_tables`): the
// metrics and statistics shown, and the runs the experiment's charts draw. The daemon's document
// is the one copy; every change is saved at once.
import type { Run } from "../../api/experiments";
import type { BrowserPreferences, RunTableMetric, RunTablePreference } from "../../api/ui";
import { preferences } from "../../app/preferences";

// The daemon keeps at most this many tables per browser and runs per table.
const tables_max = 100;
export const drawn_runs_max = 1000;

export function run_table_choices(experiment_id: string): RunTablePreference | undefined {
  return preferences.current()?.run_tables?.find((table) => table.experiment_id === experiment_id);
}

// The runs of `runs` the charts draw: all of them unless this browser picked some.
export function drawn_runs(experiment_id: string, runs: Run[]): Run[] {
  const picked = run_table_choices(experiment_id)?.drawn_runs;
  if (picked === undefined) return runs;
  const kept = new Set(picked);
  return runs.filter((run) => kept.has(run.id));
}

// Saves which runs are drawn; null draws every run, new ones included.
export function choose_drawn_runs(experiment_id: string, run_ids: string[] | null) {
  return change_table(experiment_id, (table) => {
    const next = { ...table };
    if (run_ids === null) delete next.drawn_runs;
    else next.drawn_runs = run_ids;
    return next;
  });
}

// Saves one run drawn or not, on the choices as they are when the save is made: ticks clicked
// one after another before the first is saved each keep theirs.
export function choose_drawn_run(
  experiment_id: string,
  run_ids: string[],
  run_id: string,
  drawn: boolean,
) {
  return change_table(experiment_id, (table) => {
    const now = new Set(table.drawn_runs ?? run_ids);
    if (drawn) now.add(run_id);
    else now.delete(run_id);
    const next = { ...table };
    if (run_ids.every((id) => now.has(id))) delete next.drawn_runs;
    else next.drawn_runs = run_ids.filter((id) => now.has(id));
    return next;
  });
}

// Saves the metrics shown; null goes back to the catalog's defaults.
export function choose_metrics(experiment_id: string, metrics: RunTableMetric[] | null) {
  return change_table(experiment_id, (table) => {
    const next = { ...table };
    if (metrics === null) delete next.metrics;
    else next.metrics = metrics;
    return next;
  });
}

function change_table(
  experiment_id: string,
  change: (table: RunTablePreference) => RunTablePreference,
): Promise<BrowserPreferences> {
  return preferences.update((current) => {
    const tables = (current.run_tables ?? []).filter((t) => t.experiment_id !== experiment_id);
    const held = current.run_tables?.find((t) => t.experiment_id === experiment_id);
    const next = change(held ?? { experiment_id });
    const kept = next.metrics === undefined && next.drawn_runs === undefined ? [] : [next];
    // The table changed last goes last; the oldest make room when the daemon's limit is reached.
    return { run_tables: [...tables, ...kept].slice(-tables_max) };
  });
}
