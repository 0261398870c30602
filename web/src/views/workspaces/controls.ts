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

// The bounds a number input offers; the store checks them again.
export interface NumberRange {
  min: number;
  max: number;
  step: number;
}

// A text or number input holding `value` (empty for undefined), within `range` when given.
export function input(
  testid: string,
  type: "text" | "number",
  value: string | number | undefined,
  range?: NumberRange,
): HTMLInputElement {
  return h("input", {
    class: "view-control",
    type,
    "data-testid": testid,
    value: value === undefined ? "" : String(value),
    min: range?.min,
    max: range?.max,
    step: range?.step,
  });
}

// A select of `options` with `value` picked.
export function select<T extends string>(
  testid: string,
  options: readonly T[],
  value: T,
): HTMLSelectElement {
  return h(
    "select",
    { class: "view-control", "data-testid": testid },
    ...options.map((option) => h("option", { value: option, selected: option === value }, option)),
  );
}

// A control with its name before it.
export function field(text: string, control: HTMLElement): HTMLElement {
  return h("label", { class: "ws-field" }, h("span", {}, text), control);
}

// A number input's value; undefined while it is empty.
export function optional_number(control: HTMLInputElement): number | undefined {
  return control.value.trim() === "" ? undefined : Number(control.value);
}
