#include "wem/producer/serving.hpp"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "wem/runtime/http_server.hpp"
#include "wem/runtime/runtime.hpp"

namespace wem::producer {
namespace {

// One worker serves every connection of a source: the answers are copies of
// kept bytes, and the training process should not lose cores to its source.
constexpr std::size_t serving_workers = 1;

// The server's own grace period is longer than the stop limit, so that it is
// the stop limit that decides when a busy server is cancelled.
constexpr std::chrono::milliseconds server_grace = std::chrono::seconds(30);

}  // namespace

struct Serving::Impl {
  // Whether the server has ended; written on the worker thread, read by the
  // owner and by `finished` from anywhere.
  struct Completion {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
  };

  std::unique_ptr<runtime::Runtime> runtime;
  std::unique_ptr<runtime::HttpServer> server;
  std::shared_ptr<Completion> completion = std::make_shared<Completion>();
  SocketAddress address;
  SocketAddress listen;
  bool stopped = false;

  // Stops the runtime and waits at most `runtime_stop_limit` for its threads;
  // a runtime still busy then is finished and freed by a detached thread.
  void shut_down_runtime() {
    if (!runtime) return;
    runtime->stop();
    std::shared_ptr<runtime::Runtime> owned(std::move(runtime));
    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    try {
      std::thread([owned = std::move(owned), joined]() mutable {
        owned->join();
        owned.reset();
        joined->set_value();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to wait with: the runtime went with the discarded closure,
      // whose destruction joined it here, without the limit.
      return;
    }
    done.wait_for(runtime_stop_limit);
  }
};

Serving::Serving(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Serving::Serving(Serving&& other) noexcept = default;

Serving& Serving::operator=(Serving&& other) noexcept {
  if (this != &other) {
    if (impl_ && !impl_->stopped) (void)stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Serving::~Serving() {
  if (impl_ && !impl_->stopped) (void)stop();
}

tl::expected<Serving, std::string> Serving::start(std::shared_ptr<SnapshotProducer> producer,
                                                  const SocketAddress& listen) {
  auto impl = std::make_unique<Impl>();
  impl->listen = listen;
  try {
    runtime::RuntimeOptions options;
    options.worker_threads = serving_workers;
    options.worker_thread_name = std::string(serving_thread_name);
    options.blocking.thread_name = std::string(serving_thread_name);
    impl->runtime = std::make_unique<runtime::Runtime>(std::move(options));
  } catch (const std::system_error& error) {
    return tl::make_unexpected(error.code().message());
  }

  // Bound before any thread exists, so a failed bind leaves nothing behind.
  runtime::HttpServerLimits limits;
  limits.shutdown_grace = server_grace;
  auto server = runtime::HttpServer::bind(impl->runtime->context(), listen,
                                          SnapshotProducer::router(std::move(producer)), limits);
  if (!server) return tl::make_unexpected(server.error().message());
  impl->server = std::move(*server);
  impl->address = impl->server->local_socket_address();

  try {
    impl->runtime->start();
  } catch (const std::system_error& error) {
    impl->server.reset();
    impl->runtime.reset();
    return tl::make_unexpected(error.code().message());
  }
  // Returns only once the worker runs (it names itself before it takes
  // work), so that callers see the server's thread under its name at once.
  std::promise<void> running;
  auto is_running = running.get_future();
  boost::asio::post(impl->runtime->context(), [&running] { running.set_value(); });
  is_running.wait();
  impl->server->start([completion = impl->completion] {
    std::lock_guard lock(completion->mutex);
    completion->finished = true;
    completion->changed.notify_all();
  });
  return Serving(std::move(impl));
}

tl::expected<void, std::string> Serving::stop() {
  if (!impl_ || impl_->stopped) return {};
  impl_->stopped = true;
  tl::expected<void, std::string> result;
  if (impl_->server) {
    impl_->server->shutdown();
    Impl::Completion& completion = *impl_->completion;
    std::unique_lock lock(completion.mutex);
    const bool in_time =
        completion.changed.wait_for(lock, graceful_stop_limit, [&] { return completion.finished; });
    lock.unlock();
    if (!in_time) {
      // Cancelled: every connection is closed now, requests in flight too.
      impl_->server->abort();
      lock.lock();
      completion.changed.wait(lock, [&] { return completion.finished; });
      lock.unlock();
      result = tl::make_unexpected(std::string(shutdown_exceeded_text));
    }
    // Released while the runtime still exists: the server posts its last
    // clean-up to the runtime's context.
    impl_->server.reset();
  }
  impl_->shut_down_runtime();
  return result;
}

void Serving::forget() noexcept {
  // The runtime's threads do not exist in a forked child: neither stopping
  // nor destroying it could complete there.
  (void)impl_.release();
}

bool Serving::finished() const {
  if (!impl_) return true;
  std::lock_guard lock(impl_->completion->mutex);
  return impl_->completion->finished;
}

const SocketAddress& Serving::address() const { return impl_->address; }
const SocketAddress& Serving::listen() const { return impl_->listen; }

std::string Serving::endpoint_url() const { return "http://" + impl_->address.to_string(); }

}  // namespace wem::producer
