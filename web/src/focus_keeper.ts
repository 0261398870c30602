// Keeps the keyboard's place through redraws. A workspace edit (a sort, a width, a fold, a move)
// is saved and the panel or set is drawn anew, which takes away the control that was used, and
// the browser then drops focus to the page's body: a keyboard user would start again at the top.
// The keeper remembers where focus is, by the test ids and ids of the element and of what holds
// it (a set's panel, a table's column); when the element goes and focus falls to the body, it
// focuses the element of the same place in the new drawing, or else the first control of the
// nearest place that is still there. A page opened from a link in the content lands on its
// heading.
import { focusables } from "./focus";

// A redraw leaves the page where it was: focus moved back to a place does not scroll it (the
// browser would bring the control to the edge of the window, under what sticks there).
const keep_scroll: FocusOptions = { preventScroll: true };
// The attributes that name a place; an element with none of them is not a step of a place.
const place_attributes = ["data-testid", "data-id", "data-path", "data-section"];

export class FocusKeeper {
  // The selectors of the focused element's place, the element's own first, then each of the
  // places that hold it, out to the root.
  private places: string[] = [];
  private element: Element | null = null;
  // The control of a nearer place that took focus while the element's own place was not drawn
  // yet (a panel redraws its table after its frame): the place still wins once it is drawn, as
  // long as focus stays there.
  private fallback: HTMLElement | null = null;
  private heading_wanted = false;
  // The next page lands on its heading whatever had focus (a run picked from the folded
  // sidebar, which hides as the page changes and would leave focus on the body).
  private heading_next = false;

  constructor(private readonly root: HTMLElement) {
    document.addEventListener("focusin", (event) => this.remember(event.target));
    new MutationObserver(() => this.restore()).observe(root, { childList: true, subtree: true });
  }

  // A new page is shown in the root: when the keyboard was in the content (a link followed by
  // Enter), focus goes to the new page's heading once it is drawn.
  page_changed(): void {
    this.heading_wanted =
      this.heading_next || (this.element !== null && this.root.contains(document.activeElement));
    this.heading_next = false;
    this.places = [];
    this.element = null;
    this.fallback = null;
  }

  // The page a click now opens lands on its heading; a click that opened none (a link to the
  // page shown) leaves the next page change be.
  heading_for_next_page(): void {
    this.heading_next = true;
    setTimeout(() => (this.heading_next = false));
  }

  private remember(target: EventTarget | null): void {
    // The keeper's own move to a nearer place: the place it stands for is still the one wanted.
    if (target !== null && target === this.fallback) return;
    this.fallback = null;
    if (!(target instanceof Element) || !this.root.contains(target) || target === this.root) {
      this.places = [];
      this.element = null;
      return;
    }
    this.element = target;
    this.places = places_of(target, this.root);
  }

  private lost(): boolean {
    const active = document.activeElement;
    return active === null || active === document.body;
  }

  private restore(): void {
    if (this.heading_wanted) {
      const heading = this.root.querySelector<HTMLElement>("h1");
      if (heading === null) return;
      this.heading_wanted = false;
      if (!this.lost()) return;
      focus_heading(heading);
      return;
    }
    if (this.fallback !== null) {
      this.find_own_place();
      return;
    }
    if (this.element === null || this.element.isConnected || !this.lost()) return;
    for (const [index, place] of this.places.entries()) {
      const found = this.root.querySelector<HTMLElement>(place);
      if (found === null) continue;
      if (found.tagName === "H1") {
        focus_heading(found);
      } else if (index === 0) {
        found.focus(keep_scroll);
      } else {
        this.fallback = focusables(found)[0] ?? found;
        this.fallback.focus(keep_scroll);
      }
      if (!this.lost()) return;
      this.fallback = null;
    }
  }

  // Focus is on a nearer place's control: moves it to the element's own place once drawn.
  private find_own_place(): void {
    const fallback = this.fallback;
    if (fallback === null || document.activeElement !== fallback) {
      this.fallback = null;
      return;
    }
    const place = this.places[0];
    const own = place === undefined ? null : this.root.querySelector<HTMLElement>(place);
    if (own === null || own === fallback) return;
    this.fallback = null;
    if (!own.matches(":disabled")) own.focus(keep_scroll);
  }
}

// One selector per place holding `element` (itself first), each the chain of named places from
// the root down to it.
function places_of(element: Element, root: Element): string[] {
  const steps: string[] = [];
  for (let at: Element | null = element; at !== null && at !== root; at = at.parentElement) {
    const step = step_of(at);
    if (step !== null) steps.push(step);
  }
  // Each place's selector names the places out to the root: "[panel] [column] [button]".
  return steps.map((_step, index) => steps.slice(index).reverse().join(" "));
}

// The page's heading is a place of its own: a page may draw it anew while it has focus.
function step_of(element: Element): string | null {
  if (element.tagName === "H1") return "h1";
  const parts: string[] = [];
  for (const name of place_attributes) {
    const value = element.getAttribute(name);
    if (value !== null) parts.push(`[${name}="${CSS.escape(value)}"]`);
  }
  return parts.length === 0 ? null : parts.join("");
}

// A heading takes focus from a script only, never from Tab.
function focus_heading(heading: HTMLElement): void {
  heading.tabIndex = -1;
  heading.focus();
}
