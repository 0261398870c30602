// Small text helpers shared by the validators.
#pragma once

#include <string_view>

namespace wem {

// Removes characters with the Unicode White_Space property (space, tab, line
// feed, U+00A0, U+3000, ...) from both ends of UTF-8 text. Bytes that do not
// form valid UTF-8 are kept. Returns a view into `s`.
std::string_view trim_white_space(std::string_view s);

// True when nothing is left after trimming.
inline bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

}  // namespace wem
