#include "accessor.hpp"

#include "qdrant_storage.hpp"
#include "state.hpp"

namespace qm::qdrant {

// Kept, then connected: callers arriving while the first connection runs share the instance. A
// connection that failed is tried again by the next call rather than left broken for the life
// of the process.
qm::Coro get_qdrant() {
    py::object held = state.held("_qdrant_storage");
    if (held.is_none()) {
        py::object storage = state.hold("_qdrant_storage", state.module().attr("QdrantStorage")());
        co_await storage.attr("connect")();
    } else if (py::isinstance<QdrantStorage>(held) && held.cast<QdrantStorage&>().connect_failed()) {
        co_await held.attr("connect")();
    }
    co_return state.held("_qdrant_storage");
}

qm::Coro reset_qdrant() {
    py::object held = state.held("_qdrant_storage");
    if (!held.is_none()) co_await held.attr("close")();
    state.hold("_qdrant_storage", py::none());
    co_return py::none();
}

}  // namespace qm::qdrant
