// The senders of results, SASL bind responses, extended and intermediate responses and the
// notice of disconnection, the common encoder they share, the response controls, the walks of
// an operation's callback chain and the entry ownership of a reply.
#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "core/backend_checks.h"
#include "core/controls.h"
#include "core/counters.h"
#include "core/overlay.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "send/ber_bytes.h"
#include "send/send.h"
#include "vds/ldap.h"
#include "vds/util.h"

// A code of the client library, never one an LDAP result carries; and the codes a notice of
// disconnection may carry.
#define LDAP_API_ERROR(n) ((n) < 0)
#define LDAP_UNSOLICITED_ERROR(n) \
  ((n) == LDAP_PROTOCOL_ERROR || (n) == LDAP_STRONG_AUTH_REQUIRED || (n) == LDAP_UNAVAILABLE)

ConnectionWriter vds_connection_writer = {};

namespace {

constexpr int kCancelled = 118;
constexpr ber_tag_t kTagReferral = 0xa3;
constexpr ber_tag_t kTagSaslCredentials = 0x87;
constexpr ber_tag_t kTagExtendedName = 0x8a;
constexpr ber_tag_t kTagExtendedValue = 0x8b;
constexpr ber_tag_t kTagIntermediateName = 0x80;
constexpr ber_tag_t kTagIntermediateValue = 0x81;
constexpr ber_tag_t kTagControls = 0xa0;
constexpr ber_tag_t kTagNoResponse = LBER_SEQUENCE;
// Why a connection closes when one of its responses cannot be encoded.
constexpr const char kReasonEncoding[] = "response encoding failed";

// The walk shared by both plays: each record is made the head while it runs, and a record that
// removed or replaced itself is followed by what took its place.
template <typename Pick>
int play(Operation *op, Reply *rs, Pick pick, bool stop_early) {
  OpCallback *head = op->o_callback;
  OpCallback **link = &head;
  int result = RESULT_CONTINUE;
  while (*link != nullptr) {
    OpCallback *cb = *link;
    OpCallback *next = cb->cb_next;
    OpCallbackFunc *fn = pick(cb);
    if (fn == nullptr) {
      link = &cb->cb_next;
      continue;
    }
    op->o_callback = cb;
    const int rc = fn(op, rs);
    if (op->o_callback == nullptr) {
      *link = next;
    } else if (op->o_callback != cb) {
      *link = op->o_callback;
    } else {
      link = &cb->cb_next;
    }
    if (stop_early && rc != RESULT_CONTINUE) {
      result = rc;
      break;
    }
  }
  op->o_callback = head;
  return result;
}

// The longest matched DN and text together of a result encoded in one piece.
constexpr std::size_t kPlainResultMax = 256;

using vds_ber_bytes::integer_size;
using vds_ber_bytes::kTagEnumerated;
using vds_ber_bytes::kTagInteger;
using vds_ber_bytes::length_size;
using vds_ber_bytes::put_integer;
using vds_ber_bytes::put_length;
using vds_ber_bytes::put_octets;
// The headers of a result encoded in one piece take at most this many bytes around its two
// strings.
constexpr std::size_t kPlainResultBytes = kPlainResultMax + 32;

// A result of nothing but its code, matched DN and text (no referrals, credentials, extended
// fields or controls), written in one piece into bytes (kPlainResultBytes long): the bytes the
// element encoder writes for it, with the lengths known beforehand instead of put in place as
// each element closes. Returns how many were written; 0 (nothing written) when the result is
// too long for it, or the tag is not one byte.
std::size_t encode_plain_result(unsigned char *bytes, ber_int_t msgid, ber_tag_t tag, int err,
                                const char *matched, const char *text) {
  if (tag > 0xff) return 0;
  const std::size_t m = std::strlen(matched);
  const std::size_t t = std::strlen(text);
  if (m + t > kPlainResultMax) return 0;
  const std::size_t inner = 2 + integer_size(err) + 1 + length_size(m) + m + 1 + length_size(t) + t;
  const std::size_t outer = 2 + integer_size(msgid) + 1 + length_size(inner) + inner;
  unsigned char *at = bytes;
  *at++ = static_cast<unsigned char>(LBER_SEQUENCE);
  at = put_length(at, outer);
  at = put_integer(at, kTagInteger, msgid);
  *at++ = static_cast<unsigned char>(tag);
  at = put_length(at, inner);
  at = put_integer(at, kTagEnumerated, err);
  at = put_octets(at, matched, m);
  at = put_octets(at, text, t);
  return static_cast<std::size_t>(at - bytes);
}

// The reply's encoding after its protocol operation's first fields.
int encode_rest(Operation *op, Reply *rs, BerElement *ber) {
  if (rs->sr_ref != nullptr) {
    BER_ASSERT( rs->sr_err == LDAP_REFERRAL );
    if (ber_printf(ber, "t{W}", kTagReferral, rs->sr_ref) == -1) return -1;
  } else {
    BER_ASSERT( rs->sr_err != LDAP_REFERRAL );
  }
  if (rs->sr_type == REPLY_SASL && rs->sr_sasldata != nullptr &&
      ber_printf(ber, "tO", kTagSaslCredentials, rs->sr_sasldata) == -1)
    return -1;
  if (rs->sr_type == REPLY_EXTENDED || rs->sr_type == REPLY_INTERMEDIATE) {
    const bool ext = rs->sr_type == REPLY_EXTENDED;
    if (rs->sr_rspoid != nullptr &&
        ber_printf(ber, "ts", ext ? kTagExtendedName : kTagIntermediateName, rs->sr_rspoid) == -1)
      return -1;
    if (rs->sr_rspdata != nullptr &&
        ber_printf(ber, "tO", ext ? kTagExtendedValue : kTagIntermediateValue, rs->sr_rspdata) ==
            -1)
      return -1;
  }
  if (ber_printf(ber, "N}") == -1) return -1;
  if (send_ldap_controls(op, ber, rs->sr_ctrls) == -1) return -1;
  return ber_printf(ber, "N}") == -1 ? -1 : 0;
}

// What the reply owns goes once it is sent (or not).
void release_reply(Operation *op, Reply *rs) {
  if (op->o_callback != nullptr) vds_cleanup_play(op, rs);
  if ((rs->sr_flags & REPLY_MATCHED_FREE) && rs->sr_matched != nullptr) {
    ch_free(const_cast<char *>(rs->sr_matched));
    rs->sr_matched = nullptr;
  }
  rs->sr_flags &= ~REPLY_MATCHED_FREE;
  if ((rs->sr_flags & REPLY_REF_FREE) && rs->sr_ref != nullptr) {
    ber_bvarray_free(rs->sr_ref);
    rs->sr_ref = nullptr;
  }
  rs->sr_flags &= ~REPLY_REF_FREE;
  if ((rs->sr_flags & REPLY_CTRLS_FREE) && rs->sr_ctrls != nullptr) {
    vds_free_ctrls(op, rs->sr_ctrls);
    rs->sr_ctrls = nullptr;
  }
  rs->sr_flags &= ~REPLY_CTRLS_FREE;
}

// The client waits for a response that could not be encoded: its connection closes, so that
// it learns the answer will not come. A fake connection has no client to tell.
void close_unanswered(Operation *op) {
  Connection *c = op->o_hdr->oh_conn;
  if (c == nullptr || c->c_index < 0) return;
  MutexLock lock(&c->c_mutex);
  vds_connection_writer.closing(c, kReasonEncoding);
}

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

void set_response_tag(Operation *op, Reply *rs) {
  rs->sr_tag = vds_req2res(op->o_tag);
  rs->sr_msgid = rs->sr_tag == kTagNoResponse ? 0 : op->o_hdr->oh_msgid;
}

}  // namespace

