/*
 * Exercises SnapshotStore against real database files in temporary directories: helpers build
 * observations and pages with predictable contents, the store takes them in, and a test then
 * checks its answers. Many tests also look at the same file through a second SQLite connection, to
 * compare whole tables, plant odd rows or make a write fail. The rule behind most ingest tests is
 * that a source and session have one cursor, the next sequence expected, and that a page is taken
 * whole or leaves the tables as they were. Two further tests commit while slow reader threads run
 * and watch the size of the write-ahead log.
 */
#include "storage/snapshot_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "snapshot_read_fixture.hpp"

namespace {
using namespace wem;

// Observations, pages and descriptors all take their session from here, so they agree unless a
// test changes one of them.
constexpr const char* session = "session_1";

// The content follows from the sequence alone, so building the same sequence twice gives equal
// observations, which is what makes re-sent pages true duplicates. Sequence 3 is observed at 1003
// with step 3. The loss is kept as number text, so "1.5" and "1.50" stay distinguishable.
StateSnapshot observation(std::uint64_t sequence, std::string_view loss = "1.5") {
  StateSnapshot s;
  s.source_session_id = session;
  s.sequence = sequence;
  s.observed_at_ns = 1000 + static_cast<std::int64_t>(sequence);
  s.axes.insert_or_assign("step", static_cast<std::int64_t>(sequence));
  json::Object state;
  state.insert_or_assign("loss", json::Value(json::Value::NumberText{}, loss));
  state.insert_or_assign("step", json::Value(static_cast<std::uint64_t>(sequence)));
  s.state = json::Value(std::move(state));
  return s;
}

// A page holding the observations first..last (none when first > last).
SnapshotHistoryResponse page(std::uint64_t oldest, std::uint64_t first, std::uint64_t last,
                             std::optional<std::uint64_t> dropped_before = std::nullopt) {
  SnapshotHistoryResponse p;
  p.protocol_version = 1;
  p.source_session_id = session;
  p.oldest_sequence = oldest;
  p.dropped_before = dropped_before;
  for (std::uint64_t s = first; s <= last && first <= last; ++s)
    p.snapshots.push_back(observation(s));
  // The next sequence lies just past the last observation: page(0, 0, 2) says 3. With no
  // observations it is `first` itself, so page(0, 1, 0) says 1.
  p.next_sequence = first <= last ? last + 1 : first;
  return p;
}

// The arguments 1 and 0 give a page without observations; its next sequence is then set by hand,
// so a test can place it at the cursor or beyond.
SnapshotHistoryResponse empty_page(std::uint64_t oldest, std::uint64_t next) {
  SnapshotHistoryResponse p = page(oldest, 1, 0);
  p.next_sequence = next;
  return p;
}

Source registered() { return wem::testing::trainer_source("source_a", "run_1"); }

SnapshotDescriptor descriptor_of(const Source& s) {
  return wem::testing::descriptor_of(s, session);
}

// Gives each test a new directory with an open store in it. The store and the raw connection work
// on the same file, so what one commits the other can read.
class SnapshotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = wem::testing::fresh_test_dir("wem-snapshot-store");
    reopen();
  }
  void TearDown() override {
    // Both connections are closed before their directory is removed.
    store_.reset();
    raw_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path db_path() const { return dir_ / "snapshots.db"; }
  void reopen() {
    // The old store is closed before the file is opened again, so the new one has to work from
    // what is on disk. The raw connection, if open, stays open across this.
    store_.reset();
    auto s = SnapshotStore::open(db_path());
    ASSERT_TRUE(s) << s.error().to_string();
    store_ = std::move(*s);
  }
  // A second connection for looking underneath the store.
  sqlite::Connection& raw() {
    // Opened on first use and kept until TearDown, so tests that never look underneath run with
    // the store's own connections alone.
    if (!raw_) raw_ = std::move(*sqlite::Connection::open(db_path().string()));
    return *raw_;
  }
  std::int64_t scalar(const std::string& sql) {
    auto st = raw().prepare(sql);
    EXPECT_TRUE(st) << st.error().to_string();
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return st->column_int64(0);
  }
  // Every row of every table, chart index tables and sqlite_sequence included.
  std::string dump() {
    // Two equal dumps mean that the refused page left no trace in a row or in an id counter. Rows
    // are ordered by rowid so that the text depends only on the contents.
    std::string out;
    std::vector<std::string> tables;
    {
      auto st = raw().prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
      while (*st->step()) tables.emplace_back(st->column_text(0));
    }
    for (const auto& table : tables) {
      out += "[" + table + "]\n";
      auto st = raw().prepare("SELECT * FROM \"" + table + "\" ORDER BY rowid");
      EXPECT_TRUE(st) << st.error().to_string();
      while (*st->step()) {
        for (int i = 0; i < st->column_count(); ++i) out += std::string(st->column_text(i)) + "|";
        out += "\n";
      }
    }
    return out;
  }
  EngineResult<std::uint64_t> ingest(const SnapshotHistoryResponse& p) {
    return ingest_as(registered(), p);
  }
  // The descriptor is derived from the same source, so the identity check passes even for a
  // changed source. Tests that need the two to disagree call the store directly.
  EngineResult<std::uint64_t> ingest_as(const Source& source, const SnapshotHistoryResponse& p) {
    return store_->ingest(source, descriptor_of(source), p);
  }
  std::uint64_t cursor() { return store_->committed_cursor("source_a", session).value(); }

  std::filesystem::path dir_;
  std::unique_ptr<SnapshotStore> store_;
  std::unique_ptr<sqlite::Connection> raw_;
};

