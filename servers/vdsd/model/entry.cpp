// The entry and attribute pools, and the life cycle, copies and comparators of entries.
#include "model/entry.h"

#include <cstring>
#include <new>

#include "base/log.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/entry_ldif.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "vds/util.h"

struct berval vds_dummy_bv = {0, nullptr};
Entry vds_entry_root{0, {0, const_cast<char *>("")}, {0, const_cast<char *>("")}, nullptr, {0},
                     {0, nullptr}, nullptr};
ldap_pvt_thread_mutex_t entry2str_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Smallest block that the allocation paths add when a pool runs short; the prealloc calls use the
// caller's count instead.
constexpr int kRefill = 1000;

// A pool block: the link to the previous block, then the records.
struct PoolBlock {
  PoolBlock *prev;
};

// Each pool's free list and block list change only under its lock.
Entry *entry_pool_head = nullptr;
PoolBlock *entry_pool_blocks = nullptr;
ldap_pvt_thread_mutex_t entry_pool_lock = PTHREAD_MUTEX_INITIALIZER;

Attribute *attr_pool_head = nullptr;
PoolBlock *attr_pool_blocks = nullptr;
ldap_pvt_thread_mutex_t attr_pool_lock = PTHREAD_MUTEX_INITIALIZER;

// Adds a block of n clear records, chained in address order onto the front of the free list
// (the pool's lock held).
template <class Record, class Link>
void refill(int n, Record **head, PoolBlock **blocks, Link link) {
  // One allocation holds the link and the n records behind it, so records are never freed singly,
  // only with their whole block. n must be at least 1, because the last record is linked
  // unconditionally; the prealloc functions check this, and the other callers pass kRefill or
  // more.
  auto *block = static_cast<PoolBlock *>(ch_calloc(1, sizeof(PoolBlock) + n * sizeof(Record)));
  block->prev = *blocks;
  *blocks = block;
  auto *records = reinterpret_cast<Record *>(block + 1);
  for (int i = 0; i < n; ++i) new (&records[i]) Record{};
  for (int i = 0; i + 1 < n; ++i) link(&records[i], &records[i + 1]);
  // The last new record points at the old head, so records still free stay reachable behind the
  // new block.
  link(&records[n - 1], *head);
  *head = &records[0];
}

template <class Record, class Link>
void locked_refill(ldap_pvt_thread_mutex_t *lock, int n, Record **head, PoolBlock **blocks,
                   Link link) {
  MutexLock guard(lock);
  refill(n, head, blocks, link);
}

void link_entry(Entry *e, Entry *next) { e->e_private = next; }
void link_attr(Attribute *a, Attribute *next) { a->a_link = next; }

void free_blocks(PoolBlock **blocks) {
  while (*blocks != nullptr) {
    // The link lives inside the block, so it is read before the block is freed.
    PoolBlock *prev = (*blocks)->prev;
    ch_free(*blocks);
    *blocks = prev;
  }
}

void attr_init() { ldap_pvt_thread_mutex_init(&attr_pool_lock); }

void attr_destroy() {
  {
    // The inner scope ends the lock hold before the mutex is destroyed below. The free-list head
    // is cleared as well, since it would otherwise point into freed blocks.
    MutexLock lock(&attr_pool_lock);
    free_blocks(&attr_pool_blocks);
    attr_pool_head = nullptr;
  }
  ldap_pvt_thread_mutex_destroy(&attr_pool_lock);
}

// A heap copy of the bytes, NUL-terminated; an empty source gives an empty value.
void copy_value(berval *dst, const berval *src) {
  if (src->bv_val == nullptr) {
    *dst = {0, nullptr};
    return;
  }
  dst->bv_val = static_cast<char *>(ch_malloc(src->bv_len + 1));
  std::memcpy(dst->bv_val, src->bv_val, src->bv_len);
  dst->bv_val[src->bv_len] = '\0';
  dst->bv_len = src->bv_len;
}

}  // namespace

int entry_init(void) {
  ldap_pvt_thread_mutex_init(&entry2str_mutex);
  ldap_pvt_thread_mutex_init(&entry_pool_lock);
  attr_init();
  return 0;
}

void entry_destroy(void) {
  entry2str_buffer_free();
  {
    MutexLock lock(&entry_pool_lock);
    free_blocks(&entry_pool_blocks);
    entry_pool_head = nullptr;
  }
  ldap_pvt_thread_mutex_destroy(&entry_pool_lock);
  ldap_pvt_thread_mutex_destroy(&entry2str_mutex);
  attr_destroy();
}

