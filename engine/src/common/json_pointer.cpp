/*
 * Escapes object keys into JSON Pointer text and follows such a pointer through a JSON value. The
 * walk takes the pointer token by token, unescapes each into one reused scratch string, then
 * searches an object by name or hands an array to the index parser. A scalar met while tokens
 * remain, or a failed step, ends the walk with null.
 */
#include "common/json_pointer.hpp"

#include <charconv>

namespace wem::json_pointer {

void append_token(std::string& path, std::string_view key) {
  // `plain` marks the start of the stretch not yet copied: "a/b" appends "a", "~1", then "b".
  std::size_t plain = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c != '~' && c != '/') continue;
    path.append(key, plain, i - plain);
    path.append(c == '~' ? "~0" : "~1");
    plain = i + 1;
  }
  path.append(key, plain, std::string_view::npos);
}

std::optional<std::string_view> unescape_token(std::string_view token, std::string& scratch) {
  // The result views `token` or `scratch`, so it must be used before `scratch` changes.
  if (token.find('~') == std::string_view::npos) return token;
  scratch.clear();
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      scratch.push_back(token[i]);
      continue;
    }
    if (i + 1 == token.size()) return std::nullopt;
    const char next = token[++i];
    if (next == '0')
      scratch.push_back('~');
    else if (next == '1')
      scratch.push_back('/');
    else
      return std::nullopt;
  }
  return std::string_view(scratch);
}

const json::Value* array_element(const json::Array& array, std::string_view token) {
  // from_chars would read "01" as 1, so leading zeros are refused here.
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
  std::size_t index = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
  if (ec != std::errc() || end != token.data() + token.size() || index >= array.size())
    return nullptr;
  return &array[index];
}

const json::Value* resolve(const json::Value& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  const json::Value* node = &root;
  std::string scratch;
  std::size_t start = 1;
  for (;;) {
    std::size_t end = pointer.find('/', start);
    if (end == std::string_view::npos) end = pointer.size();
    auto token = unescape_token(pointer.substr(start, end - start), scratch);
    if (!token) return nullptr;
    if (node->is_object())
      node = node->as_object().find(*token);
    else if (node->is_array())
      node = array_element(node->as_array(), *token);
    else
      return nullptr;
    if (!node) return nullptr;
    if (end == pointer.size()) return node;
    // After a trailing "/" the next token is empty: "/a/" looks up member "" of a.
    start = end + 1;
  }
}

}  // namespace wem::json_pointer
