// Sparse (lexical) vectors of texts from the native core, under a sparse profile fixed when the
// service is built; the profile's version is what stored points and search filters agree on.
#pragma once

#include <pybind11/pybind11.h>

namespace qm::sparse {
namespace py = pybind11;

// The record type SparseResult(indices, values, truncated=None, original_chars=None, used_chars=None).
py::object make_sparse_result_type(const char* module_name);

class SparseEmbeddingService {
public:
    // `module` is quillomar.sparse: its `settings`, `quillomar_core_py` and `SparseResult`.
    explicit SparseEmbeddingService(py::module_ module);

    py::object profile_version() const;
    py::object embed_single(py::object text) const;
    py::list embed_batch(py::object texts) const;

    py::object profile_json;

private:
    py::object result_from(py::handle reply) const;

    py::module_ module_;
};

py::object get_sparse_service(py::module_ module);
void reset_sparse_service(py::module_ module);

}  // namespace qm::sparse
