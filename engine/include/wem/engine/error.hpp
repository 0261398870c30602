// The one error type of every engine, repository, store and chart index
// operation.
//
// A failure is wrapped once, where it occurs, in the variant of its layer and
// then passed up unchanged. `to_string()` gives the display text; `source()`
// gives the wrapped cause (for the layers that have one) so that a program can
// print the whole chain:
//
//   std::cerr << "Error: " << e.to_string() << "\n";
//   for (auto c = e.source(); c; c = c->source) std::cerr << "Caused by: " << c->text << "\n";
//
// Ownership: an error owns its payload (texts, the JSON document of a UI
// conflict, the wrapped library error); nested causes are immutable and
// shared, so copies are cheap and safe to hand to other threads. Moving never
// throws, so the type suits `EngineResult<T>` (below).
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "wem/core/error_variant.hpp"
#include "wem/core/json.hpp"
#include "wem/core/protocol_error.hpp"

namespace wem {

// One link of a cause chain: its display text and the failure beneath it.
struct ErrorCause {
  std::string text;
  std::shared_ptr<const ErrorCause> source;  // null at the end of the chain
};

// A failure of the SQLite layer: a statement, the connection, or mapping a
// stored row.
struct SqliteError {
  // SQLite's extended result code (e.g. 2067 for a unique-constraint
  // failure); 0 for failures raised by this code base itself, such as a
  // column of the wrong storage class.
  int extended_code = 0;
  std::string message;  // e.g. "UNIQUE constraint failed: projects.name"
  std::shared_ptr<const ErrorCause> source = {};

  const std::string& to_string() const { return message; }
};

// An operating-system I/O failure.
struct IoError {
  std::error_code code;
  std::string context = {};  // what was being done, e.g. "creating /data"; may be empty

  // "{context}: {system message}", or the system message alone.
  std::string to_string() const;
};

// A failure of the HTTP client: connecting, timing out, an error status, or
// reading the body.
struct HttpError {
  std::string message;
  std::shared_ptr<const ErrorCause> source = {};

  const std::string& to_string() const { return message; }
};

// Kinds in their declared order.
struct EngineErrorKinds {
  struct AuthSessionUnavailable {};
  struct UiConflict {
    std::string error;    // displayed alone
    json::Value current;  // the stored document the request was stale against
  };
  struct UiBootstrap {
    std::string message;  // displayed alone
  };
  struct InvalidInput {
    std::string message;
  };
  struct Protocol {
    ProtocolError error;
  };
  struct Sqlite {
    SqliteError error;
  };
  struct Io {
    IoError error;
  };
  struct Json {
    json::Error error;
  };
  struct Http {
    HttpError error;
  };
  struct Runtime {
    std::string message;
  };
};

class EngineError
    : public EngineErrorKinds,
      public ErrorVariant<EngineErrorKinds::AuthSessionUnavailable, EngineErrorKinds::UiConflict,
                          EngineErrorKinds::UiBootstrap, EngineErrorKinds::InvalidInput,
                          EngineErrorKinds::Protocol, EngineErrorKinds::Sqlite,
                          EngineErrorKinds::Io, EngineErrorKinds::Json, EngineErrorKinds::Http,
                          EngineErrorKinds::Runtime> {
 public:
  using ErrorVariant::ErrorVariant;

  static EngineError auth_session_unavailable() { return AuthSessionUnavailable{}; }
  static EngineError ui_conflict(std::string error, json::Value current) {
    return UiConflict{std::move(error), std::move(current)};
  }
  static EngineError ui_bootstrap(std::string message) { return UiBootstrap{std::move(message)}; }
  static EngineError invalid_input(std::string message) { return InvalidInput{std::move(message)}; }
  static EngineError protocol(ProtocolError error) { return Protocol{std::move(error)}; }
  static EngineError sqlite(SqliteError error) { return Sqlite{std::move(error)}; }
  static EngineError sqlite(int extended_code, std::string message) {
    return Sqlite{SqliteError{extended_code, std::move(message)}};
  }
  static EngineError io(IoError error) { return Io{std::move(error)}; }
  static EngineError io(std::error_code code, std::string context = {}) {
    return Io{IoError{code, std::move(context)}};
  }
  static EngineError json(wem::json::Error error) { return Json{std::move(error)}; }
  static EngineError http(HttpError error) { return Http{std::move(error)}; }
  static EngineError http(std::string message) { return Http{HttpError{std::move(message)}}; }
  static EngineError runtime(std::string message) { return Runtime{std::move(message)}; }

  // The display text, e.g. "invalid input: unknown source: source_1".
  std::string to_string() const;

  // The wrapped cause as the first link of a chain, or null for the variants
  // that carry only a text. Built afresh on each call (errors are not hot).
  std::shared_ptr<const ErrorCause> source() const;
};

static_assert(std::is_nothrow_move_constructible_v<EngineError>);
static_assert(std::is_nothrow_move_assignable_v<EngineError>);

// The result of every engine operation.
template <class T>
using EngineResult = tl::expected<T, EngineError>;

// The failure `result` holds, moved out of it, ready to be returned as the
// failure of a result of any type. `result` must hold a failure.
template <class T>
tl::unexpected<EngineError> error_of(EngineResult<T>& result) {
  return tl::make_unexpected(std::move(result.error()));
}

// `InvalidInput` carrying `message`, ready to be returned as the failure of a
// result of any type.
inline tl::unexpected<EngineError> invalid_input(std::string message) {
  return tl::make_unexpected(EngineError::invalid_input(std::move(message)));
}

}  // namespace wem
