// Login sessions (docs/api.md, "Login sessions"). Only a daemon started with WEM_API_TOKEN wants
// a login; without one every call here answers that none is needed.
import { request } from "./http";

export interface SessionStatus {
  // The session cookie names a live session (always true without a token).
  authenticated: boolean;
  // The daemon has a token, so the UI offers logout.
  authentication_required: boolean;
}

export function read_session(): Promise<SessionStatus> {
  return request<SessionStatus>("GET", "/api/auth/session", undefined, { keep_page_on_401: true });
}

// A wrong password answers 401 "Invalid password.", which is the form's to show; too many
// attempts answer 429 with retry-after.
export function login(password: string): Promise<SessionStatus> {
  return request<SessionStatus>(
    "POST",
    "/api/auth/login",
    { password },
    { keep_page_on_401: true },
  );
}

// Ends the session of this browser's cookie (204, no body).
export async function logout(): Promise<void> {
  await request<unknown>("POST", "/api/auth/logout", undefined, { keep_page_on_401: true });
}
