// The UI's URLs. Every view has its own path under /wem/, so a link, a new tab and a reload all
// show the same view; links are real <a href> elements, and a click on one inside the page is
// turned into a history entry instead of a page load.

export type Route =
  | { view: "overview" }
  | { view: "project"; project_id: string }
  | { view: "experiment"; experiment_id: string }
  | { view: "run"; run_id: string }
  | { view: "state"; run_id: string; source_id: string | null }
  | { view: "not-found"; path: string };

export const ui_base = "/wem";

export function overview_url(): string {
  return `${ui_base}/`;
}

export function project_url(project_id: string): string {
  return `${ui_base}/projects/${encodeURIComponent(project_id)}`;
}

export function experiment_url(experiment_id: string): string {
  return `${ui_base}/experiments/${encodeURIComponent(experiment_id)}`;
}

export function run_url(run_id: string): string {
  return `${ui_base}/runs/${encodeURIComponent(run_id)}`;
}

export function state_url(run_id: string, source_id?: string): string {
  const query = source_id === undefined ? "" : `?source=${encodeURIComponent(source_id)}`;
  return `${run_url(run_id)}/state${query}`;
}

// The route of a path and query (location.pathname and location.search).
export function parse_route(pathname: string, search: string): Route {
  const rest = strip_base(pathname);
  if (rest === null) return { view: "not-found", path: pathname };
  const parts = rest.split("/").filter((part) => part !== "");
  const segments = parts.map(decode_segment);
  if (segments.some((segment) => segment === null)) return { view: "not-found", path: pathname };
  const [first, id, last, ...extra] = segments as string[];
  if (first === undefined) return { view: "overview" };
  if (extra.length > 0 || id === undefined) return { view: "not-found", path: pathname };
  if (last === undefined) {
    if (first === "projects") return { view: "project", project_id: id };
    if (first === "experiments") return { view: "experiment", experiment_id: id };
    if (first === "runs") return { view: "run", run_id: id };
  } else if (first === "runs" && last === "state") {
    return { view: "state", run_id: id, source_id: new URLSearchParams(search).get("source") };
  }
  return { view: "not-found", path: pathname };
}

// The part after /wem ("" or "/..."), or null for a path outside the UI.
function strip_base(pathname: string): string | null {
  if (pathname === ui_base) return "";
  return pathname.startsWith(`${ui_base}/`) ? pathname.slice(ui_base.length) : null;
}

function decode_segment(segment: string): string | null {
  try {
    return decodeURIComponent(segment);
  } catch {
    return null;
  }
}

type Listener = (route: Route) => void;

// Follows the address bar: `start` calls `listener` with the current route and again after
// every in-page navigation and every step back or forward.
export class Router {
  private listener: Listener | null = null;

  start(listener: Listener): void {
    this.listener = listener;
    window.addEventListener("popstate", () => this.notify());
    document.addEventListener("click", (event) => this.follow_link(event));
    this.notify();
  }

  // Shows `url` (a path under /wem with its query) as a new history entry.
  navigate(url: string): void {
    const target = new URL(url, location.href);
    if (target.pathname + target.search === location.pathname + location.search) return;
    history.pushState(null, "", target.pathname + target.search + target.hash);
    this.notify();
  }

  current(): Route {
    return parse_route(location.pathname, location.search);
  }

  private notify(): void {
    this.listener?.(this.current());
  }

  // A plain left click on a link to a UI page; anything else (a modifier key for a new tab,
  // another origin, a download, a target) stays the browser's.
  private follow_link(event: MouseEvent): void {
    if (event.defaultPrevented || event.button !== 0) return;
    if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    const anchor = event.target instanceof Element ? event.target.closest("a") : null;
    if (anchor === null || anchor.target !== "" || anchor.hasAttribute("download")) return;
    const target = new URL(anchor.href, location.href);
    if (target.origin !== location.origin || strip_base(target.pathname) === null) return;
    event.preventDefault();
    this.navigate(target.href);
  }
}

export const router = new Router();
