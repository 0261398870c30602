/*
 * Maps an engine error to an HTTP status and a JSON body whose "error" member holds its text.
 */
#include "wem/server/api_error.hpp"

namespace wem::server {

int status_of(const EngineError& error) {
  if (error.is<EngineError::UiConflict>()) return status_conflict;
  if (error.is<EngineError::UiBootstrap>() || error.is<EngineError::InvalidInput>() ||
      error.is<EngineError::Protocol>())
    return status_bad_request;
  // Any kind not named above counts as the server's own failure.
  return status_internal_error;
}

Answer ApiError::into_response() && {
  int status = status_of(error_);
  std::vector<json::Object::Member> members;
  // A conflict also carries the current value, so the client need not ask for it again.
  if (const auto* conflict = error_.get_if<EngineError::UiConflict>()) {
    members.push_back({"current", conflict->current});
    members.push_back({"error", json::Value(conflict->error)});
  } else {
    members.push_back({"error", json::Value(error_.to_string())});
  }
  return json_answer(status, json::Value(json::Object::from_members(std::move(members))));
}

}  // namespace wem::server
