#include "commit_processor.hpp"
#include "state.hpp"

#include "common/collectable.hpp"
#include "common/py.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;
using qm::commits::CommitProcessor;

PYBIND11_MODULE(commits, m) {
    m.doc() = "Commit history processing: ingestion, embeddings, summaries and per-file history.";
    qm::commits::state.init(m, qm::with_settings);
    qm::commits::state.bind_imports({
        {"quillomar.embeddings", "get_embedding_service"},
        {"quillomar.llm", "get_llm_service"},
        {"quillomar.storage.arango", "get_arango"},
    });

    m.def("_compact_commit_stats", &qm::commits::compact_commit_stats, py::arg("stats"),
          "A copy of a statistics record with its 'commit_shas' list replaced by 'commit_shas_count'.");

    py::class_<CommitProcessor>(m, "CommitProcessor", py::custom_type_setup(qm::make_collectable<CommitProcessor>),
                                "Brings one repository's commit history into the commit store.")
        .def(py::init<py::object, py::object>(), py::arg("repo_path"), py::arg("repo_name") = py::none())
        .def_property_readonly("_repo_path", &CommitProcessor::repo_path)
        .def_property_readonly("_repo_name", &CommitProcessor::repo_name)
        .def_property_readonly("_llm", &CommitProcessor::llm)
        .def_property_readonly("_embedder", &CommitProcessor::embedder)
        .def("process_commits", &CommitProcessor::process_commits, py::arg("limit") = 1000,
             py::arg("since") = py::none(), py::arg("since_sha") = py::none(), py::arg("summarize") = true,
             py::arg("embed_commits") = false, py::arg("batch_size") = 10,
             "Ingest, then backfill embeddings and summarise as asked; returns the merged statistics.")
        .def("ingest_commits", &CommitProcessor::ingest_commits, py::arg("limit") = 1000, py::arg("since") = py::none(),
             py::arg("since_sha") = py::none(), py::arg("embed_commits") = false, py::arg("batch_size") = 10,
             "Store each loaded commit with its edges, optionally embedding its message.")
        .def("summarize_commits", &CommitProcessor::summarize_commits, py::arg("limit") = 1000,
             py::arg("since") = py::none(), py::arg("since_sha") = py::none(), py::arg("embed_commits") = false,
             py::arg("batch_size") = 10, "Write an LLM summary for each stored commit that has none.")
        .def("embed_missing_commits", &CommitProcessor::embed_missing_commits, py::arg("limit") = 1000,
             py::arg("since") = py::none(), py::arg("since_sha") = py::none(), py::arg("batch_size") = 10,
             "Embed each stored commit that has no embedding.")
        .def("_load_commits", &CommitProcessor::load_commits, py::arg("limit"), py::arg("since"), py::arg("since_sha"))
        .def("_build_ingest_payload", &CommitProcessor::build_ingest_payload, py::arg("commit"))
        .def("_summarize_commit", &CommitProcessor::summarize_commit, py::arg("commit"))
        .def("_embed_commit_text", &CommitProcessor::embed_commit_text, py::arg("message"), py::arg("summary"))
        .def("_get_commit_diff", &CommitProcessor::get_commit_diff, py::arg("commit"), py::arg("max_chars") = 2000)
        .def("_create_commit_edges", &CommitProcessor::create_commit_edges, py::arg("arango"), py::arg("commit_data"))
        .def("get_file_history", &CommitProcessor::get_file_history, py::arg("file_path"), py::arg("limit") = 10,
             "The commits that changed one file, read from the repository: sha, message, author, timestamp.");

    m.def("process_repository_commits", &qm::commits::process_repository_commits, py::arg("repo_path"),
          py::arg("limit") = 1000, py::arg("summarize") = true,
          "Process a repository's commits with summaries and without embeddings.");
}