int entry_prealloc(int n) {
  if (n > 0) locked_refill(&entry_pool_lock, n, &entry_pool_head, &entry_pool_blocks, link_entry);
  return 0;
}

int attr_prealloc(int n) {
  if (n > 0) locked_refill(&attr_pool_lock, n, &attr_pool_head, &attr_pool_blocks, link_attr);
  return 0;
}

Entry *entry_alloc(void) {
  Entry *e = nullptr;
  {
    MutexLock lock(&entry_pool_lock);
    if (entry_pool_head == nullptr)
      refill(kRefill, &entry_pool_head, &entry_pool_blocks, link_entry);
    e = entry_pool_head;
    entry_pool_head = static_cast<Entry *>(e->e_private);
  }
  // The record is off the free list by now and belongs to this caller alone, so the link can be
  // cleared outside the lock.
  e->e_private = nullptr;
  return e;
}

void entry_clean(Entry *e) {
  BER_ASSERT(e != NULL);
  // The pool reuses e_private as its link, so backend data still hanging here would be lost when
  // entry_free overwrites the field.
  BER_ASSERT(e->e_private == NULL);
  e->e_id = 0;
  // The normalized DN may share the pretty DN's text.
  if (e->e_nname.bv_val != nullptr && e->e_nname.bv_val != e->e_name.bv_val) {
    ch_free(e->e_nname.bv_val);
  }
  if (e->e_name.bv_val != nullptr) ch_free(e->e_name.bv_val);
  if (e->e_buffer.bv_val != nullptr) ch_free(e->e_buffer.bv_val);
  e->e_name = {0, nullptr};
  e->e_nname = {0, nullptr};
  e->e_buffer = {0, nullptr};
  attrs_free(e->e_attrs);
  e->e_attrs = nullptr;
  // Stale bits carrying VDS_OC_BITS_KNOWN would answer class checks for the next entry built in
  // this record.
  e->e_class_bits.store(0, std::memory_order_relaxed);
}

void entry_free(Entry *e) {
  // Cleaning comes before the lock is taken: it frees strings and, through attrs_free, takes the
  // attribute pool's lock, so the two pool locks are never held together.
  entry_clean(e);
  MutexLock lock(&entry_pool_lock);
  e->e_private = entry_pool_head;
  entry_pool_head = e;
}

Attribute *attr_alloc(AttributeDescription *ad) {
  Attribute *a = nullptr;
  {
    MutexLock lock(&attr_pool_lock);
    if (attr_pool_head == nullptr) refill(kRefill, &attr_pool_head, &attr_pool_blocks, link_attr);
    a = attr_pool_head;
    attr_pool_head = a->a_link;
  }
  a->a_link = nullptr;
  a->a_desc = ad;
  // The OR relies on pooled records being clear: refill value-initialises them and attr_clean
  // zeroes a_bits before they return.
  if (ad != nullptr && (ad->ad_type->sat_flags & VDS_AT_SORTED_VAL) != 0) a->a_bits |= ATTR_SORTED;
  return a;
}

Attribute *attrs_alloc(int n) {
  if (n <= 0) return nullptr;
  Attribute *chain = nullptr;
  Attribute *last = nullptr;
  {
    MutexLock lock(&attr_pool_lock);
    int have = 0;
    // Counts free records only as far as n, so the walk under the lock is bounded by the request
    // and not by the pool's size.
    for (Attribute *a = attr_pool_head; a != nullptr && have < n; a = a->a_link) ++have;
    if (have < n) {
      const int missing = n - have;
      // With 300 free and n = 1500, 1200 are missing and a block of 1200 is added; with n = 1200,
      // 900 are missing and the block is the usual 1000. Either way the list now holds at least n
      // records, so the walk below can't run off its end.
      refill(missing > kRefill ? missing : kRefill, &attr_pool_head, &attr_pool_blocks, link_attr);
    }
    chain = attr_pool_head;
    last = chain;
    for (int i = 1; i < n; ++i) last = last->a_link;
    // Cuts the first n records off in one step; the chain's tail is ended after the lock is
    // released, as nobody else can reach it.
    attr_pool_head = last->a_link;
  }
  last->a_link = nullptr;
  return chain;
}

