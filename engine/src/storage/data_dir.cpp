#include "storage/data_dir.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "storage/sqlite.hpp"

namespace wem {
namespace {

// The databases whose logs must be gone once the engine has closed them.
constexpr std::array<const char*, 2> database_names = {"metadata.db", "snapshots.db"};
// SQLite's index of a write-ahead log grows in regions of 32 KiB, each
// indexing 4096 frames (the first a few less: it holds the header).
constexpr std::uint64_t wal_index_region_bytes = 32 * 1024;
constexpr std::uint64_t wal_index_frames_per_region = 4000;

std::error_code last_error() { return {errno, std::generic_category()}; }

// The owner's process id as the lock file holds it, or empty when it cannot
// be read (the file is gone, the owner is still writing it, or it is damaged).
std::string owner_pid(const std::filesystem::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, max_owner_pid_chars> text{};
  const ssize_t got = pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  if (got <= 0) return {};
  std::string pid(text.data(), static_cast<std::size_t>(got));
  for (char c : pid)
    if (c < '0' || c > '9') return {};
  return pid;
}

// Best effort: the lock is the directory's, so on a full disk it still
// holds; only the message of a second owner goes without the number.
void write_pid(const std::filesystem::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string pid = std::to_string(getpid());
  (void)pwrite(fd, pid.data(), pid.size(), 0);
  ::close(fd);
}

// The descriptors that hold a directory's lock in this process. A forked
// child gets a copy of each, and a flock lock lasts while any copy is open:
// a child (a data-loader worker, say) would keep the directory locked after
// its parent let it go, or exited. So each child closes its copies at fork.
// The prepare handler holds the mutex across the fork, so the child finds
// the list whole and the mutex free to unlock.
class HeldLocks {
 public:
  static HeldLocks& instance() {
    // Never destroyed: a fork or an owner's end may come during exit.
    static HeldLocks* held = new HeldLocks();
    return *held;
  }
  void add(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
  }
  // Closes `fd` when this process still holds it (a child closed its copy
  // at fork already, and the number may name another file by now).
  void close(int fd) {
    std::lock_guard lock(mutex_);
    const auto found = std::find(fds_.begin(), fds_.end(), fd);
    if (found == fds_.end()) return;
    fds_.erase(found);
    ::close(fd);
  }

 private:
  HeldLocks() {
    fds_.reserve(reserved_fds);
    pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                   [] { instance().in_child(); });
  }
  // Runs in the child, with one thread, before fork returns there.
  void in_child() noexcept {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    mutex_.unlock();
  }
  // Engines per process are few; the list grows past this if need be.
  static constexpr std::size_t reserved_fds = 8;
  std::mutex mutex_;
  std::vector<int> fds_;
};

EngineError in_use(const std::filesystem::path& dir, const std::string& pid) {
  std::string context = "data directory " + dir.string() + " is in use by ";
  if (pid.empty()) {
    context += "another wem engine";
  } else {
    context += "process " + pid;
    if (pid == std::to_string(getpid())) context += " (this process)";
  }
  context += "; stop it or choose another directory";
  return EngineError::io(std::make_error_code(std::errc::resource_unavailable_try_again),
                         std::move(context));
}

}  // namespace

EngineResult<std::unique_ptr<DataDirOwner>> DataDirOwner::acquire(
    const std::filesystem::path& data_dir) {
  // The directory itself is locked, not the file that names the owner: a
  // file can be deleted while its lock is held, and a second owner would then
  // lock a new one; a directory in use cannot be replaced under its path.
  const int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return tl::make_unexpected(EngineError::io(last_error(), "opening " + data_dir.string()));
  const std::filesystem::path lock_path = data_dir / data_dir_lock_name;
  // flock, not fcntl: its lock belongs to the open file, so a second engine
  // in the same process is refused too, and it ends with the process.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return tl::make_unexpected(in_use(data_dir, owner_pid(lock_path)));
    return tl::make_unexpected(EngineError::io(std::error_code(error, std::generic_category()),
                                               "locking " + data_dir.string()));
  }
  HeldLocks::instance().add(fd);
  write_pid(lock_path);
  return std::unique_ptr<DataDirOwner>(new DataDirOwner(data_dir, fd));
}

DataDirOwner::~DataDirOwner() {
  for (const char* name : database_names) {
    if (!watch_logs_) break;
    const std::filesystem::path database = dir_ / name;
    std::filesystem::path log = database;
    log += "-wal";
    std::error_code ec;
    if (!std::filesystem::exists(log, ec)) continue;
    std::cerr << "Wem could not fold the write-ahead log " << log.string() << " back into "
              << database.string() << " at shutdown" << full_disk_note(dir_)
              << "; it is kept and read again at the next start\n"
              << std::flush;
  }
  HeldLocks::instance().close(fd_);
}

std::optional<std::uint64_t> free_bytes_of(const std::filesystem::path& dir) {
  struct statvfs fs {};
  if (statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

namespace {
std::atomic<FreeSpaceProbe> free_space_probe{&free_bytes_of};
}  // namespace

FreeSpaceProbe replace_free_space_probe(FreeSpaceProbe probe) {
  return free_space_probe.exchange(probe);
}

std::string full_disk_note(const std::filesystem::path& dir, std::uint64_t needed) {
  const std::optional<std::uint64_t> free_bytes = free_space_probe.load()(dir);
  if (!free_bytes || *free_bytes >= needed) return {};
  return " (the disk holding " + dir.string() + " is full: " + std::to_string(*free_bytes) +
         " bytes free)";
}

std::uint64_t start_room_bytes(const std::filesystem::path& data_dir) {
  std::uint64_t room = full_disk_bytes;
  for (const char* name : database_names) {
    std::filesystem::path log = data_dir / name;
    log += "-wal";
    std::error_code ec;
    const std::uintmax_t log_bytes = std::filesystem::file_size(log, ec);
    const std::uint64_t frames = ec ? 0 : log_bytes / sqlite::wal_frame_bytes;
    // One region more than the frames fill: the next commits grow into it.
    room += (frames / wal_index_frames_per_region + 1) * wal_index_region_bytes;
  }
  return room;
}

}  // namespace wem
