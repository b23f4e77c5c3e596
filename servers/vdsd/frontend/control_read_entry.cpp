// The pre-read and post-read controls: the attributes of the target entry, as it was before
// or is after the update, that the response carries. One parser serves both.
#include <cstring>

#include "frontend/control_parse.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/attribute_name.h"

using vds_controls::refuse;

namespace {

struct ReadEntryTexts {
  const char *repeated;
  const char *absent;
  const char *empty;
  const char *internal;
  const char *decoding;
  const char *unknown;
};

constexpr ReadEntryTexts kPreRead = {
    "preread control: specified multiple times", "preread control: value is absent",
    "preread control: value is empty",           "preread control: internal error",
    "preread control: decoding error",           "preread control: unknown attributeType"};
constexpr ReadEntryTexts kPostRead = {
    "postread control: specified multiple times", "postread control: value is absent",
    "postread control: value is empty",           "postread control: internal error",
    "postread control: decoding error",           "postread control: unknown attributeType"};

// The special selections, kept as the server's own texts so a list may point at them.
char kNoAttrs[] = "1.1";
char kAllUser[] = "*";
char kAllOperational[] = "+";

// The server's copy of a special name, or NULL.
char *special_name(const berval &name) {
  for (char *text : {kNoAttrs, kAllUser, kAllOperational})
    if (name.bv_len == std::strlen(text) && std::memcmp(name.bv_val, text, name.bv_len) == 0)
      return text;
  return nullptr;
}

// Frees a list built here: names that are neither canonical nor special are the list's own.
void free_names(AttributeName *an, void *ctx) {
  if (an == nullptr) return;
  for (AttributeName *a = an; a->an_name.bv_val != nullptr; ++a)
    if (a->an_desc == nullptr && special_name(a->an_name) == nullptr)
      vds_sl_free(a->an_name.bv_val, ctx);
  vds_sl_free(an, ctx);
}

int parse_read_entry(Operation *op, Reply *rs, LDAPControl *ctrl, int cid,
                     const ReadEntryTexts &texts) {
  if (vds_controls::present(op, cid)) return refuse(rs, LDAP_PROTOCOL_ERROR, texts.repeated);
  if (vds_controls::value_absent(ctrl)) return refuse(rs, LDAP_PROTOCOL_ERROR, texts.absent);
  if (vds_controls::value_empty(ctrl)) return refuse(rs, LDAP_PROTOCOL_ERROR, texts.empty);

  vds_controls::ValueDecoder ber(ctrl);
  if (ber.get() == nullptr) return refuse(rs, LDAP_OTHER, texts.internal);

  // The names decoded are views into the decoder's copy of the value, which goes when this
  // function returns: the list keeps canonical names, the server's special texts, or copies.
  void *ctx = vds_controls::memctx(op);
  std::size_t n = 0;
  auto *an = static_cast<AttributeName *>(vds_sl_calloc(1, sizeof(AttributeName), ctx));
  ber_len_t len = 0;
  char *last = nullptr;
  for (ber_tag_t tag = ber_first_element(ber.get(), &len, &last); tag != LBER_DEFAULT;
       tag = ber_next_element(ber.get(), &len, last)) {
    berval name{0, nullptr};
    if (ber_scanf(ber.get(), "m", &name) == LBER_ERROR) {
      free_names(an, ctx);
      return refuse(rs, LDAP_PROTOCOL_ERROR, texts.decoding);
    }
    an = static_cast<AttributeName *>(vds_sl_realloc(an, (n + 2) * sizeof(AttributeName), ctx));
    std::memset(&an[n + 1], 0, sizeof(AttributeName));
    AttributeName &a = an[n];
    a = AttributeName{};

    AttributeDescription *desc = nullptr;
    const char *text = nullptr;
    const int rc = vds_bv2ad(&name, &desc, &text);
    if (rc == LDAP_SUCCESS) {
      a.an_desc = desc;
      a.an_name = desc->ad_name;
    } else if (char *special = special_name(name); special != nullptr) {
      a.an_name.bv_val = special;
      a.an_name.bv_len = name.bv_len;
    } else if (ctrl->ldctl_critical) {
      free_names(an, ctx);
      return refuse(rs, rc, text != nullptr ? text : texts.unknown);
    } else {
      // Selects nothing, but stays readable for as long as the list lives.
      ber_dupbv_x(&a.an_name, &name, ctx);
    }
    ++n;
  }
  // The walk also stops at a member it cannot read.
  if (last == nullptr || ber.get()->ber_ptr != last) {
    free_names(an, ctx);
    return refuse(rs, LDAP_PROTOCOL_ERROR, texts.decoding);
  }

  op->o_controls[cid] = an;
  vds_controls::set_state(op, cid, ctrl);
  return LDAP_SUCCESS;
}

}  // namespace

int parsePreRead(Operation *op, Reply *rs, LDAPControl *ctrl) {
  return parse_read_entry(op, rs, ctrl, vds_cids.sc_preRead, kPreRead);
}

int parsePostRead(Operation *op, Reply *rs, LDAPControl *ctrl) {
  return parse_read_entry(op, rs, ctrl, vds_cids.sc_postRead, kPostRead);
}
