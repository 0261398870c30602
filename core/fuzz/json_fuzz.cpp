// libFuzzer target for the JSON reader, the compact writer and typed records.
//
// For every input it checks properties that hold for all texts rather than
// expected outputs:
// - reading never crashes, leaks or hits undefined behaviour (the sanitizers
//   turn those into crashes);
// - a free value that reads back from its own compact text is equal to it,
//   and writing that copy gives the same text (the writer is a fixed point);
// - ignoring trailing text accepts everything the strict reading accepts,
//   with the same value;
// - a failed read reports a non-empty message at a position inside the text;
// - a typed record that reads is written in a form that reads back equal.
// A violated property calls std::abort() so libFuzzer records the input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_checks.hpp"
#include "wem/core/json.hpp"
#include "wem/core/json_record.hpp"

namespace {

namespace json = wem::json;

enum class Phase { warmup, train, eval };

struct Inner {
  std::string name;
  std::optional<std::int64_t> rank;
  std::optional<Phase> phase;
  bool operator==(const Inner&) const = default;
};

struct FuzzRecord {
  std::string run_id;
  std::uint64_t limit = 64;
  std::optional<std::int64_t> after;
  std::vector<std::string> tags;
  json::SortedMap<std::int64_t> axes;
  Inner inner;
  json::Value state;
  bool operator==(const FuzzRecord&) const = default;
};

}  // namespace

template <>
struct wem::json::EnumInfo<Phase> {
  static constexpr std::array<std::string_view, 3> names = {"warmup", "train", "eval"};
};

// The nested record refuses unknown keys so that path is fuzzed as well.
template <>
struct wem::json::RecordInfo<Inner> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields =
      std::tuple{field("name", &Inner::name), field("rank", &Inner::rank).omit_if_absent(),
                 field("phase", &Inner::phase).defaulted()};
};

template <>
struct wem::json::RecordInfo<FuzzRecord> : RecordDefaults {
  static constexpr std::string_view name = "FuzzRecord";
  static constexpr auto fields = std::tuple{field("run_id", &FuzzRecord::run_id),
                                            field("limit", &FuzzRecord::limit).defaulted().usize(),
                                            field("after", &FuzzRecord::after),
                                            field("tags", &FuzzRecord::tags).defaulted(),
                                            field("axes", &FuzzRecord::axes).defaulted(),
                                            field("inner", &FuzzRecord::inner).defaulted(),
                                            field("state", &FuzzRecord::state)};
};

namespace {

using wem::fuzz::check_error;
using wem::fuzz::fail;

// Integer texts that convert must be the canonical decimal of their value,
// since the reader keeps in-range integers in plain decimal.
void check_numbers(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::number: {
      const std::string text(v.number_text());
      if (auto i = v.to_i64(); i && json::to_string(json::Value(*i)) != text)
        fail("i64 conversion is not canonical", text);
      if (auto u = v.to_u64(); u && json::to_string(json::Value(*u)) != text)
        fail("u64 conversion is not canonical", text);
      if (auto d = v.to_f64()) {
        // A finite double always writes a text that converts back to it.
        auto again = json::Value(*d).to_f64();
        if (!again || *again != *d) fail("double does not survive its own text", text);
      }
      return;
    }
    case json::Value::Kind::array:
      for (const auto& e : v.as_array()) check_numbers(e);
      return;
    case json::Value::Kind::object:
      for (const auto& m : v.as_object()) check_numbers(m.value);
      return;
    default: return;
  }
}

void check_free_value(std::string_view text) {
  auto strict = json::parse(text);
  auto lenient = json::parse(text, json::Trailing::ignore);
  if (!strict) check_error(strict.error(), text);
  if (!lenient) {
    check_error(lenient.error(), text);
    if (strict) fail("ignoring trailing text refused a document the strict read accepted");
    return;
  }
  if (strict && !(*strict == *lenient)) fail("strict and lenient reads differ");

  const json::Value& v = *lenient;
  const std::string first = json::to_string(v);
  auto again = json::parse(first);
  if (!again) fail("written text does not read back", first + "\n" + again.error().to_string());
  if (!(*again == v)) fail("written text reads back to another value", first);
  const std::string second = json::to_string(*again);
  if (first != second) fail("writing is not a fixed point", first + "\n" + second);

  // The streaming writer and the free function must agree.
  std::string streamed;
  json::Writer w(streamed);
  w.value(v);
  if (streamed != first) fail("Writer::value differs from to_string", streamed);

  check_numbers(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_free_value(text);
  wem::fuzz::check_record<FuzzRecord>(
      text, [](std::string_view t) { return json::from_json<FuzzRecord>(t); });
  return 0;
}
