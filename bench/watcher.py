"""Repository watcher: how soon a saved file is readable from the graph store, and whether the work
for one change depends on the size of the repository.

    .venv/bin/python bench/watcher.py [--saves N] [--scaling-saves M]

Uses the services named in the environment or starts private ones (bench/harness.py). Two
figures, each from one run:

1. Save to readable: a file is saved N times (default 200); each time, the clock runs from the write
   until the graph store returns the new text. Median and 95th percentile, next to the same loop
   written with the bare dependency (watchfiles.awatch handing every change straight to the host
   pipeline, with no filter and no lock). Target: median at most the debounce plus 100 ms.
2. Work per change: for one changed file, the time from the batch reaching the watcher to the end of
   its hand-off (filter, lock, pipeline), in a repository of 20,000 files against one of 200.
   Target: ratio at most 2.
3. New directories: 2,000 files written at once into 20 new directories; the share of them that
   becomes readable from the graph store (target 100%) and the time from the first write until the
   last is readable, next to the bare dependency's loop of figure 1.
"""
from __future__ import annotations

import argparse
import asyncio
import inspect
import logging
import shutil
import statistics
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass
from pathlib import Path

import harness

DEBOUNCE_MS = 500


def make_repository(root: Path, files: int) -> None:
    per_folder = 100
    for index in range(files):
        folder = root / "src" / f"pkg{index // per_folder:03d}"
        if index % per_folder == 0:
            folder.mkdir(parents=True, exist_ok=True)
        (folder / f"mod{index % per_folder:03d}.py").write_text(f"def f{index}():\n    return {index}\n")
    (root / ".gitignore").write_text("*.log\n")


def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def text_of(arango, repo_name: str, rel: str) -> str:
    return " ".join(e.get("text") or "" for e in arango.get_entities_by_file(rel, repo=repo_name, include_text=True))


def bare_watch(root: Path, pipeline):
    """What a host would write without the watcher: watchfiles' batches straight to the pipeline."""
    import watchfiles

    async def watch():
        async for changes in watchfiles.awatch(root, debounce=DEBOUNCE_MS, step=100):
            for kind, path in changes:
                if kind != watchfiles.Change.deleted and path.endswith(".py"):
                    await pipeline.index_file(Path(path), repo_root=root)

    return watch


async def stop(task: asyncio.Task) -> None:
    """Cancels a watch and waits until it has let go of what it held."""
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass


async def until_readable(arango, repo_name: str, rel: str, marker: str, timeout: float = 60.0) -> None:
    deadline = time.monotonic() + timeout
    while marker not in text_of(arango, repo_name, rel):
        if time.monotonic() > deadline:
            raise TimeoutError(f"{marker} never became readable")
        await asyncio.sleep(0.005)


def module_text(function: str, marker: str) -> str:
    return f"def {function}():\n    return '{marker}'\n"


async def until_live(arango, repo_name: str, task: asyncio.Task, target: Path, rel: str, function: str) -> None:
    """Until the watch is in place, saves may go unseen: saves `target` until one is read back."""
    for attempt in range(200):
        marker = f"WARMUP_{attempt}_{uuid.uuid4().hex[:6]}"
        target.write_text(module_text(function, marker))
        try:
            await until_readable(arango, repo_name, rel, marker, timeout=2)
            return
        except TimeoutError:
            if task.done():
                task.result()


async def measured_saves(root: Path, repo_name: str, arango, watch, saves: int, *, target: Path, function: str,
                         prefix: str, pause: float, measure) -> list[float]:
    """Starts `watch()` as a task and saves `target` `saves` times, each awaited until the graph store
    returns it; `measure(started, readable)`, with the clock read just before the write and once the
    save was readable, gives the save's figure (None: no figure for this save; an awaitable is
    awaited)."""
    rel = target.relative_to(root).as_posix()
    task = asyncio.create_task(watch())
    try:
        await until_live(arango, repo_name, task, target, rel, function)
        figures = []
        for number in range(saves):
            marker = f"{prefix}_{number}_{uuid.uuid4().hex[:6]}"
            started = time.perf_counter()
            target.write_text(module_text(function, marker))
            await until_readable(arango, repo_name, rel, marker)
            figure = measure(started, time.perf_counter())
            if inspect.isawaitable(figure):
                figure = await figure
            if figure is not None:
                figures.append(figure)
            await asyncio.sleep(pause)
        return figures
    finally:
        await stop(task)


