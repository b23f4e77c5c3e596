// The senders of search entries and references, the attribute kinds a request asked for, and
// the pre-read and post-read response controls built with the entry sender.
#include <cstring>

#include "access/access.h"
#include "access/read_check.h"
#include "base/log.h"
#include "base/thread_settings.h"
#include "core/backend_queries.h"
#include "core/controls.h"
#include "core/counters.h"
#include "core/values_return_filter.h"
#include "memory/memory.h"
#include "model/attribute_name.h"
#include "model/entry.h"
#include "model/entry_encoding.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "send/ber_bytes.h"
#include "send/send.h"
#include "vds/ldap.h"
#include "vds/threads.h"

namespace {

constexpr ber_tag_t kTagEntry = LDAP_RES_SEARCH_ENTRY;
constexpr ber_tag_t kTagReference = LDAP_RES_SEARCH_REFERENCE;
// Entries between two looks at a pending pause of the pool.
constexpr int kPauseCheckInterval = 64;

constexpr const char kTextMatchedValues[] = "matched values filtering error";
constexpr const char kTextEntryEnd[] = "encode entry end error";
constexpr const char kTextRefDn[] = "encode DN error";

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
    AttributeName one[2] = {*an, {}};
    if (ad_inlist(ad, one)) return true;
  }
  return false;
}

// Whether an attribute of the entry (stored) or one computed for it is sent, worked out from
// the list.
bool selected_by_list(Operation *op, Reply *rs, AttributeDescription *ad, bool computed) {
  if (rs->sr_attrs == nullptr) return is_user_type(ad);
  if (is_user_type(ad))
    return (rs->sr_attr_flags & VDS_ATTRS_ALL_USER) != 0 || ad_inlist(ad, rs->sr_attrs);
  const bool sync_dsa = is_dsa_type(ad) && control_present(op, vds_cids.sc_sync);
  if (!sync_dsa) {
    return (rs->sr_attr_flags & VDS_ATTRS_ALL_OPERATIONAL) != 0 || ad_inlist(ad, rs->sr_attrs);
  }
  // Replicating: a server-specific attribute goes only when named, and a computed one never.
  return !computed && named_in_list(ad, rs->sr_attrs);
}

// The request decoder's note of its last list (vds_note_request_attrs): each thread's own.
struct RequestListNote {
  const AttributeName *list = nullptr;
  std::uint64_t content = 0;
};
thread_local RequestListNote request_list_note;

// vds_noted_request_content, inline where the sender asks.
std::uint64_t noted_content(const AttributeName *attrs) {
  const RequestListNote &note = request_list_note;
  return note.list == attrs ? note.content : 0;
}

// What an attribute list selects, remembered by the thread for each description it was asked
// about while the list stays the same (its names and resolved descriptions, and whether the
// request replicates): the entries of a search ask the same questions of one list, and each
// answer from the list walks it name by name. A list too long to be copied is not remembered.
class SelectionMemo {
 public:
  // Makes the memo the list's, for a request that replicates or not and the attribute kinds
  // the reply asks for, kept when it holds those already: false when the list cannot be
  // remembered. The kinds the list itself names are worked out at once (list_flags). held:
  // the caller found the memo holding the list, and it has not been made another's since.
  bool use(AttributeName *attrs, bool sync, std::uint64_t kinds, bool held = false) {
    if ((held || holds(attrs)) && sync == sync_ && kinds == kinds_) return true;
    valid_ = false;
    ++serial_;
    std::size_t n = 0, bytes = 0;
    for (AttributeName *an = attrs; an->an_name.bv_val != nullptr; ++an, ++n) {
      if (n == kMaxNames || bytes + an->an_name.bv_len > sizeof text_) return false;
      names_[n] = {an->an_name.bv_len, an->an_desc, bytes};
      std::memcpy(text_ + bytes, an->an_name.bv_val, an->an_name.bv_len);
      bytes += an->an_name.bv_len;
    }
    count_ = n;
    content_ = noted_content(attrs);
    sync_ = sync;
    kinds_ = kinds;
    flags_ = vds_attr_flags(attrs);
    std::memset(slots_, 0, sizeof slots_);
    used_ = 0;
    valid_ = true;
    return true;
  }
  std::uint64_t list_flags() const { return flags_; }
  // Changes whenever the memo is made another list's.
  std::uint64_t serial() const { return serial_; }
  // 1 or 0 when the answer for the description is remembered, else -1.
  int find(const AttributeDescription *ad, bool computed) const {
    for (std::size_t i = hash(ad);; i = (i + 1) % kSlots) {
      if (slots_[i].ad == nullptr) return -1;
      if (slots_[i].ad == ad) return (slots_[i].answers >> (computed ? 2 : 0) & 3) - 1;
    }
  }
  void keep(const AttributeDescription *ad, bool computed, bool selected) {
    const unsigned bits = (selected ? 2u : 1u) << (computed ? 2 : 0);
    for (std::size_t i = hash(ad);; i = (i + 1) % kSlots) {
      if (slots_[i].ad == ad) {
        slots_[i].answers |= bits;
        return;
      }
      if (slots_[i].ad == nullptr) {
        // Half full at most, so that a search never runs long.
        if (used_ == kSlots / 2) return;
        slots_[i] = {ad, bits};
        ++used_;
        return;
      }
    }
  }

