// The monitor's request slots: bind (the root DN only), search in every scope with its
// depth-first walk, compare, modify through the entry's callbacks and subsystem, and the
// computed hasSubordinates.
#include "access/access.h"
#include "backends/monitor/monitor.h"
#include "core/backend_checks.h"
#include "core/connection.h"
#include "base/log.h"
#include "send/send.h"
#include "frontend/modify_checks.h"
#include "core/operational_attrs.h"
#include "frontend/update_handlers.h"
#include "model/attribute_name.h"
#include "core/filter.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

MonitorInfo *info_of(Operation *op) { return static_cast<MonitorInfo *>(op->o_bd->be_private); }

MonitorEntryPrivate *priv_of(Entry *e) { return static_cast<MonitorEntryPrivate *>(e->e_private); }

void send_result(Operation *op, Reply *rs, int err) {
  rs->sr_err = err;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
}

// True when the requester holds disclose access on the entry pseudo-attribute of e; the error
// paths use it to decide whether a reply may reveal that e exists.
bool may_disclose(Operation *op, Entry *e) {
  return access_allowed_mask(op, e, vds_schema.si_ad_entry, nullptr, VDS_ACL_DISCLOSE, nullptr,
                             nullptr) != 0;
}

// The answer to a request DN that is not in the tree: noSuchObject, or the error of a
// subsystem that could not even read the DN (a malformed connection number), naming the
// nearest ancestor as matched DN only when the requester may know of it.
int send_missing(Operation *op, Reply *rs, Entry *matched, int found) {
  // Only a positive code below RESULT_CONTINUE goes out as it is. A lookup that ended with 0 or -1
  // fails the first test, so the client gets noSuchObject (32).
  const int err = found > 0 && found < RESULT_CONTINUE ? found : LDAP_NO_SUCH_OBJECT;
  if (matched != nullptr && may_disclose(op, matched)) rs->sr_matched = matched->e_name.bv_val;
  send_result(op, rs, err);
  // Released only after the send, because sr_matched points into this entry's own DN; the pointer
  // is cleared afterwards for the same reason.
  if (matched != nullptr) monitor_cache_release(info_of(op), matched);
  rs->sr_matched = nullptr;
  return err;
}

// Sends the locked entry when it matches the filter (the sender releases it), else releases
// it: the sender's result, or 0.
int send_if_matching(Operation *op, Reply *rs, Entry *e) {
  // An undefined or failed filter evaluation counts as no match, and the 0 returned lets a walk
  // carry on with the next entry.
  if (test_filter(op, e, op->ors_filter_tree) != LDAP_COMPARE_TRUE) {
    monitor_cache_release(info_of(op), e);
    return 0;
  }
  rs->sr_type = REPLY_ENTRY;
  rs->sr_entry = e;
  rs->sr_flags = REPLY_ENTRY_RELEASE;
  const int rc = op->o_hdr->oh_conn->c_send_search_entry(op, rs);
  // The sender has already released the entry, so the reply must not keep pointing at it. The type
  // goes back to a plain result for the final answer of the search.
  rs->sr_entry = nullptr;
  rs->sr_type = REPLY_RESULT;
  return rc;
}

// Frees each volatile entry of a list made on demand, up to the stop entry.
void release_volatile(Operation *op, Entry *e, Entry *stop) {
  while (e != nullptr && e != stop) {
    // The link is read first, since the release may free the entry that holds it.
    Entry *next = priv_of(e)->mep_next;
    monitor_cache_lock(e);
    monitor_cache_release(info_of(op), e);
    e = next;
  }
}

}  // namespace

int monitor_back_bind(Operation *op, Reply *rs) {
  vds_log(VDS_LOG_ARGS, "==> monitor_back_bind: dn: %s\n", op->o_req_dn.bv_val);
  // Success returns without sending a result from here; a wrong password or any method other than
  // simple ends in the invalidCredentials sent below.
  if (op->orb_method == LDAP_AUTH_SIMPLE && be_isroot_pw(op)) return LDAP_SUCCESS;
  send_result(op, rs, LDAP_INVALID_CREDENTIALS);
  return LDAP_INVALID_CREDENTIALS;
}

void monitor_find_children(Operation *op, Reply *rs, Entry *e_parent, Entry **nonv, Entry **vol) {
  MonitorEntryPrivate *mp = priv_of(e_parent);
  *nonv = mp->mep_children;
  // *vol is written only for a container flagged this way, so callers must set it to null
  // beforehand. The entries created belong to the caller, who must pass them to
  // monitor_send_children or release_volatile.
  if ((mp->mep_flags & MONITOR_FLAG_VOLATILE_CHILDREN) != 0)
    monitor_entry_create(op, rs, nullptr, e_parent, vol);
}

