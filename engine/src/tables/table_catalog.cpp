// The table catalog: which tables the latest snapshots of the selected
// Sources hold, with their columns, the kinds of value seen in each, and the
// Sources that hold each table.
//
// Discovery walks each state from its root: every array and object reached
// through objects becomes a table, except the records of a record map (an
// object whose members are all objects sharing a scalar field name), which
// are rows, not tables. Its limits never fail a read: past them the walk
// stops where it is and the answer says `truncated`.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_pointer.hpp"
#include "storage/snapshot_store.hpp"
#include "tables/table_cells.hpp"
#include "tables/table_frame.hpp"

namespace wem {

namespace tables {

// What one catalog read may walk and list.
inline constexpr std::uint64_t max_discovery_nodes = 50000;
inline constexpr std::size_t max_catalog_tables = 256;
// Only objects this small get the record map's first, deeper look.
inline constexpr std::size_t max_record_map_probe_members = 32;

namespace {

TableCellKind kind_of(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::null: return TableCellKind::null;
    case json::Value::Kind::boolean: return TableCellKind::boolean;
    case json::Value::Kind::number: return TableCellKind::number;
    case json::Value::Kind::string: return TableCellKind::string;
    case json::Value::Kind::array: return TableCellKind::array;
    case json::Value::Kind::object: return TableCellKind::object;
  }
  return TableCellKind::null;
}

bool is_scalar(const json::Value& v) { return !v.is_array() && !v.is_object(); }

// How often a column had a cell, and the kinds of its cells (one bit per
// `TableCellKind`).
struct ColumnHint {
  std::uint64_t count = 0;
  std::uint8_t kinds = 0;
};

// What all snapshots of the read showed of one table.
struct CatalogHints {
  std::map<std::string, ColumnHint, std::less<>> columns;  // by column path
  std::uint64_t rows = 0;
};

// A table found, and what was seen of it.
struct Found {
  TableDefinition table;
  CatalogHints hints;
};

enum class RecordMap : std::uint8_t { no, yes, limit_reached };

// The columns of a table from its hints: kinds in kind order, "missing" when
// some row lacked the column.
std::vector<TableColumn> column_descriptors(const CatalogHints& hints) {
  std::vector<TableColumn> out;
  for (const auto& [path, hint] : hints.columns) {
    TableColumn c = column(path);
    std::uint8_t kinds = hint.kinds;
    if (hint.count < hints.rows) kinds |= 1u << static_cast<unsigned>(TableCellKind::missing);
    c.kinds.emplace();
    for (unsigned k = 0; k < json::EnumInfo<TableCellKind>::names.size(); ++k)
      if (kinds & (1u << k)) c.kinds->push_back(static_cast<TableCellKind>(k));
    out.push_back(std::move(c));
  }
  return out;
}

class Discovery {
 public:
  explicit Discovery(const TableReadControl& control) : control_(control) {}

  EngineResult<void> visit(const std::string& path, const json::Value& value);
  // The tables found, by path, with the columns that all visits showed.
  std::vector<TableDefinition> take_tables();

  bool truncated = false;

 private:
  // Counts one node; false once past the read's allowance.
  bool count() { return ++visited_ <= max_discovery_nodes; }
  Found* table_for(const std::string& path);
  EngineResult<void> visit_rows(const json::Value& value, CatalogHints& hints, ColumnHint& key);
  EngineResult<void> visit_members(const std::string& path, const json::Object& members);
  EngineResult<RecordMap> is_record_map(const json::Object& members);
  EngineResult<bool> has_nested_field(const json::Object& members);