// Turns success and failure into one text, so a single comparison covers both. "ok: 3" means that
// three observations were newly stored.
std::string error_text(const EngineResult<std::uint64_t>& r) {
  return r ? "ok: " + std::to_string(*r) : r.error().to_string();
}

// The cursor is the next sequence expected, not the last one stored: 0 before the first page, and
// 3 after sequences 0 to 2.
TEST_F(SnapshotStoreTest, FirstPageOfSessionStoresEveryObservation) {
  EXPECT_EQ(cursor(), 0u);
  SnapshotHistoryResponse p = page(0, 0, 2);
  auto r = ingest(p);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(cursor(), 3u);
  EXPECT_EQ(store_->count().value(), 3u);
  EXPECT_EQ(store_->gap_count().value(), 0u);

  auto st = raw().prepare(
      "SELECT run_id, source_id, source_session_id, sequence, observed_at_ns, ingested_at_ns, "
      "snapshot_json FROM snapshots ORDER BY id");
  for (const StateSnapshot& s : p.snapshots) {
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), "run_1");
    EXPECT_EQ(st->column_text(1), "source_a");
    EXPECT_EQ(st->column_text(2), session);
    EXPECT_EQ(st->column_int64(3), static_cast<std::int64_t>(s.sequence));
    EXPECT_EQ(st->column_int64(4), s.observed_at_ns);
    EXPECT_GT(st->column_int64(5), 0);
    // The stored text must be exactly what serialize() gives, not merely an equal JSON value.
    EXPECT_EQ(st->column_text(6), s.serialize());
  }
  // There is one run and one source here, so the newest row of the whole table is also the one the
  // head must point to.
  EXPECT_EQ(scalar("SELECT snapshot_id FROM snapshot_heads WHERE run_id='run_1' AND "
                   "source_id='source_a'"),
            scalar("SELECT MAX(id) FROM snapshots"));
}

// A new session expects sequence 0, but the source's oldest is 5. Without dropped_before the page
// is refused; with it, 5 to 7 are stored, the cursor becomes 8 and one gap row records expected 0
// and oldest 5.
TEST_F(SnapshotStoreTest, SourceThatDroppedTheStartRecordsAGap) {
  auto refused = ingest(page(5, 5, 7));
  EXPECT_EQ(error_text(refused), "invalid input: expired snapshot cursor requires dropped_before");
  EXPECT_EQ(store_->count().value(), 0u);

  auto r = ingest(page(5, 5, 7, 5));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(cursor(), 8u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshot_gaps WHERE source_id='source_a' AND "
                   "source_session_id='session_1' AND expected_sequence=0 AND oldest_sequence=5 "
                   "AND observed_at_ns>0"),
            1);
  EXPECT_EQ(store_->gap_count().value(), 1u);
}

