"""Diff text, LLM summaries and commit-text embeddings: best effort, never failing a stage."""
from __future__ import annotations

import asyncio
import importlib
import sys

import pytest


@pytest.fixture
def processor(commits, repo):
    return commits.CommitProcessor(repo.root)


def test_diff_is_cut_to_max_chars(processor, repo):
    sha = repo.history()[-1]
    full = processor._get_commit_diff({"sha": sha}, 100_000)
    assert "app/main.py" in full and "2 files changed" in full
    assert processor._get_commit_diff({"sha": sha}) == full[:2000]
    assert processor._get_commit_diff({"sha": sha}, 10) == full[:10]
    assert processor._get_commit_diff({"sha": sha}, 0) == ""


@pytest.mark.parametrize("commit", [{}, {"sha": "0" * 40}, {"sha": None}])
def test_diff_failure_gives_empty_text(processor, commit, log):
    assert processor._get_commit_diff(commit) == ""
    assert log() == []


async def test_summary_uses_the_raw_message_and_the_configured_diff_size(processor, repo, llm, settings,
                                                                           monkeypatch):
    seen = []
    real = llm.summarize_commit

    async def record(message, diff_text):
        seen.append((message, diff_text))
        return await real(message, diff_text)

    monkeypatch.setattr(llm, "summarize_commit", record)
    monkeypatch.setattr(settings, "commit_diff_max_chars", 30)
    commit = {"sha": repo.history()[-1], "message": "initial import\n"}
    summary = await processor._summarize_commit(commit)
    assert summary.startswith("initial import")
    assert seen == [("initial import\n", processor._get_commit_diff(commit, 30))]
    assert len(seen[0][1]) == 30


@pytest.mark.parametrize("reply, expected", [("  Tidy up\n", "Tidy up"), (" \n\t", None)])
async def test_summary_is_trimmed_and_blank_gives_none(processor, llm, monkeypatch, log, reply, expected):
    async def answer(message, diff_text):
        return reply

    monkeypatch.setattr(llm, "summarize_commit", answer)
    assert await processor._summarize_commit({"sha": "0" * 40, "message": "m"}) == expected
    assert log() == []


@pytest.mark.parametrize("commit", [{"sha": "a" * 40, "message": "m"}, {"sha": "a" * 40}])
async def test_summary_failure_is_a_warning_and_none(processor, llm, log, commit):
    llm.fail_with = RuntimeError("model offline")
    if "message" not in commit:
        llm.fail_with = None
    assert await processor._summarize_commit(commit) is None
    [(level, message)] = log()
    assert level == "WARNING" and message.startswith(f"Could not summarize commit {'a' * 40}: ")


async def test_summary_of_commit_without_sha_raises(processor):
    with pytest.raises(KeyError):
        await processor._summarize_commit({"message": "m"})


async def test_summary_without_native_core_still_asks_the_llm(processor, llm, monkeypatch):
    monkeypatch.setitem(sys.modules, "quillomar_core_py", None)
    assert await processor._summarize_commit({"sha": "a" * 40, "message": "Fix\n"}) == "Fix"
    assert llm.calls == 1


async def test_embedding_text_and_failure(processor, embedder, monkeypatch, log):
    assert await processor._embed_commit_text("Fix", "") == embedder.encode("Fix\n")

    async def fail(text):
        raise ConnectionError("embedding service down")

    monkeypatch.setattr(embedder, "encode_single_async", fail)
    assert await processor._embed_commit_text("Fix", "s") is None
    assert log() == [("DEBUG", "Could not embed summarized commit text: embedding service down")]


async def test_cancellation_passes_through_the_guards(processor, llm, embedder, monkeypatch):
    llm.delay = 10
    task = asyncio.ensure_future(processor._summarize_commit({"sha": "a" * 40, "message": "m"}))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task

    async def stall(text):
        await asyncio.sleep(10)

    monkeypatch.setattr(embedder, "encode_single_async", stall)
    task = asyncio.ensure_future(processor._embed_commit_text("m", ""))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
