// Computed chunk embeddings of collection embedding_cache, keyed by the hash of the chunk text and
// shared by every repository. Each call is one query, whatever the batch size.
#include "client.hpp"
#include "queries.hpp"

#include "common/py.hpp"

namespace qm::arango {

py::object ArangoClient::cache_embeddings(py::object entries) {
    if (!qm::truthy(entries)) return py::int_(0);
    py::dict bind_vars;
    bind_vars["entries"] = entries;
    return py::int_(py::len(aql_list(py::str(queries::upsert_cached_embeddings), bind_vars)));
}

py::dict ArangoClient::get_cached_embeddings(py::object content_hashes, py::object model) {
    py::dict cached;
    if (!qm::truthy(content_hashes)) return cached;
    py::dict bind_vars;
    bind_vars["keys"] = content_hashes;
    const char* query = queries::cached_embeddings;
    if (qm::truthy(model)) {
        bind_vars["model"] = model;
        query = queries::cached_embeddings_of_model;
    }
    for (py::handle row : aql_dicts(py::str(query), bind_vars)) cached[row.attr("get")("_key")] = row;
    return cached;
}

}  // namespace qm::arango
