"""What a C++ coroutine returns to an `await` lives no longer than the awaiter keeps it."""
from __future__ import annotations

import gc
import weakref

import _quillomar_coro_probe as probe


async def test_result_is_released_once_the_awaiter_drops_it():
    class Result:
        pass

    async def produce():
        return Result()

    result = await probe.await_value(produce())
    ref = weakref.ref(result)
    del result
    gc.collect()
    assert ref() is None


async def test_plain_and_other_results_alternate_correctly():
    async def produce(value):
        return value

    values = [1, [2], True, 3.5, None, {"k": 300}, 2**70]
    assert [await probe.await_value(produce(v)) for v in values] == values
