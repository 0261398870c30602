/*
 * Fixes the exact JSON text of the metadata records, the reading of their status enums and the
 * rule for names. Records are written by two routes: to_json keeps the declared member order,
 * while to_value builds a free value whose keys are sorted. Enums also have two kinds of reader,
 * strict ones that report an unknown name and lenient ones that fall back to a first state.
 */
#include "wem/core/metadata.hpp"

#include <gtest/gtest.h>

#include <string>

#include "wem/core/json.hpp"
#include "wem/core/json_record.hpp"

namespace {
using namespace wem;

// Optional members that were not set are written as null and not left out, so each source has the
// same set of keys.
TEST(MetadataJson, NeverScrapedSourceWritesNullsAndDiscovered) {
  Source s;
  s.id = "source_1";
  s.run_id = "run_1";
  s.attempt_id = "a0";
  s.role = "trainer";
  s.endpoint = "http://127.0.0.1:9000";
  s.rank = 3;
  s.scrape_interval_ms = 1000;
  s.timeout_ms = 5000;
  EXPECT_EQ(json::to_json(s),
            R"({"id":"source_1","run_id":"run_1","attempt_id":"a0","role":"trainer",)"
            R"("endpoint":"http://127.0.0.1:9000","node_id":null,"rank":3,"state":"discovered",)"
            R"("source_session_id":null,"last_success_at_ns":null,"last_error":null,)"
            R"("scrape_interval_ms":1000,"timeout_ms":5000,"descriptor":null})");

  // A stored descriptor is embedded as a value, its members sorted like the record's.
  s.descriptor = json::parse(R"({"role":"trainer","pid":7})").value();
  s.state = SourceState::active;
  // Going through to_value sorts the outer keys too: `descriptor` now comes just before
  // `endpoint`, and `state` and `timeout_ms` close the object.
  std::string v = json::to_string(json::to_value(s));
  EXPECT_NE(v.find(R"("descriptor":{"pid":7,"role":"trainer"},"endpoint")"), std::string::npos)
      << v;
  EXPECT_NE(v.find(R"("state":"active","timeout_ms":5000})"), std::string::npos) << v;
}

TEST(MetadataJson, RunWritesConfigAsTextAndProjectValueIsSorted) {
  // The configuration is a string that happens to hold JSON, so its quotes are escaped on writing,
  // unlike the descriptor of a source, which is nested as a value. The initialiser is positional
  // and depends on the member order of Run.
  wem::Run r{"run_1", "experiment_1", "baseline", RunStatus::running, R"({"lr":0.1})", 5, 6};
  EXPECT_EQ(json::to_json(r),
            R"({"id":"run_1","experiment_id":"experiment_1","name":"baseline","status":"running",)"
            R"("config_json":"{\"lr\":0.1}","created_at_ns":5,"updated_at_ns":6})");
  EXPECT_EQ(json::to_string(json::to_value(Project{"project_1", "p", -1})),
            R"({"created_at_ns":-1,"id":"project_1","name":"p"})");
  // Eight different numbers, so two members exchanged in the record or its field list would change
  // the text.
  EXPECT_EQ(json::to_json(EngineStats{1, 2, 3, 4, 5, 6, 7, 8}),
            R"({"projects":1,"experiments":2,"runs":3,"sources":4,"active_sources":5,)"
            R"("snapshots":6,"cursor_gaps":7,"scrape_failures":8})");
}

TEST(MetadataJson, EnumReaders) {
  const std::string run_names =
      "expected one of `created`, `running`, `finished`, `failed`, `cancelled`";
  struct Case {
    const char* input;
    std::optional<RunStatus> want;
    std::string message;  // refusals: the unknown-variant text, or empty for malformed input
  };
  // A variant may be a plain string or an object with that name as its only key and null as the
  // value. Names are matched with their case. A wrong name is an unknown variant, but a number, a
  // null, an empty object, a second member or a value other than null is malformed input.
  const Case cases[] = {
      {R"("running")", RunStatus::running, ""},
      {R"({"running":null})", RunStatus::running, ""},
      {R"( { "cancelled" : null } )", RunStatus::cancelled, ""},
      {R"("Running")", std::nullopt, "unknown variant `Running`, " + run_names},
      {R"("RUNNING")", std::nullopt, "unknown variant `RUNNING`, " + run_names},
      {R"({"Running":null})", std::nullopt, "unknown variant `Running`, " + run_names},
      {R"("")", std::nullopt, "unknown variant ``, " + run_names},
      {"1", std::nullopt, ""},
      {"null", std::nullopt, ""},
      {R"({"running":1})", std::nullopt, ""},
      {R"({"running":null,"failed":null})", std::nullopt, ""},
      {"{}", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = json::from_json<RunStatus>(c.input);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    ASSERT_FALSE(got);
    if (!c.message.empty())
      EXPECT_EQ(got.error().message, c.message);
    else
      EXPECT_EQ(got.error().message.find("unknown variant"), std::string::npos);
  }

  EXPECT_EQ(json::from_json<SourceState>(R"({"draining":null})").value(), SourceState::draining);
  EXPECT_EQ(json::from_json<SourceState>(R"("Lost")").error().message,
            "unknown variant `Lost`, expected one of `discovered`, `active`, `stale`, "
            "`draining`, `ended`, `lost`");
}

TEST(MetadataEnums, TextsAndLenientParsing) {
  const char* runs[] = {"created", "running", "finished", "failed", "cancelled"};
  for (int i = 0; i < 5; ++i) {
    // The casts depend on the enumerators being numbered from 0 in the order of the texts, here
    // and for SourceState below.
    auto s = static_cast<RunStatus>(i);
    EXPECT_EQ(to_string(s), runs[i]);
    EXPECT_EQ(parse_run_status_lenient(runs[i]), s);
  }
  const char* states[] = {"discovered", "active", "stale", "draining", "ended", "lost"};
  for (int i = 0; i < 6; ++i) {
    auto s = static_cast<SourceState>(i);
    EXPECT_EQ(to_string(s), states[i]);
    EXPECT_EQ(parse_source_state_lenient(states[i]), s);
  }
  // Lenient parsing neither trims nor ignores case: "running " with its trailing space falls back
  // to `created`. The strict run_status_from_string gives no value for the same texts, so a caller
  // can tell an unknown name from a real `created`.
  for (const char* odd : {"", "Running", "RUNNING", "running ", "done"}) {
    EXPECT_EQ(parse_run_status_lenient(odd), RunStatus::created) << odd;
    EXPECT_EQ(parse_source_state_lenient(odd), SourceState::discovered) << odd;
    EXPECT_FALSE(run_status_from_string(odd)) << odd;
  }
}

// A name needs at least one character that is not white space, judged by Unicode and not only
// ASCII. White space around other text is permitted, so " a " passes.
TEST(Names, ValidateName) {
  struct Case {
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {" a ", true},
      {"\t\r\n", false},
      {"\u3000\u3000", false},  // ideographic space is white space
      {"\u00a0", false},        // so is the no-break space
      {"\u200b", true},         // the zero width space is not
      {"\u3000x\u3000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = validate_name("run name", c.value);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      ASSERT_TRUE(r.error().is<ProtocolError::Empty>());
      // The first argument of validate_name is the label that opens the error text.
      EXPECT_EQ(r.error().to_string(), "run name must not be empty");
    }
  }
}

}  // namespace
