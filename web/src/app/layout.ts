// The page's frame: the top bar (home, live connection, theme, logout), the sidebar with its
// resizer, the notices of failed saves, and the main area where each URL's page is shown.
import { h, replace } from "../dom";
import { focusables } from "../focus";
import { FocusKeeper } from "../focus_keeper";
import { sidebar_width_default, sidebar_width_max, sidebar_width_min } from "../api/ui";
import type { ConnectionState } from "./connection";
import { error_box } from "./errors";
import { overview_url } from "./router";
import type { Sidebar } from "./sidebar";
import { other_theme, shown_theme } from "./theme";

// One arrow key moves the resizer this far.
const resize_step_px = 16;
// Below this window width the sidebar folds away behind the top bar's button and the page's
// content takes the whole width (a phone, or a window beside a notebook); it must match the
// style sheet's media query of the same width.
export const fold_sidebar_below_px = 760;
const narrow_query = `(max-width: ${fold_sidebar_below_px - 1}px)`;

export interface LayoutActions {
  toggle_theme(): void;
  logout(): void;
  // The width the user left the sidebar at (already clamped), to be saved.
  resized(width: number): void;
}

export class Layout {
  readonly element: HTMLElement;
  readonly main: HTMLElement;
  private readonly status: HTMLElement;
  private readonly theme_button: HTMLButtonElement;
  private readonly logout_button: HTMLButtonElement;
  private readonly notices: HTMLElement;
  private readonly resizer: HTMLElement;
  private readonly sidebar_button: HTMLButtonElement;
  private readonly content: HTMLElement;
  private readonly narrow = window.matchMedia(narrow_query);
  private readonly focus_keeper: FocusKeeper;
  private width = sidebar_width_default;

  constructor(
    sidebar: Sidebar,
    private readonly actions: LayoutActions,
  ) {
    this.status = h(
      "span",
      {
        class: "connection",
        "data-testid": "connection-status",
        "data-state": "connecting",
        role: "status",
      },
      "connecting",
    );
    sidebar.element.id = "sidebar";
    this.sidebar_button = h(
      "button",
      {
        type: "button",
        class: "tool sidebar-toggle",
        "data-testid": "sidebar-toggle",
        "aria-controls": "sidebar",
        "aria-expanded": "false",
      },
      "Runs",
    );
    this.theme_button = h("button", {
      type: "button",
      class: "tool",
      "data-testid": "theme-toggle",
    });
    this.logout_button = h(
      "button",
      { type: "button", class: "tool", "data-testid": "logout", hidden: true },
      "Log out",
    );
    this.notices = h("div", { class: "notices" });
    this.main = h("main", { class: "view", id: "main", "data-testid": "view", tabindex: "-1" });
    // The page's first Tab stop: past the top bar and a sidebar of thousands of runs.
    const skip = h(
      "a",
      { class: "skip-link", href: "#main", "data-testid": "skip-link" },
      "Skip to main content",
    );
    skip.addEventListener("click", (event) => {
      event.preventDefault();
      this.main.focus();
    });
    this.resizer = h("div", {
      class: "sidebar-resizer",
      "data-testid": "sidebar-resizer",
      role: "separator",
      tabindex: "0",
      "aria-orientation": "vertical",
      "aria-label": "Sidebar width",
      "aria-valuemin": sidebar_width_min,
      "aria-valuemax": sidebar_width_max,
      title: "Drag, or the arrow keys, to resize; double-click for the default width",
    });
    // The width by single clicks too, for a pointer that cannot drag.
    const narrower = this.width_button("◂", "Narrow the sidebar", -resize_step_px);
    const wider = this.width_button("▸", "Widen the sidebar", resize_step_px);
    const width_buttons = h(
      "div",
      { class: "sidebar-width", role: "group", "aria-label": "Sidebar width" },
      narrower,
      wider,
    );
    this.content = h("div", { class: "content" }, this.notices, this.main);
    this.element = h(
      "div",
      { class: "app" },
      skip,
      h(
        "header",
        { class: "topbar" },
        this.sidebar_button,
        h("a", { class: "brand", href: overview_url() }, "wem"),
        h("span", { class: "spacer" }),
        this.status,
        this.theme_button,
        this.logout_button,
      ),
      h(
        "div",
        { class: "frame" },
        sidebar.element,
        this.content,
      ),
    );
    this.theme_button.addEventListener("click", () => this.actions.toggle_theme());
    this.logout_button.addEventListener("click", () => this.actions.logout());
    // The resizer is the sidebar's right edge, inside its landmark like the rest of the page.
    sidebar.element.append(width_buttons, this.resizer);
    this.focus_keeper = new FocusKeeper(this.main);
    this.listen_resizer();
    this.listen_fold(sidebar);
    this.show_theme_button();
    this.set_width(sidebar_width_default);
  }

  set_width(width: number): void {
    this.width = clamp_width(width);
    this.element.style.setProperty("--sidebar-width", `${this.width}px`);
    this.resizer.setAttribute("aria-valuenow", String(this.width));
  }

  // True while the user drags the resizer.
  resizing(): boolean {
    return this.element.classList.contains("resizing");
  }

  // The button says what it does: its text names the theme it switches to, and its name says
  // that it switches (a pressed "Light" in the dark theme would read as the light theme shown).
  show_theme_button(): void {
    const next = other_theme(shown_theme());
    this.theme_button.textContent = next === "dark" ? "Dark" : "Light";
    this.theme_button.title = `Switch to the ${next} theme`;
    this.theme_button.setAttribute("aria-label", `Switch to the ${next} theme`);
  }

