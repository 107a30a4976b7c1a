"""The host's tracing helpers, recording spans in memory.

Tests read what a search recorded from `finished_spans()`. When OpenTelemetry is installed, each
span is also started on the named tracer, so a configured exporter sees it too.

A search served from a cache is short, and it opens a span, sets attributes and attaches its hits
on every call: each helper does as little as it can on the way in, and a span keeps only small
rows of what it was handed (never the hits themselves, which would stay alive with it).
"""
from __future__ import annotations

import json
import time
from collections import deque
from json.encoder import c_make_encoder, encode_basestring
from operator import itemgetter
from typing import Any

try:
    from opentelemetry import trace as _otel_trace
except ImportError:  # tracing beyond memory is optional
    _otel_trace = None

MAX_ATTRIBUTE_CHARS = 4096
# Spans kept for finished_spans(): enough for any test, and a long-running host does not grow
# without end (nor make every garbage collection walk all the spans it ever recorded).
MAX_FINISHED_SPANS = 1_000

_finished: deque[Span] = deque(maxlen=MAX_FINISHED_SPANS)
_flat_row = itemgetter("id", "score", "file", "name")
_now = time.monotonic


class Span:
    """One recorded span, and the context start_span returns: entering yields the span, leaving
    records it as finished on every path."""

    __slots__ = ("name", "kind", "tracer_name", "attributes", "errors", "started", "ended", "otel_span",
                 "_otel_scope", "_documents")

    def __init__(self, name: str, kind: str, tracer_name: str, attributes: dict[str, Any] | None = None):
        self.name = name
        self.kind = kind
        self.tracer_name = tracer_name
        self.attributes: dict[str, Any] = {} if attributes is None else attributes
        self.errors: list[BaseException] = []
        self.started = _now()
        self.ended: float | None = None
        self.otel_span: Any = None
        self._otel_scope: Any = None
        self._documents: list[tuple[Any, Any, Any, Any]] = []  # (id, score, file, name) of each hit attached

    @property
    def documents(self) -> list[dict[str, Any]]:
        """The attached hits, each as its id, score, file and name."""
        return [{"id": id_, "score": score, "file": file, "name": name} for id_, score, file, name in self._documents]

    def __enter__(self) -> Span:
        if _otel_trace is not None:
            tracer = _otel_trace.get_tracer(self.tracer_name)
            scope = tracer.start_as_current_span(self.name, attributes={"openinference.span.kind": self.kind,
                                                                        **self.attributes})
            self.otel_span = scope.__enter__()
            self._otel_scope = scope
        return self

    def __exit__(self, exc_type, exc, traceback) -> bool:
        self.ended = _now()
        _finished.append(self)
        if self._otel_scope is not None:
            return bool(self._otel_scope.__exit__(exc_type, exc, traceback))
        return False

    def __repr__(self) -> str:
        return f"Span(name={self.name!r}, kind={self.kind!r}, attributes={self.attributes!r})"


def finished_spans() -> list[Span]:
    return list(_finished)


def clear_spans() -> None:
    _finished.clear()


def start_span(name: str, kind: str = "INTERNAL", attributes: dict[str, Any] | None = None,
               tracer_name: str = "quillomar") -> Span:
    return Span(name, kind, tracer_name, dict(attributes) if attributes else {})


_span_encoder = json.JSONEncoder(default=str, ensure_ascii=False)
# One encoder for every call. It keeps no record of the containers it is inside (that record is
# what makes a fresh encoder per call necessary), so a value that contains itself recurses until
# Python stops it, and is then handed to the checking encoder, which reports the cycle.
_encode_once = (c_make_encoder(None, str, encode_basestring, None, ": ", ", ", False, False, True)
                if c_make_encoder is not None else None)


def serialize_for_span(value: Any) -> str:
    """JSON text of `value` (str() of what JSON cannot show), cut to MAX_ATTRIBUTE_CHARS."""
    if _encode_once is None:
        text = _span_encoder.encode(value)
    else:
        try:
            text = "".join(_encode_once(value, 0))
        except RecursionError:
            text = _span_encoder.encode(value)
    return text if len(text) <= MAX_ATTRIBUTE_CHARS else text[:MAX_ATTRIBUTE_CHARS] + "..."


def set_span_attributes(span: Span, attributes: dict[str, Any]) -> None:
    span.attributes.update(attributes)
    if span.otel_span is not None:
        span.otel_span.set_attributes(attributes)


def attach_retrieval_documents(span: Span, hits: list[dict[str, Any]]) -> None:
    if not hits:
        return
    # A search hit carries its payload's keys beside "id" and "score", and is read in one step per
    # hit; a raw point nests them under "payload".
    try:
        rows = list(map(_flat_row, hits))
    except (KeyError, TypeError):
        rows = [(hit.get("id"), hit.get("score"), (fields := hit.get("payload") or hit).get("file"),
                 fields.get("name")) for hit in hits]
    span._documents += rows


def record_span_error(span: Span, error: BaseException) -> None:
    span.errors.append(error)
    if span.otel_span is not None:
        span.otel_span.record_exception(error)
