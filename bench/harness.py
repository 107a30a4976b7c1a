"""What the benchmarks share: the local servers, a graph store database of the run's
own, and paired timing of our side against the plain dependency doing the same work."""
from __future__ import annotations

import math
import os
import statistics
import tempfile
import time
import uuid
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path

import qm_services


def ensure_services() -> qm_services.Services | None:
    """The servers named by QUILLOMAR_ARANGO_URL, or local ones started for this run (returned, to
    be stopped by the caller)."""
    if "QUILLOMAR_ARANGO_URL" in os.environ:
        return None
    services = qm_services.Services(workdir=Path(tempfile.mkdtemp(prefix="quillomar-bench-"))).start()
    os.environ.update(services.environment())
    return services


@contextmanager
def graph_store_database(prefix: str) -> Iterator[object]:
    """A connected `quillomar.storage.arango.ArangoClient` on a new database `<prefix>_<random>`,
    which the host settings name for the whole run; the database is dropped afterwards."""
    services = ensure_services()
    try:
        from arango import ArangoClient as DriverClient
        from quillomar.config import settings
        import quillomar.storage.arango as arango_module

        settings.arango_db = f"{prefix}_{uuid.uuid4().hex[:8]}"
        client = arango_module.ArangoClient()
        client.connect()
        try:
            yield client
        finally:
            client.close()
            system = DriverClient(hosts=settings.arango_url).db(
                "_system", username=settings.arango_user, password=settings.arango_password)
            system.delete_database(settings.arango_db, ignore_missing=True)
    finally:
        if services is not None:
            services.stop()


def timed(run: Callable, *args) -> tuple[float, object]:
    start = time.perf_counter()
    result = run(*args)
    return time.perf_counter() - start, result


def paired_runs(items: Sequence, ours: Callable, plain: Callable, rounds: int, warm_up: int = 0,
                reset: Callable | None = None) -> list[list[tuple[float, float]]]:
    """Runs both sides on each item back to back, alternating who goes first from one pair to the
    next, so that drift in the server or the machine falls on both alike. The first `warm_up`
    items are run once on each side, untimed; `reset`, when given, runs untimed before each side.
    Returns, for each round, the (ours, plain) seconds of each item."""
    def run(side, item):
        if reset is not None:
            reset()
        return timed(side, item)[0]

    for item in items[:warm_up]:
        run(ours, item), run(plain, item)
    runs, pair = [], 0
    for _ in range(rounds):
        times = []
        for item in items:
            if pair % 2 == 0:
                ours_seconds = run(ours, item)
                plain_seconds = run(plain, item)
            else:
                plain_seconds = run(plain, item)
                ours_seconds = run(ours, item)
            times.append((ours_seconds, plain_seconds))
            pair += 1
        runs.append(times)
    return runs


def expecting(count: int, noun: str, run: Callable[[], object]) -> Callable[[object], None]:
    """`run` as a side of `paired_runs` (the item unused) that fails unless it reports `count`
    <noun> written: a side that did less work would look fast."""
    def side(_item) -> None:
        written = run()
        if written != count:
            raise RuntimeError(f"expected {count} {noun} written, got {written}")
    return side


def median_round_totals(runs: list[list[tuple[float, float]]]) -> tuple[float, float, float | None]:
    """Each side's median round total, and their ratio (None when a total is not positive)."""
    ours = statistics.median(sum(o for o, _ in times) for times in runs)
    plain = statistics.median(sum(p for _, p in times) for times in runs)
    return ours, plain, None if figure_fault({"ours": ours, "plain": plain}) else ours / plain


def median_pairs(runs: list[list[tuple[float, float]]]) -> tuple[float, float, float | None]:
    """Each side's median time per item, and the median of the paired ratios, on which the server
    slowing down or speeding up between pairs weighs on neither side (None when a time is not
    positive)."""
    pairs = [pair for times in runs for pair in times]
    usable = not any(figure_fault({"ours": o, "plain": p}) for o, p in pairs)
    return (statistics.median(o for o, _ in pairs), statistics.median(p for _, p in pairs),
            statistics.median(o / p for o, p in pairs) if usable else None)


def report(name: str, ours: float, plain: float, ratio: float | None, plain_label: str = "bare",
           per: str = "") -> None:
    fault = figure_fault({"ours": ours, plain_label: plain, "the paired ratio": ratio})
    print(f"{name:<58} ours {ours * 1000:9.2f} ms{per}   {plain_label} {plain * 1000:9.2f} ms{per}   "
          f"ratio {f'none, {fault}' if fault else format(ratio, '5.3f')}")


def figure_fault(figures: dict[str, float | None]) -> str | None:
    """Why these figures (by name) can give no ratio and no verdict on a target: the first that is
    missing, zero or negative; None when all are positive. Every figure measured here is a time, a
    size or a rate, so one that is not positive says the measurement went wrong, and a ratio or a
    verdict drawn from it would only mislead."""
    for name, value in figures.items():
        if value is None or math.isnan(value):
            return f"{name} is missing"
        if value == 0:
            return f"{name} is zero"
        if value < 0:
            return f"{name} is negative ({value:.6g})"
    return None


def verdict_text(value: float | None, *, name: str, at_most: float | None = None,
                 at_least: float | None = None) -> str:
    """The target and whether `value` meets it, or why there is no verdict."""
    target = f"at most {at_most:,g}" if at_most is not None else f"at least {at_least:,g}"
    fault = figure_fault({name: value})
    if fault:
        return f"target {target}: no verdict, {fault}"
    met = value <= at_most if at_most is not None else value >= at_least
    return f"target {target}: {'met' if met else 'MISSED'}"


def ratio_text(numerator: float | None, denominator: float | None, style: str = ".3f", *,
               names: tuple[str, str] = ("ours", "plain"), at_most: float | None = None,
               at_least: float | None = None) -> str:
    """`numerator / denominator` in the format `style`, followed by the verdict on the target when
    one is given; or, when either figure (`names`) is missing, zero or negative, no ratio and no
    verdict but why."""
    fault = figure_fault(dict(zip(names, (numerator, denominator))))
    if fault:
        return f"none, {fault}" + ("; no verdict on the target" if at_most is not None or at_least is not None else "")
    ratio = numerator / denominator
    if at_most is None and at_least is None:
        return format(ratio, style)
    return f"{ratio:{style}}   ({verdict_text(ratio, name='the ratio', at_most=at_most, at_least=at_least)})"


@contextmanager
def counting_requests() -> Iterator[list[int]]:
    """Counts the HTTP requests python-arango sends inside the block: the one-element list holds
    the count so far."""
    from arango.http import DefaultHTTPClient

    count = [0]
    real = DefaultHTTPClient.send_request

    def counted(self, *args, **kwargs):
        count[0] += 1
        return real(self, *args, **kwargs)

    DefaultHTTPClient.send_request = counted
    try:
        yield count
    finally:
        DefaultHTTPClient.send_request = real
