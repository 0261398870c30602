// Typed records: object and array forms, defaults, paths, error texts and
// positions, enumerations, numbers, depth, and the two written forms.
#include "wem/core/json_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wem/core/json.hpp"
#include "wem/core/json_reader.hpp"

namespace rec {

// The order must match the names in `EnumInfo<rec::Op>`, which lists text alone, so position is
// the only link between the two.
enum class Op { contains, eq, gt, lt };
enum class Dir { asc, desc };

struct Filter {
  std::string path;
  Op op = Op::contains;
  std::string value;
  // The member-wise comparison lets a test compare a whole `Rows`, including its list of filters,
  // in one expectation.
  bool operator==(const Filter&) const = default;
};

struct Sort {
  std::string path;
  Dir direction = Dir::asc;
  bool operator==(const Sort&) const = default;
};

// Refuses unknown keys.
struct Rows {
  std::vector<std::string> run_ids;
  std::string path;
  std::vector<Filter> filters;
  // Optional but not marked as defaulted in `RecordInfo`, which makes a difference: it may be
  // absent from an object but not from an array that stops before it.
  std::optional<Sort> sort;
  std::uint64_t offset = 0;
  // Neither zero nor the type's own default, so a test can tell a member left alone from one that
  // was read as 0.
  std::uint64_t limit = 100;
  bool operator==(const Rows&) const = default;
};

// Skips unknown keys.
struct Latest {
  std::string run_id;
  std::vector<std::string> source_ids;
  std::uint64_t limit = 100;
  std::optional<std::string> after;
  // Declared like `after`, but registered with `omit_if_absent`, so the two show both ways of
  // writing an empty optional.
  std::optional<std::string> note;
  bool operator==(const Latest&) const = default;
};

// There is no equality operator, so the tests compare this record member by member or through its
// written text.
struct Nums {
  std::int64_t i = 0;
  std::uint32_t u32 = 0;
  double f = 0;
  bool b = false;
  wem::json::SortedMap<std::int64_t> axes;
  wem::json::Value state;
};

}  // namespace rec

// The specialisations for a type must be declared before the first call that reads or writes it,
// hence their place ahead of the tests.
template <>
struct wem::json::EnumInfo<rec::Op> {
  static constexpr std::array<std::string_view, 4> names{"contains", "eq", "gt", "lt"};
};
template <>
struct wem::json::EnumInfo<rec::Dir> {
  static constexpr std::array<std::string_view, 2> names{"asc", "desc"};
};

// The constant declared here hides the one inherited from `RecordDefaults`; `Latest` and `Nums`
// leave it out.
template <>
struct wem::json::RecordInfo<rec::Filter> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  static constexpr std::string_view name = "Filter";
  static constexpr auto fields =
      std::tuple{field("path", &rec::Filter::path), field("op", &rec::Filter::op),
                 field("value", &rec::Filter::value)};
};
// Having two fields gives the wording "expected `path` or `direction`"; records with three or more
// are answered with "expected one of".
template <>
struct wem::json::RecordInfo<rec::Sort> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  static constexpr std::string_view name = "Sort";
  static constexpr auto fields =
      std::tuple{field("path", &rec::Sort::path), field("direction", &rec::Sort::direction)};
};
// `usize()` changes the type named in error texts: `limit` is a 64-bit unsigned integer here and
// in `Latest`, yet it is reported as usize here and as u64 there.
template <>
struct wem::json::RecordInfo<rec::Rows> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  static constexpr std::string_view name = "Rows";
  static constexpr auto fields = std::tuple{field("run_ids", &rec::Rows::run_ids),
                                            field("path", &rec::Rows::path),
                                            field("filters", &rec::Rows::filters).defaulted(),
                                            field("sort", &rec::Rows::sort),
                                            field("offset", &rec::Rows::offset).defaulted().usize(),
                                            field("limit", &rec::Rows::limit).defaulted().usize()};
};
// Everything after `run_id` is defaulted, so the array form may stop after its first element, as
// in ["r"].
template <>
struct wem::json::RecordInfo<rec::Latest> : RecordDefaults {
  static constexpr std::string_view name = "Latest";
  static constexpr auto fields =
      std::tuple{field("run_id", &rec::Latest::run_id),
                 field("source_ids", &rec::Latest::source_ids).defaulted(),
                 field("limit", &rec::Latest::limit).defaulted(),
                 field("after", &rec::Latest::after).defaulted(),
                 field("note", &rec::Latest::note).defaulted().omit_if_absent()};
};
// All members are defaulted so that a number case can give just the one member it is about.
template <>
struct wem::json::RecordInfo<rec::Nums> : RecordDefaults {
  static constexpr std::string_view name = "Nums";
  static constexpr auto fields = std::tuple{
      field("i", &rec::Nums::i).defaulted(),       field("u32", &rec::Nums::u32).defaulted(),
      field("f", &rec::Nums::f).defaulted(),       field("b", &rec::Nums::b).defaulted(),
      field("axes", &rec::Nums::axes).defaulted(), field("state", &rec::Nums::state).defaulted()};
};

