// The process's asynchronous runtime: a fixed set of worker threads, each
// running an io_context of its own, plus a growing pool of threads for work
// that blocks (SQLite, file system) so that it never stalls the workers.
//
// One context per worker rather than one that all of them run: workers that
// share a context contend on its scheduler's lock and wake one another for
// every handler. A context that one thread runs (concurrency hint 1) hands
// its own handlers on without either, and what runs on its executor is
// serialised without a strand. Work still reaches every worker: executor()
// hands the workers out in turn, and next_worker() lets a task set started
// on a worker spread its tasks over all of them.
//
// Thread-safety: every member function of Runtime and BlockingPool may be
// called from any thread. Errors are values; nothing here throws except
// std::bad_alloc and std::system_error from thread creation at start().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wem::runtime {

// More threads than this only add scheduler pressure and memory; callers
// beyond it wait in the queue.
inline constexpr std::size_t max_blocking_threads = 512;
// An idle blocking thread lingers this long before exiting, so bursts reuse
// threads instead of creating one per task.
inline constexpr std::chrono::milliseconds blocking_keep_alive{10'000};
// Linux truncates thread names beyond 15 bytes; keep them within it
// everywhere so that tools show the same name on every platform.
inline constexpr std::size_t max_thread_name_bytes = 15;

// Names the calling thread (best effort; silently truncated to
// max_thread_name_bytes).
void set_current_thread_name(const std::string& name);

// A move-only, type-erased unit of work for the blocking pool. When it is
// destroyed without having been run (the pool shut down before reaching it),
// it is told so through `abandon()`, which lets the submitter report the
// failure instead of waiting forever.
class BlockingTask {
 public:
  virtual ~BlockingTask() = default;
  virtual void run() noexcept = 0;
  virtual void abandon() noexcept = 0;
};

// Threads for blocking work, created when every existing one is busy, up to
// `max_threads`; beyond that tasks queue in FIFO order. A new task goes to
// the most recently idle thread, so that under a light load the others stay
// idle and exit after `keep_alive`.
//
// Also an Asio service: Runtime attaches the pool to each of its worker
// contexts, one handle per context on the same threads and queue, so that
// `blocking(f)` finds it from the awaiting coroutine's executor on whichever
// worker that runs.
class BlockingPool : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline boost::asio::execution_context::id id;

  struct Options {
    std::size_t max_threads = max_blocking_threads;
    std::chrono::milliseconds keep_alive = blocking_keep_alive;
    std::string thread_name = "wem-blocking";
  };

  explicit BlockingPool(boost::asio::execution_context& owner);
  BlockingPool(boost::asio::execution_context& owner, Options options);
  // Another handle on `pool`'s threads and queue, for the context `owner`.
  BlockingPool(boost::asio::execution_context& owner, const BlockingPool& pool);
  ~BlockingPool() override;

  // Queues the task. Returns false, after calling task->abandon(), when the
  // pool is shut down.
  bool submit(std::unique_ptr<BlockingTask> task);

  // Refuses new tasks, abandons queued ones, and waits until every running
  // task has returned and every thread has exited: for every handle on the
  // pool. Idempotent. Must not be called from a pool thread. Also run when
  // the owning context is destroyed.
  void shutdown() override;

  std::size_t thread_count() const;

 private:
  struct State;
  struct IdleThread;
  static std::unique_ptr<BlockingTask> next_task(State& state, std::unique_lock<std::mutex>& lock);
  static void thread_main(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct RuntimeOptions {
  // 0 means one per logical processor (at least one).
  std::size_t worker_threads = 0;
  std::string worker_thread_name = "wem-worker";
  BlockingPool::Options blocking;
};

namespace detail {
struct WorkerRing;
}

// When `executor` is a Runtime worker's own executor (not a strand on it),
// the executor of the next worker in turn; otherwise `executor` itself. What
// is started through it spreads over every worker.
boost::asio::any_io_executor next_worker(const boost::asio::any_io_executor& executor);

// Owns the worker contexts, their threads and the blocking pool.
// Lifecycle: start() launches the threads; stop() makes run() return on every
// worker (pending handlers are not run); join() waits for the workers and then
// shuts the blocking pool down. The destructor does stop() and join(), then
// destroys every context's pending handlers before it destroys any context,
// since a handler of one may own an I/O object of another.
// join() must not be called from a worker thread.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void start();
  void stop();
  void join();

  // The first worker's context: what is started on it runs on that worker.
  boost::asio::io_context& context();
  // A worker's executor: each call the next worker in turn.
  boost::asio::any_io_executor executor();
  // Worker `index`'s context; index < worker_count().
  boost::asio::io_context& worker_context(std::size_t index);
  BlockingPool& blocking_pool() { return *pool_; }
  std::size_t worker_count() const { return worker_count_; }

 private:
  class WorkerContext;
  RuntimeOptions options_;
  std::size_t worker_count_;
  std::vector<std::unique_ptr<WorkerContext>> contexts_;
  std::shared_ptr<detail::WorkerRing> ring_;
  BlockingPool* pool_;  // the first context's handle; owned by that context as a service
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::mutex work_mutex_;  // guards work_; never held while joining
  std::mutex join_mutex_;
};

}  // namespace wem::runtime