  // Whether the memo is made for a list that selects as the same names and descriptions do.
  // An element with a description selects by it, its name's length and first byte (a "-" in
  // front selects that description alone) and nothing else of its text; the names of the
  // others ("*", "+", classes, names of no type) are compared whole. A list noted with the
  // number of the decoder's list the memo was made or found to hold has that list's names and
  // descriptions: it is held without a compare.
  bool holds(AttributeName *attrs) {
    if (!valid_) return false;
    const std::uint64_t content = noted_content(attrs);
    if (content != 0 && content == content_) return true;
    if (!same_names(attrs)) return false;
    content_ = content;
    return true;
  }

 private:
  bool same_names(AttributeName *attrs) const {
    std::size_t n = 0;
    for (AttributeName *an = attrs; an->an_name.bv_val != nullptr; ++an, ++n) {
      if (n == count_) return false;
      const Name &kept = names_[n];
      if (kept.len != an->an_name.bv_len || kept.desc != an->an_desc) return false;
      if (kept.len == 0) continue;
      if (kept.desc != nullptr ? text_[kept.at] != an->an_name.bv_val[0]
                               : std::memcmp(text_ + kept.at, an->an_name.bv_val, kept.len) != 0)
        return false;
    }
    return n == count_;
  }

  static constexpr std::size_t kMaxNames = 32;
  static constexpr std::size_t kSlots = 128;
  static std::size_t hash(const AttributeDescription *ad) {
    // The top bits of a multiplicative hash: kSlots is 2 to the 7th.
    static_assert(kSlots == 128);
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ad)) >> 4) *
            0x9E3779B97F4A7C15ull >> 57);
  }

  struct Name {
    ber_len_t len;
    AttributeDescription *desc;
    std::size_t at;  // in text_
  };
  struct Slot {
    const AttributeDescription *ad;
    unsigned answers;  // two bits each for stored and computed: 0 unknown, 1 no, 2 yes
  };
  bool valid_ = false;
  std::uint64_t serial_ = 0;
  // The number of the decoder's list the memo's names are known to be (0: none).
  std::uint64_t content_ = 0;
  bool sync_ = false;
  std::size_t count_ = 0;
  std::uint64_t kinds_ = 0;
  std::uint64_t flags_ = 0;
  Name names_[kMaxNames];
  char text_[1024];
  Slot slots_[kSlots];
  std::size_t used_ = 0;
};
thread_local SelectionMemo selection_memo;

// The thread's memo while it is still the one made the reply's list's (serial), or none.
struct MemoUse {
  SelectionMemo *memo = nullptr;
  std::uint64_t serial = 0;
};

