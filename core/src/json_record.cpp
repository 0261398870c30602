/*
 * Builds the error texts for a name that matches nothing in a known list. Both message functions
 * quote the offending text, then either say that the list is empty or append the accepted names as
 * worded by one_of.
 */
#include "wem/core/json_record.hpp"

namespace wem::json {

std::string one_of(const std::string_view* names, std::size_t count) {
  std::string s;
  auto quoted = [&](std::string_view n) {
    s += '`';
    s += n;
    s += '`';
  };
  if (count == 1) {
    quoted(names[0]);
  } else if (count == 2) {
    quoted(names[0]);
    s += " or ";
    quoted(names[1]);
  } else {
    // Three names a, b and c give "one of `a`, `b`, `c`". A count of 0 would leave a bare "one of
    // ", which is why both callers return before reaching here.
    s += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) s += ", ";
      quoted(names[i]);
    }
  }
  return s;
}

std::string unknown_field_message(std::string_view key, const std::string_view* names,
                                  std::size_t count) {
  std::string s = "unknown field `" + std::string(key) + "`, ";
  if (count == 0) return s + "there are no fields";
  return s + "expected " + one_of(names, count);
}

std::string unknown_variant_message(std::string_view value, const std::string_view* names,
                                    std::size_t count) {
  std::string s = "unknown variant `" + std::string(value) + "`, ";
  if (count == 0) return s + "there are no variants";
  return s + "expected " + one_of(names, count);
}

}  // namespace wem::json
