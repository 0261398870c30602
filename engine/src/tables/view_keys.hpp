// Private to the engine's sources: how the record and aggregate views turn
// a row's cells into identities and group keys, and the record page that
// takes the Sources in turns.
//
// A cell becomes a `Scalar`: a kind ("missing", "null", "boolean",
// "number", "string") and a text. Identities accept only strings (and row
// keys) and integers of 64 bits, so that an identity is exact; groups accept
// every scalar, with numbers written in one canonical text so that 1 and 1.0
// fall into one group.
//
// Plain functions over the read's own data, on the read's thread; they fail
// with `InvalidInput` texts or the read control's errors.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tables/table_cells.hpp"
#include "tables/table_keys.hpp"
#include "wem/engine/error.hpp"
#include "wem/engine/table_read.hpp"

namespace wem::views {

enum class ScalarMode : std::uint8_t { identity, group };

struct Scalar {
  std::string_view kind;
  std::optional<std::string> text;  // none for "missing" and "null"
};

// The scalar of `cell`. Identity mode: a string or row key, or an integer
// within signed or unsigned 64 bits (its plain decimal text); other numbers
// fail with "record identity values must not be floats", everything else with
// "record identity values require present, non-null strings or exact 64-bit
// integers". Group mode: every scalar; arrays and objects fail with
// "group_by values must be scalar, missing, or null".
EngineResult<Scalar> scalar(const tables::Cell& cell, ScalarMode mode);

// The compact JSON array of [kind, text] pairs (null for no text).
std::string scalars_text(std::span<const Scalar> scalars);

// One identity value, comparable: integers before texts, integers by value,
// texts by bytes (a proper prefix first).
using IdentityPart = std::variant<tables::Int128, std::string>;

// An identity scalar as a part: the integer of a "number", else the text.
IdentityPart identity_part(const Scalar& scalar);

struct Identity {
  std::vector<IdentityPart> parts;
  std::string text;        // the identity the answer lists
  std::size_t source = 0;  // the place of its snapshot in the read's order
};

// Parts in order, the first difference deciding, fewer parts first.
inline std::strong_ordering identity_order(const Identity& a, const Identity& b) {
  return a.parts <=> b.parts;
}

// The page `offset`, `limit` (record indexes in page order) of the sequence
// that takes, turn after turn, the next record of every Source that still
// has one, Sources in order, each Source's records in identity order. Only
// the turns the page touches are ordered, and only partially.
EngineResult<std::vector<std::size_t>> interleaved_identity_page(
    std::span<const Identity> identities, std::size_t source_count, std::uint64_t offset,
    std::uint64_t limit, const TableReadControl& control);

}  // namespace wem::views
