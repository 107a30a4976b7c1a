// The search request: profile filter, cache lookup, query embedding, one vector-store query,
// rerank or cut, cache store, all inside one tracing span.
#include "hybrid_search.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"
#include "state.hpp"

#include <array>
#include <string_view>

namespace qm::hybrid {
namespace {

constexpr std::array<std::string_view, 3> SEARCH_KINDS{"hybrid", "dense", "sparse"};

std::string checked_kind(py::handle query_type) {
    if (PyUnicode_Check(query_type.ptr())) {
        std::string kind = query_type.cast<std::string>();
        for (std::string_view known : SEARCH_KINDS) {
            if (kind == known) return kind;
        }
    }
    qm::raise_value_error("query_type must be one of 'hybrid', 'dense', 'sparse'; got " +
                          qm::to_str(py::repr(query_type)));
}

bool uses_sparse_profile(const std::string& kind) { return kind != "dense"; }

bool is_empty_list(py::handle value) { return PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) == 0; }

py::object results_count(py::handle results) {
    py::dict count;
    count[qm::interned("results_count")] = py::len(results);
    return collaborator("serialize_for_span")(count);
}

void record_outcome(py::handle span, py::handle results, bool cache_hit) {
    py::dict attributes;
    attributes[qm::interned("metadata.search.cache_hit")] = py::bool_(cache_hit);
    attributes[qm::interned("output.value")] = results_count(results);
    collaborator("set_span_attributes")(span, attributes);
    collaborator("attach_retrieval_documents")(span, results);
}

// The named arguments both cache calls pass, so a store is found by the lookup of an identical search.
py::dict cache_arguments(py::handle top_k, py::handle filters) {
    py::dict named;
    named[qm::interned("top_k")] = top_k;
    if (!filters.is_none()) {
        for (auto [name, value] : py::reinterpret_borrow<py::dict>(filters)) named[name] = value;
    }
    return named;
}

py::object first(py::handle items, py::handle count) {
    return items[py::slice(py::none(), py::reinterpret_borrow<py::object>(count), py::none())];
}

}  // namespace

py::object sparse_vector(py::handle encoded) {
    return collaborator("SparseVector")(py::arg("indices") = encoded.attr("indices"),
                                        py::arg("values") = encoded.attr("values"));
}

HybridSearch::HybridSearch()
    : embedder(collaborator("get_embedding_service")()),
      sparse_service(collaborator("get_sparse_service")()),
      reranker_marker(py::none()) {}

py::dict HybridSearch::with_profile(py::handle filters) const {
    py::dict copy = qm::truthy(filters) ? qm::copy_of_map(filters) : py::dict();
    copy[qm::interned("sparse_profile")] = sparse_service.attr(qm::interned("profile_version"));
    return copy;
}

py::object HybridSearch::sparse_vector_of(py::handle query) const {
    return sparse_vector(sparse_service.attr("embed_single")(query));
}

qm::Coro HybridSearch::search(py::object query, py::object top_k, py::object filters, py::object use_cache,
                              py::object rerank, py::object query_type) {
    const std::string kind = checked_kind(query_type);
    py::object do_rerank = rerank.is_none() ? state.setting("rerank_enabled") : rerank;

    py::dict attributes;
    attributes[qm::interned("input.value")] = query;
    attributes[qm::interned("input.mime_type")] = "text/plain";
    attributes[qm::interned("metadata.search.type")] = query_type;
    attributes[qm::interned("metadata.search.top_k")] = top_k;
    attributes[qm::interned("metadata.search.use_cache")] = use_cache;
    attributes[qm::interned("metadata.search.rerank")] = do_rerank;
    attributes[qm::interned("metadata.search.filters")] =
        collaborator("serialize_for_span")(qm::truthy(filters) ? filters : py::dict());
    py::object context = collaborator("start_span")("search.hybrid", py::arg("kind") = "RETRIEVER",
                                                     py::arg("attributes") = attributes,
                                                     py::arg("tracer_name") = "quillomar.search");
    py::object span = context.attr(qm::interned("__enter__"))();

    py::object results;
    std::exception_ptr failure;
    try {
        const bool reranks = qm::truthy(do_rerank);
        py::object search_filters = uses_sparse_profile(kind) ? with_profile(filters) : filters;
        std::string cache_query = qm::to_str(query) + "_" + kind + (reranks ? "_reranked" : "");
        results = co_await retrieve_and_store(span, query, top_k, search_filters, qm::truthy(use_cache), reranks,
                                              kind, cache_query, cache_arguments(top_k, search_filters));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        context.attr(qm::interned("__exit__"))(py::none(), py::none(), py::none());
        co_return results;
    }
    // A cancellation passes through unrecorded; any other error is recorded on the span first.
    py::object error = qm::python_exception(failure);
    if (!qm::is_cancel_or_exit(error)) collaborator("record_span_error")(span, error);
    if (qm::truthy(context.attr(qm::interned("__exit__"))(py::type::of(error), error, error.attr("__traceback__")))) {
        co_return py::none();
    }
    std::rethrow_exception(failure);
}

