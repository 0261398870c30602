// NaN and the infinities as a trainer records them: JSON has no such numbers, so the README's
// loop writes them as these words, and the UI shows them as the values they stand for (a line
// that turned NaN is not a field that was not logged).
const non_finite_words = new Set(["NaN", "Infinity", "-Infinity"]);

// The word when `value` is one of them, else null.
export function non_finite_word(value: unknown): string | null {
  return typeof value === "string" && non_finite_words.has(value) ? value : null;
}
