// The size of a record's compact JSON text, learned without building the text.
//
// `Counter` is a sink of the compact writer that only counts the bytes handed
// to it and refuses to count past `max_bytes`: the size of an answer (or of
// one row before it joins an answer) is measured, or found too large, after
// at most `max_bytes` of writer output and without holding the text.
//
// A Counter belongs to one thread and lives for one measurement. Nothing here
// throws or allocates beyond the writer's piece buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "wem/core/json.hpp"
#include "wem/core/json_record.hpp"
#include "wem/core/limits.hpp"

namespace wem::json_size {

// The most bytes a Counter takes: a text of exactly this size passes.
inline constexpr std::uint64_t max_bytes = max_message_bytes;
// Why a Counter refuses a piece. No client sees it: the callers that measure
// answers replace it with their own text.
inline constexpr std::string_view limit_error = "response size limit";

class Counter final : public json::Sink {
 public:
  // An empty piece changes nothing and passes, even once exceeded. Any other
  // adds its length (saturating instead of wrapping) and passes while the
  // count stays within `max_bytes`; past it the counter is exceeded for good
  // and this and every later non-empty piece fail with `limit_error`.
  tl::expected<void, std::string> write_all(std::string_view bytes) override;

  std::uint64_t bytes() const { return bytes_; }
  bool exceeded() const { return exceeded_; }

 private:
  std::uint64_t bytes_ = 0;
  bool exceeded_ = false;
};

// The length of `record`'s compact text (members in declaration order), or
// none when it is longer than `max_bytes`; the writing stops soon after the
// count passes the limit.
template <class T>
std::optional<std::uint64_t> measure(const T& record) {
  Counter counter;
  json::Writer writer(counter);
  json::Codec<T>::write(writer, record);
  writer.finish();
  if (counter.exceeded()) return std::nullopt;
  return counter.bytes();
}

}  // namespace wem::json_size
