"""The REST endpoints: each request's path, query and body turned into one engine operation.

Bodies are read with qdrant-client's own request models, the ones its HTTP transport writes, so a
field the client sends is a field understood here. What the client lets through but a server
refuses (a point id that is neither an unsigned integer nor a UUID) is refused here too."""
from __future__ import annotations

import re
import uuid
from dataclasses import dataclass
from typing import Any, Callable

import pydantic
import pydantic_core
from qdrant_client import models
from qdrant_client.local.qdrant_local import QdrantLocal

from .collection import FastCollection
from .engine import Engine
from .errors import ApiError, format_error
from .writes import holds_non_finite, prepare_upsert


@dataclass
class Request:
    params: dict[str, str]  # path parameters
    query: dict[str, str]
    body: bytes


Handler = Callable[[Engine, Request], Any]


class RawJson:
    """A result already written as JSON, in parts: the answer carries it as it is, joined once
    with the answer's own (a page of vectors is megabytes, and each copy of it costs)."""

    def __init__(self, parts: list[bytes]):
        self.parts = parts


_adapters: dict[Any, pydantic.TypeAdapter] = {}


# What only a body that holds a non-finite number can contain: the words the lenient parser takes
# for them, or a number long or large enough to overflow (under 200 digits with a two-digit
# exponent stays below 1e299).
_NON_FINITE_HINT = re.compile(rb"Infinity|NaN|[eE][+]?0*[1-9][0-9]{2}|[0-9]{200}")


def refuse_non_finite(body: bytes) -> None:
    """JSON has no infinities nor NaN, and a server's parser refuses a number that overflows to
    one; the models' parser would take them, store them and answer scores that are no numbers."""
    if not _NON_FINITE_HINT.search(body):
        return
    try:
        document = pydantic_core.from_json(body, allow_inf_nan=False)
    except ValueError as error:
        raise format_error(str(error)) from None
    if holds_non_finite(document):
        raise format_error("number out of range: JSON numbers must be finite")


def parse(kind: Any, body: bytes) -> Any:
    adapter = _adapters.get(kind)
    if adapter is None:
        adapter = _adapters[kind] = pydantic.TypeAdapter(kind)
    refuse_non_finite(body)
    try:
        return adapter.validate_json(body or b"{}")
    except pydantic.ValidationError as error:
        first = error.errors(include_url=False)[0]
        where = ".".join(str(part) for part in first.get("loc", ()))
        raise format_error(f"{first['msg']}" + (f" at {where}" if where else "")) from None


def point_id(value: Any) -> models.ExtendedPointId:
    """A server takes an unsigned integer or a UUID as a point id, and nothing else."""
    if isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 2 ** 64:
        return value
    if isinstance(value, uuid.UUID):
        return str(value)
    if isinstance(value, str):
        try:
            uuid.UUID(value)
            return value
        except ValueError:
            pass
    raise format_error(f"value {value} is not a valid point ID, "
                       "valid values are either an unsigned integer or a UUID")


def point_ids(values) -> list[models.ExtendedPointId]:
    return [point_id(value) for value in values]


def selector(points, filter_) -> models.PointIdsList | models.FilterSelector:
    """The points a payload operation names, by ids or by a filter (exactly one)."""
    if (points is None) == (filter_ is None):
        raise ApiError(400, "Bad request: Either list of point ids or filter must be provided")
    if points is not None:
        return models.PointIdsList(points=point_ids(points))
    return models.FilterSelector(filter=filter_)


def flag(query: dict[str, str], name: str, default: bool) -> bool:
    value = query.get(name)
    return default if value is None else value.lower() == "true"


# Collections ------------------------------------------------------------------------------------
def list_collections(engine: Engine, request: Request):
    return engine.run(lambda local: local.get_collections())


def get_collection(engine: Engine, request: Request):
    return engine.collection_info(request.params["collection"])


def collection_exists(engine: Engine, request: Request):
    exists = engine.run(lambda local: local.collection_exists(request.params["collection"]))
    return models.CollectionExistence(exists=exists)


def create_collection(engine: Engine, request: Request):
    return engine.create_collection(request.params["collection"], parse(models.CreateCollection, request.body))


