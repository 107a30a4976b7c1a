// The two ways a core call fails: the request itself is unusable (the caller's fault, a value
// error in Python) or the repository could not be read (a runtime error in Python). Filesystem
// failures travel as std::filesystem::filesystem_error and become OSError at the binding.
#pragma once

#include <stdexcept>
#include <string>

namespace qmcore {

struct BadRequest : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct RepositoryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace qmcore