namespace {
using namespace wem::json;
using rec::Dir;
using rec::Filter;
using rec::Latest;
using rec::Nums;
using rec::Op;
using rec::Rows;
using rec::Sort;

TEST(JsonRecord, ObjectFormFillsDefaults) {
  // The keys come in the reverse of their declared order, which the object form allows.
  auto r = from_json<Rows>(R"({"path":"p","run_ids":["a"]})");
  ASSERT_TRUE(r) << r.error().to_string_with_path();
  EXPECT_EQ(*r, (Rows{{"a"}, "p", {}, std::nullopt, 0, 100}));

  // The first filter gives `op` as a string and the second as an object with a null value; both
  // forms must read. The explicit limit of 0 must survive and not turn into the default 100.
  auto full = from_json<Rows>(
      R"({"run_ids":["a","b"],"path":"p","filters":[{"path":"x","op":"gt","value":"1"},)"
      R"({"value":"v","op":{"eq":null},"path":"y"}],"sort":{"path":"x","direction":"desc"},)"
      R"("offset":5,"limit":0})");
  ASSERT_TRUE(full) << full.error().to_string_with_path();
  EXPECT_EQ(
      *full,
      (Rows{
          {"a", "b"}, "p", {{"x", Op::gt, "1"}, {"y", Op::eq, "v"}}, Sort{"x", Dir::desc}, 5, 0}));

  // Keys are matched after unescaping.
  auto escaped = from_json<Rows>(R"({"run_ids":[],"p\u0061th":"p"})");
  ASSERT_TRUE(escaped) << escaped.error().to_string_with_path();
  EXPECT_EQ(escaped->path, "p");

  // Optional members given as null read as absent.
  auto nulls = from_json<Rows>(R"({"run_ids":[],"path":"p","sort":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->sort);
}

TEST(JsonRecord, UnknownKeysAreSkippedWhateverTheyHold) {
  // The number 1e400 is too large for a double, but a skipped number is not converted and so
  // raises no range error. A member of type double refuses the same text.
  auto r = from_json<Latest>(
      R"({"x":[1,{"y":null,"z":[1e400,"\u00e9"]}],"run_id":"r","X":{"a":{"b":[[]]}}})");
  ASSERT_TRUE(r) << r.error().to_string_with_path();
  EXPECT_EQ(*r, (Latest{"r", {}, 100, std::nullopt, std::nullopt}));

  // A skipped value must still be well-formed; a fault in it is placed at
  // its position and named by the unknown key that holds it.
  EXPECT_EQ(from_json<Latest>(R"({"x":[1,{"y":nul}],"run_id":"r"})").error().to_string_with_path(),
            "x: expected ident at line 1 column 17");
  EXPECT_EQ(from_json<Latest>(R"({"x":"\ud800","run_id":"r"})").error().message,
            "unexpected end of hex escape");
}

TEST(JsonRecord, ArrayFormReadsMembersInOrder) {
  // The nested filter and sort are in array form as well, so each level maps its elements to
  // fields by position.
  auto r = from_json<Rows>(R"([["a"],"p",[["x","lt","2"]],["x","asc"],1,2])");
  ASSERT_TRUE(r) << r.error().to_string_with_path();
  EXPECT_EQ(*r, (Rows{{"a"}, "p", {{"x", Op::lt, "2"}}, Sort{"x", Dir::asc}, 1, 2}));

  // Defaulted members may be left off the end.
  auto l = from_json<Latest>(R"(["r"])");
  ASSERT_TRUE(l) << l.error().to_string_with_path();
  EXPECT_EQ(*l, (Latest{"r", {}, 100, std::nullopt, std::nullopt}));
  // The null fills the place of `after`, and only `note` is left off the end.
  auto l4 = from_json<Latest>(R"(["r",["s"],50,null])");
  ASSERT_TRUE(l4);
  EXPECT_EQ(*l4, (Latest{"r", {"s"}, 50, std::nullopt, std::nullopt}));
}

struct DataCase {
  std::string input;
  std::string text;  // Error::to_string_with_path()
};

TEST(JsonRecord, DataErrorsNamePathAndPosition) {
  // Columns count from 1 and mostly name the last byte consumed. In {"limit":-1} that is the digit
  // at column 11. In {"limit":{}} the opening brace at column 10 is still unread, so the error
  // sits on the colon at column 9. Empty input has consumed nothing and gives column 0.
  const DataCase cases[] = {
      // Missing members: reported after the closing brace, first in declaration order.
      {"{}", "missing field `run_ids` at line 1 column 2"},
      {R"({"path":"p"})", "missing field `run_ids` at line 1 column 12"},
      {R"({"run_ids":[]} )", "missing field `path` at line 1 column 14"},
      {R"({"run_ids":[],"path":"p","filters":[{"path":"a","op":"eq"}]})",
       "filters[0]: missing field `value` at line 1 column 58"},
      // Optional but not defaulted: absent reads as empty in an object (above)...
      // Unknown keys when refused: at the key, before its value is looked at.
      {R"({"run_ids":[],"path":"p","Limit":1})",
       "Limit: unknown field `Limit`, expected one of `run_ids`, `path`, `filters`, `sort`, "
       "`offset`, `limit` at line 1 column 32"},
      {R"({"run_ids":[],"path":"p","sort":{"path":"a","dir":"asc"}})",
       "sort.dir: unknown field `dir`, expected `path` or `direction` at line 1 column 49"},
      {R"({"filters":[{"path":"a","Op":x}]})",
       "filters[0].Op: unknown field `Op`, expected one of `path`, `op`, `value` at line 1 column "
       "28"},
      // Repeated members: at the second key, whatever the values.
      {R"({"run_ids":[],"run_ids":[]})", "duplicate field `run_ids` at line 1 column 23"},
      {R"({"sort":null,"sort":null})", "duplicate field `sort` at line 1 column 19"},
      // ...and after the white space that follows the key.
      {"{\"sort\":null,\"sort\" \n :null}", "duplicate field `sort` at line 2 column 1"},
      {R"({"run_ids":[],"run_\u0069ds":[]})", "duplicate field `run_ids` at line 1 column 28"},
      {R"({"run_ids":[],"path":"p","filters":[{"op":"eq","op":"gt"}]})",
       "filters[0]: duplicate field `op` at line 1 column 51"},
      // Wrong types: scalars are consumed before the error, containers are not.
      {R"({"limit":null})", "limit: invalid type: null, expected usize at line 1 column 13"},
      {R"({"limit":-1})", "limit: invalid value: integer `-1`, expected usize at line 1 column 11"},
      {R"({"offset":10.0})",
       "offset: invalid type: floating point `10.0`, expected usize at line 1 column 14"},
      {R"({"limit":1e2})",
       "limit: invalid type: floating point `100.0`, expected usize at line 1 column 12"},
      {R"({"limit":1e20})",
       "limit: invalid type: floating point `1e20`, expected usize at line 1 column 13"},
      {R"({"limit":18446744073709551616})",
       "limit: invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 "
       "column 29"},
      {R"({"limit":"5"})", "limit: invalid type: string \"5\", expected usize at line 1 column 12"},
      {R"({"limit":true})",
       "limit: invalid type: boolean `true`, expected usize at line 1 column 13"},
      {R"({"limit": [1]})", "limit: invalid type: sequence, expected usize at line 1 column 10"},
      {R"({"limit":{}})", "limit: invalid type: map, expected usize at line 1 column 9"},
      {R"({"limit":1e400})", "limit: number out of range at line 1 column 14"},
      {R"({"run_ids":"x"})",
       "run_ids: invalid type: string \"x\", expected a sequence at line 1 column 14"},
      {R"({"run_ids":["a",1]})",
       "run_ids[1]: invalid type: integer `1`, expected a string at line 1 column 17"},
      {R"({"path":["a\"b"]})",
       "path: invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"path":"a\"\n"})", "missing field `run_ids` at line 1 column 16"},
      {R"({"run_ids":{"a":1}})",
       "run_ids: invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"sort":"asc"})",
       "sort: invalid type: string \"asc\", expected struct Sort at line 1 column 13"},
      {R"({"run_ids":[],"path":"p","filters":[{"path":"a","op":"eq","value":3}]})",
       "filters[0].value: invalid type: integer `3`, expected a string at line 1 column 67"},
      // Enumerations.
      {R"({"filters":[{"op":"EQ"}]})",
       "filters[0].op: unknown variant `EQ`, expected one of `contains`, `eq`, `gt`, `lt` at line "
       "1 column 22"},
      {R"({"sort":{"direction":"up"}})",
       "sort.direction: unknown variant `up`, expected `asc` or `desc` at line 1 column 25"},
      {R"({"filters":[{"op":{"eq":1}}]})",
       "filters[0].op: invalid type: integer `1`, expected unit at line 1 column 25"},
      {R"({"filters":[{"op":{"ne":null}}]})",
       "filters[0].op: unknown variant `ne`, expected one of `contains`, `eq`, `gt`, `lt` at line "
       "1 column 23"},
      {R"({"filters":[{"op":{"eq":null,"gt":null}}]})",
       "filters[0].op: expected value at line 1 column 28"},
      {R"({"filters":[{"op":{}}]})", "filters[0].op: expected value at line 1 column 20"},
      {R"({"filters":[{"op":{5:null}}]})",
       "filters[0].op: invalid type: integer `5`, expected variant identifier at line 1 column 20"},
      {R"({"filters":[{"op":5}]})", "filters[0].op: expected value at line 1 column 19"},
      {R"({"filters":[{"op":null}]})", "filters[0].op: expected value at line 1 column 19"},
      // The document itself.
      {"5", "invalid type: integer `5`, expected struct Rows at line 1 column 1"},
      {" null", "invalid type: null, expected struct Rows at line 1 column 5"},
      {R"("rows")", "invalid type: string \"rows\", expected struct Rows at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"run_ids":[],"path":"p"} x)", "trailing characters at line 1 column 27"},
      // Array form: too short (position of the first member that needs a value,
      // after the closing bracket), too long, element paths.
      {"[]", "invalid length 0, expected struct Rows with 6 elements at line 1 column 2"},
      {R"([[], "p" ])",
       "invalid length 3, expected struct Rows with 6 elements at line 1 column 10"},
      {R"([[],"p",[],null,0,1,2])", "trailing characters at line 1 column 21"},
      {R"([[],"p",[],null,0,1,])", "trailing comma at line 1 column 21"},
      {R"([[],5])", "[1]: invalid type: integer `5`, expected a string at line 1 column 5"},
      {R"([[],"p",[["a","eq"]]])",
       "[2][0]: invalid length 2, expected struct Filter with 3 elements at line 1 column 19"},
      {R"([[],"p",[],["a","asc","x"]])", "[3]: trailing characters at line 1 column 23"},
      // Several lines.
      {"{\n  \"run_ids\": [],\n  \"path\": \"p\",\n  \"limit\": -1\n}",
       "limit: invalid value: integer `-1`, expected usize at line 4 column 13"},
      {"{\n  \"run_ids\": []\n}\n", "missing field `path` at line 3 column 1"},
  };
  // The table is one loop over `Rows`, so a new case needs only its input and full text. The trace
  // adds the input to a failure, which would otherwise not tell which case it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = from_json<Rows>(c.input);
    // An error exists only on failure, so this has to stop the test before `error()` is called. A
    // wrong text below merely gets recorded, and the later cases still run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string_with_path(), c.text);
  }
}

