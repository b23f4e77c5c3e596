// Height-balanced binary search trees over the caller's data pointers.
#include "avl_internal.h"

#include <cstdio>
#include <mutex>

#include "vds/ber.h"

namespace avl_detail {

AvlNode *new_node(void *data) {
  auto *node = static_cast<AvlNode *>(ber_memalloc(sizeof(AvlNode)));
  if (node == nullptr) return nullptr;
  node->avl_data = data;
  node->avl_link[0] = node->avl_link[1] = nullptr;
  node->avl_bits[0] = node->avl_bits[1] = AVL_LINK_THREAD;
  node->avl_bf = 0;
  return node;
}

void free_node(AvlNode *node) { ber_memfree(node); }

void lean_along_path(AvlNode *y, int side, AvlNode *n, const void *data, AVL_CMP fcmp) {
  for (AvlNode *p = y->avl_link[side]; p != n;) {
    int d = fcmp(data, p->avl_data) > 0;
    p->avl_bf = kBalanceOf[d];
    p = p->avl_link[d];
  }
}

void balance_double_rotation(AvlNode *outer, AvlNode *inner, AvlNode *g, signed char g_bf,
                             signed char a) {
  outer->avl_bf = g_bf == a ? -a : 0;
  inner->avl_bf = g_bf == -a ? a : 0;
  g->avl_bf = 0;
}

}  // namespace avl_detail

using avl_detail::kBalanceOf;
using avl_detail::kMaxDepth;

int avl_insert(AvlNode **root, void *data, AVL_CMP fcmp, AVL_DUP fdup) {
  if (*root == nullptr) {
    AvlNode *node = avl_detail::new_node(data);
    if (node == nullptr) return -1;
    *root = node;
    return 0;
  }

  // y is the last node on the way with a nonzero balance (where rebalancing may be needed) and
  // z its parent; q follows p one step behind.
  AvlNode *y = *root, *z = nullptr, *q = nullptr, *p = *root;
  int dir = 0;
  while (p != nullptr) {
    int cmp = fcmp(data, p->avl_data);
    if (cmp == 0) return fdup(p->avl_data, data);
    dir = cmp > 0;
    if (p->avl_bf != 0) {
      z = q;
      y = p;
    }
    q = p;
    p = p->avl_link[dir];
  }
  AvlNode *n = avl_detail::new_node(data);
  if (n == nullptr) return -1;
  q->avl_link[dir] = n;

  int side = fcmp(data, y->avl_data) > 0;
  avl_detail::lean_along_path(y, side, n, data, fcmp);

  signed char a = kBalanceOf[side];
  if (y->avl_bf == 0) {
    y->avl_bf = a;
    return 0;
  }
  if (y->avl_bf == -a) {
    y->avl_bf = 0;
    return 0;
  }

  AvlNode *c = y->avl_link[side], *top;
  if (c->avl_bf == a) {
    y->avl_link[side] = c->avl_link[!side];
    c->avl_link[!side] = y;
    y->avl_bf = c->avl_bf = 0;
    top = c;
  } else {
    AvlNode *g = c->avl_link[!side];
    c->avl_link[!side] = g->avl_link[side];
    g->avl_link[side] = c;
    y->avl_link[side] = g->avl_link[!side];
    g->avl_link[!side] = y;
    avl_detail::balance_double_rotation(y, c, g, g->avl_bf, a);
    top = g;
  }
  if (z == nullptr)
    *root = top;
  else
    z->avl_link[z->avl_link[1] == y] = top;
  return 0;
}

