// The monitor's entry cache: every persistent entry in one tree ordered by normalized DN, each
// entry locked by its own mutex from lookup to release; the resolution of a DN with volatile
// entries made on demand; the update, modify and create walks over an entry's callbacks and
// its subsystem; and the two constructors every monitor component uses.
#include <cstring>

#include "backends/monitor/monitor.h"
#include "base/log.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "vds/ldap.h"

namespace {

MonitorEntryPrivate *priv_of(Entry *e) {
  // Callers may only pass entries that already carry a private part; a fresh entry from
  // monitor_back_entry_stub does not have one yet.
  BER_ASSERT(e != nullptr && e->e_private != nullptr);
  return static_cast<MonitorEntryPrivate *>(e->e_private);
}

// The tree record of a DN, or none; the caller holds mon_cache_mutex.
MonitorCacheRecord *find_record(MonitorInfo *mi, berval *ndn) {
  // The probe borrows the caller's DN bytes and leaves mc_e NULL, which is enough because
  // monitor_cache_cmp reads nothing but mc_nname.
  MonitorCacheRecord key{*ndn, nullptr};
  return static_cast<MonitorCacheRecord *>(avl_find(mi->mon_cache, &key, monitor_cache_cmp));
}

// Frees the entry's callbacks (each owner's mcb_free first), its private part and the entry.
void free_entry_with_callbacks(Entry *e) {
  // The entry's mutex must be unlocked by now, since it is destroyed here. The callbacks go first
  // so that each mcb_free still sees an entry with its private part attached.
  MonitorEntryPrivate *mp = priv_of(e);
  for (MonitorCallback *cb = mp->mep_callbacks; cb != nullptr;) {
    MonitorCallback *next = cb->mcb_next;
    if (cb->mcb_free != nullptr) cb->mcb_free(e, &cb->mcb_private);
    ch_free(cb);
    cb = next;
  }
  ldap_pvt_thread_mutex_destroy(&mp->mep_mutex);
  ch_free(mp);
  // Cleared so that entry_free does not meet a pointer to the part just freed.
  e->e_private = nullptr;
  entry_free(e);
}

// Handed to avl_free for each record. The record's key points into the entry, so it dangles once
// the entry is freed and must not be read before the record goes too.
void monitor_entry_destroy(void *data) {
  auto *mc = static_cast<MonitorCacheRecord *>(data);
  if (mc->mc_e != nullptr) free_entry_with_callbacks(mc->mc_e);
  ch_free(mc);
}

// Runs the chain of one callback slot, then the subsystem's own function when every callback
// passed on; RESULT_CONTINUE at the end becomes 0.
int entry_walk(Operation *op, Reply *rs, Entry *e, MonitorCallbackFunc *MonitorCallback::*slot,
               MonitorUpdateFunc *MonitorSubsystem::*own) {
  MonitorEntryPrivate *mp = priv_of(e);
  int rc = RESULT_CONTINUE;
  for (MonitorCallback *cb = mp->mep_callbacks; cb != nullptr; cb = cb->mcb_next) {
    // A callback without this slot is passed over and leaves rc alone, so a chain with no function
    // in the slot still reaches the subsystem's own one.
    if (cb->*slot == nullptr) continue;
    rc = (cb->*slot)(op, rs, e, cb->mcb_private);
    // Any other result, 0 included, ends the walk: if the first callback returns 0, neither the
    // second nor the subsystem's function runs and the caller gets 0.
    if (rc != RESULT_CONTINUE) break;
  }
  if (rc == RESULT_CONTINUE && mp->mep_subsys != nullptr && mp->mep_subsys->*own != nullptr)
    rc = (mp->mep_subsys->*own)(op, rs, e);
  return rc == RESULT_CONTINUE ? 0 : rc;
}

}  // namespace

int monitor_cache_cmp(const void *a, const void *b) {
  const auto *x = static_cast<const MonitorCacheRecord *>(a);
  const auto *y = static_cast<const MonitorCacheRecord *>(b);
  // Length decides before content, so "cn=b,cn=monitor" (15 bytes) sorts before "cn=ab,cn=monitor"
  // (16 bytes). The order serves exact lookup only and says nothing about the hierarchy, which
  // lives in mep_children and mep_next.
  if (x->mc_nname.bv_len != y->mc_nname.bv_len)
    return x->mc_nname.bv_len < y->mc_nname.bv_len ? -1 : 1;
  return std::memcmp(x->mc_nname.bv_val, y->mc_nname.bv_val, x->mc_nname.bv_len);
}

// Non-zero for equal DNs makes avl_insert refuse the second record, and monitor_cache_add passes
// that refusal on.
int monitor_cache_dup(void *a, void *b) { return monitor_cache_cmp(a, b) == 0 ? -1 : 0; }

