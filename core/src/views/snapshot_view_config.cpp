/*
 * Checks the settings of a snapshot view and converts them to and from JSON, where a `type` tag
 * says which of two records the other members belong to. Reading takes two passes: the first finds
 * the tag and copies the remaining members into a text buffer, and the second parses that buffer
 * as the chosen record. Writing emits the tag first and then the record's fields. The readers here
 * do not call `validate()`, so checking the limits is a separate step after a successful read.
 */
#include "wem/core/snapshot_view_config.hpp"

#include <charconv>

#include "wem/core/text.hpp"

namespace wem {

namespace {

using Check = tl::expected<void, std::string>;

// The positions matter: index 0 goes with `BarView` and index 1 with `StatusGridView` in
// `read_by_tag`, `write` and `to_value`, so a reorder must change all three together.
constexpr std::array<std::string_view, 2> view_tags = {"bar", "status-grid"};

Check fail(std::string_view message) { return tl::make_unexpected(std::string(message)); }

// An absent value passes, so callers can hand over optional settings directly; both bounds are
// inclusive.
bool in_range(const std::optional<std::uint8_t>& v, std::uint8_t low, std::uint8_t high) {
  return !v || (*v >= low && *v <= high);
}

Check validate_bar(const BarView& v) {
  if (auto r = snapshot_views::validate_snapshot_field(v.category_path); !r) return r;
  const bool counted = v.aggregation == SnapshotAggregation::count;
  // A count takes no values, so its range is 0..0 and even one value path is refused; the other
  // aggregations need at least one.
  auto values =
      snapshot_views::paths(v.value_paths, counted ? 0 : 1, counted ? 0 : max_bar_value_paths);
  if (!values) return values;
  if (v.limit < min_bar_limit || v.limit > max_bar_limit ||
      !in_range(v.decimals, 0, max_bar_decimals))
    return fail("bar limit must be 1..50 and decimals must be 0..20");
  // The length is counted in UTF-8 characters rather than bytes, so 40 two-byte letters (80 bytes)
  // still fit.
  if (v.unit &&
      (utf8_char_count(*v.unit) > max_bar_unit_chars || v.unit->find('\0') != std::string::npos))
    return fail("bar unit must contain at most 40 characters");
  return {};
}

Check validate_grid(const StatusGridView& v) {
  if (auto r = snapshot_views::paths(v.id_paths, 1, max_status_id_paths); !r) return r;
  if (auto r = snapshot_views::validate_snapshot_field(v.status_path); !r) return r;
  for (const auto* field : {&v.label_path, &v.group_path, &v.value_path, &v.shade_path}) {
    if (!*field) continue;
    if (auto r = snapshot_views::validate_snapshot_field(**field); !r) return r;
  }
  if (v.sort) {
    if (auto r = snapshot_views::validate_snapshot_field(v.sort->path); !r) return r;
  }
  if (!in_range(v.columns, 1, max_status_columns) ||
      !in_range(v.cell_size, min_status_cell_size, max_status_cell_size) ||
      !in_range(v.gap, min_status_gap, max_status_gap))
    return fail("status grid columns must be 1..64, cell size 12..40, and gap 2..12");
  if (!v.colors) return {};
  // Too many entries, a bad key or a bad colour all clear `ok` and share one message. State keys
  // are limited in bytes here, unlike the bar unit, which is limited in characters.
  bool ok = v.colors->entries.size() <= max_status_colors;
  for (const auto& [state, colour] : v.colors->entries)
    ok = ok && state.size() <= max_status_key_bytes && state.find('\0') == std::string::npos &&
         is_hex_colour(colour);
  if (!ok) return fail("status colors require at most 128 bounded state keys and #RRGGBB values");
  return {};
}

// The messages above spell these limits out as digits, so changing a constant stops the build here
// as a reminder to change the text as well.
static_assert(max_bar_limit == 50 && max_bar_decimals == 20 && max_bar_unit_chars == 40);
static_assert(max_status_columns == 64 && min_status_cell_size == 12 && max_status_cell_size == 40);
static_assert(min_status_gap == 2 && max_status_gap == 12 && max_status_colors == 128);

}  // namespace

Check SnapshotView::validate() const {
  if (const auto* bar = std::get_if<BarView>(&config)) return validate_bar(*bar);
  return validate_grid(std::get<StatusGridView>(config));
}

}  // namespace wem

