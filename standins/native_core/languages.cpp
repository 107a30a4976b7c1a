/*
 * Maps a path to a language name from the text of its last component alone; no file is opened.
 * Every query runs through detect: split_name cuts the path, lookup tries the caller's mappings
 * and then the installed ones, and builtin_language settles what is left. The installed mappings
 * are the only state that changes: an unmodified object behind a shared pointer, which
 * set_custom_lang_mappings swaps under a mutex while readers hold their own reference.
 * LanguageMappings::from_json_text stores extensions in the same lower-case, dotless form that
 * split_name produces, so the two must change together.
 */
#include "languages.hpp"

#include "errors.hpp"
#include "request.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

namespace qmcore {

namespace {

// Built on first use and then shared; C++ runs the initialiser of a function-local static once
// even when several threads arrive together. Keys must be lower case and dotless, because
// split_name hands over extensions in that form.
const std::unordered_map<std::string, std::string>& builtin_extensions() {
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> map;
        auto add = [&](const char* language, std::initializer_list<const char*> extensions) {
            // emplace keeps an entry that is already there, so an extension listed under two
            // languages would stay with the first.
            for (const char* extension : extensions) map.emplace(extension, language);
        };
        add("python", {"py", "pyi", "pyw"});
        add("javascript", {"js", "mjs", "cjs", "jsx"});
        add("typescript", {"ts", "mts", "cts", "tsx"});
        add("go", {"go"});
        add("rust", {"rs"});
        add("java", {"java"});
        add("kotlin", {"kt", "kts"});
        add("scala", {"scala", "sc"});
        add("groovy", {"groovy", "gradle"});
        add("c", {"c", "h"});
        add("cpp", {"cc", "cpp", "cxx", "c++", "hpp", "hh", "hxx", "h++", "ipp", "inl"});
        add("csharp", {"cs"});
        add("fsharp", {"fs", "fsi", "fsx"});
        add("objective-c", {"m", "mm"});
        add("swift", {"swift"});
        add("ruby", {"rb", "rake", "gemspec"});
        add("php", {"php"});
        add("perl", {"pl", "pm"});
        add("lua", {"lua"});
        add("r", {"r"});
        add("dart", {"dart"});
        add("elixir", {"ex", "exs"});
        add("erlang", {"erl", "hrl"});
        add("haskell", {"hs"});
        add("ocaml", {"ml", "mli"});
        add("clojure", {"clj", "cljs", "cljc"});
        add("julia", {"jl"});
        add("zig", {"zig"});
        add("shell", {"sh", "bash", "zsh", "ksh"});
        add("powershell", {"ps1", "psm1"});
        add("sql", {"sql"});
        add("html", {"html", "htm"});
        add("css", {"css", "scss", "sass", "less"});
        add("vue", {"vue"});
        add("svelte", {"svelte"});
        add("markdown", {"md", "markdown"});
        add("yaml", {"yml", "yaml"});
        add("json", {"json"});
        add("toml", {"toml"});
        add("xml", {"xml"});
        add("protobuf", {"proto"});
        add("graphql", {"graphql", "gql"});
        add("terraform", {"tf", "hcl"});
        add("cmake", {"cmake"});
        add("dockerfile", {"dockerfile"});
        add("starlark", {"bzl", "star"});
        return map;
    }();
    return table;
}

// Names are compared exactly, case included, which is why "Makefile" and "makefile" each have an
// entry.
const std::unordered_map<std::string, std::string>& builtin_file_names() {
    static const std::unordered_map<std::string, std::string> table = {
        {"Dockerfile", "dockerfile"}, {"Containerfile", "dockerfile"}, {"Makefile", "makefile"},
        {"makefile", "makefile"}, {"GNUmakefile", "makefile"}, {"CMakeLists.txt", "cmake"},
        {"Gemfile", "ruby"}, {"Rakefile", "ruby"}, {"Vagrantfile", "ruby"}, {"Jenkinsfile", "groovy"},
        {"BUILD", "starlark"}, {"BUILD.bazel", "starlark"}, {"WORKSPACE", "starlark"},
    };
    return table;
}

std::string lower(std::string_view text) {
    std::string result(text);
    // Only A to Z change ('P', 80, becomes 'p', 112), so the result does not depend on the locale
    // and the bytes of multi-byte UTF-8 characters pass through unchanged.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return result;
}

// The name is a view into the path given to split_name, so a PathName must not outlive that text;
// the extension owns its characters.
struct PathName {
    std::string_view name;
    std::string extension;  // lower case; empty when the name has none
};

PathName split_name(std::string_view path) {
    // Only the text after the last dot counts: "src/app.test.PY" gives the name "app.test.PY" and
    // the extension "py". A path ending in "/" gives an empty name, which detect turns away.
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension.
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name, lower(name.substr(dot + 1))};
}

