// The access check's entry point, the default decision hook of a database with its walk over
// the access rules, the frontend's hook, and the check of a whole modification list.
#include <cstdio>
#include <cstring>
#include <string>

#include "access/access.h"
#include "access/acl.h"
#include "access/acl_internal.h"
#include "access/read_check.h"
#include "base/log.h"
#include "core/backend_checks.h"
#include "core/controls.h"
#include "core/operation.h"
#include "schema/attribute_description.h"
#include "model/attribute_name.h"
#include "model/entry.h"
#include "model/modification.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

// The internal change kinds and the change flags that access control reads.
constexpr short VDS_MOD_SOFTADD = 0x1000;  // add, ignoring values already present
constexpr short VDS_MOD_SOFTDEL = 0x1001;  // delete, ignoring values already absent
constexpr short VDS_MOD_ADD_IF_NOT_PRESENT = 0x1002;
constexpr short VDS_MOD_INTERNAL = 0x1;  // made by the server itself
constexpr short VDS_MOD_MANAGING = 0x2;  // a no-user-modification change the relax control permits

const char *ad_text(const AttributeDescription *desc) {
  return desc != nullptr && desc->ad_name.bv_val != nullptr ? desc->ad_name.bv_val : "";
}

const char *dn_text(const berval &dn) { return dn.bv_val != nullptr ? dn.bv_val : ""; }

bool is_write_level(AccessLevel access) {
  return (access & VDS_ACL_LEVEL_MASK) == (VDS_ACL_WRITE & VDS_ACL_LEVEL_MASK);
}

bool relax_present(Operation *op) {
  const int cid = vds_cids.sc_relax;
  return cid > 0 && cid <= VDS_MAX_CIDS && op->o_ctrl_flags[cid] != VDS_CONTROL_ABSENT;
}

bool no_user_mod(AttributeDescription *desc) {
  return desc->ad_type != nullptr && desc->ad_type->at_no_user_mod != 0;
}

bool is_pseudo_attribute(AttributeDescription *desc) {
  return desc == vds_schema.si_ad_entry || desc == vds_schema.si_ad_children;
}

// A write to a no-user-modification attribute, granted without a rule.
bool write_granted_by_type(AccessLevel access, AttributeDescription *desc) {
  return is_write_level(access) && no_user_mod(desc) && !is_pseudo_attribute(desc);
}

// The submatches the rule's target set, one line per side that has any.
void log_submatches(const AclMatchBuffers &m, Entry *e, berval *val) {
  if (!vds_log_on(VDS_LOG_ACL)) return;
  auto dump = [](const char *side, const regmatch_t *data, int set, int count,
                 const berval *text) {
    if (text == nullptr || text->bv_val == nullptr) return;
    for (int i = 0; i < count && acl_submatch(data, set, i).rm_eo > 0; ++i) {
      const regmatch_t m = acl_submatch(data, set, i);
      std::string line;
      char head[64];
      std::snprintf(head, sizeof head, "=> match[%s%d]: %d %d ", side, i,
                    static_cast<int>(m.rm_so), static_cast<int>(m.rm_eo));
      line = head;
      for (regoff_t k = m.rm_so; k >= 0 && k < m.rm_eo &&
                                       static_cast<ber_len_t>(k) < text->bv_len;
           ++k)
        line += text->bv_val[k];
      vds_log(VDS_LOG_ACL, "%s\n", line.c_str());
    }
  };
  dump("dn", m.dn_data, m.dn_set, m.dn_count, &e->e_nname);
  dump("val", m.val_data, m.val_set, m.val_count, val);
}

// ---- Reusing a walk for another attribute ------------------------------------------------------
// For a fixed operation, entry and start mask, and a check of one value or of none, the
// walk reads the attribute only where a rule names attributes (ad_inlist), provided no rule
// has a value pattern and no clause is "self", "realself", dnattr, group or set (these read the
// attribute, the value or other entries). Two attributes that every attribute-naming rule of the
// chain takes or leaves alike then walk the same rules to the same decision, so the second
// check takes the first one's result. Where besides no pattern of a clause has a submatch to
// expand (which may take text from the value), a check of one value walks as a check of none.
// The decision's lines are written only by a real walk, so nothing is reused while the access
// lines are logged.

