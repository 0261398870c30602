/*
 * Reads variants and the tail of fixed-length arrays from a Reader, and words the errors for names
 * that match nothing. A variant is a bare string or an object with one member. The object is first
 * skipped whole on the caller's Reader, then its text goes through a second Reader and its payload
 * through a third. What fails in those inner readers is reported on the caller's Reader.
 */
#include "wem/core/json_record.hpp"

namespace wem::json {

// Gives `a` for one name, `a` or `b` for two, and one of `a`, `b`, `c` for three. Zero names would
// leave a bare "one of ", so both callers deal with that count first.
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

namespace {

// The one member of `object`'s text (already read once, so well formed): its
// key, and its value as text. False when the object has more or fewer members.
bool single_member(Reader& object, std::string& key, std::string_view& value) {
  bool first = true, has = false;
  std::string_view name;
  std::string scratch;
  if (!object.enter() || !object.next_key(first, has, name, scratch) || !has) return false;
  // Copied before the second next_key call, which is handed the same name and scratch.
  key = name;
  if (!object.colon()) return false;
  object.peek_nonws();
  const std::size_t begin = object.position();
  if (!object.skip_value()) return false;
  value = object.consumed_since(begin);
  return object.next_key(first, has, name, scratch) && !has;
}

// The value of a variant that carries nothing: null or an empty object.
bool read_unit_payload(Reader& r, std::string_view text) {
  Reader payload(text);
  if (payload.peek_nonws() == '{') {
    payload.bump();
    if (payload.peek_nonws() == '}') return true;
    return r.data_error("invalid type: map, expected unit");
  }
  if (payload.read_unit()) return true;
  // Raised again on r, because the payload reader and its error are gone on return.
  return r.data_error(payload.take_error().message);
}

}  // namespace

bool read_buffered_variant(Reader& r, const std::string_view* names, std::size_t count,
                           std::size_t& index) {
  const int c = r.peek_nonws();
  if (c != '"' && c != '{') return r.invalid_type("string or map");
  std::string name;
  std::string_view payload;
  if (c == '"') {
    if (!r.read_string(name)) return false;
  } else {
    // The members are counted before the key is looked up.
    const std::size_t begin = r.position();
    if (!r.skip_value()) return false;
    Reader object(r.consumed_since(begin));
    if (!single_member(object, name, payload))
      return r.data_error("invalid value: map, expected map with a single key");
  }
  // The first match wins; index is left equal to count when no name matches.
  index = 0;
  while (index < count && names[index] != name) ++index;
  if (index == count) return r.data_error(unknown_variant_message(name, names, count));
  return c == '"' || read_unit_payload(r, payload);
}

// Call once `members` elements have been read. Extra ones are skipped but counted, so [1,2,3,4]
// with members 2 fails with "invalid length 4, expected 2 elements in sequence".
bool end_buffered_array(Reader& r, std::size_t members) {
  std::size_t length = members;
  // Only when nothing has been read is the next element the array's first.
  bool first = members == 0, has = false;
  for (;;) {
    if (!r.next_element(first, has)) return false;
    if (!has) break;
    if (!r.skip_value()) return false;
    ++length;
  }
  if (!r.end_array()) return false;
  if (length == members) return true;
  return r.data_error("invalid length " + std::to_string(length) + ", expected " +
                      std::to_string(members) + (members == 1 ? " element" : " elements") +
                      " in sequence");
}

}  // namespace wem::json
