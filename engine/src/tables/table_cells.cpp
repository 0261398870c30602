/*
 * Reads cells out of rows by column path and turns them, and the snapshots they came from, into
 * what a table answer shows. A path is parsed once into a FieldPath, whose cell() can then be
 * applied to row after row, and preview() makes a short text of the result. row_columns() gathers
 * paths into a schema that its caller keeps between rows, spelled by member_path() so that
 * FieldPath can parse them back. table_source() describes a snapshot by its Source and that
 * Source's descriptor.
 */
#include "tables/table_cells.hpp"

#include <algorithm>

#include "common/json_pointer.hpp"

namespace wem::tables {

FieldPath::FieldPath(std::string_view path) {
  if (path == key_column) {
    kind_ = Kind::key;
    return;
  }
  if (path == value_column) {
    kind_ = Kind::value;
    return;
  }
  // Without tokens there are no steps to take, so cell() hands back the row itself.
  if (path.empty()) return;
  // Checked paths start with "/" and hold only valid escapes.
  std::string scratch;
  // Starts past the leading slash. "/a~1b/c" becomes the tokens "a/b" and "c"; "/a/" becomes "a"
  // and an empty token, since the round after the last slash still adds one.
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const auto token = json_pointer::unescape_token(path.substr(start, end - start), scratch);
    tokens_.emplace_back(token.value_or(std::string_view()));
    if (end == path.size()) return;
    start = end + 1;
  }
}

Cell FieldPath::cell(std::string_view key, const json::Value& value) const {
  switch (kind_) {
    case Kind::key: return Cell::of_key(key);
    case Kind::value: return value.is_object() ? Cell::missing() : Cell::of_value(value);
    case Kind::pointer: break;
  }
  // Path "/a/0" gives 5 for {"a":[5]} but missing for {"a":5} and for {}. A JSON null at the end
  // of the path is a value, not a missing cell.
  const json::Value* node = &value;
  for (const std::string& token : tokens_) {
    if (node->is_object())
      node = node->as_object().find(token);
    else if (node->is_array())
      node = json_pointer::array_element(node->as_array(), token);
    else
      return Cell::missing();
    if (!node) return Cell::missing();
  }
  return Cell::of_value(*node);
}

void member_path(std::string_view name, std::string& path) {
  path.assign("/");
  json_pointer::append_token(path, name);
}

EngineResult<void> row_columns(const json::Value& row, std::set<std::string, std::less<>>& schema,
                               std::size_t max_columns) {
  static_assert(max_schema_columns == 128 && max_column_path_bytes == 4096,
                "the schema text names both limits");
  const auto add = [&](std::string_view path) -> EngineResult<void> {
    // Known paths pass before the limits are looked at, so a full schema still accepts rows that
    // bring nothing new. A row that fails may leave its earlier members in the schema.
    if (schema.contains(path)) return {};
    if (path.size() > max_column_path_bytes || schema.size() >= max_columns)
      return invalid_input(
          "table schema exceeds 128 columns or 4096-byte pointers; select a narrower collection");
    schema.emplace(path);
    return {};
  };
  if (!row.is_object()) return add(value_column);
  std::string path;
  for (const auto& member : row.as_object()) {
    member_path(member.key, path);
    if (auto r = add(path); !r) return r;
  }
  return {};
}

TableColumn column(std::string_view path) {
  TableColumn out;
  out.path = path;
  if (path.empty()) {
    out.name = "Row";
  } else if (path == key_column) {
    out.name = "Key";
  } else if (path == value_column) {
    out.name = "Value";
  } else {
    // The rest of the path is unescaped as one piece, so "/a/b" and "/a~1b" are both named "a/b".
    // A malformed escape leaves the raw text as the name.
    const std::string_view tokens = path.substr(std::min(path.find_first_not_of('/'), path.size()));
    std::string scratch;
    out.name = json_pointer::unescape_token(tokens, scratch).value_or(tokens);
  }
  return out;
}