def update_collection(engine: Engine, request: Request):
    name = request.params["collection"]
    body = parse(models.UpdateCollection, request.body)

    def update(local: QdrantLocal):
        engine.require(local, name)
        return local.update_collection(name, sparse_vectors_config=body.sparse_vectors, vectors_config=body.vectors,
                                       metadata=body.metadata)

    return engine.run(update)


def delete_collection(engine: Engine, request: Request):
    return engine.delete_collection(request.params["collection"])


def create_index(engine: Engine, request: Request):
    body = parse(models.CreateFieldIndex, request.body)
    return engine.create_payload_index(request.params["collection"], body.field_name, body.field_schema)


def delete_index(engine: Engine, request: Request):
    return engine.delete_payload_index(request.params["collection"], request.params["field"])


# Points -----------------------------------------------------------------------------------------
def upsert(engine: Engine, request: Request):
    name = request.params["collection"]
    prepared = prepare_upsert(request.body)
    if prepared is not None:
        def by_columns(local: QdrantLocal):
            collection = local.collections.get(name)
            if isinstance(collection, FastCollection) and collection.upsert_rows(prepared):
                return local._default_update_result()
            return None

        done = engine.run(by_columns)
        if done is not None:
            return done
    # Any other shape, and what does not fit the collection: the models' parse and the engine's
    # upsert, which answer as they always have.
    body = parse(models.PointInsertOperations, request.body)
    if isinstance(body, models.PointsList):
        for point in body.points:
            point_id(point.id)
        points = body.points
    else:
        point_ids(body.batch.ids)
        points = body.batch
    return engine.run(lambda local: local.upsert(name, points, update_filter=body.update_filter,
                                                 update_mode=body.update_mode))


def retrieve(engine: Engine, request: Request):
    body = parse(models.PointRequest, request.body)
    ids = point_ids(body.ids)
    name = request.params["collection"]
    return engine.run(lambda local: local.retrieve(
        name, ids, with_payload=True if body.with_payload is None else body.with_payload,
        with_vectors=body.with_vector or False))


def get_point(engine: Engine, request: Request):
    text = request.params["id"]
    # Only ASCII digits spell an integer id: int() would also read other scripts' digits.
    try:
        wanted = point_id(int(text) if text.isascii() and text.isdigit() else text)
    except ApiError:
        raise ApiError(400, f"Bad request: point id {text!r} in the path is neither an unsigned 64-bit integer "
                            "in ASCII digits nor a UUID") from None
    name = request.params["collection"]
    found = engine.run(lambda local: local.retrieve(name, [wanted], with_payload=True, with_vectors=True))
    if not found:
        raise ApiError(404, f"Not found: No point with id {text} found")
    return found[0]


def delete_points(engine: Engine, request: Request):
    body = parse(models.PointsSelector, request.body)
    if isinstance(body, models.PointIdsList):
        point_ids(body.points)
    name = request.params["collection"]
    return engine.run(lambda local: local.delete(name, body))


def set_payload(engine: Engine, request: Request):
    body = parse(models.SetPayload, request.body)
    points = selector(body.points, body.filter)
    name = request.params["collection"]
    return engine.run(lambda local: local.set_payload(name, body.payload, points, key=body.key))


def overwrite_payload(engine: Engine, request: Request):
    body = parse(models.SetPayload, request.body)
    points = selector(body.points, body.filter)
    name = request.params["collection"]
    return engine.run(lambda local: local.overwrite_payload(name, body.payload, points))


def delete_payload(engine: Engine, request: Request):
    body = parse(models.DeletePayload, request.body)
    points = selector(body.points, body.filter)
    name = request.params["collection"]
    return engine.run(lambda local: local.delete_payload(name, body.keys, points))


def clear_payload(engine: Engine, request: Request):
    body = parse(models.PointsSelector, request.body)
    if isinstance(body, models.PointIdsList):
        point_ids(body.points)
    name = request.params["collection"]
    return engine.run(lambda local: local.clear_payload(name, body))


