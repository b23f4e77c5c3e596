// The provider's side of the sync controls and messages: the request control's parser, the
// state and done response controls and the sync info messages, all in DER.
#include <cstring>

#include "core/connection.h"
#include "base/log.h"
#include "send/send.h"
#include "core/controls.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/entry.h"
#include "overlays/syncprov/syncprov.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

constexpr char kMultiple[] = "Sync control specified multiple times";
constexpr char kWithPaged[] = "Sync control specified with pagedResults control";
constexpr char kAbsent[] = "Sync control value is absent";
constexpr char kEmpty[] = "Sync control value is empty";
constexpr char kModeError[] = "Sync control : mode decoding error";
constexpr char kUnknownMode[] = "Sync control : unknown update mode";
constexpr char kCookieError[] = "Sync control : cookie decoding error";
constexpr char kHintError[] = "Sync control : rhint decoding error";
constexpr char kInternalError[] = "internal error";

// Control id 0 means the control is not registered, so its flag slot is not consulted. The mask
// leaves out the sync mode bits that share the byte.
bool control_present(Operation *op, int cid) {
  return cid != 0 && (op->o_ctrl_flags[cid] & VDS_CONTROL_MASK) != VDS_CONTROL_ABSENT;
}

// An empty octet string: what an entry without entryUUID carries.
char kNothing[] = "";
const berval kEmptyUuid{0, kNothing};

// A DER writer whose buffer comes from the operation's memory; released with it.
class DerWriter {
 public:
  explicit DerWriter(Operation *op) {
    ber_init2(&ber_, nullptr, LBER_USE_DER);
    // Set before anything is written, so that the buffer is allocated from the operation's memory
    // when the first bytes arrive.
    ber_set_option(&ber_, LBER_OPT_BER_MEMCTX, &op->o_hdr->oh_tmp_memctx);
  }
  ~DerWriter() { ber_free_buf(&ber_); }
  // A copy would share the buffer and both destructors would free it.
  DerWriter(const DerWriter &) = delete;
  DerWriter &operator=(const DerWriter &) = delete;
  BerElement *get() { return &ber_; }

 private:
  BerElement ber_;
};

// The failure of an encoding: the search gets "internal error".
int encoding_failed(Operation *op, Reply *rs, const char *what, int rc) {
  vds_log(VDS_LOG_TRACE, "%s: ber_flatten2 failed (%d)\n", what, rc);
  rs->sr_err = LDAP_OTHER;
  rs->sr_text = kInternalError;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  return LDAP_OTHER;
}

// Fills ctrls[num] with one block of operation memory: the record, then the value bytes.
void store_control(Operation *op, LDAPControl **ctrls, int num, const char *oid,
                   const berval &value) {
  auto *ctrl = static_cast<LDAPControl *>(
      vds_sl_malloc(sizeof(LDAPControl) + value.bv_len + 1, op->o_hdr->oh_tmp_memctx));
  ctrl->ldctl_oid = const_cast<char *>(oid);
  ctrl->ldctl_critical = (sync_state_byte(op) & VDS_CONTROL_MASK) == VDS_CONTROL_CRITICAL;
  ctrl->ldctl_value.bv_val = reinterpret_cast<char *>(ctrl + 1);
  ctrl->ldctl_value.bv_len = value.bv_len;
  if (value.bv_len != 0) std::memcpy(ctrl->ldctl_value.bv_val, value.bv_val, value.bv_len);
  ctrl->ldctl_value.bv_val[value.bv_len] = '\0';
  ctrls[num] = ctrl;
}

// Drops the cookie's CSN list: the request then asks for a full refresh.
void forget_csns(SyncCookie *cookie, void *memctx) {
  // Both arrays came from the cookie parser with this same memory context and have to go back to
  // it. Clearing the pointers and the count together keeps later loops over the list from touching
  // freed memory.
  if (cookie->sc_ctxcsn != nullptr) ber_bvarray_free_x(cookie->sc_ctxcsn, memctx);
  if (cookie->sc_sids != nullptr) vds_sl_free(cookie->sc_sids, memctx);
  cookie->sc_ctxcsn = nullptr;
  cookie->sc_sids = nullptr;
  cookie->sc_numcsns = 0;
}

}  // namespace