TEST(JsonRecord, ErrorCategories) {
  // The text is well-formed JSON; only the record's demands are unmet, which makes it a data
  // error.
  EXPECT_EQ(from_json<Rows>("{}").error().category, Category::data);
  EXPECT_EQ(from_json<Rows>(R"({"limit":"x"})").error().category, Category::data);
  // `run_ids` and `path` are missing here too, but missing members are looked for at the closing
  // brace, and the stray comma is met before that.
  EXPECT_EQ(from_json<Rows>(R"({"limit":1,})").error().category, Category::syntax);
  // The value of `limit` is good and the text simply ends before the brace, so the category tells
  // a cut-off document from a malformed one.
  EXPECT_EQ(from_json<Rows>(R"({"limit":1)").error().category, Category::eof);
}

TEST(JsonRecord, OptionalMembersMustBeGivenInTheArrayForm) {
  // `after` is defaulted; an optional member that is not cannot be left off.
  EXPECT_EQ(from_json<Rows>(R"([["a"],"p",[]])").error().to_string(),
            "invalid length 3, expected struct Rows with 6 elements at line 1 column 14");
  // An explicit null satisfies `sort`, after which `offset` and `limit` may be left off and take
  // their defaults.
  auto r = from_json<Rows>(R"([["a"],"p",[],null])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->limit, 100u);
}

TEST(JsonRecord, TrailingTextAfterTheRecord) {
  // White space of all four JSON kinds may follow the record without counting as trailing text.
  EXPECT_TRUE(from_json<Latest>("{\"run_id\":\"r\"}\n \t\r"));
  // The rest is not even complete JSON, so this also shows that ignored text is not parsed.
  auto ignored = from_json<Latest>(R"({"run_id":"r"}{"x")", Trailing::ignore);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->run_id, "r");
  // Without the second argument, trailing text is refused. The record takes 14 bytes, so the error
  // is at column 15, on the x.
  EXPECT_EQ(from_json<Latest>(R"({"run_id":"r"}x)").error().to_string(),
            "trailing characters at line 1 column 15");
}

