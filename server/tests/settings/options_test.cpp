/*
 * Checks how a command line becomes options, a finishing text or an error report, and how error
 * contexts stack up. Two helpers split the outcomes of Options::parse: one flattens an error to
 * its report so that tables can compare strings, the other insists on a real Options value. The
 * tables feed in one argument list or address per row and share no state between rows. The later
 * tests follow an outcome further, through early_exit to a status and two output texts, and
 * through with_context to a list of causes.
 */
#include "wem/server/options.hpp"

#include <gtest/gtest.h>

#include "wem/engine/error.hpp"

namespace {
using namespace wem::server;
using Args = std::vector<std::string>;

// The report main would print for a failing command line.
std::string failure(const Args& args) {
  auto outcome = Options::parse(args);
  // A help or version outcome is a success too, so it also gives this marker and not its text.
  if (outcome) return "<no error>";
  return outcome.error().report();
}

Options parsed(const Args& args) {
  auto outcome = Options::parse(args);
  // The streamed operand is evaluated only when the expectation fails, so error() is not asked of
  // a successful outcome.
  EXPECT_TRUE(outcome) << outcome.error().report();
  // The ASSERT macros return without a value and cannot be used in a function that returns
  // Options. A Finished outcome is therefore recorded here and then makes std::get throw.
  EXPECT_TRUE(std::holds_alternative<Options>(*outcome));
  return std::get<Options>(*outcome);
}

TEST(OptionsTest, DefaultsAndEveryOption) {
  Options d = parsed({"--data-dir", "d"});
  EXPECT_EQ(d.data_dir, "d");
  EXPECT_EQ(d.ui_dir, "web/dist");
  EXPECT_EQ(d.listen.to_string(), "127.0.0.1:9110");
  EXPECT_EQ(d.scrape_concurrency, 256u);
  EXPECT_FALSE(d.recover_snapshots);
  EXPECT_TRUE(parsed({"--data-dir", "d", "--recover", "snapshots.db"}).recover_snapshots);

  // Packs the lenient forms together: a plus sign before the number, port 0, a bracketed IPv6
  // address and an option given twice.
  Options o = parsed({"--ui-dir", "-h", "--listen", "[::1]:0", "--scrape-concurrency", "+8",
                      "--data-dir", "a", "--data-dir", "b"});
  EXPECT_EQ(o.data_dir, "b");  // the last one wins
  EXPECT_EQ(o.ui_dir, "-h");   // a value is taken whatever it looks like
  EXPECT_EQ(o.listen, (SocketAddress{"::1", 0, true}));
  EXPECT_EQ(o.listen.to_string(), "[::1]:0");
  EXPECT_EQ(o.scrape_concurrency, 8u);
  // 2^64 - 1, the largest value 64 bits hold; one more is refused in the failure table below.
  EXPECT_EQ(parsed({"--data-dir", "d", "--scrape-concurrency", "18446744073709551615"})
                .scrape_concurrency,
            18446744073709551615u);
}

TEST(OptionsTest, HelpAndVersionFinishInOrder) {
  constexpr std::string_view usage =
      "Usage: wemd --data-dir PATH [--listen 127.0.0.1:9110] [--ui-dir web/dist] "
      "[--scrape-concurrency 256]\n"
      "The data directory must have exactly one engine owner.\n"
      "Non-loopback listeners require WEM_API_TOKEN (32+ printable characters).\n"
      "Browser login: /login with WEM_API_TOKEN; CLI may use Bearer.\n"
      "Set WEM_PUBLIC_ORIGIN for an explicit HTTPS reverse-proxy origin.\n";
  EXPECT_EQ(usage.size(), 357u);
  // Arguments are read left to right and help ends the reading, so a bad --listen after it is not
  // looked at. The zero in the last row gets past because its check comes after the whole line is
  // read; without -h the same value is an error.
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--help", "--listen", "bad"},
                           Args{"--scrape-concurrency", "0", "-h"}}) {
    auto outcome = Options::parse(args);
    ASSERT_TRUE(outcome) << args[0];
    EXPECT_EQ(std::get<Options::Finished>(*outcome).text, usage);
  }
  for (const Args& args : {Args{"-V"}, Args{"--version"}}) {
    auto outcome = Options::parse(args);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<Options::Finished>(*outcome).text, "wemd 0.2.0\n");
  }
}

