/*
 * Reads a package manifest's text into a Manifest, choosing the reader by exact file name in
 * read_manifest. JSON, TOML and XML go through libraries whose parse errors are rethrown as
 * ManifestError, while setup.cfg and go.mod are scanned line by line and skip what they do not
 * recognise. Optional fields that are absent or of another type give no entry or an empty version
 * instead of an error. The readers share no state, append dependencies in the order they visit
 * them and do not merge duplicates, so a package declared in two sections appears twice with its
 * two scopes.
 */
#include "manifests.hpp"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <toml++/toml.h>

#include <cctype>
#include <sstream>

namespace qmcore {

namespace {

using json = nlohmann::json;

// Returns a view into the same text, so the result lives no longer than its argument. The casts
// matter because std::isspace is undefined for negative values, which bytes above 127 are where
// char is signed.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

void add_python_requirement(Manifest& manifest, std::string_view requirement, const char* scope) {
    std::string name = python_requirement_name(requirement);
    if (name.empty()) return;
    // python_requirement_name trims the same way and returns a prefix, so its length is a valid
    // offset here. "requests[socks] >= 2" is stored as the name "requests" with the version
    // "[socks] >= 2": extras and markers stay in the version text.
    std::string_view rest = trim(trim(requirement).substr(name.size()));
    manifest.dependencies.push_back({name, scope, std::string(rest)});
}

Manifest read_package_json(std::string_view content) {
    json document;
    try {
        document = json::parse(content.begin(), content.end());
    } catch (const json::parse_error& error) {
        throw ManifestError(error.what());
    }
    // Valid JSON such as a list would otherwise pass as a manifest with no names and no
    // dependencies.
    if (!document.is_object()) throw ManifestError("package.json is not an object");
    Manifest manifest{"npm", {}, {}};
    if (auto name = document.find("name"); name != document.end() && name->is_string()) manifest.package_names.push_back(*name);
    const std::pair<const char*, const char*> sections[] = {
        {"dependencies", "runtime"}, {"devDependencies", "dev"}, {"peerDependencies", "peer"}, {"optionalDependencies", "optional"}};
    // A version that is not a string is stored as "", so the dependency itself is still reported.
    for (const auto& [key, scope] : sections) {
        auto section = document.find(key);
        if (section == document.end() || !section->is_object()) continue;
        for (const auto& [name, version] : section->items())
            manifest.dependencies.push_back({name, scope, version.is_string() ? version.get<std::string>() : ""});
    }
    return manifest;
}

// The view may be empty or hold something other than an array, and then nothing is added. Items
// that are not strings, such as the {include-group = "test"} tables of dependency groups, are
// passed over.
void add_toml_requirements(Manifest& manifest, const toml::node_view<const toml::node>& list, const char* scope) {
    if (const toml::array* items = list.as_array())
        for (const auto& item : *items)
            if (auto text = item.value<std::string>()) add_python_requirement(manifest, *text, scope);
}

// Handles both spellings of a dependency: "1.2" and {version = "1.2", features = [...]} each give
// "1.2". A table without a version, for example one naming a path, gives "", as does any other
// type.
std::string toml_version(const toml::node& value) {
    if (auto text = value.value<std::string>()) return *text;
    if (const toml::table* table = value.as_table())
        if (auto text = (*table)["version"].value<std::string>()) return *text;
    return "";
}

void add_poetry_table(Manifest& manifest, const toml::node_view<const toml::node>& node, const char* scope) {
    const toml::table* table = node.as_table();
    if (!table) return;
    for (const auto& [key, value] : *table) {
        // The interpreter constraint sits among the dependencies but is no package.
        if (key.str() == "python") continue;
        manifest.dependencies.push_back({std::string(key.str()), scope, toml_version(value)});
    }
}

toml::table parse_toml(std::string_view content) {
    try {
        return toml::parse(content);
    } catch (const toml::parse_error& error) {
        // The position is added to the message because description() holds only the reason.
        std::ostringstream message;
        message << error.description() << " at " << error.source().begin;
        throw ManifestError(message.str());
    }
}

Manifest read_pyproject(std::string_view content) {
    const toml::table document = parse_toml(content);
    Manifest manifest{"python", {}, {}};
    // Indexing a missing key gives an empty view and not an exception, so these chains need no
    // check at each level. If both tables name the package, both names are kept, even when they
    // are equal.
    if (auto name = document["project"]["name"].value<std::string>()) manifest.package_names.push_back(*name);
    if (auto name = document["tool"]["poetry"]["name"].value<std::string>()) manifest.package_names.push_back(*name);
    add_toml_requirements(manifest, document["project"]["dependencies"], "runtime");
    if (const toml::table* extras = document["project"]["optional-dependencies"].as_table())
        for (const auto& [group, list] : *extras) add_toml_requirements(manifest, toml::node_view<const toml::node>(list), "optional");
    // The group names are dropped here: whatever a group is called, its requirements count as
    // "dev".
    if (const toml::table* groups = document["dependency-groups"].as_table())
        for (const auto& [group, list] : *groups) add_toml_requirements(manifest, toml::node_view<const toml::node>(list), "dev");
    auto poetry = document["tool"]["poetry"];
    add_poetry_table(manifest, poetry["dependencies"], "runtime");
    add_poetry_table(manifest, poetry["dev-dependencies"], "dev");
    // Only the group called "main" is runtime; the others, such as "test" or "docs", become "dev".
    if (const toml::table* groups = poetry["group"].as_table())
        for (const auto& [group, settings] : *groups)
            add_poetry_table(manifest, toml::node_view<const toml::node>(settings)["dependencies"], group.str() == "main" ? "runtime" : "dev");
    return manifest;
}

// setup.cfg is an INI file whose list values continue on indented lines.
Manifest read_setup_cfg(std::string_view content) {
    Manifest manifest{"python", {}, {}};
    std::string section, key;
    std::istringstream lines{std::string(content)};
    std::string raw;
    // Called once for the text after the separator and once for each continuation line, so one
    // requirement per line is expected. It reads section and key by reference, which means both
    // must be up to date before the call. Under options.extras_require the keys are names chosen
    // by the project, so every key is accepted there.
    auto take_value = [&](std::string_view value) {
        value = trim(value);
        if (value.empty()) return;
        if (section == "metadata" && key == "name") manifest.package_names.emplace_back(value);
        else if (section == "options" && key == "install_requires") add_python_requirement(manifest, value, "runtime");
        else if (section == "options" && key == "tests_require") add_python_requirement(manifest, value, "dev");
        else if (section == "options.extras_require") add_python_requirement(manifest, value, "optional");
    };
    while (std::getline(lines, raw)) {
        std::string_view line = raw;
        // std::getline removes only "\n", so a file with Windows line ends still has "\r" here.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view stripped = trim(line);
        if (stripped.empty() || stripped.front() == '#' || stripped.front() == ';') continue;
        // Indentation is judged on the untrimmed line, which cannot be empty because its trimmed
        // form is not.
        bool continuation = std::isspace(static_cast<unsigned char>(line.front()));
        // This test must come before the one for separators: an indented "requests>=2" contains
        // "=" and would otherwise be taken for a new key called "requests>". Without a current
        // key, an indented line is read like any other.
        if (continuation && !key.empty()) {
            take_value(stripped);
        } else if (stripped.front() == '[' && stripped.back() == ']') {
            section = std::string(trim(stripped.substr(1, stripped.size() - 2)));
            // Without this, an indented line after the header would be added to the last key of
            // the previous section.
            key.clear();
        } else if (std::size_t equals = stripped.find_first_of("=:"); equals != std::string_view::npos) {
            // "install_requires =" followed by indented lines sets the key here and adds nothing
            // yet; the values arrive through the continuation branch.
            key = std::string(trim(stripped.substr(0, equals)));
            take_value(stripped.substr(equals + 1));
        }
    }
    return manifest;
}

// With json = {package = "serde_json", version = "1"}, the entry is named "serde_json" with
// version "1", and the local name "json" is lost.
void add_cargo_table(Manifest& manifest, const toml::node_view<const toml::node>& node, const char* scope) {
    const toml::table* table = node.as_table();
    if (!table) return;
    for (const auto& [key, value] : *table) {
        std::string name(key.str());
        // A renamed dependency: the key is the local name, "package" the crate's.
        if (const toml::table* details = value.as_table())
            if (auto package = (*details)["package"].value<std::string>()) name = *package;
        manifest.dependencies.push_back({name, scope, toml_version(value)});
    }
}

Manifest read_cargo_toml(std::string_view content) {
    const toml::table document = parse_toml(content);
    Manifest manifest{"cargo", {}, {}};
    if (auto name = document["package"]["name"].value<std::string>()) manifest.package_names.push_back(*name);
    // The same three tables occur at the top level and below each [target.*] entry, so one lambda
    // serves both. The target's condition is not recorded: a dependency for one platform looks
    // like any other.
    auto add_sections = [&](const toml::node_view<const toml::node>& owner) {
        add_cargo_table(manifest, owner["dependencies"], "runtime");
        add_cargo_table(manifest, owner["dev-dependencies"], "dev");
        add_cargo_table(manifest, owner["build-dependencies"], "build");
    };
    add_sections(toml::node_view<const toml::node>(document));
    // Shared workspace versions are listed as runtime dependencies of this manifest. A member that
    // writes {workspace = true} gets an empty version, since its own table holds none.
    add_cargo_table(manifest, document["workspace"]["dependencies"], "runtime");
    if (const toml::table* targets = document["target"].as_table())
        for (const auto& [target, settings] : *targets) add_sections(toml::node_view<const toml::node>(settings));
    return manifest;
}

// Strips one matching pair of double quotes or backquotes. The size test keeps a lone quote from
// counting as both its own start and end.
std::string_view unquote(std::string_view text) {
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '`') && text.back() == text.front())
        return text.substr(1, text.size() - 2);
    return text;
}

