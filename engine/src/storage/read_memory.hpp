// The memory that the running table and view reads share. Each read holds a
// share as large as what it may keep (its loaded snapshots and its work)
// until it ends; a read that finds too little room waits, in arrival order,
// until earlier reads give theirs back, so that many clients cannot multiply
// the memory of one read. A read may give up waiting (its check fails: it
// was cancelled or its deadline passed), and then nothing is held.
//
// Memory freed by a large read stays with the allocator, which keeps it for
// the thread that freed it; when a large share is given back, the allocator
// is asked to hand its free pages back to the system.
//
// Thread-safety: any thread may reserve and give back; a share may end on
// another thread than the one that took it. The `ReadMemory` outlives every
// share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "storage/checked_wait.hpp"
#include "wem/engine/error.hpp"

namespace wem {

namespace tables {
// What the running table and view reads share, together; each read's share
// is sized by the table frame (tables/table_frame.hpp).
inline constexpr std::uint64_t read_memory_bytes = 896 * 1024 * 1024;
}  // namespace tables

// A share at least this large asks the allocator to return its free memory
// when it is given back: the reads that load a few states or more.
inline constexpr std::uint64_t trim_share_bytes = 16 * 1024 * 1024;

// Hands the allocator's free pages back to the system, where the allocator
// can (glibc); elsewhere it does nothing.
void return_free_memory();

class ReadMemory {
 public:
  explicit ReadMemory(std::uint64_t capacity) : capacity_(capacity) {}
  ReadMemory(const ReadMemory&) = delete;
  ReadMemory& operator=(const ReadMemory&) = delete;

  // Bytes held by one read; given back when it ends.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept : memory_(other.memory_), bytes_(other.bytes_) {
      other.memory_ = nullptr;
    }
    Share& operator=(Share&& other) noexcept;
    ~Share() { give_back(); }

    std::uint64_t bytes() const { return bytes_; }
    // Keeps only `bytes` when that is less than held, once the read knows it
    // needs no more; the rest goes to the waiting reads.
    void shrink(std::uint64_t bytes);

   private:
    friend class ReadMemory;
    Share(ReadMemory& memory, std::uint64_t bytes) : memory_(&memory), bytes_(bytes) {}
    void give_back();
    ReadMemory* memory_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // A share of `bytes`, cut to the capacity so that a read always fits when
  // it runs alone. Waits while the reads that arrived earlier wait or while
  // it does not fit beside the shares held; `check` runs while waiting and
  // its failure ends the wait with its error.
  EngineResult<Share> reserve(std::uint64_t bytes, const WaitCheck& check);

  std::uint64_t capacity() const { return capacity_; }
  // Bytes held by shares now.
  std::uint64_t held() const;

 private:
  void release(std::uint64_t bytes);

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t held_ = 0;               // guarded by mutex_
  std::uint64_t next_ticket_ = 0;        // guarded by mutex_
  std::deque<std::uint64_t> waiting_{};  // tickets in arrival order; guarded by mutex_
};

}  // namespace wem
