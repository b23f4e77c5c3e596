// Registrations in the monitor tree: subsystems, entries below a parent named by DN or found by
// a search, attributes and callbacks on existing entries, and their removal. Until the monitor
// database opens, registrations wait in a queue that the open replays.
//
// Registrations run on the configuration path (start-up, or the pool paused), so the subsystem
// array, the queue and monitor_opened take no lock; the tree is changed through the cache.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "backends/monitor/monitor.h"
#include "core/connection.h"
#include "daemon/internal_operation.h"
#include "base/log.h"
#include "daemon/daemon.h"
#include "core/controls.h"
#include "memory/memory.h"
#include "model/attribute_name.h"
#include "model/dn.h"
#include "core/filter.h"
#include "model/modification.h"
#include "vds/ldap.h"

namespace {

// Adds and removes monitor entries, attributes and callbacks, either in the entry cache or, while
// monitor_opened is false, as records in the mon_limbo queue. The register calls first check that
// a monitor database exists, then queue their arguments or find the target by DN or with
// monitor_search2ndn, and change it while it is locked. Before the open, the unregister calls drop
// the first matching record; afterwards they work on the cached entry. Entries and attributes are
// copied, while callback and subsystem records are kept by pointer, so the caller must not free or
// reuse them after handing them in.
MonitorEntryPrivate *priv_of(Entry *e) {
  BER_ASSERT(e != nullptr && e->e_private != nullptr);
  return static_cast<MonitorEntryPrivate *>(e->e_private);
}

// An empty value with a non-null bv_val still counts as given, so callers that need real text also
// test bv_len.
bool given(const berval *bv) { return bv != nullptr && bv->bv_val != nullptr; }

// A text for the messages: the value, or empty when not given.
const char *text_of(const berval *bv) { return given(bv) ? bv->bv_val : ""; }

// A missing b compares as empty, so a queued base stored as {0, nullptr} matches an unregister
// call that passes no base. The comparison is by bytes, so DNs must be in normalized form on both
// sides.
bool same_bv(const berval &a, const berval *b) {
  const ber_len_t blen = given(b) ? b->bv_len : 0;
  if (a.bv_len != blen) return false;
  return blen == 0 || std::memcmp(a.bv_val, b->bv_val, blen) == 0;
}

// The record gets its own copy, which monitor_back_destroy_limbo_entry frees; the caller may
// release its value at once.
void copy_or_empty(berval *dst, const berval *src) {
  if (given(src))
    ber_dupbv(dst, src);
  else
    *dst = berval{0, nullptr};
}

// For callbacks that no entry has taken over: mcb_dispose gets only the private data, whereas
// mcb_free also needs the entry. The next pointer is read before the record is freed.
void dispose_callbacks(MonitorCallback *cb) {
  while (cb != nullptr) {
    MonitorCallback *next = cb->mcb_next;
    if (cb->mcb_dispose != nullptr) cb->mcb_dispose(&cb->mcb_private);
    ch_free(cb);
    cb = next;
  }
}

// A new queue record appended at the tail.
MonitorLimbo *queue_record(int kind) {
  // Zeroed memory matters here: each caller sets just the fields of its kind, and
  // monitor_back_destroy_limbo_entry relies on the others being null.
  auto *el = static_cast<MonitorLimbo *>(ch_calloc(1, sizeof(MonitorLimbo)));
  el->el_kind = kind;
  // Appending keeps the order of registration. An attribute record may depend on a DN that an
  // earlier database record fills in, so putting new records at the head would break the replay.
  MonitorLimbo **tail = &monitor_db_info.mon_limbo;
  while (*tail != nullptr) tail = &(*tail)->el_next;
  *tail = el;
  return el;
}

// Unlinks and frees the first queued record that the predicate accepts: 0, or 1 when none.
template <class Pred>
int drop_queued(Pred accept) {
  // The loop holds the address of the pointer that leads to the record, so the head and a later
  // record are unlinked in the same way.
  for (MonitorLimbo **link = &monitor_db_info.mon_limbo; *link != nullptr;
       link = &(*link)->el_next) {
    MonitorLimbo *el = *link;
    if (!accept(el)) continue;
    *link = el->el_next;
    // The callbacks are disposed of as well, since a queued record has not yet given them to an
    // entry. Returning at once also keeps the loop from reading its link inside the freed record.
    monitor_back_destroy_limbo_entry(el, 1);
    return 0;
  }
  return 1;
}

// Frees a private part that never reached the cache, and its entry copy.
void free_unlinked(Entry *copy, MonitorEntryPrivate *mp) {
  // The mutex lives inside the private part, so it is destroyed before that memory goes. Clearing
  // e_private keeps entry_free from seeing a pointer to freed memory.
  ldap_pvt_thread_mutex_destroy(&mp->mep_mutex);
  ch_free(mp);
  copy->e_private = nullptr;
  entry_free(copy);
}

// Frees an entry taken out of the cache with its private part; its callbacks are the caller's.
void free_removed(Entry *e) {
  ch_free(e->e_private);  // its mutex was destroyed by the removal
  e->e_private = nullptr;
  entry_free(e);
}

// Adds a copy of e (its DN already final) below the locked parent; failures are logged only.
void add_child(Entry *parent, Entry *e, MonitorCallback *cb, MonitorSubsystem *ms,
               std::uint64_t flags, const char *dn) {
  // The caller holds the parent's lock throughout, because its private part and its list of
  // children are read and changed here.
  MonitorEntryPrivate *pp = priv_of(parent);
  MonitorEntryPrivate *mp = monitor_back_entrypriv_create();
  Entry *copy = entry_dup(e);
  if (copy == nullptr) {
    vds_log(VDS_LOG_ANY, "monitor_back_register_entry(\"%s\"): entry_dup() failed\n", dn);
    ldap_pvt_thread_mutex_destroy(&mp->mep_mutex);
    ch_free(mp);
    return;
  }
  copy->e_private = mp;
  // With a subsystem of its own the entry takes the caller's flags. Without one it joins the
  // parent's subsystem and inherits the parent's flags plus MONITOR_FLAG_SUB, and the flags
  // argument is not used.
  if (ms != nullptr) {
    mp->mep_subsys = ms;
    mp->mep_flags = flags;
  } else {
    mp->mep_subsys = pp->mep_subsys;
    mp->mep_flags = pp->mep_flags | MONITOR_FLAG_SUB;
  }
  // The copy enters the cache before it is linked to its parent, so a failed add leaves the list
  // of children untouched and the copy can simply be freed.
  if (monitor_cache_add(&monitor_db_info, copy) != 0) {
    vds_log(VDS_LOG_ANY, "monitor_back_register_entry(\"%s\"): unable to add entry\n", dn);
    free_unlinked(copy, mp);
    return;
  }
  // Attached only once the add has succeeded, so free_unlinked never has to deal with callbacks.
  mp->mep_callbacks = cb;
  // The first child hangs directly on the parent, whose lock is already held, so no sibling needs
  // locking.
  if (pp->mep_children == nullptr) {
    pp->mep_children = copy;
    return;
  }
  // A walk reads a sibling's link under the sibling's own lock, so the last one is locked
  // (after its parent: nobody waits for a parent while holding a child) to be extended.
  Entry *last = pp->mep_children;
  while (priv_of(last)->mep_next != nullptr) last = priv_of(last)->mep_next;
  monitor_cache_lock(last);
  priv_of(last)->mep_next = copy;
  monitor_cache_release(&monitor_db_info, last);
}

// Takes the callback (the same record) off the entry's chain, its owner's mcb_free first.
void drop_callback(Entry *e, MonitorCallback *target_cb) {
  // A null callback is a normal case: an unregister call may want only attributes removed.
  if (target_cb == nullptr) return;
  for (MonitorCallback **link = &priv_of(e)->mep_callbacks; *link != nullptr;
       link = &(*link)->mcb_next) {
    if (*link != target_cb) continue;
    if (target_cb->mcb_free != nullptr) target_cb->mcb_free(e, &target_cb->mcb_private);
    *link = target_cb->mcb_next;
    ch_free(target_cb);
    return;
  }
}

// Such entries accept neither registered children nor added attributes or callbacks. The register
// paths test the flag after monitor_cache_get, while they hold the entry.
bool entry_is_volatile(Entry *e) { return (priv_of(e)->mep_flags & MONITOR_FLAG_VOLATILE) != 0; }

// The messages that name "attrs" or "callback" are formatted into 256 bytes, then logged.
__attribute__((format(printf, 1, 2))) void log_cut(const char *fmt, ...) {
  // At most 255 characters and the terminator fit; a longer message loses its tail, including the
  // newline. The result is logged through "%s", so a percent sign in a DN or filter is not read as
  // a format.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  vds_log(VDS_LOG_ANY, "%s", buf);
}

// "attrs" or "callback", for the messages of the attribute registrations.
const char *attrs_word(const Attribute *a) { return a != nullptr ? "attrs" : "callback"; }

// Shared by monitor_search2ndn and its response callback through cb_private. It points at the
// caller's output, where a null bv_val means that no entry has matched yet.
struct Search2ndnState {
  berval *ndn;
};

// Accepts exactly one match. With two matching entries, the first call stores a DN and the second
// frees it and answers LDAP_SIZELIMIT_EXCEEDED, so an ambiguous filter yields no DN instead of an
// arbitrary one.
int search2ndn_response(Operation *op, Reply *rs) {
  // The final result also comes through this callback and carries no entry, so it must be passed
  // over before sr_entry is read.
  if (rs->sr_type != REPLY_ENTRY) return 0;
  auto *st = static_cast<Search2ndnState *>(op->o_callback->cb_private);
  if (st->ndn->bv_val != nullptr) {
    ch_free(st->ndn->bv_val);
    *st->ndn = berval{0, nullptr};
    rs->sr_err = LDAP_SIZELIMIT_EXCEEDED;
    return LDAP_SIZELIMIT_EXCEEDED;
  }
  // The DN is duplicated because the caller uses it after the search has finished with the entry.
  ber_dupbv(st->ndn, &rs->sr_entry->e_nname);
  return 0;
}

}  // namespace

