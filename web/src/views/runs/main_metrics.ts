// The metrics the runs table opens with: the fields that tell which run is best, losses and
// accuracies, validation before training ("/val/loss", "/val/acc", "/train/loss", "/train/acc"),
// each by its last value so that they fit beside the names and the settings.
import type { RunStatistic, RunTableMetric } from "../../api/ui";
import { metric_kind } from "../../metric_kind";
import { path_keys } from "../charts/catalog";

// Columns the table opens with: four metrics of 110 px beside the names leave room for the
// settings in a 1,400 px window.
export const main_metrics_max = 4;
export const main_statistics: RunStatistic[] = ["current"];

// Blocks of held-out data, which say more of a run's worth than its training fields.
const held_out_words = new Set(["val", "valid", "validation", "eval", "evaluation", "dev", "test"]);

// Losses and accuracies among `paths` in the table's order, at most `main_metrics_max`; with
// none, the chart catalog's `defaults`.
export function main_metrics(paths: string[], defaults: string[]): RunTableMetric[] {
  const ranked = paths
    .map((path, index) => ({ path, index, kind: kind_rank(path) }))
    .filter((entry) => entry.kind >= 0)
    .map((entry) => ({ ...entry, block: block_rank(entry.path), parent: parent_of(entry.path) }));
  const first_of_parent = new Map<string, number>();
  for (const entry of ranked)
    if (!first_of_parent.has(entry.parent)) first_of_parent.set(entry.parent, entry.index);
  ranked.sort(
    (a, b) =>
      a.block - b.block ||
      first_of_parent.get(a.parent)! - first_of_parent.get(b.parent)! ||
      a.kind - b.kind ||
      a.index - b.index,
  );
  const chosen = ranked.length > 0 ? ranked.map((entry) => entry.path) : defaults;
  return chosen
    .slice(0, main_metrics_max)
    .map((path) => ({ path, statistics: [...main_statistics] }));
}

// 0 for a loss, 1 for an accuracy, -1 for neither (`metric_kind`).
function kind_rank(path: string): number {
  const kind = metric_kind(path);
  return kind === "loss" ? 0 : kind === "accuracy" ? 1 : -1;
}

// 0 under a held-out block, 1 otherwise.
function block_rank(path: string): number {
  const parents = path_keys(path).slice(0, -1);
  const words = parents.flatMap((key) => key.toLowerCase().split(/[_\-. ]+/));
  // "val_loss" names its block in its leaf.
  const leaf = leaf_words(path).slice(0, -1);
  return [...words, ...leaf].some((word) => held_out_words.has(word)) ? 0 : 1;
}

function leaf_words(path: string): string[] {
  const leaf = path_keys(path).pop() ?? "";
  return leaf.toLowerCase().split(/[_\-. ]+/);
}

function parent_of(path: string): string {
  return path_keys(path).slice(0, -1).join("/");
}
