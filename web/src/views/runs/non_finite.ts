// A metric whose last value is NaN or infinite: the daemon's statistics hold finite numbers only,
// so such a run's row ends without a current value, as a field no longer logged would. A field
// held by most observations that ends so is looked up in the snapshot the row's current value
// comes from; when it holds one of the words a trainer records for those numbers, the table
// says that word as the metric's last value.
import { get_snapshot, type Snapshot } from "../../api/snapshots";
import type { TableSummaryRow } from "../../api/tables";
import { non_finite_word, value_at } from "../../non_finite";

// Rows looked up per batch at most: each costs a snapshot read.
const max_checked_rows = 64;

// Per `run_id\npath`: the word its last observation holds.
export async function non_finite_currents(
  rows: TableSummaryRow[],
  signal: AbortSignal,
): Promise<Map<string, string>> {
  const snapshots = new Map<string, Promise<Snapshot>>();
  const checked = rows.filter(ends_without_value).slice(0, max_checked_rows);
  const found = await Promise.all(
    checked.map(async (row) => {
      const id = row.snapshot_id!;
      let read = snapshots.get(id);
      if (!read) snapshots.set(id, (read = get_snapshot(Number(id), { signal })));
      const word = non_finite_word(value_at((await read).state, row.path));
      return word === null ? null : ([`${row.run_id}\n${row.path}`, word] as const);
    }),
  );
  return new Map(found.filter((entry) => entry !== null));
}

// A field most observations hold (not one recorded once an epoch), absent from the last one.
function ends_without_value(row: TableSummaryRow): boolean {
  const dense = row.count > 0 && row.count * 2 > row.observations;
  return dense && row.current === null && row.snapshot_id !== null;
}