namespace wem::json {

namespace {

// Reads the record `T` from `text` (the members set aside while the tag was
// looked for, read as buffered text); a fault is reported on `r` with the
// member's path.
template <class T>
bool read_tagged(Reader& r, std::string_view text, SnapshotView& out) {
  Reader members(text, TextForm::buffered);
  T record{};
  if (Codec<T>::read(members, record)) {
    // `out` is assigned only once the whole record has been read, so a failed read leaves it as it
    // was.
    out.config = std::move(record);
    return true;
  }
  Error e = members.take_error();
  r.data_error(std::move(e.message));
  if (!e.path.empty()) r.add_key_segment(e.path);
  return false;
}

// Whatever is not the first tag is taken for the status grid, which holds because `read_tag` has
// already refused unknown names.
bool read_by_tag(Reader& r, std::string_view tag, std::string_view text, SnapshotView& out) {
  if (tag == view_tags[0]) return read_tagged<BarView>(r, text, out);
  return read_tagged<StatusGridView>(r, text, out);
}

// Sets the next value aside as the text it is written with, white space
// included (only the record's reader reads it): that reader then sees the
// document's own entries, a repeated key included, which a free value has
// merged. The value is still read as a free value so that a malformed one
// fails with the path of its fault.
bool set_aside(Reader& r, Writer& w) {
  r.peek_nonws();
  const std::size_t begin = r.position();
  Value checked;
  if (!r.read_value(checked)) return false;
  w.raw_value(r.consumed_since(begin));
  return true;
}

// The tag's value: one of `view_tags`.
bool read_tag(Reader& r, std::string& tag) {
  if (!r.read_string(tag, "variant identifier")) return false;
  if (tag == view_tags[0] || tag == view_tags[1]) return true;
  return r.data_error(unknown_variant_message(tag, view_tags.data(), view_tags.size()));
}

// The tag may stand anywhere among the members, so no record can be parsed before the closing
// brace. With `{"limit":5,"type":"bar"}` the buffer ends as `{"limit":5}` and is then read as a
// `BarView`.
bool read_object(Reader& r, SnapshotView& out) {
  if (!r.enter()) return false;
  std::optional<std::string> tag;
  std::string members;
  Writer w(members);
  w.begin_object();
  bool first = true, has = false;
  std::string scratch;
  for (;;) {
    std::string_view key;
    if (!r.next_key(first, has, key, scratch)) return false;
    if (!has) break;
    // `key` is only a view, while the name is needed again after further reads to build the error
    // path, hence the copy.
    std::string owned(key);
    if (owned == "type") {
      // A second `type` is an error even when its value is the same. Other repeated keys are
      // copied through, and the record's reader deals with them.
      if (tag) {
        r.peek_nonws();
        return r.data_error("duplicate field `type`");
      }
      tag.emplace();
      if (!r.colon() || !read_tag(r, *tag)) {
        r.add_key_segment(owned);
        return false;
      }
      continue;
    }
    w.key(owned);
    if (!r.colon() || !set_aside(r, w)) {
      r.add_key_segment(owned);
      return false;
    }
  }
  if (!r.end_object()) return false;
  // The missing tag is reported only after the object has closed properly, so a malformed end is
  // reported first.
  if (!tag) return r.data_error("missing field `type`");
  w.end_object();
  return read_by_tag(r, *tag, members, out);
}

// In the array form the tag must be the first element and the rest move into a new array:
// `["bar",a,b]` is buffered as `[a,b]`. A tag further along is treated as an ordinary element.
bool read_array(Reader& r, SnapshotView& out) {
  if (!r.enter()) return false;
  bool first = true, has = false;
  if (!r.next_element(first, has)) return false;
  if (!has) {
    if (!r.end_array()) return false;
    return r.data_error("missing field `type`");
  }
  std::string tag;
  if (!read_tag(r, tag)) return false;
  std::string members;
  Writer w(members);
  w.begin_array();
  for (;;) {
    if (!r.next_element(first, has)) return false;
    if (!has) break;
    if (!set_aside(r, w)) return false;
  }
  if (!r.end_array()) return false;
  w.end_array();
  return read_by_tag(r, tag, members, out);
}

// A number is refused as a value of the wrong type when it is a 64-bit
// integer, and for its missing tag otherwise.
bool refuse_number(Reader& r) {
  Value value;
  if (!r.read_value(value)) return false;
  const std::string_view text = value.number_text();
  std::int64_t i = 0;
  std::uint64_t u = 0;
  constexpr std::string_view expecting = "internally tagged enum SnapshotView";
  const char* end = text.data() + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (std::from_chars(text.data(), end, i).ptr == end)
      return r.data_error("invalid type: " + describe_signed(i) + ", expected " +
                          std::string(expecting));
    if (std::from_chars(text.data(), end, u).ptr == end)
      return r.data_error("invalid type: " + describe_unsigned(u) + ", expected " +
                          std::string(expecting));
  }
  return r.data_error("missing field `type`");
}

}  // namespace

// The first character after white space picks the reader. Strings, booleans and null have no form
// of their own and reach the last line, while -1 means the input ended.
bool Codec<SnapshotView>::read(Reader& r, SnapshotView& out, const Hints&) {
  const int c = r.peek_nonws();
  if (c == '{') return read_object(r, out);
  if (c == '[') return read_array(r, out);
  if (c == '-' || (c >= '0' && c <= '9')) return refuse_number(r);
  if (c == -1) return r.syntax_at_peek(SyntaxCode::eof_while_parsing_value);
  return r.invalid_type("internally tagged enum SnapshotView");
}

void Codec<SnapshotView>::write(Writer& w, const SnapshotView& v) {
  w.begin_object();
  w.key("type");
  std::visit(
      [&](const auto& record) {
        using T = std::decay_t<decltype(record)>;
        // The tag follows from the record's type at compile time; a type other than `BarView` gets
        // the second one.
        w.string(view_tags[std::is_same_v<T, BarView> ? 0 : 1]);
        std::apply([&](const auto&... f) { (detail::write_member(w, record, f), ...); },
                   RecordInfo<T>::fields);
      },
      v.config);
  w.end_object();
}

Value Codec<SnapshotView>::to_value(const SnapshotView& v) {
  return std::visit(
      [](const auto& record) {
        using T = std::decay_t<decltype(record)>;
        std::vector<Object::Member> members;
        members.push_back(
            {"type", Value(std::string(view_tags[std::is_same_v<T, BarView> ? 0 : 1]))});
        std::apply([&](const auto&... f) { (detail::value_member(members, record, f), ...); },
                   RecordInfo<T>::fields);
        return Value(Object::from_members(std::move(members)));
      },
      v.config);
}

}  // namespace wem::json
