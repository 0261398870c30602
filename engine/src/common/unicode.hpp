// Private to the engine's sources: the Unicode text services of the engine's
// messages and reads: case mapping and the quoting of identifiers in texts.
//
// Case mapping uses the full mappings, so one character may become several
// ("ß" upper-cases to "SS", "İ" lower-cases to "i̇"). A byte that does not
// start a valid UTF-8 sequence is copied unchanged and counts as one
// character. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wem::unicode {

// Appends the upper-case form of the first character of `text` (UTF-8) to
// `out` and returns how many bytes of `text` that character took. `text` must
// not be empty.
std::size_t append_upper_first(std::string& out, std::string_view text);

// Appends the lower-case form of the whole of `text` to `out`.
void append_lower(std::string& out, std::string_view text);

// `text` between double quotes with the escapes a reader of a message needs
// to see exactly what was sent: a backslash before quotes and backslashes,
// \0 \t \r \n, "\u{hex}" for other controls and invisible characters, and
// "\x" with two hex digits for bytes that are not UTF-8.
std::string quoted(std::string_view text);

}  // namespace wem::unicode
