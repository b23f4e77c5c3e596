// Helpers the files of the access rules share: DN scope tests on normalized texts, the chain
// of rules a walk follows, what a clause reads, and which hook decides a database's checks.
//
// Part of access/; included by its own files only.
#pragma once

#include <cstring>

#include "access/acl.h"
#include "core/backend.h"
#include "core/operation.h"
#include "vds/ber.h"

// Whether the normalized DN d lies in the scope the style gives around the normalized pattern
// p: exact (the same DN), one (a child of p), subtree (p or below) or children (below p).
// The one-level test measures d's first RDN. Other styles compare the tails only.
bool acl_dn_in_scope(PatternStyle style, const berval &d, const berval &p);

// Whether a rule is in the frontend database's list.
bool acl_in_frontend_list(const AccessRule *rule);

inline bool frontend_has_rules() { return frontendDB != nullptr && frontendDB->be_acl != nullptr; }

// Whether the clause reads the attribute, the value or other entries: "self", "realself",
// dnattr, group or set.
inline bool clause_reads_attribute(const AccessClause *b) {
  return b->a_dn.a_self != 0 || b->a_realdn.a_self != 0 || b->a_dn_at != nullptr ||
         b->a_realdn_at != nullptr || b->a_group_pat.bv_len != 0 || b->a_set_pat.bv_len != 0;
}

inline bool has_dollar(const berval &pat) {
  return pat.bv_len != 0 && std::memchr(pat.bv_val, '$', pat.bv_len) != nullptr;
}

// Whether a pattern of the clause may be expanded, and so take text from the value.
inline bool clause_expands(const AccessClause *b) {
  return has_dollar(b->a_dn_pat) || has_dollar(b->a_realdn_pat) ||
         has_dollar(b->a_sockurl_pat) || has_dollar(b->a_domain_pat) ||
         has_dollar(b->a_peername_pat) || has_dollar(b->a_sockname_pat);
}

// The chain the walk follows: the database's rules, then the frontend's.
struct RuleChain {
  AccessRule *first;
  AccessRule *fe_first;
};

inline RuleChain rule_chain(Operation *op) {
  AccessRule *const fe_first = frontendDB != nullptr ? frontendDB->be_acl : nullptr;
  return {op->o_bd != nullptr && op->o_bd->be_acl != nullptr ? op->o_bd->be_acl : fe_first,
          fe_first};
}

// Calls fn(rule, i) for rule i of the chain, while fn returns true; false when fn stopped.
template <class Fn>
bool each_rule(const RuleChain &chain, Fn fn) {
  int i = 0;
  for (AccessRule *list = chain.first; list != nullptr;
       list = list == chain.fe_first ? nullptr : chain.fe_first)
    for (AccessRule *a = list; a != nullptr; a = a->ar_next, ++i)
      if (!fn(a, i)) return false;
  return true;
}

// Whether the database's checks go to the default decision (the frontend's is the same with a
// database given).
inline bool default_hook(AccessAllowedFunc *hook) {
  return hook == vds_access_allowed || hook == fe_access_allowed;
}
inline AccessAllowedFunc *hook_of(BackendDB *be) {
  AccessAllowedFunc *hook = be->be_info->bi_access_allowed;
  if (hook == nullptr && frontendDB != nullptr) hook = frontendDB->be_info->bi_access_allowed;
  return hook != nullptr ? hook : vds_access_allowed;
}
