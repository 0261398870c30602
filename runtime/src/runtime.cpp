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

struct BlockingPool::State {
  Options options;
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_exited;
  std::deque<std::unique_ptr<BlockingTask>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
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
  state_->queue.push_back(std::move(task));
  // Idle threads each take one queued task; only tasks beyond them need a
  // new thread.
  if (state_->queue.size() > state_->idle && state_->threads < state_->options.max_threads) {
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
  } else {
    state_->work_ready.notify_one();
  }
  return true;
}

void BlockingPool::thread_main(std::shared_ptr<State> state) {
  set_current_thread_name(state->options.thread_name);
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty() && !state->closed) {
      ++state->idle;
      bool woke = state->work_ready.wait_for(
          lock, state->options.keep_alive, [&] { return !state->queue.empty() || state->closed; });
      --state->idle;
      if (!woke) break;
    }
    if (state->closed || state->queue.empty()) break;
    auto task = std::move(state->queue.front());
    state->queue.pop_front();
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
    state_->work_ready.notify_all();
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
