// Array-based left-balanced binary trees: leaves at even node indices, parents
// at odd ones, the tree of n leaves (a power of two) spanning 2n-1 nodes.
//
// Node and leaf indices are plain integers; functions take the leaf count of
// the tree where the answer depends on it. Callers pass indices inside the
// tree; nothing here reads the wire.
#pragma once

#include <cstdint>
#include <vector>

namespace orv::mls::tree_math {

using NodeIndex = uint32_t;
using LeafIndex = uint32_t;

inline constexpr NodeIndex leaf_to_node(LeafIndex l) { return 2 * l; }
inline constexpr LeafIndex node_to_leaf(NodeIndex n) { return n / 2; }
inline constexpr bool is_leaf(NodeIndex n) { return (n & 1) == 0; }

// level is the height of a node: 0 for leaves.
uint32_t level(NodeIndex x);
// node_width is the number of nodes of a tree with n leaves (0 for 0).
uint32_t node_width(uint32_t n_leaves);
// root is the root of a tree with n leaves.
NodeIndex root(uint32_t n_leaves);
// left and right are a parent's children; a leaf is its own child.
NodeIndex left(NodeIndex x);
NodeIndex right(NodeIndex x);
// parent of a non-root node.
NodeIndex parent(NodeIndex x, uint32_t n_leaves);
// sibling of a non-root node.
NodeIndex sibling(NodeIndex x, uint32_t n_leaves);
// direct_path lists the ancestors of x from its parent up to the root.
std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves);
// copath lists the siblings of x and of each ancestor below the root.
std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves);
// common_ancestor is the lowest node above both (a node itself when equal).
NodeIndex common_ancestor(NodeIndex a, NodeIndex b);
// is_in_subtree reports whether x lies below (or is) node a.
bool is_in_subtree(NodeIndex a, NodeIndex x);

}  // namespace orv::mls::tree_math
