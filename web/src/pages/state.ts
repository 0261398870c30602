// A source's stored state: the state view of the run, on the source the URL names.
import { mount_state } from "../views/state/index";
import { view_page } from "./mounted";
import { crumbs_of, heading, scope_key, set_title, source_links, type Page } from "./page";

export function state_page(host: HTMLElement, run_id: string, source_id: string | null): Page {
  return view_page(host, {
    what: "run",
    id: run_id,
    find: (catalog) => catalog.run(run_id),
    head(catalog, run) {
      set_title("State", run.name);
      const sources = catalog.sources_of(run.id);
      return heading(
        crumbs_of(catalog, run.experiment_id, run),
        "State",
        run.name,
        source_links(run, sources, source_id ?? sources[0]?.id),
      );
    },
    key: (catalog, run) => scope_key([run], catalog.sources_of(run.id)),
    mount(element, catalog, run) {
      const sources = catalog.sources_of(run.id);
      return mount_state(
        element,
        source_id === null ? { run, sources } : { run, sources, source_id },
      );
    },
    view_class: "state-host",
  });
}