// The cursor is 10 when 8 to 12 arrive. Sequences 8 and 9 match their stored rows and are passed
// over, while 10, 11 and 12 are new, hence 3 inserted and 13 in total.
TEST_F(SnapshotStoreTest, OverlappingPageInsertsOnlyWhatLiesAtOrAboveTheCursor) {
  ASSERT_TRUE(ingest(page(0, 0, 9)));
  auto r = ingest(page(8, 8, 12));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(cursor(), 13u);
  EXPECT_EQ(store_->gap_count().value(), 0u);
  EXPECT_EQ(store_->count().value(), 13u);
}

TEST_F(SnapshotStoreTest, RedeliveredPageInsertsNothingAndRefreshesTheCursorTime) {
  ASSERT_TRUE(ingest(page(0, 0, 3)));
  const auto before = scalar("SELECT updated_at_ns FROM snapshot_cursors");
  // The later check wants a strictly greater time, so the clock must have moved on between the two
  // ingests.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto r = ingest(page(0, 0, 3));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(cursor(), 4u);
  EXPECT_GT(scalar("SELECT updated_at_ns FROM snapshot_cursors"), before);
  EXPECT_EQ(store_->count().value(), 4u);
}

TEST_F(SnapshotStoreTest, StoredTextInAnotherLayoutIsComparedAsValues) {
  ASSERT_TRUE(ingest(page(0, 0, 1)));
  // Same members, other order and spacing: equal as values, so re-sending
  // the observation is not a conflict.
  ASSERT_TRUE(
      raw().exec("UPDATE snapshots SET snapshot_json = '{\"state\": {\"step\": 0, \"loss\": 1.5}, "
                 "\"axes\": {\"step\": 0}, \"schema_version\": 1, \"observed_at_ns\": 1000, "
                 "\"sequence\": 0, \"source_session_id\": \"session_1\"}' WHERE sequence = 0"));
  // The cursor is 2, so 0 and 1 are compared with their stored rows and only 2 is new. A
  // comparison of texts would have called 0 a conflict.
  EXPECT_EQ(error_text(ingest(page(0, 0, 2))), "ok: 1");
  // A stored row that no longer parses cannot be compared, so the re-sent sequence 0 fails with a
  // JSON error. The page also carried the new sequence 3, yet the cursor stays at 3: the whole
  // page was given up.
  ASSERT_TRUE(raw().exec("UPDATE snapshots SET snapshot_json = '{' WHERE sequence = 0"));
  auto r = ingest(page(0, 0, 3));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<EngineError::Json>()) << r.error().to_string();
  EXPECT_EQ(cursor(), 3u);
}

// Each case starts from a store whose cursor is 10 with sequences 5..7
// recorded as dropped (0..4 and 8..9 stored).
TEST_F(SnapshotStoreTest, PagesThatDoNotContinueTheCursorAreRefusedWhole) {
  ASSERT_TRUE(ingest(page(0, 0, 4)));
  // The cursor is 5 here and the source says it dropped what lies before 8, so 5 to 7 become a
  // gap.
  ASSERT_TRUE(ingest(page(8, 8, 9, 8)));
  ASSERT_EQ(cursor(), 10u);
  SnapshotHistoryResponse changed = page(9, 9, 11);
  changed.snapshots[0] = observation(9, "2.5");
  SnapshotHistoryResponse respelled = page(9, 9, 11);
  // 1.50 equals 1.5 as a number, but the comparison respects how a number is spelled. Member order
  // and spacing do not count; digits do.
  respelled.snapshots[0] = observation(9, "1.50");
  // With the cursor at 10, a page may start no higher than 10, or no higher than the stated drop:
  // 11 is too high in the first case, and 13 is too high after a drop before 12. The empty page
  // names an oldest sequence of 11 as well, but the error expected is the one for empty pages.
  // Sequence 5 lies behind the cursor and has no stored row to be compared with.
  struct Case {
    const char* name;
    SnapshotHistoryResponse page;
    std::string expected;
  } cases[] = {
      {"starts above the cursor", page(10, 11, 12),
       "invalid input: snapshot page skips an unreported sequence"},
      {"resumes above where it dropped", page(12, 13, 14, 12),
       "invalid input: snapshot page skips an unreported sequence"},
      {"jumps without saying so", page(12, 12, 14),
       "invalid input: expired snapshot cursor requires dropped_before"},
      {"empty but moves on", empty_page(11, 11),
       "invalid input: empty or duplicate page cannot advance the snapshot cursor"},
      {"re-sends a dropped sequence", page(5, 5, 11),
       "invalid input: snapshot sequence regresses behind its committed cursor"},
      {"changes a stored state", changed,
       "invalid input: duplicate snapshot sequence contains conflicting state"},
      {"spells a stored number differently", respelled,
       "invalid input: duplicate snapshot sequence contains conflicting state"},
  };
  // One dump serves for all the cases, since none of them may change anything that the next one
  // starts from.
  const std::string before = dump();
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(ingest(c.page)), c.expected) << c.name;
    EXPECT_EQ(dump(), before) << c.name;
  }
  // An empty page at the cursor is fine and stores nothing new.
  EXPECT_EQ(error_text(ingest(empty_page(10, 10))), "ok: 0");
  EXPECT_EQ(cursor(), 10u);
}

