// A view of another module (charts, state) mounted into a page: mounted once, and again only
// when what it shows changes (another set of runs or sources), so a read of the metadata does
// not reload its data or make it flicker.
import { h, replace } from "../dom";
import { error_box } from "../app/errors";
import type { Catalog, MetadataSnapshot } from "../app/metadata";
import { missing, pending, type Page } from "./page";

export class Mounted {
  readonly element: HTMLElement;
  private key: string | null = null;
  private unmount: (() => void) | null = null;

  constructor(class_name: string) {
    this.element = h("div", { class: class_name });
  }

  // The key of what the view shows; null before it is mounted.
  shown(): string | null {
    return this.key;
  }

  // Mounts with `mount` unless the view already shows `key`.
  mount(key: string, mount: (element: HTMLElement) => () => void): void {
    if (key === this.key) return;
    this.stop();
    this.key = key;
    try {
      this.unmount = mount(this.element);
    } catch (error) {
      // A view that fails to start leaves its message rather than an empty page.
      replace(this.element, error_box("This view could not be shown", error));
    }
  }

  stop(): void {
    this.unmount?.();
    this.unmount = null;
    this.key = null;
  }
}

// What a page around a mounted view says about its record.
export interface ViewPageParts<T> {
  // What the record is, for the notice when the catalog has none with `id`.
  what: string;
  id: string;
  find(catalog: Catalog): T | undefined;
  // The heading above the view, rebuilt on every read of the metadata; also sets the title.
  head(catalog: Catalog, record: T): HTMLElement;
  // Mounts the view; called again only when `key` changes and `hold` lets it.
  key(catalog: Catalog, record: T): string;
  // Whether the view keeps showing what it shows (key `shown`) rather than mount `next` now:
  // for a change the user did not make while a new mount would lose their input. The page
  // mounts the newest key on the first update after this answers false.
  hold?(shown: string, next: string): boolean;
  mount(element: HTMLElement, catalog: Catalog, record: T): () => void;
  view_class: string;
  // Shown between the heading and the view, made once for the page.
  bar?: HTMLElement;
}

// A page of one record (an experiment, a run): its heading and a view of another module below.
export function view_page<T>(host: HTMLElement, parts: ViewPageParts<T>): Page {
  const head = h("div", {});
  const view = new Mounted(parts.view_class);
  return {
    update(snapshot: MetadataSnapshot) {
      const catalog = pending(host, snapshot);
      if (catalog === null) return;
      const record = parts.find(catalog);
      if (record === undefined) {
        view.stop();
        return missing(host, parts.what, parts.id);
      }
      replace(head, parts.head(catalog, record));
      if (!host.contains(head)) replace(host, head, parts.bar, view.element);
      const key = parts.key(catalog, record);
      const shown = view.shown();
      if (shown !== null && shown !== key && parts.hold?.(shown, key)) return;
      view.mount(key, (element) => parts.mount(element, catalog, record));
    },
    stop() {
      view.stop();
    },
  };
}