constexpr int kMemoRules = 64;

// Bit i: whether rule i of a reusable chain names the attribute.
std::uint64_t rules_naming(const RuleChain &chain, AttributeDescription *desc) {
  std::uint64_t bits = 0;
  each_rule(chain, [&](AccessRule *a, int i) {
    if (a->ar_attrs != nullptr && ad_inlist(desc, a->ar_attrs)) bits |= std::uint64_t{1} << i;
    return true;
  });
  return bits;
}

// What a database's chain allows (as the state's cc_chain_ fields and named types), kept by the
// thread for the last database it asked about while the rules' serial and the attribute
// types' names stay the same: each entry's checks would otherwise walk the chain again.
struct ChainFacts {
  BackendDB *db = nullptr;  // empty: nothing kept
  std::uint64_t serial = 0;
  unsigned names = 0;
  bool reusable = false;
  bool value_free = false;
  int named_count = 0;
  AttributeType *named_types[AccessCheckCache::kNamedTypes] = {};
};
thread_local ChainFacts chain_facts;

void work_out_chain(ChainFacts *f, const RuleChain &chain) {
  bool expands = false;
  f->reusable = each_rule(chain, [&](AccessRule *a, int i) {
    if (i == kMemoRules || a->ar_val_style != ACL_STYLE_NONE) return false;
    for (const AccessClause *b = a->ar_clauses; b != nullptr; b = b->a_next) {
      if (clause_reads_attribute(b)) return false;
      expands = expands || clause_expands(b);
    }
    return true;
  });
  f->value_free = f->reusable && !expands;
  int count = 0;
  each_rule(chain, [&](AccessRule *a, int) {
    for (AttributeName *an = a->ar_attrs; an != nullptr && an->an_name.bv_val != nullptr; ++an) {
      if (an->an_desc == nullptr) {
        count = -1;
        return false;
      }
      AttributeType *t = an->an_desc->ad_type;
      int i = 0;
      while (i < count && f->named_types[i] != t) ++i;
      if (i < count) continue;
      if (count == AccessCheckCache::kNamedTypes) {
        count = -1;
        return false;
      }
      f->named_types[count++] = t;
    }
    return true;
  });
  f->named_count = count;
}

// Works out what the chain of the operation's database allows, into the state.
void know_chain(AccessCheckCache *state, Operation *op, const RuleChain &chain) {
  ChainFacts &f = chain_facts;
  const std::uint64_t serial = acl_rules_serial();
  const unsigned names = at_names_generation();
  if (f.db != op->o_bd || f.serial != serial || f.names != names) {
    work_out_chain(&f, chain);
    f.db = op->o_bd;
    f.serial = serial;
    f.names = names;
  }
  state->cc_chain_reusable = f.reusable;
  state->cc_chain_value_free = f.value_free;
  state->cc_named_count = f.named_count;
  for (int i = 0; i < f.named_count; ++i) state->cc_named_types[i] = f.named_types[i];
  state->cc_chain_default_hook = default_hook(hook_of(op->o_bd));
  state->cc_chain_db = op->o_bd;
}

// rules_naming, answered by the state's types where they tell.
std::uint64_t rule_bits(const AccessCheckCache &state, const RuleChain &chain,
                        AttributeDescription *desc) {
  return acl_named_by_none(state, desc) ? 0 : rules_naming(chain, desc);
}

// Whether a remembered walk was asked what this check asks but for the attribute and the
// level, and (unless the state's chain is known to read no value) whether the check is of one
// value.
bool same_question(const AccessWalkMemo &m, Operation *op, Entry *e, PrivilegeMask mask_in) {
  return m.wm_entry == e && m.wm_db == op->o_bd && m.wm_mask_in == mask_in;
}
bool same_value_question(const AccessCheckCache &state, const AccessWalkMemo &m, berval *val) {
  return m.wm_valued == (val != nullptr) || (state.cc_chain_db == m.wm_db && state.cc_chain_value_free);
}

