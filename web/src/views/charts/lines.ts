// The data behind one chart: a line per run and source, kept as the series read gave it (sorted on
// the axis, a null value where an observation lacks the field), grown by live reads, and joined
// into the one shared x array that the chart library draws from.
import type { Series } from "../../api/snapshots";

// A point's y in the joined data: a number, null for a gap the line must show, undefined where
// only another line has a point (the library bridges those, so lines stay whole between points).
export type Y = number | null | undefined;

export interface Line {
  key: string;
  run_id: string;
  source_id: string;
  // The field the line plots: a chart may plot several.
  path: string;
  label: string;
  // A field recorded now and then (a validation block once an epoch): its points are joined,
  // the observations without it being no gap, and each is drawn as a dot.
  sparse: boolean;
  // The x values as drawn (seconds for the time axes) and the values, a null being a gap.
  xs: number[];
  ys: (number | null)[];
  // The axis value of the last point as the daemon gave it, for the next live read's bound.
  last_axis: number;
  // The newest stored snapshot held: a live read that overlaps the held points skips up to it.
  last_id: number;
  last_sequence: number;
  last_session: string;
}

export function line_key(run_id: string, source_id: string): string {
  return `${run_id}\n${source_id}`;
}

// Axes whose values are nanoseconds; drawn in seconds.
export function is_time_axis(axis: string): boolean {
  return axis === "wall_time" || axis === "elapsed";
}

const ns_per_s = 1e9;

export function display_x(axis: string, value: number): number {
  return is_time_axis(axis) ? value / ns_per_s : value;
}

// The key of the line a series is of: its run, source and field.
export function series_key(series: Pick<Series, "run_id" | "source_id" | "path">): string {
  return `${line_key(series.run_id, series.source_id)}\n${series.path}`;
}

// The lines seen recording their field now and then, shared by every chart of a view. It is a
// line's own way: in a sweep one run may validate every epoch and another every step, and the
// second's gaps (a stretch without the field, a NaN) must stay gaps.
export class SparseLines {
  private readonly keys = new Set<string>();
  private readonly paths = new Set<string>();

  add(series: Pick<Series, "run_id" | "source_id" | "path">): void {
    this.keys.add(series_key(series));
    this.paths.add(series.path);
  }

  has(series: Pick<Series, "run_id" | "source_id" | "path">): boolean {
    return this.keys.has(series_key(series));
  }

  // Whether some line of `path` is sparse: live reads then read it among its values too.
  has_path(path: string): boolean {
    return this.paths.has(path);
  }
}

export function new_line(
  series: Pick<Series, "run_id" | "source_id" | "path">,
  label: string,
  sparse = false,
): Line {
  return {
    key: series_key(series),
    run_id: series.run_id,
    source_id: series.source_id,
    path: series.path,
    label,
    sparse,
    xs: [],
    ys: [],
    last_axis: Number.NEGATIVE_INFINITY,
    last_id: 0,
    last_sequence: -1,
    last_session: "",
  };
}

export type Absorbed = "appended" | "unchanged" | "out_of_order";

// Adds the points of `series` after those `line` holds (a live read's range overlaps the held
// points; they are skipped by snapshot id). A point that would land before the held ones is not
// added: the caller reads the line again whole. A new source session (a restarted trainer) is a
// gap; so is a skipped sequence (snapshots the source dropped before they were read) when
// `skip_is_gap` (the read kept every observation), so that neither is drawn as a smooth curve.
// A sparse line keeps only the points that hold a value, and only a new session breaks it.
export function absorb(line: Line, series: Series, axis: string, skip_is_gap: boolean): Absorbed {
  let added = false;
  for (let i = 0; i < series.snapshot_ids.length; i++) {
    const id = series.snapshot_ids[i];
    if (id <= line.last_id) continue;
    if (line.sparse && series.values[i] === null) continue;
    const x = display_x(axis, series.axes[i]);
    const held = line.xs.length;
    if (held > 0 && x < line.xs[held - 1]) return "out_of_order";
    if (held > 0 && breaks(line, series, i, skip_is_gap && !line.sparse) && x > line.xs[held - 1]) {
      line.xs.push((line.xs[held - 1] + x) / 2);
      line.ys.push(null);
    }
    line.xs.push(x);
    line.ys.push(series.values[i]);
    line.last_axis = series.axes[i];
    line.last_id = id;
    line.last_sequence = series.sequences[i];
    line.last_session = series.source_session_ids[i];
    added = true;
  }
  return added ? "appended" : "unchanged";
}

