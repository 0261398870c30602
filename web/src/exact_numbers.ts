// Numbers as training code recorded them. JSON's numbers are read as doubles, which hold every
// integer only up to 2^53: a 64-bit counter of 2^63+1 would show as 9223372036854776000, and a
// value past the double's range as Infinity or 0. The answers' reader keeps the text of each
// such number beside its value (by the object or array holding it and its key), and the pages
// that show values as recorded (the state tree) show that text.

// The recorded text of the numbers a double does not hold exactly, by holder and key.
const recorded = new WeakMap<object, Map<string, string>>();

// A reviver for JSON.parse that keeps the text of each number a double does not hold exactly
// (the browser hands a reviver its source text; one that does not changes nothing).
export function keep_exact(
  this: unknown,
  key: string,
  value: unknown,
  context?: { source?: string },
): unknown {
  const source = context?.source;
  if (typeof value !== "number" || source === undefined || typeof this !== "object") return value;
  if (this === null || holds_exactly(source, value)) return value;
  let keys = recorded.get(this);
  if (keys === undefined) recorded.set(this, (keys = new Map()));
  keys.set(key, source);
  return value;
}

// The text recorded for `holder[key]` when its number is not exact as a double, else null.
export function recorded_text(holder: unknown, key: string): string | null {
  if (typeof holder !== "object" || holder === null) return null;
  return recorded.get(holder)?.get(key) ?? null;
}

function holds_exactly(source: string, value: number): boolean {
  if (!Number.isFinite(value)) return false;
  // An integer is exact when the double is the same integer.
  if (/^-?\d+$/.test(source)) return Number.isInteger(value) && BigInt(source) === BigInt(value);
  // A fraction or exponent rounds in any case; only one that fell to zero lost all it said.
  return value !== 0 || !/[1-9]/.test(source.replace(/[eE].*$/, ""));
}