int send_ldap_control(BerElement *ber, LDAPControl *c) {
  BER_ASSERT( c != NULL );
  if (ber_printf(ber, "{s", c->ldctl_oid) == -1) return -1;
  if (c->ldctl_critical && ber_printf(ber, "b", 1) == -1) return -1;
  if (c->ldctl_value.bv_val != nullptr && ber_printf(ber, "O", &c->ldctl_value) == -1) return -1;
  return ber_printf(ber, "N}") == -1 ? -1 : 0;
}

int send_ldap_controls(Operation *, BerElement *ber, LDAPControl **ctrls) {
  if (ctrls == nullptr) return 0;
  if (ber_printf(ber, "t{", kTagControls) == -1) return -1;
  for (LDAPControl **c = ctrls; *c != nullptr; ++c) {
    if (send_ldap_control(ber, *c) == -1) return -1;
  }
  return ber_printf(ber, "N}") == -1 ? -1 : 0;
}

ber_tag_t vds_req2res(ber_tag_t tag) {
  switch (tag) {
    case LDAP_REQ_BIND:
    case LDAP_REQ_SEARCH:
    case LDAP_REQ_MODIFY:
    case LDAP_REQ_ADD:
    case LDAP_REQ_MODDN:
    case LDAP_REQ_COMPARE:
    case LDAP_REQ_EXTENDED:
      return tag == LDAP_REQ_SEARCH ? 0x65 : tag + 1;
    case LDAP_REQ_DELETE:
      return 0x6b;
    default:
      return kTagNoResponse;
  }
}

