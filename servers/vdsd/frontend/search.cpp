// The search request: decoding and checking it, resolving its attribute names, its request
// lines in the log, and the frontend's search, which answers the two built-in entries, chooses
// the database and applies restrictions, referrals, the replica rule and the limits.
#include "frontend/search.h"

#include <cstring>
#include <initializer_list>

#include "base/log.h"
#include "base/request_settings.h"
#include "base/system_log.h"
#include "builtin_schema/subschema_entry.h"
#include "core/backend.h"
#include "core/backend_checks.h"
#include "core/connection.h"
#include "core/controls.h"
#include "core/filter.h"
#include "frontend/limits.h"
#include "frontend/referral.h"
#include "frontend/root_dse.h"
#include "memory/memory.h"
#include "model/attribute_name.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "send/send.h"
#include "vds/ldap.h"

namespace {

constexpr int kAssertionFailed = 122;
constexpr std::size_t kLogBufferSize = 512;

// The name a request's attribute is replaced by when it is not a description at all: it asks
// for nothing and is ignored later.
char kNoAttrsName[] = "1.1";

void send_result(Operation *op, Reply *rs) { op->o_hdr->oh_conn->c_send_ldap_result(op, rs); }

void send_refusal(Operation *op, Reply *rs, int code, const char *text) {
  rs->sr_err = code;
  rs->sr_text = text;
  send_result(op, rs);
}

void disconnect(Operation *op, Reply *rs, const char *text) {
  rs->sr_err = LDAP_PROTOCOL_ERROR;
  if (text != nullptr) rs->sr_text = text;
  send_ldap_disconnect(op, rs);
  rs->sr_err = RESULT_DISCONNECT;
}

bool is_name(const berval &bv, const char *name) {
  const std::size_t len = std::strlen(name);
  return bv.bv_len == len && std::memcmp(bv.bv_val, name, len) == 0;
}

// Whether the name is "*" or "+", which no description can be.
bool is_star_or_plus(const berval &name) {
  return name.bv_len == 1 && (name.bv_val[0] == '*' || name.bv_val[0] == '+');
}

// Whether the name holds only letters, digits, '-' and '.': a type's name or OID, which
// resolves through the type index alone, without options.
bool is_plain_type_name(const berval &name) {
  for (ber_len_t i = 0; i < name.bv_len; ++i) {
    const unsigned char c = static_cast<unsigned char>(name.bv_val[i]);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '-' || c == '.'))
      return false;
  }
  return name.bv_len != 0;
}

// Whether the description is of a defined type, not of a catch-all for undefined names.
bool defined_type(const AttributeDescription *ad) {
  return ad->ad_type != vds_schema.si_at_undefined && ad->ad_type != vds_schema.si_at_proxied;
}

