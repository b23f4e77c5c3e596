// Reading the controls of a request: decoding the controls sequence, deciding whether each
// control applies to the operation and running its parse function; and the helpers that add
// response controls and strip controls a database cannot honour.
#include <cstring>

#include "base/log.h"
#include "core/connection.h"
#include "frontend/control_parse.h"
#include "memory/memory.h"
#include "send/send.h"

namespace {

constexpr const char kUnexpectedData[] = "unexpected data in PDU";
constexpr const char kNeedsV3[] = "controls require LDAPv3";
constexpr const char kDecodingError[] = "decoding controls error";
constexpr const char kEmptyOid[] = "OID field is empty";
constexpr const char kNotRecognized[] = "critical extension is not recognized";
constexpr const char kUnavailable[] = "critical extension is unavailable";
constexpr const char kNotImplemented[] = "not yet implemented";
constexpr const char kInternalError[] = "controls internal error";

// Every usage bit: no mask holds them all, so a control meets it only through its list of
// extended operations.
constexpr std::uint64_t kUnsatisfiable = ~static_cast<std::uint64_t>(0);

// The usage bits a control needs for the operation; false for a request that takes no controls.
bool required_bits(Operation *op, const ControlRegistration *sc, std::uint64_t *bits) {
  switch (op->o_tag) {
    case LDAP_REQ_ABANDON: *bits = VDS_USE_ABANDON; return true;
    case LDAP_REQ_ADD: *bits = VDS_USE_UPDATE | VDS_USE_ADD; return true;
    case LDAP_REQ_BIND: *bits = VDS_USE_BIND; return true;
    case LDAP_REQ_COMPARE: *bits = VDS_USE_READ | VDS_USE_COMPARE; return true;
    case LDAP_REQ_DELETE: *bits = VDS_USE_UPDATE | VDS_USE_DELETE; return true;
    case LDAP_REQ_MODIFY: *bits = VDS_USE_UPDATE | VDS_USE_MODIFY; return true;
    case LDAP_REQ_MODDN: *bits = VDS_USE_UPDATE | VDS_USE_RENAME; return true;
    case LDAP_REQ_SEARCH: *bits = VDS_USE_READ | VDS_USE_SEARCH; return true;
    case LDAP_REQ_UNBIND: *bits = VDS_USE_UNBIND; return true;
    case LDAP_REQ_EXTENDED:
      *bits = kUnsatisfiable;
      for (BervalArray ext = sc->sc_extendedops; ext != nullptr && ext->bv_val != nullptr; ++ext) {
        if (ext->bv_len == op->ore_reqoid.bv_len &&
            std::memcmp(ext->bv_val, op->ore_reqoid.bv_val, ext->bv_len) == 0) {
          *bits = 0;
          break;
        }
      }
      return true;
    default:
      return false;
  }
}

std::size_t count_controls(LDAPControl **ctrls) {
  std::size_t n = 0;
  while (ctrls != nullptr && ctrls[n] != nullptr) ++n;
  return n;
}

// Frees the controls read so far and forgets them.
void drop_controls(Operation *op) {
  vds_free_ctrls(op, op->o_ctrls);
  op->o_ctrls = nullptr;
}

// A broken control encoding: the controls read so far are dropped.
void undecodable(Operation *op, Reply *rs) {
  drop_controls(op);
  rs->sr_err = RESULT_DISCONNECT;
  rs->sr_text = kDecodingError;
}

// Reads one control into c: false (logged, with sr_err and sr_text set) when it is broken. A
// control holds its OID, then optionally a criticality and a value, and nothing else.
bool read_control(Operation *op, Reply *rs, LDAPControl *c) {
  BerElement *ber = op->o_ber;
  ber_len_t len = 0;
  berval oid{0, nullptr};
  if (ber_skip_tag(ber, &len) == LBER_ERROR) {
    vds_log(VDS_LOG_TRACE, "=> get_ctrls: get oid failed.\n");
    undecodable(op, rs);
    return false;
  }
  const char *end = ber->ber_ptr + len;
  if (ber_scanf(ber, "m", &oid) == LBER_ERROR || ber->ber_ptr > end) {
    vds_log(VDS_LOG_TRACE, "=> get_ctrls: get oid failed.\n");
    undecodable(op, rs);
    return false;
  }
  if (oid.bv_val == nullptr) {
    vds_log(VDS_LOG_TRACE, "get_ctrls: conn %lu got emtpy OID.\n", vds_controls::conn_id(op));
    drop_controls(op);
    rs->sr_err = LDAP_PROTOCOL_ERROR;
    rs->sr_text = kEmptyOid;
    return false;
  }
  c->ldctl_oid = oid.bv_val;

  ber_tag_t tag = ber->ber_ptr < end ? ber_peek_tag(ber, &len) : LBER_DEFAULT;
  if (tag == LBER_BOOLEAN) {
    ber_int_t crit = 0;
    if (ber_scanf(ber, "b", &crit) == LBER_ERROR || ber->ber_ptr > end) {
      vds_log(VDS_LOG_TRACE, "=> get_ctrls: get crit failed.\n");
      undecodable(op, rs);
      return false;
    }
    c->ldctl_critical = crit != 0 ? 1 : 0;
    tag = ber->ber_ptr < end ? ber_peek_tag(ber, &len) : LBER_DEFAULT;
  }
  if (tag == LBER_OCTETSTRING) {
    if (ber_scanf(ber, "m", &c->ldctl_value) == LBER_ERROR || ber->ber_ptr > end) {
      vds_log(VDS_LOG_TRACE, "=> get_ctrls: conn %lu: %s (%scritical): get value failed.\n",
              vds_controls::conn_id(op), c->ldctl_oid, c->ldctl_critical ? "" : "non");
      undecodable(op, rs);
      return false;
    }
  }
  if (ber->ber_ptr != end) {
    // A truncated element, or one a control does not have.
    vds_log(VDS_LOG_TRACE, "=> get_ctrls: conn %lu: %s: undecodable control.\n",
            vds_controls::conn_id(op), c->ldctl_oid);
    undecodable(op, rs);
    return false;
  }
  return true;
}

// Reads the elements of the controls sequence into o_ctrls, parsing each; the outcome is in
// sr_err and sr_text. The element is positioned at the controls tag, whose length is known to
// fit the request.
void read_controls(Operation *op, Reply *rs, int *nctrls) {
  BerElement *ber = op->o_ber;
  void *ctx = vds_controls::memctx(op);
  rs->sr_err = LDAP_SUCCESS;
  op->o_ctrls = static_cast<LDAPControl **>(vds_sl_calloc(1, sizeof(LDAPControl *), ctx));

  ber_len_t len = 0;
  char *last = nullptr;
  for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
       tag = ber_next_element(ber, &len, last)) {
    auto *c = static_cast<LDAPControl *>(vds_sl_calloc(1, sizeof(LDAPControl), ctx));
    op->o_ctrls = static_cast<LDAPControl **>(
        vds_sl_realloc(op->o_ctrls, (*nctrls + 2) * sizeof(LDAPControl *), ctx));
    op->o_ctrls[(*nctrls)++] = c;
    op->o_ctrls[*nctrls] = nullptr;
    if (!read_control(op, rs, c)) return;

    vds_log(VDS_LOG_TRACE, "=> get_ctrls: oid=\"%s\" (%scritical)\n", c->ldctl_oid,
            c->ldctl_critical ? "" : "non");
    const char *text = nullptr;
    rs->sr_err = vds_parse_ctrl(op, rs, c, &text);
    rs->sr_text = text;
    if (rs->sr_err != LDAP_SUCCESS) return;
  }
  // The walk also stops at a member it cannot read.
  if (last != nullptr && ber->ber_ptr != last) {
    vds_log(VDS_LOG_TRACE, "=> get_ctrls: get oid failed.\n");
    undecodable(op, rs);
  }
}

}  // namespace