int vds_response_play(Operation *op, Reply *rs) {
  return play(op, rs, [](OpCallback *cb) { return cb->cb_response; }, true);
}

int vds_cleanup_play(Operation *op, Reply *rs) {
  play(op, rs, [](OpCallback *cb) { return cb->cb_cleanup; }, false);
  return 0;
}

int send_ldap_response(Operation *op, Reply *rs) {
  if (rs->sr_err == RESULT_NO_REPLY && op->o_cancel == VDS_CANCEL_NONE) {
    release_reply(op, rs);
    return RESULT_NO_REPLY;
  }
  if (op->o_callback != nullptr) {
    const int result = vds_response_play(op, rs);
    if (result != RESULT_CONTINUE) {
      release_reply(op, rs);
      return result;
    }
  }
  if (op->o_abandon && op->o_cancel == VDS_CANCEL_NONE) {
    release_reply(op, rs);
    return RESULT_NO_REPLY;
  }

  const int err = rs->sr_err == RESULT_NO_REPLY ? kCancelled : rs->sr_err;
  vds_log(VDS_LOG_TRACE, "send_ldap_response: msgid=%d tag=%lu err=%d\n", rs->sr_msgid,
          static_cast<unsigned long>(rs->sr_tag), err);
  if (rs->sr_ref != nullptr) {
    vds_log(VDS_LOG_ARGS, "send_ldap_response: ref=\"%s\"\n",
            rs->sr_ref[0].bv_val != nullptr ? rs->sr_ref[0].bv_val : "NULL");
  }
  // A plain result is sent from the bytes it was written into, through a view of them as the
  // writer makes of its own; any other is encoded into an element in operation memory.
  unsigned char plain_bytes[kPlainResultBytes];
  const std::size_t plain =
      rs->sr_type == REPLY_RESULT && rs->sr_ref == nullptr && rs->sr_ctrls == nullptr
          ? encode_plain_result(plain_bytes, rs->sr_msgid, rs->sr_tag, err,
                                or_empty(rs->sr_matched), or_empty(rs->sr_text))
          : 0;
  BerElement ber;
  if (plain != 0) {
    berval view{plain, reinterpret_cast<char *>(plain_bytes)};
    ber_init2(&ber, &view, LBER_USE_DER);
    ber.ber_ptr = ber.ber_end;
  } else {
    ber_init_w_nullc(&ber, LBER_USE_DER);
    ber_set_option(&ber, LBER_OPT_BER_MEMCTX, &op->o_hdr->oh_tmp_memctx);
    const int rc = rs->sr_type == REPLY_INTERMEDIATE
                       ? ber_printf(&ber, "{it{", rs->sr_msgid, rs->sr_tag)
                       : ber_printf(&ber, "{it{ess", rs->sr_msgid, rs->sr_tag, err,
                                    or_empty(rs->sr_matched), or_empty(rs->sr_text));
    if (rc == -1 || encode_rest(op, rs, &ber) == -1) {
      vds_log(VDS_LOG_ANY, "ber_printf failed\n");
      ber_free_buf(&ber);
      close_unanswered(op);
      release_reply(op, rs);
      return LDAP_OTHER;
    }
  }

  // A search's result may be left to a writer that is sending, or wait for the end of the
  // search's handler, so that it may leave with other responses; every other response, which
  // may precede a change of the connection's layers or its close, is written in its own turn.
  const bool hand_over = op->o_tag == LDAP_REQ_SEARCH && rs->sr_type == REPLY_RESULT;
  const std::int64_t bytes = hand_over ? vds_connection_writer.send_ber_more(op, &ber)
                                       : vds_connection_writer.send_ber(op, &ber);
  if (plain == 0) ber_free_buf(&ber);
  if (bytes < 0) {
    vds_log(VDS_LOG_ANY, "send_ldap_response: ber write failed\n");
  } else if (StatCounters *st = op->o_hdr->oh_counters) {
    vds_count(st->st_pdus);
    vds_count(st->st_bytes, static_cast<std::uint64_t>(bytes));
  }
  release_reply(op, rs);
  return RESULT_CONTINUE;
}

