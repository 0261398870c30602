#include "storage/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "storage/sqlite.hpp"
#include "wem/engine/engine.hpp"

namespace wem {
namespace {

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("wem-data-dir-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

// One engine owns a directory: a second one, in this process or another, is
// refused with the owner's process id until the first has closed.
TEST_F(DataDirTest, ASecondEngineOnTheDirectoryIsRefusedUntilTheFirstCloses) {
  auto first = Engine::open(dir_);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = Engine::open(dir_);
  ASSERT_FALSE(second);
  EXPECT_NE(
      second.error().to_string().find("data directory " + dir_.string() + " is in use by process " +
                                      std::to_string(::getpid()) + " (this process)"),
      std::string::npos)
      << second.error().to_string();
  first->reset();
  auto again = Engine::open(dir_);
  EXPECT_TRUE(again) << again.error().to_string();
}

// A clean close folds both logs back and says nothing; a log left behind
// (the fold failed: a full disk) is said, naming it.
TEST_F(DataDirTest, ALogLeftBehindAtCloseIsSaid) {
  ::testing::internal::CaptureStderr();
  {
    auto engine = Engine::open(dir_);
    ASSERT_TRUE(engine) << engine.error().to_string();
    ASSERT_TRUE((*engine)->create_project("p"));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "metadata.db-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "snapshots.db-wal"));

  // An owner whose databases never opened folded nothing back.
  std::ofstream(dir_ / "snapshots.db-wal") << "frames";
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(DataDirOwner::acquire(dir_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  {
    auto owner = DataDirOwner::acquire(dir_);
    ASSERT_TRUE(owner) << owner.error().to_string();
    (*owner)->watch_logs();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "Wem could not fold the write-ahead log " + (dir_ / "snapshots.db-wal").string() +
                     " back into " + (dir_ / "snapshots.db").string() +
                     " at shutdown; it is kept and read again at the next start\n");
}

TEST_F(DataDirTest, ADiskWithRoomIsNotCalledFull) { EXPECT_EQ(full_disk_note(dir_), ""); }

// The lock is the directory's: deleting the file that names the owner, or
// putting another file in its place, lets no second owner in.
TEST_F(DataDirTest, ASecondOwnerIsRefusedAfterTheLockFileIsDeletedOrReplaced) {
  const std::filesystem::path lock_file = dir_ / data_dir_lock_name;
  const std::function<void()> changes[] = {
      [&] { std::filesystem::remove(lock_file); },
      [&] {
        std::filesystem::remove(lock_file);
        std::ofstream(lock_file) << "1";
      },
  };
  for (const auto& change : changes) {
    auto first = DataDirOwner::acquire(dir_);
    ASSERT_TRUE(first) << first.error().to_string();
    change();
    auto second = DataDirOwner::acquire(dir_);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().to_string().find("data directory " + dir_.string() + " is in use by"),
              std::string::npos)
        << second.error().to_string();
    first->reset();
    EXPECT_TRUE(DataDirOwner::acquire(dir_));
  }
}

// A child forked while an owner lives holds nothing: once the parent lets
// the directory go, a new owner gets it while the child still runs.
TEST_F(DataDirTest, AForkedChildDoesNotKeepTheDirectoryLocked) {
  auto owner = DataDirOwner::acquire(dir_);
  ASSERT_TRUE(owner) << owner.error().to_string();
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Says it runs, then waits for the parent to end it.
    char byte = 'r';
    (void)::write(from_child[1], &byte, 1);
    (void)::read(to_child[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(from_child[0], &byte, 1), 1);
  owner->reset();
  auto next = DataDirOwner::acquire(dir_);
  EXPECT_TRUE(next) << next.error().to_string();
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

// A start needs room for the databases to grow and for the index SQLite
// maps of each log left behind; with less it fails, saying the disk is full,
// before it opens a database (which could die of SIGBUS there).
TEST_F(DataDirTest, AStartWithoutRoomSaysTheDiskIsFull) {
  static std::uint64_t free_bytes = 0;
  const FreeSpaceProbe real = replace_free_space_probe(
      [](const std::filesystem::path&) -> std::optional<std::uint64_t> { return free_bytes; });
  struct Restore {
    FreeSpaceProbe probe;
    ~Restore() { replace_free_space_probe(probe); }
  } restore{real};
  const std::uint64_t fresh = start_room_bytes(dir_);
  EXPECT_GE(fresh, full_disk_bytes);
  // A log of 20,000 frames left behind needs its index mapped at the start.
  std::ofstream(dir_ / "snapshots.db-wal").close();
  std::filesystem::resize_file(dir_ / "snapshots.db-wal", 20000 * sqlite::wal_frame_bytes);
  const std::uint64_t with_log = start_room_bytes(dir_);
  EXPECT_GE(with_log, fresh + 4 * 32 * 1024);
  std::filesystem::remove(dir_ / "snapshots.db-wal");

  struct Case {
    std::uint64_t free_bytes;
    bool starts;
  };
  const Case cases[] = {{0, false}, {15 * 1024, false}, {fresh - 1, false}, {fresh, true}};
  for (const Case& c : cases) {
    free_bytes = c.free_bytes;
    auto engine = Engine::open(dir_);
    EXPECT_EQ(bool(engine), c.starts) << c.free_bytes;
    if (engine) continue;
    EXPECT_NE(engine.error().to_string().find("the disk holding " + dir_.string() + " is full: " +
                                              std::to_string(c.free_bytes) + " bytes free"),
              std::string::npos)
        << engine.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "snapshots.db")) << c.free_bytes;
  }
}

}  // namespace
}  // namespace wem
