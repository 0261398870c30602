// What a metric measures, told by its field's own key (the last of its path): a loss or an error
// falls as a run gets better, an accuracy rises. One rule for every view that ranks fields or runs
// by it: the charts' field order, the runs table's main metrics, its best values and the end its
// first sort puts first. Only the key counts, never its parents: "/runtime/acc" is an accuracy,
// not a time.

export type MetricKind = "loss" | "accuracy";

const loss_words = new Set([
  "loss",
  "nll",
  "perplexity",
  "ppl",
  "error",
  "err",
  "mse",
  "mae",
  "rmse",
  "wer",
  "cer",
]);
const accuracy_words = new Set(["acc", "accuracy", "top1", "top5", "acc1", "acc5", "f1", "auc"]);
// Neither a loss nor an accuracy, and better low: durations.
const duration_words = new Set(["time", "latency", "duration", "seconds", "secs", "ms"]);

// The words of the key: split at separators and where a lower-case letter meets an upper-case
// one ("valLoss", "top1_acc"), in lower case.
function key_words(path: string): string[] {
  const key = path
    .slice(path.lastIndexOf("/") + 1)
    .replace(/~1/g, "/")
    .replace(/~0/g, "~");
  return key
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter((word) => word !== "");
}

// A loss where a word of the key is one ("val_loss") or ends in "loss" ("celoss"); an accuracy
// where one is or starts with "acc" ("accuracy"), not an accumulation ("grad_accum").
export function metric_kind(path: string): MetricKind | null {
  const words = key_words(path);
  if (words.some((word) => loss_words.has(word) || word.endsWith("loss"))) return "loss";
  if (words.some((word) => accuracy_words.has(word) || /^acc(?!um)/.test(word)))
    return "accuracy";
  return null;
}

// Whether the metric's best value is its lowest: a loss's and a duration's; an accuracy's and
// any other's is its highest.
export function lower_is_better(path: string): boolean {
  const kind = metric_kind(path);
  if (kind !== null) return kind === "loss";
  return key_words(path).some((word) => duration_words.has(word));
}
