// The app: wires the layout, the sidebar, the metadata, the preferences, the live connection and
// the router, and shows the page of each URL.
import { read_session, logout } from "../api/auth";
import { go_to_login, is_abort } from "../api/http";
import { replace } from "../dom";
import { experiment_page } from "../pages/experiment";
import { overview_page } from "../pages/overview";
import { not_found_page } from "../pages/not_found";
import type { Page } from "../pages/page";
import { project_page } from "../pages/project";
import { run_page } from "../pages/run";
import { state_page } from "../pages/state";
import { connection } from "./connection";
import { Layout } from "./layout";
import { metadata, type MetadataFocus } from "./metadata";
import { preferences } from "./preferences";
import { workspaces } from "./workspaces";
import { router, type Route } from "./router";
import type { Theme } from "../api/ui";
import { Sidebar } from "./sidebar";
import { other_theme, show_theme, shown_theme } from "./theme";

// What takes keys of its own: "/" typed there is the control's, not the page's.
const controls = [
  "a[href]",
  "button",
  "input",
  "select",
  "textarea",
  "summary",
  "[contenteditable]",
  ...["button", "link", "menuitem", "separator", "slider", "tab"].map((r) => `[role="${r}"]`),
].join(",");

export class App {
  private readonly sidebar = new Sidebar();
  private readonly layout: Layout;
  private page: Page | null = null;

  constructor(private readonly root: HTMLElement) {
    this.layout = new Layout(this.sidebar, {
      toggle_theme: () => this.toggle_theme(),
      logout: () => void this.logout(),
      resized: (width) => this.save_width(width),
    });
  }

  start(): void {
    replace(this.root, this.layout.element);
    void this.load_preferences();
    preferences.subscribe((stored) => {
      this.apply_preferences(stored.theme, stored.sidebar_width);
      // The runs' colours may have changed.
      this.sidebar.show(metadata.current());
    });
    void this.load_session();
    metadata.subscribe((snapshot) => {
      this.sidebar.show(snapshot);
      this.page?.update(snapshot);
    });
    metadata.start();
    let was_open = false;
    connection.subscribe((state, detail) => {
      this.layout.show_connection(state, detail);
      // Back after an outage: what changed meanwhile shows at once.
      if (state === "open" && !was_open) void metadata.refresh(true);
      was_open = state === "open";
    });
    connection.start();
    router.start((route) => this.show(route));
    // A failure no part of the page caught still says what happened rather than nothing.
    window.addEventListener("unhandledrejection", (event) => {
      if (!is_abort(event.reason)) this.layout.notify("Something failed", event.reason);
    });
    // "/" opens the filter from the page's body or its text, never from a control: a reader who
    // types on a link or button (or whose speech input sends "/") stays where they are.
    document.addEventListener("keydown", (event) => {
      const target = event.target;
      const on_control =
        target instanceof Element &&
        target !== this.layout.main &&
        target.closest(controls) !== null;
      if (event.key === "/" && !on_control && !event.ctrlKey && !event.metaKey && !event.altKey) {
        event.preventDefault();
        this.layout.show_sidebar(true);
        this.sidebar.focus_filter();
      }
    });
  }

  private show(route: Route): void {
    this.page?.stop();
    const host = this.layout.show_view(route.view);
    this.page = make_page(route, host);
    metadata.focus_on(metadata_focus(route));
    this.sidebar.select(route);
    this.page.update(metadata.current());
  }

  private async load_preferences(): Promise<void> {
    try {
      const state = await preferences.load();
      workspaces.take(state.workspaces);
      this.apply_preferences(state.browser.theme, state.browser.sidebar_width);
      // What was drawn before holds the default run colours and no workspace set.
      this.sidebar.show(metadata.current());
      this.page?.update(metadata.current());
    } catch (error) {
      this.layout.notify(
        "The UI state could not be read; theme and sidebar width are not saved",
        error,
      );
    }
  }

  private async load_session(): Promise<void> {
    try {
      const session = await read_session();
      this.layout.show_logout(session.authentication_required);
    } catch {
      // Without the answer there is nothing to log out of yet; the live connection reports wemd.
    }
  }

  private apply_preferences(theme: Theme, sidebar_width: number): void {
    show_theme(theme);
    this.layout.show_theme_button();
    if (!this.layout.resizing()) this.layout.set_width(sidebar_width);
  }

  // The page shows the other theme at once; the stored document has the last word once the saves
  // are done (a failed save leaves the page as the daemon last answered).
  private toggle_theme(): void {
    const theme = other_theme(shown_theme());
    show_theme(theme);
    this.layout.show_theme_button();
    preferences
      .update(() => ({ theme }))
      .catch((error) => this.layout.notify("The theme could not be saved", error));
  }

  private save_width(width: number): void {
    preferences
      .update(() => ({ sidebar_width: width }))
      .catch((error) => this.layout.notify("The sidebar width could not be saved", error));
  }

  private async logout(): Promise<void> {
    try {
      await logout();
      go_to_login();
    } catch (error) {
      this.layout.notify("Logging out failed", error);
    }
  }
}

// Whose runs and sources the metadata reads often while the page of `route` shows.
function metadata_focus(route: Route): MetadataFocus {
  switch (route.view) {
    case "experiment":
      return { experiment_id: route.experiment_id };
    case "run":
    case "state":
      return { run_id: route.run_id };
    default:
      return {};
  }
}

function make_page(route: Route, host: HTMLElement): Page {
  switch (route.view) {
    case "overview":
      return overview_page(host);
    case "project":
      return project_page(host, route.project_id);
    case "experiment":
      return experiment_page(host, route.experiment_id);
    case "run":
      return run_page(host, route.run_id);
    case "state":
      return state_page(host, route.run_id, route.source_id);
    case "not-found":
      return not_found_page(host, route.path);
  }
}
