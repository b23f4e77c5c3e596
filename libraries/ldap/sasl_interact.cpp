// The standard interaction callback of interactive SASL binds and its defaults record.
#include "ldap-int.h"

#include <sasl/sasl.h>

#include <cstdio>
#include <cstring>

#include "vds/util.h"

namespace {

constexpr char kInteractionHeader[] = "SASL Interaction\n";
constexpr char kChallengeLine[] = "Challenge: %s\n";
constexpr char kDefaultLine[] = "Default: %s\n";
constexpr char kPromptFormat[] = "%s: ";
constexpr char kPromptFallback[] = "Interact";

// Copies a string into the record, or leaves the field empty; false when memory runs out.
bool copy_field(char **field, const char *value) {
  *field = nullptr;
  if (value == nullptr) return true;
  *field = ber_strdup(value);
  return *field != nullptr;
}

// Takes the session's setting for a field the caller left empty.
void option_field(LDAP *ld, int option, char **field) {
  if (*field != nullptr) return;
  char *value = nullptr;
  if (ldap_get_option(ld, option, &value) == LDAP_OPT_SUCCESS) *field = value;
}

void wipe_string(char *s) {
  if (s != nullptr) explicit_bzero(s, strlen(s));
}

// Answers one prompt.
int interaction(unsigned flags, sasl_interact_t *interact, SaslDefaults *defs) {
  const char *dflt = static_cast<const char *>(interact->defresult);
  bool noecho = false;
  bool challenge = false;
  switch (interact->id) {
    case SASL_CB_GETREALM:
      if (defs != nullptr) dflt = defs->sd_realm;
      break;
    case SASL_CB_AUTHNAME:
      if (defs != nullptr) dflt = defs->sd_authcid;
      break;
    case SASL_CB_PASS:
      if (defs != nullptr) dflt = defs->sd_passwd;
      noecho = true;
      break;
    case SASL_CB_USER:
      if (defs != nullptr) dflt = defs->sd_authzid;
      break;
    case SASL_CB_NOECHOPROMPT:
      noecho = true;
      challenge = true;
      break;
    case SASL_CB_ECHOPROMPT:
      challenge = true;
      break;
    default:
      break;
  }
  if (dflt != nullptr && *dflt == '\0') dflt = nullptr;

  bool ask = !((flags != LUTIL_SASL_INTERACTIVE && dflt != nullptr) ||
               interact->id == SASL_CB_USER);
  if (ask) {
    if (flags == LUTIL_SASL_QUIET) return LDAP_OTHER;
    // A typed answer must outlive this call: it is kept in the defaults record.
    if (defs == nullptr) return LDAP_PARAM_ERROR;

    if (challenge && interact->challenge != nullptr) {
      fprintf(stderr, kChallengeLine, interact->challenge);
    }
    // The default of a prompt without echo is a secret: it is never shown.
    if (dflt != nullptr && !noecho) fprintf(stderr, kDefaultLine, dflt);

    char prompt[1024];
    snprintf(prompt, sizeof prompt, kPromptFormat,
             interact->prompt != nullptr ? interact->prompt : kPromptFallback);

    char line[1024];
    char *answer;
    if (noecho) {
      answer = getpassphrase(prompt);
      if (answer == nullptr) {
        interact->result = "";
        interact->len = 0;
        return LDAP_UNAVAILABLE;
      }
    } else {
      fputs(prompt, stderr);
      fflush(stderr);
      if (fgets(line, sizeof line, stdin) == nullptr) {
        interact->result = "";
        interact->len = 0;
        return LDAP_UNAVAILABLE;
      }
      size_t n = strlen(line);
      if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
      answer = line;
    }

    size_t len = strlen(answer);
    if (len > 0) {
      int rc = ldap_charray_add(&defs->sd_resps, answer);
      explicit_bzero(answer, len);
      if (rc != 0) return LDAP_NO_MEMORY;
      const char *kept = defs->sd_resps[defs->sd_nresps++];
      interact->result = kept;
      interact->len = static_cast<unsigned>(strlen(kept));
      return LDAP_SUCCESS;
    }
  }

  interact->result = dflt != nullptr ? dflt : "";
  interact->len = static_cast<unsigned>(strlen(static_cast<const char *>(interact->result)));
  return LDAP_SUCCESS;
}

}  // namespace

SaslDefaults *lutil_sasl_defaults(LDAP *ld, const char *mech, const char *realm,
                                  const char *authcid, const char *passwd,
                                  const char *authzid) {
  auto *defs = static_cast<SaslDefaults *>(ber_memcalloc(1, sizeof(SaslDefaults)));
  if (defs == nullptr) return nullptr;
  if (!copy_field(&defs->sd_mech, mech) || !copy_field(&defs->sd_realm, realm) ||
      !copy_field(&defs->sd_authcid, authcid) || !copy_field(&defs->sd_passwd, passwd) ||
      !copy_field(&defs->sd_authzid, authzid)) {
    lutil_sasl_freedefs(defs);
    return nullptr;
  }
  option_field(ld, LDAP_OPT_X_SASL_MECH, &defs->sd_mech);
  option_field(ld, LDAP_OPT_X_SASL_REALM, &defs->sd_realm);
  option_field(ld, LDAP_OPT_X_SASL_AUTHCID, &defs->sd_authcid);
  option_field(ld, LDAP_OPT_X_SASL_AUTHZID, &defs->sd_authzid);
  return defs;
}

void lutil_sasl_freedefs(SaslDefaults *defs) {
  BER_ASSERT( defs != NULL );
  ber_memfree(defs->sd_mech);
  ber_memfree(defs->sd_realm);
  ber_memfree(defs->sd_authcid);
  wipe_string(defs->sd_passwd);
  ber_memfree(defs->sd_passwd);
  ber_memfree(defs->sd_authzid);
  if (defs->sd_resps != nullptr) {
    for (char **p = defs->sd_resps; *p != nullptr; p++) wipe_string(*p);
    ldap_charray_free(defs->sd_resps);
  }
  ber_memfree(defs);
}

int lutil_sasl_interact(LDAP *ld, unsigned flags, void *defaults, void *in) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (flags == LUTIL_SASL_INTERACTIVE) fputs(kInteractionHeader, stderr);
  auto *defs = static_cast<SaslDefaults *>(defaults);
  for (auto *interact = static_cast<sasl_interact_t *>(in); interact->id != SASL_CB_LIST_END;
       interact++) {
    int rc = interaction(flags, interact, defs);
    if (rc != LDAP_SUCCESS) return rc;
  }
  return LDAP_SUCCESS;
}