// Gives null when the control is not registered, when the operation has no control slots, or when
// this slot was not filled.
SyncRequestState *sync_request_of(Operation *op) {
  const int cid = vds_cids.sc_sync;
  if (cid == 0 || op->o_controls == nullptr) return nullptr;
  return static_cast<SyncRequestState *>(op->o_controls[cid]);
}

// Returned by reference so that a caller can change the mode bits in place. The byte is meaningful
// only once the sync control has been registered.
char &sync_state_byte(Operation *op) { return op->o_ctrl_flags[vds_cids.sc_sync]; }

// Walks the sequence in its fixed order: mode, optional cookie, optional reloadHint. The next tag
// decides whether an optional part is there, so a value with just a mode succeeds with no cookie
// and a hint of 0, as set by the reset on entry.
int sync_request_decode(const berval *value, SyncRequestValue *out, const char **text) {
  *out = SyncRequestValue{};
  // A null pointer means the control came without a value, a zero length that the value was there
  // but empty; the client gets a different text for each.
  if (value->bv_val == nullptr) {
    *text = kAbsent;
    return LDAP_PROTOCOL_ERROR;
  }
  if (value->bv_len == 0) {
    *text = kEmpty;
    return LDAP_PROTOCOL_ERROR;
  }
  // Read in place: the cookie is a view into the value until the caller copies it.
  berval view = *value;
  BerElement ber;
  ber_init2(&ber, &view, 0);
  ber_int_t mode = 0;
  if (ber_scanf(&ber, "{i", &mode) == LBER_ERROR) {
    *text = kModeError;
    return LDAP_PROTOCOL_ERROR;
  }
  if (mode == VDS_SYNC_REFRESH_ONLY) {
    out->mode_bits = VDS_SYNC_MODE_REFRESH;
  } else if (mode == VDS_SYNC_REFRESH_AND_PERSIST) {
    // Persist mode carries the refresh bit as well, so a test of that bit holds for both modes.
    out->mode_bits = VDS_SYNC_MODE_REFRESH | VDS_SYNC_MODE_PERSIST;
  } else {
    *text = kUnknownMode;
    return LDAP_PROTOCOL_ERROR;
  }
  ber_len_t len = 0;
  if (ber_peek_tag(&ber, &len) == LBER_OCTETSTRING) {
    // No NUL is written behind the view: the cookie may be the value's last byte.
    if (ber_get_stringbv(&ber, &out->cookie, LBER_BV_NOTERM) == LBER_DEFAULT) {
      *text = kCookieError;
      return LDAP_PROTOCOL_ERROR;
    }
  }
  if (ber_peek_tag(&ber, &len) == LBER_BOOLEAN) {
    ber_int_t hint = 0;
    if (ber_scanf(&ber, "b", &hint) == LBER_ERROR) {
      *text = kHintError;
      return LDAP_PROTOCOL_ERROR;
    }
    // Any nonzero boolean is stored as 1.
    out->reload_hint = hint != 0 ? 1 : 0;
  }
  // Whatever follows reloadHint is not looked at.
  return LDAP_SUCCESS;
}

