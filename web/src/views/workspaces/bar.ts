// The workspace sets of an experiment above its charts: pick one (the browser preference
// `selected`), keep the catalog's charts as a new set, rename or delete the picked one. What the
// store refuses is shown beside the name box that caused it; a conflict with another browser's
// save shows both versions until the user picks one.
import { read_ui_state, new_mutation_id, type WorkspaceSet } from "../../api/ui";
import { h, replace } from "../../dom";
import { text_option } from "../../names";
import { button } from "./controls";
import { error_text } from "../../app/errors";
import { preferences } from "../../app/preferences";
import { workspaces, type SaveTrouble } from "../../app/workspaces";
import { load_catalog } from "../charts/catalog";
import { filter_text, matching_paths } from "../charts/filter";
import { chart_set, create_set, delete_set, panels_per_set_max, rename_set } from "./changes";
import "./workspaces.css";

// The set this browser picked in the experiment, when it still exists.
export function picked_set(experiment_id: string): WorkspaceSet | undefined {
  const id = preferences.current()?.selected[experiment_id];
  return workspaces
    .current()
    ?.sets.find((set) => set.id === id && set.experimentId === experiment_id);
}

// The option of the select that stands for no stored set: the catalog's charts.
const catalog_option = "";

export function mount_workspace_bar(
  host: HTMLElement,
  experiment_id: string,
  run_ids: () => string[],
): () => void {
  const bar = new WorkspaceBar(experiment_id, run_ids);
  replace(host, bar.element);
  void bar.start();
  return () => bar.stop();
}

class WorkspaceBar {
  readonly element: HTMLElement;
  private readonly abort = new AbortController();
  private readonly select = h("select", {
    class: "view-control",
    "data-testid": "workspace-select",
    "aria-label": "Workspace set",
  });
  private readonly name = h("input", {
    class: "view-control",
    "data-testid": "workspace-name",
    placeholder: "Set name",
    "aria-label": "Set name",
  });
  private readonly trouble = h("div", {
    class: "workspace-trouble",
    "data-testid": "workspace-trouble",
  });
  private readonly stops: (() => void)[] = [];

  constructor(
    private readonly experiment_id: string,
    private readonly run_ids: () => string[],
  ) {
    const keep = button(
      "workspace-keep",
      "Keep charts as a set",
      () => void this.keep(),
      `The charts the field filter shows, the first ${panels_per_set_max} at most, as a new set`,
    );
    const rename = button("workspace-rename", "Rename", () => this.rename());
    const remove = button("workspace-delete", "Delete", () => this.remove());
    this.element = h(
      "div",
      { class: "workspaces", "data-testid": "workspaces" },
      h("div", { class: "workspace-bar" }, this.select, this.name, keep, rename, remove),
      this.trouble,
    );
    this.select.addEventListener("change", () => this.pick(this.select.value));
  }

  async start(): Promise<void> {
    this.stops.push(
      workspaces.subscribe(() => this.draw()),
      workspaces.on_trouble((trouble) => this.show_trouble(trouble)),
      preferences.subscribe(() => this.draw()),
    );
    this.draw();
    // Read again on every visit, so that another browser's saves show.
    try {
      workspaces.take((await read_ui_state({ signal: this.abort.signal })).workspaces);
    } catch (error) {
      if (!this.abort.signal.aborted) this.say("The workspace sets could not be read", error);
    }
  }

  stop(): void {
    this.abort.abort();
    for (const stop of this.stops) stop();
  }

  private sets(): WorkspaceSet[] {
    const document = workspaces.current();
    return document?.sets.filter((set) => set.experimentId === this.experiment_id) ?? [];
  }

  private picked(): WorkspaceSet | undefined {
    return picked_set(this.experiment_id);
  }

  private draw(): void {
    const picked = this.picked();
    replace(
      this.select,
      h("option", { value: catalog_option }, "Catalog charts"),
      ...this.sets().map((set) => text_option(set.id, set.name)),
    );
    this.select.value = picked?.id ?? catalog_option;
  }