async def save_latencies(root: Path, repo_name: str, arango, saves: int, run_watch) -> list[float]:
    """Each save's time from the write to readable, `run_watch()` watching."""
    return await measured_saves(root, repo_name, arango, run_watch, saves,
                                target=root / "src" / "pkg000" / "mod000.py", function="f", prefix="SAVE",
                                pause=0.05, measure=lambda started, readable: readable - started)


async def bench_save_to_readable(workdir: Path, saves: int, arango) -> None:
    from quillomar import watcher as watcher_module
    from quillomar.indexer.pipeline import IndexingPipeline

    root = workdir / "small"
    make_repository(root, 20)

    ours_name = f"bench-ours-{uuid.uuid4().hex[:6]}"
    watcher = watcher_module.FileWatcher(root, ours_name, debounce_ms=DEBOUNCE_MS, ingest_commits=False)
    ours = await save_latencies(root, ours_name, arango, saves, watcher.watch)

    plain_name = f"bench-plain-{uuid.uuid4().hex[:6]}"
    pipeline = IndexingPipeline(plain_name)

    plain = await save_latencies(root, plain_name, arango, saves, bare_watch(root, pipeline))
    om, op = statistics.median(ours), percentile(ours, 0.95)
    pm, pp = statistics.median(plain), percentile(plain, 0.95)
    print(f"save to readable, {saves} saves, debounce {DEBOUNCE_MS} ms")
    print(f"  ours   median {om * 1000:7.1f} ms   p95 {op * 1000:7.1f} ms")
    print(f"  plain  median {pm * 1000:7.1f} ms   p95 {pp * 1000:7.1f} ms")
    print(f"  ratio ours/plain: median {harness.ratio_text(om, pm, '5.3f')}   p95 {harness.ratio_text(op, pp, '5.3f')}")
    against = harness.ratio_text(om, (DEBOUNCE_MS + 100) / 1000, "5.3f", names=("our median", "the target"), at_most=1)
    print(f"  median against the target (debounce + 100 ms): {om * 1000:.1f} / {DEBOUNCE_MS + 100} ms = {against}")


@dataclass
class Batch:
    """One batch as the watcher saw it: when it arrived, the paths it named, and when its hand-off
    (filter, lock, pipeline, maintenance) ended, which stays None while it runs or when it never
    ended."""
    arrived: float
    paths: frozenset[str]
    done: float | None = None


def batch_of_save(batches: list[Batch], path: str, started: float, readable: float) -> Batch | None:
    """The batch that holds a save written at `started` and readable at `readable`: the one batch
    naming `path` that arrived in between. None when no batch, or more than one, did: which of them
    made the save readable cannot be told, so the save gives no figure."""
    holding = [batch for batch in batches if path in batch.paths and started <= batch.arrived <= readable]
    return holding[0] if len(holding) == 1 else None


async def hand_off_seconds(batch: Batch | None, timeout: float = 30.0) -> float | None:
    """From the batch's arrival to the end of its hand-off, once that has ended; None when there is
    no batch or its hand-off did not end in time."""
    deadline = time.monotonic() + timeout
    while batch is not None and batch.done is None and time.monotonic() < deadline:
        await asyncio.sleep(0.005)
    return None if batch is None or batch.done is None else batch.done - batch.arrived


async def work_per_change(workdir: Path, files: int, saves: int, arango) -> list[float]:
    from quillomar import watcher as watcher_module

    root = workdir / f"repo{files}"
    make_repository(root, files)
    repo_name = f"bench-scale-{files}-{uuid.uuid4().hex[:6]}"
    target = root / "src" / "pkg000" / "mod001.py"
    batches: list[Batch] = []

    # The watcher filters a batch, then hands it off, before it takes the next: the batch whose
    # hand-off ends is the last one filtered.
    class Timed(watcher_module.FileWatcher):
        def _filter_changes(self, changes):
            batches.append(Batch(time.perf_counter(), frozenset(str(path) for _, path in changes)))
            return super()._filter_changes(changes)

        async def _post_batch_maintenance(self, lock=None):
            result = await super()._post_batch_maintenance(lock=lock)
            batches[-1].done = time.perf_counter()
            return result

    watcher = Timed(root, repo_name, debounce_ms=100, ingest_commits=False)

    def hand_off_cost(started: float, readable: float):
        return hand_off_seconds(batch_of_save(batches, str(target), started, readable))

    return await measured_saves(root, repo_name, arango, watcher.watch, saves, target=target, function="g",
                                prefix="SCALE", pause=0.2, measure=hand_off_cost)