TEST(OptionsTest, FailuresAndTheirReports) {
  struct Case {
    Args args;
    std::string report;
  };
  const std::string listen =
      "Error: parse --listen\n\nCaused by:\n    invalid socket address syntax\n";
  auto concurrency = [](std::string cause) {
    return "Error: parse --scrape-concurrency\n\nCaused by:\n    " + cause + "\n";
  };
  // The rows also fix which error wins. A value is fetched before the name is looked up, so
  // "--bogus" alone lacks a value while "--bogus 1" is unknown. "--data-dir=d" is one name, with
  // no split at the equals sign. A zero concurrency is reported ahead of a missing --data-dir, and
  // a bad --listen ahead of a later --help.
  const std::vector<Case> cases = {
      {{}, "Error: --data-dir is required\n"},
      {{"--data-dir"}, "Error: --data-dir requires a value\n"},
      {{"--bogus"}, "Error: --bogus requires a value\n"},
      {{"--data-dir", "d", "--recover", "metadata.db"}, "Error: --recover takes snapshots.db\n"},
      {{"--bogus", "1"}, "Error: unknown option: --bogus\n"},
      {{"x", "y"}, "Error: unknown option: x\n"},
      {{"--data-dir=d"}, "Error: --data-dir=d requires a value\n"},
      {{"--scrape-concurrency", "0", "--data-dir", "d"},
       "Error: --scrape-concurrency must be positive\n"},
      {{"--scrape-concurrency", "0"}, "Error: --scrape-concurrency must be positive\n"},
      {{"--scrape-concurrency", "-8"}, concurrency("invalid digit found in string")},
      {{"--scrape-concurrency", "+"}, concurrency("invalid digit found in string")},
      {{"--scrape-concurrency", " 8"}, concurrency("invalid digit found in string")},
      {{"--scrape-concurrency", ""}, concurrency("cannot parse integer from empty string")},
      {{"--scrape-concurrency", "18446744073709551616"},
       concurrency("number too large to fit in target type")},
      {{"--data-dir", "d", "--listen", "localhost:9110"}, listen},
      {{"--listen", "bad", "--help"}, listen},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure(c.args), c.report) << testing::PrintToString(c.args);
}

TEST(OptionsTest, ListenAddresses) {
  struct Case {
    std::string text;
    std::optional<std::string> shown;  // empty: refused
  };
  // The second member is the normal form, which may differ from the input: port 09110 becomes
  // 9110, the long IPv6 loopback shrinks to ::1 and scope 0 disappears. Leading zeros pass in a
  // port but not in an IPv4 octet. A scope must be a number, IPv6 needs brackets, and host names
  // are refused.
  const std::vector<Case> cases = {
      {"127.0.0.1:9110", "127.0.0.1:9110"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"10.0.0.1:09110", "10.0.0.1:9110"},
      {"[::1]:65535", "[::1]:65535"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
      {"[fe80::1%0]:80", "[fe80::1]:80"},
      {"[fe80::1%]:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+1", std::nullopt},
      {"127.0.0.01:1", std::nullopt},
      {"256.0.0.1:1", std::nullopt},
      {"1.2.3:1", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[localhost]:1", std::nullopt},
      {"localhost:9110", std::nullopt},
  };
  for (const Case& c : cases) {
    auto a = SocketAddress::parse(c.text);
    if (c.shown)
      EXPECT_EQ(a ? a->to_string() : "<refused>", *c.shown) << c.text;
    else
      EXPECT_FALSE(a) << c.text;
  }
}

// An empty result means there is nothing to leave for. Otherwise a finishing text goes to out with
// status 0 and a report goes to err with status 1.
TEST(OptionsTest, EarlyExitForMain) {
  auto help = early_exit(Options::parse({"-V"}));
  ASSERT_TRUE(help);
  EXPECT_EQ(help->status, 0);
  EXPECT_EQ(help->out, "wemd 0.2.0\n");
  EXPECT_EQ(help->err, "");
  auto bad = early_exit(Options::parse({}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 1);
  EXPECT_EQ(bad->out, "");
  EXPECT_EQ(bad->err, "Error: --data-dir is required\n");
  EXPECT_FALSE(early_exit(Options::parse({"--data-dir", "d"})));
}

TEST(DaemonErrorTest, ContextAndNumberedCauses) {
  DaemonError e{"disk full", {}};
  // The old message moves down to become the first cause. A single cause is printed bare; from two
  // on they are numbered from 0, outermost first.
  DaemonError outer = std::move(e).with_context("open experiment engine");
  EXPECT_EQ(outer.report(), "Error: open experiment engine\n\nCaused by:\n    disk full\n");
  DaemonError deeper = std::move(outer).with_context("start");
  EXPECT_EQ(deeper.report(),
            "Error: start\n\nCaused by:\n    0: open experiment engine\n    1: disk full\n");

  // The SQLite message shows up twice: once inside the engine error's own text, after "storage
  // error:", and once as a cause of its own, followed by the cause nested in it. The code 14 does
  // not appear in the report.
  auto engine = wem::EngineError::sqlite(wem::SqliteError{
      14, "unable to open database file",
      std::make_shared<const wem::ErrorCause>(wem::ErrorCause{"no such dir", {}})});
  EXPECT_EQ(to_daemon_error(engine).with_context("open experiment engine").report(),
            "Error: open experiment engine\n\nCaused by:\n"
            "    0: storage error: unable to open database file\n"
            "    1: unable to open database file\n"
            "    2: no such dir\n");
}

}  // namespace
