// The UI state store through the engine: browsers and their cookies' ids,
// revisioned and idempotent saves, conflicts carrying the current document,
// pruning of selections, the browser registry bound, and persistence.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "storage/sqlite.hpp"
#include "wem/core/clock.hpp"
#include "wem/engine/engine.hpp"

namespace {
using namespace wem;

// Drives an engine opened on a fresh directory for each test, with one project and one experiment
// that the saved workspaces and selections refer to. Tests send saves built by the helpers and
// compare the returned documents, revisions and errors with what a later `ui_state` reads.
// Workspaces and browser preferences carry separate revisions, both starting at 0, and a selection
// is accepted only after the set it names has been saved. Reopening the engine on the same
// directory checks persistence, and direct SQL sets up rows for the cases about unreadable
// documents and a full registry.
class UiStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's directory;
    // the removal below clears what an earlier run with the same id may have left.
    root_ = std::filesystem::temp_directory_path() /
            ("wem-ui-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    reopen();
    auto p = engine_->create_project("p");
    ASSERT_TRUE(p);
    auto x = engine_->create_experiment(p->id, "x");
    ASSERT_TRUE(x);
    experiment_ = x->id;
  }
  void TearDown() override {
    // The fixture lets go of the engine before its directory is deleted from under it.
    engine_.reset();
    std::filesystem::remove_all(root_);
  }
  // Drops the fixture's engine before opening another on the same root, so the two do not overlap
  // and later reads come from what was stored.
  void reopen() {
    engine_.reset();
    auto e = Engine::open(root_);
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }
  std::string new_browser() {
    auto session = engine_->ui_state(std::nullopt);
    EXPECT_TRUE(session && session->created);
    return session ? session->browser_id : "";
  }
  // Equal arguments give an equal payload, which the retry tests rely on. Id "a" becomes a set
  // titled "set a" in the fixture's experiment.
  SaveWorkspaces save(std::uint64_t revision, std::string mutation, std::vector<std::string> ids) {
    SaveWorkspaces out{revision, std::move(mutation), {}};
    for (auto& id : ids)
      out.sets.push_back(WorkspaceSet{id, "set " + id, experiment_, {}, {{"s", "S", false}}});
    return out;
  }
  // Dark differs from the light theme given to a request without a browser, so a lost save shows
  // up.
  SaveBrowserPreferences select(std::uint64_t revision, std::string mutation, std::string set) {
    SaveBrowserPreferences out{revision, std::move(mutation), Theme::dark, 300, {}, {}};
    out.selected.entries.insert_or_assign(experiment_, std::move(set));
    return out;
  }
  // Runs `sql` on a second connection to metadata.db.
  void exec(const std::string& sql) {
    // This goes around the engine's own checks, so a test can store states that its saves would
    // not produce. The connection closes when the helper returns.
    auto db = sqlite::Connection::open((root_ / "metadata.db").string(), {});
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec(sql)) << sql;
  }

  std::filesystem::path root_;
  std::shared_ptr<Engine> engine_;
  std::string experiment_;
};

TEST_F(UiStateTest, BrowsersKeepSeparatePreferencesAcrossARestart) {
  const std::string first = new_browser(), second = new_browser();
  EXPECT_NE(first, second);
  EXPECT_TRUE(ui_state::valid_browser_id(first));
  // The set has to exist first: selecting "a" before this save would be refused as a reference to
  // no workspace.
  ASSERT_TRUE(engine_->save_workspaces(first, save(0, "w1", {"a"})));
  auto saved = engine_->save_browser_preferences(first, select(0, "p1", "a"));
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(saved->revision, 1u);

  reopen();
  auto one = engine_->ui_state(first);
  auto two = engine_->ui_state(second);
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(one->created);
  EXPECT_EQ(one->state.browser, *saved);
  EXPECT_EQ(two->state.browser, BrowserPreferences{});
  EXPECT_EQ(one->state.workspaces.revision, 1u);
  EXPECT_EQ(*engine_->ui_theme(first), Theme::dark);
  EXPECT_EQ(*engine_->ui_theme(std::nullopt), Theme::light);
  // An unknown or upper-case id is never reused.
  auto fresh = engine_->ui_state(std::string(first).replace(8, 1, "F"));
  // Index 8 is the first character after "browser_", so the replacement puts an upper-case digit
  // into an otherwise well-formed id.
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->created);
  EXPECT_NE(fresh->browser_id, first);
}