// Enters the entry in the tree only; linking it into its parent's list is left to the caller. On
// refusal just the record is freed and the entry stays with the caller.
int monitor_cache_add(MonitorInfo *mi, Entry *e) {
  BER_ASSERT(mi != nullptr && e != nullptr && e->e_private != nullptr);
  auto *mc = static_cast<MonitorCacheRecord *>(ch_malloc(sizeof(MonitorCacheRecord)));
  // The key shares the entry's bytes, so e_nname must not change or be freed while the entry is
  // cached.
  mc->mc_nname = e->e_nname;
  mc->mc_e = e;
  int rc;
  {
    MutexLock lock(&mi->mon_cache_mutex);
    rc = avl_insert(&mi->mon_cache, mc, monitor_cache_cmp, monitor_cache_dup);
  }
  if (rc != 0) ch_free(mc);
  return rc;
}

// This one blocks, so it must not be called with mon_cache_mutex held: the entry's holder may need
// that mutex in monitor_cache_release.
int monitor_cache_lock(Entry *e) {
  return ldap_pvt_thread_mutex_lock(&priv_of(e)->mep_mutex);
}

int monitor_cache_trylock(Entry *e) {
  return ldap_pvt_thread_mutex_trylock(&priv_of(e)->mep_mutex);
}

int monitor_cache_get(MonitorInfo *mi, berval *ndn, Entry **ep) {
  BER_ASSERT(mi != nullptr && ndn != nullptr && ep != nullptr);
  *ep = nullptr;
  // The DN is looked up afresh on each round, because the entry may have been removed while its
  // holder kept it locked; the search then ends with -1.
  for (;;) {
    {
      MutexLock lock(&mi->mon_cache_mutex);
      MonitorCacheRecord *mc = find_record(mi, ndn);
      if (mc == nullptr) return -1;
      // The entry is only tried under the cache lock: a holder may be waiting for the cache.
      if (monitor_cache_trylock(mc->mc_e) == 0) {
        *ep = mc->mc_e;
        return 0;
      }
    }
    // Reached after the block has dropped the cache mutex, so a holder waiting for it can proceed
    // and release the entry.
    ldap_pvt_thread_yield();
  }
}

int monitor_cache_remove(MonitorInfo *mi, berval *ndn, Entry **ep) {
  BER_ASSERT(mi != nullptr && ndn != nullptr && ep != nullptr);
  *ep = nullptr;
  berval pndn;
  // For "cn=a,cn=b,cn=monitor" this gives "cn=b,cn=monitor", the entry whose child list must lose
  // the link.
  dnParent(ndn, &pndn);
  for (;;) {
    MutexLock lock(&mi->mon_cache_mutex);
    MonitorCacheRecord *mc = find_record(mi, ndn);
    if (mc == nullptr) return -1;
    Entry *e = mc->mc_e;
    // Leaving the round drops the cache mutex through the MutexLock, and the next round searches
    // again from the start.
    if (monitor_cache_trylock(e) != 0) continue;
    MonitorCacheRecord *pmc = find_record(mi, &pndn);
    if (pmc == nullptr) {
      ldap_pvt_thread_mutex_unlock(&priv_of(e)->mep_mutex);
      return -1;
    }
    Entry *parent = pmc->mc_e;
    if (monitor_cache_trylock(parent) != 0) {
      // The entry is given back before retrying, so this thread never waits for the parent while
      // keeping the child locked.
      ldap_pvt_thread_mutex_unlock(&priv_of(e)->mep_mutex);
      continue;
    }
    MonitorEntryPrivate *mp = priv_of(e);
    MonitorEntryPrivate *pp = priv_of(parent);
    // Walking the address of each link lets the first child and a later sibling be unlinked by the
    // same assignment. The siblings are not locked; the parent's mutex is held during the walk.
    Entry **link = &pp->mep_children;
    while (*link != nullptr && (*link)->e_private != mp) link = &priv_of(*link)->mep_next;
    if (*link == nullptr) {
      vds_log(VDS_LOG_ANY, "monitor_cache_remove(\"%s\"): not in parent's list\n", ndn->bv_val);
      ldap_pvt_thread_mutex_unlock(&pp->mep_mutex);
      ldap_pvt_thread_mutex_unlock(&mp->mep_mutex);
      return -1;
    }
    *link = mp->mep_next;
    ldap_pvt_thread_mutex_unlock(&pp->mep_mutex);

    // Must come before the caller frees the entry, as the comparison reads the DN that the record
    // shares with it.
    void *deleted = avl_delete(&mi->mon_cache, mc, monitor_cache_cmp);
    BER_ASSERT(deleted == mc);
    ch_free(mc);
    *ep = e;
    mp->mep_next = nullptr;
    mp->mep_children = nullptr;
    ldap_pvt_thread_mutex_unlock(&mp->mep_mutex);
    // With the mutex gone, the caller must not lock the entry again or destroy the mutex a second
    // time. The callback chain is still attached to the part.
    ldap_pvt_thread_mutex_destroy(&mp->mep_mutex);  // the caller frees the part and the entry
    return 0;
  }
}

