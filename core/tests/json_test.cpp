/*
 * Reads and writes one free JSON value and one small record as a quick check of both routes. The
 * record is tied to JSON by a RecordInfo specialisation whose field list gives the JSON names and
 * says which members may be absent. from_json and to_json both follow that list, which therefore
 * also sets the order of the written members.
 */
#include <gtest/gtest.h>

#include "wem/core/json.hpp"
#include "wem/core/json_record.hpp"

namespace {
using namespace wem::json;

struct Req {
  std::string run_id;
  std::vector<std::string> source_ids;
  std::uint64_t limit = 100;
  std::optional<std::string> after;
};
}  // namespace

// A specialisation must stand in a namespace that encloses wem::json, so the unnamed namespace is
// closed around it. A defaulted field left out of the input keeps the initialiser in Req, such as
// 100 for `limit`.
template <>
struct wem::json::RecordInfo<Req> : RecordDefaults {
  static constexpr std::string_view name = "Req";
  static constexpr auto fields = std::tuple{
      field("run_id", &Req::run_id), field("source_ids", &Req::source_ids).defaulted(),
      field("limit", &Req::limit).defaulted(), field("after", &Req::after).defaulted()};
};

namespace {
TEST(JsonSmoke, ParsesAndWrites) {
  auto v = parse(R"({"b":1.50,"a":[-0,true,null,"x\n"],"b":2})");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(to_string(*v), R"({"a":[0,true,null,"x\n"],"b":2})");
  EXPECT_EQ(parse("").error().to_string(), "EOF while parsing a value at line 1 column 0");
}

TEST(JsonSmoke, Record) {
  auto r = from_json<Req>(R"({"run_id":"r"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->limit, 100u);
  EXPECT_EQ(to_json(*r), R"({"run_id":"r","source_ids":[],"limit":100,"after":null})");
  EXPECT_EQ(from_json<Req>("{}").error().to_string(), "missing field `run_id` at line 1 column 2");
  // An explicit null is not the same as an absent member: `limit` has a default, yet null is
  // refused.
  EXPECT_EQ(from_json<Req>(R"({"run_id":"r","limit":null})").error().to_string_with_path(),
            "limit: invalid type: null, expected u64 at line 1 column 26");
  EXPECT_EQ(from_json<Req>("[]").error().to_string(),
            "invalid length 0, expected struct Req with 4 elements at line 1 column 2");
  EXPECT_EQ(format_double(100.0), "100.0");
  EXPECT_EQ(format_double(1e30), "1e30");
  EXPECT_EQ(format_double(1.5e-7), "1.5e-7");
  EXPECT_EQ(format_double(0.001234), "0.001234");
  EXPECT_EQ(format_double(12.34), "12.34");
}
}  // namespace
