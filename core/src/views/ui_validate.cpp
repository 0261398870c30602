// The content checks of the UI save requests, in the order their messages
// are answered: the first failed check ends the validation.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <unordered_set>
#include <utility>

#include "wem/core/text.hpp"
#include "wem/core/ui.hpp"

namespace wem {

namespace {

using Check = tl::expected<void, std::string>;

// The message is copied into an owned string only on failure, so a passing check allocates nothing
// and callers may pass literals.
Check check(bool ok, std::string_view message) {
  if (ok) return {};
  return tl::make_unexpected(std::string(message));
}

// The view carries its own length, so the search goes past the first NUL, where a C string
// function would take the text to end.
bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A text of at most `max_ui_text_bytes` bytes and `max_chars` characters
// without NUL; the empty text passes.
bool bounded_text(std::string_view s, std::size_t max_chars) {
  // The byte limit comes first, so the NUL scan and the character count run over at most 4096
  // bytes. Both limits are needed: 120 characters of four bytes each are 480 bytes and pass as a
  // title, while 121 ASCII characters fail on the count alone.
  return s.size() <= max_ui_text_bytes && !holds_nul(s) && utf8_char_count(s) <= max_chars;
}

bool metric_path(std::string_view s) {
  // The empty test must stay ahead of `front()`, which is undefined on an empty string.
  return !s.empty() && s.size() <= max_ui_text_bytes && s.front() == '/' && !holds_nul(s);
}

// 1 to `max_panel_paths` distinct metric paths.
bool metric_paths(const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > max_panel_paths) return false;
  // The set holds views into `paths`, which outlives it, so no path is copied.
  std::unordered_set<std::string_view> seen;
  // `insert` reports false for a value already held: "/a", "/b", "/a" fails at the third entry.
  for (const auto& p : paths)
    if (!metric_path(p) || !seen.insert(p).second) return false;
  return true;
}

// Both ends are inclusive, so a line width of 0.5 or 6 passes, and NaN fails.
bool finite_within(double v, double low, double high) {
  return std::isfinite(v) && v >= low && v <= high;
}

bool safe_revision(std::uint64_t revision) { return revision <= max_ui_revision; }

// `panel.path` is dereferenced without a test, so a chart panel must reach this point with its
// path set. `paths` and `presentation` may be absent.
Check validate_chart(const PanelFields& panel) {
  if (!metric_path(*panel.path)) return check(false, "invalid chart path");
  if (panel.paths) {
    const auto& paths = *panel.paths;
    // The main path has to appear in the list too: path "/a" with paths ["/b"] fails although both
    // are well-formed.
    const bool includes = std::find(paths.begin(), paths.end(), *panel.path) != paths.end();
    if (!metric_paths(paths) || !includes)
      return check(false, "chart paths must be 1..64 unique metric paths including path");
  }
  if (!panel.presentation) return {};
  const ChartPresentation& p = *panel.presentation;
  // An absent title passes, but one that is given may not be blank. Table titles differ here:
  // `validate_table` lets an empty one through.
  if (p.title && (is_blank(*p.title) || !bounded_text(*p.title, max_ui_title_chars)))
    return check(false, "invalid chart title");
  if (p.line_width && !finite_within(*p.line_width, min_line_width, max_line_width))
    return check(false, "lineWidth must be finite and from 0.5 through 6");
  // Finiteness is settled before the two bounds are compared, since a finite yMin below an
  // infinite yMax would otherwise pass as ordered.
  if ((p.y_min && !std::isfinite(*p.y_min)) || (p.y_max && !std::isfinite(*p.y_max)))
    return check(false, "chart bounds must be finite");
  // The order matters only when both bounds are given, and equal bounds fail: yMin 1 with yMax 1
  // is refused, yMin 1 alone passes.
  return check(!p.y_min || !p.y_max || *p.y_min < *p.y_max, "yMin must be less than yMax");
}

Check validate_source_ids(const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> seen;
  // An empty list passes, unlike an empty list of metric paths. An oversized list clears `ok` at
  // once, so the loop is not entered and no ID is examined.
  bool ok = ids.size() <= max_panel_sources;
  for (std::size_t i = 0; ok && i < ids.size(); ++i)
    ok = ui::valid_ui_id(ids[i]) && seen.insert(ids[i]).second;
  return check(ok, "invalid, duplicate, or excessive Source IDs");
}

Check validate_columns(const std::vector<ColumnPreference>& columns) {
  if (columns.size() > max_table_columns)
    return check(false, "at most 131 table columns are allowed");
  std::unordered_set<std::string_view> seen;
  for (const auto& column : columns) {
    // Column IDs follow the text rule, not `valid_ui_id`, so they may hold surrounding spaces, and
    // an empty ID passes once before it counts as a duplicate.
    if (!bounded_text(column.id, max_ui_text_bytes) || !seen.insert(column.id).second)
      return check(false, "invalid or duplicate column ID");
    if (column.width && !finite_within(*column.width, min_column_width, max_column_width))
      return check(false, "column width must be finite and from 70 through 800");
    if (column.decimals && column.decimals->value > max_column_decimals)
      return check(false, "decimals must be an integer from 0 through 20");
  }
  return {};
}

Check validate_query(const TableQueryPreference& query) {
  // Passing the byte limit as the character limit leaves the byte limit to decide, because a
  // character takes at least one byte.
  if (query.search && !bounded_text(*query.search, max_ui_text_bytes))
    return check(false, "table search exceeds 4096 bytes");
  if (query.sort && !bounded_text(query.sort->path, max_ui_text_bytes))
    return check(false, "sort path exceeds 4096 bytes");
  if (!query.filters) return {};
  // The count and the texts share one message, so they are gathered in one flag; once it is false,
  // `&&` skips the remaining text tests.
  bool ok = query.filters->size() <= max_table_filters;
  for (const auto& f : *query.filters)
    ok = ok && bounded_text(f.path, max_ui_text_bytes) && bounded_text(f.value, max_ui_text_bytes);
  return check(ok, "at most 32 filters with 4096-byte strings are allowed");
}

}  // namespace

