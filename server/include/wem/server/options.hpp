// The daemon's command line and the error values of its own code.
//
// `Options::parse` does not print: it returns what `main` is to write and
// with which exit status, so the whole command-line behaviour is testable
// without a process.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace wem {
class EngineError;
}

namespace wem::server {

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;

inline constexpr std::string_view default_ui_dir = "web/dist";
inline constexpr std::uint64_t default_scrape_concurrency = 256;

// "Usage: wemd ..." (five lines) and "wemd 0.2.0", each line ended by "\n".
extern const std::string_view usage_text;
extern const std::string_view version_text;

// An error of the daemon's own code: a message and its causes, outermost
// first.
struct DaemonError {
  std::string message;
  std::vector<std::string> causes;

  // This error under a context message: the message becomes the first cause.
  DaemonError with_context(std::string context) &&;

  // "Error: {message}\n", then for causes a blank line, "Caused by:" and one
  // line per cause indented by four spaces (numbered "0: ", "1: ", ... when
  // there are two or more).
  std::string report() const;
};

// An engine error as a daemon error: its display text and its cause chain.
DaemonError to_daemon_error(const EngineError& error);

// A numeric socket address: an IPv4 address or a bracketed IPv6 address, and
// a port. Host names are not accepted (nothing is resolved).
struct SocketAddress {
  // "127.0.0.1", or an IPv6 address without brackets in its shortest form
  // with a numeric zone when one other than 0 was given ("fe80::1%2").
  std::string ip;
  std::uint16_t port = 0;
  bool is_v6 = false;

  // "127.0.0.1:9110" or "[::1]:9110".
  std::string to_string() const;
  // IPv4 with first octet 127, or exactly the IPv6 address ::1.
  bool is_loopback() const;
  static std::optional<SocketAddress> parse(std::string_view text);
  bool operator==(const SocketAddress&) const = default;
};

struct Options {
  std::filesystem::path data_dir;
  std::filesystem::path ui_dir{std::string(default_ui_dir)};
  SocketAddress listen{"127.0.0.1", 9110, false};
  std::uint64_t scrape_concurrency = default_scrape_concurrency;
  // `--recover snapshots.db`: recover the damaged snapshot store of
  // `data_dir`, say what came back, and exit instead of serving.
  bool recover_snapshots = false;

  // The usage or version text was asked for: `main` writes `text` on
  // standard output and exits with `exit_success`.
  struct Finished {
    std::string text;
  };
  using Outcome = tl::expected<std::variant<Options, Finished>, DaemonError>;

  // `args` are the arguments after the program name, in order.
  static Outcome parse(const std::vector<std::string>& args);
};

// What `main` does when parsing ends the process before start-up: the text
// for standard output or standard error and the exit status.
struct EarlyExit {
  int status = exit_success;
  std::string out;  // the usage or version text
  std::string err;  // the error report
};

// Empty when the outcome is a complete `Options` and start-up is to go on.
std::optional<EarlyExit> early_exit(const Options::Outcome& outcome);

}  // namespace wem::server