struct NumCase {
  const char* input;
  const char* outcome;  // "ok" or the error text with path
};

TEST(JsonRecord, NumbersMustFitTheirMember) {
  // The two sides of the signed range fail differently. 9223372036854775808 still fits an unsigned
  // 64-bit integer, so it is an integer of invalid value; -9223372036854775809 fits no 64-bit type
  // and is reported as floating point. For doubles, 1e400 is out of range, while 1e-400 is too
  // small to represent and still accepted.
  const NumCase cases[] = {
      {R"({"i":-9223372036854775808})", "ok"},
      {R"({"i":9223372036854775807})", "ok"},
      {R"({"i":9223372036854775808})",
       "i: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {R"({"i":-9223372036854775809})",
       "i: invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 25"},
      {R"({"i":5.0})", "i: invalid type: floating point `5.0`, expected i64 at line 1 column 8"},
      {R"({"i":"5"})", "i: invalid type: string \"5\", expected i64 at line 1 column 8"},
      {R"({"u32":4294967295})", "ok"},
      {R"({"u32":-0})", "ok"},  // -0 is the integer 0
      {R"({"u32":4294967296})",
       "u32: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u32":-1})", "u32: invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"f":1})", "ok"},
      {R"({"f":-2.5e-3})", "ok"},
      {R"({"f":1e-400})", "ok"},
      {R"({"f":1e400})", "f: number out of range at line 1 column 10"},
      {R"({"f":"1"})", "f: invalid type: string \"1\", expected f64 at line 1 column 8"},
      {R"({"b":1})", "b: invalid type: integer `1`, expected a boolean at line 1 column 6"},
      {R"({"b":null})", "b: invalid type: null, expected a boolean at line 1 column 9"},
      {R"({"axes":{"step":1,"epoch":2.5}})",
       "axes.epoch: invalid type: floating point `2.5`, expected i64 at line 1 column 29"},
      {R"({"axes":[]})", "axes: invalid type: sequence, expected a map at line 1 column 8"},
      {R"({"axes":{"a":1,}})", "axes: trailing comma at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = from_json<Nums>(c.input);
    // The conditional reads the error only when there is one, so passing and failing cases can
    // share the table.
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string_with_path(), c.outcome);
  }
  // A default covers an absent member, not a null one.
  EXPECT_EQ(from_json<Latest>(R"({"run_id":"r","limit":null})").error().to_string_with_path(),
            "limit: invalid type: null, expected u64 at line 1 column 26");

  // The key "step" occurs twice inside `axes`. A map accepts that, whereas a repeated record
  // member is refused as a duplicate field.
  auto r = from_json<Nums>(
      R"({"i":-5,"u32":7,"f":2,"b":true,"axes":{"step":1,"epoch":2,"step":3},"state":{"x":1.50}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->i, -5);
  EXPECT_EQ(r->u32, 7u);
  EXPECT_EQ(r->f, 2.0);
  // A double member keeps the sign of -0.
  auto z = from_json<Nums>(R"({"f":-0})");
  ASSERT_TRUE(z);
  // The sign bit has to be tested, because -0.0 and 0.0 compare equal.
  EXPECT_TRUE(std::signbit(z->f));
  EXPECT_TRUE(r->b);
  // A map keeps unique keys in byte order, the later value winning.
  ASSERT_EQ(r->axes.size(), 2u);
  // The size was asserted first, so indexing the first two members stays in bounds.
  EXPECT_EQ(r->axes.members()[0].key, "epoch");
  EXPECT_EQ(r->axes.members()[1].key, "step");
  EXPECT_EQ(*r->axes.find("step"), 3);
  // The double read from 2 is written as 2.0, to remain a floating-point number. The free value
  // keeps its digits, so 1.50 does not become 1.5.
  EXPECT_EQ(to_json(*r),
            R"({"i":-5,"u32":7,"f":2.0,"b":true,"axes":{"epoch":2,"step":3},"state":{"x":1.50}})");
}