async def bench_scaling(workdir: Path, saves: int, arango) -> None:
    small = await work_per_change(workdir, 200, saves, arango)
    large = await work_per_change(workdir, 20_000, saves, arango)
    sm = statistics.median(small) if small else None
    lm = statistics.median(large) if large else None

    def median_line(label: str, figures: list[float], median: float | None) -> str:
        shown = f"{median * 1000:7.2f} ms" if median is not None else "   none"
        return f"  {label}  median {shown}   ({len(figures)} of {saves} saves matched to their batch)"

    print(f"work for one changed file, {saves} saves each (batch arrival to the end of that batch's hand-off)")
    print(median_line("200 files   ", small, sm))
    print(median_line("20,000 files", large, lm))
    ratio = harness.ratio_text(lm, sm, "5.3f", names=("the 20,000-file median", "the 200-file median"), at_most=2)
    print(f"  ratio 20,000 / 200: {ratio}")


async def burst_into_new_directories(root: Path, repo_name: str, arango, watch, files: int,
                                     directories: int) -> tuple[int, float | None]:
    """Writes `files` files into `directories` new directories at once, `watch()` watching; returns
    how many became readable and the seconds from the first write until the last did (None when
    some never did: the count stopped growing for 30 seconds)."""
    task = asyncio.create_task(watch())
    try:
        await until_live(arango, repo_name, task, root / "src" / "pkg000" / "mod000.py", "src/pkg000/mod000.py", "f")
        expected = set()
        started = time.perf_counter()
        per_directory = files // directories
        for folder in range(directories):
            (root / f"new{folder:02d}").mkdir()
            for index in range(per_directory):
                rel = f"new{folder:02d}/f{folder * per_directory + index:05d}.py"
                (root / rel).write_text(f"def burst_{folder}_{index}():\n    return {index}\n")
                expected.add(rel)
        readable, last_growth = 0, time.perf_counter()
        while readable < len(expected) and time.perf_counter() - last_growth < 30:
            await asyncio.sleep(0.1)
            if task.done():
                task.result()
            now_readable = len(expected.intersection(arango.get_indexed_file_paths(repo_name)))
            if now_readable > readable:
                readable, last_growth = now_readable, time.perf_counter()
        return readable, (last_growth - started if readable == len(expected) else None)
    finally:
        await stop(task)


async def bench_new_directories(workdir: Path, files: int, directories: int, arango) -> None:
    from quillomar import watcher as watcher_module
    from quillomar.indexer.pipeline import IndexingPipeline

    def show(label: str, readable: int, seconds: float | None) -> None:
        last = f"{seconds:7.2f} s" if seconds is not None else "never (some files were never handed off)"
        print(f"  {label}  handed off and readable {readable}/{files} = {readable / files:7.2%}   "
              f"last readable after {last}")

    print(f"{files} files written at once into {directories} new directories, debounce {DEBOUNCE_MS} ms")
    root = workdir / "burst-ours"
    make_repository(root, 20)
    name = f"bench-burst-{uuid.uuid4().hex[:6]}"
    watcher = watcher_module.FileWatcher(root, name, debounce_ms=DEBOUNCE_MS, ingest_commits=False)
    show("ours ", *await burst_into_new_directories(root, name, arango, watcher.watch, files, directories))

    root = workdir / "burst-plain"
    make_repository(root, 20)
    plain_name = f"bench-burst-plain-{uuid.uuid4().hex[:6]}"
    pipeline = IndexingPipeline(plain_name)

    show("plain", *await burst_into_new_directories(root, plain_name, arango, bare_watch(root, pipeline),
                                                    files, directories))
    print("  target: 100% of the files handed off")


async def run(args, workdir: Path, arango) -> None:
    await bench_save_to_readable(workdir, args.saves, arango)
    await bench_scaling(workdir, args.scaling_saves, arango)
    await bench_new_directories(workdir, args.burst_files, args.burst_directories, arango)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--saves", type=int, default=200)
    parser.add_argument("--scaling-saves", type=int, default=30)
    parser.add_argument("--burst-files", type=int, default=2000)
    parser.add_argument("--burst-directories", type=int, default=20)
    args = parser.parse_args()
    workdir = Path(tempfile.mkdtemp(prefix="quillomar-watcher-bench-"))
    logging.getLogger("quillomar").setLevel(logging.WARNING)
    try:
        with harness.graph_store_database("bench_watcher") as arango:
            # The host pipeline reaches the graph store through get_arango(): the same database.
            import quillomar.storage.arango as arango_module
            arango_module._arango_client = None
            try:
                asyncio.run(run(args, workdir, arango))
            finally:
                if arango_module._arango_client is not None:
                    arango_module._arango_client.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
