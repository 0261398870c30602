// Private to the engine's sources: the row filters and the free-text search
// of the table and view reads.
//
// Both charge the read's work budget as they go: one visited node for each
// cell tested and for each nested element, member name and member value
// searched (each with the read control's check), and the bytes of every text
// compared or searched as text work. A search is case-insensitive through
// full Unicode lower-casing of both sides; "eq" on texts is case-sensitive;
// numbers compare by exact decimal value.
//
// Errors (`InvalidInput`): those of the budget and the control, and the
// filter texts below. A compiled filter belongs to one read on one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tables/table_cells.hpp"
#include "tables/table_frame.hpp"
#include "tables/table_keys.hpp"
#include "wem/core/tables.hpp"
#include "wem/engine/error.hpp"
#include "wem/engine/table_read.hpp"

namespace wem::tables {

// Whether the lower-cased `needle` occurs in `cell`: never in a missing cell;
// in the lower case of a key or a string; in the JSON text of null, a boolean
// or a number as stored; in any element of an array or any member name or
// member value of an object, depth first, stopping at the first match.
EngineResult<bool> contains(const Cell& cell, std::string_view needle, WorkBudget& budget,
                            const TableReadControl& control);

// The lower case of `text`, as the search compares it.
std::string lowered(std::string_view text);

class CompiledFilter {
 public:
  // Prepares `filter` once per read: its value as a number key when the
  // value text is one JSON number, and its lower case. Fails with "gt/lt
  // filters require a finite JSON number" when "gt" or "lt" has a value that
  // is not a number, and with "numeric filters require a finite JSON number"
  // when "eq", "gt" or "lt" has a number beyond the finite doubles.
  static EngineResult<CompiledFilter> compile(const TableFilter& filter);

  // Whether `cell` passes. Fails with "eq on an array/object is unsupported;
  // select a scalar column or use contains" when "eq" meets an array or
  // object.
  EngineResult<bool> matches(const Cell& cell, WorkBudget& budget,
                             const TableReadControl& control) const;

 private:
  CompiledFilter(TableFilterOp op, std::string value) : op_(op), value_(std::move(value)) {}
  EngineResult<bool> equals(const Cell& cell, WorkBudget& budget) const;
  EngineResult<bool> orders(const Cell& cell, WorkBudget& budget) const;

  TableFilterOp op_;
  std::string value_;
  // The value read as a number, kept where moves of the filter leave it:
  // `numeric_` borrows its token.
  std::unique_ptr<const json::Value> number_;
  std::optional<NumericKey> numeric_;
  std::string lowered_;
};

}  // namespace wem::tables
