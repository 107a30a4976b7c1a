"""Speed of the native core stand-in against git and plain Python doing the same work, in one run.

    .venv/bin/python bench/native_core.py [--paths 100000] [--commits 5000] [--sparse-mb 16]

Prints, each with its ratio (lower is better for times, higher for throughput):
  - should_index_path over N paths against `git check-ignore --no-index --stdin` on the same
    paths and ignore files (target: ratio at most 1);
  - should_index_path on single paths 500 to 8,000 directories deep, against git check-ignore on
    the same path (the time must grow in step with the depth, not faster);
  - detect_changes_from_repo on an unchanged tree of N files, with the previous state passed in
    against without it (target: ratio at most 1);
  - scan_commits of N commits against `git log --name-only` (target: at most 1.5);
  - sparse embedding throughput in MB/s of source text (target: at least 20 MB/s), against a
    plain-Python tokenizer doing the same hashing and weighting.
"""
from __future__ import annotations

import argparse
import collections
import json
import math
import os
import random
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import quillomar_core_py as core
from harness import ratio_text, verdict_text
from quillomar.brisquel import build_scan_config

GIT_ENV = {**{k: v for k, v in os.environ.items() if not k.startswith("GIT_")},
           "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1"}

IGNORE_FILES = {
    ".gitignore": "*.log\n!important.log\nbuild/\n/dist\n**/cache/\n*.tmp\ndocs/**/*.bak\n[Tt]emp*/\n",
    "pkg3/.gitignore": "!*.tmp\ngenerated/\n",
    "pkg7/sub2/.gitignore": "*.py\n!keep_*.py\n",
}
NAMES = ["main.py", "util.py", "app.log", "important.log", "x.tmp", "keep_me.py", "README.md", "data.bak", "mod.rs", "index.ts"]
DIRS = ["", "build", "cache", "docs/a", "generated", "Temp1", "sub1", "sub2", "sub2/deep"]


def best(runs, measure):
    return min(measure() for _ in range(runs))


def bench_ignore(work: Path, count: int) -> None:
    root = work / "ignore"
    for relative, text in IGNORE_FILES.items():
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        (root / relative).write_text(text)
    subprocess.run(["git", "init", "-q"], cwd=root, env=GIT_ENV, check=True)
    rng = random.Random(7)
    paths = []
    while len(paths) < count:
        directory = f"pkg{rng.randrange(10)}/" + rng.choice(DIRS)
        paths.append(f"{directory.rstrip('/')}/f{rng.randrange(1000)}_{rng.choice(NAMES)}")
    # The configuration a watcher sends with the default settings, the built-in list taken as
    # given; git gets that list as its lowest-priority exclude file, where the core ranks it too.
    config = build_scan_config(root) | {"replace_builtin_patterns": True}
    builtins = root / ".git" / "builtin-excludes"
    builtins.write_text("\n".join(config["builtin_patterns"]) + "\n")
    requests = [json.dumps({"scan_config": config, "path": f"{root}/{p}", "is_dir": False}) for p in paths]
    stdin = ("\n".join(paths) + "\n").encode()

    def run_git():
        start = time.perf_counter()
        out = subprocess.run(["git", "-c", f"core.excludesFile={builtins}", "check-ignore", "--no-index", "--stdin"],
                             cwd=root, env=GIT_ENV, input=stdin, capture_output=True).stdout
        run_git.ignored = set(out.decode().splitlines())
        return time.perf_counter() - start

    def run_core():
        core.invalidate_ignore_cache(str(root))
        start = time.perf_counter()
        decisions = [core.should_index_path(r) for r in requests]
        run_core.ignored = {p for p, passes in zip(paths, decisions) if not passes}
        return time.perf_counter() - start

    def run_core_encoding():
        core.invalidate_ignore_cache(str(root))
        start = time.perf_counter()
        for p in paths:
            core.should_index_path(json.dumps({"scan_config": config, "path": f"{root}/{p}", "is_dir": False}))
        return time.perf_counter() - start

    git_s, core_s, encoding_s = best(3, run_git), best(3, run_core), best(3, run_core_encoding)
    assert run_core.ignored == run_git.ignored, "the core and git disagree"
    print(f"should_index_path, {count:,} paths ({len(run_git.ignored):,} ignored; same decisions as git)")
    print(f"  git check-ignore --stdin        {git_s:8.3f} s")
    print(f"  core, request text given        {core_s:8.3f} s   ratio "
          f"{ratio_text(core_s, git_s, '5.2f', names=('the core', 'git'), at_most=1)}")
    print(f"  core, with json.dumps per path  {encoding_s:8.3f} s   ratio "
          f"{ratio_text(encoding_s, git_s, '5.2f', names=('the core', 'git'))}")
    print("  (scan configuration from the default settings, as a watcher sends it)")


