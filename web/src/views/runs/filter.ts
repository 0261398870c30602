// The runs table's filter: "lr < 0.01, optimizer = adam, resnet". Clauses separated by commas: one
// naming a column and a comparison tests that column, any other text must appear in the run's
// name, status or configuration. What cannot be applied (a column that is not in the table, a
// number compared with a word) is said and left out rather than giving no rows; so are the runs a
// comparison leaves out for lacking the column's value.
import { count } from "../../app/format";
import type { CellValue } from "./config";
import { collator, statistic_label, type Column, type Row } from "./model";

type Op = "<" | "<=" | ">" | ">=" | "=" | "!=";

interface Condition {
  column: number;
  op: Op;
  // An empty value asks whether the run has one: "momentum =" lists the runs without.
  value: string;
  number: number;
  clause: string;
}

export interface Filter {
  conditions: Condition[];
  words: string[];
  // Clauses not applied, each with why.
  problems: string[];
}

// "==" is read as "=", as a programmer types it.
const condition_form = /^(.+?)\s*(<=|>=|!=|==|=|<|>)\s*(.*)$/;
// Columns a problem suggests at most.
const suggestions_max = 3;

export function parse_filter(text: string, columns: Column[], rows: Row[]): Filter {
  const filter: Filter = { conditions: [], words: [], problems: [] };
  for (const clause of text.split(",")) {
    const trimmed = clause.trim();
    if (trimmed === "") continue;
    const match = condition_form.exec(trimmed);
    const found = match === null ? [] : find_columns(columns, match[1]);
    const word = trimmed.toLowerCase();
    // No comparison, or one naming no column whose text some run has ("name=x" in a run's name).
    if (match === null || (found.length === 0 && rows.some((row) => row.text.includes(word)))) {
      filter.words.push(word);
      continue;
    }
    if (found.length !== 1) {
      filter.problems.push(column_problem(columns, match[1].trim(), found));
      continue;
    }
    const value = match[3].trim();
    // "lr <" is a comparison still being typed: nothing to apply yet, and nothing wrong.
    if (value === "" && match[2] !== "=" && match[2] !== "==" && match[2] !== "!=") continue;
    const condition: Condition = {
      column: found[0],
      op: match[2] === "==" ? "=" : (match[2] as Op),
      value,
      number: Number(value),
      clause: trimmed,
    };
    const wrong = value_problem(columns[found[0]], condition, rows);
    if (wrong === null) filter.conditions.push(condition);
    else filter.problems.push(wrong);
  }
  return filter;
}

export function filter_rows(rows: Row[], filter: Filter): Row[] {
  if (filter.conditions.length === 0 && filter.words.length === 0) return rows;
  return rows.filter(
    (row) =>
      filter.words.every((word) => row.text.includes(word)) &&
      filter.conditions.every((condition) => holds(row.values[condition.column], condition)),
  );
}

// What the filter says beside it: its problems, then per comparison the runs it leaves out for
// having no value in its column.
export function filter_notes(rows: Row[], filter: Filter, columns: Column[]): string[] {
  const notes = [...filter.problems];
  for (const condition of filter.conditions) {
    if (condition.value === "") continue;
    const lacking = rows.filter((row) => row.values[condition.column] === null).length;
    if (lacking === 0) continue;
    const name = column_name(columns[condition.column]);
    notes.push(
      `“${condition.clause}” leaves out ${count(lacking, "run", "runs")} without ${name}` +
        ` (“${name} =” lists them).`,
    );
  }
  return notes;
}

// The name a column is shown and typed by: "val loss last", "lr".
export function column_name(column: Column): string {
  if (column.heading === undefined || column.statistic === undefined) return column.label;
  return `${column.heading} ${statistic_label[column.statistic]}`;
}

// The names a filter may call a column by, lower-cased: its label ("/val/loss last"), its shown
// name ("val loss last") and its path without the leading "/" ("val/loss last").
function names_of(column: Column): string[] {
  const names = [column.label, column_name(column)];
  if (column.path !== undefined && column.statistic !== undefined)
    names.push(`${column.path.replace(/^\//, "")} ${statistic_label[column.statistic]}`);
  return names.map((name) => name.toLowerCase());
}

// The columns `name` names: one by any of its names, or the columns of the metric it names
// without a statistic ("val acc > 0.9" when only its last value is shown).
function find_columns(columns: Column[], name: string): number[] {
  const wanted = name.trim().toLowerCase().replace(/\s+/g, " ");
  const exact = columns.findIndex((column) => names_of(column).includes(wanted));
  if (exact >= 0) return [exact];
  const fields: number[] = [];
  columns.forEach((column, index) => {
    if (column.path === undefined) return;
    const field = [column.path, column.path.replace(/^\//, ""), column.heading ?? ""];
    if (field.some((text) => text.toLowerCase() === wanted)) fields.push(index);
  });
  return fields;
}

function column_problem(columns: Column[], name: string, found: number[]): string {
  if (found.length > 1) {
    const names = found.map((index) => column_name(columns[index])).join(", ");
    return `“${name}” has ${found.length} columns (${names}): name one; not applied.`;
  }
  const like = similar_columns(columns, name);
  const hint = like.length === 0 ? "" : ` Columns like it: ${like.join(", ")}.`;
  const statistic = Object.values(statistic_label).find((label) =>
    name.toLowerCase().endsWith(" " + label),
  );
  const more = statistic === undefined ? "" : ` A statistic is shown once ticked under Metrics.`;
  return `No column “${name}”; not applied.${hint}${more}`;
}

// The columns sharing most words with `name`, best first.
function similar_columns(columns: Column[], name: string): string[] {
  const words = new Set(name.toLowerCase().split(/[\s/._-]+/).filter((word) => word !== ""));
  return columns
    .map((column) => {
      const shown = column_name(column);
      const shared = shown
        .toLowerCase()
        .split(/[\s/._-]+/)
        .filter((word) => words.has(word)).length;
      return { shown, shared };
    })
    .filter((entry) => entry.shared > 0)
    .sort((a, b) => b.shared - a.shared)
    .slice(0, suggestions_max)
    .map((entry) => entry.shown);
}

// A word compared with a column of numbers can hold for no run.
function value_problem(column: Column, condition: Condition, rows: Row[]): string | null {
  if (condition.value === "" || !isNaN(condition.number)) return null;
  const index = condition.column;
  const values = rows.map((row) => row.values[index]).filter((value) => value !== null);
  if (values.length === 0 || !values.every((value) => typeof value === "number")) return null;
  const name = column_name(column);
  const value = `“${condition.value}”`;
  return `“${condition.clause}”: ${name} holds numbers and ${value} is not one; not applied.`;
}

function holds(value: CellValue, condition: Condition): boolean {
  if (condition.value === "") {
    const empty = value === null || value === "";
    return condition.op === "=" ? empty : condition.op === "!=" ? !empty : false;
  }
  if (value === null) return false;
  const numeric = typeof value === "number" && !isNaN(condition.number);
  const order = numeric
    ? (value as number) - condition.number
    : collator.compare(String(value), condition.value);
  switch (condition.op) {
    case "<":
      return order < 0;
    case "<=":
      return order <= 0;
    case ">":
      return order > 0;
    case ">=":
      return order >= 0;
    case "=":
      return order === 0;
    case "!=":
      return order !== 0;
  }
}
