#include "storage/sqlite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {
using namespace wem;
using namespace wem::sqlite;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("wem-sqlite-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto c = Connection::open((dir_ / "t.db").string(), {{{"journal_mode", "WAL"}}});
    ASSERT_TRUE(c) << c.error().to_string();
    db_ = std::move(*c);
    ASSERT_TRUE(
        db_->exec("CREATE TABLE p(id TEXT PRIMARY KEY);"
                  "CREATE TABLE c(id INTEGER PRIMARY KEY, p TEXT NOT NULL REFERENCES p(id));"));
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::int64_t count(const char* table) {
    auto s = db_->prepare(std::string("SELECT count(*) FROM ") + table);
    EXPECT_TRUE(s && s->step().value_or(false));
    return s->column_int64(0);
  }
  std::filesystem::path dir_;
  std::unique_ptr<Connection> db_;
};

TEST_F(SqliteTest, ForeignKeysAreEnforced) {
  auto s = db_->prepare("INSERT INTO c(p) VALUES (?1)");
  ASSERT_TRUE(s);
  auto r = s->bind(1, "missing").run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "storage error: FOREIGN KEY constraint failed");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto t = Transaction::begin(*db_);
    ASSERT_TRUE(t);
    ASSERT_TRUE(db_->prepare("INSERT INTO p(id) VALUES ('a')")->run());
  }  // dropped without commit
  EXPECT_EQ(count("p"), 0);
  EXPECT_FALSE(db_->in_transaction());
  {
    auto t = Transaction::begin(*db_);
    ASSERT_TRUE(db_->prepare("INSERT INTO p(id) VALUES ('a')")->run());
    ASSERT_TRUE(t->commit());
  }
  EXPECT_EQ(count("p"), 1);
}

TEST_F(SqliteTest, StatementsAreCachedAndResetAndNestedUseGetsItsOwn) {
  ASSERT_TRUE(db_->exec("INSERT INTO p VALUES ('a'),('b')"));
  const char* sql = "SELECT id FROM p ORDER BY id";
  auto outer = db_->prepare(sql);
  ASSERT_TRUE(outer && *outer->step());
  EXPECT_EQ(outer->column_text(0), "a");
  {
    // The cached statement is mid-iteration: the nested use must not reset it.
    auto inner = db_->prepare(sql);
    ASSERT_TRUE(inner && *inner->step());
    EXPECT_EQ(inner->column_text(0), "a");
  }
  ASSERT_TRUE(*outer->step());
  EXPECT_EQ(outer->column_text(0), "b");
}

TEST_F(SqliteTest, CheckedColumnReadsRefuseOtherStorageClasses) {
  auto s = db_->prepare("SELECT 'x', 5, NULL");
  ASSERT_TRUE(s && *s->step());
  EXPECT_EQ(*s->text_at(0), "x");
  EXPECT_EQ(*s->int64_at(1), 5);
  EXPECT_EQ(*s->optional_text_at(2), std::nullopt);
  auto bad = s->int64_at(0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<EngineError::Sqlite>());
  EXPECT_NE(bad.error().to_string().find("invalid column type text"), std::string::npos);
}

TEST_F(SqliteTest, RowReaderReportsTheFirstFailedReadOnly) {
  auto s = db_->prepare("SELECT 'x', 5, NULL, 'y' AS d, 2.5, 7");
  ASSERT_TRUE(s && *s->step());
  RowReader r(*s);
  EXPECT_EQ(r.text(), "x");
  EXPECT_EQ(r.int64(), 5);
  EXPECT_EQ(r.optional_text(), std::nullopt);
  EXPECT_FALSE(r.error());
  // Column 3 fails first; column 4 would fail too, and column 5 would read,
  // but after a failure every read is empty and the first error stays.
  EXPECT_EQ(r.int64(), 0);
  EXPECT_EQ(r.text_view(), "");
  EXPECT_EQ(r.optional_int64(), std::nullopt);
  auto e = r.error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value().to_string(),
            "storage error: invalid column type text at index 3, name d (expected integer)");
}

