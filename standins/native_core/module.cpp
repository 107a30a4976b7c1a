// The native core's Python surface: eighteen synchronous functions taking and returning text.
#include "change_scan.hpp"
#include "errors.hpp"
#include "fingerprint.hpp"
#include "git_history.hpp"
#include "handshake.hpp"
#include "languages.hpp"
#include "path_filter.hpp"
#include "repo_metadata.hpp"
#include "rerank.hpp"
#include "sparse_encoder.hpp"
#include "text_search.hpp"

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <filesystem>

namespace py = pybind11;

namespace {

// Messages may quote request text or names read from disk, neither of which need be UTF-8 cut
// at a character boundary: they are decoded leniently so that the error itself never fails.
py::str message_text(const char* text) {
    // The decoder returns a new reference, which reinterpret_steal takes over without adding
    // another. An undecodable byte such as 0xff shows up as the four characters \xff.
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "backslashreplace"));
}

void set_error(PyObject* type, const std::exception& failure) {
    // PyErr_SetObject takes its own reference, so the temporary string may go at the end of the
    // statement.
    PyErr_SetObject(type, message_text(failure.what()).ptr());
}

// Types without a branch here leave the function as C++ exceptions, and pybind11 then tries its
// other translators, ending with its defaults for the standard exceptions. Python objects may be
// created here although many calls run without the GIL: unwinding has destroyed the call guard,
// and so taken the GIL back, before a translator runs.
void translate_errors(std::exception_ptr error) {
    try {
        // Rethrowing is how the concrete type behind an exception_ptr is recovered for the catch
        // clauses.
        if (error) std::rethrow_exception(error);
    } catch (const std::filesystem::filesystem_error& failure) {
        // OSError picks the subclass (FileNotFoundError, PermissionError, ...) from the errno;
        // the path is decoded as Python decodes file names, so it names the file exactly.
        const std::string& path = failure.path1().native();
        auto filename = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
        py::object exception = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            failure.code().value(), message_text(failure.code().message().c_str()), filename);
        // The type comes from the instance because calling OSError can return a subclass: ENOENT
        // yields a FileNotFoundError, which callers can then catch by that name.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    } catch (const qmcore::BadRequest& failure) {
        // The caller's input is at fault, for example a language mapping whose value is empty.
        set_error(PyExc_ValueError, failure);
    } catch (const qmcore::RepositoryError& failure) {
        set_error(PyExc_RuntimeError, failure);
    } catch (const nlohmann::json::exception& failure) {
        // This is the base class of the library's parse and type errors, so one branch covers them
        // all.
        set_error(PyExc_ValueError, failure);
    }
}

using release_gil = py::call_guard<py::gil_scoped_release>;

}  // namespace

// The first argument becomes part of the init function's name, so it must equal the name under
// which Python imports the extension.
PYBIND11_MODULE(quillomar_core_py, m) {
    m.doc() = "Native core: git history, ignore rules, change detection, languages, sparse vectors, reranking "
              "and repository metadata. Structured requests and replies are JSON text.";
    // Local registration limits the translator to functions of this module; other pybind11
    // extensions in the same process keep their own handling.
    py::register_local_exception_translator(translate_errors);

    m.def("handshake", &qmcore::handshake, "JSON text announcing the core's capabilities.");
    // The guard spans only the C++ call; arguments are converted before it and the result after
    // it, both with the GIL held. A function bound this way must not touch Python objects, and it
    // can run in several threads at once. The py::arg names are part of the interface, since
    // callers may pass them as keywords.
    m.def("scan_commits", &qmcore::scan_commits, py::arg("request"), release_gil(),
          "Commits of HEAD's history, newest first: {repo_path, limit, since_sha?, since_unix_ts?} -> {commits}.");
    m.def("commit_diff_stat", &qmcore::commit_diff_stat, py::arg("repo_path"), py::arg("commit_sha"), release_gil(),
          "Diff statistics of one commit against its first parent.");
    m.def("file_history", &qmcore::file_history, py::arg("request"), release_gil(),
          "Commits that changed one file, newest first: {repo_path, file_path, limit} -> [commit].");
    m.def("should_index_path", &qmcore::should_index_path, py::arg("request"),
          "True when {scan_config, path, is_dir} passes the ignore rules.");
    // Without a guard the GIL stays held throughout the call. The None comes from an empty
    // std::optional, whose conversion pybind11/stl.h provides.
    m.def("language_for_path", &qmcore::language_for_path, py::arg("path"),
          "Language name of a source file, or None.");
    // The mappings text is parsed anew on each call and nothing is kept from it, so installed
    // mappings are unaffected.
    m.def("language_for_path_with_mappings", &qmcore::language_for_path_with_mappings, py::arg("path"), py::arg("mappings"),
          "Language name with extra mappings ({'.ext' or file name: language}) taking precedence.");
    // Affects every later lookup in the process, whichever caller makes it. An invalid entry
    // raises ValueError and leaves the earlier mappings installed.
    m.def("set_custom_lang_mappings", &qmcore::set_custom_lang_mappings, py::arg("mappings"),
          "Installs language mappings for the whole process, replacing earlier ones.");
    m.def("invalidate_ignore_cache", &qmcore::invalidate_ignore_cache, py::arg("repo_root"),
          "Forgets the cached ignore rules of one repository root.");
    m.def("detect_changes_from_repo", &qmcore::detect_changes_from_repo, py::arg("request"), release_gil(),
          "Added, modified and deleted files against the previous scan state, with the new state.");
    m.def("update_change_state", &qmcore::update_change_state, py::arg("request"), release_gil(),
          "The change-detection state with only the named paths read again.");
    // overload_cast names the overload taking a single string_view, since a bare function name
    // would be ambiguous among several. The view points into the Python string's own UTF-8 text,
    // which the call's arguments keep alive while the GIL is released.
    m.def("files_containing", py::overload_cast<std::string_view>(&qmcore::files_containing), py::arg("request"),
          release_gil(), "The paths of a repository, in the order given, whose bytes contain any of the needles.");
    m.def("scan_config_fingerprint", &qmcore::scan_config_fingerprint, py::arg("scan_config"),
          "SHA-256 (hex) of the scan configuration's canonical JSON text.");
    m.def("rerank_scores", &qmcore::rerank_scores, py::arg("request"), release_gil(),
          "BM25 scores of {query, documents, model}, best first: {scores: [{index, score}]}.");
    m.def("scan_repo_metadata", &qmcore::scan_repo_metadata, py::arg("request"), release_gil(),
          "Packages, languages and declared dependencies of a repository.");
    m.def("find_repo_dependencies", &qmcore::find_repo_dependencies, py::arg("request"), release_gil(),
          "Dependencies of one repository that are packages of the others.");
    m.def("sparse_embed_single", &qmcore::sparse_embed_single, py::arg("text"), py::arg("profile"), release_gil(),
          "Sparse vector of one text under a sparse profile.");
    // The texts arrive as one JSON string and not as a Python list, so the work without the GIL
    // needs no access to Python objects.
    m.def("sparse_embed_batch", &qmcore::sparse_embed_batch, py::arg("texts"), py::arg("profile"), release_gil(),
          "Sparse vectors of a JSON list of texts: {embeddings}.");
}