// A save that names runs tables replaces them; one without (a client that
// does not know them) keeps the stored ones, and so does a restart.
TEST_F(UiStateTest, RunTablesStayUntilASaveNamesThem) {
  const std::string browser = new_browser();
  SaveBrowserPreferences with{0, "p1", Theme::light, 280, {}, {}};
  with.run_tables = std::vector{RunTablePreference{experiment_, std::nullopt, {{"run_a"}}}};
  auto first = engine_->save_browser_preferences(browser, with);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->run_tables, with.run_tables);

  // `run_tables` is left unset here, which is different from the empty list saved below.
  SaveBrowserPreferences without{first->revision, "p2", Theme::dark, 280, {}, {}};
  auto second = engine_->save_browser_preferences(browser, without);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->theme, Theme::dark);
  EXPECT_EQ(second->run_tables, with.run_tables);

  // Theme and width repeat the stored values, so the emptied list is the only change and must by
  // itself raise the revision.
  SaveBrowserPreferences cleared{second->revision, "p3", Theme::dark, 280, {}, {}};
  cleared.run_tables = std::vector<RunTablePreference>{};
  auto third = engine_->save_browser_preferences(browser, cleared);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->revision, second->revision + 1);
  reopen();
  auto read = engine_->ui_state(browser);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state.browser.run_tables, std::vector<RunTablePreference>{});
}

