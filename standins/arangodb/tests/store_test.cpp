// Store, index and document-write rules below the query language.
#include <gtest/gtest.h>

#include "documents.hpp"
#include "errors.hpp"
#include "store.hpp"

namespace arangodb_standin {
namespace {

TEST(Keys, FollowTheServerRules) {
    for (const char* good : {"a", "A-b_c:1.2@x(y)+z,=;$!*'%", "0"}) EXPECT_TRUE(valid_key(good)) << good;
    for (const std::string bad : {std::string(), std::string("a/b"), std::string("a b"), std::string(255, 'k'),
                                  std::string("ä")})
        EXPECT_FALSE(valid_key(bad)) << bad;
}

}  // namespace
}  // namespace arangodb_standin
