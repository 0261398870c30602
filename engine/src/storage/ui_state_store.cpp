/*
 * Keeps UI state in SQLite: one workspace document shared by all browsers, and one preferences
 * document per browser. A session starts with `read`, which finds or creates the browser's row and
 * notes the visit; the saves refuse a browser that has no row, so `read` has to come first. Both
 * saves run through the `save` template, which checks, applies and writes a request in one
 * transaction. A revision number in each document catches stale saves, and the last mutation
 * stored beside it recognises a retry. A workspace save can also rewrite the preferences of other
 * browsers, whose selections depend on the workspace sets.
 */
#include "storage/ui_state_store.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "wem/core/clock.hpp"
#include "wem/core/ids.hpp"

namespace wem {

namespace ui_state {

// The length is compared first, so a valid id has exactly 8 + 32 = 40 characters. Uppercase hex
// digits are rejected.
bool valid_browser_id(std::string_view id) {
  constexpr std::string_view prefix = "browser_";
  constexpr std::size_t hex_digits = 32;
  if (id.size() != prefix.size() + hex_digits || !id.starts_with(prefix)) return false;
  for (char c : id.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace ui_state

namespace {

constexpr std::int64_t ns_per_second = 1'000'000'000;
constexpr std::string_view bootstrap_message =
    "missing, invalid, or unknown wem_browser cookie; GET /api/ui/state to bootstrap before "
    "retrying";

// A row of either table: its document and its last save.
struct StoredRow {
  std::string document_json;
  // Null after pruning has rewritten a browser's document, as the row then no longer holds the
  // result of that save.
  std::optional<std::string> mutation_id;
  // The full request text of that save, compared byte for byte to tell a retry from a reused id.
  std::optional<std::string> mutation_json;
};

// Returns the bare unexpected value, so the same call works in functions whose results carry
// different types.
template <class T>
tl::unexpected<EngineError> invalid(T&& message) {
  return tl::make_unexpected(EngineError::invalid_input(std::string(std::forward<T>(message))));
}

template <class Document>
EngineResult<Document> decode(std::string_view text) {
  // A document that does not parse becomes an error for the caller; no default is put in its
  // place.
  auto document = Document::deserialize(text);
  if (!document) return tl::make_unexpected(EngineError::json(std::move(document.error())));
  return std::move(*document);
}

// The row of `sql` (one optional parameter), or none.
EngineResult<std::optional<StoredRow>> stored_row(sqlite::Connection& db, std::string_view sql,
                                                  std::optional<std::string_view> key) {
  auto statement = db.prepare(sql);
  if (!statement) return error_of(statement);
  // The workspace query has no parameter, so nothing is bound when the key is absent.
  if (key) statement->bind(1, *key);
  auto found = statement->step();
  if (!found) return error_of(found);
  // No row is a success with an empty optional. Callers decide whether that is an error, as they
  // do not agree on it.
  if (!*found) return std::optional<StoredRow>();
  sqlite::RowReader row(*statement);
  // Braces make the three reads run left to right, which has to match the column order in both
  // SELECT statements. One error check after them covers all three.
  StoredRow out{row.text(), row.optional_text(), row.optional_text()};
  if (auto e = row.error()) return *e;
  return std::optional<StoredRow>(std::move(out));
}

// Unlike a browser's row, this one must already exist: its absence is reported as a database error
// and no row is made.
EngineResult<StoredRow> workspace_row(sqlite::Connection& db) {
  auto row = stored_row(
      db, "SELECT document_json, mutation_id, mutation_json FROM ui_workspaces WHERE singleton=1",
      std::nullopt);
  if (!row) return error_of(row);
  if (!*row) return tl::make_unexpected(EngineError::sqlite(0, "no ui_workspaces row"));
  return std::move(**row);
}

EngineResult<std::optional<StoredRow>> browser_row(sqlite::Connection& db,
                                                   std::string_view browser_id) {
  return stored_row(
      db, "SELECT document_json, mutation_id, mutation_json FROM ui_browsers WHERE browser_id=?1",
      browser_id);
}

// A malformed id and a well-formed id without a row give the same bootstrap error, while a
// database failure is passed on as itself. A malformed id is turned away before any query.
EngineResult<StoredRow> require_browser(sqlite::Connection& db, std::string_view browser_id) {
  auto invalid_browser = [] {
    return tl::make_unexpected(EngineError::ui_bootstrap(std::string(bootstrap_message)));
  };
  if (!ui_state::valid_browser_id(browser_id)) return invalid_browser();
  auto row = browser_row(db, browser_id);
  if (!row) return error_of(row);
  if (!*row) return invalid_browser();
  return std::move(**row);
}

// Whole seconds, the unit of the cookie lifetime that is subtracted from this when looking for
// expired browsers.
std::int64_t current_second() { return now_ns() / ns_per_second; }

// Keeps one row per browser and overwrites its time. The browser's document and revision are not
// touched, so a visit cannot make a pending save stale.
EngineResult<void> record_visit(sqlite::Connection& db, std::string_view browser_id) {
  auto statement = db.prepare(
      "INSERT INTO ui_browser_visits(browser_id, visited_at) VALUES (?1, ?2)\n"
      "  ON CONFLICT(browser_id) DO UPDATE SET visited_at=excluded.visited_at");
  if (!statement) return error_of(statement);
  return statement->bind(1, browser_id).bind(2, current_second()).run();
}

// Revision 7 gives 8. At the limit the save is refused instead of wrapping round, which would let
// an old revision match again.
EngineResult<std::uint64_t> increment(std::uint64_t revision) {
  if (revision >= max_ui_revision) return invalid("UI revision limit reached");
  return revision + 1;
}

// Sends the current document along with the error, so that the client can reconcile without
// another read.
template <class Document>
tl::unexpected<EngineError> conflict(std::string_view message, const Document& current) {
  return tl::make_unexpected(EngineError::ui_conflict(std::string(message), current.to_value()));
}

// True when the request repeats the row's last save; a conflict when it
// reuses that save's id with another payload.
template <class Document>
EngineResult<bool> is_repeat(const StoredRow& row, std::string_view mutation_id,
                             std::string_view request_json, const Document& current) {
  // Only the last save is remembered. The id of an earlier save counts as new here and is then
  // left to the revision check.
  if (!row.mutation_id || *row.mutation_id != mutation_id) return false;
  if (row.mutation_json && *row.mutation_json == request_json) return true;
  return conflict("mutation_id was already used with a different payload", current);
}

// Makes room for one more browser: at the bound, the least recently seen
// browser not seen for a cookie's lifetime gives up its row.
EngineResult<void> make_browser_room(sqlite::Connection& db) {
  // With 9999 rows the new browser still fits and nothing is removed; at 10000 one row has to go
  // first.
  auto count = db.prepare("SELECT COUNT(*) FROM ui_browsers");
  if (!count) return error_of(count);
  auto stored = count->single_int64("no row from COUNT");
  if (!stored) return error_of(stored);
  if (*stored < max_ui_browsers) return {};
  auto oldest = db.prepare(
      "SELECT browser_id FROM ui_browser_visits WHERE visited_at<?1\n"
      "  ORDER BY visited_at, browser_id LIMIT 1");
  if (!oldest) return error_of(oldest);
  // The comparison is strict, so a browser seen exactly one lifetime ago is kept. If none is older
  // than that, the new browser is refused and no live one loses its preferences.
  oldest->bind(1, current_second() - browser_cookie_lifetime_s);
  auto found = oldest->step();
  if (!found) return error_of(found);
  if (!*found)
    return invalid("browser registry limit of 10000 reached; no preferences were evicted");
  auto evicted = oldest->text_at(0);
  if (!evicted) return error_of(evicted);
  // The id is read while the statement stands on its row; the reset then ends the SELECT before
  // the deletes change the table it reads.
  oldest->reset();
  // Both rows must go. A visit row left behind would be the oldest again next time, and evicting
  // it would free no place in ui_browsers.
  for (std::string_view sql : {"DELETE FROM ui_browsers WHERE browser_id=?1",
                               "DELETE FROM ui_browser_visits WHERE browser_id=?1"}) {
    auto remove = db.prepare(sql);
    if (!remove) return error_of(remove);
    if (auto r = remove->bind(1, *evicted).run(); !r) return r;
  }
  return {};
}
static_assert(max_ui_browsers == 10000, "the registry message states it");

EngineResult<std::string> create_browser(sqlite::Connection& db) {
  // Runs before the insert, in the caller's transaction, so the count does not pass the bound.
  if (auto room = make_browser_room(db); !room) return error_of(room);
  auto id = try_new_id("browser");
  if (!id) return tl::make_unexpected(EngineError::io(id.error(), "drawing a random identifier"));
  auto insert = db.prepare("INSERT INTO ui_browsers(browser_id, document_json) VALUES (?1, ?2)");
  if (!insert) return error_of(insert);
  if (auto r = insert->bind(1, *id).bind(2, BrowserPreferences{}.serialize()).run(); !r)
    return error_of(r);
  return std::move(*id);
}

// The browser's preferences, made when the id names no stored browser.
EngineResult<void> find_or_create_browser(sqlite::Connection& db,
                                          const std::optional<std::string>& browser_id,
                                          UiSession& session) {
  // A missing, malformed or unknown id falls through to creation. An unknown id is not adopted:
  // the browser gets a newly drawn one.
  if (browser_id && ui_state::valid_browser_id(*browser_id)) {
    auto row = browser_row(db, *browser_id);
    if (!row) return error_of(row);
    if (*row) {
      // Unreadable preferences are an error here, not a reason to create a new browser over them.
      auto preferences = decode<BrowserPreferences>((*row)->document_json);
      if (!preferences) return error_of(preferences);
      session.state.browser = std::move(*preferences);
      session.browser_id = *browser_id;
      return {};
    }
  }
  auto id = create_browser(db);
  if (!id) return error_of(id);
  session.browser_id = std::move(*id);
  // The new row holds default preferences, so `session.state.browser` is left at its initial
  // value.
  session.created = true;
  return {};
}

// The request's compact text, within the size limit.
template <class Request>
EngineResult<std::string> request_json(const Request& request) {
  // This same text is measured, compared with the stored mutation and finally stored, so a retry
  // matches only if it serializes identically.
  std::string text = request.serialize();
  // Exactly 2,097,152 bytes still pass; one more is refused.
  if (text.size() > max_ui_request_bytes) return invalid("UI request exceeds 2 MiB");
  return text;
}
static_assert(max_ui_request_bytes == 2 * 1024 * 1024, "the request message states it");

// Every experiment a set names exists, and every source a table panel names.
EngineResult<void> validate_workspace_relations(sqlite::Connection& db,
                                                const std::vector<WorkspaceSet>& sets) {
  auto listed = db.prepare("SELECT id FROM experiments");
  if (!listed) return error_of(listed);
  auto ids = sqlite::collect_rows(*listed, sqlite::first_text);
  if (!ids) return error_of(ids);
  // Experiments are loaded once as a set, while sources are looked up one at a time below.
  const std::unordered_set<std::string> experiments(ids->begin(), ids->end());
  // Holds views into `sets`, which outlives it. A source named by several panels is queried once.
  std::unordered_set<std::string_view> known_sources;
  for (const auto& set : sets) {
    if (!experiments.contains(set.experiment_id))
      return invalid("workspace references an unknown experiment");
    for (const auto& panel : set.panels) {
      // A panel without source ids has nothing to check.
      if (!panel.fields.source_ids) continue;
      for (const auto& source : *panel.fields.source_ids) {
        if (known_sources.contains(source)) continue;
        auto exists = db.prepare("SELECT EXISTS(SELECT 1 FROM sources WHERE id=?1)");
        if (!exists) return error_of(exists);
        auto found = exists->bind(1, source).single_int64("no row from EXISTS");
        if (!found) return error_of(found);
        if (*found == 0) return invalid("panel references an unknown Source ID");
        known_sources.insert(source);
      }
    }
  }
  return {};
}

// Stops at the first key that is not a stored run. An empty map passes without a query.
EngineResult<void> validate_run_colors(sqlite::Connection& db, const RunColors& colors) {
  for (const auto& entry : colors.entries) {
    auto exists = db.prepare("SELECT EXISTS(SELECT 1 FROM runs WHERE id=?1)");
    if (!exists) return error_of(exists);
    auto found = exists->bind(1, entry.key).single_int64("no row from EXISTS");
    if (!found) return error_of(found);
    if (*found == 0) return invalid("run_colors must reference registered Run IDs");
  }
  return {};
}

// Workspace set id -> its experiment id.
std::unordered_map<std::string_view, std::string_view> set_experiments(
    const std::vector<WorkspaceSet>& sets) {
  // Keys and values are views into `sets`, so the map must not outlive that vector. If two sets
  // shared an id, the first would win.
  std::unordered_map<std::string_view, std::string_view> out;
  for (const auto& set : sets) out.emplace(set.id, set.experiment_id);
  return out;
}

// Removes the selections that name no set of their experiment; true when
// one was removed.
bool prune(BrowserPreferences& preferences,
           const std::unordered_map<std::string_view, std::string_view>& sets) {
  // Keys are copied first and erased afterwards, because erasing inside the loop would disturb the
  // iteration.
  std::vector<std::string> stale;
  for (const auto& [experiment, workspace] : preferences.selected.entries) {
    const auto set = sets.find(workspace);
    // With the single set w1 of experiment e1, the selection e1 to w1 stays, while e2 to w1 and e1
    // to w9 are removed.
    if (set == sets.end() || set->second != experiment) stale.push_back(experiment);
  }
  for (const auto& experiment : stale) preferences.selected.entries.erase(experiment);
  return !stale.empty();
}

EngineResult<void> prune_selections(sqlite::Connection& db, const std::vector<WorkspaceSet>& sets) {
  const auto experiments = set_experiments(sets);
  auto rows = db.prepare("SELECT browser_id, document_json FROM ui_browsers");
  if (!rows) return error_of(rows);
  // Changes are gathered while reading and written after the loop, so the table is not updated
  // under the running SELECT.
  std::vector<std::pair<std::string, BrowserPreferences>> changed;
  for (;;) {
    auto more = rows->step();
    if (!more) return error_of(more);
    if (!*more) break;
    sqlite::RowReader row(*rows);
    std::string id = row.text();
    // This view is valid only until the next step, so it is decoded within this pass; the id is
    // copied because it is kept for longer.
    std::string_view document = row.text_view();
    if (auto e = row.error()) return *e;
    // A row that cannot be read is left as it is rather than blocking
    // every workspace change.
    auto preferences = BrowserPreferences::deserialize(document);
    if (!preferences || !prune(*preferences, experiments)) continue;
    // A browser already at the revision limit makes the whole workspace save fail, but only if it
    // has a selection to prune.
    auto revision = increment(preferences->revision);
    if (!revision) return error_of(revision);
    preferences->revision = *revision;
    changed.emplace_back(std::move(id), std::move(*preferences));
  }
  for (const auto& [id, preferences] : changed) {
    // Clearing the mutation stops a retry from being answered as if its result still stood. If a
    // save at revision 4 stored 5 and pruning made it 6, its retry now meets the revision check
    // and conflicts.
    auto update = db.prepare(
        "UPDATE ui_browsers SET document_json=?2, mutation_id=NULL, mutation_json=NULL "
        "WHERE browser_id=?1");
    if (!update) return error_of(update);
    if (auto r = update->bind(1, id).bind(2, preferences.serialize()).run(); !r) return r;
  }
  return {};
}

// The new workspace document of a checked, fresh save, with the selections
// it makes stale pruned.
EngineResult<WorkspaceDocument> apply_workspaces(sqlite::Connection& db,
                                                 const WorkspaceDocument& current,
                                                 const SaveWorkspaces& request) {
  // Runs even for unchanged sets, so sending them again fails once an experiment or source they
  // name is gone.
  if (auto r = validate_workspace_relations(db, request.sets); !r) return error_of(r);
  // Equal sets keep the revision and skip pruning. `save` still writes the row, so this mutation
  // becomes the last one.
  if (request.sets == current.sets) return WorkspaceDocument{current.revision, request.sets};
  auto revision = increment(current.revision);
  if (!revision) return error_of(revision);
  if (auto r = prune_selections(db, request.sets); !r) return error_of(r);
  return WorkspaceDocument{*revision, request.sets};
}

EngineResult<BrowserPreferences> apply_preferences(sqlite::Connection& db,
                                                   const BrowserPreferences& current,
                                                   const SaveBrowserPreferences& request) {
  // Read in the same transaction as the write, so a workspace cannot disappear between the check
  // and the save.
  auto row = workspace_row(db);
  if (!row) return error_of(row);
  auto workspaces = decode<WorkspaceDocument>(row->document_json);
  if (!workspaces) return error_of(workspaces);
  const auto sets = set_experiments(workspaces->sets);
  // The same rule as in `prune`, but here a bad selection rejects the request instead of being
  // dropped.
  for (const auto& [experiment, workspace] : request.selected.entries) {
    const auto set = sets.find(workspace);
    if (set == sets.end() || set->second != experiment)
      return invalid("selected must reference an existing workspace in the specified experiment");
  }
  if (auto r = validate_run_colors(db, request.run_colors); !r) return error_of(r);
  // Starts with the current revision so that the comparison below sees only differences in
  // content.
  BrowserPreferences next{current.revision, request.theme,      request.sidebar_width,
                          request.selected, request.run_colors, current.run_tables};
  // A request without run tables keeps the stored ones; the other fields are always replaced.
  if (request.run_tables) next.run_tables = request.run_tables;
  if (next == current) return next;
  auto revision = increment(current.revision);
  if (!revision) return error_of(revision);
  next.revision = *revision;
  return next;
}

EngineResult<void> write_row(sqlite::Connection& db, std::string_view sql, std::string_view key,
                             std::string_view document, std::string_view mutation_id,
                             std::string_view mutation) {
  auto update = db.prepare(sql);
  if (!update) return error_of(update);
  return update->bind(1, key).bind(2, document).bind(3, mutation_id).bind(4, mutation).run();
}

// One save of either document, in its transaction: the browser must be
// known, the request valid and small enough; a repeat is answered with the
// stored document; a stale revision is a conflict; else `apply` makes the new
// document, which `update_sql` writes (?1 `key`, ?2 the document, ?3 and ?4
// the save) into the row that `load` reads (given the browser's row).
template <class Document, class Request, class Load, class Apply>
EngineResult<Document> save(sqlite::Connection& db, std::string_view browser_id,
                            const Request& request, Load load, Apply apply,
                            std::string_view update_sql, std::string_view key) {
  // Opened before the first read, so the revision compared and the row written belong to the same
  // state. Every error below returns before the commit.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return error_of(tx);
  // Comes before validation, so an unknown browser is told to bootstrap even when its request is
  // also invalid.
  auto browser = require_browser(db, browser_id);
  if (!browser) return error_of(browser);
  if (auto valid = request.validate(); !valid) return invalid(valid.error());
  auto text = request_json(request);
  if (!text) return error_of(text);
  // The browser's row is handed over because a preferences save works on that very row and need
  // not query it again.
  auto row = load(db, std::move(*browser));
  if (!row) return error_of(row);
  auto current = decode<Document>(row->document_json);
  if (!current) return error_of(current);
  // Must come before the revision check. A save sent at revision 4 stores 5, and its retry still
  // says 4, which would otherwise be a conflict.
  auto repeat = is_repeat(*row, request.mutation_id, *text, *current);
  if (!repeat) return error_of(repeat);
  if (*repeat) {
    // A repeat writes nothing, not even a visit.
    if (auto r = tx->commit(); !r) return error_of(r);
    return std::move(*current);
  }
  // The revisions must be equal, so one ahead of the stored document conflicts as well.
  if (request.revision != current->revision)
    return conflict("stale revision; preserve your draft and reconcile with current", *current);
  auto next = apply(db, *current, request);
  if (!next) return error_of(next);
  auto written = write_row(db, update_sql, key, next->serialize(), request.mutation_id, *text);
  if (!written) return error_of(written);
  // Renews the browser's place in the eviction order. A failure here also abandons the document
  // write.
  if (auto r = record_visit(db, browser_id); !r) return error_of(r);
  if (auto r = tx->commit(); !r) return error_of(r);
  return std::move(*next);
}

}  // namespace

namespace ui_state {

// Needs a transaction although it is named a read: it may evict one browser, insert another, and
// it writes the visit.
EngineResult<UiSession> read(Repository& repository, const std::optional<std::string>& browser_id) {
  return repository.with_connection([&](sqlite::Connection& db) -> EngineResult<UiSession> {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return error_of(tx);
    auto workspaces = workspace_row(db);
    if (!workspaces) return error_of(workspaces);
    UiSession session;
    if (auto r = find_or_create_browser(db, browser_id, session); !r) return error_of(r);
    // Uses the session's id, not the argument, since the browser may just have been created.
    // Eviction looks only at visit rows, so a browser without one could not be removed.
    if (auto r = record_visit(db, session.browser_id); !r) return error_of(r);
    // If this fails, a browser created above is not committed either.
    auto document = decode<WorkspaceDocument>(workspaces->document_json);
    if (!document) return error_of(document);
    session.state.workspaces = std::move(*document);
    if (auto r = tx->commit(); !r) return error_of(r);
    return session;
  });
}

// Any known browser may save the shared document. If two hold revision 3 and both send changed
// sets, the first save makes it 4 and the second gets a conflict.
EngineResult<WorkspaceDocument> save_workspaces(Repository& repository, std::string_view browser_id,
                                                const SaveWorkspaces& request) {
  return repository.with_connection([&](sqlite::Connection& db) {
    return save<WorkspaceDocument>(
        db, browser_id, request, [](sqlite::Connection& c, StoredRow) { return workspace_row(c); },
        apply_workspaces,
        "UPDATE ui_workspaces SET document_json=?2, mutation_id=?3, mutation_json=?4 "
        "WHERE singleton=?1",
        "1");
  });
}

EngineResult<BrowserPreferences> save_browser_preferences(Repository& repository,
                                                          std::string_view browser_id,
                                                          const SaveBrowserPreferences& request) {
  return repository.with_connection([&](sqlite::Connection& db) {
    // The load step returns the row that the browser check has already read, so document and
    // browser are one row here.
    return save<BrowserPreferences>(
        db, browser_id, request,
        [](sqlite::Connection&, StoredRow browser) -> EngineResult<StoredRow> { return browser; },
        apply_preferences,
        "UPDATE ui_browsers SET document_json=?2, mutation_id=?3, mutation_json=?4 "
        "WHERE browser_id=?1",
        browser_id);
  });
}

// Purely a lookup: it creates no browser and records no visit, so it does not delay eviction. A
// missing, malformed or unknown id gives the light theme, but a failed query or an unreadable
// document is still an error.
EngineResult<Theme> theme(Repository& repository, const std::optional<std::string>& browser_id) {
  if (!browser_id || !valid_browser_id(*browser_id)) return Theme::light;
  return repository.with_connection([&](sqlite::Connection& db) -> EngineResult<Theme> {
    auto row = browser_row(db, *browser_id);
    if (!row) return error_of(row);
    if (!*row) return Theme::light;
    auto preferences = decode<BrowserPreferences>((*row)->document_json);
    if (!preferences) return error_of(preferences);
    return preferences->theme;
  });
}

}  // namespace ui_state
}  // namespace wem
