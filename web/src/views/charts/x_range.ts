// The x range a page's charts show: the whole run, or one range zoomed by a drag, the keys or the
// zoom buttons on any of them. It is the page's, not each chart's, so that a zoom and its reset
// act on every chart at once and they keep showing the same steps side by side.

export interface Range {
  min: number;
  max: number;
}

// One key press or click zooms in or out by this factor of the width in view.
const zoom_factor = 2;
// A zoom in stops at a width of this many axis units (a step), else the plot has no width.
const min_width = 1;

export class PageRange {
  private range: Range | null = null;
  private readonly listeners = new Set<(range: Range | null) => void>();

  // `whole` gives the range the charts span unzoomed (null while nothing is drawn); `snap`, the
  // range a zoom asked for as the axis can show it (whole steps on a training code's axis).
  constructor(
    private readonly whole: () => Range | null,
    private readonly snap: (range: Range) => Range = (range) => range,
  ) {}

  get zoomed(): Range | null {
    return this.range;
  }

  // Calls `listener` with every new range (null: the whole run); returns how to stop.
  listen(listener: (range: Range | null) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  set(asked: Range | null): void {
    const range = asked === null ? null : this.snap(asked);
    if (same(range, this.range)) return;
    this.range = range;
    for (const listener of this.listeners) listener(range);
  }

  reset(): void {
    this.set(null);
  }

  // Zooms in around `at` (the middle of the range in view when null), keeping `at` where it is.
  zoom_in(at: number | null = null): void {
    const shown = this.range ?? this.whole();
    if (shown !== null) this.set(zoomed_in(shown, at));
  }

  // Zooms out around `at`, within the whole range; back to the whole run once it covers it.
  zoom_out(at: number | null = null): void {
    const whole = this.whole();
    if (this.range === null || whole === null) return;
    this.set(zoomed_out(this.range, whole, at));
  }
}

function same(a: Range | null, b: Range | null): boolean {
  return a === b || (a !== null && b !== null && a.min === b.min && a.max === b.max);
}

// The range `zoom_factor` times narrower around `at`, which keeps its place on the plot.
export function zoomed_in(shown: Range, at: number | null): Range {
  const width = shown.max - shown.min;
  const centre = at === null ? shown.min + width / 2 : Math.min(shown.max, Math.max(shown.min, at));
  const narrower = Math.max(min_width, width / zoom_factor);
  if (narrower >= width) return shown;
  const before = ((centre - shown.min) / width) * narrower;
  return { min: centre - before, max: centre - before + narrower };
}

// The range `zoom_factor` times wider around `at`, kept inside `whole`; null once it covers it.
export function zoomed_out(shown: Range, whole: Range, at: number | null): Range | null {
  const width = shown.max - shown.min;
  const wider = width * zoom_factor;
  if (wider >= whole.max - whole.min) return null;
  const centre = at === null ? shown.min + width / 2 : Math.min(shown.max, Math.max(shown.min, at));
  let min = centre - ((centre - shown.min) / width) * wider;
  min = Math.min(Math.max(min, whole.min), whole.max - wider);
  return { min, max: min + wider };
}
