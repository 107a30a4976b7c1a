// Which changes reach the pipeline: the native core's ignore rules and language detection decide
// each path, and a changed ignore file reconciles the index with the new rules.
#include "file_watcher.hpp"
#include "path_objects.hpp"
#include "paths.hpp"
#include "state.hpp"

#include "common/errors.hpp"
#include "common/py.hpp"

#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qm::watcher {

namespace {

py::object native_core() { return py::module_::import("quillomar_core_py"); }

py::object scan_config_for(py::handle repo_path) {
    return py::module_::import("quillomar.brisquel").attr("build_scan_config")(repo_path);
}

py::object path_filter_request(py::handle scan_config, py::handle path, bool is_dir) {
    py::dict request;
    request["scan_config"] = scan_config;
    request["path"] = qm::text_of(path);
    request["is_dir"] = is_dir;
    return qm::json_dumps(request);
}

// The language the core gives the path, with the configured extra mappings when there are any;
// None for a path that is no source file.
py::object language_of(py::handle core, py::handle path) {
    py::object mappings = state.setting("extra_language_mappings");
    if (qm::truthy(mappings)) {
        return core.attr("language_for_path_with_mappings")(qm::text_of(path), qm::json_dumps(mappings));
    }
    return core.attr("language_for_path")(qm::text_of(path));
}

bool is_ignore_file(py::handle path) {
    py::object name = path.attr("name");
    return name.equal(py::str(".gitignore")) || name.equal(py::str(".quillomarignore"));
}

// `a, b = item`, with Python's errors for an item that is not a pair.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
    py::tuple values(py::reinterpret_borrow<py::object>(item));
    std::size_t count = values.size();
    if (count < 2) qm::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(count) + ")");
    if (count > 2) qm::raise_value_error("too many values to unpack (expected 2)");
    return {values[py::int_(0)], values[py::int_(1)]};
}

bool is_real_directory(py::handle path) {
    std::error_code error;
    return std::filesystem::is_directory(std::filesystem::symlink_status(fs_path(path), error));
}

bool exists_now(py::handle path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(fs_path(path), error));
}

std::filesystem::path absolute_path(py::handle path) {
    std::error_code error;
    return std::filesystem::absolute(fs_path(path), error).lexically_normal();
}

// Whether `path` lies strictly under `dir`, both absolute and normal.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
    std::filesystem::path relative = path.lexically_relative(dir);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

}  // namespace

bool FileWatcher::should_watch(py::object path) {
    try {
        py::object core = native_core();
        path = qm::module_attr("pathlib", "Path")(path);
        py::object request = path_filter_request(scan_config_for(repo_path_), path, qm::truthy(path.attr("is_dir")()));
        if (!qm::truthy(core.attr("should_index_path")(request))) return false;
        // A directory or another non-file entry that the rules admit has no language to test.
        if (!qm::truthy(path.attr("is_file")()) && qm::truthy(path.attr("exists")())) return true;
        return !language_of(core, path).is_none();
    } catch (...) {
        if (!qm::is_missing_part(std::current_exception())) throw;
        state.logger().warning("Native extension unavailable; cannot filter path %s", qm::text_of(path));
        return false;
    }
}

py::list FileWatcher::filter_changes(py::object changes) {
    py::list filtered;
    bool ignore_file_changed = false;
    py::object should_watch = self().attr("_should_watch");
    py::object change = state.bound("Change");
    py::object added = change.attr("added");
    py::object deleted = change.attr("deleted");
    std::vector<std::filesystem::path> gone_unwatched;
    for (py::handle item : changes) {
        auto [change_type, path_text] = unpack_pair(item);
        py::object path = path_in_tree(path_text);
        if (path.is_none()) continue;
        if (is_ignore_file(path)) ignore_file_changed = true;
        if (!qm::truthy(should_watch(path))) {
            if (change_type.equal(deleted) && !exists_now(path)) gone_unwatched.push_back(absolute_path(path));
            continue;
        }
        filtered.append(py::make_tuple(change_type, path));
        if (change_type.equal(added) && is_real_directory(path)) queue_directory_contents(path, filtered);
    }
    if (!gone_unwatched.empty()) queue_files_of_gone_directories(gone_unwatched, filtered);
    if (ignore_file_changed) reconcile_ignore_files(filtered);
    return filtered;
}

