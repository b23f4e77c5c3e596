// The senders of search entries and references, the attribute kinds a request asked for, and
// the pre-read and post-read response controls built with the entry sender.
#include <cstring>

#include "access/access.h"
#include "core/backend_queries.h"
#include "core/counters.h"
#include "core/globals.h"
#include "core/log.h"
#include "daemon/send.h"
#include "frontend/controls.h"
#include "memory/memory.h"
#include "model/attribute_description.h"
#include "model/attribute_name.h"
#include "model/entry.h"
#include "model/entry_encoding.h"
#include "model/values_return_filter.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"
#include "vds/threads.h"

namespace {

// Encodes search entries and references as BER messages and hands them to the connection's writer,
// once the callback chain and the access checks have let them pass. One EntrySender carries the
// state of an entry: send() opens the message, adds the stored attributes and then the computed
// ones, closes it and releases the entry before the write. When the operation brings its own
// element (o_res_ber), the entry is encoded into that and nothing is written, which is how
// vds_read_controls obtains its control value. The functions outside the namespace run the
// clean-up callbacks and release what the reply owns, whether or not the sending succeeded.
constexpr ber_tag_t kTagEntry = LDAP_RES_SEARCH_ENTRY;
constexpr ber_tag_t kTagReference = LDAP_RES_SEARCH_REFERENCE;
// Entries between two looks at a pending pause of the pool.
constexpr int kPauseCheckInterval = 64;

constexpr const char kTextEncodingDn[] = "encoding DN error";
constexpr const char kTextMatchedValues[] = "matched values filtering error";
constexpr const char kTextDescription[] = "encoding description error";
constexpr const char kTextValues[] = "encoding values error";
constexpr const char kTextEnd[] = "encode end error";
constexpr const char kTextEntryEnd[] = "encode entry end error";
constexpr const char kTextRefDn[] = "encode DN error";

// An id of 0 or below counts as absent before it can be used as an index into o_ctrl_flags.
bool control_present(Operation *op, int cid) {
  return cid > 0 && (op->o_ctrl_flags[cid] & VDS_CONTROL_MASK) != VDS_CONTROL_ABSENT;
}

bool is_user_type(AttributeDescription *ad) {
  return ad->ad_type->at_usage == LDAP_SCHEMA_USER_APPLICATIONS;
}

bool is_dsa_type(AttributeDescription *ad) {
  return ad->ad_type->at_usage == LDAP_SCHEMA_DSA_OPERATION;
}

// Whether the list names the description other than through "+".
bool named_in_list(AttributeDescription *ad, AttributeName *attrs) {
  for (AttributeName *an = attrs; an->an_name.bv_val != nullptr; ++an) {
    if (an->an_name.bv_len == 1 && an->an_name.bv_val[0] == '+') continue;
    // ad_inlist takes a list that ends with a null name, so each name is tested alone in front of
    // an empty terminator. A match can then come from this name only, not from a "+" elsewhere in
    // the list.
    AttributeName one[2] = {*an, {}};
    if (ad_inlist(ad, one)) return true;
  }
  return false;
}

// Whether an attribute of the entry (stored) or one computed for it is sent.
bool selected(Operation *op, Reply *rs, AttributeDescription *ad, bool computed) {
  // Without a requested list only user attributes go out; operational ones, stored or computed,
  // have to be asked for.
  if (rs->sr_attrs == nullptr) return is_user_type(ad);
  if (is_user_type(ad))
    return (rs->sr_attr_flags & VDS_ATTRS_ALL_USER) != 0 || ad_inlist(ad, rs->sr_attrs);
  // With a sync control in the request, "+" does not bring a DSA-usage attribute along, because
  // named_in_list skips that name. Other operational attributes follow the ordinary rule even
  // then.
  const bool sync_dsa = is_dsa_type(ad) && control_present(op, vds_cids.sc_sync);
  if (!sync_dsa) {
    return (rs->sr_attr_flags & VDS_ATTRS_ALL_OPERATIONAL) != 0 || ad_inlist(ad, rs->sr_attrs);
  }
  // Replicating: a server-specific attribute goes only when named, and a computed one never.
  return !computed && named_in_list(ad, rs->sr_attrs);
}

// One row of match flags per attribute of the list, one byte per value, in one zeroed block
// of operation memory; none for a list without values.
char **match_flags(Attribute *attrs, void *memctx) {
  std::size_t nattrs = 0, nvals = 0;
  for (Attribute *a = attrs; a != nullptr; a = a->a_link) {
    ++nattrs;
    nvals += a->a_numvals;
  }
  if (nattrs == 0 || nvals == 0) return nullptr;
  // The row pointers come first and the flag bytes follow them, so one free releases everything.
  // With 8-byte pointers, two attributes of 3 and 2 values take 2*8 + 5 = 21 bytes: row 0 starts
  // at byte 16 and row 1 at byte 19.
  auto *block = static_cast<char **>(
      vds_sl_calloc(1, nattrs * sizeof(char *) + nvals, memctx));
  char *bytes = reinterpret_cast<char *>(block + nattrs);
  std::size_t i = 0;
  for (Attribute *a = attrs; a != nullptr; a = a->a_link, ++i) {
    // An attribute without values gets a row that starts where the next one does; nothing reads
    // it, since the readers are bounded by a_numvals.
    block[i] = bytes;
    bytes += a->a_numvals;
  }
  return block;
}

// The state of one entry being sent.
class EntrySender {
 public:
  EntrySender(Operation *op, Reply *rs) : op_(op), rs_(rs), memctx_(op->o_hdr->oh_tmp_memctx) {
    acl_state_init(&acl_state_);
  }
  // Covers the early returns of send(), which leave the match flags allocated.
  ~EntrySender() { drop_flags(); }