function breaks(line: Line, series: Series, i: number, skip_is_gap: boolean): boolean {
  if (series.source_session_ids[i] !== line.last_session) return true;
  return skip_is_gap && series.sequences[i] > line.last_sequence + 1;
}

// Whether a series read keeping every extreme is of a field recorded now and then. Such a read
// keeps one null per gap, so a field recorded now and then has a null between every two values
// and most of its values stand between nulls; a dense field's gaps (a stretch without it) leave
// its values side by side, so it stays dense and its gaps stay gaps. Three values at least tell
// it from a dense line with a gap.
export function looks_sparse(series: Series): boolean {
  let values = 0;
  let beside = 0;
  for (let i = 0; i < series.values.length; i++) {
    if (series.values[i] === null) continue;
    values++;
    if (i > 0 && series.values[i - 1] !== null) beside++;
  }
  const lacking = series.values.length - values;
  return values > 2 && lacking >= values - 1 && beside * 2 < values;
}

// The indices of `ys` whose value has no neighbouring value on its line (undefined entries,
// other lines' x values, are passed over): drawn as dots, since a line through one point draws
// nothing.
export function lone_points(ys: ArrayLike<number | null | undefined>): number[] {
  const lone: number[] = [];
  let previous: number | null | undefined = null;
  for (let i = 0; i < ys.length; i++) {
    const y = ys[i];
    if (y === undefined) continue;
    if (y !== null && previous === null) {
      let next: number | null | undefined = undefined;
      for (let j = i + 1; j < ys.length && next === undefined; j++) next = ys[j];
      if (next === null || next === undefined) lone.push(i);
    }
    previous = y;
  }
  return lone;
}

// The exponential moving average of `ys` with `weight` in [0, 1) (0: the values themselves),
// corrected for its start so that the first points are not pulled toward zero. A gap restarts it:
// the smoothed line must not carry a value across data that is missing.
export function smooth(ys: (number | null)[], weight: number): (number | null)[] {
  if (weight <= 0) return ys;
  const out: (number | null)[] = new Array(ys.length);
  let average = 0;
  let count = 0;
  for (let i = 0; i < ys.length; i++) {
    const y = ys[i];
    if (y === null) {
      out[i] = null;
      average = 0;
      count = 0;
      continue;
    }
    average = average * weight + (1 - weight) * y;
    count++;
    out[i] = average / (1 - Math.pow(weight, count));
  }
  return out;
}

export interface Track {
  xs: number[];
  ys: (number | null)[];
}

export interface Joined {
  x: number[];
  columns: Y[][];
}

// The tracks on one sorted x array without repeats; each column holds its track's values at its
// own x values and undefined elsewhere.
export function join(tracks: Track[]): Joined {
  let total = 0;
  for (const track of tracks) total += track.xs.length;
  const all = new Float64Array(total);
  let at = 0;
  for (const track of tracks) {
    all.set(track.xs, at);
    at += track.xs.length;
  }
  all.sort();
  const x: number[] = [];
  for (let i = 0; i < all.length; i++) if (i === 0 || all[i] !== all[i - 1]) x.push(all[i]);
  const columns = tracks.map((track) => place(track, x, 0, new Array<Y>(x.length).fill(undefined)));
  return { x, columns };
}