int monitor_back_is_configured(void) { return be_monitor != nullptr ? 1 : 0; }

int monitor_subsys_is_opened(void) { return monitor_opened; }

int monitor_back_register_subsys(MonitorSubsystem *ms) {
  int n = 0;
  if (monitor_subsys_list != nullptr)
    while (monitor_subsys_list[n] != nullptr) ++n;
  // Room for the new pointer and the terminating null: with three subsystems listed, n is 3, five
  // slots are allocated, slot 3 takes the new one and slot 4 ends the array.
  monitor_subsys_list = static_cast<MonitorSubsystem **>(
      ch_realloc(monitor_subsys_list, sizeof(MonitorSubsystem *) * (n + 2)));
  // Only the pointer is stored, so the subsystem must live as long as the list does.
  monitor_subsys_list[n] = ms;
  monitor_subsys_list[n + 1] = nullptr;
  if (monitor_opened) {
    // A subsystem that arrives after the open has to be opened here. MONITOR_FLAG_OPENED is set
    // only when there is no ms_open or it has succeeded.
    if (ms->ms_open != nullptr && ms->ms_open(be_monitor, ms) != 0) return -1;
    ms->ms_flags |= MONITOR_FLAG_OPENED;
  }
  return 0;
}

int monitor_back_register_subsys_late(MonitorSubsystem *ms) {
  if (be_monitor == nullptr) {
    vds_log(VDS_LOG_ANY, "monitor_back_register_subsys_late: monitor database not configured.\n");
    return -1;
  }
  if (monitor_opened) return monitor_back_register_subsys(ms);
  // The queue keeps just the pointer, so ms must stay valid until the record is replayed.
  queue_record(MON_LIMBO_SUBSYS)->el_subsys = ms;
  return 0;
}

