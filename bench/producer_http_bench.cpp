// History-page serving of a snapshot source: a producer filled with 2 KiB
// snapshots, served on its own one-thread server the way a training process
// serves it. Prints the in-process cost of assembling one 64-snapshot page,
// then serves until standard input closes; bench/http/run_producer.sh runs
// wrk against it.
//
//   producer_http_bench [--snapshots N] [--listen 127.0.0.1:0]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rng.hpp"
#include "wem/producer/serving.hpp"
#include "wem/testing/snapshots.hpp"

namespace {

using wem::producer::SnapshotEvent;
using wem::producer::SnapshotProducer;

// The size of one snapshot's compact text that the benchmark aims at.
constexpr std::size_t target_snapshot_bytes = 2048;
constexpr std::size_t default_snapshots = 1024;
constexpr std::size_t buffer_bytes = 1073741824;  // never the limit here
constexpr std::size_t page_limit = 64;
constexpr int page_rounds = 2000;
constexpr int capture_rounds = 20000;

struct Options {
  std::size_t snapshots = default_snapshots;
  std::string listen = "127.0.0.1:0";
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--snapshots") options.snapshots = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--listen") options.listen = argv[i + 1];
  }
  return options;
}

[[noreturn]] void fail(const std::string& what) {
  std::cerr << what << "\n";
  std::exit(1);
}

std::shared_ptr<SnapshotProducer> new_producer(std::size_t capacity) {
  auto created = SnapshotProducer::create(wem::testing::descriptor(), capacity, buffer_bytes);
  if (!created) fail(created.error().to_string());
  return std::move(*created);
}

// A training-like state: numeric metrics plus a text member that pads the
// snapshot to `target_snapshot_bytes`.
wem::json::Value state(wem::bench::Rng& rng, std::size_t step) {
  wem::json::Object object;
  object.insert_or_assign("step", wem::json::Value(static_cast<std::uint64_t>(step)));
  for (int i = 0; i < 48; ++i) {
    object.insert_or_assign("metric_" + std::to_string(i), wem::json::Value(rng.between(0, 10)));
  }
  object.insert_or_assign("note", wem::json::Value(std::string()));
  return wem::json::Value(std::move(object));
}

// The padding that brings a snapshot of `state` (with an empty note) to
// `target_snapshot_bytes`.
std::size_t padding_for(const wem::json::Value& state) {
  wem::StateSnapshot s;
  s.source_session_id = wem::testing::descriptor().source_session_id;
  s.state = state;
  const std::size_t size = s.serialize().size();
  return size < target_snapshot_bytes ? target_snapshot_bytes - size : 0;
}

void pad(SnapshotEvent& event, std::size_t padding) {
  event.state.as_object().insert_or_assign("note", wem::json::Value(std::string(padding, 'n')));
}

// Captures `count` snapshots one at a time; the first one's size sets the
// padding of all.
std::shared_ptr<SnapshotProducer> fill(std::size_t count, wem::bench::Rng& rng,
                                       std::size_t& padding) {
  auto producer = new_producer(count);
  for (std::size_t step = 0; step < count; ++step) {
    std::vector<SnapshotEvent> events(1);
    events[0].state = state(rng, step);
    events[0].observed_at_ns = static_cast<std::int64_t>(step);
    if (step == 0) padding = padding_for(events[0].state);
    pad(events[0], padding);
    if (auto receipt = producer->capture_batch(std::move(events)); !receipt) {
      fail(receipt.error().to_string());
    }
  }
  return producer;
}

// Capture cost per snapshot, from already parsed events (what the Python
// class hands over after reading the batch text).
void measure_capture(std::size_t capacity, wem::bench::Rng& rng, std::size_t padding) {
  for (const std::size_t batch_size : {std::size_t{1}, std::size_t{64}}) {
    auto sink = new_producer(capacity);
    std::vector<std::vector<SnapshotEvent>> batches;
    for (int i = 0; i < capture_rounds / static_cast<int>(batch_size); ++i) {
      std::vector<SnapshotEvent> events(batch_size);
      for (auto& e : events) {
        e.state = state(rng, 0);
        pad(e, padding);
      }
      batches.push_back(std::move(events));
    }
    const auto capture_start = std::chrono::steady_clock::now();
    for (auto& events : batches) (void)sink->capture_batch(std::move(events));
    const double capture_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - capture_start).count();
    std::printf("capture, batches of %zu: %.2f us/snapshot\n", batch_size,
                capture_seconds * 1e6 / static_cast<double>(batches.size() * batch_size));
  }
}

// In-process cost of assembling history pages across the buffer.
void measure_pages(const SnapshotProducer& producer, std::size_t snapshots) {
  const auto page = producer.history_bytes(0, page_limit);
  const auto start = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < page_rounds; ++i) {
    const std::uint64_t after = static_cast<std::uint64_t>(i) % (snapshots - page_limit + 1);
    bytes += producer.history_bytes(after, page_limit)->size();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "page of %zu snapshots: %zu bytes; assembled in-process %.1f us/page (%.0f pages/s, %.2f "
      "GB/s)\n",
      page_limit, page->size(), seconds * 1e6 / page_rounds, page_rounds / seconds,
      static_cast<double>(bytes) / seconds / 1e9);
}

// Serves `producer` on `listen` until the driver closes standard input.
void serve(std::shared_ptr<SnapshotProducer> producer, const std::string& listen) {
  auto address = wem::producer::SocketAddress::parse(listen);
  if (!address) fail(address.error());
  auto serving = wem::producer::Serving::start(std::move(producer), *address);
  if (!serving) fail(serving.error());
  std::printf("listening on %s\n", serving->endpoint_url().c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  if (auto stopped = serving->stop(); !stopped) fail(stopped.error());
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  wem::bench::Rng rng(7);
  std::size_t padding = 0;
  auto producer = fill(options.snapshots, rng, padding);
  measure_capture(options.snapshots, rng, padding);
  measure_pages(*producer, options.snapshots);
  serve(std::move(producer), options.listen);
  return 0;
}