void vds_send_ldap_result(Operation *op, Reply *rs) {
  rs->sr_type = REPLY_RESULT;
  const char *const kept_text = rs->sr_text;
  BervalArray const kept_ref = rs->sr_ref;
  char *v2_text = nullptr;
  bool refs_dropped = false;

  if (rs->sr_err != RESULT_NO_REPLY && !op->o_abandon) {
    vds_log(VDS_LOG_TRACE, "send_ldap_result: %s p=%d\n", op->o_hdr->oh_log_prefix,
            op->o_hdr->oh_protocol);
    vds_log(VDS_LOG_ARGS, "send_ldap_result: err=%d matched=\"%s\" text=\"%s\"\n", rs->sr_err,
            or_empty(rs->sr_matched), or_empty(rs->sr_text));
    if (rs->sr_ref != nullptr) {
      vds_log(VDS_LOG_ARGS, "send_ldap_result: referral=\"%s\"\n",
              rs->sr_ref[0].bv_val != nullptr ? rs->sr_ref[0].bv_val : "NULL");
    }
    BER_ASSERT( !LDAP_API_ERROR( rs->sr_err ) );
    BER_ASSERT( rs->sr_err != LDAP_PARTIAL_RESULTS );

    if (rs->sr_err == LDAP_REFERRAL) {
      const int ds = vds_cids.sc_domainScope;
      if (ds > 0 && (op->o_ctrl_flags[ds] & VDS_CONTROL_MASK) != VDS_CONTROL_ABSENT) {
        rs->sr_ref = nullptr;
        refs_dropped = kept_ref != nullptr;
      }
      if (rs->sr_ref == nullptr) {
        rs->sr_err = LDAP_NO_SUCH_OBJECT;
      } else if (op->o_hdr->oh_protocol < LDAP_VERSION3) {
        rs->sr_err = LDAP_PARTIAL_RESULTS;
      }
    }
    if (op->o_hdr->oh_protocol < LDAP_VERSION3) {
      v2_text = v2ref(rs->sr_ref, rs->sr_text);
      rs->sr_text = v2_text;
      refs_dropped = refs_dropped || rs->sr_ref != nullptr;
      rs->sr_ref = nullptr;
    }
  }
  set_response_tag(op, rs);

  // The kept array is freed once dropped; one the reply owns is never put back.
  const bool owned_refs = (rs->sr_flags & REPLY_REF_FREE) != 0;
  if (owned_refs && refs_dropped) {
    ber_bvarray_free(kept_ref);
    rs->sr_flags &= ~REPLY_REF_FREE;
  }

  if (send_ldap_response(op, rs) == RESULT_CONTINUE) {
    if (op->o_tag == LDAP_REQ_SEARCH) {
      vds_log(VDS_LOG_STATS, "%s SEARCH RESULT tag=%lu err=%d nentries=%d text=%s\n",
              op->o_hdr->oh_log_prefix, static_cast<unsigned long>(rs->sr_tag), rs->sr_err,
              rs->sr_nentries, or_empty(rs->sr_text));
    } else {
      vds_log(VDS_LOG_STATS, "%s RESULT tag=%lu err=%d text=%s\n", op->o_hdr->oh_log_prefix,
              static_cast<unsigned long>(rs->sr_tag), rs->sr_err, or_empty(rs->sr_text));
    }
  }

  ch_free(v2_text);
  rs->sr_text = kept_text;
  rs->sr_ref = owned_refs ? nullptr : kept_ref;
}

void send_ldap_sasl(Operation *op, Reply *rs) {
  vds_log(VDS_LOG_TRACE, "send_ldap_sasl: err=%d len=%ld\n", rs->sr_err,
          rs->sr_sasldata != nullptr ? static_cast<long>(rs->sr_sasldata->bv_len) : -1L);
  rs->sr_flags &= ~REPLY_ENTRY_MASK;
  rs->sr_type = REPLY_SASL;
  set_response_tag(op, rs);
  if (send_ldap_response(op, rs) == RESULT_CONTINUE) {
    vds_log(VDS_LOG_STATS, "%s RESULT tag=%lu err=%d text=%s\n", op->o_hdr->oh_log_prefix,
            static_cast<unsigned long>(rs->sr_tag), rs->sr_err, or_empty(rs->sr_text));
  }
}