// Names are compared without regard to case. Null means either that nothing is registered yet or
// that no name matches.
MonitorSubsystem *monitor_back_get_subsys(const char *name) {
  if (monitor_subsys_list == nullptr) return nullptr;
  for (MonitorSubsystem **ms = monitor_subsys_list; *ms != nullptr; ++ms)
    if (strcasecmp((*ms)->ms_name, name) == 0) return *ms;
  return nullptr;
}

// With sub set, ndn may lie at or below the subsystem: "cn=max,cn=threads,cn=monitor" finds the
// one at "cn=threads,cn=monitor". With sub 0 only the subsystem's own DN matches. The first match
// in registration order wins.
MonitorSubsystem *monitor_back_get_subsys_by_dn(berval *ndn, int sub) {
  if (monitor_subsys_list == nullptr) return nullptr;
  for (MonitorSubsystem **ms = monitor_subsys_list; *ms != nullptr; ++ms) {
    if (sub) {
      if (dnIsSuffix(ndn, &(*ms)->ms_ndn)) return *ms;
    } else if (same_bv((*ms)->ms_ndn, ndn)) {
      return *ms;
    }
  }
  return nullptr;
}

int monitor_back_register_backend(BackendType *) { return -1; }
int monitor_back_register_backend_limbo(BackendType *) { return -1; }
int monitor_back_register_overlay_info(OverlayInstance *) { return -1; }
int monitor_back_register_overlay_info_limbo(OverlayInstance *) { return -1; }

int monitor_back_register_database_limbo(BackendDB *be, berval *ndn_out) {
  if (be_monitor == nullptr) {
    vds_log(VDS_LOG_ANY, "monitor_back_register_database_limbo: monitor database not configured.\n");
    return -1;
  }
  MonitorLimbo *el = queue_record(MON_LIMBO_DATABASE);
  // The record stores be_self, not the pointer passed in.
  el->el_db = be->be_self;
  // Kept by address so that the replay can write the DN there. The caller's berval must outlive
  // the queue record, and an attribute registration may name the same berval.
  el->el_ndn_out = ndn_out;
  return 0;
}

