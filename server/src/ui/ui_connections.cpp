/*
 * Admits UI connections while permits last, runs one heartbeat task for each, and ends them
 * together at shutdown. Copies of UiConnections share one state, so the permit a caller takes
 * before the handshake and passes to attach afterwards counts against the same limit. One mutex
 * orders attach against shutdown: a task is either in the set being drained or is never spawned.
 */
#include "wem/server/ui_connections.hpp"

#include <mutex>
#include <utility>

#include "wem/runtime/task_set.hpp"

namespace wem::server {

namespace asio = boost::asio;

struct UiConnections::Connections {
  explicit Connections(asio::any_io_executor executor)
      : shutdown_sender(runtime::make_watch(false).first),
        permits(ui_connection_permits),
        executor(executor),
        tasks(std::make_unique<runtime::TaskSet<>>(executor)) {}

  runtime::WatchSender<bool> shutdown_sender;
  runtime::Semaphore permits;
  asio::any_io_executor executor;
  std::mutex mutex;
  // Guarded by `mutex`; a task leaves it when it ends.
  std::unique_ptr<runtime::TaskSet<>> tasks;
};

UiConnections::UiConnections(asio::any_io_executor executor)
    : state_(std::make_shared<Connections>(std::move(executor))) {}

tl::expected<runtime::Semaphore::Permit, runtime::WaitResult> UiConnections::try_permit() const {
  return state_->permits.try_acquire();
}

void UiConnections::attach(UiSocket socket, runtime::Semaphore::Permit permit,
                           std::optional<CookieSession> session) const {
  std::lock_guard lock(state_->mutex);
  // Shutdown has taken the tasks already: this one would escape its drain.
  if (state_->shutdown_sender.get()) return;
  state_->tasks->spawn(connection::heartbeat(std::move(socket), state_->shutdown_sender.subscribe(),
                                             std::move(permit), std::move(session)));
}

asio::awaitable<void> UiConnections::shutdown() const {
  std::unique_ptr<runtime::TaskSet<>> taken;
  {
    std::lock_guard lock(state_->mutex);
    state_->shutdown_sender.send(true);
    state_->permits.close();
    // An empty set takes the old one's place, so live() still has a set to ask and reports 0
    // during the drain.
    taken = std::exchange(state_->tasks, std::make_unique<runtime::TaskSet<>>(state_->executor));
  }
  // Awaited with the lock released, so attach and live do not block while the tasks end.
  co_await taken->shutdown(ui_shutdown_drain);
}

std::size_t UiConnections::live() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks->size();
}

}  // namespace wem::server
