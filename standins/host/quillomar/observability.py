"""The host's tracing helpers, recording spans in memory.

Tests read what a search recorded from `finished_spans()`. When OpenTelemetry is installed, each
span is also started on the named tracer, so a configured exporter sees it too.
"""
from __future__ import annotations

import json
import time
from collections import deque
from typing import Any

try:
    from opentelemetry import trace as _otel_trace
except ImportError:  # tracing beyond memory is optional
    _otel_trace = None

MAX_ATTRIBUTE_CHARS = 4096
# Spans kept for finished_spans(): enough for any test, and a long-running host does not grow
# without end (nor make every garbage collection walk all the spans it ever recorded).
MAX_FINISHED_SPANS = 10_000


class Span:
    """One recorded span. A plain class with slots: searches served from a cache open one per
    call, so making one costs little."""

    __slots__ = ("name", "kind", "tracer_name", "attributes", "documents", "errors", "started", "ended",
                 "otel_span")

    def __init__(self, name: str, kind: str, tracer_name: str, attributes: dict[str, Any] | None = None):
        self.name = name
        self.kind = kind
        self.tracer_name = tracer_name
        self.attributes: dict[str, Any] = {} if attributes is None else attributes
        self.documents: list[dict[str, Any]] = []
        self.errors: list[BaseException] = []
        self.started = time.monotonic()
        self.ended: float | None = None
        self.otel_span: Any = None

    def __repr__(self) -> str:
        return f"Span(name={self.name!r}, kind={self.kind!r}, attributes={self.attributes!r})"


_finished: deque[Span] = deque(maxlen=MAX_FINISHED_SPANS)


def finished_spans() -> list[Span]:
    return list(_finished)


def clear_spans() -> None:
    _finished.clear()


class _SpanScope:
    """The context start_span returns: entering yields the span, leaving records it as finished
    on every path."""

    __slots__ = ("span", "_otel_scope")

    def __init__(self, span: Span):
        self.span = span
        self._otel_scope = None

    def __enter__(self) -> Span:
        span = self.span
        if _otel_trace is not None:
            tracer = _otel_trace.get_tracer(span.tracer_name)
            scope = tracer.start_as_current_span(span.name, attributes={"openinference.span.kind": span.kind,
                                                                        **span.attributes})
            span.otel_span = scope.__enter__()
            self._otel_scope = scope
        return span

    def __exit__(self, exc_type, exc, traceback) -> bool:
        span = self.span
        span.ended = time.monotonic()
        _finished.append(span)
        if self._otel_scope is not None:
            return bool(self._otel_scope.__exit__(exc_type, exc, traceback))
        return False


def start_span(name: str, kind: str = "INTERNAL", attributes: dict[str, Any] | None = None,
               tracer_name: str = "quillomar") -> _SpanScope:
    return _SpanScope(Span(name, kind, tracer_name, dict(attributes) if attributes else {}))


_span_encoder = json.JSONEncoder(default=str, ensure_ascii=False)


def serialize_for_span(value: Any) -> str:
    text = _span_encoder.encode(value)
    return text if len(text) <= MAX_ATTRIBUTE_CHARS else text[:MAX_ATTRIBUTE_CHARS] + "..."


def set_span_attributes(span: Span, attributes: dict[str, Any]) -> None:
    span.attributes.update(attributes)
    if span.otel_span is not None:
        span.otel_span.set_attributes(attributes)


_NO_PAYLOAD: dict[str, Any] = {}


def attach_retrieval_documents(span: Span, hits: list[dict[str, Any]]) -> None:
    documents = span.documents
    for hit in hits or ():
        payload = hit.get("payload") or _NO_PAYLOAD
        documents.append({"id": hit.get("id"), "score": hit.get("score"),
                          "file": payload.get("file"), "name": payload.get("name")})


def record_span_error(span: Span, error: BaseException) -> None:
    span.errors.append(error)
    if span.otel_span is not None:
        span.otel_span.record_exception(error)
