// A workspace set drawn: its sections (collapsible, renamed, reordered) holding its chart panels
// (normal or wide, moved between sections, reordered by dragging, each with its presentation's
// controls), the charts drawn by the charts view in the panels' places. Every edit is a change
// of the shared document (changes.ts); the page mounts this view again when the set changes.
import { short_text, text_option } from "../../names";
import type {
  ChartLegend,
  ChartPanel,
  ChartPresentation,
  ChartStyle,
  MetricTablePanel,
  PanelSpec,
  SectionSpec,
  SnapshotTablePanel,
  WorkspaceSet,
} from "../../api/ui";
import { new_mutation_id } from "../../api/ui";
import type { Run, Source } from "../../api/experiments";
import { some_run_may_grow } from "../../app/metadata";
import { h, replace } from "../../dom";
import { as_dialog, focus_first, hold_focus } from "../../focus";
import { button, field, input, list_of, select } from "./controls";
import { workspaces, type SaveTrouble, type WorkspaceChange } from "../../app/workspaces";
import { last_recorded, load_catalog } from "../charts/catalog";
import { metric_table } from "./metric_table";
import { mount_table_panel } from "./table_panel";
import { TableCatalogOnce, table_adder } from "./table_add";
import { has_view, mount_view, view_adder, view_form } from "./view_panel";
import { mount_charts, type ChartScope, type PanelSlot } from "../charts/index";
import {
  add_panel,
  add_section,
  delete_section,
  edit_panel,
  edit_section,
  move_section,
  panels_per_set_max,
  place_panel,
  remove_panel,
  sections_per_set_max,
} from "./changes";

// The line widths the store takes.
const line_width_range = { min: 0.5, max: 6, step: 0.5 };

// The drag's data type: a panel id of this page, not text another page could take.
const drag_type = "application/x-wem-panel";

export function mount_workspace_set(
  host: HTMLElement,
  set: WorkspaceSet,
  scope: ChartScope,
): () => void {
  const view = new SetView(set, scope);
  const slots = view.build();
  const stop_charts = mount_charts(host, { ...scope, panels: slots, body: view.element });
  const stop_trouble = workspaces.on_trouble((trouble) => view.show_trouble(trouble));
  void view.fill_paths(scope);
  return () => {
    stop_trouble();
    view.stop();
    stop_charts();
  };
}

class SetView {
  readonly element: HTMLElement;
  private readonly abort = new AbortController();
  // Where each panel's and section's refusals are shown, by id.
  private readonly troubles = new Map<string, HTMLElement>();
  private readonly path_selects: HTMLSelectElement[] = [];
  // The metric tables, drawn once the catalog is read.
  private readonly tables: { panel: MetricTablePanel; slot: HTMLElement }[] = [];
  private readonly runs: Run[];
  private readonly run_ids: string[];
  // The sources of the runs as the page was drawn, until the metadata holds them.
  private readonly sources: Source[];
  // Each drawn view's and snapshot table's stop.
  private readonly views: (() => void)[] = [];
  private readonly table_catalog: TableCatalogOnce;

  constructor(
    private readonly set: WorkspaceSet,
    scope: ChartScope,
  ) {
    const runs = scope.kind === "experiment" ? scope.runs : [scope.run];
    this.runs = runs;
    this.run_ids = runs.map((run) => run.id);
    this.sources = scope.sources;
    this.table_catalog = new TableCatalogOnce(this.run_ids, this.abort.signal);
    this.element = h("div", {
      class: "ws-set",
      "data-testid": "workspace-set",
      "data-id": set.id,
    });
  }

  // The sections and panels; answers the slots of the charts to draw (not those collapsed).
  build(): PanelSlot[] {
    const slots: PanelSlot[] = [];
    const sections = this.set.sections.map((section, index) => this.section(section, index, slots));
    const add = button("section-add", "Add section", () => this.add_section());
    add.disabled = this.set.sections.length >= sections_per_set_max;
    if (add.disabled) add.title = `A set holds at most ${sections_per_set_max} sections.`;
    replace(this.element, ...sections, add);
    return slots;
  }

