"""A whole processing run, and the host's entry point."""
from __future__ import annotations

import pytest

RUN_KEYS = ["commits_processed", "commits_embedded", "commits_summarized", "errors", "latest_commit_sha",
            "latest_embedded_commit_sha", "latest_summarized_commit_sha"]


async def test_run_ingests_and_summarises(commits, arango, repo, llm, log):
    stats = await commits.CommitProcessor(repo.root).process_commits()
    head = repo.history()[0]
    assert stats == {"commits_processed": 5, "commits_embedded": 0, "commits_summarized": 5, "errors": 0,
                     "latest_commit_sha": head, "latest_embedded_commit_sha": None,
                     "latest_summarized_commit_sha": head}
    assert list(stats) == RUN_KEYS
    assert log()[0] == ("INFO", f"Processing commits for {repo.root}")
    assert log()[-1] == ("INFO", f"Commit processing complete: {stats!r}")


async def test_only_ingestion_when_nothing_else_is_asked(commits, arango, repo, llm, embedder, monkeypatch):
    calls = []
    monkeypatch.setattr(embedder, "encode_single_async", lambda text: calls.append(text))
    stats = await commits.CommitProcessor(repo.root).process_commits(summarize=False)
    assert (stats["commits_processed"], stats["commits_embedded"], stats["commits_summarized"]) == (5, 0, 0)
    assert (stats["latest_embedded_commit_sha"], stats["latest_summarized_commit_sha"]) == (None, None)
    assert llm.calls == 0 and calls == []


async def test_second_run_costs_no_llm_call_and_loses_nothing(commits, arango, repo, llm):
    processor = commits.CommitProcessor(repo.root)
    first = await processor.process_commits(embed_commits=True)
    assert (first["commits_summarized"], first["commits_embedded"]) == (5, 5)
    before = {sha: arango.get_commit(sha, repo="shop") for sha in repo.history()}
    calls = llm.calls

    second = await processor.process_commits(embed_commits=True)
    assert llm.calls == calls
    assert (second["commits_processed"], second["commits_summarized"], second["commits_embedded"]) == (5, 0, 5)
    for sha, doc in before.items():
        after = arango.get_commit(sha, repo="shop")
        assert after["summary"] == doc["summary"] and after["summary"]
        assert after["embedding"]

    third = await processor.process_commits()
    assert llm.calls == calls and third["commits_summarized"] == 0
    assert all(arango.get_commit(sha, repo="shop")["embedding"] for sha in before)


async def test_incremental_run_with_the_cursor(commits, arango, repo, llm):
    processor = commits.CommitProcessor(repo.root)
    first = await processor.process_commits()
    new = repo.commit("after the first run", {"late.py": "x = 1\n"})
    second = await processor.process_commits(since_sha=first["latest_commit_sha"])
    assert (second["commits_processed"], second["commits_summarized"], second["latest_commit_sha"]) == (1, 1, new)


async def test_embedded_count_is_what_the_store_holds(commits, arango, repo, embedder, monkeypatch):
    processor = commits.CommitProcessor(repo.root)
    await processor.process_commits(summarize=False, embed_commits=True)

    async def down(text):
        raise ConnectionError("down")

    monkeypatch.setattr(embedder, "encode_single_async", down)
    stats = await processor.process_commits(summarize=False, embed_commits=True)
    # Nothing was embedded in this run, but every commit still holds its embedding.
    assert stats["commits_embedded"] == 5


async def test_run_that_loads_nothing(commits, arango, tmp_path, log):
    stats = await commits.CommitProcessor(tmp_path / "void").process_commits(embed_commits=True)
    assert stats == dict.fromkeys(RUN_KEYS[:4], 0) | dict.fromkeys(RUN_KEYS[4:], None)
    assert log()[-1] == ("INFO", "Commit processing complete: {'commits_processed': 0, 'commits_embedded': 0, "
                                 "'commits_summarized': 0, 'errors': 0, 'latest_commit_sha': None, "
                                 "'latest_embedded_commit_sha': None, 'latest_summarized_commit_sha': None}")


async def test_stage_error_ends_the_run_and_keeps_what_was_stored(commits, arango, repo, monkeypatch):
    processor = commits.CommitProcessor(repo.root)

    def no_store():
        raise RuntimeError("ArangoDB not connected. Call connect() first.")

    await processor.ingest_commits()
    monkeypatch.setattr(commits, "get_arango", no_store)
    with pytest.raises(RuntimeError, match="not connected"):
        await processor.process_commits()
    assert arango.get_commit(repo.history()[0], repo="shop") is not None


async def test_process_repository_commits(commits, arango, repo, llm, monkeypatch):
    seen = []
    real = commits.CommitProcessor

    class Recording(real):
        async def process_commits(self, *args, **kwargs):
            seen.append((self._repo_name, args, kwargs))
            return await real.process_commits(self, *args, **kwargs)

    monkeypatch.setattr(commits, "CommitProcessor", Recording)
    stats = await commits.process_repository_commits(str(repo.root))
    assert seen == [("shop", (), {"limit": 1000, "summarize": True})]
    assert (stats["commits_processed"], stats["commits_summarized"]) == (5, 5)
    stats = await commits.process_repository_commits(repo.root, limit=2, summarize=False)
    assert (stats["commits_processed"], stats["commits_summarized"]) == (2, 0)
