"""scripts/bench-report on small results files written here: goals as data (comparisons, limits at the
boundary, scenarios chosen by the run, figures without rounds, the baseline goal, a condition's figure
over the quiet one), ratios taken per round against the best of several paths, scenarios under the
quiet, loaded and real-time conditions, and the command's summary and plots with --baseline."""

import csv
import importlib.machinery
import importlib.util
import subprocess
import sys
import shutil
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "bench-report"
_loader = importlib.machinery.SourceFileLoader("bench_report", str(SCRIPT))
_spec = importlib.util.spec_from_loader("bench_report", _loader)
report = importlib.util.module_from_spec(_spec)
_loader.exec_module(report)

PATHS = {"A": "A direct", "B": "B rc-steering", "C": "C mosq_relay", "D": "D mosq_relay (no TCP_NODELAY)"}
HEADER = ["scenario", "path", "round", "figure", "value", "unit", "time"]


def e2e_rows(per_round):
    """Results rows: per_round maps (scenario, path letter, figure) to one value per round; every slice
    also gets sent = received = 100 unless given, so that it counts as lossless."""
    rows = [["", "", "", "rounds", "3", "count", ""], ["", "", "", "cpu_model", "test CPU", "text", ""]]
    for letter, name in PATHS.items():
        rows.append(["", name, "", "note", f"path {letter}", "text", ""])
    slices = {}
    for (scenario, letter, figure), values in per_round.items():
        for r, v in enumerate(values, start=1):
            slices.setdefault((scenario, letter, r), {})[figure] = v
    for (scenario, letter, r), figures in slices.items():
        figures.setdefault("sent", 100)
        figures.setdefault("received", 100)
        for figure, v in figures.items():
            rows.append([scenario, PATHS[letter], str(r), figure, str(v), "x", ""])
    return rows


def write(path, rows):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(HEADER)
        w.writerows(rows)
    return path


def goals_file(path, goals):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["name", "figure", "comparison", "limit"])
        w.writerows(goals)
    return path


# Three rounds. B's p99 is 10 in each; the better of C and D differs from round to round, so the
# median of the per-round ratios (1.25) is not the ratio of the medians (10 / 9 = 1.11).
FIXTURE = {
    ("open 100/s", "A", "p99_us"): [5, 5, 5],
    ("open 100/s", "B", "p99_us"): [10, 10, 10],
    ("open 100/s", "C", "p99_us"): [8, 12, 20],
    ("open 100/s", "D", "p99_us"): [12, 9, 5],
    ("open 1000/s", "B", "p99_us"): [4, 4, 4],
    ("open 1000/s", "C", "p99_us"): [5, 5, 5],
    ("open 1000/s", "D", "p99_us"): [8, 8, 8],
    ("open 100/s", "B", "relay_cpu_us"): [4, 5, 6],
    ("open 100/s", "C", "relay_cpu_us"): [8, 10, 12],
    # The largest window is the saturation.
    ("window 64", "B", "relay_cpu_us"): [1, 1, 1],
    ("window 256", "B", "relay_cpu_us"): [4, 5, 6],
    ("window 256", "A", "rate_msg_s"): [1000, 1000, 1000],
    ("window 256", "B", "rate_msg_s"): [500, 600, 700],
    ("window 256", "C", "rate_msg_s"): [400, 800, 300],
    ("window 256", "D", "rate_msg_s"): [450, 350, 650],
    # In round 2 B lost a payload at window 256: its highest lossless rate there is window 64's.
    ("window 256", "B", "received"): [100, 99, 100],
    ("window 64", "B", "rate_msg_s"): [200, 200, 200],
    # The same scenarios under load and real-time scheduling: no goal on quiet figures sees them.
    ("window 256 loaded", "B", "relay_cpu_us"): [50, 50, 50],
    ("open 100/s loaded", "B", "p99_us"): [90, 90, 90],
    ("open 100/s loaded", "C", "p99_us"): [9, 9, 9],
    ("open 100/s loaded realtime", "B", "p99_us"): [5, 20, 10],
    ("open 100/s loaded realtime", "C", "p99_us"): [10, 10, 10],
    ("open 100/s loaded realtime", "B", "p999_us"): [30, 30, 30],
    ("open 100/s", "B", "p999_us"): [60, 20, 40],
    ("open 1000/s loaded realtime", "B", "p999_us"): [8, 8, 8],
    ("open 1000/s", "B", "p999_us"): [4, 4, 4],
}