  stop(): void {
    this.abort.abort();
    for (const stop of this.views) stop();
  }

  // Whether some run may still record, by the latest metadata the page read: the views and
  // tables then follow its new snapshots. A finished run, or one whose trainer stopped
  // answering, holds what it holds.
  private growing(): boolean {
    return some_run_may_grow(this.runs, this.sources);
  }

  // The catalog's fields, for the selects that add a panel, and the metric tables' values.
  async fill_paths(scope: ChartScope): Promise<void> {
    const runs = scope.kind === "experiment" ? scope.runs : [scope.run];
    try {
      const fields = await load_catalog(
        runs.map((run) => run.id),
        this.abort.signal,
      );
      for (const select of this.path_selects)
        replace(select, ...fields.paths().map((path) => text_option(path, path)));
      const context = { set_id: this.set.id, save: (c: WorkspaceChange) => this.save(c) };
      const paths = [...new Set(this.tables.flatMap(({ panel }) => panel.paths))];
      // A failed read of the last values leaves those cells as the catalog has them.
      const recorded = await last_recorded(fields, paths, this.abort.signal).catch(
        () => new Map<string, number>(),
      );
      for (const { panel, slot } of this.tables)
        replace(slot, metric_table(panel, fields, runs, context, recorded));
    } catch {
      // The charts view shows the catalog's failure; the selects stay empty.
    }
  }

  show_trouble(trouble: SaveTrouble): void {
    if (trouble.kind === "conflict" || trouble.change.where === undefined) return;
    const place = this.troubles.get(trouble.change.where);
    if (place === undefined) return;
    const text = h("span", { class: "error-text", "data-testid": "error" }, trouble.text);
    const retry =
      trouble.kind === "unreachable"
        ? button("workspace-retry", "Try again", () => {
            replace(place);
            void trouble.retry();
          })
        : null;
    replace(place, h("div", { class: "workspace-error", role: "alert" }, text, retry));
  }

  private save(change: WorkspaceChange): void {
    for (const place of this.troubles.values()) replace(place);
    void workspaces.update(change);
  }

  private add_section(): void {
    const section = { id: "section_" + new_mutation_id(), name: "New section", collapsed: false };
    this.save(add_section(this.set.id, section));
  }

  private section(section: SectionSpec, index: number, slots: PanelSlot[]): HTMLElement {
    const set = this.set;
    const toggle = button(
      "section-toggle",
      section.collapsed ? "▸" : "▾",
      () =>
        this.save(
          edit_section(set.id, section.id, "fold the section", (s) => ({
            ...s,
            collapsed: !s.collapsed,
          })),
        ),
      section.collapsed ? "Unfold" : "Fold",
    );
    toggle.classList.add("ws-fold");
    // Named for what it folds; whether it is folded is its state, not its name.
    toggle.setAttribute("aria-label", "Fold the section");
    toggle.setAttribute("aria-expanded", String(!section.collapsed));
    const name = h("input", {
      class: "view-control ws-section-name",
      "data-testid": "section-name",
      value: section.name,
      placeholder: "Untitled section",
      "aria-label": "Section name",
    });
    name.addEventListener("change", () =>
      this.save({
        ...edit_section(set.id, section.id, "rename the section", (s) => ({
          ...s,
          name: name.value,
        })),
        where: section.id,
      }),
    );
    const up = button("section-up", "↑", () => this.save(move_section(set.id, section.id, -1)));
    const down = button("section-down", "↓", () => this.save(move_section(set.id, section.id, 1)));
    up.setAttribute("aria-label", "Move the section up");
    down.setAttribute("aria-label", "Move the section down");
    up.disabled = index === 0;
    down.disabled = index === set.sections.length - 1;
    const remove = button("section-delete", "Delete section", () =>
      this.save(delete_section(set, section.id)),
    );
    remove.disabled = set.sections.length === 1;
    if (remove.disabled) remove.title = "A set keeps at least one section.";
    const trouble = h("div", { "data-testid": "section-trouble" });
    this.troubles.set(section.id, trouble);
    const grid = h("div", { class: "ws-grid", "data-section": section.id });
    this.drop_target(grid, section.id, null);
    if (!section.collapsed) {
      for (const panel of set.panels.filter((p) => p.sectionId === section.id))
        grid.appendChild(this.panel(panel, slots));
    }
    return h(
      "section",
      {
        class: "ws-section",
        "data-testid": "workspace-section",
        "data-id": section.id,
        "data-collapsed": section.collapsed ? "true" : "false",
      },
      h("div", { class: "ws-section-head" }, toggle, name, up, down, remove),
      trouble,
      section.collapsed ? null : grid,
      section.collapsed ? null : this.add_row(section.id),
    );
  }