// Parts share one transaction: a failed part is rolled back alone, and a
// transaction SQLite rolled back takes every part with it.
TEST_F(SqliteTest, TransactionOfPartsRollsBackAFailedPartAlone) {
  const auto insert = [this](const char* id) {
    return db_->prepare("INSERT INTO p(id) VALUES (?1)")->bind(1, id).run();
  };
  struct Case {
    const char* name;
    const char* failing;  // what the second part does before it fails
    std::vector<bool> succeeded;
    std::int64_t stored;
  };
  const std::vector<Case> cases = {
      {"a part fails", "INSERT INTO p(id) VALUES ('b')", {true, false, true}, 2},
      {"the transaction is lost", "ROLLBACK", {false, false, false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->exec("DELETE FROM p"));
    std::vector<EngineResult<void>> results(3);
    transaction_of_parts(*db_, std::span(results), [&](std::size_t i) -> EngineResult<void> {
      if (i != 1) return insert(i == 0 ? "a" : "c");
      EXPECT_TRUE(db_->exec(c.failing));
      return invalid_input("the second part fails");
    });
    for (std::size_t i = 0; i < results.size(); ++i)
      EXPECT_EQ(results[i].has_value(), c.succeeded[i]) << i;
    EXPECT_EQ(count("p"), c.stored);
    EXPECT_FALSE(db_->in_transaction());
  }
}

TEST_F(SqliteTest, CheckpointerCopiesTheLogOffTheWritersThreadAndTheLogStartsOver) {
  const std::string path = (dir_ / "t.db").string();
  auto checkpointer = Checkpointer::start(*db_, path, {{{"synchronous", "FULL"}}});
  ASSERT_TRUE(checkpointer) << checkpointer.error().to_string();
  // A page of its own per row: the commit leaves more frames than the
  // checkpointer's threshold.
  constexpr int rows = checkpoint_wal_frames + 100;
  {
    auto t = Transaction::begin(*db_);
    ASSERT_TRUE(t);
    ASSERT_TRUE(db_->exec("CREATE TABLE big(b BLOB NOT NULL)"));
    auto insert = db_->prepare("INSERT INTO big VALUES (zeroblob(3000))");
    ASSERT_TRUE(insert);
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(insert->reset().run());
    ASSERT_TRUE(t->commit());
  }
  // The checkpointer's thread copies the frames into the database file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::filesystem::file_size(path) < rows * 3000u) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no checkpoint";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once the copy is complete the next commit writes the log from its start.
  auto log_frames = [&] {
    auto s = db_->prepare("PRAGMA wal_checkpoint(PASSIVE)");
    EXPECT_TRUE(s && s->step().value_or(false));
    return s->column_int64(1);
  };
  for (;;) {
    ASSERT_TRUE(db_->exec("INSERT INTO p(id) VALUES (hex(randomblob(8)))"));
    if (log_frames() < 10) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the log never started over";
  }

  // Without it the writer checkpoints as SQLite does by default.
  checkpointer->reset();
  ASSERT_TRUE(db_->exec("INSERT INTO p(id) VALUES ('after')"));
  EXPECT_EQ(count("big"), rows);
}

std::int64_t count_on(Connection& db, const char* table) {
  auto s = db.prepare(std::string("SELECT count(*) FROM ") + table);
  EXPECT_TRUE(s && s->step().value_or(false));
  return s ? s->column_int64(0) : -1;
}

// A table `big` of `rows` rows, each filling a page of its own, so that an
// update rewrites it in place: a frame of the log per row.
EngineResult<void> fill_big(Connection& db, int rows) {
  if (auto r = db.exec("CREATE TABLE big(id INTEGER PRIMARY KEY, b BLOB NOT NULL)"); !r) return r;
  return db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(rows) + ") INSERT INTO big(b) SELECT zeroblob(3000) FROM n");
}

// Commits one transaction that rewrites `count` rows of the `rows` of `big`,
// from the `first`-th on and round again.
void rewrite_rows(Connection& db, int first, int count, int rows) {
  auto update = db.prepare("UPDATE big SET b = randomblob(3000) WHERE id = ?1");
  ASSERT_TRUE(update);
  auto tx = Transaction::begin(db);
  ASSERT_TRUE(tx);
  for (int r = 0; r < count; ++r)
    ASSERT_TRUE(update->reset().bind(1, std::int64_t{(first + r) % rows + 1}).run());
  ASSERT_TRUE(tx->commit());
}

