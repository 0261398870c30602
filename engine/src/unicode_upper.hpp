// Private to the engine's sources: Unicode upper-casing of one character, for
// display texts built from field paths and roles.
#pragma once

#include <string>
#include <string_view>

namespace wem::unicode {

// Appends the upper-case form of the first character of `text` (UTF-8) to
// `out` and returns how many bytes of `text` that character took. The full
// mapping is used, so one character may give several ("ß" gives "SS"). A byte
// that does not start a valid UTF-8 sequence is copied unchanged and counts
// as one character. `text` must not be empty.
std::size_t append_upper_first(std::string& out, std::string_view text);

}  // namespace wem::unicode