// Walks one sibling list and, when sub is set, each entry's subtree straight after the entry
// itself. It takes over the volatile list e_ch and returns 0 or the first non-zero code, which
// ends the walk at every level.
int monitor_send_children(Operation *op, Reply *rs, Entry *e_nonvolatile, Entry *e_ch, int sub) {
  // Volatile entries first, then the persistent ones behind the last of them.
  Entry *list = e_nonvolatile;
  if (e_ch != nullptr) {
    Entry *last = e_ch;
    while (priv_of(last)->mep_next != nullptr) last = priv_of(last)->mep_next;
    // With volatile V1, V2 and persistent P1, P2 the walk sees V1, V2, P1, P2.
    priv_of(last)->mep_next = e_nonvolatile;
    list = e_ch;
  }
  if (list == nullptr) return 0;

  // Tells whether the walk has reached the persistent entries, which must not be freed here. If
  // sending V1 fails in the list V1, V2, P1, e moves on to V2 and the cleanup after the loop frees
  // V2 and stops at P1.
  bool persistent = e_ch == nullptr;
  Entry *e = list;
  int rc = 0;
  while (e != nullptr) {
    monitor_cache_lock(e);
    monitor_entry_update(op, rs, e);
    if (e == e_nonvolatile) persistent = true;
    // Read while e is still locked: the send below releases e, and a volatile entry may then be
    // gone. The children are collected before the send for the same reason.
    Entry *next = priv_of(e)->mep_next;
    if (op->o_abandon.load() != 0) {
      monitor_cache_release(info_of(op), e);
      rc = RESULT_NO_REPLY;
      e = next;
      break;
    }
    Entry *sub_nonv = nullptr;
    Entry *sub_vol = nullptr;
    if (sub) monitor_find_children(op, rs, e, &sub_nonv, &sub_vol);
    rc = send_if_matching(op, rs, e);
    if (rc != 0) {
      // These children have not been handed to the recursive call yet, so nothing else would free
      // them.
      release_volatile(op, sub_vol, nullptr);
      e = next;
      break;
    }
    if (sub) {
      // From here the recursive call owns sub_vol and frees what it does not send, so a failure
      // needs no cleanup of it at this level.
      rc = monitor_send_children(op, rs, sub_nonv, sub_vol, sub);
      if (rc != 0) {
        e = next;
        break;
      }
    }
    e = next;
  }
  // A stop in the volatile part leaves the rest of it to free.
  if (rc != 0 && !persistent) release_volatile(op, e, e_nonvolatile);
  return rc;
}

int monitor_back_search(Operation *op, Reply *rs) {
  vds_log(VDS_LOG_TRACE, "=> monitor_back_search\n");
  MonitorInfo *mi = info_of(op);
  Entry *base = nullptr;
  Entry *matched = nullptr;
  if (int found = monitor_cache_dn2entry(op, rs, &op->o_req_ndn, &base, &matched);
      found != 0 || base == nullptr)
    return send_missing(op, rs, matched, found);

  // The base is held from the lookup on, so every path below must release it exactly once, either
  // directly or through send_if_matching.
  PrivilegeMask mask = 0;
  if (!access_allowed_mask(op, base, vds_schema.si_ad_entry, nullptr, VDS_ACL_SEARCH, nullptr,
                           &mask)) {
    monitor_cache_release(mi, base);
    // The mask filled in by the failed check shows whether the requester may at least learn that
    // the base exists.
    const int err = (mask & VDS_ACL_PRIV_DISCLOSE) != 0 ? LDAP_INSUFFICIENT_ACCESS
                                                         : LDAP_NO_SUCH_OBJECT;
    send_result(op, rs, err);
    return err;
  }

  rs->sr_attrs = op->ors_attr_list;
  int rc = LDAP_SUCCESS;
  Entry *nonv = nullptr;
  Entry *vol = nullptr;
  switch (op->ors_search_scope) {
    case LDAP_SCOPE_BASE:
      monitor_entry_update(op, rs, base);
      // The outcome is dropped: a base that does not match the filter is still a successful search
      // with no entries.
      send_if_matching(op, rs, base);
      rc = LDAP_SUCCESS;
      break;
    case LDAP_SCOPE_ONELEVEL:
    case LDAP_SCOPE_SUBORDINATE:
      // The child list is taken while the base is still held; the base itself is not sent in these
      // two scopes.
      monitor_find_children(op, rs, base, &nonv, &vol);
      monitor_cache_release(mi, base);
      rc = monitor_send_children(op, rs, nonv, vol,
                                 op->ors_search_scope == LDAP_SCOPE_SUBORDINATE ? 1 : 0);
      break;
    case LDAP_SCOPE_SUBTREE:
      monitor_entry_update(op, rs, base);
      // Must come before the send, which gives up the base.
      monitor_find_children(op, rs, base, &nonv, &vol);
      rc = send_if_matching(op, rs, base);
      if (rc == 0) {
        rc = monitor_send_children(op, rs, nonv, vol, 1);
      } else {
        // The walk that would have consumed the volatile children never starts, so they are freed
        // here.
        release_volatile(op, vol, nullptr);
      }
      break;
    default:
      monitor_cache_release(mi, base);
      rc = LDAP_UNWILLING_TO_PERFORM;
      break;
  }

  rs->sr_attrs = nullptr;
  rs->sr_err = rc;
  // An abandoned search gets no final result.
  if (rc != RESULT_NO_REPLY) op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  return rs->sr_err;
}