  private add_row(section_id: string): HTMLElement {
    const select = h("select", {
      class: "view-control",
      "data-testid": "panel-add-path",
      "aria-label": "Field to chart",
    });
    this.path_selects.push(select);
    const add = button("panel-add", "Add chart", () => {
      if (select.value === "") return;
      const panel: ChartPanel = {
        id: "panel_" + new_mutation_id(),
        sectionId: section_id,
        size: "normal",
        kind: "chart",
        path: select.value,
      };
      this.save({ ...add_panel(this.set.id, panel), where: section_id });
    });
    const add_table = button("panel-add-table", "Add metric table", () => {
      if (select.value === "") return;
      const panel: MetricTablePanel = {
        id: "panel_" + new_mutation_id(),
        sectionId: section_id,
        size: "normal",
        kind: "metric-table",
        paths: [select.value],
      };
      this.save({ ...add_panel(this.set.id, panel), where: section_id });
    });
    const full = this.set.panels.length >= panels_per_set_max;
    add.disabled = full;
    add_table.disabled = full;
    // A disabled control says why.
    const full_text = `A set holds at most ${panels_per_set_max} panels: delete one to add another.`;
    if (full) add.title = add_table.title = full_text;
    const add_view = view_adder(
      this.run_ids,
      (path, view) => {
        const panel: SnapshotTablePanel = {
          id: "panel_" + new_mutation_id(),
          sectionId: section_id,
          size: "normal",
          kind: "snapshot-table",
          path,
          view,
        };
        this.save({ ...add_panel(this.set.id, panel), where: section_id });
      },
      full,
    );
    const add_snapshot_table = table_adder(
      this.set.experimentId,
      section_id,
      this.table_catalog,
      full,
      (panel) => this.save({ ...add_panel(this.set.id, panel), where: section_id }),
    );
    return h(
      "div",
      { class: "ws-add" },
      select,
      add,
      add_table,
      add_view,
      add_snapshot_table,
      full ? h("span", { class: "muted", "data-testid": "set-full" }, full_text) : null,
    );
  }