  int send();

 private:
  // Records an encoding failure in the reply and returns its code, so callers can return the
  // result directly. log_fmt must take exactly one unsigned long, the connection id. Only the
  // sender's own element is freed here; a borrowed o_res_ber stays with whoever supplied it. It
  // must not be called before send() has set up the element.
  int fail(const char *log_fmt, const char *text) {
    vds_log(VDS_LOG_ANY, log_fmt, conn_id());
    if (op_->o_res_ber == nullptr) ber_free_buf(&own_ber_);
    rs_->sr_err = LDAP_OTHER;
    rs_->sr_text = text;
    return LDAP_OTHER;
  }
  unsigned long conn_id() const { return op_->o_hdr->oh_conn_id; }
  // Resetting the pointer makes a repeated call harmless: send() drops the flags before the write
  // and the destructor calls this again.
  void drop_flags() {
    if (flags_ != nullptr) vds_sl_free(flags_, memctx_);
    flags_ = nullptr;
  }
  bool allowed(Entry *e, AttributeDescription *ad, berval *val) {
    return access_allowed_mask(op_, e, ad, val, VDS_ACL_READ, &acl_state_, nullptr) != 0;
  }
  // Read access to the attribute as a whole; a refusal is logged.
  bool attribute_readable(Entry *e, AttributeDescription *ad) {
    if (allowed(e, ad, nullptr)) return true;
    vds_log(VDS_LOG_ACL, "send_search_entry: conn %lu access to attribute %s not allowed\n",
            conn_id(), ad->ad_name.bv_val);
    return false;
  }
  // Value j of attribute index of the list passes the values-return filter (if any).
  bool matched(int index, unsigned j) const {
    return !values_return_ || flags_ == nullptr || flags_[index][j] != 0;
  }
  // Writes the description and leaves two levels open, the attribute's sequence and its set of
  // values. Each successful call needs one close_attribute, or the nesting of the whole message is
  // wrong.
  int open_attribute(AttributeDescription *ad) {
    if (ber_printf(ber_, "{O[", &ad->ad_name) == -1)
      return fail("send_search_entry: conn %lu  ber_printf failed\n", kTextDescription);
    return 0;
  }
  int close_attribute(const char *log_fmt) {
    return ber_printf(ber_, "]N}") == -1 ? fail(log_fmt, kTextEnd) : 0;
  }
  int values_filter(Attribute *attrs);
  int stored_attributes(Entry *e);
  int computed_attributes(Entry *e);

