// Private to the repository's sources: the column lists its statements share
// and the mappers that turn one result row into a record.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "storage/sqlite.hpp"
#include "wem/core/metadata.hpp"

// Column lists as literals so that whole statements are joined at compile
// time. The mappers below read them by position, in exactly this order.
#define WEM_REPOSITORY_RUN_COLUMNS \
  "id, experiment_id, name, status, config_json, created_at_ns, updated_at_ns"
#define WEM_REPOSITORY_SOURCE_COLUMNS                                                 \
  "id, run_id, attempt_id, role, endpoint, node_id, rank, state, source_session_id, " \
  "last_success_at_ns, last_error, scrape_interval_ms, timeout_ms, "                  \
  "(SELECT descriptor_json FROM source_descriptors WHERE source_id=sources.id)"

namespace wem::repository {

// Stored texts never fail a read: an unknown one counts as the initial value,
// so a row written by a newer or damaged program still lists.
inline RunStatus parse_run_status(std::string_view text) { return parse_run_status_lenient(text); }
inline SourceState parse_source_state(std::string_view text) {
  return parse_source_state_lenient(text);
}

// The row under `row` (positioned by a successful step) as a record. A value
// of another storage class than its column's, or a stored descriptor that is
// not JSON, is a storage error.
EngineResult<Run> run_from_row(const sqlite::Statement& row);
EngineResult<Source> source_from_row(const sqlite::Statement& row);

// Failures of a read by id that finds no row; the id follows.
inline constexpr std::string_view unknown_run_text = "unknown run: ";
inline constexpr std::string_view unknown_source_text = "unknown source: ";

// The row that `sql` selects by the id bound to ?1, mapped by `map` (as for
// `sqlite::collect_rows`); no row is `InvalidInput` `unknown` and the id.
template <class Map>
auto row_by_id(sqlite::Connection& db, std::string_view sql, std::string_view id,
               std::string_view unknown, Map map)
    -> std::invoke_result_t<Map&, const sqlite::Statement&> {
  auto stmt = db.prepare(sql);
  if (!stmt) return error_of(stmt);
  auto found = stmt->bind(1, id).step();
  if (!found) return error_of(found);
  if (!*found) return invalid_input(std::string(unknown) + std::string(id));
  return map(std::as_const(*stmt));
}

}  // namespace wem::repository