// The last attribute list a thread resolved and its descriptions, valid while the names of the
// attribute types stay as they were (their index's generation): clients ask the same list
// search after search, and resolving it name by name walks the type index and the type's
// descriptions each time. Only a list whose every name is "*", "+" or a plain type name that
// resolved is kept, since nothing but the type names decides what those resolve to.
//
// The list's encoded bytes are kept too: a request whose list is the same bytes decodes to the
// same names at the same places, so it is taken from there without being parsed, leaving the
// element as the decoder leaves it (each value NUL-terminated in place, the read pointer behind
// the list with the byte there kept in the cached tag).
class ResolvedListMemo {
 public:
  // Decodes the attribute list at the read pointer when it is the kept list's bytes, with the
  // kept descriptions: false when it is not (nothing is read or written then).
  bool take(BerElement *ber, AttributeName **out, ber_len_t *count) const {
    if (!valid_ || raw_len_ == 0 || ber->ber_debug != 0 ||
        generation_ != at_names_generation())
      return false;
    char *list = ber->ber_ptr;
    if (list == nullptr || static_cast<std::size_t>(ber->ber_end - list) < raw_len_) return false;
    const unsigned char first = list == ber->ber_buf ? static_cast<unsigned char>(*list)
                                                     : static_cast<unsigned char>(ber->ber_tag);
    if (first != raw_[0] || std::memcmp(list + 1, raw_ + 1, raw_len_ - 1) != 0) return false;
    // An empty list decodes to no array, as the decoder gives none for it.
    AttributeName *attrs = nullptr;
    if (count_ != 0) {
      attrs = static_cast<AttributeName *>(
          ber_memcalloc_x(count_ + 1, sizeof(AttributeName), ber->ber_memctx));
      if (attrs == nullptr) return false;
    }
    step_to(ber, list + header_len_);
    for (ber_len_t i = 0; i < count_; ++i) {
      char *value = list + value_at_[i];
      attrs[i].an_name = {names_[i].len, value};
      attrs[i].an_desc = names_[i].desc;
      step_to(ber, value + names_[i].len);
      *ber->ber_ptr = '\0';
    }
    *out = attrs;
    *count = count_;
    return true;
  }
  // Copies the encoded list at the read pointer aside before it is decoded (decoding writes
  // into it), for rekey once the list is resolved.
  void stage(const BerElement *ber) {
    staged_len_ = 0;
    berval contents{0, nullptr};
    if (ber->ber_debug != 0 || ber_peek_element(ber, &contents) == LBER_DEFAULT) return;
    const char *list = ber->ber_ptr;
    const std::size_t len = static_cast<std::size_t>(contents.bv_val + contents.bv_len - list);
    if (len > sizeof staged_) return;
    std::memcpy(staged_, list, len);
    staged_[0] = static_cast<char>(list == ber->ber_buf ? *list : ber->ber_tag);
    staged_len_ = len;
    staged_header_ = static_cast<std::size_t>(contents.bv_val - list);
    staged_at_ = list;
  }
  // Gives the list the kept descriptions when it is the kept list: false when it is not.
  bool apply(AttributeName *attrs, ber_len_t count) const {
    if (!valid_ || count != count_ || generation_ != at_names_generation()) return false;
    for (ber_len_t i = 0; i < count; ++i) {
      const berval &name = attrs[i].an_name;
      if (name.bv_len != names_[i].len ||
          std::memcmp(name.bv_val, text_ + names_[i].at, name.bv_len) != 0)
        return false;
    }
    for (ber_len_t i = 0; i < count; ++i) {
      attrs[i].an_desc = names_[i].desc;
      attrs[i].an_oc = nullptr;
      attrs[i].an_flags = 0;
    }
    return true;
  }
  // Keeps the list just resolved under the generation read before its resolution began, when
  // every name of it can be kept and it fits.
  void keep(const AttributeName *attrs, ber_len_t count, unsigned generation) {
    valid_ = false;
    raw_len_ = 0;
    ++content_;
    if (count > kMaxNames) return;
    std::size_t bytes = 0;
    for (ber_len_t i = 0; i < count; ++i) {
      const AttributeName &an = attrs[i];
      const bool keepable = an.an_desc != nullptr ? defined_type(an.an_desc) &&
                                                        is_plain_type_name(an.an_name)
                                                  : is_star_or_plus(an.an_name);
      if (!keepable || an.an_name.bv_len > sizeof text_ - bytes) return;
      names_[i] = {bytes, an.an_name.bv_len, an.an_desc};
      std::memcpy(text_ + bytes, an.an_name.bv_val, an.an_name.bv_len);
      bytes += an.an_name.bv_len;
    }
    count_ = count;
    generation_ = generation;
    valid_ = true;
  }
  // Keys the kept list by the bytes staged for this request's list, when it is the kept list
  // and the names lie in those bytes where the decoder found them.
  void rekey(const AttributeName *attrs, ber_len_t count) {
    raw_len_ = 0;
    if (!valid_ || staged_len_ == 0 || count != count_) return;
    for (ber_len_t i = 0; i < count; ++i) {
      const berval &name = attrs[i].an_name;
      if (name.bv_val < staged_at_ || name.bv_val + name.bv_len > staged_at_ + staged_len_) return;
      value_at_[i] = static_cast<std::size_t>(name.bv_val - staged_at_);
    }
    std::memcpy(raw_, staged_, staged_len_);
    raw_len_ = staged_len_;
    header_len_ = staged_header_;
  }
  // The number of what is kept, new with each keep: a list that take or apply gave, or that
  // keep kept, has the kept names and descriptions while the number stands. 0: nothing kept.
  std::uint64_t content() const { return valid_ ? content_ : 0; }

