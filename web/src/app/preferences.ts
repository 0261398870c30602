// This browser's preferences as the daemon keeps them. Each change is saved from the revision it
// was made on with a fresh mutation id; when another tab saved first (409), the document in the
// refusal becomes the current one and the change is made again on it, so neither tab's choice is
// lost. Saves run one after another, in the order they were asked for.
import { ApiError } from "../api/http";
import {
  new_mutation_id,
  read_ui_state,
  save_browser,
  type BrowserPreferences,
  type UiState,
} from "../api/ui";

// A change applied to the current document; it is applied again after a conflict.
export type PreferenceChange = (current: BrowserPreferences) => Partial<BrowserPreferences>;

// Conflicts one save takes before it reports the last one: each means another save won a race,
// so a few in a row already mean something is wrong.
const conflict_retries = 3;

type Listener = (preferences: BrowserPreferences) => void;

export class Preferences {
  private document: BrowserPreferences | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private readonly listeners = new Set<Listener>();
  // Saves asked for and not yet answered.
  private pending = 0;

  // Reads the UI state (which also gives a new browser its identity cookie).
  async load(): Promise<UiState> {
    const state = await read_ui_state();
    this.set(state.browser);
    return state;
  }

  current(): BrowserPreferences | null {
    return this.document;
  }

  // Calls `listener` with the stored document once no save is pending any more: what the page
  // shows then follows the daemon, another tab's changes included, without stepping back through
  // the answers of quick successive changes.
  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Saves `change` after the saves asked for before it; resolves with the stored document or
  // rejects with the save's error (the document then stays as the daemon last answered).
  update(change: PreferenceChange): Promise<BrowserPreferences> {
    this.pending++;
    const save = this.queue.then(() => this.save(change));
    this.queue = save
      .catch(() => undefined)
      .finally(() => {
        this.pending--;
        if (this.pending === 0 && this.document !== null) this.settled(this.document);
      });
    return save;
  }

  private async save(change: PreferenceChange): Promise<BrowserPreferences> {
    for (let attempt = 0; ; attempt++) {
      const current = this.document;
      if (current === null) throw new Error("the UI state has not been read yet");
      const next = { ...current, ...change(current), revision: current.revision };
      try {
        const stored = await save_browser({ ...next, mutation_id: new_mutation_id() });
        this.set(stored);
        return stored;
      } catch (error) {
        const newer = conflict_document(error);
        if (newer === null || attempt >= conflict_retries) throw error;
        this.set(newer);
      }
    }
  }

  private set(document: BrowserPreferences): void {
    this.document = document;
  }

  private settled(document: BrowserPreferences): void {
    for (const listener of this.listeners) listener(document);
  }
}

// The current document a 409 carries, or null for any other failure.
function conflict_document(error: unknown): BrowserPreferences | null {
  if (!(error instanceof ApiError) || error.status !== 409) return null;
  const body = error.body;
  if (typeof body !== "object" || body === null || !("current" in body)) return null;
  const current = (body as { current: unknown }).current;
  return is_preferences(current) ? current : null;
}

function is_preferences(value: unknown): value is BrowserPreferences {
  if (typeof value !== "object" || value === null) return false;
  const record = value as Record<string, unknown>;
  return (
    typeof record.revision === "number" &&
    (record.theme === "light" || record.theme === "dark") &&
    typeof record.sidebar_width === "number" &&
    typeof record.selected === "object" &&
    typeof record.run_colors === "object"
  );
}

export const preferences = new Preferences();
