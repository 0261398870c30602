// Fields whose value never changes within a run (a configuration copied into every snapshot:
// batch size, seed, weight decay) draw flat lines that only push the metrics apart; the charts
// view keeps them in a fold of their own.
import type { Line } from "./lines";

// Values the longest line must hold before its field is taken to be unchanging: a run that has
// just started has not had the time to change much.
const min_unchanging_values = 3;

// Whether every line holds one value only (each its own: runs may differ), with at least one
// line holding `min_unchanging_values` of it.
export function unchanging(lines: Iterable<Line>): boolean {
  let longest = 0;
  for (const line of lines) {
    let first: number | null = null;
    let count = 0;
    for (const y of line.ys) {
      if (y === null) continue;
      if (first === null) first = y;
      else if (!Object.is(y, first)) return false;
      count++;
    }
    longest = Math.max(longest, count);
  }
  return longest >= min_unchanging_values;
}
