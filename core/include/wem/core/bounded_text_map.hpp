// A map from an id to a text, bounded while it is read: the UI's run
// colours and workspace selections and a status grid's state colours.
//
// Read from a JSON object in document order: each value must be a string; an
// entry beyond `Limits::max` or a repeated key is refused with
// `Limits::message` once the entry is read, before it is added, so no larger
// map is ever built; a value that is not an object is a type fault expecting
// `Limits::expecting`. Written in ascending key order (byte order).
#pragma once

#include <string>
#include <string_view>

#include "wem/core/json.hpp"
#include "wem/core/json_record.hpp"

namespace wem {

template <class Limits>
struct BoundedTextMap {
  json::SortedMap<std::string> entries;
  bool operator==(const BoundedTextMap&) const = default;
};

}  // namespace wem

template <class Limits>
struct wem::json::Codec<wem::BoundedTextMap<Limits>> {
  static bool read(Reader& r, wem::BoundedTextMap<Limits>& out, const Hints& = {}) {
    const int c = r.peek_nonws();
    if (c != '{') {
      if (c == -1) return r.syntax_at_peek(SyntaxCode::eof_while_parsing_value);
      return r.invalid_type(Limits::expecting);
    }
    if (!r.enter()) return false;
    out.entries = {};
    bool first = true, has = false;
    std::string scratch;
    for (;;) {
      std::string_view key;
      if (!r.next_key(first, has, key, scratch)) return false;
      if (!has) break;
      std::string owned(key), value;
      if (!r.colon() || !r.read_string(value)) {
        r.add_key_segment(owned);
        return false;
      }
      // Checked once the entry is read, before it is added: the limit holds
      // without building a larger map.
      if (out.entries.size() >= Limits::max || out.entries.contains(owned))
        return r.data_error(std::string(Limits::message));
      out.entries.insert_or_assign(std::move(owned), std::move(value));
    }
    return r.end_object();
  }
  static void write(Writer& w, const wem::BoundedTextMap<Limits>& v) {
    Codec<SortedMap<std::string>>::write(w, v.entries);
  }
  static Value to_value(const wem::BoundedTextMap<Limits>& v) {
    return Codec<SortedMap<std::string>>::to_value(v.entries);
  }
};
