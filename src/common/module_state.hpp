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
//   - the graph store's is connected inside held_or_make, so a caller on another thread waits for
//     the connection rather than getting a client still connecting; after a failed first
//     connection it is kept all the same and never connected again.
//   - kept, then connected: later callers get the same object, also while it connects; after a
//     failed connection the next call connects it again (the vector store).
//   - connected, then kept: a failed connection keeps nothing, so the next call tries again
//     (the cache): await connect() first, and only then `state.hold(...)`.
//   - no connection step: build, then keep (the sparse service): held_or_make(attr, build).
//
// Collaborators. What a module takes from the host and from other modules (get_arango,
// IndexingPipeline, awatch, ...) is named in one import table in its module.cpp, bound as module
// attributes at load (a missing one fails the load), and read back with bound(name) at every use,
// so a host or a test that rebinds one is heard:
//
//   qm::commits::state.bind_imports({{"quillomar.llm", "get_llm_service"},
//                                    {"quillomar.storage.arango", "get_arango"}});
//   py::object arango = qm::commits::state.bound("get_arango")();
//
// Threads. Module code runs with the GIL held, on the event-loop thread and also on the host's
// worker threads (its write-behind and relationship writers, asyncio.to_thread). A synchronous
// accessor builds its object through held_or_make(), which lets one thread build while the others
// wait with the GIL released, so the first calls from several threads get one object. Coroutine
// accessors (get_qdrant, get_redis) serve the event loop they are awaited on.
#pragma once

#include "log.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <mutex>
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
    // The object kept in `attr`; when there is none, `make()` builds it and it is kept. One thread
    // builds at a time, the others waiting with the GIL released, and a waiter finds the built
    // object. `make` may hold() the object itself before a step that can fail.
    py::object held_or_make(const char* attr, const std::function<py::object()>& make);

    // One `from <module> import <name>` of the module's import table.
    struct Import {
        const char* module;
        const char* name;
    };
    // Binds each imported name as an attribute of the module; an import that fails fails the load.
    void bind_imports(std::initializer_list<Import> imports);
    // The module attribute `name` (an import, or one of the module's own classes), read from the
    // module's namespace at every use; AttributeError when it is absent.
    py::object bound(const char* name);
    py::object bound(py::handle name);

private:
    Logger logger_;
    py::gil_safe_call_once_and_store<py::object> module_;
    std::recursive_mutex building_;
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