void *avl_delete(AvlNode **root, void *data, AVL_CMP fcmp) {
  AvlNode *path[kMaxDepth];
  int dirs[kMaxDepth];
  int depth = 0;

  AvlNode *p = *root;
  while (p != nullptr) {
    int cmp = fcmp(data, p->avl_data);
    if (cmp == 0) break;
    path[depth] = p;
    dirs[depth++] = cmp > 0;
    p = p->avl_link[cmp > 0];
  }
  if (p == nullptr) return nullptr;
  void *found = p->avl_data;

  if (p->avl_link[0] != nullptr && p->avl_link[1] != nullptr) {
    // Trade places with the in-order predecessor r by relinking the two nodes.
    int at = depth;
    path[depth] = p;
    dirs[depth++] = 0;
    AvlNode *parent_of_r = p, *r = p->avl_link[0];
    while (r->avl_link[1] != nullptr) {
      path[depth] = r;
      dirs[depth++] = 1;
      parent_of_r = r;
      r = r->avl_link[1];
    }
    AvlNode *r_left = r->avl_link[0];
    r->avl_link[1] = p->avl_link[1];
    if (parent_of_r == p) {
      r->avl_link[0] = p;
    } else {
      r->avl_link[0] = p->avl_link[0];
      parent_of_r->avl_link[1] = p;
    }
    p->avl_link[0] = r_left;
    p->avl_link[1] = nullptr;
    signed char bf = r->avl_bf;
    r->avl_bf = p->avl_bf;
    p->avl_bf = bf;
    if (at == 0)
      *root = r;
    else
      path[at - 1]->avl_link[dirs[at - 1]] = r;
    path[at] = r;
  }

  AvlNode *child = p->avl_link[0] != nullptr ? p->avl_link[0] : p->avl_link[1];
  if (depth == 0)
    *root = child;
  else
    path[depth - 1]->avl_link[dirs[depth - 1]] = child;
  avl_detail::free_node(p);

  // Walk up while the subtree got shorter.
  while (depth > 0) {
    AvlNode *node = path[--depth];
    int d = dirs[depth];
    signed char a = kBalanceOf[d];
    if (node->avl_bf == 0) {
      node->avl_bf = -a;
      break;
    }
    if (node->avl_bf == a) {
      node->avl_bf = 0;
      continue;
    }
    AvlNode *c = node->avl_link[!d], *top;
    bool stop = false;
    if (c->avl_bf != a) {
      node->avl_link[!d] = c->avl_link[d];
      c->avl_link[d] = node;
      if (c->avl_bf == 0) {
        c->avl_bf = a;
        node->avl_bf = -a;
        stop = true;
      } else {
        c->avl_bf = node->avl_bf = 0;
      }
      top = c;
    } else {
      AvlNode *g = c->avl_link[d];
      c->avl_link[d] = g->avl_link[!d];
      g->avl_link[!d] = c;
      node->avl_link[!d] = g->avl_link[d];
      g->avl_link[d] = node;
      avl_detail::balance_double_rotation(c, node, g, g->avl_bf, a);
      top = g;
    }
    if (depth == 0)
      *root = top;
    else
      path[depth - 1]->avl_link[dirs[depth - 1]] = top;
    if (stop) break;
  }
  return found;
}

AvlNode *avl_find2(AvlNode *root, const void *data, AVL_CMP fcmp) {
  while (root != nullptr) {
    int cmp = fcmp(data, root->avl_data);
    if (cmp == 0) return root;
    root = root->avl_link[cmp > 0];
  }
  return nullptr;
}

void *avl_find(AvlNode *root, const void *data, AVL_CMP fcmp) {
  AvlNode *node = avl_find2(root, data, fcmp);
  return node != nullptr ? node->avl_data : nullptr;
}

void *avl_find_lin(AvlNode *root, const void *data, AVL_CMP fcmp) {
  if (root == nullptr) return nullptr;
  if (fcmp(data, root->avl_data) == 0) return root->avl_data;
  void *found = avl_find_lin(root->avl_link[0], data, fcmp);
  return found != nullptr ? found : avl_find_lin(root->avl_link[1], data, fcmp);
}

namespace {

int walk_pre(AvlNode *node, AVL_APPLY fn, void *arg, int stopflag) {
  if (fn(node->avl_data, arg) == stopflag) return stopflag;
  if (node->avl_link[0] != nullptr && walk_pre(node->avl_link[0], fn, arg, stopflag) == stopflag)
    return stopflag;
  if (node->avl_link[1] == nullptr) return AVL_WALK_DONE;
  return walk_pre(node->avl_link[1], fn, arg, stopflag);
}

int walk_in(AvlNode *node, AVL_APPLY fn, void *arg, int stopflag) {
  if (node->avl_link[0] != nullptr && walk_in(node->avl_link[0], fn, arg, stopflag) == stopflag)
    return stopflag;
  if (fn(node->avl_data, arg) == stopflag) return stopflag;
  if (node->avl_link[1] == nullptr) return AVL_WALK_DONE;
  return walk_in(node->avl_link[1], fn, arg, stopflag);
}

int walk_post(AvlNode *node, AVL_APPLY fn, void *arg, int stopflag) {
  if (node->avl_link[0] != nullptr && walk_post(node->avl_link[0], fn, arg, stopflag) == stopflag)
    return stopflag;
  if (node->avl_link[1] != nullptr && walk_post(node->avl_link[1], fn, arg, stopflag) == stopflag)
    return stopflag;
  return fn(node->avl_data, arg);
}

}  // namespace

