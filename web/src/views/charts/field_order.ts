// The order of a group's fields: the fields of one block (`/val/...`, `/train/...`) together,
// the blocks holding a loss or an accuracy first, and in each block its losses, then its
// accuracies, then the catalog's defaults, then the rest by path.
import { metric_kind } from "../../metric_kind";

// What a field measures (`metric_kind`): what a reader of a training run looks at first.
const kinds = ["loss", "accuracy"];

function kind_rank(path: string): number {
  const kind = metric_kind(path);
  return kind === null ? kinds.length : kinds.indexOf(kind);
}

// The field's block: the pointer of the object that holds it ("" for the state's own members).
export function block_of(path: string): string {
  return path.slice(0, Math.max(0, path.lastIndexOf("/")));
}

// Sorts `paths` (of one group or several: `group_rank` comes first) as said above;
// `default_rank` gives a catalog default's place, larger for the others.
export function order_fields(
  paths: string[],
  group_rank: (path: string) => number,
  default_rank: (path: string) => number,
): string[] {
  const rank = (path: string) => [kind_rank(path), default_rank(path)];
  // Per group and block: its best field's rank, which places the block.
  const block_rank = new Map<string, number[]>();
  const block_key = (path: string) => `${group_rank(path)}\n${block_of(path)}`;
  for (const path of paths) {
    const key = block_key(path);
    const held = block_rank.get(key);
    const own = rank(path);
    if (!held || compare_ranks(own, held) < 0) block_rank.set(key, own);
  }
  return [...paths].sort(
    (a, b) =>
      group_rank(a) - group_rank(b) ||
      compare_ranks(block_rank.get(block_key(a))!, block_rank.get(block_key(b))!) ||
      compare_text(block_of(a), block_of(b)) ||
      compare_ranks(rank(a), rank(b)) ||
      compare_text(a, b),
  );
}

function compare_ranks(a: number[], b: number[]): number {
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return a[i] - b[i];
  return 0;
}

function compare_text(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}
