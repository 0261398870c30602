// The chart catalog of a scope's runs, read in pieces of at most 64 runs and merged: which fields
// there are (in the catalog's order: training metrics before system ones), which runs and sources
// have each, the axes, and how many snapshots each run holds (which tells the live reads what
// changed).
import {
  charts_catalog,
  max_catalog_runs,
  type Catalog,
  type CatalogMetric,
  type CatalogRun,
} from "../../api/snapshots";
import { metric_kind } from "../../metric_kind";
import { order_fields } from "./field_order";
import { all_among_values, read_series, type FieldRuns } from "./reads";

export async function load_catalog(run_ids: string[], signal: AbortSignal): Promise<FieldList> {
  const pieces: Promise<Catalog>[] = [];
  for (let i = 0; i < run_ids.length; i += max_catalog_runs) {
    pieces.push(charts_catalog(run_ids.slice(i, i + max_catalog_runs), { signal }));
  }
  return new FieldList(await Promise.all(pieces));
}

// The catalog's groups in their declared order: a page shows its sections so.
export const group_order = ["Training", "Throughput", "Pipeline", "Resources", "Other"];

export class FieldList {
  readonly axes: string[] = [];
  // The catalog's default fields, in its order.
  readonly defaults: string[] = [];
  // Whether the index of some run left fields out (a snapshot past its bounds).
  readonly truncated: boolean;
  private readonly metrics = new Map<string, CatalogMetric>();
  private titles: Map<string, string> | null = null;
  private readonly runs = new Map<string, CatalogRun>();
  private readonly labels = new Map<string, string>();
  private readonly sources_of_run = new Map<string, Set<string>>();

  constructor(catalogs: Catalog[]) {
    for (const catalog of catalogs) {
      for (const axis of catalog.axes) if (!this.axes.includes(axis)) this.axes.push(axis);
      for (const path of catalog.defaults)
        if (!this.defaults.includes(path)) this.defaults.push(path);
      for (const run of catalog.runs) this.runs.set(run.run_id, run);
      for (const metric of catalog.metrics) this.add(metric);
    }
    this.truncated = catalogs.some((catalog) => catalog.truncated);
  }

  private add(metric: CatalogMetric): void {
    const held = this.metrics.get(metric.path);
    if (held) {
      held.run_ids.push(...metric.run_ids);
      held.sources.push(...metric.sources);
    } else {
      this.metrics.set(metric.path, {
        ...metric,
        run_ids: [...metric.run_ids],
        sources: [...metric.sources],
      });
    }
    for (const source of metric.sources) {
      this.labels.set(source.source_id, source.label);
      let sources = this.sources_of_run.get(source.run_id);
      if (!sources) this.sources_of_run.set(source.run_id, (sources = new Set()));
      sources.add(source.source_id);
    }
  }

  size(): number {
    return this.metrics.size;
  }

  // The field's section: the catalog's group, but a loss or an accuracy (`metric_kind`) stands
  // with the training metrics where the catalog knows only the whole words ("acc", "nll"), or
  // does not list the field (one whose every record is NaN).
  group_of(path: string): string {
    const group = this.metrics.get(path)?.group ?? "Other";
    return group === "Other" && metric_kind(path) !== null ? "Training" : group;
  }

  // The fields in the catalog's group order; within a group, block by block, losses and
  // accuracies first (`order_fields`).
  paths(): string[] {
    const rank_of_group = (path: string) => {
      const rank = group_order.indexOf(this.group_of(path));
      return rank < 0 ? group_order.length : rank;
    };
    const rank_of_default = (path: string) => {
      const rank = this.defaults.indexOf(path);
      return rank < 0 ? this.defaults.length : rank;
    };
    return order_fields([...this.metrics.keys()], rank_of_group, rank_of_default);
  }

  // The field's title: the catalog's name, or where another field has that name, the name after
  // as many of the path's parents as tell them apart ("val Acc", "train Acc").
  title(path: string): string {
    if (this.titles === null) this.titles = distinct_titles(this.metrics);
    return this.titles.get(path) ?? this.metrics.get(path)?.name ?? path;
  }

  metric(path: string): CatalogMetric | undefined {
    return this.metrics.get(path);
  }