 private:
  static constexpr ber_len_t kMaxNames = 32;
  struct Name {
    std::size_t at;  // in text_
    ber_len_t len;
    AttributeDescription *desc;
  };
  // Moves the read pointer as the decoder's element reader does: the byte there is cached.
  static void step_to(BerElement *ber, char *at) {
    ber->ber_ptr = at;
    if (at < ber->ber_end) ber->ber_tag = static_cast<unsigned char>(*at);
  }
  bool valid_ = false;
  unsigned generation_ = 0;
  std::uint64_t content_ = 0;
  ber_len_t count_ = 0;
  Name names_[kMaxNames];
  char text_[512];
  // The kept list's encoding (raw_len_ 0: none), its header's size and each value's offset.
  std::size_t raw_len_ = 0;
  std::size_t header_len_ = 0;
  std::size_t value_at_[kMaxNames];
  char raw_[512];
  // The bytes of the list being decoded, staged until it is resolved, and where they were.
  std::size_t staged_len_ = 0;
  std::size_t staged_header_ = 0;
  const char *staged_at_ = nullptr;
  char staged_[512];
};
// Each worker's own: no lock needed.
thread_local ResolvedListMemo resolved_list_memo;

// Resolves each requested name to its description; names that cannot be one become "1.1".
void resolve_attributes(AttributeName *attrs, ber_len_t count) {
  if (resolved_list_memo.apply(attrs, count)) {
    resolved_list_memo.rekey(attrs, count);
    return;
  }
  const unsigned generation = at_names_generation();
  for (ber_len_t i = 0; i < count; ++i) {
    AttributeName &an = attrs[i];
    an.an_desc = nullptr;
    an.an_oc = nullptr;
    an.an_flags = 0;
    const char *text = nullptr;
    if (vds_bv2ad(&an.an_name, &an.an_desc, &text) == LDAP_SUCCESS) continue;
    an.an_desc = nullptr;
    if (vds_bv2undef_ad(&an.an_name, &an.an_desc, &text, VDS_AD_PROXIED | VDS_AD_NOINSERT) ==
        LDAP_SUCCESS)
      continue;
    an.an_desc = nullptr;
    if (is_name(an.an_name, "*") || is_name(an.an_name, "+") ||
        (an.an_name.bv_len > 1 && an.an_name.bv_val[0] == '@'))
      continue;
    if (ad_keystring(&an.an_name) != 0) {
      an.an_name.bv_val = kNoAttrsName;
      an.an_name.bv_len = sizeof kNoAttrsName - 1;
    }
  }
  resolved_list_memo.keep(attrs, count, generation);
  resolved_list_memo.rekey(attrs, count);
}

// The requested attribute list, decoded and resolved ("{M}}"): false when it cannot be read.
// The list is noted for the entry sender with the number of the kept list it holds, if any.
bool decode_attribute_list(BerElement *ber, AttributeName **attrs, ber_len_t *count) {
  vds_note_request_attrs(nullptr, 0);
  if (!resolved_list_memo.take(ber, attrs, count)) {
    resolved_list_memo.stage(ber);
    *count = sizeof(AttributeName);
    if (ber_scanf(ber, "{M}}", attrs, count, static_cast<ber_len_t>(0)) == LBER_ERROR) {
      *attrs = nullptr;
      return false;
    }
    resolve_attributes(*attrs, *attrs != nullptr ? *count : 0);
  }
  vds_note_request_attrs(*attrs, resolved_list_memo.content());
  return true;
}

// The attribute list at level Args, as one line.
void log_attribute_list(AttributeName *attrs, ber_len_t count) {
  if (!vds_log_on(VDS_LOG_ARGS)) return;
  std::string line = "    attrs:";
  for (ber_len_t i = 0; i < count; ++i) {
    line += ' ';
    line.append(attrs[i].an_name.bv_val, attrs[i].an_name.bv_len);
  }
  vds_log(VDS_LOG_ARGS, "%s\n", line.c_str());
}

