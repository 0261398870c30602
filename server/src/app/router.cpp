#include "wem/server/router.hpp"

#include "wem/engine/engine.hpp"
#include "wem/runtime/blocking.hpp"
#include "wem/server/access_guard.hpp"
#include "wem/server/api_error.hpp"
#include "wem/server/auth_endpoints.hpp"
#include "wem/server/auth_state.hpp"
#include "wem/server/conditional.hpp"
#include "wem/server/metadata.hpp"
#include "wem/server/read_runner.hpp"
#include "wem/server/snapshots.hpp"
#include "wem/server/static_files.hpp"
#include "wem/server/tables.hpp"
#include "wem/server/ui.hpp"

namespace wem::server {
namespace {

namespace asio = boost::asio;

// Lifts a plain handler into the router's coroutine form.
template <class F>
runtime::Handler direct(F f) {
  return [f = std::move(f)](const runtime::Request& request) -> asio::awaitable<Answer> {
    co_return f(request);
  };
}

// A metadata handler: it waits for the repository's mutex and may copy a
// large listing under it, so it runs on the blocking pool. On a worker thread
// that wait would stall every connection the worker serves, their deadlines
// included. The task owns copies of the handler and the request, since a
// client that leaves ends this coroutine while the task may still run.
template <class F>
runtime::Handler pooled(F f) {
  return [f = std::move(f)](const runtime::Request& request) -> asio::awaitable<Answer> {
    // Named first: GCC 12 destroys a closure written inside the co_await
    // expression twice.
    auto call = [f, request] { return f(request); };
    auto answer = co_await runtime::blocking(std::move(call));
    if (!answer)
      co_return ApiError(EngineError::runtime(std::move(answer.error()))).into_response();
    co_return std::move(*answer);
  };
}

BodyRequest body_of(const runtime::Request& request) {
  return BodyRequest{request.header("content-type"), request.body, request.query};
}

// The forms in which the families of routes answer a request they cannot
// read: the metadata, snapshot and chart routes in plain text, the table and
// view routes in their "invalid input" JSON error, the UI routes in theirs
// (no-store), and the authentication routes, as every other route, in the
// plain JSON error {"error": text}.
enum class Family { plain, table, ui, json };

// A family's answer to a body that could not be read (its chunked framing
// broken), made without running the route's handler. A route that reads a
// body looks at its content type first, as when it reads one; the others
// (every GET, the logout) answer the reason alone.
runtime::BodyFailure unreadable(Family family, bool reads_body) {
  return [family, reads_body](const runtime::Request& request, std::string_view reason) {
    const BodyRejection rejection =
        reads_body ? unreadable_body_rejection(request.header("content-type"), reason)
                   : unreadable_rejection(reason);
    switch (family) {
      case Family::table: return table_rejection(rejection.text);
      case Family::ui: return ui::rejection_answer(rejection);
      case Family::json: return json_error(rejection.status, rejection.text);
      case Family::plain: break;
    }
    return rejection.answer();
  };
}

// The login refuses every body it cannot read with its one text.
runtime::BodyFailure unreadable_login() {
  return [](const runtime::Request&, std::string_view) { return invalid_login_request(); };
}

// A snapshot, chart, table or view route: decode on the worker thread, then
// run the decoded read as every large read runs (read_runner.hpp): on the
// blocking pool, within the read limits, under a control cancelled once this
// coroutine is done with it, also when it is let go of with its request.
template <class Decode>
runtime::Handler read_route(ReadLimits limits, Decode decode) {
  return [limits = std::move(limits),
          decode = std::move(decode)](const runtime::Request& request) -> asio::awaitable<Answer> {
    auto decoded = decode(request);
    if (!decoded) co_return std::move(decoded.error());
    // Named first: GCC 12 destroys a closure written inside the co_await
    // expression twice, which would drop the engine's count twice.
    auto read = std::move(*decoded);
    Answer answer = co_await run_read(limits, std::move(read));
    co_return answer;
  };
}

// Statistics scan whole tables: off the worker threads.
runtime::Handler stats_handler(std::shared_ptr<Engine> engine) {
  return [engine = std::move(engine)](const runtime::Request&) -> asio::awaitable<Answer> {
    // Named first: GCC 12 destroys a closure written inside the co_await
    // expression twice, which would drop the engine's count twice.
    auto read = [engine] { return read_stats(*engine); };
    auto result = co_await runtime::blocking(std::move(read));
    if (!result)
      co_return stats_answer(tl::make_unexpected(EngineError::runtime(std::move(result.error()))));
    co_return stats_answer(std::move(*result));
  };
}

// An authentication endpoint over the one shared state, which every copy of
// the handler shares rather than copies.
runtime::Handler auth_handler(std::shared_ptr<const AuthState> auth,
                              asio::awaitable<Answer> (*handler)(const AuthState&,
                                                                 const runtime::Request&)) {
  return [auth = std::move(auth), handler](const runtime::Request& request) {
    return handler(*auth, request);
  };
}

// A UI endpoint over the one shared application state.
runtime::Handler ui_handler(std::shared_ptr<const AppState> app,
                            asio::awaitable<Answer> (*handler)(const AppState&,
                                                               const runtime::Request&)) {
  return [app = std::move(app), handler](const runtime::Request& request) {
    return handler(*app, request);
  };
}

// The UI state and its two saves.
void add_ui_routes(runtime::Router& r, const AppState& state) {
  const auto app = std::make_shared<const AppState>(state);
  r.route("/api/ui/state", "GET", ui_handler(app, ui::state), default_body_limit,
          unreadable(Family::ui, false));
  r.route("/api/ui/workspaces", "PUT", ui_handler(app, ui::workspaces), max_ui_request_bytes,
          unreadable(Family::ui, true));
  r.route("/api/ui/browser", "PUT", ui_handler(app, ui::browser), max_ui_request_bytes,
          unreadable(Family::ui, true));
}

// The login page and its assets, the authentication endpoints, the "/"
// redirect, the UI page and its assets, and "/healthz".
void add_page_routes(runtime::Router& r, const AppState& state,
                     const std::filesystem::path& ui_dir) {
  const std::filesystem::path login_page = ui_dir / "login" / "index.html";
  r.any("/login", file_service(login_page));
  r.any("/login/", file_service(login_page));
  r.service("/login/assets", directory_service(ui_dir / "login" / "assets"));
  const auto shared_auth = std::make_shared<const AuthState>(state.auth);
  r.route(access::session_path, "GET", auth_handler(shared_auth, auth::session), default_body_limit,
          unreadable(Family::json, false));
  r.route(access::login_path, "POST", auth_handler(shared_auth, auth::login),
          auth::login_body_limit, unreadable_login());
  r.route(access::logout_path, "POST", auth_handler(shared_auth, auth::logout),
          auth::logout_body_limit, unreadable(Family::json, false));

  r.route("/", "GET", direct([](const runtime::Request&) {
            return Answer{status_temporary_redirect, {{"location", "/wem"}}, {}};
          }));
  const auto index = ui_handler(std::make_shared<const AppState>(state), ui::index);
  const auto ui_get = unreadable(Family::ui, false);
  r.route("/wem", "GET", index, default_body_limit, ui_get);
  r.route("/wem/", "GET", index, default_body_limit, ui_get);
  r.route("/wem/*path", "GET", index, default_body_limit, ui_get);
  r.service("/assets", directory_service(ui_dir / "assets"));
  r.route("/healthz", "GET", direct([](const runtime::Request&) {
            return Answer{status_ok, {{"content-type", std::string(text_content_type)}}, "ok\n"};
          }));
}

// Statistics, then projects, experiments, runs and sources.
void add_metadata_routes(runtime::Router& r, const std::shared_ptr<Engine>& shared) {
  const auto plain_get = unreadable(Family::plain, false);
  const auto plain_body = unreadable(Family::plain, true);
  // The lists and statistics a page reads again and again answer 304 when
  // nothing changed (conditional.hpp).
  r.route("/api/experiments/stats", "GET",
          conditional(shared, MarkedBy::both, stats_handler(shared)), default_body_limit,
          plain_get);
  r.route("/api/experiments/projects", "GET",
          conditional(shared, MarkedBy::metadata,
                      pooled([shared](const runtime::Request&) { return projects(*shared); })),
          default_body_limit, plain_get);
  r.route("/api/experiments/projects", "POST", pooled([shared](const runtime::Request& request) {
            return create_project(*shared, body_of(request));
          }),
          default_body_limit, plain_body);
  r.route("/api/experiments/experiments", "GET",
          conditional(shared, MarkedBy::metadata, pooled([shared](const runtime::Request& request) {
                        return experiments(*shared, request.query);
                      })),
          default_body_limit, plain_get);
  r.route("/api/experiments/experiments", "POST", pooled([shared](const runtime::Request& request) {
            return create_experiment(*shared, body_of(request));
          }),
          default_body_limit, plain_body);
  r.route("/api/experiments/runs", "GET",
          conditional(shared, MarkedBy::metadata, pooled([shared](const runtime::Request& request) {
                        return runs(*shared, request.query);
                      })),
          default_body_limit, plain_get);
  r.route("/api/experiments/runs", "POST", pooled([shared](const runtime::Request& request) {
            return create_run(*shared, body_of(request));
          }),
          default_body_limit, plain_body);
  r.route("/api/experiments/runs/:run_id", "PATCH",
          pooled([shared](const runtime::Request& request) {
            return update_run(*shared, request.param("run_id").value_or(""), body_of(request));
          }),
          default_body_limit, plain_body);
  r.route("/api/experiments/sources", "GET",
          conditional(shared, MarkedBy::metadata, pooled([shared](const runtime::Request& request) {
                        return sources(*shared, request.query);
                      })),
          default_body_limit, plain_get);
  r.route("/api/experiments/sources", "POST", pooled([shared](const runtime::Request& request) {
            return register_source(*shared, body_of(request));
          }),
          default_body_limit, plain_body);
  r.route("/api/experiments/sources/:source_id", "PATCH",
          pooled([shared](const runtime::Request& request) {
            return update_source(*shared, request.param("source_id").value_or(""),
                                 body_of(request));
          }),
          default_body_limit, plain_body);
}

// A read route whose read decodes the request's body: `read(engine, body)`.
template <class Read>
runtime::Handler body_read_route(const ReadLimits& limits, const std::shared_ptr<Engine>& shared,
                                 Read read) {
  return read_route(limits, [shared, read](const runtime::Request& request) {
    return read(shared, body_of(request));
  });
}

// The chart catalog, the table reads, then the snapshot reads: all within one
// set of read limits.
void add_read_routes(runtime::Router& r, const std::shared_ptr<Engine>& shared) {
  const ReadLimits limits = read_limits_of(shared);
  const auto plain_get = unreadable(Family::plain, false);
  const auto plain_body = unreadable(Family::plain, true);
  const auto table_body = unreadable(Family::table, true);
  // The reads a chart repeats answer 304 when nothing changed (conditional.hpp).
  r.route("/api/charts/catalog", "POST",
          conditional(shared, MarkedBy::both, body_read_route(limits, shared, chart_catalog)),
          default_body_limit, plain_body);
  r.route("/api/charts/lines", "POST", body_read_route(limits, shared, chart_lines),
          default_body_limit, plain_body);
  r.route("/api/tables/catalog", "POST", body_read_route(limits, shared, table_catalog),
          default_body_limit, table_body);
  r.route("/api/tables/rows", "POST", body_read_route(limits, shared, table_rows),
          default_body_limit, table_body);
  r.route("/api/tables/summary", "POST", body_read_route(limits, shared, table_summary),
          default_body_limit, table_body);
  r.route("/api/snapshots/records", "POST", body_read_route(limits, shared, snapshot_records),
          default_body_limit, table_body);
  r.route("/api/snapshots/aggregate", "POST", body_read_route(limits, shared, snapshot_aggregate),
          default_body_limit, table_body);
  r.route("/api/snapshots/:id", "GET",
          read_route(limits,
                     [shared](const runtime::Request& request) {
                       return snapshot_get(shared, request.param("id").value_or(""));
                     }),
          default_body_limit, plain_get);
  r.route(
      "/api/snapshots/latest", "POST",
      conditional(shared, MarkedBy::snapshots, body_read_route(limits, shared, snapshot_latest)),
      default_body_limit, plain_body);
  r.route("/api/snapshots/history", "POST", body_read_route(limits, shared, snapshot_history),
          default_body_limit, plain_body);
  r.route("/api/snapshots/query", "POST",
          conditional(shared, MarkedBy::snapshots, body_read_route(limits, shared, snapshot_query)),
          default_body_limit, plain_body);
  r.route("/api/snapshots/diff", "POST", body_read_route(limits, shared, snapshot_diff),
          default_body_limit, plain_body);
}

// The UI's live connection, when the daemon keeps a registry for it.
void add_connection_route(runtime::Router& r, const AppState& state) {
  if (!state.connections) return;
  r.route(
      access::connection_path, "GET",
      [connections = *state.connections](const runtime::Request& request) {
        return connection::upgrade(connections, request);
      },
      default_body_limit, unreadable(Family::ui, false));
}

}  // namespace

tl::expected<std::shared_ptr<runtime::Router>, DaemonError> application(
    std::shared_ptr<Engine> engine, const std::filesystem::path& ui_dir, AccessPolicy policy,
    std::optional<UiConnections> connections) {
  const bool secure_cookies = policy.secure_cookies();
  auto auth = AuthState::create(std::move(policy), engine);
  if (!auth) return tl::make_unexpected(std::move(auth.error()));
  const AppState state{ui_dir / "index.html", std::move(*auth), std::move(engine), secure_cookies,
                       std::move(connections)};
  auto router = std::make_shared<runtime::Router>();
  add_page_routes(*router, state, ui_dir);
  add_metadata_routes(*router, state.engine);
  add_read_routes(*router, state.engine);
  add_ui_routes(*router, state);
  add_connection_route(*router, state);
  // The login page, the static files, "/", "/healthz", wrong methods and the
  // not-found answer.
  router->refuse_bodies(unreadable(Family::json, false));
  access::protect(*router, state.auth);
  return router;
}

}  // namespace wem::server