int vds_parse_ctrl(Operation *op, Reply *rs, LDAPControl *control, const char **text) {
  ControlRegistration *sc = find_ctrl(control->ldctl_oid);
  if (sc == nullptr) {
    if (!control->ldctl_critical) return LDAP_SUCCESS;
    *text = kNotRecognized;
    return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
  }

  std::uint64_t bits = 0;
  if (!required_bits(op, sc, &bits)) {
    *text = kInternalError;
    return LDAP_OTHER;
  }
  if ((sc->sc_mask & bits) == bits) {
    if (sc->sc_parse != nullptr) {
      rs->sr_text = nullptr;
      const int rc = sc->sc_parse(op, rs, control);
      if (rc != LDAP_SUCCESS) *text = rs->sr_text;
      return rc;
    }
    if (!control->ldctl_critical) return LDAP_SUCCESS;
    *text = kNotImplemented;
    return LDAP_OTHER;
  }
  if (!control->ldctl_critical) return LDAP_SUCCESS;
  *text = kUnavailable;
  return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
}

int get_ctrls(Operation *op, Reply *rs, int send) {
  BerElement *ber = op->o_ber;
  if (ber_remaining(ber) <= 0) {
    rs->sr_err = LDAP_SUCCESS;
    return LDAP_SUCCESS;
  }

  int nctrls = 0;
  ber_len_t len = 0;
  const ber_tag_t tag = ber_peek_tag(ber, &len);
  if (tag == LBER_ERROR) {
    rs->sr_err = RESULT_DISCONNECT;
    rs->sr_text = kUnexpectedData;
  } else if (tag == LDAP_TAG_CONTROLS) {
    vds_log(VDS_LOG_TRACE, "=> get_ctrls\n");
    if (op->o_hdr->oh_protocol < 3) {
      rs->sr_err = RESULT_DISCONNECT;
      rs->sr_text = kNeedsV3;
    } else {
      read_controls(op, rs, &nctrls);
    }
  }

  vds_log(VDS_LOG_TRACE, "<= get_ctrls: n=%d rc=%d err=\"%s\"\n", nctrls, rs->sr_err,
          rs->sr_text != nullptr ? rs->sr_text : "");

  if (send && rs->sr_err != LDAP_SUCCESS) {
    if (rs->sr_err == RESULT_DISCONNECT) {
      rs->sr_err = LDAP_PROTOCOL_ERROR;
      send_ldap_disconnect(op, rs);
      rs->sr_err = RESULT_DISCONNECT;
    } else {
      op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
    }
  }
  return rs->sr_err;
}

