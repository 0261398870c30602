#include "wem/runtime/runtime.hpp"

#include <algorithm>
#include <cstring>

#if defined(__APPLE__) || defined(__linux__)
#include <pthread.h>
#endif

namespace wem::runtime {

void set_current_thread_name(const std::string& name) {
  std::string truncated = name.substr(0, max_thread_name_bytes);
#if defined(__APPLE__)
  pthread_setname_np(truncated.c_str());
#elif defined(__linux__)
  pthread_setname_np(pthread_self(), truncated.c_str());
#else
  (void)truncated;
#endif
}

// A thread waiting for work. It lives on its thread's stack and is listed in
// State::idle while it waits; submit() hands it a task directly.
struct BlockingPool::IdleThread {
  std::condition_variable wake;
  std::unique_ptr<BlockingTask> task;
};

struct BlockingPool::State {
  Options options;
  std::mutex mutex;
  std::condition_variable all_exited;
  // Tasks no thread has taken yet: only while every thread is busy and the
  // pool is at its bound.
  std::deque<std::unique_ptr<BlockingTask>> queue;
  // Waiting threads, the most recently idle last.
  std::vector<IdleThread*> idle;
  std::size_t threads = 0;
  bool closed = false;
};

BlockingPool::BlockingPool(boost::asio::execution_context& owner)
    : BlockingPool(owner, Options{}) {}

BlockingPool::BlockingPool(boost::asio::execution_context& owner, Options options)
    : boost::asio::execution_context::service(owner), state_(std::make_shared<State>()) {
  options.max_threads = std::max<std::size_t>(options.max_threads, 1);
  state_->options = std::move(options);
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::unique_ptr<BlockingTask> task) {
  std::unique_lock lock(state_->mutex);
  if (state_->closed) {
    lock.unlock();
    task->abandon();
    return false;
  }
  // The most recently idle thread takes the task: under a light steady load
  // the same few threads do all the work and the others reach keep_alive.
  // Notified under the lock, so the thread cannot time out and exit first.
  if (!state_->idle.empty()) {
    IdleThread* thread = state_->idle.back();
    state_->idle.pop_back();
    thread->task = std::move(task);
    thread->wake.notify_one();
    return true;
  }
  state_->queue.push_back(std::move(task));
  if (state_->threads >= state_->options.max_threads) return true;
  ++state_->threads;
  try {
    std::thread(thread_main, state_).detach();
  } catch (const std::system_error&) {
    // The system refused another thread; the queued task waits for a
    // running one instead.
    --state_->threads;
    if (state_->threads == 0) {
      auto orphan = std::move(state_->queue.back());
      state_->queue.pop_back();
      lock.unlock();
      orphan->abandon();
      return false;
    }
  }
  return true;
}

// The next task for the calling pool thread: a queued one, else one handed
// over while it waits idle. Null once the pool is closed or the thread has
// waited keep_alive for nothing.
std::unique_ptr<BlockingTask> BlockingPool::next_task(State& state,
                                                      std::unique_lock<std::mutex>& lock) {
  if (!state.queue.empty()) {
    auto task = std::move(state.queue.front());
    state.queue.pop_front();
    return task;
  }
  if (state.closed) return nullptr;
  IdleThread self;
  state.idle.push_back(&self);
  self.wake.wait_for(lock, state.options.keep_alive, [&] { return self.task || state.closed; });
  if (!self.task) std::erase(state.idle, &self);
  return std::move(self.task);
}

void BlockingPool::thread_main(std::shared_ptr<State> state) {
  set_current_thread_name(state->options.thread_name);
  std::unique_lock lock(state->mutex);
  while (auto task = next_task(*state, lock)) {
    lock.unlock();
    task->run();
    task.reset();
    lock.lock();
  }
  --state->threads;
  if (state->threads == 0) state->all_exited.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<std::unique_ptr<BlockingTask>> abandoned;
  {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    abandoned.swap(state_->queue);
    for (IdleThread* thread : state_->idle) thread->wake.notify_one();
  }
  for (auto& task : abandoned) task->abandon();
  abandoned.clear();
  std::unique_lock lock(state_->mutex);
  state_->all_exited.wait(lock, [&] { return state_->threads == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

namespace {
std::size_t effective_workers(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}
}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      worker_count_(effective_workers(options_.worker_threads)),
      context_(static_cast<int>(worker_count_)),
      pool_(&boost::asio::make_service<BlockingPool>(context_, options_.blocking)) {}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::start() {
  std::lock_guard lock(join_mutex_);
  if (!workers_.empty()) return;
  {
    std::lock_guard work_lock(work_mutex_);
    work_.emplace(context_.get_executor());
  }
  workers_.reserve(worker_count_);
  for (std::size_t i = 0; i < worker_count_; ++i) {
    workers_.emplace_back([this] {
      set_current_thread_name(options_.worker_thread_name);
      context_.run();
    });
  }
}

void Runtime::stop() {
  {
    std::lock_guard work_lock(work_mutex_);
    work_.reset();
  }
  context_.stop();
}

void Runtime::join() {
  std::lock_guard lock(join_mutex_);
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  pool_->shutdown();
}

}  // namespace wem::runtime
