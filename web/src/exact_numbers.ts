// Numbers as training code recorded them. JSON's numbers are read as doubles, which hold every
// integer only up to 2^53: a 64-bit counter of 2^63+1 would show as 9223372036854776000, and a
// value past the double's range as Infinity or 0. The answers' reader keeps the text of each
// such number beside its value (by the object or array holding it and its key), and the pages
// that show values as recorded (the state tree, the runs table's settings) show that text.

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
  keep_text(this, key, source);
  return value;
}

// Keeps `text` as what was recorded for `holder[key]`: a reader that copies numbers into holders
// of its own (a configuration flattened to dotted names) keeps their texts with them.
export function keep_text(holder: object, key: string, text: string): void {
  let keys = recorded.get(holder);
  if (keys === undefined) recorded.set(holder, (keys = new Map()));
  keys.set(key, text);
}

// Whether a JSON text may hold a number a double does not hold exactly: an integer part of 16
// digits (past 2^53), a three-digit exponent or hundreds of digits (past the double's range).
// A fraction's 17 digits (0.30000000000000004, common in settings) round as any fraction does.
// Reading with `keep_exact` costs; a text without any of these need not pay it.
const inexact_hint = /(?<![\d.])\d{16}|\d{300}|[eE][+-]?\d{3}/;

export function may_hold_inexact(json: string): boolean {
  return inexact_hint.test(json);
}

// The text recorded for `holder[key]` when its number is not exact as a double, else null.
export function recorded_text(holder: unknown, key: string): string | null {
  return recorded_texts(holder)?.get(key) ?? null;
}

// Every text recorded for the members of `holder`, by key; null when none was kept.
export function recorded_texts(holder: unknown): ReadonlyMap<string, string> | null {
  if (typeof holder !== "object" || holder === null) return null;
  return recorded.get(holder) ?? null;
}

function holds_exactly(source: string, value: number): boolean {
  if (!Number.isFinite(value)) return false;
  // An integer is exact when the double is the same integer.
  if (/^-?\d+$/.test(source)) return Number.isInteger(value) && BigInt(source) === BigInt(value);
  // A fraction or exponent rounds in any case; only one that fell to zero lost all it said.
  return value !== 0 || !/[1-9]/.test(source.replace(/[eE].*$/, ""));
}

// Past this many digits before the point a number keeps its recorded text: a double shows such
// numbers in exponent form too, and a fixed form of 1e300 would fill the cell with zeros.
const fixed_integer_digits_max = 21;

// A recorded number text with `decimals` digits after the point, rounded in decimal (a tie away
// from zero) from the text itself: 2.675 to two decimals is 2.68, where the double it reads as
// (2.67499999…) would give 2.67, and a counter past 2^53 keeps every digit. The sign stays as
// recorded (-0.001 is -0.00). Null when `text` is not a JSON number or too long to fix.
export function fixed_decimals(text: string, decimals: number): string | null {
  const parts = /^(-?)(\d+)(?:\.(\d+))?(?:[eE]([+-]?\d+))?$/.exec(text);
  if (parts === null || !Number.isInteger(decimals) || decimals < 0) return null;
  const [, sign, whole, fraction = "", exponent = "0"] = parts;
  const digits = whole + fraction;
  // The value is 0.<digits> × 10^point.
  const point = whole.length + Number(exponent);
  if (!Number.isSafeInteger(point) || point > fixed_integer_digits_max) return null;
  // How many of the digits are kept; the next one rounds.
  const kept = point + decimals;
  let units = 0n;
  if (kept >= 0) {
    const head = digits.slice(0, kept).padEnd(kept, "0");
    units = BigInt(head === "" ? "0" : head) + ((digits[kept] ?? "0") >= "5" ? 1n : 0n);
  }
  const shown = units.toString().padStart(decimals + 1, "0");
  const integer = shown.slice(0, shown.length - decimals);
  return decimals === 0 ? sign + integer : `${sign}${integer}.${shown.slice(-decimals)}`;
}
