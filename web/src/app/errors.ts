// Failed requests are shown where their content would have been, in the daemon's own words
// (ApiError carries them), so the page is never left blank.
import { ApiError, is_abort } from "../api/http";
import { h } from "../dom";

export function error_text(error: unknown): string {
  if (error instanceof ApiError) return error.message;
  if (error instanceof Error) return error.message;
  return String(error);
}

// The box that stands in for content that could not be read; `what` says which content.
export function error_box(what: string, error: unknown): HTMLElement {
  return h(
    "div",
    { class: "error-box", role: "alert" },
    h("div", { class: "error-title" }, what),
    h("div", { class: "error-text", "data-testid": "error" }, error_text(error)),
  );
}

export { is_abort };
