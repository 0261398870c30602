#!/usr/bin/env python3
"""Tests of check_figures.py, the reader of the targets table and of the
benches' figure lines, on small fixtures and on bench/README.md itself."""

import contextlib
import io
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_figures  # noqa: E402

# Prose and another table around the targets table, as in a README.
README = """# Benchmarks

| bench | what |
|---|---|
| json | not the targets |

## Targets

| figure | compare | target | reference | bench | what |
|---|:-:|--:|---|---|---|
| `speed_ratio` | >= | 0.9 | raw floor | fast | at least 0.9 of the floor |
| `peak_mib` | <= | 1,024 | - | mem | peak |
| `misses` | <= | 0 | | mem | none |

After the table.
"""


def check_output(targets, figures, benches, failed=()):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        ok = check_figures.check(targets, figures, set(benches), set(failed))
    return ok, out.getvalue()


def verdict_of(output, name):
    for line in output.splitlines():
        if line.split()[:1] == [name]:
            return line
    raise AssertionError("no line for %s in:\n%s" % (name, output))


class TableTest(unittest.TestCase):
    def test_reads_the_one_targets_table(self):
        targets = check_figures.read_targets(README)
        self.assertEqual([(t.figure, t.compare, t.target, t.reference, t.bench)
                          for t in targets],
                         [("speed_ratio", ">=", 0.9, "raw floor", "fast"),
                          ("peak_mib", "<=", 1024.0, "-", "mem"),
                          ("misses", "<=", 0.0, "-", "mem")])

    def test_bad_tables_name_their_fault(self):
        header = "| figure | compare | target | reference | bench |\n|---|---|---|---|---|\n"
        cases = [
            ("no table", "# nothing\n", "want exactly one"),
            ("two tables", header + "| a | >= | 1 | - | b |\n\n" + header + "| c | >= | 1 | - | b |\n",
             "2 tables"),
            ("compare", header + "| a | > | 1 | - | b |\n", "line 3: compare"),
            ("target", header + "| a | >= | fast | - | b |\n", "line 3: target"),
            ("infinite target", header + "| a | >= | inf | - | b |\n", "line 3: target"),
            ("twice", header + "| a | >= | 1 | - | b |\n| a | <= | 2 | - | b |\n",
             "line 4: figure a appears twice"),
            ("name", header + "| Bad-Name | >= | 1 | - | b |\n", "line 3: figure"),
            ("short row", header + "| a | >= |\n", "line 3: 2 cells"),
            ("empty", header, "no rows"),
        ]
        for what, text, message in cases:
            with self.subTest(what):
                with self.assertRaises(check_figures.TableError) as caught:
                    check_figures.read_targets(text)
                self.assertIn(message, str(caught.exception))


class CheckTest(unittest.TestCase):
    def test_each_figure_against_its_target(self):
        targets = check_figures.read_targets(README)
        # (figure, value text, verdict): bounds inclusive, SHORT past them,
        # and whatever is not a finite number SHORT.
        cases = [
            ("speed_ratio", "0.9", "ok"), ("speed_ratio", "1.5", "ok"),
            ("speed_ratio", "0.89", "SHORT"), ("peak_mib", "1024", "ok"),
            ("peak_mib", "1024.5", "SHORT"), ("peak_mib", "3e2", "ok"),
            ("misses", "0", "ok"), ("misses", "1", "SHORT"),
            ("speed_ratio", "nan", "SHORT (not a number)"),
            ("peak_mib", "inf", "SHORT (not a number)"),
            ("peak_mib", "12ms", "SHORT (not a number)"),
            ("misses", "", "SHORT (not a number)"),
        ]
        for name, value, verdict in cases:
            with self.subTest(name=name, value=value):
                ok, output = check_output(targets, {name: value}, {"fast", "mem"})
                self.assertTrue(verdict_of(output, name).endswith("  " + verdict), output)
                self.assertFalse(ok)  # the other figures are missing

    def test_missing_and_failed_benches_are_short(self):
        targets = check_figures.read_targets(README)
        figures = check_figures.read_figures(["figure speed_ratio 1.2\nfigure peak_mib 100\n"])
        ok, output = check_output(targets, figures, {"fast", "mem"})
        self.assertFalse(ok)
        self.assertTrue(verdict_of(output, "misses").endswith("SHORT (missing)"))
        ok, output = check_output(targets, figures, {"fast", "mem"}, failed={"fast"})
        self.assertTrue(verdict_of(output, "speed_ratio").endswith("SHORT (bench failed)"))

    def test_only_the_benches_run_are_checked(self):
        targets = check_figures.read_targets(README)
        ok, output = check_output(targets, {"speed_ratio": "1"}, {"fast"})
        self.assertTrue(ok, output)
        self.assertNotIn("peak_mib", output)
        self.assertIn("1 of 1 figures on target", output)

    def test_figure_lines_among_human_lines(self):
        log = ("figure speed_ratio 0.5\n"
               "the figure of merit: 3\n"          # a human line, not a figure
               "  figure peak_mib 12.5\n"          # indented by a background job
               "figure speed_ratio 0.95\n")        # the later line wins
        self.assertEqual(check_figures.read_figures([log]),
                         {"speed_ratio": "0.95", "peak_mib": "12.5"})


class CompareTest(unittest.TestCase):
    def test_read_lines_side_by_side(self):
        now = {"reads_latest_rps": "400", "reads_latest_p50_ms": "10",
               "reads_latest_p99_ms": "20", "read_scaling_latest": "1.2"}
        then = {"reads_latest_rps": "800", "reads_latest_p50_ms": "5",
                "reads_latest_p99_ms": "40", "read_scaling_latest": "5.4"}
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            check_figures.compare(now, then)
        row = verdict_of(out.getvalue(), "latest").split()
        self.assertEqual(row, ["latest", "400", "800", "0.50", "10", "5", "2.00", "20", "40",
                               "0.50"])
        self.assertIn("read_scaling_latest: now 1.2, then 5.4, now/then 0.22", out.getvalue())


class ReadmeTest(unittest.TestCase):
    """The real table reads, and check.sh knows how to run each of its benches."""

    def test_every_bench_of_the_table_has_a_command(self):
        with open(os.path.join(HERE, "README.md")) as f:
            targets = check_figures.read_targets(f.read())
        with open(os.path.join(HERE, "check.sh")) as f:
            script = f.read()
        commands = set(re.findall(r"^    ([a-z0-9_]+)\)", script, re.M))
        self.assertEqual({t.bench for t in targets} - commands, set())

    def test_exit_status_follows_the_verdicts(self):
        with tempfile.TemporaryDirectory() as d:
            readme, log = os.path.join(d, "README.md"), os.path.join(d, "fast.log")
            with open(readme, "w") as f:
                f.write(README)
            script = os.path.join(HERE, "check_figures.py")
            for value, status in (("1.0", 0), ("0.1", 1)):
                with open(log, "w") as f:
                    f.write("figure speed_ratio %s\n" % value)
                run = subprocess.run([sys.executable, script, "check", readme, "--failed", "",
                                      "fast", log], capture_output=True, text=True)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
