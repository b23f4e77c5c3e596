// Helpers shared by the plain and the threaded AVL tree.
#pragma once

#include "vds/util.h"

namespace avl_detail {

// Balance factor of a direction: left (0) is -1, right (1) is +1.
constexpr signed char kBalanceOf[2] = {-1, 1};

// Deletion keeps the path in a fixed stack; an AVL tree of 64 levels would hold more nodes
// than memory can.
constexpr int kMaxDepth = 64;

AvlNode *new_node(void *data);
void free_node(AvlNode *node);

// After an insertion below the rebalance point y: every node on the way from y's child on the
// insertion side down to the new node n leans toward the side the way takes.
void lean_along_path(AvlNode *y, int side, AvlNode *n, const void *data, AVL_CMP fcmp);

// The rotations of a tree kind. single(node, side): node's child c on that side becomes the
// subtree root, taking node as its child on the other side. twice(node, side): node's child c
// and c's inner child g rotate so that g becomes the subtree root. Both return the new root
// and leave the balances to the caller.
struct Rotations {
  AvlNode *(*single)(AvlNode *node, int side);
  AvlNode *(*twice)(AvlNode *node, int side);
};

// Rebalancing after an insertion on side `side` below the rebalance point y (z its parent, or
// NULL when y is the root).
void rebalance_after_insert(AvlNode **root, AvlNode *y, AvlNode *z, int side,
                            const Rotations &rotate);

// Rebalancing after a deletion, walking up the path (nodes and the directions taken) while the
// subtree got shorter.
void rebalance_after_delete(AvlNode **root, AvlNode *const *path, const int *dirs, int depth,
                            const Rotations &rotate);

}  // namespace avl_detail
