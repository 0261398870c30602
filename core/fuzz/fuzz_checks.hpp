// What the libFuzzer targets check of every reader: a violated property
// aborts, so that libFuzzer records the input.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wem/core/json.hpp"
#include "wem/core/json_record.hpp"

namespace wem::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Where a reader may place an error: after at most every byte of the text.
inline void check_error(const json::Error& e, std::string_view text) {
  if (e.message.empty()) fail("error without a message");
  std::size_t lines = 1, last_line_length = 0;
  for (char c : text) {
    if (c == '\n') {
      ++lines;
      last_line_length = 0;
    } else {
      ++last_line_length;
    }
  }
  if (e.line < 1 || e.line > lines) fail("error line out of range", e.to_string());
  if (e.column > text.size()) fail("error column out of range", e.to_string());
  if (e.line == lines && e.column > last_line_length)
    fail("error column past the end of the last line", e.to_string());
  if (e.to_string().empty() || e.to_string_with_path().empty()) fail("empty error text");
}

// A record that `read` (text -> expected record) takes from `text` is
// written (compact, and as a free value, which differs only in member order)
// in forms that read back equal, and writing it is a fixed point; a failed
// read is placed inside the text.
template <class T, class Read>
void check_record(std::string_view text, Read read) {
  auto record = read(text);
  if (!record) {
    check_error(record.error(), text);
    return;
  }
  const std::string written = json::to_json(*record);
  auto back = read(written);
  if (!back) fail("record text does not read back", written + "\n" + back.error().to_string());
  if (!(*back == *record)) fail("record reads back different", written);
  if (json::to_json(*back) != written) fail("record writing is not a fixed point", written);

  const std::string as_value = json::to_string(json::to_value(*record));
  auto from_value = read(as_value);
  if (!from_value)
    fail("free value form does not read as the record",
         as_value + "\n" + from_value.error().to_string());
  if (!(*from_value == *record)) fail("free value form reads back different", as_value);
}

}  // namespace wem::fuzz
