#include "reads/chart_catalog.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "common/unicode.hpp"
#include "storage/chart_index.hpp"
#include "storage/snapshot_store.hpp"
#include "wem/core/json_record.hpp"
#include "wem/core/json_size.hpp"
#include "wem/core/text.hpp"

namespace wem::chart_index {

namespace {

// ---------------------------------------------------------------------------
// Keyword tables. Every comparison is on ASCII-lowercased text.

// Words that scope a field to one kind of device or resource.
constexpr std::string_view context_words[] = {"cpu",     "gpu",      "ram",        "vram",
                                              "disk",    "queue",    "queues",     "memory",
                                              "network", "pressure", "cluster_gpu"};

constexpr std::string_view training_words[] = {"kl",      "loss",     "reward",
                                               "entropy", "accuracy", "objective"};
constexpr std::string_view throughput_words[] = {"fps", "tokens", "samples", "throughput"};
constexpr std::string_view pipeline_words[] = {"queue",   "backlog",  "latency",
                                               "pending", "inflight", "pipeline"};
constexpr std::string_view resource_words[] = {
    "cpu", "gpu", "ram", "vram", "disk", "memory", "network", "pressure", "utilization"};
constexpr std::string_view network_rates[] = {"rx_mbps", "tx_mbps"};
constexpr std::string_view per_second_suffix = "_per_second";

// Leaves too vague to name a field alone ("percent" of what?): the name
// keeps the piece before them.
constexpr std::string_view generic_leaves[] = {"percent", "used",  "bytes",      "total",
                                               "ready",   "depth", "utilization"};

// Fields about the run's own bookkeeping, never worth charting by default.
constexpr std::string_view bookkeeping_words[] = {
    "id",        "ids",        "pid",        "rank",       "schema",
    "monitor",   "internal",   "observed",   "ingested",   "timestamp",
    "collector", "timestamps", "collectors", "monitoring", "bookkeeping"};

// The word lists are arrays so that a call can also pass a braced list.
template <std::size_t N>
bool is_one_of(std::string_view word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

template <std::size_t N>
bool any_word_of(const std::vector<std::string_view>& words, const std::string_view (&set)[N]) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return is_one_of(w, set); });
}

