// Matching a written entry against the persistent searches: before the write, which searches
// the entry matched; after it, whether each search gets an add, a modify, a delete or only a
// new cookie. And the base check, which ends a search whose base entry is gone or replaced.
#include <cstring>
#include <vector>

#include "base/log.h"
#include "core/connection.h"
#include "core/controls.h"
#include "core/filter.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/entry.h"
#include "overlays/syncprov/syncprov.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "vds/ldap.h"

namespace {

constexpr char kAllObjects[] = "(objectClass=*)";

void *memctx_of(Operation *op) { return op->o_hdr->oh_tmp_memctx; }

// Compares bytes, so both DNs must already be normalized. The length test comes first and keeps
// memcmp away from the possibly null pointers of two empty DNs, which count as equal.
bool same_dn(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && (a.bv_len == 0 || std::memcmp(a.bv_val, b.bv_val, a.bv_len) == 0);
}

// What findbase_cb hands back to syncprov_findbase. ndn is a copy in the operation's temporary
// memory, which syncprov_findbase frees after comparing it.
struct FindBase {
  PersistentSearch *ps;
  ID id = NOID;
  berval ndn{0, nullptr};
  bool found = false;
};

// Copies the DN because the entry belongs to the sender once the callback returns. A failed search
// is only logged: found then stays as the entry reply, if one came, left it.
int findbase_cb(Operation *op, Reply *rs) {
  auto *fb = static_cast<FindBase *>(op->o_callback->cb_private);
  if (rs->sr_type == REPLY_ENTRY && rs->sr_err == LDAP_SUCCESS && rs->sr_entry != nullptr) {
    fb->found = true;
    fb->id = rs->sr_entry->e_id;
    ber_dupbv_x(&fb->ndn, &rs->sr_entry->e_nname, memctx_of(op));
  } else if (rs->sr_type == REPLY_RESULT && rs->sr_err != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "findbase failed! %d\n", rs->sr_err);
  }
  return LDAP_SUCCESS;
}

// Whether the DN lies in the search's scope.
bool in_scope(PersistentSearch *ps, int scope, const berval *dn) {
  const berval &base = ps->ps_base;
  switch (scope) {
    case LDAP_SCOPE_BASE:
      return same_dn(*dn, base);
    case LDAP_SCOPE_ONELEVEL: {
      // Only direct children count: with base "dc=x", "ou=a,dc=x" has the base as parent and
      // matches, while "cn=b,ou=a,dc=x" has parent "ou=a,dc=x" and does not.
      berval parent{};
      dnParent(const_cast<berval *>(dn), &parent);
      return same_dn(parent, base);
    }
    case LDAP_SCOPE_SUBTREE:
      return dnIsSuffix(dn, &base) != 0;
    case LDAP_SCOPE_SUBORDINATE:
      return !same_dn(*dn, base) && dnIsSuffix(dn, &base) != 0;
    default:
      return false;
  }
}

// The entry's normalized entryUUID, its DN and its referral mark, into the write's state.
void record_entry(Operation *op, WriteState *ws, Entry *e) {
  void *ctx = memctx_of(op);
  ber_dupbv_x(&ws->ws_dn, &e->e_name, ctx);
  ber_dupbv_x(&ws->ws_ndn, &e->e_nname, ctx);
  ws->ws_is_ref = is_entry_objectclass(e, vds_schema.si_oc_referral, 0) ? 1 : 0;
  if (Attribute *a = attr_find(e->e_attrs, vds_schema.si_ad_entryUUID);
      a != nullptr && a->a_nvals != nullptr)
    ber_dupbv_x(&ws->ws_uuid, &a->a_nvals[0], ctx);
}

// The counter in e_private lets queued changes for several searches share one copy. The creator
// drops its own hold with release_shared_entry; syncprov_qresp adds one for each add or modify it
// queues.
Entry *shared_copy(Entry *e) {
  Entry *copy = entry_dup(e);
  copy->e_private = get_mutexint();
  return copy;
}

