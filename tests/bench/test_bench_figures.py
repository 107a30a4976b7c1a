"""The benchmarks' figures: a ratio or a verdict only from figures that can give one, and the
watcher's per-change figure only from the batch that holds the save."""
from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"


def load_bench(file_name: str, module_name: str):
    # By file, not by putting bench/ on the import path: a benchmark's name there would hide a
    # package of the same name from every later test.
    found = importlib.util.spec_from_file_location(module_name, BENCH / file_name)
    module = importlib.util.module_from_spec(found)
    sys.modules[module_name] = module
    found.loader.exec_module(module)
    return module


harness = load_bench("harness.py", "harness")   # the name the benchmarks import it by
# Under its own name: "watcher" is also the folder of the watcher's tests.
watcher = load_bench("watcher.py", "bench_watcher")


@pytest.mark.parametrize("numerator, denominator, expected", [
    (3.0, 2.0, "1.500   (target at most 2: met)"),
    (5.0, 2.0, "2.500   (target at most 2: MISSED)"),
    (-0.205, -0.205, "none, the large is negative (-0.205); no verdict on the target"),
    (0.2, -0.205, "none, the small is negative (-0.205); no verdict on the target"),
    (0.2, 0.0, "none, the small is zero; no verdict on the target"),
    (None, 0.2, "none, the large is missing; no verdict on the target"),
    (float("nan"), 0.2, "none, the large is missing; no verdict on the target"),
])
def test_a_ratio_and_its_verdict_come_only_from_positive_figures(numerator, denominator, expected):
    assert harness.ratio_text(numerator, denominator, ".3f", names=("the large", "the small"), at_most=2) == expected


@pytest.mark.parametrize("value, expected", [
    (1200.0, "target at least 1,000: met"),
    (900.0, "target at least 1,000: MISSED"),
    (0.0, "target at least 1,000: no verdict, the rate is zero"),
    (None, "target at least 1,000: no verdict, the rate is missing"),
])
def test_a_verdict_on_a_figure_comes_only_from_a_positive_one(value, expected):
    assert harness.verdict_text(value, name="the rate", at_least=1000) == expected


def test_the_harness_report_prints_no_ratio_from_a_time_that_is_not_positive(capsys):
    harness.report("case", 0.002, 0.0, None)
    assert capsys.readouterr().out.rstrip().endswith("ratio none, bare is zero")
    assert harness.median_pairs([[(0.002, 0.0)]])[2] is None
    assert harness.median_round_totals([[(0.002, -0.001)]])[2] is None


SAVED = "/repo/src/mod.py"


@pytest.mark.parametrize("batches, expected", [
    # The batch of the save, after one still ending from the save before, and before the next.
    ([(0.5, {SAVED}, 1.5), (1.1, {SAVED, "/repo/b.py"}, 1.4), (2.5, {SAVED}, 2.6)], 0.3),
    # A batch of other files in between does not hold the save.
    ([(1.05, {"/repo/b.py"}, 1.2), (1.1, {SAVED}, 1.3)], 0.2),
    # Two batches named the file in between: which made it readable cannot be told.
    ([(1.1, {SAVED}, 1.2), (1.3, {SAVED}, 1.4)], None),
    # None arrived in between.
    ([(0.5, {SAVED}, 0.9)], None),
    # Its hand-off never ended.
    ([(1.1, {SAVED}, None)], None),
])
async def test_a_save_is_timed_from_the_arrival_to_the_end_of_the_batch_that_holds_it(batches, expected):
    known = [watcher.Batch(arrived, frozenset(paths), done) for arrived, paths, done in batches]
    # Written at 1.0, readable at 2.0.
    seconds = await watcher.hand_off_seconds(watcher.batch_of_save(known, SAVED, 1.0, 2.0), timeout=0.05)
    assert seconds == pytest.approx(expected) if expected is not None else seconds is None