int monitor_back_register_overlay_limbo(BackendDB *be, OverlayInstance *on, berval *ndn_out) {
  if (be_monitor == nullptr) {
    vds_log(VDS_LOG_ANY, "monitor_back_register_overlay_limbo: monitor database not configured.\n");
    return -1;
  }
  MonitorLimbo *el = queue_record(MON_LIMBO_OVERLAY);
  el->el_db = be->be_self;
  // The overlay instance and the DN output are held as plain pointers, so both must stay valid
  // until the replay.
  el->el_overlay = on;
  el->el_ndn_out = ndn_out;
  return 0;
}

int monitor_back_register_entry(Entry *e, MonitorCallback *cb, MonitorSubsystem *ms,
                                std::uint64_t flags) {
  const char *dn = e->e_name.bv_val;
  if (be_monitor == nullptr) {
    vds_log(VDS_LOG_ANY, "monitor_back_register_entry(\"%s\"): monitor database not configured.\n",
            dn);
    return -1;
  }
  // The monitor's private part is attached to a copy, never to the caller's entry, so e must
  // arrive without one.
  BER_ASSERT(e->e_private == nullptr);
  if (!monitor_opened) {
    Entry *copy = entry_dup(e);
    if (copy == nullptr) {
      vds_log(VDS_LOG_ANY, "monitor_back_register_entry(\"%s\"): entry_dup() failed\n", dn);
      return -1;
    }
    MonitorLimbo *el = queue_record(MON_LIMBO_ENTRY);
    // The record owns this copy and the caller keeps e. The callback and the subsystem go in as
    // the pointers given.
    el->el_e = copy;
    el->el_callbacks = cb;
    el->el_subsys = ms;
    el->el_flags = flags;
    return 0;
  }

  MonitorInfo *mi = &monitor_db_info;
  Entry *found = nullptr;
  // A successful lookup means a duplicate DN. It also returns the entry held, so it has to be
  // released before the error return.
  if (monitor_cache_get(mi, &e->e_nname, &found) == 0) {
    monitor_cache_release(mi, found);
    vds_log(VDS_LOG_ANY, "monitor_back_register_entry(\"%s\"): entry exists\n", dn);
    return -1;
  }
  berval pndn;
  // dnParent makes pndn point into e's own DN, so it is not freed. The lookup needs the normalized
  // form; the other form below serves only the message.
  dnParent(&e->e_nname, &pndn);
  Entry *parent = nullptr;
  if (monitor_cache_get(mi, &pndn, &parent) != 0) {
    berval pdn;
    dnParent(&e->e_name, &pdn);
    vds_log(VDS_LOG_ANY, "monitor_back_register_entry(\"%s\"): parent \"%s\" not found\n", dn,
            pdn.bv_val);
    return -1;
  }
  if (entry_is_volatile(parent)) {
    vds_log(VDS_LOG_ANY, "monitor_back_register_entry(\"%s\"): parent \"%s\" is volatile\n", dn,
            parent->e_name.bv_val);
  } else {
    add_child(parent, e, cb, ms, flags, dn);
  }
  monitor_cache_release(mi, parent);
  // Also reached when the parent is volatile or add_child has logged a failure, so 0 alone does
  // not tell the caller that the entry is in the tree.
  return 0;
}

