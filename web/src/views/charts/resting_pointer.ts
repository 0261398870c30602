// Where the pointer rests over a plot. A plot built anew (a line arrives, the points change)
// starts with no cursor, so what the reader was hovering (a step's values, a run's name) would
// vanish under a pointer that never moved; a new plot takes its cursor from here instead.
import type uPlot from "uplot";

export class RestingPointer {
  // In the window's coordinates; null while the pointer is elsewhere.
  private at: { x: number; y: number } | null = null;

  constructor(host: HTMLElement) {
    host.addEventListener("pointermove", (event) => {
      this.at = { x: event.clientX, y: event.clientY };
    });
    host.addEventListener("pointerleave", () => {
      this.at = null;
    });
  }

  // A draw hook for one new plot: on its first draw with a laid-out plot (only then are its
  // scales and box known; a plot drawn before the page gave it room is drawn again once it has)
  // its cursor goes where the pointer rests, when that is over the plot.
  first_draw(): (u: uPlot) => void {
    let placed = false;
    return (u) => {
      if (!placed) placed = this.place(u);
    };
  }

  // Whether the cursor is settled: placed, or nothing to place as the pointer is elsewhere.
  private place(u: uPlot): boolean {
    if (this.at === null) return true;
    const box = u.over.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return false;
    const [left, top] = [this.at.x - box.left, this.at.y - box.top];
    if (left < 0 || top < 0 || left > box.width || top > box.height) return true;
    u.setCursor({ left, top });
    return true;
  }
}
