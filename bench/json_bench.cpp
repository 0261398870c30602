// Read and write throughput of the JSON toolkit against RapidJSON's DOM, on
// documents shaped like the ones the system moves: one training state, one
// history page of 64 snapshots, and one deeply nested state.
//
// The documents are generated in code from a fixed seed, so every run and
// every machine measures the same bytes. Each case runs for about
// `target_seconds` per repetition and keeps the best of `repetitions`; our
// side and the reference alternate so that drift in the machine hits both.
//
// RapidJSON runs with its default flags: `Parse` with kParseDefaultFlags (no
// full-precision numbers, no UTF-8 validation, no SIMD unless the build
// defines it), its default MemoryPoolAllocator, and
// `Writer<StringBuffer>` fed by `Document::Accept`. The two do different
// work: our reader validates UTF-8 and copies each number's text, the
// reference converts numbers to binary and its writer formats them back.
//
// Usage:
//   json_bench                          the table
//   json_bench dump <doc>               prints a document (state|history|deep)
//   json_bench profile-parse <doc> <s>  parses one document for <s> seconds,
//                                       for a profiler to watch
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "figure.hpp"
#include "rng.hpp"
#include "wem/core/json.hpp"

namespace {

namespace json = wem::json;
using Clock = std::chrono::steady_clock;

constexpr double target_seconds = 0.3;
constexpr int repetitions = 5;
constexpr std::uint64_t seed = 0x5eed'2024'0001ULL;
constexpr int gpu_devices = 4;
constexpr int history_snapshots = 64;
constexpr int deep_levels = 60;
constexpr int deep_weights_per_level = 72;
constexpr int deep_ids_per_level = 16;

using wem::bench::Rng;

json::Object object(std::vector<json::Object::Member> members) {
  return json::Object::from_members(std::move(members));
}

// About 2 KiB and 30 numeric leaves, as a training loop would report them:
// full-precision floats (as Python writes them), counters, per-device memory.
json::Value training_state(Rng& rng, std::int64_t step) {
  const double progress = static_cast<double>(step) / 1'000'000.0;  // of a 1M-step run
  json::Array gpus;
  for (int i = 0; i < gpu_devices; ++i) {
    gpus.push_back(object({
        {"index", json::Value(i)},
        {"name", json::Value("accelerator-" + std::to_string(i))},
        {"uuid", json::Value("GPU-" + std::to_string(rng.next() % 100'000'000) +
                             "-4a1f-9c3e-7d2b-0e5f8a6c1b" + std::to_string(i))},
        {"mem_allocated_bytes", json::Value(std::int64_t{30'000'000'000} + rng.below(900'000'000))},
        {"mem_reserved_bytes", json::Value(std::int64_t{34'000'000'000} + rng.below(500'000'000))},
        {"utilization", json::Value(rng.between(0.85, 0.99))},
    }));
  }
  // Plain arithmetic only: libm results may differ between platforms.
  const double lr = 3e-4 * (1.0 - 0.9 * progress);
  const double loss = 2.0 + 1.5 / (1.0 + 4.0 * progress);
  return object({
      {"checkpoint", object({{"last_path", json::Value("/checkpoints/run-2024-06-11-lm-1b3/step-" +
                                                       std::to_string(step - step % 1000))},
                             {"last_step", json::Value(step - step % 1000)},
                             {"saved", json::Value(true)}})},
      {"config", object({{"model", json::Value("decoder-only, 24 layers, d_model 2048")},
                         {"precision", json::Value("bf16-mixed")},
                         {"tokenizer", json::Value("bpe-50k-v2")},
                         {"parallelism", json::Value("data=8, tensor=1, pipeline=1")},
                         {"git_commit", json::Value("3f9c2b7e1d4a5c6b8e0f1a2d3c4b5a6978877665")}})},
      {"data", object({{"batches_per_sec", json::Value(rng.between(3.0, 3.4))},
                       {"dataset", json::Value("corpus-v3/shard-{00000..01023}.tar")},
                       {"samples_seen", json::Value(step * 256)},
                       {"tokens_per_sec", json::Value(rng.between(180000.0, 200000.0))},
                       {"tokens_seen", json::Value(step * 256 * 2048)}})},
      {"env", object({{"driver", json::Value("550.54.15")},
                      {"python", json::Value("3.11.9")},
                      {"runtime", json::Value("12.4")}})},
      {"gpu", json::Value(std::move(gpus))},
      {"host", json::Value("trainer-node-07.cluster.internal")},
      {"loss", object({{"aux_z", json::Value(rng.between(1e-4, 3e-4))},
                       {"ema", json::Value(loss + rng.between(0, 0.01))},
                       {"train", json::Value(loss + rng.between(0, 0.1))}})},
      {"optim", object({{"beta2", json::Value(0.95)},
                        {"clipped", json::Value(rng.unit() < 0.1)},
                        {"grad_norm", object({{"attn", json::Value(rng.between(0.1, 0.6))},
                                              {"embed", json::Value(rng.between(0.01, 0.1))},
                                              {"mlp", json::Value(rng.between(0.2, 0.9))},
                                              {"total", json::Value(rng.between(0.5, 1.5))}})},
                        {"loss_scale", json::Value(65536.0)},
                        {"lr", json::Value(lr)},
                        {"scheduler", json::Value("linear")}})},
      {"phase", json::Value("train")},
      {"run_name", json::Value("lm-1b3 / lr=3e-4 / warmup=2000 / seq=2048")},
      {"last_event",
       json::Value("checkpoint written to /checkpoints/run-2024-06-11-lm-1b3 in 41.7 s")},
      {"tags", json::Value(json::Array{"baseline", "linear-lr", "sweep-17", "long-context"})},
      {"status", json::Value("training: epoch 3, shard 417 of 1024, no anomalies")},
  });
}

std::string state_document() {
  Rng rng(seed);
  return json::to_string(training_state(rng, 41'200));
}

// The history body a source serves: the page in declaration order, each
// snapshot's state in sorted key order as the source writes free values.
std::string history_document() {
  Rng rng(seed);
  const std::string session = "session_01HZX3K8Q4W2M7N5P6R9T0V1Y2";
  const std::uint64_t first = 41'200;
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("protocol_version");
  w.u64(1);
  w.key("source_session_id");
  w.string(session);
  w.key("oldest_sequence");
  w.u64(first);
  w.key("next_sequence");
  w.u64(first + history_snapshots);
  w.key("dropped_before");
  w.null();
  w.key("snapshots");
  w.begin_array();
  for (int i = 0; i < history_snapshots; ++i) {
    const std::uint64_t seq = first + static_cast<std::uint64_t>(i);
    w.begin_object();
    w.key("source_session_id");
    w.string(session);
    w.key("sequence");
    w.u64(seq);
    w.key("observed_at_ns");
    w.i64(1'718'000'000'000'000'000 + static_cast<std::int64_t>(seq) * 250'000'000);
    w.key("schema_version");
    w.u64(1);
    w.key("axes");
    w.begin_object();
    w.key("epoch");
    w.i64(3);
    w.key("step");
    w.i64(static_cast<std::int64_t>(seq) * 10);
    w.end_object();
    w.key("state");
    w.value(training_state(rng, static_cast<std::int64_t>(seq) * 10));
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// ~100 KiB nested 60 objects deep (with an array on every third level), each
// level carrying numbers and strings, as a model summary might.
void deep_level(json::Writer& w, Rng& rng, int level) {
  w.begin_object();
  w.key("level");
  w.i64(level);
  w.key("name");
  w.string("block." + std::to_string(level) + ".attention");
  w.key("scale");
  w.f64(rng.between(0.5, 2.0));
  w.key("weights");
  w.begin_array();
  for (int i = 0; i < deep_weights_per_level; ++i) w.f64(rng.between(-1.0, 1.0));
  w.end_array();
  w.key("ids");
  w.begin_array();
  for (int i = 0; i < deep_ids_per_level; ++i) w.i64(rng.below(1'000'000'000));
  w.end_array();
  w.key("tags");
  w.begin_array();
  w.string("trainable");
  w.string(level % 2 ? "bf16" : "fp32");
  w.end_array();
  if (level + 1 < deep_levels) {
    w.key("child");
    if (level % 3 == 2) {
      w.begin_array();
      deep_level(w, rng, level + 1);
      w.string("sibling of " + std::to_string(level + 1));
      w.end_array();
    } else {
      deep_level(w, rng, level + 1);
    }
  }
  w.end_object();
}

std::string deep_document() {
  Rng rng(seed);
  std::string out;
  json::Writer w(out);
  deep_level(w, rng, 0);
  return out;
}

struct Document {
  const char* name;
  std::string text;
};

std::vector<Document> documents() {
  return {{"state", state_document()}, {"history", history_document()}, {"deep", deep_document()}};
}

// Keeps results observable so the optimiser cannot drop the work.
volatile std::size_t sink = 0;

// Times `op` over enough iterations for about `target_seconds`.
class Timer {
 public:
  template <class Op>
  void calibrate(Op&& op) {
    auto start = Clock::now();
    std::size_t n = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < target_seconds / 10) {
      op();
      ++n;
    }
    const double per_op = std::chrono::duration<double>(Clock::now() - start).count() / n;
    iterations_ = std::max<std::size_t>(1, static_cast<std::size_t>(target_seconds / per_op));
  }
  template <class Op>
  void run(Op&& op) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < iterations_; ++i) op();
    const double per_op = std::chrono::duration<double>(Clock::now() - start).count() /
                          static_cast<double>(iterations_);
    best_ = std::min(best_, per_op);
  }
  double best_seconds() const { return best_; }

 private:
  std::size_t iterations_ = 1;
  double best_ = std::numeric_limits<double>::infinity();
};

template <class Ours, class Theirs>
std::pair<double, double> compare(Ours&& ours, Theirs&& theirs) {
  Timer a, b;
  a.calibrate(ours);
  b.calibrate(theirs);
  for (int r = 0; r < repetitions; ++r) {
    a.run(ours);
    b.run(theirs);
  }
  return {a.best_seconds(), b.best_seconds()};
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "json_bench: %s\n", why.c_str());
  std::exit(1);
}

// A row's ours/ref, named for its figure line (json_<op>_<doc>_ratio).
struct Ratio {
  std::string name;
  double value;
};

Ratio print_row(const char* doc, const char* op, std::size_t bytes, std::pair<double, double> t) {
  const double ours = static_cast<double>(bytes) / t.first / 1e6;
  const double theirs = static_cast<double>(bytes) / t.second / 1e6;
  std::printf("%-8s %-6s %9zu %12.1f %12.1f %8.2f\n", doc, op, bytes, ours, theirs, ours / theirs);
  return {std::string("json_") + op + "_" + doc + "_ratio", ours / theirs};
}

int table() {
  std::printf("MB/s = compact document bytes / best time per operation (1 MB = 1e6 bytes)\n");
  std::printf(
      "reference: RapidJSON DOM, default parse flags and allocator, Writer<StringBuffer>\n\n");
  std::printf("%-8s %-6s %9s %12s %12s %8s\n", "document", "op", "bytes", "ours MB/s", "ref MB/s",
              "ours/ref");
  std::vector<Ratio> ratios;
  for (const Document& d : documents()) {
    const std::string& text = d.text;
    auto parsed = json::parse(text);
    if (!parsed) die(std::string(d.name) + ": " + parsed.error().to_string());
    rapidjson::Document reference;
    reference.Parse(text.data(), text.size());
    if (reference.HasParseError()) die(std::string(d.name) + ": the reference refused it");

    auto parse_times = compare(
        [&] {
          auto v = json::parse(text);
          sink = sink + v->is_object();
        },
        [&] {
          rapidjson::Document doc;
          doc.Parse(text.data(), text.size());
          sink = sink + doc.IsObject();
        });
    ratios.push_back(print_row(d.name, "read", text.size(), parse_times));

    auto write_times = compare(
        [&] {
          std::string s = json::to_string(*parsed);
          sink = sink + s.size();
        },
        [&] {
          rapidjson::StringBuffer buffer;
          rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
          reference.Accept(writer);
          sink = sink + buffer.GetSize();
        });
    ratios.push_back(print_row(d.name, "write", text.size(), write_times));
  }
  // After the table, which they would break up.
  for (const Ratio& r : ratios) wem::bench::print_figure(r.name.c_str(), r.value);
  return 0;
}

const Document* find_document(const std::vector<Document>& docs, std::string_view name) {
  for (const Document& d : docs)
    if (name == d.name) return &d;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return table();
  const std::string_view command = argv[1];
  const auto docs = documents();
  const Document* doc = argc >= 3 ? find_document(docs, argv[2]) : nullptr;
  if (command == "dump" && doc) {
    std::fwrite(doc->text.data(), 1, doc->text.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  if (command == "profile-parse" && doc && argc == 4) {
    const double seconds = std::atof(argv[3]);
    const auto start = Clock::now();
    std::size_t runs = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
      auto v = json::parse(doc->text);
      sink = sink + v->is_object();
      ++runs;
    }
    std::printf("%zu parses of %s (%zu bytes)\n", runs, doc->name, doc->text.size());
    return 0;
  }
  std::fprintf(stderr,
               "usage: json_bench [dump <doc> | profile-parse <doc> <seconds>]\n"
               "documents: state, history, deep\n");
  return 2;
}
