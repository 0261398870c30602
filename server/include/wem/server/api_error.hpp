// The one conversion of an engine failure into an HTTP answer.
//
// Client-caused kinds (invalid input, an invalid UI document, protocol
// violations) answer 400, a stale UI revision 409, every other failure 500;
// the body is {"error": display text}, and for a UI conflict also the stored
// document under "current".
//
// Thread-safety: plain value; `into_response` consumes it.
#pragma once

#include <utility>

#include "wem/engine/error.hpp"
#include "wem/server/decode.hpp"

namespace wem::server {

class ApiError {
 public:
  ApiError(EngineError error) noexcept : error_(std::move(error)) {}

  const EngineError& error() const { return error_; }

  // Never fails; content-type application/json, members sorted by key.
  Answer into_response() &&;

 private:
  EngineError error_;
};

// The status an engine error is answered with.
int status_of(const EngineError& error);

}  // namespace wem::server
