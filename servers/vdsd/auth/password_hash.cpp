// The password helpers: the password modify request and response values, the credential
// check of simple binds and old passwords, generated passwords, and hashing with the
// configured schemes.
#include <cstring>

#include "access/access.h"
#include "auth/password.h"
#include "auth/sasl.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "memory/memory.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"
#include "vds/threads.h"
#include "vds/util.h"

namespace {

constexpr ber_tag_t kTagIdentity = 0x80;
constexpr ber_tag_t kTagOld = 0x81;
constexpr ber_tag_t kTagNew = 0x82;
constexpr ber_tag_t kTagGenerated = 0x80;
constexpr char kDefaultScheme[] = "{SSHA}";

// One optional element of the request: absent (nothing read), accepted into out, or refused.
// 0 to go on, otherwise the result code (with *text set) or -1 for a decoding error.
int take_element(BerElement *ber, ber_tag_t tag, berval *out, const char *refused_log,
                 const char *refused_text, const char *failed_log, const char *empty_log,
                 const char *empty_text, const char **text) {
  ber_len_t len = 0;
  if (ber_peek_tag(ber, &len) != tag) return 0;
  if (out == nullptr) {
    vds_log(VDS_LOG_TRACE, "%s", refused_log);
    *text = refused_text;
    return LDAP_UNWILLING_TO_PERFORM;
  }
  // Read in place without a terminator: the request value is not written to, so that it can
  // be decoded again (the SASL password change does).
  if (ber_get_stringbv(ber, out, LBER_BV_NOTERM) == LBER_DEFAULT) {
    vds_log(VDS_LOG_TRACE, "%s", failed_log);
    return -1;
  }
  if (empty_log != nullptr && out->bv_len == 0) {
    vds_log(VDS_LOG_TRACE, "%s", empty_log);
    *text = empty_text;
    return LDAP_UNWILLING_TO_PERFORM;
  }
  return 0;
}

// The key under which the connection's SASL context is published for the {SASL} scheme.
void *sasl_bind_key() { return reinterpret_cast<void *>(&vds_sasl_bind); }

}  // namespace

int vds_passwd_parse(const berval *reqdata, berval *id, berval *oldpass, berval *newpass,
                     const char **text) {
  if (id != nullptr) BER_BVZERO(id);
  if (oldpass != nullptr) BER_BVZERO(oldpass);
  if (newpass != nullptr) BER_BVZERO(newpass);
  if (reqdata == nullptr) return LDAP_SUCCESS;
  if (reqdata->bv_len == 0) {
    *text = "empty request data field";
    return LDAP_PROTOCOL_ERROR;
  }

  berval value = *reqdata;
  BerElement ber;
  ber_init2(&ber, &value, 0);
  ber_len_t len = 0;
  if (ber_peek_tag(&ber, &len) != LBER_SEQUENCE) {
    vds_log(VDS_LOG_TRACE, "vds_passwd_parse: decoding error\n");
    return LDAP_PROTOCOL_ERROR;
  }

  int rc = ber_scanf(&ber, "{") == LBER_ERROR ? -1 : 0;
  if (rc == 0)
    rc = take_element(&ber, kTagIdentity, id, "vds_passwd_parse: ID not allowed.\n",
                        "user must change own password", "vds_passwd_parse: ID parse failed.\n",
                        nullptr, nullptr, text);
  if (rc == 0)
    rc = take_element(&ber, kTagOld, oldpass, "vds_passwd_parse: OLD not allowed.\n",
                      "use bind to verify old password", "vds_passwd_parse: OLD parse failed.\n",
                      "vds_passwd_parse: OLD empty.\n", "old password value is empty", text);
  if (rc == 0)
    rc = take_element(&ber, kTagNew, newpass, "vds_passwd_parse: NEW not allowed.\n",
                      "user specified passwords disallowed",
                      "vds_passwd_parse: NEW parse failed.\n", "vds_passwd_parse: NEW empty.\n",
                      "new password value is empty", text);
  // Anything left, an element out of order included, is a decoding error.
  if (rc == 0 && ber_remaining(&ber) > 0) rc = -1;
  if (rc == -1) {
    vds_log(VDS_LOG_TRACE, "vds_passwd_parse: decoding error, len=%ld\n",
            static_cast<long>(reqdata->bv_len));
    *text = "data decoding error";
    rc = LDAP_PROTOCOL_ERROR;
  }
  return rc;
}