// A lease kept until the test ends it.
std::optional<ReadPool::Lease> keep_lease(ReadPool& pool,
                                          ReadPool::Lane lane = ReadPool::Lane::small) {
  auto lease = pool.borrow({}, lane);
  EXPECT_TRUE(lease);
  if (!lease) return std::nullopt;
  return std::optional<ReadPool::Lease>(std::move(*lease));
}

// A borrow that gets a connection at once, or fails where it would wait.
EngineResult<ReadPool::Lease> borrow_at_once(ReadPool& pool, ReadPool::Lane lane) {
  return pool.borrow([]() -> EngineResult<void> { return invalid_input("it would wait"); }, lane);
}

// A borrow on a thread of its own, once it waits in line (its check runs
// only then); the future holds what it got.
std::future<EngineResult<ReadPool::Lease>> borrow_in_line(
    ReadPool& pool, ReadPool::Lane lane = ReadPool::Lane::small) {
  auto in_line = std::make_shared<std::promise<void>>();
  auto waits = in_line->get_future();
  auto borrowed = std::async(std::launch::async, [&pool, in_line, lane] {
    bool told = false;
    return pool.borrow(
        [&]() -> EngineResult<void> {
          if (!std::exchange(told, true)) in_line->set_value();
          return {};
        },
        lane);
  });
  EXPECT_EQ(waits.wait_for(std::chrono::minutes(1)), std::future_status::ready)
      << "the borrow did not wait";
  return borrowed;
}

TEST_F(SqliteTest, APooledReadSeesOneCommittedStateBesideAnOpenWrite) {
  ASSERT_TRUE(db_->exec("INSERT INTO p(id) VALUES ('a')"));
  ReadPool pool((dir_ / "t.db").string(), {}, 2);
  auto write = Transaction::begin(*db_);
  ASSERT_TRUE(write);
  ASSERT_TRUE(db_->exec("INSERT INTO p(id) VALUES ('b')"));
  {
    auto reader = pool.borrow();
    ASSERT_TRUE(reader) << reader.error().to_string();
    ASSERT_TRUE((*reader)->exec("BEGIN"));
    EXPECT_EQ(count_on(**reader, "p"), 1);  // not the write in progress
    ASSERT_TRUE(write->commit());
    EXPECT_EQ(count_on(**reader, "p"), 1);  // its state holds to its end
    // The connection is read-only.
    EXPECT_FALSE((*reader)->exec("INSERT INTO p(id) VALUES ('c')"));
  }  // given back with its transaction still open
  auto next = pool.borrow();
  ASSERT_TRUE(next);
  EXPECT_FALSE((*next)->in_transaction());
  EXPECT_EQ(count_on(**next, "p"), 2);
  EXPECT_EQ(pool.open_count(), 1u);  // the same connection, lent again
}

