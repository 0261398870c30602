// What the charts view says of fields it cannot show: those the daemon's index left out of a
// snapshot past its bounds (the chart catalog's `truncated`), and a filter that keeps none.
import type { Run } from "../../api/experiments";
import { charts_catalog } from "../../api/snapshots";
import { h } from "../../dom";
import { name_text } from "../../names";
import type { FieldList } from "./catalog";

// The most runs whose own catalogs are read to name those whose index left fields out.
const max_runs_named = 64;

// A note naming the runs whose index left fields out and what to do, or null when none did.
export async function truncation_note(
  fields: FieldList,
  runs: Run[],
  signal: AbortSignal,
): Promise<HTMLElement | null> {
  if (!fields.truncated) return null;
  const named = await truncated_runs(runs, signal);
  // Run names by the rule of every user's text: a reversing one reorders nothing around it.
  const names = named.map((run) => `“${name_text(run.name)}”`).join(", ");
  const whose =
    named.length === 0
      ? "The chart catalog lists at most 16,384 fields of runs and sources at once, so some " +
        "are not charted here."
      : `The index of ${named.length === 1 ? "run" : "runs"} ${names} left fields out, which ` +
        "have no chart here.";
  return h(
    "div",
    { class: "charts-truncated", role: "note", "data-testid": "charts-truncated" },
    h("strong", {}, "Some fields are not charted. "),
    whose,
    " Per snapshot the index keeps at most 4,096 numbers and 8,192 JSON nodes, and passes over " +
      "objects of more than 256 members; it walks the state depth first, each object's keys in " +
      "byte order, so what a large block under an earlier key fills leaves out the fields whose " +
      "keys sort after it " +
      "(a block under “grads” leaves out “loss”). Keep large blocks (weights, per-class " +
      "figures) in an array, which the tables read, or under a key that sorts after your " +
      "metrics; the state page shows every field of a snapshot.",
  );
}

// The runs, of the first `max_runs_named`, whose own catalog says their index left fields out.
async function truncated_runs(runs: Run[], signal: AbortSignal): Promise<Run[]> {
  if (runs.length === 1) return runs;
  const checked = runs.slice(0, max_runs_named);
  const catalogs = await Promise.all(
    checked.map((run) => charts_catalog([run.id], { signal }).catch(() => null)),
  );
  return checked.filter((_run, i) => catalogs[i]?.truncated === true);
}

// The note shown where a filter keeps no chart.
export function no_match_note(text: string, truncated: boolean): HTMLElement {
  return h(
    "p",
    { class: "charts-note", "data-testid": "charts-no-match" },
    `No charted field matches “${text}”.`,
    truncated ? " Some fields were left out of the index (see above)." : "",
  );
}
