// A JSON value as a collapsible tree. Only what is expanded is built: a state of 100,000 nodes
// costs the rows on screen, a large object or array shows its members a page at a time, and a long
// string shows its start with the whole on demand. Every key and value is set as text.
import { non_finite_word } from "../../non_finite";
import type { Json } from "../../api/snapshots";
import { h, replace } from "../../dom";
import { name_element } from "../../names";
import { recorded_text } from "../../exact_numbers";

// Members built at once when an object or array opens; more come a page at a time on demand.
export const members_per_page = 200;
// Characters of a string shown before "show all".
export const string_preview_chars = 200;
// The tree opens levels from the top while it shows at most this many rows.
const auto_open_rows = 150;

// A JSON Pointer's next step: `~` and `/` inside a key are escaped.
export function child_pointer(pointer: string, key: string): string {
  return `${pointer}/${key.replace(/~/g, "~0").replace(/\//g, "~1")}`;
}

export class Tree {
  readonly root = h("div", { class: "state-tree", "data-testid": "state-tree", role: "tree" });
  // Open pointers, kept when another snapshot is shown so the same places stay open.
  private readonly open = new Set<string>();
  private opened_once = false;

  show(value: Json): void {
    if (!this.opened_once) {
      this.open_top_levels(value);
      this.opened_once = true;
    }
    this.root.replaceChildren(this.node("", "state", value, null));
  }

  // Opens the first levels while they stay small, so a small state shows whole at once.
  private open_top_levels(value: Json): void {
    let level: { pointer: string; value: Json }[] = [{ pointer: "", value }];
    let rows = 1;
    while (level.length > 0) {
      const next: { pointer: string; value: Json }[] = [];
      for (const { pointer, value: v } of level) {
        const members = entries(v);
        if (members === null) continue;
        rows += Math.min(members.length, members_per_page);
        if (rows > auto_open_rows && pointer !== "") return;
        this.open.add(pointer);
        for (const [key, child] of members.slice(0, members_per_page))
          next.push({ pointer: child_pointer(pointer, key), value: child });
      }
      level = next;
    }
  }

  // `holder` is the object or array holding the value (null for the root), where the text of a
  // number that a double does not hold is kept.
  private node(pointer: string, key: string, value: Json, holder: Json): HTMLElement {
    const members = entries(value);
    const row = h("div", { class: "tree-row" });
    const node = h(
      "div",
      { class: "tree-node", "data-testid": "tree-node", "data-path": pointer, role: "treeitem" },
      row,
    );
    if (members === null) {
      row.append(
        h("span", { class: "tree-toggle" }),
        h("span", { class: "tree-key" }, name_element(key)),
        scalar(value, recorded_text(holder, key)),
      );
      return node;
    }
    const toggle = h("button", { class: "tree-toggle", type: "button", "aria-label": "expand" });
    const summary = Array.isArray(value) ? `[${members.length}]` : `{${members.length}}`;
    row.append(
      toggle,
      h("span", { class: "tree-key" }, name_element(key)),
      h("span", { class: "tree-value tree-summary", "data-testid": "tree-value" }, summary),
    );
    const children = h("div", { class: "tree-children", role: "group" });
    node.append(children);
    const set_open = (open: boolean) => {
      node.setAttribute("aria-expanded", String(open));
      toggle.textContent = open ? "▾" : "▸";
      if (open) {
        this.open.add(pointer);
        this.fill(children, pointer, value, members, 0);
      } else {
        this.open.delete(pointer);
        children.replaceChildren();
      }
    };
    toggle.addEventListener("click", () => set_open(!this.open.has(pointer)));
    row.addEventListener("dblclick", () => set_open(!this.open.has(pointer)));
    set_open(this.open.has(pointer));
    return node;
  }

  // Builds members from `start` on, a page of them, then a button for the next page.
  private fill(
    children: HTMLElement,
    pointer: string,
    holder: Json,
    members: [string, Json][],
    start: number,
  ): void {
    const end = Math.min(members.length, start + members_per_page);
    const built: HTMLElement[] = [];
    for (let i = start; i < end; i++) {
      const [key, child] = members[i];
      built.push(this.node(child_pointer(pointer, key), key, child, holder));
    }
    children.append(...built);
    if (end < members.length) {
      const more = h(
        "button",
        { class: "tree-more", type: "button" },
        `show ${Math.min(members_per_page, members.length - end)} more of ${members.length - end}`,
      );
      more.addEventListener("click", () => {
        more.remove();
        this.fill(children, pointer, holder, members, end);
      });
      children.append(more);
    }
  }
}

function entries(value: Json): [string, Json][] | null {
  if (Array.isArray(value)) return value.map((item, i) => [String(i), item]);
  if (value !== null && typeof value === "object") return Object.entries(value);
  return null;
}

// A leaf's value as text: strings quoted, a long one cut with the rest on demand; NaN and the
// infinities, recorded as words, shown as the numbers they stand for. `recorded` is the number's
// text as recorded, when a double does not hold it exactly.
export function scalar(value: Json, recorded: string | null = null): HTMLElement {
  const word = non_finite_word(value);
  if (word !== null) {
    return h(
      "span",
      {
        class: "tree-value tree-number tree-non-finite",
        "data-testid": "tree-value",
        title: `recorded as the text "${word}"`,
      },
      word,
    );
  }
  const kind = value === null ? "null" : typeof value;
  const span = h("span", { class: `tree-value tree-${kind}`, "data-testid": "tree-value" });
  const text = recorded ?? scalar_text(value);
  // A string shows its direction, invisible and look-alike characters as the names do.
  if (text.length <= string_preview_chars) {
    replace(span, name_element(text));
    return span;
  }
  replace(span, name_element(text.slice(0, string_preview_chars) + "…", { title: null }));
  const all = h(
    "button",
    { class: "tree-more", type: "button" },
    `show all ${text.length} characters`,
  );
  all.addEventListener("click", () => {
    replace(span, name_element(text));
  });
  return h("span", {}, span, all);
}

// A leaf as JSON text, but -0 as -0 (JSON writes it 0: a sign a training loop may care about).
function scalar_text(value: Json): string {
  if (Object.is(value, -0)) return "-0";
  return JSON.stringify(value) ?? String(value);
}
