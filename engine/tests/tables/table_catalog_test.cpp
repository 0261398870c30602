// The table catalog: which collections of the latest states become tables,
// their columns and kinds, their Sources, and the limits that cut the list.
#include <gtest/gtest.h>

#include <string>

#include "table_read_fixture.hpp"
#include "tables/table_cells.hpp"

namespace {
using namespace wem;
using wem::testing::error_text;
using wem::testing::TableReadTest;

// Stores small JSON states through the fixture, reads the catalog over the selected sources and
// compares either the exact JSON answer or the compact text of shape(). The store and the
// selection live as long as one test. A later store() for the same source therefore becomes the
// state the catalog sees, and several cases can run one after another in a single test. The last
// two tests need no store: they call table_source() and preview() directly on values built in
// place.
class TableCatalogTest : public TableReadTest {
 protected:
  // One line per table: "path (name) kinds: column=kinds ... @ sources:rows",
  // then "truncated" when the list was cut.
  std::string shape() {
    // A refused read comes back as its error text, so the caller's comparison shows the reason and
    // the empty result is never dereferenced.
    auto r = catalog();
    if (!r) return r.error().to_string();
    std::string out;
    for (const TableDefinition& t : r->tables) {
      out += t.path + " (" + t.name + ") " + json::to_json(t.collection_kinds) + ":";
      for (const TableColumn& c : t.columns) out += " " + c.path + "=" + json::to_json(c.kinds);
      out += " @";
      for (const TableSource& s : t.sources)
        out += " " + s.source_id + ":" + std::to_string(s.row_count);
      out += "\n";
    }
    // The extra last line makes every full comparison of shape() also assert that the list was not
    // cut.
    if (r->truncated) out += "truncated\n";
    return out;
  }
};

TEST_F(TableCatalogTest, AnswersTablesWithColumnsKindsAndSources) {
  // The root has two items, a number and an array, so its $value column carries both kinds and its
  // row count is 2. The array under b becomes a second table, whose $key is still a string because
  // the indexes are given as text.
  store("r1", "a", R"({"a":1,"b":[1,2]})");
  EXPECT_EQ(
      answer(catalog()),
      R"({"tables":[{"collection_kinds":["object"],"columns":[{"kinds":["string"],"name":"Key",)"
      R"("path":"$key"},{"kinds":["number","array"],"name":"Value","path":"$value"}],)"
      R"("name":"Root","path":"","sources":[{"label":"trainer","node_id":null,)"
      R"("observed_at_ns":1000,"rank":null,"role":"trainer","row_count":2,"run_id":"r1",)"
      R"("snapshot_id":"1","source_id":"a"}]},{"collection_kinds":["array"],"columns":[)"
      R"({"kinds":["string"],"name":"Key","path":"$key"},{"kinds":["number"],"name":"Value",)"
      R"("path":"$value"}],"name":"b","path":"/b","sources":[{"label":"trainer",)"
      R"("node_id":null,"observed_at_ns":1000,"rank":null,"role":"trainer","row_count":2,)"
      R"("run_id":"r1","snapshot_id":"1","source_id":"a"}]}],"truncated":false})");
}

// When a collection's items are objects, the columns are the fields of those items instead of
// $value. In the first case g0 and g1 both hold a scalar util, so they count as records and get no
// table of their own. In the second, x has just a and y just b; with no scalar in common, both are
// listed, and so is the array below y.
TEST_F(TableCatalogTest, DiscoversCollectionsButNotTheRecordsOfRecordMaps) {
  // Gives r100 to r131, 32 records with a shared scalar id and an array two levels down. The 33
  // case adds r999 to the same text, so the record count is what separates the two cases.
  const std::string small_nested = [] {
    std::string records;
    for (int i = 0; i < 32; ++i)
      records += (i ? "," : "") + std::string(R"("r)") + std::to_string(100 + i) +
                 R"(":{"id":1,"f":{"deep":[1]}})";
    return records;
  }();
  const struct Case {
    const char* name;
    std::string state;
    // Null where the listing would be too long to spell out; the loop then checks just whether the
    // records were listed.
    const char* shape;
  } cases[] = {
      {"a record map", R"({"gpus":{"g0":{"util":1,"mem":2},"g1":{"util":3}}})",
       " (Root) [\"object\"]: $key=[\"string\"] /g0=[\"object\"] /g1=[\"object\"] @ a:1\n"
       "/gpus (gpus) [\"object\"]: $key=[\"string\"] /mem=[\"missing\",\"number\"] "
       "/util=[\"number\"] @ a:2\n"},
      {"no shared scalar field", R"({"cfg":{"x":{"a":1},"y":{"b":[2]}}})",
       " (Root) [\"object\"]: $key=[\"string\"] /x=[\"object\"] /y=[\"object\"] @ a:1\n"
       "/cfg (cfg) [\"object\"]: $key=[\"string\"] /a=[\"missing\",\"number\"] "
       "/b=[\"missing\",\"array\"] @ a:2\n"
       "/cfg/x (cfg/x) [\"object\"]: $key=[\"string\"] $value=[\"number\"] @ a:1\n"
       "/cfg/y (cfg/y) [\"object\"]: $key=[\"string\"] $value=[\"array\"] @ a:1\n"
       "/cfg/y/b (cfg/y/b) [\"array\"]: $key=[\"string\"] $value=[\"number\"] @ a:1\n"},
      {"arrays of objects", R"({"steps":[{"x":1,"h":[1]},{"x":"s"}]})",
       " (Root) [\"object\"]: $key=[\"string\"] $value=[\"array\"] @ a:1\n"
       "/steps (steps) [\"array\"]: $key=[\"string\"] /h=[\"missing\",\"array\"] "
       "/x=[\"number\",\"string\"] @ a:2\n"},
      {"32 records, one nested deeper", "{\"m\":{" + small_nested + "}}", nullptr},
      {"33 records, one nested deeper",
       "{\"m\":{" + small_nested + R"(,"r999":{"id":2,"f":{"deep":[1]}}}})", nullptr},
  };
  for (const Case& c : cases) {
    // Each round stores under the same run and source, so the catalog sees this case's state and
    // not the one before it.
    store("r1", "a", c.state);
    const std::string got = shape();
    if (c.shape) {
      EXPECT_EQ(got, c.shape) << c.name;
    } else {
      // Only a map of at most 32 records gets the deeper look.
      const bool mapped = got.find("/m/r100 ") == std::string::npos;
      // The blank after /m/r100 in the search text matches the start of that record's own line and
      // not a deeper path such as /m/r100/f. Not finding it means that the records were folded
      // into /m, which is expected with 33 records and not with 32.
      EXPECT_EQ(mapped, std::string(c.name).starts_with("33")) << c.name << "\n" << got;
    }
  }
}