namespace ui {

// This one lies outside the unnamed namespaces, so it can be called from other source files. It
// looks at neither `path` nor `paths`; a caller such as `validate_panel` has to check those
// itself.
Check validate_table(const PanelFields& panel) {
  if (panel.title && !bounded_text(*panel.title, max_ui_title_chars))
    return check(false, "table title exceeds 120 characters");
  if (panel.source_ids) {
    // The inner failure is returned unchanged, so its own message is the one answered.
    if (auto r = validate_source_ids(*panel.source_ids); !r) return r;
  }
  if (panel.columns) {
    if (auto r = validate_columns(*panel.columns); !r) return r;
  }
  if (panel.query) return validate_query(*panel.query);
  return {};
}

}  // namespace ui

namespace {

// The kind decides which optional member is dereferenced untested: `path` for a chart or snapshot
// table, `paths` for a metric table. The panel must have that member filled before validation.
Check validate_panel(const PanelSpec& panel) {
  const PanelFields& f = panel.fields;
  switch (panel.kind) {
    case PanelKind::chart: return validate_chart(f);
    case PanelKind::metric_table:
      if (!metric_paths(*f.paths))
        return check(false, "table paths must be 1..64 unique metric paths");
      return ui::validate_table(f);
    case PanelKind::snapshot_table: {
      const std::string& path = *f.path;
      // A snapshot table may have an empty path, which `metric_path` would refuse, so the rule is
      // written out here with the empty test ahead of `front()`.
      const bool ok = path.size() <= max_ui_text_bytes && !holds_nul(path) &&
                      (path.empty() || path.front() == '/');
      if (!ok) return check(false, "invalid snapshot-table path");
      if (auto r = ui::validate_table(f); !r) return r;
      if (f.view) return f.view->validate();
      return {};
    }
  }
  return {};
}

// The sections, then the panels of one set; their ids are unique per set.
Check validate_set_contents(const WorkspaceSet& set) {
  // At least one section is required, while a set without panels passes.
  if (set.sections.empty() || set.sections.size() > max_sections_per_set ||
      set.panels.size() > max_panels_per_set)
    return check(false, "workspace requires 1..24 sections and at most 24 panels");
  // Two separate sets, so a section and a panel may share an ID.
  std::unordered_set<std::string_view> sections, panels;
  for (const auto& section : set.sections) {
    if (!ui::valid_ui_id(section.id) || !sections.insert(section.id).second)
      return check(false, "invalid or duplicate section ID");
    if (!bounded_text(section.name, max_section_name_chars))
      return check(false, "section name exceeds 100 characters");
  }
  // This loop must follow the section loop, because it looks up `section_id` among the sections
  // gathered there.
  for (const auto& panel : set.panels) {
    if (!ui::valid_ui_id(panel.fields.id) || !panels.insert(panel.fields.id).second)
      return check(false, "invalid or duplicate panel ID");
    // The lookup also settles the form of `section_id`, since only IDs that passed `valid_ui_id`
    // were inserted.
    if (!sections.contains(panel.fields.section_id))
      return check(false, "panel references an unknown section");
    if (auto r = validate_panel(panel); !r) return r;
  }
  return {};
}

bool workspace_name(std::string_view name) {
  // Equal lengths before and after trimming mean there was nothing to trim: " a" shrinks from 2 to
  // 1 and fails. The empty name keeps its length, so it needs its own test.
  return !name.empty() && trim_white_space(name).size() == name.size() &&
         bounded_text(name, max_workspace_name_chars);
}

}  // namespace

