"""The HTTP requests python-arango sends, for tests that count the graph store's round trips."""
from __future__ import annotations

from arango.http import DefaultHTTPClient


def record_requests(monkeypatch) -> list[tuple[str, str]]:
    """From now on, (method, API path) of every request the driver sends, in order; the path is
    the part after "/_api/" without its query string, as "cursor" or "document/files/k"."""
    sent: list[tuple[str, str]] = []
    real = DefaultHTTPClient.send_request

    def recording(self, session, method, url, *args, **kwargs):
        sent.append((method.upper(), url.split("/_api/", 1)[-1].split("?", 1)[0]))
        return real(self, session, method, url, *args, **kwargs)

    monkeypatch.setattr(DefaultHTTPClient, "send_request", recording)
    return sent