  Operation *op_;
  Reply *rs_;
  void *memctx_;
  AccessCheckCache acl_state_;  // shared by every check of the entry
  BerElement own_ber_{};
  BerElement *ber_ = nullptr;
  char **flags_ = nullptr;
  bool values_return_ = false;
};

// Builds the match flags for one attribute list, replacing those of the list before, because rows
// are found by position in the list. A list without values leaves flags_ null, which matched()
// takes as nothing to filter out.
int EntrySender::values_filter(Attribute *attrs) {
  drop_flags();
  flags_ = match_flags(attrs, memctx_);
  if (flags_ == nullptr) return 0;
  if (filter_matched_values(op_, attrs, flags_) == -1) {
    return fail("send_search_entry: conn %lu matched values filtering failed\n",
                kTextMatchedValues);
  }
  return 0;
}

int EntrySender::stored_attributes(Entry *e) {
  constexpr const char kEndFailed[] = "send_search_entry: conn %lu ber_printf failed\n";
  int index = 0;
  // The index advances in the loop header so that attributes skipped with continue are counted
  // too: match_flags lays out a row for each attribute of the list, selected or not.
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link, ++index) {
    AttributeDescription *ad = a->a_desc;
    if (!selected(op_, rs_, ad, false)) continue;
    // No value is sent here, so access is checked on the attribute as a whole, and the attribute
    // goes out with an empty set of values.
    if (op_->ors_attrs_only) {
      if (!attribute_readable(e, ad)) continue;
      if (const int rc = open_attribute(ad); rc != 0) return rc;
      if (const int rc = close_attribute(kEndFailed); rc != 0) return rc;
      continue;
    }
    // The attribute is opened before its first value that goes out, and left out without one.
    bool opened = false;
    for (unsigned j = 0; j < a->a_numvals; ++j) {
      // Access is judged on the normalized value while the value sent below is the one in a_vals;
      // both arrays are used with the same index j. The check comes before the values-return
      // filter, so a refused value is logged even if the filter would have dropped it.
      if (!allowed(e, ad, &a->a_nvals[j])) {
        vds_log(VDS_LOG_ACL,
                "send_search_entry: conn %lu access to attribute %s, value #%d not allowed\n",
                conn_id(), ad->ad_name.bv_val, static_cast<int>(j));
        continue;
      }
      if (!matched(index, j)) continue;
      if (!opened) {
        if (const int rc = open_attribute(ad); rc != 0) return rc;
        opened = true;
      }
      if (ber_printf(ber_, "O", &a->a_vals[j]) == -1)
        return fail("send_search_entry: conn %lu  ber_printf failed.\n", kTextValues);
    }
    if (opened) {
      if (const int rc = close_attribute(kEndFailed); rc != 0) return rc;
    }
  }
  return 0;
}

int EntrySender::computed_attributes(Entry *e) {
  constexpr const char kFailed[] = "send_search_entry: conn %lu  ber_printf failed\n";
  // The flags still describe the stored attributes at this point. They are rebuilt for the
  // computed list, whose positions start again at 0.
  if (values_return_) {
    if (const int rc = values_filter(rs_->sr_operational_attrs); rc != 0) return rc;
  }
  int index = 0;
  for (Attribute *a = rs_->sr_operational_attrs; a != nullptr; a = a->a_link, ++index) {
    AttributeDescription *ad = a->a_desc;
    // Unlike a stored attribute sent with values, a computed one must first be readable as a
    // whole; its values are then checked one by one.
    if (!selected(op_, rs_, ad, true) || !attribute_readable(e, ad)) continue;
    // A computed attribute goes out even when none of its values may be read.
    if (const int rc = open_attribute(ad); rc != 0) return rc;
    // For a request of types only, the loop does not run and the set stays empty.
    for (unsigned j = 0; !op_->ors_attrs_only && j < a->a_numvals; ++j) {
      if (!allowed(e, ad, &a->a_vals[j])) {
        vds_log(VDS_LOG_ACL, "send_search_entry: conn %lu access to %s, value %d not allowed\n",
                conn_id(), ad->ad_name.bv_val, static_cast<int>(j));
        continue;
      }
      if (!matched(index, j)) continue;
      if (ber_printf(ber_, "O", &a->a_vals[j]) == -1) return fail(kFailed, kTextValues);
    }
    if (const int rc = close_attribute(kFailed); rc != 0) return rc;
  }
  return 0;
}

