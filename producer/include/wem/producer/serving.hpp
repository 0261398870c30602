// One source's own HTTP server for the pull protocol: a private runtime with
// exactly one worker thread named "wem-snapshots", the bound listener and the
// server that answers the producer's routes (pull_endpoint.hpp).
//
// Starting binds synchronously on the caller's thread, so a bad address fails
// at once and a requested port 0 is already replaced by the chosen port when
// `start` returns; the worker thread is running, under its name, by then. Requests are answered
// only on the worker thread.
//
// Stopping is bounded: after the shutdown signal the server gets
// `graceful_stop_limit` to finish its open requests (idle keep-alive
// connections are closed at once); a server still busy then is cancelled (its
// connections closed) and the stop reports `shutdown_exceeded_text`. The
// runtime's threads then get `runtime_stop_limit` to end; whatever is still
// running after that is left to end on its own, detached from the caller.
//
// Thread-safety: a Serving is owned by one holder and not shared; its member
// functions must not run concurrently with each other (the Python class
// serialises them under its serving mutex). `finished` may be called at any
// time from any thread while the Serving exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "wem/producer/producer.hpp"
#include "wem/runtime/socket_address.hpp"

namespace wem::producer {

inline constexpr std::string_view serving_thread_name = "wem-snapshots";
inline constexpr std::chrono::milliseconds graceful_stop_limit = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds runtime_stop_limit = std::chrono::seconds(2);
inline constexpr std::string_view shutdown_exceeded_text =
    "snapshot HTTP shutdown exceeded 2 seconds; task was cancelled";

// A numeric socket address (runtime/socket_address.hpp): "127.0.0.1:0",
// "[::1]:8080", "[fe80::1%2]:0"; parse failures carry
// `invalid_socket_address_text`.
using runtime::SocketAddress;

class Serving {
 public:
  // Builds the runtime, binds `listen` (the runtime's default listener
  // options), reads the bound address and starts serving the router of
  // `producer` (kept alive while the server runs). Errors: the text of the
  // failing step's system error; nothing (runtime, thread, listener) is left
  // behind then. `producer` must not be null.
  static tl::expected<Serving, std::string> start(std::shared_ptr<SnapshotProducer> producer,
                                                  const SocketAddress& listen);

  Serving(Serving&& other) noexcept;
  Serving& operator=(Serving&& other) noexcept;
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  // Runs `stop` when it has not run yet, ignoring its result.
  ~Serving();

  // The shutdown sequence (see the file comment); blocks the calling thread
  // for at most about `graceful_stop_limit` + `runtime_stop_limit` plus the
  // time a cancelled server needs to close its sockets. Returns the server's
  // result: success, or `shutdown_exceeded_text` when it had to be
  // cancelled. Afterwards the Serving is spent: `finished` is true and
  // another `stop` succeeds without doing anything. Must not be called from
  // the serving thread.
  tl::expected<void, std::string> stop();

  // For a process forked while this Serving ran: gives up the server without
  // stopping it or touching its runtime, whose threads do not exist in the
  // child. The memory is deliberately leaked; the Serving is spent.
  void forget() noexcept;

  // True once the server has ended (stopped, or on its own).
  bool finished() const;

  // The address actually bound (port 0 replaced) and the one asked for.
  const SocketAddress& address() const;
  const SocketAddress& listen() const;
  // "http://" followed by `address().to_string()`.
  std::string endpoint_url() const;

  struct Impl;

 private:
  explicit Serving(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wem::producer
