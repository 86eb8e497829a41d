/*
 * Works out tree relations by bit arithmetic on node indices, with no stored tree. The number of
 * trailing one bits gives a node's height, and children and parents follow by flipping the bits
 * next to that height. Paths and ancestors are then climbed step by step with the same arithmetic.
 */
#include "core/mls/tree_math.h"

namespace orv::mls::tree_math {

uint32_t level(NodeIndex x) {
  if ((x & 1) == 0) return 0;
  uint32_t k = 0;
  while (((x >> k) & 1) == 1) ++k;
  return k;
}

uint32_t node_width(uint32_t n_leaves) { return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1; }

NodeIndex root(uint32_t n_leaves) {
  const uint32_t w = node_width(n_leaves);
  // The shift is done in 64 bits because k + 1 can reach 32 for the widest trees. For 4 leaves the
  // width is 7, k ends at 2 and the root is 3.
  uint32_t k = 0;
  while ((uint64_t{1} << (k + 1)) <= w) ++k;
  return (NodeIndex{1} << k) - 1;
}

NodeIndex left(NodeIndex x) {
  const uint32_t k = level(x);
  if (k == 0) return x;
  return x ^ (NodeIndex{1} << (k - 1));
}

NodeIndex right(NodeIndex x) {
  const uint32_t k = level(x);
  if (k == 0) return x;
  return x ^ (NodeIndex{3} << (k - 1));
}

NodeIndex parent(NodeIndex x, uint32_t n_leaves) {
  if (x == root(n_leaves)) return x;
  const uint32_t k = level(x);
  // b is 1 when x is a right child. For x = 5, k is 1 and b is 1, so 5 | 2 gives 7 and clearing
  // bit 2 gives 3.
  const NodeIndex b = (x >> (k + 1)) & 1;
  return (x | (NodeIndex{1} << k)) ^ (b << (k + 1));
}

NodeIndex sibling(NodeIndex x, uint32_t n_leaves) {
  const NodeIndex p = parent(x, n_leaves);
  return x < p ? right(p) : left(p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves) {
  std::vector<NodeIndex> d;
  const NodeIndex r = root(n_leaves);
  if (x == r) return d;
  while (x != r) {
    x = parent(x, n_leaves);
    d.push_back(x);
  }
  return d;
}

std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves) {
  std::vector<NodeIndex> c;
  const NodeIndex r = root(n_leaves);
  while (x != r) {
    c.push_back(sibling(x, n_leaves));
    x = parent(x, n_leaves);
  }
  return c;
}

NodeIndex common_ancestor(NodeIndex a, NodeIndex b) {
  // Climb the lower of the two in the unbounded tree until they meet.
  auto up = [](NodeIndex x) {
    const uint32_t k = level(x);
    const NodeIndex bit = (x >> (k + 1)) & 1;
    return (x | (NodeIndex{1} << k)) ^ (bit << (k + 1));
  };
  while (a != b) {
    if (level(a) <= level(b)) {
      a = up(a);
    } else {
      b = up(b);
    }
  }
  return a;
}

bool is_in_subtree(NodeIndex a, NodeIndex x) {
  const uint32_t k = level(a);
  // The subtree of a spans [a - (2^k - 1), a + (2^k - 1)].
  const NodeIndex span = (NodeIndex{1} << k) - 1;
  return x + span >= a && x <= a + span;
}

}  // namespace orv::mls::tree_math
