// "Add snapshot table" in a section: the collections the table catalog finds in the latest
// snapshots of the experiment's runs, one of which becomes a new snapshot-table panel.
import { text_option } from "../../names";
import type { SnapshotTablePanel } from "../../api/ui";
import { new_mutation_id } from "../../api/ui";
import {
  read_table_catalog,
  table_run_ids_max,
  type TableCatalog,
  type TableDefinition,
} from "../../api/tables";
import { h, replace } from "../../dom";
import { button } from "./controls";
import { error_text, is_abort } from "../../app/errors";

// The collection each experiment's last snapshot table was added of, for this page's life: the
// set is drawn again after every add, and a user adding several tables of one collection (one
// per source) should not have to pick it again each time.
const last_added = new Map<string, string>();

// The catalog of a set's runs, read once for every section that offers it.
export class TableCatalogOnce {
  private catalog: Promise<TableCatalog> | null = null;

  constructor(
    private readonly run_ids: string[],
    private readonly signal: AbortSignal,
  ) {}

  // A set of an experiment without runs has nothing to read.
  empty(): boolean {
    return this.run_ids.length === 0;
  }

  read(): Promise<TableCatalog> {
    this.catalog ??= read_table_catalog(
      { run_ids: this.run_ids.slice(0, table_run_ids_max) },
      { signal: this.signal },
    );
    return this.catalog;
  }
}

// The select of collections and its button; `add` gets the new panel for `section_id`.
export function table_adder(
  experiment_id: string,
  section_id: string,
  catalog: TableCatalogOnce,
  full: boolean,
  add: (panel: SnapshotTablePanel) => void,
): HTMLElement {
  const select = h("select", {
    class: "view-control",
    "data-testid": "panel-add-collection",
    "aria-label": "Collection to show as a table",
  });
  const add_button = button("panel-add-snapshot-table", "Add snapshot table", () => {
    const path = select.selectedOptions[0]?.dataset.path;
    if (path === undefined) return;
    last_added.set(experiment_id, path);
    add({
      id: "panel_" + new_mutation_id(),
      sectionId: section_id,
      size: "wide",
      kind: "snapshot-table",
      path,
    });
  });
  add_button.disabled = true;
  if (catalog.empty()) return h("span", {});
  catalog.read().then(
    (found) => {
      replace(
        select,
        ...found.tables.map((table) => {
          const option =
            table.path === ""
              ? h("option", { value: "" }, "(the whole state)")
              : text_option(table.path, table.path);
          option.dataset.path = table.path;
          return option;
        }),
      );
      const picked = first_choice(found.tables, last_added.get(experiment_id));
      if (picked >= 0) select.selectedIndex = picked;
      add_button.disabled = full || found.tables.length === 0;
    },
    (error) => {
      if (is_abort(error)) return;
      select.title = error_text(error);
      replace(select, h("option", { value: "" }, "no collections: " + error_text(error)));
    },
  );
  return h("span", { class: "ws-add-table" }, select, add_button);
}

// The collection last added in the experiment when the catalog still has it; else the one
// inside the state with the most rows over its sources (the first found is often a short list of
// settings), the state itself only when it holds nothing else. -1 for an empty catalog.
function first_choice(tables: TableDefinition[], last: string | undefined): number {
  const again = tables.findIndex((table) => table.path === last);
  if (again >= 0) return again;
  const rows = (table: TableDefinition) =>
    table.sources.reduce((sum, source) => sum + source.row_count, 0);
  let best = -1;
  tables.forEach((table, index) => {
    if (table.path === "") return;
    if (best < 0 || rows(table) > rows(tables[best])) best = index;
  });
  return best >= 0 ? best : tables.length > 0 ? 0 : -1;
}
