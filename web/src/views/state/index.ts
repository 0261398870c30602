// A source's stored state: the latest snapshot as a tree, the history slider and the diff.
import { text_option } from "../../names";
import type { Run, Source } from "../../api/experiments";
import { is_abort } from "../../api/http";
import {
  diff,
  get_snapshot,
  history as read_history,
  latest,
  type Snapshot,
} from "../../api/snapshots";
import { h, replace } from "../../dom";
import { error_text } from "../../app/errors";
import { error_box } from "../charts/errors";
import { diff_rows } from "./diff";
import { found_text, key_of, parse_target, sequence_axis, shown_value, time_axis } from "./goto";
import { seek as seek_value, type Bounds, type Seek } from "./seek";
import { Tree } from "./tree";
import "../charts/controls.css";
import "./state.css";

export interface StateScope {
  run: Run;
  // The source shown; the run's first when absent.
  source_id?: string;
  // The run's sources, every state included.
  sources: Source[];
}

// Snapshots a history page asks for: pages carry whole states, so they stay small.
const history_page = 64;
// Whole snapshots kept for stepping back and forth without reading them again.
const cached_snapshots = 16;
// How often the newest snapshot is checked for while the slider is at the newest end (ms).
const follow_interval_ms = 1000;
// How long the slider rests on a snapshot it does not hold before that snapshot is read (ms).
const slider_rest_ms = 80;
// Wall times are nanoseconds a JavaScript number rounds (to 256 ns near today's times): a read
// of what is new starts this much earlier and skips the ids it holds.
const time_bound_slack_ns = 4096;
// Tries at sizing a read of the snapshots after the slider's newest end before it takes what
// one read gives.
const newer_tries = 8;

// Mounts the state view into `host`; the returned function stops it.
export function mount_state(host: HTMLElement, scope: StateScope): () => void {
  const view = new StateView(host, scope);
  void view.start();
  return () => view.stop();
}

interface Entry {
  id: number;
  sequence: number;
  observed_at_ns: number;
  // The training code's axes (`{"step": 172, "epoch": 2}`), which say where in training it is.
  axes: Record<string, number>;
}

function entry_of(snapshot: Snapshot): Entry {
  return {
    id: snapshot.id,
    sequence: snapshot.sequence,
    observed_at_ns: snapshot.observed_at_ns,
    axes: snapshot.axes,
  };
}

// "sequence 3 (step 90, epoch 1)": the sequence every snapshot has, with its own axes.
function entry_name(entry: Entry): string {
  const axes = axes_text(entry.axes);
  return `sequence ${entry.sequence}${axes ? ` (${axes})` : ""}`;
}

function axes_text(axes: Record<string, number>): string {
  return Object.keys(axes)
    .sort()
    .map((name) => `${name} ${axes[name]}`)
    .join(", ");
}

class StateView {
  private abort = new AbortController();
  private source_id: string | null;
  // Oldest first: the slider's positions.
  private entries: Entry[] = [];
  private older: number | null = null;
  private loading_older = false;
  // Whether the slider reaches the source's newest snapshot: after a go-to it may end earlier,
  // and the snapshots after its end are read as it reaches them.
  private newer_end = true;
  private loading_newer = false;
  private index = -1;
  // The snapshot pinned as the diff's base: kept whole, as it may be off the slider's page.
  private base: Entry | null = null;
  private shown_token = 0;
  private select: HTMLSelectElement | null = null;
  private show_timer: ReturnType<typeof setTimeout> | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly cache = new Map<number, Snapshot>();
  private readonly tree = new Tree();
  private readonly slider = h("input", {
    type: "range",
    min: 0,
    max: 0,
    value: 0,
    "data-testid": "history-slider",
    "aria-label": "history",
  });
  private readonly sequence = h("span", {
    class: "state-sequence",
    "data-testid": "history-sequence",
  });
  private readonly axes = h("span", { class: "state-axes", "data-testid": "history-axes" });
  private readonly when = h("span", { class: "state-when" });
  private readonly position = h("span", { class: "state-position" });
  private readonly live_status = h("div", { class: "state-live" });
  private readonly body = h("div", { class: "state-body" });
  private readonly diff_title = h("span", {});
  private readonly diff_view = h("div", { class: "diff-view", "data-testid": "diff-view" });
  private readonly goto_axis = h("select", {
    class: "view-control",
    "data-testid": "goto-axis",
    "aria-label": "axis to go to",
  });
  private readonly goto_value = h("input", {
    type: "text",
    id: "state-goto-value",
    class: "view-control state-goto-value",
    "data-testid": "goto-value",
    autocomplete: "off",
    spellcheck: "false",
  });
  private readonly goto_note = h("span", {
    class: "state-goto-note",
    role: "status",
    "data-testid": "goto-note",
  });
  private goto_token = 0;
  private axis_chosen = false;
  private readonly pin = h(
    "button",
    { type: "button", class: "state-button view-control", "data-testid": "diff-pin" },
    "Compare others with this",
  );

