"""qdrant-standin --port N [--bind ADDR] [--data-dir DIR]

Serves Qdrant's REST API on loopback over qdrant-client's in-process engine: on the folder
DIR, which this process holds alone (without it, in memory). With QDRANT__SERVICE__API_KEY set in
its environment, every request but the root and health probes must carry that key in its
`api-key` header (or as `Authorization: Bearer KEY`).
"""
from __future__ import annotations

import argparse
import ctypes
import hmac
import importlib.metadata
import json
import logging
import os
import signal
import sys
import time
import traceback
import warnings
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any
from urllib.parse import parse_qsl, unquote, urlsplit

import numpy
import pydantic_core

from .engine import Engine
from .errors import ApiError
from .routes import RawJson, Request, match

logger = logging.getLogger("qdrant_standin")

API_KEY_VARIABLE = "QDRANT__SERVICE__API_KEY"
# Probes that answer without a key, as a server's do.
OPEN_PATHS = {"/", "/healthz", "/livez", "/readyz"}
MAX_BODY = 256 * 1024 * 1024
M_TRIM_THRESHOLD = -1  # glibc's mallopt parameters
M_MMAP_THRESHOLD = -3


def server_version() -> str:
    """The release the client checks for compatibility: the one this server speaks, which is the
    installed client's own (major and minor)."""
    major, minor, *_ = importlib.metadata.version("qdrant-client").split(".")
    return f"{major}.{minor}.0"


def plain(value: Any) -> Any:
    """What JSON cannot take from the engine's results: numpy scalars and arrays."""
    if isinstance(value, (numpy.generic, numpy.ndarray)):
        return value.tolist()
    raise TypeError(f"cannot encode {type(value).__name__}")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "qdrant-standin"
    # The head and the body of an answer go out in separate writes: without this the body would
    # wait for the client's delayed acknowledgement of the head.
    disable_nagle_algorithm = True
    server: "StandinServer"

    def do_GET(self) -> None:
        self.answer("GET")

    def do_PUT(self) -> None:
        self.answer("PUT")

    def do_POST(self) -> None:
        self.answer("POST")

    def do_PATCH(self) -> None:
        self.answer("PATCH")

    def do_DELETE(self) -> None:
        self.answer("DELETE")

    def answer(self, method: str) -> None:
        started = time.perf_counter()
        try:
            body = self.read_body()
            url = urlsplit(self.path)
            if url.path in OPEN_PATHS and method == "GET":
                return self.open_path(url.path)
            self.check_key()
            segments = [unquote(part) for part in url.path.strip("/").split("/")]
            handler, params = match(method, segments)
            result = handler(self.server.engine, Request(params, dict(parse_qsl(url.query)), body))
            if isinstance(result, RawJson):
                elapsed = pydantic_core.to_json(time.perf_counter() - started)
                return self.send_bytes(200, b"".join([b'{"result":', *result.parts, b',"status":"ok","time":',
                                                      elapsed, b"}"]), "application/json")
            self.send_json(200, {"result": result, "status": "ok", "time": time.perf_counter() - started})
        except ApiError as error:
            self.send_error_body(error.status, error.message, started)
        except Exception as error:  # a fault of this server: answered and logged, the connection kept
            logger.error("%s %s failed:\n%s", method, self.path, traceback.format_exc())
            self.send_error_body(500, f"Service internal error: {error}", started)

    def read_body(self) -> bytes:
        length = self.headers.get("Content-Length")
        if length is None:
            if self.headers.get("Transfer-Encoding"):
                self.close_connection = True
                raise ApiError(411, "Length Required")
            return b""
        try:
            size = int(length)
        except ValueError:
            self.close_connection = True
            raise ApiError(400, "Bad request: invalid Content-Length") from None
        if size < 0 or size > MAX_BODY:
            self.close_connection = True
            raise ApiError(413, "Payload too large")
        return self.rfile.read(size)

    def check_key(self) -> None:
        expected = self.server.api_key
        if not expected:
            return
        given = self.headers.get("api-key")
        if given is None:
            scheme, _, token = (self.headers.get("Authorization") or "").partition(" ")
            given = token if scheme.lower() == "bearer" else None
        if given is None:
            raise ApiError(401, "Unauthorized: Must provide an API key or an Authorization bearer token")
        if not hmac.compare_digest(given.encode(), expected.encode()):
            raise ApiError(401, "Unauthorized: Invalid API key or JWT")

    def open_path(self, path: str) -> None:
        if path == "/":
            return self.send_json(200, {"title": "qdrant - vector search engine", "version": server_version()})
        self.send_bytes(200, f"{path[1:]} check passed".encode(), "text/plain; charset=utf-8")

    def send_error_body(self, status: int, message: str, started: float) -> None:
        self.send_json(status, {"status": {"error": message}, "time": time.perf_counter() - started})

    def send_json(self, status: int, document: Any) -> None:
        self.send_bytes(status, pydantic_core.to_json(document, exclude_none=True, fallback=plain),
                        "application/json")

    def send_bytes(self, status: int, content: bytes, content_type: str) -> None:
        self.send_response(status, HTTPStatus(status).phrase)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(content)))
        self.end_headers()
        self.wfile.write(content)

    def log_message(self, format: str, *args: Any) -> None:
        pass  # one line per request would drown the log; faults are logged where they happen


class StandinServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, address: tuple[str, int], engine: Engine, api_key: str | None):
        super().__init__(address, Handler)
        self.engine = engine
        self.api_key = api_key


def map_large_blocks() -> None:
    """Blocks of 2 MiB and more (an upload's request bodies) each get their own mapping, returned
    whole when freed. Left to itself, glibc serves them from the heap once the first has been
    freed, and what they leave there is kept by the process long after the upload.

    Below that, a query's arrays of the collection's size (a score or a row number a point, up
    to a quarter of a million points) come from the heap, and the heap keeps up to 32 MiB free
    at its top: a fresh mapping, or a heap top handed back and taken again, is paid page by page
    on every query, several times the query's own work."""
    try:
        library = ctypes.CDLL(None)
        library.mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024)
        library.mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024)
    except (OSError, AttributeError):  # not glibc: its own allocator's ways
        pass


def stop(signum: int, frame: Any) -> None:
    raise KeyboardInterrupt  # leaves serve_forever; the engine closes after the request in flight


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="qdrant-standin", description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=6333)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--data-dir", type=Path)
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(message)s")
    # The engine warns its in-process users (payload indexes do nothing, a collection is large for
    # it); a server has no one to tell, and answers what a server answers.
    warnings.simplefilter("ignore")
    map_large_blocks()

    if args.data_dir is not None:
        args.data_dir.mkdir(parents=True, exist_ok=True)
    try:
        engine = Engine(args.data_dir)
    except RuntimeError as error:  # the folder is held by another process
        print(f"qdrant-standin: {error}", file=sys.stderr)
        return 1
    # Load first, then listen: an open port means the data is there.
    server = StandinServer((args.bind, args.port), engine, os.environ.get(API_KEY_VARIABLE) or None)
    signal.signal(signal.SIGTERM, stop)
    logger.info("listening on %s:%d (%s)", args.bind, server.server_address[1], args.data_dir or "in memory")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        engine.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
