// Canned LDAP responses for the client tests, built with the BER encoder.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ber/support.h"
#include "ldap-int.h"

namespace ldap_test {

using Strings = std::vector<std::string>;
using Attributes = std::vector<std::pair<std::string, Strings>>;

// The bytes written to an element.
inline std::string Bytes(BerElement *ber) {
  std::string out(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf));
  ber_free(ber, 1);
  return out;
}

inline char **Array(std::vector<char *> &holder, const Strings &strings) {
  holder.clear();
  for (const std::string &s : strings) holder.push_back(const_cast<char *>(s.c_str()));
  holder.push_back(nullptr);
  return holder.data();
}

// An LDAPResult response: {id, tag {code, matched, text [, referral URLs]}}.
inline std::string Result(int id, ber_tag_t tag, int code, const char *matched = "",
                          const char *text = "", const Strings &referrals = {}) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{ess", id, tag, code, matched, text);
  if (!referrals.empty()) {
    std::vector<char *> holder;
    ber_printf(ber, "t{v}", LDAP_TAG_REFERRAL, Array(holder, referrals));
  }
  ber_printf(ber, "}}");
  return Bytes(ber);
}

inline std::string Done(int id, int code = 0, const char *matched = "", const char *text = "",
                        const Strings &referrals = {}) {
  return Result(id, LDAP_RES_SEARCH_RESULT, code, matched, text, referrals);
}

inline std::string Entry(int id, const char *dn, const Attributes &attrs = {}) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{s{", id, LDAP_RES_SEARCH_ENTRY, dn);
  std::vector<char *> holder;
  for (const auto &[type, values] : attrs)
    ber_printf(ber, "{s[v]}", type.c_str(), Array(holder, values));
  ber_printf(ber, "}}}");
  return Bytes(ber);
}

inline std::string Reference(int id, const Strings &urls) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  std::vector<char *> holder;
  ber_printf(ber, "{it{v}}", id, LDAP_RES_SEARCH_REFERENCE, Array(holder, urls));
  return Bytes(ber);
}

// An ExtendedResponse with an optional name and value.
inline std::string Extended(int id, int code, const char *text, const char *oid,
                            const char *value = nullptr) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{ess", id, LDAP_RES_EXTENDED, code, "", text);
  if (oid != nullptr) ber_printf(ber, "ts", LDAP_TAG_EXOP_RES_OID, oid);
  if (value != nullptr) ber_printf(ber, "ts", LDAP_TAG_EXOP_RES_VALUE, value);
  ber_printf(ber, "}}");
  return Bytes(ber);
}

// An UnbindRequest with this message ID.
inline std::string Unbind(int id) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{itn}", id, LDAP_REQ_UNBIND);
  return Bytes(ber);
}

// The search the referral tests send: subtree, no limits, (cn=a), no attribute list; written
// out so that the expected bytes do not come from the encoder under test.
inline std::string SearchBytes(int id, const std::string &base) {
  const size_t oplen = base.size() + 28;
  char head[32];
  snprintf(head, sizeof head, "30%02zx0201%02x63%02zx04%02zx", oplen + 5, id, oplen,
           base.size());
  return ber_test::FromHex(std::string(head) + ber_test::HexOf(base) +
                           "0a01020a0100020100020100010100 a3070402636e040161 3000");
}

// The anonymous bind that opens a connection made for a referral.
inline std::string AnonymousBind(int id) {
  char hex[64];
  snprintf(hex, sizeof hex, "300c0201%02x600702010304008000", id);
  return ber_test::FromHex(hex);
}

// A received message made from the bytes of one PDU, positioned behind its message ID, as
// the reader leaves it; ReceivedChain() chains several, as the reader does for one ID.
inline LDAPMessage *Received(const std::string &pdu) {
  berval bv{pdu.size(), const_cast<char *>(pdu.data())};
  BerElement *ber = ber_init(&bv);
  ber_len_t len;
  ber_int_t id;
  ber_skip_tag(ber, &len);
  ber_get_int(ber, &id);
  auto *lm = static_cast<LDAPMessage *>(ber_memcalloc(1, sizeof(LDAPMessage)));
  lm->lm_msgid = id;
  lm->lm_msgtype = ber_peek_tag(ber, &len);
  lm->lm_ber = ber;
  lm->lm_chain_tail = lm;
  return lm;
}

inline LDAPMessage *ReceivedChain(std::initializer_list<std::string> pdus) {
  LDAPMessage *head = nullptr;
  for (const std::string &pdu : pdus) {
    LDAPMessage *lm = Received(pdu);
    if (head == nullptr) {
      head = lm;
    } else {
      head->lm_chain_tail->lm_chain = lm;
      head->lm_chain_tail = lm;
    }
  }
  return head;
}

}  // namespace ldap_test
