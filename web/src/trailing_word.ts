// Whether a field recorded now and then (a validation block once an epoch) last held one of the
// words a trainer records for NaN and the infinities. Its newest snapshot mostly lacks it, and the
// chart index and the statistics hold finite numbers only, so the source's snapshots are read
// back from the newest, a page of the history at a time, until one holds the field. (The table
// reads would filter rows by the word, but they look at one snapshot per source, not its history.)
import { history, max_history_limit, type Snapshot } from "./api/snapshots";
import { non_finite_word, value_at } from "./non_finite";

// The sizes of the history pages one look-up reads, at most: small first, since a field recorded
// once an epoch is mostly met within a few dozen snapshots, and few enough that a run that went on
// for thousands of snapshots after its field turned NaN does not cost its whole history.
const page_limits = [32, 128, max_history_limit, max_history_limit];

// A wall time in nanoseconds read as a JavaScript number is off by up to 128 ns: the pages start
// that much earlier, and the snapshot ids tell what lies after the last number.
const time_rounding_ns = 256;

export interface TrailingWord {
  // "NaN", "Infinity" or "-Infinity".
  word: string;
  // The oldest snapshot of the words the field holds to the end: where it turned (the oldest the
  // pages reached, when they ran out first).
  snapshot: Snapshot;
}

// Where the walk stops: the snapshot of the field's last number, when it is known. Without it
// the walk stops at the newest snapshot holding the field, and only tells its word.
export interface LastNumber {
  snapshot_id: number;
  observed_at_ns: number;
}

// The word `path` of one source holds in its newest record, or null when that is no such word
// (a number, anything else, or no record within the pages read).
export async function trailing_word(
  run_id: string,
  source_id: string,
  path: string,
  after: LastNumber | null,
  signal: AbortSignal,
): Promise<TrailingWord | null> {
  let found: TrailingWord | null = null;
  let before_id: number | null = null;
  for (const limit of page_limits) {
    const read = await history(
      {
        run_id,
        source_ids: [source_id],
        before_id,
        from: after === null ? null : after.observed_at_ns - time_rounding_ns,
        limit,
      },
      { signal },
    );
    for (const snapshot of read.snapshots) {
      if (after !== null && snapshot.id <= after.snapshot_id) return found;
      const value = value_at(snapshot.state, path);
      if (value === undefined) continue;
      const word = non_finite_word(value);
      if (word === null) return found;
      found = { word, snapshot };
      if (after === null) return found;
    }
    if (read.next_before_id === null) return found;
    before_id = read.next_before_id;
  }
  return found;
}
