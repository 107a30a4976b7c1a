#include "module_state.hpp"

#include "errors.hpp"
#include "py.hpp"

namespace qm {

namespace {

// The py::object a storage holds, created empty on first touch; storages of this file are filled
// by assignment, so reading one before its module loaded finds an empty object, not garbage.
py::object& slot(py::gil_safe_call_once_and_store<py::object>& storage) {
    return storage.call_once_and_store_result([] { return py::object(); }).get_stored();
}

}  // namespace

void ModuleState::init(py::module_& module) {
    if (to_str(module.attr("__name__")) != logger_.name()) {
        raise(PyExc_ImportError, "module " + to_str(module.attr("__name__")) + " was built with the state of " +
                                     logger_.name());
    }
    slot(module_) = module;
    module.attr("logger") = module_attr("logging", "getLogger")(logger_.name());
}

void ModuleState::init(py::module_& module, WithSettings) {
    init(module);
    module.attr("settings") = py::module_::import("quillomar.config").attr("settings");
}

py::module_ ModuleState::module() {
    py::object& kept = slot(module_);
    if (!kept) raise_runtime_error(logger_.name() + " is used before its module was loaded");
    return py::reinterpret_borrow<py::module_>(kept);
}

py::object ModuleState::settings() { return module().attr(interned("settings")); }

py::object ModuleState::setting(const char* name) { return settings().attr(interned(name)); }

py::object ModuleState::setting_or(const char* name, py::handle fallback) {
    return getattr_or(settings(), name, fallback);
}

py::object ModuleState::held(const char* attr) { return module().attr(interned(attr)); }

py::object ModuleState::hold(const char* attr, py::object value) {
    module().attr(attr) = value;
    return value;
}

py::object ModuleState::held_or_make(const char* attr, const std::function<py::object()>& make) {
    py::object kept = held(attr);
    if (!kept.is_none()) return kept;
    // The builder runs Python code, which may let other threads run; they wait here without the GIL
    // so that the builder can take it back. Recursive: a builder may call its own accessor.
    std::unique_lock<std::recursive_mutex> building(building_, std::try_to_lock);
    if (!building.owns_lock()) {
        py::gil_scoped_release released;
        building.lock();
    }
    kept = held(attr);
    if (!kept.is_none()) return kept;
    return hold(attr, make());
}

void ModuleState::bind_imports(std::initializer_list<Import> imports) {
    py::module_ self = module();
    for (const Import& import : imports) {
        self.attr(import.name) = py::module_::import(import.module).attr(import.name);
    }
}

py::object ModuleState::bound(const char* name) { return bound(interned(name)); }

py::object ModuleState::bound(py::handle name) {
    // Read from the module's namespace, where a replacement set on the module lands.
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(PyModule_GetDict(module().ptr()), name.ptr(), &found) < 0) throw py::error_already_set();
    if (!found) return module().attr(name);  // raises what getattr raises
    return py::reinterpret_steal<py::object>(found);
}

py::object ModuleException::define(py::module_& module, const char* name, py::handle base, const char* doc) {
    py::object& type = slot(type_);
    type = exception_class(module, name, base, doc);
    return type;
}

py::handle ModuleException::type() {
    py::object& type = slot(type_);
    if (!type) raise_runtime_error("an exception class is used before its module was loaded");
    return type;
}

void ModuleException::raise(const std::string& message) { qm::raise(type(), message); }

}  // namespace qm