qm::Coro HybridSearch::retrieve_and_store(py::object span, py::object query, py::object top_k, py::object filters,
                                          bool use_cache, bool do_rerank, std::string kind, std::string cache_query,
                                          py::dict cache_named) {
    if (use_cache) {
        py::object cached = co_await cached_results(span, cache_query, kind, cache_named);
        if (!cached.is_none()) co_return cached;
    }
    py::object fetch_limit = do_rerank ? state.setting("rerank_top_k") : top_k;
    py::object store = co_await collaborator("get_qdrant")();

    py::object candidates;
    if (kind == "dense") {
        py::object vector = co_await embedder.attr("encode_single_async")(query);
        candidates = co_await store.attr("search")(py::arg("query_vector") = vector, py::arg("top_k") = fetch_limit,
                                                   py::arg("filters") = filters);
    } else if (kind == "sparse") {
        candidates = co_await store.attr("sparse_search")(py::arg("sparse_query") = sparse_vector_of(query),
                                                          py::arg("top_k") = fetch_limit, py::arg("filters") = filters);
    } else {
        py::object vectors = co_await embed_query(query);
        candidates = co_await store.attr("hybrid_search")(
            py::arg("dense_query") = vectors[py::int_(0)], py::arg("sparse_query") = sparse_vector(vectors[py::int_(1)]),
            py::arg("top_k") = fetch_limit, py::arg("filters") = filters);
    }

    py::object results;
    if (do_rerank) {
        results = co_await rerank(query, candidates, top_k);
    } else {
        results = first(candidates, top_k);
    }
    if (use_cache && qm::truthy(results)) co_await store_results(cache_query, kind, results, cache_named);
    record_outcome(span, results, false);
    co_return results;
}

// The cached hits, recorded on the span, or None after a miss or any error of the cache.
qm::Coro HybridSearch::cached_results(py::object span, std::string cache_query, std::string kind,
                                      py::dict cache_named) {
    std::exception_ptr failure;
    try {
        py::object cache = co_await collaborator("get_redis")();
        py::object cached = co_await cache.attr(qm::interned("get_search_results"))(cache_query, kind, **cache_named);
        if (!cached.is_none() && !is_empty_list(cached)) {
            record_outcome(span, cached, true);
            co_return cached;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        qm::rethrow_if_cancel_or_exit(failure);
        state.logger().debug("Cache lookup failed: %s", qm::error_text(failure));
    }
    co_return py::none();
}

qm::Coro HybridSearch::store_results(std::string cache_query, std::string kind, py::object results,
                                     py::dict cache_named) {
    std::exception_ptr failure;
    try {
        py::object cache = co_await collaborator("get_redis")();
        co_await cache.attr(qm::interned("cache_search_results"))(cache_query, kind, results, **cache_named);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        qm::rethrow_if_cancel_or_exit(failure);
        state.logger().debug("Cache store failed: %s", qm::error_text(failure));
    }
    co_return py::none();
}

qm::Coro HybridSearch::embed_query(py::object query) {
    py::object dense = co_await embedder.attr("encode_single_async")(query);
    py::object sparse = sparse_service.attr("embed_single")(query);
    co_return py::make_tuple(dense, sparse);
}

// The search object is made and searched in C++, without two trips through the binding's
// argument parsing: a cached search is short enough for those to show.
qm::Coro hybrid_search(py::object query, py::object top_k, py::object filters, py::object rerank,
                       py::object query_type) {
    py::object owner = py::cast(HybridSearch());  // lives in this frame, so the search's `this` does too
    HybridSearch& searcher = owner.cast<HybridSearch&>();
    co_return co_await searcher.search(query, top_k, filters, py::bool_(true), rerank, query_type);
}

}  // namespace qm::hybrid
