// Reranking by BM25 (k1 = 1.2, b = 0.75) over the candidates themselves as the corpus, with the
// code tokenizer, so identifiers in the query meet their parts in the documents.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmcore {

struct RankedDocument {
    std::size_t index;
    double score;
};

// Best first; equal scores keep the candidates' order.
std::vector<RankedDocument> bm25_rank(std::string_view query, const std::vector<std::string>& documents);

// RerankRequest text in, RerankReply text out.
std::string rerank_scores(std::string_view request);

}  // namespace qmcore