// An exact file name beats an extension within one set of mappings. The returned pointer refers
// into that set, so it is valid only while the set lives; detect copies the string before letting
// go.
const std::string* lookup(const LanguageMappings& mappings, const PathName& name) {
    if (auto found = mappings.file_names.find(std::string(name.name)); found != mappings.file_names.end()) return &found->second;
    if (!name.extension.empty())
        if (auto found = mappings.extensions.find(name.extension); found != mappings.extensions.end()) return &found->second;
    return nullptr;
}

std::optional<std::string> builtin_language(const PathName& name) {
    // The name table comes first, so "CMakeLists.txt" is settled as cmake before its extension
    // "txt" is looked at.
    if (auto found = builtin_file_names().find(std::string(name.name)); found != builtin_file_names().end()) return found->second;
    // "Dockerfile.dev", "Dockerfile.prod": variants of one build file.
    if (name.name.starts_with("Dockerfile.")) return "dockerfile";
    if (name.extension.empty()) return std::nullopt;
    if (auto found = builtin_extensions().find(name.extension); found != builtin_extensions().end()) return found->second;
    return std::nullopt;
}

std::mutex installed_mutex;
// Starts as an empty object instead of a null pointer, because detect dereferences it without a
// check.
std::shared_ptr<const LanguageMappings> installed_mappings = std::make_shared<LanguageMappings>();

std::shared_ptr<const LanguageMappings> installed() {
    // The lock covers just the copy of the pointer. The caller's reference keeps its mappings
    // alive even if another thread installs new ones during the lookup.
    std::lock_guard lock(installed_mutex);
    return installed_mappings;
}

std::optional<std::string> detect(std::string_view path, const LanguageMappings* passed) {
    PathName name = split_name(path);
    if (name.name.empty()) return std::nullopt;
    // Whole sets are tried in turn, so a passed mapping for ".txt" wins over an installed one for
    // the exact name "CMakeLists.txt".
    if (passed)
        if (const std::string* language = lookup(*passed, name)) return *language;
    auto process_wide = installed();
    if (const std::string* language = lookup(*process_wide, name)) return *language;
    return builtin_language(name);
}

}  // namespace

LanguageMappings LanguageMappings::from_json_text(std::string_view text) {
    json object = parse_object(text, "language mappings");
    LanguageMappings mappings;
    for (const auto& [key, value] : object.items()) {
        if (!value.is_string() || value.get<std::string>().empty())
            throw BadRequest("language mapping for '" + key + "' must be a non-empty string");
        std::string_view pattern = key;
        // "*.PY" and ".PY" both end up as "py"; when two keys fold to the same extension, the one
        // visited later overwrites the other. A bare "." or "*." leaves nothing and is rejected
        // below.
        if (pattern.starts_with("*.")) pattern.remove_prefix(2);
        else if (pattern.starts_with(".")) pattern.remove_prefix(1);
        else {
            mappings.file_names[key] = value.get<std::string>();
            continue;
        }
        if (pattern.empty()) throw BadRequest("language mapping key '" + key + "' names no extension");
        mappings.extensions[lower(pattern)] = value.get<std::string>();
    }
    return mappings;
}

std::optional<std::string> language_for_path(std::string_view path) { return detect(path, nullptr); }

std::optional<std::string> language_for_path_with_mappings(std::string_view path, std::string_view mappings_json) {
    LanguageMappings passed = LanguageMappings::from_json_text(mappings_json);
    return detect(path, &passed);
}

void set_custom_lang_mappings(std::string_view mappings_json) {
    // Parsing happens before the lock is taken: a bad entry throws while the earlier mappings are
    // still in place, and readers do not wait for the parser.
    auto mappings = std::make_shared<const LanguageMappings>(LanguageMappings::from_json_text(mappings_json));
    std::lock_guard lock(installed_mutex);
    installed_mappings = std::move(mappings);
}

}  // namespace qmcore