def scroll(engine: Engine, request: Request):
    body = parse(models.ScrollRequest, request.body)
    offset = None if body.offset is None else point_id(body.offset)
    name = request.params["collection"]
    limit = 10 if body.limit is None else body.limit
    with_payload = True if body.with_payload is None else body.with_payload
    with_vectors = body.with_vector or False

    def page(local: QdrantLocal):
        # A page by id is written straight from the arrays; the engine's models make the rest.
        if body.order_by is None and limit >= 1:
            collection = local._get_collection(name)
            if isinstance(collection, FastCollection):
                parts = collection.scroll_json(body.filter, limit, offset, with_payload, with_vectors)
                if parts is not None:
                    return RawJson(parts)
        records, next_offset = local.scroll(name, scroll_filter=body.filter, limit=limit, order_by=body.order_by,
                                            offset=offset, with_payload=with_payload, with_vectors=with_vectors)
        return models.ScrollResult(points=records, next_page_offset=next_offset)

    return engine.run(page)


def count(engine: Engine, request: Request):
    body = parse(models.CountRequest, request.body)
    name = request.params["collection"]
    return engine.run(lambda local: local.count(name, count_filter=body.filter,
                                                exact=True if body.exact is None else body.exact))


def _query(local: QdrantLocal, name: str, body: models.QueryRequest):
    # A server returns neither payloads nor vectors unless asked.
    return local.query_points(
        name, query=body.query, using=body.using, prefetch=body.prefetch, query_filter=body.filter,
        search_params=body.params, limit=10 if body.limit is None else body.limit, offset=body.offset,
        with_payload=body.with_payload or False, with_vectors=body.with_vector or False,
        score_threshold=body.score_threshold, lookup_from=body.lookup_from)


def query(engine: Engine, request: Request):
    body = parse(models.QueryRequest, request.body)
    name = request.params["collection"]

    def run(local: QdrantLocal):
        engine.require(local, name)
        return _query(local, name, body)

    return engine.run(run)


def query_batch(engine: Engine, request: Request):
    body = parse(models.QueryRequestBatch, request.body)
    name = request.params["collection"]

    def run(local: QdrantLocal):
        engine.require(local, name)
        return [_query(local, name, search) for search in body.searches]

    return engine.run(run)


COLLECTION = ("collections", "{collection}")

ROUTES: list[tuple[str, tuple[str, ...], Handler]] = [
    ("GET", ("collections",), list_collections),
    ("GET", COLLECTION, get_collection),
    ("PUT", COLLECTION, create_collection),
    ("PATCH", COLLECTION, update_collection),
    ("DELETE", COLLECTION, delete_collection),
    ("GET", (*COLLECTION, "exists"), collection_exists),
    ("PUT", (*COLLECTION, "index"), create_index),
    ("DELETE", (*COLLECTION, "index", "{field}"), delete_index),
    ("PUT", (*COLLECTION, "points"), upsert),
    ("POST", (*COLLECTION, "points"), retrieve),
    ("GET", (*COLLECTION, "points", "{id}"), get_point),
    ("POST", (*COLLECTION, "points", "delete"), delete_points),
    ("POST", (*COLLECTION, "points", "payload"), set_payload),
    ("PUT", (*COLLECTION, "points", "payload"), overwrite_payload),
    ("POST", (*COLLECTION, "points", "payload", "delete"), delete_payload),
    ("POST", (*COLLECTION, "points", "payload", "clear"), clear_payload),
    ("POST", (*COLLECTION, "points", "scroll"), scroll),
    ("POST", (*COLLECTION, "points", "count"), count),
    ("POST", (*COLLECTION, "points", "query"), query),
    ("POST", (*COLLECTION, "points", "query", "batch"), query_batch),
]


def match(method: str, segments: list[str]) -> tuple[Handler, dict[str, str]]:
    """The handler for a request and its path parameters; 404 for an unknown path, 405 for a
    known path asked with another method."""
    path_known = False
    for route_method, pattern, handler in ROUTES:
        if len(pattern) != len(segments):
            continue
        params = {}
        for expected, actual in zip(pattern, segments):
            if expected.startswith("{"):
                params[expected[1:-1]] = actual
            elif expected != actual:
                break
        else:
            if route_method == method:
                return handler, params
            path_known = True
    if path_known:
        raise ApiError(405, f"Method {method} is not allowed here")
    raise ApiError(404, f"Not found: /{'/'.join(segments)}")