// Takes one entry from the checks to the write and returns LDAP_SUCCESS or the reason it stopped.
// The returns before the element is set up have nothing to free; later encoding failures must
// release own_ber_, which fail() does.
int EntrySender::send() {
  rs_->sr_type = REPLY_ENTRY;
  // A negative limit means none. With a limit of 2, entries go out at counts 0 and 1, and the call
  // made at count 2 is refused before any callback sees the entry.
  if (op_->ors_size_limit >= 0 && rs_->sr_nentries >= op_->ors_size_limit)
    return LDAP_SIZELIMIT_EXCEEDED;
  // The look happens at counts 63, 127, 191 and so on. A refusal leaves sr_nentries as it was, so
  // another attempt with the same count looks at the pause again instead of slipping past it.
  if (rs_->sr_nentries % kPauseCheckInterval == kPauseCheckInterval - 1 &&
      ldap_pvt_thread_pool_pausing(&connection_pool) > 0)
    return LDAP_BUSY;

  // selected() relies on these flags for every attribute, so they must match sr_attrs before
  // encoding starts; vds_send_search_entry clears them afterwards.
  rs_->sr_attr_flags = vds_attr_flags(rs_->sr_attrs);
  if (const int rc = backend_operational(op_, rs_); rc != 0) return rc;
  if (op_->o_callback != nullptr) {
    if (const int rc = vds_response_play(op_, rs_); rc != RESULT_CONTINUE) return rc;
  }

  // Read only after the callbacks, which were given the reply and may have put another entry in
  // it.
  Entry *e = rs_->sr_entry;
  vds_log(VDS_LOG_TRACE, "=> send_search_entry: conn %lu dn=\"%s\"%s\n", conn_id(),
          e->e_name.bv_val != nullptr ? e->e_name.bv_val : "",
          op_->ors_attrs_only ? " (attrsOnly)" : "");
  if (!allowed(e, vds_schema.si_ad_entry, nullptr)) {
    vds_log(VDS_LOG_ACL, "send_search_entry: conn %lu access to entry (%s) not allowed\n",
            conn_id(), e->e_name.bv_val != nullptr ? e->e_name.bv_val : "");
    return LDAP_INSUFFICIENT_ACCESS;
  }

  int rc;
  // A borrowed element receives just the tagged entry. An element of our own also gets the outer
  // message sequence and the message id, and the extra "N}" near the end of this method closes
  // that sequence; the two conditions must stay in step.
  if (op_->o_res_ber != nullptr) {
    ber_ = op_->o_res_ber;
    rc = ber_printf(ber_, "t{O{", kTagEntry, &e->e_name);
  } else {
    berval buf;
    buf.bv_len = entry_flatsize(e, 0);
    buf.bv_val = static_cast<char *>(vds_sl_malloc(buf.bv_len, memctx_));
    ber_init2(&own_ber_, &buf, LBER_USE_DER);
    // The buffer came from the operation's memory, so the element must use the same context when
    // it grows or frees it.
    ber_set_option(&own_ber_, LBER_OPT_BER_MEMCTX, &memctx_);
    ber_ = &own_ber_;
    rc = ber_printf(ber_, "{it{O{", op_->o_hdr->oh_msgid, kTagEntry, &e->e_name);
  }
  if (rc == -1) return fail("send_search_entry: conn %lu  ber_printf failed\n", kTextEncodingDn);

  values_return_ = control_present(op_, vds_cids.sc_valuesReturnFilter);
  if (values_return_) {
    if ((rc = values_filter(e->e_attrs)) != 0) return rc;
  }
  if ((rc = stored_attributes(e)) != 0) return rc;
  if ((rc = computed_attributes(e)) != 0) return rc;
  // Nothing needs the flags once both lists are encoded, so they are not held through a write that
  // may wait for the client.
  drop_flags();

  // The operands run in encoding order: the entry is closed, then the controls are added, then the
  // message around them is closed. Controls belong inside the message but outside the entry, so
  // the order cannot change.
  if (ber_printf(ber_, "}N}") == -1 || send_ldap_controls(op_, ber_, rs_->sr_ctrls) == -1 ||
      (op_->o_res_ber == nullptr && ber_printf(ber_, "N}") == -1)) {
    vds_log(VDS_LOG_ANY, "ber_printf failed\n");
    if (op_->o_res_ber == nullptr) ber_free_buf(&own_ber_);
    rs_->sr_err = LDAP_OTHER;
    rs_->sr_text = kTextEntryEnd;
    return LDAP_OTHER;
  }

  vds_log(VDS_LOG_STATS2, "%s ENTRY dn=\"%s\"\n", op_->o_hdr->oh_log_prefix,
          e->e_nname.bv_val != nullptr ? e->e_nname.bv_val : "");
  // All that goes to the client is encoded by now, so the entry is released before a write that
  // may take long. Nothing below may use e, which is why the line that logs its name comes first.
  rs_flush_entry(op_, rs_, nullptr);

  if (op_->o_res_ber == nullptr) {
    // The one entry of a plain base search, and the entry its database marks as the search's
    // last, are followed at once by the result, which takes them along in one write; other
    // entries go out now, or with the writer that is sending. Searches with controls (paged,
    // persistent, sync) keep nothing.
    const bool result_follows =
        op_->o_tag == LDAP_REQ_SEARCH && op_->o_ctrls == nullptr &&
        (op_->ors_search_scope == LDAP_SCOPE_BASE || (rs_->sr_flags & REPLY_LAST_ENTRY) != 0);
    const std::int64_t bytes = result_follows ? send_ldap_ber_more(op_, &own_ber_)
                                              : send_ldap_ber_handover(op_, &own_ber_);
    ber_free_buf(&own_ber_);
    if (bytes < 0) {
      vds_log(VDS_LOG_ANY, "send_search_entry: conn %lu  ber write failed.\n", conn_id());
      return LDAP_UNAVAILABLE;
    }
    // Entries encoded into a borrowed element do not reach this point, so they count neither
    // towards the size limit nor in the statistics.
    ++rs_->sr_nentries;
    if (StatCounters *st = op_->o_hdr->oh_counters) {
      ldap_pvt_thread_mutex_lock(&st->st_mutex);
      st->st_bytes += static_cast<std::uint64_t>(bytes);
      ++st->st_entries;
      ++st->st_pdus;
      ldap_pvt_thread_mutex_unlock(&st->st_mutex);
    }
  }
  vds_log(VDS_LOG_TRACE, "<= send_search_entry: conn %lu exit.\n", conn_id());
  return LDAP_SUCCESS;
}

