/*
 * Turns a column path into a parsed form once, then reads that column's cell from any number of
 * rows without parsing it again. The constructor picks the key, value or pointer kind and splits a
 * pointer into unescaped tokens; `cell` walks those tokens down through objects and arrays.
 */
#include "table_cells.hpp"

#include "json_pointer.hpp"

namespace wem::tables {

FieldPath::FieldPath(std::string_view path) {
  if (path == key_column) {
    kind_ = Kind::key;
    return;
  }
  if (path == value_column) {
    kind_ = Kind::value;
    return;
  }
  if (path.empty()) return;
  // Checked paths start with "/" and hold only valid escapes.
  std::string scratch;
  // For "/a/b" the first token spans 1 to 2 and the next starts at 3. "/" alone gives one empty
  // token, unlike the empty path, which has none and names the whole value.
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const auto token = json_pointer::unescape_token(path.substr(start, end - start), scratch);
    tokens_.emplace_back(token.value_or(std::string_view()));
    if (end == path.size()) return;
    start = end + 1;
  }
}

Cell FieldPath::cell(std::string_view key, const json::Value& value) const {
  switch (kind_) {
    case Kind::key: return Cell::of_key(key);
    case Kind::value: return value.is_object() ? Cell::missing() : Cell::of_value(value);
    case Kind::pointer: break;
  }
  const json::Value* node = &value;
  for (const std::string& token : tokens_) {
    if (node->is_object())
      node = node->as_object().find(token);
    else if (node->is_array())
      node = json_pointer::array_element(node->as_array(), token);
    else
      return Cell::missing();
    if (!node) return Cell::missing();
  }
  return Cell::of_value(*node);
}

std::string member_path(std::string_view name) {
  std::string path = "/";
  json_pointer::append_token(path, name);
  return path;
}

}  // namespace wem::tables
