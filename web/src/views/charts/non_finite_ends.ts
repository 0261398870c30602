// Lines that turned NaN or infinite. The chart index holds finite numbers only, so such a line
// reads as one that stops: its last observations lack the field. A line whose read ends without
// a value is checked in the newest snapshot that read holds; when the field holds one of the words
// a trainer records for those numbers (`non_finite.ts`), the observations after its last value
// are read one by one to find where it turned. A field recorded now and then mostly ends without
// a value anyway, its newest observation telling nothing: then the source's snapshots after the
// line's last value are read for the words (`trailing_word.ts`).
import type uPlot from "uplot";
import {
  get_snapshot,
  max_points_per_series,
  query,
  type Series,
  type Snapshot,
} from "../../api/snapshots";
import { non_finite_word, value_at } from "../../non_finite";
import { trailing_word } from "../../trailing_word";
import { display_x, is_time_axis } from "./lines";
import type { ReadResult } from "./reads";

// Lines checked after one read at most: each costs a snapshot read and a series read (a field
// recorded now and then, a history page or a few), and a page of a thousand runs that all stopped
// logging a field must not cost thousands.
const max_checked_lines = 64;
// Newest snapshots kept between checks: the charts of one run, read in several batches, end on
// the same one.
const kept_snapshots = 256;

// The snapshots the checks of one view have read, by id.
export class SnapshotCache {
  private readonly held = new Map<number, Promise<Snapshot>>();

  get(id: number, signal: AbortSignal): Promise<Snapshot> {
    let read = this.held.get(id);
    if (read) return read;
    if (this.held.size >= kept_snapshots) this.held.clear();
    read = get_snapshot(id, { signal });
    // A failed read is not kept: the next check tries again.
    read.catch(() => this.held.delete(id));
    this.held.set(id, read);
    return read;
  }
}

export interface NonFiniteEnd {
  // "NaN", "Infinity" or "-Infinity".
  word: string;
  // The first observation without a finite value after the last one that had it, as drawn.
  x: number;
  // Its axis value as the daemon counts it.
  at: number;
}

// Per `line key` (run, source and path, as `Line.key`): the lines of `results` (read among every
// observation) that end non-finite. `whole`: the results are whole lines, not the few points a
// live read adds after the held ones.
export async function non_finite_ends(
  results: ReadResult[],
  axis: string,
  whole: boolean,
  snapshots: SnapshotCache,
  signal: AbortSignal,
): Promise<Map<string, NonFiniteEnd>> {
  const stopped = results
    .filter((result) => !result.among_values)
    .flatMap((result) => result.series)
    .filter((series) => stops(series) !== null)
    .slice(0, max_checked_lines);
  const found = await Promise.all(
    stopped.map(async (series) => {
      // A field recorded now and then mostly ends without a value, so where the newest
      // observation tells nothing, the field's own records after its last value are looked for.
      // (Not in a live read's few points: fields known to be sparse are read apart.)
      let end = await dense_end(series, axis, snapshots, signal);
      if (end === null && whole) end = await sparse_end(series, axis, signal);
      return end === null
        ? null
        : ([`${series.run_id}\n${series.source_id}\n${series.path}`, end] as const);
    }),
  );
  return new Map(found.filter((entry) => entry !== null));
}

// The word the newest observation the read holds has, and where the line turned: a field most
// observations hold turns NaN with the first observation after its last value.
async function dense_end(
  series: Series,
  axis: string,
  snapshots: SnapshotCache,
  signal: AbortSignal,
): Promise<NonFiniteEnd | null> {
  const newest = await snapshots.get(series.snapshot_ids[series.snapshot_ids.length - 1], signal);
  const word = non_finite_word(value_at(newest.state, series.path));
  if (word === null) return null;
  const at = await turning_point(series, axis, signal);
  return { word, at, x: display_x(axis, at) };
}

// The words the field holds after the line's last value, read from the source's snapshots since
// that value (a line recorded now and then); the first of them is where the line turned.
async function sparse_end(
  series: Series,
  axis: string,
  signal: AbortSignal,
): Promise<NonFiniteEnd | null> {
  const last = stops(series)!;
  const after = {
    snapshot_id: series.snapshot_ids[last],
    observed_at_ns: series.observed_at_ns[last],
  };
  const found = await trailing_word(series.run_id, series.source_id, series.path, after, signal);
  if (found === null) return null;
  const snapshot = found.snapshot;
  // A time axis counts from the line's own values: the last one's time and axis value give the
  // offset (none for wall time, the run's start for elapsed time).
  const at = is_time_axis(axis)
    ? series.axes[last] + (snapshot.observed_at_ns - series.observed_at_ns[last])
    : snapshot.axes[axis];
  return at === undefined ? null : { word: found.word, at, x: display_x(axis, at) };
}

// The index of the last value when the series ends without one after it, else null.
function stops(series: Series): number | null {
  const values = series.values;
  if (values.length === 0 || values[values.length - 1] !== null) return null;
  for (let i = values.length - 2; i >= 0; i--) if (values[i] !== null) return i;
  return null;
}

// The axis value of the first observation after the series' last value: read among every
// observation between that value and the next point the series kept, until a read keeps them
// all (one read but for a stretch of over 10,000 snapshots).
async function turning_point(series: Series, axis: string, signal: AbortSignal): Promise<number> {
  const last = stops(series)!;
  let from = series.axes[last];
  let to = series.axes[last + 1];
  for (;;) {
    const answer = await query(
      {
        run_ids: [series.run_id],
        source_ids: [series.source_id],
        paths: [series.path],
        axis,
        from,
        to,
        max_points: max_points_per_series,
      },
      { signal },
    );
    const read = answer.series[0];
    const i = read ? read.values.findIndex((value, j) => value === null && j > 0) : -1;
    if (!read || i < 0) return to;
    const whole = read.snapshot_ids.length < max_points_per_series;
    if (whole || read.axes[i] === to) return read.axes[i];
    from = read.axes[i - 1];
    to = read.axes[i];
  }
}

// Marks where lines turned non-finite: a dashed rule in the line's colour across the plot, its
// word at the top.
export function draw_non_finite_marks(
  u: uPlot,
  marks: { x: number; word: string; color: string }[],
): void {
  if (marks.length === 0) return;
  const ctx = u.ctx;
  const scale = devicePixelRatio;
  const { top, height } = u.bbox;
  ctx.save();
  ctx.lineWidth = scale;
  ctx.setLineDash([4 * scale, 3 * scale]);
  ctx.font = `${11 * scale}px sans-serif`;
  ctx.textBaseline = "top";
  for (const mark of marks) {
    const x = u.valToPos(mark.x, "x", true);
    if (!(x >= u.bbox.left && x <= u.bbox.left + u.bbox.width)) continue;
    ctx.strokeStyle = mark.color;
    ctx.fillStyle = mark.color;
    ctx.beginPath();
    ctx.moveTo(x, top);
    ctx.lineTo(x, top + height);
    ctx.stroke();
    ctx.fillText(mark.word, x + 3 * scale, top + 2 * scale);
  }
  ctx.restore();
}