// The cursor belongs to source and session, so the second run meets the cursor 3 left by the
// first. Its sequence 0 is then compared with the row stored for run_1, and the differing run
// alone makes it a conflict.
TEST_F(SnapshotStoreTest, SameSequenceFromAnotherRunIsAConflict) {
  ASSERT_TRUE(ingest(page(0, 0, 2)));
  Source moved = registered();
  moved.run_id = "run_2";
  EXPECT_EQ(error_text(ingest_as(moved, page(0, 0, 3))),
            "invalid input: duplicate snapshot sequence contains conflicting state");
  EXPECT_EQ(cursor(), 3u);
}

TEST_F(SnapshotStoreTest, InputChecksRunInOrderAndStoreNothing) {
  // Builds a valid source, descriptor and page, then lets the case spoil them. The descriptor is
  // made before the change, so altering the source's role or attempt afterwards makes the two
  // disagree.
  auto with = [](auto change) {
    Source s = registered();
    SnapshotDescriptor d = descriptor_of(s);
    SnapshotHistoryResponse p = page(0, 0, 1);
    change(s, d, p);
    return std::tuple{s, d, p};
  };
  struct Case {
    const char* name;
    std::tuple<Source, SnapshotDescriptor, SnapshotHistoryResponse> args;
    std::string expected;
  } cases[] = {
      {"bad descriptor beats everything",
       with([](Source& s, SnapshotDescriptor& d, SnapshotHistoryResponse& p) {
         // Three things are wrong at once and the version is what gets reported, so the protocol
         // checks come before the identity comparison.
         d.protocol_version = 2;
         p.protocol_version = 2;
         s.role = "other";
       }),
       "protocol error: unsupported protocol version 2"},
      {"bad page",
       with([](Source&, SnapshotDescriptor&, SnapshotHistoryResponse& p) { p.next_sequence = 5; }),
       "protocol error: next_sequence must be greater than every returned sequence"},
      {"page of another session",
       with([](Source&, SnapshotDescriptor& d, SnapshotHistoryResponse&) {
         d.source_session_id = "session_2";
       }),
       "protocol error: snapshot session does not match the response session"},
      {"role differs",
       with([](Source& s, SnapshotDescriptor&, SnapshotHistoryResponse&) { s.role = "evaluator"; }),
       "invalid input: snapshot descriptor identity does not match registration"},
      {"attempt differs", with([](Source& s, SnapshotDescriptor&, SnapshotHistoryResponse&) {
         s.attempt_id = "attempt_2";
       }),
       "invalid input: snapshot descriptor identity does not match registration"},
      {"blank source id",
       with([](Source& s, SnapshotDescriptor&, SnapshotHistoryResponse&) { s.id = " \xC2\xA0"; }),
       "invalid input: too many identifiers, or empty/oversized identifier"},
      {"oversized source id", with([](Source& s, SnapshotDescriptor&, SnapshotHistoryResponse&) {
         // One byte over the longest identifier accepted, which is 4096 bytes.
         s.id = std::string(4097, 's');
       }),
       "invalid input: too many identifiers, or empty/oversized identifier"},
  };
  for (const auto& c : cases) {
    const auto& [s, d, p] = c.args;
    EXPECT_EQ(error_text(store_->ingest(s, d, p)), c.expected) << c.name;
  }
  // Not even a cursor row may appear for a refused first page.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshot_cursors"), 0);
  EXPECT_EQ(store_->count().value(), 0u);
}

