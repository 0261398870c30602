// Snapshot sources for the scraper's idle-cost and soak scripts
// (bench/soak/): `count` SnapshotProducers, each served by its own Serving
// on loopback, optionally capturing `batch` (1) small training states every
// `capture_ms` milliseconds so that there is always something new to pull.
//
// Prints one endpoint per line, then "ready", and serves until its standard
// input closes (the script ends it by closing the pipe, or kills it to make
// a source flap). The session id is new for every start, as it is for a
// restarted training process.
//
// Usage:
//   scrape_sources --run-id R [--count N] [--port P] [--capture-ms MS]
//                  [--batch B] [--initial K] [--attempt-id A] [--role ROLE]
// --port gives the first source's port (the others follow it); 0, the
// default, lets the system choose each port.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ingest_workload.hpp"
#include "wem/producer/producer.hpp"
#include "wem/producer/serving.hpp"

namespace {

constexpr std::size_t producer_capacity = 10000;
constexpr std::size_t producer_buffer_bytes = 256 * 1024 * 1024;

[[noreturn]] void die(const std::string& what) { wem::bench::die("scrape_sources", what); }

struct Options {
  std::string run_id;
  std::string attempt_id = "attempt-0";
  std::string role = "trainer";
  std::size_t count = 1;
  unsigned port = 0;
  unsigned capture_ms = 0;
  std::size_t batch = 1;
  std::size_t initial = 0;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) die(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--run-id") {
      o.run_id = value;
    } else if (arg == "--attempt-id") {
      o.attempt_id = value;
    } else if (arg == "--role") {
      o.role = value;
    } else if (arg == "--count") {
      o.count = std::stoul(value);
    } else if (arg == "--port") {
      o.port = static_cast<unsigned>(std::stoul(value));
    } else if (arg == "--capture-ms") {
      o.capture_ms = static_cast<unsigned>(std::stoul(value));
    } else if (arg == "--batch") {
      o.batch = std::stoul(value);
    } else if (arg == "--initial") {
      o.initial = std::stoul(value);
    } else {
      die("unknown option " + arg);
    }
  }
  if (o.run_id.empty()) die("--run-id is required");
  return o;
}

void capture(wem::producer::SnapshotProducer& producer, wem::bench::Rng& rng, std::size_t n) {
  std::vector<wem::producer::SnapshotEvent> events;
  for (std::size_t i = 0; i < n; ++i) {
    const auto step = static_cast<std::int64_t>(producer.stats().next_sequence + i);
    wem::producer::SnapshotEvent e;
    e.state = wem::bench::training_state(rng, step);
    e.axes.insert_or_assign("step", step);
    events.push_back(std::move(e));
    if (events.size() == wem::producer::max_batch_events || i + 1 == n) {
      if (auto receipt = producer.capture_batch(std::move(events)); !receipt)
        die("capture: " + receipt.error().to_string());
      events.clear();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  const std::string session_base =
      "session_" + std::to_string(::getpid()) + "_" +
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  wem::bench::Rng rng(wem::bench::workload_seed ^ static_cast<std::uint64_t>(::getpid()));

  std::vector<std::shared_ptr<wem::producer::SnapshotProducer>> producers;
  std::vector<wem::producer::Serving> servings;
  for (std::size_t i = 0; i < o.count; ++i) {
    wem::Source identity;
    identity.run_id = o.run_id;
    identity.attempt_id = o.attempt_id;
    identity.role = o.role;
    auto producer = wem::producer::SnapshotProducer::create(
        wem::bench::descriptor_for(identity, session_base + "_" + std::to_string(i)),
        producer_capacity, producer_buffer_bytes);
    if (!producer) die("producer: " + producer.error().to_string());
    capture(**producer, rng, o.initial);
    const unsigned port = o.port == 0 ? 0 : o.port + static_cast<unsigned>(i);
    auto address = wem::producer::SocketAddress::parse("127.0.0.1:" + std::to_string(port));
    if (!address) die(address.error());
    auto serving = wem::producer::Serving::start(*producer, *address);
    if (!serving) die("serve on port " + std::to_string(port) + ": " + serving.error());
    std::printf("%s\n", serving->endpoint_url().c_str());
    producers.push_back(std::move(*producer));
    servings.push_back(std::move(*serving));
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::atomic<bool> done{false};
  std::thread watcher([&done] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    done = true;
  });
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(std::max(o.capture_ms, 1u));
  auto next = Clock::now() + period;
  while (!done) {
    // Short sleeps, so that a closed input ends the program soon.
    std::this_thread::sleep_until(std::min(next, Clock::now() + std::chrono::milliseconds(100)));
    if (o.capture_ms == 0 || Clock::now() < next) continue;
    for (auto& producer : producers) capture(*producer, rng, o.batch);
    next += period;
  }
  watcher.join();
  for (auto& serving : servings) (void)serving.stop();
  return 0;
}
