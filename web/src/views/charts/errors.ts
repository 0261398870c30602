// A failed read in place of its content: the daemon's own text, as text.
import { h } from "../../dom";

export function message_of(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function error_box(error: unknown): HTMLElement {
  return h("div", { class: "error", "data-testid": "error", role: "alert" }, message_of(error));
}