int syncprov_parseCtrl(Operation *op, Reply *rs, LDAPControl *ctrl) {
  const int cid = vds_cids.sc_sync;
  // This slot is marked at the end of a successful parse, so a second sync control in the same
  // request is caught here before it could replace the first one's state.
  if (control_present(op, cid)) {
    rs->sr_text = kMultiple;
    return LDAP_PROTOCOL_ERROR;
  }
  if (control_present(op, vds_cids.sc_pagedResults)) {
    rs->sr_text = kWithPaged;
    return LDAP_PROTOCOL_ERROR;
  }
  SyncRequestValue value;
  const char *text = nullptr;
  if (const int rc = sync_request_decode(&ctrl->ldctl_value, &value, &text); rc != 0) {
    rs->sr_text = text;
    return rc;
  }

  void *memctx = op->o_hdr->oh_tmp_memctx;
  // Zeroed memory leaves the CSN list empty, but 0 could be read as a real id, so the replica and
  // server ids are set to -1 before any parsing. A request without a cookie keeps these values.
  auto *srs = static_cast<SyncRequestState *>(vds_sl_calloc(1, sizeof(SyncRequestState), memctx));
  srs->srq_reload_hint = value.reload_hint;
  srs->srq_cookie.sc_rid = -1;
  srs->srq_cookie.sc_sid = -1;
  if (value.cookie.bv_val != nullptr && value.cookie.bv_len != 0) {
    // The decoded cookie is a view into the request's control value; the copy gives the stored
    // state its own text in the operation's memory.
    ber_dupbv_x(&srs->srq_cookie.sc_octet_str, &value.cookie, memctx);
    const int rc = vds_parse_sync_cookie(&srs->srq_cookie, memctx);
    // A cookie that does not parse, or names no replica, asks for a full refresh; its text
    // and any server ids stay.
    if (rc != 0 || srs->srq_cookie.sc_rid == -1) forget_csns(&srs->srq_cookie, memctx);
  }
  op->o_controls[cid] = srs;
  char &state = op->o_ctrl_flags[cid];
  // One byte holds both the criticality and the modes: a critical refreshAndPersist request stores
  // VDS_CONTROL_CRITICAL with the refresh and persist bits. It is written last, so a refused
  // control leaves the byte as it was.
  state = ctrl->ldctl_critical ? VDS_CONTROL_CRITICAL : VDS_CONTROL_NONCRITICAL;
  state = static_cast<char>(state | value.mode_bits);
  return LDAP_SUCCESS;
}

int sync_state_value(BerElement *ber, int state, const berval *uuid, const berval *cookie) {
  // The UUID is a mandatory part of the value, so a missing one is written as an empty octet
  // string and not left out, as the cookie is.
  if (uuid == nullptr || uuid->bv_val == nullptr) uuid = &kEmptyUuid;
  if (ber_printf(ber, "{eO", state, uuid) == -1) return -1;
  if (cookie != nullptr && cookie->bv_val != nullptr && ber_printf(ber, "O", cookie) == -1)
    return -1;
  return ber_printf(ber, "N}") == -1 ? -1 : 0;
}

int sync_done_value(BerElement *ber, const berval *cookie, int refresh_deletes) {
  if (ber_printf(ber, "{") == -1) return -1;
  if (cookie != nullptr && cookie->bv_val != nullptr && ber_printf(ber, "O", cookie) == -1)
    return -1;
  // refreshDeletes defaults to false and DER leaves defaults out, so it is written just for 1.
  // With no cookie and 0 the value is an empty sequence.
  if (refresh_deletes == 1 && ber_printf(ber, "b", 1) == -1) return -1;
  return ber_printf(ber, "N}") == -1 ? -1 : 0;
}

int sync_info_value(BerElement *ber, unsigned type, const berval *cookie, int refresh_done,
                    BervalArray uuids, int refresh_deletes) {
  const bool has_cookie = cookie != nullptr && cookie->bv_val != nullptr;
  switch (type) {
    case 0:
      return 0;
    case VDS_SYNC_INFO_NEW_COOKIE: {
      const berval empty{0, kNothing};
      // This choice is a bare octet string under its own tag, with no sequence around it. The
      // cookie cannot be omitted here, so an empty string takes its place.
      return ber_printf(ber, "tO", static_cast<ber_tag_t>(type), has_cookie ? cookie : &empty) ==
                     -1
                 ? -1
                 : 0;
    }
    case VDS_SYNC_INFO_REFRESH_DELETE:
    case VDS_SYNC_INFO_REFRESH_PRESENT:
      if (ber_printf(ber, "t{", static_cast<ber_tag_t>(type)) == -1) return -1;
      if (has_cookie && ber_printf(ber, "O", cookie) == -1) return -1;
      // refreshDone defaults to true, the opposite of refreshDeletes, so here it is the 0 that has
      // to be written.
      if (refresh_done == 0 && ber_printf(ber, "b", 0) == -1) return -1;
      return ber_printf(ber, "N}") == -1 ? -1 : 0;
    case VDS_SYNC_INFO_ID_SET:
      if (ber_printf(ber, "t{", static_cast<ber_tag_t>(type)) == -1) return -1;
      if (has_cookie && ber_printf(ber, "O", cookie) == -1) return -1;
      if (refresh_deletes == 1 && ber_printf(ber, "b", 1) == -1) return -1;
      // Writes the UUIDs as a set of octet strings up to the first element with a null bv_val, so
      // the caller must terminate the array.
      if (ber_printf(ber, "[W]", uuids) == -1) return -1;
      return ber_printf(ber, "N}") == -1 ? -1 : 0;
    default:
      return -1;
  }
}

