// Height-balanced binary search trees over the caller's data pointers.
#include "avl_internal.h"

#include <cstdio>
#include <mutex>

#include "vds/ber.h"

namespace avl_detail {

// Both links start null and tagged as threads. The plain tree below goes by null links and does
// not read the tags.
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

// Every node between y and n had balance 0 before the insertion, so its new balance is simply the
// direction taken. n must already be linked in, or the loop would miss its end.
void lean_along_path(AvlNode *y, int side, AvlNode *n, const void *data, AVL_CMP fcmp) {
  for (AvlNode *p = y->avl_link[side]; p != n;) {
    int d = fcmp(data, p->avl_data) > 0;
    p->avl_bf = kBalanceOf[d];
    p = p->avl_link[d];
  }
}

namespace {

// Balances after a double rotation through g, given g's balance before it and the factor a:
// `outer` gets -a when g leaned toward a, `inner` gets a when g leaned away; all else 0.
void balance_double_rotation(AvlNode *outer, AvlNode *inner, AvlNode *g, signed char g_bf,
                             signed char a) {
  outer->avl_bf = g_bf == a ? -a : 0;
  inner->avl_bf = g_bf == -a ? a : 0;
  g->avl_bf = 0;
}

}  // namespace

// Needs the balances below y already updated by lean_along_path, because c's balance picks the
// rotation. Inserting 1, 2, 3 in order ends with y = 1 and c = 2 both leaning right; one single
// rotation puts 2 on top with all balances 0.
void rebalance_after_insert(AvlNode **root, AvlNode *y, AvlNode *z, int side,
                            const Rotations &rotate) {
  signed char a = kBalanceOf[side];
  // avl_insert passes a balanced y only when it is the root and the whole path was balanced, so
  // the tree as a whole grew one level.
  if (y->avl_bf == 0) {
    y->avl_bf = a;
    return;
  }
  // The shorter side caught up and y's height is unchanged.
  if (y->avl_bf == -a) {
    y->avl_bf = 0;
    return;
  }
  AvlNode *c = y->avl_link[side], *top;
  if (c->avl_bf == a) {
    top = rotate.single(y, side);
    y->avl_bf = c->avl_bf = 0;
  } else {
    // The inner grandchild's side grew, which a single rotation would only move across. When g is
    // the new node itself its balance is 0 and all three end balanced.
    AvlNode *g = c->avl_link[!side];
    signed char g_bf = g->avl_bf;
    top = rotate.twice(y, side);
    balance_double_rotation(y, c, g, g_bf, a);
  }
  // y hung on z's right exactly when z's right link points at it (a thread never does: it
  // would point at z's successor, which lies outside z's left subtree).
  if (z == nullptr)
    *root = top;
  else
    z->avl_link[z->avl_link[1] == y] = top;
}

// On each pass the subtree on side d of node has just lost one level, while node's balance still
// shows the state before.
void rebalance_after_delete(AvlNode **root, AvlNode *const *path, const int *dirs, int depth,
                            const Rotations &rotate) {
  while (depth > 0) {
    AvlNode *node = path[--depth];
    int d = dirs[depth];
    signed char a = kBalanceOf[d];
    // The other side still sets the height, so nothing above notices.
    if (node->avl_bf == 0) {
      node->avl_bf = -a;
      return;
    }
    // The taller side shrank, so this subtree is one level shorter and the parent must be looked
    // at too.
    if (node->avl_bf == a) {
      node->avl_bf = 0;
      continue;
    }
    // The other side was already taller and is now two levels ahead; its root c decides the
    // rotation.
    AvlNode *c = node->avl_link[!d], *top;
    bool stop = false;
    if (c->avl_bf != a) {
      top = rotate.single(node, !d);
      if (c->avl_bf == 0) {
        c->avl_bf = a;
        node->avl_bf = -a;
        stop = true;  // the height did not change
      } else {
        c->avl_bf = node->avl_bf = 0;
      }
    } else {
      AvlNode *g = c->avl_link[d];
      signed char g_bf = g->avl_bf;
      top = rotate.twice(node, !d);
      balance_double_rotation(c, node, g, g_bf, a);
    }
    // The new subtree root must be hooked in before stopping, even when the height stayed the
    // same.
    if (depth == 0)
      *root = top;
    else
      path[depth - 1]->avl_link[dirs[depth - 1]] = top;
    if (stop) return;
  }
}

}  // namespace avl_detail

using avl_detail::kMaxDepth;

namespace {

// c's inner subtree holds keys between node and c, so it can change parents without disturbing the
// order.
AvlNode *rotate_single(AvlNode *node, int side) {
  AvlNode *c = node->avl_link[side];
  node->avl_link[side] = c->avl_link[!side];
  c->avl_link[!side] = node;
  return c;
}

// g ends above both c and node, and its two subtrees are split between them: the one on `side`
// goes to c, the other to node.
AvlNode *rotate_twice(AvlNode *node, int side) {
  AvlNode *c = node->avl_link[side];
  AvlNode *g = c->avl_link[!side];
  c->avl_link[!side] = g->avl_link[side];
  g->avl_link[side] = c;
  node->avl_link[side] = g->avl_link[!side];
  g->avl_link[!side] = node;
  return g;
}

const avl_detail::Rotations kPlainRotations = {rotate_single, rotate_twice};

}  // namespace