// The list's answer for a description the memo has not met (or without a memo), kept in the
// memo when there is one: apart from selected, so that the remembered answer stays inline.
[[gnu::noinline]] bool selected_by_list_kept(Operation *op, Reply *rs, AttributeDescription *ad,
                                             bool computed, SelectionMemo *memo) {
  const bool answer = selected_by_list(op, rs, ad, computed);
  if (memo != nullptr) memo->keep(ad, computed, answer);
  return answer;
}

// Whether an attribute of the entry (stored) or one computed for it is sent; `use` names the
// memo of the reply's list, unless a search run meanwhile (by an access check) took it over.
inline bool selected(Operation *op, Reply *rs, AttributeDescription *ad, bool computed,
                     const MemoUse &use) {
  SelectionMemo *memo = use.memo;
  if (memo == nullptr || memo->serial() != use.serial)
    return selected_by_list_kept(op, rs, ad, computed, nullptr);
  if (const int known = memo->find(ad, computed); known >= 0) return known != 0;
  return selected_by_list_kept(op, rs, ad, computed, memo);
}

// ---- The entry's encoding -------------------------------------------------------------------

using vds_ber_bytes::integer_size;
using vds_ber_bytes::kTagInteger;
using vds_ber_bytes::kTagSequence;
using vds_ber_bytes::kTagSet;
using vds_ber_bytes::length_size;
using vds_ber_bytes::put_integer;
using vds_ber_bytes::put_length;

// Tag byte and longest length of a SEQUENCE or SET header.
constexpr std::size_t kConstructedHeader = 1 + 5;
// Tag byte and longest length of a primitive element's header.
constexpr std::size_t kPrimitiveHeader = 1 + 9;
// Longest INTEGER element of a message ID.
constexpr std::size_t kIntegerElement = 2 + 4;
// Longest entry the element encoder takes (the most content it gives one element).
constexpr std::size_t kMaxEntryBytes = 0x7FFFFFEE;

// One search entry, or one whole SearchResultEntry message, encoded as the element encoder
// writes it (primitive lengths in the shortest form; constructed ones too under DER, else
// always in five bytes), but into one buffer whose lengths are worked out as each part closes:
// a few calls an entry instead of three an attribute and one a value. Room for the headers
// in front of the attribute list is kept from the start, and they are written backwards from
// the list once it is complete. The buffer starts on the stack and grows in the operation's
// memory.
class EntryEncoder {
 public:
  EntryEncoder(void *memctx, bool der, const berval &dn, bool message)
      : memctx_(memctx), der_(der), dn_(dn) {
    len_ = (message ? kConstructedHeader + kIntegerElement : 0) + kConstructedHeader +
           kPrimitiveHeader + dn.bv_len + kConstructedHeader;
    room(0);
    list_at_ = len_;
  }
  ~EntryEncoder() {
    if (buf_ != small_) vds_sl_free(buf_, memctx_);
  }
  EntryEncoder(const EntryEncoder &) = delete;
  EntryEncoder &operator=(const EntryEncoder &) = delete;

  // Opens SEQUENCE { type, SET { of one attribute: room for its headers is kept until its
  // values are known, as much as they take when the lengths are short (the fewest bytes a
  // length takes).
  void open(const berval &type) {
    type_ = &type;
    attr_at_ = len_;
    reserved_ = 2 * (1 + constructed_length_size(0)) + 1 + length_size(type.bv_len) + type.bv_len;
    room(reserved_);
    len_ += reserved_;
  }
  void value(const berval &v) {
    len_ = static_cast<std::size_t>(put_octets(room(kPrimitiveHeader + v.bv_len), v) - buf_);
  }
  // Closes the SET and the SEQUENCE: the headers go in front of the values, which move up
  // when the lengths take more room than was kept.
  [[gnu::always_inline]] void close() {
    const berval &type = *type_;
    const std::size_t type_element = 1 + length_size(type.bv_len) + type.bv_len;
    const std::size_t values_at = attr_at_ + reserved_;
    const std::size_t set_content = len_ - values_at;
    const std::size_t set_header = 1 + constructed_length_size(set_content);
    const std::size_t seq_content = type_element + set_header + set_content;
    const std::size_t header = 1 + constructed_length_size(seq_content) + type_element + set_header;
    if (header > reserved_) {
      const std::size_t more = header - reserved_;
      room(more);
      std::memmove(buf_ + values_at + more, buf_ + values_at, set_content);
      len_ += more;
    }
    unsigned char *out = buf_ + attr_at_;
    *out++ = kTagSequence;
    out = put_constructed_length(out, seq_content);
    out = put_octets(out, type);
    *out++ = kTagSet;
    put_constructed_length(out, set_content);
  }

