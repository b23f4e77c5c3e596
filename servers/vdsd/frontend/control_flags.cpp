// The controls that carry no value (relax, manageDSAit, no-op, permissive modify, domain
// scope, tree delete, dontUseCopy) and those that carry only a flag (subentries, search
// options).
#include "base/log.h"
#include "base/request_settings.h"
#include "frontend/control_parse.h"

using vds_controls::present;
using vds_controls::refuse;
using vds_controls::set_state;

namespace {

// The two refusals of a control without a value.
struct ValuelessTexts {
  const char *repeated;
  const char *value_present;
};

// Both members point at string literals, so the reply can keep the pointer after the parse
// function has returned.
constexpr ValuelessTexts kRelax = {"relax control specified multiple times",
                                   "relax control value not absent"};
constexpr ValuelessTexts kManageDSAit = {"manageDSAit control specified multiple times",
                                         "manageDSAit control value not absent"};
constexpr ValuelessTexts kNoOp = {"noop control specified multiple times",
                                  "noop control value not empty"};
constexpr ValuelessTexts kPermissiveModify = {
    "permissiveModify control specified multiple times",
    "permissiveModify control value not absent"};
constexpr ValuelessTexts kDomainScope = {"domainScope control specified multiple times",
                                         "domainScope control value not empty"};
constexpr ValuelessTexts kTreeDelete = {"treeDelete control specified multiple times",
                                        "treeDelete control value not absent"};
constexpr ValuelessTexts kDontUseCopy = {"dontUseCopy control specified multiple times",
                                         "dontUseCopy control value not absent"};
// parse_valueless gives this text whenever critical_only is set, whatever the control;
// parseDontUseCopy is the one caller that sets it.
constexpr char kDontUseCopyNonCritical[] = "dontUseCopy criticality of FALSE not allowed";

constexpr char kSubentriesRepeated[] = "subentries control specified multiple times";
constexpr char kSubentriesBogus[] = "subentries control value encoding is bogus";

constexpr char kSearchOptionsAbsent[] = "searchOptions control value is absent";
constexpr char kSearchOptionsEmpty[] = "searchOptions control value is empty";
constexpr char kSearchOptionsInternal[] = "internal error";
constexpr char kSearchOptionsDecoding[] = "searchOptions control decoding error";
constexpr char kSearchOptionsFlag[] = "searchOptions contained unrecognized flag";
constexpr char kSearchOptionsRepeated[] =
    "searchOptions control specified multiple times or with domainScope control";

// Bit 0 of the search options: domain scope.
constexpr ber_int_t kSearchOptionDomainScope = 0x1;

// Refuses a repetition and any value element, an empty one too; with critical_only set also a
// non-critical control.
int parse_valueless(Operation *op, Reply *rs, LDAPControl *ctrl, int cid,
                    const ValuelessTexts &texts, bool critical_only = false) {
  // Relies on set_state() below having marked the earlier occurrence. A refusal at any of the
  // three steps leaves the state byte as it was.
  if (present(op, cid)) return refuse(rs, LDAP_PROTOCOL_ERROR, texts.repeated);
  if (!vds_controls::value_absent(ctrl))
    return refuse(rs, LDAP_PROTOCOL_ERROR, texts.value_present);
  // Checked last, so a non-critical control that also carries a value is refused for the value.
  if (critical_only && !ctrl->ldctl_critical)
    return refuse(rs, LDAP_PROTOCOL_ERROR, kDontUseCopyNonCritical);
  set_state(op, cid, ctrl);
  return LDAP_SUCCESS;
}

}  // namespace

// Like the wrappers after it, this reads its id at each call, because the id is known only once
// vds_controls_init has run.
int parseRelax(Operation *op, Reply *rs, LDAPControl *ctrl) {
  return parse_valueless(op, rs, ctrl, vds_cids.sc_relax, kRelax);
}

int parseManageDSAit(Operation *op, Reply *rs, LDAPControl *ctrl) {
  return parse_valueless(op, rs, ctrl, vds_cids.sc_manageDSAit, kManageDSAit);
}

int parseNoOp(Operation *op, Reply *rs, LDAPControl *ctrl) {
  return parse_valueless(op, rs, ctrl, vds_cids.sc_noOp, kNoOp);
}

int parsePermissiveModify(Operation *op, Reply *rs, LDAPControl *ctrl) {
  return parse_valueless(op, rs, ctrl, vds_cids.sc_permissiveModify, kPermissiveModify);
}

