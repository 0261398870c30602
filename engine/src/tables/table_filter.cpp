/*
 * Decides whether a cell passes a filter or holds a search text, charging the work to the read's
 * budget. A filter is compiled once into three forms of its value: raw text, number key and lower
 * case. For each cell, `matches` charges one node and hands the cell to the form its operator
 * needs. A refused charge or control check travels up as an error, never as "no match".
 */
#include "tables/table_filter.hpp"

#include <algorithm>
#include <utility>

#include "common/unicode.hpp"

namespace wem::tables {

namespace {

// Whether lower-casing can change `text`: it holds a capital ASCII letter or
// a byte beyond ASCII.
bool may_change_case(std::string_view text) {
  // False promises that the text is its own lower case, so the copy can be skipped; true may be a
  // false alarm, as for "é". The cast matters where `char` is signed: bytes from 0x80 up would
  // compare as negative.
  return std::any_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
  });
}

// Whether `needle` occurs in `text`, charging the text's bytes; texts of keys
// and strings are lower-cased (into `scratch`, when that changes them) first.
EngineResult<bool> text_contains(std::string_view text, bool lower, std::string_view needle,
                                 WorkBudget& budget, std::string& scratch) {
  // Charged before the text is lowered or scanned, so a text that breaks the budget costs no
  // further work.
  if (auto r = budget.text(text.size()); !r) return error_of(r);
  if (lower && may_change_case(text)) {
    // `append_lower` adds to what is there, so the text of the previous call must go first.
    scratch.clear();
    unicode::append_lower(scratch, text);
    text = scratch;
  }
  // An empty needle is found at position 0 of any text, even an empty one.
  return text.find(needle) != std::string_view::npos;
}

EngineResult<bool> search(const Cell& cell, std::string_view needle, WorkBudget& budget,
                          const TableReadControl& control, std::string& scratch) {
  // Nested values come back through here, so each costs a visit: {"a":1} without a match takes
  // three, for the object, the name and the number.
  if (auto r = budget.visit(control); !r) return error_of(r);
  if (cell.kind == Cell::Kind::missing) return false;
  if (cell.kind == Cell::Kind::key) return text_contains(cell.key, true, needle, budget, scratch);
  const json::Value& v = *cell.value;
  switch (v.kind()) {
    case json::Value::Kind::string:
      return text_contains(v.as_string(), true, needle, budget, scratch);
    case json::Value::Kind::null: return text_contains("null", false, needle, budget, scratch);
    case json::Value::Kind::boolean:
      return text_contains(v.as_bool() ? "true" : "false", false, needle, budget, scratch);
    case json::Value::Kind::number:
      // The stored spelling is searched, not the value: 1e2 is found by "e2" but not by "100".
      return text_contains(v.number_text(), false, needle, budget, scratch);
    case json::Value::Kind::array:
      for (const json::Value& element : v.as_array()) {
        auto found = search(Cell::of_value(element), needle, budget, control, scratch);
        // An error and a match both end the walk and are passed up unchanged.
        if (!found || *found) return found;
      }
      return false;
    case json::Value::Kind::object:
      for (const auto& member : v.as_object()) {
        auto found = search(Cell::of_key(member.key), needle, budget, control, scratch);
        // The value is searched only when the name neither failed nor matched, so a matching name
        // spares the visits of the whole subtree.
        if (found && !*found)
          found = search(Cell::of_value(member.value), needle, budget, control, scratch);
        if (!found || *found) return found;
      }
      return false;
  }
  return false;
}

}  // namespace

EngineResult<bool> contains(const Cell& cell, std::string_view needle, WorkBudget& budget,
                            const TableReadControl& control) {
  std::string scratch;
  return search(cell, needle, budget, control, scratch);
}

std::string lowered(std::string_view text) {
  std::string out;
  unicode::append_lower(out, text);
  return out;
}

EngineResult<CompiledFilter> CompiledFilter::compile(const TableFilter& filter) {
  CompiledFilter out(filter.op, filter.value);
  // A parse failure is no error yet: "eq" with the value abc stays a plain text comparison.
  auto number = json::parse(filter.value);
  const bool ordered = filter.op == TableFilterOp::gt || filter.op == TableFilterOp::lt;
  if (number && number->is_number()) {
    // 1e400 is therefore refused for "eq", "gt" and "lt" but accepted for "contains", which
    // compares text only.
    if (filter.op != TableFilterOp::contains && !number->to_f64())
      return invalid_input("numeric filters require a finite JSON number");
    // The value must reach its final place before the key is made from it, because the key views
    // the value's text.
    out.number_ = std::make_unique<const json::Value>(std::move(*number));
    out.numeric_ = NumericKey::of(*out.number_);
  } else if (ordered) {
    return invalid_input("gt/lt filters require a finite JSON number");
  }
  out.lowered_ = lowered(filter.value);
  return out;
}

EngineResult<bool> CompiledFilter::matches(const Cell& cell, WorkBudget& budget,
                                           const TableReadControl& control) const {
  if (auto r = budget.visit(control); !r) return error_of(r);
  switch (op_) {
    case TableFilterOp::contains: return contains(cell, lowered_, budget, control);
    case TableFilterOp::eq: return equals(cell, budget);
    case TableFilterOp::gt:
    case TableFilterOp::lt: return orders(cell, budget);
  }
  return false;
}

EngineResult<bool> CompiledFilter::equals(const Cell& cell, WorkBudget& budget) const {
  if (cell.kind == Cell::Kind::missing) return false;
  const auto same_text = [&](std::string_view text) -> EngineResult<bool> {
    if (auto r = budget.text(text.size()); !r) return error_of(r);
    return text == value_;
  };
  if (cell.kind == Cell::Kind::key) return same_text(cell.key);
  const json::Value& v = *cell.value;
  switch (v.kind()) {
    // The filter value has no type, so null here matches a JSON null as well as the string "null".
    case json::Value::Kind::null: return value_ == "null";
    case json::Value::Kind::boolean: return value_ == (v.as_bool() ? "true" : "false");
    case json::Value::Kind::number: {
      // Without a number key no number can be equal, so nothing is charged.
      if (!numeric_) return false;
      if (auto r = budget.text(v.number_text().size() + value_.size()); !r) return error_of(r);
      // Compared by value: the filter 1 matches the cells 1.0 and 10e-1, but not the string "1.0".
      return compare(NumericKey::of(v), *numeric_) == 0;
    }
    case json::Value::Kind::string: return same_text(v.as_string());
    case json::Value::Kind::array:
    case json::Value::Kind::object: break;
  }
  return invalid_input(
      "eq on an array/object is unsupported; select a scalar column or use contains");
}

EngineResult<bool> CompiledFilter::orders(const Cell& cell, WorkBudget& budget) const {
  // Other kinds fail both "gt" and "lt" without an error. Row keys do too, even when they are
  // decimal indexes.
  if (cell.kind != Cell::Kind::value || !cell.value->is_number()) return false;
  const json::Value& v = *cell.value;
  if (auto r = budget.text(v.number_text().size() + value_.size()); !r) return error_of(r);
  // `numeric_` is set here, since `compile` refuses "gt" and "lt" without a number.
  const auto order = compare(NumericKey::of(v), *numeric_);
  return op_ == TableFilterOp::gt ? order > 0 : order < 0;
}

}  // namespace wem::tables