// Frees the controls only when the flag says that the reply owns them; a list owned elsewhere
// keeps its pointer. The flag is cleared in both cases, so a second call does nothing.
void free_reply_ctrls(Operation *op, Reply *rs) {
  if ((rs->sr_flags & REPLY_CTRLS_FREE) && rs->sr_ctrls != nullptr) {
    vds_free_ctrls(op, rs->sr_ctrls);
    rs->sr_ctrls = nullptr;
  }
  rs->sr_flags &= ~REPLY_CTRLS_FREE;
}

// The first format leaves the message sequence open so that the controls land inside it, after the
// URLs. On failure the element is left for the caller to free.
int encode_reference(Operation *op, Reply *rs, BerElement *ber) {
  if (ber_printf(ber, "{it{W}", op->o_hdr->oh_msgid, kTagReference, rs->sr_ref) == -1) return -1;
  if (send_ldap_controls(op, ber, rs->sr_ctrls) == -1) return -1;
  return ber_printf(ber, "N}") == -1 ? -1 : 0;
}

// The reference's checks, encoding and write; the caller releases the entry and runs the
// clean-up.
int send_reference(Operation *op, Reply *rs, const char *dn, bool *flushed) {
  if (op->o_callback != nullptr) {
    if (const int rc = vds_response_play(op, rs); rc != RESULT_CONTINUE) return rc;
  }
  vds_log(VDS_LOG_TRACE, "=> send_search_reference: dn=\"%s\"\n", dn);
  // A reference without an entry has nothing to check access against and goes on directly.
  if (Entry *e = rs->sr_entry) {
    if (access_allowed_mask(op, e, vds_schema.si_ad_entry, nullptr, VDS_ACL_READ, nullptr,
                            nullptr) == 0) {
      vds_log(VDS_LOG_ACL, "send_search_reference: access to entry not allowed\n");
      return 1;
    }
    if (access_allowed_mask(op, e, vds_schema.si_ad_ref, nullptr, VDS_ACL_READ, nullptr,
                            nullptr) == 0) {
      vds_log(VDS_LOG_ACL, "send_search_reference: access to reference not allowed\n");
      return 1;
    }
  }
  // The reference is left out on purpose here, so the caller gets 0 and not an error.
  if (control_present(op, vds_cids.sc_domainScope)) {
    vds_log(VDS_LOG_ANY, "send_search_reference: domainScope control in (%s)\n", dn);
    return 0;
  }
  if (rs->sr_ref == nullptr) {
    vds_log(VDS_LOG_ANY, "send_search_reference: null ref in (%s)\n", dn);
    return 1;
  }
  // The URLs are gathered in the reply instead of being sent as a message. An empty list adds
  // nothing and still succeeds.
  if (op->o_hdr->oh_protocol < LDAP_VERSION3) {
    // An LDAPv2 client learns of references from the final result's text.
    if (rs->sr_ref[0].bv_val == nullptr) return 0;
    return value_add(&rs->sr_v2_referrals, rs->sr_ref) != 0 ? LDAP_OTHER : 0;
  }

  BerElement ber;
  ber_init_w_nullc(&ber, LBER_USE_DER);
  ber_set_option(&ber, LBER_OPT_BER_MEMCTX, &op->o_hdr->oh_tmp_memctx);
  if (encode_reference(op, rs, &ber) == -1) {
    vds_log(VDS_LOG_ANY, "send_search_reference: ber_printf failed\n");
    ber_free_buf(&ber);
    rs->sr_err = LDAP_OTHER;
    rs->sr_text = kTextRefDn;
    return -1;
  }
  // Released before the write, as for entries; the flag then tells vds_send_search_reference not
  // to release it a second time.
  rs_flush_entry(op, rs, nullptr);
  *flushed = true;
  const std::int64_t bytes = send_ldap_ber_handover(op, &ber);
  ber_free_buf(&ber);
  if (bytes < 0) return LDAP_UNAVAILABLE;
  if (StatCounters *st = op->o_hdr->oh_counters) {
    ldap_pvt_thread_mutex_lock(&st->st_mutex);
    st->st_bytes += static_cast<std::uint64_t>(bytes);
    ++st->st_refs;
    ++st->st_pdus;
    ldap_pvt_thread_mutex_unlock(&st->st_mutex);
  }
  int i = 0;
  for (BervalArray url = rs->sr_ref; url->bv_val != nullptr; ++url, ++i)
    vds_log(VDS_LOG_STATS2, "%s REF #%d \"%s\"\n", op->o_hdr->oh_log_prefix, i, url->bv_val);
  if (i == 0) vds_log(VDS_LOG_STATS2, "%s REF \"(null)\"\n", op->o_hdr->oh_log_prefix);
  vds_log(VDS_LOG_TRACE, "<= send_search_reference\n");
  return 0;
}

}  // namespace

