// What the parse functions of the built-in controls share: the state and slot of a control by
// its id, the refusal that leaves a text in the reply, and a decoder over a copy of a value.
// Nothing outside frontend/ includes it.
#pragma once

#include "core/connection.h"
#include "core/controls.h"
#include "core/operation.h"
#include "core/reply.h"
#include "vds/ber.h"
#include "vds/ldap.h"

// The parse functions of the built-in table.
ControlParseFunc parseAssert;
ControlParseFunc parsePreRead;
ControlParseFunc parsePostRead;
ControlParseFunc parseValuesReturnFilter;
ControlParseFunc parsePagedResults;
ControlParseFunc parseDomainScope;
ControlParseFunc parseDontUseCopy;
ControlParseFunc parsePermissiveModify;
ControlParseFunc parseTreeDelete;
ControlParseFunc parseSearchOptions;
ControlParseFunc parseSubentries;
ControlParseFunc parseNoOp;
ControlParseFunc parseRelax;
ControlParseFunc parseManageDSAit;
ControlParseFunc parseProxyAuthz;
ControlParseFunc parseSessionTracking;

namespace vds_controls {

// The control's state byte and its presence (the state masked with 3).
inline char &state(Operation *op, int cid) { return op->o_ctrl_flags[cid]; }
inline bool present(Operation *op, int cid) { return (state(op, cid) & VDS_CONTROL_MASK) != 0; }

// Records the control as critical or non-critical.
inline void set_state(Operation *op, int cid, const LDAPControl *ctrl) {
  state(op, cid) = ctrl->ldctl_critical ? VDS_CONTROL_CRITICAL : VDS_CONTROL_NONCRITICAL;
}

// A control without a value element has no bytes at all; an empty one has a zero length.
inline bool value_absent(const LDAPControl *ctrl) { return ctrl->ldctl_value.bv_val == nullptr; }
inline bool value_empty(const LDAPControl *ctrl) {
  return ctrl->ldctl_value.bv_val != nullptr && ctrl->ldctl_value.bv_len == 0;
}

// Leaves the text in the reply and gives the code.
inline int refuse(Reply *rs, int code, const char *text) {
  rs->sr_text = text;
  return code;
}

inline void *memctx(Operation *op) { return op->o_hdr->oh_tmp_memctx; }
inline unsigned long conn_id(Operation *op) { return op->o_hdr->oh_conn_id; }

// A BER decoder over a private copy of the control's value, freed with its buffer when it goes
// out of scope. Anything decoded as a view into it dies with it.
class ValueDecoder {
 public:
  explicit ValueDecoder(const LDAPControl *ctrl)
      : ber_(ber_init(const_cast<berval *>(&ctrl->ldctl_value))) {}
  ~ValueDecoder() {
    if (ber_ != nullptr) ber_free(ber_, 1);
  }
  ValueDecoder(const ValueDecoder &) = delete;
  ValueDecoder &operator=(const ValueDecoder &) = delete;
  BerElement *get() const { return ber_; }

 private:
  BerElement *ber_;
};

}  // namespace vds_controls
