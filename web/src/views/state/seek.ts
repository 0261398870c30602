// Going to a value of an axis (a step, a sequence, a time) in a source's history: the stored
// snapshot nearest to it, found by halving the ids between two snapshots with one-snapshot
// history reads (`before_id` takes any id, and the daemon finds the newest below it through its
// index), rather than reading every page from the newest back. Ids grow with the order in which
// snapshots were stored, so the search takes the axis to grow with them, as a training loop's
// steps and times do.
import type { Snapshot } from "../../api/snapshots";

// What a history read is given: newest first, ids below `before_id`.
export interface Bounds {
  before_id: number;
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

// Once this few ids are left between the two, the snapshots among them are read as one page.
const scan_page = 32;
// A bound on the reads of one search; ids of 2^53 take 53 halvings.
const max_probes = 128;

interface Range {
  // The newest snapshot below the value (null: none found yet) and the oldest at or above it.
  lo: Snapshot | null;
  hi: Snapshot;
  // No snapshot of the source has an id in (floor, hi.id) but those still to look at: all ids
  // up to `floor` are `lo` or older.
  floor: number;
  // Probes made: every other one halves the ids left, whatever the guess.
  probes: number;
}

// The snapshot nearest to `target` on `key`, from the source's newest snapshot `newest`.
export async function seek(
  read: Read,
  key: Key,
  target: number,
  newest: Snapshot,
): Promise<Seek> {
  const top = key(newest);
  if (top === null) return { kind: "no-axis", snapshot: newest };
  if (top < target) return { kind: "after", edge: newest };
  const range: Range = { lo: null, hi: newest, floor: 0, probes: 0 };
  while (range.probes < max_probes && (await narrow(read, key, target, range))) {
    range.probes += 1;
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

function below(key: Key, snapshot: Snapshot, target: number): boolean {
  const value = key(snapshot);
  // A snapshot without the axis counts as before the value: its neighbours decide.
  return value === null || value < target;
}

// One step of the search: false once `lo` and `hi` are neighbours.
async function narrow(read: Read, key: Key, target: number, range: Range): Promise<boolean> {
  if (range.hi.id - range.floor <= scan_page) return scan(read, key, target, range);
  const at = probe_id(key, target, range);
  const [found] = await read({ before_id: at + 1, limit: 1 });
  if (found === undefined || found.id <= range.floor) {
    range.floor = at;
  } else if (below(key, found, target)) {
    range.lo = found;
    range.floor = found.id;
  } else {
    range.hi = found;
  }
  return true;
}

// The id to look below: where the value would lie if the axis grew evenly with the ids, kept
// inside the middle three quarters of what is left so that each probe takes an eighth away at
// least, and every other probe the middle, for snapshots that came in bursts.
function probe_id(key: Key, target: number, range: Range): number {
  const width = range.hi.id - range.floor;
  const margin = Math.max(1, Math.floor(width / 8));
  const low = range.lo === null ? null : key(range.lo);
  const high = key(range.hi)!;
  let at = range.floor + Math.floor(width / 2);
  if (range.lo !== null && low !== null && high > low && range.probes % 2 === 0) {
    const span = range.hi.id - range.lo.id;
    at = range.lo.id + Math.floor(((target - low) / (high - low)) * span);
  }
  return Math.min(range.hi.id - margin, Math.max(range.floor + margin, at));
}

// The last few ids: the snapshots among them read as one page below `hi`.
async function scan(read: Read, key: Key, target: number, range: Range): Promise<boolean> {
  const page = await read({ before_id: range.hi.id, limit: scan_page });
  for (const snapshot of page) {
    if (snapshot.id <= range.floor) break;
    if (below(key, snapshot, target)) {
      range.lo = snapshot;
      break;
    }
    range.hi = snapshot;
  }
  return false;
}
