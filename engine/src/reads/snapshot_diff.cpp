// The diff of two stored observations: a flat, depth-first list of the
// members and elements whose values differ, addressed by JSON Pointer.
#include <string>
#include <utility>

#include "common/json_pointer.hpp"
#include "storage/snapshot_store.hpp"

namespace wem {

namespace {

// Records one change unless the answer is full; writing the change measures
// exactly what it adds to the answer.
EngineResult<void> record(const std::string& path, const json::Value* before,
                          const json::Value* after, SnapshotDiffResponse& response,
                          std::size_t& budget) {
  if (response.truncated) return {};
  SnapshotChange change;
  change.path = path;
  change.kind = !before  ? SnapshotChangeKind::added
                : !after ? SnapshotChangeKind::removed
                         : SnapshotChangeKind::changed;
  if (before) change.before = *before;
  if (after) change.after = *after;
  const std::size_t written = change.serialize().size();
  if (response.changes.size() >= snapshot_store::max_diff_changes ||
      budget + written + 1 > snapshot_store::response_budget_bytes) {
    response.truncated = true;
    return {};
  }
  budget += written + 1;
  response.changes.push_back(std::move(change));
  return {};
}

}  // namespace

namespace snapshot_store {

EngineResult<void> diff_values(std::string& path, const json::Value* before,
                               const json::Value* after, SnapshotDiffResponse& response,
                               std::size_t& budget) {
  if (!before || !after) {
    if (!before && !after) return {};
    return record(path, before, after, response, budget);
  }
  // A deep comparison first: equal subtrees cost one test, not a walk.
  if (*before == *after) return {};
  if (response.truncated) return {};

  const std::size_t parent_size = path.size();
  if (before->is_array() && after->is_array()) {
    const json::Array& a = before->as_array();
    const json::Array& b = after->as_array();
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n && !response.truncated; ++i) {
      path += '/';
      path += std::to_string(i);
      auto r = diff_values(path, i < a.size() ? &a[i] : nullptr, i < b.size() ? &b[i] : nullptr,
                           response, budget);
      path.resize(parent_size);
      if (!r) return r;
    }
    return {};
  }
  if (before->is_object() && after->is_object()) {
    // Both member lists are in ascending key order: merge them.
    const auto& a = before->as_object().members();
    const auto& b = after->as_object().members();
    std::size_t i = 0, j = 0;
    while ((i < a.size() || j < b.size()) && !response.truncated) {
      const json::Value* x = nullptr;
      const json::Value* y = nullptr;
      std::string_view key;
      if (j >= b.size() ||
          (i < a.size() && std::string_view(a[i].key) < std::string_view(b[j].key))) {
        key = a[i].key;
        x = &a[i++].value;
      } else if (i >= a.size() || std::string_view(b[j].key) < std::string_view(a[i].key)) {
        key = b[j].key;
        y = &b[j++].value;
      } else {
        key = a[i].key;
        x = &a[i++].value;
        y = &b[j++].value;
      }
      path += '/';
      json_pointer::append_token(path, key);
      auto r = diff_values(path, x, y, response, budget);
      path.resize(parent_size);
      if (!r) return r;
    }
    return {};
  }
  return record(path, before, after, response, budget);
}

}  // namespace snapshot_store

EngineResult<StateSnapshot> SnapshotStore::load_snapshot(sqlite::Connection& db, std::int64_t id) {
  auto st = db.prepare("SELECT snapshot_json FROM snapshots WHERE id=?1");
  if (!st) return error_of(st);
  st->bind(1, id);
  auto row = st->step();
  if (!row) return error_of(row);
  if (!*row) return invalid_input("unknown snapshot ID " + std::to_string(id));
  auto text = st->text_view_at(0);
  if (!text) return error_of(text);
  auto snapshot = StateSnapshot::deserialize(*text);
  if (!snapshot) return tl::make_unexpected(EngineError::json(std::move(snapshot.error())));
  return std::move(*snapshot);
}

EngineResult<SnapshotDiffResponse> SnapshotStore::diff(const SnapshotDiffRequest& request,
                                                       const TableReadControl& control) {
  if (request.before_id <= 0 || request.after_id <= 0)
    return invalid_input("snapshot IDs must be positive");
  // The two states, parsed, and an answer as long as the page reads' answers.
  if (auto r = reserve_read_memory(
          read_memory_,
          snapshot_store::diff_text_bound * snapshot_store::memory_per_text_byte +
              snapshot_store::answer_memory_bytes,
          control);
      !r)
    return error_of(r);

  StateSnapshot before;
  StateSnapshot after;
  {
    // Two statements without a transaction: a stored observation never
    // changes, so the read may give way to a restart of the log between them.
    auto db = borrow_for(control);
    if (!db) return error_of(db);
    auto first = load_snapshot(**db, request.before_id);
    if (!first) return error_of(first);
    if (auto r = db->give_way([&control] { return control.check(); }); !r) return error_of(r);
    auto second = load_snapshot(**db, request.after_id);
    if (!second) return error_of(second);
    before = std::move(*first);
    after = std::move(*second);
  }
  // The comparison works on the call's own copies: other store operations
  // proceed meanwhile.
  if (connection_returned_hook_) connection_returned_hook_();

  SnapshotDiffResponse response;
  response.before_id = request.before_id;
  response.after_id = request.after_id;
  std::size_t budget = snapshot_store::response_envelope_bytes;
  std::string path;
  if (auto r = snapshot_store::diff_values(path, &before.state, &after.state, response, budget); !r)
    return error_of(r);
  return response;
}

}  // namespace wem
