// The daemon's route table, built on the shared HTTP layer's router
// (runtime/http_router.hpp).
//
// Thread-safety: the router is built once at start-up, then shared
// read-only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wem/runtime/http_router.hpp"
#include "wem/server/access_policy.hpp"
#include "wem/server/auth_state.hpp"
#include "wem/server/decode.hpp"
#include "wem/server/ui_connections.hpp"

namespace wem {
class Engine;
}

namespace wem::server {

// What the daemon's handlers share. Built once at start-up; each handler
// holds a copy.
struct AppState {
  std::filesystem::path index_path;  // the UI directory joined with "index.html"
  AuthState auth;
  std::shared_ptr<Engine> engine;
  bool secure_cookies = false;  // cookies end in "; Secure": the public origin uses https
  // The live UI connections; without a registry GET /api/ui/connection is
  // not served.
  std::optional<UiConnections> connections;
};

// The daemon's route table, in its order: the login page and assets, the
// login, logout and session endpoints, the "/" redirect to "/wem", the UI
// page routes, the assets directory, "/healthz", the metadata API, then the
// chart catalog, the table reads and the snapshot reads, then the UI state
// and its saves (ui.hpp). The UI page takes the browser's theme; the UI files are
// looked up below `ui_dir` on every request. The access guard
// (access_guard.hpp) covers every route, service, 405 and 404 alike.
// `engine` must not be null; it is shared with every handler. Fails only in
// token mode, when the session store cannot be bound to the token
// (AuthState::create); nothing is built then. With `connections` the UI's
// live connection GET /api/ui/connection joins them (ui_connections.hpp).
tl::expected<std::shared_ptr<runtime::Router>, DaemonError> application(
    std::shared_ptr<Engine> engine, const std::filesystem::path& ui_dir, AccessPolicy policy,
    std::optional<UiConnections> connections = std::nullopt);

}  // namespace wem::server