Manifest read_go_mod(std::string_view content) {
    Manifest manifest{"go", {}, {}};
    std::istringstream lines{std::string(content)};
    std::string raw;
    bool in_require_block = false;
    auto add_requirement = [&](std::string_view requirement, bool indirect) {
        requirement = trim(requirement);
        // When there is no blank, space is npos and substr takes the whole text as the path,
        // leaving the version empty.
        std::size_t space = requirement.find_first_of(" \t");
        std::string_view path = unquote(requirement.substr(0, space));
        if (path.empty()) return;
        std::string version = space == std::string_view::npos ? "" : std::string(trim(requirement.substr(space)));
        manifest.dependencies.push_back({std::string(path), indirect ? "indirect" : "runtime", version});
    };
    while (std::getline(lines, raw)) {
        std::string_view line = raw;
        bool indirect = false;
        if (std::size_t comment = line.find("//"); comment != std::string_view::npos) {
            // The marker lives in the comment, so it has to be read before the comment is cut off:
            // "example.org/a v1.0.0 // indirect" gives the scope "indirect" and the version
            // "v1.0.0".
            indirect = line.substr(comment).find("indirect") != std::string_view::npos;
            line = line.substr(0, comment);
        }
        line = trim(line);
        if (line.empty()) continue;
        // Lines inside the block carry no keyword, so this state decides how they are read until a
        // line holding only ")" closes it.
        if (in_require_block) {
            if (line == ")") in_require_block = false;
            else add_requirement(line, indirect);
        } else if (line.starts_with("module ") || line.starts_with("module\t")) {
            manifest.package_names.emplace_back(unquote(trim(line.substr(6))));
        } else if (line.starts_with("require")) {
            // Both forms pass through here: "require (" opens a block, while "require
            // example.org/a v1.0.0" adds one entry directly.
            std::string_view rest = trim(line.substr(7));
            if (rest == "(") in_require_block = true;
            else add_requirement(rest, indirect);
        }
    }
    return manifest;
}

