// "Add snapshot table" in a section: the collections the table catalog finds in the latest
// snapshots of the experiment's runs, one of which becomes a new snapshot-table panel.
import type { SnapshotTablePanel } from "../../api/ui";
import { new_mutation_id } from "../../api/ui";
import { read_table_catalog, table_run_ids_max, type TableCatalog } from "../../api/tables";
import { h, replace } from "../../dom";
import { button } from "./controls";
import { error_text, is_abort } from "../../app/errors";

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
        ...found.tables.map((table) =>
          h(
            "option",
            { value: table.path, "data-path": table.path },
            table.path === "" ? "(the whole state)" : table.path,
          ),
        ),
      );
      // A collection inside the state rather than the state itself, when there is one.
      const inner = found.tables.findIndex((table) => table.path !== "");
      if (inner >= 0) select.selectedIndex = inner;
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
