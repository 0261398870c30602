/*
 * Loads and advances the reservation, held on disk as decimal text. Reading turns the file into an
 * in-memory limit, and covering an id touches the disk only when the id passes that limit. A new
 * limit is written and synced under a sibling name, renamed over the old file, and made durable by
 * syncing the directory. The in-memory limit moves last, so a failed step leaves it unchanged.
 */
#include "storage/id_reservation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <string>
#include <system_error>

namespace wem {
namespace {

// The longest text the file holds: an int64 and a newline.
constexpr std::size_t max_reservation_chars = 24;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes `text` to `path` whole and synced, or fails.
EngineResult<void> write_synced(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return tl::make_unexpected(EngineError::io(last_error(), "writing " + path.string()));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const std::error_code error = written ? std::error_code() : last_error();
  const bool synced = written && ::fsync(fd) == 0;
  const std::error_code sync_error = synced ? std::error_code() : last_error();
  ::close(fd);
  if (!written || !synced)
    return tl::make_unexpected(EngineError::io(
        error ? error : (sync_error ? sync_error : std::make_error_code(std::errc::io_error)),
        "writing " + path.string()));
  return {};
}

// Syncs the directory, so that a rename in it survives a power cut.
EngineResult<void> sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::make_unexpected(EngineError::io(last_error(), "syncing " + dir.string()));
  const bool synced = ::fsync(fd) == 0;
  // Taken before the close, which may overwrite errno.
  const std::error_code error = last_error();
  ::close(fd);
  if (!synced) return tl::make_unexpected(EngineError::io(error, "syncing " + dir.string()));
  return {};
}

}  // namespace

std::filesystem::path IdReservation::file_of(const std::filesystem::path& database) {
  std::filesystem::path file = database;
  file.replace_extension(".ids");
  return file;
}

IdReservation IdReservation::read(const std::filesystem::path& database) {
  std::filesystem::path file = file_of(database);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IdReservation(std::move(file), 0);
  std::array<char, max_reservation_chars> text{};
  const ssize_t got = ::read(fd, text.data(), text.size());
  ::close(fd);
  std::int64_t reserved = 0;
  // A failed read returns -1; clamped to 0 it gives an empty range, which from_chars rejects just
  // as it does an empty file.
  const char* end = text.data() + std::max<ssize_t>(got, 0);
  const auto parsed = std::from_chars(text.data(), end, reserved);
  // "65537\n" passes, with or without the newline; "65537x", a negative number or one too large
  // for an int64 does not.
  if (parsed.ec != std::errc() || reserved < 0 || (parsed.ptr != end && *parsed.ptr != '\n')) {
    std::cerr << "Wem warning: " << file.string()
              << " holds no snapshot id; new snapshots start above the highest id the store "
                 "holds\n"
              << std::flush;
    // The parse may have stored a number before the text was refused, such as 12 from "12x".
    reserved = 0;
  }
  return IdReservation(std::move(file), reserved);
}

EngineResult<void> IdReservation::cover(std::int64_t id) {
  if (id <= reserved_) return {};
  // From a limit of 0, covering id 1 writes 65537; ids up to 65537 then return above, and 65538
  // writes 131074.
  const std::int64_t next = id + id_reservation_block;
  std::filesystem::path written = file_;
  written += ".new";
  if (auto r = write_synced(written, std::to_string(next) + "\n"); !r) return r;
  std::error_code ec;
  std::filesystem::rename(written, file_, ec);
  if (ec) return tl::make_unexpected(EngineError::io(ec, "writing " + file_.string()));
  const std::filesystem::path dir = file_.parent_path();
  // A bare file name has an empty parent path, which cannot be opened, so the current directory
  // stands in.
  if (auto r = sync_directory(dir.empty() ? std::filesystem::path(".") : dir); !r) return r;
  reserved_ = next;
  return {};
}

}  // namespace wem
