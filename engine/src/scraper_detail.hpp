// Private to the scraper and its tests: the budgets of a scrape's requests,
// and the scrape coordinator with its scrape step replaced, for tests that
// need a scrape to fail in ways a real source cannot make it fail (an
// exception thrown out of the step, say). Everything else is
// Engine::run_scraper.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "wem/engine/engine.hpp"
#include "wem/runtime/sync.hpp"

namespace wem {

// Body budgets of the two pull requests of a scrape.
inline constexpr std::uint64_t descriptor_budget = 262144;
inline constexpr std::uint64_t history_page_budget = snapshots::max_history_bytes;
// Snapshots asked for per history page.
inline constexpr std::uint64_t history_page_limit = 64;

}  // namespace wem

namespace wem::detail {

using ScrapeFunction = std::function<boost::asio::awaitable<EngineResult<std::uint64_t>>(
    std::shared_ptr<Engine>, Source)>;

boost::asio::awaitable<void> run_scraper_with(std::shared_ptr<Engine> engine,
                                              std::size_t concurrency,
                                              runtime::WatchReceiver<bool> stop,
                                              ScrapeFunction scrape);

}  // namespace wem::detail