TEST_F(TableCatalogTest, MergesTablesOverSourcesAndListsOnlyTheHolders) {
  // In a the root's items are arrays and give $value; in b the single item is an object and gives
  // /k. Each column lacks a value in the other source, hence "missing" in both. The empty only_a
  // has no item to take a value kind from, so $key is its one column.
  store("r1", "a", R"({"t":[1],"only_a":[]})");
  store("r1", "b", R"({"t":{"k":"v"}})");
  select("r1", "c");  // nothing stored: left out, not refused
  EXPECT_EQ(shape(),
            " (Root) [\"object\"]: $key=[\"string\"] $value=[\"missing\",\"array\"] "
            "/k=[\"missing\",\"string\"] @ a:2 b:1\n"
            "/only_a (only_a) [\"array\"]: $key=[\"string\"] @ a:0\n"
            "/t (t) [\"array\",\"object\"]: $key=[\"string\"] $value=[\"number\",\"string\"] "
            "@ a:1 b:1\n");
}

TEST_F(TableCatalogTest, DiscoveryLimitsTruncateInsteadOfFailing) {
  sources_.clear();
  // An empty selection is a valid request with an empty answer, not an error.
  EXPECT_EQ(answer(catalog()), R"({"tables":[],"truncated":false})");

  // 257 collections: the root and 255 more are listed.
  std::string many;
  // Four-digit numbers keep the text order of the names equal to their numeric order, which the
  // check of the last listed path relies on.
  for (int i = 0; i < 256; ++i)
    many += (i ? "," : "") + std::string(R"("t)") + std::to_string(1000 + i) + R"(":[])";
  store("r1", "a", "{" + many + "}");
  auto tables = catalog();
  ASSERT_TRUE(tables) << error_text(tables);
  EXPECT_EQ(tables->tables.size(), 256u);
  EXPECT_TRUE(tables->truncated);
  // The root and t1000 to t1254 make 256 tables, so t1255 is the one left out.
  EXPECT_EQ(tables->tables.back().path, "/t1254");

  // 130 member names: 128 columns, "$key" included.
  std::string wide;
  for (int i = 0; i < 130; ++i)
    wide += (i ? "," : "") + std::string(R"("m)") + std::to_string(100 + i) + R"(":1)";
  store("r1", "a", R"({"w":[{)" + wide + "}]}");
  auto columns = catalog();
  ASSERT_TRUE(columns) << error_text(columns);
  // The last table is /w, as the root comes before it. Its 128 columns are $key and 127 of the 130
  // members.
  EXPECT_EQ(columns->tables.back().columns.size(), 128u);
  EXPECT_TRUE(columns->truncated);

  // Past 50000 nodes the walk stops where it is.
  std::string big = R"({"a":[)";
  for (int i = 0; i < 60000; ++i) big += i ? ",1" : "1";
  // b stands behind the 60000 elements of a, so the node limit is used up before the walk gets to
  // it.
  store("r1", "a", big + R"(],"b":[1]})");
  auto nodes = catalog();
  ASSERT_TRUE(nodes) << error_text(nodes);
  EXPECT_TRUE(nodes->truncated);
  EXPECT_EQ(nodes->tables.size(), 2u);  // the root and /a; /b is never reached
}

TEST_F(TableCatalogTest, StopsOnceCancelled) {
  store("r1", "a", R"({"t":[1]})");
  control_.emplace();
  // The hook runs when the store gets its connection back, so the cancel arrives while the catalog
  // read is under way and has to be noticed by a later check. The control must exist before the
  // hook can fire, because the hook dereferences it.
  store_->set_connection_returned_hook([this] { control_->cancel(); });
  EXPECT_EQ(error_text(catalog()), "invalid input: table read cancelled");
}

// A string in labels.name is the whole label. Without one, the label joins role, rank and node id
// and leaves out those that are not set.
TEST(TableSourceTest, LabelsFromTheDescriptorOrTheSource) {
  StoredSnapshot snapshot;
  snapshot.id = 7;
  snapshot.run_id = "r";
  snapshot.source_id = "s";
  snapshot.snapshot.observed_at_ns = 5;
  Source source = wem::testing::trainer_source("s", "r");
  source.role = "worker";
  // Captures by reference, so each call sees the source as the lines before it left it.
  const auto label = [&] { return tables::table_source(snapshot, std::span(&source, 1), 3).label; };
  EXPECT_EQ(label(), "worker");
  source.rank = 3;
  source.node_id = "alpha";
  EXPECT_EQ(label(), "worker \u00b7 rank 3 \u00b7 alpha");
  // The descriptor's rank 4 wins over the source's 3, its null node_id falls back to alpha, and
  // the name 1 is ignored because it is not a string.
  source.descriptor = json::parse(R"({"rank":4,"node_id":null,"labels":{"name":1}})").value();
  const TableSource described = tables::table_source(snapshot, std::span(&source, 1), 3);
  EXPECT_EQ(described.label, "worker \u00b7 rank 4 \u00b7 alpha");
  EXPECT_EQ(described.rank, 4);
  // This replaces the whole descriptor, so rank 4 is gone and the answer below shows the source's
  // own rank 3 again.
  source.descriptor = json::parse(R"({"labels":{"name":"gpu 0"}})").value();
  EXPECT_EQ(label(), "gpu 0");
  EXPECT_EQ(json::to_json(tables::table_source(snapshot, std::span(&source, 1), 3)),
            R"({"run_id":"r","source_id":"s","label":"gpu 0","role":"worker","rank":3,)"
            R"("node_id":"alpha","snapshot_id":"7","observed_at_ns":5,"row_count":3})");
}

TEST(TablePreviewTest, ShowsKindsAndCutsLongTextsOnCharacters) {
  const json::Value value =
      json::parse(R"({"n":1.50,"a":[1,2,3],"o":{},"z":null,"t":true})").value();
  // Picks the cell as a row with key k would, which is why $key shows k while the other paths read
  // from the value.
  const auto shown = [&](const char* path) {
    return json::to_json(tables::preview(tables::FieldPath(path).cell("k", value)));
  };
  // A number keeps the text it was written with, so 1.50 does not become 1.5.
  EXPECT_EQ(shown("/n"), R"({"kind":"number","text":"1.50","truncated":false})");
  EXPECT_EQ(shown("/a"), R"({"kind":"array","text":"[3 items]","truncated":true})");
  // A container's text is a count and not its content, so it is marked truncated even when it is
  // empty.
  EXPECT_EQ(shown("/o"), R"({"kind":"object","text":"{0 fields}","truncated":true})");
  EXPECT_EQ(shown("/z"), R"({"kind":"null","text":"null","truncated":false})");
  EXPECT_EQ(shown("/t"), R"({"kind":"boolean","text":"true","truncated":false})");
  EXPECT_EQ(shown("/x"), R"({"kind":"missing","text":"","truncated":false})");
  EXPECT_EQ(shown("$key"), R"({"kind":"string","text":"k","truncated":false})");

  // 1 + 999 two-byte characters: byte 1024 falls inside one, which is left out.
  const json::Value text(std::string("x") + [] {
    std::string s;
    for (int i = 0; i < 999; ++i) s += "é";
    return s;
  }());
  const TableCell cut = tables::preview(tables::Cell::of_value(text));
  EXPECT_TRUE(cut.truncated);
  // One byte for x and 511 two-byte characters make 1023. The next character would end at 1025,
  // past the limit of 1024, so it is dropped whole.
  EXPECT_EQ(cut.text.size(), 1023u);
  EXPECT_EQ(cut.text, std::string(text.as_string(), 0, 1023));
  // Exactly 1024 bytes still fit, so the limit is inclusive.
  const json::Value exact(std::string(1024, 'y'));
  EXPECT_FALSE(tables::preview(tables::Cell::of_value(exact)).truncated);
}

}  // namespace
