// Decisions kept across the entries of one operation, and the serial of the rules' changes
// that ends them.
#include <atomic>

#include "access/access.h"
#include "access/acl.h"
#include "access/acl_internal.h"
#include "core/backend_checks.h"
#include "core/operation.h"
#include "schema/attribute_type.h"

namespace {

// Whether a walk of the chain reads nothing but the attribute asked about (ad_inlist), the
// requester's identity and strengths and the connection's fixed names: no target names DNs, a
// filter or values, and no clause reads the entry or the value (self, dnattr, group, set, the
// $-expansions of the target's submatches) or the connection's bound identity (realdn), which
// a bind may change while the operation runs.
bool reads_attribute_only(const RuleChain &chain) {
  return each_rule(chain, [](AccessRule *a, int) {
    if (a->ar_dn_pat.bv_len != 0 || a->ar_dn_style != ACL_STYLE_REGEX ||
        a->ar_filter != nullptr || a->ar_val_style != ACL_STYLE_NONE)
      return false;
    for (const AccessClause *b = a->ar_clauses; b != nullptr; b = b->a_next)
      if (clause_reads_attribute(b) || clause_expands(b) || b->a_dn.a_style == ACL_STYLE_SELF ||
          b->a_realdn_pat.bv_len != 0 || b->a_realdn.a_style == ACL_STYLE_SELF)
        return false;
    return true;
  });
}

}  // namespace

std::atomic<std::uint64_t> acl_rules_detail::serial{0};

bool AccessDecisions::serves(Operation *op) {
  BackendDB *be = op->o_bd;
  if (be == nullptr) return false;
  const std::uint64_t serial = acl_rules_serial();
  const unsigned names = at_names_generation();
  const berval &who = op->o_authz.sai_ndn;
  if (be != db_ || serial != serial_ || names != names_ || who.bv_val != requester_ ||
      who.bv_len != requester_len_) {
    db_ = be;
    serial_ = serial;
    names_ = names;
    requester_ = who.bv_val;
    requester_len_ = who.bv_len;
    chain_reads_attribute_only_ = reads_attribute_only(rule_chain(op));
    for (Slot &s : slots_) s.desc = nullptr;
  }
  return chain_reads_attribute_only_ && (be->be_acl != nullptr || frontend_has_rules()) &&
         default_hook(hook_of(be)) && !be_isroot(op);
}

void AccessDecisions::keep(Operation *op, AttributeDescription *desc, PrivilegeMask mask,
                           bool broke) {
  if (entry_ < 0) entry_ = serves(op) ? 1 : 0;
  if (entry_ == 0 || op->o_bd != db_ || serial_ != acl_rules_serial()) return;
  unsigned at = home(desc);
  for (unsigned i = at, n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n)
    if (slots_[i].desc == desc || slots_[i].desc == nullptr) {
      at = i;
      break;
    }
  slots_[at] = Slot{desc, mask, broke};
}