  // Closes the entry: [APPLICATION 4] { objectName, SEQUENCE { attributes } }.
  void end_entry() {
    const std::size_t list = len_ - list_at_;
    const std::size_t list_header = 1 + constructed_length_size(list);
    const std::size_t dn_element = 1 + length_size(dn_.bv_len) + dn_.bv_len;
    const std::size_t content = dn_element + list_header + list;
    start_ = list_at_ - list_header - dn_element - 1 - constructed_length_size(content);
    unsigned char *out = buf_ + start_;
    *out++ = static_cast<unsigned char>(kTagEntry);
    out = put_constructed_length(out, content);
    out = put_octets(out, dn_);
    *out++ = kTagSequence;
    put_constructed_length(out, list);
  }
  // Appends encoded bytes (the controls of a message).
  void append(const char *bytes, std::size_t n) {
    if (n == 0) return;
    std::memcpy(room(n), bytes, n);
    len_ += n;
  }
  // Closes the message: SEQUENCE { messageID, the entry, the controls appended }.
  void end_message(ber_int_t msgid) {
    const std::size_t id_bytes = integer_size(msgid);
    const std::size_t content = 2 + id_bytes + (len_ - start_);
    start_ -= 2 + id_bytes + 1 + constructed_length_size(content);
    unsigned char *out = buf_ + start_;
    *out++ = kTagSequence;
    out = put_constructed_length(out, content);
    put_integer(out, kTagInteger, msgid);
  }

  // The encoding made by the last end_entry or end_message.
  char *data() { return reinterpret_cast<char *>(buf_ + start_); }
  std::size_t size() const { return len_ - start_; }

 private:
  std::size_t constructed_length_size(std::size_t len) const {
    return der_ ? length_size(len) : 5;
  }
  unsigned char *put_constructed_length(unsigned char *out, std::size_t len) const {
    if (der_) return put_length(out, len);
    *out++ = 0x84;
    for (int i = 3; i >= 0; --i) *out++ = static_cast<unsigned char>(len >> (8 * i));
    return out;
  }
  // An OCTET STRING at out; the position after it.
  static unsigned char *put_octets(unsigned char *out, const berval &v) {
    return vds_ber_bytes::put_octets(out, v.bv_val, v.bv_len);
  }
  // Room for n more bytes after the written ones.
  unsigned char *room(std::size_t n) {
    if (cap_ - len_ < n || cap_ < len_) grow(n);
    return buf_ + len_;
  }
  // The buffer made large enough for n more bytes after the written ones: apart from room, so
  // that the common case stays small enough to be inlined.
  [[gnu::noinline]] void grow(std::size_t n) {
    std::size_t cap = cap_ * 2;
    while (cap < len_ || cap - len_ < n) cap *= 2;
    void *grown =
        buf_ == small_ ? vds_sl_malloc(cap, memctx_) : vds_sl_realloc(buf_, cap, memctx_);
    if (buf_ == small_) std::memcpy(grown, small_, std::min(len_, cap_));
    buf_ = static_cast<unsigned char *>(grown);
    cap_ = cap;
  }

  void *memctx_;
  bool der_;
  const berval &dn_;
  unsigned char small_[2048];
  unsigned char *buf_ = small_;
  std::size_t cap_ = sizeof small_;
  std::size_t len_ = 0;
  std::size_t list_at_ = 0;  // where the attribute list begins
  std::size_t start_ = 0;    // where the last closed entry or message begins
  const berval *type_ = nullptr;
  std::size_t attr_at_ = 0;   // where the open attribute begins
  std::size_t reserved_ = 0;  // the room kept there for its headers
};

