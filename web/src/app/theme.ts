// Light and dark. wemd writes the browser's saved theme into <html data-theme> before the page
// reaches the browser, and every colour of the CSS is keyed on that attribute, so the first paint
// is already right; this module only switches it and saves the choice.
import type { Theme } from "../api/ui";

// The browser's bar colour per theme; the light one is what the served page carries.
const theme_colors: Record<Theme, string> = { light: "#f6f7f9", dark: "#171b23" };

export function shown_theme(): Theme {
  return document.documentElement.dataset.theme === "dark" ? "dark" : "light";
}

export function show_theme(theme: Theme): void {
  if (shown_theme() === theme) return;
  document.documentElement.dataset.theme = theme;
  document.querySelector('meta[name="theme-color"]')?.setAttribute("content", theme_colors[theme]);
}

export function other_theme(theme: Theme): Theme {
  return theme === "dark" ? "light" : "dark";
}