  private panel(panel: PanelSpec, slots: PanelSlot[]): HTMLElement {
    const set_id = this.set.id;
    const trouble = h("div", { "data-testid": "panel-trouble" });
    this.troubles.set(panel.id, trouble);
    const slot = h("div", { class: "chart-slot ws-slot" });
    const path = "path" in panel ? panel.path : "";
    if (panel.kind === "chart")
      slots.push({ path, paths: panel.paths, element: slot, presentation: panel.presentation });
    if (panel.kind === "metric-table") this.tables.push({ panel, slot });
    if (panel.kind === "snapshot-table" && has_view(panel))
      this.views.push(mount_view(panel, slot, this.run_ids, () => this.growing()));
    else if (panel.kind === "snapshot-table") {
      const context = {
        set_id,
        run_ids: this.run_ids,
        run_name: (id: string) => this.runs.find((run) => run.id === id)?.name,
        catalog: this.table_catalog,
        growing: () => this.growing(),
        save: (c: WorkspaceChange) => this.save(c),
      };
      this.views.push(mount_table_panel(panel, slot, context));
    }
    const wide = panel.size === "wide";
    const size = button("panel-size", wide ? "Normal width" : "Wide", () =>
      this.save(
        edit_panel(set_id, panel.id, "resize the panel", (p) => ({
          ...p,
          size: p.size === "wide" ? "normal" : "wide",
        })),
      ),
    );
    const section = h(
      "select",
      { class: "view-control", "data-testid": "panel-section", "aria-label": "Section" },
      ...this.set.sections.map((s) =>
        text_option(s.id, s.name || "Untitled", s.id === panel.sectionId),
      ),
    );
    section.addEventListener("change", () =>
      this.save(place_panel(set_id, panel.id, section.value, null)),
    );
    const form =
      panel.kind === "chart"
        ? this.chart_form(panel)
        : panel.kind === "snapshot-table" && has_view(panel)
          ? view_form(panel, (edit) =>
              this.save({
                ...edit_panel(set_id, panel.id, "change the view", (p) =>
                  p.kind === "snapshot-table" ? edit(p) : p,
                ),
                where: panel.id,
              }),
            )
          : this.table_form(panel);
    const edit = button("panel-edit", "Edit", () => {
      if (!form) return;
      form.hidden = !form.hidden;
      if (!form.hidden) focus_first(form);
    });
    edit.setAttribute("aria-expanded", "false");
    if (form) {
      hold_focus(form, { close: () => (form.hidden = true), opener: () => edit });
      as_dialog(form, `Edit the ${panel.kind} panel${path ? ` of ${short_text(path)}` : ""}`);
      // The button says whether its form is open, however it was opened or closed.
      new MutationObserver(() => edit.setAttribute("aria-expanded", String(!form.hidden))).observe(
        form,
        { attributes: true, attributeFilter: ["hidden"] },
      );
    }
    const remove = button("panel-remove", "Remove", () =>
      this.save(remove_panel(set_id, panel.id)),
    );
    const [earlier, later] = this.move_buttons(panel);
    const frame = h(
      "div",
      {
        class: "ws-panel",
        "data-testid": "panel",
        "data-id": panel.id,
        "data-kind": panel.kind,
        "data-path": path,
        "data-size": panel.size,
        draggable: "true",
      },
      h(
        "div",
        { class: "ws-panel-head" },
        h("span", { class: "ws-handle", title: "Drag to move" }, "⠿"),
        h("span", { class: "ws-panel-kind" }, panel.kind),
        earlier,
        later,
        section,
        size,
        edit,
        remove,
      ),
      form,
      trouble,
      slot,
    );
    frame.addEventListener("dragstart", (event) => {
      event.dataTransfer?.setData(drag_type, panel.id);
      frame.classList.add("dragging");
    });
    frame.addEventListener("dragend", () => frame.classList.remove("dragging"));
    this.drop_target(frame, panel.sectionId, panel.id);
    return frame;
  }

  // The keyboard's way to reorder panels within a section, beside dragging: a place earlier or
  // later, each disabled at its end of the section.
  private move_buttons(panel: PanelSpec): [HTMLButtonElement, HTMLButtonElement] {
    const set_id = this.set.id;
    const order = this.set.panels.filter((p) => p.sectionId === panel.sectionId);
    const at = order.findIndex((p) => p.id === panel.id);
    const earlier = button("panel-earlier", "↑", () =>
      this.save(place_panel(set_id, panel.id, panel.sectionId, order[at - 1]?.id ?? null)),
    );
    // Before the panel two on, or last in the section when the next one is the last.
    const later = button("panel-later", "↓", () =>
      this.save(place_panel(set_id, panel.id, panel.sectionId, order[at + 2]?.id ?? null)),
    );
    earlier.setAttribute("aria-label", "Move the panel up in its section");
    later.setAttribute("aria-label", "Move the panel down in its section");
    earlier.disabled = at <= 0;
    later.disabled = at < 0 || at === order.length - 1;
    return [earlier, later];
  }