// One row of match flags per attribute of the list, one byte per value, in one zeroed block
// of operation memory; none for a list without values.
char **match_flags(Attribute *attrs, void *memctx) {
  std::size_t nattrs = 0, nvals = 0;
  for (Attribute *a = attrs; a != nullptr; a = a->a_link) {
    ++nattrs;
    nvals += a->a_numvals;
  }
  if (nattrs == 0 || nvals == 0) return nullptr;
  auto *block = static_cast<char **>(
      vds_sl_calloc(1, nattrs * sizeof(char *) + nvals, memctx));
  char *bytes = reinterpret_cast<char *>(block + nattrs);
  std::size_t i = 0;
  for (Attribute *a = attrs; a != nullptr; a = a->a_link, ++i) {
    block[i] = bytes;
    bytes += a->a_numvals;
  }
  return block;
}

// The state of one entry being sent.
class EntrySender {
 public:
  EntrySender(Operation *op, Reply *rs) : op_(op), rs_(rs), memctx_(op->o_hdr->oh_tmp_memctx) {}
  ~EntrySender() { drop_flags(); }

  int send();

 private:
  int fail(const char *log_fmt, const char *text) {
    vds_log(VDS_LOG_ANY, log_fmt, conn_id());
    rs_->sr_err = LDAP_OTHER;
    rs_->sr_text = text;
    return LDAP_OTHER;
  }
  unsigned long conn_id() const { return op_->o_hdr->oh_conn_id; }
  void drop_flags() {
    if (flags_ != nullptr) vds_sl_free(flags_, memctx_);
    flags_ = nullptr;
  }
  bool allowed(Entry *e, AttributeDescription *ad, berval *val) {
    return acl_read_allowed(op_, e, ad, val, acl_state_) != 0;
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
  int values_filter(Attribute *attrs);
  bool append_controls(EntryEncoder *encoder);
  void stored_attributes(Entry *e);
  int computed_attributes(Entry *e);

  Operation *op_;
  Reply *rs_;
  void *memctx_;
  // Shared by every check of the entry: own_acl_state_, or the state of the entry's open walks.
  AccessCheckCache *acl_state_ = nullptr;
  AccessCheckCache own_acl_state_;
  char **flags_ = nullptr;
  bool values_return_ = false;
  EntryEncoder *encoder_ = nullptr;  // the entry, while its attributes are chosen
  MemoUse memo_;                     // what the reply's list selects, remembered
};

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

// The reply's controls, encoded apart and appended to the message; false when they cannot be
// encoded.
bool EntrySender::append_controls(EntryEncoder *encoder) {
  BerElement ber;
  ber_init_w_nullc(&ber, LBER_USE_DER);
  ber_set_option(&ber, LBER_OPT_BER_MEMCTX, &memctx_);
  const bool encoded = send_ldap_controls(op_, &ber, rs_->sr_ctrls) != -1;
  if (encoded) encoder->append(ber.ber_buf, static_cast<std::size_t>(ber.ber_ptr - ber.ber_buf));
  ber_free_buf(&ber);
  return encoded;
}

void EntrySender::stored_attributes(Entry *e) {
  int index = 0;
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link, ++index) {
    AttributeDescription *ad = a->a_desc;
    if (!selected(op_, rs_, ad, false, memo_)) continue;
    if (op_->ors_attrs_only) {
      if (!attribute_readable(e, ad)) continue;
      encoder_->open(ad->ad_name);
      encoder_->close();
      continue;
    }
    // The attribute is opened before its first value that goes out, and left out without one.
    bool opened = false;
    // Once a value's check is answered from what the entry's checks hold, each later value of
    // the attribute is answered alike and leaves the state as it stands (a kept decision, or
    // the last decision, of one value of this attribute, not value-dependent): it is not asked.
    int known = -1;
    for (unsigned j = 0; j < a->a_numvals; ++j) {
      if (known < 0) known = acl_read_known(op_, e, ad, &a->a_nvals[j], acl_state_);
      const bool readable =
          known >= 0 ? known != 0
                     : access_allowed_mask(op_, e, ad, &a->a_nvals[j], VDS_ACL_READ, acl_state_,
                                           nullptr) != 0;
      if (!readable) {
        vds_log(VDS_LOG_ACL,
                "send_search_entry: conn %lu access to attribute %s, value #%d not allowed\n",
                conn_id(), ad->ad_name.bv_val, static_cast<int>(j));
        continue;
      }
      if (!matched(index, j)) continue;
      if (!opened) {
        encoder_->open(ad->ad_name);
        opened = true;
      }
      encoder_->value(a->a_vals[j]);
    }
    if (opened) encoder_->close();
  }
}

