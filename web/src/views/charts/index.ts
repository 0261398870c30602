// Charts of an experiment's or a run's numeric fields (built by the charts work).
import type { Run } from "../../api/experiments";
import { h, replace } from "../../dom";

export type ChartScope =
  | { kind: "experiment"; experiment_id: string; runs: Run[] }
  | { kind: "run"; run: Run };

// Mounts the charts into `host`; the returned function stops them (timers, requests, listeners).
export function mount_charts(host: HTMLElement, scope: ChartScope): () => void {
  replace(host, h("p", {}, `charts of ${scope.kind}`));
  return () => {};
}