int avl_apply(AvlNode *root, AVL_APPLY fn, void *arg, int stopflag, int type) {
  switch (type) {
    case AVL_PREORDER:
      return root == nullptr ? AVL_WALK_DONE : walk_pre(root, fn, arg, stopflag);
    case AVL_INORDER:
      return root == nullptr ? AVL_WALK_DONE : walk_in(root, fn, arg, stopflag);
    case AVL_POSTORDER:
      return root == nullptr ? AVL_WALK_DONE : walk_post(root, fn, arg, stopflag);
    default:
      fprintf(stderr, "Invalid traversal type %d\n", type);
      return -1;
  }
}

int avl_prefixapply(AvlNode *root, void *data, AVL_APPLY fmatch, void *marg, AVL_CMP fcmp,
                    void *carg, int stopflag) {
  if (root == nullptr) return AVL_WALK_DONE;
  int cmp = fcmp(data, root->avl_data);
  if (cmp == 0) {
    if (fmatch(root->avl_data, marg) == stopflag) return stopflag;
    if (root->avl_link[0] != nullptr &&
        avl_prefixapply(root->avl_link[0], data, fmatch, marg, fcmp, carg, stopflag) == stopflag)
      return stopflag;
    if (root->avl_link[1] == nullptr) return AVL_WALK_DONE;
    return avl_prefixapply(root->avl_link[1], data, fmatch, marg, fcmp, carg, stopflag);
  }
  AvlNode *next = root->avl_link[cmp > 0];
  if (next == nullptr) return AVL_WALK_DONE;
  return avl_prefixapply(next, data, fmatch, marg, fcmp, carg, stopflag);
}

int avl_free(AvlNode *root, AVL_FREE dfree) {
  if (root == nullptr) return 0;
  int count = avl_free(root->avl_link[0], dfree) + avl_free(root->avl_link[1], dfree) + 1;
  if (dfree != nullptr) dfree(root->avl_data);
  avl_detail::free_node(root);
  return count;
}

int avl_dup_error(void *, void *) { return -1; }

int avl_dup_ok(void *, void *) { return 0; }

// The snapshot of avl_getfirst is one per process; its mutex keeps concurrent callers from
// tearing it, each call seeing a whole state.
namespace {

constexpr size_t kSnapshotStep = 100;

std::mutex snapshot_mutex;
void **snapshot = nullptr;
size_t snapshot_count = 0, snapshot_size = 0, snapshot_next = 0;

void discard_snapshot() {
  ber_memfree(snapshot);
  snapshot = nullptr;
  snapshot_count = snapshot_size = snapshot_next = 0;
}

int collect(void *data, void *) {
  if (snapshot_count == snapshot_size) {
    // When the array cannot grow, the snapshot keeps what it has collected.
    auto *grown = static_cast<void **>(
        ber_memrealloc(snapshot, (snapshot_size + kSnapshotStep) * sizeof(void *)));
    if (grown == nullptr) return 0;
    snapshot = grown;
    snapshot_size += kSnapshotStep;
  }
  snapshot[snapshot_count++] = data;
  return 1;
}

}  // namespace

void *avl_getfirst(AvlNode *root) {
  std::lock_guard<std::mutex> lock(snapshot_mutex);
  discard_snapshot();
  if (root == nullptr) return nullptr;
  avl_apply(root, collect, nullptr, -1, AVL_INORDER);
  if (snapshot_count == 0) return nullptr;
  return snapshot[snapshot_next++];
}

void *avl_getnext(void) {
  std::lock_guard<std::mutex> lock(snapshot_mutex);
  if (snapshot == nullptr) return nullptr;
  if (snapshot_next < snapshot_count) return snapshot[snapshot_next++];
  discard_snapshot();
  return nullptr;
}
