/*
 * Converts run status and source state between enum values and text through the shared json enum
 * helpers, and refuses blank names. The strict parsers report unknown text as an empty optional;
 * the lenient ones wrap them and put a fixed default in its place, so their callers cannot tell
 * unknown text from the default's own name.
 */
#include "wem/core/metadata.hpp"

#include "wem/core/text.hpp"

namespace wem {

// ---------------------------------------------------------------------------
// Enumerations

std::string_view to_string(RunStatus status) { return json::enum_name(status); }
std::string_view to_string(SourceState state) { return json::enum_name(state); }

std::optional<RunStatus> run_status_from_string(std::string_view text) {
  return json::enum_from_name<RunStatus>(text);
}

std::optional<SourceState> source_state_from_string(std::string_view text) {
  return json::enum_from_name<SourceState>(text);
}

RunStatus parse_run_status_lenient(std::string_view text) {
  return run_status_from_string(text).value_or(RunStatus::created);
}

SourceState parse_source_state_lenient(std::string_view text) {
  return source_state_from_string(text).value_or(SourceState::discovered);
}

// ---------------------------------------------------------------------------
// Names

tl::expected<void, ProtocolError> validate_name(const char* label, std::string_view value) {
  if (is_blank(value)) return tl::make_unexpected(ProtocolError::empty(label));
  return {};
}

}  // namespace wem