// The request lines at level Stats: base, scope, dereferencing and filter, then the attribute
// names joined into lines that each fit the 512-byte buffer.
void log_request(Operation *op, ber_len_t count) {
  vds_log(VDS_LOG_STATS, "%s SRCH base=\"%s\" scope=%d deref=%d filter=\"%s\"\n",
          op->o_hdr->oh_log_prefix, op->o_req_dn.bv_val, op->ors_search_scope,
          op->ors_deref_aliases, op->ors_filter_text.bv_val);

  char buf[kLogBufferSize];
  std::size_t len = 0;
  buf[0] = '\0';
  for (ber_len_t i = 0; i < count; ++i) {
    const berval &name = op->ors_attr_list[i].an_name;
    std::size_t alen = name.bv_len;
    if (alen > kLogBufferSize - 1) alen = kLogBufferSize - 1;
    if (len != 0 && len + alen + 1 >= kLogBufferSize) {
      vds_log(VDS_LOG_STATS, "%s SRCH attr=%s\n", op->o_hdr->oh_log_prefix, buf);
      len = 0;
    }
    if (len != 0) buf[len++] = ' ';
    std::memcpy(buf + len, name.bv_val, alen);
    len += alen;
    buf[len] = '\0';
  }
  if (len != 0) vds_log(VDS_LOG_STATS, "%s SRCH attr=%s\n", op->o_hdr->oh_log_prefix, buf);
}

bool control_present(Operation *op, int cid) {
  return cid != 0 && (op->o_ctrl_flags[cid] & VDS_CONTROL_MASK) != VDS_CONTROL_ABSENT;
}

// Sends a referral result with the list rewritten for the request (the list itself when the
// rewrite leaves nothing).
void send_rewritten_referral(Operation *op, Reply *rs, BervalArray refs) {
  BervalArray rewritten =
      referral_rewrite(refs, nullptr, &op->o_req_dn, op->ors_search_scope);
  rs->sr_ref = rewritten != nullptr ? rewritten : refs;
  rs->sr_err = LDAP_REFERRAL;
  send_result(op, rs);
  if (rewritten != nullptr) ber_bvarray_free(rewritten);
  rs->sr_ref = nullptr;
}

// A base-scope search of the root DSE or of the subschema entry: true when it was answered.
bool search_builtin_entry(Operation *op, Reply *rs) {
  if (op->ors_search_scope != LDAP_SCOPE_BASE) return false;
  Entry *entry = nullptr;
  const berval &schema = frontendDB->be_schema_ndn;
  if (BER_BVISEMPTY(&op->o_req_ndn)) {
    if (backend_check_restrictions(op, rs, nullptr) != LDAP_SUCCESS) {
      send_result(op, rs);
      return true;
    }
    rs->sr_err = root_dse_info(op->o_hdr->oh_conn, &entry, &rs->sr_text);
  } else if (schema.bv_val != nullptr && op->o_req_ndn.bv_len == schema.bv_len &&
             std::memcmp(op->o_req_ndn.bv_val, schema.bv_val, schema.bv_len) == 0) {
    if (backend_check_restrictions(op, rs, nullptr) != LDAP_SUCCESS) {
      send_result(op, rs);
      return true;
    }
    rs->sr_err = schema_info(&entry, &rs->sr_text);
  } else {
    return false;
  }

  if (rs->sr_err != LDAP_SUCCESS) {
    send_result(op, rs);
    return true;
  }
  const int assert_cid = vds_cids.sc_assert;
  if (control_present(op, assert_cid) &&
      test_filter(op, entry, static_cast<Filter *>(op->o_controls[assert_cid])) !=
          LDAP_COMPARE_TRUE) {
    rs->sr_err = kAssertionFailed;
  } else {
    if (test_filter(op, entry, op->ors_filter_tree) == LDAP_COMPARE_TRUE) {
      op->ors_size_limit = -1;
      op->ors_time_limit = -1;
      rs->sr_entry = entry;
      rs->sr_attrs = op->ors_attr_list;
      rs->sr_operational_attrs = nullptr;
      rs->sr_flags = 0;
      op->o_hdr->oh_conn->c_send_search_entry(op, rs);
      rs->sr_entry = nullptr;
      rs->sr_operational_attrs = nullptr;
    }
    rs->sr_err = LDAP_SUCCESS;
  }
  entry_free(entry);
  send_result(op, rs);
  return true;
}

