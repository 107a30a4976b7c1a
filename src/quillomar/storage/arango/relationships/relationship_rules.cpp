#include "relationships/relationship_rules.hpp"

#include "collections.hpp"

#include "common/graph_keys.hpp"

#include <algorithm>

namespace qm::arango {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_collection_name(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    if (!is_ascii_letter(name.front()) && name.front() != '_') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

}  // namespace

std::string_view endpoint_kind_name(EndpointKind kind) {
    switch (kind) {
        case EndpointKind::CodeEntity: return "code_entity";
        case EndpointKind::File: return "file";
        case EndpointKind::Symbol: return "symbol";
        case EndpointKind::Custom: break;
    }
    return "custom";
}

EndpointKind endpoint_kind_of_vertex_id(std::string_view vertex_id) {
    std::string_view collection = vertex_id.substr(0, vertex_id.find('/'));
    if (collection == CODE_ENTITIES) return EndpointKind::CodeEntity;
    if (collection == FILES) return EndpointKind::File;
    if (collection == SYMBOL_NODES) return EndpointKind::Symbol;
    return EndpointKind::Custom;
}

bool is_document_handle(std::string_view vertex_id) {
    std::size_t slash = vertex_id.find('/');
    if (slash == std::string_view::npos) return false;
    return is_collection_name(vertex_id.substr(0, slash)) && is_storable_key(vertex_id.substr(slash + 1));
}

std::string relationship_edge_key(const EdgeIdentity& identity) {
    std::string joined;
    joined.reserve(identity.repo.size() + identity.file_path.size() + identity.line.size() +
                   identity.from_label.size() + identity.rel_type.size() + identity.to_label.size() + 16);
    joined += identity.repo.empty() ? std::string_view("global") : identity.repo;
    joined += "__";
    joined += identity.file_path.empty() ? std::string_view("unknown") : identity.file_path;
    joined += "__";
    joined += identity.line;
    joined += "__";
    joined += identity.from_label;
    joined += "__";
    joined += identity.rel_type;
    joined += "__";
    joined += identity.to_label;
    return key_from_text(joined, LeadingUnderscore::prefixed);
}

bool is_absolute_filesystem_path(std::string_view text) {
    if (!text.empty() && text.front() == '/') return true;
    return text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}

std::string resolution_status(std::string_view from_kind, std::string_view to_kind, std::string_view rel_type) {
    std::string status;
    status.reserve(rel_type.size() + from_kind.size() + to_kind.size() + 5);
    status += rel_type;
    status += ':';
    status += from_kind;
    status += "_to_";
    status += to_kind;
    return status;
}

std::optional<std::string> choose_entity(const std::vector<EntityCandidate>& file_local,
                                         const std::vector<EntityCandidate>& repository_wide) {
    if (!file_local.empty()) return file_local.front().id;
    if (repository_wide.empty()) return std::nullopt;
    const std::string& first_file = repository_wide.front().file_group;
    bool one_file = std::all_of(repository_wide.begin(), repository_wide.end(),
                                [&](const EntityCandidate& c) { return c.file_group == first_file; });
    // Matches spread over several files make the label ambiguous: the caller falls back to a symbol.
    if (!one_file) return std::nullopt;
    return repository_wide.front().id;
}

LineRange normalise_line_range(long long start, long long end) {
    start = std::max(start, 1LL);
    return {start, std::max(end, start)};
}

std::vector<std::string> unique_sorted_non_empty(std::vector<std::string> texts) {
    std::erase_if(texts, [](const std::string& text) { return text.empty(); });
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

}  // namespace qm::arango
