// Reranking: the candidates' texts scored against the query by the native core, off the event
// loop, and the hits returned in the core's order with their rerank scores.
#include "hybrid_search.hpp"

#include "common/py.hpp"
#include "state.hpp"

#include <optional>
#include <string>
#include <unordered_set>

namespace qm::hybrid {
namespace {

py::list document_texts(py::handle candidates) {
    py::list texts;
    for (py::handle candidate : candidates) texts.append(candidate.attr("get")("text", ""));
    return texts;
}

// Runs on a worker thread of the loop's default pool; the core releases the GIL while it scores.
py::object score_on_worker(py::object core, py::object query, py::list documents) {
    py::dict request;
    request["query"] = query;
    request["documents"] = documents;
    request["model"] = state.setting("rerank_model");
    return qm::json_loads(core.attr("rerank_scores")(qm::json_dumps(request)));
}

// The candidate position a reply entry names, or -1 for one that names none (or one already taken).
long long candidate_position(py::handle index, std::size_t candidates, std::unordered_set<long long>& taken) {
    if (!qm::is_integer(index)) return -1;
    std::optional<long long> named = qm::int_value(index);
    if (!named || *named < 0 || static_cast<std::size_t>(*named) >= candidates) return -1;
    const long long position = *named;
    if (!taken.insert(position).second) return -1;
    return position;
}

// A reply's text in a message, cut short: a reply lists every candidate.
std::string shown(py::handle value) {
    std::string text = qm::to_str(py::repr(value));
    constexpr std::size_t SHOWN = 200;
    if (text.size() > SHOWN) text = text.substr(0, SHOWN) + "...";
    return text;
}

py::list reply_entries(py::handle reply) {
    if (qm::is_dict(reply)) {
        py::object scores = qm::get_or_none(reply, "scores");
        if (qm::is_list(scores)) return py::reinterpret_borrow<py::list>(scores);
    }
    qm::raise_runtime_error("Rerank reply holds no list of scores: " + shown(reply));
}

}  // namespace

py::object HybridSearch::reranker() {
    if (reranker_marker.is_none()) {
        py::module_::import("quillomar.velmorra").attr("require_capability")("local_rerank", "reranking");
        state.logger().info("Reranking with the native core, model %s", qm::to_str(state.setting("rerank_model")));
        reranker_marker = py::bool_(true);
    }
    return reranker_marker;
}

qm::Coro HybridSearch::rerank(py::object query, py::object candidates, py::object top_k) {
    py::object outcome = co_await checked_rerank(std::move(query), std::move(candidates), std::move(top_k));
    co_return py::object(outcome[py::int_(0)]);
}

qm::Coro HybridSearch::checked_rerank(py::object query, py::object candidates, py::object top_k) {
    const std::size_t count = py::len(candidates);
    if (count == 0) co_return py::make_tuple(py::list(), true);
    reranker();
    py::object core = py::module_::import("quillomar_core_py");
    py::object task = py::cpp_function(
        [core, query, documents = document_texts(candidates)] { return score_on_worker(core, query, documents); });
    py::object loop = qm::module_attr("asyncio", "get_running_loop")();
    py::object reply = co_await loop.attr("run_in_executor")(py::none(), task);

    // An entry the search cannot use (no map, a score that is no finite number, an index naming no
    // candidate, or one already taken) must neither fail the search nor pick a hit from the end of
    // the list, nor reach the cache: it is skipped, the others keep their order.
    py::list reranked;
    bool skipped = false;
    std::unordered_set<long long> taken;
    for (py::handle entry : reply_entries(reply)) {
        if (!qm::is_dict(entry)) {
            state.logger().warning("Rerank reply entry %s is not a map; entry skipped", shown(entry));
            skipped = true;
            continue;
        }
        py::object score = qm::get_or_none(entry, "score");
        if (!qm::is_finite_number(score)) {
            state.logger().warning("Rerank reply entry %s has no finite number as its score; entry skipped",
                                   shown(entry));
            skipped = true;
            continue;
        }
        py::object index = qm::get_or_none(entry, "index");
        long long position = candidate_position(index, count, taken);
        if (position < 0) {
            state.logger().warning("Rerank reply names no candidate at index %s of %d; entry skipped",
                                   qm::to_str(py::repr(index)), static_cast<long long>(count));
            skipped = true;
            continue;
        }
        py::dict hit = qm::copy_of_map(candidates[py::int_(position)]);
        hit["rerank_score"] = score;
        reranked.append(hit);
    }
    if (reranked.empty()) qm::raise_runtime_error("Rerank reply scores no candidate: " + shown(reply));
    co_return py::make_tuple(reranked[py::slice(py::none(), top_k, py::none())], !skipped);
}

}  // namespace qm::hybrid
