// Each run's colour, the same on every chart and in the sidebar: the one this browser chose
// (`run_colors` of its preferences), else the palette's by the run's place in its experiment,
// which every page lists in the same order.
import type { Run } from "../api/experiments";
import { metadata } from "./metadata";
import { preferences } from "./preferences";

// Sixteen hues, no two alike, so that a sweep of 16 runs draws no two runs in one colour; each
// is dark enough for the light theme's white and light enough for the dark theme's panels.
export const palette = [
  "#2f6fdf",
  "#e8590c",
  "#2b8a3e",
  "#c2255c",
  "#7048e8",
  "#0c8599",
  "#b8860b",
  "#5c940d",
  "#e64980",
  "#be4bdb",
  "#9c6644",
  "#868e96",
  "#e03131",
  "#15aabf",
  "#364fc7",
  "#f59f00",
];

export function run_color(run: Run): string {
  const chosen = preferences.current()?.run_colors[run.id];
  if (chosen !== undefined) return chosen;
  return palette[run_place(run) % palette.length];
}

// The colour of a run's `nth` source (0 first): the run's for the first, the palette's next ones
// after it for the others, so that one run's sources differ.
export function source_color(run: Run, nth: number): string {
  if (nth === 0) return run_color(run);
  return palette[(run_place(run) + nth) % palette.length];
}

function run_place(run: Run): number {
  return metadata.current().catalog?.place_of(run.id) ?? 0;
}

// Saves `color` ("#rrggbb") as the run's colour for this browser.
export function choose_run_color(run_id: string, color: string): Promise<unknown> {
  return preferences.update((current) => ({
    run_colors: { ...current.run_colors, [run_id]: color },
  }));
}
