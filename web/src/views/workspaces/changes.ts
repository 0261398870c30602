// The changes a user makes to the workspace sets, each with the parts it touches (see
// app/workspaces.ts). Each is made on whatever document is current when it is saved, so one whose
// set another browser has deleted meanwhile does nothing rather than bring it back.
import type { ChartPanel, PanelSpec, SectionSpec, WorkspaceSet } from "../../api/ui";
import type { WorkspaceChange } from "../../app/workspaces";

// Panels a set holds at most; the store refuses more.
export const panels_per_set_max = 24;

// Sections a set holds at most and at least; the store refuses others.
export const sections_per_set_max = 24;

// Makes `edit` on the set `set_id`, or nothing when no such set is left.
function in_set(
  sets: WorkspaceSet[],
  set_id: string,
  edit: (set: WorkspaceSet) => WorkspaceSet,
): WorkspaceSet[] {
  return sets.map((set) => (set.id === set_id ? edit(set) : set));
}

export function create_set(set: WorkspaceSet): WorkspaceChange {
  return {
    what: `create the set "${set.name}"`,
    touches: [`set:${set.id}/*`],
    apply: (sets) => [...sets.filter((other) => other.id !== set.id), set],
  };
}

export function rename_set(id: string, name: string): WorkspaceChange {
  return {
    what: `rename the set to "${name}"`,
    touches: [`set:${id}`],
    apply: (sets) => sets.map((set) => (set.id === id ? { ...set, name } : set)),
  };
}

export function delete_set(id: string, name: string): WorkspaceChange {
  return {
    what: `delete the set "${name}"`,
    touches: [`set:${id}/*`],
    apply: (sets) => sets.filter((set) => set.id !== id),
  };
}

// A set of one section holding a chart panel per path: the catalog's charts, kept.
export function chart_set(
  id: string,
  name: string,
  experiment_id: string,
  paths: string[],
  new_id: () => string,
): WorkspaceSet {
  const section = { id: new_id(), name: "Charts", collapsed: false };
  const panels: ChartPanel[] = paths.slice(0, panels_per_set_max).map((path) => ({
    id: new_id(),
    sectionId: section.id,
    size: "normal",
    kind: "chart",
    path,
  }));
  return { id, name, experimentId: experiment_id, sections: [section], panels };
}

export function add_section(set_id: string, section: SectionSpec): WorkspaceChange {
  return {
    what: `add the section "${section.name}"`,
    touches: [`set:${set_id}`, `section:${set_id}/${section.id}`],
    apply: (sets) =>
      in_set(sets, set_id, (set) => ({ ...set, sections: [...set.sections, section] })),
  };
}

export function edit_section(
  set_id: string,
  section_id: string,
  what: string,
  edit: (section: SectionSpec) => SectionSpec,
): WorkspaceChange {
  return {
    what,
    touches: [`section:${set_id}/${section_id}`],
    apply: (sets) =>
      in_set(sets, set_id, (set) => ({
        ...set,
        sections: set.sections.map((section) =>
          section.id === section_id ? edit(section) : section,
        ),
      })),
  };
}

// Moves a section `delta` places (-1 up, 1 down), within the list.
export function move_section(set_id: string, section_id: string, delta: number): WorkspaceChange {
  return {
    what: "move the section",
    touches: [`set:${set_id}`],
    apply: (sets) =>
      in_set(sets, set_id, (set) => ({ ...set, sections: moved(set.sections, section_id, delta) })),
  };
}

// Deletes a section and the panels in it.
export function delete_section(set: WorkspaceSet, section_id: string): WorkspaceChange {
  const panels = set.panels.filter((panel) => panel.sectionId === section_id);
  return {
    what: "delete the section",
    touches: [
      `set:${set.id}`,
      `section:${set.id}/${section_id}`,
      `order:${set.id}`,
      ...panels.map((panel) => `panel:${set.id}/${panel.id}`),
    ],
    apply: (sets) =>
      in_set(sets, set.id, (current) => ({
        ...current,
        sections: current.sections.filter((section) => section.id !== section_id),
        panels: current.panels.filter((panel) => panel.sectionId !== section_id),
      })),
  };
}

export function add_panel(set_id: string, panel: PanelSpec): WorkspaceChange {
  return {
    what: "add the panel",
    touches: [`panel:${set_id}/${panel.id}`, `order:${set_id}`],
    apply: (sets) => in_set(sets, set_id, (set) => ({ ...set, panels: [...set.panels, panel] })),
  };
}

export function edit_panel(
  set_id: string,
  panel_id: string,
  what: string,
  edit: (panel: PanelSpec) => PanelSpec,
): WorkspaceChange {
  return {
    what,
    touches: [`panel:${set_id}/${panel_id}`],
    apply: (sets) =>
      in_set(sets, set_id, (set) => ({
        ...set,
        panels: set.panels.map((panel) => (panel.id === panel_id ? edit(panel) : panel)),
      })),
  };
}

export function remove_panel(set_id: string, panel_id: string): WorkspaceChange {
  return {
    what: "remove the panel",
    touches: [`panel:${set_id}/${panel_id}`, `order:${set_id}`],
    apply: (sets) =>
      in_set(sets, set_id, (set) => ({
        ...set,
        panels: set.panels.filter((panel) => panel.id !== panel_id),
      })),
  };
}

// Puts a panel into `section_id` before the panel `before_id` (at the section's end for null):
// a drop where it was dragged to.
export function place_panel(
  set_id: string,
  panel_id: string,
  section_id: string,
  before_id: string | null,
): WorkspaceChange {
  return {
    what: "move the panel",
    touches: [`panel:${set_id}/${panel_id}`, `order:${set_id}`],
    apply: (sets) =>
      in_set(sets, set_id, (set) => {
        const panel = set.panels.find((entry) => entry.id === panel_id);
        if (panel === undefined || !set.sections.some((s) => s.id === section_id)) return set;
        const rest = set.panels.filter((entry) => entry.id !== panel_id);
        const placed = { ...panel, sectionId: section_id };
        let at = before_id === null ? -1 : rest.findIndex((entry) => entry.id === before_id);
        if (at < 0) {
          // After the last panel of the section, so that it ends up last within it.
          const last = rest.map((entry) => entry.sectionId).lastIndexOf(section_id);
          at = last < 0 ? rest.length : last + 1;
        }
        return { ...set, panels: [...rest.slice(0, at), placed, ...rest.slice(at)] };
      }),
  };
}

function moved<T extends { id: string }>(list: T[], id: string, delta: number): T[] {
  const from = list.findIndex((entry) => entry.id === id);
  const to = from + delta;
  if (from < 0 || to < 0 || to >= list.length) return list;
  const result = [...list];
  const [entry] = result.splice(from, 1);
  result.splice(to, 0, entry);
  return result;
}