def make_deep_directories(root: Path, depth: int) -> None:
    """root/d/d/.../d, `depth` levels, made one below the other: the full path is too long for
    the kernel to take whole."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)


def bench_deep_paths(work: Path, depths: list[int]) -> None:
    root = work / "deep"
    root.mkdir()
    make_deep_directories(root, max(depths))
    (root / ".gitignore").write_text("*.log\n**/cache/\ndocs/**/*.bak\nbuild/\n")
    subprocess.run(["git", "init", "-q"], cwd=root, env=GIT_ENV, check=True)
    config = build_scan_config(root) | {"replace_builtin_patterns": True, "builtin_patterns": []}
    print("should_index_path on one deep path of existing directories (ignore rules read afresh for each call)")
    previous = None
    for depth in depths:
        relative = "d/" * depth + "x.py"
        request = json.dumps({"scan_config": config, "path": f"{root}/{relative}", "is_dir": False})

        def run_core():
            core.invalidate_ignore_cache(str(root))
            start = time.perf_counter()
            run_core.passes = core.should_index_path(request)
            return time.perf_counter() - start

        def run_git():
            start = time.perf_counter()
            subprocess.run(["git", "check-ignore", "--no-index", "--stdin"], cwd=root, env=GIT_ENV,
                           input=relative.encode(), capture_output=True)
            return time.perf_counter() - start

        core_s, git_s = best(3, run_core), best(3, run_git)
        assert run_core.passes
        growth = ("   against half the depth: "
                  f"{ratio_text(core_s, previous, '4.1f', names=('this depth', 'half of it'))}" if previous else "")
        print(f"  {depth:>5} levels  core {core_s * 1e3:9.2f} ms   git check-ignore {git_s * 1e3:7.2f} ms"
              f"   ratio {ratio_text(core_s, git_s, '6.2f', names=('the core', 'git'))}{growth}")
        previous = core_s
    subprocess.run(["rm", "-rf", str(root)], check=True)  # deeper than shutil.rmtree goes


def bench_change_scan(work: Path, files: int) -> None:
    root = work / "tree"
    for n in range(files):
        path = root / f"pkg{n % 50}" / f"sub{n % 7}" / f"mod{n}.py"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"value = {n}\n")
    config = build_scan_config(root)

    def request(previous):
        return json.dumps({"repo": "bench", "repo_path": str(root), "scan_config": config,
                           "previous_root_hash": previous and previous["root_hash"],
                           "previous_stat_cache": previous and previous["stat_cache"],
                           "previous_trie": previous and previous["trie"]})

    first = json.loads(core.detect_changes_from_repo(request(None)))
    without, with_state = request(None), request(first)

    def timed(text):
        def run():
            start = time.perf_counter()
            run.reply = json.loads(core.detect_changes_from_repo(text))
            return time.perf_counter() - start
        return run

    run_without, run_with = timed(without), timed(with_state)
    without_s, with_s = best(3, run_without), best(3, run_with)
    assert run_with.reply["stats"] == {"files": files, "hashed": 0}
    assert not any(run_with.reply["diff"].values())
    print(f"detect_changes_from_repo, unchanged tree of {files:,} files (+ json.loads of the reply)")
    print(f"  without the previous state      {without_s:8.3f} s   (every file hashed)")
    print(f"  with the previous state         {with_s:8.3f} s   ratio "
          f"{ratio_text(with_s, without_s, '5.2f', names=('with it', 'without'), at_most=1)}"
          f"   (request {len(with_state) / 1e6:.1f} MB)")


def build_history(root: Path, commits: int) -> None:
    """A linear history with regular merges of short branches, written with git fast-import."""
    root.mkdir(parents=True)
    subprocess.run(["git", "init", "-q", "-b", "main"], cwd=root, env=GIT_ENV, check=True)
    rng = random.Random(11)
    files = [f"src/pkg{i % 40}/mod{i}.py" for i in range(800)]
    contents = {f: f"# {f}\n" + "".join(f"line {n}\n" for n in range(30)) for f in files}
    stream = []
    mark = 0
    when = 1_600_000_000

    def blob(text):
        nonlocal mark
        mark += 1
        data = text.encode()
        stream.append(b"blob\nmark :%d\ndata %d\n%s\n" % (mark, len(data), data))
        return mark

    marks = {f: blob(contents[f]) for f in files}
    previous = None
    side = None
    for n in range(commits):
        when += 60
        changes = []
        if n and n % 97 == 0:  # a rename now and then
            old = rng.choice(files)
            new = old.replace(".py", f"_r{n}.py")
            files[files.index(old)] = new
            marks[new] = marks.pop(old)
            changes.append(b"D %s\nM 100644 :%d %s\n" % (old.encode(), marks[new], new.encode()))
        for f in rng.sample(files, rng.randint(1, 3)):
            contents_f = f"# {f} v{n}\n" + "".join(f"line {k}\n" for k in range(30))
            marks[f] = blob(contents_f)
            changes.append(b"M 100644 :%d %s\n" % (marks[f], f.encode()))
        message = f"change {n}".encode()
        mark += 1
        header = b"commit refs/heads/main\nmark :%d\ncommitter Bench <b@example.org> %d +0000\ndata %d\n%s\n" % (
            mark, when, len(message), message)
        if previous is not None:
            header += b"from :%d\n" % previous
            if side is not None and n % 50 == 0:
                header += b"merge :%d\n" % side
                side = None
        stream.append(header + b"".join(changes) + b"\n")
        if n % 50 == 25:
            side = mark
        previous = mark
    subprocess.run(["git", "fast-import", "--quiet"], cwd=root, env=GIT_ENV, input=b"".join(stream), check=True)
    subprocess.run(["git", "reset", "-q", "--hard", "main"], cwd=root, env=GIT_ENV, check=True)


def bench_commits(work: Path, count: int) -> None:
    root = work / "history"
    build_history(root, count)
    request = json.dumps({"repo_path": str(root), "limit": count})

    def run_git():
        start = time.perf_counter()
        subprocess.run(["git", "log", "--name-only", "-n", str(count)], cwd=root, env=GIT_ENV,
                       capture_output=True, check=True)
        return time.perf_counter() - start

    def run_core():
        start = time.perf_counter()
        run_core.found = len(json.loads(core.scan_commits(request))["commits"])
        return time.perf_counter() - start

    git_s, core_s = best(3, run_git), best(3, run_core)
    print(f"scan_commits, {run_core.found:,} commits (with merges and renames)")
    print(f"  git log --name-only             {git_s:8.3f} s")
    print(f"  core scan_commits + json.loads  {core_s:8.3f} s   ratio "
          f"{ratio_text(core_s, git_s, '5.2f', names=('the core', 'git'), at_most=1.5)}")


WORD = re.compile(r"[A-Za-z0-9_\x80-\U0010ffff]+")
PART = re.compile(r"[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z\x80-\U0010ffff]+|[A-Z]+|[0-9]+")


def python_sparse(text: str) -> dict:
    """The same work in plain Python: split identifiers, hash tokens, log-scale the counts."""
    counts = collections.Counter()
    for word in WORD.findall(text):
        word = word.strip("_")
        if not word:
            continue
        parts = [p for piece in word.split("_") for p in PART.findall(piece)]
        tokens = parts + [word] if len(parts) > 1 else parts
        for token in tokens:
            if len(token) >= 2:
                h = 2166136261
                for byte in token.lower().encode():
                    h = ((h ^ byte) * 16777619) & 0xFFFFFFFF
                counts[h] += 1
    indices = sorted(counts)
    return {"indices": indices, "values": [1 + math.log(counts[i]) for i in indices]}


def source_chunks(megabytes: float, chunk_chars: int = 4000) -> list[str]:
    chunks, total = [], 0
    for path in sorted(Path(json.__file__).parent.parent.rglob("*.py")):
        text = path.read_text(errors="replace")
        for i in range(0, len(text), chunk_chars):
            chunks.append(text[i:i + chunk_chars])
            total += len(chunks[-1].encode())
            if total >= megabytes * 1e6:
                return chunks
    return chunks


def bench_sparse(megabytes: float) -> None:
    chunks = source_chunks(megabytes)
    size_mb = sum(len(c.encode()) for c in chunks) / 1e6
    profile = json.dumps({"version": "v1", "max_text_chars": 8000, "code_pretokenize": True, "min_token_len": 2})
    batches = [json.dumps(chunks[i:i + 256]) for i in range(0, len(chunks), 256)]

    def run_core():
        start = time.perf_counter()
        for batch in batches:
            json.loads(core.sparse_embed_batch(batch, profile))
        return time.perf_counter() - start

    sample = chunks[: max(1, len(chunks) // 10)]
    sample_mb = sum(len(c.encode()) for c in sample) / 1e6

    def run_python():
        start = time.perf_counter()
        for chunk in sample:
            python_sparse(chunk)
        return time.perf_counter() - start

    core_rate = size_mb / best(3, run_core)
    python_rate = sample_mb / best(1, run_python)
    print(f"sparse embedding, {size_mb:.1f} MB of Python source in {len(chunks):,} chunks of 4,000 characters")
    print(f"  core sparse_embed_batch         {core_rate:8.1f} MB/s  "
          f"({verdict_text(core_rate, name='the rate', at_least=20)})")
    print(f"  plain Python tokenizer          {python_rate:8.1f} MB/s  ratio core/Python "
          f"{ratio_text(core_rate, python_rate, '5.1f', names=('the core', 'Python'))}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--paths", type=int, default=100_000)
    parser.add_argument("--commits", type=int, default=5_000)
    parser.add_argument("--sparse-mb", type=float, default=16)
    parser.add_argument("--depths", default="500,1000,2000,4000,8000")
    parser.add_argument("--tree-files", type=int, default=20_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="quillomar-bench-") as tmp:
        work = Path(tmp)
        bench_ignore(work, args.paths)
        bench_deep_paths(work, [int(d) for d in args.depths.split(",")])
        bench_change_scan(work, args.tree_files)
        bench_commits(work, args.commits)
    bench_sparse(args.sparse_mb)


if __name__ == "__main__":
    sys.exit(main())
