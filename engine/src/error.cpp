/*
 * Turns the engine's errors into text at two depths: to_string gives one line for the whole error,
 * and source gives the chain of causes beneath it. Both dispatch on the error's variant through a
 * visitor with one overload per alternative, so a new alternative needs an overload in each of
 * them.
 */
#include "wem/engine/error.hpp"

namespace wem {

std::string IoError::to_string() const {
  // An empty context leaves the bare message, without a leading colon; a context of "reading
  // config" gives "reading config: " and then the message.
  std::string text = code.message();
  if (context.empty()) return text;
  return context + ": " + text;
}

std::string EngineError::to_string() const {
  struct Visitor {
    std::string operator()(const AuthSessionUnavailable&) const {
      return "authentication sessions are temporarily unavailable";
    }
    std::string operator()(const UiConflict& e) const { return e.error; }
    std::string operator()(const UiBootstrap& e) const { return e.message; }
    std::string operator()(const InvalidInput& e) const { return "invalid input: " + e.message; }
    std::string operator()(const Protocol& e) const {
      return "protocol error: " + e.error.to_string();
    }
    std::string operator()(const Sqlite& e) const {
      return "storage error: " + e.error.to_string();
    }
    std::string operator()(const Io& e) const { return "I/O error: " + e.error.to_string(); }
    std::string operator()(const Json& e) const {
      return "serialization error: " + e.error.to_string();
    }
    std::string operator()(const Http& e) const { return "HTTP error: " + e.error.to_string(); }
    std::string operator()(const Runtime& e) const { return "runtime error: " + e.message; }
  };
  return std::visit(Visitor{}, variant());
}

// Null means that nothing lies beneath the error, since its own text already says it all. The
// other kinds give a link one level below the text of to_string.
std::shared_ptr<const ErrorCause> EngineError::source() const {
  using Link = std::shared_ptr<const ErrorCause>;
  auto link = [](std::string text, Link below = {}) {
    return std::make_shared<const ErrorCause>(ErrorCause{std::move(text), std::move(below)});
  };
  struct Visitor {
    // A local struct cannot capture the lambda, so it holds a reference, which is valid because
    // the visit ends before `link` does.
    decltype(link)& make;
    Link operator()(const AuthSessionUnavailable&) const { return {}; }
    Link operator()(const UiConflict&) const { return {}; }
    Link operator()(const UiBootstrap&) const { return {}; }
    Link operator()(const InvalidInput&) const { return {}; }
    Link operator()(const Protocol& e) const { return make(e.error.to_string()); }
    // The carried source becomes the next link, so the chain can go on below this message; the
    // same holds for Http.
    Link operator()(const Sqlite& e) const { return make(e.error.message, e.error.source); }
    Link operator()(const Io& e) const { return make(e.error.to_string()); }
    Link operator()(const Json& e) const { return make(e.error.to_string()); }
    Link operator()(const Http& e) const { return make(e.error.message, e.error.source); }
    Link operator()(const Runtime&) const { return {}; }
  };
  return std::visit(Visitor{link}, variant());
}

}  // namespace wem
