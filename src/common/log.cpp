#include "log.hpp"

#include "py.hpp"

namespace qm {

py::handle Logger::logger() const {
    if (!logger_) {
        py::object found = module_attr("logging", "getLogger")(name_);
        logger_ = found.release().ptr();
    }
    return logger_;
}

bool Logger::enabled_for(Level level) const {
    return truthy(logger().attr("isEnabledFor")(static_cast<int>(level)));
}

void Logger::emit(Level level, py::handle exc, const char* fmt, py::tuple args) const {
    py::object log = logger().attr("log");
    if (exc.is_none()) {
        log(static_cast<int>(level), fmt, *args);
    } else {
        log(static_cast<int>(level), fmt, *args, py::arg("exc_info") = exc);
    }
}

}  // namespace qm
