// The session-tracking control: the client's own view of the session (source address and
// name, an identifier in a named format) is appended to the operation's log prefix; and the
// same control built for the requests the server itself sends on behalf of a client.
#include <cstring>
#include <string>

#include "core/connection.h"
#include "frontend/control_parse.h"
#include "schema/value_functions.h"

using vds_controls::refuse;

const SessionTrackingFormat session_tracking_formats[] = {
    {"1.3.6.1.4.1.21008.108.63.1.1", "RADIUS-Acct-Session-Id"},
    {"1.3.6.1.4.1.21008.108.63.1.2", "RADIUS-Acct-Multi-Session-Id"},
    {"1.3.6.1.4.1.21008.108.63.1.3", "USERNAME"},
    {nullptr, nullptr},
};

namespace {

constexpr char kCritical[] = "sessionTracking criticality is TRUE";
constexpr char kAbsent[] = "sessionTracking control value is absent";
constexpr char kEmpty[] = "sessionTracking control value is empty";
constexpr char kInternal[] = "internal error";
constexpr char kIpTooLong[] = "sessionTracking.sessionSourceIp too long";
constexpr char kNameTooLong[] = "sessionTracking.sessionSourceName too long";
constexpr char kFormatEmpty[] = "sessionTracking.formatOID empty";
constexpr char kFormatTooLong[] = "sessionTracking.formatOID too long";
constexpr char kFormatInvalid[] = "sessionTracking.formatOID invalid";
constexpr char kDecoding[] = "sessionTracking control decoding error";

constexpr ber_len_t kMaxSourceIp = 128;
constexpr ber_len_t kMaxSourceName = 65536;
constexpr ber_len_t kMaxFormatOid = 1024;

constexpr char kSessionTrackingOid[] = "1.3.6.1.4.1.21008.108.63.1";
constexpr char kUsernameFormatOid[] = "1.3.6.1.4.1.21008.108.63.1.3";

// Reads the next member of the sequence: a zero-length one is skipped and left empty. False
// when there is none or it cannot be read.
bool read_member(BerElement *ber, const char *end, berval *out) {
  *out = berval{0, nullptr};
  if (ber->ber_ptr >= end) return false;
  ber_len_t len = 0;
  if (ber_peek_tag(ber, &len) == LBER_ERROR) return false;
  if (len == 0) {
    berval skipped;
    return ber_skip_element(ber, &skipped) != LBER_ERROR;
  }
  return ber_scanf(ber, "m", out) != LBER_ERROR;
}

bool printable(const berval &v) {
  return v.bv_len == 0 || ldif_is_not_printable(v.bv_val, v.bv_len) == 0;
}

std::string text_of(const berval &v) { return std::string(v.bv_val, v.bv_len); }

}  // namespace

