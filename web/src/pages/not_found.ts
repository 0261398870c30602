// A path under /wem/ that names no page (a mistyped or outdated link).
import { h, replace } from "../dom";
import { overview_url } from "../app/router";
import { set_title, type Page } from "./page";

export function not_found_page(host: HTMLElement, path: string): Page {
  set_title("Not found");
  replace(
    host,
    h("header", { class: "page-head" }, h("h1", {}, "No such page")),
    h("p", {}, "Nothing is shown at ", h("code", {}, path), "."),
    h("p", {}, h("a", { href: overview_url() }, "All projects")),
  );
  return { update() {}, stop() {} };
}
