// The changes a user makes to the workspace sets, each with the parts it touches (see
// app/workspaces.ts). Each is made on whatever document is current when it is saved, so one whose
// set another browser has deleted meanwhile does nothing rather than bring it back.
import type { ChartPanel, WorkspaceSet } from "../../api/ui";
import type { WorkspaceChange } from "../../app/workspaces";

// Panels a set holds at most; the store refuses more.
export const panels_per_set_max = 24;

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
