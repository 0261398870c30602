/*
 * Turns the command line into Options, or into the text and exit code the process should end with.
 * Options::parse hands address text to SocketAddress::parse and numbers to parse_u64_text, and
 * wraps their failures in a DaemonError, a message with a chain of causes. early_exit then reduces
 * the outcome to "stop with this output" or nullopt, which means run. The number and address
 * parsers accept the whole text or nothing.
 */
#include "wem/server/options.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <limits>

#include "wem/engine/error.hpp"
#include "wem/server/access_policy.hpp"

namespace wem::server {

const std::string_view usage_text =
    "Usage: wemd --data-dir PATH [--listen 127.0.0.1:9110] [--ui-dir web/dist] "
    "[--scrape-concurrency 256]\n"
    "The data directory must have exactly one engine owner.\n"
    "Non-loopback listeners require WEM_API_TOKEN (32+ printable characters).\n"
    "Browser login: /login with WEM_API_TOKEN; CLI may use Bearer.\n"
    "Set WEM_PUBLIC_ORIGIN for an explicit HTTPS reverse-proxy origin.\n";
static_assert(min_token_bytes == 32, "the usage text names the shortest token");

const std::string_view version_text = "wemd 0.2.0\n";

namespace {

// An IPv4 field has at most this many digits.
constexpr std::size_t max_ipv4_field_digits = 3;
constexpr unsigned max_ipv4_field = 255;
constexpr std::size_t ipv4_fields = 4;
// Room for the longest IPv6 text inet_ntop writes, terminator included.
constexpr std::size_t ipv6_text_capacity = INET6_ADDRSTRLEN;

// The one database `--recover` recovers.
constexpr std::string_view recoverable_store = "snapshots.db";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Four decimal fields, 0 to 255, without leading zeros.
bool is_ipv4(std::string_view s) {
  // Each round consumes one field, and from the second on the dot before it. "1.2.3" fails when
  // the fourth round finds no dot; "1.2.3.4.5" leaves ".5" behind and fails the final test.
  for (std::size_t field = 0; field < ipv4_fields; ++field) {
    if (field > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && is_digit(s[n])) {
      // Stopping before a fourth digit keeps value at 999 or less, so it cannot overflow.
      if (n == max_ipv4_field_digits) return false;
      value = value * 10 + static_cast<unsigned>(s[n] - '0');
      ++n;
    }
    // A lone "0" is a valid field, but "01" is not, as some parsers read a leading zero as octal.
    if (n == 0 || (n > 1 && s[0] == '0') || value > max_ipv4_field) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after every digit, so value cannot overflow however long the text is: 65535 passes
    // and 65536 is refused. Leading zeros and port 0 are accepted.
    if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// An unsigned decimal with an optional leading "+", with the causes the
// daemon reports for each fault.
tl::expected<std::uint64_t, std::string> parse_u64_text(std::string_view s) {
  if (s.empty()) return tl::make_unexpected("cannot parse integer from empty string");
  // A lone "+" is left in place and then fails as an invalid digit.
  if (s.size() > 1 && s.front() == '+') s.remove_prefix(1);
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (!is_digit(c)) return tl::make_unexpected("invalid digit found in string");
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product itself could wrap. With value at
    // 1844674407370955161, a next digit of 5 gives exactly the maximum and passes, while 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (value > (max - digit) / 10)
      return tl::make_unexpected("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

DaemonError error(std::string message, std::vector<std::string> causes = {}) {
  return DaemonError{std::move(message), std::move(causes)};
}

}  // namespace

// Puts a new outer message in front: message "b" with cause "c", given context "a", becomes "a"
// with causes "b" and "c". It moves the old strings out, so it can be called only on an rvalue.
DaemonError DaemonError::with_context(std::string context) && {
  std::vector<std::string> chain;
  chain.reserve(causes.size() + 1);
  chain.push_back(std::move(message));
  for (auto& c : causes) chain.push_back(std::move(c));
  return DaemonError{std::move(context), std::move(chain)};
}

// A single cause is printed without a number; several are numbered from 0, nearest first.
std::string DaemonError::report() const {
  std::string out = "Error: " + message + "\n";
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += "    ";
    if (causes.size() > 1) out += std::to_string(i) + ": ";
    out += causes[i] + "\n";
  }
  return out;
}

// Follows the source links, so the causes keep the engine's order, from the nearest to the
// deepest.
DaemonError to_daemon_error(const EngineError& e) {
  DaemonError out{e.to_string(), {}};
  for (auto cause = e.source(); cause; cause = cause->source) out.causes.push_back(cause->text);
  return out;
}

std::string SocketAddress::to_string() const {
  std::string port_text = std::to_string(port);
  return is_v6 ? "[" + ip + "]:" + port_text : ip + ":" + port_text;
}

// Brackets select IPv6, anything else must be IPv4. "[::1]:9110" gives ip "::1" and port 9110;
// host names are not resolved but refused.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    std::string host(text.substr(1, close - 1));
    // A numeric zone ("%2") may follow the address; zone 0 means none.
    std::string zone;
    if (std::size_t percent = host.find('%'); percent != std::string::npos) {
      std::string_view digits = std::string_view(host).substr(percent + 1);
      auto id = parse_u64_text(digits);
      // parse_u64_text would accept "+2", so the first character must be a digit as well. The
      // empty test has to come before front().
      if (digits.empty() || !is_digit(digits.front()) || !id ||
          *id > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
      if (*id != 0) zone = "%" + std::to_string(*id);
      // Cuts the zone off, as inet_pton does not take one. The view in digits points into host, so
      // this must follow its last use.
      host.resize(percent);
    }
    in6_addr addr{};
    if (inet_pton(AF_INET6, host.c_str(), &addr) != 1) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    char canonical[ipv6_text_capacity];
    // Writing the address back gives each one a single spelling: "0:0:0:0:0:0:0:1" becomes "::1",
    // the text is_loopback looks for.
    if (inet_ntop(AF_INET6, &addr, canonical, sizeof canonical) == nullptr) return std::nullopt;
    return SocketAddress{canonical + zone, *port, true};
  }
  // An IPv6 address without brackets also splits at its last colon, but the part before it then
  // fails is_ipv4.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (!is_ipv4(host)) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return SocketAddress{std::string(host), *port, false};
}

// Reads arguments from left to right and stops at the first error, or at a version or help flag,
// so nothing after that point is examined. When an option is repeated, the last value stands.
Options::Outcome Options::parse(const std::vector<std::string>& args) {
  Options options;
  bool have_data_dir = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "-V" || name == "--version") return Finished{std::string(version_text)};
    if (name == "-h" || name == "--help") return Finished{std::string(usage_text)};
    // Every other argument names an option whose value is the next one,
    // whatever it looks like.
    if (i + 1 >= args.size()) return tl::make_unexpected(error(name + " requires a value"));
    const std::string& value = args[++i];
    if (name == "--data-dir") {
      options.data_dir = value;
      have_data_dir = true;
    } else if (name == "--ui-dir") {
      options.ui_dir = value;
    } else if (name == "--listen") {
      auto address = SocketAddress::parse(value);
      if (!address)
        return tl::make_unexpected(error("parse --listen", {"invalid socket address syntax"}));
      options.listen = *address;
    } else if (name == "--scrape-concurrency") {
      auto n = parse_u64_text(value);
      if (!n) return tl::make_unexpected(error("parse --scrape-concurrency", {n.error()}));
      options.scrape_concurrency = *n;
    } else if (name == "--recover") {
      if (value != recoverable_store)
        return tl::make_unexpected(error("--recover takes " + std::string(recoverable_store)));
      options.recover_snapshots = true;
    } else {
      return tl::make_unexpected(error("unknown option: " + name));
    }
  }
  // Checked after the loop, so only the final value counts: a 0 that a later 8 replaces is no
  // error.
  if (options.scrape_concurrency == 0)
    return tl::make_unexpected(error("--scrape-concurrency must be positive"));
  if (!have_data_dir) return tl::make_unexpected(error("--data-dir is required"));
  return options;
}

std::optional<EarlyExit> early_exit(const Options::Outcome& outcome) {
  if (!outcome) return EarlyExit{exit_failure, {}, outcome.error().report()};
  if (const auto* finished = std::get_if<Options::Finished>(&*outcome))
    return EarlyExit{exit_success, finished->text, {}};
  return std::nullopt;
}

bool SocketAddress::is_loopback() const {
  if (is_v6) return ip == "::1";
  return ip.rfind("127.", 0) == 0;
}

}  // namespace wem::server