int monitor_back_register_entry_parent(Entry *e, MonitorCallback *cb, MonitorSubsystem *ms,
                                       std::uint64_t flags, berval *base, int scope,
                                       berval *filter) {
  if (be_monitor == nullptr) {
    vds_log(VDS_LOG_ANY,
            "monitor_back_register_entry_parent(base=\"%s\" scope=%s filter=\"%s\"): monitor "
            "database not configured.\n",
            text_of(base), ldap_pvt_scope2str(scope), text_of(filter));
    return -1;
  }
  // Here e carries only its RDN in e_name and e_nname; the full DN can be built only once the
  // search has found the parent.
  BER_ASSERT(e->e_private == nullptr);
  // The parent is known only through the search, so a filter is required. The base may be missing,
  // in which case monitor_search2ndn starts at the database's suffix.
  if (!given(filter) || filter->bv_len == 0) {
    vds_log(VDS_LOG_ANY, "monitor_back_register_entry_parent(\"\"): need a valid filter\n");
    return -1;
  }
  if (!monitor_opened) {
    Entry *copy = entry_dup(e);
    if (copy == nullptr) {
      vds_log(VDS_LOG_ANY, "monitor_back_register_entry(\"%s\"): entry_dup() failed\n",
              e->e_name.bv_val);
      return -1;
    }
    MonitorLimbo *el = queue_record(MON_LIMBO_ENTRY_PARENT);
    el->el_e = copy;
    copy_or_empty(&el->el_base, base);
    copy_or_empty(&el->el_filter, filter);
    el->el_scope = scope;
    el->el_callbacks = cb;
    el->el_subsys = ms;
    el->el_flags = flags;
    return 0;
  }

  berval pndn{0, nullptr};
  // On success pndn is allocated memory that this function owns, and it is freed on the common way
  // out below.
  if (monitor_search2ndn(base, scope, filter, &pndn) != 0) {
    vds_log(VDS_LOG_ANY,
            "monitor_back_register_entry_parent(\"\"): base=\"%s\" scope=%s filter=\"%s\": "
            "unable to find entry\n",
            text_of(base), ldap_pvt_scope2str(scope), text_of(filter));
    return -1;
  }
  MonitorInfo *mi = &monitor_db_info;
  Entry *parent = nullptr;
  if (monitor_cache_get(mi, &pndn, &parent) != 0) {
    vds_log(VDS_LOG_ANY,
            "monitor_back_register_entry_parent(\"%s\"): parent entry does not exist\n",
            pndn.bv_val);
  } else if (entry_is_volatile(parent)) {
    vds_log(VDS_LOG_ANY, "monitor_back_register_entry_parent(\"%s\"): entry is volatile\n",
            parent->e_name.bv_val);
  } else {
    berval dn{0, nullptr}, ndn{0, nullptr};
    // Joins the parent's DN and the RDN: "cn=Foo" below "cn=Databases,cn=Monitor" becomes
    // "cn=Foo,cn=Databases,cn=Monitor". The second call builds the normalized form, which the
    // cache lookup needs.
    build_new_dn(&dn, &parent->e_name, &e->e_name, nullptr);
    build_new_dn(&ndn, &parent->e_nname, &e->e_nname, nullptr);
    Entry *found = nullptr;
    if (monitor_cache_get(mi, &ndn, &found) == 0) {
      monitor_cache_release(mi, found);
      vds_log(VDS_LOG_ANY,
              "monitor_back_register_entry_parent(\"%s\"): entry already exists\n", dn.bv_val);
    } else {
      // The copy made below carries the full DN.
      const berval rdn = e->e_name, nrdn = e->e_nname;
      e->e_name = dn;
      e->e_nname = ndn;
      add_child(parent, e, cb, ms, flags, dn.bv_val);
      // The caller's entry gets its RDN back before the built DNs are freed; otherwise e would be
      // left pointing at freed memory.
      e->e_name = rdn;
      e->e_nname = nrdn;
    }
    ch_free(dn.bv_val);
    ch_free(ndn.bv_val);
  }
  // The parent stays held through the duplicate check and the add, and is released once here. It
  // is still null when its lookup failed.
  if (parent != nullptr) monitor_cache_release(mi, parent);
  ch_free(pndn.bv_val);
  return 0;
}

int monitor_back_register_entry_attrs(berval *ndn_in, Attribute *a, MonitorCallback *cb,
                                      berval *base, int scope, berval *filter) {
  const char *word = attrs_word(a);
  if (be_monitor == nullptr) {
    log_cut("monitor_back_register_entry_%s(base=\"%s\" scope=%s filter=\"%s\"): monitor "
                  "database not configured.\n",
                  word, text_of(base), ldap_pvt_scope2str(scope), text_of(filter));
    return -1;
  }
  // With neither attributes nor a callback there is nothing to register.
  if (a == nullptr && cb == nullptr) return -1;
  const bool has_dn = given(ndn_in) && ndn_in->bv_len != 0;
  // Before the open, a DN pointer may still be empty: the queued registration of its database
  // fills it in before this one is replayed.
  const bool dn_later = !monitor_opened && ndn_in != nullptr;
  // The filter matters only when no DN can be had. After the open, an empty DN without a filter is
  // refused; before it, a pointer to a still empty DN is accepted.
  if (!has_dn && !dn_later && (!given(filter) || filter->bv_len == 0)) {
    log_cut("monitor_back_register_entry_%s(\"\"): need a valid filter\n",
                  word);
    return -1;
  }
  if (!monitor_opened) {
    MonitorLimbo *el = queue_record(MON_LIMBO_ATTRS);
    // The pointer itself is queued, not a copy of the DN, so that a value written later by another
    // record's replay is seen.
    el->el_ndn_out = ndn_in;
    copy_or_empty(&el->el_base, base);
    copy_or_empty(&el->el_filter, filter);
    el->el_scope = scope;
    // The attributes are copied and remain the caller's, while the callback record passes to the
    // queue as it is.
    el->el_attrs = attrs_dup(a);
    el->el_callbacks = cb;
    return 0;
  }

  berval found_dn{0, nullptr};
  berval *ndn = ndn_in;
  // A given DN takes precedence and the search is skipped. Only found_dn is allocated here; ndn_in
  // still belongs to the caller.
  if (!has_dn) {
    if (monitor_search2ndn(base, scope, filter, &found_dn) != 0) {
      log_cut("monitor_back_register_entry_%s(\"\"): base=\"%s\" scope=%s filter=\"%s\": "
                    "unable to find entry\n",
                    word, text_of(base), ldap_pvt_scope2str(scope), text_of(filter));
      return -1;
    }
    ndn = &found_dn;
  }
  MonitorInfo *mi = &monitor_db_info;
  Entry *e = nullptr;
  if (monitor_cache_get(mi, ndn, &e) != 0) {
    log_cut("monitor_back_register_entry_%s(\"%s\"): entry does not exist\n",
                  word, ndn->bv_val);
  } else if (entry_is_volatile(e)) {
    log_cut("monitor_back_register_entry_%s(\"%s\"): entry is volatile\n",
                  word, e->e_name.bv_val);
  } else {
    bool complete = true;
    for (Attribute *at = a; at != nullptr; at = at->a_link) {
      // An attribute type the entry already has gets the new values merged into it; a new type is
      // appended as a copy. Appending a second attribute of the same type would leave its values
      // out of reach of attr_find.
      if (attr_find(e->e_attrs, at->a_desc) != nullptr) {
        // Equal a_nvals and a_vals pointers mean that there is no separate normalized set, which
        // is passed on as null.
        attr_merge(e, at->a_desc, at->a_vals, at->a_nvals != at->a_vals ? at->a_nvals : nullptr);
        continue;
      }
      Attribute *copy = attr_dup(at);
      if (copy == nullptr) {
        log_cut("monitor_back_register_entry_%s(\"%s\"): attr_dup() failed\n",
                      word, e->e_name.bv_val);
        // Attributes added before the failure stay in the entry, but the callback is then not
        // attached.
        complete = false;
        break;
      }
      Attribute **tail = &e->e_attrs;
      while (*tail != nullptr) tail = &(*tail)->a_link;
      *tail = copy;
    }
    if (complete && cb != nullptr) {
      // New callbacks go behind those already present. The mcb_next of cb is kept, so a chain of
      // several records is attached whole.
      MonitorCallback **tail = &priv_of(e)->mep_callbacks;
      while (*tail != nullptr) tail = &(*tail)->mcb_next;
      *tail = cb;
    }
  }
  if (e != nullptr) monitor_cache_release(mi, e);
  ch_free(found_dn.bv_val);
  return 0;
}

