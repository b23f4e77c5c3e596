// What the subsystems share when they build and refresh their children.
#include <cstring>

#include "backends/monitor/monitor.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "vds/ldap.h"

// Binds the object to the container entry of one subsystem. If the lookup fails, the constructor
// stops early, so callers must test ok() before using stub() or add(). On success the old child
// list is dropped and tail_ points at the empty list head, so the first add() fills mep_children
// itself and later ones fill the mep_next of the entry before.
MonitorChildren::MonitorChildren(MonitorSubsystem *ms, std::uint64_t drop) : ms_(ms), drop_(drop) {
  if (monitor_cache_get(&monitor_db_info, &ms->ms_ndn, &container_) != 0) return;
  auto *mp = static_cast<MonitorEntryPrivate *>(container_->e_private);
  mp->mep_children = nullptr;
  tail_ = &mp->mep_children;
}

MonitorChildren::~MonitorChildren() {
  if (container_ != nullptr) monitor_cache_release(&monitor_db_info, container_);
}

Entry *MonitorChildren::stub(const char *rdn, ObjectClass *oc) const {
  berval r{std::strlen(rdn), const_cast<char *>(rdn)};
  return monitor_back_entry_stub(&container_->e_name, &container_->e_nname, &r, oc, nullptr,
                                 nullptr);
}

int MonitorChildren::add(Entry *e) {
  MonitorEntryPrivate *mp = monitor_back_entrypriv_create();
  mp->mep_subsys = ms_;
  // Children inherit the subsystem's flags except those in drop_. The connections subsystem drops
  // MONITOR_FLAG_VOLATILE_CHILDREN this way, so its fixed counter entries don't carry it.
  mp->mep_flags = (ms_->ms_flags | MONITOR_FLAG_PERSISTENT | MONITOR_FLAG_SUB) & ~drop_;
  e->e_private = mp;
  // add() owns the entry from here on. On failure it frees both the private block and the entry,
  // so a caller must not touch e after -1.
  if (monitor_cache_add(&monitor_db_info, e) != 0) {
    ldap_pvt_thread_mutex_destroy(&mp->mep_mutex);
    ch_free(mp);
    e->e_private = nullptr;
    entry_free(e);
    return -1;
  }
  *tail_ = e;
  tail_ = &mp->mep_next;
  return 0;
}

int monitor_replace_first(Reply *rs, Entry *e, AttributeDescription *ad, const char *text) {
  Attribute *a = attr_find(e->e_attrs, ad);
  if (a == nullptr || a->a_vals == nullptr || a->a_vals[0].bv_val == nullptr) {
    if (rs != nullptr) rs->sr_err = LDAP_OTHER;
    return LDAP_OTHER;
  }
  // The two arrays may be one and the same. This is settled before anything is freed, since a
  // shared value must be released and replaced just once.
  const bool apart = a->a_nvals != a->a_vals;
  berval value{std::strlen(text), const_cast<char *>(text)};
  ber_memfree(a->a_vals[0].bv_val);
  ber_dupbv(&a->a_vals[0], &value);
  if (apart) {
    ber_memfree(a->a_nvals[0].bv_val);
    ber_dupbv(&a->a_nvals[0], &value);
  }
  return 0;
}

bool monitor_rdn_is(const Entry *e, const berval &nrdn) {
  berval rdn;
  // Bytes are compared exactly, so nrdn must already be in normalized form: "cn=total" matches,
  // "cn=Total" does not.
  dnRdn(const_cast<berval *>(&e->e_nname), &rdn);
  return rdn.bv_len == nrdn.bv_len && std::memcmp(rdn.bv_val, nrdn.bv_val, rdn.bv_len) == 0;
}

void monitor_keep_rdn(const Entry *e, berval *nrdn) {
  berval rdn;
  dnRdn(const_cast<berval *>(&e->e_nname), &rdn);
  // The earlier copy goes first, so nrdn must be zeroed or hold a copy made here.
  ch_free(nrdn->bv_val);
  ber_dupbv(nrdn, &rdn);
}
