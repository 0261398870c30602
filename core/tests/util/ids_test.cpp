#include "wem/core/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {
using namespace wem;

TEST(Identifiers, FormIsPrefixAndVersion4Hex) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 256; ++i) {
    std::string id = new_id("run");
    ASSERT_EQ(id.size(), 36u) << id;
    ASSERT_EQ(id.substr(0, 4), "run_");
    for (char c : id.substr(4)) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_EQ(id[4 + 12], '4') << id;
    ASSERT_NE(std::string("89ab").find(id[4 + 16]), std::string::npos) << id;
    variants.insert(id[4 + 16]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 256u);
  // The two free variant bits are random too (all four digits show up with
  // overwhelming probability in 256 draws).
  EXPECT_EQ(variants.size(), 4u);
  EXPECT_EQ(try_new_id("project").value().size(), 40u);
}

}  // namespace
