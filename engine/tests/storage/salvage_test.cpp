// Recovery of a snapshot store whose pages were overwritten: every row on a
// page that still reads comes back under its own id, the sequences lost are
// recorded as gaps, and no id is given twice, even when the newest rows and
// SQLite's record of the highest id went with the damage.
#include "storage/salvage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "snapshot_read_fixture.hpp"
#include "storage/snapshot_store.hpp"
#include "wem/testing/snapshots.hpp"

namespace wem {
namespace {

constexpr const char* session = "session_1";
constexpr std::uint64_t rows_per_source = 150;
constexpr std::uint64_t rows_per_page = 50;
constexpr std::size_t page_bytes = 4096;
// About two rows to a page of the store, each on a page of its own.
constexpr std::size_t padding_bytes = 1500;

// A row's mark, repeated as its padding: a page that holds the row shows it.
std::string mark_of(const std::string& source_id, std::uint64_t sequence) {
  return "row:" + source_id + ":" + std::to_string(sequence) + ";";
}

StateSnapshot observation(const std::string& source_id, std::uint64_t sequence) {
  StateSnapshot s;
  s.source_session_id = session;
  s.sequence = sequence;
  s.observed_at_ns = 1000 + static_cast<std::int64_t>(sequence);
  s.axes.insert_or_assign("step", static_cast<std::int64_t>(sequence));
  std::string padding;
  while (padding.size() < padding_bytes) padding += mark_of(source_id, sequence);
  json::Object state;
  state.insert_or_assign("step", json::Value(sequence));
  state.insert_or_assign("notes", json::Value(padding));
  s.state = json::Value(std::move(state));
  return s;
}

SnapshotHistoryResponse page_of(const std::string& source_id, std::uint64_t first,
                                std::uint64_t last) {
  SnapshotHistoryResponse p;
  p.protocol_version = 1;
  p.source_session_id = session;
  p.oldest_sequence = 0;
  for (std::uint64_t s = first; s <= last; ++s) p.snapshots.push_back(observation(source_id, s));
  p.next_sequence = last + 1;
  return p;
}

struct Row {
  std::int64_t id;
  std::string source_id;
  std::uint64_t sequence;
};

// Which pages of the store a case overwrites, from the rows' pages in the
// order of their ids and the page of SQLite's record of the highest id.
struct Damage {
  const char* name;
  std::function<std::set<std::size_t>(const std::vector<std::size_t>& row_pages,
                                      std::size_t sequence_page)>
      pages;
};

class SalvageTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::fresh_test_dir("wem-salvage"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A store of `rows_per_source` rows of each of two sources; its rows.
  std::vector<Row> fill() {
    auto store = SnapshotStore::open(dir_ / "snapshots.db");
    EXPECT_TRUE(store) << store.error().to_string();
    for (std::uint64_t first = 0; first < rows_per_source; first += rows_per_page) {
      for (const char* id : {"source_a", "source_b"}) {
        const Source source = wem::testing::trainer_source(id, "run_1");
        auto r = (*store)->ingest(source, wem::testing::descriptor_of(source, session),
                                  page_of(id, first, first + rows_per_page - 1));
        EXPECT_TRUE(r) << r.error().to_string();
      }
    }
    auto db = sqlite::Connection::open((dir_ / "snapshots.db").string());
    auto st = (*db)->prepare("SELECT id, source_id, sequence FROM snapshots ORDER BY id");
    std::vector<Row> rows;
    while (st->step().value_or(false))
      rows.push_back({st->column_int64(0), std::string(st->column_text(1)),
                      static_cast<std::uint64_t>(st->column_int64(2))});
    auto root = (*db)->prepare("SELECT rootpage FROM sqlite_master WHERE name='sqlite_sequence'");
    EXPECT_TRUE(root->step().value_or(false));
    sequence_page_ = static_cast<std::size_t>(root->column_int64(0)) - 1;
    return rows;
  }

  std::filesystem::path dir_;
  std::size_t sequence_page_ = 0;
};

// The page of each row, by the mark its padding shows.
std::vector<std::size_t> pages_of(const std::string& file, const std::vector<Row>& rows) {
  std::vector<std::size_t> pages;
  for (const Row& row : rows) {
    const std::size_t at = file.find(mark_of(row.source_id, row.sequence));
    pages.push_back(at == std::string::npos ? 0 : at / page_bytes);
  }
  return pages;
}

// The stretches [first, end) of each source's sequences in `lost`.
std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> stretches(std::vector<Row> lost) {
  std::sort(lost.begin(), lost.end(), [](const Row& a, const Row& b) {
    return std::tie(a.source_id, a.sequence) < std::tie(b.source_id, b.sequence);
  });
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> out;
  for (const Row& row : lost) {
    const auto sequence = static_cast<std::int64_t>(row.sequence);
    if (!out.empty() && std::get<0>(out.back()) == row.source_id &&
        std::get<2>(out.back()) == sequence) {
      std::get<2>(out.back()) = sequence + 1;
    } else {
      out.emplace_back(row.source_id, sequence, sequence + 1);
    }
  }
  return out;
}

TEST_F(SalvageTest, EveryRowOnAnUndamagedPageComesBackAndTheLostAreGapsWhoseIdsAreNotGivenAgain) {
  const Damage cases[] = {
      {"three_in_the_middle",
       [](const std::vector<std::size_t>& pages, std::size_t) {
         const std::size_t middle = pages.size() / 2;
         return std::set<std::size_t>{pages[middle], pages[middle + 5], pages[middle + 11]};
       }},
      {"every_seventh",
       [](const std::vector<std::size_t>& pages, std::size_t) {
         std::set<std::size_t> out;
         for (std::size_t i = 3; i < pages.size(); i += 7) out.insert(pages[i]);
         return out;
       }},
      {"the_newest_rows_and_the_highest_id",
       [](const std::vector<std::size_t>& pages, std::size_t sequence_page) {
         return std::set<std::size_t>{pages[pages.size() / 3], pages.back(),
                                      pages[pages.size() - 3], sequence_page};
       }},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::vector<Row> rows = fill();
    ASSERT_EQ(rows.size(), 2 * rows_per_source);
    const std::filesystem::path damaged = dir_ / "damaged" / "snapshots.db";
    std::filesystem::create_directories(damaged.parent_path());
    std::filesystem::rename(dir_ / "snapshots.db", damaged);

    std::string file;
    {
      std::ifstream in(damaged, std::ios::binary);
      file.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::vector<std::size_t> row_pages = pages_of(file, rows);
    const std::set<std::size_t> overwritten = c.pages(row_pages, sequence_page_);
    {
      std::fstream out(damaged, std::ios::in | std::ios::out | std::ios::binary);
      const std::string garbage(page_bytes, '\xa5');
      for (std::size_t page : overwritten) {
        out.seekp(static_cast<std::streamoff>(page * page_bytes));
        out.write(garbage.data(), static_cast<std::streamsize>(page_bytes));
      }
    }
    std::vector<Row> kept;
    std::vector<Row> lost;
    for (std::size_t i = 0; i < rows.size(); ++i)
      (overwritten.count(row_pages[i]) ? lost : kept).push_back(rows[i]);
    ASSERT_FALSE(lost.empty());

    auto report = salvage_snapshot_store(damaged, dir_ / "snapshots.db");
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->snapshots, kept.size()) << report->text();
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> missing;
    for (const auto& m : report->missing) {
      EXPECT_EQ(m.source_session_id, session);
      missing.emplace_back(m.source_id, m.first, m.end);
    }
    EXPECT_EQ(missing, stretches(lost)) << report->text();
    std::uint64_t unreadable = 0;
    for (const auto& span : report->unreadable_ids)
      if (span.last < std::numeric_limits<std::int64_t>::max())
        unreadable += static_cast<std::uint64_t>(span.last - span.first + 1);
    EXPECT_LE(unreadable, lost.size()) << report->text();

    auto store = SnapshotStore::open(dir_ / "snapshots.db");
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_EQ((*store)->count(), kept.size());
    EXPECT_EQ((*store)->gap_count(), missing.size());
    // Each row kept its id.
    {
      auto db = sqlite::Connection::open((dir_ / "snapshots.db").string());
      auto st = (*db)->prepare("SELECT source_id, sequence FROM snapshots WHERE id=?1");
      for (const Row& row : kept) {
        st->bind(1, row.id);
        ASSERT_TRUE(st->step().value_or(false)) << row.id;
        EXPECT_EQ(st->column_text(0), row.source_id);
        EXPECT_EQ(st->column_int64(1), static_cast<std::int64_t>(row.sequence));
        st->reset();
      }
    }
    // A new session's first snapshot gets an id above every id given.
    const Source source = wem::testing::trainer_source("source_a", "run_1");
    SnapshotHistoryResponse next = page_of("source_a", 0, 0);
    next.source_session_id = "session_2";
    next.snapshots[0].source_session_id = "session_2";
    ASSERT_TRUE((*store)->ingest(source, wem::testing::descriptor_of(source, "session_2"), next));
    auto db = sqlite::Connection::open((dir_ / "snapshots.db").string());
    auto st = (*db)->prepare("SELECT MIN(id) FROM snapshots WHERE source_session_id='session_2'");
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_GT(st->column_int64(0), rows.back().id);
  }
}

// The reservation survives the store: a store that lost every row and
// SQLite's record of them still starts above every id it gave.
TEST_F(SalvageTest, AStoreReplacedByAnEmptyOneStartsAboveTheIdsItGave) {
  const std::vector<Row> rows = fill();
  std::filesystem::remove(dir_ / "snapshots.db");
  auto store = SnapshotStore::open(dir_ / "snapshots.db");
  ASSERT_TRUE(store) << store.error().to_string();
  const Source source = wem::testing::trainer_source("source_a", "run_1");
  ASSERT_TRUE((*store)->ingest(source, wem::testing::descriptor_of(source, session),
                               page_of("source_a", 0, 0)));
  auto db = sqlite::Connection::open((dir_ / "snapshots.db").string());
  auto st = (*db)->prepare("SELECT id FROM snapshots");
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_GT(st->column_int64(0), rows.back().id);
}

}  // namespace
}  // namespace wem
