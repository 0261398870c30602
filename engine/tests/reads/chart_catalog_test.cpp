/*
 * Checks the chart catalog from its naming rules up to whole answers read from a database. The
 * first tests call the pure functions for names, groups, units and default charts on literal
 * paths. The later ones share a fixture that ingests observations through a SnapshotStore and then
 * reads the catalog over a second connection to the same file. Sources are handed to the catalog
 * beside the request, so a test can change a label or leave a source out without storing anything
 * again. The limit tests sit exactly on a boundary and then one step beyond it.
 */
#include "reads/chart_catalog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "snapshot_read_fixture.hpp"
#include "storage/snapshot_store.hpp"
#include "wem/core/json_record.hpp"

namespace {
using namespace wem;
namespace ci = wem::chart_index;

// Text that does not parse fails the test but does not stop it: the caller gets a default Value
// and goes on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().to_string();
  return v ? std::move(*v) : json::Value();
}

// ---------------------------------------------------------------------------
// Naming, groups and units

struct NamingCase {
  const char* path;
  const char* name;
  ChartGroup group;
  // Holds nullopt when the path is expected to have no unit, which differs from a unit with empty
  // text.
  std::optional<std::string> unit;
};

// A name starts at the context word where there is one, else at the leaf:
// "/system/gpu/0/utilization" gives "GPU 0 Utilization", while "/train/loss" gives just "Loss".
// The group does not follow from the first segment alone, since "/train/step_time_ms" lands in
// other. Nor does a unit follow from the last letters alone: "core_c" under "temperature" is in
// degrees, yet "temp_c" has no unit.
TEST(ChartCatalogNaming, NameGroupAndUnitOfAPath) {
  const NamingCase cases[] = {
      {"/train/loss", "Loss", ChartGroup::training, std::nullopt},
      {"/train/step_time_ms", "Step Time Ms", ChartGroup::other, "ms"},
      {"/system/gpu/0/utilization", "GPU 0 Utilization", ChartGroup::resources, std::nullopt},
      {"/system/gpu/utilization", "GPU Utilization", ChartGroup::resources, std::nullopt},
      {"/resources/cpu/percent", "CPU Percent", ChartGroup::resources, "%"},
      {"/io/read_bytes", "Io Read Bytes", ChartGroup::other, "bytes"},
      {"/net/network/rx_mbps", "Network RX Mbps", ChartGroup::throughput, "Mbps"},
      {"/throughput/tokens_per_second", "Tokens Per Second", ChartGroup::throughput, "tokens/s"},
      {"/data/samples_per_second", "Samples Per Second", ChartGroup::throughput, "samples/s"},
      {"/x/frames_per_second", "Frames Per Second", ChartGroup::throughput, std::nullopt},
      {"/gpu/temperature/core_c", "GPU Temperature Core C", ChartGroup::resources, "\u00B0C"},
      {"/gpu/temp_c", "GPU Temp C", ChartGroup::resources, std::nullopt},
      {"/train/run_id_hash", "Run Id Hash", ChartGroup::other, std::nullopt},
      {"/loader/queue/depth", "Queue Depth", ChartGroup::pipeline, std::nullopt},
      {"/rollout/latency_seconds", "Latency Seconds", ChartGroup::pipeline, "s"},
      {"/host/load15", "Load 15", ChartGroup::other, std::nullopt},
      {"/host/cpu/load1", "CPU Load 1", ChartGroup::resources, std::nullopt},
      {"/node/num_cpus", "Num CPUs", ChartGroup::other, std::nullopt},
      {"/host/memory_used_bytes", "Host Memory Used Bytes", ChartGroup::resources, "bytes"},
      {"/Disk/Used_Percent", "Disk Used Percent", ChartGroup::resources, "%"},
      {"/power/gpu_watts", "GPU Watts", ChartGroup::resources, "W"},
      {"/t/wait_ns", "Wait Ns", ChartGroup::other, "ns"},
      {"/t/hit_pct", "Hit Pct", ChartGroup::other, "%"},
      {"/rl/kl", "KL", ChartGroup::training, std::nullopt},
      {"/rl/policy-entropy", "Policy Entropy", ChartGroup::training, std::nullopt},
      // Escapes: a key holding "/" splits in two; "~0" is a plain "~".
      {"/a~1b/c~0d", "C~d", ChartGroup::other, std::nullopt},
      {"/ram~1total", "RAM Total", ChartGroup::resources, std::nullopt},
      // A generic leaf alone, and the empty leaf of a path ending with "/".
      {"/percent", "Percent", ChartGroup::other, "%"},
      {"///bytes", "Bytes", ChartGroup::other, "bytes"},
      {"/stats/", "", ChartGroup::other, std::nullopt},
      {"", "", ChartGroup::other, std::nullopt},
      // Unicode upper-casing of the first character; ASCII lowering elsewhere.
      {"/x/\u00E9lan", "\u00C9lan", ChartGroup::other, std::nullopt},
      {"/x/\u00DFeta", "SSeta", ChartGroup::other, std::nullopt},
  };
  for (const NamingCase& c : cases) {
    SCOPED_TRACE(c.path);
    const ci::MetricNaming naming = ci::name_metric(c.path);
    EXPECT_EQ(naming.name, c.name);
    // Groups are compared by their names so that a failure prints readable text instead of a bare
    // enum value.
    EXPECT_EQ(json::enum_name(naming.group), json::enum_name(c.group));
    EXPECT_EQ(naming.unit, c.unit);
  }
}

