// The read checks an entry's sender makes, one an attribute and one a value, answered where
// they stand when the sequence's state already holds the answer: the decision kept across the
// thread's entries and operations, the last decision of the same attribute, or the last walk of the entry
// when no rule tells the attribute from the walk's. Only a check none of these answers is made
// by access_allowed_mask; each answer, and what it leaves in the state, is what that function
// gives and leaves for the same check.
//
// Part of access/; included by the floors above it that send entries.
#pragma once

#include "access/access.h"
#include "base/log.h"
#include "core/access_check.h"
#include "core/operation.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"

// Whether the state's types show that no rule of the chain names the attribute: an element
// that names a description selects only that description's type and its subtypes.
inline bool acl_named_by_none(const AccessCheckCache &state, const AttributeDescription *desc) {
  if (state.cc_named_count < 0) return false;
  for (const AttributeType *t = desc->ad_type; t != nullptr; t = t->sat_sup)
    for (int i = 0; i < state.cc_named_count; ++i)
      if (state.cc_named_types[i] == t) return false;
  return true;
}

// The decision a remembered walk gives a check of the level.
inline int acl_memo_result(const AccessWalkMemo &m, AccessLevel access) {
  if (access == m.wm_access) return m.wm_result;
  return !m.wm_broke && acl_grants(m.wm_mask, access) ? 1 : 0;
}

// Whether the state's last decision answers a check of the attribute at the level: it was of
// the same attribute and level, its walk read no value, and it was of one value unless the
// check is of none.
inline bool acl_last_decision_answers(const AccessCheckCache &state,
                                      const AttributeDescription *desc, const berval *val,
                                      AccessLevel access) {
  return state.cc_desc == desc && state.cc_access == access && state.cc_result != -1 &&
         !state.cc_value_dependent && (state.cc_result_of_value != 0 || val == nullptr);
}

// Whether the entry's last walk, made from the empty mask through the default decision for an
// attribute that no rule names (as its rule bits, worked out, show), decides a check of the
// attribute of the entry, where no rule names this one either. A check of a write level that
// the attribute's type alone grants is not decided so; the caller rules it out.
inline bool acl_walk_decides(const AccessCheckCache &state, Operation *op, Entry *e,
                             const AttributeDescription *desc, const berval *val) {
  const AccessWalkMemo &m = state.cc_walk;
  return m.wm_entry == e && m.wm_db != nullptr && m.wm_db == op->o_bd &&
         m.wm_mask_in == VDS_ACL_PRIV_NONE && m.wm_named_known && m.wm_named == 0 &&
         state.cc_chain_db == m.wm_db && state.cc_chain_reusable &&
         state.cc_chain_default_hook &&
         (m.wm_valued == (val != nullptr) || state.cc_chain_value_free) &&
         acl_named_by_none(state, desc);
}

// The decision of the entry's last walk (acl_walk_decides) taken as the state's decision of
// the check: 1 or 0.
inline int acl_take_walk_decision(AccessCheckCache *state, AttributeDescription *desc,
                                  const berval *val, AccessLevel access) {
  AccessWalkMemo &m = state->cc_walk;
  acl_state_restart(state);
  state->cc_desc = desc;
  state->cc_access = access;
  state->cc_frontend_walk = m.wm_frontend_walk;
  state->cc_result = acl_memo_result(m, access);
  state->cc_result_of_value = val != nullptr ? 1 : 0;
  // The level asked last is the one the next check most likely asks too.
  m.wm_access = access;
  m.wm_result = state->cc_result;
  return state->cc_result;
}

// The decision kept across entries and operations for a check below write (holder: the state
// that holds the thread's kept decisions, which serve it), taken as the decision of state
// (when given): true with *ret and *mask. An entry without a normalized DN takes none.
inline bool acl_take_kept_decision(AccessCheckCache *holder, AccessCheckCache *state,
                                   Operation *op, Entry *e, AttributeDescription *desc,
                                   const berval *val, AccessLevel access, int *ret,
                                   PrivilegeMask *mask) {
  if (e->e_nname.bv_val == nullptr || !acl_decisions_serve(holder, op) ||
      !holder->cc_decisions->decides(op->o_bd, desc, access, ret, mask))
    return false;
  if (state != nullptr) {
    state->cc_desc = desc;
    state->cc_access = access;
    state->cc_result = *ret;
    state->cc_result_of_value = val != nullptr ? 1 : 0;
  }
  return true;
}

// What access_allowed_mask(op, e, desc, val, VDS_ACL_READ, state, nullptr) decides, when the
// state answers it without a walk: 1 or 0, with the state as that call leaves it; -1 (the state
// untouched) when the call must be made. op and state are given.
inline int acl_read_known(Operation *op, Entry *e, AttributeDescription *desc, berval *val,
                          AccessCheckCache *state) {
  if (vds_log_on(VDS_LOG_ACL)) return -1;
  // An authentication-time check asks for authentication where a read is asked.
  const AccessLevel access = op->o_auth_check ? VDS_ACL_AUTH : VDS_ACL_READ;
  int ret = 0;
  PrivilegeMask mask = 0;
  if (state->cc_decisions != nullptr &&
      acl_take_kept_decision(state, state, op, e, desc, val, access, &ret, &mask))
    return ret;
  if (acl_last_decision_answers(*state, desc, val, access)) return state->cc_result;
  if (!acl_walk_decides(*state, op, e, desc, val)) return -1;
  return acl_take_walk_decision(state, desc, val, access);
}

// access_allowed_mask(op, e, desc, val, VDS_ACL_READ, state, nullptr), answered inline where
// the state holds the answer.
inline int acl_read_allowed(Operation *op, Entry *e, AttributeDescription *desc, berval *val,
                            AccessCheckCache *state) {
  const int known = acl_read_known(op, e, desc, val, state);
  return known >= 0 ? known
                    : access_allowed_mask(op, e, desc, val, VDS_ACL_READ, state, nullptr);
}
