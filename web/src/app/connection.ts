// The live connection to wemd (GET /api/ui/connection): a WebSocket kept open with pings, whose
// state the header shows. The daemon closes a connection silent for 30 s, so pings go well inside
// that; a pong that does not come means the daemon is unreachable even when the socket has not
// noticed yet. A revoked or expired login closes it with 1008 "session expired or revoked", which
// sends the page to the login form.
import { go_to_login, on_daemon_answer } from "../api/http";
import { read_session } from "../api/auth";

export type ConnectionState = "connecting" | "open" | "offline";

export const ping_interval_ms = 5000;
// A ping unanswered this long counts as a lost connection.
const pong_timeout_ms = 10000;
// Reconnection waits double from the first to the last, and start again after a success.
const first_retry_ms = 1000;
const last_retry_ms = 30000;
const policy_violation = 1008;
const session_revoked_reason = "session expired or revoked";

type Listener = (state: ConnectionState, detail: string) => void;

export class LiveConnection {
  private socket: WebSocket | null = null;
  private state: ConnectionState = "connecting";
  private retry_ms = first_retry_ms;
  private ping_timer: number | undefined;
  private pong_timer: number | undefined;
  private retry_timer: number | undefined;
  private next_ping_id = 0;
  private readonly listeners = new Set<Listener>();

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    listener(this.state, "");
    return () => this.listeners.delete(listener);
  }

  start(): void {
    this.connect();
    // A tab brought back checks at once rather than at its next (possibly throttled) ping.
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState !== "visible") return;
      if (this.socket === null) this.reconnect_now();
      else this.ping();
    });
    window.addEventListener("online", () => this.reconnect_now());
    // A read that the daemon answered shows it is back: the connection is made again at once,
    // not at the end of a backoff of up to 30 s while the page already shows fresh data.
    on_daemon_answer(() => this.reconnect_now());
  }

  private connect(): void {
    window.clearTimeout(this.retry_timer);
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(`${scheme}//${location.host}/api/ui/connection`);
    this.socket = socket;
    socket.addEventListener("open", () => this.opened(socket));
    socket.addEventListener("message", () => this.answered(socket));
    socket.addEventListener("close", (event) => this.closed(socket, event));
  }

  private opened(socket: WebSocket): void {
    if (socket !== this.socket) return;
    this.retry_ms = first_retry_ms;
    this.set_state("open", "");
    this.ping();
    this.ping_timer = window.setInterval(() => this.ping(), ping_interval_ms);
  }

  private ping(): void {
    const socket = this.socket;
    if (socket === null || socket.readyState !== WebSocket.OPEN) return;
    this.next_ping_id = (this.next_ping_id + 1) % Number.MAX_SAFE_INTEGER;
    socket.send(JSON.stringify({ type: "ping", id: String(this.next_ping_id) }));
    if (this.pong_timer === undefined) {
      this.pong_timer = window.setTimeout(() => this.lost(socket), pong_timeout_ms);
    }
  }

  // Any answer shows the daemon is there; the daemon sends nothing but pongs.
  private answered(socket: WebSocket): void {
    if (socket !== this.socket) return;
    window.clearTimeout(this.pong_timer);
    this.pong_timer = undefined;
    if (this.state !== "open") this.set_state("open", "");
  }

  private lost(socket: WebSocket): void {
    if (socket !== this.socket) return;
    this.drop();
    socket.close();
    this.offline("wemd does not answer");
  }

  private closed(socket: WebSocket, event: CloseEvent): void {
    if (socket !== this.socket) return;
    this.drop();
    if (event.code === policy_violation && event.reason === session_revoked_reason) {
      go_to_login();
      return;
    }
    this.offline(event.reason !== "" ? `closed: ${event.reason}` : "wemd is unreachable");
    void this.check_session();
  }

  // A refused upgrade looks like any lost connection to a page; the session read tells a login
  // that ended (while the daemon was away, or by a new token) from a daemon that is down.
  private async check_session(): Promise<void> {
    try {
      const session = await read_session();
      if (session.authentication_required && !session.authenticated) go_to_login();
    } catch {
      // Unreachable: the reconnection's waits go on.
    }
  }

  private drop(): void {
    window.clearInterval(this.ping_timer);
    window.clearTimeout(this.pong_timer);
    this.ping_timer = undefined;
    this.pong_timer = undefined;
    this.socket = null;
  }

  private offline(detail: string): void {
    const wait_ms = this.retry_ms;
    this.retry_ms = Math.min(this.retry_ms * 2, last_retry_ms);
    this.set_state("offline", `${detail}; retrying in ${Math.round(wait_ms / 1000)} s`);
    this.retry_timer = window.setTimeout(() => this.connect(), wait_ms);
  }

  // Connects at once unless a connection is open or being made.
  private reconnect_now(): void {
    if (this.socket !== null) return;
    this.retry_ms = first_retry_ms;
    this.connect();
  }

  private set_state(state: ConnectionState, detail: string): void {
    this.state = state;
    for (const listener of this.listeners) listener(state, detail);
  }
}

export const connection = new LiveConnection();