  // On a narrow window the sidebar is shown over the content while open, as a dialog would be:
  // the content under it is inert, Tab goes round the sidebar and its button, and opening a page
  // from it, Escape (in it or on its button) or the button again folds it away. Escape gives
  // focus back to the button; a page opened from it lands on its heading.
  private listen_fold(sidebar: Sidebar): void {
    this.sidebar_button.addEventListener("click", () => this.show_sidebar(!this.sidebar_open()));
    const keys = (event: KeyboardEvent) => {
      if (!this.narrow.matches || !this.sidebar_open()) return;
      if (event.key === "Escape") {
        event.preventDefault();
        this.show_sidebar(false);
        this.sidebar_button.focus();
      } else if (event.key === "Tab") {
        this.tab_around(sidebar.element, event);
      }
    };
    sidebar.element.addEventListener("keydown", keys);
    this.sidebar_button.addEventListener("keydown", keys);
    sidebar.element.addEventListener("click", (event) => {
      const link =
        event.target instanceof Element ? event.target.closest<HTMLElement>("a[href]") : null;
      if (link === null || !this.narrow.matches) return;
      this.focus_keeper.heading_for_next_page();
      // Hidden, the link would keep focus until the browser's next frame, after the new page
      // took its place: the keeper would see focus still held and leave the heading be.
      link.blur();
      this.show_sidebar(false);
    });
    // Widened past the fold, the sidebar is beside the content again, with nothing left open.
    this.narrow.addEventListener("change", () => this.show_sidebar(false));
  }

  // Tab from the last of the open sidebar's controls goes to its button, and on to its first;
  // Shift+Tab the other way round.
  private tab_around(sidebar: HTMLElement, event: KeyboardEvent): void {
    const ring = [this.sidebar_button, ...focusables(sidebar)];
    const at = ring.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey ? at - 1 : at + 1;
    // Between two of the sidebar's own controls the browser's order holds.
    if (at > 0 && next > 0 && next < ring.length) return;
    event.preventDefault();
    ring[(next + ring.length) % ring.length].focus();
  }

  private sidebar_open(): boolean {
    return this.element.classList.contains("sidebar-open");
  }

  // Opens the sidebar where it is folded away (a narrow window); beside the content it is shown.
  show_sidebar(open: boolean): void {
    this.element.classList.toggle("sidebar-open", open);
    this.content.inert = open && this.narrow.matches;
    this.sidebar_button.setAttribute("aria-expanded", String(open));
  }

  show_connection(state: ConnectionState, detail: string): void {
    this.status.dataset.state = state;
    this.status.textContent = state === "open" ? "live" : state;
    this.status.title = state === "open" ? "Connected to wemd" : detail || state;
  }

  show_logout(shown: boolean): void {
    this.logout_button.hidden = !shown;
  }

  // A failure outside any page's content (a save, the UI state read), until dismissed.
  notify(what: string, error: unknown): void {
    const close = h(
      "button",
      { type: "button", class: "tool notice-close", "aria-label": "Dismiss" },
      "×",
    );
    const notice = h("div", { class: "notice" }, error_box(what, error), close);
    close.addEventListener("click", () => notice.remove());
    this.notices.append(notice);
  }

  // Shows a page's content: its kind for the tests and the style sheet, and a fresh container.
  show_view(view: string): HTMLElement {
    this.main.dataset.view = view;
    this.focus_keeper.page_changed();
    const host = h("div", { class: "page" });
    replace(this.main, host);
    return host;
  }

  private width_button(text: string, label: string, step: number): HTMLButtonElement {
    const button = h(
      "button",
      { type: "button", class: "tool sidebar-width-step", "aria-label": label, title: label },
      text,
    );
    button.addEventListener("click", () => {
      this.set_width(this.width + step);
      this.actions.resized(this.width);
    });
    return button;
  }

  private listen_resizer(): void {
    const frame_left = () => this.resizer.parentElement?.getBoundingClientRect().left ?? 0;
    this.resizer.addEventListener("pointerdown", (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      this.resizer.setPointerCapture(event.pointerId);
      this.element.classList.add("resizing");
    });
    this.resizer.addEventListener("pointermove", (event) => {
      if (this.resizer.hasPointerCapture(event.pointerId))
        this.set_width(event.clientX - frame_left());
    });
    const end = (event: PointerEvent) => {
      if (!this.resizer.hasPointerCapture(event.pointerId)) return;
      this.resizer.releasePointerCapture(event.pointerId);
      this.element.classList.remove("resizing");
      this.actions.resized(this.width);
    };
    this.resizer.addEventListener("pointerup", end);
    this.resizer.addEventListener("pointercancel", end);
    this.resizer.addEventListener("dblclick", () => {
      this.set_width(sidebar_width_default);
      this.actions.resized(this.width);
    });
    this.resizer.addEventListener("keydown", (event) => {
      const step =
        event.key === "ArrowLeft"
          ? -resize_step_px
          : event.key === "ArrowRight"
            ? resize_step_px
            : 0;
      if (step === 0) return;
      event.preventDefault();
      this.set_width(this.width + step);
    });
    this.resizer.addEventListener("keyup", (event) => {
      if (event.key === "ArrowLeft" || event.key === "ArrowRight") this.actions.resized(this.width);
    });
  }
}

export function clamp_width(width: number): number {
  return Math.round(Math.min(sidebar_width_max, Math.max(sidebar_width_min, width)));
}
