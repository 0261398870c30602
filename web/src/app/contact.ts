// Whether the daemon still reaches a run: a run keeps its stored status until a client ends it,
// so a trainer that died leaves a "running" run whose sources have all gone stale. Every place
// that shows a run's status shows this beside it.
import type { Run, Source } from "../api/experiments";
import { h } from "../dom";
import { count, date_time, time_since } from "./format";

export interface LostContact {
  // The last successful scrape of any of the run's sources; null when none ever succeeded.
  since_ns: number | null;
  // The last error of the source contacted last, for the hover text.
  last_error: string | null;
}

// How the daemon's text of a failure of its own store begins: a scrape that read the source but
// could not store what it read (a full disk) fails with it.
const storage_error_prefix = "storage error: ";

// Whether the source's last scrape failed in the daemon's store rather than at the source.
function failed_to_store(source: Source): boolean {
  return source.state === "stale" && (source.last_error?.startsWith(storage_error_prefix) ?? false);
}

// The run's lost contact when it has sources and every one of them is stale, else null. A
// source whose snapshots the daemon could not store was reached: that is said by
// `storing_alert` instead.
export function lost_contact(sources: Source[]): LostContact | null {
  if (sources.length === 0 || sources.some((source) => source.state !== "stale")) return null;
  if (sources.some(failed_to_store)) return null;
  let last: Source | null = null;
  for (const source of sources) {
    if (source.last_success_at_ns === null) continue;
    if (last === null || source.last_success_at_ns > (last.last_success_at_ns ?? 0)) last = source;
  }
  const errors = sources.map((source) => source.last_error).filter((text) => text !== null);
  return {
    since_ns: last?.last_success_at_ns ?? null,
    last_error: last?.last_error ?? errors[0] ?? null,
  };
}

// What a run in one of these statuses and out of contact is shown as: it may well have died, and
// "running" would say it is making progress. Its stored status stays as it is.
const unended_statuses = new Set(["created", "running"]);
export const no_contact_status = "no contact";

// The run's status as every page shows it: "no contact" for an unended run the daemon no longer
// reaches, else the stored status.
export function shown_status(run: Run, sources: Source[]): string {
  if (!unended_statuses.has(run.status) || lost_contact(sources) === null) return run.status;
  return no_contact_status;
}

// Whether the run may still record snapshots: unended and reached by the daemon. Only such runs
// are worth reading again; a finished run, or one whose trainer died, holds what it holds.
export function may_grow(run: Run, sources: Source[]): boolean {
  return unended_statuses.has(run.status) && lost_contact(sources) === null;
}

// Whether a follower's tick reads again: while `growing()` holds, and at the first tick after it
// stops (for what was stored in between); never before it first held.
export function read_while_growing(growing: () => boolean): () => boolean {
  let was_growing = false;
  return () => {
    const now = growing();
    const read = now || was_growing;
    was_growing = now;
    return read;
  };
}

// When the run's duration stops, in ns: now while it goes on, its last contact when the daemon
// no longer reaches it (its last change when never reached), its last change once ended.
export function run_end_ns(run: Run, sources: Source[], now_ms: number): number {
  if (!unended_statuses.has(run.status)) return run.updated_at_ns;
  const contact = lost_contact(sources);
  if (contact === null) return run.status === "running" ? now_ms * 1e6 : run.updated_at_ns;
  return contact.since_ns ?? run.updated_at_ns;
}

// "no contact for 12 min", or "no contact yet" for sources never reached.
export function lost_contact_text(contact: LostContact, now_ms: number = Date.now()): string {
  if (contact.since_ns === null) return "no contact yet";
  const span = time_since(contact.since_ns, now_ms);
  if (span === null) return `no contact since ${date_time(contact.since_ns)}`;
  return `no contact for ${span}`;
}

// The hover text: since when, and the last error.
export function lost_contact_title(contact: LostContact): string {
  const since =
    contact.since_ns === null ? "never reached" : `last reached ${date_time(contact.since_ns)}`;
  return contact.last_error === null ? since : `${since}; last error: ${contact.last_error}`;
}

// The mark beside a run's status: its text, the hover text with the last error, or null while
// the daemon still reaches the run. `as_label` draws the text from `data-label` through the
// style sheet instead (the sidebar, whose links hold the run's name alone).
export function lost_contact_mark(
  sources: Source[],
  now_ms: number = Date.now(),
  as_label = false,
): HTMLElement | null {
  const contact = lost_contact(sources);
  if (contact === null) return null;
  const text = lost_contact_text(contact, now_ms);
  return h(
    "span",
    {
      class: "run-contact",
      "data-testid": "run-contact",
      "data-label": as_label ? text : null,
      title: lost_contact_title(contact),
    },
    as_label ? null : text,
  );
}

// The store's error when the daemon cannot store the snapshots of one of the run's sources, else
// null.
export function storing_error(sources: Source[]): string | null {
  return sources.find(failed_to_store)?.last_error ?? null;
}

// The mark beside a run's status when its snapshots are not being stored, the error in its
// hover text; null while they are.
export function storing_mark(sources: Source[]): HTMLElement | null {
  const error = storing_error(sources);
  if (error === null) return null;
  return h(
    "span",
    { class: "run-storing", "data-testid": "run-storing", title: error },
    "not stored",
  );
}

// The line under a page's heading that says the snapshots of some of its runs (given by their
// sources, one list per run) are not being stored, with the first such run's error; null while
// every run's are. A run's page (`page` "run") names it "this run", others count the runs.
export function storing_alert(run_sources: Source[][], page: "run" | "runs"): HTMLElement | null {
  const errors = run_sources.map(storing_error).filter((error) => error !== null);
  if (errors.length === 0) return null;
  const whose = page === "run" ? "this run" : count(errors.length, "run", "runs");
  return h(
    "p",
    { class: "storing-alert", "data-testid": "storing-alert" },
    `Snapshots of ${whose} are not being stored: ${errors[0]}`,
  );
}
