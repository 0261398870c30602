#!/usr/bin/env python3
"""The benchmarks' figures against their targets, for bench/check.sh.

The targets are the one Markdown table of bench/README.md whose header names
the columns figure, compare, target, reference and bench; a benchmark prints
each figure on a line of its own, `figure <name> <value>`, beside its human
output.

  check_figures.py table README
      the table, checked: a bad row is an error naming its line
  check_figures.py target README NAME
      "<compare> <target>" of one figure, for a bench's own human line
  check_figures.py benches README
      the benches that have a figure in the table, in the table's order
  check_figures.py check README [--failed BENCH,...] BENCH[,BENCH...] LOG...
      one line per figure of the named benches, read from the logs:
      `<name>  <value>  <target>  <reference>  ok|SHORT`; a figure missing,
      not a finite number, or of a bench in --failed is SHORT. Exits 1 when
      one is SHORT.
  check_figures.py compare NOW_LOG THEN_LOG
      the snapshot read figures (reads_<line>_rps, _p50_ms, _p99_ms, and
      read_scaling_*) of two logs side by side, with the ratio now / then
"""

import math
import os
import re
import sys

COLUMNS = ("figure", "compare", "target", "reference", "bench")
COMPARISONS = {">=": lambda value, target: value >= target,
               "<=": lambda value, target: value <= target}
NAME = re.compile(r"^[a-z0-9_]+$")
FIGURE_LINE = re.compile(r"^\s*figure\s+(\S+)\s+(\S*)\s*$")
# The run_reads.sh figures of one wrk run: reads_<line>_<what>.
READ_LINE = re.compile(r"^reads_(.+)_(rps|p50_ms|p99_ms)$")
READ_WHATS = ("rps", "p50_ms", "p99_ms")
# Written in a row's reference column when the figure has none.
NO_REFERENCE = "-"
SHORT, OK = "SHORT", "ok"


class TableError(Exception):
    pass


class Target:
    def __init__(self, figure, compare, target, reference, bench, line):
        self.figure, self.compare, self.target = figure, compare, target
        self.reference, self.bench, self.line = reference, bench, line

    def met_by(self, value):
        return COMPARISONS[self.compare](value, self.target)


def cells(line):
    """The cells of a Markdown table row, without their code quotes."""
    inner = line.strip()[1:-1] if line.strip().endswith("|") else line.strip()[1:]
    return [c.strip().strip("`").strip() for c in inner.split("|")]


def is_rule(row):
    return all(re.fullmatch(r":?-+:?", c) for c in row)


def read_targets(text):
    """The rows of the targets table in `text`, in their order. Raises
    TableError naming the line of the first bad row, or when there is no
    such table or more than one."""
    lines = text.splitlines()
    tables = [i for i, line in enumerate(lines)
              if line.lstrip().startswith("|") and header_columns(cells(line)) is not None]
    if len(tables) != 1:
        raise TableError("%d tables with the columns %s; want exactly one"
                         % (len(tables), ", ".join(COLUMNS)))
    start = tables[0]
    where = header_columns(cells(lines[start]))
    targets, seen = [], set()
    for number in range(start + 1, len(lines)):
        line = lines[number]
        if not line.lstrip().startswith("|"):
            break
        row = cells(line)
        if is_rule(row):
            continue
        target = read_row(row, where, number + 1)
        if target.figure in seen:
            raise TableError("line %d: figure %s appears twice" % (number + 1, target.figure))
        seen.add(target.figure)
        targets.append(target)
    if not targets:
        raise TableError("line %d: the targets table has no rows" % (start + 1))
    return targets


def header_columns(row):
    """{column: index} when `row` names every column of COLUMNS, else None."""
    names = [c.lower() for c in row]
    if not all(c in names for c in COLUMNS):
        return None
    return {c: names.index(c) for c in COLUMNS}


def read_row(row, where, number):
    if len(row) <= max(where.values()):
        raise TableError("line %d: %d cells, want at least %d"
                         % (number, len(row), max(where.values()) + 1))
    figure, compare, target, reference, bench = (row[where[c]] for c in COLUMNS)
    if not NAME.match(figure):
        raise TableError("line %d: figure %r is not lowercase letters, digits and _"
                         % (number, figure))
    if not NAME.match(bench):
        raise TableError("line %d: bench %r is not lowercase letters, digits and _"
                         % (number, bench))
    if compare not in COMPARISONS:
        raise TableError("line %d: compare %r is neither >= nor <=" % (number, compare))
    number_value = finite(target.replace(",", ""))
    if number_value is None:
        raise TableError("line %d: target %r is not a number" % (number, target))
    return Target(figure, compare, number_value, reference or NO_REFERENCE, bench, number)


