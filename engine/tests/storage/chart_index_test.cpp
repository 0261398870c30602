/*
 * Exercises the chart index against a real SQLite file, from the walk that finds numbers in a
 * snapshot's state to the tables that hold them. A fixture opens a database with the snapshot
 * tables; tests store a row first and then index it, because indexing needs the stored row.
 * Indexing goes through a one-shot insert or through a batch, whose remaining rows and run totals
 * reach the tables with a finish before the commit. Other tests damage or withhold the index and
 * let opening it again rebuild or fill it from the stored snapshots. The last group checks the
 * facts kept for a line of numbers and words against a second computation that works from the end
 * of the list.
 */
#include "storage/chart_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>

namespace {
using namespace wem;
namespace ci = wem::chart_index;

// The snapshot tables the index lives next to, as the snapshot store declares them.
constexpr const char* snapshot_schema =
    "CREATE TABLE IF NOT EXISTS snapshots(id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "run_id TEXT NOT NULL, source_id TEXT NOT NULL, source_session_id TEXT NOT NULL, "
    "sequence INTEGER NOT NULL CHECK(sequence >= 0), observed_at_ns INTEGER NOT NULL, "
    "ingested_at_ns INTEGER NOT NULL, snapshot_json TEXT NOT NULL, "
    "UNIQUE(source_id, source_session_id, sequence));"
    "CREATE INDEX IF NOT EXISTS snapshot_run_history ON snapshots(run_id, id DESC);"
    "CREATE INDEX IF NOT EXISTS snapshot_source_latest ON snapshots(run_id, source_id, id DESC);"
    "CREATE INDEX IF NOT EXISTS snapshot_observation ON snapshots(run_id, observed_at_ns, id);"
    "CREATE INDEX IF NOT EXISTS snapshot_projection_order "
    "ON snapshots(run_id, source_id, observed_at_ns, id);"
    "CREATE TABLE IF NOT EXISTS snapshot_heads(run_id TEXT NOT NULL, source_id TEXT NOT NULL, "
    "snapshot_id INTEGER NOT NULL REFERENCES snapshots(id), PRIMARY KEY(run_id, source_id));"
    "CREATE TABLE IF NOT EXISTS snapshot_cursors(source_id TEXT NOT NULL, "
    "source_session_id TEXT NOT NULL, next_sequence INTEGER NOT NULL, "
    "updated_at_ns INTEGER NOT NULL, PRIMARY KEY(source_id, source_session_id));"
    "CREATE TABLE IF NOT EXISTS snapshot_gaps(id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "source_id TEXT NOT NULL, source_session_id TEXT NOT NULL, "
    "expected_sequence INTEGER NOT NULL, oldest_sequence INTEGER NOT NULL, "
    "observed_at_ns INTEGER NOT NULL);";

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  // The failure is not fatal: a text that does not parse marks the test as failed and the helper
  // goes on with a default value, so the error is read only when there is one.
  EXPECT_TRUE(v) << v.error().to_string();
  return v ? std::move(*v) : json::Value();
}

// Leaves the snapshot's own sequence at its default, since the fixture numbers the table rows with
// a counter of its own. Tests that care about order or span pass the time; the others share 100.
StateSnapshot snap(json::Value state, std::int64_t observed_at_ns = 100,
                   std::vector<json::MapMember<std::int64_t>> axes = {}) {
  StateSnapshot s;
  s.source_session_id = "session";
  s.observed_at_ns = observed_at_ns;
  s.axes = json::SortedMap<std::int64_t>::from_members(std::move(axes));
  s.state = std::move(state);
  return s;
}

std::string key(const char* prefix, int i) {
  char buf[32];
  // Three digits with leading zeros make byte order equal numeric order up to 999. The cap tests
  // rely on this: they name the first path or axis that falls beyond a limit by its index.
  std::snprintf(buf, sizeof buf, "%s%03d", prefix, i);
  return buf;
}

// {"m000": 0, "m001": 1, ...}, or the same names holding nulls.
json::Value members(int count, bool numbers = true) {
  json::Object o;
  for (int m = 0; m < count; ++m)
    o.insert_or_assign(key("m", m), numbers ? json::Value(m) : json::Value());
  return o;
}

// {"o000": members(...), ...}: walked in the byte order of the names.
json::Value grid(int objects, int count, bool numbers = true) {
  // The number of leaves is objects times count, and the walk meets one node more per object plus
  // the root: grid(17, 250) holds 4250 leaves under 17 objects.
  json::Object root;
  for (int o = 0; o < objects; ++o) root.insert_or_assign(key("o", o), members(count, numbers));
  return root;
}

// The key goes in raw. Escaping for a path is left to the walk, which is what the tests with
// tildes and very long names measure.
json::Value object_of(std::string k, json::Value v) {
  json::Object o;
  o.insert_or_assign(std::move(k), std::move(v));
  return o;
}

