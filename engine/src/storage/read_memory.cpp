#include "storage/read_memory.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <vector>

namespace wem {

// The budget's state, shared by the ReadMemory, its shares and the waits'
// cancellation handlers.
struct ReadMemory::State {
  struct Waiter {
    std::uint64_t ticket;
    std::uint64_t bytes;
    std::unique_ptr<Grant> grant;
  };
  State(std::uint64_t capacity, SmallReads small, std::uint64_t hand_back_at)
      : capacity(capacity), small(small), hand_back_at(hand_back_at) {}

  bool is_small(std::uint64_t bytes) const { return bytes <= small.share; }

  // What a read of `bytes` may hold alone.
  std::uint64_t cut(std::uint64_t bytes) const {
    return std::min(bytes, is_small(bytes) ? capacity : capacity - reserved_for_small());
  }
  std::uint64_t reserved_for_small() const { return capacity > 2 * small.room ? small.room : 0; }
  // Whether `more` bytes fit beside those held, for a share that is then
  // `total` bytes.
  bool fits_locked(std::uint64_t more, std::uint64_t total) const {
    const std::uint64_t room = is_small(total) ? capacity : capacity - reserved_for_small();
    return held + more <= room;
  }
  bool fits_locked(std::uint64_t bytes) const { return fits_locked(bytes, bytes); }
  // Whether a newcomer of `bytes` may take its share now: small ones when
  // they fit, others when nobody is in line before them either.
  bool may_take_locked(std::uint64_t bytes) const {
    if (!fits_locked(bytes)) return false;
    return is_small(bytes) || std::none_of(line.begin(), line.end(),
                                           [this](const Waiter& w) { return !is_small(w.bytes); });
  }

  // Grants the waiters that may go now, in line order: every small one that
  // fits, and large ones from the front of the large line while they fit.
  std::vector<Handed> serve_locked() {
    std::vector<Handed> handed;
    bool large_blocked = false;
    for (auto it = line.begin(); it != line.end();) {
      const bool small = is_small(it->bytes);
      if ((small || !large_blocked) && fits_locked(it->bytes)) {
        held += it->bytes;
        handed.push_back(Handed{std::move(it->grant), it->bytes});
        it = line.erase(it);
        continue;
      }
      if (!small) large_blocked = true;
      ++it;
    }
    return handed;
  }

  std::unique_ptr<Grant> leave_locked(std::uint64_t ticket) {
    auto it = std::find_if(line.begin(), line.end(),
                           [ticket](const Waiter& w) { return w.ticket == ticket; });
    if (it == line.end()) return nullptr;
    auto grant = std::move(it->grant);
    line.erase(it);
    return grant;
  }

  const std::uint64_t capacity;
  const SmallReads small;
  const std::uint64_t hand_back_at;  // HandBack::bytes
  mutable std::mutex mutex;
  std::uint64_t held = 0;         // guarded by mutex
  std::uint64_t next_ticket = 0;  // guarded by mutex
  std::deque<Waiter> line;        // in arrival order; guarded by mutex
  // What the ended shares used since the last hand-back; guarded by mutex.
  std::uint64_t used_since_hand_back = 0;
  // The hand-back thread was woken and has not run yet; guarded by mutex.
  bool hand_back_asked = false;
  bool stopping = false;  // guarded by mutex
  // Wakes the hand-back thread: when it is due, or to stop.
  std::condition_variable hand_back_due;
};

ReadMemory::ReadMemory(std::uint64_t capacity) : ReadMemory(capacity, SmallReads{}) {}

ReadMemory::ReadMemory(std::uint64_t capacity, SmallReads small)
    : ReadMemory(capacity, small, HandBack{}) {}

ReadMemory::ReadMemory(std::uint64_t capacity, SmallReads small, HandBack hand_back)
    : state_(std::make_shared<State>(capacity, small, hand_back.bytes)),
      hand_back_(std::move(hand_back)),
      hand_back_thread_([this] { hand_back_loop(*state_, hand_back_); }) {}

ReadMemory::~ReadMemory() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->hand_back_due.notify_one();
  hand_back_thread_.join();
}

