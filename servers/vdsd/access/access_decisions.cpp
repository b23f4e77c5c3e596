// Decisions a thread keeps across the entries and operations it checks, and the serial of the
// rules' changes that ends them.
#include <atomic>
#include <cstring>

#include "access/access.h"
#include "access/acl.h"
#include "access/acl_internal.h"
#include "core/backend_checks.h"
#include "core/connection.h"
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

// Whether a clause of the chain reads the connection's names: its listener's URL or name, the
// peer's domain or address.
bool reads_connection(const RuleChain &chain) {
  return !each_rule(chain, [](AccessRule *a, int) {
    for (const AccessClause *b = a->ar_clauses; b != nullptr; b = b->a_next)
      if (b->a_sockurl_pat.bv_len != 0 || b->a_domain_pat.bv_len != 0 ||
          b->a_peername_pat.bv_len != 0 || b->a_sockname_pat.bv_len != 0)
        return false;
    return true;
  });
}

Connection *connection_of(Operation *op) {
  return op->o_hdr != nullptr ? op->o_hdr->oh_conn : nullptr;
}

// A connection number that names no connection of its own (a released or fake one).
constexpr unsigned long kNoConnectionId = ~0ul;

}  // namespace

std::atomic<std::uint64_t> acl_rules_detail::serial{0};

namespace {
// Each thread's decisions are its own: no lock.
thread_local AccessDecisions thread_decisions;
}  // namespace

AccessDecisions &AccessDecisions::of_thread() { return thread_decisions; }

bool AccessDecisions::holds_key(Operation *op, bool chain_known) const {
  const AuthzInfo &who = op->o_authz;
  if (!chain_known || who.sai_ndn.bv_len != requester_len_ || who.sai_ssf != ssf_[0] ||
      who.sai_transport_ssf != ssf_[1] || who.sai_tls_ssf != ssf_[2] ||
      who.sai_sasl_ssf != ssf_[3])
    return false;
  if (requester_len_ != 0 && std::memcmp(who.sai_ndn.bv_val, requester_, requester_len_) != 0)
    return false;
  if (!chain_reads_connection_) return true;
  const Connection *c = connection_of(op);
  return c == conn_ && c != nullptr && c->c_conn_id == conn_id_;
}

void AccessDecisions::take_key(Operation *op) {
  const AuthzInfo &who = op->o_authz;
  ++generation_;
  requester_len_ = who.sai_ndn.bv_len;
  if (requester_len_ != 0) std::memcpy(requester_, who.sai_ndn.bv_val, requester_len_);
  ssf_[0] = who.sai_ssf;
  ssf_[1] = who.sai_transport_ssf;
  ssf_[2] = who.sai_tls_ssf;
  ssf_[3] = who.sai_sasl_ssf;
  const Connection *c = connection_of(op);
  conn_ = c;
  conn_id_ = c != nullptr ? c->c_conn_id : kNoConnectionId;
  for (Slot &s : slots_) s.desc = nullptr;
}

bool AccessDecisions::serves(Operation *op) {
  BackendDB *be = op->o_bd;
  if (be == nullptr || op->o_authz.sai_ndn.bv_len > kRequesterBytes) return false;
  const std::uint64_t serial = acl_rules_serial();
  const unsigned names = at_names_generation();
  const bool chain_known = be == db_ && serial == serial_ && names == names_;
  if (!chain_known) {
    const RuleChain chain = rule_chain(op);
    chain_reads_attribute_only_ = reads_attribute_only(chain);
    chain_reads_connection_ = reads_connection(chain);
  }
  if (!holds_key(op, chain_known)) {
    db_ = be;
    serial_ = serial;
    names_ = names;
    take_key(op);
  }
  if (!chain_reads_attribute_only_ || (be->be_acl == nullptr && !frontend_has_rules()) ||
      !default_hook(hook_of(be)) || be_isroot(op))
    return false;
  // Connections of no number of their own may share a record and a number.
  if (chain_reads_connection_ && conn_id_ == kNoConnectionId) return false;
  return true;
}

void AccessDecisions::keep(BackendDB *db, AttributeDescription *desc, PrivilegeMask mask,
                           bool broke) {
  if (db != db_ || serial_ != acl_rules_serial()) return;
  unsigned at = home(desc);
  for (unsigned i = at, n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n)
    if (slots_[i].desc == desc || slots_[i].desc == nullptr) {
      at = i;
      break;
    }
  slots_[at] = Slot{desc, mask, broke};
}
