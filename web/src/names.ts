// Texts that users and training code wrote, wherever the page shows them (names of projects,
// experiments, runs, sets and panels; settings and their values; field paths; state keys and
// values): the API takes any text, so one may hold characters that reorder the text around them,
// that show nothing, or that look like others. Shown as they are, "\u202eevil\u202c gnp.exe"
// reads "live gnp.exe", and "lr", "lr " and "ⅼr" read alike. One rule for all of them, so that no
// text can pass for another:
// - a direction character is taken out of the text and shown as a visible mark;
// - an invisible character (zero-width, a control, a format character) is shown as a mark, and so
//   is white space at either end;
// - a look-alike letter keeps its place and gets a mark after it: one of a second script inside a
//   word (a Cyrillic "е" in "lr-3e-4"), each letter of a word written all in letters of another
//   script that pass for Latin ones (a Cyrillic "ехр-1" reads as "exp-1"), or a compatibility
//   form that stands for another letter (the roman numeral "ⅼ" for "l"); a word simply written in
//   another script ("обучение", Japanese) has letters of its own and shows as written;
// - a combining mark on a Latin, Greek or Cyrillic letter or on a sign gets a mark too: "cafe"
//   with a combining acute reads as "café" written with its one letter, and an overlay (U+0336)
//   makes a name look struck out;
// - the text is isolated (`bdi`) from what surrounds it, so none reorders what follows it.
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

// Short names of the invisible characters met most; any other shows its code point alone.
const invisible_names: Record<string, string> = {
  " ": "SP",
  "\t": "TAB",
  "\n": "LF",
  "\r": "CR",
  "\u00a0": "NBSP",
  "\u00ad": "SHY",
  "\u200b": "ZWSP",
  "\u200c": "ZWNJ",
  "\u200d": "ZWJ",
  "\u2060": "WJ",
  "\u3000": "IDSP",
  "\ufeff": "BOM",
};
// Controls, format characters, and the fillers and selectors that draw nothing.
const invisible =
  /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\u034f\u115f\u1160\u17b4\u17b5\u3164\uffa0\ufe00-\ufe0f]/u;
const white_space = /\s/u;
// The scripts whose letters pass for each other's.
const confusable_scripts: [string, RegExp][] = [
  ["Latin", /\p{Script=Latin}/u],
  ["Cyrillic", /\p{Script=Cyrillic}/u],
  ["Greek", /\p{Script=Greek}/u],
];
const letter_or_number = /[\p{L}\p{N}]/u;
const letter = /\p{L}/u;
const any_mark = /\p{M}/u;
// Cyrillic and Greek letters that pass for Latin ones: a word written in these alone reads as a
// Latin word (Unicode calls it a whole-script confusable).
const latin_look_alikes = new Set([
  ..."аеорсухіјѕԁԛԝүһӏ",
  ..."АВЕЅІЈКМНОРСТХҮԚԜӀ",
  ..."ΑΒΕΖΗΙΚΜΝΟΡΤΥΧονι",
]);
// The combining marks shared by scripts (accents, overlays); one on a letter of the confusable
// scripts or on a sign changes how it reads without being a letter of its own.
const combining_mark = /(?=\p{M})\p{Script=Inherited}/u;
// A text of printable ASCII with no space at its ends needs no mark: the common case, checked
// first, since lists of thousands of names go through here on every redraw.
const plain = /^(?:[\x21-\x7e][\x20-\x7e]*[\x21-\x7e]|[\x21-\x7e]?)$/;

// A part of a shown text: as written, or a mark standing for (or after) a character.
export type TextPart = string | { mark: string; kind: "direction" | "invisible" | "look-alike" };

function code_of(character: string): string {
  const code = character.codePointAt(0) ?? 0;
  return `U+${code.toString(16).toUpperCase().padStart(4, "0")}`;
}

// The script of a confusable letter, or null.
function script_of(character: string): string | null {
  for (const [name, pattern] of confusable_scripts) if (pattern.test(character)) return name;
  return null;
}

// The script most letters of `word` are in (the first one met on a tie), when it holds letters
// of more than one; else null.
function main_script(word: string[]): string | null {
  const counts = new Map<string, number>();
  for (const character of word) {
    const script = script_of(character);
    if (script !== null) counts.set(script, (counts.get(script) ?? 0) + 1);
  }
  if (counts.size < 2) return null;
  let best: string | null = null;
  for (const [script, count] of counts) {
    if (best === null || count > (counts.get(best) ?? 0)) best = script;
  }
  return best;
}

// "Latin" for a word whose every letter is a Cyrillic or Greek one that passes for a Latin letter
// (it is to be read against Latin), else null.
function passes_for_latin(word: string[]): string | null {
  const letters = word.filter((character) => letter.test(character));
  return letters.length > 0 && letters.every((character) => latin_look_alikes.has(character))
    ? "Latin"
    : null;
}