void ReadMemory::hand_back_loop(State& state, const HandBack& hand_back) {
  using Clock = std::chrono::steady_clock;
  // The first hand-back may come at once.
  Clock::time_point next = Clock::now();
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.hand_back_due.wait(lock, [&] { return state.stopping || state.hand_back_asked; });
    // Spaced out: a load that frees much keeps this thread, not its reads,
    // busy about once an interval.
    state.hand_back_due.wait_until(lock, next, [&] { return state.stopping; });
    if (state.stopping) return;
    state.hand_back_asked = false;
    state.used_since_hand_back = 0;
    next = Clock::now() + hand_back.interval;
    lock.unlock();
    hand_back.run();
    lock.lock();
  }
}

std::uint64_t ReadMemory::capacity() const { return state_->capacity; }

std::uint64_t ReadMemory::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

std::size_t ReadMemory::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->line.size();
}

std::uint64_t ReadMemory::used_since_hand_back() const {
  std::lock_guard lock(state_->mutex);
  return state_->used_since_hand_back;
}

ReadMemory::Share& ReadMemory::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    give_back();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
    largest_ = other.largest_;
    used_ = other.used_;
  }
  return *this;
}

void ReadMemory::Share::shrink(std::uint64_t bytes) {
  if (!state_) return;
  used_ = std::max(used_, std::min(bytes, bytes_));
  if (bytes >= bytes_) return;
  const std::uint64_t freed = bytes_ - bytes;
  bytes_ = bytes;
  release(state_, freed);
}

bool ReadMemory::Share::try_grow(std::uint64_t bytes) {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  bytes = state_->cut(bytes);
  if (bytes <= bytes_) return true;
  if (!state_->fits_locked(bytes - bytes_, bytes)) return false;
  state_->held += bytes - bytes_;
  bytes_ = bytes;
  largest_ = std::max(largest_, bytes);
  return true;
}

void ReadMemory::Share::give_back() {
  if (!state_) return;
  const std::uint64_t bytes = std::exchange(bytes_, 0);
  // A share outlives what it covers, so the read's memory is free by now. A
  // read that never said what it used may have used all it held.
  release(std::move(state_), bytes, used_ > 0 ? used_ : largest_);
}

std::optional<ReadMemory::Share> ReadMemory::try_reserve(std::uint64_t bytes) {
  std::lock_guard lock(state_->mutex);
  bytes = state_->cut(bytes);
  if (!state_->may_take_locked(bytes)) return std::nullopt;
  state_->held += bytes;
  return Share(state_, bytes);
}

namespace {

// Where a blocking waiter receives its share; shared with its grant, which
// may arrive after the waiter gave up.
struct BlockingSlot {
  std::mutex mutex;
  std::condition_variable granted;
  std::optional<ReadMemory::Share> share;  // guarded by mutex
};

}  // namespace

class ReadMemory::BlockingGrant final : public Grant {
 public:
  explicit BlockingGrant(std::shared_ptr<BlockingSlot> slot) : slot_(std::move(slot)) {}
  void give(Share share) override {
    std::lock_guard lock(slot_->mutex);
    slot_->share.emplace(std::move(share));
    slot_->granted.notify_one();
  }

 private:
  std::shared_ptr<BlockingSlot> slot_;
};

EngineResult<ReadMemory::Share> ReadMemory::reserve(std::uint64_t bytes, const WaitCheck& check) {
  auto slot = std::make_shared<BlockingSlot>();
  const std::uint64_t ticket = queue(state_, bytes, std::make_unique<BlockingGrant>(slot));
  std::unique_lock lock(slot->mutex);
  auto waited = wait_checked(
      slot->granted, lock, [&] { return slot->share.has_value(); }, check);
  if (waited) return std::move(*slot->share);
  lock.unlock();
  if (!leave(state_, ticket)) {
    // Granted as it gave up: the share is on its way; it goes back at once.
    lock.lock();
    slot->granted.wait(lock, [&] { return slot->share.has_value(); });
  }
  return error_of(waited);
}