// Returns 0 after linking a new node, -1 when memory runs out, and whatever fdup returns for an
// equal entry.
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
    // Nothing has been changed yet, so a duplicate leaves the tree's shape and balances alone.
    if (cmp == 0) return fdup(p->avl_data, data);
    dir = cmp > 0;
    if (p->avl_bf != 0) {
      z = q;
      y = p;
    }
    q = p;
    p = p->avl_link[dir];
  }
  // Allocated before any link or balance is touched, so a failure leaves the tree as it was.
  AvlNode *n = avl_detail::new_node(data);
  if (n == nullptr) return -1;
  q->avl_link[dir] = n;

  // dir now holds the last step of the descent, so the side taken at y has to be worked out again.
  int side = fcmp(data, y->avl_data) > 0;
  avl_detail::lean_along_path(y, side, n, data, fcmp);

  avl_detail::rebalance_after_insert(root, y, z, side, kPlainRotations);
  return 0;
}

// Unlinks and frees the node but hands its data pointer back to the caller; nullptr means no
// match. path and dirs record the way down for the rebalancing, as nodes have no parent links.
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
    // A placeholder until r takes over this position. Deleting 4 from 4(2(1,3),6) records 4, 2
    // with directions 0, 1, and the path finally reads 3, 2.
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
    // When r is p's own left child, copying p's left link would make r point to itself.
    if (parent_of_r == p) {
      r->avl_link[0] = p;
    } else {
      r->avl_link[0] = p->avl_link[0];
      parent_of_r->avl_link[1] = p;
    }
    p->avl_link[0] = r_left;
    p->avl_link[1] = nullptr;
    // A balance belongs to the position in the tree, so the two nodes swap theirs.
    signed char bf = r->avl_bf;
    r->avl_bf = p->avl_bf;
    p->avl_bf = bf;
    if (at == 0)
      *root = r;
    else
      path[at - 1]->avl_link[dirs[at - 1]] = r;
    // Rebalancing writes through the path, which must no longer name p once p is freed.
    path[at] = r;
  }

  // By now p has at most one child, which can take its place directly.
  AvlNode *child = p->avl_link[0] != nullptr ? p->avl_link[0] : p->avl_link[1];
  if (depth == 0)
    *root = child;
  else
    path[depth - 1]->avl_link[dirs[depth - 1]] = child;
  avl_detail::free_node(p);

  avl_detail::rebalance_after_delete(root, path, dirs, depth, kPlainRotations);
  return found;
}

// Requires an fcmp that agrees with the order the tree was built in, since only one side is
// followed.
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

// Uses fcmp only for equality and tries both sides, so the comparison need not follow the tree's
// order; the price is a visit to every node when nothing matches.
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
  // The root's result is passed on as it is, so a full postorder walk returns fn's last value, not
  // AVL_WALK_DONE.
  return fn(node->avl_data, arg);
}

}  // namespace

// stopflag must differ from AVL_WALK_DONE, or a finished left subtree would look like a request to
// stop.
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

// Equal entries may lie on both sides of a match, so both are searched there; after a mismatch
// only one side can hold any. fmatch sees a node before its subtrees.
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

// Children go first because their links are read from the node. Returns the number of nodes freed;
// a null dfree leaves the data alone.
int avl_free(AvlNode *root, AVL_FREE dfree) {
  if (root == nullptr) return 0;
  int count = avl_free(root->avl_link[0], dfree) + avl_free(root->avl_link[1], dfree) + 1;
  if (dfree != nullptr) dfree(root->avl_data);
  avl_detail::free_node(root);
  return count;
}

// As fdup, makes avl_insert answer -1 for a duplicate, the same value as for lack of memory.
int avl_dup_error(void *, void *) { return -1; }

// Reports success, though the tree keeps the entry it had and does not store the new pointer.
int avl_dup_ok(void *, void *) { return 0; }

// The snapshot of avl_getfirst is one per process; its mutex keeps concurrent callers from
// tearing it, each call seeing a whole state.
namespace {

constexpr size_t kSnapshotStep = 100;

std::mutex snapshot_mutex;
void **snapshot = nullptr;
size_t snapshot_count = 0, snapshot_size = 0, snapshot_next = 0;

// Callers must hold snapshot_mutex.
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

// Copies the data pointers in order, not the data, so later changes to the tree do not show in the
// iteration. Each call replaces the snapshot of the one before.
void *avl_getfirst(AvlNode *root) {
  std::lock_guard<std::mutex> lock(snapshot_mutex);
  discard_snapshot();
  if (root == nullptr) return nullptr;
  // collect returns only 0 or 1, so the stop value -1 never cuts the walk short.
  avl_apply(root, collect, nullptr, -1, AVL_INORDER);
  if (snapshot_count == 0) return nullptr;
  return snapshot[snapshot_next++];
}

void *avl_getnext(void) {
  std::lock_guard<std::mutex> lock(snapshot_mutex);
  if (snapshot == nullptr) return nullptr;
  if (snapshot_next < snapshot_count) return snapshot[snapshot_next++];
  // Past the last entry the snapshot is dropped, and further calls return nullptr until
  // avl_getfirst builds another.
  discard_snapshot();
  return nullptr;
}