int monitor_back_register_entry_callback(berval *ndn, MonitorCallback *cb, berval *base,
                                         int scope, berval *filter) {
  // The null attribute list selects the callback-only path and the word "callback" in the
  // messages. A null cb as well makes the call fail with -1.
  return monitor_back_register_entry_attrs(ndn, nullptr, cb, base, scope, filter);
}

int monitor_back_unregister_entry(berval *ndn) {
  if (be_monitor == nullptr) {
    vds_log(VDS_LOG_ANY,
            "monitor_back_unregister_entry(\"%s\"): monitor database not configured.\n",
            text_of(ndn));
    return -1;
  }
  // During shutdown the call reports success and leaves both the queue and the tree alone.
  if (vdsd_shutdown.load() != 0) return 0;
  if (!monitor_opened) {
    // Only records queued with a full DN are looked at. Those queued by
    // monitor_back_register_entry_parent hold just an RDN and are another kind. The answer is 1
    // when nothing matches.
    return drop_queued([ndn](MonitorLimbo *el) {
      return el->el_kind == MON_LIMBO_ENTRY && el->el_e != nullptr &&
             same_bv(el->el_e->e_nname, ndn);
    });
  }
  Entry *e = nullptr;
  // After a successful removal the entry is out of the cache and belongs to this function, so it
  // can be taken apart without a release.
  if (monitor_cache_remove(&monitor_db_info, ndn, &e) != 0) {
    vds_log(VDS_LOG_ANY, "monitor_back_unregister_entry(\"%s\"): entry removal failed.\n",
            text_of(ndn));
    return -1;
  }
  // The whole entry goes, so every callback is told through mcb_free while the entry and its
  // private part still exist; only then are they freed.
  for (MonitorCallback *cb = priv_of(e)->mep_callbacks; cb != nullptr;) {
    MonitorCallback *next = cb->mcb_next;
    if (cb->mcb_free != nullptr) cb->mcb_free(e, &cb->mcb_private);
    ch_free(cb);
    cb = next;
  }
  free_removed(e);
  return 0;
}

