// What an engine holds on its data directory besides the two databases: the
// advisory lock that makes it the directory's one owner, and the checks that
// turn what the file system did into words a user can act on (a full disk, a
// write-ahead log left behind at shutdown).
//
// Thread-safety: a DataDirOwner is made and destroyed by one thread and has
// no other operations; the free functions may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "wem/engine/error.hpp"

namespace wem {

// The lock file inside a data directory. It holds the owner's process id as
// decimal text, for the message of a second owner; the lock itself is the
// kernel's, so a crash leaves nothing stale behind.
inline constexpr const char* data_dir_lock_name = "wem.lock";
// The longest process id text read back from the lock file.
inline constexpr std::size_t max_owner_pid_chars = 20;
// Below this many free bytes (for this process) the disk counts as full: less
// than SQLite needs to grow a database and its log by a few pages.
inline constexpr std::uint64_t full_disk_bytes = 1024 * 1024;

class DataDirOwner {
 public:
  // Takes the lock of `data_dir`, which must exist, and writes this
  // process's id into it. Fails with Io: "data directory D is in use by
  // process P" when another owner holds it (another process, or another
  // engine of this one), or the system error of opening the file.
  static EngineResult<std::unique_ptr<DataDirOwner>> acquire(const std::filesystem::path& data_dir);
  // To be destroyed after the databases close: once `watch_logs` was
  // called, says on standard error when a database's write-ahead log is
  // still there (it could not be folded back); then lets the lock go.
  ~DataDirOwner();
  // The databases are open: their logs are to be gone when this owner goes.
  // Not called for an open that failed, which folded nothing back.
  void watch_logs() { watch_logs_ = true; }
  DataDirOwner(const DataDirOwner&) = delete;
  DataDirOwner& operator=(const DataDirOwner&) = delete;

  const std::filesystem::path& path() const { return dir_; }

 private:
  DataDirOwner(std::filesystem::path dir, int fd) : dir_(std::move(dir)), fd_(fd) {}
  std::filesystem::path dir_;
  int fd_;
  bool watch_logs_ = false;
};

// " (the disk holding D is full: N bytes free)" when it is, else empty: the
// end of a message about a failed write in `dir`.
std::string full_disk_note(const std::filesystem::path& dir);

}  // namespace wem