// child_value gives an empty string for a missing element, so absent and empty look alike. A
// project without its own groupId takes the one of its parent element; for a dependency the caller
// passes a null node, which turns the fallback off and leaves the bare artifact name.
std::string maven_name(const pugi::xml_node& node, const pugi::xml_node& fallback_group) {
    std::string artifact = node.child_value("artifactId");
    if (artifact.empty()) return "";
    std::string group = node.child_value("groupId");
    if (group.empty() && fallback_group) group = fallback_group.child_value("groupId");
    return group.empty() ? artifact : group + ":" + artifact;
}

Manifest read_pom_xml(std::string_view content) {
    pugi::xml_document document;
    pugi::xml_parse_result parsed = document.load_buffer(content.data(), content.size());
    if (!parsed) throw ManifestError(parsed.description());
    pugi::xml_node project = document.child("project");
    if (!project) throw ManifestError("pom.xml has no <project>");
    Manifest manifest{"maven", {}, {}};
    std::string own = maven_name(project, project.child("parent"));
    if (!own.empty()) manifest.package_names.push_back(own);
    // Only dependencies directly under the project are read; those inside dependencyManagement or
    // profiles do not appear. The version is the element's text, so a property reference stays
    // unresolved.
    for (pugi::xml_node dependency : project.child("dependencies").children("dependency")) {
        std::string name = maven_name(dependency, pugi::xml_node());
        if (name.empty()) continue;
        std::string scope = dependency.child_value("scope");
        // Apart from "test", every Maven scope is reported as runtime, including "provided" and a
        // missing one.
        manifest.dependencies.push_back({name, scope == "test" ? "dev" : "runtime", dependency.child_value("version")});
    }
    return manifest;
}

}  // namespace

