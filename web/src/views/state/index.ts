// A source's stored state: the latest snapshot as a tree, the history slider and the diff
// (built by the state work).
import type { Run, Source } from "../../api/experiments";
import { h, replace } from "../../dom";

export interface StateScope {
  run: Run;
  // The source shown; the run's first when absent.
  source_id?: string;
  // The run's sources, every state included.
  sources: Source[];
}

// Mounts the state view into `host`; the returned function stops it.
export function mount_state(host: HTMLElement, scope: StateScope): () => void {
  replace(host, h("p", {}, `state of ${scope.run.name}`));
  return () => {};
}