// Once a check finds the last walk asked what it asks but for the attribute: what the chain
// allows (the walk's chain: the database is the same), and the rules naming the walk's
// attribute; a walk found unnamed so is kept as the unnamed walk too.
void know_last_walk(AccessCheckCache *state, Operation *op, const RuleChain &chain) {
  if (state->cc_chain_db != op->o_bd) know_chain(state, op, chain);
  AccessWalkMemo *m = &state->cc_walk;
  if (!state->cc_chain_reusable || m->wm_named_known) return;
  m->wm_reusable = true;
  m->wm_named = rule_bits(*state, chain, m->wm_desc);
  m->wm_named_known = true;
  if (m->wm_named == 0) state->cc_unnamed_walk = *m;
}

// The remembered walk that decides this check, or null: the last walk when the attribute is
// named by the same rules, else the walk of an unnamed attribute when no rule names this one
// either (it then becomes the last walk, as a walk of this attribute would have left it).
// *named and *known receive this check's bits when worked out.
const AccessWalkMemo *memo_decides(AccessCheckCache *state, Operation *op, Entry *e,
                                   AttributeDescription *desc, berval *val, PrivilegeMask mask_in,
                                   std::uint64_t *named, bool *known) {
  AccessWalkMemo *m = &state->cc_walk;
  const bool last = same_question(*m, op, e, mask_in);
  if (!last && !same_question(state->cc_unnamed_walk, op, e, mask_in)) return nullptr;
  const RuleChain chain = rule_chain(op);
  if (last) {
    know_last_walk(state, op, chain);
  } else if (state->cc_chain_db != op->o_bd) {
    know_chain(state, op, chain);
  }
  if (!state->cc_chain_reusable) return nullptr;
  *named = rule_bits(*state, chain, desc);
  *known = true;
  if (last && same_value_question(*state, *m, val) && *named == m->wm_named) return m;
  const AccessWalkMemo &unnamed = state->cc_unnamed_walk;
  if (*named != 0 || !same_question(unnamed, op, e, mask_in) ||
      !same_value_question(*state, unnamed, val))
    return nullptr;
  *m = unnamed;
  m->wm_desc = desc;
  return m;
}

// The remembered walk's answer when one decides the check, as the walk would give it: true
// with *ret, *maskp (the start mask on entry) and the state set. *named and *known as for
// memo_decides.
bool remembered(AccessCheckCache *state, Operation *op, Entry *e, AttributeDescription *desc,
                berval *val, AccessLevel access, PrivilegeMask *maskp, int *ret,
                std::uint64_t *named, bool *known) {
  const AccessWalkMemo *m = memo_decides(state, op, e, desc, val, *maskp, named, known);
  if (m == nullptr) return false;
  acl_state_restart(state);
  state->cc_desc = desc;
  state->cc_access = access;
  state->cc_frontend_walk = m->wm_frontend_walk;
  *maskp = m->wm_mask;
  *ret = acl_memo_result(*m, access);
  return true;
}

