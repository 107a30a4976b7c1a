// The search request: profile filter, cache lookup, query embedding, one vector-store query,
// rerank or cut, cache store, all inside one tracing span.
//
// A search served from the cache is about as long as one Redis GET, so its path is written to do
// little besides: the lookup runs in the search's own frame, the texts it hands out are made once,
// and the calls into the cache and the tracing helpers go straight to vectorcall.
#include "hybrid_search.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"
#include "state.hpp"

#include <optional>


namespace qm::hybrid {
namespace {

enum class Kind { hybrid, dense, sparse };
constexpr const char* KIND_NAMES[] = {"hybrid", "dense", "sparse"};

// The texts every search hands out, interned once.
struct Texts {
    py::handle kind_names[3] = {qm::interned(KIND_NAMES[0]), qm::interned(KIND_NAMES[1]), qm::interned(KIND_NAMES[2])};
    py::handle suffixes[3] = {qm::interned("_hybrid"), qm::interned("_dense"), qm::interned("_sparse")};
    py::handle reranked_suffixes[3] = {qm::interned("_hybrid_reranked"), qm::interned("_dense_reranked"),
                                       qm::interned("_sparse_reranked")};
    py::handle span_name = qm::interned("search.hybrid");
    py::handle tracer_name = qm::interned("quillomar.search");
    py::handle span_kind = qm::interned("RETRIEVER");
    py::handle text_plain = qm::interned("text/plain");
    py::handle start_span_names = py::make_tuple(qm::interned("kind"), qm::interned("attributes"),
                                                 qm::interned("tracer_name")).release();
    py::handle input_value = qm::interned("input.value");
    py::handle input_mime_type = qm::interned("input.mime_type");
    py::handle search_type = qm::interned("metadata.search.type");
    py::handle search_top_k = qm::interned("metadata.search.top_k");
    py::handle search_use_cache = qm::interned("metadata.search.use_cache");
    py::handle search_rerank = qm::interned("metadata.search.rerank");
    py::handle search_filters = qm::interned("metadata.search.filters");
    py::handle cache_hit = qm::interned("metadata.search.cache_hit");
    py::handle output_value = qm::interned("output.value");
    py::handle results_count = qm::interned("results_count");
    py::handle top_k = qm::interned("top_k");
    py::handle sparse_profile = qm::interned("sparse_profile");
    py::handle profile_version = qm::interned("profile_version");
    py::handle enter = qm::interned("__enter__");
    py::handle exit = qm::interned("__exit__");
    py::handle get_search_results = qm::interned("get_search_results");
    py::handle cache_search_results = qm::interned("cache_search_results");
    py::handle rerank_enabled = qm::interned("rerank_enabled");
    py::handle get_redis = qm::interned("get_redis");
    py::handle start_span = qm::interned("start_span");
    py::handle serialize_for_span = qm::interned("serialize_for_span");
    py::handle set_span_attributes = qm::interned("set_span_attributes");
    py::handle attach_retrieval_documents = qm::interned("attach_retrieval_documents");
    py::handle record_span_error = qm::interned("record_span_error");
    py::handle get_embedding_service = qm::interned("get_embedding_service");
    py::handle get_sparse_service = qm::interned("get_sparse_service");
};

const Texts& texts() {
    static const Texts made;  // kept for the life of the interpreter, like interned names
    return made;
}

py::handle kind_name(Kind kind) { return texts().kind_names[static_cast<int>(kind)]; }

Kind checked_kind(py::handle query_type) {
    if (PyUnicode_Check(query_type.ptr())) {
        for (int i = 0; i < 3; ++i) {
            if (PyUnicode_CompareWithASCIIString(query_type.ptr(), KIND_NAMES[i]) == 0) return static_cast<Kind>(i);
        }
    }
    qm::raise_value_error("query_type must be one of 'hybrid', 'dense', 'sparse'; got " +
                          qm::to_str(py::repr(query_type)));
}

bool uses_sparse_profile(Kind kind) { return kind != Kind::dense; }

// callable(*positional) and callable(*positional, **named), `named` a dict.
template <class... Handles> py::object call(py::handle callable, Handles... positional) {
    PyObject* args[] = {py::handle(positional).ptr()...};
    PyObject* result = PyObject_Vectorcall(callable.ptr(), args, sizeof...(Handles), nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

template <class... Handles>
py::object call_method(py::handle self, py::handle name, py::handle named, Handles... positional) {
    PyObject* args[] = {py::handle(positional).ptr()...};
    py::object method = self.attr(name);
    PyObject* result = PyObject_VectorcallDict(method.ptr(), args, sizeof...(Handles), named.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// self.name(*positional), without making the bound method.
template <class... Handles>
py::object call_method_positional(py::handle self, py::handle name, Handles... positional) {
    PyObject* args[] = {self.ptr(), py::handle(positional).ptr()...};
    constexpr size_t count = (1 + sizeof...(Handles)) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    PyObject* result = PyObject_VectorcallMethod(name.ptr(), args, count, nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

qm::Coro awaited(py::object awaitable) { co_return co_await awaitable; }

// get_redis() as this module holds it; the Redis module's own function is entered in C++.
qm::Coro connected_cache() {
    const qm::redis::SearchCacheApi& api = cache_api();
    py::object get_redis = state.bound(texts().get_redis);
    if (get_redis.ptr() == api.get_redis_function) co_return co_await api.get_redis();
    co_return co_await call(get_redis);
}

// cache.get_search_results(query, kind, **named) and cache.cache_search_results(query, kind,
// results, **named); a RedisCache's own methods are entered in C++.
qm::Coro cached_results(py::handle cache, py::handle query, py::handle kind, py::dict named) {
    const qm::redis::SearchCacheApi& api = cache_api();
    if (Py_TYPE(cache.ptr()) == api.cache_type) return api.get_search_results(cache, query, kind, std::move(named));
    return awaited(call_method(cache, texts().get_search_results, named, query, kind));
}

qm::Coro store_in_cache(py::handle cache, py::handle query, py::handle kind, py::handle results, py::dict named) {
    const qm::redis::SearchCacheApi& api = cache_api();
    if (Py_TYPE(cache.ptr()) == api.cache_type) {
        return api.cache_search_results(cache, query, kind, results, std::move(named));
    }
    return awaited(call_method(cache, texts().cache_search_results, named, query, kind, results));
}

bool is_hit(py::handle cached) {
    return !cached.is_none() && !(PyList_Check(cached.ptr()) && PyList_GET_SIZE(cached.ptr()) == 0);
}

void record_outcome(py::handle span, py::handle results, bool cache_hit) {
    const Texts& text = texts();
    py::dict count;
    count[text.results_count] = py::len(results);
    py::dict attributes;
    attributes[text.cache_hit] = py::bool_(cache_hit);
    attributes[text.output_value] = call(state.bound(text.serialize_for_span), count);
    call(state.bound(text.set_span_attributes), span, attributes);
    call(state.bound(text.attach_retrieval_documents), span, results);
}

// The named arguments both cache calls pass, so a store is found by the lookup of an identical search.
py::dict cache_arguments(py::handle top_k, py::handle filters) {
    py::dict named;
    named[texts().top_k] = top_k;
    if (qm::truthy(filters) && PyDict_Update(named.ptr(), filters.ptr()) != 0) throw py::error_already_set();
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
    attributes[text.input_mime_type] = text.text_plain;
    attributes[text.search_type] = query_type;
    attributes[text.search_top_k] = top_k;
    attributes[text.search_use_cache] = use_cache;
    attributes[text.search_rerank] = do_rerank;
    attributes[text.search_filters] =
        call(state.bound(text.serialize_for_span), qm::truthy(filters) ? filters : py::handle(py::dict()));
    PyObject* args[] = {text.span_name.ptr(), text.span_kind.ptr(), attributes.ptr(), text.tracer_name.ptr()};
    PyObject* context = PyObject_Vectorcall(state.bound(text.start_span).ptr(), args, 1, text.start_span_names.ptr());
    if (!context) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(context);
}

}  // namespace

py::object sparse_vector(py::handle encoded) {
    return state.bound("SparseVector")(py::arg("indices") = encoded.attr("indices"),
                                        py::arg("values") = encoded.attr("values"));
}

HybridSearch::HybridSearch()
    : embedder(call(state.bound(texts().get_embedding_service))),
      sparse_service(call(state.bound(texts().get_sparse_service))),
      reranker_marker(py::none()) {}

py::dict HybridSearch::with_profile(py::handle filters) const {
    py::dict copy = qm::truthy(filters) ? qm::copy_of_map(filters) : py::dict();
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
    py::object do_rerank = rerank.is_none() ? state.settings().attr(text.rerank_enabled) : rerank;
    py::object context = start_search_span(query, top_k, filters, use_cache, do_rerank, query_type);
    py::object span = call_method_positional(context, text.enter);

    py::object results;
    std::exception_ptr failure;
    try {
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
        call_method_positional(context, text.exit, py::none(), py::none(), py::none());
        co_return results;
    }
    // A cancellation passes through unrecorded; any other error is recorded on the span first.
    py::object error = qm::python_exception(failure);
    if (!qm::is_cancel_or_exit(error)) call(state.bound(text.record_span_error), span, error);
    py::object traceback = error.attr("__traceback__");
    if (qm::truthy(call_method_positional(context, text.exit, py::type::of(error), error, traceback))) {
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
    if (do_rerank) {
        results = co_await rerank(query, candidates, top_k);
    } else {
        results = first(candidates, top_k);
    }
    if (use_cache && qm::truthy(results)) {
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