// Sums up the list in two independent choices. No list gives all user and no operational
// attributes; "cn" alone gives neither group as a whole, leaving selected() to match by name; "*"
// with "+" gives both.
std::uint64_t vds_attr_flags(AttributeName *an) {
  if (an == nullptr) return VDS_ATTRS_NO_OPERATIONAL | VDS_ATTRS_ALL_USER;
  static const berval star = {1, const_cast<char *>("*")};
  static const berval plus = {1, const_cast<char *>("+")};
  const bool all_user = an_find(an, &star) != 0;
  const bool all_oper = an_find(an, &plus) != 0;
  return (all_user ? VDS_ATTRS_ALL_USER : VDS_ATTRS_NO_USER) |
         (all_oper ? VDS_ATTRS_ALL_OPERATIONAL : VDS_ATTRS_NO_OPERATIONAL);
}

int vds_send_search_entry(Operation *op, Reply *rs) {
  int rc;
  {
    // The inner scope ends the sender, and with it the match flags, before the clean-up callbacks
    // run and the computed attributes are freed.
    EntrySender sender(op, rs);
    rc = sender.send();
  }
  // This runs even when send() stopped before playing the responses, at the size limit for
  // instance, so a clean-up function may be called for an entry its response function did not see.
  if (op->o_callback != nullptr) vds_cleanup_play(op, rs);
  // Computed attributes belong to one entry; clearing the pointer keeps them from being sent with,
  // or freed again after, the next one.
  if (rs->sr_operational_attrs != nullptr) attrs_free(rs->sr_operational_attrs);
  rs->sr_operational_attrs = nullptr;
  rs->sr_attr_flags = 0;
  // Meant for the returns that come before send() releases the entry. It is skipped when a
  // callback has turned the reply into another type.
  if (op->o_tag == LDAP_REQ_SEARCH && rs->sr_type == REPLY_ENTRY) rs_flush_entry(op, rs, nullptr);
  free_reply_ctrls(op, rs);
  return rc;
}