// The request's leading fields, "{miiiib" as ber_scanf reads them, field by field without the
// format walk; an element traced at the BER level goes through ber_scanf for its trace lines.
ber_tag_t decode_leading_fields(BerElement *ber, berval *base, ber_int_t *scope,
                                ber_int_t *deref, ber_int_t *size, ber_int_t *time,
                                ber_int_t *attrsonly) {
  if (ber->ber_debug != 0)
    return ber_scanf(ber, "{miiiib", base, scope, deref, size, time, attrsonly);
  ber_len_t len = 0;
  if (ber_skip_tag(ber, &len) == LBER_DEFAULT) return LBER_DEFAULT;
  ber_tag_t tag = ber_get_stringbv(ber, base, 0);
  for (ber_int_t *field : {scope, deref, size, time})
    if (tag != LBER_DEFAULT) tag = ber_get_int(ber, field);
  if (tag != LBER_DEFAULT) tag = ber_get_boolean(ber, attrsonly);
  if (tag == LBER_DEFAULT) BER_BVZERO(base);
  return tag;
}

// Decodes the request, answers what is wrong with it, and passes the rest to the frontend
// database; what it decoded stays in op for free_search_request.
void run_search_request(Operation *op, Reply *rs) {
  void *memctx = op->o_hdr->oh_tmp_memctx;
  berval base{};
  ber_int_t scope = 0, deref = 0, size = 0, time = 0, attrsonly = 0;
  ber_len_t nattrs = 0;
  AttributeName *attrs = nullptr;

  if (decode_leading_fields(op->o_ber, &base, &scope, &deref, &size, &time, &attrsonly) ==
      LBER_ERROR) {
    disconnect(op, rs, "decoding error");
    return;
  }
  op->ors_search_scope = scope;
  op->ors_deref_aliases = deref;
  op->ors_size_limit = size;
  op->ors_time_limit = time;
  op->ors_attrs_only = attrsonly;

  if (time < 0) {
    send_refusal(op, rs, LDAP_PROTOCOL_ERROR, "invalid time limit");
    return;
  }
  if (size < 0) {
    send_refusal(op, rs, LDAP_PROTOCOL_ERROR, "invalid size limit");
    return;
  }
  if (scope < LDAP_SCOPE_BASE || scope > LDAP_SCOPE_SUBORDINATE) {
    send_refusal(op, rs, LDAP_PROTOCOL_ERROR, "invalid scope");
    return;
  }
  if (deref < 0 || deref > 3) {
    send_refusal(op, rs, LDAP_PROTOCOL_ERROR, "invalid deref");
    return;
  }

  if (dnPrettyNormal(nullptr, &base, &op->o_req_dn, &op->o_req_ndn, memctx) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_search: invalid dn: \"%s\"\n", op->o_hdr->oh_log_prefix,
            base.bv_val);
    send_refusal(op, rs, LDAP_INVALID_DN_SYNTAX, "invalid DN");
    return;
  }
  vds_log(VDS_LOG_ARGS, "SRCH \"%s\" %d %d", base.bv_val, scope, deref);
  vds_log(VDS_LOG_ARGS, "    %d %d %d\n", size, time, attrsonly);

  {
    const int rc = get_filter(op, op->o_ber, &op->ors_filter_tree, &rs->sr_text);
    if (rc == RESULT_DISCONNECT) {
      disconnect(op, rs, nullptr);
      return;
    }
    if (rc != LDAP_SUCCESS) {
      rs->sr_err = rc;
      send_result(op, rs);
      return;
    }
  }
  filter2bv_x(op, op->ors_filter_tree, &op->ors_filter_text);
  vds_log(VDS_LOG_ARGS, "    filter: %s\n",
          op->ors_filter_text.bv_len != 0 ? op->ors_filter_text.bv_val : "empty");

  if (!decode_attribute_list(op->o_ber, &attrs, &nattrs)) {
    disconnect(op, rs, "decoding attrs error");
    return;
  }
  op->ors_attr_list = attrs;

  if (get_ctrls(op, rs, 1) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "%s do_search: get_ctrls failed\n", op->o_hdr->oh_log_prefix);
    return;
  }
  log_attribute_list(attrs, attrs != nullptr ? nattrs : 0);

  if (vds_log_reaches(VDS_LOG_STATS))
    log_request(op, attrs != nullptr ? nattrs : 0);
  op->o_bd = frontendDB;
  rs->sr_err = frontendDB->be_info->bi_op_search(op, rs);
}

