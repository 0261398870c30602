// Where the login sends the browser afterwards: the `next` path of the guard's redirect, kept only
// when it is a path on this origin. "//host" and "/\host" are read by browsers as another host,
// and anything else (a full URL, "javascript:") is not a path at all; those go to the UI's start.

export const default_next = "/wem/";

export function safe_next(next: string | null): string {
  if (next === null || !next.startsWith("/") || next.startsWith("//") || next.startsWith("/\\")) {
    return default_next;
  }
  // Control characters and backslashes are dropped by URL parsers in ways that can change the
  // host; a path that parses to another origin is refused whatever made it do so.
  if (/[\u0000-\u001f\u007f\\]/.test(next)) return default_next;
  const resolved = new URL(next, location.origin);
  if (resolved.origin !== location.origin) return default_next;
  return resolved.pathname + resolved.search + resolved.hash;
}
