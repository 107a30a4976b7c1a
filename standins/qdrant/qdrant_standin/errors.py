"""The answers Qdrant gives to a request it refuses: a status code and `{"status": {"error": ...}}`."""
from __future__ import annotations

import re


class ApiError(Exception):
    """A refusal with Qdrant's status code and message."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.message = message


def bad_input(detail: str) -> ApiError:
    return ApiError(400, f"Wrong input: {detail}")


def format_error(detail: str) -> ApiError:
    return ApiError(400, f"Format error in JSON body: {detail}")


def collection_not_found(name: str) -> ApiError:
    return ApiError(404, f"Not found: Collection `{name}` doesn't exist!")


_NOT_FOUND = re.compile(r"^Collection (.+) not found$")
_EXISTS = re.compile(r"^Collection (.+) already exists")


def from_engine(error: Exception) -> ApiError:
    """The server's answer to what the in-process engine raised.

    The engine reports an unknown or duplicate collection and every refused argument as a
    ValueError (or an assertion); a server answers them as 404, 409 and 400."""
    text = str(error)
    if (found := _NOT_FOUND.match(text)) is not None:
        return collection_not_found(found[1])
    if (found := _EXISTS.match(text)) is not None:
        return ApiError(409, f"Wrong input: Collection `{found[1]}` already exists!")
    if isinstance(error, NotImplementedError):
        return ApiError(400, f"Bad request: {text or 'not supported by this server'}")
    return bad_input(text or type(error).__name__)
