#include "wem/server/conditional.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "wem/core/ids.hpp"
#include "wem/core/text.hpp"
#include "wem/server/api_error.hpp"
#include "wem/server/digest.hpp"

namespace wem::server {

namespace {

namespace asio = boost::asio;

// The most requests a route keeps the last tag of; past it the known tags
// start over (a request then reads once more before it is known again).
constexpr std::size_t max_known_tags = 4096;
// The longest request (path, query and body) whose tag is kept: longer ones
// read every time, so the known tags stay small.
constexpr std::size_t max_known_request_bytes = 4096;

// The daemon's instance in its tags: a tag of an earlier process, whose
// answers may have been made otherwise, must match nothing.
std::string fresh_instance() {
  if (auto id = try_uuid_hex()) return std::move(*id);
  return std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

// The request's parts that choose its answer, each ended so that no two
// requests run together into one text.
std::string request_text(const runtime::Request& request) {
  std::string text;
  text.reserve(request.method.size() + request.path.size() + request.query.size() +
               request.body.body.size() + 3);
  for (std::string_view part : {std::string_view(request.method), std::string_view(request.path),
                                std::string_view(request.query)}) {
    text += part;
    text += '\0';
  }
  text += request.body.body;
  return text;
}

Answer not_modified(std::string tag) {
  Answer answer{runtime::status_not_modified, {}, {}};
  answer.headers.emplace_back("etag", std::move(tag));
  return answer;
}

// The tag of each request's last answer, with the mark read before its read.
class KnownTags {
 public:
  // The tag of `request`'s last answer when it was read under `mark`.
  std::optional<std::string> find(const std::string& request, const ChangeMark& mark) {
    std::lock_guard lock(mutex_);
    auto known = tags_.find(request);
    if (known == tags_.end() || known->second.mark != mark) return std::nullopt;
    return known->second.tag;
  }

  void keep(std::string request, const ChangeMark& mark, std::string tag) {
    if (request.size() > max_known_request_bytes) return;
    std::lock_guard lock(mutex_);
    if (tags_.size() >= max_known_tags && !tags_.contains(request)) tags_.clear();
    tags_.insert_or_assign(std::move(request), Known{mark, std::move(tag)});
  }

 private:
  struct Known {
    ChangeMark mark;
    std::string tag;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Known> tags_;
};

}  // namespace

ChangeMark marked_by(ChangeMark mark, MarkedBy by) {
  if (by == MarkedBy::both) return mark;
  // Failed scrapes change no list by themselves: the source's state they
  // write moves the metadata.
  mark.scrape_failures = 0;
  if (by == MarkedBy::snapshots) {
    mark.metadata = 0;
    mark.store_faults = 0;
  } else {
    mark.snapshots = 0;
  }
  return mark;
}

std::optional<std::string> entity_tag(std::string_view instance, const runtime::Request& request,
                                      std::string_view body) {
  const std::string text = request_text(request);
  // The request's text is ended by its length, so that no request and
  // answer run together into another's.
  const std::string length = std::to_string(text.size()) + '\0';
  const auto digest = sha256({length, text, body});
  if (!digest) return std::nullopt;
  // Half the digest, as two numbers: 128 bits tell any two answers apart.
  std::uint64_t halves[2] = {0, 0};
  for (std::size_t i = 0; i < 16; ++i) halves[i / 8] = (halves[i / 8] << 8) | (*digest)[i];
  char digits[40];
  std::snprintf(digits, sizeof digits, ".%016llx%016llx\"",
                static_cast<unsigned long long>(halves[0]),
                static_cast<unsigned long long>(halves[1]));
  return "\"" + std::string(instance) + digits;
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
  return [engine = std::move(engine), by, inner = std::move(inner), instance = fresh_instance(),
          known = std::make_shared<KnownTags>()](
             const runtime::Request& request) -> asio::awaitable<Answer> {
    const auto asked = request.header("if-none-match");
    if (!asked) {
      auto unconditional = inner(request);
      co_return co_await std::move(unconditional);
    }
    auto mark = engine->change_mark();
    if (!mark) co_return ApiError(std::move(mark.error())).into_response();
    const ChangeMark read_under = marked_by(*mark, by);
    std::string text = request_text(request);
    if (auto tag = known->find(text, read_under); tag && tag_matches(*asked, *tag))
      co_return not_modified(std::move(*tag));
    auto read = inner(request);
    Answer answer = co_await std::move(read);
    if (answer.status != runtime::status_ok) co_return answer;
    auto tag = entity_tag(instance, request, answer.body);
    if (!tag) co_return answer;
    known->keep(std::move(text), read_under, *tag);
    if (tag_matches(*asked, *tag)) co_return not_modified(std::move(*tag));
    answer.headers.emplace_back("etag", std::move(*tag));
    co_return answer;
  };
}

}  // namespace wem::server