// The mark after a look-alike letter, or null for a letter that is what it looks like. `base`
// is the last character before it that is no combining mark.
function look_alike(character: string, word_script: string | null, base: string): string | null {
  if (combining_mark.test(character) && (script_of(base) !== null || !letter.test(base)))
    return `⟨combining ${code_of(character)}⟩`;
  if (word_script !== null) {
    const script = script_of(character);
    if (script !== null && script !== word_script) return `⟨${script} ${code_of(character)}⟩`;
  }
  const folded = character.normalize("NFKC");
  if (folded !== character && letter_or_number.test(character))
    return `⟨≈${folded} ${code_of(character)}⟩`;
  return null;
}

// `text` as its parts: each direction or invisible character replaced by its mark, each
// look-alike letter followed by one.
export function text_parts(text: string): TextPart[] {
  if (plain.test(text)) return text === "" ? [] : [text];
  const characters = [...text];
  let first = 0;
  while (first < characters.length && white_space.test(characters[first])) first++;
  let end = characters.length;
  while (end > first && white_space.test(characters[end - 1])) end--;
  const parts: TextPart[] = [];
  let run = "";
  const push = (part: TextPart) => {
    if (run !== "") parts.push(run);
    run = "";
    parts.push(part);
  };
  let word: string[] = [];
  let word_script: string | null = null;
  let base = "";
  characters.forEach((character, index) => {
    if (white_space.test(character) || index === 0) {
      // A new word: its letters' scripts are weighed once.
      let next = index;
      while (next < characters.length && white_space.test(characters[next])) next++;
      let stop = next;
      while (stop < characters.length && !white_space.test(characters[stop])) stop++;
      word = characters.slice(next, stop);
      word_script = main_script(word) ?? passes_for_latin(word);
    }
    const direction = direction_controls[character];
    if (direction !== undefined) {
      push({ mark: `⟨${direction} ${code_of(character)}⟩`, kind: "direction" });
    } else if (invisible.test(character) || index < first || index >= end) {
      const name = invisible_names[character];
      push({ mark: `⟨${name ? `${name} ` : ""}${code_of(character)}⟩`, kind: "invisible" });
    } else {
      run += character;
      const mark = look_alike(character, word_script, base);
      if (mark !== null) push({ mark, kind: "look-alike" });
      if (!any_mark.test(character)) base = character;
    }
  });
  if (run !== "") parts.push(run);
  return parts;
}

export function has_direction_controls(name: string): boolean {
  return direction_control.test(name);
}

// The text as plain text with its marks: for titles, labels, options and the document's title,
// which take no markup.
export function name_text(name: string): string {
  return text_parts(name)
    .map((part) => (typeof part === "string" ? part : part.mark))
    .join("");
}

// Options and one-line labels longer than this are cut in their middle (ends tell similar names
// apart), the whole text in their title: a select is as wide as its widest option.
export const option_text_max_chars = 80;

// `name_text` of the text, cut to `option_text_max_chars` in its middle.
export function short_text(name: string): string {
  return cut_middle(name_text(name));
}

function cut_middle(text: string): string {
  if (text.length <= option_text_max_chars) return text;
  const characters = [...text];
  if (characters.length <= option_text_max_chars) return text;
  const half = Math.floor((option_text_max_chars - 1) / 2);
  return `${characters.slice(0, half).join("")}…${characters.slice(-half).join("")}`;
}

// An `option` showing a user's text by the rule, cut when long, whole in its title.
export function text_option(value: string, text: string, selected = false): HTMLOptionElement {
  return h("option", { value, selected, title: name_text(text) }, short_text(text));
}

// The text as an isolated element (`bdi`): its text, each mark shown as one.
// `attributes` are the element's (a class, a title); the whole text is its title unless given.
// A text longer than `option_text_max_chars` is shown whole (the style sheet cuts it where its
// place is narrow) but read out cut in its middle: a 10,000-character name would otherwise be
// the accessible name of each link, heading and cell showing it. `whole` reads it whole (the
// block that shows a long name in full).
export function name_element(
  name: string,
  attributes: Record<string, string | null> = {},
  whole = false,
): HTMLElement {
  const text = name_text(name);
  const shown = marked_parts(name);
  const short = whole ? text : cut_middle(text);
  if (short === text) return h("bdi", { title: text, ...attributes }, ...shown);
  return h(
    "bdi",
    { title: text, ...attributes },
    h("span", { class: "visually-hidden" }, short),
    h("span", { "aria-hidden": "true" }, ...shown),
  );
}

// The parts of `name`, each mark an element of its own.
function marked_parts(name: string): (string | HTMLElement)[] {
  return text_parts(name).map((part) =>
    typeof part === "string"
      ? part
      : h(
          "span",
          {
            class: part.kind === "direction" ? "direction-mark" : "text-mark",
            "data-testid": part.kind === "direction" ? "direction-mark" : "text-mark",
            "data-kind": part.kind,
          },
          part.mark,
        ),
  );
}
