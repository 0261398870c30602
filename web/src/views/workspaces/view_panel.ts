// How a snapshot-table panel that has a `view` is drawn. For now the view's kind only; the bar
// chart and the status grid come in their own files and are drawn from here.
import type { SnapshotTablePanel } from "../../api/ui";
import { h, replace } from "../../dom";

// Draws the view of `panel` into `slot` from the latest snapshots of `run_ids`; answers the stop.
export function mount_view(
  panel: SnapshotTablePanel,
  slot: HTMLElement,
  run_ids: string[],
): () => void {
  void run_ids;
  const kind = panel.view?.type ?? "table";
  replace(
    slot,
    h(
      "div",
      { class: "ws-table", "data-testid": "snapshot-view", "data-view": kind },
      h("p", { class: "muted" }, `${kind} view of ${panel.path || "the whole state"}`),
    ),
  );
  return () => undefined;
}