  constructor(
    host: HTMLElement,
    private readonly scope: StateScope,
  ) {
    this.source_id = scope.source_id ?? null;
    const older = h(
      "button",
      { type: "button", class: "state-button view-control", "aria-label": "older" },
      "◀",
    );
    const newer = h(
      "button",
      { type: "button", class: "state-button view-control", "aria-label": "newer" },
      "▶",
    );
    older.addEventListener("click", () => this.step(-1));
    newer.addEventListener("click", () => this.step(1));
    this.slider.addEventListener("input", () => this.seek(Number(this.slider.value)));
    this.pin.addEventListener("click", () => this.toggle_base());
    replace(
      host,
      h(
        "div",
        { class: "state-view" },
        // The page around the view names the run; the view adds the source's choice.
        h("div", { class: "state-header" }, this.source_select()),
        h(
          "div",
          { class: "state-history" },
          older,
          this.slider,
          newer,
          h("span", {}, "sequence ", this.sequence),
          this.axes,
          this.when,
          this.position,
          this.pin,
        ),
        this.goto_form(),
        this.live_status,
        h(
          "div",
          { class: "state-panes" },
          this.body,
          h(
            "div",
            // It scrolls on its own: a Tab stop, so the keyboard can scroll it.
            { class: "state-diff", role: "region", "aria-label": "Diff", tabindex: "0" },
            h("h2", {}, "Diff ", this.diff_title),
            this.diff_view,
          ),
        ),
      ),
    );
  }

  async start(): Promise<void> {
    replace(this.body, h("p", { class: "state-note" }, "Loading…"));
    try {
      if (this.source_id === null) {
        // No source named: the first of the run's sources that stored a snapshot.
        const page = await latest(this.scope.run.id, [], { signal: this.abort.signal });
        const stored = new Set(page.snapshots.map((snapshot) => snapshot.source_id));
        const first = this.scope.sources.find((source) => stored.has(source.id));
        this.source_id = first?.id ?? page.snapshots[0]?.source_id ?? null;
        if (this.select && this.source_id !== null) this.select.value = this.source_id;
      }
      if (this.source_id === null) return this.note("This run has no stored snapshots yet.");
      const page = await read_history(
        { run_id: this.scope.run.id, source_ids: [this.source_id], limit: history_page },
        { signal: this.abort.signal },
      );
      this.older = page.next_before_id;
      this.entries = page.snapshots.map((snapshot) => this.keep(snapshot)).reverse();
    } catch (error) {
      if (!is_abort(error)) replace(this.body, error_box(error));
      return;
    }
    if (this.entries.length === 0) this.note("This source has no stored snapshots yet.");
    else this.seek(this.entries.length - 1);
    this.follow_later();
  }

  stop(): void {
    this.abort.abort();
    if (this.timer !== null) clearTimeout(this.timer);
    if (this.show_timer !== null) clearTimeout(this.show_timer);
    this.timer = null;
    this.show_timer = null;
  }

  private note(text: string): void {
    replace(this.body, h("p", { class: "state-note" }, text));
  }

  private source_select(): HTMLElement | null {
    const sources = this.scope.sources;
    if (sources.length < 2) return null;
    const select = (this.select = h(
      "select",
      { class: "view-control", "data-testid": "source-select", "aria-label": "source" },
      ...sources.map((source) =>
        text_option(source.id, source_name(source), source.id === this.source_id),
      ),
    ));
    select.addEventListener("change", () => this.choose_source(select.value));
    return select;
  }

