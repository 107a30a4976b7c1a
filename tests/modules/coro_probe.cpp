// Coroutines that exercise each promise of the bridge, for the tests in tests/common.
#include "common/coro.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/py.hpp"
#include "common/text.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

qm::Coro add(int a, int b) { co_return a + b; }

qm::Coro await_value(py::object awaitable) { co_return co_await awaitable; }

qm::Coro sleep_zero() {
    co_await qm::module_attr("asyncio", "sleep")(0);
    co_return py::none();
}

qm::Coro await_all(std::vector<py::object> awaitables) {
    py::list results;
    for (auto& awaitable : awaitables) results.append(co_await awaitable);
    co_return results;
}

qm::Coro nested(int depth) {
    if (depth == 0) {
        co_await qm::module_attr("asyncio", "sleep")(0);
        co_return 0;
    }
    py::object below = co_await nested(depth - 1);
    co_return below.cast<int>() + 1;
}

qm::Coro inner(std::string outcome) {
    if (outcome == "suspend") co_await qm::module_attr("asyncio", "sleep")(0);
    if (outcome == "runtime") throw std::runtime_error("inner failure");
    if (outcome == "stop") throw py::stop_iteration("escaped");
    co_return 7;
}

// Awaits a C++ coroutine from C++; an error comes back as the name of its Python type.
qm::Coro await_inner(std::string outcome) {
    try {
        co_return co_await inner(outcome);
    } catch (py::error_already_set& error) {
        co_return py::str(error.type().attr("__name__"));
    }
}

// Catches cancellation at the await and reports it as a value.
qm::Coro catch_cancel(py::object awaitable) {
    try {
        co_await awaitable;
    } catch (py::error_already_set& e) {
        if (!e.matches(qm::module_attr("asyncio", "CancelledError"))) throw;
        co_return "cancelled";
    }
    co_return "finished";
}

// Records clean-up, awaits an asynchronous clean-up step, then lets the exception go on.
qm::Coro cleanup_then_rethrow(py::object awaitable, py::list events, py::object cleanup) {
    std::exception_ptr failure;
    try {
        co_await awaitable;
    } catch (...) {
        failure = std::current_exception();
    }
    events.append(failure ? "failed" : "done");
    co_await cleanup;
    events.append("cleaned");
    if (failure) std::rethrow_exception(failure);
    co_return py::none();
}

// Swallows ordinary errors, never cancellation or interpreter exit.
qm::Coro catch_all(py::object awaitable) {
    try {
        co_return co_await awaitable;
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        co_return "swallowed";
    }
}

qm::Coro raise_cpp(std::string kind) {
    co_await qm::module_attr("asyncio", "sleep")(0);
    if (kind == "runtime") throw std::runtime_error("runtime failure");
    if (kind == "value") throw std::invalid_argument("bad value");
    if (kind == "key") throw py::key_error("missing key");
    if (kind == "python") qm::raise_value_error("raised through the C API");
    co_return kind;
}

qm::Coro with_context(py::object manager, py::object body) {
    co_return co_await qm::async_with(manager, [body](py::object value) -> qm::Coro {
        co_return co_await body(value);
    });
}

// The same statement written out with AsyncContext.
qm::Coro with_context_by_hand(py::object manager, py::object body) {
    qm::AsyncContext context(manager);
    py::object value = co_await context.enter();
    py::object result = py::none();
    std::exception_ptr failure;
    try {
        result = co_await body(value);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await context.exit(failure);
    co_return result;
}

// `async for item in iterable`, leaving early (with aclose) after `limit` items.
qm::Coro collect(py::object iterable, int limit) {
    py::object iterator = qm::aiter(iterable);
    py::list items;
    while (std::optional<py::object> item = co_await qm::anext(iterator)) {
        items.append(*item);
        if (static_cast<int>(items.size()) == limit) {
            co_await qm::aclose(iterator);
            break;
        }
    }
    co_return items;
}

bool is_cancel_or_exit(py::object exception) { return qm::is_cancel_or_exit(exception); }

// An asynchronous context manager implemented in C++.
class Resource {
public:
    explicit Resource(py::list events) : events_(std::move(events)) {}

    qm::Coro enter() {
        co_await qm::module_attr("asyncio", "sleep")(0);
        events_.append("enter");
        co_return py::cast(this, py::return_value_policy::reference);
    }

    qm::Coro exit(py::object type, py::object value, py::object traceback) {
        (void)value;
        (void)traceback;
        co_await qm::module_attr("asyncio", "sleep")(0);
        events_.append(type.is_none() ? std::string("exit") : "exit:" + qm::to_str(type.attr("__name__")));
        co_return false;
    }

private:
    py::list events_;
};

bool truthy(py::object value) { return qm::truthy(value); }
std::string to_str(py::object value) { return qm::to_str(value); }
long long to_int(py::object value) { return qm::to_int(value); }
py::object json_loads(py::object text) { return qm::json_loads(text); }
py::str compact_json(py::object value) { return qm::compact_json(value); }

// Positions as Python's str.find gives them: -1 for none.
long long position(std::size_t at) { return at == qm::TextView::npos ? -1 : static_cast<long long>(at); }
long long text_find(py::str text, std::string c, std::size_t from) {
    return position(qm::TextView(text).find(static_cast<unsigned char>(c[0]), from));
}
long long text_rfind(py::str text, std::string c, std::size_t to) {
    return position(qm::TextView(text).rfind(static_cast<unsigned char>(c[0]), to));
}
bool is_blank(py::str text) { return qm::is_blank(text); }
std::optional<std::size_t> first_non_finite(py::object values) { return qm::first_non_finite(values); }
std::optional<long long> int_value(py::int_ value) { return qm::int_value(value); }
py::bytes utf8_with_surrogates(py::str text) { return py::bytes(qm::utf8_with_surrogates(text)); }

void log_formatted(std::string name, std::string fmt, py::object a, py::object b) {
    qm::Logger(name).info(fmt.c_str(), a, b);
}

}  // namespace

PYBIND11_MODULE(_quillomar_coro_probe, m) {
    m.doc() = "Test-only coroutines for the C++ coroutine bridge.";
    m.def("add", &add);
    m.def("await_value", &await_value);
    m.def("sleep_zero", &sleep_zero);
    m.def("await_all", &await_all);
    m.def("nested", &nested);
    m.def("await_inner", &await_inner);
    m.def("catch_cancel", &catch_cancel);
    m.def("cleanup_then_rethrow", &cleanup_then_rethrow);
    m.def("catch_all", &catch_all);
    m.def("raise_cpp", &raise_cpp);
    m.def("with_context", &with_context);
    m.def("with_context_by_hand", &with_context_by_hand);
    m.def("collect", &collect);
    m.def("is_cancel_or_exit", &is_cancel_or_exit);
    m.def("log_formatted", &log_formatted);
    m.def("truthy", &truthy);
    m.def("to_str", &to_str);
    m.def("to_int", &to_int);
    m.def("json_loads", &json_loads);
    m.def("compact_json", &compact_json);
    m.def("text_find", &text_find);
    m.def("text_rfind", &text_rfind);
    m.def("is_blank", &is_blank);
    m.def("first_non_finite", &first_non_finite);
    m.def("int_value", &int_value);
    m.def("utf8_with_surrogates", &utf8_with_surrogates);
    qm::exception_class(m, "ProbeError", PyExc_RuntimeError, "Raised by nothing; shows how module errors are made.");
    py::class_<Resource>(m, "Resource")
        .def(py::init<py::list>())
        .def("__aenter__", &Resource::enter)
        .def("__aexit__", &Resource::exit);
}
