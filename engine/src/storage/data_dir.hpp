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
#include <optional>
#include <string>

#include "wem/engine/error.hpp"

namespace wem {

// The file inside a data directory that names its owner: the owner's process
// id as decimal text, for the message of a second owner. The lock itself is
// the kernel's, on the directory, so a crash leaves nothing stale behind and
// deleting this file frees nothing.
inline constexpr const char* data_dir_lock_name = "wem.lock";
// The longest process id text read back from the lock file.
inline constexpr std::size_t max_owner_pid_chars = 20;
// Below this many free bytes (for this process) the disk counts as full: less
// than SQLite needs to grow a database and its log by a few pages.
inline constexpr std::uint64_t full_disk_bytes = 1024 * 1024;

class DataDirOwner {
 public:
  // Takes the lock of `data_dir`, which must exist, and writes this
  // process's id into its lock file. Fails with Io: "data directory D is in
  // use by process P" when another owner holds it (another process, or
  // another engine of this one), or the system error of opening it. The
  // lock is this process's alone: a child forked later does not hold it.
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

// The bytes this process may still write on the disk holding `dir`, or empty
// when the file system does not say.
using FreeSpaceProbe = std::optional<std::uint64_t> (*)(const std::filesystem::path& dir);
// The blocks free to every user (`f_bavail`), root included: the blocks the
// file system keeps for root are not the engine's to fill (they keep the
// machine repairable), and root without the capability to use them (in a
// container, commonly) is refused them as any user is. Counting them made a
// disk with only those left look like one with room.
std::optional<std::uint64_t> free_bytes_of(const std::filesystem::path& dir);
// Makes `probe` the one every check below asks, returning the one it
// replaces: a test stands for a full disk with it.
FreeSpaceProbe replace_free_space_probe(FreeSpaceProbe probe);

// " (the disk holding D is full: N bytes free)" when fewer than `needed`
// bytes are free there, else empty: the end of a message about a failed
// write in `dir`.
std::string full_disk_note(const std::filesystem::path& dir,
                           std::uint64_t needed = full_disk_bytes);

// The bytes a start needs free beside what the databases in `data_dir` hold
// already: `full_disk_bytes`, plus the shared memory SQLite maps from the
// disk to index each write-ahead log left behind. SQLite writes one byte per
// memory page to grow that file, which on a file system of blocks smaller
// than a page leaves holes; filling one on a full disk kills the process with
// SIGBUS, so a start makes sure of the room before it opens a database.
std::uint64_t start_room_bytes(const std::filesystem::path& data_dir);

}  // namespace wem
