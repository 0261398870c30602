// A view of another module (charts, state) mounted into a page: mounted once, and again only
// when what it shows changes (another set of runs or sources), so a read of the metadata does
// not reload its data or make it flicker.
import { h, replace } from "../dom";
import { error_box } from "../app/errors";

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