int EntrySender::computed_attributes(Entry *e) {
  if (values_return_) {
    if (const int rc = values_filter(rs_->sr_operational_attrs); rc != 0) return rc;
  }
  int index = 0;
  for (Attribute *a = rs_->sr_operational_attrs; a != nullptr; a = a->a_link, ++index) {
    AttributeDescription *ad = a->a_desc;
    if (!selected(op_, rs_, ad, true, memo_) || !attribute_readable(e, ad)) continue;
    // A computed attribute goes out even when none of its values may be read.
    encoder_->open(ad->ad_name);
    for (unsigned j = 0; !op_->ors_attrs_only && j < a->a_numvals; ++j) {
      if (!allowed(e, ad, &a->a_vals[j])) {
        vds_log(VDS_LOG_ACL, "send_search_entry: conn %lu access to %s, value %d not allowed\n",
                conn_id(), ad->ad_name.bv_val, static_cast<int>(j));
        continue;
      }
      if (!matched(index, j)) continue;
      encoder_->value(a->a_vals[j]);
    }
    encoder_->close();
  }
  return 0;
}

int EntrySender::send() {
  rs_->sr_type = REPLY_ENTRY;
  if (op_->ors_size_limit >= 0 && rs_->sr_nentries >= op_->ors_size_limit)
    return LDAP_SIZELIMIT_EXCEEDED;
  if (rs_->sr_nentries % kPauseCheckInterval == kPauseCheckInterval - 1 &&
      ldap_pvt_thread_pool_pausing(&connection_pool) > 0)
    return LDAP_BUSY;

  const bool sync = control_present(op_, vds_cids.sc_sync);
  AttributeName *const attrs = rs_->sr_attrs;
  const bool held = attrs != nullptr && selection_memo.holds(attrs);
  const std::uint64_t held_serial = selection_memo.serial();
  rs_->sr_attr_flags = held ? selection_memo.list_flags() : vds_attr_flags(attrs);
  if (const int rc = backend_operational(op_, rs_); rc != 0) return rc;
  if (op_->o_callback != nullptr) {
    if (const int rc = vds_response_play(op_, rs_); rc != RESULT_CONTINUE) return rc;
  }
  // A callback may have given the reply another list or other kinds, or run a search of its
  // own: the memo is taken again for what the reply holds now. Without a callback, the same
  // list under the same memo is known to be held already.
  const bool still_held = held && op_->o_callback == nullptr && rs_->sr_attrs == attrs &&
                          selection_memo.serial() == held_serial;
  if (rs_->sr_attrs != nullptr &&
      selection_memo.use(rs_->sr_attrs, sync, rs_->sr_attr_flags, still_held))
    memo_ = {&selection_memo, selection_memo.serial()};

  Entry *e = rs_->sr_entry;
  acl_state_ = acl_state_begin(&own_acl_state_, op_, e);
  vds_log(VDS_LOG_TRACE, "=> send_search_entry: conn %lu dn=\"%s\"%s\n", conn_id(),
          e->e_name.bv_val != nullptr ? e->e_name.bv_val : "",
          op_->ors_attrs_only ? " (attrsOnly)" : "");
  if (!allowed(e, vds_schema.si_ad_entry, nullptr)) {
    vds_log(VDS_LOG_ACL, "send_search_entry: conn %lu access to entry (%s) not allowed\n",
            conn_id(), e->e_name.bv_val != nullptr ? e->e_name.bv_val : "");
    return LDAP_INSUFFICIENT_ACCESS;
  }

  // Into an element of the caller's the entry goes alone, followed by the controls; otherwise
  // it is a whole message, sent from the encoder's buffer.
  BerElement *into = op_->o_res_ber;
  EntryEncoder encoder(memctx_, into == nullptr || (into->ber_options & LBER_USE_DER) != 0,
                       e->e_name, into == nullptr);
  encoder_ = &encoder;
  int rc;
  values_return_ = control_present(op_, vds_cids.sc_valuesReturnFilter);
  if (values_return_) {
    if ((rc = values_filter(e->e_attrs)) != 0) return rc;
  }
  stored_attributes(e);
  if ((rc = computed_attributes(e)) != 0) return rc;
  drop_flags();
  encoder.end_entry();

  // An entry longer than the element encoder takes fails as it did there.
  bool encoded = encoder.size() <= kMaxEntryBytes;
  if (encoded && into != nullptr) {
    encoded = ber_write(into, encoder.data(), encoder.size(), 0) != -1 &&
              send_ldap_controls(op_, into, rs_->sr_ctrls) != -1;
  } else if (encoded) {
    encoded = rs_->sr_ctrls == nullptr || append_controls(&encoder);
    encoder.end_message(op_->o_hdr->oh_msgid);
  }
  if (!encoded) {
    vds_log(VDS_LOG_ANY, "ber_printf failed\n");
    rs_->sr_err = LDAP_OTHER;
    rs_->sr_text = kTextEntryEnd;
    return LDAP_OTHER;
  }

  vds_log(VDS_LOG_STATS2, "%s ENTRY dn=\"%s\"\n", op_->o_hdr->oh_log_prefix,
          e->e_nname.bv_val != nullptr ? e->e_nname.bv_val : "");
  rs_flush_entry(op_, rs_, nullptr);

  if (op_->o_res_ber == nullptr) {
    // The one entry of a plain base search, and the entry its database marks as the search's
    // last, are followed at once by the result, which takes them along in one write; the first
    // entry of a larger answer goes out now (or with the writer that is sending), so that a
    // slow search shows its first entry at once, and the entries after it gather into larger
    // writes. Searches with controls (paged, persistent, sync) keep nothing.
    const bool plain = op_->o_tag == LDAP_REQ_SEARCH && op_->o_ctrls == nullptr;
    const bool result_follows =
        plain &&
        (op_->ors_search_scope == LDAP_SCOPE_BASE || (rs_->sr_flags & REPLY_LAST_ENTRY) != 0);
    const bool gathered = plain && rs_->sr_nentries > 0;
    // A view of the encoder's bytes, all of them to be written, as the writer makes of its own.
    berval message{encoder.size(), encoder.data()};
    BerElement view;
    ber_init2(&view, &message, LBER_USE_DER);
    view.ber_ptr = view.ber_end;
    const std::int64_t bytes =
        result_follows ? vds_connection_writer.send_ber_more(op_, &view)
        : gathered     ? vds_connection_writer.send_ber_gathered(op_, &view)
                       : vds_connection_writer.send_ber_handover(op_, &view);
    if (bytes < 0) {
      vds_log(VDS_LOG_ANY, "send_search_entry: conn %lu  ber write failed.\n", conn_id());
      return LDAP_UNAVAILABLE;
    }
    ++rs_->sr_nentries;
    if (StatCounters *st = op_->o_hdr->oh_counters) {
      vds_count(st->st_bytes, static_cast<std::uint64_t>(bytes));
      vds_count(st->st_entries);
      vds_count(st->st_pdus);
    }
  }
  vds_log(VDS_LOG_TRACE, "<= send_search_entry: conn %lu exit.\n", conn_id());
  return LDAP_SUCCESS;
}

