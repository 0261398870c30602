// The highest snapshot id the store may have given, kept in a small file
// beside snapshots.db, where a damaged page of the database cannot take it
// away: SQLite remembers the highest id of a table in a table of its own,
// and with that table (or the newest rows) lost a recovered store would give
// old ids again, so that a link, a pinned diff or a workspace naming an old
// snapshot would show another.
//
// Ids are reserved in blocks: the file is rewritten (a new file, synced and
// renamed over the old) once per `id_reservation_block` ids, not per
// snapshot, and before the commit that gives the first id past the last
// reservation.
//
// Thread-safety: none; the store calls it with its writer's mutex held.
#pragma once

#include <cstdint>
#include <filesystem>

#include "wem/engine/error.hpp"

namespace wem {

// Ids reserved by one write of the file.
inline constexpr std::int64_t id_reservation_block = 65536;

class IdReservation {
 public:
  // The file that keeps the reservation of the store at `database`:
  // snapshots.db's is snapshots.ids.
  static std::filesystem::path file_of(const std::filesystem::path& database);
  // Reads the reservation of the store at `database`: 0 when there is no
  // file yet. A file that holds no number is said on standard error and
  // counts as none: the store's own highest id still holds.
  static IdReservation read(const std::filesystem::path& database);

  // The highest id reserved.
  std::int64_t reserved() const { return reserved_; }
  // Makes sure `id` is reserved, writing a new reservation past it when it
  // is not. Fails with the file system's error; nothing is reserved then.
  EngineResult<void> cover(std::int64_t id);

 private:
  IdReservation(std::filesystem::path file, std::int64_t reserved)
      : file_(std::move(file)), reserved_(reserved) {}
  std::filesystem::path file_;
  std::int64_t reserved_;
};

}  // namespace wem
