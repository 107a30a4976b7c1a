// The search hit of a scored point, shared by the vector store's searches and by the direct
// sparse search of hybrid search, which queries the client itself.
#pragma once

#include "common/py.hpp"

#include <pybind11/pybind11.h>

namespace qm::qdrant {
namespace py = pybind11;

// One hit per scored point, in the server's order: its id as text, its score, then its payload
// (a payload key "id" or "score" replaces the value before it).
inline py::list search_hits(py::handle points) {
    static const qm::Name ID{"id"}, SCORE{"score"}, PAYLOAD{"payload"};
    py::list hits;
    for (py::handle scored : points) {
        py::dict hit;
        py::object id = scored.attr(ID);
        qm::set_item(hit, ID, qm::is_text(id) ? id : py::str(id));
        qm::set_item(hit, SCORE, scored.attr(SCORE));
        py::object payload = scored.attr(PAYLOAD);
        if (!payload.is_none()) qm::update(hit, payload);
        hits.append(hit);
    }
    return hits;
}

}  // namespace qm::qdrant