// The walk over the database's and the frontend's rules from the mask *maskp, which receives
// the result mask; the walk is remembered in the state when memo_on, with the rules naming the
// attribute when known.
int walk_rules(Operation *op, Entry *e, AttributeDescription *desc, berval *val,
               AccessLevel access, AccessCheckCache *state, PrivilegeMask *maskp, bool memo_on,
               std::uint64_t named, bool named_known) {
  char buf[ACL_MASK_TEXT_SIZE];
  PrivilegeMask mask = VDS_ACL_PRIV_NONE;
  const PrivilegeMask mask_in = *maskp;
  int ret = 0;
  int control = ACL_BREAK;
  // A walk without a state has a record of its own, whose remembered walks it never reads.
  AccessCheckCache local;
  if (state == nullptr) {
    acl_state_restart(&local);
    state = &local;
  }
  AccessRule *rule = nullptr;
  int count = 0;
  if (state->cc_desc == desc && state->cc_access == access && state->cc_value_dependent) {
    rule = state->cc_resume_rule;
    count = state->cc_resume_count;
    mask = state->cc_resume_mask;
    // Whether the walk stands in the frontend's rules follows from the resume point itself;
    // a counter carried over from the walk that went on past it would not tell.
    state->cc_frontend_walk = rule != nullptr && acl_in_frontend_list(rule) ? 1 : 0;
  } else {
    acl_state_restart(state);
    state->cc_desc = desc;
    state->cc_access = access;
    mask = *maskp;
  }

  AclMatchBuffers matches;
  do {
    matches.dn_count = ACL_MAXSUBMATCHES;
    matches.val_count = ACL_MAXSUBMATCHES;
    matches.dn_set = 0;
    matches.val_set = 0;
    AccessRule *prev = rule;
    rule = vds_acl_get(rule, &count, op, e, desc, val, &matches, &mask, state);
    if (rule == nullptr) break;
    log_submatches(matches, e, val);
    control = vds_acl_mask(rule, prev, &mask, op, e, desc, val, &matches, count, state, access);
  } while (control == ACL_BREAK);

  if (mask == VDS_ACL_INVALID_MASK) {
    vds_log(VDS_LOG_ACL, "=> vds_access_allowed: \"%s\" (%s) invalid!\n", dn_text(e->e_name),
            ad_text(desc));
    mask = *maskp;
    control = ACL_STOP;
  }
  if (control == ACL_BREAK) {
    vds_log(VDS_LOG_ACL, "=> vds_access_allowed: no more rules\n");
    ret = 0;
  } else {
    ret = acl_grants(mask, access) ? 1 : 0;
    if (vds_log_on(VDS_LOG_ACL))
      vds_log(VDS_LOG_ACL, "=> vds_access_allowed: %s access %s by %s\n", access2str(access),
              ret ? "granted" : "denied", accessmask2str(mask, buf, 1));
  }
  *maskp = mask;
  if (memo_on && state->cc_decisions != nullptr && !state->cc_value_dependent &&
      mask_in == VDS_ACL_PRIV_NONE && e->e_nname.bv_val != nullptr &&
      acl_decisions_serve(state, op))
    state->cc_decisions->keep(op->o_bd, desc, mask, control == ACL_BREAK);
  if (memo_on && !state->cc_value_dependent) {
    // The rules naming the attribute are worked out now when the chain is known, else by the
    // next check that asks (a sequence of one check never needs them).
    if (!named_known && state->cc_chain_db == op->o_bd && state->cc_chain_reusable) {
      named = rule_bits(*state, rule_chain(op), desc);
      named_known = true;
    }
    state->cc_walk = AccessWalkMemo{e,       op->o_bd,       access, control == ACL_BREAK,
                                    mask_in, val != nullptr, desc,   named_known,
                                    true,    named,          ret,    mask,
                                    state->cc_frontend_walk};
    if (named_known && named == 0) state->cc_unnamed_walk = state->cc_walk;
  }
  return ret;
}

// Whether the last walk of the sequence decides the check at once (acl_walk_decides), its
// rule bits worked out first when they are not yet. The common case of the checks of one
// entry's attributes, so it comes first and asks only what it must.
bool walk_deciding_at_once(AccessCheckCache *state, Operation *op, Entry *e,
                           AttributeDescription *desc, berval *val, AccessLevel access) {
  const AccessWalkMemo &m = state->cc_walk;
  if (m.wm_entry != e || m.wm_db == nullptr || m.wm_db != op->o_bd ||
      m.wm_mask_in != VDS_ACL_PRIV_NONE)
    return false;
  if (!m.wm_named_known) know_last_walk(state, op, rule_chain(op));
  return acl_walk_decides(*state, op, e, desc, val) && !write_granted_by_type(access, desc);
}

}  // namespace

void AccessEntryWalks::close_below() {
  for (AccessEntryWalks *w = innermost_; w != nullptr; w = w->outer_)
    if (w == this) {
      innermost_ = outer_;
      return;
    }
}

AccessCheckCache *acl_state_begin(AccessCheckCache *own, Operation *op, Entry *e) {
  AccessEntryWalks *w = AccessEntryWalks::of(op, e);
  if (w != nullptr && !vds_log_on(VDS_LOG_ACL)) {
    acl_state_restart(w->walks());
    return w->walks();
  }
  acl_state_init(own);
  return own;
}

AclGroupFunc *vds_acl_group_query = [](Operation *op, Entry *target, berval *gr_ndn,
                                       berval *op_ndn, ObjectClass *group_oc,
                                       AttributeDescription *group_at) -> int {
  if (frontendDB == nullptr || frontendDB->be_info->bi_acl_group == nullptr) return 1;
  return frontendDB->be_info->bi_acl_group(op, target, gr_ndn, op_ndn, group_oc, group_at);
};