int parseSessionTracking(Operation *op, Reply *rs, LDAPControl *ctrl) {
  if (ctrl->ldctl_critical) return refuse(rs, LDAP_PROTOCOL_ERROR, kCritical);
  if (vds_controls::value_absent(ctrl)) return refuse(rs, LDAP_PROTOCOL_ERROR, kAbsent);
  if (vds_controls::value_empty(ctrl)) return refuse(rs, LDAP_PROTOCOL_ERROR, kEmpty);
  vds_controls::ValueDecoder decoder(ctrl);
  BerElement *ber = decoder.get();
  if (ber == nullptr) return refuse(rs, LDAP_OTHER, kInternal);

  ber_len_t len = 0;
  if (ber_skip_tag(ber, &len) == LBER_ERROR) return refuse(rs, LDAP_PROTOCOL_ERROR, kDecoding);
  const char *end = ber->ber_ptr + len;
  if (end > ber->ber_end) return refuse(rs, LDAP_PROTOCOL_ERROR, kDecoding);

  berval ip, name, format, id;
  if (!read_member(ber, end, &ip)) return refuse(rs, LDAP_PROTOCOL_ERROR, kDecoding);
  if (ip.bv_len > kMaxSourceIp) return refuse(rs, LDAP_PROTOCOL_ERROR, kIpTooLong);
  if (!read_member(ber, end, &name)) return refuse(rs, LDAP_PROTOCOL_ERROR, kDecoding);
  if (name.bv_len > kMaxSourceName) return refuse(rs, LDAP_PROTOCOL_ERROR, kNameTooLong);
  if (!read_member(ber, end, &format)) return refuse(rs, LDAP_PROTOCOL_ERROR, kDecoding);
  if (format.bv_len == 0) return refuse(rs, LDAP_PROTOCOL_ERROR, kFormatEmpty);
  if (format.bv_len > kMaxFormatOid) return refuse(rs, LDAP_PROTOCOL_ERROR, kFormatTooLong);
  if (numericoidValidate(nullptr, &format) != LDAP_SUCCESS)
    return refuse(rs, LDAP_PROTOCOL_ERROR, kFormatInvalid);
  if (!read_member(ber, end, &id)) return refuse(rs, LDAP_PROTOCOL_ERROR, kDecoding);
  if (ber->ber_ptr != end) return refuse(rs, LDAP_PROTOCOL_ERROR, kDecoding);

  std::string format_text = text_of(format);
  for (const SessionTrackingFormat *f = session_tracking_formats; f->stf_oid != nullptr; ++f)
    if (format_text == f->stf_oid) format_text = f->stf_name;
  // Values a log line could not show as they are are left out.
  const bool has_ip = ip.bv_len != 0 && printable(ip);
  const bool has_name = name.bv_len != 0 && printable(name);
  const bool has_id = id.bv_len != 0;
  const std::string id_text = has_id && printable(id) ? text_of(id) : std::string();

  if (has_ip || has_name || has_id) {
    std::string tail = " [";
    if (has_ip) tail += "IP=" + text_of(ip);
    if (has_name) tail += std::string(has_ip ? " " : "") + "NAME=" + text_of(name);
    if (has_id) tail += std::string(has_ip || has_name ? " " : "") + format_text + "=" + id_text;
    tail += "]";
    char *prefix = op->o_hdr->oh_log_prefix;
    const std::size_t used = std::strlen(prefix);
    if (used + tail.size() + 1 <= sizeof op->o_hdr->oh_log_prefix)
      std::memcpy(prefix + used, tail.c_str(), tail.size() + 1);
  }
  return LDAP_SUCCESS;
}

int vds_ctrl_session_tracking_add(Operation *, Reply *rs, struct berval *ip, struct berval *name,
                                  struct berval *id, LDAPControl *ctrl) {
  berval format{sizeof kUsernameFormatOid - 1, const_cast<char *>(kUsernameFormatOid)};
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  berval value{0, nullptr};
  const bool encoded = ber != nullptr && ber_printf(ber, "{OOOO}", ip, name, &format, id) != -1 &&
                       ber_flatten2(ber, &value, 1) != -1;
  if (ber != nullptr) ber_free(ber, 1);
  if (!encoded) {
    rs->sr_err = LDAP_OTHER;
    return rs->sr_err;
  }
  ctrl->ldctl_oid = const_cast<char *>(kSessionTrackingOid);
  ctrl->ldctl_value = value;
  ctrl->ldctl_critical = 0;
  rs->sr_err = LDAP_SUCCESS;
  return rs->sr_err;
}

int vds_ctrl_session_tracking_request_add(Operation *op, Reply *rs, LDAPControl *ctrl) {
  static char empty[] = "";
  berval ip{0, empty};
  berval name{0, empty};
  berval id{0, empty};

  const Connection *conn = op->o_hdr->oh_conn;
  const berval &peer = conn->c_peer_name;
  if (peer.bv_len > 3 && std::strncmp(peer.bv_val, "IP=", 3) == 0) {
    ip.bv_val = peer.bv_val + 3;
    const char *colon = static_cast<const char *>(std::memchr(ip.bv_val, ':', peer.bv_len - 3));
    ip.bv_len = colon != nullptr ? static_cast<ber_len_t>(colon - ip.bv_val) : peer.bv_len - 3;
  }
  const berval &domain = conn->c_peer_domain;
  if (domain.bv_len != 0 && std::strcmp(domain.bv_val, "unknown") != 0) name = domain;
  if (op->o_authz.sai_dn.bv_len != 0) id = op->o_authz.sai_dn;
  return vds_ctrl_session_tracking_add(op, rs, &ip, &name, &id, ctrl);
}
