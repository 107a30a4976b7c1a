#include "capabilities.hpp"

#include "common/py.hpp"

#include <string>

namespace qm::velmorra {

namespace {

py::object handshake_capabilities() {
    // Imported on first use, never at load, so this module loads on a host without the core.
    py::object core = py::module_::import("quillomar_core_py");
    py::object reply = json_loads(core.attr("handshake")());
    if (!qm::is_dict(reply)) raise_type_error("the native core's handshake reply is not a JSON object");
    py::object names = reply.attr("get")("capabilities", py::list());
    if (!qm::is_list(names)) raise_type_error("the native core's handshake 'capabilities' is not a list");
    return py::set(names);
}

}  // namespace

py::object load_capabilities() {
    return state.held_or_make("_cached_capabilities", [] {
        try {
            return handshake_capabilities();
        } catch (py::error_already_set& error) {
            // Only a missing core means "no capabilities"; any other failure is not cached, so the
            // next call asks again.
            if (!error.matches(PyExc_ImportError)) throw;
            return py::object(py::set());
        }
    });
}

namespace {

// The message quotes both arguments, and Python's error text ends at a NUL.
std::string message_text(py::handle value, const char* argument) {
    std::string text = utf8_text(value, argument);
    if (text.find('\0') != std::string::npos) raise_value_error(std::string(argument) + " must not contain a NUL character");
    return text;
}

}  // namespace

void require_capability(py::object name, py::object context) {
    std::string name_text = message_text(name, "name");
    std::string context_text = message_text(context, "context");
    py::object capabilities = load_capabilities();
    if (capabilities.contains(name)) return;
    py::object available = module_attr("builtins", "sorted")(capabilities);
    raise_runtime_error("C++ core capability '" + name_text + "' required for " + context_text +
                        " but not found. Available: " + to_str(py::repr(available)) +
                        ". Rebuild the native core extension in release mode (CMake build type Release) to enable it.");
}

}  // namespace qm::velmorra
