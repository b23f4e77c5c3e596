// The requests that name one entry: modify, add, modify DN, delete and compare, each sent
// asynchronously, synchronously and in the historic forms without controls.
#include "client_int.h"

#include <cstring>

namespace {

constexpr ber_tag_t kNewSuperiorTag = 0x80;

void assert_request(LDAP *ld, const char *dn, int *msgidp) {
  BER_ASSERT( ld != NULL );
  BER_ASSERT( LDAP_VALID( ld ) );
  BER_ASSERT( dn != NULL );
  BER_ASSERT( msgidp != NULL );
}

// The steps before a request's body: critical client controls are refused, then a new element
// and the next message ID. Empty with the code in the handle.
BerElement *begin_request(LDAP *ld, LDAPControl **cctrls, ber_int_t *id) {
  if (ldap_int_client_controls(ld, cctrls) != LDAP_SUCCESS) return nullptr;
  BerElement *ber = ldap_alloc_ber_with_options(ld);
  if (ber != nullptr) *id = ldap_int_next_msgid(ld);
  return ber;
}

// Releases a request that could not be encoded and stores the code.
int refuse(LDAP *ld, BerElement *ber, int code) {
  ber_free(ber, 1);
  return ld->ld_errno = code;
}

// The steps after a body that was written: the controls, the end of the message, and sending.
// *msgidp receives what sending gives, -1 included.
int finish_request(LDAP *ld, BerElement *ber, LDAPControl **sctrls, ber_tag_t tag,
                   const char *dn, ber_int_t id, int *msgidp) {
  if (ldap_int_end_message(ld, ber, sctrls) != LDAP_SUCCESS) return ld->ld_errno;
  *msgidp = ldap_send_initial_request(ld, tag, dn, ber, id);
  return *msgidp < 0 ? ld->ld_errno : LDAP_SUCCESS;
}

// The synchronous form of a request that sent (rc 0) as msgid: the response's result code.
int result_of(LDAP *ld, int rc, int msgid) {
  if (rc != LDAP_SUCCESS) return rc;
  LDAPMessage *res = nullptr;
  rc = ldap_int_wait_response(ld, msgid, &res);
  if (rc != LDAP_SUCCESS) return rc;
  return ldap_result2error(ld, res, 1);
}

// The message ID of a historic form, or -1.
int msgid_of(int rc, int msgid) { return rc == LDAP_SUCCESS ? msgid : -1; }

// Writes one attribute { type, SET OF values } with the values as bervals or as strings.
bool put_attribute(BerElement *ber, const LDAPMod *m) {
  if (m->mod_op & LDAP_MOD_BVALUES)
    return ber_printf(ber, "{s[V]N}", m->mod_type, m->mod_bvalues) != -1;
  return ber_printf(ber, "{s[v]N}", m->mod_type, m->mod_values) != -1;
}

// An attribute of an add request needs values, each with its bytes.
bool has_values(const LDAPMod *m) {
  if (!(m->mod_op & LDAP_MOD_BVALUES)) return m->mod_values != nullptr;
  if (m->mod_bvalues == nullptr) return false;
  for (struct berval **v = m->mod_bvalues; *v != nullptr; v++)
    if ((*v)->bv_val == nullptr) return false;
  return true;
}

}  // namespace

int ldap_int_wait_response(LDAP *ld, int msgid, LDAPMessage **res) {
  *res = nullptr;
  if (ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, res) > 0 && *res != nullptr)
    return LDAP_SUCCESS;
  return ld->ld_errno != LDAP_SUCCESS ? ld->ld_errno : LDAP_LOCAL_ERROR;
}

// ---- Modify ----------------------------------------------------------------------------------

int ldap_modify_ext(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls,
                    LDAPControl **cctrls, int *msgidp) {
  assert_request(ld, dn, msgidp);
  LDAP_TRACE(ld, "ldap_modify_ext\n");
  ber_int_t id;
  BerElement *ber = begin_request(ld, cctrls, &id);
  if (ber == nullptr) return ld->ld_errno;
  bool ok = ber_printf(ber, "{it{s{", id, LDAP_REQ_MODIFY, dn) != -1;
  for (LDAPMod **m = mods; ok && m != nullptr && *m != nullptr; m++) {
    ok = ber_printf(ber, "{e", (*m)->mod_op & ~LDAP_MOD_BVALUES) != -1 && put_attribute(ber, *m) &&
         ber_printf(ber, "N}") != -1;
  }
  if (!ok || ber_printf(ber, "N}N}") == -1) return refuse(ld, ber, LDAP_ENCODING_ERROR);
  return finish_request(ld, ber, sctrls, LDAP_REQ_MODIFY, dn, id, msgidp);
}

int ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls,
                      LDAPControl **cctrls) {
  int msgid = -1;
  int rc = ldap_modify_ext(ld, dn, mods, sctrls, cctrls, &msgid);
  return result_of(ld, rc, msgid);
}

int ldap_modify(LDAP *ld, const char *dn, LDAPMod **mods) {
  int msgid = -1;
  int rc = ldap_modify_ext(ld, dn, mods, nullptr, nullptr, &msgid);
  return msgid_of(rc, msgid);
}

int ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods) {
  return ldap_modify_ext_s(ld, dn, mods, nullptr, nullptr);
}

// ---- Add -------------------------------------------------------------------------------------

int ldap_add_ext(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls,
                 LDAPControl **cctrls, int *msgidp) {
  assert_request(ld, dn, msgidp);
  LDAP_TRACE(ld, "ldap_add_ext\n");
  ber_int_t id;
  BerElement *ber = begin_request(ld, cctrls, &id);
  if (ber == nullptr) return ld->ld_errno;
  if (ber_printf(ber, "{it{s{", id, LDAP_REQ_ADD, dn) == -1)
    return refuse(ld, ber, LDAP_ENCODING_ERROR);
  for (LDAPMod **m = attrs; m != nullptr && *m != nullptr; m++) {
    if (!has_values(*m)) return refuse(ld, ber, LDAP_PARAM_ERROR);
    if (!put_attribute(ber, *m)) return refuse(ld, ber, LDAP_ENCODING_ERROR);
  }
  if (ber_printf(ber, "N}N}") == -1) return refuse(ld, ber, LDAP_ENCODING_ERROR);
  return finish_request(ld, ber, sctrls, LDAP_REQ_ADD, dn, id, msgidp);
}

int ldap_add_ext_s(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls,
                   LDAPControl **cctrls) {
  int msgid = -1;
  int rc = ldap_add_ext(ld, dn, attrs, sctrls, cctrls, &msgid);
  return result_of(ld, rc, msgid);
}

int ldap_add(LDAP *ld, const char *dn, LDAPMod **attrs) {
  int msgid = -1;
  int rc = ldap_add_ext(ld, dn, attrs, nullptr, nullptr, &msgid);
  return msgid_of(rc, msgid);
}

int ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs) {
  return ldap_add_ext_s(ld, dn, attrs, nullptr, nullptr);
}

// ---- Modify DN -------------------------------------------------------------------------------

int ldap_rename(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                int deleteoldrdn, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
  assert_request(ld, dn, msgidp);
  BER_ASSERT( newrdn != NULL );
  LDAP_TRACE(ld, "ldap_rename\n");
  ber_int_t id;
  BerElement *ber = begin_request(ld, cctrls, &id);
  if (ber == nullptr) return ld->ld_errno;
  if (ber_printf(ber, "{it{ssb", id, LDAP_REQ_MODDN, dn, newrdn, deleteoldrdn ? 1 : 0) == -1)
    return refuse(ld, ber, LDAP_ENCODING_ERROR);
  if (newSuperior != nullptr) {
    // Version 2 has no new superior.
    if (LDAP_OPTS(ld).lopt_version < LDAP_VERSION3) return refuse(ld, ber, LDAP_NOT_SUPPORTED);
    if (ber_printf(ber, "ts", kNewSuperiorTag, newSuperior) == -1)
      return refuse(ld, ber, LDAP_ENCODING_ERROR);
  }
  if (ber_printf(ber, "N}") == -1) return refuse(ld, ber, LDAP_ENCODING_ERROR);
  return finish_request(ld, ber, sctrls, LDAP_REQ_MODDN, dn, id, msgidp);
}

int ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                  int deleteoldrdn, LDAPControl **sctrls, LDAPControl **cctrls) {
  int msgid = -1;
  int rc = ldap_rename(ld, dn, newrdn, newSuperior, deleteoldrdn, sctrls, cctrls, &msgid);
  return result_of(ld, rc, msgid);
}