TEST_F(SnapshotStoreTest, FailureInTheMiddleOfAPageLeavesEveryTableAsItWas) {
  ASSERT_TRUE(ingest(page(0, 0, 63)));
  // A page of 64 whose 40th observation re-sends a stored one changed.
  SnapshotHistoryResponse p = page(24, 24, 87);
  // The page starts at 24, so index 39 is sequence 63, the last one stored. The 39 before it are
  // true duplicates, and the new ones from 64 on come after the conflict.
  p.snapshots[39] = observation(63, "9.0");
  std::string before = dump();
  EXPECT_EQ(error_text(ingest(p)),
            "invalid input: duplicate snapshot sequence contains conflicting state");
  EXPECT_EQ(dump(), before);

  // Storage failures once new observations were stored and indexed: in the
  // 40th one's chart rows, and when the head moves after the last one.
  const char* triggers[] = {"BEFORE INSERT ON chart_observations WHEN NEW.snapshot_id = 104",
                            "BEFORE UPDATE ON snapshot_heads"};
  for (const char* trigger : triggers) {
    // In SQLite, RAISE(ABORT) undoes only the statement that hit it and leaves the transaction
    // open. The rows stored earlier in the page go away only if the store rolls back the whole
    // transaction.
    ASSERT_TRUE(raw().exec(std::string("CREATE TRIGGER refuse ") + trigger +
                           " BEGIN SELECT RAISE(ABORT, 'injected'); END"));
    before = dump();
    EXPECT_EQ(error_text(ingest(page(64, 64, 127))), "storage error: injected") << trigger;
    EXPECT_EQ(dump(), before) << trigger;
    EXPECT_EQ(cursor(), 64u);
    ASSERT_TRUE(raw().exec("DROP TRIGGER refuse"));
  }
  // The very page that failed twice goes in once the trigger is gone, so a failure leaves neither
  // an open transaction nor half a page in the way.
  EXPECT_EQ(error_text(ingest(page(64, 64, 127))), "ok: 64");
  EXPECT_EQ(cursor(), 128u);
}

TEST_F(SnapshotStoreTest, ReadsSeeTheCommittedStateBesideAWriteInProgress) {
  ASSERT_TRUE(ingest(page(0, 0, 0)));
  // Another writer's transaction, open: a second row, and the head moved to it.
  auto write = sqlite::Transaction::begin(raw());
  ASSERT_TRUE(write);
  // The table holds one row, so the copy adds exactly one, with sequence 1 and id 2, and
  // last_insert_rowid() moves the head to it. With more rows the copies would collide or the head
  // would be ambiguous.
  ASSERT_TRUE(raw().exec(
      "INSERT INTO snapshots(run_id,source_id,source_session_id,sequence,observed_at_ns,"
      "ingested_at_ns,snapshot_json) SELECT run_id,source_id,source_session_id,sequence+1,"
      "observed_at_ns,ingested_at_ns,snapshot_json FROM snapshots;"
      "UPDATE snapshot_heads SET snapshot_id=last_insert_rowid()"));
  SnapshotLatestRequest request;
  request.run_id = "run_1";
  request.limit = 10;
  // Gives -1 for a failed read and for any number of snapshots other than one, so neither can pass
  // for a row id.
  const auto head = [&]() -> std::int64_t {
    auto r = store_->latest(request);
    return r && r->snapshots.size() == 1 ? r->snapshots.front().id : -1;
  };
  EXPECT_EQ(head(), 1);
  EXPECT_EQ(store_->count().value(), 1u);
  ASSERT_TRUE(write->commit());
  // Once committed, every later read sees it.
  EXPECT_EQ(head(), 2);
  EXPECT_EQ(store_->count().value(), 2u);
}

// Reads that each last longer than the restart's longest wait, by readers
// that start one after another and overlap without a break, keep the log
// open at every moment unless they give way: the log restarts between two
// of their rows, and its file stays within twice its limit while the writer
// keeps committing, and shrinks back. A read is a page of `page_rows`
// observations, or a series over as many.
class LogUnderLongReadsTest : public SnapshotStoreTest {
 protected:
  static constexpr std::uint64_t page_rows = 64;
  static constexpr std::uint64_t rows_per_commit = 16;
  static constexpr auto row_time = std::chrono::milliseconds(10);
  // A read lasts at least 64 * 10 ms = 640 ms. If the restart could wait that long, it could
  // simply sit out a read, and the test would no longer show that readers give way between rows.
  static_assert(page_rows * row_time > sqlite::max_restart_pause);
  static constexpr int readers = 4;