// Frees the request's DNs, filter and attribute list in operation memory, and clears them.
void free_search_request(Operation *op) {
  void *memctx = op->o_hdr->oh_tmp_memctx;
  if (op->o_req_dn.bv_val != nullptr) vds_sl_free(op->o_req_dn.bv_val, memctx);
  if (op->o_req_ndn.bv_val != nullptr) vds_sl_free(op->o_req_ndn.bv_val, memctx);
  BER_BVZERO(&op->o_req_dn);
  BER_BVZERO(&op->o_req_ndn);
  if (op->ors_filter_text.bv_val != nullptr) vds_sl_free(op->ors_filter_text.bv_val, memctx);
  BER_BVZERO(&op->ors_filter_text);
  if (op->ors_filter_tree != nullptr) filter_free_x(op, op->ors_filter_tree, 1);
  op->ors_filter_tree = nullptr;
  vds_note_request_attrs(nullptr, 0);
  if (op->ors_attr_list != nullptr) vds_sl_free(op->ors_attr_list, memctx);
  op->ors_attr_list = nullptr;
}

}  // namespace

int do_search(Operation *op, Reply *rs) {
  vds_log(VDS_LOG_TRACE, "%s do_search\n", op->o_hdr->oh_log_prefix);
  op->ors_attr_list = nullptr;
  op->ors_filter_tree = nullptr;
  BER_BVZERO(&op->ors_filter_text);
  run_search_request(op, rs);
  free_search_request(op);
  return rs->sr_err;
}

int fe_op_search(Operation *op, Reply *rs) {
  BackendDB *frontend = op->o_bd;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  if (search_builtin_entry(op, rs)) return rs->sr_err;

  if (BER_BVISEMPTY(&op->o_req_ndn) && !BER_BVISEMPTY(&default_search_nbase)) {
    vds_sl_free(op->o_req_dn.bv_val, memctx);
    vds_sl_free(op->o_req_ndn.bv_val, memctx);
    ber_dupbv_x(&op->o_req_dn, &default_search_base, memctx);
    ber_dupbv_x(&op->o_req_ndn, &default_search_nbase, memctx);
  }

  op->o_bd = select_backend(&op->o_req_ndn, 1);
  if (op->o_bd == nullptr) {
    op->o_bd = frontend;
    send_rewritten_referral(op, rs, default_referral);
    return rs->sr_err;
  }

  if (backend_check_restrictions(op, rs, nullptr) != LDAP_SUCCESS) {
    send_result(op, rs);
  } else if (backend_check_referrals(op, rs) != LDAP_SUCCESS) {
    // The referral hook has answered.
  } else if ((op->o_bd->be_flags & VDS_DBFLAG_SHADOW) != 0 &&
             control_present(op, vds_cids.sc_dontUseCopy)) {
    BervalArray refs =
        op->o_bd->be_update_refs != nullptr ? op->o_bd->be_update_refs : default_referral;
    if (refs != nullptr) {
      send_rewritten_referral(op, rs, refs);
    } else {
      send_refusal(op, rs, LDAP_UNWILLING_TO_PERFORM,
                   "copy not used; no referral information available");
    }
  } else if (op->o_bd->be_info->bi_op_search == nullptr) {
    send_refusal(op, rs, LDAP_UNWILLING_TO_PERFORM,
                 "operation not supported within namingContext");
  } else if (limits_check(op, rs) == 0) {
    rs->sr_err = op->o_bd->be_info->bi_op_search(op, rs);
  }
  op->o_bd = frontend;
  return rs->sr_err;
}