class ReportTest(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="bench-report-test-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        rows = e2e_rows(FIXTURE) + [["", PATHS["B"], "", "peak_rss_kib", "4096", "KiB", ""]]
        self.res = report.Results(report.load(write(self.dir / "run.csv", rows)))

    def check(self, goals, baseline=None):
        table = report.read_goals(goals_file(self.dir / "goals.csv", goals))
        return {g["goal"]: g for g in report.check_goals(self.res, table, baseline)}

    def test_goal_comparisons_and_the_figures_they_judge(self):
        cases = [
            # name, figure, comparison, limit, want: (result, rounds meeting the limit, median)
            ("at most, equal", "relay_cpu_us [saturation] B", "<=", "5", ("PASS", "2/3", 5)),
            ("below, equal", "relay_cpu_us [saturation] B", "<", "5", ("FAIL", "1/3", 5)),
            ("at least, equal", "relay_cpu_us [saturation] B", ">=", "5", ("PASS", "2/3", 5)),
            ("above, equal", "relay_cpu_us [saturation] B", ">", "5", ("FAIL", "1/3", 5)),
            ("named scenario", "relay_cpu_us [open 100/s] B/C", "<=", "0.5", ("PASS", "3/3", 0.5)),
            ("best of two, per round", "p99_us [open 100/s] B/(C|D)", "<=", "1.2", ("FAIL", "1/3", 1.25)),
            ("higher is better: best is the largest", "rate_msg_s [window 256] B/(C|D)", ">=", "1",
             ("PASS", "2/3", 700 / 650)),
            ("lossless rate falls back to the slice that lost nothing", "lossless_rate B/A", ">=", "0.5",
             ("PASS", "2/3", 0.5)),
            ("a figure without rounds", "peak_rss_kib B", "<=", "4096", ("PASS", "", 4096)),
            ("a path that was not measured", "p99_us [open 100/s] B/E", "<=", "1", ("not judged", "", None)),
            # Per round 30/60, 30/20, 30/40: the loaded real-time tail over the same rate's quiet one.
            ("a condition over quiet", "p999_us [open 100/s loaded realtime] B/B@quiet", "<=", "1",
             ("PASS", "2/3", 0.75)),
            ("the same condition's best relay", "p99_us [open 100/s loaded realtime] B/C", "<=", "1",
             ("PASS", "2/3", 1.0)),
            ("a scenario that was not run", "p99_us [open 5/s] B", "<=", "1", ("not judged", "", None)),
        ]
        got = self.check([(name, figure, comparison, limit) for name, figure, comparison, limit, _ in cases])
        for name, figure, _, _, (result, rounds, median) in cases:
            with self.subTest(name):
                key = name + (" (window 256)" if "[saturation]" in figure else "")
                g = got[key]
                self.assertEqual((g["result"], g["rounds"]), (result, rounds))
                if median is not None:
                    self.assertAlmostEqual(g["median"], median)

    def test_a_goal_on_every_open_loop_rate_is_judged_per_rate_under_its_condition(self):
        got = self.check([("p99 against the best relay", "p99_us [open *] B/(C|D)", "<=", "1.00"),
                          ("loaded tail over quiet", "p999_us [open * loaded realtime] B/B@quiet", "<=", "1.00"),
                          ("a condition not run", "p99_us [open * realtime] B/C", "<=", "1.00")])
        # "open *" alone: the quiet rates only.
        self.assertEqual({k for k in got if k.startswith("p99 against")},
                         {"p99 against the best relay (open 100/s)", "p99 against the best relay (open 1000/s)"})
        self.assertEqual(got["p99 against the best relay (open 100/s)"]["result"], "FAIL")
        self.assertEqual(got["p99 against the best relay (open 1000/s)"]["result"], "PASS")
        self.assertEqual(got["p99 against the best relay (open 1000/s)"]["limit"], "≤ 1.00×")
        self.assertEqual(got["loaded tail over quiet (open 100/s loaded realtime)"]["result"], "PASS")
        self.assertEqual(got["loaded tail over quiet (open 1000/s loaded realtime)"]["result"], "FAIL")
        self.assertEqual(got["a condition not run (open * realtime)"]["result"], "not judged")

    def test_scenarios_and_their_conditions(self):
        cases = [
            ("open 100/s", ("open 100/s", "quiet")),
            ("open 100/s loaded", ("open 100/s", "loaded")),
            ("window 256 realtime", ("window 256", "realtime")),
            ("open 1000/s loaded realtime", ("open 1000/s", "loaded realtime")),
            ("idle", ("idle", "quiet")),
        ]
        for label, want in cases:
            with self.subTest(label):
                self.assertEqual(report.split_scenario(label), want)
                self.assertEqual(report.with_condition(*want), label)
        self.assertEqual(self.res.conditions(), ["quiet", "loaded", "loaded realtime"])
        self.assertEqual(self.res.open_scenarios("loaded realtime"),
                         [(100, "open 100/s loaded realtime"), (1000, "open 1000/s loaded realtime")])
        self.assertEqual(self.res.saturation(), "window 256")

    def test_the_baseline_goal(self):
        goal = [("no worse than the baseline", "relay_cpu_us [open 100/s] B/C", "<=baseline×", "1.10")]
        # This run's B/C at 100/s is 0.5 in every round.
        cases = [
            ("as the baseline", [9, 10, 11], [20, 20, 20], "PASS"),  # baseline 0.5: limit 0.55
            ("more than 10 % above it", [9, 10, 11], [24, 24, 24], "FAIL"),  # baseline 0.417: limit 0.458
        ]
        for name, b, c, want in cases:
            with self.subTest(name):
                rows = e2e_rows({("open 100/s", "B", "relay_cpu_us"): b, ("open 100/s", "C", "relay_cpu_us"): c})
                baseline = report.Results(report.load(write(self.dir / "base.csv", rows)))
                self.assertEqual(self.check(goal, baseline)["no worse than the baseline"]["result"], want)
        self.assertEqual(self.check(goal)["no worse than the baseline"]["result"], "not judged")
        empty = report.Results(report.load(write(self.dir / "other.csv", e2e_rows({("open 1000/s", "B", "p99_us"): [1]}))))
        self.assertEqual(self.check(goal, empty)["no worse than the baseline"]["limit"], "not in the baseline")

    def test_a_goals_table_that_cannot_be_read_is_refused(self):
        for goals in ([("x", "no such form", "<=", "1")], [("x", "p99_us B", "~", "1")], [("x", "p99_us B", "<=", "one")]):
            with self.subTest(goals[0][1:]), self.assertRaises(ValueError):
                report.read_goals(goals_file(self.dir / "bad.csv", goals))

    def run_script(self, *args):
        return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True, text=True)

    def test_the_command_writes_the_summary_and_the_plots(self):
        run = self.dir / "e2e.csv"
        rows = e2e_rows(FIXTURE)
        write(run, rows)
        base = write(self.dir / "e2e-base.csv", rows)
        flow = write(self.dir / "fleet.csv", [
            ["", "", "", "title", "Fleet benchmark", "text", ""],
            ["mosquitto alone", "", "", "fault", "killed", "text", ""],
            ["mosquitto alone", "", "", "instances_paused", "1", "count", ""],
            ["mosquitto alone", "", "", "fault_at", "1", "count", "0"],
        ] + [["mosquitto alone", "car 3", "", "forwarded_rate", str(0 if 0 <= t < 5 else 50), "msg/s", str(t / 10)]
             for t in range(-20, 30)])
        p = self.run_script(run, "--baseline", base, "--out", self.dir / "out")
        self.assertEqual(p.returncode, 0, p.stderr)
        summary = (self.dir / "out" / "e2e-summary.md").read_text()
        for heading in ("### Latency and rate", "### Quiet and loaded", "### Ratios to A", "### Goals",
                        "### Against the baseline"):
            self.assertIn(heading, summary)
        # The loaded real-time p99.9 of B at 100/s over its quiet one, per round: 0.5, 1.5, 0.75.
        self.assertIn("| 100/s | B rc-steering | loaded realtime | - | 10 [5–20] | 30 [30–30] |", summary)
        self.assertIn("| 0.75× [0.50–1.50] |", summary)
        self.assertEqual(p.stdout.strip(), summary.strip())
        p = self.run_script(flow, "--out", self.dir / "out")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("| mosquitto alone | 1 |", (self.dir / "out" / "fleet-summary.md").read_text())
        for png in ("e2e-latency.png", "e2e-conditions.png", "e2e-cpu.png", "fleet-forwarded.png"):
            with self.subTest(png):
                self.assertEqual((self.dir / "out" / png).read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(self.run_script(self.dir / "missing.csv").returncode, 2)


if __name__ == "__main__":
    unittest.main()
