#include "wem/server/daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <cstdlib>  // defines __GLIBC__ on glibc, for the allocator setting below
#include <exception>
#include <future>
#include <iostream>
#include <optional>
#include <variant>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "wem/engine/engine.hpp"
#include "wem/runtime/http_server.hpp"
#include "wem/runtime/runtime.hpp"
#include "wem/runtime/sync.hpp"
#include "wem/runtime/task_set.hpp"
#include "wem/server/access_policy.hpp"
#include "wem/server/options.hpp"
#include "wem/server/router.hpp"
#include "wem/server/ui_connections.hpp"

namespace wem::server {
namespace {

// Blocks this large and larger get a mapping of their own, which goes back to
// the system when they are freed. By default glibc raises this threshold to
// the largest block freed so far, and then an answer of many megabytes stays
// resident after its connection has ended.
constexpr int own_mapping_bytes = 1024 * 1024;
// Free memory this large at the top of a thread's heap goes back to the
// system when a block is freed. Under glibc's default (128 KiB) every series
// query handed back the megabytes its smaller blocks had taken, and the next
// one faulted them in again page by page: some 500 faults and a quarter of
// each query's time in the kernel. A thread's heap now keeps less than this
// at its top; what lies below goes back when freed, or by the hand-back
// after large reads, as before.
constexpr int kept_heap_top_bytes = 4 * 1024 * 1024;

void tune_the_allocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, own_mapping_bytes);
  mallopt(M_TRIM_THRESHOLD, kept_heap_top_bytes);
#endif
}

// Runs the registry's shutdown (see ui_connections.hpp) on a strand of its
// own, then `then`.
template <class Then>
void close_ui_connections(runtime::Runtime& runtime, const UiConnections& connections, Then then) {
  boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), connections.shutdown(),
                        [then = std::move(then)](std::exception_ptr) mutable { then(); });
}

tl::expected<void, DaemonError> serve(runtime::Runtime& runtime, const Options& options) {
  // The access settings are checked before anything is opened or created.
  auto policy = AccessPolicy::from_env();
  if (!policy) return tl::make_unexpected(std::move(policy.error()));
  if (auto allowed = policy->validate_listener(options.listen); !allowed)
    return tl::make_unexpected(std::move(allowed.error()));
  auto engine = Engine::open(options.data_dir);
  if (!engine)
    return tl::make_unexpected(
        to_daemon_error(engine.error()).with_context("open experiment engine"));
  std::shared_ptr<Engine> shared_engine = std::move(*engine);
  const UiConnections connections(runtime.executor());
  auto router = application(shared_engine, options.ui_dir, std::move(*policy), connections);
  if (!router) return tl::make_unexpected(std::move(router.error()));

  runtime::HttpServerLimits limits;
  // Many clients reach the daemon: the buffers of those gone go back.
  limits.hand_back_after_close = true;
  auto server =
      runtime::HttpServer::bind(runtime, options.listen.ip, options.listen.port, *router, limits);
  if (!server) {
    return tl::make_unexpected(DaemonError{"bind experiment server", {server.error().message()}});
  }

  // The scrape coordinator runs until told to stop, after serving has
  // drained (or at once when the shutdown signal comes).
  auto [stop_scraper, scraper_stop] = runtime::make_watch(false);
  std::promise<std::exception_ptr> coordinator_ended;
  auto coordinator_future = coordinator_ended.get_future();
  auto coordinator = Engine::run_scraper(
      shared_engine, static_cast<std::size_t>(options.scrape_concurrency), std::move(scraper_stop));
  boost::asio::co_spawn(
      runtime.executor(), std::move(coordinator),
      [&coordinator_ended](std::exception_ptr failure) { coordinator_ended.set_value(failure); });

  // Signals are caught before the listening line is printed, so that a supervisor that signals
  // as soon as it reads the line gets a clean shutdown; one that arrives before the wait below
  // is kept by the signal set until then.
  boost::asio::signal_set signals(runtime.context());
  boost::system::error_code error;
  if (signals.add(SIGINT, error); !error) signals.add(SIGTERM, error);

  std::cout << "wemd listening on http://" << (*server)->local_address() << "\n" << std::flush;

  std::promise<void> finished;
  auto finished_future = finished.get_future();
  (*server)->start([&finished] { finished.set_value(); });

  if (error) {
    std::cerr << "install signal handlers: " << error.message() << "\n";
    (*server)->shutdown();
  } else {
    runtime::HttpServer* serving = server->get();
    auto* stop = &stop_scraper;
    signals.async_wait(
        [serving, stop, &runtime, &connections](boost::system::error_code wait_error, int) {
          if (wait_error) return;
          stop->send(true);
          // Live UI connections first: the server's drain does not wait for them.
          close_ui_connections(runtime, connections, [serving] { serving->shutdown(); });
        });
  }
  finished_future.wait();
  signals.cancel(error);
  stop_scraper.send(true);
  std::promise<void> connections_closed;
  close_ui_connections(runtime, connections,
                       [&connections_closed] { connections_closed.set_value(); });
  connections_closed.get_future().wait();
  if (std::exception_ptr failure = coordinator_future.get()) {
    return tl::make_unexpected(
        DaemonError{"join scrape coordinator", {runtime::describe_task_end(failure)}});
  }
  return {};
}

}  // namespace

int run_daemon(const std::vector<std::string>& args) {
  tune_the_allocator();
  std::optional<runtime::Runtime> runtime;
  try {
    runtime.emplace();
    runtime->start();
  } catch (const std::exception& failure) {
    std::cerr << "Failed building the Runtime: " << failure.what() << "\n";
    return exit_failure;
  }

  const auto outcome = Options::parse(args);
  if (auto early = early_exit(outcome)) {
    std::cout << early->out << std::flush;
    std::cerr << early->err << std::flush;
    return early->status;
  }
  const auto& options = std::get<Options>(*outcome);
  if (options.recover_snapshots) {
    runtime->stop();
    runtime->join();
    auto recovered = Engine::recover_snapshot_store(options.data_dir);
    if (!recovered) {
      std::cerr
          << to_daemon_error(recovered.error()).with_context("recover snapshot store").report()
          << std::flush;
      return exit_failure;
    }
    std::cout << *recovered << std::flush;
    return exit_success;
  }

  const auto result = serve(*runtime, options);
  runtime->stop();
  runtime->join();
  if (!result) {
    std::cerr << result.error().report() << std::flush;
    return exit_failure;
  }
  return exit_success;
}

}  // namespace wem::server