void vds_send_ldap_extended(Operation *op, Reply *rs) {
  vds_log(VDS_LOG_TRACE, "send_ldap_extended: err=%d oid=%s len=%ld\n", rs->sr_err,
          or_empty(rs->sr_rspoid),
          rs->sr_rspdata != nullptr ? static_cast<long>(rs->sr_rspdata->bv_len) : 0L);
  rs->sr_flags &= ~REPLY_ENTRY_MASK;
  rs->sr_type = REPLY_EXTENDED;
  set_response_tag(op, rs);
  if (send_ldap_response(op, rs) == RESULT_CONTINUE) {
    vds_log(VDS_LOG_STATS, "%s RESULT oid=%s err=%d text=%s\n", op->o_hdr->oh_log_prefix,
            or_empty(rs->sr_rspoid), rs->sr_err, or_empty(rs->sr_text));
  }
}

void vds_send_ldap_intermediate(Operation *op, Reply *rs) {
  vds_log(VDS_LOG_TRACE, "send_ldap_intermediate: err=%d oid=%s len=%ld\n", rs->sr_err,
          or_empty(rs->sr_rspoid),
          rs->sr_rspdata != nullptr ? static_cast<long>(rs->sr_rspdata->bv_len) : 0L);
  rs->sr_flags &= ~REPLY_ENTRY_MASK;
  rs->sr_type = REPLY_INTERMEDIATE;
  rs->sr_tag = LDAP_RES_INTERMEDIATE;
  rs->sr_msgid = op->o_hdr->oh_msgid;
  if (send_ldap_response(op, rs) == RESULT_CONTINUE) {
    vds_log(VDS_LOG_STATS2, "%s INTERM oid=%s\n", op->o_hdr->oh_log_prefix,
            or_empty(rs->sr_rspoid));
  }
}

void send_ldap_disconnect(Operation *op, Reply *rs) {
  vds_log(VDS_LOG_TRACE, "send_ldap_disconnect %d:%s\n", rs->sr_err, or_empty(rs->sr_text));
  BER_ASSERT( LDAP_UNSOLICITED_ERROR( rs->sr_err ) );
  rs->sr_flags &= ~REPLY_ENTRY_MASK;
  rs->sr_type = REPLY_EXTENDED;
  rs->sr_rspdata = nullptr;
  if (op->o_hdr->oh_protocol < LDAP_VERSION3 && op->o_hdr->oh_protocol != 0) {
    rs->sr_rspoid = nullptr;
    set_response_tag(op, rs);
  } else {
    rs->sr_rspoid = VDS_NOTICE_OF_DISCONNECTION;
    rs->sr_tag = LDAP_RES_EXTENDED;
    rs->sr_msgid = 0;
  }
  if (send_ldap_response(op, rs) == RESULT_CONTINUE) {
    vds_log(VDS_LOG_STATS, "%s DISCONNECT tag=%lu err=%d text=%s\n", op->o_hdr->oh_log_prefix,
            static_cast<unsigned long>(rs->sr_tag), rs->sr_err, or_empty(rs->sr_text));
  }
}

int vds_null_cb(Operation *, Reply *) { return 0; }

int vds_freeself_cb(Operation *op, Reply *) {
  OpCallback *self = op->o_callback;
  op->o_callback = nullptr;
  vds_sl_free(self, op->o_hdr->oh_tmp_memctx);
  return RESULT_CONTINUE;
}

void rs_reinit(Reply *rs, int type) {
  *rs = Reply{};
  rs->sr_type = type;
}

void rs_flush_entry(Operation *op, Reply *rs, OverlayInstance *on) {
  if ((rs->sr_flags & (REPLY_ENTRY_FREE | REPLY_ENTRY_RELEASE)) && rs->sr_entry != nullptr) {
    if (rs->sr_flags & REPLY_ENTRY_RELEASE) {
      if (on != nullptr) {
        overlay_entry_release_ov(op, rs->sr_entry, 0, on);
      } else {
        be_entry_release_rw(op, rs->sr_entry, 0);
      }
    } else {
      entry_free(rs->sr_entry);
    }
    rs->sr_entry = nullptr;
  }
  rs->sr_flags &= ~REPLY_ENTRY_MASK;
}

void rs_replace_entry(Operation *op, Reply *rs, OverlayInstance *on, Entry *e) {
  rs_flush_entry(op, rs, on);
  rs->sr_entry = e;
}

int rs_entry2modifiable(Operation *op, Reply *rs, OverlayInstance *on) {
  if (rs->sr_flags & REPLY_ENTRY_MODIFIABLE) return 0;
  Entry *copy = entry_dup(rs->sr_entry);
  rs_replace_entry(op, rs, on, copy);
  rs->sr_flags |= REPLY_ENTRY_MODIFIABLE | REPLY_ENTRY_FREE;
  return 1;
}
