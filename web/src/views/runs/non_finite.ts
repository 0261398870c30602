// A metric whose last value is NaN or infinite: the daemon's statistics hold finite numbers only,
// so such a run's row ends without a current value, as a field no longer logged would. A field
// held by most observations that ends so is looked up in the snapshot the row's current value
// comes from; when it holds one of the words a trainer records for those numbers, the table
// says that word as the metric's last value. A field recorded now and then (a validation once an
// epoch) is looked up in the newest snapshot that holds it, when the table reads to the runs' end.
import type { TableSummaryRow } from "../../api/tables";
import { non_finite_word, value_at } from "../../non_finite";
import { trailing_word } from "../../trailing_word";
import { SnapshotCache } from "../charts/non_finite_ends";

// Rows looked up per batch at most: each costs a snapshot read (a field recorded now and then, a
// history page or a few).
const max_checked_rows = 64;

// Per `run_id\npath`: the word its last record holds.
export async function non_finite_currents(
  rows: TableSummaryRow[],
  to_run_end: boolean,
  signal: AbortSignal,
): Promise<Map<string, string>> {
  const snapshots = new SnapshotCache();
  const checked = rows
    .filter((row) => ends_without_value(row) || (to_run_end && ends_sparse(row)))
    .slice(0, max_checked_rows);
  const found = await Promise.all(
    checked.map(async (row) => {
      let word: string | null;
      if (ends_without_value(row)) {
        const snapshot = await snapshots.get(Number(row.snapshot_id!), signal);
        word = non_finite_word(value_at(snapshot.state, row.path));
      } else {
        const found = await trailing_word(row.run_id, row.source_id, row.path, null, signal);
        word = found?.word ?? null;
      }
      return word === null ? null : ([`${row.run_id}\n${row.path}`, word] as const);
    }),
  );
  return new Map(found.filter((entry) => entry !== null));
}

// A field most observations hold (not one recorded once an epoch), absent from the last one.
function ends_without_value(row: TableSummaryRow): boolean {
  return dense(row) && row.current === null && row.snapshot_id !== null;
}

// A field recorded now and then, absent from the last observation: its own last record is looked
// for in the source's history.
function ends_sparse(row: TableSummaryRow): boolean {
  return row.count > 0 && !dense(row) && row.current === null;
}

function dense(row: TableSummaryRow): boolean {
  return row.count > 0 && row.count * 2 > row.observations;
}
