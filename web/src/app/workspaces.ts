// The workspace document every browser shares. A change is a function over the sets together
// with the parts of the document it touches, so that it can be made again on a newer document:
// when another browser saved first (409), a change that touches other parts is made again on the
// document the refusal brought; one that touches the same parts is handed to the page with both
// versions, for the user to choose. A save whose answer was lost (no status) is sent again with
// the same mutation id, so the daemon applies it once. Saves run one after another, in order.
import { ApiError } from "../api/http";
import {
  new_mutation_id,
  save_workspaces,
  type SaveWorkspaces,
  type WorkspaceDocument,
  type WorkspaceSet,
} from "../api/ui";

// What a change touches, as keys: "set:ID" (a set's own members: name, sections' order),
// "section:SET/ID", "panel:SET/ID", "order:SET" (the order of its panels), or "set:ID/*" for
// the set and everything in it (a set made or deleted).
export type Part = string;

export interface WorkspaceChange {
  // What the user did, in words, for the conflict and failure notices.
  what: string;
  touches: Part[];
  // The control it came from (a panel's or a section's id), beside which a refusal is shown;
  // none for the set's own controls.
  where?: string;
  apply(sets: WorkspaceSet[]): WorkspaceSet[];
}

// A save of `change` that needs the user: refused by the store (its text), or in conflict with
// what another browser saved (`theirs`, with `mine` as the change would make it), or unanswered.
export type SaveTrouble =
  | { kind: "refused"; change: WorkspaceChange; text: string }
  | {
      kind: "conflict";
      change: WorkspaceChange;
      mine: WorkspaceSet[];
      theirs: WorkspaceDocument;
      keep_mine(): Promise<void>;
      take_theirs(): void;
    }
  | { kind: "unreachable"; change: WorkspaceChange; text: string; retry(): Promise<void> };

// Sends of one save whose answer was lost before the user is asked: the network is out for
// longer than a blip then. The waits between them double from the first.
const lost_answer_retries = 3;
const lost_answer_wait_ms = 500;

type Listener = (document: WorkspaceDocument) => void;
type TroubleListener = (trouble: SaveTrouble) => void;

export class Workspaces {
  private document: WorkspaceDocument | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private readonly listeners = new Set<Listener>();
  private readonly trouble_listeners = new Set<TroubleListener>();

  current(): WorkspaceDocument | null {
    return this.document;
  }

  // The document read from the daemon (GET /api/ui/state); a newer one replaces an older.
  take(document: WorkspaceDocument): void {
    if (this.document !== null && document.revision < this.document.revision) return;
    this.set(document);
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  on_trouble(listener: TroubleListener): () => void {
    this.trouble_listeners.add(listener);
    return () => this.trouble_listeners.delete(listener);
  }

  // Saves `change` after the saves asked for before it. Resolves once it is stored, or once its
  // trouble was handed to the page (which then holds the change until the user decides).
  update(change: WorkspaceChange): Promise<void> {
    const save = this.queue.then(() => this.save(change));
    this.queue = save.catch(() => undefined);
    return save;
  }

  private async save(change: WorkspaceChange): Promise<void> {
    const base = this.document;
    if (base === null) throw new Error("the workspaces have not been read yet");
    await this.send(change, base, change.apply(base.sets));
  }

  // Sends the sets `sets` made by `change` from `base`, and handles what the daemon answers.
  private async send(
    change: WorkspaceChange,
    base: WorkspaceDocument,
    sets: WorkspaceSet[],
  ): Promise<void> {
    const request: SaveWorkspaces = {
      revision: base.revision,
      mutation_id: new_mutation_id(),
      sets,
    };
    await this.resend(change, base, request);
  }

  private async report(
    change: WorkspaceChange,
    base: WorkspaceDocument,
    request: SaveWorkspaces,
    error: unknown,
  ): Promise<void> {
    const current = conflict_document(error);
    if (current !== null) return this.reconcile(change, base, current);
    if (error instanceof ApiError && error.status === 0) {
      const retry = () => this.queued(() => this.resend(change, base, request));
      return this.tell({ kind: "unreachable", change, text: error.message, retry });
    }
    this.tell({ kind: "refused", change, text: error_message(error) });
  }

  // Sends `request` (again, after a lost answer: the same mutation id, since the first may have
  // been applied) and handles what the daemon answers.
  private async resend(
    change: WorkspaceChange,
    base: WorkspaceDocument,
    request: SaveWorkspaces,
  ): Promise<void> {
    try {
      this.set(await send_until_answered(request));
    } catch (error) {
      await this.report(change, base, request, error);
    }
  }

  // Another save won: the change is made again on `current` when the two touch different parts,
  // else the user chooses.
  private async reconcile(
    change: WorkspaceChange,
    base: WorkspaceDocument,
    current: WorkspaceDocument,
  ): Promise<void> {
    this.set(current);
    const theirs = changed_parts(base.sets, current.sets);
    if (!overlaps(change.touches, theirs))
      return this.send(change, current, change.apply(current.sets));
    const mine = change.apply(current.sets);
    this.tell({
      kind: "conflict",
      change,
      mine,
      theirs: current,
      keep_mine: () => this.queued(() => this.send(change, current, change.apply(current.sets))),
      take_theirs: () => undefined,
    });
  }

  private queued(work: () => Promise<void>): Promise<void> {
    const run = this.queue.then(work);
    this.queue = run.catch(() => undefined);
    return run;
  }

  private set(document: WorkspaceDocument): void {
    this.document = document;
    for (const listener of this.listeners) listener(document);
  }

  private tell(trouble: SaveTrouble): void {
    for (const listener of this.trouble_listeners) listener(trouble);
  }
}

async function send_until_answered(request: SaveWorkspaces): Promise<WorkspaceDocument> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await save_workspaces(request);
    } catch (error) {
      const lost = error instanceof ApiError && error.status === 0;
      if (!lost || attempt >= lost_answer_retries) throw error;
      await new Promise((resolve) => setTimeout(resolve, lost_answer_wait_ms * 2 ** attempt));
    }
  }
}

