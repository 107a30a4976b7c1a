// The search request: profile filter, cache lookup, query embedding, one vector-store query,
// rerank or cut, cache store, all inside one tracing span.
//
// A search served from the cache is about as long as one Redis GET, so its path is written to do
// little besides: the lookup runs in the search's own frame, the texts it hands out are made once,
// and the calls into the cache and the tracing helpers go straight to vectorcall.
#include "hybrid_search.hpp"

#include "common/call.hpp"
#include "common/errors.hpp"
#include "common/py.hpp"
#include "common/text.hpp"
#include "state.hpp"

#include <optional>


namespace qm::hybrid {
namespace {

enum class Kind { hybrid, dense, sparse };
constexpr const char* KIND_NAMES[] = {"hybrid", "dense", "sparse"};

// The texts every search hands out, interned once.
struct Texts {
    qm::Name kind_names[3] = {qm::Name{KIND_NAMES[0]}, qm::Name{KIND_NAMES[1]}, qm::Name{KIND_NAMES[2]}};
    qm::Name suffixes[3] = {qm::Name{"_hybrid"}, qm::Name{"_dense"}, qm::Name{"_sparse"}};
    qm::Name reranked_suffixes[3] = {qm::Name{"_hybrid_reranked"}, qm::Name{"_dense_reranked"},
                                     qm::Name{"_sparse_reranked"}};
    qm::Name span_name{"search.hybrid"};
    qm::Name tracer_name{"quillomar.search"};
    qm::Name span_kind{"RETRIEVER"};
    qm::Name text_plain{"text/plain"};
    py::handle start_span_names = py::make_tuple(qm::interned("kind"), qm::interned("attributes"),
                                                 qm::interned("tracer_name")).release();
    qm::Name input_value{"input.value"};
    qm::Name input_mime_type{"input.mime_type"};
    qm::Name search_type{"metadata.search.type"};
    qm::Name search_top_k{"metadata.search.top_k"};
    qm::Name search_use_cache{"metadata.search.use_cache"};
    qm::Name search_rerank{"metadata.search.rerank"};
    qm::Name search_filters{"metadata.search.filters"};
    qm::Name cache_hit{"metadata.search.cache_hit"};
    qm::Name output_value{"output.value"};
    qm::Name results_count{"results_count"};
    qm::Name top_k{"top_k"};
    qm::Name sparse_profile{"sparse_profile"};
    qm::Name profile_version{"profile_version"};
    qm::Name enter{"__enter__"};
    qm::Name exit{"__exit__"};
    qm::Name get_search_results{"get_search_results"};
    qm::Name cache_search_results{"cache_search_results"};
    qm::Name rerank_enabled{"rerank_enabled"};
    qm::Name get_redis{"get_redis"};
    qm::Name start_span{"start_span"};
    qm::Name serialize_for_span{"serialize_for_span"};
    qm::Name set_span_attributes{"set_span_attributes"};
    qm::Name attach_retrieval_documents{"attach_retrieval_documents"};
    qm::Name record_span_error{"record_span_error"};
    qm::Name get_embedding_service{"get_embedding_service"};
    qm::Name get_sparse_service{"get_sparse_service"};
};

const Texts& texts() {
    static const Texts made;  // kept for the life of the interpreter, like interned names
    return made;
}

py::handle kind_name(Kind kind) { return texts().kind_names[static_cast<int>(kind)]; }

Kind checked_kind(py::handle query_type) {
    for (int i = 0; i < 3; ++i) {
        if (qm::text_equals(query_type, KIND_NAMES[i])) return static_cast<Kind>(i);
    }
    qm::raise_value_error("query_type must be one of 'hybrid', 'dense', 'sparse'; got " +
                          qm::to_str(py::repr(query_type)));
}

bool uses_sparse_profile(Kind kind) { return kind != Kind::dense; }

qm::Coro awaited(py::object awaitable) { co_return co_await awaitable; }

// get_redis() as this module holds it; the Redis module's own function is entered in C++.
qm::Coro connected_cache() {
    const qm::redis::SearchCacheApi& api = cache_api();
    py::object get_redis = state.bound(texts().get_redis);
    if (get_redis.is(api.get_redis_function)) co_return co_await api.get_redis();
    co_return co_await qm::call(get_redis);
}

// cache.get_search_results(query, kind, **named) and cache.cache_search_results(query, kind,
// results, **named); a RedisCache's own methods are entered in C++.
qm::Coro cached_results(py::handle cache, py::handle query, py::handle kind, py::dict named) {
    const qm::redis::SearchCacheApi& api = cache_api();
    if (qm::has_exact_type(cache, api.cache_type)) return api.get_search_results(cache, query, kind, std::move(named));
    return awaited(qm::call_with_named(cache.attr(texts().get_search_results), named, query, kind));
}

qm::Coro store_in_cache(py::handle cache, py::handle query, py::handle kind, py::handle results, py::dict named) {
    const qm::redis::SearchCacheApi& api = cache_api();
    if (qm::has_exact_type(cache, api.cache_type)) {
        return api.cache_search_results(cache, query, kind, results, std::move(named));
    }
    return awaited(qm::call_with_named(cache.attr(texts().cache_search_results), named, query, kind, results));
}

bool is_hit(py::handle cached) {
    return !cached.is_none() && !(qm::is_list(cached) && py::len(cached) == 0);
}

void record_outcome(py::handle span, py::handle results, bool cache_hit) {
    const Texts& text = texts();
    py::dict count;
    count[text.results_count] = py::len(results);
    py::dict attributes;
    attributes[text.cache_hit] = py::bool_(cache_hit);
    attributes[text.output_value] = qm::call(state.bound(text.serialize_for_span), count);
    qm::call(state.bound(text.set_span_attributes), span, attributes);
    qm::call(state.bound(text.attach_retrieval_documents), span, results);
}

// The named arguments both cache calls pass, so a store is found by the lookup of an identical search.
py::dict cache_arguments(py::handle top_k, py::handle filters) {
    py::dict named;
    named[texts().top_k] = top_k;
    if (qm::truthy(filters)) qm::update(named, filters);
    return named;
}

py::object first(py::handle items, py::handle count) {
    return items[py::slice(py::none(), py::reinterpret_borrow<py::object>(count), py::none())];
}

// The span context of one search, its seven opening attributes set.
py::object start_search_span(py::handle query, py::handle top_k, py::handle filters, py::handle use_cache,
                             py::handle do_rerank, py::handle query_type) {
    const Texts& text = texts();
    py::dict attributes;
    attributes[text.input_value] = query;
    attributes[text.input_mime_type] = text.text_plain.handle();
    attributes[text.search_type] = query_type;
    attributes[text.search_top_k] = top_k;
    attributes[text.search_use_cache] = use_cache;
    attributes[text.search_rerank] = do_rerank;
    attributes[text.search_filters] =
        qm::call(state.bound(text.serialize_for_span), qm::truthy(filters) ? filters : py::handle(py::dict()));
    // start_span(name, kind=..., attributes=..., tracer_name=...)
    return qm::call_with_keywords(state.bound(text.start_span), text.start_span_names, text.span_name, text.span_kind,
                                  attributes, text.tracer_name);
}

}  // namespace

void require_query_text(py::handle query) {
    if (!qm::is_text(query)) qm::raise_wrong_type("query", "text", query);
    // A text without words has no sparse terms and one constant dense vector, which would rank
    // every point alike.
    if (qm::is_blank(query)) qm::raise_value_error("query must hold words, not " + qm::to_str(py::repr(query)));
    qm::require_encodable_text(query, "query");
}

void require_hit_count(py::handle top_k) {
    py::object count;
    try {
        count = qm::as_index(top_k);
    } catch (py::error_already_set&) {
        qm::raise_wrong_type("top_k", "an integer", top_k);
    }
    // Past what a long long holds is a count like any other, unless it is negative.
    std::optional<long long> value = qm::int_value(count);
    if (value ? *value < 1 : count < py::int_(0)) {
        qm::raise_value_error("top_k must be 1 or larger, not " + qm::to_str(py::repr(top_k)));
    }
}

py::object sparse_vector(py::handle encoded) {
    return state.bound("SparseVector")(py::arg("indices") = encoded.attr("indices"),
                                        py::arg("values") = encoded.attr("values"));
}

HybridSearch::HybridSearch()
    : embedder(qm::call(state.bound(texts().get_embedding_service))),
      sparse_service(qm::call(state.bound(texts().get_sparse_service))),
      reranker_marker(py::none()) {}

// The cache key and the profile copy read the filters as a map before the vector store does.
static bool given_filters(py::handle filters) {
    if (!qm::truthy(filters)) return false;
    if (qm::getattr_or(filters, "items", py::none()).is_none()) {
        qm::raise_wrong_type("filters", "a map from payload field to value", filters);
    }
    return true;
}

py::dict HybridSearch::with_profile(py::handle filters) const {
    py::dict copy = given_filters(filters) ? qm::copy_of_map(filters) : py::dict();
    copy[texts().sparse_profile] = sparse_service.attr(texts().profile_version);
    return copy;
}

py::object HybridSearch::sparse_vector_of(py::handle query) const {
    return sparse_vector(sparse_service.attr("embed_single")(query));
}

qm::Coro HybridSearch::search(py::object query, py::object top_k, py::object filters, py::object use_cache,
                              py::object rerank, py::object query_type) {
    return run_search(this, std::move(query), std::move(top_k), std::move(filters), std::move(use_cache),
                      std::move(rerank), std::move(query_type));
}

qm::Coro HybridSearch::run_search(HybridSearch* searcher, py::object query, py::object top_k, py::object filters,
                                  py::object use_cache, py::object rerank, py::object query_type) {
    std::optional<HybridSearch> made;  // the search object of hybrid_search, in this frame
    if (!searcher) searcher = &made.emplace();
    const Texts& text = texts();
    const Kind kind = checked_kind(query_type);
    require_query_text(query);
    require_hit_count(top_k);
    py::object do_rerank = rerank.is_none() ? state.settings().attr(text.rerank_enabled) : rerank;
    py::object context = start_search_span(query, top_k, filters, use_cache, do_rerank, query_type);
    py::object span = qm::call_method(context, text.enter);

    py::object results;
    std::exception_ptr failure;
    try {
        given_filters(filters);
        const bool reranks = qm::truthy(do_rerank);
        const bool cached = qm::truthy(use_cache);
        py::object search_filters = uses_sparse_profile(kind) ? py::object(searcher->with_profile(filters)) : filters;
        int at = static_cast<int>(kind);
        py::object cache_query = qm::text_of(query) + py::reinterpret_borrow<py::str>(
                                                           reranks ? text.reranked_suffixes[at] : text.suffixes[at]);
        py::dict cache_named = cache_arguments(top_k, search_filters);
        if (cached) {
            // Any ordinary error of the lookup, serving a hit included, makes it a miss.
            std::exception_ptr lookup_failure;
            try {
                py::object cache = co_await connected_cache();
                py::object hit = co_await cached_results(cache, cache_query, kind_name(kind), cache_named);
                if (is_hit(hit)) {
                    record_outcome(span, hit, true);
                    results = std::move(hit);
                }
            } catch (...) {
                lookup_failure = std::current_exception();
            }
            if (lookup_failure) {
                qm::rethrow_if_cancel_or_exit(lookup_failure);
                state.logger().debug("Cache lookup failed: %s", qm::error_text(lookup_failure));
            }
        }
        if (!results) {
            results = co_await searcher->retrieve_and_store(span, query, top_k, search_filters, cached, reranks,
                                                            static_cast<int>(kind), cache_query, cache_named);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        qm::call_method(context, text.exit, py::none(), py::none(), py::none());
        co_return results;
    }
    // A cancellation passes through unrecorded; any other error is recorded on the span first.
    py::object error = qm::python_exception(failure);
    if (!qm::is_cancel_or_exit(error)) qm::call(state.bound(text.record_span_error), span, error);
    py::object traceback = error.attr("__traceback__");
    if (qm::truthy(qm::call_method(context, text.exit, py::type::of(error), error, traceback))) {
        co_return py::none();
    }
    std::rethrow_exception(failure);
}

qm::Coro HybridSearch::retrieve_and_store(py::object span, py::object query, py::object top_k, py::object filters,
                                          bool use_cache, bool do_rerank, int kind_index, py::object cache_query,
                                          py::dict cache_named) {
    const Kind kind = static_cast<Kind>(kind_index);
    py::object fetch_limit = do_rerank ? state.setting("rerank_top_k") : top_k;
    py::object store = co_await state.bound("get_qdrant")();

    py::object candidates;
    if (kind == Kind::dense) {
        py::object vector = co_await embedder.attr("encode_single_async")(query);
        candidates = co_await store.attr("search")(py::arg("query_vector") = vector, py::arg("top_k") = fetch_limit,
                                                   py::arg("filters") = filters);
    } else if (kind == Kind::sparse) {
        candidates = co_await store.attr("sparse_search")(py::arg("sparse_query") = sparse_vector_of(query),
                                                          py::arg("top_k") = fetch_limit, py::arg("filters") = filters);
    } else {
        py::object vectors = co_await embed_query(query);
        candidates = co_await store.attr("hybrid_search")(
            py::arg("dense_query") = vectors[py::int_(0)], py::arg("sparse_query") = sparse_vector(vectors[py::int_(1)]),
            py::arg("top_k") = fetch_limit, py::arg("filters") = filters);
    }

    py::object results;
    bool storable = true;
    if (do_rerank) {
        py::object reranked = co_await checked_rerank(query, candidates, top_k);
        results = reranked[py::int_(0)];
        storable = qm::truthy(reranked[py::int_(1)]);
    } else {
        results = first(candidates, top_k);
    }
    if (use_cache && storable && qm::truthy(results)) {
        co_await store_results(cache_query, py::reinterpret_borrow<py::object>(kind_name(kind)), results, cache_named);
    }
    record_outcome(span, results, false);
    co_return results;
}

qm::Coro HybridSearch::store_results(py::object cache_query, py::object kind, py::object results,
                                     py::dict cache_named) {
    std::exception_ptr failure;
    try {
        py::object cache = co_await connected_cache();
        co_await store_in_cache(cache, cache_query, kind, results, cache_named);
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

// The search object is made in the search's own frame, which it outlives: no Python object is made
// for it, no coroutine stands between the caller and the search, and the search is entered
// without the binding's argument parsing.
qm::Coro hybrid_search(py::object query, py::object top_k, py::object filters, py::object rerank,
                       py::object query_type) {
    return HybridSearch::run_search(nullptr, std::move(query), std::move(top_k), std::move(filters), py::bool_(true),
                                    std::move(rerank), std::move(query_type));
}

}  // namespace qm::hybrid