  // Another source: kept in the URL so a reload shows it, and its history read anew.
  private choose_source(source_id: string): void {
    const url = new URL(location.href);
    url.searchParams.set("source", source_id);
    history_replace(url);
    this.stop();
    this.abort = new AbortController();
    Object.assign(this, {
      source_id,
      entries: [],
      older: null,
      newer_end: true,
      index: -1,
      base: null,
    });
    this.cache.clear();
    replace(this.diff_view);
    void this.start();
  }

  private keep(snapshot: Snapshot): Entry {
    this.cache.set(snapshot.id, snapshot);
    while (this.cache.size > cached_snapshots)
      this.cache.delete(this.cache.keys().next().value as number);
    return entry_of(snapshot);
  }

  private step(delta: number): void {
    const target = Math.min(this.entries.length - 1, Math.max(0, this.index + delta));
    if (target !== this.index) this.seek(target);
    else if (delta < 0) void this.load_older();
    else {
      void this.load_newer().then(() => {
        if (this.index < this.entries.length - 1) this.seek(this.index + 1);
      });
    }
  }

  // Shows the snapshot at slider position `index`, and its diff.
  private seek(index: number): void {
    this.index = index;
    this.place_slider();
    const entry = this.entries[index];
    this.sequence.textContent = String(entry.sequence);
    this.axes.textContent = axes_text(entry.axes);
    this.when.textContent = new Date(entry.observed_at_ns / 1e6).toLocaleString();
    this.pin.textContent = pin_text(this.base, entry);
    const token = ++this.shown_token;
    if (this.show_timer !== null) clearTimeout(this.show_timer);
    // While the slider is dragged, only where it rests is read.
    if (this.cache.has(entry.id)) void this.show(entry, token);
    else this.show_timer = setTimeout(() => void this.show(entry, token), slider_rest_ms);
    if (index === 0) void this.load_older();
    if (index === this.entries.length - 1 && !this.newer_end) void this.load_newer();
  }

  // The slider's range and position, and "n of m" (m+ while older pages remain).
  private place_slider(): void {
    this.slider.max = String(Math.max(0, this.entries.length - 1));
    this.slider.value = String(this.index);
    const more = this.older !== null || !this.newer_end ? "+" : "";
    this.position.textContent = `${this.index + 1} of ${this.entries.length}${more}`;
  }

  private async show(entry: Entry, token: number): Promise<void> {
    try {
      const snapshot =
        this.cache.get(entry.id) ?? (await get_snapshot(entry.id, { signal: this.abort.signal }));
      if (token !== this.shown_token) return;
      this.keep(snapshot);
      this.tree.show(snapshot.state);
      replace(this.body, this.tree.root);
      this.offer_axes(snapshot);
    } catch (error) {
      if (token === this.shown_token && !is_abort(error)) replace(this.body, error_box(error));
      return;
    }
    await this.show_diff(entry, token);
  }

  // The diff from the pinned snapshot, or from the one before the shown one.
  private async show_diff(entry: Entry, token: number): Promise<void> {
    const before_entry = this.base ?? this.entries[this.index - 1] ?? null;
    if (before_entry === null || before_entry.id === entry.id) {
      this.diff_title.textContent = "";
      replace(
        this.diff_view,
        h(
          "p",
          { class: "state-note" },
          before_entry === null
            ? "No earlier snapshot to compare with."
            : "Pick another snapshot to compare with the pinned one.",
        ),
      );
      return;
    }
    const from = this.base ? "pinned" : "previous";
    const compared = `${entry_name(before_entry)} to ${entry_name(entry)}`;
    this.diff_title.textContent = `from ${from} ${compared}`;
    try {
      const answer = await diff(before_entry.id, entry.id, { signal: this.abort.signal });
      if (token === this.shown_token) replace(this.diff_view, ...diff_rows(answer));
    } catch (error) {
      if (token === this.shown_token && !is_abort(error)) replace(this.diff_view, error_box(error));
    }
  }

  private toggle_base(): void {
    const entry = this.entries[this.index];
    if (!entry) return;
    this.base = this.base?.id === entry.id ? null : entry;
    this.seek(this.index);
  }