berval *vds_passwd_return(const berval *password) {
  vds_log(VDS_LOG_TRACE, "vds_passwd_return: %ld\n", static_cast<long>(password->bv_len));
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) return nullptr;
  berval *out = nullptr;
  if (ber_printf(ber, "{tON}", kTagGenerated, password) == -1 || ber_flatten(ber, &out) != 0)
    out = nullptr;
  ber_free(ber, 1);
  return out;
}

int vds_passwd_check(Operation *op, Entry *e, Attribute *a, berval *cred, const char **) {
  // The schemes get a NUL-terminated copy: the byte after the credential may lie past the end
  // of the request's buffer, so it is not written over. The copy, on the stack when short, is
  // wiped afterwards.
  char local[128];
  berval terminated{cred->bv_len, cred->bv_len < sizeof local
                                      ? local
                                      : static_cast<char *>(ch_malloc(cred->bv_len + 1))};
  std::memcpy(terminated.bv_val, cred->bv_val, cred->bv_len);
  terminated.bv_val[cred->bv_len] = '\0';

  ThreadContext *ctx = op->o_hdr->oh_thread_ctx;
  void *old_data = nullptr;
  ldap_pvt_thread_pool_keyfree_t old_free = nullptr;
  bool published = false;
  Connection *c = op->o_hdr->oh_conn;
  if (ctx != nullptr && c != nullptr) {
    published = ldap_pvt_thread_pool_setkey(ctx, sasl_bind_key(), c->c_sasl_authctx, nullptr,
                                            &old_data, &old_free) == 0;
  }

  int result = 1;
  AccessCheckCache cache;
  acl_state_init(&cache);
  for (berval *v = a->a_vals; v != nullptr && v->bv_val != nullptr; ++v) {
    if (e != nullptr &&
        !access_allowed_mask(op, e, a->a_desc, v, VDS_ACL_AUTH, &cache, nullptr))
      continue;
    const char *scheme_text = nullptr;
    if (lutil_passwd(v, &terminated, nullptr, &scheme_text) == 0) {
      result = 0;
      break;
    }
  }

  if (published) {
    ldap_pvt_thread_pool_setkey(ctx, sasl_bind_key(), old_data, old_free, nullptr, nullptr);
  }
  explicit_bzero(terminated.bv_val, terminated.bv_len);
  if (terminated.bv_val != local) ch_free(terminated.bv_val);
  return result;
}

berval *vds_passwd_generate(berval *pw) {
  vds_log(VDS_LOG_TRACE, "vds_passwd_generate\n");
  BER_BVZERO(pw);
  if (lutil_passwd_generate(pw, VDS_PASSWD_GENERATED_LEN) != 0) BER_BVZERO(pw);
  return pw;
}

void vds_passwd_hash_type(const berval *cred, berval *hash, const char *scheme,
                          const char **text) {
  BER_ASSERT(scheme != NULL);
  BER_BVZERO(hash);
  if (lutil_passwd_hash(cred, scheme, hash, text) != 0) BER_BVZERO(hash);
}

void vds_passwd_hash(const berval *cred, berval *hash, const char **text) {
  const char *scheme = kDefaultScheme;
  if (default_passwd_hash != nullptr && default_passwd_hash[0] != nullptr &&
      default_passwd_hash[0][0] != '\0')
    scheme = default_passwd_hash[0];
  vds_passwd_hash_type(cred, hash, scheme, text);
}

void vds_passwd_init(void) {}