AclAttributeFunc *vds_acl_attribute_query = [](Operation *op, Entry *target, berval *entry_ndn,
                                               AttributeDescription *entry_at, BervalArray *vals,
                                               AccessLevel access) -> int {
  *vals = nullptr;
  if (frontendDB == nullptr || frontendDB->be_info->bi_acl_attribute == nullptr)
    return LDAP_NO_SUCH_OBJECT;
  return frontendDB->be_info->bi_acl_attribute(op, target, entry_ndn, entry_at, vals, access);
};

int acl_init(void) { return 0; }

int access_allowed_mask(Operation *op, Entry *e, AttributeDescription *desc, berval *val,
                        AccessLevel access, AccessCheckCache *state, PrivilegeMask *maskp) {
  BER_ASSERT(e != NULL);
  BER_ASSERT(desc != NULL);
  BER_ASSERT(access > VDS_ACL_NONE);
  if (maskp != nullptr) *maskp = 0;
  PrivilegeMask mask = VDS_ACL_PRIV_NONE;
  int ret = 1;

  if (op != nullptr) {
    const AccessLevel level = access & VDS_ACL_LEVEL_MASK;
    if (op->o_auth_check && (level == VDS_ACL_SEARCH || level == VDS_ACL_READ))
      access = VDS_ACL_AUTH;
    else if (is_write_level(access) && desc == vds_schema.si_ad_entry && relax_present(op))
      access = VDS_ACL_MANAGE;
  }

  // The check's lines are formatted only when they are written.
  const bool logged = vds_log_on(VDS_LOG_ACL);
  // A check without a state walks as part of its entry's walks when they are open.
  AccessEntryWalks *const open_walks =
      op != nullptr && state == nullptr && !logged ? AccessEntryWalks::of(op, e) : nullptr;
  if (op != nullptr && !logged) {
    // The decision kept across the operation's entries, when the rules cannot tell this entry
    // and value from the others.
    AccessCheckCache *const holder = state != nullptr     ? state
                                     : open_walks != nullptr ? open_walks->walks()
                                                             : nullptr;
    PrivilegeMask kept = 0;
    if (holder != nullptr && holder->cc_decisions != nullptr &&
        acl_take_kept_decision(holder, state, op, e, desc, val, access, &ret, &kept)) {
      if (maskp != nullptr) *maskp = kept;
      return ret;
    }
  }
  if (state != nullptr) {
    if (acl_last_decision_answers(*state, desc, val, access)) {
      if (logged)
        vds_log(VDS_LOG_ACL, "=> access_allowed: result was in cache (%s)\n", ad_text(desc));
      return state->cc_result;
    }
    if (logged)
      vds_log(VDS_LOG_ACL, "=> access_allowed: result not in cache (%s)\n", ad_text(desc));
    else if (op != nullptr && walk_deciding_at_once(state, op, e, desc, val, access)) {
      const int decided = acl_take_walk_decision(state, desc, val, access);
      if (maskp != nullptr) *maskp = state->cc_walk.wm_mask;
      return decided;
    }
  }
  if (logged)
    vds_log(VDS_LOG_ACL, "=> access_allowed: %s access to \"%s\" \"%s\" requested\n",
            access2str(access), dn_text(e->e_name), ad_text(desc));

  BackendDB *saved_bd = nullptr;
  bool borrowed_bd = false;
  if (op != nullptr) {
    if (op->o_bd == nullptr) {
      BackendDB *be = frontend_has_rules() ? frontendDB : backendDB.bdl_first;
      if (be == nullptr) be = frontendDB;
      op->o_bd = be;
      borrowed_bd = true;
    }
    if (op->o_bd == nullptr) {
      // No database at all, not even the frontend (parts used without the server's start-up):
      // there is no access control to apply, so the check is made as without an operation.
      mask = VDS_ACL_PRIV_NONE;
      ret = 1;
    } else {
      // The frontend's hook is the default decision once the operation has a database.
      AccessAllowedFunc *hook = hook_of(op->o_bd);
      if (hook == fe_access_allowed) hook = vds_access_allowed;
      AccessCheckCache *walk_state = state;
      if (open_walks != nullptr && hook == vds_access_allowed) {
        walk_state = open_walks->walks();
        acl_state_restart(walk_state);
      }
      ret = hook(op, e, desc, val, access, walk_state, &mask);
    }

    char buf[ACL_MASK_TEXT_SIZE];
    if (ret == 0 && mask != 0) {
      vds_log(VDS_LOG_ACL, "=> access_allowed: no more rules\n");
    } else {
      if (ret == 0) {
        vds_log(VDS_LOG_ACL, "=> access_allowed: \"%s\" (%s) invalid!\n", dn_text(e->e_name),
                ad_text(desc));
        mask = VDS_ACL_PRIV_NONE;
      }
      if (logged)
        vds_log(VDS_LOG_ACL, "=> access_allowed: %s access %s by %s\n", access2str(access),
                ret ? "granted" : "denied", accessmask2str(mask, buf, 1));
    }
  }

  if (state != nullptr) {
    state->cc_desc = desc;
    state->cc_access = access;
    state->cc_result = ret;
    state->cc_result_of_value = val != nullptr ? 1 : 0;
  }
  if (borrowed_bd) op->o_bd = saved_bd;
  if (maskp != nullptr) *maskp = mask;
  return ret;
}