int vds_add_ctrls(Operation *op, Reply *rs, LDAPControl **ctrls) {
  const std::size_t old_n = count_controls(rs->sr_ctrls);
  const std::size_t add_n = count_controls(ctrls);
  void *ctx = vds_controls::memctx(op);
  auto *all = static_cast<LDAPControl **>(
      vds_sl_malloc((old_n + add_n + 1) * sizeof(LDAPControl *), ctx));
  if (old_n != 0) std::memcpy(all, rs->sr_ctrls, old_n * sizeof(LDAPControl *));
  if (add_n != 0) std::memcpy(all + old_n, ctrls, add_n * sizeof(LDAPControl *));
  all[old_n + add_n] = nullptr;
  if ((rs->sr_flags & REPLY_CTRLS_FREE) != 0) vds_sl_free(rs->sr_ctrls, ctx);
  rs->sr_ctrls = all;
  rs->sr_flags |= REPLY_CTRLS_FREE;
  return static_cast<int>(old_n + add_n);
}

int vds_remove_control(Operation *op, Reply *rs, int cid, OpCallbackFunc *clean) {
  const char *oid = vds_known_controls[cid - 1];
  switch (op->o_ctrl_flags[cid] & VDS_CONTROL_MASK) {
    case VDS_CONTROL_ABSENT:
    case VDS_CONTROL_IGNORED:
      rs->sr_err = RESULT_CONTINUE;
      break;

    case VDS_CONTROL_NONCRITICAL: {
      const std::size_t n = count_controls(op->o_ctrls);
      std::size_t found = n;
      for (std::size_t i = 0; i < n; ++i)
        if (std::strcmp(op->o_ctrls[i]->ldctl_oid, oid) == 0) found = i;
      if (found == n) {
        rs->sr_err = LDAP_OTHER;
        break;
      }
      if (clean != nullptr) clean(op, rs);
      void *ctx = vds_controls::memctx(op);
      const char *stripped = op->o_ctrls[found]->ldctl_oid;
      vds_sl_free(op->o_ctrls[found], ctx);
      if (n == 1) {
        vds_sl_free(op->o_ctrls, ctx);
        op->o_ctrls = nullptr;
      } else {
        std::memmove(&op->o_ctrls[found], &op->o_ctrls[found + 1],
                     (n - found) * sizeof(LDAPControl *));
      }
      op->o_ctrl_flags[cid] = VDS_CONTROL_IGNORED;
      vds_log(VDS_LOG_ANY, "%s: non-critical control \"%s\" not supported; stripped.\n",
              op->o_hdr->oh_log_prefix, stripped);
      rs->sr_err = RESULT_CONTINUE;
      break;
    }

    case VDS_CONTROL_CRITICAL:
      rs->sr_err = LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
      if (clean != nullptr) clean(op, rs);
      vds_log(VDS_LOG_ANY, "%s: critical control \"%s\" not supported.\n",
              op->o_hdr->oh_log_prefix, oid);
      break;
  }
  return rs->sr_err;
}