  private pick(id: string): void {
    preferences
      .update((current) => {
        const selected = { ...current.selected };
        if (id === catalog_option) delete selected[this.experiment_id];
        else selected[this.experiment_id] = id;
        return { selected };
      })
      .catch((error) => this.say("The picked set could not be saved", error));
  }

  private async keep(): Promise<void> {
    const name = this.name.value.trim() || "Charts";
    try {
      const fields = await load_catalog(this.run_ids(), this.abort.signal);
      // The charts the filter shows, in the page's order.
      const filter = filter_text();
      const paths = matching_paths(fields, filter);
      if (paths.length === 0)
        return this.say("Nothing to keep", `no chart matches the filter “${filter}”`);
      const id = "set_" + new_mutation_id();
      const set = chart_set(id, name, this.experiment_id, paths, () => new_mutation_id());
      this.clear_trouble();
      await workspaces.update(create_set(set));
      if (workspaces.current()?.sets.some((entry) => entry.id === id)) this.pick(id);
      if (paths.length > panels_per_set_max)
        this.say(
          "Kept the first charts only",
          `a set holds at most ${panels_per_set_max} panels; ${paths.length} charts match`,
        );
    } catch (error) {
      if (!this.abort.signal.aborted) this.say("The charts could not be kept", error);
    }
  }

  private rename(): void {
    const set = this.picked();
    if (set === undefined) return;
    this.clear_trouble();
    void workspaces.update(rename_set(set.id, this.name.value));
  }

  private remove(): void {
    const set = this.picked();
    if (set === undefined) return;
    this.clear_trouble();
    void workspaces.update(delete_set(set.id, set.name));
  }

  private show_trouble(trouble: SaveTrouble): void {
    // A panel's or a section's refusal is shown beside it, by the set's view.
    if (trouble.kind !== "conflict" && trouble.change.where !== undefined) return;
    switch (trouble.kind) {
      case "refused":
        return this.say(`Could not ${trouble.change.what}`, trouble.text);
      case "unreachable":
        return this.offer(`Could not ${trouble.change.what}: ${trouble.text}`, [
          ["workspace-retry", "Try again", () => void trouble.retry()],
        ]);
      case "conflict":
        return this.show_conflict(trouble);
    }
  }

  private show_conflict(trouble: Extract<SaveTrouble, { kind: "conflict" }>): void {
    const names = (sets: WorkspaceSet[]) =>
      sets
        .filter((set) => set.experimentId === this.experiment_id)
        .map((set) => `${set.name} (${set.panels.length} panels)`)
        .join(", ") || "no sets";
    replace(
      this.trouble,
      h(
        "div",
        { class: "workspace-conflict", "data-testid": "workspace-conflict", role: "alert" },
        h(
          "div",
          {},
          `Another browser changed the same set while you tried to ${trouble.change.what}.`,
        ),
        h("div", { "data-testid": "workspace-theirs" }, "Theirs: " + names(trouble.theirs.sets)),
        h("div", { "data-testid": "workspace-mine" }, "Yours: " + names(trouble.mine)),
        button("workspace-keep-mine", "Keep mine", () => {
          this.clear_trouble();
          void trouble.keep_mine();
        }),
        button("workspace-take-theirs", "Take theirs", () => {
          this.clear_trouble();
          trouble.take_theirs();
        }),
      ),
    );
  }

  private say(what: string, error: unknown): void {
    replace(
      this.trouble,
      h(
        "div",
        { class: "workspace-error", role: "alert" },
        h("span", {}, what + ": "),
        h("span", { class: "error-text", "data-testid": "error" }, error_text(error)),
        button("workspace-dismiss", "Dismiss", () => this.clear_trouble()),
      ),
    );
  }

  private offer(text: string, actions: [string, string, () => void][]): void {
    replace(
      this.trouble,
      h(
        "div",
        { class: "workspace-error", role: "alert" },
        h("span", { class: "error-text", "data-testid": "error" }, text),
        ...actions.map(([testid, label, act]) =>
          button(testid, label, () => {
            this.clear_trouble();
            act();
          }),
        ),
      ),
    );
  }

  private clear_trouble(): void {
    replace(this.trouble);
  }
}
