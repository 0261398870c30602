// The UI state the daemon keeps (docs/api.md, "Browser UI state"): the workspace document shared
// by every browser and this browser's preferences, with their revisioned saves. The types follow
// the daemon's records member for member; the daemon refuses members it does not know, so a save
// sends exactly these.
import { request, type RequestOptions } from "./http";

export type Theme = "light" | "dark";

// Accepted sidebar widths (the daemon refuses others) and a new browser's width.
export const sidebar_width_min = 220;
export const sidebar_width_max = 520;
export const sidebar_width_default = 280;

export interface UiState {
  workspaces: WorkspaceDocument;
  browser: BrowserPreferences;
}

export interface WorkspaceDocument {
  // 0 for the initial document; raised by every save that changes the sets.
  revision: number;
  sets: WorkspaceSet[];
}

export interface BrowserPreferences {
  revision: number;
  theme: Theme;
  sidebar_width: number;
  // Experiment id -> id of the workspace set selected in it (at most 100 entries).
  selected: Record<string, string>;
  // Run id -> "#RRGGBB" (at most 1000 entries).
  run_colors: Record<string, string>;
  // How this browser shows each experiment's runs table (at most 100); absent until first set.
  // A save without it leaves the stored ones as they are.
  run_tables?: RunTablePreference[];
}

// The statistics of the table summary (tables.ts) a runs table column shows.
export type RunStatistic = "current" | "minimum" | "maximum" | "average" | "p95";

export interface RunTableMetric {
  path: string;
  // At least one, each once.
  statistics: RunStatistic[];
}

// Absent members keep their defaults: the table's main metrics (views/runs/main_metrics.ts), every
// run drawn.
export interface RunTablePreference {
  experiment_id: string;
  // At most 64 distinct paths.
  metrics?: RunTableMetric[];
  // The runs the experiment's charts draw (at most 1000).
  drawn_runs?: string[];
}

// A save names the revision it starts from and an id of its own; a retry of the same save
// repeats both, a new save takes a fresh id.
export interface SaveWorkspaces {
  revision: number;
  mutation_id: string;
  sets: WorkspaceSet[];
}

export type SaveBrowserPreferences = BrowserPreferences & { mutation_id: string };

export interface WorkspaceSet {
  id: string;
  name: string;
  experimentId: string;
  panels: PanelSpec[];
  sections: SectionSpec[];
}

export interface SectionSpec {
  id: string;
  name: string;
  collapsed: boolean;
}

export type PanelSize = "normal" | "wide";
export type ChartStyle = "line" | "area";
export type ChartLegend = "auto" | "show" | "hide";

// Members every panel has. An optional member is absent or holds its type: never null.
interface PanelBase {
  id: string;
  sectionId: string;
  size: PanelSize;
}

export interface ChartPanel extends PanelBase {
  kind: "chart";
  path: string;
  // Every path the chart plots, `path` among them.
  paths?: string[];
  presentation?: ChartPresentation;
}

export interface MetricTablePanel extends PanelBase {
  kind: "metric-table";
  paths: string[];
  title?: string;
  sourceIds?: string[];
  columns?: ColumnPreference[];
  query?: TableQueryPreference;
}

export interface SnapshotTablePanel extends PanelBase {
  kind: "snapshot-table";
  // The collection inside the state; empty for the whole state.
  path: string;
  title?: string;
  sourceIds?: string[];
  columns?: ColumnPreference[];
  query?: TableQueryPreference;
  view?: SnapshotView;
}

export type PanelSpec = ChartPanel | MetricTablePanel | SnapshotTablePanel;

export interface ChartPresentation {
  title?: string;
  style?: ChartStyle;
  lineWidth?: number;
  points?: boolean;
  legend?: ChartLegend;
  yMin?: number;
  yMax?: number;
}

export interface ColumnPreference {
  id: string;
  hidden?: boolean;
  width?: number;
  decimals?: number;
}

export type UiFilterOp = "contains" | "eq" | "gt" | "lt";
export type UiSortDirection = "asc" | "desc";

export interface UiTableFilter {
  path: string;
  op: UiFilterOp;
  // Always text, also for a number.
  value: string;
  enabled?: boolean;
}

export interface TableSortPreference {
  path: string;
  direction: UiSortDirection;
}

export interface TableQueryPreference {
  search?: string;
  filters?: UiTableFilter[];
  sort?: TableSortPreference;
}

// How a snapshot table is drawn. Paths are "$key", "$value" or a JSON Pointer into the state.
export type SnapshotView = BarView | StatusGridView;

export interface BarView {
  type: "bar";
  categoryPath: string;
  valuePaths: string[];
  aggregation: "count" | "sum" | "min" | "max";
  orientation: "horizontal" | "vertical";
  layout: "grouped" | "stacked";
  order: "value-desc" | "value-asc" | "label";
  limit: number;
  decimals?: number;
  unit?: string;
}

export interface StatusGridView {
  type: "status-grid";
  idPaths: string[];
  statusPath: string;
  labelPath?: string;
  groupPath?: string;
  valuePath?: string;
  shadePath?: string;
  shadeScale?: "linear" | "log";
  density: "comfortable" | "compact";
  sort?: { path: string; direction: UiSortDirection };
  columns?: number;
  cellSize?: number;
  gap?: number;
  // State text -> "#RRGGBB".
  colors?: Record<string, string>;
}

// A 409's body: the document the save was refused against.
export interface UiConflict<T> {
  error: string;
  current: T;
}

// The first read of the page, until it is answered: it gives a new browser its identity cookie.
let identifying: Promise<unknown> | null = null;

// Both documents. A read waits for the page's first one to be answered: reads sent before the
// cookie is set would each be given an identity of their own, and the browser would keep whichever
// cookie came last while the page holds the documents of another.
export async function read_ui_state(options?: RequestOptions): Promise<UiState> {
  if (identifying === null) {
    const first = request<UiState>("GET", "/api/ui/state", undefined, options);
    identifying = first.catch(() => undefined);
    return first;
  }
  await identifying;
  return request<UiState>("GET", "/api/ui/state", undefined, options);
}

export function save_browser(save: SaveBrowserPreferences): Promise<BrowserPreferences> {
  return request<BrowserPreferences>("PUT", "/api/ui/browser", save);
}

export function save_workspaces(save: SaveWorkspaces): Promise<WorkspaceDocument> {
  return request<WorkspaceDocument>("PUT", "/api/ui/workspaces", save);
}

const mutation_id_bytes = 16;

// A fresh save id. crypto.randomUUID needs a secure context, which a daemon reached over plain
// http on another host is not; getRandomValues works everywhere.
export function new_mutation_id(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(mutation_id_bytes));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}
