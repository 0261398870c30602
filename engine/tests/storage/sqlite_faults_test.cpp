// How the SQLite layer says what went wrong below it: an I/O error of the
// device as one, naming the file, and damage only of a file that reads
// through. Faults are injected by a file system layer under SQLite's own,
// which fails reads or writes once switched on, as a failing device does.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/sqlite.hpp"

namespace wem::sqlite {
namespace {

// The code a failed read or write of every file gets while switched on (0:
// none). The unix layer answers a read the device failed (EIO) with
// SQLITE_IOERR_CORRUPTFS.
std::atomic<int> failing_reads{0};
std::atomic<int> failing_writes{0};
// The system error a failed read or write leaves behind (0: the one it had).
std::atomic<int> failing_errno{0};

// The default layer gives files of different kinds (a database, a journal)
// tables of methods of their own: each gets a faulty copy.
struct Methods {
  const sqlite3_io_methods* real = nullptr;
  sqlite3_io_methods faulty{};
};
constexpr std::size_t max_method_tables = 8;
std::array<Methods, max_method_tables> method_tables;
std::size_t method_table_count = 0;

const sqlite3_io_methods* real_methods_of(const sqlite3_file* file) {
  for (std::size_t i = 0; i < method_table_count; ++i)
    if (file->pMethods == &method_tables[i].faulty) return method_tables[i].real;
  return nullptr;
}

int faulty_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (const int rc = failing_reads.load(); rc != 0) {
    if (const int error = failing_errno.load(); error != 0) errno = error;
    return rc;
  }
  return real_methods_of(file)->xRead(file, buffer, amount, offset);
}

int faulty_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  if (const int rc = failing_writes.load(); rc != 0) {
    if (const int error = failing_errno.load(); error != 0) errno = error;
    return rc;
  }
  return real_methods_of(file)->xWrite(file, buffer, amount, offset);
}

// Opens with the default layer, then puts the faulty reads and writes in
// front of its own. Files are opened by the test's one thread.
int faulty_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
  auto* real = static_cast<sqlite3_vfs*>(vfs->pAppData);
  const int rc = real->xOpen(real, name, file, flags, out);
  if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
  std::size_t i = 0;
  while (i < method_table_count && method_tables[i].real != file->pMethods) ++i;
  if (i == method_table_count) {
    if (i == max_method_tables) return rc;  // left as it is: no fault reaches it
    method_tables[i].real = file->pMethods;
    method_tables[i].faulty = *file->pMethods;
    method_tables[i].faulty.xRead = faulty_read;
    method_tables[i].faulty.xWrite = faulty_write;
    ++method_table_count;
  }
  file->pMethods = &method_tables[i].faulty;
  return rc;
}

constexpr const char* faulty_vfs_name = "wem-faulty";

void register_faulty_vfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    sqlite3_vfs v = *real;
    v.zName = faulty_vfs_name;
    v.pAppData = real;
    v.xOpen = faulty_open;
    return v;
  }();
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  ASSERT_EQ(registered, SQLITE_OK);
}

class SqliteFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_faulty_vfs();
    dir_ = std::filesystem::temp_directory_path() /
           ("wem-sqlite-faults-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    failing_reads = 0;
    failing_writes = 0;
    failing_errno = 0;
    std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<Connection> open(const std::filesystem::path& path) {
    auto c = Connection::open("file:" + path.string() + "?vfs=" + faulty_vfs_name,
                              {{{"journal_mode", "WAL"}}});
    EXPECT_TRUE(c) << c.error().to_string();
    return c ? std::move(*c) : nullptr;
  }
  // A database of `rows` rows of a few hundred bytes each, closed.
  std::filesystem::path filled(const std::string& name, int rows) {
    const std::filesystem::path path = dir_ / name;
    auto db = open(path);
    EXPECT_TRUE(db->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
    auto tx = Transaction::begin(*db);
    for (int i = 0; i < rows; ++i) {
      auto st = db->prepare("INSERT INTO t(v) VALUES (?1)");
      EXPECT_TRUE(st && st->bind(1, std::string(300, 'a' + i % 26)).run());
    }
    EXPECT_TRUE(tx && tx->commit());
    return path;
  }
  std::filesystem::path dir_;
};

// Whatever SQLite makes of a failing device (a read it calls damage
// included), the answer says the device failed, names the file and says
// nothing on standard error; the file itself is whole.
TEST_F(SqliteFaultsTest, AFailingDeviceIsSaidAsAnIoErrorNeverAsDamage) {
  struct Case {
    const char* name;
    int reads;
    int writes;
    int system_error;
    const char* sql;
    const char* verb;
    const char* said;
  };
  const char* device = ": disk I/O error; check the device";
  const Case cases[] = {
      {"eio_read", SQLITE_IOERR_CORRUPTFS, 0, EIO, "SELECT count(*) FROM t", "read ", device},
      {"read", SQLITE_IOERR_READ, 0, EIO, "SELECT count(*) FROM t", "read ", device},
      {"write", 0, SQLITE_IOERR_WRITE, EIO, "INSERT INTO t(v) VALUES ('x')", "write ", device},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path = filled(std::string(c.name) + ".db", 200);
    auto db = open(path);
    ASSERT_TRUE(db);
    failing_reads = c.reads;
    failing_writes = c.writes;
    failing_errno = c.system_error;
    ::testing::internal::CaptureStderr();
    EngineResult<void> r;
    {
      auto st = db->prepare(c.sql);
      r = st ? st->run() : error_of(st);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(),
              "storage error: cannot " + std::string(c.verb) + path.string() + c.said)
        << c.name;
    failing_reads = 0;
    failing_writes = 0;
    db.reset();
    auto again = open(path);
    auto check = again->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && check->step().value_or(false)) << c.name;
    EXPECT_EQ(check->column_text(0), "ok") << c.name;
  }
}

// A file that reads through but holds garbage is damaged, and said so once.
TEST_F(SqliteFaultsTest, AFileThatReadsThroughWithGarbageIsDamaged) {
  const std::filesystem::path path = filled("damaged.db", 200);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(5 * 4096);
    const std::string garbage(4096, '\xa5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto db = open(path);
  ASSERT_TRUE(db);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    auto st = db->prepare("SELECT count(*), sum(length(v)) FROM t");
    auto r = st ? st->run() : error_of(st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "storage error: database disk image is malformed");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Wem found the database " + path.string() +
                " damaged (database disk image is malformed): reads of its damaged parts fail; "
                "stop wem and recover the file as README.md says under \"A damaged store\"\n");
}

}  // namespace
}  // namespace wem::sqlite