TEST_F(UiStateTest, RepeatsAreAnsweredAndStaleRevisionsConflict) {
  const std::string browser = new_browser();
  auto first = engine_->save_workspaces(browser, save(0, "w1", {"a"}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision, 1u);
  // The retry repeats revision 0 and is answered with the stored document.
  auto repeat = engine_->save_workspaces(browser, save(0, "w1", {"a"}));
  ASSERT_TRUE(repeat);
  EXPECT_EQ(*repeat, *first);

  // Revision 1 is current and the sets are unchanged, so the refusal comes from the id: the
  // revision counts as part of the payload that a mutation id is bound to.
  auto reused = engine_->save_workspaces(browser, save(1, "w1", {"a"}));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().to_string(), "mutation_id was already used with a different payload");

  // A new mutation id rules out a retry, leaving revision 0 against the stored 1 as the reason to
  // refuse.
  auto stale = engine_->save_workspaces(browser, save(0, "w2", {"b"}));
  ASSERT_FALSE(stale);
  const auto* conflict = stale.error().get_if<EngineError::UiConflict>();
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->error, "stale revision; preserve your draft and reconcile with current");
  EXPECT_EQ(conflict->current, first->to_value());

  // The same sets again keep the revision.
  auto same = engine_->save_workspaces(browser, save(1, "w3", {"a"}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, 1u);

  // Revision, mutation id and sets would all be acceptable, so only the browser id can cause this
  // error.
  auto refused = engine_->save_workspaces("browser_x", save(1, "w4", {"a"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<EngineError::UiBootstrap>());
  auto unknown = save(1, "w5", {"a"});
  unknown.sets[0].experiment_id = "experiment_none";
  EXPECT_EQ(engine_->save_workspaces(browser, unknown).error().to_string(),
            "invalid input: workspace references an unknown experiment");
  // Revision 0 is right here although the workspaces are at 1, since this browser has not saved
  // preferences yet.
  EXPECT_EQ(engine_->save_browser_preferences(browser, select(0, "p1", "zzz")).error().to_string(),
            "invalid input: selected must reference an existing workspace in the specified "
            "experiment");
}

TEST_F(UiStateTest, ConcurrentSavesOfOneRevisionHaveOneWinner) {
  const std::string browser = new_browser();
  for (int round = 0; round < 20; ++round) {
    // Read anew each round, because the previous winner moved the revision on by one.
    const std::uint64_t revision = engine_->ui_state(browser)->state.workspaces.revision;
    // Both slots start as errors, so a save that never ran cannot pass for a winner. Each thread
    // writes only its own slot, and the joins come before the reads, so no lock is needed.
    EngineResult<WorkspaceDocument> results[2] = {tl::make_unexpected(EngineError::runtime("")),
                                                  tl::make_unexpected(EngineError::runtime(""))};
    std::thread a([&] {
      results[0] = engine_->save_workspaces(
          browser, save(revision, "a" + std::to_string(round), {"a" + std::to_string(round)}));
    });
    std::thread b([&] {
      results[1] = engine_->save_workspaces(
          browser, save(revision, "b" + std::to_string(round), {"b" + std::to_string(round)}));
    });
    a.join();
    b.join();
    // Mutation ids and sets differ between the threads and rounds, so neither the answer to a
    // retry nor that to an unchanged document can let both succeed.
    ASSERT_NE(results[0].has_value(), results[1].has_value());
    const auto& winner = results[0] ? results[0] : results[1];
    const auto& loser = results[0] ? results[1] : results[0];
    EXPECT_EQ(winner->revision, revision + 1);
    const auto* conflict = loser.error().get_if<EngineError::UiConflict>();
    ASSERT_NE(conflict, nullptr);
    // The loser gets the winner's document, not the one both started from, so it can reconcile
    // without another read.
    EXPECT_EQ(conflict->current, winner->to_value());
    EXPECT_EQ(engine_->ui_state(browser)->state.workspaces, *winner);
  }
}

TEST_F(UiStateTest, DroppedSetsPruneSelectionsAndSkipUnreadableRows) {
  const std::string browser = new_browser(), broken = new_browser();
  ASSERT_TRUE(engine_->save_workspaces(browser, save(0, "w1", {"a", "b"})));
  ASSERT_TRUE(engine_->save_browser_preferences(browser, select(0, "p1", "a")));
  exec("UPDATE ui_browsers SET document_json='not json' WHERE browser_id='" + broken + "'");

  // Dropping "a" must succeed even though another browser's row cannot be parsed.
  ASSERT_TRUE(engine_->save_workspaces(browser, save(1, "w2", {"b"})));
  auto pruned = engine_->ui_state(browser);
  ASSERT_TRUE(pruned);
  EXPECT_TRUE(pruned->state.browser.selected.entries.empty());
  // The preferences save made revision 1 and the pruning made 2, so a client still holding 1 is
  // told of the change.
  EXPECT_EQ(pruned->state.browser.revision, 2u);
  // The retry of the last preferences save is now judged by its revision.
  auto retry = engine_->save_browser_preferences(browser, select(0, "p1", "a"));
  // The same request would have been answered as a repeat before the pruning; now its revision 0
  // is stale against 2.
  ASSERT_FALSE(retry);
  EXPECT_TRUE(retry.error().is<EngineError::UiConflict>());
  // The unreadable row stayed as it was.
  EXPECT_TRUE(engine_->ui_state(broken).error().is<EngineError::Json>());
}

TEST_F(UiStateTest, AFullRegistryGivesTheOldestStaleBrowserAway) {
  const std::int64_t now_s = now_ns() / 1'000'000'000;
  // Fills the registry to exactly 10000 rows, numbered 1 to 10000 in zero-padded hex, all visited
  // now so that none is stale. One transaction covers both tables.
  std::string fill =
      "BEGIN;\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000)\n"
      "  INSERT INTO ui_browsers(browser_id, document_json)\n"
      "  SELECT printf('browser_%032x', i), '{}' FROM n;\n"
      "INSERT INTO ui_browser_visits SELECT browser_id, " +
      std::to_string(now_s) + " FROM ui_browsers;\nCOMMIT;";
  exec(fill);
  auto refused = engine_->ui_state(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid input: browser registry limit of 10000 reached; no preferences were evicted");

  // The row generated for i = 7.
  const std::string stale = "browser_00000000000000000000000000000007";
  // One second past the cookie's lifetime makes this the only browser that may be evicted.
  exec("UPDATE ui_browser_visits SET visited_at=" +
       std::to_string(now_s - browser_cookie_lifetime_s - 1) + " WHERE browser_id='" + stale + "'");
  auto admitted = engine_->ui_state(std::nullopt);
  ASSERT_TRUE(admitted) << admitted.error().to_string();
  EXPECT_TRUE(admitted->created);
  // The evicted id would need a new place, but the admitted browser brought the count back to
  // 10000 and no stale one is left.
  auto gone = engine_->ui_state(stale);
  ASSERT_FALSE(gone);  // its place is taken and the registry is full again
}

}  // namespace
