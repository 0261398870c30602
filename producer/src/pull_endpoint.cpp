/*
 * Serves a snapshot producer's kept bytes over HTTP. The router sends a request to a route
 * handler, which checks the method, computes the whole answer synchronously and hands it over as a
 * finished coroutine. Producer results go through `raw_response`, which turns an error into a JSON
 * body with a matching status. A wrapper then adds the no-cache headers to the handler's answer.
 * The handlers share nothing but the producer, which they hold through shared pointers.
 */
#include "wem/producer/pull_endpoint.hpp"

#include "wem/runtime/http_router.hpp"

namespace wem::producer {
namespace {

namespace asio = boost::asio;
using runtime::Answer;
using runtime::Handler;
using runtime::Request;

constexpr int status_bad_request = 400;
constexpr int status_conflict = 409;
constexpr int status_service_unavailable = 503;
constexpr int status_insufficient_storage = 507;

constexpr std::string_view history_query_text =
    "invalid history query; expected nonnegative after and limit between 1 and 256";
// The text spells out 256 as a literal, so changing the constant stops the build until the wording
// follows.
static_assert(max_history_limit == 256, "history_query_text states the limit");
constexpr std::string_view method_text = "only GET and HEAD are supported";
constexpr std::string_view route_text = "route not found";
// Before the reason why a request's body could not be read (its chunked
// framing broken): the daemon's words for it, so that clients of both read
// one text.
constexpr std::string_view unreadable_body_prefix = "Failed to buffer the request body: ";
constexpr std::string_view allowed_methods = "GET, HEAD";

int status_of(const ProducerError& error) {
  struct Visitor {
    int operator()(const ProducerError::Input&) const { return status_bad_request; }
    int operator()(const ProducerError::Sealed&) const { return status_conflict; }
    int operator()(const ProducerError::SequenceExhausted&) const {
      return status_insufficient_storage;
    }
    int operator()(const ProducerError::Unavailable&) const { return status_service_unavailable; }
  };
  // The visitor has no catch-all overload, so a new alternative in the error variant does not
  // compile until it is given a status.
  return std::visit(Visitor{}, error.variant());
}

std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
  // Without this check an empty value, as in "after=", would leave the loop untouched and be read
  // as 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, a digit of 5 passes
    // and gives exactly UINT64_MAX, while a digit of 6 lowers the bound to ...160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one key or value: "+" is a space and "%XY" a byte; a
// malformed escape stays as it is (and then fails the number check).
std::string form_decode(std::string_view text) {
  std::string out;
  // Decoding never lengthens the text, so this one reservation is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Takes the answer by value, so that it lives in the coroutine frame until it is awaited.
asio::awaitable<Answer> ready(Answer answer) { co_return answer; }

// A route of the pull protocol: GET and HEAD run `answer`, any other method
// gets the 405 error. The answer is computed before the coroutine starts, so
// the handler holds nothing across a suspension.
template <class F>
Handler read_route(F answer) {
  return [answer = std::move(answer)](const Request& request) {
    if (request.method != "GET" && request.method != "HEAD") return ready(method_not_allowed());
    return ready(answer(request));
  };
}

asio::awaitable<Answer> with_no_cache(const Request& request, const Handler& next) {
  // The headers go on after the handler has finished, so error answers from a route carry them as
  // well. Both references are used by a suspended coroutine, so the caller must keep the request
  // and the handler alive until it completes.
  Answer answer = co_await next(request);
  no_cache(answer);
  co_return answer;
}

}  // namespace

// Reads the pairs in any order. Empty pairs, as in "&&", are skipped, and a key that is absent
// keeps the default from `HistoryQuery`. Only the form is checked here: "limit=0" parses, and its
// range is left to `history_bytes`.
tl::expected<HistoryQuery, std::monostate> parse_history_query(std::string_view query) {
  HistoryQuery out;
  bool seen_after = false;
  bool seen_limit = false;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its key or
    // value. A pair without "=" has npos here, which makes the whole pair the key and its value
    // empty, and so it is refused below.
    const std::string key = form_decode(pair.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    const auto number = parse_u64_text(value);
    if (!number) return tl::make_unexpected(std::monostate{});
    if (key == "after" && !seen_after) {
      seen_after = true;
      out.after = *number;
    } else if (key == "limit" && !seen_limit) {
      seen_limit = true;
      out.limit = *number;
    } else {
      // Reached for an unknown key and also for a repeated one: in "after=1&after=2" the second
      // pair finds `seen_after` set and falls through to here.
      return tl::make_unexpected(std::monostate{});
    }
  }
  return out;
}

Answer json_error(int status, std::string_view text) {
  Answer answer;
  answer.status = status;
  answer.headers.emplace_back("content-type", std::string(runtime::json_content_type));
  // The writer fills the answer's body directly and escapes the text, which may hold quotes or
  // backslashes.
  json::Writer w(answer.body);
  w.begin_object();
  w.key("error");
  w.string(text);
  w.end_object();
  return answer;
}

Answer raw_response(tl::expected<std::string, ProducerError> result) {
  if (!result) return json_error(status_of(result.error()), result.error().to_string());
  Answer answer;
  answer.headers.emplace_back("content-type", std::string(runtime::json_content_type));
  answer.body = std::move(*result);  // a page is large: moved, never copied
  return answer;
}

void no_cache(Answer& answer) {
  answer.set_header("cache-control", "no-store, no-cache, must-revalidate");
  answer.set_header("pragma", "no-cache");
}

Answer not_found() { return json_error(runtime::status_not_found, route_text); }

Answer method_not_allowed() {
  Answer answer = json_error(runtime::status_method_not_allowed, method_text);
  answer.headers.emplace_back("allow", std::string(allowed_methods));
  return answer;
}

std::shared_ptr<runtime::Router> SnapshotProducer::router(
    std::shared_ptr<SnapshotProducer> producer) {
  auto router = std::make_shared<runtime::Router>();
  // The closures copy the shared pointer, so the producer lives at least as long as the router.
  // Registering for any method lets `read_route` answer a wrong method with 405.
  router->any(descriptor_path, read_route([producer](const Request&) {
                return raw_response(producer->descriptor_bytes());
              }));
  router->any(latest_path, read_route([producer](const Request&) {
                return raw_response(producer->latest_bytes());
              }));
  router->any(history_path, read_route([producer](const Request& request) {
                const auto query = parse_history_query(request.query);
                // A malformed query gets the fixed text; a well-formed one with bad numbers gets
                // the producer's own error through `raw_response`.
                if (!query) return json_error(status_bad_request, history_query_text);
                return raw_response(producer->history_bytes(query->after, query->limit));
              }));
  router->any(health_path, read_route([producer](const Request&) {
                Answer answer;
                answer.headers.emplace_back("content-type",
                                            std::string(runtime::json_content_type));
                answer.body = producer->sealed() ? R"({"sealed":true,"status":"ok"})"
                                                 : R"({"sealed":false,"status":"ok"})";
                return answer;
              }));
  // No method check here: a POST to an unknown path is answered with 404, not 405.
  router->fallback([](const Request&) { return ready(not_found()); });
  router->refuse_bodies([](const Request&, std::string_view reason) {
    return json_error(status_bad_request,
                      std::string(unreadable_body_prefix) + std::string(reason));
  });
  router->wrap(with_no_cache);
  return router;
}

}  // namespace wem::producer
