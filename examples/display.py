"""What the example host shows a person: progress of long steps and search hits, one per line."""
from __future__ import annotations

import re
import sys
import time
import warnings

# The in-process vector store says this at every start; its payload indexes matter on a server only.
warnings.filterwarnings("ignore", message="Payload indexes have no effect in the local Qdrant")

SNIPPET_CHARS = 100
_WORD = re.compile(r"[A-Za-z0-9_]{3,}")


def terminal_text(text: str) -> str:
    # A file name that is not UTF-8 holds surrogates, which a terminal cannot take.
    return text.encode("utf-8", "backslashreplace").decode()


class Progress:
    """A `progress(done, total, label)` callable: a bar on a terminal, a line per tenth otherwise.

    Plain lines keep a captured log short however many files a step has."""

    def __init__(self, what: str, stream=None):
        self.what = what
        self.stream = stream or sys.stdout
        self.tty = self.stream.isatty()
        self.last_tenth: int | None = None
        self.drawn = False

    def __call__(self, done: int, total: int, label: str = "") -> None:
        total = max(total, 1)
        done = min(done, total)
        if self.tty:
            width = 30
            filled = width * done // total
            shown = terminal_text(str(label))[-40:]
            self.stream.write(f"\r{self.what} [{'#' * filled}{'.' * (width - filled)}] {done}/{total} {shown:<40}")
            self.stream.flush()
            self.drawn = True
            return
        tenth = 10 * done // total
        if tenth != self.last_tenth:
            self.last_tenth = tenth
            print(f"{self.what} {done}/{total}", file=self.stream, flush=True)

    def finish(self) -> None:
        if self.drawn:
            self.stream.write("\n")
            self.stream.flush()
            self.drawn = False


def snippet(text: str, query: str = "") -> str:
    """One line of an entity's text: the first that holds a query word, else the first non-blank."""
    lines = [line.strip() for line in (text or "").splitlines() if line.strip()]
    if not lines:
        return ""
    words = {word.lower() for word in _WORD.findall(query)}
    chosen = next((line for line in lines if words & {w.lower() for w in _WORD.findall(line)}), lines[0])
    chosen = " ".join(chosen.split())
    if len(chosen) > SNIPPET_CHARS:
        chosen = chosen[:SNIPPET_CHARS - 3] + "..."
    return terminal_text(chosen)


# What the vector store's score of a hit is, for each kind of search.
SCORE_MEANINGS = {
    "hybrid": "the dense and sparse rankings fused by reciprocal rank (higher is better)",
    "dense": "cosine similarity of the query's and the code's embeddings (-1 to 1)",
    "sparse": "sum of the weights of the words query and code share (not bounded)",
}
RERANK_MEANING = "the reranker's relevance of the hit's text to the query (not bounded)"


def score_legend(kind: str, reranked: bool) -> list[str]:
    """What orders the hits, and what each number beside them is."""
    if reranked:
        return [f"  ordered by rerank: {RERANK_MEANING}", f"  {kind}: {SCORE_MEANINGS[kind]}"]
    return [f"  ordered by {kind}: {SCORE_MEANINGS[kind]}"]


def hit_lines(hits: list[dict], query: str = "", kind: str = "hybrid") -> list[str]:
    """The legend of the scores, then two lines per hit: rank, file, lines and scores; the snippet."""
    if not hits:
        return ["  (no results)"]
    reranked = "rerank_score" in hits[0]
    lines = score_legend(kind, reranked)
    for rank, hit in enumerate(hits, start=1):
        where = f"{hit.get('file', '?')}:{hit.get('start_line', '?')}-{hit.get('end_line', '?')}"
        score = f"{kind} {float(hit.get('score') or 0.0):.4f}"
        if reranked:
            score = f"rerank {float(hit.get('rerank_score') or 0.0):.3f}  {score}"
        name = hit.get("name") or ""
        entity = hit.get("entity_type") or ""
        label = f"  [{entity} {name}]" if name else ""
        lines.append(f"  {rank:>2}. {terminal_text(where)}  {score}{terminal_text(label)}")
        lines.append(f"      {snippet(hit.get('text', ''), query)}")
    return lines


def milliseconds(seconds: float) -> str:
    return f"{seconds * 1000:.1f} ms"


class Stopwatch:
    def __init__(self):
        self.started = time.perf_counter()

    @property
    def elapsed(self) -> float:
        return time.perf_counter() - self.started
