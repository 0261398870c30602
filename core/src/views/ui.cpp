/*
 * Reads a panel in two steps: all possible members go into one flat `PanelFields`, then a table of
 * rules decides which of them the panel's kind refuses or requires. It also defines the JSON
 * readers, writers and `serialize` methods of the workspace, preference and UI state types.
 */
#include "wem/core/ui.hpp"

#include "wem/core/text.hpp"

namespace wem {

namespace {

using json::Codec;
using json::Reader;

// One row of the rule table. The checks are plain function pointers, so the lambdas that fill them
// cannot capture anything.
struct KindRule {
  // The members the kind refuses, and the message when one is present.
  bool (*refused)(const PanelFields&);
  std::string_view refusal;
  // The member the kind requires beyond the four every panel has.
  bool (*has_required)(const PanelFields&);
  std::string_view required;
};

// Tests whether a member was given, not what it contains.
bool has_table_members(const PanelFields& f) {
  return f.title || f.source_ids || f.columns || f.query || f.view;
}

// In the order of `PanelKind`.
constexpr std::array<KindRule, 3> kind_rules = {
    KindRule{has_table_members, "table-only fields are not valid chart configuration",
             [](const PanelFields& f) { return f.path.has_value(); }, "path"},
    KindRule{[](const PanelFields& f) { return f.presentation || f.path || f.view; },
             "path/presentation are not valid metric-table configuration",
             [](const PanelFields& f) { return f.paths.has_value(); }, "paths"},
    KindRule{[](const PanelFields& f) { return f.presentation || f.paths; },
             "paths/presentation are not valid snapshot-table configuration",
             [](const PanelFields& f) { return f.path.has_value(); }, "path"},
};

}  // namespace

WEM_RECORD_WRITERS(WorkspaceDocument)
WEM_RECORD_READER(WorkspaceDocument, whitespace_only)
WEM_RECORD_WRITERS(BrowserPreferences)
WEM_RECORD_READER(BrowserPreferences, whitespace_only)
WEM_RECORD_READER(SaveWorkspaces, whitespace_only)
WEM_RECORD_READER(SaveBrowserPreferences, whitespace_only)

std::string SaveWorkspaces::serialize() const { return json::to_json(*this); }
std::string SaveBrowserPreferences::serialize() const { return json::to_json(*this); }
std::string UiState::serialize() const { return json::to_json(*this); }

}  // namespace wem

namespace wem::json {

bool Codec<PanelSpec>::read(Reader& r, PanelSpec& out, const Hints&) {
  if (!Codec<PanelFields>::read(r, out.fields)) return false;
  const auto& kinds = EnumInfo<PanelKind>::names;
  const auto kind = enum_from_name<PanelKind>(out.fields.kind);
  if (!kind)
    return r.data_error(unknown_variant_message(out.fields.kind, kinds.data(), kinds.size()));
  // The enum value is the index, so a new `PanelKind` needs a rule at the same position; without
  // one this would read past the array.
  const KindRule& rule = kind_rules[static_cast<std::size_t>(*kind)];
  // Refusal is checked before the required member: a metric table with `path` but no `paths` gets
  // the refusal message.
  if (rule.refused(out.fields)) return r.data_error(std::string(rule.refusal));
  if (!rule.has_required(out.fields))
    return r.data_error("missing field `" + std::string(rule.required) + "`");
  // Set only on success, whereas `out.fields` may already have been overwritten when the read
  // fails.
  out.kind = *kind;
  return true;
}

}  // namespace wem::json
