// Threaded AVL trees: a link that has no child holds a thread to the in-order neighbour on that
// side, so neighbours are reachable without a stack.
#include "avl_internal.h"

using avl_detail::kMaxDepth;

namespace {

bool has_child(const TavlNode *node, int dir) { return node->avl_bits[dir] == AVL_LINK_CHILD; }

TavlNode *child(const TavlNode *node, int dir) {
  return has_child(node, dir) ? node->avl_link[dir] : nullptr;
}

// Makes `from`'s link on side dir hold what `sub` is: a subtree when it exists, otherwise a
// thread to `neighbour`.
void take_subtree(TavlNode *from, int dir, TavlNode *sub, TavlNode *neighbour) {
  if (sub != nullptr) {
    from->avl_link[dir] = sub;
    from->avl_bits[dir] = AVL_LINK_CHILD;
  } else {
    from->avl_link[dir] = neighbour;
    from->avl_bits[dir] = AVL_LINK_THREAD;
  }
}

void set_child(TavlNode *parent, int dir, TavlNode *node) {
  parent->avl_link[dir] = node;
  parent->avl_bits[dir] = AVL_LINK_CHILD;
}

// Single rotation of node with its child c on side `side`: c takes node as its child on the
// other side. Returns c.
TavlNode *rotate_single(TavlNode *node, int side) {
  TavlNode *c = node->avl_link[side];
  take_subtree(node, side, child(c, !side), c);
  set_child(c, !side, node);
  return c;
}

// Double rotation of node through its child c on side `side` and c's inner child g. Returns g.
TavlNode *rotate_twice(TavlNode *node, int side) {
  TavlNode *c = node->avl_link[side];
  TavlNode *g = c->avl_link[!side];
  take_subtree(c, !side, child(g, side), g);
  set_child(g, side, c);
  take_subtree(node, side, child(g, !side), g);
  set_child(g, !side, node);
  return g;
}

const avl_detail::Rotations kThreadedRotations = {rotate_single, rotate_twice};

void replace_in_parent(TavlNode **root, TavlNode *parent, int dir, TavlNode *node) {
  if (parent == nullptr)
    *root = node;
  else
    parent->avl_link[dir] = node;
}

}  // namespace

int tavl_insert(TavlNode **root, void *data, AVL_CMP fcmp, AVL_DUP fdup) {
  if (*root == nullptr) {
    TavlNode *node = avl_detail::new_node(data);
    if (node == nullptr) return -1;
    *root = node;
    return 0;
  }

  TavlNode *y = *root, *z = nullptr, *q = nullptr, *p = *root;
  int dir = 0;
  for (;;) {
    int cmp = fcmp(data, p->avl_data);
    if (cmp == 0) return fdup(p->avl_data, data);
    dir = cmp > 0;
    if (p->avl_bf != 0) {
      z = q;
      y = p;
    }
    q = p;
    if (!has_child(p, dir)) break;
    p = p->avl_link[dir];
  }
  TavlNode *n = avl_detail::new_node(data);
  if (n == nullptr) return -1;
  // The new leaf inherits its parent's thread on the insertion side and threads back to it.
  n->avl_link[dir] = q->avl_link[dir];
  n->avl_link[!dir] = q;
  set_child(q, dir, n);

  int side = fcmp(data, y->avl_data) > 0;
  avl_detail::lean_along_path(y, side, n, data, fcmp);

  avl_detail::rebalance_after_insert(root, y, z, side, kThreadedRotations);
  return 0;
}