  // Appends the next 16 sequences: 0 to 15, then 16 to 31 and so on. The oldest sequence is given
  // as 0, so no gap arises. `next_` moves on before the ingest, so the callers stop at the first
  // failure.
  EngineResult<std::uint64_t> write_page() {
    // A state of a few KiB: a row fills about a page of the log.
    const std::string padding(3000, 'x');
    SnapshotHistoryResponse p = page(0, next_, next_ + rows_per_commit - 1);
    for (StateSnapshot& s : p.snapshots)
      s.state.as_object().insert_or_assign("padding", json::Value(padding));
    next_ += rows_per_commit;
    return ingest(p);
  }
  // Each row a read loads takes `row_time`.
  void load_row() {
    // The sleep comes before the lock is taken; sleeping with it held would make the readers take
    // turns instead of overlapping.
    std::this_thread::sleep_for(row_time);
    std::lock_guard lock(mutex_);
    ++rows_loaded_;
    loaded_.notify_all();
  }

  // `read` reads once and says whether it read `page_rows` rows.
  void expect_the_log_restarts_under(const std::function<bool()>& read) {
    while (next_ < page_rows) ASSERT_TRUE(write_page());
    std::atomic<bool> done = false;
    // The reader threads only count their failures; the test's own thread checks the count once
    // they have ended.
    std::atomic<int> failed_reads = 0;
    // The readers start a quarter of a read apart, so that one is always open.
    const auto read_on = [&](int index) {
      {
        std::unique_lock lock(mutex_);
        // The count covers the rows of all readers together. With 64 rows and 4 readers the
        // thresholds are 0, 16, 32 and 48, so the first reader starts at once and the others
        // follow as rows are loaded.
        loaded_.wait(lock, [&] { return rows_loaded_ >= index * page_rows / readers; });
      }
      while (!done) {
        if (!read()) ++failed_reads;
      }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) threads.emplace_back(read_on, i);

    // SQLite keeps the write-ahead log beside the database, under the same name with "-wal" added.
    const std::filesystem::path wal = db_path().string() + "-wal";
    const std::uintmax_t bound = 2 * sqlite::wal_size_limit_bytes;
    std::uintmax_t size = std::filesystem::file_size(wal);
    std::uintmax_t largest = size;
    int shrank = 0;
    // Until the log has started over and been cut back twice, or has passed
    // the bound: what the writer commits is limited by that alone.
    while (shrank < 2 && largest <= bound) {
      ASSERT_TRUE(write_page());
      const std::uintmax_t now = std::filesystem::file_size(wal);
      // Commits alone make the log longer or reuse its space, so a smaller file than after the
      // previous commit means that it was cut back.
      if (now < size) ++shrank;
      size = now;
      largest = std::max(largest, size);
    }
    // A reader looks at this flag only between reads, so each finishes the read it is in before it
    // can be joined.
    done = true;
    for (auto& thread : threads) thread.join();
    EXPECT_LE(largest, bound);
    EXPECT_EQ(shrank, 2);
    EXPECT_EQ(failed_reads, 0);
  }

  // Used by the writing thread alone, so it needs no lock. `rows_loaded_` is shared by the readers
  // and is touched only with `mutex_` held.
  std::uint64_t next_ = 0;
  std::mutex mutex_;
  std::condition_variable loaded_;
  std::uint64_t rows_loaded_ = 0;
};

TEST_F(LogUnderLongReadsTest, HistoryPages) {
  // Set before the reader threads start. The hook slows the loading of each state, which stretches
  // a page of 64 to the length the test needs.
  store_->set_state_loaded_hook([this] { load_row(); });
  SnapshotHistoryRequest request;
  request.run_id = "run_1";
  request.limit = page_rows;
  // A page must come back with all its 64 rows even when the log restarts while it is being read.
  expect_the_log_restarts_under([&] {
    auto read = store_->history(request);
    return read && read->snapshots.size() == page_rows;
  });
}

