// Private to the engine's sources and tests: the parts an Engine owns. Code
// outside the engine goes through Engine's operations only.
#pragma once

#include "scraping/http_client.hpp"
#include "scraping/scraper_detail.hpp"
#include "storage/repository.hpp"
#include "storage/snapshot_store.hpp"
#include "wem/engine/engine.hpp"

namespace wem {

struct EngineParts {
  static Repository& repository(Engine& engine) { return *engine.repository_; }
  static SnapshotStore& store(Engine& engine) { return *engine.store_; }
  static HttpClient& http(Engine& engine) { return *engine.http_; }
  static ScrapeState& scraping(Engine& engine) { return *engine.scrape_state_; }
};

}  // namespace wem