// parseSearchOptions can set this same state byte. A domain scope control that follows search
// options with bit 0 set is therefore refused here as repeated.
int parseDomainScope(Operation *op, Reply *rs, LDAPControl *ctrl) {
  return parse_valueless(op, rs, ctrl, vds_cids.sc_domainScope, kDomainScope);
}

int parseTreeDelete(Operation *op, Reply *rs, LDAPControl *ctrl) {
  return parse_valueless(op, rs, ctrl, vds_cids.sc_treeDelete, kTreeDelete);
}

// Whether a non-critical control is accepted depends on the server-wide setting, read anew for
// each control.
int parseDontUseCopy(Operation *op, Reply *rs, LDAPControl *ctrl) {
  return parse_valueless(op, rs, ctrl, vds_cids.sc_dontUseCopy, kDontUseCopy,
                         (global_disallows & VDS_DISALLOW_DONTUSECOPY_N_CRIT) != 0);
}

// The criticality and the flag share one state byte: set_state() writes the first, and
// VDS_CONTROL_VALUE_BIT is added for a true value.
int parseSubentries(Operation *op, Reply *rs, LDAPControl *ctrl) {
  const int cid = vds_cids.sc_subentries;
  if (present(op, cid)) return refuse(rs, LDAP_PROTOCOL_ERROR, kSubentriesRepeated);
  // Only the DER form of a BOOLEAN: tag, length 1, the value byte.
  const berval &v = ctrl->ldctl_value;
  // The pointer and the length are tested before the bytes are read, so an absent or short value
  // ends here with the same text as a malformed one.
  if (v.bv_val == nullptr || v.bv_len != 3 || v.bv_val[0] != 0x01 || v.bv_val[1] != 0x01)
    return refuse(rs, LDAP_PROTOCOL_ERROR, kSubentriesBogus);
  set_state(op, cid, ctrl);
  // Has to follow set_state(), which assigns the whole byte and would wipe the bit. The value 01
  // 01 FF sets it; 01 01 00 is accepted and leaves it clear.
  if (v.bv_val[2] != 0) op->o_ctrl_flags[cid] |= VDS_CONTROL_VALUE_BIT;
  return LDAP_SUCCESS;
}

// Leaves its result in the domain scope control's state and writes nothing under its own id. With
// flags of 0 it succeeds without marking anything.
int parseSearchOptions(Operation *op, Reply *rs, LDAPControl *ctrl) {
  if (vds_controls::value_absent(ctrl))
    return refuse(rs, LDAP_PROTOCOL_ERROR, kSearchOptionsAbsent);
  if (vds_controls::value_empty(ctrl))
    return refuse(rs, LDAP_PROTOCOL_ERROR, kSearchOptionsEmpty);
  vds_controls::ValueDecoder ber(ctrl);
  if (ber.get() == nullptr) return refuse(rs, LDAP_OTHER, kSearchOptionsInternal);
  ber_int_t flags = 0;
  // The value is a sequence holding one integer, the flag word.
  if (ber_scanf(ber.get(), "{i}", &flags) == LBER_ERROR)
    return refuse(rs, LDAP_PROTOCOL_ERROR, kSearchOptionsDecoding);

  // Any bit besides bit 0 lands here: flags of 0x3 leave 0x2 after the mask. A critical control is
  // then refused, while a non-critical one is logged and ignored as a whole, so its domain scope
  // bit has no effect either.
  if ((flags & ~kSearchOptionDomainScope) != 0) {
    if (ctrl->ldctl_critical) return refuse(rs, LDAP_UNWILLING_TO_PERFORM, kSearchOptionsFlag);
    vds_log(VDS_LOG_TRACE, "searchOptions: conn=%lu unrecognized flag(s) 0x%x (non-critical)\n",
            vds_controls::conn_id(op), static_cast<unsigned>(flags));
    return LDAP_SUCCESS;
  }
  if ((flags & kSearchOptionDomainScope) != 0) {
    const int cid = vds_cids.sc_domainScope;
    // The state may come from a domain scope control or from an earlier search options control;
    // the two cannot be told apart here, so the text names both.
    if (vds_controls::state(op, cid) != VDS_CONTROL_ABSENT)
      return refuse(rs, LDAP_PROTOCOL_ERROR, kSearchOptionsRepeated);
    // The criticality recorded is that of the search options control, as if a domain scope control
    // had been sent with it.
    set_state(op, cid, ctrl);
  }
  return LDAP_SUCCESS;
}
