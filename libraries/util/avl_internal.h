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

}  // namespace avl_detail
