"""The host's tracing and LLM stand-ins: what the modules under test rely on them to record and return."""
from __future__ import annotations

import asyncio

import pytest

from quillomar import observability
from quillomar.llm import LlmService


def test_a_span_records_attributes_documents_and_errors_on_every_path():
    observability.clear_spans()
    with pytest.raises(KeyError):
        with observability.start_span("search.hybrid", kind="RETRIEVER", attributes={"input.value": "q"},
                                      tracer_name="quillomar.search") as span:
            observability.set_span_attributes(span, {"metadata.search.cache_hit": False})
            observability.attach_retrieval_documents(span, [{"id": 7, "score": 0.5, "payload": {"file": "a.py"}}])
            observability.record_span_error(span, KeyError("x"))
            raise KeyError("x")
    [done] = observability.finished_spans()
    assert (done.name, done.kind, done.tracer_name) == ("search.hybrid", "RETRIEVER", "quillomar.search")
    assert done.attributes == {"input.value": "q", "metadata.search.cache_hit": False}
    assert done.documents == [{"id": 7, "score": 0.5, "file": "a.py", "name": None}]
    # A search hit carries the payload's keys beside its id and score.
    observability.attach_retrieval_documents(done, [{"id": "8", "score": 0.2, "file": "b.py", "name": "f"}])
    assert done.documents[1:] == [{"id": "8", "score": 0.2, "file": "b.py", "name": "f"}]
    assert [type(e) for e in done.errors] == [KeyError] and done.ended is not None
    assert observability.serialize_for_span({"repo": "r", "n": 1}) == '{"repo": "r", "n": 1}'


@pytest.mark.parametrize("message, diff, summary", [
    ("Fix parser\n\nlong body", " a.py | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)\n",
     "Fix parser (1 file changed, 1 insertion(+), 1 deletion(-))"),
    ("\n  Add docs  \n", "", "Add docs"),
])
async def test_summaries_are_deterministic(message, diff, summary):
    service = LlmService()
    assert await service.summarize_commit(message, diff) == summary
    assert await service.summarize_commit(message, diff) == summary
    assert service.calls == 2


async def test_the_service_can_be_made_to_fail_or_stall():
    service = LlmService()
    service.fail_with = RuntimeError("model unavailable")
    with pytest.raises(RuntimeError, match="model unavailable"):
        await service.summarize_commit("m", "")
    service.fail_with, service.delay = None, 3600
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.05):
            await service.summarize_commit("m", "")
