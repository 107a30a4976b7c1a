"""The ingestion, summary and embedding stages against the graph store stand-in and real
repositories."""
from __future__ import annotations

import asyncio

import pytest


def stored(arango, repo_name, sha):
    return arango.get_commit(sha, repo=repo_name)


async def test_ingestion_stores_documents_and_edges(commits, arango, repo, log):
    processor = commits.CommitProcessor(repo.root)
    stats = await processor.ingest_commits()
    history = repo.history()
    assert stats == {"commits_ingested": 5, "commits_embedded": 0, "errors": 0, "latest_commit_sha": history[0],
                     "commit_shas": history}
    merge = next(d for d in (stored(arango, "shop", s) for s in history) if d["message"] == "merge feature")
    assert merge["repo"] == "shop" and merge["summary"] is None and merge["embedding"] is None
    rename = stored(arango, "shop", history[0])
    assert rename["changed_files"] == ["app/extra.py"]
    touches = arango.db.aql.execute("FOR e IN commit_touches FILTER e._from == @c RETURN e.file_path",
                                    bind_vars={"c": f"commits/{rename['_key']}"})
    assert list(touches) == ["app/extra.py"]
    assert log()[-2:] == [
        ("INFO", "Ingest progress: 5/5 commits"),
        ("INFO", "Commit ingestion complete: {'commits_ingested': 5, 'commits_embedded': 0, 'errors': 0, "
                 f"'latest_commit_sha': '{history[0]}', 'commit_shas_count': 5}}"),
    ]


async def test_progress_lines_follow_the_batches(commits, arango, make_linear, log):
    repo = make_linear(25)
    await commits.CommitProcessor(repo.root).ingest_commits(batch_size=10)
    progress = [m for _, m in log() if "progress" in m]
    assert progress == ["Ingest progress: 10/25 commits", "Ingest progress: 20/25 commits",
                        "Ingest progress: 25/25 commits"]


async def test_unreadable_repository_gives_an_empty_record_in_every_stage(commits, arango, tmp_path, log):
    processor = commits.CommitProcessor(tmp_path / "missing")
    assert await processor.ingest_commits() == {"commits_ingested": 0, "commits_embedded": 0, "errors": 0,
                                                "latest_commit_sha": None, "commit_shas": []}
    assert await processor.summarize_commits() == {"commits_summarized": 0, "commits_embedded": 0, "errors": 0,
                                                   "latest_summarized_commit_sha": None, "commit_shas": []}
    assert await processor.embed_missing_commits() == {"commits_embedded": 0, "commits_skipped": 0, "errors": 0,
                                                       "latest_embedded_commit_sha": None, "commit_shas": []}
    assert not any("progress" in m for _, m in log())
    assert ("INFO", "Commit ingestion complete: {'commits_ingested': 0, 'commits_embedded': 0, 'errors': 0, "
                    "'latest_commit_sha': None, 'commit_shas_count': 0}") in log()
    assert ("INFO", "Commit embedding complete: 0 newly embedded, 0 already embedded (skipped), 0 errors") in log()


@pytest.mark.parametrize("stage", ["ingest_commits", "summarize_commits", "embed_missing_commits"])
@pytest.mark.parametrize("batch_size", [0, -1])
async def test_batch_size_below_one_fails_before_anything_is_loaded(commits, arango, repo, monkeypatch, stage,
                                                                     batch_size):
    processor = commits.CommitProcessor(repo.root)
    with pytest.raises(ValueError, match="batch_size"):
        await getattr(processor, stage)(batch_size=batch_size)
    assert arango.db.collection("commits").count() == 0


async def test_failed_write_is_counted_and_the_walk_goes_on(commits, arango, repo, monkeypatch, log):
    history = repo.history()

    class FailingFirst:
        def __getattr__(self, name):
            return getattr(arango, name)

        def upsert_commit(self, payload):
            if payload["commit_sha"] == history[0]:
                raise RuntimeError("write refused")
            return arango.upsert_commit(payload)

    monkeypatch.setattr(commits, "get_arango", FailingFirst)
    stats = await commits.CommitProcessor(repo.root).ingest_commits()
    assert (stats["commits_ingested"], stats["errors"], stats["latest_commit_sha"]) == (4, 1, history[0])
    assert ("WARNING", f"Error ingesting commit {history[0]}: write refused") in log()
    assert stored(arango, "shop", history[0]) is None
    assert stored(arango, "shop", history[1]) is not None


async def test_ingestion_embeds_messages_when_asked(commits, arango, repo, embedder, monkeypatch):
    processor = commits.CommitProcessor(repo.root)
    stats = await processor.ingest_commits(embed_commits=True)
    assert stats["commits_embedded"] == 5
    doc = stored(arango, "shop", repo.history()[0])
    assert doc["embedding"] == pytest.approx(embedder.encode("rename feature to extra\n"))


