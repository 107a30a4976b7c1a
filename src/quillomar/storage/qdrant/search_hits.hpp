// The search hit of a scored point, shared by the vector store's searches and by the direct
// sparse search of hybrid search, which queries the client itself.
#pragma once

#include <pybind11/pybind11.h>

namespace qm::qdrant {
namespace py = pybind11;

// One hit per scored point, in the server's order: its id as text, its score, then its payload
// (a payload key "id" or "score" replaces the value before it).
inline py::list search_hits(py::handle points) {
    static PyObject* id_key = PyUnicode_InternFromString("id");
    static PyObject* score_key = PyUnicode_InternFromString("score");
    py::list hits;
    for (py::handle scored : points) {
        py::dict hit;
        py::object id = scored.attr("id");
        PyDict_SetItem(hit.ptr(), id_key, PyUnicode_Check(id.ptr()) ? id.ptr() : py::str(id).ptr());
        PyDict_SetItem(hit.ptr(), score_key, scored.attr("score").ptr());
        py::object payload = scored.attr("payload");
        if (!payload.is_none() && PyDict_Update(hit.ptr(), payload.ptr()) < 0) throw py::error_already_set();
        hits.append(hit);
    }
    return hits;
}

}  // namespace qm::qdrant