// Underscores, hyphens and spaces all part words, and a run of them counts as one break, so
// "__a--b  c_" becomes "A B C". Known words are matched without regard to case ("Vram" gives
// "VRAM"), and "load15" is parted before its digits. Bytes that are not valid UTF-8 must come
// through unchanged.
TEST(ChartCatalogNaming, HumanizeWritesKnownWordsAndUpperCasesTheFirstCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"gpu 0 memory_used_bytes", "GPU 0 Memory Used Bytes"},
      {"load15", "Load 15"},
      {"Load5 load1", "Load 5 Load 1"},
      {"cpus-gpus_Mbps", "CPUs GPUs Mbps"},
      {"Vram rx TX kl ram", "VRAM RX TX KL RAM"},
      {"__a--b  c_", "A B C"},
      {"worker", "Worker"},
      {"", ""},
      {"\u01C6x", "\u01C4x"},    // dz digraph to its capital
      {"\u0149o", "\u02BCNo"},   // one character, two upper-case ones
      {"\u03C9", "\u03A9"},      // omega
      {"\xFF\xFE", "\xFF\xFE"},  // not UTF-8: kept
      {"\xC3", "\xC3"},          // a cut sequence: kept
      {"1st", "1st"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ci::humanize(text), expected) << text;
}

TEST(ChartCatalogNaming, SegmentsContextAndScopedSignal) {
  // The split happens at escaped slashes too and drops empty pieces: "/a~1b//c~0d/" yields a, b
  // and "c~d", with nothing for the doubled or the trailing slash.
  EXPECT_EQ(ci::metric_parts("/a~1b//c~0d/"), (std::vector<std::string>{"a", "b", "c~d"}));
  EXPECT_EQ(ci::metric_parts(""), std::vector<std::string>{});

  // The first matching segment wins, so the answer is 1 and not 2. "Cluster_GPU" matches through
  // one of its words, ignoring case, but the plural "gpus" alone is no context word.
  const std::vector<std::string> segments = {"node", "Cluster_GPU", "gpu"};
  EXPECT_EQ(ci::context_start(segments), 1u);
  EXPECT_EQ(ci::context_start(std::vector<std::string>{"a", "gpus"}), std::nullopt);

  // The flag in the middle tells whether something stands between the context word and the signal,
  // here the instance "0". The two paths agree in the other two fields, which is what lets an
  // aggregate be matched with its per-instance fields.
  EXPECT_EQ(ci::scoped_signal("/resources/GPU/0/Utilization"),
            (ci::ScopedSignal{"gpu", true, "utilization"}));
  EXPECT_EQ(ci::scoped_signal("/resources/gpu/utilization"),
            (ci::ScopedSignal{"gpu", false, "utilization"}));
  EXPECT_EQ(ci::scoped_signal("/memory"), (ci::ScopedSignal{"memory", false, "memory"}));
  EXPECT_EQ(ci::scoped_signal("/train/loss"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Default metrics

ChartMetric metric(std::string path, std::vector<std::string> run_ids = {"r1"}) {
  ChartMetric m;
  // The naming is worked out before path is moved into the metric. It comes from the real naming
  // code, so the expected defaults below also depend on the groups that code assigns.
  ci::MetricNaming naming = ci::name_metric(path);
  m.path = std::move(path);
  m.name = naming.name;
  m.group = naming.group;
  m.unit = naming.unit;
  m.run_ids = std::move(run_ids);
  return m;
}

// One call of default_paths: the metrics it is given and the paths it must return, where the order
// counts as much as the content.
struct DefaultsCase {
  const char* what;
  std::vector<ChartMetric> metrics;  // in path order, as the catalog lists them
  std::vector<std::string> defaults;
};

// The last case shows the whole choice. Its nine metrics give the best of training, throughput,
// pipeline and resources first (loss, fps, queue depth, CPU percent), then two more places go to
// reward and accuracy. The answer stops at six paths, so the tokens, queue latency and GPU metrics
// are left out although they would rank on their own.
TEST(ChartCatalogDefaults, PicksTheBestOfEachGroupThenTheBestOfTheRest) {
  // An aggregate replaces a per-instance field only when it covers the runs of that field. With
  // both in r1, "/system/gpu/utilization" stands alone; when the per-instance field also has r2,
  // dropping it would leave r2 without a chart, so both stay and the aggregate leads.
  const DefaultsCase cases[] = {
      {"loss is a default", {metric("/train/loss")}, {"/train/loss"}},
      {"no group word, never a default", {metric("/train/step_time_ms")}, {}},
      {"other group", {metric("/io/read_bytes")}, {}},
      {"bookkeeping word",
       {metric("/monitor/train/loss"), metric("/train/loss_rank"), metric("/train/run_id_hash")},
       {}},
      {"bookkeeping word behind an escaped slash", {metric("/train~1id/loss")}, {}},
      {"bookkeeping test does not unescape ~0",
       {metric("/train/x~0id/loss")},
       {"/train/x~0id/loss"}},
      {"a group without a matching rank",
       {metric("/train/loss/grad_norm"), metric("/queue/size")},
       {}},
      {"aggregate covers the per-instance field of its runs",
       {metric("/system/gpu/0/utilization"), metric("/system/gpu/utilization")},
       {"/system/gpu/utilization"}},
      {"aggregate of fewer runs keeps the per-instance field, after it",
       {metric("/system/gpu/0/utilization", {"r1", "r2"}),
        metric("/system/gpu/utilization", {"r1"})},
       {"/system/gpu/utilization", "/system/gpu/0/utilization"}},
      {"nested without an aggregate stays",
       {metric("/system/gpu/0/utilization"), metric("/system/gpu/1/utilization")},
       {"/system/gpu/0/utilization", "/system/gpu/1/utilization"}},
      {"resource ranks follow the context word",
       {metric("/a/disk/percent"), metric("/b/vram/used_percent"), metric("/c/gpu/utilization"),
        metric("/d/cpu/usage_percent"), metric("/e/queues/utilization_percent"),
        metric("/f/host/memory_percent"), metric("/g/pressure/avg10"), metric("/h/gpu/load1")},
       {"/d/cpu/usage_percent", "/c/gpu/utilization", "/b/vram/used_percent",
        "/f/host/memory_percent", "/a/disk/percent", "/e/queues/utilization_percent"}},
      {"resource ranks past the first six",
       {metric("/cluster_gpu/running_gpus"), metric("/cpu/load1"), metric("/cpu/load15"),
        metric("/disk/free_bytes"), metric("/gpu/power_watts"), metric("/gpu/temperature_c"),
        metric("/host/memory/used_bytes"), metric("/pressure/cpu/avg60")},
       {"/cpu/load1", "/cpu/load15", "/host/memory/used_bytes", "/cluster_gpu/running_gpus",
        "/gpu/power_watts", "/gpu/temperature_c"}},
      {"throughput ranks",
       {metric("/a/network/tx_mbps"), metric("/b/samples"), metric("/c/env_fps"),
        metric("/d/tokens_per_second"), metric("/e/network/x/rx_mbps")},
       {"/c/env_fps", "/d/tokens_per_second", "/a/network/tx_mbps", "/b/samples",
        "/e/network/x/rx_mbps"}},
      {"pipeline ranks",
       {metric("/pipeline/inflight"), metric("/pipeline/latency_ms"), metric("/queue/ready")},
       {"/queue/ready", "/pipeline/latency_ms", "/pipeline/inflight"}},
      {"one per group first, then the two best remaining in key order",
       {metric("/env/fps"), metric("/queue/depth"), metric("/queue/latency_ms"),
        metric("/resources/cpu/percent"), metric("/resources/gpu/utilization"),
        metric("/throughput/tokens_per_second"), metric("/train/accuracy"), metric("/train/loss"),
        metric("/train/reward")},
       {"/train/loss", "/env/fps", "/queue/depth", "/resources/cpu/percent", "/train/reward",
        "/train/accuracy"}},
  };
  for (const DefaultsCase& c : cases) EXPECT_EQ(ci::default_paths(c.metrics), c.defaults) << c.what;
}

// ---------------------------------------------------------------------------
// The catalog over a store

constexpr const char* session = "session_1";

// Builds a source on top of the shared trainer fixture. Rank, node and descriptor are separate
// because the catalog may take the first two from either place, and tests need to set them
// independently.
Source source(std::string id, std::string run_id, std::string role = "trainer",
              std::optional<std::int64_t> rank = std::nullopt,
              std::optional<std::string> node_id = std::nullopt,
              std::optional<std::string> descriptor = std::nullopt) {
  Source s = wem::testing::trainer_source(std::move(id), std::move(run_id));
  s.role = std::move(role);
  // Reads s.id because the id parameter has already been moved from. The suffix gives sources with
  // different ids different endpoints.
  s.endpoint += "/" + s.id;
  s.rank = rank;
  s.node_id = std::move(node_id);
  if (descriptor) s.descriptor = parse(*descriptor);
  return s;
}

// Leaves the sequence unset, since the fixture's ingest numbers the snapshots. The observation
// time is free to run backwards against that numbering, which one test uses.
StateSnapshot observation(std::int64_t observed_at_ns, std::string_view state,
                          std::vector<json::MapMember<std::int64_t>> axes = {}) {
  StateSnapshot s;
  s.source_session_id = session;
  s.observed_at_ns = observed_at_ns;
  s.axes = json::SortedMap<std::int64_t>::from_members(std::move(axes));
  s.state = parse(state);
  return s;
}

// Pads to four digits so that byte order equals number order up to 9999: "ax0099" sorts before
// "ax0100", while unpadded "ax99" would sort after "ax100". The limit tests rely on this when they
// name the last entry kept.
std::string numbered(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%04d", prefix, i);
  return buf;
}

// Writes go through store_ and reads through db_, a connection of its own, so a catalog read sees
// what the store has committed and nothing held only in the store's memory.
class ChartCatalogTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, but TearDown still runs, possibly
  // with one or both pointers null.
  void SetUp() override {
    dir_ = wem::testing::fresh_test_dir("wem-chart-catalog");
    auto s = SnapshotStore::open(dir_ / "snapshots.db");
    ASSERT_TRUE(s) << s.error().to_string();
    store_ = std::move(*s);
    auto c = sqlite::Connection::open((dir_ / "snapshots.db").string());
    ASSERT_TRUE(c) << c.error().to_string();
    db_ = std::move(*c);
  }
  // Both connections are closed before the directory is removed, because an open database file
  // cannot be deleted on some platforms and SQLite may still touch its side files while closing.
  void TearDown() override {
    db_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Ingests the observations as the next page of the source's session.
  void ingest(const Source& s, std::vector<StateSnapshot> snapshots) {
    const SnapshotDescriptor d = wem::testing::descriptor_of(s, session);
    // A reference into the map, so the numbering carries on from page to page. A new source starts
    // at 0: a first page of two snapshots takes 0 and 1 and ends with next_sequence 2, and the
    // following page begins at 2.
    std::uint64_t& next = next_sequence_[s.id];
    SnapshotHistoryResponse p;
    p.protocol_version = 1;
    p.source_session_id = session;
    // Stays 0 for later pages as well, which presents the history as one without a gap from its
    // beginning.
    p.oldest_sequence = 0;
    for (StateSnapshot& snapshot : snapshots) {
      snapshot.sequence = next++;
      p.snapshots.push_back(std::move(snapshot));
    }
    p.next_sequence = next;
    auto r = store_->ingest(s, d, p);
    // This assertion only leaves the helper. A test whose ingest failed is marked as failed but
    // carries on with what was stored before.
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // Hands the given sources on unchanged. They need not match what was ingested, and several tests
  // depend on that freedom.
  EngineResult<ChartCatalogResponse> catalog(std::vector<std::string> run_ids,
                                             const std::vector<Source>& sources) {
    return ci::catalog(*db_, ChartCatalogRequest{std::move(run_ids)}, sources);
  }
  // On failure the caller gets an empty response, so tests assert the sizes of its lists before
  // they index into them.
  ChartCatalogResponse catalog_ok(std::vector<std::string> run_ids,
                                  const std::vector<Source>& sources) {
    auto r = catalog(std::move(run_ids), sources);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : ChartCatalogResponse{};
  }

  std::filesystem::path dir_;
  std::unique_ptr<SnapshotStore> store_;
  std::unique_ptr<sqlite::Connection> db_;
  // The next free sequence number of a source, keyed by its id. Two Source values with the same id
  // would continue one numbering.
  std::map<std::string, std::uint64_t> next_sequence_;
};

// The trainer's second observation has the earlier time, 90 after 100, yet its loss of 1.5 is the
// latest value: the sequence decides, not the clock. The run's first and last times are the
// smallest and largest seen, 90 and 120. The worker has no descriptor, so its label is put
// together from role, rank and node.
TEST_F(ChartCatalogTest, SmallCatalogInBothWrittenForms) {
  const Source trainer = source("src_1", "run_a", "trainer", std::nullopt, std::nullopt,
                                R"({"labels":{"name":"trainer-0"}})");
  const Source worker = source("src_2", "run_a", "data_worker", 3, "n-a");
  ingest(trainer, {observation(100, R"({"train":{"loss":2,"tokens_per_second":10}})",
                               {{"step", 1}, {"epoch", 0}}),
                   observation(90, R"({"train":{"loss":1.5,"tokens_per_second":"n/a"}})",
                               {{"step", 2}, {"elapsed", 5}})});
  ingest(worker, {observation(120, R"({"train":{"loss":0.25},"queue":{"depth":4}})",
                              {{"wall_time", 7}, {"batch", 3}})});

  // Each run once, in byte order; run_b has no chart rows at all.
  const ChartCatalogResponse response = catalog_ok({"run_b", "run_a", "run_b"}, {trainer, worker});
  // Tokens per second turned into text in the last trainer snapshot, so its entry stays with a
  // null value observed at 90. A metric with one reporter marks it primary, while the two
  // unlabelled reporters of the loss leave it without one. Among the axes wall_time and elapsed
  // lead, and the others follow in byte order.
  EXPECT_EQ(response.serialize(),
            R"({"runs":[{"run_id":"run_a","snapshot_count":3,"first_observed_at_ns":90,)"
            R"("last_observed_at_ns":120},{"run_id":"run_b","snapshot_count":0,)"
            R"("first_observed_at_ns":null,"last_observed_at_ns":null}],)"
            R"("metrics":[{"path":"/queue/depth","name":"Queue Depth","group":"Pipeline",)"
            R"("unit":null,"run_ids":["run_a"],"sources":[{"run_id":"run_a",)"
            R"("source_id":"src_2","label":"Data Worker · rank 3 · n-a","role":"data_worker",)"
            R"("rank":3,"node_id":"n-a","primary":true,"latest_value":4.0,)"
            R"("observed_at_ns":120}]},)"
            R"({"path":"/train/loss","name":"Loss","group":"Training","unit":null,)"
            R"("run_ids":["run_a"],"sources":[{"run_id":"run_a","source_id":"src_1",)"
            R"("label":"trainer-0","role":"trainer","rank":null,"node_id":null,)"
            R"("primary":false,"latest_value":1.5,"observed_at_ns":90},)"
            R"({"run_id":"run_a","source_id":"src_2","label":"Data Worker · rank 3 · n-a",)"
            R"("role":"data_worker","rank":3,"node_id":"n-a","primary":false,)"
            R"("latest_value":0.25,"observed_at_ns":120}]},)"
            R"({"path":"/train/tokens_per_second","name":"Tokens Per Second",)"
            R"("group":"Throughput","unit":"tokens/s","run_ids":["run_a"],)"
            R"("sources":[{"run_id":"run_a","source_id":"src_1","label":"trainer-0",)"
            R"("role":"trainer","rank":null,"node_id":null,"primary":true,)"
            R"("latest_value":null,"observed_at_ns":90}]}],)"
            R"("defaults":["/train/loss","/train/tokens_per_second","/queue/depth"],)"
            R"("axes":["wall_time","elapsed","batch","epoch","step"],"truncated":false})");
  // The daemon's form lists members by key.
  EXPECT_TRUE(json::to_string(response.to_value())
                  .starts_with(R"({"axes":["wall_time","elapsed","batch","epoch","step"],)"
                               R"("defaults":["/train/loss","/train/tokens_per_second",)"));
}

// A catalog read that gives way to a restart of the log between two rows
// loads the rest from the state it began from: snapshots stored while it
// waited (a head moved to a new value, a new field, a new reporter) are not
// in its answer, which is the one it would have given without the wait.
TEST_F(ChartCatalogTest, AReadThatGivesWayAnswersFromTheStateItBeganFrom) {
  const Source a = source("src_1", "run_a", "trainer");
  const Source b = source("src_2", "run_a", "worker");
  ingest(a, {observation(1, R"({"loss":2,"lr":1,"tokens":5})")});
  ingest(b, {observation(2, R"({"loss":3,"lr":1})")});
  const std::vector<Source> sources{a, b};
  // Taken before any pause, this is the answer the interrupted read must repeat byte for byte.
  const std::string before = catalog_ok({"run_a"}, sources).serialize();

  sqlite::ReadPool pool((dir_ / "snapshots.db").string(), {}, 1);
  // The lease is borrowed before the other thread starts, so the pause is certain to meet a reader
  // it has to wait for.
  auto lease = pool.borrow();
  ASSERT_TRUE(lease) << lease.error().to_string();
  std::thread restart([&] {
    // The deadline turns a read that never gives way into a failed test instead of a hang. The
    // pause lives until the end of the lambda, so both ingests below happen while it is held.
    auto pause = pool.pause_until(std::chrono::steady_clock::now() + std::chrono::minutes(1));
    ASSERT_TRUE(pause) << "the read did not give way";
    // While it waits: every source moves on, and "grad" is new.
    ingest(a, {observation(3, R"({"loss":1,"lr":0.5,"tokens":6,"grad":1})")});
    ingest(b, {observation(4, R"({"loss":0.5,"lr":0.5,"grad":2})")});
  });
  // Asked to give way before it begins, it does so at its first chance.
  while (!lease->asked_to_give_way()) std::this_thread::yield();
  // The lease is passed as well as its connection, which is what allows the catalog to give way in
  // the middle of its work.
  auto read = ci::catalog(**lease, ChartCatalogRequest{{"run_a"}}, sources, &*lease);
  // Joined before the assertion on the result: a fatal assertion returns from the test, and
  // destroying a thread that is still joinable would end the process.
  restart.join();
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->serialize(), before);
  // Shows that the snapshots really were stored during the pause. Without it, the equality above
  // would also hold if nothing had changed.
  EXPECT_NE(catalog_ok({"run_a"}, sources).serialize(), before);
}

// A registered rank or node wins over the descriptor's, so src_3 shows 1 and n-1 rather than 7 and
// n-7. Descriptor values count only with the right type: src_4 offers 1.0, which is not written as
// an integer, and a number for its node, so both are ignored. The numeric label name of src_2 is
// passed over too, and its label is composed instead.
TEST_F(ChartCatalogTest, RankAndNodeFallBackToTheDescriptor) {
  const Source plain = source("src_1", "run_a", "worker");
  const Source described = source("src_2", "run_a", "worker", std::nullopt, std::nullopt,
                                  R"({"rank":7,"node_id":"n-7","labels":{"name":7}})");
  const Source registered_wins = source("src_3", "run_a", "worker", 1, "n-1",
                                        R"({"rank":7,"node_id":"n-7","labels":{"name":""}})");
  const Source odd = source("src_4", "run_a", "worker", std::nullopt, std::nullopt,
                            R"({"rank":1.0,"node_id":3,"labels":[]})");
  for (const Source& s : {plain, described, registered_wins, odd})
    ingest(s, {observation(1, R"({"loss":1})")});
  const ChartCatalogResponse response =
      catalog_ok({"run_a"}, {plain, described, registered_wins, odd});
  ASSERT_EQ(response.metrics.size(), 1u);
  std::vector<std::string> seen;
  // Joins label, rank and node into one string per entry, with "-" for an absent value, so a
  // single comparison covers all three along with the order of the sources.
  for (const ChartMetricSource& e : response.metrics[0].sources)
    seen.push_back(e.label + "|" + (e.rank ? std::to_string(*e.rank) : "-") + "|" +
                   e.node_id.value_or("-"));
  EXPECT_EQ(seen, (std::vector<std::string>{"Worker|-|-", "Worker · rank 7 · n-7|7|n-7", "|1|n-1",
                                            "Worker|-|-"}));
}

// With several reporters exactly one must carry the label to become primary; none or two leave the
// run without a primary. A sole reporter needs no label.
TEST_F(ChartCatalogTest, PrimaryReporterPerRun) {
  struct Case {
    const char* what;
    std::vector<const char*> labels;  // one per source; "" for none
    // Lines up with labels by index, because the source ids end in that index and the catalog
    // lists a run's sources by id.
    std::vector<bool> primary;
  };
  const char* primary = R"({"labels":{"wem.primary":"true"}})";
  const Case cases[] = {
      {"none labelled", {"", ""}, {false, false}},
      {"one labelled", {"", primary}, {false, true}},
      {"both labelled", {primary, primary}, {false, false}},
      {"only reporter", {""}, {true}},
      {"label text must be exactly true",
       {R"({"labels":{"wem.primary":"True"}})", ""},
       {false, false}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one store, so each takes a run of its own; otherwise the reporters of an
    // earlier case would be counted in the next.
    const std::string run_id = "run_" + std::to_string(run++);
    std::vector<Source> sources;
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      sources.push_back(
          source(run_id + "_src" + std::to_string(i), run_id, "worker", std::nullopt, std::nullopt,
                 *c.labels[i] ? std::optional<std::string>(c.labels[i]) : std::nullopt));
      ingest(sources.back(), {observation(1, R"({"loss":1})")});
    }
    const ChartCatalogResponse response = catalog_ok({run_id}, sources);
    ASSERT_EQ(response.metrics.size(), 1u);
    std::vector<bool> got;
    for (const ChartMetricSource& e : response.metrics[0].sources) got.push_back(e.primary);
    EXPECT_EQ(got, c.primary);
  }
}

// The loss has three entries over both runs, but b1 is alone in its own run and so is primary
// there without a label. The sources are handed over in reverse order to show that the answer
// sorts by run and source id, not by the order given.
TEST_F(ChartCatalogTest, PrimaryIsSettledPerRunAcrossRuns) {
  // run_a: two reporters, the second labelled; run_b: one unlabelled reporter.
  const char* primary = R"({"labels":{"wem.primary":"true"}})";
  const Source a1 = source("a1", "run_a");
  const Source a2 = source("a2", "run_a", "trainer", std::nullopt, std::nullopt, primary);
  const Source b1 = source("b1", "run_b");
  for (const Source& s : {a1, a2, b1}) ingest(s, {observation(1, R"({"loss":1})")});
  const ChartCatalogResponse response = catalog_ok({"run_a", "run_b"}, {b1, a2, a1});
  ASSERT_EQ(response.metrics.size(), 1u);
  EXPECT_EQ(response.metrics[0].run_ids, (std::vector<std::string>{"run_a", "run_b"}));
  std::vector<std::string> got;
  for (const ChartMetricSource& e : response.metrics[0].sources)
    got.push_back(e.source_id + (e.primary ? "*" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "a2*", "b1*"}));
}

// The catalog can only describe sources it was given. The reward metric disappears entirely, as
// src_2 alone reports it, and src_1 counts as the sole reporter of the loss, which makes it
// primary.
TEST_F(ChartCatalogTest, SourceMissingFromTheGivenOnesIsLeftOut) {
  // src_2 was registered and scraped after the sources were listed.
  const Source known = source("src_1", "run_a");
  const Source later = source("src_2", "run_a");
  ingest(known, {observation(1, R"({"loss":1})")});
  ingest(later, {observation(1, R"({"loss":2,"reward":1})")});
  const ChartCatalogResponse response = catalog_ok({"run_a"}, {known});
  ASSERT_EQ(response.metrics.size(), 1u);
  EXPECT_EQ(response.metrics[0].path, "/loss");
  ASSERT_EQ(response.metrics[0].sources.size(), 1u);
  EXPECT_EQ(response.metrics[0].sources[0].source_id, "src_1");
  EXPECT_TRUE(response.metrics[0].sources[0].primary);
}

TEST_F(ChartCatalogTest, TruncatedRunInTheIndexTruncatesTheCatalog) {
  const Source s = source("src_1", "run_a");
  std::string big = R"({"loss":1,"big":{)";
  // One member more than the 256 an object may have and still be descended. None of the m fields
  // is charted, and the run is marked as truncated in the index.
  for (int i = 0; i < 257; ++i) big += (i ? ",\"" : "\"") + numbered("m", i) + "\":1";
  big += "}}";
  ingest(s, {observation(1, big)});
  ingest(s, {observation(2, R"({"loss":2})")});  // a later clean snapshot changes nothing
  const ChartCatalogResponse response = catalog_ok({"run_a"}, {s});
  EXPECT_TRUE(response.truncated);
  ASSERT_EQ(response.metrics.size(), 1u);
  // The latest value comes from the second snapshot although the mark set by the first one
  // remains.
  EXPECT_EQ(response.metrics[0].sources[0].latest_value, 2.0);
}

// Together the runs bring 300 names, of which the first 256 in byte order are kept.
TEST_F(ChartCatalogTest, AxisNamesBeyondTheLimitAreCutAndMarkTruncated) {
  // Two runs of 150 names each (a snapshot carries at most 64 axes).
  std::vector<Source> sources;
  for (int run = 0; run < 2; ++run) {
    sources.push_back(source("src_" + std::to_string(run), "run_" + std::to_string(run)));
    std::vector<StateSnapshot> snapshots;
    for (int part = 0; part < 3; ++part) {
      std::vector<json::MapMember<std::int64_t>> axes;
      // The numbering runs on across parts and runs, so no name repeats: run 0 holds ax0000 to
      // ax0149 and run 1 starts at ax0150. A repeated name would count once and the limit would
      // not be reached.
      for (int i = 0; i < 50; ++i) axes.push_back({numbered("ax", run * 150 + part * 50 + i), i});
      snapshots.push_back(observation(part, R"({"loss":1})", std::move(axes)));
    }
    ingest(sources.back(), std::move(snapshots));
  }
  const ChartCatalogResponse one = catalog_ok({"run_0"}, sources);
  EXPECT_FALSE(one.truncated);
  // The 150 names of the run plus wall_time and elapsed, which are listed although no snapshot
  // carries them.
  EXPECT_EQ(one.axes.size(), 152u);

  const ChartCatalogResponse both = catalog_ok({"run_0", "run_1"}, sources);
  EXPECT_TRUE(both.truncated);
  // The limit of 256 applies to the named axes alone; wall_time and elapsed come on top. The last
  // name kept is therefore ax0255, at index 257.
  ASSERT_EQ(both.axes.size(), 258u);
  EXPECT_EQ(both.axes[0], "wall_time");
  EXPECT_EQ(both.axes[1], "elapsed");
  EXPECT_EQ(both.axes[2], "ax0000");
  EXPECT_EQ(both.axes[257], "ax0255");
}

// Four snapshots of 64 axes give 256 different names, the most that fit. The answer must not be
// marked as truncated just because the limit is reached.
TEST_F(ChartCatalogTest, ExactlyTheAxisLimitIsNotTruncated) {
  std::vector<StateSnapshot> snapshots;
  for (int part = 0; part < 4; ++part) {
    std::vector<json::MapMember<std::int64_t>> axes;
    for (int i = 0; i < 64; ++i) axes.push_back({numbered("ax", part * 64 + i), i});
    snapshots.push_back(observation(part, R"({"loss":1})", std::move(axes)));
  }
  const Source s = source("src_1", "run_a");
  ingest(s, std::move(snapshots));
  const ChartCatalogResponse response = catalog_ok({"run_a"}, {s});
  EXPECT_FALSE(response.truncated);
  EXPECT_EQ(response.axes.size(), 258u);
}

// 4096 fields in each of four sources fill the entry limit exactly; one more
// entry is dropped with everything after it, and later runs add none.
TEST_F(ChartCatalogTest, EntryLimitEndsTheRunAndLaterRunsAddNothing) {
  // 16 objects of 256 members: an object of more is not descended.
  std::string state = "{";
  for (int o = 0; o < 16; ++o) {
    state += (o ? ",\"" : "\"") + numbered("o", o) + "\":{";
    // The member number continues from object to object, so the last field is "/o0015/m4095": 15 *
    // 256 + 255 = 4095.
    for (int i = 0; i < 256; ++i) state += (i ? ",\"" : "\"") + numbered("m", o * 256 + i) + "\":1";
    state += "}";
  }
  state += "}";
  std::vector<Source> sources;
  for (int i = 0; i < 4; ++i) {
    sources.push_back(source("src_" + std::to_string(i), "run_a"));
    ingest(sources.back(), {observation(1, state)});
  }
  // Counts pairs of metric and source, which is what the limit applies to. The number of metrics
  // would stay at 4096 however many sources report them.
  const auto entries = [](const ChartCatalogResponse& r) {
    std::size_t n = 0;
    for (const ChartMetric& m : r.metrics) n += m.sources.size();
    return n;
  };
  const ChartCatalogResponse full = catalog_ok({"run_a"}, sources);
  EXPECT_FALSE(full.truncated);
  // Four sources times 4096 fields, exactly at the limit and so not yet truncated.
  EXPECT_EQ(entries(full), 16384u);

  sources.push_back(source("src_4", "run_a"));  // sorts after every other row of run_a
  ingest(sources.back(), {observation(2, R"({"zz":1})")});
  sources.push_back(source("src_b", "run_b"));
  ingest(sources.back(), {observation(3, R"({"aa":1})")});
  const ChartCatalogResponse cut = catalog_ok({"run_a", "run_b"}, sources);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(entries(cut), 16384u);
  // Neither "/zz" of the fifth source nor "/aa" of run_b got in. The latter would sort first by
  // path, so its absence shows that the limit works run by run and not on the final path order.
  EXPECT_EQ(cut.metrics.size(), 4096u);
  EXPECT_EQ(cut.metrics.back().path, "/o0015/m4095");
  ASSERT_EQ(cut.runs.size(), 2u);
  EXPECT_EQ(cut.runs[1].snapshot_count, 1u);  // run information still comes
}

// Entries priced at path + compact entry text + 256 bytes against the budget.
TEST_F(ChartCatalogTest, EntryBudgetBoundary) {
  constexpr int sources_count = 16;
  std::vector<Source> sources;
  for (int i = 0; i < sources_count; ++i) {
    // Ids of equal length keep the price of the sixteen entries the same, so one probe can stand
    // for them all.
    sources.push_back(source(numbered("src_", i), "run_a"));
    ingest(sources.back(), {observation(1, R"({"loss":1})")});
  }
  // The price of one entry whose label is empty.
  ChartMetricSource probe{"run_a",      "src_0000", "",  "trainer", std::nullopt,
                          std::nullopt, false,      1.0, 1};
  // The probe must be as long in JSON as the stored entries. It therefore has primary false, as
  // unlabelled reporters among sixteen do, and the value 1.0 observed at 1.
  const std::uint64_t base = std::string_view("/loss").size() + json::to_json(probe).size() +
                             ci::catalog_entry_overhead_bytes;
  // Labels that make the sixteen entries cost the budget exactly.
  const std::uint64_t share = ci::catalog_entry_budget_bytes / sources_count;
  // The division may leave a remainder, which the first source takes on in its label. The prices
  // then add up to 16 * share + rest, the whole budget.
  const std::uint64_t rest = ci::catalog_entry_budget_bytes % sources_count;
  for (int i = 0; i < sources_count; ++i) {
    const std::uint64_t label = share - base + (i == 0 ? rest : 0);
    // Only the Source in memory changes. Labels are read from the sources passed in, so nothing is
    // ingested again. An x needs no escaping in JSON, so one letter costs one byte.
    sources[i].descriptor = parse(R"({"labels":{"name":")" + std::string(label, 'x') + "\"}}");
  }
  const ChartCatalogResponse exact = catalog_ok({"run_a"}, sources);
  EXPECT_FALSE(exact.truncated);
  ASSERT_EQ(exact.metrics.size(), 1u);
  EXPECT_EQ(exact.metrics[0].sources.size(), 16u);

  // One byte more in the last source's label pushes the sum over the budget. The entry that no
  // longer fits is dropped whole, which leaves fifteen.
  sources.back().descriptor =
      parse(R"({"labels":{"name":")" + std::string(share - base + 1, 'x') + "\"}}");
  const ChartCatalogResponse over = catalog_ok({"run_a"}, sources);
  EXPECT_TRUE(over.truncated);
  ASSERT_EQ(over.metrics.size(), 1u);
  EXPECT_EQ(over.metrics[0].sources.size(), 15u);
}

