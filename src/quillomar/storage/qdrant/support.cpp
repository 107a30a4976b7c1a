#include "support.hpp"

#include "common/py.hpp"

namespace qm::qdrant {

namespace {

// Lives as long as the interpreter, like the module it came from.
py::handle keep(py::object value) { return value.release(); }

Models load_models() {
    py::handle m = qm::import_cached("qdrant_client.models");
    Models loaded;
    loaded.point_struct = keep(m.attr("PointStruct"));
    loaded.filter = keep(m.attr("Filter"));
    loaded.field_condition = keep(m.attr("FieldCondition"));
    loaded.match_value = keep(m.attr("MatchValue"));
    loaded.match_any = keep(m.attr("MatchAny"));
    loaded.is_empty_condition = keep(m.attr("IsEmptyCondition"));
    loaded.is_null_condition = keep(m.attr("IsNullCondition"));
    loaded.payload_field = keep(m.attr("PayloadField"));
    loaded.range = keep(m.attr("Range"));
    loaded.prefetch = keep(m.attr("Prefetch"));
    loaded.fusion_query = keep(m.attr("FusionQuery"));
    loaded.fusion_rrf = keep(m.attr("Fusion").attr("RRF"));
    loaded.vector_params = keep(m.attr("VectorParams"));
    loaded.distance_cosine = keep(m.attr("Distance").attr("COSINE"));
    loaded.sparse_vector_params = keep(m.attr("SparseVectorParams"));
    loaded.modifier_idf = keep(m.attr("Modifier").attr("IDF"));
    loaded.scalar_quantization = keep(m.attr("ScalarQuantization"));
    loaded.scalar_quantization_config = keep(m.attr("ScalarQuantizationConfig"));
    loaded.scalar_type_int8 = keep(m.attr("ScalarType").attr("INT8"));
    loaded.optimizers_config_diff = keep(m.attr("OptimizersConfigDiff"));
    loaded.keyword_schema = keep(m.attr("PayloadSchemaType").attr("KEYWORD"));
    loaded.filter_selector = keep(m.attr("FilterSelector"));
    loaded.point_ids_list = keep(m.attr("PointIdsList"));
    return loaded;
}

}  // namespace

const Models& models() {
    static const Models loaded = load_models();
    return loaded;
}

py::object client_class() { return qm::import_cached("qdrant_client").attr("AsyncQdrantClient"); }

}  // namespace qm::qdrant
