// Endpoint resolution for many edges at once: the batch write and the reconcilers queue every end
// that needs the server, then one entity query and one write per vertex collection resolve them
// all, with the same outcome per end as resolving it alone.
#pragma once

#include "client.hpp"
#include "relationships/relationship_rules.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qm::arango {

class EndpointBatch {
public:
    explicit EndpointBatch(const ArangoClient& client) : client_(client) {}

    // Queues one edge end (no explicit vertex id) and returns its slot. `repo` and `file_path` are
    // None or text, with the meaning they have for a single endpoint.
    std::size_t add(bool source, py::handle label, py::handle rel_type, py::handle repo, py::handle file_path);

    bool empty() const { return ends_.empty(); }

    // Does the server work. Raises when the entity query fails, and then no end is resolved.
    // A failed vertex write is logged and its id kept, as for a single endpoint.
    void resolve();

    const py::object& vertex_id(std::size_t slot) const { return ends_[slot].vertex_id; }
    EndpointKind kind(std::size_t slot) const { return ends_[slot].kind; }

private:
    struct End {
        py::object vertex_id;             // set once known
        EndpointKind kind = EndpointKind::Symbol;
        std::optional<std::size_t> probe; // the entity probe that may resolve it
        py::object label, repo;           // for the symbol fallback
        bool imports = false;
    };
    struct Probe {
        py::object name, repo, file;      // base name; None or text; None or text
    };

    std::size_t probe_for(py::object name, py::handle repo, py::handle file);
    py::object queue_file_vertex(py::handle path, py::handle repo);
    py::object queue_symbol_vertex(py::handle label, py::handle repo, const char* symbol_kind);
    std::vector<std::optional<std::string>> run_probes() const;
    void write_vertices(const char* collection, const char* query, const py::dict& vertices) const;

    const ArangoClient& client_;
    std::vector<End> ends_;
    std::vector<Probe> probes_;
    py::dict probe_slots_;   // (name, repo, file) -> probe index
    py::dict file_vertices_;  // key -> vertex; the first path for a key wins, as with single inserts
    py::dict symbol_vertices_;  // key -> vertex; the last writer wins, as with single updates
};

// The text of a vertex kind as stored on an edge.
py::str kind_text(EndpointKind kind);

}  // namespace qm::arango