// Takes the search out of the write's pre-write matches: whether it was there.
bool take_match(WriteState *ws, PersistentSearch *ps, void *ctx) {
  // Walking the links instead of the nodes makes unlinking the head and a later node the same
  // step. Only the match record is freed; the reference on the search taken with it stays for the
  // caller to drop.
  for (SearchMatch **link = &ws->ws_matches; *link != nullptr; link = &(*link)->sm_next) {
    if ((*link)->sm_search == ps) {
      SearchMatch *sm = *link;
      *link = sm->sm_next;
      vds_sl_free(sm, ctx);
      return true;
    }
  }
  return false;
}

}  // namespace

// Succeeds while the search's base still stands and then fills bc_in_scope. The real lookup runs
// only when PS_CHECK_BASE is set; otherwise the base is taken as present. The caller must pass
// bc_found as 0, since a replaced base leaves it untouched.
int syncprov_findbase(Operation *op, BaseCheck *bc) {
  PersistentSearch *ps = bc->bc_search;
  // Reads the overlay instance through the first pointer of the callback's private data, so the
  // operation's current callback must keep that pointer first.
  auto *on = *static_cast<OverlayInstance **>(op->o_callback->cb_private);
  bool check = false;
  Operation fop{};
  char flags[VDS_MAX_CIDS + 1];
  int scope = 0;
  {
    // Held only to take the flag and copy the request. The mutex is released before the internal
    // search and taken again to store the outcome.
    MutexLock lock(&ps->ps_mutex);
    if ((ps->ps_flags & PS_CHECK_BASE) != 0) {
      ps->ps_flags &= ~PS_CHECK_BASE;
      check = true;
    }
    Operation *sop = ps->ps_op;
    scope = sop->ors_search_scope;
    fop.o_req_dn = sop->o_req_dn;
    fop.o_req_ndn = sop->o_req_ndn;
    fop.o_authz = sop->o_authz;
    std::memcpy(flags, sop->o_ctrl_flags, sizeof flags);
  }
  if (check) {
    // The search's base as the search itself would read it, below the sync control.
    void *controls[VDS_MAX_CIDS] = {};
    fop.o_hdr = op->o_hdr;
    fop.o_time = op->o_time;
    fop.o_tincr = op->o_tincr;
    fop.o_tag = LDAP_REQ_SEARCH;
    fop.o_bd = on->ov_stack->os_orig_db;
    fop.o_controls = controls;
    std::memcpy(fop.o_ctrl_flags, flags, sizeof flags);
    // With the sync control absent the lookup is an ordinary search. ManageDsaIT makes a base that
    // is a referral object come back as an entry, which findbase_cb needs to see it.
    if (vds_cids.sc_sync != 0) fop.o_ctrl_flags[vds_cids.sc_sync] = VDS_CONTROL_ABSENT;
    if (vds_cids.sc_manageDSAit != 0)
      fop.o_ctrl_flags[vds_cids.sc_manageDSAit] = VDS_CONTROL_CRITICAL;
    fop.o_no_group_cache = 1;
    fop.o_extra = op->o_extra;
    fop.ors_search_scope = LDAP_SCOPE_BASE;
    fop.ors_size_limit = 1;
    fop.ors_time_limit = -1;
    fop.ors_attrs_only = 1;
    fop.ors_attr_list = vds_anlist_no_attrs;
    fop.ors_filter_tree = str2filter_x(op, kAllObjects);
    ber_str2bv(kAllObjects, sizeof kAllObjects - 1, 0, &fop.ors_filter_text);
    FindBase fb{ps};
    OpCallback cb{nullptr, findbase_cb, nullptr, &fb};
    fop.o_callback = &cb;
    Reply rs{};
    fop.o_bd->be_info->bi_op_search(&fop, &rs);
    if (fop.ors_filter_tree != nullptr) filter_free_x(op, fop.ors_filter_tree, 1);
    MutexLock lock(&ps->ps_mutex);
    if (!fb.found) {
      bc->bc_found = 0;
    } else if (ps->ps_base_id == NOID) {
      ps->ps_base_id = fb.id;
      ber_dupbv(&ps->ps_base, &fb.ndn);
      bc->bc_found = 2;
    } else if (fb.id == ps->ps_base_id && same_dn(fb.ndn, ps->ps_base)) {
      bc->bc_found = 1;
    }
    if (fb.ndn.bv_val != nullptr) vds_sl_free(fb.ndn.bv_val, memctx_of(op));
  } else {
    bc->bc_found = 1;
  }
  if (bc->bc_found != 0 && bc->bc_dn != nullptr) {
    MutexLock lock(&ps->ps_mutex);
    bc->bc_in_scope = in_scope(ps, scope, bc->bc_dn) ? 1 : 0;
  }
  return bc->bc_found != 0 ? LDAP_SUCCESS : LDAP_NO_SUCH_OBJECT;
}