int ldap_rename2(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                 int deleteoldrdn) {
  int msgid = -1;
  int rc = ldap_rename(ld, dn, newrdn, newSuperior, deleteoldrdn, nullptr, nullptr, &msgid);
  return msgid_of(rc, msgid);
}

int ldap_rename2_s(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                   int deleteoldrdn) {
  return ldap_rename_s(ld, dn, newrdn, newSuperior, deleteoldrdn, nullptr, nullptr);
}

int ldap_modrdn2(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn) {
  return ldap_rename2(ld, dn, newrdn, nullptr, deleteoldrdn);
}

int ldap_modrdn2_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn) {
  return ldap_rename2_s(ld, dn, newrdn, nullptr, deleteoldrdn);
}

int ldap_modrdn(LDAP *ld, const char *dn, const char *newrdn) {
  return ldap_rename2(ld, dn, newrdn, nullptr, 1);
}

int ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn) {
  return ldap_rename2_s(ld, dn, newrdn, nullptr, 1);
}

// ---- Delete ----------------------------------------------------------------------------------

int ldap_delete_ext(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls,
                    int *msgidp) {
  assert_request(ld, dn, msgidp);
  LDAP_TRACE(ld, "ldap_delete_ext\n");
  ber_int_t id;
  BerElement *ber = begin_request(ld, cctrls, &id);
  if (ber == nullptr) return ld->ld_errno;
  // The DN is the whole operation: a primitive element of the request's tag.
  if (ber_printf(ber, "{its", id, LDAP_REQ_DELETE, dn) == -1)
    return refuse(ld, ber, LDAP_ENCODING_ERROR);
  return finish_request(ld, ber, sctrls, LDAP_REQ_DELETE, dn, id, msgidp);
}

int ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls) {
  int msgid = -1;
  int rc = ldap_delete_ext(ld, dn, sctrls, cctrls, &msgid);
  return result_of(ld, rc, msgid);
}

int ldap_delete(LDAP *ld, const char *dn) {
  int msgid = -1;
  int rc = ldap_delete_ext(ld, dn, nullptr, nullptr, &msgid);
  return msgid_of(rc, msgid);
}

int ldap_delete_s(LDAP *ld, const char *dn) {
  return ldap_delete_ext_s(ld, dn, nullptr, nullptr);
}

// ---- Compare ---------------------------------------------------------------------------------

int ldap_compare_ext(LDAP *ld, const char *dn, const char *attr, struct berval *bvalue,
                     LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
  assert_request(ld, dn, msgidp);
  BER_ASSERT( attr != NULL );
  BER_ASSERT( bvalue != NULL );
  LDAP_TRACE(ld, "ldap_compare_ext\n");
  ber_int_t id;
  BerElement *ber = begin_request(ld, cctrls, &id);
  if (ber == nullptr) return ld->ld_errno;
  if (ber_printf(ber, "{it{s{sON}N}", id, LDAP_REQ_COMPARE, dn, attr, bvalue) == -1)
    return refuse(ld, ber, LDAP_ENCODING_ERROR);
  return finish_request(ld, ber, sctrls, LDAP_REQ_COMPARE, dn, id, msgidp);
}

int ldap_compare_ext_s(LDAP *ld, const char *dn, const char *attr, struct berval *bvalue,
                       LDAPControl **sctrls, LDAPControl **cctrls) {
  int msgid = -1;
  int rc = ldap_compare_ext(ld, dn, attr, bvalue, sctrls, cctrls, &msgid);
  return result_of(ld, rc, msgid);
}

int ldap_compare(LDAP *ld, const char *dn, const char *attr, const char *value) {
  BER_ASSERT( value != NULL );
  struct berval bv = {strlen(value), const_cast<char *>(value)};
  int msgid = -1;
  int rc = ldap_compare_ext(ld, dn, attr, &bv, nullptr, nullptr, &msgid);
  return msgid_of(rc, msgid);
}

int ldap_compare_s(LDAP *ld, const char *dn, const char *attr, const char *value) {
  BER_ASSERT( value != NULL );
  struct berval bv = {strlen(value), const_cast<char *>(value)};
  return ldap_compare_ext_s(ld, dn, attr, &bv, nullptr, nullptr);
}
