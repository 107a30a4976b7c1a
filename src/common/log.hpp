// A module's logger: logging.getLogger(name), with the format and its arguments passed through
// unformatted so records keep their args and the level check happens before any formatting.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace qm {
namespace py = pybind11;

class Logger {
public:
    enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

    explicit Logger(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    bool enabled_for(Level level) const;

    template <class... Args> void debug(const char* fmt, Args&&... args) const {
        log(DEBUG, py::none(), fmt, std::forward<Args>(args)...);
    }
    template <class... Args> void info(const char* fmt, Args&&... args) const {
        log(INFO, py::none(), fmt, std::forward<Args>(args)...);
    }
    template <class... Args> void warning(const char* fmt, Args&&... args) const {
        log(WARNING, py::none(), fmt, std::forward<Args>(args)...);
    }
    template <class... Args> void error(const char* fmt, Args&&... args) const {
        log(ERROR, py::none(), fmt, std::forward<Args>(args)...);
    }

    // The record carries `exc` (an exception instance) as its exc_info, so handlers print its traceback.
    template <class... Args>
    void log(Level level, py::handle exc, const char* fmt, Args&&... args) const {
        if (!enabled_for(level)) return;
        emit(level, exc, fmt, py::make_tuple(std::forward<Args>(args)...));
    }

private:
    py::handle logger() const;
    void emit(Level level, py::handle exc, const char* fmt, py::tuple args) const;

    std::string name_;
    mutable PyObject* logger_ = nullptr;  // owned by logging's manager for the process lifetime
};

}  // namespace qm