TEST_F(SqliteTest, ABorrowWaitsForAConnectionOrGivesUpWhenItsCheckFails) {
  ReadPool pool((dir_ / "t.db").string(), {}, 1);
  auto lent = keep_lease(pool);
  int checks = 0;
  auto refused = pool.borrow([&]() -> EngineResult<void> {
    if (++checks < 3) return {};
    return invalid_input("given up");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid input: given up");
  // A borrower that waits gets the connection once it comes back.
  auto borrowed = borrow_in_line(pool);
  lent.reset();
  auto got = borrowed.get();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(count_on(**got, "p"), 0);
  EXPECT_EQ(pool.open_count(), 1u);
}

// Borrows of one lane are served in the order they come: one that comes
// after a borrow that waits waits its turn, even when a connection is given
// back first. Without the line, which comes first is a race: several rounds
// catch it.
TEST_F(SqliteTest, ABorrowThatWaitsIsServedBeforeALaterOneOfItsLane) {
  ReadPool pool((dir_ / "t.db").string(), {}, 1);
  for (const ReadPool::Lane lane : {ReadPool::Lane::small, ReadPool::Lane::large}) {
    for (int round = 0; round < 5; ++round) {
      auto lent = keep_lease(pool, lane);
      auto earlier = borrow_in_line(pool, lane);
      lent.reset();
      EXPECT_FALSE(borrow_at_once(pool, lane)) << "a later borrow went ahead of one that waits";
      auto got = earlier.get();
      ASSERT_TRUE(got) << got.error().to_string();
    }
  }
}

// Large leases hold at most all but `reserved_for_small_reads` connections
// (all but one in a small pool), idle ones or not; small borrows take the
// rest at once, and a large lease that ends lets a large borrow in again.
TEST_F(SqliteTest, LargeBorrowsLeaveTheReservedConnectionsToSmallOnes) {
  using Lane = ReadPool::Lane;
  static_assert(reserved_for_small_reads == 2);
  struct Case {
    std::size_t size;
    std::size_t large_bound;
    bool warm;  // every connection open and idle before the large borrows
  };
  for (const Case c : {Case{1, 1, false}, Case{2, 1, true}, Case{4, 2, false}, Case{8, 6, true},
                       Case{8, 6, false}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << (c.warm ? ", warm" : ""));
    ReadPool pool((dir_ / "t.db").string(), {}, c.size);
    if (c.warm) {
      std::vector<ReadPool::Lease> all;
      for (std::size_t i = 0; i < c.size; ++i) {
        auto lease = borrow_at_once(pool, Lane::small);
        ASSERT_TRUE(lease) << lease.error().to_string();
        all.push_back(std::move(*lease));
      }
    }
    std::vector<ReadPool::Lease> large;
    for (std::size_t i = 0; i < c.large_bound; ++i) {
      auto lease = borrow_at_once(pool, Lane::large);
      ASSERT_TRUE(lease) << "large lease " << i << ": " << lease.error().to_string();
      large.push_back(std::move(*lease));
    }
    EXPECT_FALSE(borrow_at_once(pool, Lane::large)) << "a large borrow took a reserved one";
    std::vector<ReadPool::Lease> small;
    for (std::size_t i = c.large_bound; i < c.size; ++i) {
      auto lease = borrow_at_once(pool, Lane::small);
      ASSERT_TRUE(lease) << "small lease " << i << ": " << lease.error().to_string();
      small.push_back(std::move(*lease));
    }
    EXPECT_FALSE(borrow_at_once(pool, Lane::small));  // every one is lent
    EXPECT_EQ(pool.open_count(), c.size);
    if (!small.empty()) {
      small.pop_back();
      EXPECT_FALSE(borrow_at_once(pool, Lane::large)) << "a large borrow took a reserved one";
    }
    large.pop_back();
    EXPECT_TRUE(borrow_at_once(pool, Lane::large));
  }
}

// A small borrow waits only for a connection, never behind large borrowers:
// while large leases hold all they may, a small one gets one of the rest at
// once; and once every connection is lent, the one a large lease gives back
// goes to the small borrow that waits, ahead of the large one that came
// before it.
TEST_F(SqliteTest, ASmallBorrowIsServedAheadOfLargeOnesThatWait) {
  using Lane = ReadPool::Lane;
  ReadPool pool((dir_ / "t.db").string(), {}, 4);
  auto large_1 = keep_lease(pool, Lane::large);
  auto large_2 = keep_lease(pool, Lane::large);
  auto large_waits = borrow_in_line(pool, Lane::large);
  std::optional<ReadPool::Lease> small_1;
  {
    auto lease = borrow_at_once(pool, Lane::small);
    ASSERT_TRUE(lease) << lease.error().to_string();
    small_1.emplace(std::move(*lease));
  }
  auto small_2 = borrow_at_once(pool, Lane::small);
  ASSERT_TRUE(small_2) << small_2.error().to_string();

  auto small_waits = borrow_in_line(pool, Lane::small);
  large_1.reset();
  if (small_waits.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the small borrow waited behind a large one";
    small_1.reset();  // lets it in, so that the test ends
  }
  {
    auto small_got = small_waits.get();
    ASSERT_TRUE(small_got) << small_got.error().to_string();
    // The large borrow is still in line: all four are lent, three of them small.
    EXPECT_FALSE(borrow_at_once(pool, Lane::small));
  }  // a small lease ends, and the large borrow may take its connection
  auto large_got = large_waits.get();
  ASSERT_TRUE(large_got) << large_got.error().to_string();
  EXPECT_EQ(pool.open_count(), 4u);
}

// A connection given back wakes only the borrow whose turn it is, so a
// wake-up that goes to the wrong borrow, or none, leaves borrows waiting
// with a free connection. Many threads of both lanes that wait without a
// check (no periodic wake-up to hide a lost one) on a small pool all get
// through.
TEST_F(SqliteTest, BorrowsThatWaitWithoutACheckAllGetThrough) {
  using Lane = ReadPool::Lane;
  constexpr int threads = 16;
  constexpr int borrows_each = 200;
  for (const std::size_t size : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    ReadPool pool((dir_ / "t.db").string(), {}, size);
    std::vector<std::future<int>> done;
    for (int t = 0; t < threads; ++t) {
      const Lane lane = t % 2 == 0 ? Lane::small : Lane::large;
      done.push_back(std::async(std::launch::async, [&pool, lane] {
        int got = 0;
        for (int i = 0; i < borrows_each; ++i) got += pool.borrow({}, lane).has_value() ? 1 : 0;
        return got;
      }));
    }
    for (auto& d : done) {
      ASSERT_EQ(d.wait_for(std::chrono::minutes(2)), std::future_status::ready)
          << "borrows still wait";
      EXPECT_EQ(d.get(), borrows_each);
    }
    EXPECT_LE(pool.open_count(), size);
  }
}

// When a pause ends with several borrows waiting and as many connections
// free, each borrow that takes one passes the turn on: all of them get one,
// none waits for a lease to end.
TEST_F(SqliteTest, APauseThatEndsLetsEveryWaitingBorrowIn) {
  constexpr std::size_t size = 3;
  ReadPool pool((dir_ / "t.db").string(), {}, size);
  auto pause = pool.pause_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(pause);
  std::vector<std::future<EngineResult<ReadPool::Lease>>> waiting;
  for (std::size_t i = 0; i < size; ++i)
    waiting.push_back(std::async(std::launch::async, [&pool] { return pool.borrow(); }));
  EXPECT_EQ(waiting.front().wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  pause.reset();
  std::vector<ReadPool::Lease> leases;  // kept, so that no lease's end wakes the rest
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(std::chrono::minutes(1)), std::future_status::ready)
        << "a borrow still waits beside a free connection";
    auto lease = w.get();
    ASSERT_TRUE(lease) << lease.error().to_string();
    leases.push_back(std::move(*lease));
  }
}

// A borrow whose new connection does not open, by an error or by a throw,
// leaves the pool as it was, so that later borrows still get one.
TEST_F(SqliteTest, ABorrowWhoseConnectionDoesNotOpenLeavesThePoolAsItWas) {
  enum class Fault { none, fails, throws };
  Fault fault = Fault::none;
  const auto open = [&](const std::string& path,
                        const OpenOptions& options) -> EngineResult<std::unique_ptr<Connection>> {
    if (fault == Fault::throws) throw std::bad_alloc();
    // Read-only, a database that does not exist does not open.
    return Connection::open(fault == Fault::fails ? path + ".missing" : path, options);
  };
  ReadPool pool((dir_ / "t.db").string(), {}, 1, open);
  for (Fault f : {Fault::fails, Fault::throws, Fault::fails}) {
    fault = f;
    if (f == Fault::throws) {
      EXPECT_THROW((void)pool.borrow(), std::bad_alloc);
    } else {
      EXPECT_FALSE(pool.borrow());
    }
    ASSERT_EQ(pool.open_count(), 0u);
  }
  fault = Fault::none;
  auto lease = pool.borrow();
  ASSERT_TRUE(lease) << lease.error().to_string();
  EXPECT_EQ(count_on(**lease, "p"), 0);
  EXPECT_EQ(pool.open_count(), 1u);
}

// A pause holds new borrows back, in their line, once the leases out have
// ended; while one is still out at its deadline, it gives up and the pool
// lends again.
TEST_F(SqliteTest, APauseHoldsBorrowsBackOnceTheLeasesOutHaveEnded) {
  ReadPool pool((dir_ / "t.db").string(), {}, 2);
  auto lent = keep_lease(pool);
  EXPECT_FALSE(pool.pause_until(std::chrono::steady_clock::now()));
  EXPECT_TRUE(pool.borrow());
  lent.reset();

  auto pause = pool.pause_until(std::chrono::steady_clock::now() + std::chrono::minutes(1));
  ASSERT_TRUE(pause);
  auto borrowed = borrow_in_line(pool);
  pause.reset();
  auto got = borrowed.get();
  ASSERT_TRUE(got) << got.error().to_string();
}

// Reads that overlap without a break keep the log open at every moment, so
// that it never starts over by itself. The checkpointer pauses them to start
// it over: its file stays under twice its limit however much is written, and
// shrinks back to the limit after a restart.
TEST_F(SqliteTest, TheLogStartsOverUnderReadsThatOverlapWithoutABreak) {
  const std::string path = (dir_ / "t.db").string();
  // What is measured is the log's size, not its syncs.
  ASSERT_TRUE(db_->exec("PRAGMA synchronous = NORMAL"));
  constexpr int rows = 64;
  constexpr int rows_per_commit = 8;
  ASSERT_TRUE(fill_big(*db_, rows));
  ReadPool pool(path, {}, 4);
  // The pause's bound is only slack here: the reads end on their own.
  auto checkpointer = Checkpointer::start(*db_, path, {{{"synchronous", "NORMAL"}}}, &pool,
                                          std::chrono::minutes(1));
  ASSERT_TRUE(checkpointer) << checkpointer.error().to_string();

  // A read of parity p ends at the writer's next commit of that parity, so
  // that the reads of the other parity are open meanwhile.
  std::mutex mutex;
  std::condition_variable committed;
  long commits = 0;
  std::atomic<bool> done = false;
  const auto until_done = [&]() -> EngineResult<void> {
    if (done) return invalid_input("done");
    return {};
  };
  const auto read_on = [&](long parity) {
    for (;;) {
      auto lease = pool.borrow(until_done);
      if (!lease) {
        EXPECT_TRUE(done) << lease.error().to_string();
        return;
      }
      ASSERT_TRUE((*lease)->exec("BEGIN"));
      EXPECT_EQ(count_on(**lease, "big"), rows);
      std::unique_lock lock(mutex);
      const long begun = commits;
      committed.wait(lock, [&] { return done || (commits > begun && commits % 2 == parity); });
      if (done) return;
    }
  };
  std::vector<std::thread> readers;
  for (long i = 0; i < 4; ++i) readers.emplace_back(read_on, i % 2);

  const std::filesystem::path wal = path + "-wal";
  const std::uintmax_t bound = 2 * wal_size_limit_bytes;
  std::uintmax_t size = std::filesystem::file_size(wal);
  std::uintmax_t largest = size;
  bool shrank = false;
  const auto write = [&] {
    // Twice as many frames as the bound holds.
    constexpr int to_commit = 4 * restart_wal_frames / rows_per_commit;
    for (int c = 0; c < to_commit && largest <= bound; ++c) {
      rewrite_rows(*db_, c * rows_per_commit, rows_per_commit, rows);
      if (::testing::Test::HasFatalFailure()) return;
      const std::uintmax_t now = std::filesystem::file_size(wal);
      shrank = shrank || now < size;
      size = now;
      largest = std::max(largest, size);
      std::lock_guard lock(mutex);
      ++commits;
      committed.notify_all();
    }
  };
  write();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  committed.notify_all();
  for (auto& reader : readers) reader.join();
  EXPECT_LE(largest, bound);
  EXPECT_TRUE(shrank);
}

// The writer commits as fast as it can while long reads overlap without a
// break, each giving way only between rows that take a while to load: the
// restart waits for them, and the checkpointer's thread may be slow to run
// at all on a busy machine. A writer that went on meanwhile would pass the
// bound; it waits for the restart instead, so that the file never passes
// twice its limit, after any commit.
TEST_F(SqliteTest, AWriterThatOutrunsTheRestartWaitsForItWithinTheBound) {
  const std::string path = (dir_ / "t.db").string();
  ASSERT_TRUE(db_->exec("PRAGMA synchronous = NORMAL"));
  constexpr int rows = 64;
  constexpr int rows_per_commit = 32;
  // Long beside what the writer commits meanwhile: thousands of frames.
  constexpr int rows_per_read = 4;
  constexpr auto row_time = std::chrono::milliseconds(200);
  ASSERT_TRUE(fill_big(*db_, rows));
  ReadPool pool(path, {}, 4);
  // The reads give way in time: the pause's bound is only slack.
  auto checkpointer = Checkpointer::start(*db_, path, {{{"synchronous", "NORMAL"}}}, &pool,
                                          std::chrono::seconds(10));
  ASSERT_TRUE(checkpointer) << checkpointer.error().to_string();

  std::atomic<bool> done = false;
  std::atomic<int> reads = 0;
  const auto read_on = [&] {
    while (!done) {
      auto lease = keep_lease(pool);
      ASSERT_TRUE(lease);
      ASSERT_TRUE((*lease)->exec("BEGIN"));
      for (int r = 0; r < rows_per_read && !done; ++r) {
        EXPECT_EQ(count_on(**lease, "big"), rows);
        std::this_thread::sleep_for(row_time);
        ASSERT_TRUE(lease->give_way_in_read());
      }
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(read_on);

  const std::filesystem::path wal = path + "-wal";
  const std::uintmax_t bound = 2 * wal_size_limit_bytes;
  std::uintmax_t size = std::filesystem::file_size(wal);
  std::uintmax_t largest = size;
  int shrank = 0;
  const auto write = [&] {
    // Until the log has started over a few times under the reads, or has
    // passed the bound after some commit.
    for (int c = 0; shrank < 3 && largest <= bound; ++c) {
      rewrite_rows(*db_, c * rows_per_commit, rows_per_commit, rows);
      if (::testing::Test::HasFatalFailure()) return;
      const std::uintmax_t now = std::filesystem::file_size(wal);
      if (now < size) ++shrank;
      size = now;
      largest = std::max(largest, size);
    }
  };
  write();
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_LE(largest, bound);
  EXPECT_EQ(shrank, 3);
  EXPECT_GT(reads, 0);
}

// A read that never gives way keeps every restart from succeeding, and the
// log grows past the bound at which the writer checkpoints on its own, beside
// a read that holds one state until asked to give way (so that those
// checkpoints never let the log start over). Once the first read ends, the
// checkpointer's restarts must still start the log over and cut its file
// back. Past `hold_wal_frames` the writer commits once per `max_writer_hold`
// while no restart succeeds, so each commit here writes thousands of frames
// (fewer than the limit, which a commit after a restart cuts the file to).
TEST_F(SqliteTest, TheLogStartsOverOnceAReadThatHeldItEndsEvenPastTheWritersBound) {
  const std::string path = (dir_ / "t.db").string();
  ASSERT_TRUE(db_->exec("PRAGMA synchronous = NORMAL"));
  constexpr int rows = 3 * restart_wal_frames / 4;
  ASSERT_TRUE(fill_big(*db_, rows));
  ReadPool pool(path, {}, 4);
  auto checkpointer = Checkpointer::start(*db_, path, {{{"synchronous", "NORMAL"}}}, &pool);
  ASSERT_TRUE(checkpointer) << checkpointer.error().to_string();
  auto update = db_->prepare("UPDATE big SET b = randomblob(3000) WHERE id = ?1");
  ASSERT_TRUE(update);
  const auto commit = [&] {
    auto tx = Transaction::begin(*db_);
    ASSERT_TRUE(tx);
    for (int r = 1; r <= rows; ++r) ASSERT_TRUE(update->reset().bind(1, std::int64_t{r}).run());
    ASSERT_TRUE(tx->commit());
  };
  std::atomic<bool> done = false;
  std::thread giving_way([&] {
    auto lease = keep_lease(pool);
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->exec("BEGIN"));
    while (!done) {
      EXPECT_EQ(count_on(**lease, "big"), rows);
      ASSERT_TRUE(lease->give_way_in_read());
    }
  });
  const std::filesystem::path wal = path + "-wal";
  {
    auto held = keep_lease(pool);
    ASSERT_TRUE(held);
    ASSERT_TRUE((*held)->exec("BEGIN"));
    EXPECT_EQ(count_on(**held, "big"), rows);
    while (std::filesystem::file_size(wal) <= (max_wal_frames + rows) * wal_frame_bytes) commit();
  }
  // Commits go on, as a scraper's would, until the file is cut back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool cut_back = false;
  while (!cut_back && std::chrono::steady_clock::now() < deadline) {
    commit();
    cut_back = std::filesystem::file_size(wal) <= static_cast<std::uintmax_t>(wal_size_limit_bytes);
  }
  done = true;
  giving_way.join();
  EXPECT_TRUE(cut_back) << "the log never started over";
}

TEST_F(SqliteTest, PathWithNulByteIsRefused) {
  auto c = Connection::open(std::string("a\0b", 3));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is<EngineError::Sqlite>());
}
}  // namespace
