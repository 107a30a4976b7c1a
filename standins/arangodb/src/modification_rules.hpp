#pragma once
// What a query may do once it has modified data: the server refuses a query that reads a
// collection after modifying it, modifies one collection twice, or calls a function that reads
// documents after any modification. Reads placed before the modification stay allowed.
#include "ast.hpp"

namespace arangodb_standin {

// Walks the query in the order its text names things; throws 1579 at the first access that comes
// after a modification.
void check_access_after_modification(const Query& root);

}  // namespace arangodb_standin