int monitor_back_compare(Operation *op, Reply *rs) {
  Entry *e = nullptr;
  Entry *matched = nullptr;
  if (int found = monitor_cache_dn2entry(op, rs, &op->o_req_ndn, &e, &matched);
      found != 0 || e == nullptr)
    return send_missing(op, rs, matched, found);
  monitor_entry_update(op, rs, e);
  const int rc = vds_compare_entry(op, e, op->orc_assertion);
  send_result(op, rs, rc);
  // The client has been sent compareTrue or compareFalse; the caller sees both as success, while
  // other codes are returned unchanged.
  if (rc == LDAP_COMPARE_TRUE || rc == LDAP_COMPARE_FALSE) rs->sr_err = LDAP_SUCCESS;
  monitor_cache_release(info_of(op), e);
  return rs->sr_err;
}

int monitor_back_modify(Operation *op, Reply *rs) {
  vds_log(VDS_LOG_ARGS, "monitor_back_modify:\n");
  Entry *e = nullptr;
  Entry *matched = nullptr;
  if (int found = monitor_cache_dn2entry(op, rs, &op->o_req_ndn, &e, &matched);
      found != 0 || e == nullptr)
    return send_missing(op, rs, matched, found);

  int rc;
  if (!acl_check_modlist(op, e, op->orr_modlist)) {
    rc = LDAP_INSUFFICIENT_ACCESS;
  } else {
    // Runs after the access check, so the operational changes added here are not tested against
    // the requester's rights.
    vds_mods_opattrs(op, &op->orr_modlist, 0);
    rc = monitor_entry_modify(op, rs, e);
  }
  // Without disclose access any failure is turned into noSuchObject, and the diagnostic text is
  // dropped because it could also give the entry away.
  if (rc != LDAP_SUCCESS && !may_disclose(op, e)) {
    rc = LDAP_NO_SUCH_OBJECT;
    rs->sr_text = nullptr;
  }
  send_result(op, rs, rc);
  monitor_cache_release(info_of(op), e);
  return rs->sr_err;
}

// Adds nothing when the attribute is already in the reply list or on the entry, or was not asked
// for. Otherwise it is linked at the end of the list, where the loop left tail.
int monitor_back_operational(Operation *, Reply *rs) {
  Entry *e = rs->sr_entry;
  AttributeDescription *hs = vds_schema.si_ad_hasSubordinates;
  if (e == nullptr || e->e_private == nullptr) return 0;
  Attribute **tail = &rs->sr_operational_attrs;
  for (; *tail != nullptr; tail = &(*tail)->a_link)
    if ((*tail)->a_desc == hs) return 0;
  if (attr_find(e->e_attrs, hs) != nullptr) return 0;
  if (!vds_operational_asked(rs, hs))
    return 0;
  MonitorEntryPrivate *mp = priv_of(e);
  // A container with volatile children counts as having subordinates even if none exist at the
  // moment, which avoids creating them just to answer.
  const bool has =
      mp->mep_children != nullptr || (mp->mep_flags & MONITOR_FLAG_VOLATILE_CHILDREN) != 0;
  *tail = vds_operational_hasSubordinate(has ? 1 : 0);
  return 0;
}
