// NaN and the infinities as a trainer records them: JSON has no such numbers, so the README's
// loop writes them as these words, and the UI shows them as the values they stand for (a line
// that turned NaN is not a field that was not logged).
const non_finite_words = new Set(["NaN", "Infinity", "-Infinity"]);

// The word when `value` is one of them, else null.
export function non_finite_word(value: unknown): string | null {
  return typeof value === "string" && non_finite_words.has(value) ? value : null;
}

// The value at JSON Pointer `pointer` in `state`, or undefined where there is none.
export function value_at(state: unknown, pointer: string): unknown {
  let at: unknown = state;
  for (const raw of pointer.split("/").slice(1)) {
    const key = raw.replace(/~1/g, "/").replace(/~0/g, "~");
    if (at === null || typeof at !== "object" || Array.isArray(at)) return undefined;
    if (!Object.prototype.hasOwnProperty.call(at, key)) return undefined;
    at = (at as Record<string, unknown>)[key];
  }
  return at;
}