// Gives each test its own database holding the snapshot tables but no index yet. Creating the
// index is a separate call, so that tests can first store rows for the backfill to find.
class ChartIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("wem-chart-index-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run under the same name may have left; old rows would shift the ids
    // and counts the tests compare literally.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto c = sqlite::Connection::open((dir_ / "snapshots.db").string(),
                                      {{{"journal_mode", "WAL"}, {"temp_store", "MEMORY"}}});
    ASSERT_TRUE(c) << c.error().to_string();
    db_ = std::move(*c);
    ASSERT_TRUE(db_->exec(snapshot_schema));
  }
  void TearDown() override {
    // The connection closes before its directory is deleted, so that SQLite is done with the
    // database and its WAL files by then.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // May be called again in the same test: a second call stands for reopening the database, which
  // keeps, rebuilds or resumes the index. Tests that expect the opening to fail call the index
  // function directly instead.
  void initialize() {
    auto r = ci::initialize(*db_);
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // Stores a snapshot row without indexing it; returns its id.
  std::int64_t store_text(const std::string& run, const std::string& source,
                          std::int64_t observed_at_ns, const std::string& text) {
    // Takes the snapshot as raw text so that a test can store something that is not JSON. The
    // session is fixed, so the counter alone keeps rows of one source apart under the UNIQUE
    // constraint on source, session and sequence.
    auto s = db_->prepare(
        "INSERT INTO snapshots(run_id,source_id,source_session_id,sequence,observed_at_ns,"
        "ingested_at_ns,snapshot_json) VALUES (?,?,'session',?,?,0,?)");
    EXPECT_TRUE(s);
    auto r = s->bind(1, run)
                 .bind(2, source)
                 .bind(3, sequence_++)
                 .bind(4, observed_at_ns)
                 .bind(5, text)
                 .run();
    EXPECT_TRUE(r) << r.error().to_string();
    return db_->last_insert_rowid();
  }
  std::int64_t store(const std::string& run, const std::string& source, const StateSnapshot& s) {
    return store_text(run, source, s.observed_at_ns, s.serialize());
  }

  // Stores and indexes one snapshot in its own transaction, as ingestion does.
  std::int64_t ingest(const std::string& run, const std::string& source, const StateSnapshot& s) {
    // The row is stored before it is indexed, as the index refers to the id the insert produced.
    // Without a batch argument the index call also brings the run's totals and the last id up to
    // date, so nothing is left to finish before the commit.
    auto t = sqlite::Transaction::begin(*db_);
    EXPECT_TRUE(t);
    std::int64_t id = store(run, source, s);
    auto r = ci::insert(*db_, id, run, source, s);
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(t->commit());
    return id;
  }

  // Every row of `sql`, its columns as text joined by "|".
  std::vector<std::string> rows(const std::string& sql, int columns) {
    std::vector<std::string> out;
    auto s = db_->prepare(sql);
    EXPECT_TRUE(s) << s.error().to_string();
    if (!s) return out;
    // The loop ends on the last row and on a failed step alike. Columns are read as text, so a
    // REAL shows its fraction and an INTEGER does not: a step stored as a value reads 3.0, while
    // the same step stored as an axis would read 3.
    while (s->step().value_or(false)) {
      std::string line;
      for (int i = 0; i < columns; ++i) {
        if (i) line += "|";
        line += s->column_text(i);
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  // Meant for queries that yield one row, such as aggregates. A statement that cannot be prepared
  // gives -1 after the failed expectation, which no count can equal.
  std::int64_t scalar(const std::string& sql) {
    auto s = db_->prepare(sql);
    EXPECT_TRUE(s && s->step().value_or(false)) << sql;
    return s ? s->column_int64(0) : -1;
  }
  // Gives the truncation flag and the exclusion list as one string, such as 0|[] for a snapshot
  // that was indexed in full. An empty string means there is no observation row at all, so the two
  // cannot be mistaken for each other.
  std::string observation(std::int64_t id) {
    auto r = rows("SELECT truncated,exclusions_json FROM chart_observations WHERE snapshot_id=" +
                      std::to_string(id),
                  2);
    return r.empty() ? "" : r[0];
  }

  std::filesystem::path dir_;
  std::unique_ptr<sqlite::Connection> db_;
  // Shared by all sources and runs of a test. A source's sequence may therefore have holes, which
  // the table allows; it only has to be unique.
  std::int64_t sequence_ = 0;
};

// ---------------------------------------------------------------------------
// Discovery

struct DiscoveryCase {
  std::string name;
  json::Value state;
  // The total is compared for every case, while only the leaves named in the next member are
  // looked up by path. That keeps the cases with thousands of leaves short. Exclusions, in
  // contrast, are compared as a complete set.
  std::size_t leaf_count;
  std::vector<ci::Leaf> some_leaves;
  ci::Exclusions exclusions;
  bool truncated;
};

std::vector<DiscoveryCase> discovery_cases() {
  std::vector<DiscoveryCase> cases;
  // An array is listed as an exclusion without counting as truncation, because it is left out by
  // kind and not for size. Texts, booleans, nulls and empty objects give neither a leaf nor an
  // exclusion.
  cases.push_back({"numbers_in_objects_arrays_listed_not_descended",
                   parse(R"({"train":{"loss":1.5,"step":3},"tags":[1,2],"name":"x",)"
                         R"("ok":true,"none":null,"e":{}})"),
                   2,
                   {{"/train/loss", 1.5}, {"/train/step", 3.0}},
                   {"/tags"},
                   false});
  // The order of escaping shows in the third key. Tilde first turns ~1/ into ~01/ and then into
  // ~01~1. Slash first would give ~1~1 and then ~01~01, which decodes to a different key.
  cases.push_back({"keys_escaped_tilde_first",
                   parse(R"({"a/b":1,"c~d":2,"~1/":3})"),
                   3,
                   {{"/a~1b", 1}, {"/c~0d", 2}, {"/~01~1", 3}},
                   {},
                   false});
  {
    json::Object o;
    // This is 2^53 + 1, halfway between two doubles; rounding to even gives 9007199254740992.
    // Building the value from its text keeps the digits until the walk converts them.
    o.insert_or_assign("beyond_double", json::Value(json::Value::NumberText{}, "9007199254740993"));
    o.insert_or_assign("beyond_64_bits",
                       json::Value(json::Value::NumberText{}, "123456789012345678901234567890"));
    // Too large for a double, so the conversion is infinite. The walk drops it silently: the case
    // expects three leaves of four members, no exclusion and no truncation.
    o.insert_or_assign("overflow", json::Value(json::Value::NumberText{}, "1e999"));
    o.insert_or_assign("negative", json::Value(json::Value::NumberText{}, "-2.5e-3"));
    cases.push_back({"integers_round_to_nearest_double_and_infinite_skipped",
                     std::move(o),
                     3,
                     {{"/beyond_double", 9007199254740992.0},
                      {"/beyond_64_bits", 1.2345678901234568e29},
                      {"/negative", -0.0025}},
                     {},
                     false});
  }
  cases.push_back({"object_of_256_members_descended",
                   object_of("big", members(256)),
                   256,
                   {{"/big/m255", 255}},
                   {},
                   false});
  // One member over the limit drops the object as a whole. The walk does not keep its first 256
  // members; it lists the object's own path, yields no leaf from it and sets the truncation flag.
  cases.push_back(
      {"object_of_257_members_cut", object_of("big", members(257)), 0, {}, {"/big"}, true});
  {
    // 5000 numbers in 20 objects of 250: the walk keeps the first 4096.
    ci::Exclusions rest;
    // Leaf number i, counted from 0, is member i % 250 of object i / 250. The first one cut is
    // 4096, which is /o016/m096, so /o016/m095 is the last one kept. The remaining 904 paths are
    // listed one by one, not through their parents.
    for (int i = 4096; i < 5000; ++i)
      rest.insert("/" + key("o", i / 250) + "/" + key("m", i % 250));
    cases.push_back({"leaves_beyond_4096_listed",
                     grid(20, 250),
                     4096,
                     {{"/o016/m095", 95}},
                     std::move(rest),
                     true});
  }
  // 40 objects of 250 nulls: the 8192nd node is the 158th member of /o032;
  // its object and then the root stop there.
  cases.push_back({"nodes_beyond_8192_cut", grid(40, 250, false), 0, {}, {"", "/o032"}, true});
  // The limit is on the whole path in bytes, leading slash included: 1 + 4095 = 4096 still fits.
  cases.push_back({"path_of_4096_bytes_kept",
                   object_of(std::string(4095, 'k'), 1),
                   1,
                   {{"/" + std::string(4095, 'k'), 1}},
                   {},
                   false});
  // The path would be /a/ and 4094 bytes, 4097 in all. As the path itself is too long to list, its
  // parent stands in for it in the exclusions.
  cases.push_back({"longer_path_lists_its_parent",
                   object_of("a", object_of(std::string(4094, 'k'), 1)),
                   0,
                   {},
                   {"/a"},
                   true});
  // Each tilde becomes two bytes when escaped, so 2048 of them make a path of 1 + 4096 bytes, one
  // too many. The parent is the root here, whose path is the empty string.
  cases.push_back(
      {"path_length_counts_escapes", object_of(std::string(2048, '~'), 1), 0, {}, {""}, true});
  return cases;
}

TEST(ChartIndexDiscovery, FindsLeavesWithinLimits) {
  for (auto& c : discovery_cases()) {
    SCOPED_TRACE(c.name);
    // One buffer that the walk extends and shortens as it goes down and up. It has to come back as
    // it was given, or the next walk using it would start under a wrong prefix.
    std::string path;
    ci::Leaves leaves;
    std::uint64_t visited = 0;
    bool truncated = false;
    ci::Exclusions exclusions;
    ci::discover(path, c.state, leaves, visited, truncated, exclusions);
    EXPECT_EQ(path, "");
    // In the case of 40 objects of nulls, the root, 32 full objects of 251 nodes each, the object
    // /o032 and 158 of its members add up to 8192. Nulls are used there so that the leaf limit
    // cannot stop the walk first.
    EXPECT_LE(visited, ci::max_visited_nodes);
    EXPECT_EQ(leaves.size(), c.leaf_count);
    for (const auto& want : c.some_leaves) {
      auto it = std::find_if(leaves.begin(), leaves.end(),
                             [&](const ci::Leaf& l) { return l.path == want.path; });
      // Fatal, because the next line dereferences the iterator.
      ASSERT_NE(it, leaves.end()) << want.path;
      EXPECT_EQ(it->value, want.value) << want.path;
    }
    EXPECT_EQ(exclusions, c.exclusions);
    EXPECT_EQ(truncated, c.truncated);
  }
}

// ---------------------------------------------------------------------------
// Insertion

TEST_F(ChartIndexTest, IndexesFieldsValuesAxesAndObservation) {
  initialize();
  auto first = snap(parse(R"({"train":{"loss":1.5,"step":3},"tags":["a"],"name":"x"})"), 100,
                    {{"elapsed", 5}, {"step", 7}, {"wall_time", 9}});
  std::int64_t id1 = ingest("r", "s", first);
  // The registered loss now holds a text: no value, and nothing to list.
  auto second =
      snap(parse(R"({"train":{"loss":"n/a","step":4}})"), 150, {{"step", 8}, {"wall_time", 10}});
  std::int64_t id2 = ingest("r", "s", second);

  // A path is registered once, by the first snapshot that held a number there. The second snapshot
  // changes neither row, although its loss is a text.
  EXPECT_EQ(
      rows("SELECT run_id,source_id,path,first_snapshot_id FROM chart_fields ORDER BY path", 4),
      (std::vector<std::string>{"r|s|/train/loss|1", "r|s|/train/step|1"}));
  EXPECT_EQ(
      rows("SELECT snapshot_id,path,value FROM chart_values ORDER BY snapshot_id,path", 3),
      (std::vector<std::string>{"1|/train/loss|1.5", "1|/train/step|3.0", "2|/train/step|4.0"}));
  // Both snapshots also carry wall_time, and the first one elapsed, but neither name reaches the
  // axis tables; of the axes given here only step is stored as a named one.
  EXPECT_EQ(rows("SELECT snapshot_id,name,value FROM chart_axes ORDER BY snapshot_id,name", 3),
            (std::vector<std::string>{"1|step|7", "2|step|8"}));
  EXPECT_EQ(rows("SELECT run_id,source_id,name FROM chart_source_axes", 3),
            (std::vector<std::string>{"r|s|step"}));
  EXPECT_EQ(observation(id1), R"(0|["/tags"])");
  EXPECT_EQ(observation(id2), "0|[]");
  // The columns are the run, its number of snapshots, the earliest and the latest observation
  // time, and the truncation flag.
  EXPECT_EQ(rows("SELECT * FROM chart_runs", 5), (std::vector<std::string>{"r|2|100|150|0"}));
  EXPECT_EQ(rows("SELECT version,last_id FROM chart_index_meta", 2),
            (std::vector<std::string>{"1|" + std::to_string(id2)}));
}

TEST_F(ChartIndexTest, ABatchWritesFullStatementsAsItGoesAndTheRestOnFinish) {
  initialize();
  auto t = sqlite::Transaction::begin(*db_);
  ASSERT_TRUE(t);
  // Collects the rows of one source of one run across several inserts. Values go out in full
  // statements along the way, while run totals and the last indexed id wait for the finish, so a
  // batch must be finished before its transaction commits.
  ci::SourceBatch batch;
  // 50 values each: 150 make two statements of 64 and a rest of 22.
  for (std::int64_t i = 1; i <= 3; ++i) {
    auto s = snap(members(50), 100 * i, {{"step", i}});
    auto r = ci::insert(*db_, store("r", "s", s), "r", "s", s, batch);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // The 22 values still held back are invisible to this query, although it runs on the same
  // connection and inside the same transaction.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_values"), 128);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_runs"), 0);
  EXPECT_EQ(scalar("SELECT last_id FROM chart_index_meta"), 0);

  auto finished = ci::finish(*db_, "r", "s", batch);
  ASSERT_TRUE(finished) << finished.error().to_string();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_values"), 150);
  // One snapshot holds 0 to 49, which sum to 1225. The sum over three snapshots would show a value
  // lost or written twice at a statement boundary, even where the row count happened to agree.
  EXPECT_EQ(scalar("SELECT SUM(value) FROM chart_values"), 3 * 1225);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_values WHERE path='/m049' AND value=49"), 3);
  EXPECT_EQ(rows("SELECT snapshot_id,value FROM chart_axes ORDER BY snapshot_id", 2),
            (std::vector<std::string>{"1|1", "2|2", "3|3"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_observations"), 3);
  EXPECT_EQ(rows("SELECT * FROM chart_runs", 5), (std::vector<std::string>{"r|3|100|300|0"}));
  EXPECT_EQ(scalar("SELECT last_id FROM chart_index_meta"), 3);

  // The batch goes on after a finish, adding to the run's counts.
  auto s = snap(parse(R"({"m000":7})"), 50);
  // Observed at 50, before the others, so the earliest time moves while the latest stays at 300.
  // The count ends at 4 and not at 7, which shows that the first finish left nothing behind in the
  // batch to be added again.
  ASSERT_TRUE(ci::insert(*db_, store("r", "s", s), "r", "s", s, batch));
  ASSERT_TRUE(ci::finish(*db_, "r", "s", batch));
  ASSERT_TRUE(t->commit());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_values WHERE snapshot_id=4"), 1);
  EXPECT_EQ(rows("SELECT * FROM chart_runs", 5), (std::vector<std::string>{"r|4|50|300|0"}));
  EXPECT_EQ(scalar("SELECT last_id FROM chart_index_meta"), 4);
}

TEST_F(ChartIndexTest, RegisteredPathsTakeValuesWhereverTheyResolve) {
  initialize();
  // Registers /a/0 and /b/c. From then on the index looks these paths up directly in each later
  // state, apart from what the walk discovers.
  ingest("r", "s", snap(parse(R"({"a":{"0":1.5},"b":{"c":2}})")));
  // Discovery reaches neither: /a is an array now, and /b too big to descend.
  json::Value b = members(256);
  // The 257th member, which puts /b just over the limit for descending.
  b.as_object().insert_or_assign("c", 7);
  json::Object state;
  state.insert_or_assign("a", parse("[2.5]"));
  state.insert_or_assign("b", std::move(b));
  std::int64_t id = ingest("r", "s", snap(std::move(state)));

  // Path /a/0 named an object member before and now names the first array element; the lookup
  // accepts both. The other 256 members of /b have no registered path, so they get no value and
  // the number of fields stays at 2.
  EXPECT_EQ(rows("SELECT path,value FROM chart_values WHERE snapshot_id=" + std::to_string(id), 2),
            (std::vector<std::string>{"/a/0|2.5", "/b/c|7.0"}));
  EXPECT_EQ(observation(id), R"(1|["/a","/b"])");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_fields"), 2);
}

TEST_F(ChartIndexTest, RunCountsSpanAndStickyTruncation) {
  initialize();
  ingest("r", "s1", snap(parse(R"({"x":1})"), 200));
  EXPECT_EQ(rows("SELECT * FROM chart_runs", 5), (std::vector<std::string>{"r|1|200|200|0"}));
  // Another source of the same run: count, span and flag belong to the run and not to the source.
  // The next snapshot of r is complete, yet the flag stays at 1.
  ingest("r", "s2", snap(object_of("big", members(257)), 100));  // earlier, and cut short
  ingest("r", "s1", snap(parse(R"({"x":2})"), 300));
  ingest("q", "s3", snap(parse(R"({"x":3})"), 50));
  EXPECT_EQ(rows("SELECT * FROM chart_runs ORDER BY run_id", 5),
            (std::vector<std::string>{"q|1|50|50|0", "r|3|100|300|1"}));
}

TEST_F(ChartIndexTest, PathsBeyondTheSourceCapAreNeverRegistered) {
  initialize();
  // 4096 paths fill the cap of (r, s1) exactly.
  json::Value full = grid(17, 250);
  full.as_object().erase("o016");
  // 16 objects of 250 and this one of 96 make 4000 + 96 = 4096.
  full.as_object().insert_or_assign("o016", members(96));
  std::int64_t id1 = ingest("r", "s1", snap(std::move(full)));
  EXPECT_EQ(observation(id1), "0|[]");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_fields"), 4096);

  // With the cap reached, a registered path still takes its value, while the new one is put on the
  // exclusion list and marks the snapshot and its run as truncated.
  std::int64_t id2 = ingest("r", "s1", snap(parse(R"({"new":1,"o000":{"m001":5}})")));
  EXPECT_EQ(observation(id2), R"(1|["/new"])");
  EXPECT_EQ(rows("SELECT path,value FROM chart_values WHERE snapshot_id=" + std::to_string(id2), 2),
            (std::vector<std::string>{"/o000/m001|5.0"}));
  EXPECT_EQ(scalar("SELECT truncated FROM chart_runs WHERE run_id='r'"), 1);

  // The cap belongs to the source: another one registers the path.
  std::int64_t id3 = ingest("r", "s2", snap(parse(R"({"new":1})")));
  EXPECT_EQ(observation(id3), "0|[]");
  EXPECT_EQ(rows("SELECT source_id,first_snapshot_id FROM chart_fields WHERE path='/new'", 2),
            (std::vector<std::string>{"s2|" + std::to_string(id3)}));
}

TEST_F(ChartIndexTest, AxisNamesBeyondTheSourceCapAreStoredButNotRegistered) {
  initialize();
  std::vector<json::MapMember<std::int64_t>> axes;
  for (int i = 0; i < 258; ++i) axes.push_back({key("a", i), i});
  // The names run from a000 to a257, two more than the cap of 256. The surplus a256 and a257 keep
  // their stored values but get no registration, and so no order row either.
  std::int64_t id = ingest("r", "s", snap(parse("{}"), 100, axes));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_axes"), 258);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_source_axes"), 256);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_source_axes WHERE name='a255'"), 1);
  // The flag is set with an empty exclusion list: the axes were cut, not the state, and the list
  // only names paths of the state.
  EXPECT_EQ(observation(id), "1|[]");
  // Only registered axes have an order to keep.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_axis_order"), 256);
}

// A named axis stays ordered while each observation comes no earlier in time
// and holds no lower value than the last; once not, never again. Each case
// indexes its observations one transaction each, so that every one is
// judged against the stored row, and again in one batch.
TEST_F(ChartIndexTest, AnAxisIsOrderedWhileItNeverGoesBack) {
  initialize();
  struct Case {
    std::string name;
    std::vector<std::pair<std::int64_t, std::int64_t>> time_and_step;
    std::string ordered_then_last;  // ordered|last time|last value
  } cases[] = {
      {"rising", {{100, 0}, {200, 10}, {300, 20}}, "1|300|20"},
      {"equal times and steps", {{100, 5}, {100, 5}, {100, 6}, {200, 6}}, "1|200|6"},
      {"a restart from an earlier step", {{100, 0}, {200, 10}, {300, 4}, {400, 20}}, "0|300|4"},
      {"an observation earlier in time", {{100, 0}, {300, 10}, {200, 20}, {400, 30}}, "0|200|20"},
  };
  int run = 0;
  for (const Case& c : cases) {
    // In one batch the earlier observations may still be in memory and not in the table, so the
    // judgement must give the same result from either place. A run of its own for each pass keeps
    // the order rows apart.
    for (const bool one_batch : {false, true}) {
      const std::string run_id = "r" + std::to_string(run++);
      std::vector<StateSnapshot> snapshots;
      for (const auto& [time, step] : c.time_and_step)
        snapshots.push_back(snap(parse(R"({"x":1})"), time, {{"step", step}}));
      if (one_batch) {
        auto t = sqlite::Transaction::begin(*db_);
        ASSERT_TRUE(t);
        ci::SourceBatch batch;
        for (const StateSnapshot& s : snapshots)
          ASSERT_TRUE(ci::insert(*db_, store(run_id, "s", s), run_id, "s", s, batch));
        ASSERT_TRUE(ci::finish(*db_, run_id, "s", batch));
        ASSERT_TRUE(t->commit());
      } else {
        for (const StateSnapshot& s : snapshots) ingest(run_id, "s", s);
      }
      // Once the order is broken, the row stays at the observation that broke it. In the restart
      // case that is time 300 with step 4; the later observation at 400 with step 20 neither
      // restores the flag nor moves the last time and value.
      EXPECT_EQ(rows("SELECT ordered,last_observed_at_ns,last_value FROM chart_axis_order "
                     "WHERE run_id='" +
                         run_id + "' AND name='step'",
                     3),
                (std::vector<std::string>{c.ordered_then_last}))
          << c.name << (one_batch ? ", in one batch" : "");
    }
  }
}

TEST_F(ChartIndexTest, ExclusionListLongerThanItsCapCoversTheWholeState) {
  initialize();
  // Four arrays whose list text is 16384 bytes, then one byte more.
  for (std::size_t extra : {0, 1}) {
    json::Object state;
    // The names add up to 16367 bytes. Four slashes, eight quotes, three commas and two brackets
    // add 17, which gives 16384. Each path alone stays below the 4096-byte limit, so only the
    // length of the list is tested.
    const std::size_t lengths[] = {4091, 4092, 4092, 4092 + extra};
    for (char c = 'a'; c <= 'd'; ++c)
      state.insert_or_assign(std::string(lengths[c - 'a'], c), json::Array{});
    std::int64_t id = ingest("r", "s", snap(std::move(state)));
    auto got = observation(id);
    if (extra == 0) {
      EXPECT_EQ(got.size(), 2 + 16384u);
      EXPECT_EQ(got.substr(0, 2), "0|");
    } else {
      // The four entries give way to a single empty path. That is the root, so it covers the whole
      // state, and the flag records that the list was cut.
      EXPECT_EQ(got, R"(1|[""])");
    }
  }
}

TEST_F(ChartIndexTest, InsertWritesInsideTheCallersTransaction) {
  initialize();
  {
    // Never committed, so it rolls back at the end of the block. If the insert committed by
    // itself, its rows would survive the block, and the transaction would no longer be open at the
    // check below.
    auto t = sqlite::Transaction::begin(*db_);
    ASSERT_TRUE(t);
    auto s = snap(parse(R"({"x":1})"), 100, {{"step", 1}});
    std::int64_t id = store("r", "s", s);
    auto r = ci::insert(*db_, id, "r", "s", s);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(db_->in_transaction());
  }  // rolled back
  for (const char* table : {"chart_fields", "chart_values", "chart_axes", "chart_observations",
                            "chart_runs", "chart_source_axes", "chart_lines", "chart_axis_order"})
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  EXPECT_EQ(scalar("SELECT last_id FROM chart_index_meta"), 0);

  // A snapshot that was never stored cannot be indexed.
  auto r = ci::insert(*db_, 99, "r", "s", snap(parse("{}")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<EngineError::Sqlite>()) << r.error().to_string();
}

// ---------------------------------------------------------------------------
// Opening: creation, rebuild, backfill

TEST_F(ChartIndexTest, NewDatabaseGetsEmptyTablesAndAnIntactIndexIsKept) {
  initialize();
  // The query counts whatever carries such a name in the schema, so indexes as well as tables.
  // Adding or removing either changes the number.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'chart%'"), 11);
  EXPECT_EQ(rows("SELECT * FROM chart_index_meta", 2), (std::vector<std::string>{"1|0"}));
  // There is no snapshot behind this row. A rebuild works from the snapshots and would lose it, so
  // its survival shows that the second opening left the index alone.
  ASSERT_TRUE(db_->exec("INSERT INTO chart_runs VALUES ('kept',0,0,0,0)"));
  initialize();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_runs WHERE run_id='kept'"), 1);
}

TEST_F(ChartIndexTest, RebuildsFromStoredSnapshotsWhenDamaged) {
  for (const char* damage :
       {"UPDATE chart_index_meta SET version=2", "DROP TABLE chart_source_axes",
        "DROP TABLE chart_lines", "DROP TABLE chart_axis_order", "DELETE FROM chart_index_meta",
        "UPDATE chart_index_meta SET version='v1'"}) {
    SCOPED_TRACE(damage);
    // Removes the snapshots of the round before. The IF EXISTS clauses are needed in the first
    // round, when no index has been created yet.
    ASSERT_TRUE(
        db_->exec("DROP TABLE IF EXISTS chart_values; DROP TABLE IF EXISTS chart_axes;"
                  "DROP TABLE IF EXISTS chart_observations; DELETE FROM snapshots"));
    initialize();
    ingest("r", "s", snap(parse(R"({"x":1})")));
    ingest("r", "s", snap(parse(R"({"x":2})")));
    ingest("q", "s", snap(parse(R"({"y":3})")));
    // A row no stored snapshot accounts for. It disappears only if the rebuild clears the old
    // tables; one that merely added to them would keep it.
    ASSERT_TRUE(db_->exec("INSERT INTO chart_fields VALUES ('r','s','/stale',1)"));
    ASSERT_TRUE(db_->exec(damage));
    initialize();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_fields WHERE path='/stale'"), 0);
    EXPECT_EQ(rows("SELECT run_id,snapshot_count FROM chart_runs ORDER BY run_id", 2),
              (std::vector<std::string>{"q|1", "r|2"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_values"), 3);
    EXPECT_EQ(scalar("SELECT version FROM chart_index_meta"), 1);
    // Compared with the largest id and not with a constant, because AUTOINCREMENT goes on counting
    // after the rows are deleted: the second round starts at 4, not at 1.
    EXPECT_EQ(scalar("SELECT last_id FROM chart_index_meta"),
              scalar("SELECT MAX(id) FROM snapshots"));
  }
}

TEST_F(ChartIndexTest, BackfillCommitsBatchesOf64AndResumesAfterAFailure) {
  // Stored before the index existed; the 100th does not read back.
  std::int64_t bad = 0;
  for (int i = 1; i <= 130; ++i) {
    std::int64_t id = i == 100 ? store_text("r", "s", i, "not json")
                               : store("r", "s", snap(parse(R"({"x":1})"), i, {{"step", i}}));
    if (i == 100) bad = id;
  }
  // Rows 1 to 64 are committed as the first batch. Row 100 spoils the second one, 65 to 128, which
  // is undone as a whole, so the index stops at 64 and not at 99.
  auto r = ci::initialize(*db_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<EngineError::Json>()) << r.error().to_string();
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(scalar("SELECT last_id FROM chart_index_meta"), 64);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_observations"), 64);

  auto fixed = db_->prepare("UPDATE snapshots SET snapshot_json=? WHERE id=?");
  ASSERT_TRUE(fixed);
  ASSERT_TRUE(fixed->bind(1, snap(parse(R"({"x":1})"), 100).serialize()).bind(2, bad).run());
  // Resumes after id 64. Starting over without clearing the tables would count the first 64
  // snapshots twice and give 194 in place of 130.
  initialize();
  EXPECT_EQ(scalar("SELECT last_id FROM chart_index_meta"), 130);
  EXPECT_EQ(rows("SELECT * FROM chart_runs", 5), (std::vector<std::string>{"r|130|1|130|0"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_axes"), 129);  // the repaired one has none
}

TEST_F(ChartIndexTest, BackfillBoundsTheSnapshotTextOfABatch) {
  constexpr std::size_t mib = 1 << 20;
  auto sized = [&](std::size_t bytes) { return snap(object_of("blob", std::string(bytes, 'x'))); };
  // The second text would bring the batch to 20 MiB, so the first is committed alone. The second
  // then shares a batch with the unreadable third row and is undone with it. Without a bound on
  // the bytes the three would form one batch and the last id would stay at 0.
  std::int64_t first = store("r", "s", sized(10 * mib));
  store("r", "s", sized(10 * mib));  // would pass 16 MiB: left for the next batch
  std::int64_t bad = store_text("r", "s", 1, "not json");
  ASSERT_FALSE(ci::initialize(*db_));
  EXPECT_EQ(scalar("SELECT last_id FROM chart_index_meta"), first);

  // A text above the budget on its own is still indexed, alone.
  auto fixed = db_->prepare("UPDATE snapshots SET snapshot_json=? WHERE id=?");
  ASSERT_TRUE(fixed);
  ASSERT_TRUE(fixed->bind(1, sized(17 * mib).serialize()).bind(2, bad).run());
  // A new unreadable row right after the large one. Had the two shared a batch, the large one
  // would have been undone as well; the last id reaching it shows that it was committed on its
  // own.
  store_text("r", "s", 1, "not json");
  ASSERT_FALSE(ci::initialize(*db_));
  EXPECT_EQ(scalar("SELECT last_id FROM chart_index_meta"), bad);
}

// ---------------------------------------------------------------------------
// Lines: what each line recorded, numbers and words

namespace lines {

using ci::LineFacts;
using ci::Word;

// A record sequence written one character a record: '1' a number, 'N'
// "NaN", 'I' "Infinity", 'M' "-Infinity"; '.' no record (the snapshot
// lacks the field, or holds something else there).
std::optional<Word> record_of(char c) {
  // Two kinds of nothing are kept apart: Word::none is a record that holds a number, while an
  // empty optional is no record and must not touch the facts.
  switch (c) {
    case '1': return Word::none;
    case 'N': return Word::nan;
    case 'I': return Word::infinity;
    case 'M': return Word::negative_infinity;
    default: return std::nullopt;
  }
}

// The facts of a whole record list, found from its end backwards: a
// computation apart from `LineFacts::record`'s, to check it against.
// Snapshot ids are positions from 1.
LineFacts facts_of(std::string_view records) {
  LineFacts f;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::optional<Word> r = record_of(records[i]);
    if (!r) continue;
    // Ids start at 1, so 0 can stand for not set.
    if (f.first_id == 0) f.first_id = static_cast<std::int64_t>(i + 1);
    (*r == Word::none ? f.numbers : f.words) += 1;
    f.last_id = static_cast<std::int64_t>(i + 1);
    f.last_word = *r;
  }
  // A list that ends in a number, or has no records, has no words at its end, so since and turned
  // keep their zeros.
  if (f.last_word == Word::none) return f;
  bool same = true;
  for (std::size_t i = static_cast<std::size_t>(f.last_id); i-- > 0;) {
    const std::optional<Word> r = record_of(records[i]);
    if (!r) continue;
    if (*r == Word::none) break;
    same = same && *r == f.last_word;
    if (same) f.since_id = static_cast<std::int64_t>(i + 1);
    f.turned_id = static_cast<std::int64_t>(i + 1);
    f.turned_word = *r;
  }
  return f;
}

// The state of a snapshot holding record `c` at /v beside a number at /n;
// 'x' a text that is no word, '.' no /v at all.
json::Value state_of(char c) {
  json::Object o;
  o.insert_or_assign("n", 1);
  const std::optional<Word> r = record_of(c);
  // The word is written in the spelling the index itself uses. For x the text is nan in lower
  // case, which is not that spelling, so it must count as no record.
  if (r && *r == Word::none) o.insert_or_assign("v", 0.5);
  if (r && *r != Word::none) o.insert_or_assign("v", std::string(ci::word_text(*r)));
  if (c == 'x') o.insert_or_assign("v", "nan");
  return o;
}

struct FactsCase {
  // The first id has no column here; it is covered by comparing the complete facts with the second
  // computation. In the table, since is where the final unbroken stretch of the last word begins,
  // and turned is the first word after the last number.
  const char* records;
  std::int64_t numbers, words, last_id;
  Word last;
  std::int64_t since_id, turned_id;
  Word turned;
};

// Order matters: the test on stored facts derives its run names from the position in this table,
// and refers to the second entry by such a name.
const FactsCase facts_cases[] = {
    {"111", 3, 0, 3, Word::none, 0, 0, Word::none},
    {"NNN", 0, 3, 3, Word::nan, 1, 1, Word::nan},  // a word-only line
    {"11NN", 2, 2, 4, Word::nan, 3, 3, Word::nan},
    {"1INNN", 1, 4, 5, Word::nan, 3, 2, Word::infinity},  // "NaN since 3", turned at 2
    {"1NN11", 3, 2, 5, Word::none, 0, 0, Word::none},     // finite again
    {"NN1MN", 1, 4, 5, Word::nan, 5, 4, Word::negative_infinity},
    {"1.x.N..N.", 1, 2, 8, Word::nan, 5, 5, Word::nan},  // sparse: gaps are no records
    {"..M", 0, 1, 3, Word::negative_infinity, 3, 3, Word::negative_infinity},
    {"N1N", 1, 2, 3, Word::nan, 3, 3, Word::nan},
    {"", 0, 0, 0, Word::none, 0, 0, Word::none},
};

TEST(ChartLineFacts, RecordsGiveCountsLastSinceAndTurned) {
  for (const FactsCase& c : facts_cases) {
    SCOPED_TRACE(c.records);
    LineFacts f;
    const std::string_view records = c.records;
    // Gaps are skipped but still use up a position, as a snapshot without the field still uses up
    // an id. In 1.x.N..N. the words are therefore at 5 and 8.
    for (std::size_t i = 0; i < records.size(); ++i)
      if (const auto r = record_of(records[i])) f.record(static_cast<std::int64_t>(i + 1), *r);
    EXPECT_EQ(f.numbers, c.numbers);
    EXPECT_EQ(f.words, c.words);
    EXPECT_EQ(f.last_id, c.last_id);
    EXPECT_EQ(f.last_word, c.last);
    EXPECT_EQ(f.since_id, c.since_id);
    EXPECT_EQ(f.turned_id, c.turned_id);
    EXPECT_EQ(f.turned_word, c.turned);
    EXPECT_EQ(f, facts_of(records));
  }
}

// Random record lists: recorded one by one, and merged from any two parts,
// the facts are those of the whole list.
TEST(ChartLineFacts, RecordingAndMergingAgreeWithTheWholeList) {
  // A fixed seed makes a failing list come back on the next run.
  std::mt19937 random(20261216);
  const char kinds[] = {'1', 'N', 'I', 'M', '.'};
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 11, so empty lists are drawn too. Even rounds then pick from the
    // number, NaN and Infinity, and odd rounds add -Infinity and gaps.
    std::string records(random() % 12, '.');
    // Mostly one kind in long runs, as trainers record them.
    for (char& c : records) c = kinds[random() % (round % 2 ? 5 : 3)];
    SCOPED_TRACE(records);
    const LineFacts whole = facts_of(records);
    LineFacts recorded;
    for (std::size_t i = 0; i < records.size(); ++i)
      if (const auto r = record_of(records[i]))
        recorded.record(static_cast<std::int64_t>(i + 1), *r);
    ASSERT_EQ(recorded, whole);
    // Both ends are included, so each side is empty at least once. The part with the lower ids is
    // the first argument. For NNN cut at 2, the second part alone says since 3, and the merge has
    // to take that back to 1.
    for (std::size_t cut = 0; cut <= records.size(); ++cut) {
      LineFacts before, after;
      for (std::size_t i = 0; i < records.size(); ++i)
        if (const auto r = record_of(records[i]))
          (i < cut ? before : after).record(static_cast<std::int64_t>(i + 1), *r);
      ASSERT_EQ(ci::merge(before, after), whole) << "cut at " << cut;
    }
  }
}

}  // namespace lines

// Adds what the line tests need on top of the chart fixture: feeding states in pages of chosen
// sizes, and reading a stored line back as the same facts structure the computations produce.
class ChartLinesIndexTest : public ChartIndexTest {
 protected:
  // Stores and indexes `states` in pages of the given sizes (the last size
  // repeats), each page in its own transaction with one batch, as the
  // snapshot store does.
  std::vector<std::int64_t> ingest_pages(const std::string& run, const std::string& source,
                                         const std::vector<json::Value>& states,
                                         const std::vector<std::size_t>& sizes) {
    std::vector<std::int64_t> ids;
    std::size_t next = 0;
    for (std::size_t page = 0; next < states.size(); ++page) {
      // Sizes must not be empty, as its last entry is the one repeated: {3, 1} cuts five states
      // into 3, 1 and 1. A size of 0 counts as 1, since a page without a state would never advance
      // the loop.
      const std::size_t size = std::max<std::size_t>(1, sizes[std::min(page, sizes.size() - 1)]);
      auto t = sqlite::Transaction::begin(*db_);
      EXPECT_TRUE(t);
      // A fresh batch for each page, so the facts of earlier pages can be taken up only from the
      // stored row.
      ci::SourceBatch batch;
      for (std::size_t k = 0; k < size && next < states.size(); ++k, ++next) {
        auto s = snap(states[next], static_cast<std::int64_t>(100 + next));
        const std::int64_t id = store(run, source, s);
        auto r = ci::insert(*db_, id, run, source, s, batch);
        EXPECT_TRUE(r) << r.error().to_string();
        ids.push_back(id);
      }
      auto finished = ci::finish(*db_, run, source, batch);
      EXPECT_TRUE(finished) << finished.error().to_string();
      EXPECT_TRUE(t->commit());
    }
    return ids;
  }

  // The stored row of a line as facts; none without a row.
  std::optional<ci::LineFacts> stored(const std::string& run, const std::string& source,
                                      const std::string& path) {
    auto s = db_->prepare(
        "SELECT first_id,numbers,words,last_id,last_word,since_id,turned_id,turned_word "
        "FROM chart_lines WHERE run_id=? AND source_id=? AND path=?");
    EXPECT_TRUE(s);
    s->bind(1, run).bind(2, source).bind(3, path);
    // No row is a valid answer: a field without any number or word has no line.
    if (!s->step().value_or(false)) return std::nullopt;
    ci::LineFacts f;
    f.first_id = s->column_int64(0);
    f.numbers = s->column_int64(1);
    f.words = s->column_int64(2);
    f.last_id = s->column_int64(3);
    // Words are stored as the integer values of the enumeration, so reordering it would change the
    // meaning of rows already written.
    f.last_word = static_cast<ci::Word>(s->column_int64(4));
    f.since_id = s->column_int64(5);  // 0 for null
    f.turned_id = s->column_int64(6);
    f.turned_word = static_cast<ci::Word>(s->column_int64(7));
    return f;
  }
};

// Record lists of /v stored in pages of several sizes: the row holds the
// facts of the whole list, however the pages cut it.
TEST_F(ChartLinesIndexTest, StoredFactsAreThoseOfEveryRecordAcrossPages) {
  initialize();
  // Pages of one send each step through the stored row, while 64 is longer than any list in the
  // table and keeps it in a single batch. The sizes in between mix the two.
  const std::vector<std::vector<std::size_t>> page_sizes = {{1}, {2}, {3, 1}, {64}};
  int run = 0;
  for (const lines::FactsCase& c : lines::facts_cases) {
    for (const auto& sizes : page_sizes) {
      const std::string records = c.records;
      const std::string run_id = "r" + std::to_string(run++);
      SCOPED_TRACE(records + " in pages of " + std::to_string(sizes[0]));
      std::vector<json::Value> states;
      for (char r : records) states.push_back(lines::state_of(r));
      const std::vector<std::int64_t> ids = ingest_pages(run_id, "s", states, sizes);
      // The facts of positions, in the ids the snapshots got.
      std::optional<ci::LineFacts> want;
      // The empty list has no records and stores no snapshot, so no row is expected for it.
      if (c.numbers + c.words > 0) {
        want = lines::facts_of(records);
        // Runs share one database, so ids go on rising from run to run. Position 3 of a list
        // becomes the third id its run received, and a 0 stays 0 because it means not set.
        for (std::int64_t* id :
             {&want->first_id, &want->last_id, &want->since_id, &want->turned_id})
          if (*id != 0) *id = ids[static_cast<std::size_t>(*id - 1)];
      }
      EXPECT_EQ(stored(run_id, "s", "/v"), want);
    }
  }
  // A field that never held a number is a line, but no charted field.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_fields WHERE run_id='r4' AND path='/v'"), 0);
  // With four page sizes for each list, r0 to r3 hold the first list and r4 is the first run of
  // NNN, which has words and no number.
  EXPECT_EQ(rows("SELECT path FROM chart_word_fields WHERE run_id='r4'", 1),
            std::vector<std::string>{"/v"});
}

// Random record lists over several fields, pages of random sizes, then the
// index rebuilt from the stored snapshots (another format version): every
// row holds the facts of its whole list, both times.
TEST_F(ChartLinesIndexTest, IncrementalAndRebuiltFactsAreThoseOfTheWholeList) {
  initialize();
  std::mt19937 random(60);
  const char kinds[] = {'1', 'N', 'I', 'M', '.', 'x'};
  const std::vector<std::string> paths = {"/a", "/b", "/c/d"};
  std::map<std::string, std::string> records;  // per path
  std::vector<json::Value> states;
  for (int i = 0; i < 300; ++i) {
    json::Object state;
    json::Object c;
    for (const std::string& path : paths) {
      // Long runs of one kind, switching now and then.
      std::string& list = records[path];
      // The first draw is free; after that a field keeps its kind unless a one-in-eight draw picks
      // again, possibly the same kind. This gives stretches long enough to cross several pages.
      char kind = list.empty() || random() % 8 == 0 ? kinds[random() % 6] : list.back();
      // Recorded for gaps too, so that a position in the list equals the number of the snapshot.
      list.push_back(kind);
      json::Value value = lines::state_of(kind);
      const json::Value* v = value.as_object().find("v");
      // A gap leaves the field out of this state. The x kind does get here, with its text, and is
      // stored as something that is no record.
      if (!v) continue;
      if (path == "/c/d")
        c.insert_or_assign("d", *v);
      else
        state.insert_or_assign(path.substr(1), *v);
    }
    // Without a member there is no /c at all, so its field is missing together with its parent.
    if (!c.empty()) state.insert_or_assign("c", std::move(c));
    states.push_back(std::move(state));
  }
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 100; ++i) sizes.push_back(1 + random() % 9);
  const std::vector<std::int64_t> ids = ingest_pages("r", "s", states, sizes);
  // The expected facts are given in positions and compared without translation, which works only
  // if the first snapshot got id 1.
  ASSERT_EQ(ids.front(), 1);  // positions are ids

  const auto check = [&] {
    for (const std::string& path : paths) {
      SCOPED_TRACE(path + " " + records[path]);
      const ci::LineFacts want = lines::facts_of(records[path]);
      if (want.numbers + want.words == 0)
        EXPECT_EQ(stored("r", "s", path), std::nullopt);
      else
        EXPECT_EQ(stored("r", "s", path), want);
    }
  };
  check();
  // Taken before the table is dropped, so that the rebuilt rows can be compared column by column
  // with those built up page by page.
  const std::vector<std::string> before = rows("SELECT * FROM chart_lines ORDER BY path", 11);
  // A missing table makes the next opening rebuild the index. The backfill cuts the snapshots into
  // its own batches, unlike the random pages, and has to end at the same rows.
  ASSERT_TRUE(db_->exec("DROP TABLE chart_lines"));
  initialize();
  EXPECT_EQ(scalar("SELECT version FROM chart_index_meta"), ci::format_version);
  EXPECT_EQ(rows("SELECT * FROM chart_lines ORDER BY path", 11), before);
  check();
}

// A path registered by its numbers takes words from anywhere it resolves,
// as its values; a word at a path of an array is no line.
TEST_F(ChartLinesIndexTest, WordsAreFoundAsNumbersAreAndLeaveTheChartedFieldsAlone) {
  initialize();
  // Numbers come first, so /a/0 and /b/c are registered fields before the second snapshot puts
  // words there.
  const std::int64_t first = ingest("r", "s", snap(parse(R"({"a":{"0":1},"b":{"c":2}})")));
  // /a is an array now, /b too big to descend: both resolve to their words.
  json::Value b = members(256);
  b.as_object().insert_or_assign("c", "Infinity");
  json::Object state;
  state.insert_or_assign("a", parse(R"(["NaN"])"));
  state.insert_or_assign("b", std::move(b));
  state.insert_or_assign("w", parse(R"(["NaN"])"));
  const std::int64_t second = ingest("r", "s", snap(std::move(state)));
  // Both lines keep their one number and gain one word, at which they also turned; the stored
  // codes are 1 for NaN and 2 for Infinity. The array /w was never registered, so its word makes
  // no line.
  EXPECT_EQ(
      rows("SELECT path,numbers,words,last_id,last_word,since_id,turned_id,turned_word "
           "FROM chart_lines ORDER BY path",
           8),
      (std::vector<std::string>{"/a/0|1|1|" + std::to_string(second) + "|1|" +
                                    std::to_string(second) + "|" + std::to_string(second) + "|1",
                                "/b/c|1|1|" + std::to_string(second) + "|2|" +
                                    std::to_string(second) + "|" + std::to_string(second) + "|2"}));
  // Both values come from the first snapshot; the words add none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_values"), 2);
  EXPECT_EQ(observation(first), "0|[]");
  // Words make no exclusion and no truncation: the charted fields and the
  // catalog's coverage are what they were without them.
  EXPECT_EQ(observation(second), R"(1|["/a","/b","/w"])");
  json::Object words_only;
  for (int i = 0; i < 10; ++i) words_only.insert_or_assign(key("w", i), "NaN");
  const std::int64_t third = ingest("r", "s", snap(std::move(words_only)));
  EXPECT_EQ(observation(third), "0|[]");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chart_fields"), 2);
}

TEST(ChartIndexDiscovery, WordsAreLeavesApartFromTheNumbers) {
  // 4096 numbers fill the numbers' room; the words after them still count,
  // and never cost a number its place.
  json::Value state = grid(17, 250);
  // The walk goes in byte order, so a comes before the numbers, and t, u and w come after their
  // room is used up in /o016. The nan under u is lower case and therefore no word.
  state.as_object().insert_or_assign("w", object_of("x", "NaN"));
  state.as_object().insert_or_assign("a", object_of("y", "-Infinity"));
  state.as_object().insert_or_assign("t", object_of("z", "Infinity"));
  state.as_object().insert_or_assign("u", object_of("z", "nan"));
  std::string path;
  ci::Leaves leaves;
  ci::Leaves words;
  std::uint64_t visited = 0;
  bool truncated = false;
  ci::Exclusions exclusions;
  ci::discover(path, state, leaves, visited, truncated, exclusions, &words);
  EXPECT_EQ(leaves.size(), ci::max_leaves);
  // In walk order. The value of a word leaf is 0 and carries no meaning; the word itself is in the
  // third member.
  EXPECT_EQ(words, (ci::Leaves{{"/a/y", 0, ci::Word::negative_infinity},
                               {"/t/z", 0, ci::Word::infinity},
                               {"/w/x", 0, ci::Word::nan}}));
  ci::Leaves alone;
  ci::Exclusions alone_exclusions;
  std::uint64_t alone_visited = 0;
  bool alone_truncated = false;
  // The same walk without a place for words. Equal leaves and exclusions show that collecting
  // words neither displaces a number nor adds an entry to the list.
  ci::discover(path, state, alone, alone_visited, alone_truncated, alone_exclusions);
  EXPECT_EQ(alone, leaves);
  EXPECT_EQ(alone_exclusions, exclusions);
}

}  // namespace