  // The next older page, before the slider's first position.
  private async load_older(): Promise<void> {
    if (this.older === null || this.loading_older || this.source_id === null) return;
    this.loading_older = true;
    const cursor = this.older;
    try {
      const page = await read_history(
        {
          run_id: this.scope.run.id,
          source_ids: [this.source_id],
          before_id: cursor,
          limit: history_page,
        },
        { signal: this.abort.signal },
      );
      // A go-to meanwhile put another page on the slider.
      if (this.older !== cursor) return;
      this.older = page.next_before_id;
      const added = page.snapshots
        .map(entry_of)
        .reverse();
      this.entries = added.concat(this.entries);
      this.index += added.length;
      this.place_slider();
      replace(this.live_status);
    } catch (error) {
      if (!is_abort(error)) replace(this.live_status, error_box(error));
    } finally {
      this.loading_older = false;
    }
  }

  // "Go to" a value of an axis: a real form, so Enter in the field submits it.
  private goto_form(): HTMLElement {
    const form = h(
      "form",
      { class: "state-goto", "data-testid": "goto-form", novalidate: true },
      h("label", { for: "state-goto-value" }, "Go to"),
      this.goto_axis,
      this.goto_value,
      h("button", { type: "submit", class: "state-button view-control" }, "Go"),
      this.goto_note,
    );
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      void this.go_to();
    });
    this.goto_axis.addEventListener("change", () => {
      this.axis_chosen = true;
      this.hint();
    });
    this.offer_axes(null);
    return form;
  }

  // The axes to go to: the shown snapshot's own (step, epoch, ...), its sequence and its time.
  private offer_axes(snapshot: Snapshot | null): void {
    const names = [...Object.keys(snapshot?.axes ?? {}).sort(), sequence_axis, time_axis];
    const offered = [...this.goto_axis.options].map((option) => option.value);
    if (names.join("\n") === offered.join("\n")) return;
    // The first of the snapshot's own axes (a step, usually) until the user picks one.
    const chosen = this.axis_chosen ? this.goto_axis.value : names[0];
    replace(this.goto_axis, ...names.map((name) => text_option(name, name)));
    this.goto_axis.value = names.includes(chosen) ? chosen : names[0];
    this.hint();
  }

  private hint(): void {
    const time = this.goto_axis.value === time_axis;
    this.goto_value.placeholder = time ? "2026-01-31 14:05:00 or 14:05" : "a whole number";
  }

  private say(text: string): void {
    this.goto_note.textContent = text;
  }

  private async go_to(): Promise<void> {
    const axis = this.goto_axis.value;
    const shown = this.entries[this.index];
    const target = parse_target(axis, this.goto_value.value, shown?.observed_at_ns ?? Date.now());
    if (typeof target === "string") return this.say(target);
    if (this.source_id === null || shown === undefined)
      return this.say("This source has no stored snapshots yet.");
    const token = ++this.goto_token;
    this.say(`Looking for ${axis} ${shown_value(axis, target)}…`);
    try {
      const [result, head] = await this.find(axis, target);
      if (token !== this.goto_token) return;
      const text = found_text(axis, target, result);
      if (result.kind === "found") await this.land(result.snapshot, head);
      if (token === this.goto_token) this.say(text);
    } catch (error) {
      if (token === this.goto_token && !is_abort(error)) this.say(error_text(error));
    }
  }

  // Where the value lies, and the source's newest snapshot.
  private async find(axis: string, target: number): Promise<[Seek, Snapshot]> {
    const signal = this.abort.signal;
    const source_id = this.source_id!;
    const page = await latest(this.scope.run.id, [source_id], { signal });
    const newest = page.snapshots[0];
    if (newest === undefined) throw new Error("This source has no stored snapshots yet.");
    const read = async (bounds: Bounds) =>
      (
        await read_history(
          { run_id: this.scope.run.id, source_ids: [source_id], ...bounds },
          { signal },
        )
      ).snapshots;
    const result = await seek_value(read, key_of(axis), target, newest);
    return [result, newest];
  }

  // The slider becomes the page that ends at `snapshot`, which is shown; what is newer is read
  // as the slider reaches its end.
  private async land(snapshot: Snapshot, head: Snapshot): Promise<void> {
    const page = await read_history(
      {
        run_id: this.scope.run.id,
        source_ids: [this.source_id!],
        before_id: snapshot.id + 1,
        limit: history_page,
      },
      { signal: this.abort.signal },
    );
    this.older = page.next_before_id;
    this.newer_end = snapshot.id >= head.id;
    this.entries = page.snapshots.map((stored) => this.keep(stored)).reverse();
    this.seek(this.entries.length - 1);
  }

  // The snapshots after the slider's newest end, a page at a time: those below an id guessed
  // from how far apart the ids of what the slider holds lie, nearer while a read does not reach
  // the end (more than a page between) and farther while it finds nothing after it.
  private async load_newer(): Promise<void> {
    if (this.newer_end || this.loading_newer || this.source_id === null) return;
    this.loading_newer = true;
    const signal = this.abort.signal;
    const source_id = this.source_id;
    try {
      const head = (await latest(this.scope.run.id, [source_id], { signal })).snapshots[0];
      const end = this.entries[this.entries.length - 1];
      if (head === undefined || head.id <= end.id) {
        this.newer_end = true;
        return;
      }
      const first = this.entries[0];
      const stride = Math.max(1, (end.id - first.id) / Math.max(1, this.entries.length - 1));
      let reach = Math.ceil(stride * history_page);
      let fresh: Snapshot[] = [];
      for (let attempt = 1; attempt <= newer_tries && fresh.length === 0; attempt++) {
        const before_id = Math.min(head.id + 1, end.id + 1 + reach);
        const page = await read_history(
          { run_id: this.scope.run.id, source_ids: [source_id], before_id, limit: history_page },
          { signal },
        );
        const after = page.snapshots.filter((stored) => stored.id > end.id);
        // The page reaches the slider's end: it holds every snapshot between.
        if (after.length < page.snapshots.length || page.next_before_id === null) fresh = after;
        else if (reach <= history_page) fresh = after; // as many as a page, with ids in a row
        reach = after.length === 0 ? reach * 4 : Math.max(1, Math.floor(reach / 4));
      }
      const moved = this.entries[this.entries.length - 1] !== end;
      if (this.source_id !== source_id || moved || fresh.length === 0) return;
      this.entries.push(...fresh.map((stored) => this.keep(stored)).reverse());
      this.newer_end = this.entries[this.entries.length - 1].id >= head.id;
      this.place_slider();
      replace(this.live_status);
    } catch (error) {
      if (!is_abort(error)) replace(this.live_status, error_box(error));
    } finally {
      this.loading_newer = false;
    }
  }

  private follow_later(): void {
    if (this.abort.signal.aborted) return;
    this.timer = setTimeout(() => void this.follow(), follow_interval_ms);
  }

  // New snapshots join the slider's end; at the newest end the view moves on to them.
  private async follow(): Promise<void> {
    try {
      if (!document.hidden && this.newer_end) await this.read_newer();
      replace(this.live_status);
    } catch (error) {
      if (is_abort(error)) return;
      replace(this.live_status, error_box(error));
    }
    this.follow_later();
  }

  private async read_newer(): Promise<void> {
    const source_id = this.source_id!;
    const newest = this.entries[this.entries.length - 1];
    const page = await latest(this.scope.run.id, [source_id], { signal: this.abort.signal });
    const top = page.snapshots[0];
    if (!top || (newest && top.id <= newest.id)) return;
    const fresh: Entry[] = [];
    let before: number | null = null;
    // Newest first, down to what the slider holds.
    for (;;) {
      const from = newest ? newest.observed_at_ns - time_bound_slack_ns : null;
      const found = await read_history(
        {
          run_id: this.scope.run.id,
          source_ids: [source_id],
          before_id: before,
          from,
          limit: history_page,
        },
        { signal: this.abort.signal },
      );
      const kept = found.snapshots.filter((snapshot) => !newest || snapshot.id > newest.id);
      fresh.push(...kept.map((snapshot) => this.keep(snapshot)));
      if (kept.length < found.snapshots.length || found.next_before_id === null) break;
      before = found.next_before_id;
    }
    if (fresh.length === 0 || this.source_id !== source_id) return;
    const at_newest = this.index === this.entries.length - 1;
    this.entries.push(...fresh.reverse());
    if (at_newest) this.seek(this.entries.length - 1);
    else {
      this.place_slider();
    }
  }
}

// The pin's text says what the diff compares and what a press does.
function pin_text(base: Entry | null, shown: Entry): string {
  if (base === null) return "Compare others with this";
  if (base.id === shown.id) return "Unpin: others are compared with this";
  return `Unpin ${entry_name(base)}`;
}

function source_name(source: Source): string {
  const rank = source.rank === null ? "" : ` rank ${source.rank}`;
  return `${source.role}${rank} (${source.state})`;
}

function history_replace(url: URL): void {
  window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
}