void ReadMemory::release(std::shared_ptr<State> state, std::uint64_t bytes, std::uint64_t used) {
  std::vector<Handed> handed;
  bool wake = false;
  {
    std::lock_guard lock(state->mutex);
    state->held -= bytes;
    handed = state->serve_locked();
    state->used_since_hand_back += used;
    // Once the ended reads used enough, or the last one ended; and then not
    // again by every read until it ran.
    wake = !state->hand_back_asked && state->used_since_hand_back > 0 &&
           (state->used_since_hand_back >= state->hand_back_at || state->held == 0);
    state->hand_back_asked = state->hand_back_asked || wake;
  }
  if (wake) state->hand_back_due.notify_one();
  give_all(state, std::move(handed));
}

std::uint64_t ReadMemory::queue(const std::shared_ptr<State>& state, std::uint64_t bytes,
                                std::unique_ptr<Grant> grant) {
  std::vector<Handed> handed;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(state->mutex);
    ticket = state->next_ticket++;
    state->line.push_back(State::Waiter{ticket, state->cut(bytes), std::move(grant)});
    handed = state->serve_locked();
  }
  give_all(state, std::move(handed));
  return ticket;
}

std::unique_ptr<ReadMemory::Grant> ReadMemory::leave(const std::shared_ptr<State>& state,
                                                     std::uint64_t ticket) {
  std::unique_ptr<Grant> grant;
  std::vector<Handed> handed;
  {
    std::lock_guard lock(state->mutex);
    grant = state->leave_locked(ticket);
    // Those behind it may go now.
    if (grant) handed = state->serve_locked();
  }
  give_all(state, std::move(handed));
  return grant;
}

void ReadMemory::give_all(const std::shared_ptr<State>& state, std::vector<Handed> handed) {
  for (auto& h : handed) h.grant->give(Share(state, h.bytes));
}

void ReadMemory::queue_async(std::uint64_t bytes, std::unique_ptr<Grant> grant,
                             boost::asio::cancellation_slot slot) {
  const std::uint64_t ticket = queue(state_, bytes, std::move(grant));
  if (!slot.is_connected()) return;
  // The slot outlives this wait (it belongs to the awaiting coroutine), so
  // the handler holds the state weakly and looks its waiter up by ticket:
  // after a grant it simply finds nothing.
  slot.assign([weak = std::weak_ptr<State>(state_), ticket](boost::asio::cancellation_type type) {
    if (type == boost::asio::cancellation_type::none) return;
    auto state = weak.lock();
    if (!state) return;
    // Still in line: it leaves holding nothing.
    if (auto grant = leave(state, ticket)) grant->give(Share());
  });
}

EngineResult<void> reserve_read_memory(ReadMemory& memory, std::uint64_t bytes,
                                       const TableReadControl& control) {
  detail::ReadAdmission& admission = control.admission();
  {
    std::lock_guard lock(admission.mutex);
    admission.wanted = 0;
    if (admission.share && admission.share.bytes() >= bytes) return {};
    const bool within_limit = bytes <= admission.limit;
    if (within_limit && admission.share && admission.share.try_grow(bytes)) return {};
    if (within_limit && !admission.share) {
      if (auto now = memory.try_reserve(bytes)) {
        admission.share = std::move(*now);
        return {};
      }
    }
    // Nothing is held while waiting: a read that holds memory and waits for
    // more could wait for one that waits for it.
    admission.share = ReadMemory::Share();
    if (!admission.may_wait || !within_limit) {
      admission.wanted = bytes;
      return invalid_input(std::string(read_memory_busy_text));
    }
  }
  auto share = memory.reserve(bytes, [&control] { return control.check(); });
  if (!share) return error_of(share);
  grant_read_memory(control, std::move(*share));
  return {};
}

bool bounded_to_small(const TableReadControl& control) {
  const detail::ReadAdmission& admission = control.admission();
  std::lock_guard lock(admission.mutex);
  return admission.limit <= small_read_bytes;
}

void grant_read_memory(const TableReadControl& control, ReadMemory::Share share) {
  detail::ReadAdmission& admission = control.admission();
  std::lock_guard lock(admission.mutex);
  admission.share = std::move(share);
  admission.wanted = 0;
}

}  // namespace wem
