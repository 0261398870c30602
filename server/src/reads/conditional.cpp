#include "wem/server/conditional.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>

#include "wem/core/ids.hpp"
#include "wem/core/text.hpp"
#include "wem/server/api_error.hpp"

namespace wem::server {

namespace {

namespace asio = boost::asio;

// The daemon's instance in its tags: the marks start over with each process,
// so a tag of an earlier one must match nothing.
std::string fresh_instance() {
  if (auto id = try_uuid_hex()) return std::move(*id);
  return std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

// The request's parts that choose its answer, each ended so that no two
// requests run together into one text.
std::size_t request_hash(const runtime::Request& request) {
  std::string text;
  text.reserve(request.method.size() + request.path.size() + request.query.size() +
               request.body.body.size() + 3);
  for (std::string_view part : {std::string_view(request.method), std::string_view(request.path),
                                std::string_view(request.query)}) {
    text += part;
    text += '\0';
  }
  text += request.body.body;
  return std::hash<std::string>{}(text);
}

Answer not_modified(std::string tag) {
  Answer answer{runtime::status_not_modified, {}, {}};
  answer.headers.emplace_back("etag", std::move(tag));
  return answer;
}

}  // namespace

ChangeMark marked_by(ChangeMark mark, MarkedBy by) {
  if (by == MarkedBy::snapshots) {
    mark.metadata = 0;
    mark.scrape_failures = 0;
    mark.store_faults = 0;
  } else if (by == MarkedBy::metadata) {
    mark.snapshots = 0;
  }
  return mark;
}

std::string entity_tag(std::string_view instance, const ChangeMark& mark,
                       const runtime::Request& request) {
  char numbers[128];
  std::snprintf(numbers, sizeof numbers, ".%lld.%lld.%llu.%llu.%zx",
                static_cast<long long>(mark.metadata), static_cast<long long>(mark.snapshots),
                static_cast<unsigned long long>(mark.scrape_failures),
                static_cast<unsigned long long>(mark.store_faults), request_hash(request));
  return "\"" + std::string(instance) + numbers + "\"";
}

bool tag_matches(std::string_view if_none_match, std::string_view tag) {
  while (!if_none_match.empty()) {
    const std::size_t comma = if_none_match.find(',');
    std::string_view one = trim_white_space(if_none_match.substr(0, comma));
    if_none_match =
        comma == std::string_view::npos ? std::string_view{} : if_none_match.substr(comma + 1);
    if (one == "*") return true;
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == tag) return true;
  }
  return false;
}

runtime::Handler conditional(std::shared_ptr<Engine> engine, MarkedBy by, runtime::Handler inner) {
  return [engine = std::move(engine), by, inner = std::move(inner),
          instance = fresh_instance()](const runtime::Request& request) -> asio::awaitable<Answer> {
    const auto asked = request.header("if-none-match");
    if (!asked) {
      auto unconditional = inner(request);
      co_return co_await std::move(unconditional);
    }
    auto mark = engine->change_mark();
    if (!mark) co_return ApiError(std::move(mark.error())).into_response();
    std::string tag = entity_tag(instance, marked_by(*mark, by), request);
    if (tag_matches(*asked, tag)) co_return not_modified(std::move(tag));
    auto read = inner(request);
    Answer answer = co_await std::move(read);
    if (answer.status == runtime::status_ok) answer.headers.emplace_back("etag", std::move(tag));
    co_return answer;
  };
}

}  // namespace wem::server
