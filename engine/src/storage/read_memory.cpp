#include "storage/read_memory.hpp"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace wem {

void return_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

ReadMemory::Share& ReadMemory::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    give_back();
    memory_ = other.memory_;
    bytes_ = other.bytes_;
    other.memory_ = nullptr;
  }
  return *this;
}

void ReadMemory::Share::shrink(std::uint64_t bytes) {
  if (!memory_ || bytes >= bytes_) return;
  memory_->release(bytes_ - bytes);
  bytes_ = bytes;
}

void ReadMemory::Share::give_back() {
  if (!memory_) return;
  memory_->release(bytes_);
  memory_ = nullptr;
  // A share outlives what it covers, so the read's memory is free by now.
  if (bytes_ >= trim_share_bytes) return_free_memory();
}

EngineResult<ReadMemory::Share> ReadMemory::reserve(std::uint64_t bytes, const WaitCheck& check) {
  bytes = std::min(bytes, capacity_);
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const auto turn = [&] { return waiting_.front() == ticket && held_ + bytes <= capacity_; };
  auto waited = wait_checked(changed_, lock, turn, check);
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  // The next in line may now fit, or be first.
  changed_.notify_all();
  if (!waited) return error_of(waited);
  held_ += bytes;
  return Share(*this, bytes);
}

std::uint64_t ReadMemory::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void ReadMemory::release(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  held_ -= bytes;
  changed_.notify_all();
}

}  // namespace wem
