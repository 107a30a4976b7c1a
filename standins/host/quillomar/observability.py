"""The host's tracing helpers, recording spans in memory.

Tests read what a search recorded from `finished_spans()`. When OpenTelemetry is installed, each
span is also started on the named tracer, so a configured exporter sees it too.
"""
from __future__ import annotations

import contextlib
import json
import time
from dataclasses import dataclass, field
from typing import Any

try:
    from opentelemetry import trace as _otel_trace
except ImportError:  # tracing beyond memory is optional
    _otel_trace = None

MAX_ATTRIBUTE_CHARS = 4096


@dataclass
class Span:
    name: str
    kind: str
    tracer_name: str
    attributes: dict[str, Any] = field(default_factory=dict)
    documents: list[dict[str, Any]] = field(default_factory=list)
    errors: list[BaseException] = field(default_factory=list)
    started: float = field(default_factory=time.monotonic)
    ended: float | None = None
    otel_span: Any = None


_finished: list[Span] = []


def finished_spans() -> list[Span]:
    return list(_finished)


def clear_spans() -> None:
    _finished.clear()


@contextlib.contextmanager
def start_span(name: str, kind: str = "INTERNAL", attributes: dict[str, Any] | None = None,
               tracer_name: str = "quillomar"):
    span = Span(name=name, kind=kind, tracer_name=tracer_name, attributes=dict(attributes or {}))
    with contextlib.ExitStack() as stack:
        if _otel_trace is not None:
            tracer = _otel_trace.get_tracer(tracer_name)
            span.otel_span = stack.enter_context(tracer.start_as_current_span(
                name, attributes={"openinference.span.kind": kind, **span.attributes}))
        try:
            yield span
        finally:
            span.ended = time.monotonic()
            _finished.append(span)


def serialize_for_span(value: Any) -> str:
    text = json.dumps(value, default=str, ensure_ascii=False)
    return text if len(text) <= MAX_ATTRIBUTE_CHARS else text[:MAX_ATTRIBUTE_CHARS] + "..."


def set_span_attributes(span: Span, attributes: dict[str, Any]) -> None:
    span.attributes.update(attributes)
    if span.otel_span is not None:
        span.otel_span.set_attributes(attributes)


def attach_retrieval_documents(span: Span, hits: list[dict[str, Any]]) -> None:
    for hit in hits or []:
        payload = hit.get("payload") or {}
        span.documents.append({"id": hit.get("id"), "score": hit.get("score"),
                               "file": payload.get("file"), "name": payload.get("name")})


def record_span_error(span: Span, error: BaseException) -> None:
    span.errors.append(error)
    if span.otel_span is not None:
        span.otel_span.record_exception(error)
