#include "storage/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iostream>
#include <string_view>
#include <system_error>

namespace wem {
namespace {

// The databases whose logs must be gone once the engine has closed them.
constexpr std::array<const char*, 2> database_names = {"metadata.db", "snapshots.db"};

std::error_code last_error() { return {errno, std::generic_category()}; }

// The owner's process id as the lock file holds it, or empty when it cannot
// be read (the owner is still writing it, or the file is damaged).
std::string owner_pid(int fd) {
  std::array<char, max_owner_pid_chars> text{};
  const ssize_t got = pread(fd, text.data(), text.size(), 0);
  if (got <= 0) return {};
  std::string pid(text.data(), static_cast<std::size_t>(got));
  for (char c : pid)
    if (c < '0' || c > '9') return {};
  return pid;
}

void write_pid(int fd) {
  const std::string pid = std::to_string(getpid());
  // Best effort: on a full disk the lock still holds, only the message of a
  // second owner goes without the number.
  if (ftruncate(fd, 0) != 0) return;
  (void)pwrite(fd, pid.data(), pid.size(), 0);
}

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
  const std::filesystem::path lock_path = data_dir / data_dir_lock_name;
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return tl::make_unexpected(
        EngineError::io(last_error(), "opening " + lock_path.string() + full_disk_note(data_dir)));
  // flock, not fcntl: its lock belongs to the open file, so a second engine
  // in the same process is refused too, and it ends with the process.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    std::string pid = error == EWOULDBLOCK ? owner_pid(fd) : std::string();
    ::close(fd);
    if (error == EWOULDBLOCK) return tl::make_unexpected(in_use(data_dir, pid));
    return tl::make_unexpected(EngineError::io(std::error_code(error, std::generic_category()),
                                               "locking " + lock_path.string()));
  }
  write_pid(fd);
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
  ::close(fd_);
}

std::string full_disk_note(const std::filesystem::path& dir) {
  struct statvfs fs {};
  if (statvfs(dir.c_str(), &fs) != 0) return {};
  // Root may write into the blocks the file system keeps in reserve.
  const std::uint64_t blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  const std::uint64_t free_bytes = blocks * fs.f_frsize;
  if (free_bytes >= full_disk_bytes) return {};
  return " (the disk holding " + dir.string() + " is full: " + std::to_string(free_bytes) +
         " bytes free)";
}

}  // namespace wem
