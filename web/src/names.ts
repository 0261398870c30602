// Names shown on the page (projects, experiments, runs, sets, panels): the API takes any text,
// so a name may hold the characters that reorder text for right-to-left scripts. Shown as they
// are, "\u202eevil\u202c gnp.exe" reads "live gnp.exe" with nothing to tell. Here each such
// character is taken out of the text and shown as a visible mark (as the diff shows whitespace),
// and the name is isolated from the text around it, so that no name can pass for another and none
// reorders what follows it.
import { h } from "./dom";

// The explicit direction characters: embeddings and overrides, isolates, the marks.
const direction_controls: Record<string, string> = {
  "\u061c": "ALM",
  "\u200e": "LRM",
  "\u200f": "RLM",
  "\u202a": "LRE",
  "\u202b": "RLE",
  "\u202c": "PDF",
  "\u202d": "LRO",
  "\u202e": "RLO",
  "\u2066": "LRI",
  "\u2067": "RLI",
  "\u2068": "FSI",
  "\u2069": "PDI",
};
const direction_control = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/;
const direction_control_global = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

// The mark shown in place of a direction character: its short name and code point.
function mark_text(character: string): string {
  const code = character.codePointAt(0) ?? 0;
  const hex = code.toString(16).toUpperCase().padStart(4, "0");
  return `⟨${direction_controls[character] ?? "?"} U+${hex}⟩`;
}

export function has_direction_controls(name: string): boolean {
  return direction_control.test(name);
}

// The name as plain text with each direction character replaced by its mark: for titles,
// labels, options and the document's title, which take no markup.
export function name_text(name: string): string {
  return name.replace(direction_control_global, mark_text);
}

// The name as an isolated element (`bdi`): its text, each direction character shown as a mark.
// `attributes` are the element's (a class, a title); the whole name is its title unless given.
export function name_element(
  name: string,
  attributes: Record<string, string | null> = {},
): HTMLElement {
  const parts: (string | HTMLElement)[] = [];
  let rest = name;
  for (let at = rest.search(direction_control); at >= 0; at = rest.search(direction_control)) {
    if (at > 0) parts.push(rest.slice(0, at));
    parts.push(
      h("span", { class: "direction-mark", "data-testid": "direction-mark" }, mark_text(rest[at])),
    );
    rest = rest.slice(at + 1);
  }
  if (rest !== "") parts.push(rest);
  return h("bdi", { title: name_text(name), ...attributes }, ...parts);
}