int monitor_back_unregister_entry_parent(berval *nrdn, MonitorCallback *target_cb, berval *base,
                                         int scope, berval *filter) {
  if (be_monitor == nullptr) {
    vds_log(VDS_LOG_ANY,
            "monitor_back_unregister_entry_parent(base=\"%s\" scope=%s filter=\"%s\"): monitor "
            "database not configured.\n",
            text_of(base), ldap_pvt_scope2str(scope), text_of(filter));
    return -1;
  }
  if (vdsd_shutdown.load() != 0) return 0;
  if ((!given(nrdn) || nrdn->bv_len == 0) && (!given(filter) || filter->bv_len == 0)) {
    vds_log(VDS_LOG_ANY, "monitor_back_unregister_entry_parent(\"\"): need a valid filter\n");
    return -1;
  }
  if (!monitor_opened) {
    // RDN, base, scope and filter must all equal those of the registration. The same filter with a
    // different scope finds nothing and returns 1.
    return drop_queued([&](MonitorLimbo *el) {
      return el->el_kind == MON_LIMBO_ENTRY_PARENT && el->el_e != nullptr &&
             same_bv(el->el_e->e_nname, nrdn) && same_bv(el->el_base, base) &&
             el->el_scope == scope && same_bv(el->el_filter, filter);
    });
  }
  berval ndn{0, nullptr};
  if (monitor_search2ndn(base, scope, filter, &ndn) != 0) {
    vds_log(VDS_LOG_ANY,
            "monitor_back_unregister_entry_parent(\"\"): base=\"%s\" scope=%s filter=\"%s\": "
            "unable to find entry\n",
            text_of(base), ldap_pvt_scope2str(scope), text_of(filter));
    return -1;
  }
  Entry *e = nullptr;
  if (monitor_cache_remove(&monitor_db_info, &ndn, &e) != 0) {
    vds_log(VDS_LOG_ANY, "monitor_back_unregister_entry(\"%s\"): entry removal failed.\n",
            ndn.bv_val);
    ch_free(ndn.bv_val);
    return -1;
  }
  ch_free(ndn.bv_val);
  // Must come before free_removed, because the callback chain hangs on the private part freed
  // there.
  drop_callback(e, target_cb);
  free_removed(e);
  return 0;
}

int monitor_back_unregister_entry_attrs(berval *ndn_in, Attribute *a, MonitorCallback *target_cb,
                                        berval *base, int scope, berval *filter) {
  const char *word = attrs_word(a);
  if (be_monitor == nullptr) {
    log_cut("monitor_back_unregister_entry_%s(base=\"%s\" scope=%s filter=\"%s\"): monitor "
                  "database not configured.\n",
                  word, text_of(base), ldap_pvt_scope2str(scope), text_of(filter));
    return -1;
  }
  if (vdsd_shutdown.load() != 0) return 0;
  // At least one thing to remove must be named, as in the matching registration.
  if (a == nullptr && target_cb == nullptr) return -1;
  const bool has_dn = given(ndn_in) && ndn_in->bv_len != 0;
  if (!has_dn && (!given(filter) || filter->bv_len == 0)) {
    log_cut("monitor_back_unregister_entry_%s(\"\"): need a valid filter\n",
                  word);
    return -1;
  }
  if (!monitor_opened) {
    return drop_queued([&](MonitorLimbo *el) {
      return el->el_kind == MON_LIMBO_ATTRS && same_bv(el->el_base, base) &&
             el->el_scope == scope && same_bv(el->el_filter, filter);
    });
  }

  berval found_dn{0, nullptr};
  berval *ndn = ndn_in;
  if (!has_dn) {
    if (monitor_search2ndn(base, scope, filter, &found_dn) != 0) {
      log_cut("monitor_back_unregister_entry_%s(\"\"): base=\"%s\" scope=%d filter=\"%s\": "
                    "unable to find entry\n",
                    word, text_of(base), scope, text_of(filter));
      return -1;
    }
    ndn = &found_dn;
  }
  MonitorInfo *mi = &monitor_db_info;
  Entry *e = nullptr;
  if (monitor_cache_get(mi, ndn, &e) != 0) {
    vds_log(VDS_LOG_ANY, "monitor_back_unregister_entry(\"%s\"): entry removal failed.\n",
            ndn->bv_val);
    ch_free(found_dn.bv_val);
    return -1;
  }
  // Done while the entry is held, since the callback chain is part of its private data.
  drop_callback(e, target_cb);
  // Each attribute becomes its own delete of the listed values, so other values of the same type
  // stay in the entry.
  for (Attribute *at = a; at != nullptr; at = at->a_link) {
    Modification mod{};
    mod.sml_desc = at->a_desc;
    mod.sml_op = LDAP_MOD_DELETE;
    mod.sml_values = at->a_vals;
    // The same convention as in the registration: null when the normalized values are the plain
    // ones.
    mod.sml_nvalues = at->a_nvals != at->a_vals ? at->a_nvals : nullptr;
    mod.sm_numvals = at->a_numvals;
    const char *text = nullptr;
    char textbuf[256];
    // The result is not examined, so values that cannot be deleted do not stop the attributes
    // after them.
    modify_delete_values(e, &mod, 1, &text, textbuf, sizeof textbuf);
  }
  monitor_cache_release(mi, e);
  ch_free(found_dn.bv_val);
  return 0;
}