// Names are not priced: display names that grow on upper-casing bring an
// answer near 16 MiB while the entries stay far within their budget; a label
// of the right length then lands the answer exactly on the limit, and one
// byte more fails it.
TEST_F(ChartCatalogTest, AnswerSizeLimitBoundary) {
  // U+0390 (2 bytes) upper-cases to three code points (6 bytes).
  std::string piece;
  for (int i = 0; i < 1000; ++i) piece += "\u0390_";  // 3000 bytes, named in 7000
  std::vector<StateSnapshot> snapshots;
  // The fields are spread over eight snapshots to stay below the member limit of an object. Those
  // of earlier snapshots remain in the catalog, so the answer lists all 1600, each with about 3000
  // bytes of path and 7000 of name.
  for (int part = 0; part < 8; ++part) {  // 1600 fields, at most 256 per object
    std::string state = "{";
    for (int i = 0; i < 200; ++i)
      state += (i ? ",\"" : "\"") + piece + numbered("k", part * 200 + i) + "\":1";
    state += "}";
    snapshots.push_back(observation(part, state));
  }
  const Source wide = source("src_1", "run_a");
  ingest(wide, std::move(snapshots));
  Source padded = source("src_2", "run_a");
  ingest(padded, {observation(1, R"({"zz":1})")});

  // Rebuilds the catalog with a label of the given length on the second source. That source has a
  // single entry, so the label appears once and the answer grows by exactly one byte per letter.
  const auto with_label = [&](std::size_t bytes) {
    padded.descriptor = parse(R"({"labels":{"name":")" + std::string(bytes, 'x') + "\"}}");
    return catalog({"run_a"}, {wide, padded});
  };
  auto small = with_label(0);
  ASSERT_TRUE(small) << small.error().to_string();
  const std::size_t size = small->serialize().size();
  ASSERT_LT(size, ci::max_catalog_bytes);
  // Keeps the missing part under 1 MiB. This confirms that the long names did bring the answer
  // close to the limit and that the label only has to fill a small rest.
  ASSERT_GT(size, ci::max_catalog_bytes - 1048576);

  auto exact = with_label(ci::max_catalog_bytes - size);
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_EQ(exact->serialize().size(), ci::max_catalog_bytes);
  // The padding label is priced as part of its entry, so this also confirms that the entry budget
  // was not what stopped the answer.
  EXPECT_FALSE(exact->truncated);

  // Past the size limit the whole request fails with an error, unlike the entry and axis limits,
  // which shorten the answer and mark it as truncated.
  auto over = with_label(ci::max_catalog_bytes - size + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "invalid input: chart catalog exceeds 16 MiB; select fewer runs");
}

TEST(ChartCatalogRequestCheck, RunCountAndIdentifiers) {
  // Reduces the result to one string, so accepted and refused requests can be compared in the same
  // way.
  const auto text = [](std::vector<std::string> ids) {
    auto r = ci::check_catalog_request(ChartCatalogRequest{std::move(ids)});
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(text({}), "invalid input: catalog requires 1..64 run_ids");
  // The ids are all the same here, so repeating a run is allowed and the check counts the ids as
  // given, before duplicates are merged.
  EXPECT_EQ(text(std::vector<std::string>(64, "run")), "ok");
  // Too many ids are refused with the message of the identifier check, not with the range message
  // that an empty list gets.
  EXPECT_EQ(text(std::vector<std::string>(65, "run")),
            "invalid input: too many identifiers, or empty/oversized identifier");
  // An id of nothing but blanks and tabs is treated as empty, and one bad id refuses the request
  // even beside a good one.
  EXPECT_EQ(text({"run", " \t"}),
            "invalid input: too many identifiers, or empty/oversized identifier");
  EXPECT_EQ(text({std::string(4097, 'r')}),
            "invalid input: too many identifiers, or empty/oversized identifier");
}

}  // namespace