// a_link is left alone on purpose: attrs_free follows it after cleaning each record and then
// splices the whole list into the pool.
void attr_clean(Attribute *a) {
  if ((a->a_bits & ATTR_BORROWED_ALL) == 0) {
    const bool arrays_only = (a->a_bits & ATTR_BORROWED_VALUES) != 0;
    auto release = [arrays_only](BervalArray vals) {
      if (vals == nullptr || vals == &vds_dummy_bv) return;
      // With borrowed strings only the array itself is freed; otherwise ber_bvarray_free releases
      // the strings along with it.
      if (arrays_only) {
        ber_memfree(vals);
      } else {
        ber_bvarray_free(vals);
      }
    };
    // Without a normaliser both fields name one array, which must be freed once only.
    if (a->a_nvals != a->a_vals) release(a->a_nvals);
    release(a->a_vals);
  }
  a->a_desc = nullptr;
  a->a_vals = nullptr;
  a->a_nvals = nullptr;
  a->a_numvals = 0;
  a->a_bits = 0;
}

void attr_free(Attribute *a) {
  attr_clean(a);
  MutexLock lock(&attr_pool_lock);
  a->a_link = attr_pool_head;
  attr_pool_head = a;
}

void attrs_free(Attribute *a) {
  if (a == nullptr) return;
  Attribute *last = a;
  for (Attribute *b = a; b != nullptr; b = b->a_link) {
    attr_clean(b);
    last = b;
  }
  MutexLock lock(&attr_pool_lock);
  last->a_link = attr_pool_head;
  attr_pool_head = a;
}

Attribute *attr_dup(Attribute *a) {
  if (a == nullptr) return nullptr;
  // No description is needed here, because attr_dup2 sets a_desc and a_bits itself.
  Attribute *copy = attr_alloc(nullptr);
  attr_dup2(copy, a);
  return copy;
}

Attribute *attrs_dup(Attribute *a) {
  if (a == nullptr) return nullptr;
  int n = 0;
  for (Attribute *b = a; b != nullptr; b = b->a_link) ++n;
  // The chain has exactly as many records as the source, so dst and src advance in step; attr_dup2
  // doesn't touch a_link.
  Attribute *chain = attrs_alloc(n);
  Attribute *dst = chain;
  for (Attribute *src = a; src != nullptr; src = src->a_link, dst = dst->a_link)
    attr_dup2(dst, src);
  return chain;
}

// The source is a and the copy b, so that the checks read as the record's own invariants.
void attr_dup2(Attribute *b, Attribute *a) {
  b->a_desc = a->a_desc;
  // The borrowed bits are dropped because the copy owns its strings and arrays; keeping them would
  // make attr_clean leak them.
  b->a_bits = a->a_bits & ATTR_SORTED;
  if (a->a_vals == nullptr) {
    b->a_vals = b->a_nvals = nullptr;
    b->a_numvals = 0;
    return;
  }
  b->a_numvals = a->a_numvals;
  int i = 0;
  while (a->a_vals[i].bv_val != nullptr) ++i;
  // One extra element holds the terminator: two values give i = 2 and an array of three. A source
  // using vds_dummy_bv gives i = 0 and a private one-element array.
  b->a_vals = static_cast<BervalArray>(ch_malloc((i + 1) * sizeof(berval)));
  int k = 0;
  for (; k < i; ++k) {
    copy_value(&b->a_vals[k], &a->a_vals[k]);
    if (b->a_vals[k].bv_val == nullptr) break;
  }
  b->a_vals[k] = {0, nullptr};

  BER_ASSERT(a->a_nvals != NULL);
  if (a->a_nvals == a->a_vals) {
    // The sharing is reproduced, since attr_clean compares the two pointers to decide whether
    // there is a second array to free.
    b->a_nvals = b->a_vals;
    return;
  }
  int j = 0;
  b->a_nvals = static_cast<BervalArray>(ch_malloc((i + 1) * sizeof(berval)));
  for (; a->a_nvals[j].bv_val != nullptr; ++j) {
    BER_ASSERT(j < i);
    copy_value(&b->a_nvals[j], &a->a_nvals[j]);
    if (b->a_nvals[j].bv_val == nullptr) break;
  }
  // Both forms must have the same number of values, as the value at an index in one array is the
  // twin of that index in the other.
  BER_ASSERT(j == i);
  b->a_nvals[j] = {0, nullptr};
}

Entry *entry_dup(Entry *e) {
  Entry *copy = entry_alloc();
  entry_dup2(copy, e);
  return copy;
}

