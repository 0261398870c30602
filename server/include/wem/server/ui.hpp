// The browser UI's endpoints: the UI state (GET /api/ui/state), its two
// revisioned saves (PUT /api/ui/workspaces, PUT /api/ui/browser), and the
// UI's index page (GET /wem, /wem/, /wem/*path) with the browser's theme
// applied to it.
//
// - A browser is named by its `wem_browser` cookie, which the state endpoint
//   sets (for `browser_cookie_lifetime_s`, "; Secure" with an https public
//   origin) when that read made the browser. A missing, repeated or
//   malformed cookie counts as none; another application's unreadable cookie
//   pair is skipped without hiding ours (`single_cookie`).
// - A save body that cannot be read is answered before the engine is
//   touched: 413 when over `max_ui_request_bytes`, else 400, with
//   {"error": the framework's rejection text}. Engine errors go through
//   ApiError (409 with `current` for a stale revision).
// - The page is read from disk on every request; for the dark theme its
//   first `data-theme="light"` and first `content="#f6f7f9"` are replaced.
// - Every answer of these handlers carries `cache-control: no-store`.
//
// Threading: the handlers run on the worker threads and hand every store
// call and the page read to the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "wem/runtime/http_router.hpp"
#include "wem/server/decode.hpp"
#include "wem/server/router.hpp"

namespace wem::server::ui {

inline constexpr std::string_view browser_cookie_name = "wem_browser";

// The request's browser id, or none.
std::optional<std::string> browser_cookie(const runtime::Request& request);

// How these endpoints refuse input they cannot read: 413 for a body over the
// limit, else 400, with {"error": the rejection's text} and no-store.
Answer rejection_answer(const BodyRejection& rejection);

// The page with the dark theme's markers in place of the light one's.
std::string dark_page(std::string page);

boost::asio::awaitable<Answer> state(const AppState& app, const runtime::Request& request);
boost::asio::awaitable<Answer> workspaces(const AppState& app, const runtime::Request& request);
boost::asio::awaitable<Answer> browser(const AppState& app, const runtime::Request& request);
boost::asio::awaitable<Answer> index(const AppState& app, const runtime::Request& request);

}  // namespace wem::server::ui