// Must list the same names as read_manifest below, which throws for any other. Both expect a bare
// file name without directories and compare its case exactly.
bool is_manifest(std::string_view file_name) {
    return file_name == "package.json" || file_name == "pyproject.toml" || file_name == "setup.cfg" ||
           file_name == "Cargo.toml" || file_name == "go.mod" || file_name == "pom.xml";
}

Manifest read_manifest(std::string_view file_name, std::string_view content) {
    if (file_name == "package.json") return read_package_json(content);
    if (file_name == "pyproject.toml") return read_pyproject(content);
    if (file_name == "setup.cfg") return read_setup_cfg(content);
    if (file_name == "Cargo.toml") return read_cargo_toml(content);
    if (file_name == "go.mod") return read_go_mod(content);
    if (file_name == "pom.xml") return read_pom_xml(content);
    throw ManifestError("not a manifest: " + std::string(file_name));
}

// Takes the longest run of name characters from the start, then backs up to the last letter or
// digit. For "zope.interface>=5" the run ends at ">" and the whole "zope.interface" remains; for
// "pkg->=1" it is "pkg-" and shrinks to "pkg". A first character that is not a letter or digit, as
// in "-e .", ends the run at once and gives "".
std::string python_requirement_name(std::string_view requirement) {
    requirement = trim(requirement);
    std::size_t end = 0;
    while (end < requirement.size()) {
        unsigned char c = static_cast<unsigned char>(requirement[end]);
        bool allowed = std::isalnum(c) || (end > 0 && (c == '.' || c == '_' || c == '-'));
        if (!allowed) break;
        ++end;
    }
    // A name ends in a letter or digit; "pkg-" before a marker is not a name.
    while (end > 0 && !std::isalnum(static_cast<unsigned char>(requirement[end - 1]))) --end;
    return std::string(requirement.substr(0, end));
}

// The readers above do not call this, so a Manifest keeps names as they were written and a
// comparison has to normalise both sides.
std::string normalize_python_name(std::string_view name) {
    std::string result;
    bool separator = false;
    for (unsigned char c : name) {
        if (c == '-' || c == '_' || c == '.') {
            separator = true;
            continue;
        }
        // The hyphen is written only when another character follows, and only after some output
        // exists. Runs therefore collapse and separators at either end vanish: "_Foo..Bar-"
        // becomes "foo-bar".
        if (separator && !result.empty()) result += '-';
        separator = false;
        result += static_cast<char>(std::tolower(c));
    }
    return result;
}

}  // namespace qmcore
