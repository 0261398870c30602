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

export async function load_catalog(run_ids: string[], signal: AbortSignal): Promise<FieldList> {
  const pieces: Promise<Catalog>[] = [];
  for (let i = 0; i < run_ids.length; i += max_catalog_runs) {
    pieces.push(charts_catalog(run_ids.slice(i, i + max_catalog_runs), { signal }));
  }
  return new FieldList(await Promise.all(pieces));
}

export class FieldList {
  readonly axes: string[] = [];
  private readonly metrics = new Map<string, CatalogMetric>();
  private readonly runs = new Map<string, CatalogRun>();
  private readonly labels = new Map<string, string>();
  private readonly sources_of_run = new Map<string, Set<string>>();

  constructor(catalogs: Catalog[]) {
    for (const catalog of catalogs) {
      for (const axis of catalog.axes) if (!this.axes.includes(axis)) this.axes.push(axis);
      for (const run of catalog.runs) this.runs.set(run.run_id, run);
      for (const metric of catalog.metrics) this.add(metric);
    }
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

  paths(): string[] {
    return [...this.metrics.keys()];
  }

  metric(path: string): CatalogMetric | undefined {
    return this.metrics.get(path);
  }

  // Per path: the runs that have it and its number of lines.
  field_runs(): Map<string, { runs: Set<string>; lines: number }> {
    const fields = new Map<string, { runs: Set<string>; lines: number }>();
    for (const [path, metric] of this.metrics) {
      fields.set(path, { runs: new Set(metric.run_ids), lines: metric.sources.length });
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
