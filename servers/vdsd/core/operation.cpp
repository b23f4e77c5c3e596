// Operation records: allocation from and release to the calling worker's free list, the
// creation time stamp, and the operation-type index of a request tag.
#include "core/operation.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/controls.h"
#include "memory/memory.h"
#include "memory/thread_key_slot.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

// A worker keeps at most this many records in its free list.
constexpr int kFreeListMax = 10;

// The last second seen (high 32 bits, unsigned) and the operations stamped within it (low 32
// bits), in one word so that stamping takes no lock: every worker stamps every operation. The
// word has a cache line of its own: written by every worker, it would otherwise take along
// the globals that every request reads (the BER options, the thread-context key).
struct alignas(64) StampWord {
  std::atomic<std::uint64_t> word{0};
};
StampWord op_last_stamp;

// The free list's key in a thread context.
void *free_list_key() { return reinterpret_cast<void *>(&vds_op_free); }
thread_local int free_list_hint = 0;

Operation *new_block() {
  auto *block = static_cast<OperationBuffer *>(ch_calloc(1, sizeof(OperationBuffer)));
  Operation *op = new (&block->ob_op) Operation{};
  op->o_hdr = new (&block->ob_hdr) OperationHeader{};
  op->o_controls = block->ob_controls;
  return op;
}

// The record is the first member of its block.
void free_block(Operation *op) { ch_free(op); }

// Records given back by threads whose lists were full, for threads whose lists ran empty: the
// threads that read requests take records that the threads ending operations give back. Its
// lock is taken only at a list's miss or cap, and it keeps at most kSharedMax records, linked
// through o_next.
constexpr int kSharedMax = 64;
// On a cache line of its own, for the same reason as the stamp word.
struct alignas(64) SharedRecords {
  ldap_pvt_thread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  Operation *head = nullptr;
  int count = 0;
};
SharedRecords shared;

// A cleared record from the shared list, or NULL when it is empty.
Operation *take_shared() {
  Operation *op = nullptr;
  {
    MutexLock lock(&shared.mutex);
    op = shared.head;
    if (op != nullptr) {
      shared.head = op->o_next;
      shared.count--;
    }
  }
  if (op != nullptr) op->o_next = nullptr;
  return op;
}

// Keeps a cleared record in the shared list, or frees it when the list is full.
void give_shared(Operation *op) {
  bool kept = false;
  {
    MutexLock lock(&shared.mutex);
    kept = shared.count < kSharedMax;
    if (kept) {
      op->o_next = shared.head;
      shared.head = op;
      shared.count++;
    }
  }
  if (!kept) free_block(op);
}

// Empties every field a new user must find clear; o_hdr, o_tag, o_time, o_tincr, o_abandon
// and o_cancel stay as they are.
void clear_for_reuse(Operation *op) {
  op->o_bd = nullptr;
  BER_BVZERO(&op->o_req_dn);
  BER_BVZERO(&op->o_req_ndn);
  // The log prefix is only ever read as a string: emptying its first byte leaves it as zeroing
  // its 256 bytes would, at a fraction of the stores per request.
  OperationHeader *hdr = op->o_hdr;
  std::memset(static_cast<void *>(hdr), 0, offsetof(OperationHeader, oh_log_prefix));
  hdr->oh_log_prefix[0] = '\0';
  // The request union lies between the request DNs and o_abandon.
  char *request = reinterpret_cast<char *>(&op->o_req_ndn + 1);
  std::memset(request, 0, reinterpret_cast<char *>(&op->o_abandon) - request);
  op->o_groups = nullptr;
  op->o_no_group_cache = 0;
  op->o_auth_check = 0;
  op->o_no_replicate = 0;
  op->o_acl_level = 0;
  op->o_no_entry_cache = 0;
  op->o_remove_empty_glue = 0;
  op->o_skip_schema_check = 0;
  op->o_no_subordinate_search = 0;
  op->o_awaiting_worker = 0;
  std::memset(op->o_ctrl_flags, 0, sizeof op->o_ctrl_flags);
  op->o_authz = AuthzInfo{};
  op->o_ber = nullptr;
  op->o_res_ber = nullptr;
  op->o_callback = nullptr;
  op->o_ctrls = nullptr;
  BER_BVZERO(&op->o_csn);
  op->o_private = nullptr;
  op->o_extra = nullptr;
  op->o_next = nullptr;
  op->o_controls = reinterpret_cast<OperationBuffer *>(op)->ob_controls;
  std::memset(op->o_controls, 0, sizeof(void *) * VDS_MAX_CIDS);
}

}  // namespace

bool operation_queue_remove(OperationQueue *q, Operation *op) {
  for (Operation **link = &q->opq_first; *link != nullptr; link = &(*link)->o_next) {
    if (*link != op) continue;
    *link = op->o_next;
    if (q->opq_last == &op->o_next) q->opq_last = link;
    op->o_next = nullptr;
    return true;
  }
  return false;
}

void vds_op_init(void) { op_last_stamp.word.store(0); }

void vds_op_destroy(void) {
  Operation *op = nullptr;
  {
    MutexLock lock(&shared.mutex);
    op = shared.head;
    shared.head = nullptr;
    shared.count = 0;
  }
  vds_op_q_destroy(nullptr, op);
}

