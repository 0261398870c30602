/*
 * Serves the UI's state, its two saves and its HTML page. Each handler takes the browser id from
 * the request's cookie, runs its engine call on the blocking pool with owned copies of what the
 * call needs, and marks the answer no-store. An engine error leaves through engine_error; a save
 * whose body cannot be read leaves through rejection_answer before the engine is called. Only the
 * state read sets the browser cookie; the saves and the page just use the id they are sent.
 */
#include "wem/server/ui.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include "wem/runtime/blocking.hpp"
#include "wem/server/api_error.hpp"
#include "wem/server/auth_state.hpp"
#include "wem/server/decode.hpp"
#include "wem/server/request_headers.hpp"

namespace wem::server::ui {

namespace {

namespace asio = boost::asio;

static_assert(runtime::default_body_limit == max_ui_request_bytes,
              "the save routes keep the router's default body limit");

// Every answer of these handlers: nothing of a browser's state is cached.
Answer no_store(Answer answer) {
  answer.set_header("cache-control", "no-store");
  return answer;
}

Answer engine_error(EngineError error) {
  return no_store(ApiError(std::move(error)).into_response());
}

Answer json_document(std::string body) {
  return no_store(
      Answer{status_ok, {{"content-type", std::string(json_content_type)}}, std::move(body)});
}

bool well_formed_browser(std::string_view value) { return ui_state::valid_browser_id(value); }

// Awaits `call` (returning an EngineResult) on the blocking pool; a task
// that did not complete is a runtime error.
template <class Call>
asio::awaitable<std::invoke_result_t<Call&>> on_blocking_pool(Call call) {
  auto delivered = co_await runtime::blocking(std::move(call));
  // There are two layers of failure: the task may not have completed, or it completed with an
  // engine error of its own. Folding the first into the second's type leaves callers one result to
  // test.
  if (!delivered) co_return tl::make_unexpected(EngineError::runtime(std::move(delivered.error())));
  co_return std::move(*delivered);
}

// A save: the body is read first, then the store decides.
template <class Request, class Save>
asio::awaitable<Answer> save(const AppState& app, const runtime::Request& request, Save save) {
  auto input = read_json_request<Request>(request.header("content-type"), request.body);
  if (!input) co_return rejection_answer(input.error());
  // The task owns the engine pointer, the id and the decoded input, so it reads nothing from the
  // request while it runs. No id is made up for a request without a usable cookie: the engine gets
  // an empty one.
  auto call = [engine = app.engine, browser = browser_cookie(request).value_or(""),
               input = std::move(*input), save] { return save(*engine, browser, input); };
  auto saved = co_await on_blocking_pool(std::move(call));
  if (!saved) co_return engine_error(std::move(saved.error()));
  co_return json_document(saved->serialize());
}

EngineResult<std::string> read_page(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file)
    return tl::make_unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  std::string page;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    page.append(buffer, n);
    // A short count means the end of the file or an error, told apart below. A file of exactly
    // 65536 bytes takes a second read, which returns 0.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get()))
    return tl::make_unexpected(EngineError::io(std::error_code(EIO, std::generic_category())));
  // The page is sent with charset=utf-8, so bytes that break that promise are an error here.
  if (!is_valid_utf8(page))
    return tl::make_unexpected(
        EngineError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
  return page;
}

// Changes the first match only; a page without the text stays as it is.
void replace_first(std::string& page, std::string_view from, std::string_view to) {
  const std::size_t at = page.find(from);
  if (at != std::string::npos) page.replace(at, from.size(), to);
}

}  // namespace

Answer rejection_answer(const BodyRejection& rejection) {
  // The UI routes know two refusals: 413 keeps its status, and all others become 400. A wrong
  // content type (415) or JSON of the wrong shape (422) is thus answered with 400 and its own
  // text.
  const int status =
      rejection.status == status_payload_too_large ? status_payload_too_large : status_bad_request;
  return no_store(json_error(status, rejection.text));
}

std::optional<std::string> browser_cookie(const runtime::Request& request) {
  auto id = single_cookie(request, browser_cookie_name, well_formed_browser);
  if (!id) return std::nullopt;
  return std::string(*id);
}

// Both literals must match the page's markup byte for byte, quotes included. If the page's
// attributes are edited without these, the replacement does nothing and the page stays light, with
// no error.
std::string dark_page(std::string page) {
  replace_first(page, R"(data-theme="light")", R"(data-theme="dark")");
  replace_first(page, R"(content="#f6f7f9")", R"(content="#171b23")");
  return page;
}

asio::awaitable<Answer> state(const AppState& app, const runtime::Request& request) {
  auto call = [engine = app.engine, browser = browser_cookie(request)] {
    return engine->ui_state(browser);
  };
  auto session = co_await on_blocking_pool(std::move(call));
  if (!session) co_return engine_error(std::move(session.error()));
  Answer answer = json_document(session->state.serialize());
  // A browser that already has a session gets no new cookie, so its lifetime is not extended here.
  if (session->created)
    answer.headers.emplace_back("set-cookie",
                                set_cookie(browser_cookie_name, session->browser_id,
                                           browser_cookie_lifetime_s, app.secure_cookies));
  co_return answer;
}

asio::awaitable<Answer> workspaces(const AppState& app, const runtime::Request& request) {
  // This is no coroutine itself: it returns one that starts when awaited and holds references to
  // app and request, so both must outlive it. The lambda is passed by value and lives in the
  // coroutine's frame.
  return save<SaveWorkspaces>(
      app, request, [](Engine& engine, const std::string& browser, const SaveWorkspaces& input) {
        return engine.save_workspaces(browser, input);
      });
}

asio::awaitable<Answer> browser(const AppState& app, const runtime::Request& request) {
  return save<SaveBrowserPreferences>(
      app, request,
      [](Engine& engine, const std::string& browser, const SaveBrowserPreferences& input) {
        return engine.save_browser_preferences(browser, input);
      });
}

asio::awaitable<Answer> index(const AppState& app, const runtime::Request& request) {
  auto call = [engine = app.engine, browser = browser_cookie(request),
               path = app.index_path]() -> EngineResult<std::string> {
    auto theme = engine->ui_theme(browser);
    if (!theme) return tl::make_unexpected(std::move(theme.error()));
    auto page = read_page(path);
    // A failed read leaves by this return too, so the page is dereferenced below only when it was
    // read.
    if (!page || *theme == Theme::light) return page;
    return dark_page(std::move(*page));
  };
  auto page = co_await on_blocking_pool(std::move(call));
  if (!page) co_return engine_error(std::move(page.error()));
  co_return no_store(
      Answer{status_ok, {{"content-type", "text/html; charset=utf-8"}}, std::move(*page)});
}

}  // namespace wem::server::ui
