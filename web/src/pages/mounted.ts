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
  // Mounts the view; called again only when `key` changes.
  key(catalog: Catalog, record: T): string;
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
      view.mount(parts.key(catalog, record), (element) => parts.mount(element, catalog, record));
    },
    stop() {
      view.stop();
    },
  };
}
