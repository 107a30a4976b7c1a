"""The C++ coroutine bridge, exercised through the test-only module _quillomar_coro_probe."""
from __future__ import annotations

import asyncio
import gc
import logging
import sys
import types
import warnings
import weakref

import pytest

import _quillomar_coro_probe as probe


class Boom(Exception):
    pass


class AwaitableObject:
    """An object whose __await__ is a plain generator, as hand-written awaitables have."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        return self.value


async def python_value(value):
    await asyncio.sleep(0)
    return value


async def python_raise(exc):
    await asyncio.sleep(0)
    raise exc


# --- asyncio accepts the objects ---------------------------------------------------------------

async def test_is_a_coroutine_for_asyncio():
    coro = probe.add(1, 2)
    assert asyncio.iscoroutine(coro)
    assert coro.__name__ == "add"
    assert await coro == 3

    assert await asyncio.create_task(probe.add(2, 3)) == 5
    assert await asyncio.gather(probe.add(1, 1), probe.nested(3), python_value("py")) == [2, 3, "py"]
    assert await asyncio.wait_for(probe.await_value(asyncio.sleep(0.01, "late")), timeout=5) == "late"


def test_asyncio_run_drives_it():
    assert asyncio.run(probe.nested(50)) == 50


async def test_wait_for_timeout_cancels_the_cpp_coroutine():
    events = []
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(probe.cleanup_then_rethrow(asyncio.sleep(10), events, asyncio.sleep(0)), 0.01)
    assert events == ["failed", "cleaned"]


# --- C++ awaits every kind of awaitable ----------------------------------------------------------

@pytest.mark.parametrize("make_awaitable", [
    pytest.param(lambda loop: python_value("v"), id="python-coroutine"),
    pytest.param(lambda loop: asyncio.sleep(0, "v"), id="asyncio-sleep"),
    pytest.param(lambda loop: loop.create_task(python_value("v")), id="task"),
    pytest.param(lambda loop: loop.run_in_executor(None, lambda: "v"), id="executor"),
    pytest.param(lambda loop: AwaitableObject("v"), id="dunder-await"),
    pytest.param(lambda loop: probe.await_value(python_value("v")), id="cpp-coroutine"),
])
async def test_awaits_any_awaitable(make_awaitable):
    loop = asyncio.get_running_loop()
    assert await probe.await_value(make_awaitable(loop)) == "v"


async def test_awaits_a_future_resolved_later():
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    loop.call_later(0.01, future.set_result, 42)
    assert await probe.await_value(future) == 42


async def test_awaits_in_sequence_and_nested():
    assert await probe.await_all([python_value(1), asyncio.sleep(0, 2), probe.add(1, 2)]) == [1, 2, 3]
    assert await probe.nested(200) == 200


@pytest.mark.parametrize("outcome, result", [
    ("return", 7), ("suspend", 7),
    # Errors reach the awaiting C++ frame as Python errors, whether or not the inner one suspended.
    ("runtime", "RuntimeError"), ("stop", "RuntimeError"),
])
async def test_cpp_awaiting_cpp(outcome, result):
    assert await probe.await_inner(outcome) == result


async def test_non_awaitable_is_a_type_error():
    with pytest.raises(TypeError, match="can't be awaited"):
        await probe.await_value(42)


def test_yields_the_inner_future_unchanged_and_returns_through_stop_iteration():
    loop = asyncio.new_event_loop()
    try:
        future = loop.create_future()
        coro = probe.await_value(future)
        assert coro.send(None) is future
        assert coro.cr_await is not None
        future.set_result((1, 2))
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value == (1, 2)  # a tuple result is not unpacked into arguments
    finally:
        loop.close()


@pytest.mark.parametrize("result", [None, (1, 2), (), StopIteration("inner"), [1]], ids=repr)
async def test_results_pass_through_unchanged(result):
    assert await probe.await_value(python_value(result)) is result


# --- exceptions both ways ---------------------------------------------------------------------------

async def test_python_exception_comes_out_unchanged():
    cause = KeyError("cause")
    error = Boom("boom")
    error.__cause__ = cause
    with pytest.raises(Boom) as raised:
        await probe.await_value(python_raise(error))
    assert raised.value is error
    assert raised.value.__cause__ is cause
    frames = [entry.name for entry in raised.traceback]
    assert "python_raise" in frames


@pytest.mark.parametrize("kind, exc_type, message", [
    ("runtime", RuntimeError, "runtime failure"),
    ("value", ValueError, "bad value"),
    ("key", KeyError, "missing key"),
    ("python", ValueError, "raised through the C API"),
])
async def test_cpp_exceptions_become_python_exceptions(kind, exc_type, message):
    with pytest.raises(exc_type, match=message):
        await probe.raise_cpp(kind)


async def test_stop_iteration_escaping_becomes_runtime_error():
    with pytest.raises(RuntimeError, match="raised StopIteration") as raised:
        await probe.await_value(python_raise(StopIteration("x")))
    assert isinstance(raised.value.__cause__, StopIteration)


# --- cancellation ---------------------------------------------------------------------------------

async def test_cancel_reaches_cpp_which_may_catch_it():
    task = asyncio.create_task(probe.catch_cancel(asyncio.sleep(10)))
    await asyncio.sleep(0)
    task.cancel()
    assert await task == "cancelled"


async def test_cancel_propagates_after_async_cleanup():
    events = []
    cleanup_done = asyncio.Event()

    async def cleanup():
        await asyncio.sleep(0)
        cleanup_done.set()

    task = asyncio.create_task(probe.cleanup_then_rethrow(asyncio.sleep(10), events, cleanup()))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert events == ["failed", "cleaned"] and cleanup_done.is_set()


async def test_cancel_is_forwarded_into_the_inner_awaitable():
    inner_saw = []

    async def inner():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            inner_saw.append("cancelled")
            raise

    task = asyncio.create_task(probe.await_value(probe.await_value(inner())))
    await asyncio.sleep(0)
    task.cancel("stop")
    with pytest.raises(asyncio.CancelledError):
        await task
    assert inner_saw == ["cancelled"]


async def test_cancelled_before_it_starts():
    task = asyncio.create_task(probe.await_value(asyncio.get_running_loop().create_future()))
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_catch_all_lets_cancellation_through():
    assert await probe.catch_all(python_raise(ValueError("x"))) == "swallowed"
    task = asyncio.create_task(probe.catch_all(asyncio.sleep(10)))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("exc, expected", [
    (asyncio.CancelledError(), True),
    (KeyboardInterrupt(), True),
    (SystemExit(1), True),
    (GeneratorExit(), True),
    (ValueError(), False),
    (Exception(), False),
    (TimeoutError(), False),
])
def test_is_cancel_or_exit(exc, expected):
    assert probe.is_cancel_or_exit(exc) is expected


# --- async with / async for -------------------------------------------------------------------------

class Manager:
    def __init__(self, suppress=False):
        self.events = []
        self.suppress = suppress

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.events.append("enter")
        return "resource"

    async def __aexit__(self, exc_type, exc, tb):
        await asyncio.sleep(0)
        self.events.append(("exit", exc_type, type(tb).__name__ if tb else None))
        return self.suppress


@pytest.fixture(params=["helper", "by_hand"])
def with_context(request):
    return probe.with_context if request.param == "helper" else probe.with_context_by_hand


async def test_async_with_success(with_context):
    manager = Manager()
    assert await with_context(manager, lambda value: python_value(value + "!")) == "resource!"
    assert manager.events == ["enter", ("exit", None, None)]


async def test_async_with_error_passes_the_triple(with_context):
    manager = Manager()
    with pytest.raises(Boom):
        await with_context(manager, lambda value: python_raise(Boom()))
    assert manager.events == ["enter", ("exit", Boom, "traceback")]


async def test_async_with_suppression(with_context):
    manager = Manager(suppress=True)
    assert await with_context(manager, lambda value: python_raise(Boom())) is None


async def test_async_with_cancellation_reaches_aexit(with_context):
    manager = Manager()
    task = asyncio.create_task(with_context(manager, lambda value: asyncio.sleep(10)))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert manager.events[-1][:2] == ("exit", asyncio.CancelledError)


async def test_cpp_class_is_an_async_context_manager():
    events = []
    with pytest.raises(Boom):
        async with probe.Resource(events) as resource:
            assert isinstance(resource, probe.Resource)
            raise Boom()
    async with probe.Resource(events):
        pass
    assert events == ["enter", "exit:Boom", "enter", "exit"]


async def test_async_for_collects_and_closes_early():
    closed = []

    async def numbers(n):
        try:
            for i in range(n):
                await asyncio.sleep(0)
                yield i
        finally:
            closed.append(n)

    assert await probe.collect(numbers(3), 10) == [0, 1, 2]
    assert await probe.collect(numbers(100), 2) == [0, 1]
    assert closed == [3, 100]


# --- lifecycle: never awaited, closed, collected ------------------------------------------------------

def test_never_awaited_warns_like_python():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe.add(1, 2)
        gc.collect()
    assert any("coroutine 'add' was never awaited" in str(w.message) for w in caught)


def test_close_before_start_and_reuse():
    coro = probe.add(1, 2)
    coro.close()
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        del coro
        gc.collect()


def test_protocol_errors():
    coro = probe.add(1, 2)
    with pytest.raises(TypeError, match="non-None"):
        coro.send(1)
    with pytest.raises(StopIteration):
        coro.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)
    with pytest.raises(Boom):  # throw into a finished coroutine raises the exception itself
        coro.throw(Boom())


def test_throw_old_three_argument_form():
    loop = asyncio.new_event_loop()
    try:
        coro = probe.catch_cancel(loop.create_future())
        coro.send(None)
        with pytest.raises(StopIteration) as stop:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                coro.throw(asyncio.CancelledError, None, None)
        assert stop.value.value == "cancelled"
    finally:
        loop.close()


def test_close_mid_await_closes_the_inner_awaitable():
    closed = []

    @types.coroutine
    def inner():
        try:
            yield "step"
        finally:
            closed.append(True)

    coro = probe.await_value(inner())
    assert coro.send(None) == "step"
    coro.close()
    assert closed == [True]
    coro.close()  # idempotent


def test_collected_mid_await_releases_the_frame():
    loop = asyncio.new_event_loop()
    try:
        class Held:
            pass

        held = Held()
        ref = weakref.ref(held)
        future = loop.create_future()
        coro = probe.await_all([future, held])  # the frame owns `held` through its argument
        coro.send(None)
        del held, coro
        gc.collect()
        assert ref() is None
    finally:
        loop.close()


def test_task_left_pending_at_the_end_of_asyncio_run_releases_its_frame():
    class Held:
        pass

    held = Held()
    ref = weakref.ref(held)

    async def main():
        asyncio.create_task(probe.await_all([asyncio.get_running_loop().create_future(), held]))
        await asyncio.sleep(0)

    asyncio.run(main())
    del held
    gc.collect()
    assert ref() is None


# --- no growth under load ---------------------------------------------------------------------------

def resident_kb() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4


async def churn(short: int, cancelled: int):
    for start in range(0, short, 1000):
        await asyncio.gather(*(probe.nested(1) for _ in range(1000)))
        for i in range(start, start + 1000):
            await probe.add(i, 1)
    tasks = [asyncio.create_task(probe.catch_all(asyncio.sleep(10))) for _ in range(cancelled)]
    await asyncio.sleep(0)
    for task in tasks:
        task.cancel()
    results = await asyncio.gather(*tasks, return_exceptions=True)
    assert all(isinstance(r, asyncio.CancelledError) for r in results)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_stress_no_memory_growth():
    asyncio.run(churn(100_000, 10_000))  # warm up allocator pools at the measured peak
    gc.collect()
    before = resident_kb()
    asyncio.run(churn(100_000, 10_000))
    gc.collect()
    grown = resident_kb() - before
    assert grown < 8 * 1024, f"resident memory grew by {grown} kB"


# --- logging facade ---------------------------------------------------------------------------------

def test_logger_passes_format_and_args(caplog):
    caplog.set_level(logging.INFO, logger="quillomar.test")
    probe.log_formatted("quillomar.test", "value %s and %d", "text", 7)
    record = caplog.records[-1]
    assert record.name == "quillomar.test" and record.levelno == logging.INFO
    assert record.msg == "value %s and %d" and record.args == ("text", 7)
    assert record.getMessage() == "value text and 7"

    caplog.clear()
    caplog.set_level(logging.WARNING, logger="quillomar.test")
    probe.log_formatted("quillomar.test", "%s", object(), None)
    assert caplog.records == []
