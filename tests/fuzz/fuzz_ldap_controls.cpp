// Fuzzes the decoders of the response controls the clients read: paged results, sort result,
// virtual list view, password policy, session tracking and dereference. The first byte
// chooses the decoder; the rest is the control's value, handed over in a block of exactly its
// size, so that a read past it is caught. A decoder that succeeds hands out only what it can
// release, and a paged-results response re-encoded as a request decodes to the same fields.
#include <vds/ldap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

LDAP *Session() {
  static LDAP *ld = [] {
    setenv("LDAPNOINIT", "1", 1);
    LDAP *created = nullptr;
    if (ldap_create(&created) != LDAP_SUCCESS) abort();
    return created;
  }();
  return ld;
}

void Page(LDAP *ld, LDAPControl *ctrl) {
  ber_int_t count = 0;
  struct berval cookie = BER_BVNULL;
  if (ldap_parse_pageresponse_control(ld, ctrl, &count, &cookie) != LDAP_SUCCESS) return;
  if (cookie.bv_val == nullptr) abort();
  if (count >= 1) {
    struct berval value;
    if (ldap_create_page_control_value(ld, count, &cookie, &value) != LDAP_SUCCESS) abort();
    LDAPControl again = {ctrl->ldctl_oid, value, 0};
    ber_int_t count2 = 0;
    struct berval cookie2 = BER_BVNULL;
    if (ldap_parse_pageresponse_control(ld, &again, &count2, &cookie2) != LDAP_SUCCESS ||
        count2 != count || cookie2.bv_len != cookie.bv_len ||
        memcmp(cookie2.bv_val, cookie.bv_val, cookie.bv_len) != 0)
      abort();
    ber_memfree(cookie2.bv_val);
    ber_memfree(value.bv_val);
  }
  ber_memfree(cookie.bv_val);
}

void Sort(LDAP *ld, LDAPControl *ctrl) {
  ber_int_t code;
  char *attr = nullptr;
  ldap_parse_sortresponse_control(ld, ctrl, &code, &attr);
  ber_memfree(attr);
}

void Vlv(LDAP *ld, LDAPControl *ctrl) {
  ber_int_t pos, count, code;
  struct berval *context = nullptr;
  ldap_parse_vlvresponse_control(ld, ctrl, &pos, &count, &context, &code);
  ber_bvfree(context);
}

void Policy(LDAP *ld, LDAPControl *ctrl) {
  ber_int_t expire = 0, grace = 0;
  LDAPPasswordPolicyError error = PP_noError;
  if (ldap_parse_passwordpolicy_control(ld, ctrl, &expire, &grace, &error) == LDAP_SUCCESS &&
      ldap_passwordpolicy_err2txt(error) == nullptr)
    abort();
}

void Tracking(LDAP *ld, LDAPControl *ctrl) {
  struct berval parts[4];
  if (ldap_parse_session_tracking_control(ld, ctrl, &parts[0], &parts[1], &parts[2],
                                          &parts[3]) != LDAP_SUCCESS)
    return;
  if (parts[2].bv_val == nullptr) abort();  // the format is never empty
  for (struct berval &part : parts) ber_memfree(part.bv_val);
}

void Deref(LDAP *ld, LDAPControl *ctrl) {
  DerefResult *dr = nullptr;
  if (ldap_parse_derefresponse_control(ld, ctrl, &dr) != LDAP_SUCCESS) {
    if (dr != nullptr) abort();
    return;
  }
  for (DerefResult *r = dr; r != nullptr; r = r->dr_next)
    if (r->dr_derefattr == nullptr || r->dr_derefval.bv_val == nullptr) abort();
  ldap_derefresponse_free(dr);
}

struct Decoder {
  const char *oid;
  void (*run)(LDAP *, LDAPControl *);
};
constexpr Decoder kDecoders[] = {
    {LDAP_CONTROL_PAGEDRESULTS, Page},     {LDAP_CONTROL_SORTRESPONSE, Sort},
    {LDAP_CONTROL_VLVRESPONSE, Vlv},       {LDAP_CONTROL_PASSWORDPOLICY, Policy},
    {LDAP_CONTROL_X_SESSION_TRACKING, Tracking}, {LDAP_CONTROL_X_DEREF, Deref},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const Decoder &d = kDecoders[data[0] % (sizeof kDecoders / sizeof kDecoders[0])];
  const size_t len = size - 1;
  std::unique_ptr<char[]> bytes(new char[len]);
  memcpy(bytes.get(), data + 1, len);
  LDAPControl ctrl = {const_cast<char *>(d.oid), {len, bytes.get()}, 0};
  d.run(Session(), &ctrl);
  return 0;
}
