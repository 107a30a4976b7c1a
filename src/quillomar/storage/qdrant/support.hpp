// The client's model classes, looked up once, and the client class.
#pragma once

#include <pybind11/pybind11.h>

namespace qm::qdrant {
namespace py = pybind11;

// The qdrant_client model classes and enum members the store builds its requests from.
struct Models {
    py::handle point_struct;
    py::handle filter;
    py::handle field_condition;
    py::handle match_value;
    py::handle match_any;
    py::handle is_empty_condition;
    py::handle is_null_condition;
    py::handle payload_field;
    py::handle range;
    py::handle prefetch;
    py::handle fusion_query;
    py::handle fusion_rrf;
    py::handle vector_params;
    py::handle distance_cosine;
    py::handle sparse_vector_params;
    py::handle modifier_idf;
    py::handle scalar_quantization;
    py::handle scalar_quantization_config;
    py::handle scalar_type_int8;
    py::handle optimizers_config_diff;
    py::handle keyword_schema;
    py::handle filter_selector;
    py::handle point_ids_list;
};

// Loaded on the first call (the module's init makes it, so the module fails to load without the
// client) and kept for the life of the interpreter.
const Models& models();

// The client class, looked up at each connect so that a host (or a test) may wrap it.
py::object client_class();

}  // namespace qm::qdrant
