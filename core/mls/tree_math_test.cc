/*
 * Checks the index arithmetic against published vectors and against a few small fixed cases. The
 * vector test visits each node of each tree and reads a null entry as a relation that the node
 * does not have.
 */
#include "core/mls/tree_math.h"

#include <gtest/gtest.h>

#include "testing/testdata.h"

namespace orv::mls::tree_math {
namespace {

TEST(TreeMathTest, PublishedVectors) {
  auto cases = orv::testing::read_json("mls/tree-math.json");
  ASSERT_EQ(cases.size(), 10u);
  for (const auto& c : cases) {
    const uint32_t n = c["n_leaves"];
    SCOPED_TRACE("n_leaves " + std::to_string(n));
    EXPECT_EQ(node_width(n), c["n_nodes"].get<uint32_t>());
    const NodeIndex r = root(n);
    EXPECT_EQ(r, c["root"].get<uint32_t>());
    for (NodeIndex x = 0; x < node_width(n); ++x) {
      SCOPED_TRACE("node " + std::to_string(x));
      // Null children mark a leaf, where left and right would return the node itself instead.
      if (c["left"][x].is_null()) {
        EXPECT_TRUE(is_leaf(x));
      } else {
        EXPECT_EQ(left(x), c["left"][x].get<uint32_t>());
        EXPECT_EQ(right(x), c["right"][x].get<uint32_t>());
      }
      if (c["parent"][x].is_null()) {
        EXPECT_EQ(x, r);
      } else {
        EXPECT_EQ(parent(x, n), c["parent"][x].get<uint32_t>());
        EXPECT_EQ(sibling(x, n), c["sibling"][x].get<uint32_t>());
      }
    }
  }
}

TEST(TreeMathTest, PathsAndAncestors) {
  EXPECT_EQ(direct_path(0, 4), (std::vector<NodeIndex>{1, 3}));
  // The climb from 0 goes through 1 to the root 3. The sibling of 0 is 2 and that of 1 is 5.
  EXPECT_EQ(copath(0, 4), (std::vector<NodeIndex>{2, 5}));
  EXPECT_EQ(direct_path(0, 1), (std::vector<NodeIndex>{}));
  EXPECT_EQ(common_ancestor(0, 6), 3u);
  EXPECT_EQ(common_ancestor(3, 2), 3u);
  EXPECT_EQ(common_ancestor(8, 10), 9u);
  EXPECT_EQ(common_ancestor(5, 5), 5u);
  EXPECT_TRUE(is_in_subtree(3, 6));
  // Node 3 has level 2, so its span is 3 and it covers 0 to 6.
  EXPECT_FALSE(is_in_subtree(3, 8));
  EXPECT_TRUE(is_in_subtree(7, 14));
}

}  // namespace
}  // namespace orv::mls::tree_math