def finite(text):
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def read_figures(texts):
    """{name: value text} of the figure lines in `texts`; a later line of a
    name wins."""
    figures = {}
    for text in texts:
        for line in text.splitlines():
            match = FIGURE_LINE.match(line)
            if match:
                figures[match.group(1)] = match.group(2)
    return figures


def verdicts(targets, figures, benches, failed):
    """(target, value text, verdict) of each target of `benches`, in the
    table's order."""
    rows = []
    for t in targets:
        if t.bench not in benches:
            continue
        text = figures.get(t.figure)
        value = None if text is None else finite(text)
        if t.bench in failed:
            verdict = SHORT + " (bench failed)"
        elif text is None:
            verdict = SHORT + " (missing)"
        elif value is None:
            verdict = SHORT + " (not a number)"
        else:
            verdict = OK if t.met_by(value) else SHORT
        rows.append((t, shown(text), verdict))
    return rows


def shown(text):
    """A figure's value as printed: four significant digits of a number, all
    the digits before its point."""
    if text is None:
        return "-"
    value = finite(text)
    if value is None:
        return text or "''"
    return "%.0f" % value if abs(value) >= 1000 else "%.4g" % value


def format_target(t):
    return "%s %g" % (t.compare, t.target)


def print_columns(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]) - 1)]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)) + "  " + r[-1])


def check(targets, figures, benches, failed):
    """Prints one line per figure; True when none is SHORT."""
    rows = verdicts(targets, figures, benches, failed)
    if not rows:
        print("no figure has a target in the benches run")
        return True
    print_columns([("figure", "value", "target", "reference", "")] +
                  [(t.figure, value, format_target(t), t.reference, verdict)
                   for t, value, verdict in rows])
    short = sum(1 for _, _, verdict in rows if verdict != OK)
    print("%d of %d figures on target%s" % (len(rows) - short, len(rows),
                                            "" if not short else "; %d SHORT" % short))
    return short == 0


def ratio(now, then):
    a, b = finite(now or ""), finite(then or "")
    if a is None or b is None or b == 0:
        return "-"
    return "%.2f" % (a / b)


def compare(now, then):
    """Prints the read figures of two runs side by side."""
    lines = []
    for name in list(now) + [n for n in then if n not in now]:
        match = READ_LINE.match(name)
        if match and match.group(1) not in lines:
            lines.append(match.group(1))
    header = ["line"]
    for what in READ_WHATS:
        header += [what + " now", "then", "now/then"]
    rows = [tuple(header)]
    for line in lines:
        row = [line]
        for what in READ_WHATS:
            name = "reads_%s_%s" % (line, what)
            row += [shown(now.get(name)), shown(then.get(name)),
                    ratio(now.get(name), then.get(name))]
        rows.append(tuple(row) + ("",))
    rows[0] = rows[0] + ("",)
    print_columns(rows)
    for name in sorted(n for n in set(now) | set(then) if n.startswith("read_scaling_")):
        print("%s: now %s, then %s, now/then %s"
              % (name, shown(now.get(name)), shown(then.get(name)),
                 ratio(now.get(name), then.get(name))))


def read_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    command, args = argv[1], argv[2:]
    try:
        if command == "compare" and len(args) == 2:
            compare(read_figures([read_file(args[0])]), read_figures([read_file(args[1])]))
            return 0
        if not args:
            sys.exit(__doc__)
        targets = read_targets(read_file(args[0]))
        if command == "table" and len(args) == 1:
            for t in targets:
                print("%s %s %g %s %s" % (t.figure, t.compare, t.target, t.bench, t.reference))
            return 0
        if command == "target" and len(args) == 2:
            found = [t for t in targets if t.figure == args[1]]
            if not found:
                sys.exit("no target for %s in %s" % (args[1], args[0]))
            print(format_target(found[0]))
            return 0
        if command == "benches" and len(args) == 1:
            print(" ".join(dict.fromkeys(t.bench for t in targets)))
            return 0
        if command == "check" and len(args) >= 2:
            failed = set()
            if args[1] == "--failed":
                failed = set(filter(None, args[2].split(",")))
                args = args[:1] + args[3:]
            benches = set(args[1].split(","))
            # A bench that could not start left no log: its figures are missing.
            figures = read_figures(read_file(path) for path in args[2:] if os.path.exists(path))
            return 0 if check(targets, figures, benches, failed) else 1
    except (OSError, TableError) as e:
        sys.exit("check_figures: %s" % e)
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