bool has_word(const std::vector<std::string_view>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// ---------------------------------------------------------------------------
// Text helpers

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (s.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out.append(to);
  }
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

// Pieces of `s` between any of the `separators`, empty ones kept. The views
// point into `s`.
std::vector<std::string_view> split_keep_empty(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || separators.find(s[i]) != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The path as the keyword tables read it: unescaped, without leading "/",
// in ASCII lower case.
std::string lowered_path(std::string_view path) {
  std::string s(path);
  replace_all(s, "~1", "/");
  replace_all(s, "~0", "~");
  s.erase(0, std::min(s.find_first_not_of('/'), s.size()));
  ascii_lower_in_place(s);
  return s;
}

std::string_view after_last_slash(std::string_view s) {
  const std::size_t slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

bool is_generic_leaf(std::string_view leaf) {
  return is_one_of(leaf, generic_leaves) || leaf.ends_with("_bytes") || leaf.ends_with("_percent");
}

bool is_per_second(std::string_view leaf) {
  return leaf.size() >= per_second_suffix.size() && leaf.ends_with(per_second_suffix);
}

ChartGroup group_of(std::string_view leaf, const std::vector<std::string_view>& words) {
  if (any_word_of(words, training_words)) return ChartGroup::training;
  if (any_word_of(words, throughput_words)) return ChartGroup::throughput;
  if (is_per_second(leaf)) return ChartGroup::throughput;
  if (has_word(words, "network") && is_one_of(leaf, network_rates)) return ChartGroup::throughput;
  if (any_word_of(words, pipeline_words)) return ChartGroup::pipeline;
  if (any_word_of(words, resource_words)) return ChartGroup::resources;
  return ChartGroup::other;
}

std::optional<std::string> unit_of(std::string_view leaf,
                                   const std::vector<std::string_view>& words) {
  if (leaf == "percent" || leaf.ends_with("_percent") || leaf.ends_with("_pct")) return "%";
  if (leaf == "bytes" || leaf.ends_with("_bytes")) return "bytes";
  if (leaf.ends_with("_ms")) return "ms";
  if (leaf.ends_with("_ns")) return "ns";
  if (leaf.ends_with("_seconds")) return "s";
  if (leaf == "samples_per_second") return "samples/s";
  if (leaf == "tokens_per_second") return "tokens/s";
  if (leaf.ends_with("_mbps")) return "Mbps";
  if (leaf.ends_with("_watts")) return "W";
  if (leaf.ends_with("_c") && has_word(words, "temperature")) return "\u00B0C";
  return std::nullopt;
}

// Appends one humanized piece (non-empty).
void append_display_word(std::string& out, std::string_view piece) {
  const std::string lower = to_ascii_lower(piece);
  if (is_one_of(lower, {"kl", "rx", "tx", "cpu", "gpu", "ram", "vram"})) {
    out += ascii_upper(piece);
  } else if (lower == "cpus") {
    out += "CPUs";
  } else if (lower == "gpus") {
    out += "GPUs";
  } else if (lower == "mbps") {
    out += "Mbps";
  } else if (lower == "load1") {
    out += "Load 1";
  } else if (lower == "load5") {
    out += "Load 5";
  } else if (lower == "load15") {
    out += "Load 15";
  } else {
    const std::size_t first = unicode::append_upper_first(out, piece);
    out.append(piece.substr(first));
  }
}

// ---------------------------------------------------------------------------
// Sources

// What the catalog shows of one registered source; computed once per source.
struct SourceView {
  const Source* source = nullptr;
  std::string label;
  std::optional<std::int64_t> rank;
  std::optional<std::string> node_id;
  bool labelled_primary = false;
};

const json::Value* member(const std::optional<json::Value>& object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  return object->as_object().find(key);
}

const json::Value* label_of(const std::optional<json::Value>& descriptor, std::string_view key) {
  const json::Value* labels = member(descriptor, "labels");
  if (!labels || !labels->is_object()) return nullptr;
  return labels->as_object().find(key);
}

SourceView view_of(const Source& source) {
  SourceView v;
  v.source = &source;
  v.rank = source.rank;
  if (!v.rank) {
    if (const json::Value* r = member(source.descriptor, "rank"); r && r->is_number())
      v.rank = r->to_i64();
  }
  v.node_id = source.node_id;
  if (!v.node_id) {
    if (const json::Value* n = member(source.descriptor, "node_id"); n && n->is_string())
      v.node_id = n->as_string();
  }
  if (const json::Value* name = label_of(source.descriptor, "name"); name && name->is_string()) {
    v.label = name->as_string();
  } else {
    v.label = humanize(source.role);
    constexpr std::string_view separator = " \u00B7 ";  // U+00B7 MIDDLE DOT
    if (v.rank) {
      v.label += separator;
      v.label += "rank ";
      v.label += std::to_string(*v.rank);
    }
    if (v.node_id) {
      v.label += separator;
      v.label += *v.node_id;
    }
  }
  const json::Value* primary = label_of(source.descriptor, primary_label);
  v.labelled_primary =
      primary && primary->is_string() && primary->as_string() == primary_label_value;
  return v;
}

using SourceMap = std::map<std::string, SourceView, std::less<>>;

// A source's head snapshot when a read began, and when it was observed.
struct PinnedHead {
  std::int64_t snapshot_id;
  std::int64_t observed_at_ns;
};
using PinnedHeads = std::map<std::string, PinnedHead, std::less<>>;

// Where a run's field rows go on after a read gave way.
struct FieldKey {
  std::string path;
  std::string source_id;
};

// ---------------------------------------------------------------------------
// Queries

constexpr std::string_view run_info_sql =
    "SELECT snapshot_count,first_observed_at_ns,last_observed_at_ns FROM chart_runs WHERE run_id=?";
constexpr std::string_view run_truncated_sql =
    "SELECT EXISTS(SELECT 1 FROM chart_runs WHERE run_id=? AND truncated=1)";
// One row over the limit, so that a run holding more always shows.
static_assert(max_catalog_axes == 256);
constexpr std::string_view run_axes_sql =
    "SELECT DISTINCT name FROM chart_source_axes WHERE run_id=? ORDER BY name LIMIT 257";
// The fields the read's state holds (a field row never changes, and one
// added since carries a newer first snapshot), from the start or after the
// (path, source) where the read gave way.
const std::string& run_fields_sql(bool after) {
  static const std::string head =
      "SELECT f.path,f.source_id,v.value,s.observed_at_ns,s.id\n"
      "FROM chart_fields f JOIN snapshot_heads h ON h.run_id=f.run_id AND h.source_id=f.source_id\n"
      "JOIN snapshots s ON s.id=h.snapshot_id\n"
      "LEFT JOIN chart_values v ON v.snapshot_id=s.id AND v.path=f.path\n"
      "WHERE f.run_id=?1 AND f.first_snapshot_id<=?2";
  static_assert(max_catalog_entries == 16384);
  static const std::string order = " ORDER BY f.path,f.source_id LIMIT 16385";
  static const std::string from_start = head + order;
  static const std::string from_after = head + " AND (f.path,f.source_id)>(?3,?4)" + order;
  return after ? from_after : from_start;
}
constexpr std::string_view head_value_sql =
    "SELECT value FROM chart_values WHERE snapshot_id=? AND path=?";
constexpr std::string_view run_heads_sql =
    "SELECT h.source_id,s.id,s.observed_at_ns FROM snapshot_heads h\n"
    "JOIN snapshots s ON s.id=h.snapshot_id WHERE h.run_id=?";
constexpr std::string_view newest_snapshot_sql = "SELECT COALESCE(MAX(id),0) FROM snapshots";
constexpr std::string_view reporters_sql =
    "SELECT source_id FROM chart_fields WHERE run_id=? AND path=? AND first_snapshot_id<=?";

EngineResult<ChartRunInfo> read_run_info(sqlite::Connection& db, const std::string& run_id) {
  ChartRunInfo info;
  info.run_id = run_id;
  auto st = db.prepare(run_info_sql);
  if (!st) return error_of(st);
  st->bind_static(1, run_id);
  auto row = st->step();
  if (!row) return error_of(row);
  if (!*row) return info;
  sqlite::RowReader r(*st);
  const std::int64_t count = r.int64();
  if (auto e = r.error()) return *e;
  if (count < 0)
    return tl::make_unexpected(
        EngineError::sqlite(0, "chart run snapshot count is negative: " + std::to_string(count)));
  info.snapshot_count = static_cast<std::uint64_t>(count);
  info.first_observed_at_ns = r.int64();
  info.last_observed_at_ns = r.int64();
  if (auto e = r.error()) return *e;
  return info;
}

EngineResult<bool> read_run_truncated(sqlite::Connection& db, const std::string& run_id) {
  auto st = db.prepare(run_truncated_sql);
  if (!st) return error_of(st);
  auto exists = st->bind_static(1, run_id).single_int64("EXISTS returned no row");
  if (!exists) return error_of(exists);
  return *exists != 0;
}

EngineResult<void> read_run_axes(sqlite::Connection& db, const std::string& run_id,
                                 std::set<std::string, std::less<>>& axes) {
  auto st = db.prepare(run_axes_sql);
  if (!st) return error_of(st);
  st->bind_static(1, run_id);
  auto names = sqlite::collect_rows(*st, sqlite::first_text);
  if (!names) return error_of(names);
  axes.insert(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
  return {};
}

// The state shared by the per-run field reads.
struct Collector {
  const SourceMap& sources;
  std::map<std::string, ChartMetric, std::less<>> metrics;
  std::size_t entries = 0;
  std::uint64_t entry_bytes = 0;
  bool truncated = false;
  std::string scratch;  // compact text of the entry being priced
};

// The collected metric of `path`, added named when it is new.
ChartMetric& metric_of(Collector& c, std::string_view path) {
  auto it = c.metrics.find(path);
  if (it == c.metrics.end()) {
    MetricNaming naming = name_metric(path);
    ChartMetric m;
    m.path = std::string(path);
    m.name = std::move(naming.name);
    m.group = naming.group;
    m.unit = std::move(naming.unit);
    it = c.metrics.emplace(m.path, std::move(m)).first;
  }
  return it->second;
}

// Where a catalog read stands: the state it began from, and where it gives
// way to a restart of the log (no lease: it never does).
struct ReadPlace {
  sqlite::ReadPool::Lease* lease;
  const WaitCheck& check;
  // The newest snapshot when the read began: rows it loads after giving way
  // are those of that state.
  std::int64_t newest = 0;
  // Per run, each source's head when the read began: a head moves.
  std::map<std::string, PinnedHeads, std::less<>> heads;

  bool asked_to_give_way() const { return lease && lease->asked_to_give_way(); }
  EngineResult<void> give_way() const {
    return lease ? lease->give_way_in_read(check) : EngineResult<void>{};
  }
};

EngineResult<PinnedHeads> read_run_heads(sqlite::Connection& db, const std::string& run_id) {
  auto st = db.prepare(run_heads_sql);
  if (!st) return error_of(st);
  st->bind_static(1, run_id);
  PinnedHeads heads;
  for (;;) {
    auto row = st->step();
    if (!row) return error_of(row);
    if (!*row) return heads;
    sqlite::RowReader r(*st);
    std::string source_id = r.text();
    const std::int64_t snapshot_id = r.int64();
    const std::int64_t observed = r.int64();
    if (auto e = r.error()) return *e;
    heads.insert_or_assign(std::move(source_id), PinnedHead{snapshot_id, observed});
  }
}

// The latest value of `path` in the head the read began from, and when that
// head was observed; nothing when the source had no head then.
EngineResult<std::optional<PinnedHead>> pinned_entry(sqlite::Connection& db, const ReadPlace& place,
                                                     const std::string& run_id,
                                                     const sqlite::Statement& row,
                                                     ChartMetricSource& entry) {
  const std::int64_t head_id = row.column_int64(4);
  if (head_id <= place.newest) {
    if (!row.column_is_null(2)) entry.latest_value = row.column_double(2);
    return PinnedHead{head_id, row.column_int64(3)};
  }
  // The head moved since the read began (it gave way meanwhile).
  const PinnedHeads& heads = place.heads.find(run_id)->second;
  const auto pinned = heads.find(entry.source_id);
  if (pinned == heads.end()) return std::nullopt;
  auto st = db.prepare(head_value_sql);
  if (!st) return error_of(st);
  st->bind(1, pinned->second.snapshot_id).bind_static(2, row.column_text(0));
  auto found = st->step();
  if (!found) return error_of(found);
  if (*found) entry.latest_value = st->column_double(0);
  return pinned->second;
}

// The fields of `run_id` after `after` (all without it), up to the end or to
// where a restart of the log asks the read to give way: then the key of the
// last row loaded, to go on after.
EngineResult<std::optional<FieldKey>> read_run_fields_part(sqlite::Connection& db,
                                                           const ReadPlace& place,
                                                           const std::string& run_id,
                                                           const std::optional<FieldKey>& after,
                                                           Collector& c, ChartMetric*& metric) {
  auto st = db.prepare(run_fields_sql(after.has_value()));
  if (!st) return error_of(st);
  st->bind_static(1, run_id).bind(2, place.newest);
  if (after) st->bind_static(3, after->path).bind_static(4, after->source_id);
  bool loaded = false;
  for (;;) {
    // Between two rows: those to come are of the state the read began from.
    if (loaded && place.asked_to_give_way())
      return FieldKey{std::string(st->column_text(0)), std::string(st->column_text(1))};
    auto row = st->step();
    if (!row) return error_of(row);
    if (!*row) return std::nullopt;
    loaded = true;
    sqlite::RowReader r(*st);
    const std::string_view path = r.text_view();
    std::string source_id = r.text();
    if (auto e = r.error()) return *e;

    const auto found = c.sources.find(source_id);
    // Registered after the caller listed the sources, and scraped since: the
    // answer is that of the list, so the source waits for the next one.
    if (found == c.sources.end()) continue;
    const SourceView& view = found->second;

    ChartMetricSource entry;
    entry.run_id = run_id;
    entry.source_id = std::move(source_id);
    auto head = pinned_entry(db, place, run_id, *st, entry);
    if (!head) return error_of(head);
    if (!*head) continue;
    entry.label = view.label;
    entry.role = view.source->role;
    entry.rank = view.rank;
    entry.node_id = view.node_id;
    entry.primary = view.labelled_primary;
    entry.observed_at_ns = (*head)->observed_at_ns;

    c.scratch.clear();
    json::append_json(c.scratch, entry);
    ++c.entries;
    c.entry_bytes += path.size() + c.scratch.size() + catalog_entry_overhead_bytes;
    if (c.entries > max_catalog_entries || c.entry_bytes > catalog_entry_budget_bytes) {
      // The totals keep this entry, so no later run adds one either.
      c.truncated = true;
      return std::nullopt;
    }

    if (!metric || metric->path != path) metric = &metric_of(c, path);
    if (metric->run_ids.empty() || metric->run_ids.back() != run_id)
      metric->run_ids.push_back(run_id);
    metric->sources.push_back(std::move(entry));
  }
}

// The fields of `run_id`, giving way between two rows when a restart of the
// log asks it to.
EngineResult<void> read_run_fields(sqlite::Connection& db, const ReadPlace& place,
                                   const std::string& run_id, Collector& c) {
  ChartMetric* metric = nullptr;  // the previous row's, reused while the path repeats
  std::optional<FieldKey> after;
  for (;;) {
    auto part = read_run_fields_part(db, place, run_id, after, c, metric);
    if (!part) return error_of(part);
    if (!*part) return {};
    after = std::move(**part);
    if (auto r = place.give_way(); !r) return r;
  }
}

// A source keeps its primary mark only as the one labelled reporter of the
// field in its run; the only reporter is primary whatever its labels. Only
// the given sources count: the answer leaves the others out.
EngineResult<void> settle_primaries(sqlite::Connection& db, const ReadPlace& place,
                                    const SourceMap& sources, std::vector<ChartMetric>& metrics) {
  auto st = db.prepare(reporters_sql);
  if (!st) return error_of(st);
  for (ChartMetric& metric : metrics) {
    // A metric's entries are grouped by run, in the order of its run ids.
    std::size_t entry = 0;
    for (const std::string& run_id : metric.run_ids) {
      st->reset();
      // The reporters counted are those of the state the read began from.
      if (auto r = place.give_way(); !r) return r;
      st->bind_static(1, run_id).bind_static(2, metric.path).bind(3, place.newest);
      std::size_t reporters = 0;
      std::size_t labelled = 0;
      for (;;) {
        auto row = st->step();
        if (!row) return error_of(row);
        if (!*row) break;
        const auto found = sources.find(st->column_text(0));
        if (found == sources.end()) continue;
        ++reporters;
        if (found->second.labelled_primary) ++labelled;
      }
      for (; entry < metric.sources.size() && metric.sources[entry].run_id == run_id; ++entry) {
        bool& primary = metric.sources[entry].primary;
        primary = reporters == 1 || (primary && labelled == 1);
      }
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Defaults

struct Candidate {
  ChartGroup group;
  bool nested;
  int rank;
  std::string_view path;
  std::optional<ScopedSignal> signal;
  const std::vector<std::string>* run_ids;
};

std::optional<int> resources_rank(std::string_view leaf,
                                  const std::optional<ScopedSignal>& signal) {
  const std::string_view context = signal ? std::string_view(signal->context) : std::string_view();
  if (is_one_of(leaf, {"percent", "utilization", "used_percent", "usage_percent",
                       "utilization_percent"})) {
    if (context == "cpu") return 0;
    if (context == "gpu") return 1;
    if (context == "ram" || context == "memory" || context == "vram") return 2;
    if (context == "disk") return 4;
    return 5;
  }
  if (leaf == "memory_percent") return 3;
  if (leaf == "load1" && context == "cpu") return 6;
  if ((leaf == "load5" || leaf == "load15") && context == "cpu") return 7;
  if (leaf == "used_bytes" || leaf == "memory_used_bytes") return 8;
  if (leaf == "running_gpus") return 9;
  if (leaf == "power_watts") return 10;
  if (leaf == "temperature_c") return 11;
  if (is_one_of(leaf, {"avg10", "avg60", "avg300"}) && context == "pressure") return 12;
  if (leaf == "free_bytes" || leaf == "available_bytes") return 20;
  return std::nullopt;
}

std::optional<int> default_rank(ChartGroup group, std::string_view leaf,
                                const std::vector<std::string_view>& leaf_words,
                                const std::optional<ScopedSignal>& signal) {
  switch (group) {
    case ChartGroup::training:
      if (has_word(leaf_words, "loss")) return 0;
      if (has_word(leaf_words, "reward")) return 1;
      if (any_word_of(leaf_words, {"objective", "accuracy"})) return 2;
      if (any_word_of(leaf_words, {"entropy", "kl"})) return 3;
      return std::nullopt;
    case ChartGroup::throughput:
      if (is_per_second(leaf)) return 0;
      if (any_word_of(leaf_words, {"fps", "throughput"})) return 0;
      if (signal && signal->context == "network" && is_one_of(leaf, network_rates)) return 5;
      if (is_one_of(leaf, {"steps", "tokens", "samples"})) return 10;
      return std::nullopt;
    case ChartGroup::pipeline:
      if (any_word_of(leaf_words, {"backlog", "depth", "ready"})) return 0;
      if (has_word(leaf_words, "latency")) return 1;
      if (any_word_of(leaf_words, {"inflight", "pending"})) return 2;
      return std::nullopt;
    case ChartGroup::resources: return resources_rank(leaf, signal);
    case ChartGroup::other: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Candidate> candidate_of(const ChartMetric& metric) {
  {
    std::string unescaped = metric.path;
    replace_all(unescaped, "~1", "/");
    ascii_lower_in_place(unescaped);
    if (any_word_of(split_keep_empty(unescaped, "/_-"), bookkeeping_words)) return std::nullopt;
  }
  const std::vector<std::string> segments = metric_parts(metric.path);
  if (segments.empty()) return std::nullopt;
  const std::string leaf = to_ascii_lower(segments.back());
  std::optional<ScopedSignal> signal = scoped_signal(metric.path);
  const std::optional<int> rank =
      default_rank(metric.group, leaf, split_keep_empty(leaf, "_-"), signal);
  if (!rank) return std::nullopt;
  const bool nested = signal && signal->nested;
  return Candidate{metric.group, nested, *rank, metric.path, std::move(signal), &metric.run_ids};
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<std::string> metric_parts(std::string_view path) {
  std::string s(path);
  replace_all(s, "~1", "/");
  replace_all(s, "~0", "~");
  std::vector<std::string> out;
  for (std::string_view piece : split_keep_empty(s, "/"))
    if (!piece.empty()) out.emplace_back(piece);
  return out;
}

std::optional<std::size_t> context_start(std::span<const std::string> segments) {
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (is_one_of(to_ascii_lower(segments[i]), context_words)) return i;
  return std::nullopt;
}

std::optional<ScopedSignal> scoped_signal(std::string_view path) {
  const std::vector<std::string> segments = metric_parts(path);
  const std::optional<std::size_t> i = context_start(segments);
  if (!i) return std::nullopt;
  return ScopedSignal{to_ascii_lower(segments[*i]), *i + 2 < segments.size(),
                      to_ascii_lower(segments.back())};
}

std::string humanize(std::string_view text) {
  std::string out;
  for (std::string_view piece : split_keep_empty(text, "_- ")) {
    if (piece.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    append_display_word(out, piece);
  }
  return out;
}

MetricNaming name_metric(std::string_view path) {
  const std::string lowered = lowered_path(path);
  const std::string_view leaf = after_last_slash(lowered);
  const std::vector<std::string_view> words = split_keep_empty(lowered, "/_-");

  MetricNaming out;
  out.group = group_of(leaf, words);
  out.unit = unit_of(leaf, words);

  const std::vector<std::string> segments = metric_parts(path);
  if (const std::optional<std::size_t> i = context_start(segments)) {
    std::string scoped;
    for (std::size_t k = *i; k < segments.size(); ++k) {
      if (k > *i) scoped.push_back(' ');
      scoped += segments[k];
    }
    out.name = humanize(scoped);
  } else if (is_generic_leaf(leaf)) {
    // The piece before the leaf says what the generic leaf measures.
    const std::vector<std::string_view> pieces = split_keep_empty(lowered, "/");
    std::string last_two(pieces.size() >= 2 ? pieces[pieces.size() - 2] : std::string_view());
    if (pieces.size() >= 2) last_two.push_back(' ');
    last_two += pieces.back();
    out.name = humanize(last_two);
  } else {
    out.name = humanize(leaf);
  }
  return out;
}

std::vector<std::string> default_paths(std::span<const ChartMetric> metrics) {
  std::vector<Candidate> candidates;
  for (const ChartMetric& metric : metrics)
    if (std::optional<Candidate> c = candidate_of(metric)) candidates.push_back(std::move(*c));

  // An aggregate field (gpu/utilization) stands for its per-instance fields
  // (gpu/0/utilization) in the runs it covers.
  std::map<std::pair<std::string_view, std::string_view>, std::set<std::string_view>> aggregates;
  for (const Candidate& c : candidates) {
    if (!c.signal || c.signal->nested) continue;
    auto& runs = aggregates[{c.signal->context, c.signal->leaf}];
    runs.insert(c.run_ids->begin(), c.run_ids->end());
  }
  std::erase_if(candidates, [&](const Candidate& c) {
    if (!c.nested) return false;
    const auto it = aggregates.find({c.signal->context, c.signal->leaf});
    if (it == aggregates.end()) return false;
    return std::all_of(c.run_ids->begin(), c.run_ids->end(),
                       [&](const std::string& run) { return it->second.contains(run); });
  });

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return std::tie(a.group, a.nested, a.rank, a.path) <
                            std::tie(b.group, b.nested, b.rank, b.path);
                   });

  std::vector<std::string> picked;
  const auto is_picked = [&](std::string_view path) {
    return std::find(picked.begin(), picked.end(), path) != picked.end();
  };
  for (ChartGroup group : {ChartGroup::training, ChartGroup::throughput, ChartGroup::pipeline,
                           ChartGroup::resources}) {
    const auto best = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const Candidate& c) { return c.group == group; });
    if (best != candidates.end()) picked.emplace_back(best->path);
  }
  for (const Candidate& c : candidates) {
    if (picked.size() >= max_default_metrics) break;
    if (!is_picked(c.path)) picked.emplace_back(c.path);
  }
  return picked;
}

EngineResult<void> check_catalog_request(const ChartCatalogRequest& request) {
  if (auto r = snapshot_store::check_ids(request.run_ids, max_catalog_runs); !r) return r;
  if (request.run_ids.empty()) return invalid_input(std::string(catalog_run_count_text));
  return {};
}

EngineResult<ChartCatalogResponse> catalog(sqlite::Connection& connection,
                                           const ChartCatalogRequest& request,
                                           std::span<const Source> sources,
                                           sqlite::ReadPool::Lease* lease, const WaitCheck& check) {
  const std::set<std::string, std::less<>> run_set(request.run_ids.begin(), request.run_ids.end());
  SourceMap source_map;
  for (const Source& source : sources)
    if (!source_map.contains(source.id)) source_map.emplace(source.id, view_of(source));

  // One read transaction for the whole catalog: every statement would
  // otherwise take and drop the database's read lock on its own, which costs
  // more than reading its rows.
  std::optional<sqlite::Transaction> read;
  if (!connection.in_transaction()) {
    auto tx = sqlite::Transaction::begin(connection);
    if (!tx) return error_of(tx);
    read.emplace(std::move(*tx));
  }

  ChartCatalogResponse response;
  std::set<std::string, std::less<>> axis_set;
  Collector collector{source_map, {}, 0, 0, false, {}};
  ReadPlace place{lease, check, 0, {}};

  // What a stored row of a run does not hold (its counts, axes and heads,
  // which change as it grows) is read from one state before the read may
  // give way; the fields and their reporters after it.
  auto newest = connection.prepare(newest_snapshot_sql);
  if (!newest) return error_of(newest);
  auto newest_id = newest->single_int64("MAX(id) returned no row");
  if (!newest_id) return error_of(newest_id);
  place.newest = *newest_id;
  for (const std::string& run_id : run_set) {
    auto info = read_run_info(connection, run_id);
    if (!info) return error_of(info);
    response.runs.push_back(std::move(*info));

    auto run_truncated = read_run_truncated(connection, run_id);
    if (!run_truncated) return error_of(run_truncated);
    if (*run_truncated) response.truncated = true;

    if (auto r = read_run_axes(connection, run_id, axis_set); !r) return error_of(r);
    if (axis_set.size() > max_catalog_axes) response.truncated = true;

    auto heads = read_run_heads(connection, run_id);
    if (!heads) return error_of(heads);
    place.heads.emplace(run_id, std::move(*heads));
  }
  for (const std::string& run_id : run_set) {
    if (auto r = read_run_fields(connection, place, run_id, collector); !r) return error_of(r);
  }
  if (collector.truncated) response.truncated = true;

  response.metrics.reserve(collector.metrics.size());
  for (auto& [path, metric] : collector.metrics) response.metrics.push_back(std::move(metric));
  if (auto r = settle_primaries(connection, place, source_map, response.metrics); !r)
    return error_of(r);

  response.defaults = default_paths(response.metrics);

  response.axes.reserve(2 + std::min(axis_set.size(), max_catalog_axes));
  response.axes.emplace_back(wall_time_axis);
  response.axes.emplace_back(elapsed_axis);
  for (const std::string& name : axis_set) {
    if (response.axes.size() >= 2 + max_catalog_axes) break;
    response.axes.push_back(name);
  }

  static_assert(max_catalog_bytes == json_size::max_bytes);
  if (!json_size::measure(response)) return invalid_input(std::string(catalog_too_large_text));
  return response;
}

}  // namespace wem::chart_index

namespace wem {

// The store's read, here beside the catalog it builds: the store below knows
// nothing of the catalog.
EngineResult<ChartCatalogResponse> SnapshotStore::catalog(const ChartCatalogRequest& request,
                                                          std::span<const Source> sources,
                                                          const TableReadControl& control) {
  if (auto checked = chart_index::check_catalog_request(request); !checked)
    return error_of(checked);
  if (auto r = reserve_read_memory(read_memory_, snapshot_store::answer_memory_bytes, control); !r)
    return error_of(r);
  auto db = borrow_for(control);
  if (!db) return error_of(db);
  const WaitCheck check = [&control] { return control.check(); };
  return chart_index::catalog(**db, request, sources, &*db, check);
}

}  // namespace wem
