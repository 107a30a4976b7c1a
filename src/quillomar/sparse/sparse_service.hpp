// Sparse (lexical) vectors of texts from the native core, under a sparse profile fixed when the
// service is built; the profile's version is what stored points and search filters agree on.
#pragma once

#include "state.hpp"

#include <pybind11/pybind11.h>

namespace qm::sparse {
namespace py = pybind11;

// The record type SparseResult(indices, values, truncated=None, original_chars=None, used_chars=None).
py::object make_sparse_result_type(const char* module_name);

class SparseEmbeddingService {
public:
    // Reads the profile from the module's `settings`; calls go to its `quillomar_core_py`.
    SparseEmbeddingService();

    py::object profile_version() const;
    py::object embed_single(py::object text) const;
    py::list embed_batch(py::object texts) const;

    py::object profile_json;

private:
    py::object result_from(py::handle reply) const;
};

py::object get_sparse_service();
void reset_sparse_service();

}  // namespace qm::sparse