int monitor_cache_dn2entry(Operation *op, Reply *rs, berval *ndn, Entry **ep, Entry **matched) {
  BER_ASSERT(ndn != nullptr && ep != nullptr && matched != nullptr);
  auto *mi = static_cast<MonitorInfo *>(op->o_bd->be_private);
  *matched = nullptr;
  if (op->o_bd->be_nsuffix == nullptr || !dnIsSuffix(ndn, &op->o_bd->be_nsuffix[0])) return -1;
  // On a miss the function resolves the parent by calling itself, climbing one RDN at a time until
  // a cached ancestor is found or the suffix test fails.
  if (monitor_cache_get(mi, ndn, ep) == 0) return 0;

  berval pndn{0, const_cast<char *>("")};
  if (ndn->bv_len != 0) dnParent(ndn, &pndn);
  Entry *parent = nullptr;
  const int prc = monitor_cache_dn2entry(op, rs, &pndn, &parent, matched);
  // The inner call has already set *matched to the nearest ancestor it found, locked, or left it
  // NULL.
  if (prc != 0 || parent == nullptr) return -1;

  int rc = -1;
  Entry *made = nullptr;
  if ((priv_of(parent)->mep_flags & MONITOR_FLAG_VOLATILE_CHILDREN) != 0)
    rc = monitor_entry_create(op, rs, ndn, parent, &made);
  // Both tests are needed: monitor_entry_create also returns 0 when the subsystem has no
  // ms_create, and made then stays NULL.
  if (rc == 0 && made != nullptr) {
    // Locked so that the caller can hand it to monitor_cache_release just like a cached entry. The
    // parent is released only now, having stayed locked during the creation.
    monitor_cache_lock(made);
    monitor_cache_release(mi, parent);
    *ep = made;
    return 0;
  }
  *matched = parent;
  // The parent stays locked as *matched and is the caller's to release. A creation that succeeded
  // without an entry becomes -1, so 0 always means *ep is set.
  return rc == 0 ? -1 : rc;
}

int monitor_cache_release(MonitorInfo *mi, Entry *e) {
  MonitorEntryPrivate *mp = priv_of(e);
  if ((mp->mep_flags & MONITOR_FLAG_VOLATILE) == 0) {
    ldap_pvt_thread_mutex_unlock(&mp->mep_mutex);
    return 0;
  }
  {
    // A registered entry that carries the volatile flag is cached and linked into its
    // parent's list: freeing it would leave that list pointing at freed memory, so it stays.
    MutexLock lock(&mi->mon_cache_mutex);
    MonitorCacheRecord key{e->e_nname, nullptr};
    auto *mc = static_cast<MonitorCacheRecord *>(avl_find(mi->mon_cache, &key, monitor_cache_cmp));
    // The pointer is compared too, since a cached entry with the same DN may be a different object
    // from the one being released.
    if (mc != nullptr && mc->mc_e == e) {
      ldap_pvt_thread_mutex_unlock(&mp->mep_mutex);
      return 0;
    }
  }
  ldap_pvt_thread_mutex_unlock(&mp->mep_mutex);
  free_entry_with_callbacks(e);
  return 0;
}

// The read/write argument is ignored because an entry has a single mutex for both uses.
int monitor_back_release(Operation *op, Entry *e, int) {
  return monitor_cache_release(static_cast<MonitorInfo *>(op->o_bd->be_private), e);
}

// Takes no locks, so no other thread may be using the cache or holding an entry. A second call
// finds a NULL tree and does nothing.
int monitor_cache_destroy(MonitorInfo *mi) {
  if (mi->mon_cache != nullptr) avl_free(mi->mon_cache, monitor_entry_destroy);
  mi->mon_cache = nullptr;
  return 0;
}

int monitor_entry_update(Operation *op, Reply *rs, Entry *e) {
  return entry_walk(op, rs, e, &MonitorCallback::mcb_update, &MonitorSubsystem::ms_update);
}

int monitor_entry_modify(Operation *op, Reply *rs, Entry *e) {
  // A change nobody applies is refused rather than answered with success.
  MonitorEntryPrivate *mp = priv_of(e);
  // Handlers are looked for beforehand because entry_walk turns a final RESULT_CONTINUE into 0,
  // which would look the same as an applied change.
  bool handled = mp->mep_subsys != nullptr && mp->mep_subsys->ms_modify != nullptr;
  for (MonitorCallback *cb = mp->mep_callbacks; cb != nullptr && !handled; cb = cb->mcb_next)
    handled = cb->mcb_modify != nullptr;
  if (!handled) return LDAP_UNWILLING_TO_PERFORM;
  return entry_walk(op, rs, e, &MonitorCallback::mcb_modify, &MonitorSubsystem::ms_modify);
}

