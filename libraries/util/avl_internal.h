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

// Balances after a double rotation through g, given g's balance before it and the factor a:
// `outer` gets -a when g leaned toward a, `inner` gets a when g leaned away; all else 0.
void balance_double_rotation(AvlNode *outer, AvlNode *inner, AvlNode *g, signed char g_bf,
                             signed char a);

}  // namespace avl_detail
