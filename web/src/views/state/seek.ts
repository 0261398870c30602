// Going to a value of an axis (a step, a sequence, a time) in a source's history: the stored
// snapshot nearest to it, found with a few one-snapshot history reads bounded in time and by id
// rather than by reading every page from the newest back. The search takes the axis to grow
// with the snapshots' times, as a training loop's steps do.
import type { Snapshot } from "../../api/snapshots";

// What a history read is given: newest first, ids below `before_id`, times within `from`..`to`.
export interface Bounds {
  before_id?: number | null;
  from?: number | null;
  to?: number | null;
  limit: number;
}
export type Read = (bounds: Bounds) => Promise<Snapshot[]>;
// A snapshot's value on the axis gone to; null when it has none.
export type Key = (snapshot: Snapshot) => number | null;

export type Seek =
  | { kind: "found"; snapshot: Snapshot; exact: boolean }
  // Past either end: nothing to land on; `edge` is the first or last snapshot.
  | { kind: "before" | "after"; edge: Snapshot }
  | { kind: "no-axis"; snapshot: Snapshot };

// Daemon times are nanoseconds that a JavaScript number rounds (to 256 ns near today's times):
// a time bound is widened by this much, and ids tell the snapshots on either side apart.
const rounding_ns = 512;
// Below this width of the time left to search, the snapshots in it are read as one page.
const page_width_ns = 4 * rounding_ns;
// Snapshots of such a page: enough to step over many sharing one time.
const scan_page = 64;
// A bound on the reads of one search, so a source whose axis does not grow with time ends it.
const max_probes = 200;
// How far back the first probe goes when nothing tells the source's pace (ns).
const first_span_ns = 1e9;

interface Range {
  // The newest snapshot below the value (null: none found yet) and the oldest at or above it.
  lo: Snapshot | null;
  hi: Snapshot;
  // No snapshot between `lo` and `hi` is older than this (null: not known yet).
  floor: number | null;
}

// The snapshot nearest to `target` on `key`, from the source's newest snapshot `newest`;
// `span_ns`, the time a page of snapshots took, sizes the first steps back.
export async function seek(
  read: Read,
  key: Key,
  target: number,
  newest: Snapshot,
  span_ns: number = first_span_ns,
): Promise<Seek> {
  const top = key(newest);
  if (top === null) return { kind: "no-axis", snapshot: newest };
  if (top < target) return { kind: "after", edge: newest };
  const range: Range = { lo: null, hi: newest, floor: null };
  let probes = await step_back(read, key, target, range, Math.max(span_ns, 1));
  while (probes < max_probes) {
    const used = await narrow(read, key, target, range);
    if (used === 0) break;
    probes += used;
  }
  return nearest(key, target, range);
}

function nearest(key: Key, target: number, range: Range): Seek {
  const { lo, hi } = range;
  const high = key(hi)!;
  if (lo === null) {
    return high === target
      ? { kind: "found", snapshot: hi, exact: true }
      : { kind: "before", edge: hi };
  }
  const low = key(lo);
  const snapshot = low !== null && target - low < high - target ? lo : hi;
  return { kind: "found", snapshot, exact: key(snapshot) === target };
}

// Steps back in time from `hi`, twice as far each time, until a snapshot below the value or the
// source's start is found. Answers the reads it made.
async function step_back(
  read: Read,
  key: Key,
  target: number,
  range: Range,
  span_ns: number,
): Promise<number> {
  for (let probes = 1; probes <= max_probes; probes++) {
    const to = range.hi.observed_at_ns - span_ns;
    const [found] = await read({ before_id: range.hi.id, to, limit: 1 });
    if (found === undefined) {
      range.floor = to;
      return probes;
    }
    if (below(key, found, target)) {
      range.lo = found;
      range.floor = found.observed_at_ns;
      return probes;
    }
    range.hi = found;
    span_ns *= 2;
  }
  return max_probes;
}

function below(key: Key, snapshot: Snapshot, target: number): boolean {
  const value = key(snapshot);
  // A snapshot without the axis counts as before the value: its neighbours decide.
  return value === null || value < target;
}

function between(range: Range, snapshot: Snapshot | undefined): snapshot is Snapshot {
  return snapshot !== undefined && (range.lo === null || snapshot.id > range.lo.id);
}

// One step of the search between `lo` and `hi`: answers the reads it made, 0 once they are
// neighbours.
async function narrow(read: Read, key: Key, target: number, range: Range): Promise<number> {
  const floor = range.floor!;
  const width = range.hi.observed_at_ns - floor;
  if (width <= page_width_ns) return scan(read, key, target, range);
  const at = probe_time(key, target, range, floor, width);
  const before_id = range.hi.id;
  const [found] = await read({ before_id, from: floor - rounding_ns, to: at, limit: 1 });
  if (between(range, found)) {
    place(key, target, range, found);
    return 1;
  }
  // Nothing between them up to `at`: the newest below `hi` after it is `hi`'s neighbour.
  range.floor = at;
  const [next] = await read({ before_id, from: at - rounding_ns, limit: 1 });
  if (!between(range, next)) return 0;
  if (below(key, next, target)) {
    range.lo = next;
    return 0;
  }
  range.hi = next;
  return 2;
}

function place(key: Key, target: number, range: Range, snapshot: Snapshot): void {
  if (below(key, snapshot, target)) {
    range.lo = snapshot;
    range.floor = Math.max(range.floor!, snapshot.observed_at_ns);
  } else range.hi = snapshot;
}

// Where the value would lie if the axis grew evenly with time, kept inside the middle three
// quarters of what is left so that every probe takes an eighth of it away at least.
function probe_time(key: Key, target: number, range: Range, floor: number, width: number): number {
  const margin = width / 8;
  const low = range.lo === null ? null : key(range.lo);
  const high = key(range.hi)!;
  let at = floor + width / 2;
  if (low !== null && high > low) {
    const from_ns = range.lo!.observed_at_ns;
    at = from_ns + ((target - low) / (high - low)) * (range.hi.observed_at_ns - from_ns);
  }
  return Math.min(range.hi.observed_at_ns - margin, Math.max(floor + margin, at));
}

// The last few nanoseconds (or snapshots that share a time): read as a page below `hi`.
async function scan(read: Read, key: Key, target: number, range: Range): Promise<number> {
  const page = await read({
    before_id: range.hi.id,
    from: range.floor! - rounding_ns,
    limit: scan_page,
  });
  for (const snapshot of page) {
    if (!between(range, snapshot)) return 0;
    if (below(key, snapshot, target)) {
      range.lo = snapshot;
      return 0;
    }
    range.hi = snapshot;
  }
  return page.length < scan_page ? 0 : 1;
}
