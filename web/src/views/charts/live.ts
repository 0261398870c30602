// Following new snapshots: about once a second the chart catalog tells which runs hold new
// snapshots (and which fields are new); the drawn charts then read only those runs, after the
// last point each holds, append, and redraw on their plots as they are. The words of those runs'
// lines are read at the same time, so a line that turned NaN is marked within the interval.
import { is_abort } from "../../api/http";
import type { Chart } from "./chart";
import { load_catalog, type FieldList } from "./catalog";
import { is_time_axis, type SparseLines } from "./lines";
import { overview_points, read_series, type ReadPlan, type ReadResult } from "./reads";

// Live reads start this often, so a new point is drawn within about this plus a read's time; a
// read that takes longer is followed by a pause as long as itself, so a slow daemon (or a catalog
// of thousands of fields) is asked at most half the time.
export const live_interval_ms = 1000;
// How many times a full read's points a line may grow to by live points before it is read again.
const regrown_factor = 3;
// Time axes come as nanoseconds that a JavaScript number rounds (to 256 ns near today's times):
// the next read starts this much before the last held point and skips what it holds by id.
const time_bound_slack_ns = 4096;

export interface LiveHost {
  // The scope's runs, and whether any may still grow now (else there is nothing to follow).
  run_ids: string[];
  growing(): boolean;
  fields(): FieldList;
  set_fields(fields: FieldList): void;
  // The charts that hold lines.
  charts(): Chart[];
  plan(): ReadPlan;
  // The lines read among the observations that hold their field.
  sparse: SparseLines;
  // The columns a whole read keeps every extreme over: the charts' plot width.
  columns(): number;
  // Reads a chart again whole (a point arrived before the held ones).
  reload(chart: Chart): void;
  // Reads the words of the charts' lines of `run_ids` and marks the lines that turned.
  read_words(run_ids: string[], charts: Chart[]): Promise<void>;
  // Shows why the last live read failed (null: it worked).
  show_error(error: unknown): void;
  // Gets `data-redraw-ms`.
  root: HTMLElement;
  signal: AbortSignal;
}

export class Live {
  private timer: ReturnType<typeof setTimeout> | null = null;
  // Whether some run could grow at the last tick: the tick after the last one stops (its run
  // finished, or lost contact) still reads, for the snapshots stored in between.
  private was_growing = false;

  constructor(private readonly host: LiveHost) {}

  // Ticks all along, but reads only while some run may grow: a run that ends, or a trainer that
  // dies, stops the reads, and one that comes back in contact starts them again.
  start(): void {
    this.schedule(live_interval_ms);
  }

  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(delay: number): void {
    if (this.host.signal.aborted) return;
    this.timer = setTimeout(() => void this.tick(), delay);
  }

  private async tick(): Promise<void> {
    const started = performance.now();
    try {
      const growing = this.host.growing();
      if (!document.hidden && (growing || this.was_growing)) await this.follow();
      this.was_growing = growing;
      this.host.show_error(null);
    } catch (error) {
      // A failed live read is shown and tried again at the next tick; what is drawn stays.
      if (is_abort(error) || this.host.signal.aborted) return;
      this.host.show_error(error);
    }
    const spent = performance.now() - started;
    this.schedule(spent <= live_interval_ms ? live_interval_ms - spent : spent);
  }

  private async follow(): Promise<void> {
    const before = this.host.fields();
    const fields = await load_catalog(this.host.run_ids, this.host.signal);
    const changed = fields.changed_runs(before);
    this.host.set_fields(fields);
    if (changed.length === 0) return;
    const charts = this.host.charts();
    if (charts.length === 0) return;
    const axis = this.host.plan().axis;
    const [results] = await Promise.all([
      this.read_after(charts, changed),
      this.host.read_words(changed, charts),
    ]);
    // Points read on another axis than the one now chosen would land in the wrong place.
    if (this.host.plan().axis !== axis) return;
    this.apply(charts, results);
  }

  // Two reads at most: the runs whose lines the charts hold, from the earliest of their last
  // points on; and the runs some chart has no line of yet, whole.
  private async read_after(charts: Chart[], runs: string[]): Promise<ReadResult[]> {
    const plan = this.host.plan();
    // Panels of a workspace set may chart one path more than once.
    const paths = [...new Set(charts.flatMap((chart) => chart.paths))];
    let bound = Number.POSITIVE_INFINITY;
    const bounded: string[] = [];
    const whole: string[] = [];
    for (const run of runs) {
      const last = last_axis(charts, plan, run);
      if (last === null) whole.push(run);
      else {
        bounded.push(run);
        bound = Math.min(bound, last);
      }
    }
    if (is_time_axis(plan.axis)) bound -= time_bound_slack_ns;
    const reads: Promise<ReadResult[]>[] = [];
    const signal = this.host.signal;
    if (bounded.length > 0)
      reads.push(
        read_series(
          plan,
          bounded,
          paths,
          { from: Math.floor(bound) },
          {
            points: overview_points,
            // A field with sparse lines is read among its values for them, and among every
            // observation for its other lines.
            among: (path) => (this.host.sparse.has_path(path) ? "both" : "observations"),
          },
          signal,
        ),
      );
    // The points after the held ones are few and come at full detail; a run new to the charts
    // comes whole, every extreme kept.
    if (whole.length > 0) {
      reads.push(read_series(plan, whole, paths, {}, { columns: this.host.columns() }, signal));
    }
    return (await Promise.all(reads)).flat();
  }

  // Appends to every chart and redraws the ones that grew; the time that took is the view's
  // `data-redraw-ms`.
  private apply(charts: Chart[], results: ReadResult[]): void {
    const started = performance.now();
    let drawn = 0;
    for (const chart of charts) {
      const outcome = chart.absorb_results(results);
      // Live points arrive at full detail: a line grown far past a full read's points is read
      // again thinned, so drawing it stays as cheap as at first.
      if (outcome === "out_of_order" || chart.grown_past(regrown_factor, overview_points)) {
        this.host.reload(chart);
      } else if (outcome !== "unchanged" && chart.draw_if_seen()) drawn++;
    }
    if (drawn > 0) this.host.root.dataset.redrawMs = (performance.now() - started).toFixed(2);
  }
}

// The earliest last point of the run's lines over the charts, or null when a chart holds no line
// yet of one of its fields that the run has. A sparse line's last point lies up to its field's
// interval back, but its reads held every value up to the dense lines' last points, so those
// bound the read when there are any.
function last_axis(charts: Chart[], plan: ReadPlan, run: string): number | null {
  let dense = Number.POSITIVE_INFINITY;
  let sparse = Number.POSITIVE_INFINITY;
  for (const chart of charts) {
    const found = new Set<string>();
    for (const line of chart.held_lines()) {
      if (line.run_id !== run) continue;
      found.add(line.path);
      if (line.sparse) sparse = Math.min(sparse, line.last_axis);
      else dense = Math.min(dense, line.last_axis);
    }
    for (const path of chart.paths)
      if (!found.has(path) && plan.fields.get(path)?.runs.has(run)) return null;
  }
  const earliest = Number.isFinite(dense) ? dense : sparse;
  return Number.isFinite(earliest) ? earliest : null;
}
