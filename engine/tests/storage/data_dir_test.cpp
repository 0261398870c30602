#include "storage/data_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace wem
