// Charts of an experiment's or a run's numeric fields (built by the charts work).
import type { Run, Source } from "../../api/experiments";
import { h, replace } from "../../dom";

// `sources` are those of the scope's runs, every state included.
export type ChartScope =
  | { kind: "experiment"; experiment_id: string; runs: Run[]; sources: Source[] }
  | { kind: "run"; run: Run; sources: Source[] };

// Mounts the charts into `host`; the returned function stops them (timers, requests, listeners).
export function mount_charts(host: HTMLElement, scope: ChartScope): () => void {
  replace(host, h("p", {}, `charts of ${scope.kind}`));
  return () => {};
}
