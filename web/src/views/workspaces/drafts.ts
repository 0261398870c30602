// What the user is typing into a view and has not saved yet: an edit form's fields, a set's or
// section's name, a table's search or filter value. Drawing the view again would throw that
// away, so the page asks here before it draws a view again for a reason the user did not make
// (a new run or source, another colour).
import { h } from "../../dom";

type Control = HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;

// A value typed into a panel's form: the panel's id, the control's test id, its value.
export interface CarriedValue {
  panel: string;
  testid: string;
  value: string;
}

// Events after which a control may have been saved, hidden or left as it was.
const settling_events = ["focusout", "click", "change", "keyup"] as const;

export class Drafts {
  // Each control's value when the user first came to it: a value set by code (a checkbox
  // checked from the stored panel) is no draft, one the user changed is.
  private readonly before = new Map<Control, string>();
  private waiting = false;

  // `settled` is called once after `unsaved` answered true and the drafts are gone (saved,
  // their form closed, or changed back).
  constructor(
    root: HTMLElement,
    private readonly settled: () => void,
  ) {
    root.addEventListener("focusin", (event) => {
      const control = control_of(event.target);
      if (control && !this.before.has(control)) this.before.set(control, value_of(control));
    });
    for (const type of settling_events) root.addEventListener(type, () => this.check_settled());
  }

  // Whether a shown control holds input the user has not saved; when it does, `settled` is
  // called once that is over.
  unsaved(): boolean {
    const held = this.any_unsaved();
    this.waiting ||= held;
    return held;
  }

  // The unsaved values of open panel forms, to be put back by `restore` once the set is drawn
  // again for a change of another panel (a save of this browser or of another one).
  carry(): CarriedValue[] {
    const carried: CarriedValue[] = [];
    for (const [control, value] of this.before) {
      const panel = control.closest<HTMLElement>('[data-testid="panel"]')?.dataset.id;
      const testid = control.dataset.testid;
      const in_form = control.closest('[data-testid="panel-form"]') !== null;
      if (!control.isConnected) this.before.delete(control);
      if (!control.isConnected || !in_form || panel === undefined || testid === undefined) continue;
      if (is_draft(control) && value_of(control) !== value)
        carried.push({ panel, testid, value: value_of(control) });
    }
    return carried;
  }

  // Opens the forms of `carried` in `root` again with the values the user had typed. A panel
  // that `unchanged` answers false for was changed meanwhile (by another browser, say): its
  // panel shows the stored change and its form the user's values, with a note that says so, so
  // that the user chooses (Apply saves the values over the change; closing the form keeps it).
  restore(root: HTMLElement, carried: CarriedValue[], unchanged: (panel: string) => boolean): void {
    for (const { panel, testid, value } of carried) {
      const form = root.querySelector<HTMLElement>(
        `[data-testid="panel"][data-id="${CSS.escape(panel)}"] [data-testid="panel-form"]`,
      );
      const control = control_of(form?.querySelector(`[data-testid="${CSS.escape(testid)}"]`));
      if (!form || !control) continue;
      this.before.set(control, value_of(control));
      if (control instanceof HTMLInputElement && is_checkable(control))
        control.checked = value === "true";
      else control.value = value;
      form.hidden = false;
      if (!unchanged(panel)) note_changed_meanwhile(form);
    }
  }

  private any_unsaved(): boolean {
    for (const [control, value] of this.before) {
      if (!control.isConnected) this.before.delete(control);
      else if (is_draft(control) && value_of(control) !== value) return true;
    }
    return false;
  }

  private check_settled(): void {
    if (!this.waiting) return;
    // After the event's own handlers: a click on "Edit" hides its form in its handler.
    window.setTimeout(() => {
      if (!this.waiting || this.any_unsaved()) return;
      this.waiting = false;
      this.settled();
    }, 0);
  }
}

function note_changed_meanwhile(form: HTMLElement): void {
  if (form.querySelector('[data-testid="panel-form-changed"]')) return;
  form.prepend(
    h(
      "p",
      { class: "ws-form-note", "data-testid": "panel-form-changed" },
      "This panel was changed elsewhere while you edited it. Your values are kept here: Apply " +
        "saves them over that change; Edit closes the form and keeps it.",
    ),
  );
}

function control_of(target: EventTarget | null | undefined): Control | null {
  return target instanceof HTMLInputElement ||
    target instanceof HTMLSelectElement ||
    target instanceof HTMLTextAreaElement
    ? target
    : null;
}

function value_of(control: Control): string {
  const checkable = control instanceof HTMLInputElement && is_checkable(control);
  return checkable ? String(control.checked) : control.value;
}

// Typed input anywhere in the set, and every control of an open edit form, which only "Apply" saves. A
// select outside a form (the field to add, a panel's section) either saves at once or only
// prepares a button's action: nothing to lose there.
function is_draft(control: Control): boolean {
  // The catalog charts' filter lives outside the set and is kept by nothing: it holds no draft.
  if (control.closest('[data-testid="workspace-set"]') === null) return false;
  if (control.closest("[hidden]") !== null) return false;
  if (control.closest('[data-testid="panel-form"]') !== null) return true;
  if (control instanceof HTMLSelectElement) return false;
  return !(control instanceof HTMLInputElement) || typed_types.has(control.type);
}

function is_checkable(control: HTMLInputElement): boolean {
  return control.type === "checkbox" || control.type === "radio";
}

const typed_types = new Set(["text", "search", "number"]);