  const TableReadControl& control_;
  std::map<std::string, Found, std::less<>> tables_;  // by path
  std::uint64_t visited_ = 0;
};

EngineResult<void> Discovery::visit(const std::string& path, const json::Value& value) {
  if (auto r = control_.check(); !r) return r;
  if (!count() || path.size() > max_column_path_bytes) {
    truncated = true;
    return {};
  }
  if (is_scalar(value)) return {};
  Found* found = table_for(path);
  if (!found) return {};
  const TableCollectionKind kind =
      value.is_array() ? TableCollectionKind::array : TableCollectionKind::object;
  auto& kinds = *found->table.collection_kinds;
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
    kinds.push_back(kind);
    std::sort(kinds.begin(), kinds.end());
  }
  CatalogHints& hints = found->hints;
  ColumnHint& key =
      hints.columns
          .try_emplace(std::string(key_column),
                       ColumnHint{0, 1u << static_cast<unsigned>(TableCellKind::string)})
          .first->second;
  if (auto r = visit_rows(value, hints, key); !r) return r;
  if (visited_ >= max_discovery_nodes) {
    truncated = true;
    return {};
  }
  if (value.is_array()) return {};
  return visit_members(path, value.as_object());
}

std::vector<TableDefinition> Discovery::take_tables() {
  std::vector<TableDefinition> out;
  for (auto& [path, found] : tables_) {
    found.table.columns = column_descriptors(found.hints);
    out.push_back(std::move(found.table));
  }
  tables_.clear();
  return out;
}

// The table at `path`, new when there is room for it; null (and truncated)
// when the catalog is full.
Found* Discovery::table_for(const std::string& path) {
  if (auto found = tables_.find(path); found != tables_.end()) return &found->second;
  if (tables_.size() >= max_catalog_tables) {
    truncated = true;
    return nullptr;
  }
  TableDefinition table;
  table.path = path;
  table.name = path.empty() ? "Root" : column(path).name;
  table.collection_kinds.emplace();
  return &tables_.emplace(path, Found{std::move(table), {}}).first->second;
}

// Adds each row's cells to the hints, until the allowance runs out.
EngineResult<void> Discovery::visit_rows(const json::Value& value, CatalogHints& hints,
                                         ColumnHint& key) {
  std::optional<EngineError> failure;
  std::string member;  // the column path of the member at hand
  const auto add_cell = [&](std::string_view path, const json::Value& cell) {
    if (!count()) return false;
    auto column = hints.columns.find(path);
    if (path.size() > max_column_path_bytes) {
      truncated = true;
    } else if (column == hints.columns.end() && hints.columns.size() >= max_schema_columns) {
      truncated = true;
    } else {
      if (column == hints.columns.end())
        column = hints.columns.emplace(std::string(path), ColumnHint{}).first;
      ++column->second.count;
      column->second.kinds |= 1u << static_cast<unsigned>(kind_of(cell));
    }
    return true;
  };
  collection(value, [&](std::string_view, const json::Value& row) {
    if (auto r = control_.check(); !r) {
      failure = std::move(r.error());
      return false;
    }
    bool complete = count();
    if (complete && row.is_object()) {
      for (const auto& field : row.as_object()) {
        member_path(field.key, member);
        if (!(complete = add_cell(member, field.value))) break;
      }
    } else if (complete) {
      complete = add_cell(value_column, row);
    }
    if (!complete) {
      truncated = true;
      return false;
    }
    ++hints.rows;
    ++key.count;
    return true;
  });
  if (failure) return tl::make_unexpected(std::move(*failure));
  return {};
}

// Visits the members of an object table as tables of their own, unless they
// are the records of a record map.
EngineResult<void> Discovery::visit_members(const std::string& path, const json::Object& members) {
  if (!path.empty()) {
    auto record_map = is_record_map(members);
    if (!record_map) return error_of(record_map);
    if (*record_map == RecordMap::yes) return {};
    if (*record_map == RecordMap::limit_reached) {
      truncated = true;
      return {};
    }
  }
  for (const auto& member : members) {
    if (visited_ >= max_discovery_nodes) {
      truncated = true;
      return {};
    }
    std::string child = path + "/";
    json_pointer::append_token(child, member.key);
    if (auto r = visit(child, member.value); !r) return r;
  }
  return {};
}

// Whether every member is a record (an object) and all records share a
// field name with a scalar value. Every member and field looked at counts.
EngineResult<RecordMap> Discovery::is_record_map(const json::Object& members) {
  if (members.empty()) return RecordMap::no;
  if (members.size() <= max_record_map_probe_members) {
    auto nested = has_nested_field(members);
    if (!nested) return error_of(nested);
    if (visited_ > max_discovery_nodes) return RecordMap::limit_reached;
    if (*nested) return RecordMap::no;
  }
  std::vector<std::string_view> common;
  bool first = true;
  for (const auto& member : members) {
    if (auto r = control_.check(); !r) return error_of(r);
    if (!count()) return RecordMap::limit_reached;
    if (!member.value.is_object()) return RecordMap::no;
    std::vector<std::string_view> scalars;
    for (const auto& field : member.value.as_object()) {
      if (auto r = control_.check(); !r) return error_of(r);
      if (!count()) return RecordMap::limit_reached;
      if (is_scalar(field.value)) scalars.push_back(field.key);
    }
    if (first) {
      common = std::move(scalars);
      first = false;
    } else {
      std::vector<std::string_view> both;
      std::set_intersection(common.begin(), common.end(), scalars.begin(), scalars.end(),
                            std::back_inserter(both));
      common = std::move(both);
    }
    if (common.empty()) return RecordMap::no;
  }
  return RecordMap::yes;
}

// The first look at a small object: true when a record has an object field
// that holds an array or an object. Stops at the first node past the
// allowance, which the caller tells from the count.
EngineResult<bool> Discovery::has_nested_field(const json::Object& members) {
  for (const auto& member : members) {
    if (auto r = control_.check(); !r) return error_of(r);
    if (!count()) return false;
    if (!member.value.is_object()) continue;
    for (const auto& field : member.value.as_object()) {
      if (auto r = control_.check(); !r) return error_of(r);
      if (!count()) return false;
      if (!field.value.is_object()) continue;
      for (const auto& inner : field.value.as_object()) {
        if (auto r = control_.check(); !r) return error_of(r);
        if (!count()) return false;
        if (!is_scalar(inner.value)) return true;
      }
    }
  }
  return false;
}

// One snapshot's description for the tables it holds, measured once: only
// its row count differs from table to table, and with it the size by the
// count's digits.
struct Holder {
  const StoredSnapshot* snapshot;
  TableSource source;
  std::uint64_t size_without_count = 0;
};

EngineResult<std::vector<Holder>> holders(std::span<const StoredSnapshot> snapshots,
                                          std::span<const Source> sources) {
  std::vector<Holder> out;
  for (const StoredSnapshot& snapshot : snapshots) {
    Holder h{&snapshot, table_source(snapshot, sources, 0)};
    auto size = json_size(h.source);
    if (!size) return error_of(size);
    h.size_without_count = *size - 1;  // the count 0 is one digit
    out.push_back(std::move(h));
  }
  return out;
}

// Adds the Sources that hold `table` while the answer stays within its
// size; returns the table's size with them (and one that did not fit).
EngineResult<std::uint64_t> add_holders(TableDefinition& table, std::span<const Holder> holders,
                                        std::uint64_t running, const TableReadControl& control) {
  auto size = json_size(table);
  if (!size) return error_of(size);
  std::uint64_t table_size = *size;
  for (const Holder& h : holders) {
    if (auto r = control.check(); !r) return error_of(r);
    const json::Value* target = json_pointer::resolve(h.snapshot->snapshot.state, table.path);
    if (!target || is_scalar(*target)) continue;
    TableSource source = h.source;
    source.row_count = item_count(*target);
    table_size += h.size_without_count + std::to_string(source.row_count).size() + 1;
    if (running + table_size > max_response_bytes) break;
    table.sources.push_back(std::move(source));
  }
  return table_size;
}

}  // namespace

}  // namespace tables