TEST_F(LogUnderLongReadsTest, SeriesScans) {
  const std::vector<std::string> runs{"run_1"};
  const std::vector<std::string> paths{"/loss"};
  // The check given to the scan serves as the delay. It reports success each time, so it slows the
  // scan without ending it.
  const WaitCheck slow_rows = [this]() -> EngineResult<void> {
    load_row();
    return {};
  };
  // The first `page_rows` observations (observed at 1000 + sequence).
  const std::int64_t from = 1000;
  // The range includes both ends: 1000 to 1063 covers sequences 0 to 63. What the writer adds
  // meanwhile is observed at 1064 or later, so the expected size stays 64.
  const std::int64_t to = from + static_cast<std::int64_t>(page_rows) - 1;
  expect_the_log_restarts_under([&] {
    auto read = store_->projection(runs, {}, paths, "wall_time", from, to, slow_rows);
    if (!read || read->groups.size() != 1) return false;
    const std::size_t seen = read->groups.begin()->second.size();
    return seen == page_rows;
  });
}

// Both sources use the same session name and the same sequences without conflict, as cursors and
// duplicates are kept apart by source. A pair never seen has cursor 0 rather than an error.
TEST_F(SnapshotStoreTest, CursorsAreKeptPerSourceAndSession) {
  ASSERT_TRUE(ingest(page(0, 0, 4)));
  Source other = registered();
  other.id = "source_b";
  ASSERT_TRUE(ingest_as(other, page(0, 0, 1)));
  EXPECT_EQ(store_->committed_cursor("source_b", session).value(), 2u);
  EXPECT_EQ(store_->committed_cursor("source_a", "session_2").value(), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshot_heads"), 2);

  reopen();
  EXPECT_EQ(cursor(), 5u);
  EXPECT_EQ(store_->count().value(), 7u);
}

TEST_F(SnapshotStoreTest, NegativeStoredCursorIsAStorageError) {
  // The store's cursor is unsigned, so a plain conversion of -1 would give a huge sequence. It
  // must be reported as an error instead.
  ASSERT_TRUE(raw().exec("INSERT INTO snapshot_cursors VALUES ('source_a','session_1',-1,0)"));
  auto r = store_->committed_cursor("source_a", session);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<EngineError::Sqlite>()) << r.error().to_string();
}

TEST_F(SnapshotStoreTest, OpeningAnOlderFileFillsTheHeadTableOnce) {
  ASSERT_TRUE(ingest(page(0, 0, 2)));
  Source other = registered();
  other.id = "source_b";
  ASSERT_TRUE(ingest_as(other, page(0, 0, 1)));
  store_.reset();
  // Without the head table the file looks like one written before that table existed. The rows are
  // 1 to 3 for source_a and 4 and 5 for source_b, so the rebuilt heads must be 3 and 5.
  ASSERT_TRUE(raw().exec("DROP TABLE snapshot_heads"));

  reopen();
  auto heads =
      raw().prepare("SELECT source_id, snapshot_id FROM snapshot_heads ORDER BY source_id");
  ASSERT_TRUE(*heads->step());
  EXPECT_EQ(heads->column_text(0), "source_a");
  EXPECT_EQ(heads->column_int64(1), 3);
  ASSERT_TRUE(*heads->step());
  EXPECT_EQ(heads->column_text(0), "source_b");
  EXPECT_EQ(heads->column_int64(1), 5);
  EXPECT_FALSE(*heads->step());

  // Now the table exists but lacks a row. Opening must leave it so: the fill depends on the table
  // being absent, not on comparing it with the snapshots.
  ASSERT_TRUE(raw().exec("DELETE FROM snapshot_heads WHERE source_id='source_b'"));
  reopen();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshot_heads"), 1);
}

TEST_F(SnapshotStoreTest, OpenRefusesAPathSQLiteCannotTake) {
  // The explicit length of 11 keeps the zero byte and what follows it in the string. Passed on as
  // a C string, the path would end at "bad" and name another file.
  auto r = SnapshotStore::open(std::string("bad\0name.db", 11));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<EngineError::Sqlite>());
  auto dir = SnapshotStore::open(dir_);  // a directory, not a database file
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().is<EngineError::Sqlite>());
}