int monitor_entry_create(Operation *op, Reply *rs, berval *ndn, Entry *e_parent, Entry **ep) {
  MonitorEntryPrivate *mp = priv_of(e_parent);
  // Returns 0 without touching *ep, so the caller has to preset it to NULL and check it as well as
  // the result.
  if (mp->mep_subsys == nullptr || mp->mep_subsys->ms_create == nullptr) return 0;
  const int rc = mp->mep_subsys->ms_create(op, rs, ndn, e_parent, ep);
  return rc == RESULT_CONTINUE ? 0 : rc;
}

// One matching bit is enough: cond 0x30 against mep_flags 0x10 gives 1. Bits set only on the
// subsystem count as well.
int monitor_entry_test_flags(MonitorEntryPrivate *mp, std::uint64_t cond) {
  if ((mp->mep_flags & cond) != 0) return 1;
  return mp->mep_subsys != nullptr && (mp->mep_subsys->ms_flags & cond) != 0 ? 1 : 0;
}

// The zero fill leaves the part with no siblings, children, subsystem, flags or callbacks. It has
// to be hung on e_private before monitor_cache_add, which asserts it.
MonitorEntryPrivate *monitor_back_entrypriv_create(void) {
  auto *mp = static_cast<MonitorEntryPrivate *>(ch_calloc(1, sizeof(MonitorEntryPrivate)));
  ldap_pvt_thread_mutex_init(&mp->mep_mutex);
  return mp;
}

Entry *monitor_back_entry_stub(berval *pdn, berval *pndn, berval *rdn, ObjectClass *oc,
                               berval *create, berval *modify) {
  MonitorInfo *mi = &monitor_db_info;
  // The search is bounded by bv_len. For "cn=Max" (6 bytes) the "=" is at offset 2, so the type is
  // 2 bytes long and the value 6 - 3 = 3.
  const char *eq = static_cast<const char *>(std::memchr(rdn->bv_val, '=', rdn->bv_len));
  if (eq == nullptr || oc == nullptr) return nullptr;
  berval type{static_cast<ber_len_t>(eq - rdn->bv_val), rdn->bv_val};
  AttributeDescription *nad = nullptr;
  const char *text = nullptr;
  if (vds_bv2ad(&type, &nad, &text) != LDAP_SUCCESS) return nullptr;

  berval nrdn{0, nullptr};
  if (rdnNormalize(0, nullptr, nullptr, rdn, &nrdn, nullptr) != LDAP_SUCCESS) return nullptr;
  Entry *e = entry_alloc();
  // Only pdn is tested, so a caller that gives a parent DN must give its normalized form as well.
  if (pdn != nullptr && pdn->bv_val != nullptr && pdn->bv_len != 0) {
    build_new_dn(&e->e_name, pdn, rdn, nullptr);
    build_new_dn(&e->e_nname, pndn, &nrdn, nullptr);
    ch_free(nrdn.bv_val);
  } else {
    ber_dupbv(&e->e_name, rdn);
    // Without a parent the RDN is the whole DN, and the normalized string passes to the entry; the
    // other branch frees it after building from it.
    e->e_nname = nrdn;
  }

  attr_merge_normalize_one(e, vds_schema.si_ad_objectClass, &oc->soc_cname, nullptr);
  attr_merge_normalize_one(e, vds_schema.si_ad_structuralObjectClass, &oc->soc_cname, nullptr);
  berval value{static_cast<ber_len_t>(rdn->bv_len - (eq + 1 - rdn->bv_val)),
               const_cast<char *>(eq + 1)};
  attr_merge_normalize_one(e, nad, &value, nullptr);
  // The root DN is stored with its ready-made normalized form, so these two attributes skip the
  // normalization the others go through.
  attr_merge_one(e, vds_schema.si_ad_creatorsName, &mi->mon_creators_name,
                 &mi->mon_creators_ndn);
  attr_merge_one(e, vds_schema.si_ad_modifiersName, &mi->mon_creators_name,
                 &mi->mon_creators_ndn);
  attr_merge_normalize_one(e, vds_schema.si_ad_createTimestamp,
                           create != nullptr ? create : &mi->mon_start_time, nullptr);
  attr_merge_normalize_one(e, vds_schema.si_ad_modifyTimestamp,
                           modify != nullptr ? modify : &mi->mon_start_time, nullptr);
  return e;
}