  // A drop on `element` puts the dragged panel into `section_id` before `before_id` (at the end
  // for null).
  private drop_target(element: HTMLElement, section_id: string, before_id: string | null): void {
    element.addEventListener("dragover", (event) => {
      if (event.dataTransfer?.types.includes(drag_type)) event.preventDefault();
    });
    element.addEventListener("drop", (event) => {
      const dragged = event.dataTransfer?.getData(drag_type);
      if (!dragged) return;
      event.preventDefault();
      event.stopPropagation();
      if (dragged !== before_id)
        this.save(place_panel(this.set.id, dragged, section_id, before_id));
    });
  }

  // The table's title, paths (a metric table's) and sources (none: every source).
  private table_form(panel: MetricTablePanel | SnapshotTablePanel): HTMLElement {
    const title = input("table-title", "text", panel.title ?? "");
    const paths =
      panel.kind === "metric-table" ? input("table-paths", "text", panel.paths.join(", ")) : null;
    const sources = input("table-sources", "text", (panel.sourceIds ?? []).join(", "));
    const apply = button("panel-apply", "Apply", () => {
      const source_ids = list_of(sources.value);
      this.save({
        ...edit_panel(this.set.id, panel.id, "change the table", (p) => {
          if (p.kind === "chart") return p;
          const { sourceIds: _old, ...rest } = p;
          return {
            ...rest,
            title: title.value,
            ...(paths && rest.kind === "metric-table" ? { paths: list_of(paths.value) } : {}),
            ...(source_ids.length > 0 ? { sourceIds: source_ids } : {}),
          };
        }),
        where: panel.id,
      });
    });
    const form = h(
      "div",
      { class: "ws-panel-form", "data-testid": "panel-form" },
      field("Title", title),
      paths ? field("Paths", paths) : null,
      field("Sources", sources),
      apply,
    );
    form.hidden = true;
    return form;
  }

  // Every member of the chart's presentation as a control; "Apply" saves them together.
  private chart_form(panel: ChartPanel): HTMLElement {
    const look = panel.presentation ?? {};
    const title = input("chart-title", "text", look.title ?? "");
    const style = select<ChartStyle>("chart-style", ["line", "area"], look.style ?? "line");
    const width = input("chart-line-width", "number", look.lineWidth, line_width_range);
    const points = h("input", { type: "checkbox", "data-testid": "chart-points" });
    points.checked = look.points === true;
    const legend = select<ChartLegend>(
      "chart-legend",
      ["auto", "show", "hide"],
      look.legend ?? "auto",
    );
    const y_min = input("chart-y-min", "number", look.yMin);
    const y_max = input("chart-y-max", "number", look.yMax);
    const paths = input(
      "chart-paths",
      "text",
      (panel.paths ?? []).filter((p) => p !== panel.path).join(", "),
    );
    const apply = button("panel-apply", "Apply", () => {
      const presentation: ChartPresentation = {
        ...(title.value.trim() !== "" ? { title: title.value } : {}),
        style: style.value as ChartStyle,
        ...(width.value !== "" ? { lineWidth: Number(width.value) } : {}),
        points: points.checked,
        legend: legend.value as ChartLegend,
        ...(y_min.value !== "" ? { yMin: Number(y_min.value) } : {}),
        ...(y_max.value !== "" ? { yMax: Number(y_max.value) } : {}),
      };
      const further = list_of(paths.value);
      this.save({
        ...edit_panel(this.set.id, panel.id, "change the chart", (p) => {
          const { paths: _old, ...rest } = p as ChartPanel;
          return further.length > 0
            ? { ...rest, presentation, paths: [rest.path, ...further] }
            : { ...rest, presentation };
        }),
        where: panel.id,
      });
    });
    const form = h(
      "div",
      { class: "ws-panel-form", "data-testid": "panel-form" },
      field("Title", title),
      field("Style", style),
      field("Line width", width),
      field("Points", points),
      field("Legend", legend),
      field("y min", y_min),
      field("y max", y_max),
      field("Further paths", paths),
      apply,
    );
    form.hidden = true;
    return form;
  }
}