void free_reply_ctrls(Operation *op, Reply *rs) {
  if ((rs->sr_flags & REPLY_CTRLS_FREE) && rs->sr_ctrls != nullptr) {
    vds_free_ctrls(op, rs->sr_ctrls);
    rs->sr_ctrls = nullptr;
  }
  rs->sr_flags &= ~REPLY_CTRLS_FREE;
}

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
  if (control_present(op, vds_cids.sc_domainScope)) {
    vds_log(VDS_LOG_ANY, "send_search_reference: domainScope control in (%s)\n", dn);
    return 0;
  }
  if (rs->sr_ref == nullptr) {
    vds_log(VDS_LOG_ANY, "send_search_reference: null ref in (%s)\n", dn);
    return 1;
  }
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
  rs_flush_entry(op, rs, nullptr);
  *flushed = true;
  const std::int64_t bytes = vds_connection_writer.send_ber_handover(op, &ber);
  ber_free_buf(&ber);
  if (bytes < 0) return LDAP_UNAVAILABLE;
  if (StatCounters *st = op->o_hdr->oh_counters) {
    vds_count(st->st_bytes, static_cast<std::uint64_t>(bytes));
    vds_count(st->st_refs);
    vds_count(st->st_pdus);
  }
  int i = 0;
  for (BervalArray url = rs->sr_ref; url->bv_val != nullptr; ++url, ++i)
    vds_log(VDS_LOG_STATS2, "%s REF #%d \"%s\"\n", op->o_hdr->oh_log_prefix, i, url->bv_val);
  if (i == 0) vds_log(VDS_LOG_STATS2, "%s REF \"(null)\"\n", op->o_hdr->oh_log_prefix);
  vds_log(VDS_LOG_TRACE, "<= send_search_reference\n");
  return 0;
}

}  // namespace