@pytest.mark.parametrize("reply, embedded", [(None, 0), ([], 0)])
async def test_ingestion_with_a_failed_or_empty_embedding(commits, arango, repo, embedder, monkeypatch, reply,
                                                          embedded):
    async def answer(text):
        if reply is None:
            raise ConnectionError("down")
        return reply

    monkeypatch.setattr(embedder, "encode_single_async", answer)
    stats = await commits.CommitProcessor(repo.root).ingest_commits(embed_commits=True)
    assert (stats["commits_ingested"], stats["commits_embedded"], stats["errors"]) == (5, embedded, 0)
    assert stored(arango, "shop", repo.history()[0])["embedding"] == reply


async def test_summary_stage_summarises_stored_commits_once(commits, arango, repo, llm, log):
    processor = commits.CommitProcessor(repo.root)
    await processor.ingest_commits()
    history = repo.history()
    arango.update_commit_summary(history[1], summary="  \n", repo="shop")  # blank: summarised again
    arango.update_commit_summary(history[2], summary="kept", repo="shop")  # summarised: skipped
    stats = await processor.summarize_commits(batch_size=2)
    assert stats == {"commits_summarized": 4, "commits_embedded": 0, "errors": 0,
                     "latest_summarized_commit_sha": history[0], "commit_shas": history}
    assert llm.calls == 4
    assert stored(arango, "shop", history[2])["summary"] == "kept"
    assert stored(arango, "shop", history[-1])["summary"] == "initial import (2 files changed, 2 insertions(+))"
    assert [m for _, m in log() if "Summary progress" in m] == [
        "Summary progress: 2/5 commits", "Summary progress: 4/5 commits", "Summary progress: 5/5 commits"]


async def test_summary_stage_skips_commits_not_stored_under_its_name(commits, arango, repo, llm):
    await commits.CommitProcessor(repo.root, "other").ingest_commits()
    stats = await commits.CommitProcessor(repo.root).summarize_commits()
    assert (stats["commits_summarized"], stats["errors"], llm.calls) == (0, 0, 0)


async def test_llm_failure_does_not_end_the_summary_stage(commits, arango, repo, llm, log):
    processor = commits.CommitProcessor(repo.root)
    await processor.ingest_commits()
    history = repo.history()
    real = llm.summarize_commit

    async def flaky(message, diff_text):
        if message.startswith("merge feature"):
            raise RuntimeError("model overloaded")
        return await real(message, diff_text)

    llm.summarize_commit = flaky
    try:
        stats = await processor.summarize_commits()
    finally:
        del llm.summarize_commit
    assert (stats["commits_summarized"], stats["errors"]) == (4, 0)
    merge = history[1]
    assert stored(arango, "shop", merge)["summary"] is None
    assert ("WARNING", f"Could not summarize commit {merge}: model overloaded") in log()


async def test_summary_stage_embeds_message_and_summary(commits, arango, repo, embedder):
    processor = commits.CommitProcessor(repo.root)
    await processor.ingest_commits()
    stats = await processor.summarize_commits(embed_commits=True)
    assert (stats["commits_summarized"], stats["commits_embedded"]) == (5, 5)
    doc = stored(arango, "shop", repo.history()[0])
    assert doc["embedding"] == pytest.approx(embedder.encode(f"{doc['message']}\n{doc['summary']}"))


async def test_backfill_embeds_only_commits_without_embedding(commits, arango, repo, embedder, log):
    processor = commits.CommitProcessor(repo.root)
    await processor.ingest_commits()
    history = repo.history()
    arango.update_commit_summary(history[0], summary="Renamed", repo="shop")
    arango.update_commit_summary(history[1], embedding=[0.5], repo="shop")
    arango.db.collection("commits").update({"_key": stored(arango, "shop", history[2])["_key"], "embedding": []})
    stats = await processor.embed_missing_commits(batch_size=2)
    assert stats == {"commits_embedded": 4, "commits_skipped": 1, "errors": 0,
                     "latest_embedded_commit_sha": history[0], "commit_shas": history}
    assert stored(arango, "shop", history[0])["embedding"] == pytest.approx(
        embedder.encode("rename feature to extra\nRenamed"))
    assert stored(arango, "shop", history[1])["embedding"] == [0.5]
    assert ("INFO", "Commit embedding complete: 4 newly embedded, 1 already embedded (skipped), 0 errors") in log()
    again = await processor.embed_missing_commits()
    assert (again["commits_embedded"], again["commits_skipped"]) == (0, 5)


async def _cancel_when_stalled(stage_call, started: asyncio.Event):
    task = asyncio.ensure_future(stage_call)
    await asyncio.wait_for(started.wait(), 5)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("stage", ["ingest_commits", "summarize_commits", "embed_missing_commits"])
async def test_cancellation_ends_every_stage(commits, arango, repo, llm, embedder, monkeypatch, stage):
    processor = commits.CommitProcessor(repo.root)
    await processor.ingest_commits()
    started = asyncio.Event()

    async def stall(*args):
        started.set()
        await asyncio.sleep(30)

    monkeypatch.setattr(embedder, "encode_single_async", stall)
    monkeypatch.setattr(llm, "summarize_commit", stall)
    kwargs = {} if stage == "embed_missing_commits" else {"embed_commits": True}
    await _cancel_when_stalled(getattr(processor, stage)(**kwargs), started)
