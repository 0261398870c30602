// The field filter of the charts: kept in the URL (`?filter=val`), so that a reload shows the same
// charts and "Keep charts as a set" keeps the charts it shows.
import type { FieldList } from "./catalog";

const filter_param = "filter";

export function filter_text(): string {
  return (new URLSearchParams(location.search).get(filter_param) ?? "").trim();
}

export function write_filter(text: string): void {
  const params = new URLSearchParams(location.search);
  if (text.trim() === "") params.delete(filter_param);
  else params.set(filter_param, text.trim());
  const query = params.toString();
  history.replaceState(
    history.state,
    "",
    `${location.pathname}${query === "" ? "" : "?" + query}${location.hash}`,
  );
}

// What the filter looks in: the field's title, its catalog name and its path, in lower case.
export function search_text(fields: FieldList, path: string): string {
  return `${fields.title(path)} ${fields.metric(path)?.name ?? ""} ${path}`.toLowerCase();
}

// Whether a field's search text holds the filter's text (any case; an empty filter keeps all).
export function matches(search: string, text: string): boolean {
  const needle = text.trim().toLowerCase();
  return needle === "" || search.includes(needle);
}

// The fields the filter keeps, in the page's order.
export function matching_paths(fields: FieldList, text: string): string[] {
  return fields.paths().filter((path) => matches(search_text(fields, path), text));
}
