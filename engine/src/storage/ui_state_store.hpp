// The UI state store: the shared workspace document (table `ui_workspaces`,
// one row) and each browser's preferences (table `ui_browsers`) in
// metadata.db, reached through the Engine's forwarding operations.
//
// Contracts:
// - Each operation holds the repository's mutex for its whole run (through
//   Repository::with_connection); every one but `theme` is one
//   "BEGIN DEFERRED" transaction, rolled back on any failure, so a refused
//   save leaves the whole database as it was.
// - Documents are stored as their compact text, and so is the last save
//   request of each row (`mutation_id`, `mutation_json`): a save with the
//   same `mutation_id` and the same compact text is a repeat, answered with
//   the stored document and writing nothing; the same id with another text
//   is a conflict.
// - A save must repeat the stored revision (else `UiConflict` carrying the
//   current document); one that changes the document raises the revision by
//   exactly 1, up to `max_ui_revision`.
// - A workspace save that changes the sets prunes every browser's
//   selections that no longer name a set of their experiment; a browser row
//   whose document cannot be read is skipped and left as it is, so one bad
//   row never blocks the workspaces of everyone else.
// - Browser rows are bounded by `max_ui_browsers`. Each read or save of a
//   browser records its visit (table `ui_browser_visits`); at the bound, a
//   new browser takes the place of the least recently seen one not seen for
//   longer than its cookie lives (that browser's cookie is gone), else the
//   new browser is refused.
// - Errors: `UiBootstrap` for a save without a known browser, `UiConflict`,
//   `InvalidInput` for refused content and limits, `Json` for a stored
//   document that cannot be read, `Sqlite` for the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/repository.hpp"
#include "wem/core/ui.hpp"
#include "wem/engine/engine.hpp"

namespace wem::ui_state {

// The state of the browser `browser_id`; an absent, malformed or unknown id
// makes a new browser with default preferences (`created`).
EngineResult<UiSession> read(Repository& repository, const std::optional<std::string>& browser_id);

EngineResult<WorkspaceDocument> save_workspaces(Repository& repository, std::string_view browser_id,
                                                const SaveWorkspaces& request);

EngineResult<BrowserPreferences> save_browser_preferences(Repository& repository,
                                                          std::string_view browser_id,
                                                          const SaveBrowserPreferences& request);

// The stored theme of the browser, "light" without a known one.
EngineResult<Theme> theme(Repository& repository, const std::optional<std::string>& browser_id);

}  // namespace wem::ui_state
