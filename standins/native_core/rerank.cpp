/*
 * Ranks documents against a query with BM25, taking the request and giving the reply as JSON text.
 * rerank_scores checks the request fields, hands the texts to bm25_rank and writes the ranking out
 * by position. bm25_rank works in two passes: the first gathers term counts, lengths and document
 * frequencies, the second scores. They cannot be merged, since a score needs the average length
 * and document frequencies of the whole list.
 */
#include "rerank.hpp"

#include "errors.hpp"
#include "request.hpp"
#include "tokenizer.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace qmcore {

namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// Query and documents must be split with the same options, or equal words would not meet as equal
// tokens.
const TokenizerOptions kOptions{true, 2};

std::vector<std::string> tokens_of(std::string_view text) {
    std::vector<std::string> tokens;
    for_each_token(text, kOptions, [&](std::string_view token) { tokens.emplace_back(token); });
    return tokens;
}

}  // namespace

std::vector<RankedDocument> bm25_rank(std::string_view query, const std::vector<std::string>& documents) {
    std::vector<std::string> query_tokens = tokens_of(query);
    // As a set, a word repeated in the query weighs no more than one written once.
    std::unordered_set<std::string> terms(query_tokens.begin(), query_tokens.end());

    std::vector<std::unordered_map<std::string, std::size_t>> frequencies(documents.size());
    std::vector<std::size_t> lengths(documents.size());
    std::unordered_map<std::string, std::size_t> document_frequency;
    double total_length = 0;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        std::vector<std::string> tokens = tokens_of(documents[i]);
        lengths[i] = tokens.size();
        total_length += static_cast<double>(tokens.size());
        // Only query terms are counted, but the length above includes all tokens, as the length
        // normalisation needs it. Moving the token is fine because the list is dropped after this
        // loop.
        for (auto& token : tokens)
            if (terms.count(token)) ++frequencies[i][std::move(token)];
        // The map holds a term once per document, so this counts documents, not occurrences.
        for (const auto& [term, count] : frequencies[i]) ++document_frequency[term];
    }

    const double n = static_cast<double>(documents.size());
    const double average_length = documents.empty() ? 0.0 : total_length / n;
    std::vector<RankedDocument> ranked;
    ranked.reserve(documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
        double score = 0;
        // Zero when no document has a token, which avoids dividing by zero.
        double relative_length = average_length > 0 ? static_cast<double>(lengths[i]) / average_length : 0.0;
        for (const auto& [term, tf] : frequencies[i]) {
            double df = static_cast<double>(document_frequency[term]);
            // The added 1 keeps the logarithm positive even for a term found in all documents:
            // with n = 2 and df = 2 it is ln(1 + 0.5 / 2.5), about 0.18.
            double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
            double f = static_cast<double>(tf);
            // Repeats count less and less: at average length tf = 1 gives a factor of 1, tf = 2
            // gives 4.4 / 3.2 = 1.375, and it stays below 2.2.
            score += idf * f * (kK1 + 1) / (f + kK1 * (1 - kB + kB * relative_length));
        }
        ranked.push_back({i, score});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const RankedDocument& a, const RankedDocument& b) { return a.score > b.score; });
    return ranked;
}

std::string rerank_scores(std::string_view text) {
    json request = parse_object(text, "rerank request");
    std::string query = required_string(request, "query");
    auto found = request.find("documents");
    if (found == request.end() || !found->is_array()) throw BadRequest("'documents' must be a list of strings");
    std::vector<std::string> documents;
    documents.reserve(found->size());
    for (const auto& document : *found) {
        // A candidate whose text is null has nothing to match.
        if (document.is_null()) documents.emplace_back();
        else if (document.is_string()) documents.push_back(document.get<std::string>());
        else throw BadRequest("'documents' must be a list of strings");
    }
    // Checked only: every model name is served by BM25 here.
    optional_string(request, "model");

    json scores = json::array();
    // The index is the position in the request's list, which is why a null document still takes a
    // place above.
    for (const auto& ranked : bm25_rank(query, documents)) scores.push_back({{"index", ranked.index}, {"score", ranked.score}});
    return dump(json{{"scores", std::move(scores)}, {"model", "bm25"}});
}

}  // namespace qmcore