int monitor_back_unregister_entry_callback(berval *ndn, MonitorCallback *cb, berval *base,
                                           int scope, berval *filter) {
  return monitor_back_unregister_entry_attrs(ndn, nullptr, cb, base, scope, filter);
}

// Runs an internal search and turns its single match into a normalized DN. On 0 the caller owns
// ndn_out->bv_val and must free it; any other result, including no match or several, leaves
// ndn_out empty.
int monitor_search2ndn(berval *base, int scope, berval *filter, berval *ndn_out) {
  *ndn_out = berval{0, nullptr};
  if (be_monitor == nullptr) return -1;
  BackendDB *be = be_monitor;

  Connection conn{};
  OperationBuffer opbuf;
  connection_fake_init2(&conn, &opbuf, ldap_pvt_thread_pool_context(), 0);
  Operation *op = &opbuf.ob_op;
  op->o_tag = LDAP_REQ_SEARCH;
  // Without a memory context, and with the ch_ functions set, whatever is allocated through op
  // comes from the ordinary heap and not from a per-operation pool.
  op->o_hdr->oh_tmp_memctx = nullptr;
  op->o_hdr->oh_tmp_mfuncs = &ch_mfuncs;
  op->o_bd = be;

  // Without a base the search starts at the database's first suffix. It is duplicated so that both
  // branches leave allocated DNs for the frees at the end.
  if (!given(base) || base->bv_len == 0) {
    ber_dupbv(&op->o_req_dn, &be->be_suffix[0]);
    ber_dupbv(&op->o_req_ndn, &be->be_nsuffix[0]);
  } else if (dnPrettyNormal(nullptr, base, &op->o_req_dn, &op->o_req_ndn, nullptr) !=
             LDAP_SUCCESS) {
    return -1;
  }

  int rc;
  Filter *f = str2filter_x(op, text_of(filter));
  if (f == nullptr) {
    // An unparsable filter skips the search but still passes through the cleanup of the request
    // DNs.
    rc = LDAP_OTHER;
  } else {
    op->ors_search_scope = scope;
    op->ors_filter_tree = f;
    if (given(filter)) op->ors_filter_text = *filter;
    // Only the DN of the match is wanted, so no attributes are requested.
    op->ors_attr_list = vds_anlist_no_attrs;
    op->ors_attrs_only = 0;
    op->ors_time_limit = -1;
    // One match is all that is acceptable. A second one ends in an error, whether the limit or
    // search2ndn_response notices it first.
    op->ors_size_limit = 1;
    op->ors_deref_aliases = LDAP_DEREF_NEVER;
    // The control's id is used as an index into the flags, so it is set only when the control has
    // been registered.
    if (vds_cids.sc_manageDSAit > 0) op->o_ctrl_flags[vds_cids.sc_manageDSAit] =
        VDS_CONTROL_NONCRITICAL;
    // The search runs as the database's root DN, so that access rules do not hide the entry from
    // the server itself.
    op->o_authz.sai_dn = be->be_rootdn;
    op->o_authz.sai_ndn = be->be_rootndn;

    // The state and the callback live on this stack frame, so the search must be complete when
    // monitor_back_search returns.
    Search2ndnState st{ndn_out};
    OpCallback cb{nullptr, search2ndn_response, nullptr, &st};
    op->o_callback = &cb;
    Reply rs{};
    rs.sr_type = REPLY_RESULT;
    rc = monitor_back_search(op, &rs);
    filter_free_x(op, f, 1);
    // The function's return code can be success while the reply carries an error. A DN found up to
    // then is dropped, because it may not be the only match.
    if (rc == LDAP_SUCCESS && rs.sr_err != LDAP_SUCCESS) {
      ch_free(ndn_out->bv_val);
      *ndn_out = berval{0, nullptr};
      rc = -1;
    }
  }
  ch_free(op->o_req_dn.bv_val);
  ch_free(op->o_req_ndn.bv_val);
  if (rc != LDAP_SUCCESS) {
    ch_free(ndn_out->bv_val);
    *ndn_out = berval{0, nullptr};
    return rc;
  }
  // A search that succeeds without returning any entry still counts as a failure.
  return ndn_out->bv_val == nullptr ? -1 : 0;
}

// Frees what the record owns: the entry and attribute copies, the base and the filter. The
// subsystem, database, overlay and DN output are borrowed and left alone. With dispose 0 the
// callbacks survive, for the case where something else holds them by then.
void monitor_back_destroy_limbo_entry(MonitorLimbo *el, int dispose) {
  if (el->el_e != nullptr) entry_free(el->el_e);
  if (el->el_attrs != nullptr) attrs_free(el->el_attrs);
  ch_free(el->el_base.bv_val);
  ch_free(el->el_filter.bv_val);
  if (dispose) dispose_callbacks(el->el_callbacks);
  ch_free(el);
}