// The parts in which `after` differs from `before`.
export function changed_parts(before: WorkspaceSet[], after: WorkspaceSet[]): Set<Part> {
  const parts = new Set<Part>();
  const old_sets = new Map(before.map((set) => [set.id, set]));
  const new_sets = new Map(after.map((set) => [set.id, set]));
  for (const id of new Set([...old_sets.keys(), ...new_sets.keys()])) {
    const old_set = old_sets.get(id);
    const new_set = new_sets.get(id);
    if (old_set === undefined || new_set === undefined) parts.add(`set:${id}/*`);
    else for (const part of set_changes(old_set, new_set)) parts.add(part);
  }
  return parts;
}

function set_changes(before: WorkspaceSet, after: WorkspaceSet): Part[] {
  const parts: Part[] = [];
  const id = before.id;
  const section_ids = (set: WorkspaceSet) => JSON.stringify(set.sections.map((s) => s.id));
  if (
    before.name !== after.name ||
    before.experimentId !== after.experimentId ||
    section_ids(before) !== section_ids(after)
  ) {
    parts.push(`set:${id}`);
  }
  for (const section of differing(before.sections, after.sections))
    parts.push(`section:${id}/${section}`);
  for (const panel of differing(before.panels, after.panels)) parts.push(`panel:${id}/${panel}`);
  const panel_ids = (set: WorkspaceSet) => JSON.stringify(set.panels.map((p) => p.id));
  if (panel_ids(before) !== panel_ids(after)) parts.push(`order:${id}`);
  return parts;
}

// Ids of the entries that are in one list only or differ between the two.
function differing<T extends { id: string }>(before: T[], after: T[]): string[] {
  const old_entries = new Map(before.map((entry) => [entry.id, JSON.stringify(entry)]));
  const new_entries = new Map(after.map((entry) => [entry.id, JSON.stringify(entry)]));
  const ids = new Set([...old_entries.keys(), ...new_entries.keys()]);
  return [...ids].filter((id) => old_entries.get(id) !== new_entries.get(id));
}

// Whether `mine` and `theirs` share a part; "set:ID/*" covers every part of that set.
export function overlaps(mine: Iterable<Part>, theirs: Iterable<Part>): boolean {
  const their_parts = [...theirs];
  return [...mine].some((part) => their_parts.some((other) => covers(part, other)));
}

function covers(a: Part, b: Part): boolean {
  if (a === b) return true;
  return within(a, b) || within(b, a);
}

// Whether `part` lies inside the set that the whole-set part `whole` names.
function within(whole: Part, part: Part): boolean {
  if (!whole.endsWith("/*")) return false;
  const set_id = whole.slice("set:".length, -"/*".length);
  const rest = part.slice(part.indexOf(":") + 1);
  return rest === set_id || rest.startsWith(set_id + "/");
}

function conflict_document(error: unknown): WorkspaceDocument | null {
  if (!(error instanceof ApiError) || error.status !== 409) return null;
  const body = error.body;
  if (typeof body !== "object" || body === null || !("current" in body)) return null;
  const current = (body as { current: unknown }).current;
  if (typeof current !== "object" || current === null) return null;
  const record = current as Record<string, unknown>;
  if (typeof record.revision !== "number" || !Array.isArray(record.sets)) return null;
  return current as WorkspaceDocument;
}

function error_message(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export const workspaces = new Workspaces();
