// What the stages add to a stored commit: an LLM summary written from the message and the diff
// statistics, and an embedding of message and summary. Both are best effort: a failing service
// costs that commit its summary or embedding, never the stage.
#include "commit_processor.hpp"
#include "state.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"
#include "common/text.hpp"

#include <exception>

namespace qm::commits {

py::str CommitProcessor::get_commit_diff(py::object commit, py::object max_chars) {
    try {
        py::module_ core = py::module_::import("quillomar_core_py");
        py::object stat = core.attr("commit_diff_stat")(repo_path_text(), commit["sha"]);
        if (!qm::is_text(stat)) return py::str("");
        return stat[py::slice(py::none(), py::reinterpret_borrow<py::object>(max_chars), py::none())];
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        return py::str("");
    }
}

Coro CommitProcessor::summarize_commit(py::object commit) {
    py::object sha = commit["sha"];
    try {
        py::object diff_text = get_commit_diff(commit, state.setting("commit_diff_max_chars"));
        py::object summary = co_await llm_.attr("summarize_commit")(commit["message"], diff_text);
        if (!qm::is_text(summary)) {
            throw py::type_error("summary must be text, not '" + qm::type_name(summary) + "'");
        }
        py::str trimmed = summary.attr("strip")();
        if (qm::text_length(trimmed) == 0) co_return py::none();
        co_return trimmed;
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        state.logger().warning(("Could not summarize commit " + qm::to_str(sha) + ": " + qm::error_text(failure)).c_str());
    }
    co_return py::none();
}

Coro CommitProcessor::embed_commit_text(py::object message, py::object summary) {
    py::str text = qm::text_of(message) + py::str("\n") + qm::text_of(summary);
    try {
        co_return co_await embedder_.attr("encode_single_async")(text);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        qm::rethrow_if_cancel_or_exit(failure);
        state.logger().debug(("Could not embed summarized commit text: " + qm::error_text(failure)).c_str());
    }
    co_return py::none();
}

}  // namespace qm::commits