void vds_op_time(std::time_t *t, int *incr) {
  std::uint64_t last = op_last_stamp.word.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    // The clock is read after the stamp it replaces was seen, as under a lock: a reading taken
    // before another thread stored a later second would take the stamp back and repeat a count.
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    const auto second = static_cast<std::uint32_t>(last >> 32);
    next = now == second ? last + 1 : std::uint64_t{now} << 32;
  } while (!op_last_stamp.word.compare_exchange_weak(last, next, std::memory_order_relaxed));
  *t = static_cast<std::time_t>(next >> 32);
  *incr = static_cast<int>(static_cast<std::uint32_t>(next));
}

Operation *vds_op_alloc(BerElement *ber, int msgid, ber_tag_t tag, unsigned long op_id,
                        ThreadContext *ctx) {
  Operation *op = nullptr;
  ThreadContextKey *slot = vds_thread_key_slot(ctx, free_list_key(), free_list_hint);
  if (slot != nullptr && slot->ltk_data != nullptr) {
    // The key stays when its last record is taken, so the next record freed finds its slot.
    op = static_cast<Operation *>(slot->ltk_data);
    slot->ltk_data = op->o_next;
    op->o_next = nullptr;
  } else if (ctx != nullptr) {
    op = take_shared();
  }
  if (op != nullptr) {
    // No other thread sees the record before it is queued on its connection under the
    // connection's lock, which orders these stores: they need no fence of their own.
    op->o_abandon.store(0, std::memory_order_relaxed);
    op->o_cancel.store(VDS_CANCEL_NONE, std::memory_order_relaxed);
  } else {
    op = new_block();
  }

  op->o_ber = ber;
  op->o_hdr->oh_msgid = msgid;
  op->o_tag = tag;
  vds_op_time(&op->o_time, &op->o_tincr);
  op->o_hdr->oh_op_id = op_id;
  return op;
}

void vds_op_free(Operation *op, ThreadContext *ctx) {
  BER_ASSERT(op->o_next == NULL);
  // Unlinked from every queue, the record is this thread's alone: no fence is needed.
  op->o_abandon.store(1, std::memory_order_relaxed);

  if (op->o_ber != nullptr) ber_free(op->o_ber, 1);
  ch_free(op->o_authz.sai_dn.bv_val);
  ch_free(op->o_authz.sai_ndn.bv_val);
  ch_free(op->o_authz.sai_mech.bv_val);
  vds_free_ctrls(op, op->o_ctrls);
  vds_op_groups_free(op);
  if (op->o_csn.bv_val != nullptr)
    op->o_hdr->oh_tmp_mfuncs->bmf_free(op->o_csn.bv_val, op->o_hdr->oh_tmp_memctx);
  if (vds_cids.sc_pagedResults != 0 && op->o_controls[vds_cids.sc_pagedResults] != nullptr)
    vds_sl_free(op->o_controls[vds_cids.sc_pagedResults], op->o_hdr->oh_tmp_memctx);

  clear_for_reuse(op);

  if (ctx == nullptr) {
    free_block(op);
    return;
  }
  ThreadContextKey *slot = vds_thread_key_slot(ctx, free_list_key(), free_list_hint);
  auto *head = slot != nullptr ? static_cast<Operation *>(slot->ltk_data) : nullptr;
  op->o_next = head;
  if (head != nullptr) {
    op->o_tincr = head->o_tincr + 1;
    if (op->o_tincr > kFreeListMax) {
      // The list is full: the previous head stays the head and the record goes to the
      // threads whose lists run empty.
      op->o_next = nullptr;
      give_shared(op);
      return;
    }
  } else {
    op->o_tincr = 1;
  }
  if (slot != nullptr) {
    slot->ltk_data = op;
    slot->ltk_free = vds_op_q_destroy;
    return;
  }
  // A context with no room left for the list's key keeps no list: the record goes to the
  // threads whose lists run empty.
  if (ldap_pvt_thread_pool_setkey(ctx, free_list_key(), op, vds_op_q_destroy, nullptr,
                                  nullptr) != 0)
    give_shared(op);
}

void vds_op_q_destroy(void *, void *data) {
  auto *op = static_cast<Operation *>(data);
  while (op != nullptr) {
    Operation *next = op->o_next;
    free_block(op);
    op = next;
  }
}

void vds_op_groups_free(Operation *op) {
  GroupAssertion *g = op->o_groups;
  while (g != nullptr) {
    GroupAssertion *next = g->ga_next;
    vds_sl_free(g, op->o_hdr->oh_tmp_memctx);
    g = next;
  }
  op->o_groups = nullptr;
}

int vds_req2op(ber_tag_t tag) {
  switch (tag) {
    case LDAP_REQ_BIND:
      return VDS_OP_BIND;
    case LDAP_REQ_UNBIND:
      return VDS_OP_UNBIND;
    case LDAP_REQ_SEARCH:
      return VDS_OP_SEARCH;
    case LDAP_REQ_COMPARE:
      return VDS_OP_COMPARE;
    case LDAP_REQ_MODIFY:
      return VDS_OP_MODIFY;
    case LDAP_REQ_MODDN:
      return VDS_OP_MODRDN;
    case LDAP_REQ_ADD:
      return VDS_OP_ADD;
    case LDAP_REQ_DELETE:
      return VDS_OP_DELETE;
    case LDAP_REQ_ABANDON:
      return VDS_OP_ABANDON;
    case LDAP_REQ_EXTENDED:
      return VDS_OP_EXTENDED;
    default:
      return VDS_OP_LAST;
  }
}
