// C++20 coroutines that Python sees as coroutines.
//
// A function returning qm::Coro is a coroutine. Returned to Python (through pybind11) it becomes
// an object with send/throw/close/__await__, registered as a collections.abc.Coroutine, so
// `await`, asyncio.create_task, gather and wait_for take it like an `async def` coroutine.
//
// Inside, `co_await <python awaitable>` behaves as `yield from awaitable.__await__()`: what the
// inner iterator yields goes out to the event loop unchanged, throw() (cancellation) goes into it,
// and its result or exception comes back at the co_await as a py::object or a thrown
// py::error_already_set. Awaiting another qm::Coro works the same way.
//
// Rules for writers of coroutines:
//  - Parameters are stored in the frame: take them by value, never by reference.
//  - Finish with `co_return value;` (use `co_return py::none();` for no result).
//  - C++ forbids co_await inside a catch block: capture std::current_exception(), leave the
//    block, await the clean-up, then rethrow. Catch-all blocks call
//    qm::rethrow_if_cancel_or_exit first (errors.hpp).
//  - A bound method's `self` is kept alive by the coroutine object, so `this` stays valid.
//
// The cycle collector sees what a suspended frame awaits, not the objects in its locals. A task
// abandoned while pending (its loop closed without cancelling it) therefore keeps those alive;
// asyncio.run cancels leftover tasks, so only hand-run loops can meet this.
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

namespace qm {
namespace py = pybind11;

class Coro;

namespace coro_detail {

struct Promise;

// What a suspended frame waits on: the iterator of a Python awaitable and, once that iterator
// has finished, its result or its error.
struct Pending {
    py::object iter;
    py::object result;
    std::exception_ptr error;
};

class Awaiter {
public:
    Awaiter(Promise& promise, py::handle awaitable);
    // A C++ coroutine awaited from C++ runs at once, without a Python object of its own; only one
    // that suspends gets one, and is then driven like any other awaitable.
    Awaiter(Promise& promise, Coro&& coroutine);
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) noexcept {}
    py::object await_resume();

protected:
    bool finished_with(py::handle exception_type) const;
    void discard();  // forgets the outcome; for awaiters that turn an exception into a value

private:
    Promise& promise_;
    Pending pending_;
    bool settled_ = false;         // the awaited coroutine already finished
    py::object first_yielded_;     // what it yielded when it first suspended, not yet passed on
};

// co_await qm::anext(iterator): the next item of an async iterator, or nullopt at its end.
struct NextItem {
    py::object iterator;
};

class NextItemAwaiter : public Awaiter {
public:
    NextItemAwaiter(Promise& promise, const NextItem& request);
    std::optional<py::object> await_resume();
};

struct Promise {
    explicit Promise(std::source_location where = std::source_location::current())
        : function(where.function_name()) {}

    // Frames come from a small per-size cache: most coroutines live for one await.
    static void* operator new(std::size_t size);
    static void operator delete(void* frame, std::size_t size) noexcept;

    Coro get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    template <class T> void return_value(T&& value) {
        using Value = std::remove_cvref_t<T>;
        if constexpr (std::is_base_of_v<py::handle, Value>) {
            result = py::reinterpret_borrow<py::object>(value);
        } else if constexpr (std::is_array_v<std::remove_reference_t<T>>) {
            result = py::str(value);  // a string literal
        } else {
            result = py::cast(std::forward<T>(value));
        }
    }

    Awaiter await_transform(py::handle awaitable) { return Awaiter(*this, awaitable); }
    Awaiter await_transform(Coro&& coroutine);
    NextItemAwaiter await_transform(const NextItem& request) { return NextItemAwaiter(*this, request); }

    py::object result;
    std::exception_ptr error;
    Pending* awaiting = nullptr;   // set while the frame is suspended on an awaitable
    py::object yielded;            // what that awaitable last sent out to the event loop
    const char* function;          // the C++ signature, for __name__ and warnings
};

}  // namespace coro_detail

class [[nodiscard]] Coro {
public:
    using promise_type = coro_detail::Promise;
    using handle_type = std::coroutine_handle<promise_type>;

    Coro() = default;
    explicit Coro(handle_type frame) : frame_(frame) {}
    Coro(Coro&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    Coro& operator=(Coro&& other) noexcept {
        if (this != &other) {
            reset();
            frame_ = std::exchange(other.frame_, {});
        }
        return *this;
    }
    Coro(const Coro&) = delete;
    Coro& operator=(const Coro&) = delete;
    ~Coro() { reset(); }

    // Hands the frame to a new Python coroutine object, which keeps `owner` alive as long as it
    // lives (pybind11 passes a bound method's self).
    py::object to_python(py::handle owner = py::handle()) &&;

private:
    friend class coro_detail::Awaiter;
    void reset() {
        if (frame_) std::exchange(frame_, {}).destroy();
    }
    handle_type frame_;
};

inline coro_detail::NextItem anext(py::object async_iterator) { return {std::move(async_iterator)}; }

// True for what `await` takes: an object with __await__, or a generator-based coroutine.
bool is_awaitable(py::handle value);

// The async iterator of an async iterable: type(obj).__aiter__(obj).
py::object aiter(py::handle async_iterable);

// Awaits iterator.aclose() when the iterator has one; for leaving an `async for` early.
Coro aclose(py::object async_iterator);

// `async with manager as value:` written out: `value = co_await context.enter();`, the body with
// any exception caught into `failure`, then `co_await context.exit(failure);`, which passes the
// exception triple (type, value, traceback) to __aexit__ and rethrows `failure` unless __aexit__
// suppressed it.
class AsyncContext {
public:
    explicit AsyncContext(py::handle manager);
    py::object enter();
    Coro exit(std::exception_ptr failure);

private:
    py::object manager_;
    py::object aexit_;
};

// `async with manager as value: return await body(value)`, with the exception and cancellation
// handling of Python's statement.
Coro async_with(py::object manager, std::function<Coro(py::object)> body);

// The Python type of coroutine objects created by this extension module.
PyTypeObject* coroutine_type();

}  // namespace qm

namespace pybind11::detail {

template <> struct type_caster<qm::Coro> {
public:
    PYBIND11_TYPE_CASTER(qm::Coro, const_name("collections.abc.Coroutine"));
    bool load(handle, bool) { return false; }
    static handle cast(qm::Coro&& coroutine, return_value_policy, handle parent) {
        return std::move(coroutine).to_python(parent).release();
    }
};

}  // namespace pybind11::detail