int syncprov_state_ctrl(Operation *op, Reply *rs, Entry *e, int entry_sync_state,
                        LDAPControl **ctrls, int num, int send_cookie, berval *cookie) {
  // Uses the first normalized entryUUID value. An entry without one passes null on, which ends up
  // as the empty UUID.
  const berval *uuid = nullptr;
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    if (a->a_desc == vds_schema.si_ad_entryUUID && a->a_nvals != nullptr) {
      uuid = &a->a_nvals[0];
      break;
    }
  }
  return syncprov_uuid_state_ctrl(op, rs, uuid, entry_sync_state, ctrls, num, send_cookie,
                                  cookie);
}

int syncprov_uuid_state_ctrl(Operation *op, Reply *rs, const berval *uuid, int entry_sync_state,
                             LDAPControl **ctrls, int num, int send_cookie, berval *cookie) {
  DerWriter ber(op);
  berval value{};
  int rc = sync_state_value(ber.get(), entry_sync_state, uuid, send_cookie ? cookie : nullptr);
  // With 0 as its last argument ber_flatten2 does not copy: value points into the writer's buffer
  // and is valid while ber lives. It is skipped after a failed encoding, so rc keeps the first
  // error.
  if (rc == 0) rc = ber_flatten2(ber.get(), &value, 0);
  if (rc != 0) return encoding_failed(op, rs, "vds_build_sync_ctrl", rc);
  store_control(op, ctrls, num, VDS_SYNC_STATE_OID, value);
  return LDAP_SUCCESS;
}

int syncprov_done_ctrl(Operation *op, Reply *rs, LDAPControl **ctrls, int num, int send_cookie,
                       berval *cookie, int refresh_deletes) {
  DerWriter ber(op);
  berval value{};
  // A send_cookie of 0 holds the cookie back even when the caller passes one.
  int rc = sync_done_value(ber.get(), send_cookie ? cookie : nullptr, refresh_deletes);
  if (rc == 0) rc = ber_flatten2(ber.get(), &value, 0);
  if (rc != 0) return encoding_failed(op, rs, "syncprov_done_ctrl", rc);
  store_control(op, ctrls, num, VDS_SYNC_DONE_OID, value);
  return LDAP_SUCCESS;
}

int syncprov_sendinfo(Operation *op, Reply *rs, unsigned type, berval *cookie, int refresh_done,
                      BervalArray sync_uuids, int refresh_deletes) {
  // An unknown type is refused before anything is encoded, and the client is sent nothing. An
  // encoding failure further down returns the same code but has already sent the final result.
  if (type != 0 && type != VDS_SYNC_INFO_NEW_COOKIE && type != VDS_SYNC_INFO_REFRESH_DELETE &&
      type != VDS_SYNC_INFO_REFRESH_PRESENT && type != VDS_SYNC_INFO_ID_SET) {
    vds_log(VDS_LOG_TRACE, "syncprov_sendinfo: invalid syncinfo type (%d)\n",
            static_cast<int>(type));
    return LDAP_OTHER;
  }
  DerWriter ber(op);
  berval value{};
  int rc = sync_info_value(ber.get(), type, cookie, refresh_done, sync_uuids, refresh_deletes);
  if (rc == 0) rc = ber_flatten2(ber.get(), &value, 0);
  if (rc != 0) return encoding_failed(op, rs, "syncprov_sendinfo", rc);
  // The message goes out on a reply of its own: the sender retypes the reply it is given, and
  // the caller's reply may still hold a search entry.
  Reply info{};
  info.sr_err = LDAP_SUCCESS;
  info.sr_rspoid = VDS_SYNC_INFO_OID;
  info.sr_rspdata = &value;
  // The reply borrows the encoded bytes, so it has to be sent before ber goes out of scope.
  op->o_hdr->oh_conn->c_send_ldap_intermediate(op, &info);
  return LDAP_SUCCESS;
}
