// A run's configuration as table cells: nested objects flattened to dotted names
// ({"optim": {"lr": 0.1}} gives "optim.lr"), arrays and other values kept whole as their JSON text.
export type CellValue = number | string | boolean | null;

// Members one run contributes at most: a configuration beyond this is cut, not the page.
const members_max = 500;

export function flatten_config(config_json: string | null): Map<string, CellValue> {
  const out = new Map<string, CellValue>();
  if (config_json === null || config_json === "") return out;
  let value: unknown;
  try {
    value = JSON.parse(config_json);
  } catch {
    return out;
  }
  if (!is_object(value)) {
    out.set("config", cell_of(value));
    return out;
  }
  walk(value, "", out);
  return out;
}

function walk(value: Record<string, unknown>, prefix: string, out: Map<string, CellValue>): void {
  for (const [key, member] of Object.entries(value)) {
    if (out.size >= members_max) return;
    const name = prefix === "" ? key : `${prefix}.${key}`;
    if (is_object(member) && Object.keys(member).length > 0) walk(member, name, out);
    else out.set(name, cell_of(member));
  }
}

function is_object(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function cell_of(value: unknown): CellValue {
  if (value === null || typeof value === "number" || typeof value === "string") return value;
  if (typeof value === "boolean") return value;
  return JSON.stringify(value);
}