// Writes the track's points into `column` (aligned with `x`) from the union index `start` on,
// walking both sorted arrays together.
function place(track: Track, x: number[], start: number, column: Y[]): Y[] {
  let j = start;
  for (let i = first_at_or_after(track.xs, x[start] ?? Infinity); i < track.xs.length; i++) {
    while (x[j] < track.xs[i]) j++;
    column[j] = track.ys[i];
  }
  return column;
}

// Extends `joined` with the tracks' points past its last x, when every new point lies past it
// (the usual live case: training moves forward); false when a full join is needed instead.
// `held` is each track's point count at the last join.
export function extend(joined: Joined, tracks: Track[], held: number[]): boolean {
  const last = joined.x.length > 0 ? joined.x[joined.x.length - 1] : -Infinity;
  const fresh: number[] = [];
  for (let t = 0; t < tracks.length; t++) {
    const xs = tracks[t].xs;
    if (held[t] < xs.length && xs[held[t]] <= last) return false;
    for (let i = held[t]; i < xs.length; i++) fresh.push(xs[i]);
  }
  if (fresh.length === 0) return true;
  fresh.sort((a, b) => a - b);
  const start = joined.x.length;
  for (let i = 0; i < fresh.length; i++)
    if (i === 0 || fresh[i] !== fresh[i - 1]) joined.x.push(fresh[i]);
  joined.columns.forEach((column, t) => {
    for (let i = column.length; i < joined.x.length; i++) column.push(undefined);
    place(tracks[t], joined.x, start, column);
  });
  return true;
}

// The index of the first of the sorted `xs` at or after `x`.
export function first_at_or_after(xs: number[], x: number): number {
  let low = 0;
  let high = xs.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (xs[middle] < x) low = middle + 1;
    else high = middle;
  }
  return low;
}

// The line's point nearest to `x` that holds a value, for the legend at the cursor.
export function value_near(line: Line, x: number): { x: number; y: number } | null {
  const i = first_at_or_after(line.xs, x);
  let best: number | null = null;
  for (let j = i; j < line.xs.length; j++) {
    if (line.ys[j] !== null) {
      best = j;
      break;
    }
  }
  for (let j = i - 1; j >= 0; j--) {
    if (line.ys[j] === null) continue;
    if (best === null || x - line.xs[j] <= line.xs[best] - x) best = j;
    break;
  }
  return best === null ? null : { x: line.xs[best], y: line.ys[best] as number };
}

// The last point that holds a value.
export function last_value(line: Line): { x: number; y: number } | null {
  for (let j = line.ys.length - 1; j >= 0; j--) {
    const y = line.ys[j];
    if (y !== null) return { x: line.xs[j], y };
  }
  return null;
}

// The stretches of `ys` (one series of the joined data) where its line must draw nothing, as
// [from, to] in the units `position` gives: from the line's own value before each run of nulls
// to its own value after it. The chart library cuts a gap between the x values next to the null,
// which may be other lines' (undefined here): a line would then be drawn across most of its gap
// wherever another run recorded inside it. Looks past [first, last], the indices in view, for a
// gap that runs beyond them.
export function own_gaps(
  xs: ArrayLike<number>,
  ys: ArrayLike<Y>,
  first: number,
  last: number,
  position: (x: number) => number,
): [number, number][] {
  const gaps: [number, number][] = [];
  for (let i = first; i <= last; i++) {
    if (ys[i] !== null) continue;
    let before = i - 1;
    while (before >= 0 && (ys[before] === undefined || ys[before] === null)) before--;
    let after = i + 1;
    while (after < ys.length && (ys[after] === undefined || ys[after] === null)) after++;
    const from = before >= 0 ? xs[before] : xs[i];
    const to = after < ys.length ? xs[after] : xs[after - 1];
    gaps.push([position(from), position(to)]);
    i = after - 1;
  }
  return gaps;
}