// nest(2, "x") gives [[x]]. With empty inner text the innermost array is empty but still counts as
// a level.
std::string nest(std::size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonRecord, DepthCountsEveryEnclosingContainer) {
  // The record's own object is level 1.
  EXPECT_TRUE(from_json<Nums>(R"({"state":)" + nest(126, "") + "}"));
  // The record and 127 arrays make 128 levels, one more than is accepted; with 126 arrays the
  // total of 127 passes.
  auto deep = from_json<Nums>(R"({"state":)" + nest(127, "") + "}");
  ASSERT_FALSE(deep);
  // The text before the arrays is 9 bytes long, so the 127th opening bracket, the one refused, is
  // at column 9 + 127 = 136.
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 136");

  // Skipped values count as well.
  EXPECT_TRUE(from_json<Latest>(R"({"run_id":"r","x":)" + nest(126, "") + "}"));
  EXPECT_EQ(from_json<Latest>(R"({"run_id":"r","x":)" + nest(127, "") + "}").error().message,
            "recursion limit exceeded");

  // So do lists, maps, records in either form and an enumeration's object
  // form: each is entered below `outer` arrays opened by hand.
  const auto at_depth = [](std::size_t outer, std::string_view inner, auto read) {
    // The outer arrays are never closed. That does no harm, because the codec is called directly
    // and reads just the inner value, with no check of what follows.
    const std::string text = std::string(outer, '[') + std::string(inner);
    Reader r(text);
    for (std::size_t i = 0; i < outer; ++i) {
      // A failure while opening the outer arrays gets a text of its own, so it cannot be mistaken
      // for the refusal that the test expects from the codec.
      if (r.peek_nonws() != '[' || !r.enter()) return std::string("setup failed");
    }
    if (read(r)) return std::string("ok");
    return r.take_error().to_string();
  };
  const auto read_op = [](Reader& r) {
    // The start value differs from the expected `eq`, so success proves that the value was stored
    // and not merely that the read returned true.
    Op op = Op::contains;
    return Codec<Op>::read(r, op) && op == Op::eq;
  };
  const auto read_list = [](Reader& r) {
    std::vector<std::string> v;
    return Codec<std::vector<std::string>>::read(r, v);
  };
  const auto read_map = [](Reader& r) {
    SortedMap<std::int64_t> m;
    return Codec<SortedMap<std::int64_t>>::read(r, m);
  };
  const auto read_record = [](Reader& r) {
    Latest l;
    // Comparing the ID shows that the record was filled, in the object form and in the array form
    // alike.
    return Codec<Latest>::read(r, l) && l.run_id == "r";
  };
  // The 127 outer brackets take columns 1 to 127, so the container that goes too deep opens at
  // column 128, whatever its kind.
  const std::string refused = "recursion limit exceeded at line 1 column 128";
  EXPECT_EQ(at_depth(126, R"({"eq":null})", read_op), "ok");
  EXPECT_EQ(at_depth(127, R"({"eq":null})", read_op), refused);
  // The string form of an enumeration opens no container, so it still reads at the depth where its
  // object form is refused.
  EXPECT_EQ(at_depth(127, R"("eq")", read_op), "ok");
  EXPECT_EQ(at_depth(126, R"(["a"])", read_list), "ok");
  EXPECT_EQ(at_depth(127, R"(["a"])", read_list), refused);
  EXPECT_EQ(at_depth(126, R"({"a":1})", read_map), "ok");
  EXPECT_EQ(at_depth(127, R"({"a":1})", read_map), refused);
  EXPECT_EQ(at_depth(126, R"({"run_id":"r"})", read_record), "ok");
  EXPECT_EQ(at_depth(127, R"({"run_id":"r"})", read_record), refused);
  EXPECT_EQ(at_depth(126, R"(["r"])", read_record), "ok");
  EXPECT_EQ(at_depth(127, R"(["r"])", read_record), refused);
}

