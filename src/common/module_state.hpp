// What one extension module keeps for its whole life: its module object, its logger, the host's
// settings, its exception classes and its process-wide objects. Every module reaches them here and
// nowhere else.
//
// Each module defines its state once, in its own shared header, and initialises it first thing:
//
//   // src/quillomar/storage/redis/support.hpp
//   namespace qm::redis {
//   inline qm::ModuleState state{"quillomar.storage.redis"};
//   inline qm::ModuleException lock_lost_error;
//   }
//
//   // src/quillomar/storage/redis/module.cpp
//   PYBIND11_MODULE(redis, m) {
//       qm::redis::state.init(m, qm::with_settings);  // binds m.logger and m.settings
//       qm::redis::lock_lost_error.define(m, "LockLostError", PyExc_Exception, "Raised when ...");
//       m.attr("_redis_cache") = py::none();           // the slot get_redis() keeps its cache in
//       ...
//   }
//
//   // anywhere in the module
//   py::object ttl = qm::redis::state.setting("lock_ttl");
//   qm::redis::state.logger().warning("Lock '%s' lost", name);
//   qm::redis::lock_lost_error.raise("Lock '" + name + "' is no longer owned");
//
// Settings. The host's settings object is `quillomar.config.settings`. A module that reads
// settings binds it as its own attribute `settings` at load, as a Python module doing
// `from quillomar.config import settings` would, and reads that attribute at every use: changing a
// field of the object, or rebinding the module's `settings`, takes effect at the next read.
//
// Process-wide objects. `get_<name>()` keeps its object in a module attribute (`_<name>`, bound to
// None at load) so the host and tests can see and drop it; `reset_<name>()`, where one exists,
// binds None again. When an object must connect, the accessor's own rule says whether the object
// is kept before or after connecting:
//   - kept, then connected: later callers get the same object, also while it connects. After a
//     failed first connection the graph store's is never retried; the vector store's is connected
//     again by the next call. The graph store:
//         py::object held = state.held("_arango_client");
//         if (!held.is_none()) return held;
//         py::object client = state.hold("_arango_client", make_client());
//         client.cast<ArangoClient&>().connect();
//         return client;
//   - connected, then kept: a failed connection keeps nothing, so the next call tries again
//     (the cache): await connect() first, and only then `state.hold(...)`.
//   - no connection step: build, then keep (the sparse service).
// The accessors take no lock: all module code runs on the event-loop thread with the GIL held.
#pragma once

#include "log.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <string>

namespace qm {
namespace py = pybind11;

// Asks ModuleState::init to bind the host's settings as the module's `settings`.
struct WithSettings {};
inline constexpr WithSettings with_settings{};

class ModuleState {
public:
    // `dotted_name` is the module's full name, e.g. "quillomar.storage.arango"; it names the logger.
    explicit ModuleState(const char* dotted_name) : logger_(dotted_name) {}
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;

    // The first call in PYBIND11_MODULE: keeps the module object and binds its `logger`; with
    // `with_settings` also binds `settings`, so a host without `quillomar.config` fails the load.
    // Raises ImportError when the module's name is not the one this state was defined with.
    void init(py::module_& module);
    void init(py::module_& module, WithSettings);

    // The module object init() kept.
    py::module_ module();
    const Logger& logger() const { return logger_; }

    // The module's `settings`; settings.<name> (AttributeError when absent); settings.<name>, or
    // `fallback` when the settings object has no such field.
    py::object settings();
    py::object setting(const char* name);
    py::object setting_or(const char* name, py::handle fallback);

    // The object a get_<name>() accessor keeps in module attribute `attr`, or None.
    py::object held(const char* attr);
    // Keeps `value` in module attribute `attr` and returns it.
    py::object hold(const char* attr, py::object value);

private:
    Logger logger_;
    py::gil_safe_call_once_and_store<py::object> module_;
};

// One exception class of a module: created once, at module init, and raised from any C++ code of
// the module.
class ModuleException {
public:
    constexpr ModuleException() = default;
    ModuleException(const ModuleException&) = delete;
    ModuleException& operator=(const ModuleException&) = delete;

    // Creates `module.name`, a subclass of `base` with the docstring `doc`, and returns it.
    py::object define(py::module_& module, const char* name, py::handle base, const char* doc);

    // The class; RuntimeError before define().
    py::handle type();
    // Raises `type()(message)`.
    [[noreturn]] void raise(const std::string& message);

private:
    py::gil_safe_call_once_and_store<py::object> type_;
};

}  // namespace qm
