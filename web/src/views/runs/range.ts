// The part of the page's axis the runs table's statistics cover: "from" and "to" typed as the
// axis' values (a step, seconds of relative time, a date and time), kept in the URL
// (`?from=1000&to=2000`) so that a reload shows the same; empty means the run's own end. A value
// that is not one says so beside its field, and the statistics stay those of the last range
// that was.
import { h } from "../../dom";
import { axis_label } from "../charts/axis";
import { parse_target, time_axis } from "../state/goto";
import type { StatsRange } from "./summary";

type End = "from" | "to";

const ns_per_s = 1e9;

export class RangeControls {
  readonly element: HTMLElement;
  // Called with each new valid range.
  on_change: () => void = () => {};
  private readonly axis_name = h("span", { class: "runs-range-axis" });
  private readonly inputs: Record<End, HTMLInputElement>;
  private readonly errors: Record<End, HTMLElement>;
  private axis = "";

  constructor() {
    const params = new URLSearchParams(location.search);
    this.inputs = { from: this.input("from", params), to: this.input("to", params) };
    this.errors = { from: this.error("from"), to: this.error("to") };
    this.element = h(
      "span",
      { class: "runs-range", "data-testid": "runs-range" },
      this.axis_name,
      h("label", { class: "runs-range-field" }, "from ", this.inputs.from),
      this.errors.from,
      h("label", { class: "runs-range-field" }, "to ", this.inputs.to),
      this.errors.to,
    );
  }

  // The axis the fields are typed on; a change of axis empties them, as their values were of
  // the other one.
  set_axis(axis: string): void {
    if (this.axis !== "" && axis !== this.axis) {
      for (const input of Object.values(this.inputs)) input.value = "";
      this.write();
    }
    this.axis = axis;
    const unit = axis === "elapsed" ? " (s)" : "";
    this.axis_name.textContent = `Statistics over ${axis_label(axis)}${unit}`;
    for (const input of Object.values(this.inputs)) {
      input.inputMode = axis === "wall_time" ? "text" : "numeric";
      input.classList.toggle("runs-range-time", axis === "wall_time");
    }
    this.check();
  }

  // The typed range, or null while a field holds something that is not a value of the axis.
  range(): StatsRange | null {
    const from = this.value("from");
    const to = this.value("to");
    if (typeof from === "string" || typeof to === "string") return null;
    if (from !== null && to !== null && from > to) return null;
    return { axis: this.axis, from, to };
  }

  private input(end: End, params: URLSearchParams): HTMLInputElement {
    const input = h("input", {
      type: "text",
      class: "view-control runs-range-input",
      value: params.get(end) ?? "",
      placeholder: end === "from" ? "start" : "end",
      "aria-describedby": `runs-${end}-error`,
      "data-testid": `runs-${end}`,
    });
    // On Enter or on leaving the field: a range is read whole, not on every key.
    input.addEventListener("change", () => {
      this.write();
      if (this.check()) this.on_change();
    });
    return input;
  }

  private error(end: End): HTMLElement {
    return h("span", {
      id: `runs-${end}-error`,
      class: "runs-range-error",
      "data-testid": `runs-${end}-error`,
    });
  }

  // The field's value on the axis (nanoseconds on the time axes), null when empty, or what is
  // wrong with it.
  private value(end: End): number | null | string {
    const text = this.inputs[end].value.trim();
    if (text === "") return null;
    if (this.axis === "wall_time") return parse_target(time_axis, text, Date.now() * 1e6);
    if (this.axis !== "elapsed") return parse_target(this.axis, text, 0);
    const seconds = parse_target("number of seconds", text, 0);
    return typeof seconds === "string" ? seconds : seconds * ns_per_s;
  }

  // Shows what is wrong beside each field; true when nothing is.
  private check(): boolean {
    const problems: Record<End, string | null> = { from: null, to: null };
    const from = this.value("from");
    const to = this.value("to");
    if (typeof from === "string") problems.from = from;
    if (typeof to === "string") problems.to = to;
    if (typeof from === "number" && typeof to === "number" && from > to)
      problems.to = "The end comes before the start.";
    for (const end of ["from", "to"] as const) {
      this.errors[end].textContent = problems[end] ?? "";
      this.inputs[end].setAttribute("aria-invalid", String(problems[end] !== null));
    }
    return problems.from === null && problems.to === null;
  }

  private write(): void {
    const params = new URLSearchParams(location.search);
    for (const end of ["from", "to"] as const) {
      const text = this.inputs[end].value.trim();
      if (text === "") params.delete(end);
      else params.set(end, text);
    }
    const query = params.toString();
    history.replaceState(
      history.state,
      "",
      `${location.pathname}${query === "" ? "" : "?" + query}${location.hash}`,
    );
  }
}