Check SaveWorkspaces::validate() const {
  if (!safe_revision(revision)) return check(false, "revision exceeds JavaScript safe integer");
  if (!ui::valid_ui_id(mutation_id))
    return check(false, "mutation_id must contain 1..256 bounded bytes");
  if (sets.size() > max_workspace_sets)
    return check(false, "at most 100 workspace sets are allowed");
  std::unordered_set<std::string_view> ids;
  // Names are unique per experiment, so the key is the pair: "A" may occur under two experiments
  // but not twice under one. An ordered set is used because the standard library has no hash for
  // pairs.
  std::set<std::pair<std::string_view, std::string_view>> names;
  for (const auto& set : sets) {
    if (!ui::valid_ui_id(set.id) || !ui::valid_ui_id(set.experiment_id))
      return check(false, "invalid workspace or experiment ID");
    if (!ids.insert(set.id).second) return check(false, "duplicate workspace ID");
    if (!workspace_name(set.name))
      return check(false, "workspace name must be trimmed, nonempty, and at most 80 characters");
    if (!names.insert({set.experiment_id, set.name}).second)
      return check(false, "duplicate workspace name in experiment");
    // Each set is finished before the next is begun, so a bad panel in the first set is answered
    // ahead of a duplicate ID in the second.
    if (auto r = validate_set_contents(set); !r) return r;
  }
  return {};
}

// Distinct ids that each pass `valid_ui_id`, at most `max`.
bool distinct_ids(const std::vector<std::string>& ids, std::size_t max) {
  std::unordered_set<std::string_view> seen;
  if (ids.size() > max) return false;
  for (const auto& id : ids)
    if (!ui::valid_ui_id(id) || !seen.insert(id).second) return false;
  return true;
}

Check validate_run_table_metrics(const std::vector<RunTableMetric>& metrics) {
  std::unordered_set<std::string_view> paths;
  bool ok = metrics.size() <= max_run_table_metrics;
  for (std::size_t i = 0; ok && i < metrics.size(); ++i) {
    const auto& statistics = metrics[i].statistics;
    // Repeats collapse in the set, so a shorter set reveals them: two equal statistics give size 1
    // against 2. An empty list would compare equal, 0 to 0, and is therefore refused separately.
    const std::set<RunStatistic> distinct(statistics.begin(), statistics.end());
    ok = metric_path(metrics[i].path) && paths.insert(metrics[i].path).second &&
         !statistics.empty() && distinct.size() == statistics.size();
  }
  return check(ok,
               "run_tables metrics must be at most 64 distinct metric paths, "
               "each with distinct statistics");
}

Check validate_run_tables(const std::vector<RunTablePreference>& tables) {
  if (tables.size() > max_run_tables) return check(false, "at most 100 run_tables are allowed");
  std::unordered_set<std::string_view> experiments;
  for (const auto& table : tables) {
    // An experiment may have one table at most; a second entry for it is refused even if its
    // contents are the same.
    if (!ui::valid_ui_id(table.experiment_id) || !experiments.insert(table.experiment_id).second)
      return check(false, "run_tables must name distinct valid experiment IDs");
    if (table.metrics)
      if (auto r = validate_run_table_metrics(*table.metrics); !r) return r;
    if (table.drawn_runs && !distinct_ids(*table.drawn_runs, max_drawn_runs))
      return check(false, "drawn_runs must be at most 1000 distinct valid Run IDs");
  }
  return {};
}

Check SaveBrowserPreferences::validate() const {
  if (!safe_revision(revision)) return check(false, "revision exceeds JavaScript safe integer");
  if (!ui::valid_ui_id(mutation_id)) return check(false, "invalid mutation_id");
  if (sidebar_width < min_sidebar_width || sidebar_width > max_sidebar_width)
    return check(false, "sidebar_width must be an integer from 220 through 520");
  if (selected.entries.size() > max_selections)
    return check(false, "at most 100 workspace selections are allowed");
  for (const auto& [experiment, workspace] : selected.entries)
    if (!ui::valid_ui_id(experiment) || !ui::valid_ui_id(workspace))
      return check(false, "invalid selection identifier");
  if (run_colors.entries.size() > max_run_colors)
    return check(false, "at most 1000 run_colors overrides are allowed; no overrides were evicted");
  for (const auto& [run, colour] : run_colors.entries)
    if (!ui::valid_ui_id(run) || !is_hex_colour(colour))
      return check(false, "run_colors must map bounded Run IDs to six-digit #RRGGBB colors");
  if (run_tables) return validate_run_tables(*run_tables);
  return {};
}

// The messages above state these limits.
static_assert(max_workspace_sets == 100 && max_sections_per_set == 24 && max_panels_per_set == 24);
static_assert(max_workspace_name_chars == 80 && max_section_name_chars == 100);
static_assert(max_ui_title_chars == 120 && max_ui_text_bytes == 4096 && max_panel_paths == 64);
// Exact comparison is sound here, as 0.5 and 6 have exact binary floating-point forms.
static_assert(min_line_width == 0.5 && max_line_width == 6);
static_assert(min_column_width == 70 && max_column_width == 800 && max_table_columns == 131);
// The source limit is pinned as well, although the message for Source IDs states no number.
static_assert(max_table_filters == 32 && max_panel_sources == 256 && max_ui_id_bytes == 256);
static_assert(min_sidebar_width == 220 && max_sidebar_width == 520);
static_assert(max_run_tables == 100 && max_run_table_metrics == 64 && max_drawn_runs == 1000);

}  // namespace wem
