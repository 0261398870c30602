// The login page: the API token as a password, posted to POST /api/auth/login; then back to the
// page the user came from. Served without credentials, so it uses nothing but the login routes.
import "../src/styles/theme.css";
import "../src/styles/login.css";
import { login, read_session } from "../src/api/auth";
import { ApiError } from "../src/api/http";
import { h, replace } from "../src/dom";
import { safe_next } from "./next";

const root = document.getElementById("login");
if (root) show_form(root);

function show_form(root: HTMLElement): void {
  const next = safe_next(new URLSearchParams(location.search).get("next"));
  const password = h("input", {
    type: "password",
    id: "password",
    name: "password",
    autocomplete: "current-password",
    required: true,
    autofocus: true,
    "data-testid": "login-password",
  });
  const submit = h(
    "button",
    { type: "submit", class: "login-submit", "data-testid": "login-submit" },
    "Sign in",
  );
  const error = h("p", {
    class: "login-error",
    "data-testid": "login-error",
    role: "alert",
    hidden: true,
  });
  const form = h(
    "form",
    { class: "login-card", method: "post", action: "/api/auth/login" },
    h("h1", {}, "wem"),
    h("p", { class: "login-lead" }, "This wemd wants its API token (WEM_API_TOKEN)."),
    h("label", { for: "password" }, "Token"),
    password,
    submit,
    error,
  );
  replace(root, form);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    void attempt(password, submit, error, next);
  });
  void skip_when_signed_in(next);
}

async function attempt(
  password: HTMLInputElement,
  submit: HTMLButtonElement,
  error: HTMLElement,
  next: string,
): Promise<void> {
  submit.disabled = true;
  error.hidden = true;
  try {
    await login(password.value);
    location.replace(next);
  } catch (failure) {
    show_error(error, refusal_text(failure));
    password.select();
  } finally {
    submit.disabled = false;
  }
}

// A wrong token and the throttle say so in words; anything else is the daemon's own text.
function refusal_text(failure: unknown): string {
  if (!(failure instanceof ApiError))
    return failure instanceof Error ? failure.message : String(failure);
  if (failure.status === 401) return `Wrong token: ${failure.message}`;
  if (failure.status === 429) {
    const wait = failure.retry_after_s === null ? "a minute" : `${failure.retry_after_s} s`;
    return `Too many login attempts from this address; try again in ${wait}.`;
  }
  return failure.message;
}

function show_error(error: HTMLElement, text: string): void {
  error.textContent = text;
  error.hidden = false;
}

// A browser that is already signed in (or a daemon without a token) has nothing to do here.
async function skip_when_signed_in(next: string): Promise<void> {
  try {
    const session = await read_session();
    if (session.authenticated) location.replace(next);
  } catch {
    // The form stays; posting it reports what is wrong.
  }
}
