// Life cycles of runs and sources, the bookkeeping of scrapes, the counts of
// the statistics read and the source selection of table reads.
#include <algorithm>

#include "common/unicode.hpp"
#include "storage/repository.hpp"
#include "storage/repository_rows.hpp"
#include "wem/core/clock.hpp"

namespace wem {

namespace {

// Rows fetched by a table selection: one more than allowed tells "too many"
// without counting them all.
constexpr std::size_t table_selection_row_limit = table_selection_max_sources + 1;
static_assert(table_selection_max_sources == 256, "the selection message names the limit");

// Terminal statuses accept nothing; "created" may move anywhere, "running"
// only to an end.
bool run_transition_allowed(RunStatus from, RunStatus to) {
  switch (from) {
    case RunStatus::created: return to != RunStatus::created;
    case RunStatus::running:
      return to == RunStatus::finished || to == RunStatus::failed || to == RunStatus::cancelled;
    case RunStatus::finished:
    case RunStatus::failed:
    case RunStatus::cancelled: return false;
  }
  return false;
}

// "active" and "stale" are the scraper's to set, never a request's.
bool source_transition_allowed(SourceState from, SourceState to) {
  const bool to_control =
      to == SourceState::draining || to == SourceState::ended || to == SourceState::lost;
  switch (from) {
    case SourceState::discovered:
    case SourceState::active:
    case SourceState::stale: return to_control;
    case SourceState::draining: return to == SourceState::ended || to == SourceState::lost;
    case SourceState::ended:
    case SourceState::lost: return false;
  }
  return false;
}

// `InvalidInput` for a change of `what` from `from` to `to` that the life
// cycle does not allow.
template <class State>
tl::unexpected<EngineError> transition_refused(std::string_view what, State from, State to) {
  return invalid_input("invalid " + std::string(what) + " transition: " +
                       std::string(to_string(from)) + " -> " + std::string(to_string(to)));
}

// The state a run's remaining sources take when the run reaches `status`;
// none when the run is not ending.
std::optional<SourceState> cascade_state(RunStatus status) {
  switch (status) {
    case RunStatus::finished:
    case RunStatus::cancelled: return SourceState::ended;
    case RunStatus::failed: return SourceState::lost;
    case RunStatus::created:
    case RunStatus::running: return std::nullopt;
  }
  return std::nullopt;
}

// Runs a statement that yields one integer.
EngineResult<std::int64_t> single_count(sqlite::Connection& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return error_of(stmt);
  return stmt->single_int64("count query returned no row");
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycles

EngineResult<Run> Repository::update_run_status(std::string_view run_id, RunStatus status) {
  std::lock_guard lock(mutex_);
  auto tx = sqlite::Transaction::begin(*db_);
  if (!tx) return error_of(tx);

  auto text = repository::row_by_id(*db_, "SELECT status FROM runs WHERE id=?1", run_id,
                                    repository::unknown_run_text, sqlite::first_text);
  if (!text) return error_of(text);
  const RunStatus stored = repository::parse_run_status(*text);

  if (stored != status) {
    if (!run_transition_allowed(stored, status))
      return transition_refused("run status", stored, status);
    {
      auto update = db_->prepare("UPDATE runs SET status=?2, updated_at_ns=?3 WHERE id=?1");
      if (!update) return error_of(update);
      if (auto r =
              update->bind(1, run_id).bind_static(2, to_string(status)).bind(3, now_ns()).run();
          !r)
        return error_of(r);
    }
    if (auto cascade = cascade_state(status)) {
      // One statement for all of the run's sources, so the cascade costs the
      // same however many there are.
      auto update = db_->prepare(
          "UPDATE sources SET state=?2 WHERE run_id=?1 AND state NOT IN ('ended', 'lost')");
      if (!update) return error_of(update);
      if (auto r = update->bind(1, run_id).bind_static(2, to_string(*cascade)).run(); !r)
        return error_of(r);
    }
  }

  auto run = run_row(run_id);
  if (!run) return run;
  if (auto r = tx->commit(); !r) return error_of(r);
  return run;
}

EngineResult<Source> Repository::update_source_state(std::string_view source_id,
                                                     SourceState state) {
  std::lock_guard lock(mutex_);
  auto tx = sqlite::Transaction::begin(*db_);
  if (!tx) return error_of(tx);

  auto text = repository::row_by_id(*db_, "SELECT state FROM sources WHERE id=?1", source_id,
                                    repository::unknown_source_text, sqlite::first_text);
  if (!text) return error_of(text);
  const SourceState stored = repository::parse_source_state(*text);

  if (stored != state) {
    if (!source_transition_allowed(stored, state))
      return transition_refused("source state", stored, state);
    auto update = db_->prepare("UPDATE sources SET state=?2 WHERE id=?1");
    if (!update) return error_of(update);
    if (auto r = update->bind(1, source_id).bind_static(2, to_string(state)).run(); !r)
      return error_of(r);
  }

  auto source = source_row(source_id);
  if (!source) return source;
  if (auto r = tx->commit(); !r) return error_of(r);
  return source;
}

// ---------------------------------------------------------------------------
// Scrape bookkeeping

EngineResult<void> Repository::update_source_success(std::string_view source_id,
                                                     const SnapshotDescriptor& descriptor,
                                                     std::int64_t at_ns) {
  const ScrapeOutcome outcome{source_id, &descriptor, at_ns, {}};
  EngineResult<void> result;
  record_scrapes(std::span(&outcome, 1), std::span(&result, 1));
  return result;
}

EngineResult<void> Repository::update_source_failure(std::string_view source_id,
                                                     std::string_view error) {
  const ScrapeOutcome outcome{source_id, nullptr, 0, error};
  EngineResult<void> result;
  record_scrapes(std::span(&outcome, 1), std::span(&result, 1));
  return result;
}

void Repository::record_scrapes(std::span<const ScrapeOutcome> outcomes,
                                std::span<EngineResult<void>> results) {
  // Written before the lock: the texts do not depend on the database.
  std::vector<std::string> descriptor_json(outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    if (outcomes[i].descriptor) descriptor_json[i] = outcomes[i].descriptor->serialize();

  std::lock_guard lock(mutex_);
  sqlite::transaction_of_parts(
      *db_, results, [&](std::size_t i) { return record_scrape(outcomes[i], descriptor_json[i]); });
}

// The conditions are evaluated inside the statements, so a source that a
// client has just stopped, or whose run has just ended, is left alone.
EngineResult<void> Repository::record_scrape(const ScrapeOutcome& outcome,
                                             std::string_view descriptor_json) {
  const std::string_view source_id = outcome.source_id;
  if (!outcome.descriptor) {
    // A source that fails again as it failed last leaves the database as it
    // is: a trainer that died would otherwise write it at every scrape, and
    // every list read for a page would come back anew.
    auto stmt = db_->prepare(
        "UPDATE sources SET state='stale', last_error=?2 WHERE id=?1 AND EXISTS (SELECT 1 FROM "
        "runs WHERE runs.id=sources.run_id AND runs.status IN ('created', 'running')) AND state "
        "NOT IN ('draining', 'ended', 'lost') AND (state IS NOT 'stale' OR last_error IS NOT ?2)");
    if (!stmt) return error_of(stmt);
    return stmt->bind(1, source_id).bind(2, outcome.error).run();
  }
  const SnapshotDescriptor& descriptor = *outcome.descriptor;
  const std::int64_t at_ns = outcome.at_ns;
  {
    auto stmt = db_->prepare(
        "UPDATE sources SET state='active', source_session_id=?2, last_success_at_ns=?3, "
        "last_error=NULL WHERE id=?1 AND EXISTS (SELECT 1 FROM runs WHERE runs.id=sources.run_id "
        "AND runs.status IN ('created', 'running')) AND state NOT IN ('draining', 'ended', "
        "'lost')");
    if (!stmt) return error_of(stmt);
    if (auto r =
            stmt->bind(1, source_id).bind(2, descriptor.source_session_id).bind(3, at_ns).run();
        !r)
      return r;
  }
  {
    auto stmt = db_->prepare(
        "INSERT INTO source_descriptors(source_id, descriptor_json, updated_at_ns) "
        "VALUES (?1, ?2, ?3) ON CONFLICT(source_id) DO UPDATE SET "
        "descriptor_json=excluded.descriptor_json, updated_at_ns=excluded.updated_at_ns");
    if (!stmt) return error_of(stmt);
    if (auto r = stmt->bind(1, source_id).bind_static(2, descriptor_json).bind(3, at_ns).run(); !r)
      return r;
  }
  auto stmt = db_->prepare(
      "UPDATE runs SET status='running', updated_at_ns=?2 WHERE status='created' "
      "AND id=(SELECT run_id FROM sources WHERE id=?1)");
  if (!stmt) return error_of(stmt);
  return stmt->bind(1, source_id).bind(2, at_ns).run();
}

// ---------------------------------------------------------------------------
// Reads for statistics and tables

EngineResult<std::int64_t> Repository::stored_source_count() {
  std::lock_guard lock(mutex_);
  return single_count(*db_, "SELECT COUNT(*) FROM sources WHERE last_success_at_ns IS NOT NULL");
}

EngineResult<void> Repository::exec_on_writer(std::string_view sql) {
  std::lock_guard lock(mutex_);
  return db_->exec(sql);
}

EngineResult<MetadataCounts> Repository::counts() {
  std::lock_guard lock(mutex_);
  MetadataCounts c;
  struct Query {
    std::string_view sql;
    std::int64_t MetadataCounts::*field;
  };
  static constexpr Query queries[] = {
      {"SELECT COUNT(*) FROM sources WHERE state='active'", &MetadataCounts::active_sources},
      {"SELECT COUNT(*) FROM projects", &MetadataCounts::projects},
      {"SELECT COUNT(*) FROM experiments", &MetadataCounts::experiments},
      {"SELECT COUNT(*) FROM runs", &MetadataCounts::runs},
      {"SELECT COUNT(*) FROM sources", &MetadataCounts::sources},
  };
  for (const Query& q : queries) {
    auto n = single_count(*db_, q.sql);
    if (!n) return error_of(n);
    c.*q.field = *n;
  }
  return c;
}

EngineResult<std::vector<Source>> Repository::table_sources(
    std::span<const std::string> run_ids, std::span<const std::string> source_ids) {
  std::lock_guard lock(mutex_);
  for (const std::string& run_id : run_ids) {
    auto stmt = db_->prepare("SELECT EXISTS(SELECT 1 FROM runs WHERE id=?)");
    if (!stmt) return error_of(stmt);
    auto row = stmt->bind(1, run_id).step();
    if (!row) return error_of(row);
    if (!*row || stmt->column_int64(0) == 0)
      return invalid_input("unknown Run " + unicode::quoted(run_id));
  }

  std::string sql = "SELECT " WEM_REPOSITORY_SOURCE_COLUMNS " FROM sources WHERE run_id IN (";
  const auto placeholders = [&sql](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
  };
  placeholders(run_ids.size());
  if (!source_ids.empty()) {
    sql += " AND id IN (";
    placeholders(source_ids.size());
  }
  sql += " ORDER BY run_id,id LIMIT " + std::to_string(table_selection_row_limit);

  // The text varies with the list lengths: keep it out of the statement cache.
  auto stmt = db_->prepare_uncached(sql);
  if (!stmt) return error_of(stmt);
  int index = 1;
  for (const std::string& id : run_ids) stmt->bind_static(index++, id);
  for (const std::string& id : source_ids) stmt->bind_static(index++, id);
  auto sources = sqlite::collect_rows(*stmt, repository::source_from_row);
  if (!sources) return sources;

  if (sources->size() >= table_selection_row_limit)
    return invalid_input("table selection exceeds 256 Sources; narrow run_ids/source_ids");

  // The rows are few (at most 256) and sorted by (run, id), not by id alone:
  // a sorted copy of their ids makes each check a binary search.
  if (!source_ids.empty()) {
    std::vector<std::string_view> found;
    found.reserve(sources->size());
    for (const Source& s : *sources) found.push_back(s.id);
    std::sort(found.begin(), found.end());
    for (const std::string& id : source_ids) {
      if (!std::binary_search(found.begin(), found.end(), std::string_view(id)))
        return invalid_input("unknown source_ids or Source does not belong to selected run_ids");
    }
  }
  return sources;
}

}  // namespace wem
