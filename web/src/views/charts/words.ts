// The words charted lines hold (NaN and the infinities, which a trainer records as the texts
// "NaN", "Infinity" and "-Infinity"): the daemon keeps them per line beside the chart index, with
// how many numbers and words each line recorded, its last record and where its final run of words
// began (`POST /api/charts/lines`). One read answers the lines of many runs and fields, whatever
// the runs' length: the page never reads snapshots back to find a word.
import type uPlot from "uplot";
import {
  chart_lines,
  max_lines_paths,
  max_lines_runs,
  type LineRecord,
  type LineWords,
} from "../../api/snapshots";
import { display_x, series_key } from "./lines";

// Per line key (`series_key`: run, source and path).
export type WordsByLine = Map<string, LineWords>;

// The lines of `paths` ("every": every line of the runs) of `run_ids`, in as few reads as the
// route's limits allow; `words_only`: only the lines that recorded a word.
export async function read_words(
  run_ids: string[],
  paths: string[] | "every",
  words_only: boolean,
  signal: AbortSignal,
): Promise<WordsByLine> {
  const path_pieces: string[][] = [];
  if (paths === "every") path_pieces.push([]);
  else {
    for (let i = 0; i < paths.length; i += max_lines_paths)
      path_pieces.push(paths.slice(i, i + max_lines_paths));
  }
  const reads: Promise<LineWords[]>[] = [];
  for (let i = 0; i < run_ids.length; i += max_lines_runs) {
    const runs = run_ids.slice(i, i + max_lines_runs);
    for (const piece of path_pieces) reads.push(read_piece(runs, piece, words_only, signal));
  }
  const found: WordsByLine = new Map();
  for (const lines of await Promise.all(reads))
    for (const line of lines) found.set(series_key(line), line);
  return found;
}

// A read whose answer stopped at the route's line limit is read again in halves of its runs; a
// run alone past the limit keeps the lines that came.
async function read_piece(
  runs: string[],
  paths: string[],
  words_only: boolean,
  signal: AbortSignal,
): Promise<LineWords[]> {
  const answer = await chart_lines({ run_ids: runs, paths, words_only }, { signal });
  if (!answer.truncated || runs.length === 1) return answer.lines;
  const half = Math.ceil(runs.length / 2);
  const halves = await Promise.all([
    read_piece(runs.slice(0, half), paths, words_only, signal),
    read_piece(runs.slice(half), paths, words_only, signal),
  ]);
  return halves.flat();
}

// Where a record stands on `axis`, as the daemon counts it; null when its snapshot lacks the axis.
export function record_at(record: LineRecord, axis: string): number | null {
  const at = record.axes[axis];
  return typeof at === "number" ? at : null;
}

// Where a record stands on `axis`, as drawn (seconds for the time axes).
export function record_x(record: LineRecord, axis: string): number | null {
  const at = record_at(record, axis);
  return at === null ? null : display_x(axis, at);
}

// A line ending in a word, as a chart on `axis` says it: the word and where its last record is,
// where its final run of that word began (`since`) and where it turned non-finite (`turned`, the
// same record when one word holds to the end).
export interface WordEnd {
  word: string;
  last_x: number | null;
  since: { word: string; x: number } | null;
  turned: { word: string; x: number } | null;
}

export function word_end(line: LineWords, axis: string): WordEnd | null {
  if (line.last.word === null) return null;
  const placed = (record: LineRecord | null) => {
    const x = record === null || record.word === null ? null : record_x(record, axis);
    return x === null ? null : { word: record!.word!, x };
  };
  return {
    word: line.last.word,
    last_x: record_x(line.last, axis),
    since: placed(line.since),
    turned: placed(line.turned) ?? placed(line.since),
  };
}

export interface WordMark {
  x: number;
  text: string;
  color: string;
}

// The marks of a line ending in a word: where it turned ("NaN since step 899"), and where its
// last word began when another word came first ("Infinity at step 10", "NaN since step 11").
export function word_marks(
  end: WordEnd,
  color: string,
  where: (x: number) => string,
): WordMark[] {
  const { turned, since } = end;
  if (turned === null) return [];
  if (since === null || since.x === turned.x)
    return [{ x: turned.x, text: `${turned.word} since ${where(turned.x)}`, color }];
  return [
    { x: turned.x, text: `${turned.word} at ${where(turned.x)}`, color },
    { x: since.x, text: `${since.word} since ${where(since.x)}`, color },
  ];
}

// Draws the marks: a dashed rule in the line's colour across the plot, its text at the top (the
// marks of one x stacked, each on its own row).
export function draw_word_marks(u: uPlot, marks: WordMark[]): void {
  if (marks.length === 0) return;
  const ctx = u.ctx;
  const scale = devicePixelRatio;
  const { top, height } = u.bbox;
  const row_px = 13 * scale;
  const rows = new Map<number, number>();
  ctx.save();
  ctx.lineWidth = scale;
  ctx.setLineDash([4 * scale, 3 * scale]);
  ctx.font = `${11 * scale}px sans-serif`;
  ctx.textBaseline = "top";
  for (const mark of marks) {
    const x = Math.round(u.valToPos(mark.x, "x", true));
    if (!(x >= u.bbox.left && x <= u.bbox.left + u.bbox.width)) continue;
    const row = rows.get(x) ?? 0;
    rows.set(x, row + 1);
    ctx.strokeStyle = mark.color;
    ctx.fillStyle = mark.color;
    ctx.beginPath();
    ctx.moveTo(x, top);
    ctx.lineTo(x, top + height);
    ctx.stroke();
    // Past the plot's middle the text stands left of its rule, so that it is not cut.
    const right = x > u.bbox.left + u.bbox.width / 2;
    ctx.textAlign = right ? "right" : "left";
    ctx.fillText(mark.text, x + (right ? -3 : 3) * scale, top + 2 * scale + row * row_px);
  }
  ctx.restore();
}
