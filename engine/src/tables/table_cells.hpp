// Private to the engine's sources: the table model of the table and view
// reads. A table is an array or object inside a snapshot's state; its rows are
// the array elements (keyed by decimal index) or the object members (keyed by
// name, in key order); a row's cells are picked by column paths: "$key" (the
// row key), "$value" (a row value that is not an object) or a JSON Pointer
// into the row value.
//
// Ownership: cells and row records borrow the snapshots of their read, which
// must outlive them; only a row's key text is copied. The functions keep no
// state of their own, so any thread may call them on data it owns.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wem/core/json.hpp"
#include "wem/core/metadata.hpp"
#include "wem/core/snapshots.hpp"
#include "wem/core/tables.hpp"
#include "wem/engine/error.hpp"

namespace wem::tables {

// The two pseudo-columns.
inline constexpr std::string_view key_column = "$key";
inline constexpr std::string_view value_column = "$value";

// A discovered schema: at most this many column paths ("$key" included), each
// at most `max_column_path_bytes` long.
inline constexpr std::size_t max_schema_columns = 128;
inline constexpr std::size_t max_column_path_bytes = snapshots::max_field_path_bytes;

// The longest text a cell shows; longer texts are cut on a character
// boundary and marked truncated.
inline constexpr std::size_t max_preview_bytes = 1024;

// What a column path picks from one row: nothing, the row key (also a member
// name, for the search), or a JSON value inside the snapshot.
struct Cell {
  enum class Kind : std::uint8_t { missing, key, value };
  Kind kind = Kind::missing;
  std::string_view key;
  const json::Value* value = nullptr;

  static Cell missing() { return {}; }
  static Cell of_key(std::string_view key) { return {Kind::key, key, nullptr}; }
  static Cell of_value(const json::Value& value) { return {Kind::value, {}, &value}; }
};

// One row of a scanned collection.
struct Record {
  std::string key;
  const StoredSnapshot* snapshot = nullptr;
  const json::Value* value = nullptr;
  std::size_t position = 0;  // its place among all items of its collection
};

// A column path compiled once per read.
class FieldPath {
 public:
  // `path` is "$key", "$value", "" or a JSON Pointer, already checked.
  explicit FieldPath(std::string_view path);

  // The cell of the row (`key`, `value`); never fails.
  Cell cell(std::string_view key, const json::Value& value) const;
  Cell cell(const Record& row) const { return cell(row.key, *row.value); }

 private:
  enum class Kind : std::uint8_t { key, value, pointer };
  Kind kind_ = Kind::pointer;
  std::vector<std::string> tokens_;  // unescaped; none for the whole row value
};

// Calls `row(key, value)` for each item of a collection in its item sequence
// (element indexes in decimal, or member names in key order) while it returns
// true; nothing for a value that is neither an array nor an object. Returns
// false when `row` stopped the walk.
template <class Row>
bool collection(const json::Value& value, Row&& row) {
  if (value.is_array()) {
    const json::Array& items = value.as_array();
    char index[24];
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto written = std::to_chars(index, index + sizeof index, i);
      if (!row(std::string_view(index, static_cast<std::size_t>(written.ptr - index)), items[i]))
        return false;
    }
  } else if (value.is_object()) {
    for (const auto& member : value.as_object())
      if (!row(std::string_view(member.key), member.value)) return false;
  }
  return true;
}

// The number of items of a collection; 0 for a scalar.
inline std::size_t item_count(const json::Value& value) {
  return value.is_array()    ? value.as_array().size()
         : value.is_object() ? value.as_object().size()
                             : 0;
}

// Makes `path` the column path of an object member: "/" and its name
// escaped as a JSON Pointer token. Reuses `path`'s room, as callers build
// one per member of every row.
void member_path(std::string_view name, std::string& path);

// Adds the column paths of one row value to `schema`: the `member_path` of
// each member of an object, else "$value". Fails with "table schema exceeds
// 128 columns or 4096-byte pointers; select a narrower collection" for a path
// over `max_column_path_bytes`, or a new one when `schema` already holds
// `max_columns` paths.
EngineResult<void> row_columns(const json::Value& row, std::set<std::string, std::less<>>& schema,
                               std::size_t max_columns);

// The column of `path` without kinds, named for display: "Row" for the whole
// row, "Key", "Value", else the path without its leading "/" characters,
// unescaped.
TableColumn column(std::string_view path);

// The cell as a row shows it: its kind and a text of at most
// `max_preview_bytes` (arrays and objects by their size, always truncated).
TableCell preview(const Cell& cell);

// The description of `snapshot` and its Source (one of `sources`, which must
// hold it) for a table of `row_count` rows. Its label is the descriptor's
// labels/name when that is a text, else the role, " · rank N" and " · node".
TableSource table_source(const StoredSnapshot& snapshot, std::span<const Source> sources,
                         std::uint64_t row_count);

}  // namespace wem::tables
