// Private to the engine's sources, tests and benchmarks: the parts an Engine
// owns. Code outside the engine goes through Engine's operations only.
//
// It names the parts without their headers, so that the engine's code in any
// folder may reach them (the scraper, through the Engine it is given) while
// including only the headers of the parts it uses, which its folder allows.
// The references live as long as the Engine; each part states its own
// thread-safety.
#pragma once

#include "wem/engine/engine.hpp"

namespace wem {

struct EngineParts {
  static Repository& repository(Engine& engine) { return *engine.repository_; }
  static SnapshotStore& store(Engine& engine) { return *engine.store_; }
  static HttpClient& http(Engine& engine) { return *engine.http_; }
  static ScrapeState& scraping(Engine& engine) { return *engine.scrape_state_; }
};

}  // namespace wem