// A directory moved away or renamed is reported alone, as a deletion that no source file's path
// would pass: the indexed files it held are removed with it.
void FileWatcher::queue_files_of_gone_directories(const std::vector<std::filesystem::path>& gone, py::list& filtered) {
    try {
        py::object deleted = state.bound("Change").attr("deleted");
        for (py::handle rel_path : state.bound("get_arango")().attr("get_indexed_file_paths")(repo_name_)) {
            py::object path = repo_path_.attr("__truediv__")(rel_path);
            const std::filesystem::path file = absolute_path(path);
            for (const std::filesystem::path& dir : gone) {
                if (!is_inside(file, dir) || exists_now(path)) continue;
                filtered.append(py::make_tuple(deleted, path));
                break;
            }
        }
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        qm::rethrow_if_cancel_or_exit(error);
        state.logger().warning("Could not list the indexed files of %s, so the files of a removed directory stay "
                               "indexed: %s",
                               repo_name_, qm::error_text(error));
    }
}

// The path as a filesystem path under its own name, or None when it is to be skipped (the
// warning is logged). A path reached through a link, such as a link back up the tree, is the
// path of the same file without the detour, so the file is handed off once, under that path.
py::object FileWatcher::path_in_tree(py::handle path_text) {
    auto relative = relative_in_tree(path_text, repo_path_);
    if (!relative) return py::none();
    std::error_code error;
    std::filesystem::path reported = std::filesystem::absolute(fs_path(path_text), error).lexically_normal();
    std::filesystem::path root = fs_path(repo_path_);
    std::filesystem::path own = std::filesystem::absolute(root, error).lexically_normal() / *relative;
    if (error || reported == own) return qm::module_attr("pathlib", "Path")(path_text);
    return python_path(root / *relative);
}

// The files a new directory already holds when its change arrives: written before the file
// system watch reached the directory, they would never be reported on their own.
void FileWatcher::queue_directory_contents(py::handle dir, py::list& filtered) {
    py::object should_watch = self().attr("_should_watch");
    py::object added = state.bound("Change").attr("added");
    TreeVisitor visitor{
        [&](const std::filesystem::path& subdir) { return qm::truthy(should_watch(python_path(subdir))); },
        [&](const std::filesystem::path& file) {
            py::object path = python_path(file);
            if (qm::truthy(should_watch(path))) filtered.append(py::make_tuple(added, path));
        },
        [](const std::filesystem::path& name) { warn_undecodable(name); },
    };
    walk_files(fs_path(dir), visitor);
}

// Indexed files that the rules now reject are queued for removal, and files on disk that the
// rules now admit and that are not indexed are queued for indexing. What was queued before a
// failure stays queued.
void FileWatcher::reconcile_ignore_files(py::list& filtered) {
    try {
        py::object core = native_core();
        py::object change = state.bound("Change");
        core.attr("invalidate_ignore_cache")(qm::text_of(repo_path_));
        state.logger().info("Ignore cache invalidated due to ignore file change");

        py::object indexed_paths = state.bound("get_arango")().attr("get_indexed_file_paths")(repo_name_);
        py::object scan_config = scan_config_for(repo_path_);
        for (py::handle rel_path : indexed_paths) {
            py::object abs_path = repo_path_.attr("__truediv__")(rel_path);
            if (!relative_in_tree(abs_path, repo_path_)) continue;
            if (!qm::truthy(core.attr("should_index_path")(path_filter_request(scan_config, abs_path, false)))) {
                filtered.append(py::make_tuple(change.attr("deleted"), abs_path));
                state.logger().info("Removing newly-ignored file from index: %s", rel_path);
            }
        }

        py::dict request;
        request["repo"] = repo_name_;
        request["repo_path"] = qm::text_of(repo_path_);
        request["scan_config"] = scan_config;
        request["previous_root_hash"] = py::none();
        request["previous_stat_cache"] = py::none();
        request["previous_trie"] = py::none();
        py::object reply = qm::json_loads(core.attr("detect_changes_from_repo")(qm::json_dumps(request)));
        if (!qm::is_dict(reply)) return;  // not a reply this watcher can read
        py::object diff = reply.attr("get")("diff", py::dict());
        if (!qm::is_dict(diff)) return;
        py::set on_disk(diff.attr("get")("added", py::list()));
        py::set indexed(indexed_paths);
        for (py::handle rel_path : on_disk.attr("difference")(indexed)) {
            py::object abs_path = repo_path_.attr("__truediv__")(rel_path);
            if (language_of(core, abs_path).is_none()) continue;
            filtered.append(py::make_tuple(change.attr("added"), abs_path));
            state.logger().info("Backfilling newly-unignored file: %s", rel_path);
        }
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        qm::rethrow_if_cancel_or_exit(error);
        if (qm::is_missing_part(error)) return;
        state.logger().log(Logger::DEBUG, qm::python_exception(error), "Failed to reconcile after ignore file change");
    }
}

}  // namespace qm::watcher