void *tavl_delete(TavlNode **root, void *data, AVL_CMP fcmp) {
  TavlNode *path[kMaxDepth];
  int dirs[kMaxDepth];
  int depth = 0;

  TavlNode *p = *root;
  for (;;) {
    if (p == nullptr) return nullptr;
    int cmp = fcmp(data, p->avl_data);
    if (cmp == 0) break;
    int dir = cmp > 0;
    if (!has_child(p, dir)) return nullptr;
    path[depth] = p;
    dirs[depth++] = dir;
    p = p->avl_link[dir];
  }
  void *found = p->avl_data;

  if (has_child(p, 0) && has_child(p, 1)) {
    // Trade places with the in-order predecessor r, relinking the nodes and their threads.
    int at = depth;
    path[depth] = p;
    dirs[depth++] = 0;
    TavlNode *parent_of_r = p, *r = p->avl_link[0];
    while (has_child(r, 1)) {
      path[depth] = r;
      dirs[depth++] = 1;
      parent_of_r = r;
      r = r->avl_link[1];
    }
    // The successor's left thread pointed at p; r now stands where p stood.
    TavlNode *successor = p->avl_link[1];
    while (has_child(successor, 0)) successor = successor->avl_link[0];
    successor->avl_link[0] = r;

    TavlNode *r_left = r->avl_link[0];
    unsigned char r_left_bits = r->avl_bits[0];
    set_child(r, 1, p->avl_link[1]);
    if (parent_of_r == p) {
      set_child(r, 0, p);
    } else {
      set_child(r, 0, p->avl_link[0]);
      parent_of_r->avl_link[1] = p;
    }
    p->avl_link[0] = r_left;
    p->avl_bits[0] = r_left_bits;
    p->avl_link[1] = r;  // p's successor by position is r
    p->avl_bits[1] = AVL_LINK_THREAD;
    signed char bf = r->avl_bf;
    r->avl_bf = p->avl_bf;
    p->avl_bf = bf;
    replace_in_parent(root, at == 0 ? nullptr : path[at - 1], at == 0 ? 0 : dirs[at - 1], r);
    path[at] = r;
  }

  // p has at most one child now.
  TavlNode *parent = depth == 0 ? nullptr : path[depth - 1];
  int pdir = depth == 0 ? 0 : dirs[depth - 1];
  if (has_child(p, 0) || has_child(p, 1)) {
    int e = has_child(p, 0) ? 0 : 1;
    TavlNode *sub = p->avl_link[e];
    // The extreme node of the subtree toward p borders the gap and takes p's thread.
    TavlNode *edge = sub;
    while (has_child(edge, !e)) edge = edge->avl_link[!e];
    edge->avl_link[!e] = p->avl_link[!e];
    replace_in_parent(root, parent, pdir, sub);
  } else if (parent == nullptr) {
    *root = nullptr;
  } else {
    parent->avl_link[pdir] = p->avl_link[pdir];
    parent->avl_bits[pdir] = AVL_LINK_THREAD;
  }
  avl_detail::free_node(p);

  avl_detail::rebalance_after_delete(root, path, dirs, depth, kThreadedRotations);
  return found;
}

TavlNode *tavl_find3(TavlNode *root, const void *data, AVL_CMP fcmp, int *ret) {
  if (root == nullptr) {
    *ret = -1;
    return nullptr;
  }
  TavlNode *p = root;
  for (;;) {
    int cmp = fcmp(data, p->avl_data);
    *ret = cmp;
    if (cmp == 0) return p;
    int dir = cmp > 0;
    if (!has_child(p, dir)) return p;
    p = p->avl_link[dir];
  }
}

TavlNode *tavl_find2(TavlNode *root, const void *data, AVL_CMP fcmp) {
  int cmp;
  TavlNode *node = tavl_find3(root, data, fcmp, &cmp);
  return cmp == 0 ? node : nullptr;
}

void *tavl_find(TavlNode *root, const void *data, AVL_CMP fcmp) {
  TavlNode *node = tavl_find2(root, data, fcmp);
  return node != nullptr ? node->avl_data : nullptr;
}

TavlNode *tavl_end(TavlNode *root, int dir) {
  if (root == nullptr) return nullptr;
  while (has_child(root, dir)) root = root->avl_link[dir];
  return root;
}

TavlNode *tavl_next(TavlNode *root, int dir) {
  if (!has_child(root, dir)) return root->avl_link[dir];
  root = root->avl_link[dir];
  while (has_child(root, !dir)) root = root->avl_link[!dir];
  return root;
}

int tavl_free(TavlNode *root, AVL_FREE dfree) {
  if (root == nullptr) return 0;
  int count = 1;
  if (has_child(root, 0)) count += tavl_free(root->avl_link[0], dfree);
  if (has_child(root, 1)) count += tavl_free(root->avl_link[1], dfree);
  if (dfree != nullptr) dfree(root->avl_data);
  avl_detail::free_node(root);
  return count;
}
