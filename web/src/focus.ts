// Menus and forms opened from a button, for the keyboard: focus moves into what opened, Tab and
// Shift+Tab stay inside it while it is open, Escape closes it, and focus goes back to the button
// that opened it, so a keyboard user is never left at the top of the page.

// What Tab stops at.
const focusable_selector = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type='hidden'])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

// The controls inside `container` that Tab reaches, in order (hidden ones left out).
export function focusables(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(focusable_selector)).filter(
    (element) => element.getClientRects().length > 0,
  );
}

// Moves focus to the first control of `container`, or to the container itself when it has none.
export function focus_first(container: HTMLElement): void {
  const first = focusables(container)[0];
  if (first !== undefined) first.focus();
  else {
    if (!container.hasAttribute("tabindex")) container.tabIndex = -1;
    container.focus();
  }
}

export interface Held {
  // Hides or removes what is open; called by Escape.
  close(): void;
  // The button to give focus back to, looked up when Escape is pressed (a redraw may have
  // replaced the one that opened it); null when there is none any more.
  opener(): HTMLElement | null;
}

// Keeps Tab inside `container` while it is shown and closes it on Escape. Listens on the
// container itself, so nothing is left behind when it is removed.
export function hold_focus(container: HTMLElement, held: Held): void {
  container.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      // Looked up before closing, which may take the container (and the way to it) away.
      const opener = held.opener();
      held.close();
      opener?.focus();
      return;
    }
    if (event.key !== "Tab") return;
    const items = focusables(container);
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && (active === first || !container.contains(active))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  });
}

// A form that `hold_focus` keeps Tab in is a dialog to assistive technology, named by what it
// edits: a reader hears where Tab is held and why.
export function as_dialog(container: HTMLElement, name: string): void {
  container.setAttribute("role", "dialog");
  container.setAttribute("aria-label", name);
}

// A box that scrolls is a Tab stop, so the keyboard can scroll it; one that does not scroll is
// none (a page of charts would otherwise hold a stop per legend).
export function focus_if_scrolls(element: HTMLElement): void {
  const scrolls =
    element.scrollHeight > element.clientHeight || element.scrollWidth > element.clientWidth;
  if (scrolls) element.tabIndex = 0;
  else element.removeAttribute("tabindex");
}
