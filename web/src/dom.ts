// Building DOM nodes. Names, paths and state values come from training code and API clients, so
// text is only ever set as text (textContent), never parsed as markup: nothing here takes HTML.

export type Child = Node | string | number | null | undefined | false;

// No `style`: the page's content policy refuses style attributes (style-src without
// 'unsafe-inline'); styles go through classes, or the element's style properties.
export interface Attributes {
  style?: never;
  [name: string]: string | number | boolean | null | undefined;
}

// An element with its attributes (false, null and undefined leave one out; true sets it empty)
// and its children, strings becoming text nodes.
export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attributes: Attributes = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === false || value === null || value === undefined) continue;
    element.setAttribute(name, value === true ? "" : String(value));
  }
  append(element, ...children);
  return element;
}

export function append(parent: Node, ...children: Child[]): void {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    parent.appendChild(typeof child === "object" ? child : document.createTextNode(String(child)));
  }
}

// Replaces every child of `parent`.
export function replace(parent: Node, ...children: Child[]): void {
  while (parent.firstChild) parent.removeChild(parent.firstChild);
  append(parent, ...children);
}

// Makes `target` look like `model` (attributes, text and children) while keeping every node of
// `target` whose place and tag still match. A list redrawn this way keeps the nodes a reader is
// pointing at, clicking or holding (a click pressed on a replaced node is lost), and the browser
// repaints only what changed.
export function morph(target: Element, model: Element): void {
  for (const name of target.getAttributeNames()) {
    if (!model.hasAttribute(name)) target.removeAttribute(name);
  }
  // Style properties are copied as properties: setting the attribute would break the policy.
  if (target instanceof HTMLElement && model instanceof HTMLElement) {
    if (target.style.cssText !== model.style.cssText) target.style.cssText = model.style.cssText;
  }
  for (const name of model.getAttributeNames()) {
    if (name === "style") continue;
    const value = model.getAttribute(name) ?? "";
    if (target.getAttribute(name) !== value) target.setAttribute(name, value);
  }
  const old_children = Array.from(target.childNodes);
  const new_children = Array.from(model.childNodes);
  if (!same_shape(old_children, new_children)) {
    replace(target, ...new_children);
    return;
  }
  old_children.forEach((child, index) => {
    const other = new_children[index];
    if (child instanceof Element && other instanceof Element) morph(child, other);
    else if (child.textContent !== other.textContent) child.textContent = other.textContent;
  });
}

function same_shape(old_children: ChildNode[], new_children: ChildNode[]): boolean {
  return (
    old_children.length === new_children.length &&
    old_children.every((child, index) => child.nodeName === new_children[index].nodeName)
  );
}

// Resolves in a task of its own, after what the page has waiting (input, drawing).
export function next_task(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
