// A run's configuration as table cells: nested objects flattened to dotted names
// ({"optim": {"lr": 0.1}} gives "optim.lr"), arrays and other values kept whole as their JSON text.
// A number a double does not hold exactly (a seed of 2^63+1) stays a number, so it sorts and
// filters as one, and its recorded text is kept for `setting_text`.
import {
  keep_exact,
  keep_text,
  may_hold_inexact,
  recorded_text,
  recorded_texts,
} from "../../exact_numbers";

export type CellValue = number | string | boolean | null;

// Members one run contributes at most: a configuration beyond this is cut, not the page.
const members_max = 500;

export function flatten_config(config_json: string | null): Map<string, CellValue> {
  const out = new Map<string, CellValue>();
  if (config_json === null || config_json === "") return out;
  let value: unknown;
  try {
    value = may_hold_inexact(config_json)
      ? JSON.parse(config_json, keep_exact)
      : JSON.parse(config_json);
  } catch {
    return out;
  }
  // A configuration of null is none (not a column "config" empty in every run).
  if (value === null) return out;
  if (!is_object(value)) {
    set_cell(out, "config", value, null);
    return out;
  }
  walk(value, "", out);
  return out;
}

// The setting `name` as the run recorded it: a number's own text where a double would change it.
export function setting_text(config: Map<string, CellValue>, name: string): string | null {
  return recorded_text(config, name);
}

// Every setting's value, a number a double would change as its recorded text (for the text
// filter, which finds "9223372036854775809" as typed).
export function setting_values(config: Map<string, CellValue>): Iterable<CellValue> {
  const texts = recorded_texts(config);
  if (texts === null) return config.values();
  return [...config].map(([name, value]) => texts.get(name) ?? value);
}

function walk(value: Record<string, unknown>, prefix: string, out: Map<string, CellValue>): void {
  for (const [key, member] of Object.entries(value)) {
    if (out.size >= members_max) return;
    const name = prefix === "" ? key : `${prefix}.${key}`;
    if (is_object(member) && Object.keys(member).length > 0) walk(member, name, out);
    else set_cell(out, name, member, recorded_text(value, key));
  }
}

function set_cell(
  out: Map<string, CellValue>,
  name: string,
  value: unknown,
  recorded: string | null,
): void {
  out.set(name, cell_of(value));
  if (recorded !== null) keep_text(out, name, recorded);
}

function is_object(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function cell_of(value: unknown): CellValue {
  if (value === null || typeof value === "number" || typeof value === "string") return value;
  if (typeof value === "boolean") return value;
  return json_text(value);
}

// An array or empty object as JSON text, its numbers as recorded (JSON.stringify writes
// 2^63+1 as 9223372036854776000 and -0 as 0).
function json_text(value: unknown): string {
  if (typeof value !== "object" || value === null) return JSON.stringify(value);
  const member = (key: string, item: unknown) =>
    recorded_text(value, key) ?? (Object.is(item, -0) ? "-0" : json_text(item));
  if (Array.isArray(value))
    return `[${value.map((item, index) => member(String(index), item)).join(",")}]`;
  const members = Object.entries(value).map(
    ([key, item]) => `${JSON.stringify(key)}:${member(key, item)}`,
  );
  return `{${members.join(",")}}`;
}
