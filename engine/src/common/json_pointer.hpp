// Private to the engine's sources: JSON Pointers (RFC 6901) over free JSON
// values, as the chart index, the diff and the table reads address fields.
//
// A reference token names an object member by its exact name (after "~1"
// becomes "/" and "~0" becomes "~") or an array element by its index in
// canonical decimal: digits only, no sign, no leading zero except in "0" itself,
// below the array's length. Pure functions; nothing here allocates beyond
// the caller's buffers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wem/core/json.hpp"

namespace wem::json_pointer {

// Appends `key` escaped as one reference token ("~" first, so that the "~" of
// "~1" is not escaped again).
void append_token(std::string& path, std::string_view key);

// One reference token unescaped, into `scratch` when it needs to be; empty
// when the token holds an escape other than "~0" and "~1".
std::optional<std::string_view> unescape_token(std::string_view token, std::string& scratch);

// The array element a reference token names, or null.
const json::Value* array_element(const json::Array& array, std::string_view token);

// The value `pointer` names inside `root` (the empty pointer names `root`),
// or null when it names none or is not a pointer.
const json::Value* resolve(const json::Value& root, std::string_view pointer);

}  // namespace wem::json_pointer
