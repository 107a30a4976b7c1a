"""Cost of the C++ coroutine bridge against Python's own coroutines, in one run.

    .venv/bin/python bench/bridge.py [iterations]

Prints nanoseconds per await and the ratio C++/Python for: awaiting a trivial coroutine, a
coroutine that awaits asyncio.sleep(0) (one trip through the event loop), and a coroutine that
awaits another, from the same extension module and from a second one (with and without a trip
through the event loop).
"""
from __future__ import annotations

import asyncio
import sys
import time

import _quillomar_coro_peer as peer
import harness
import _quillomar_coro_probe as probe


async def py_add(a, b):
    return a + b


async def py_sleep_zero():
    await asyncio.sleep(0)


async def py_await_value(awaitable):
    return await awaitable


async def time_trivial(make, n):
    start = time.perf_counter_ns()
    for i in range(n):
        await make(i, 1)
    return (time.perf_counter_ns() - start) / n


async def time_sleep(make, n):
    start = time.perf_counter_ns()
    for _ in range(n):
        await make()
    return (time.perf_counter_ns() - start) / n


async def time_nested(outer, inner, n):
    start = time.perf_counter_ns()
    for i in range(n):
        await outer(inner(i, 1))
    return (time.perf_counter_ns() - start) / n


async def time_nested_sleep(outer, inner, n):
    start = time.perf_counter_ns()
    for _ in range(n):
        await outer(inner())
    return (time.perf_counter_ns() - start) / n


def best_of(rounds, measure):
    return min(asyncio.run(measure()) for _ in range(rounds))


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rows = [
        ("trivial await", lambda: time_trivial(probe.add, n), lambda: time_trivial(py_add, n)),
        ("await asyncio.sleep(0)", lambda: time_sleep(probe.sleep_zero, n // 4),
         lambda: time_sleep(py_sleep_zero, n // 4)),
        ("await, same module", lambda: time_nested(probe.await_value, probe.add, n),
         lambda: time_nested(py_await_value, py_add, n)),
        ("await, across modules", lambda: time_nested(probe.await_value, peer.add, n),
         lambda: time_nested(py_await_value, py_add, n)),
        ("sleep(0), across modules", lambda: time_nested_sleep(probe.await_value, peer.sleep_zero, n // 4),
         lambda: time_nested_sleep(py_await_value, py_sleep_zero, n // 4)),
    ]
    print(f"{'case':<26}{'C++ ns':>10}{'Python ns':>12}{'ratio':>8}")
    for name, cxx, python in rows:
        cxx_ns = best_of(5, cxx)
        py_ns = best_of(5, python)
        ratio = harness.ratio_text(cxx_ns, py_ns, ">8.2f", names=("C++", "Python"))
        print(f"{name:<26}{cxx_ns:>10.0f}{py_ns:>12.0f}{ratio}")


if __name__ == "__main__":
    main()