int vds_send_search_reference(Operation *op, Reply *rs) {
  // The name points into the entry, so send_reference may use it only until the entry is flushed.
  const char *dn = rs->sr_entry != nullptr && rs->sr_entry->e_name.bv_val != nullptr
                       ? rs->sr_entry->e_name.bv_val
                       : "(null)";
  rs->sr_type = REPLY_REFERENCE;
  bool flushed = false;
  const int rc = send_reference(op, rs, dn, &flushed);
  if (!flushed) rs_flush_entry(op, rs, nullptr);
  if (op->o_callback != nullptr) vds_cleanup_play(op, rs);
  free_reply_ctrls(op, rs);
  return rc;
}

// Encodes the entry as the value of a pre-read or post-read control and stores the control in
// *ctrl. A null *ctrl gets a new control; otherwise the control there is reused, and its old value
// must come from this operation's memory. On failure *ctrl is left untouched.
int vds_read_controls(Operation *op, Reply *rs, Entry *e, const berval *oid, LDAPControl **ctrl) {
  vds_log(VDS_LOG_ANY, "%s vds_read_controls: (%s) %s\n", op->o_hdr->oh_log_prefix, oid->bv_val,
          e->e_nname.bv_val != nullptr ? e->e_nname.bv_val : "");
  // Any identifier other than the pre-read one is handled as post-read.
  const bool pre = oid->bv_len == vds_pre_read_bv.bv_len &&
                   std::memcmp(oid->bv_val, vds_pre_read_bv.bv_val, oid->bv_len) == 0;
  const int cid = pre ? vds_cids.sc_preRead : vds_cids.sc_postRead;
  rs->sr_entry = e;
  // The attribute list comes from the request's control. Without one it is null, and the entry is
  // sent with its user attributes only.
  rs->sr_attrs = cid > 0 && op->o_controls != nullptr
                     ? static_cast<AttributeName *>(op->o_controls[cid])
                     : nullptr;

  void *memctx = op->o_hdr->oh_tmp_memctx;
  berval buf;
  buf.bv_len = entry_flatsize(e, 0);
  buf.bv_val = static_cast<char *>(vds_sl_malloc(buf.bv_len, memctx));
  BerElement ber;
  ber_init2(&ber, &buf, LBER_USE_DER);
  ber_set_option(&ber, LBER_OPT_BER_MEMCTX, &memctx);

  // The entry is encoded by the entry sender on a copy of the operation that writes into the
  // element instead of the connection.
  alignas(Operation) unsigned char copy_storage[sizeof(Operation)];
  // The copy is shallow: it shares the header, and so the memory context and connection id, with
  // the original. The fields set below change in the copy alone.
  std::memcpy(copy_storage, static_cast<const void *>(op), sizeof(Operation));
  auto *copy = reinterpret_cast<Operation *>(copy_storage);
  copy->o_res_ber = &ber;
  // Without callbacks in the copy, the request's own chain neither sees nor stops this internal
  // entry.
  copy->o_callback = nullptr;
  copy->ors_size_limit = 1;
  copy->ors_attrs_only = 0;
  const int rc = vds_send_search_entry(copy, rs);
  if (rc != LDAP_SUCCESS) {
    // The entry sender leaves a borrowed element alone when it fails, so it is freed here.
    ber_free_buf(&ber);
    return rc;
  }

  berval value;
  // With 0 as the last argument the value points into the element's buffer instead of a copy. On
  // success the element must therefore not be freed: the control now holds that memory.
  if (ber_flatten2(&ber, &value, 0) == -1) {
    ber_free_buf(&ber);
    return LDAP_OTHER;
  }
  LDAPControl *c = *ctrl;
  if (c != nullptr) {
    vds_sl_free(c->ldctl_value.bv_val, memctx);
  } else {
    // The control itself comes from the general heap while its value lives in operation memory, so
    // the two must be released differently.
    c = static_cast<LDAPControl *>(ch_calloc(1, sizeof(LDAPControl)));
    *ctrl = c;
  }
  // The identifier is not copied, so the string behind oid must outlive the control.
  c->ldctl_oid = oid->bv_val;
  c->ldctl_critical = 0;
  c->ldctl_value = value;
  return LDAP_SUCCESS;
}