int vds_access_allowed(Operation *op, Entry *e, AttributeDescription *desc, berval *val,
                       AccessLevel access, AccessCheckCache *state, PrivilegeMask *maskp) {
  BER_ASSERT(op != NULL);
  BER_ASSERT(e != NULL);
  BER_ASSERT(desc != NULL);
  BER_ASSERT(maskp != NULL);
  BackendDB *be = op->o_bd != nullptr ? op->o_bd : frontendDB;
  BER_ASSERT(be != NULL);
  PrivilegeMask mask = VDS_ACL_PRIV_NONE;
  int ret = 1;

  if (op->o_bd != nullptr && be_isroot(op)) {
    vds_log(VDS_LOG_ACL, "<= root access granted\n");
    *maskp = VDS_ACL_PRIV_ALL;
    return 1;
  }

  if (write_granted_by_type(access, desc)) {
    vds_log(VDS_LOG_ACL, "NoUserMod Operational attribute: %s access granted\n", ad_text(desc));
    *maskp = mask;
    return 1;
  }

  if (be->be_acl == nullptr && !frontend_has_rules()) {
    const AccessLevel def = be->be_default_access;
    ret = (access & VDS_ACL_LEVEL_MASK) <= (def & VDS_ACL_LEVEL_MASK) ? 1 : 0;
    vds_log(VDS_LOG_ACL, "=> vds_access_allowed: backend default %s access %s to \"%s\"\n",
            access2str(access), ret ? "granted" : "denied",
            op->o_authz.sai_dn.bv_len != 0 ? op->o_authz.sai_dn.bv_val : "(anonymous)");
    *maskp = acl_level_mask(def);
    return ret;
  }

  // The rule walk, or the last one of the sequence when it decides this check too.
  std::uint64_t named = 0;
  bool named_known = false;
  const bool memo_on = state != nullptr && !vds_log_on(VDS_LOG_ACL);
  if (memo_on && remembered(state, op, e, desc, val, access, maskp, &ret, &named, &named_known))
    return ret;
  return walk_rules(op, e, desc, val, access, state, maskp, memo_on, named, named_known);
}

int fe_access_allowed(Operation *op, Entry *e, AttributeDescription *desc, berval *val,
                      AccessLevel access, AccessCheckCache *state, PrivilegeMask *maskp) {
  BackendDB *saved = op->o_bd;
  if (op->o_bd == nullptr) {
    op->o_bd = select_backend(&op->o_req_ndn, 0);
    if (op->o_bd == nullptr) op->o_bd = frontendDB;
  }
  const int rc = vds_access_allowed(op, e, desc, val, access, state, maskp);
  op->o_bd = saved;
  return rc;
}

int vds_access_always_allowed(Operation *, Entry *, AttributeDescription *, berval *, AccessLevel,
                              AccessCheckCache *, PrivilegeMask *maskp) {
  BER_ASSERT(maskp != NULL);
  *maskp = VDS_ACL_PRIV_ALL;
  return 1;
}