namespace {

// `text` cut to at most `max_preview_bytes` without splitting a character;
// whether it was cut.
bool cut_preview(std::string& text) {
  if (text.size() <= max_preview_bytes) return false;
  // text[end] is the first byte to drop. While it is a UTF-8 continuation byte (10xxxxxx) its
  // character began earlier, so the cut moves back and drops that character whole.
  std::size_t end = max_preview_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return true;
}

TableCell text_cell(TableCellKind kind, std::string_view text) {
  // One byte beyond the limit is enough for cut_preview to see that the text was too long, without
  // copying all of a large string.
  TableCell cell{kind, std::string(text.substr(0, max_preview_bytes + 1)), false};
  cell.truncated = cut_preview(cell.text);
  return cell;
}

}  // namespace

TableCell preview(const Cell& cell) {
  if (cell.kind == Cell::Kind::missing) return {};
  if (cell.kind == Cell::Kind::key) return text_cell(TableCellKind::string, cell.key);
  const json::Value& v = *cell.value;
  switch (v.kind()) {
    case json::Value::Kind::null: return {TableCellKind::null, "null", false};
    case json::Value::Kind::boolean:
      return {TableCellKind::boolean, v.as_bool() ? "true" : "false", false};
    case json::Value::Kind::number: return text_cell(TableCellKind::number, v.number_text());
    case json::Value::Kind::string: return text_cell(TableCellKind::string, v.as_string());
    // Only the size is shown, as in "[3 items]", so truncated is true even for an empty array.
    case json::Value::Kind::array:
      return {TableCellKind::array, "[" + std::to_string(v.as_array().size()) + " items]", true};
    case json::Value::Kind::object:
      return {TableCellKind::object, "{" + std::to_string(v.as_object().size()) + " fields}", true};
  }
  return {};
}

namespace {

// " · rank 3 · alpha" after the role, from what is known of the source.
std::string fallback_label(const std::string& role, const std::optional<std::int64_t>& rank,
                           const std::optional<std::string>& node_id) {
  std::string label = role;
  if (rank) label += " \u00b7 rank " + std::to_string(*rank);
  if (node_id) label += " \u00b7 " + *node_id;
  return label;
}

}  // namespace

TableSource table_source(const StoredSnapshot& snapshot, std::span<const Source> sources,
                         std::uint64_t row_count) {
  const auto source = std::find_if(sources.begin(), sources.end(),
                                   [&](const Source& s) { return s.id == snapshot.source_id; });
  TableSource out;
  out.run_id = snapshot.run_id;
  out.source_id = snapshot.source_id;
  out.snapshot_id = std::to_string(snapshot.id);
  out.observed_at_ns = snapshot.snapshot.observed_at_ns;
  out.row_count = row_count;
  if (source == sources.end()) return out;
  out.role = source->role;
  out.rank = source->rank;
  out.node_id = source->node_id;
  // The descriptor's rank and node_id replace the Source's own; a rank that is no 64-bit integer
  // or a node_id that is no string leaves the Source's value standing.
  const json::Value* descriptor =
      source->descriptor && source->descriptor->is_object() ? &*source->descriptor : nullptr;
  if (descriptor) {
    const json::Object& d = descriptor->as_object();
    if (const json::Value* rank = d.find("rank")) {
      if (auto r = rank->to_i64()) out.rank = *r;
    }
    if (const json::Value* node = d.find("node_id"); node && node->is_string())
      out.node_id = node->as_string();
    // A string here is the whole label. Otherwise the label is built at the end, after the
    // replacements above, so that it shows the same rank and node as the fields.
    const json::Value* name = json_pointer::resolve(*descriptor, "/labels/name");
    if (name && name->is_string()) {
      out.label = name->as_string();
      return out;
    }
  }
  out.label = fallback_label(out.role, out.rank, out.node_id);
  return out;
}

}  // namespace wem::tables
