// The small controls the workspace views share: one look, one test id each.
import { h } from "../../dom";

// A button that runs `act` when clicked.
export function button(
  testid: string,
  text: string,
  act: () => void,
  title?: string,
): HTMLButtonElement {
  const element = h(
    "button",
    { type: "button", class: "view-control", "data-testid": testid, title },
    text,
  );
  element.addEventListener("click", act);
  return element;
}

// The entries of a comma-separated list.
export function list_of(text: string): string[] {
  return text
    .split(",")
    .map((entry) => entry.trim())
    .filter((entry) => entry !== "");
}
