// The one way the UI talks to wemd: JSON requests on the page's own origin, with the daemon's
// error texts kept, busy answers (503) retried after their retry-after, and a lost login sending
// the page to the login form. Every API module (one per area of docs/api.md) goes through here.
import { keep_exact } from "../exact_numbers";

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    // The parsed JSON body of the answer, when it had one (a 409 carries `current`).
    readonly body: unknown = undefined,
    // The seconds the daemon asks to wait (429, 503), when it named them.
    readonly retry_after_s: number | null = null,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

// How many busy answers in a row a request waits out before it reports the last one.
export const busy_retries = 5;
// The wait when a busy answer names none.
const default_retry_after_s = 2;

export interface RequestOptions {
  signal?: AbortSignal;
  // A 401 is the caller's to show (the login form's wrong password) instead of a lost session.
  keep_page_on_401?: boolean;
  // Keep the recorded text of each number a double does not hold (a snapshot's state): only
  // where asked, as it slows the reading of large answers (series).
  exact_numbers?: boolean;
  // Ask with the tag of the answer last held for the same request, and take that answer again
  // when the daemon says nothing it is made of changed (304): only for the reads docs/api.md
  // names conditional, which a page repeats.
  conditional?: boolean;
}

type Method = "GET" | "POST" | "PUT" | "PATCH" | "DELETE";

// The JSON answer of `method path` with `body` sent as JSON; throws ApiError with the daemon's
// text (or the network failure's) otherwise, and an AbortError when `signal` aborts.
export async function request<T>(
  method: Method,
  path: string,
  body?: unknown,
  options: RequestOptions = {},
): Promise<T> {
  const key = options.conditional ? answer_key(method, path, body) : null;
  for (let attempt = 0; ; attempt++) {
    const held = key === null ? undefined : held_store(method).answers.get(key);
    // `""` matches no tag: the first read of a conditional request asks for one.
    const tag = key === null ? null : (held?.etag ?? '""');
    const response = await send(method, path, body, options.signal, tag);
    if (response.status === 503 && attempt < busy_retries) {
      await sleep(retry_after_ms(response), options.signal);
      continue;
    }
    if (response.status === 401 && !options.keep_page_on_401) go_to_login();
    if (key !== null && response.status === 304) {
      const kept = held_store(method).answers.get(key);
      // Let go while the request was under way (the store is bounded): ask again for the body.
      if (kept === undefined) continue;
      hold_answer(method, key, kept);
      return kept.value as T;
    }
    const value = await answer<T>(response, options.exact_numbers === true);
    const etag = response.headers.get("etag");
    if (key !== null && etag !== null) hold_answer(method, key, { etag, value });
    return value;
  }
}

// The answers held for conditional requests, by request, the least recently used first. They
// are handed out again as they are: a caller reads an answer and never changes it.
interface HeldAnswer {
  etag: string;
  value: unknown;
}
// Two stores: the lists (GET) a page reads every few seconds, few and large, apart from the
// reads (POST) of its charts and snapshots, which a large experiment or a run of many sources
// asks for by the hundred and which would otherwise push the lists out between two of their
// reads. Enough for the catalog pieces of a large experiment and a page's charts; a request whose
// answer was let go reads it whole once more.
export const max_held_answers = 128;
export const max_held_lists = 32;
interface HeldStore {
  answers: Map<string, HeldAnswer>;
  bound: number;
}
const held_reads: HeldStore = { answers: new Map(), bound: max_held_answers };
const held_lists: HeldStore = { answers: new Map(), bound: max_held_lists };

function held_store(method: Method): HeldStore {
  return method === "GET" ? held_lists : held_reads;
}

function answer_key(method: Method, path: string, body: unknown): string {
  return `${method} ${path}\n${body === undefined ? "" : JSON.stringify(body)}`;
}

function hold_answer(method: Method, key: string, held: HeldAnswer): void {
  const { answers, bound } = held_store(method);
  answers.delete(key);
  answers.set(key, held);
  while (answers.size > bound) {
    const oldest = answers.keys().next().value as string;
    answers.delete(oldest);
  }
}

// Told of every answer the daemon gives (any status: the daemon is there), so the live
// connection can reconnect at once rather than at its next try.
const answer_listeners = new Set<() => void>();

export function on_daemon_answer(listener: () => void): () => void {
  answer_listeners.add(listener);
  return () => answer_listeners.delete(listener);
}

async function send(
  method: Method,
  path: string,
  body: unknown,
  signal: AbortSignal | undefined,
  if_none_match: string | null,
): Promise<Response> {
  const headers: Record<string, string> = {};
  const init: RequestInit = { method, credentials: "same-origin", signal, headers };
  if (body !== undefined) {
    headers["content-type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  if (if_none_match !== null) headers["if-none-match"] = if_none_match;
  try {
    const response = await fetch(path, init);
    for (const listener of answer_listeners) listener();
    return response;
  } catch (error) {
    if (error instanceof DOMException && error.name === "AbortError") throw error;
    throw new ApiError(0, "wemd is unreachable: " + describe(error));
  }
}

async function answer<T>(response: Response, exact_numbers: boolean): Promise<T> {
  const text = await response.text();
  let parsed: unknown = undefined;
  if (text !== "") {
    try {
      parsed = exact_numbers ? JSON.parse(text, keep_exact) : JSON.parse(text);
    } catch {
      parsed = undefined;
    }
  }
  if (response.ok) return parsed as T;
  const message = error_text(response, parsed, text);
  throw new ApiError(response.status, message, parsed, retry_after_s(response));
}

// The daemon's own words: {"error": text} for JSON answers, the plain text otherwise.
function error_text(response: Response, parsed: unknown, text: string): string {
  if (typeof parsed === "object" && parsed !== null && "error" in parsed) {
    const error = (parsed as { error: unknown }).error;
    if (typeof error === "string") return error;
  }
  if (text.trim() !== "") return text.trim();
  return `${response.status} ${response.statusText}`.trim();
}

function retry_after_s(response: Response): number | null {
  const header = response.headers.get("retry-after");
  const seconds = Number(header);
  return header !== null && Number.isFinite(seconds) && seconds > 0 ? seconds : null;
}

function retry_after_ms(response: Response): number {
  return (retry_after_s(response) ?? default_retry_after_s) * 1000;
}

function sleep(ms: number, signal: AbortSignal | undefined): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(new DOMException("aborted", "AbortError"));
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener("abort", () => {
      clearTimeout(timer);
      reject(new DOMException("aborted", "AbortError"));
    });
  });
}

function describe(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// The login page, coming back to where the user was.
export function go_to_login(): void {
  const next = location.pathname + location.search;
  location.assign("/login?next=" + encodeURIComponent(next));
}

export function is_abort(error: unknown): boolean {
  return error instanceof DOMException && error.name === "AbortError";
}