// The limit counts entries, not distinct ids: the list has four with "a" twice, so it passes at 4
// and fails at 3. Spaces around an id are accepted, but an id of nothing but white space is not,
// and that includes characters outside ASCII. 4096 bytes is the longest accepted.
TEST(SnapshotStoreIds, CheckIds) {
  std::vector<std::string> ok = {"a", " b ", std::string(4096, 'c'), "a"};
  EXPECT_TRUE(snapshot_store::check_ids(ok, 4));
  EXPECT_FALSE(snapshot_store::check_ids(ok, 3));
  std::vector<std::string> blank = {"a", "\t\xE3\x80\x80"};
  EXPECT_FALSE(snapshot_store::check_ids(blank, 2));
  std::vector<std::string> long_id = {std::string(4097, 'c')};
  auto r = snapshot_store::check_ids(long_id, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid input: too many identifiers, or empty/oversized identifier");
}

}  // namespace

namespace {
// Pages share what the chart index has registered for their source across
// their snapshots; fields and axes that appear mid-page must come out exactly
// as when each snapshot arrives on a page of its own.
TEST(SnapshotStoreChartIndex, APageIndexesLikeOnePagePerSnapshot) {
  const auto root =
      std::filesystem::temp_directory_path() / ("wem-store-registry-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::vector<StateSnapshot> observations;
  // Field a is there from the start, /b/c first appears in the second state and d in the third,
  // while a is absent from the third and returns in the fourth. The epoch axis joins from the
  // third as well.
  const char* states[] = {R"({"a":1})", R"({"a":2,"b":{"c":3}})", R"({"b":{"c":4},"d":5})",
                          R"({"a":6,"d":7})"};
  for (std::uint64_t i = 0; i < 4; ++i) {
    StateSnapshot s = observation(i);
    s.state = *json::parse(states[i]);
    if (i >= 2) s.axes.insert_or_assign("epoch", 1);
    observations.push_back(std::move(s));
  }
  // Reads through a connection of its own and sorts by column values, so the two databases may
  // differ in the order their rows were written but not in what they hold.
  auto chart_rows = [](const std::filesystem::path& db) {
    auto c = std::move(*sqlite::Connection::open(db.string()));
    std::string out;
    for (const char* sql : {"SELECT run_id, source_id, path, first_snapshot_id FROM chart_fields "
                            "ORDER BY 1, 2, 3",
                            "SELECT snapshot_id, path, value FROM chart_values ORDER BY 1, 2",
                            "SELECT snapshot_id, name, value FROM chart_axes ORDER BY 1, 2",
                            "SELECT * FROM chart_source_axes ORDER BY 1, 2, 3",
                            "SELECT * FROM chart_axis_order ORDER BY 1, 2, 3"}) {
      auto st = c->prepare(sql);
      while (*st->step()) {
        for (int i = 0; i < st->column_count(); ++i) out += std::string(st->column_text(i)) + "|";
        out += "\n";
      }
    }
    return out;
  };
  std::string dumps[2];
  // Round 0 sends the four observations as one page, and round 1 sends four pages of one. Each has
  // its own database, so the row ids are 1 to 4 in both and can be compared directly.
  for (int per_snapshot = 0; per_snapshot < 2; ++per_snapshot) {
    const auto dir = root / std::to_string(per_snapshot);
    std::filesystem::create_directories(dir);
    {
      auto store = std::move(*SnapshotStore::open(dir / "snapshots.db"));
      const Source source = registered();
      std::size_t from = 0;
      while (from < observations.size()) {
        const std::size_t to = per_snapshot ? from + 1 : observations.size();
        SnapshotHistoryResponse p = page(0, 1, 0);
        p.snapshots.assign(observations.begin() + from, observations.begin() + to);
        // The sequences equal the indexes in the list, so the index just past the last one sent is
        // also the next sequence.
        p.next_sequence = to;
        auto r = store->ingest(source, descriptor_of(source), p);
        ASSERT_TRUE(r) << r.error().to_string();
        from = to;
      }
    }
    dumps[per_snapshot] = chart_rows(dir / "snapshots.db");
  }
  EXPECT_EQ(dumps[0], dumps[1]);
  // Two empty dumps would be equal too, so these checks make sure that the nested field and the
  // late axis were indexed at all.
  EXPECT_NE(dumps[0].find("/b/c"), std::string::npos);
  EXPECT_NE(dumps[0].find("epoch"), std::string::npos);
  std::filesystem::remove_all(root);
}
}  // namespace
