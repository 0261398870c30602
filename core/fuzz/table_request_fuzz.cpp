// libFuzzer target for the readers of the three table requests (catalog,
// rows, summary) and the two snapshot view requests (records, aggregate),
// which take request bodies straight from HTTP clients.
//
// For every input and each request it checks properties that hold for all
// texts:
// - reading never crashes, leaks or hits undefined behaviour (the sanitizers
//   turn those into crashes);
// - a failed read reports a non-empty message at a position inside the text;
// - a request that reads is written (compact, and as a free value) in forms
//   that read back equal, and writing is a fixed point.
// A violated property calls std::abort() so libFuzzer records the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_checks.hpp"
#include "wem/core/json.hpp"
#include "wem/core/json_record.hpp"
#include "wem/core/snapshot_views.hpp"
#include "wem/core/tables.hpp"

namespace {

template <class Request>
void check_request(std::string_view text) {
  wem::fuzz::check_record<Request>(text,
                                   [](std::string_view t) { return Request::deserialize(t); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_request<wem::TableCatalogRequest>(text);
  check_request<wem::TableRowsRequest>(text);
  check_request<wem::TableSummaryRequest>(text);
  check_request<wem::SnapshotRecordsRequest>(text);
  check_request<wem::SnapshotAggregateRequest>(text);
  return 0;
}
