#include <pybind11/pybind11.h>

PYBIND11_MODULE(arango, m) {
    m.doc() = "Graph store: the ArangoDB client, the code graph, relationships, repository state and commits.";
}
