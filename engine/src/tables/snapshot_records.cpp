// The records view: a rows read whose rows carry identities, paged with the
// Sources in turns or by a sort.
#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>
#include <utility>

#include "storage/snapshot_store.hpp"
#include "tables/table_frame.hpp"
#include "tables/table_scan.hpp"
#include "tables/view_keys.hpp"

namespace wem {

namespace {

// A records page may be longer than a rows page.
constexpr std::uint64_t max_records_limit = 2048;

// The identities of the scanned records, in record order, each unique within
// its snapshot. Charges each identity's two texts, then the string parts
// times the sort depth, before anything is ordered.
EngineResult<std::vector<views::Identity>> record_identities(const SnapshotRecordsRequest& request,
                                                             tables::scan::ScannedRows& scanned,
                                                             const TableReadControl& control) {
  std::vector<tables::FieldPath> fields;
  for (const std::string& path : request.identity_paths) fields.emplace_back(path);
  // Numbers the snapshots by first appearance among the rows: rows from snapshots 7, 7 and 3 give
  // 7 -> 0 and 3 -> 1. try_emplace leaves a known id alone, so a snapshot keeps its first number.
  std::map<std::int64_t, std::size_t> place;
  for (const tables::Record& row : scanned.rows) place.try_emplace(row.snapshot->id, place.size());
  std::unordered_set<std::string> seen;
  std::vector<views::Identity> out;
  out.reserve(scanned.rows.size());
  std::uint64_t string_bytes = 0;
  std::vector<views::Scalar> scalars;
  for (const tables::Record& row : scanned.rows) {
    scalars.clear();
    for (const tables::FieldPath& field : fields) {
      if (auto r = scanned.budget.visit(control); !r) return error_of(r);
      auto s = views::scalar(field.cell(row), views::ScalarMode::identity);
      if (!s) return error_of(s);
      scalars.push_back(std::move(*s));
    }
    const std::string key = views::scalars_text(scalars);
    const std::size_t source = place.at(row.snapshot->id);
    // The number in front keeps snapshots apart: one key found in snapshots 0 and 1 is accepted as
    // "0:..." and "1:...", but a second one within snapshot 0 fails the whole read.
    if (!seen.insert(std::to_string(source) + ":" + key).second)
      return invalid_input("duplicate record identity in the full filtered collection");
    // Run and source stand beside the key, so equal keys from different Sources yield different
    // texts. The key goes in raw and must therefore be valid JSON on its own.
    std::string text;
    json::Writer w(text);
    w.begin_array();
    w.string(row.snapshot->run_id);
    w.string(row.snapshot->source_id);
    w.raw_value(key);
    w.end_array();
    if (auto r = scanned.budget.text(key.size() + text.size()); !r) return error_of(r);
    views::Identity identity{{}, std::move(text), source};
    for (const views::Scalar& s : scalars) {
      if (s.kind == "string") string_bytes = tables::saturating_add(string_bytes, s.text->size());
      identity.parts.push_back(views::identity_part(s));
    }
    out.push_back(std::move(identity));
  }
  // Both steps saturate, so a huge product reaches the budget as a huge charge instead of wrapping
  // to a small one. With 3000 string bytes and a factor of 10 the charge is 30000.
  const std::uint64_t factor = tables::sort_work_factor(out.size());
  if (auto r = scanned.budget.text(tables::saturating_mul(string_bytes, factor)); !r)
    return error_of(r);
  return out;
}

}  // namespace

EngineResult<SnapshotRecordsResponse> SnapshotStore::snapshot_records(
    const SnapshotRecordsRequest& request, std::span<const Source> sources,
    const TableReadControl& control) {
  if (auto r = request.validate_identity_paths(); !r) return invalid_input(std::move(r.error()));
  const TableRowsRequest rows = request.table_request();
  // Checked before the snapshots are loaded, so an oversized page is refused without reading them.
  if (auto r = tables::validate_rows_limit(rows, max_records_limit); !r) return error_of(r);
  auto loaded = table_snapshots(sources, rows.snapshot_ids, true, control);
  if (!loaded) return error_of(loaded);
  auto scanned =
      tables::scan::records(*loaded, rows, sources, tables::scan::ScanPurpose::records, control);
  if (!scanned) return error_of(scanned);
  // An array position names a different record once an element is inserted ahead of it, so the key
  // can identify rows only when the scan met nothing but objects. Other identity paths work on
  // arrays too.
  const auto& paths = request.identity_paths;
  if (!scanned->all_objects && std::find(paths.begin(), paths.end(), "$key") != paths.end())
    return invalid_input("$key identities require object collections, never array positions");
  // Covers all scanned rows, not just the page, so a duplicate fails the read even when it lies
  // outside the requested page.
  auto identities = record_identities(request, *scanned, control);
  if (!identities) return error_of(identities);
  EngineResult<std::vector<std::size_t>> page;
  if (rows.sort) {
    // The source number goes first, so identities are compared only within one snapshot, where no
    // two are the same.
    const auto by_source_then_identity = [&ids = *identities](std::size_t a, std::size_t b) {
      if (auto c = ids[a].source <=> ids[b].source; c != 0) return c;
      return views::identity_order(ids[a], ids[b]);
    };
    page = tables::sorted_page(scanned->rows, *rows.sort, rows.offset, rows.limit,
                               by_source_then_identity, scanned->budget, control);
  } else {
    page = views::interleaved_identity_page(*identities, loaded->size(), rows.offset, rows.limit,
                                            control);
  }
  if (!page) return error_of(page);
  auto rendered = tables::scan::render(scanned->rows, scanned->columns, std::move(scanned->sources),
                                       *page, rows.offset, rows.limit, control);
  if (!rendered) return error_of(rendered);
  SnapshotRecordsResponse out{std::move(rendered->columns),
                              std::move(rendered->rows),
                              rendered->total,
                              rendered->offset,
                              rendered->limit,
                              std::move(rendered->snapshots),
                              {}};
  // Takes the indexes in the order given to render, so identity i belongs to rendered row i. The
  // texts are moved out, so nothing may read the identities after this.
  for (std::size_t index : *page) out.identities.push_back(std::move((*identities)[index].text));
  // Measured last, so that the identities count toward the response size along with the rows.
  if (auto r = tables::bounded_response(out); !r) return error_of(r);
  return out;
}

}  // namespace wem
