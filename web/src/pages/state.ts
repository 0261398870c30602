// A source's stored state: the state view of the run, on the source the URL names.
import { h, replace } from "../dom";
import type { MetadataSnapshot } from "../app/metadata";
import { mount_state } from "../views/state/index";
import { Mounted } from "./mounted";
import {
  crumbs_of,
  heading,
  missing,
  pending,
  scope_key,
  set_title,
  source_states,
  type Page,
} from "./page";

export function state_page(host: HTMLElement, run_id: string, source_id: string | null): Page {
  const head = h("div", {});
  const state = new Mounted("state-host");
  return {
    update(snapshot: MetadataSnapshot) {
      const catalog = pending(host, snapshot);
      if (catalog === null) return;
      const run = catalog.run(run_id);
      if (!run) {
        state.stop();
        return missing(host, "run", run_id);
      }
      set_title("State", run.name);
      const sources = catalog.sources_of(run.id);
      replace(
        head,
        heading(
          crumbs_of(catalog, run.experiment_id, run),
          "State",
          run.name,
          source_states(sources),
        ),
      );
      if (!host.contains(head)) replace(host, head, state.element);
      const scope = source_id === null ? { run, sources } : { run, sources, source_id };
      state.mount(scope_key([run], sources), (element) => mount_state(element, scope));
    },
    stop() {
      state.stop();
    },
  };
}