EngineResult<TableCatalogResponse> SnapshotStore::table_catalog(std::span<const Source> sources,
                                                                const TableReadControl& control) {
  auto loaded = table_snapshots(sources, std::nullopt, false, control);
  if (!loaded) return error_of(loaded);
  const std::vector<StoredSnapshot>& snapshots = *loaded;
  tables::Discovery discovery(control);
  for (const StoredSnapshot& snapshot : snapshots) {
    if (auto r = control.check(); !r) return error_of(r);
    if (auto r = discovery.visit("", snapshot.snapshot.state); !r) return error_of(r);
  }
  auto holders = tables::holders(snapshots, sources);
  if (!holders) return error_of(holders);
  TableCatalogResponse out;
  out.truncated = discovery.truncated;
  std::uint64_t running = snapshot_store::response_envelope_bytes;
  for (TableDefinition& table : discovery.take_tables()) {
    if (auto r = control.check(); !r) return error_of(r);
    auto size = tables::add_holders(table, *holders, running, control);
    if (!size) return error_of(size);
    if (running + *size > tables::max_response_bytes) {
      out.truncated = true;
      break;
    }
    running += *size + 1;
    out.tables.push_back(std::move(table));
  }
  if (auto r = tables::bounded_response(out); !r) return error_of(r);
  return out;
}

}  // namespace wem