void entry_dup2(Entry *dest, Entry *source) {
  BER_ASSERT(dest != NULL);
  BER_ASSERT(source != NULL);
  BER_ASSERT(dest->e_private == NULL);
  dest->e_id = source->e_id;
  // The DN fields are overwritten without being freed, so dest has to be clear, as entry_alloc
  // returns it. Each form gets its own block, even where the source shares one text between them.
  copy_value(&dest->e_name, &source->e_name);
  copy_value(&dest->e_nname, &source->e_nname);
  dest->e_attrs = attrs_dup(source->e_attrs);
  dest->e_class_bits.store(source->e_class_bits.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
}

int entry_cmp(const void *v_e1, const void *v_e2) { return v_e1 < v_e2 ? -1 : v_e1 > v_e2 ? 1 : 0; }

int entry_dn_cmp(const void *v_e1, const void *v_e2) {
  const auto *e1 = static_cast<const Entry *>(v_e1);
  const auto *e2 = static_cast<const Entry *>(v_e2);
  // Length decides first, so this is not alphabetical order: "dc=b" (4 bytes) sorts before "dc=aa"
  // (5 bytes). The bytes are compared only when the lengths match.
  if (e1->e_nname.bv_len != e2->e_nname.bv_len) {
    return e1->e_nname.bv_len < e2->e_nname.bv_len ? -1 : 1;
  }
  if (e1->e_nname.bv_len == 0) return 0;
  return std::memcmp(e1->e_nname.bv_val, e2->e_nname.bv_val, e1->e_nname.bv_len);
}

int entry_id_cmp(const void *v_e1, const void *v_e2) {
  const auto *e1 = static_cast<const Entry *>(v_e1);
  const auto *e2 = static_cast<const Entry *>(v_e2);
  // Compared rather than subtracted: a 64-bit difference need not fit an int, and IDs 1 and
  // 4294967297 differ by 2^32, whose low 32 bits are zero.
  return e1->e_id < e2->e_id ? -1 : e1->e_id > e2->e_id ? 1 : 0;
}

bool is_entry_objectclass(Entry *e, ObjectClass *oc, int flags) {
  BER_ASSERT((flags & VDS_OCF_MASK) != VDS_OCF_MASK);
  if (e == nullptr || oc == nullptr) return false;
  // The class bits are shared by the threads that hold the entry: read and ORed atomically
  // (relaxed: they derive from the entry's values alone and publish nothing else).
  const vds_mask_t known = e->e_class_bits.load(std::memory_order_relaxed);
  // Cached bits are returned without rereading the values, so code that changes an entry's
  // objectClass values must also clear e_class_bits.
  if (flags == VDS_OCF_SET_FLAGS && (known & VDS_OC_BITS_KNOWN) != 0) {
    return (known & oc->soc_flags & VDS_OC_KIND_MASK) != 0;
  }
  Attribute *attr = e->e_attrs;
  while (attr != nullptr && attr->a_desc != vds_schema.si_ad_objectClass) attr = attr->a_link;
  if (attr == nullptr) {
    vds_log(VDS_LOG_ANY, "is_entry_objectclass(\"%s\", \"%s\") no objectClass attribute\n",
            e->e_name.bv_val != nullptr ? e->e_name.bv_val : "", oc->oc_oid);
    // Marks the result as computed, so later VDS_OCF_SET_FLAGS calls answer from the cache without
    // logging again.
    e->e_class_bits.fetch_or(VDS_OC_BITS_KNOWN, std::memory_order_relaxed);
    return false;
  }
  vds_mask_t bits = 0;
  for (berval *v = attr->a_vals; v != nullptr && v->bv_val != nullptr; ++v) {
    ObjectClass *found = oc_bvfind(v);
    // A value that names no class in the schema adds no bits and can't match.
    if (found == nullptr) continue;
    if (flags != VDS_OCF_SET_FLAGS) {
      const bool hit =
          found == oc || ((flags & VDS_OCF_CHECK_SUP) != 0 && is_object_subclass(oc, found));
      if (hit) {
        // The scan stops early, so only the bits of the values before the hit are stored, without
        // VDS_OC_BITS_KNOWN; a later VDS_OCF_SET_FLAGS call still does the full scan.
        e->e_class_bits.fetch_or(bits, std::memory_order_relaxed);
        return true;
      }
    }
    bits |= found->soc_flags;
  }
  bits |= VDS_OC_BITS_KNOWN;
  // fetch_or returns the earlier value, so bits also takes in what other threads stored before
  // this call.
  bits |= e->e_class_bits.fetch_or(bits, std::memory_order_relaxed);
  return (bits & oc->soc_flags & VDS_OC_KIND_MASK) != 0;
}
