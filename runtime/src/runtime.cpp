#include "wem/runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/require.hpp>
#include <cstring>
#include <utility>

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

BlockingPool::BlockingPool(boost::asio::execution_context& owner, const BlockingPool& pool)
    : boost::asio::execution_context::service(owner), state_(pool.state_) {}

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

// The contexts of one Runtime's workers and whose turn is next, shared by
// the Runtime and by each of its contexts (WorkerLink).
struct detail::WorkerRing {
  std::vector<boost::asio::io_context*> contexts;
  std::atomic<std::size_t> turn{0};

  boost::asio::io_context& next() {
    return *contexts[turn.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
  }
};

// A worker context, run by one thread: Asio then hands the handlers that
// thread posts to itself on without locking or waking anyone.
class Runtime::WorkerContext : public boost::asio::io_context {
 public:
  WorkerContext() : boost::asio::io_context(1) {}
  // Destroys the pending handlers, leaving the services for the destructor.
  using boost::asio::io_context::shutdown;
};

namespace {

// Tells the executors of a Runtime's workers from all others.
class WorkerLink : public boost::asio::execution_context::service {
 public:
  using key_type = WorkerLink;
  static inline boost::asio::execution_context::id id;

  explicit WorkerLink(boost::asio::execution_context& owner)
      : boost::asio::execution_context::service(owner) {}
  WorkerLink(boost::asio::execution_context& owner, std::shared_ptr<detail::WorkerRing> ring)
      : boost::asio::execution_context::service(owner), ring(std::move(ring)) {}

  std::shared_ptr<detail::WorkerRing> ring;

 private:
  void shutdown() override {}
};

using TrackedExecutor =
    decltype(boost::asio::require(std::declval<boost::asio::io_context::executor_type>(),
                                  boost::asio::execution::outstanding_work.tracked));

// The io_context of a plain (not strand-wrapped) io_context executor.
boost::asio::io_context* plain_context(const boost::asio::any_io_executor& executor) {
  if (const auto* plain = executor.target<boost::asio::io_context::executor_type>())
    return &plain->context();
  if (const auto* tracked = executor.target<TrackedExecutor>()) return &tracked->context();
  return nullptr;
}

std::size_t effective_workers(std::size_t requested) {
  if (requested != 0) return requested;
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

}  // namespace

boost::asio::any_io_executor next_worker(const boost::asio::any_io_executor& executor) {
  boost::asio::io_context* context = plain_context(executor);
  if (context == nullptr || !boost::asio::has_service<WorkerLink>(*context)) return executor;
  return boost::asio::use_service<WorkerLink>(*context).ring->next().get_executor();
}

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      worker_count_(effective_workers(options_.worker_threads)),
      ring_(std::make_shared<detail::WorkerRing>()) {
  contexts_.reserve(worker_count_);
  for (std::size_t i = 0; i < worker_count_; ++i) {
    contexts_.push_back(std::make_unique<WorkerContext>());
    ring_->contexts.push_back(contexts_.back().get());
  }
  pool_ = &boost::asio::make_service<BlockingPool>(*contexts_.front(), options_.blocking);
  for (auto& context : contexts_) {
    boost::asio::make_service<WorkerLink>(*context, ring_);
    if (context != contexts_.front()) boost::asio::make_service<BlockingPool>(*context, *pool_);
  }
}

Runtime::~Runtime() {
  stop();
  join();
  for (auto& context : contexts_) context->shutdown();
}

boost::asio::io_context& Runtime::context() { return *contexts_.front(); }

boost::asio::any_io_executor Runtime::executor() { return ring_->next().get_executor(); }

boost::asio::io_context& Runtime::worker_context(std::size_t index) { return *contexts_[index]; }

void Runtime::start() {
  std::lock_guard lock(join_mutex_);
  if (!workers_.empty()) return;
  {
    std::lock_guard work_lock(work_mutex_);
    for (auto& context : contexts_) work_.emplace_back(context->get_executor());
  }
  workers_.reserve(worker_count_);
  for (auto& context : contexts_) {
    workers_.emplace_back([this, worker = context.get()] {
      set_current_thread_name(options_.worker_thread_name);
      worker->run();
    });
  }
}

void Runtime::stop() {
  {
    std::lock_guard work_lock(work_mutex_);
    work_.clear();
  }
  for (auto& context : contexts_) context->stop();
}

void Runtime::join() {
  std::lock_guard lock(join_mutex_);
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  pool_->shutdown();
}

}  // namespace wem::runtime