TEST(JsonRecord, CompactFormInDeclarationOrder) {
  // The quote and the line break need escapes in the output, so the round trip below also covers
  // escaping in both directions.
  Rows r{{"a"}, "p\"", {{"x", Op::contains, "v\n"}}, std::nullopt, 0, 100};
  const std::string text = to_json(r);
  EXPECT_EQ(
      text,
      R"({"run_ids":["a"],"path":"p\"","filters":[{"path":"x","op":"contains","value":"v\n"}],)"
      R"("sort":null,"offset":0,"limit":100})");
  auto back = from_json<Rows>(text);
  ASSERT_TRUE(back) << back.error().to_string_with_path();
  EXPECT_EQ(*back, r);

  // omit_if_absent leaves an empty optional out; plain optionals are null.
  EXPECT_EQ(to_json(Latest{"r", {}, 1, std::nullopt, std::nullopt}),
            R"({"run_id":"r","source_ids":[],"limit":1,"after":null})");
  // With both optionals set, `note` returns at its declared place after `after`.
  EXPECT_EQ(to_json(Latest{"r", {}, 1, "a", "n"}),
            R"({"run_id":"r","source_ids":[],"limit":1,"after":"a","note":"n"})");
}

TEST(JsonRecord, FreeValueFormSortsEveryObject) {
  Rows r{{"a"}, "p", {{"x", Op::eq, "v"}}, Sort{"x", Dir::desc}, 0, 100};
  // Keys are sorted at each level, so `op` precedes `path` inside the filter, while the compact
  // form keeps `path` first. Elements of arrays stay in their order.
  EXPECT_EQ(to_string(to_value(r)),
            R"({"filters":[{"op":"eq","path":"x","value":"v"}],"limit":100,"offset":0,)"
            R"("path":"p","run_ids":["a"],"sort":{"direction":"desc","path":"x"}})");
  // The omission rule holds in this form as well: the empty `after` is null, and `note` has no key
  // at all.
  EXPECT_EQ(to_string(to_value(Latest{"r", {}, 1, std::nullopt, std::nullopt})),
            R"({"after":null,"limit":1,"run_id":"r","source_ids":[]})");
}

}  // namespace