// Runs in two passes sharing ws: the first collects matching searches in ws_matches, the second
// compares them with the state after the write. Without the first pass, a modified entry that
// matches would be queued as an add.
void syncprov_matchops(Operation *op, WriteState *ws, int before) {
  OverlayInstance *on = ws->ws_instance;
  ProviderInfo *pi = provider_of(on);
  void *ctx = memctx_of(op);

  berval ndn = op->o_req_ndn;
  berval built{0, nullptr};
  // After a rename the entry lives under its new DN while o_req_ndn still holds the old one.
  // Renaming "cn=a,ou=x" to "cn=b" without a new superior gives "cn=b,ou=x".
  if (!before && op->o_tag == LDAP_REQ_MODDN) {
    berval parent{};
    if (op->oq_modrdn.rs_nnewsup != nullptr)
      parent = *op->oq_modrdn.rs_nnewsup;
    else
      dnParent(&op->o_req_ndn, &parent);
    build_new_dn(&built, &parent, &op->oq_modrdn.rs_nnewrdn, ctx);
    ndn = built;
  }

  Entry *e = nullptr;
  Entry *fetched = nullptr;
  if (op->o_tag == LDAP_REQ_ADD) {
    e = op->ora_entry;
    if (!before && e != nullptr) ws->ws_entry = e = shared_copy(e);
  } else {
    if (overlay_entry_get_ov(op, &ndn, nullptr, nullptr, 0, &fetched, on) != LDAP_SUCCESS ||
        fetched == nullptr) {
      if (built.bv_val != nullptr) vds_sl_free(built.bv_val, ctx);
      return;
    }
    e = fetched;
    // Queued changes are sent later by pool tasks, so they get a copy and the fetched entry is
    // released at once. Clearing fetched prevents a second release at the end.
    if (!before) {
      ws->ws_entry = e = shared_copy(fetched);
      overlay_entry_release_ov(op, fetched, 0, on);
      fetched = nullptr;
    }
  }
  if (e == nullptr) return;
  // A modify keeps the names and UUID recorded before the write. A rename replaces only the two
  // names, so the UUID still identifies the entry to the consumer.
  if (before || op->o_tag == LDAP_REQ_ADD) {
    record_entry(op, ws, e);
  } else if (op->o_tag == LDAP_REQ_MODDN) {
    ber_dupbv_x(&ws->ws_dn, &e->e_name, ctx);
    ber_dupbv_x(&ws->ws_ndn, &e->e_nname, ctx);
  }

  // Searches whose base is gone: ended once the list's mutex is let go, since ending one takes
  // its connection's mutex, which comes before this one.
  std::vector<PersistentSearch *> gone;
  {
    MutexLock searches(&pi->pi_searches_mutex);
    for (PersistentSearch **link = &pi->pi_searches; *link != nullptr;) {
      PersistentSearch *ps = *link;
      if (search_abandoned(ps)) {
        link = &ps->ps_next;
        continue;
      }
      // The server the write came from gets nothing for it, not even a new cookie. The test for a
      // positive sid keeps writes and searches without one from matching each other.
      if (ws->ws_origin_sid > 0 && ws->ws_origin_sid == ps->ps_sid) {
        vds_log(VDS_LOG_SYNC, "syncprov_matchops: skipping original sid %03x\n", ps->ps_sid);
        link = &ps->ps_next;
        continue;
      }
      if (ws->ws_relay_sid > 0 && ws->ws_relay_sid == ps->ps_sid) {
        vds_log(VDS_LOG_SYNC, "syncprov_matchops: skipping relayed sid %03x\n", ps->ps_sid);
        link = &ps->ps_next;
        continue;
      }
      BaseCheck bc{&ndn, ps, 0, 0};
      if (syncprov_findbase(op, &bc) != LDAP_SUCCESS) {
        *link = ps->ps_next;
        // link is not advanced here, because after the unlinking it already refers to the next
        // search.
        gone.push_back(ps);
        continue;
      }
      bool found = false;
      if (!before) {
        // Uses the requested DN, so renaming the base away counts too. syncprov_qresp turns this
        // flag into PS_CHECK_BASE, so the lookup happens on a later write, not in this pass.
        if (same_dn(op->o_req_ndn, ps->ps_base)) {
          MutexLock lock(&ps->ps_mutex);
          ps->ps_flags |= PS_BASE_WRITTEN;
        }
        // Done before the scope and filter tests, so that an entry that has left the search's
        // scope is still known as a former match and becomes a delete.
        found = take_match(ws, ps, ctx);
      }
      int rc = LDAP_COMPARE_FALSE;
      if (bc.bc_in_scope) {
        // A private header lets the filter be tested with the search's connection but the write's
        // memory context, without changing the write's own header.
        OperationHeader hdr = *op->o_hdr;
        Operation fop{};
        Filter *f = nullptr;
        {
          MutexLock lock(&ps->ps_mutex);
          Operation *sop = ps->ps_op;
          copy_search_request(&fop, sop);
          hdr.oh_conn = sop->o_hdr->oh_conn;
          hdr.oh_conn_id = sop->o_hdr->oh_conn_id;
          f = client_filter(ps);
        }
        void *controls[VDS_MAX_CIDS] = {};
        fop.o_controls = controls;
        fop.o_hdr = &hdr;
        // The database's record naming the type below the overlays, as the backend's own
        // filter tests see it.
        BackendDB db = *on->ov_stack->os_orig_db;
        db.be_info = on->ov_stack->os_orig_type;
        db.be_flags |= VDS_DBFLAG_OVERLAY;
        fop.o_bd = &db;
        fop.o_extra = op->o_extra;
        fop.o_callback = nullptr;
        // Without a filter rc stays false and the entry counts as not matching.
        if (f != nullptr) rc = test_filter(&fop, e, f);
        vds_log(VDS_LOG_TRACE, "syncprov_matchops: sid %03x fscope %d rc %d\n", ps->ps_sid,
                bc.bc_in_scope, rc);
      }
      if (bc.bc_in_scope && rc == LDAP_COMPARE_TRUE) {
        if (before) {
          auto *sm = static_cast<SearchMatch *>(vds_sl_malloc(sizeof(SearchMatch), ctx));
          sm->sm_search = ps;
          sm->sm_next = ws->ws_matches;
          ws->ws_matches = sm;
          MutexLock lock(&ps->ps_mutex);
          // Keeps the search alive between the two passes; the second pass gives this reference
          // back once the change is queued.
          ++ps->ps_refs;
        } else {
          // A match now is a modify if it also matched before, else an add. In the branch below, a
          // former match that fails now is a delete, and a search that matched neither time gets
          // only the cookie.
          syncprov_qresp(ws, ps, found ? QC_MODIFY : QC_ADD);
        }
      } else if (!before) {
        syncprov_qresp(ws, ps, found ? QC_DELETE : QC_NEW_COOKIE);
      }
      if (!before && found) syncprov_free_syncop(ps);
      link = &ps->ps_next;
    }
  }
  for (PersistentSearch *ps : gone) end_changed_base(ps, on);

  if (fetched != nullptr) overlay_entry_release_ov(op, fetched, 0, on);
  if (!before && ws->ws_entry != nullptr) {
    // Drops this function's own hold; queued adds and modifies still hold theirs until they are
    // sent or drained.
    release_shared_entry(ws->ws_entry);
    ws->ws_entry = nullptr;
  }
  if (built.bv_val != nullptr) vds_sl_free(built.bv_val, ctx);
}
