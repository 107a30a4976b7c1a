// Single graph-store documents addressed by a caller's key. The driver puts a key into the request
// path unencoded, so every read and write by key goes through these: a key that no stored document
// can have is answered as absent (or refused for writes) without a request, and never reaches
// another document or the collection itself. Graph-store rules only: they live in the common layer
// because the relationships indexer writes graph documents through the driver as the graph store does.
#pragma once

#include "graph_keys.hpp"

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

namespace qm {
namespace py = pybind11;

// The path segment that names exactly `key`, or nullopt when the server could never store it.
std::optional<std::string> key_path_segment(py::handle key);
// Raises ValueError, before any request, for a key that no stored document can have.
void require_storable_key(py::handle key);

// On a driver collection handle:
bool document_exists(py::handle collection, py::handle key);
py::object document_get(py::handle collection, py::handle key);
void document_delete(py::handle collection, py::handle key);
// `document` must carry its `_key`; raises ValueError before any request when it cannot address one.
// Nested maps are merged into the stored ones unless `merge_objects` is false, which replaces them.
void document_update(py::handle collection, py::handle document, bool merge_objects = true);
// What an upsert does to a document already stored under the key: update it, its nested maps merged
// with the new ones (`merge`) or replaced by them (`update_unmerged`), or replace it whole, so that
// nothing of the stored one survives (`replace`).
enum class Upsert { merge, update_unmerged, replace };
// Writes `document` over the stored document with its `_key` as `how` says, or inserts it when there
// is none.
void document_upsert(py::handle collection, py::handle document, Upsert how = Upsert::merge);
// Replaces the whole stored document named by `document["_key"]`; the same key rule as document_update.
void document_replace(py::handle collection, py::handle document);

}  // namespace qm