namespace {

// Each value of the array at the level; the first denial ends the check.
bool values_allowed(Operation *op, Entry *e, AttributeDescription *desc, BervalArray vals,
                    AccessLevel level, AccessCheckCache *state) {
  for (berval *v = vals; v != nullptr && v->bv_val != nullptr; ++v)
    if (!access_allowed_mask(op, e, desc, v, level, state, nullptr)) return false;
  return true;
}

bool modification_allowed(Operation *op, Entry *e, Modification *mod, AccessCheckCache *state) {
  const bool managing = (mod->sml_opts & VDS_MOD_MANAGING) != 0;
  const AccessLevel add = managing ? VDS_ACL_MANAGE : VDS_ACL_WADD;
  const AccessLevel del = managing ? VDS_ACL_MANAGE : VDS_ACL_WDEL;
  BervalArray vals = mod->sml_nvalues != nullptr ? mod->sml_nvalues : mod->sml_values;
  switch (mod->sml_op) {
    case LDAP_MOD_ADD:
    case VDS_MOD_SOFTADD:
    case VDS_MOD_ADD_IF_NOT_PRESENT:
      // An add without values is malformed; it never passes. A soft add (the values a new RDN
      // brings) writes its values in as an add does, so each is asked the same.
      if (mod->sml_values == nullptr || mod->sml_values[0].bv_val == nullptr) return false;
      if (mod->sml_op == VDS_MOD_ADD_IF_NOT_PRESENT && attr_find(e->e_attrs, mod->sml_desc))
        return true;
      return values_allowed(op, e, mod->sml_desc, vals, add, state);
    case LDAP_MOD_DELETE:
    case VDS_MOD_SOFTDEL:
      if (mod->sml_values == nullptr)
        return access_allowed_mask(op, e, mod->sml_desc, nullptr, del, state, nullptr) != 0;
      return values_allowed(op, e, mod->sml_desc, vals, del, state);
    case LDAP_MOD_REPLACE:
    case LDAP_MOD_INCREMENT:
      if (!access_allowed_mask(op, e, mod->sml_desc, nullptr, del, state, nullptr)) return false;
      if (mod->sml_values == nullptr) return true;
      return values_allowed(op, e, mod->sml_desc, vals, add, state);
    default:
      return false;
  }
}

}  // namespace

int acl_check_modlist(Operation *op, Entry *e, Modification *mlist) {
  BackendDB *saved = op->o_bd;
  if (op->o_bd == nullptr) op->o_bd = backendDB.bdl_first;
  BER_ASSERT(op->o_bd != NULL);
  BackendDB *be = op->o_bd;
  int ret = 1;
  if (op->o_tag == LDAP_REQ_ADD && (be->be_flags & VDS_DBFLAG_ACL_ADD) == 0) {
    ret = 1;
  } else if (be_isroot(op)) {
    vds_log(VDS_LOG_ACL, "<= acl_access_allowed: granted to database root\n");
    ret = 1;
  } else if (be->be_acl == nullptr && !frontend_has_rules()) {
    ret = acl_grants(acl_level_mask(be->be_default_access), VDS_ACL_WRITE) ? 1 : 0;
    vds_log(VDS_LOG_ACL, "=> access_allowed: backend default %s access %s to \"%s\"\n",
            access2str(VDS_ACL_WRITE), ret ? "granted" : "denied",
            dn_text(op->o_authz.sai_dn));
  } else {
    AccessCheckCache state;
    acl_state_init(&state);
    for (Modification *mod = mlist; mod != nullptr; mod = mod->sml_link) {
      if ((mod->sml_opts & VDS_MOD_INTERNAL) != 0) {
        vds_log(VDS_LOG_ACL, "acl: internal mod %s: modify access granted\n",
                ad_text(mod->sml_desc));
        continue;
      }
      if (no_user_mod(mod->sml_desc) && (mod->sml_opts & VDS_MOD_MANAGING) == 0) {
        vds_log(VDS_LOG_ACL, "acl: no-user-mod %s: modify access granted\n",
                ad_text(mod->sml_desc));
        continue;
      }
      if (!modification_allowed(op, e, mod, &state)) {
        ret = 0;
        break;
      }
    }
  }
  op->o_bd = saved;
  return ret;
}