int vds_send_search_entry(Operation *op, Reply *rs) {
  int rc;
  {
    EntrySender sender(op, rs);
    rc = sender.send();
  }
  if (op->o_callback != nullptr) vds_cleanup_play(op, rs);
  if (rs->sr_operational_attrs != nullptr) attrs_free(rs->sr_operational_attrs);
  rs->sr_operational_attrs = nullptr;
  rs->sr_attr_flags = 0;
  if (op->o_tag == LDAP_REQ_SEARCH && rs->sr_type == REPLY_ENTRY) rs_flush_entry(op, rs, nullptr);
  free_reply_ctrls(op, rs);
  return rc;
}

void vds_note_request_attrs(const AttributeName *list, std::uint64_t content) {
  request_list_note = {list, list != nullptr ? content : 0};
}

std::uint64_t vds_noted_request_content(const AttributeName *list) { return noted_content(list); }

int vds_send_search_reference(Operation *op, Reply *rs) {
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

int vds_read_controls(Operation *op, Reply *rs, Entry *e, const berval *oid, LDAPControl **ctrl) {
  vds_log(VDS_LOG_ANY, "%s vds_read_controls: (%s) %s\n", op->o_hdr->oh_log_prefix, oid->bv_val,
          e->e_nname.bv_val != nullptr ? e->e_nname.bv_val : "");
  const bool pre = oid->bv_len == vds_pre_read_bv.bv_len &&
                   std::memcmp(oid->bv_val, vds_pre_read_bv.bv_val, oid->bv_len) == 0;
  const int cid = pre ? vds_cids.sc_preRead : vds_cids.sc_postRead;
  rs->sr_entry = e;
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
  std::memcpy(copy_storage, static_cast<const void *>(op), sizeof(Operation));
  auto *copy = reinterpret_cast<Operation *>(copy_storage);
  copy->o_res_ber = &ber;
  copy->o_callback = nullptr;
  copy->ors_size_limit = 1;
  copy->ors_attrs_only = 0;
  const int rc = vds_send_search_entry(copy, rs);
  if (rc != LDAP_SUCCESS) {
    ber_free_buf(&ber);
    return rc;
  }

  berval value;
  if (ber_flatten2(&ber, &value, 0) == -1) {
    ber_free_buf(&ber);
    return LDAP_OTHER;
  }
  LDAPControl *c = *ctrl;
  if (c != nullptr) {
    vds_sl_free(c->ldctl_value.bv_val, memctx);
  } else {
    c = static_cast<LDAPControl *>(ch_calloc(1, sizeof(LDAPControl)));
    *ctrl = c;
  }
  c->ldctl_oid = oid->bv_val;
  c->ldctl_critical = 0;
  c->ldctl_value = value;
  return LDAP_SUCCESS;
}
