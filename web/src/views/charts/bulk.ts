// The y scale that fits the bulk of the lines: one outlier (a diverged run's loss of 1,388
// against 0.07 to 0.3) would flatten every other line. The scale spans the 1st to the 99th
// percentile of the values drawn; a point beyond is drawn at the edge it passes, marked there by
// a triangle pointing out of the plot from inside it, and the legend still gives its value.
import type uPlot from "uplot";

// The share of values left out at each end.
const left_out = 0.01;
// Room around the bulk, as a share of its span, so that the edge marks stand apart from it.
const margin = 0.05;
// The edge mark's half width and height (CSS px).
const mark_px = 4;

export interface Bulk {
  min: number;
  max: number;
  // Per uPlot series (1 on): the indexes of the values past `max` (true) or below `min` (false).
  beyond: Map<number, Map<number, boolean>>;
}

// The bulk of the values of `columns` (null when they hold fewer than two distinct values: the
// usual scale then fits them).
export function bulk_range(columns: readonly ArrayLike<number | null | undefined>[]): {
  min: number;
  max: number;
} | null {
  let count = 0;
  for (const column of columns) {
    for (let i = 0; i < column.length; i++) if (is_value(column[i])) count++;
  }
  if (count === 0) return null;
  const values = new Float64Array(count);
  let at = 0;
  for (const column of columns) {
    for (let i = 0; i < column.length; i++) {
      const y = column[i];
      if (is_value(y)) values[at++] = y;
    }
  }
  values.sort();
  const low = values[Math.floor(left_out * (count - 1))];
  const high = values[Math.ceil((1 - left_out) * (count - 1))];
  if (!(high > low)) return null;
  const room = (high - low) * margin;
  return { min: low - room, max: high + room };
}

// `data` with every value past the bulk of its series moved to the edge it passes.
export function fit_to_bulk(data: uPlot.AlignedData): {
  data: uPlot.AlignedData;
  bulk: Bulk | null;
} {
  const range = bulk_range(data.slice(1) as ArrayLike<number | null | undefined>[]);
  if (range === null) return { data, bulk: null };
  const bulk: Bulk = { ...range, beyond: new Map() };
  const fitted: uPlot.AlignedData = [data[0]];
  for (let s = 1; s < data.length; s++) {
    const column = data[s] as ArrayLike<number | null | undefined>;
    let out: (number | null | undefined)[] | null = null;
    for (let i = 0; i < column.length; i++) {
      const y = column[i];
      if (!is_value(y) || (y <= range.max && y >= range.min)) continue;
      out ??= Array.from(column);
      out[i] = y > range.max ? range.max : range.min;
      let marks = bulk.beyond.get(s);
      if (!marks) bulk.beyond.set(s, (marks = new Map()));
      marks.set(i, y > range.max);
    }
    fitted.push((out ?? column) as (number | null | undefined)[]);
  }
  return { data: fitted, bulk };
}

// Draws the edge marks of the shown series, each in its series' colour.
export function draw_edge_marks(u: uPlot, bulk: Bulk | null): void {
  if (bulk === null) return;
  const ctx = u.ctx;
  const scale = devicePixelRatio;
  const half = mark_px * scale;
  const xs = u.data[0];
  ctx.save();
  for (const [s, marks] of bulk.beyond) {
    const series = u.series[s];
    if (!series || series.show === false) continue;
    const stroke = series.stroke;
    ctx.fillStyle = typeof stroke === "function" ? stroke(u, s) : String(stroke);
    for (const [i, high] of marks) {
      const x = u.valToPos(xs[i], "x", true);
      const y = u.valToPos(high ? bulk.max : bulk.min, "y", true);
      // Inside the plot, its tip on the edge.
      const base = high ? y + half * 1.5 : y - half * 1.5;
      ctx.beginPath();
      ctx.moveTo(x - half, base);
      ctx.lineTo(x + half, base);
      ctx.lineTo(x, y);
      ctx.closePath();
      ctx.fill();
    }
  }
  ctx.restore();
}

// For the tests: the scale's bounds and the points marked at its edges on the `shown` series.
export function bulk_summary(bulk: Bulk, shown: (series: number) => boolean): string {
  let above = 0;
  let below = 0;
  for (const [series, marks] of bulk.beyond) {
    if (!shown(series)) continue;
    for (const high of marks.values()) {
      if (high) above++;
      else below++;
    }
  }
  return JSON.stringify({ min: bulk.min, max: bulk.max, above, below });
}

function is_value(y: number | null | undefined): y is number {
  return typeof y === "number" && Number.isFinite(y);
}