  // Per path: the runs that have it, each with its number of lines (one per source).
  field_runs(): Map<string, FieldRuns> {
    const fields = new Map<string, FieldRuns>();
    for (const [path, metric] of this.metrics) {
      const runs = new Map<string, number>(metric.run_ids.map((run) => [run, 0]));
      for (const source of metric.sources)
        runs.set(source.run_id, (runs.get(source.run_id) ?? 0) + 1);
      fields.set(path, { runs });
    }
    return fields;
  }

  snapshot_counts(): Map<string, number> {
    const counts = new Map<string, number>();
    for (const [id, run] of this.runs) counts.set(id, run.snapshot_count);
    return counts;
  }

  source_label(source_id: string): string | undefined {
    return this.labels.get(source_id);
  }

  // Whether the run has one source with charted fields, so its lines need no source name.
  single_source(run_id: string): boolean {
    return (this.sources_of_run.get(run_id)?.size ?? 0) <= 1;
  }

  // The runs that hold other snapshots than in `before`.
  changed_runs(before: FieldList): string[] {
    const changed: string[] = [];
    for (const [id, run] of this.runs) {
      const old = before.runs.get(id);
      if (
        !old ||
        old.snapshot_count !== run.snapshot_count ||
        old.last_observed_at_ns !== run.last_observed_at_ns
      ) {
        changed.push(id);
      }
    }
    return changed;
  }
}

// Each field's catalog name, led by its parents' keys where fields share a name.
function distinct_titles(metrics: Map<string, CatalogMetric>): Map<string, string> {
  return distinct_names([...metrics.keys()], (path) => metrics.get(path)!.name);
}

// Each path's name (`name_of`), led by its parents' keys where paths share a name: one more parent
// at a time for those still alike, until each is told apart or its whole path is used.
export function distinct_names(
  paths: string[],
  name_of: (path: string) => string,
): Map<string, string> {
  const parents = new Map<string, string[]>();
  for (const path of paths) parents.set(path, path_keys(path).slice(0, -1));
  const titles = new Map<string, string>();
  const title_at = (path: string, depth: number) => {
    const keys = parents.get(path)!;
    const lead = keys.slice(Math.max(0, keys.length - depth));
    return [...lead, name_of(path)].join(" ");
  };
  let alike = [...new Set(paths)];
  for (let depth = 0; alike.length > 0; depth++) {
    const by_title = new Map<string, string[]>();
    for (const path of alike) {
      const title = title_at(path, depth);
      titles.set(path, title);
      by_title.set(title, [...(by_title.get(title) ?? []), path]);
    }
    alike = [...by_title.values()]
      .filter((paths) => paths.length > 1)
      .flat()
      .filter((path) => depth < parents.get(path)!.length);
  }
  return titles;
}

// The keys of a JSON Pointer, unescaped.
export function path_keys(path: string): string[] {
  return path
    .split("/")
    .slice(1)
    .map((key) => key.replace(/~1/g, "/").replace(/~0/g, "~"));
}

// Per `run_id\nsource_id\npath`: the last value each source recorded of `paths`, where the
// catalog's latest value (its newest snapshot's) is none: a field recorded now and then (a
// validation block once an epoch) is missing from most snapshots, the newest among them. One
// point per line, thinned among the snapshots that hold the field, which keeps the last.
export async function last_recorded(
  fields: FieldList,
  paths: string[],
  signal: AbortSignal,
): Promise<Map<string, number>> {
  const lacking = new Set<string>();
  const runs = new Set<string>();
  for (const path of paths) {
    for (const source of fields.metric(path)?.sources ?? []) {
      if (source.latest_value !== null) continue;
      lacking.add(path);
      runs.add(source.run_id);
    }
  }
  const found = new Map<string, number>();
  if (lacking.size === 0) return found;
  const plan = {
    axis: "wall_time",
    fields: fields.field_runs(),
    snapshots_of: fields.snapshot_counts(),
  };
  const results = await read_series(
    plan,
    [...runs],
    [...lacking],
    {},
    { points: 1, among: all_among_values },
    signal,
  );
  for (const result of results) {
    for (const series of result.series) {
      const value = series.values[series.values.length - 1];
      if (value !== null && value !== undefined)
        found.set(recorded_key(series.run_id, series.source_id, series.path), value);
    }
  }
  return found;
}

export function recorded_key(run_id: string, source_id: string, path: string): string {
  return `${run_id}\n${source_id}\n${path}`;
}
