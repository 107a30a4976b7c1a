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
import logging
import shutil
import statistics
import sys
import tempfile
import time
import uuid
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
                         prefix: str, pause: float, measure, before_save=lambda: None) -> list[float]:
    """Starts `watch()` as a task and saves `target` `saves` times, each awaited until the graph store
    returns it; `measure(started)` right after, with the clock read just before the write, gives the
    save's figure (None: no figure for this save). `before_save()` runs before each save."""
    rel = target.relative_to(root).as_posix()
    task = asyncio.create_task(watch())
    try:
        await until_live(arango, repo_name, task, target, rel, function)
        figures = []
        for number in range(saves):
            before_save()
            marker = f"{prefix}_{number}_{uuid.uuid4().hex[:6]}"
            started = time.perf_counter()
            target.write_text(module_text(function, marker))
            await until_readable(arango, repo_name, rel, marker)
            figure = measure(started)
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
                                pause=0.05, measure=lambda started: time.perf_counter() - started)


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
    print(f"  ratio ours/plain: median {om / pm:5.3f}   p95 {op / pp:5.3f}")
    print(f"  median against the target (debounce + 100 ms): {om * 1000:.1f} / {DEBOUNCE_MS + 100} ms "
          f"= {om / ((DEBOUNCE_MS + 100) / 1000):5.3f}")


async def work_per_change(workdir: Path, files: int, saves: int, arango) -> list[float]:
    from quillomar import watcher as watcher_module

    root = workdir / f"repo{files}"
    make_repository(root, files)
    repo_name = f"bench-scale-{files}-{uuid.uuid4().hex[:6]}"
    arrived: list[float] = []
    finished: list[float] = []

    class Timed(watcher_module.FileWatcher):
        def _filter_changes(self, changes):
            arrived.append(time.perf_counter())
            return super()._filter_changes(changes)

    watcher = Timed(root, repo_name, debounce_ms=100, ingest_commits=False)

    def before_save() -> None:
        arrived.clear()
        finished.clear()

    def hand_off_cost(_started: float) -> float | None:
        return finished[-1] - arrived[0] if arrived and finished else None

    return await measured_saves(root, repo_name, arango,
                                lambda: watcher.watch(lambda result: finished.append(time.perf_counter())),
                                saves, target=root / "src" / "pkg000" / "mod001.py", function="g", prefix="SCALE",
                                pause=0.2, measure=hand_off_cost, before_save=before_save)


async def bench_scaling(workdir: Path, saves: int, arango) -> None:
    small = await work_per_change(workdir, 200, saves, arango)
    large = await work_per_change(workdir, 20_000, saves, arango)
    sm, lm = statistics.median(small), statistics.median(large)
    print(f"work for one changed file, {saves} saves each (batch arrival to hand-off done)")
    print(f"  200 files     median {sm * 1000:7.2f} ms")
    print(f"  20,000 files  median {lm * 1000:7.2f} ms")
    print(f"  ratio 20,000 / 200: {lm / sm:5.3f}   (target at most 2)")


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
