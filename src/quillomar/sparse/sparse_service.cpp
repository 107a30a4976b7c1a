#include "sparse_service.hpp"

#include "common/py.hpp"

namespace qm::sparse {

namespace {

py::object optional(py::handle type) {
    return py::reinterpret_borrow<py::object>(type) | py::type::of(py::none());
}

py::object list_of(py::handle type) {
    return py::reinterpret_borrow<py::object>(module_attr("builtins", "list"))[type];
}

}  // namespace

py::object make_sparse_result_type(const char* module_name) {
    // The host's own record facility, so the type behaves like every other record the host
    // meets: positional or keyword construction, field-wise equality, readable repr.
    py::handle field = module_attr("dataclasses", "field");
    py::handle int_type = module_attr("builtins", "int");
    py::handle float_type = module_attr("builtins", "float");
    py::handle bool_type = module_attr("builtins", "bool");
    py::list fields;
    fields.append(py::make_tuple("indices", list_of(int_type)));
    fields.append(py::make_tuple("values", list_of(float_type)));
    fields.append(py::make_tuple("truncated", optional(bool_type), field(py::arg("default") = py::none())));
    fields.append(py::make_tuple("original_chars", optional(int_type), field(py::arg("default") = py::none())));
    fields.append(py::make_tuple("used_chars", optional(int_type), field(py::arg("default") = py::none())));
    py::object type = module_attr("dataclasses", "make_dataclass")("SparseResult", fields, py::arg("module") = module_name);
    type.attr("__doc__") = "One sparse embedding: token indices, their weights, and whether the text was cut "
                           "(original and used length in characters).";
    return type;
}

SparseEmbeddingService::SparseEmbeddingService() {
    py::object settings = state.settings();
    py::dict profile;
    profile["version"] = settings.attr("sparse_profile_version");
    profile["max_text_chars"] = settings.attr("sparse_max_text_chars");
    profile["code_pretokenize"] = settings.attr("code_pretokenize");
    profile["min_token_len"] = 2;
    profile_json = json_dumps(profile);
    state.logger().info("Sparse embedding: using C++ backend (profile=%s)", settings.attr("sparse_profile_version"));
}

py::object SparseEmbeddingService::profile_version() const {
    return state.setting("sparse_profile_version");
}

py::object SparseEmbeddingService::result_from(py::handle reply) const {
    py::object get = reply.attr("get");
    return state.module().attr("SparseResult")(py::arg("indices") = reply[py::str("indices")],
                                        py::arg("values") = reply[py::str("values")],
                                        py::arg("truncated") = get("truncated"),
                                        py::arg("original_chars") = get("original_chars"),
                                        py::arg("used_chars") = get("used_chars"));
}

py::object SparseEmbeddingService::embed_single(py::object text) const {
    py::object core = state.module().attr("quillomar_core_py");
    py::object reply = json_loads(core.attr("sparse_embed_single")(text, profile_json));
    return result_from(reply);
}

py::list SparseEmbeddingService::embed_batch(py::object texts) const {
    py::list results;
    if (!truthy(texts)) return results;
    py::object core = state.module().attr("quillomar_core_py");
    py::object texts_json = json_dumps(texts);
    py::object reply = json_loads(core.attr("sparse_embed_batch")(texts_json, profile_json));
    for (py::handle embedding : reply[py::str("embeddings")]) results.append(result_from(embedding));
    return results;
}

py::object get_sparse_service() {
    return state.held_or_make("_sparse_service", [] { return state.bound("SparseEmbeddingService")(); });
}

void reset_sparse_service() { state.hold("_sparse_service", py::none()); }

}  // namespace qm::sparse
