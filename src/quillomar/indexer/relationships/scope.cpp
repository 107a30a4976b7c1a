// Search-scope resolution: which indexed repository a file belongs to, and which repositories a
// search should cover given a repository, a file or a workspace.
#include "queries.hpp"
#include "relationships.hpp"
#include "rules.hpp"
#include "state.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace qm::relationships {

namespace {

// Every repository metadata document, or nothing when they cannot be read.
std::optional<py::list> all_repo_metadata(py::handle arango) {
    try {
        return py::list(arango.attr("_aql_dicts")(py::str(queries::all_repo_metadata)));
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        return std::nullopt;
    }
}

std::string text_field(py::handle document, const char* field) {
    py::object value = document.attr("get")(field);
    return value.is_none() && !document.contains(field) ? std::string() : qm::to_str(value);
}

// The text of a path given as text or as a path object.
std::string path_text(py::handle file_path) {
    py::object path = qm::fspath(file_path);
    if (!qm::is_text(path)) throw py::type_error("file path must be text or a path object");
    return qm::to_str(path);
}

// The repository whose stored root holds the file: the closest root, named by text.
py::object repo_by_root(const py::list& documents, const std::string& file) {
    std::vector<std::string> roots;
    roots.reserve(documents.size());
    for (py::handle document : documents) {
        bool named = qm::is_text(document.attr("get")("name"));
        roots.push_back(named ? text_field(document, "path") : std::string());
    }
    std::optional<std::size_t> closest = closest_root(roots, file);
    if (!closest) return py::none();
    return documents[*closest].attr("get")("name");
}

// The deepest component of the path that is the name of a stored repository.
py::object repo_by_name(const py::list& documents, const std::string& file_path) {
    py::dict by_name;
    for (py::handle document : documents) {
        py::object name = document.attr("get")("name");
        if (qm::truthy(name)) by_name[qm::text_of(name)] = document;
    }
    std::vector<std::string> components = naming_components(file_path);
    for (auto component = components.rbegin(); component != components.rend(); ++component) {
        py::str candidate(*component);
        if (by_name.contains(candidate)) return candidate;
    }
    return py::none();
}

py::dict search_scope(py::object repos, const char* scope_type) {
    py::dict scope;
    scope["repos"] = repos;
    scope["scope_type"] = scope_type;
    return scope;
}

py::list only(py::handle repo) {
    py::list repos;
    repos.append(repo);
    return repos;
}

}  // namespace

py::object ContextResolver::resolve_repo_from_path(py::object file_path) {
    if (path_to_repo_cache_.contains(file_path)) return path_to_repo_cache_[file_path];
    py::object arango = state.bound("get_arango")();
    std::optional<py::list> documents = all_repo_metadata(arango);
    if (!documents) return py::none();

    std::string as_passed = path_text(file_path);
    py::object repo = repo_by_root(*documents, normalized_path(as_passed));
    if (repo.is_none()) repo = repo_by_name(*documents, as_passed);
    if (repo.is_none()) return py::none();
    path_to_repo_cache_[file_path] = repo;
    return repo;
}

py::list ContextResolver::get_workspace_repos(py::object workspace) {
    py::object arango = state.bound("get_arango")();
    try {
        py::dict bind_vars;
        bind_vars["workspace"] = workspace;
        py::list rows = arango.attr("_aql_list")(py::str(queries::workspace_repos), bind_vars);
        py::list repos;
        if (rows.empty() || !qm::is_list(rows[0])) return repos;
        for (py::handle repo : rows[0]) repos.append(qm::text_of(repo));
        return repos;
    } catch (...) {
        qm::rethrow_if_cancel_or_exit(std::current_exception());
        return py::list();
    }
}

py::dict ContextResolver::resolve_search_scope(py::object repo, py::object workspace, py::object file_context,
                                               py::object expand_linked) {
    bool linked = qm::truthy(expand_linked);
    if (qm::truthy(repo)) {
        if (linked) return search_scope(get_linked_repos(repo), "explicit_repo_with_linked");
        return search_scope(only(repo), "explicit_repo");
    }
    if (qm::truthy(file_context)) {
        py::object inferred = resolve_repo_from_path(file_context);
        if (qm::truthy(inferred)) {
            if (linked) return search_scope(get_linked_repos(inferred), "inferred_from_file_with_linked");
            return search_scope(only(inferred), "inferred_from_file");
        }
    }
    if (qm::truthy(workspace)) {
        py::list repos = get_workspace_repos(workspace);
        if (!repos.empty()) return search_scope(repos, "workspace");
    }
    return search_scope(py::none(), "all");
}

}  // namespace qm::relationships
