// What changed between two stored snapshots: a row per added, removed or changed field, with its
// old and new values as text.
import { non_finite_word } from "../../non_finite";
import type { Change, DiffAnswer, Json } from "../../api/snapshots";
import { h } from "../../dom";
import { name_element, name_text } from "../../names";

// Changes listed at once; the rest on demand, so a diff of a whole large state does not stall.
const rows_per_page = 500;
// Characters of a value shown in a row; the whole is in its tooltip (a narrow pane cuts more).
const value_chars = 160;

export function diff_rows(answer: DiffAnswer): HTMLElement[] {
  if (answer.changes.length === 0) return [h("p", { class: "diff-note" }, "No field changed.")];
  const table = h("div", { class: "diff-table" });
  add_rows(table, answer.changes, 0);
  const notes: HTMLElement[] = [];
  if (answer.truncated)
    notes.push(
      h(
        "p",
        { class: "diff-note" },
        "The daemon cut this diff short: more fields changed than are listed.",
      ),
    );
  return [table, ...notes];
}

function add_rows(table: HTMLElement, changes: Change[], start: number): void {
  const end = Math.min(changes.length, start + rows_per_page);
  for (let i = start; i < end; i++) table.append(row(changes[i]));
  if (end < changes.length) {
    const more = h(
      "button",
      { class: "tree-more", type: "button" },
      `show ${changes.length - end} more changes`,
    );
    more.addEventListener("click", () => {
      more.remove();
      add_rows(table, changes, end);
    });
    table.append(more);
  }
}

function row(change: Change): HTMLElement {
  return h(
    "div",
    {
      class: `diff-entry diff-${change.kind}`,
      "data-testid": "diff-entry",
      "data-path": change.path,
      "data-op": change.kind,
    },
    h("span", { class: "diff-op" }, change.kind),
    h(
      "span",
      { class: "diff-path", title: name_text(change.path) },
      change.path === "" ? "(whole state)" : name_element(change.path, { title: null }),
    ),
    value(change.kind === "added" ? undefined : change.before, "diff-before"),
    h("span", { class: "diff-arrow" }, "→"),
    value(change.kind === "removed" ? undefined : change.after, "diff-after"),
  );
}

function value(json: Json | undefined, cls: string): HTMLElement {
  if (json === undefined) return h("span", { class: `diff-value ${cls} diff-none` }, "—");
  const text = non_finite_word(json) ?? JSON.stringify(json);
  const shown = text.length > value_chars ? text.slice(0, value_chars) + "…" : text;
  return h(
    "span",
    { class: `diff-value ${cls}`, title: name_text(text) },
    name_element(shown, { title: null }),
  );
}
