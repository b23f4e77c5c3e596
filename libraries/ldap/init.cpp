// The library's one-time initialisation: the global defaults, then the client configuration
// files and the environment; and the exit handler that releases the global record.
#include "ldap-int.h"

#include <strings.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// How a keyword's value text is applied.
enum class Kind {
  // Ends the keyword table: the loops over kKeywords stop at the row of this kind, so no real
  // keyword may use it.
  kEnd,
  kOnOff,          // a flag bit of lopt_flags
  kInt,            // an int field
  kKeyword,        // an int field, from a table of words
  kString,         // an owned string field
  kOptionText,     // ldap_set_option with the text
  kSasl,           // the SASL layer's configuration function
  kTls,            // the TLS layer's configuration function
  kOptionTime,     // ldap_set_option with a time value of that many seconds
  kOptionInt,      // ldap_set_option with a pointer to the int
};

struct Word {
  const char *word;
  int value;
};

constexpr Word kDerefWords[] = {
    {"never", LDAP_DEREF_NEVER},
    {"searching", LDAP_DEREF_SEARCHING},
    {"finding", LDAP_DEREF_FINDING},
    {"always", LDAP_DEREF_ALWAYS},
    {nullptr, 0},
};

// One row of the keyword table. The kind decides which of words, int_field, string_field, flag and
// option is read; the others stay null or 0. The fields are pointers to members, so the constant
// table can be applied to whichever record apply is given.
struct Keyword {
  // Looked at only when a file is read. BINDDN in the system file is skipped, while the variable
  // LDAPBINDDN is taken, because the environment pass does not test this mark.
  bool user_only;
  Kind kind;
  const char *name;
  const Word *words;
  int LDAPOptions::*int_field;
  char *LDAPOptions::*string_field;
  uint64_t flag;
  int option;
};

constexpr Keyword on_off(const char *name, uint64_t flag) {
  return {false, Kind::kOnOff, name, nullptr, nullptr, nullptr, flag, 0};
}
constexpr Keyword integer(const char *name, int LDAPOptions::*field) {
  return {false, Kind::kInt, name, nullptr, field, nullptr, 0, 0};
}
constexpr Keyword string(bool user_only, const char *name, char *LDAPOptions::*field) {
  return {user_only, Kind::kString, name, nullptr, nullptr, field, 0, 0};
}
constexpr Keyword through(bool user_only, Kind kind, const char *name, int option) {
  return {user_only, kind, name, nullptr, nullptr, nullptr, 0, option};
}

// Files and environment share these rows. A file's keyword matches in any letter case, whereas a
// variable must be spelled exactly as prefix plus name, as in LDAPTLS_CERT. The environment is
// applied in row order, so LDAPURI takes effect after LDAPHOST when both are set.
constexpr Keyword kKeywords[] = {
    through(false, Kind::kOptionTime, "TIMEOUT", LDAP_OPT_TIMEOUT),
    through(false, Kind::kOptionTime, "NETWORK_TIMEOUT", LDAP_OPT_NETWORK_TIMEOUT),
    through(false, Kind::kOptionInt, "VERSION", LDAP_OPT_PROTOCOL_VERSION),
    {false, Kind::kKeyword, "DEREF", kDerefWords, &LDAPOptions::lopt_deref, nullptr, 0, 0},
    integer("SIZELIMIT", &LDAPOptions::lopt_sizelimit),
    integer("TIMELIMIT", &LDAPOptions::lopt_timelimit),
    string(true, "BINDDN", &LDAPOptions::lopt_binddn),
    string(false, "BASE", &LDAPOptions::lopt_base),
    integer("PORT", &LDAPOptions::lopt_port),
    through(false, Kind::kOptionText, "HOST", LDAP_OPT_HOST),
    through(false, Kind::kOptionText, "URI", LDAP_OPT_URI),
    on_off("REFERRALS", LDAP_BOOL_REFERRALS),
    string(false, "SASL_MECH", &LDAPOptions::lopt_sasl_mech),
    string(false, "SASL_REALM", &LDAPOptions::lopt_sasl_realm),
    string(true, "SASL_AUTHCID", &LDAPOptions::lopt_sasl_authcid),
    string(true, "SASL_AUTHZID", &LDAPOptions::lopt_sasl_authzid),
    through(false, Kind::kSasl, "SASL_SECPROPS", LDAP_OPT_X_SASL_SECPROPS),
    on_off("SASL_NOCANON", LDAP_BOOL_SASL_NOCANON),
    through(true, Kind::kTls, "TLS_CERT", LDAP_OPT_X_TLS_CERTFILE),
    through(true, Kind::kTls, "TLS_KEY", LDAP_OPT_X_TLS_KEYFILE),
    through(false, Kind::kTls, "TLS_CACERT", LDAP_OPT_X_TLS_CACERTFILE),
    through(false, Kind::kTls, "TLS_CACERTDIR", LDAP_OPT_X_TLS_CACERTDIR),
    through(false, Kind::kTls, "TLS_REQCERT", LDAP_OPT_X_TLS_REQUIRE_CERT),
    through(false, Kind::kTls, "TLS_RANDFILE", LDAP_OPT_X_TLS_RANDOM_FILE),
    through(false, Kind::kTls, "TLS_CIPHER_SUITE", LDAP_OPT_X_TLS_CIPHER_SUITE),
    through(false, Kind::kTls, "TLS_PROTOCOL_MIN", LDAP_OPT_X_TLS_PROTOCOL_MIN),
    through(false, Kind::kTls, "TLS_CRLCHECK", LDAP_OPT_X_TLS_CRLCHECK),
    {false, Kind::kEnd, nullptr, nullptr, nullptr, nullptr, 0, 0},
};

constexpr const char *kWhite = " \t\n\r\v\f";

// A whole decimal number with an optional sign that fits an int.
bool parse_int(const char *text, long *value) {
  const char *digits = text + (*text == '+' || *text == '-');
  // strtol would skip leading blanks and turn an empty text into 0; asking for a digit right after
  // the optional sign refuses both.
  if (*digits < '0' || *digits > '9') return false;
  char *end;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise be taken for a failure.
  errno = 0;
  *value = strtol(text, &end, 10);
  // Where long has 64 bits, 3000000000 converts without an error and is refused only by the int
  // limits. The text 10s fails because the conversion stops at the s.
  return errno == 0 && *end == '\0' && *value >= INT_MIN && *value <= INT_MAX;
}

// A whole decimal number above 0 that fits an int.
bool parse_positive(const char *text, long *value) {
  // Refuses a sign as well, so +5 passes parse_int but not this function.
  if (*text < '0' || *text > '9') return false;
  return parse_int(text, value) && *value > 0;
}

// Replaces an owned string. The old value is freed before the copy is made, so text must not point
// into it.
void set_string(char **field, const char *text) {
  LDAP_FREE(*field);
  *field = LDAP_STRDUP(text);
}

// Applies one value text; from_env selects the environment's reading of integers and strings.
void apply(LDAPOptions *gopts, const Keyword &k, const char *text, bool from_env) {
  long number;
  switch (k.kind) {
    case Kind::kOnOff:
      // Every other word clears the bit, not just off or no: REFERRALS 1 turns referrals off
      // although they are on by default.
      if (strcasecmp(text, "on") == 0 || strcasecmp(text, "yes") == 0 ||
          strcasecmp(text, "true") == 0) {
        gopts->lopt_flags |= k.flag;
      } else {
        gopts->lopt_flags &= ~k.flag;
      }
      break;
    case Kind::kInt:
      // The text 12x stores 12 when it comes from the environment; in a file parse_int refuses it
      // and the field keeps its earlier value.
      if (from_env) {
        // The leading number, unchecked: a text without one stores 0.
        gopts->*k.int_field = static_cast<int>(strtol(text, nullptr, 10));
      } else if (parse_int(text, &number)) {
        gopts->*k.int_field = static_cast<int>(number);
      }
      break;
    case Kind::kKeyword:
      // A word that is not in the table leaves the field as it was.
      for (const Word *w = k.words; w->word != nullptr; w++) {
        if (strcasecmp(text, w->word) == 0) {
          gopts->*k.int_field = w->value;
          break;
        }
      }
      break;
    case Kind::kString:
      // An empty variable removes the setting, so LDAPBASE set to nothing undoes a BASE from a
      // file. A file cannot do this, because apply_line drops a keyword without a value.
      if (from_env && *text == '\0') {
        LDAP_FREE(gopts->*k.string_field);
        gopts->*k.string_field = nullptr;
      } else {
        set_string(&(gopts->*k.string_field), text);
      }
      break;
    case Kind::kOptionText:
      // The null handle selects the process-wide defaults, so the kinds that go through it do not
      // use gopts.
      ldap_set_option(nullptr, k.option, text);
      break;
    case Kind::kSasl:
      ldap_int_sasl_config(gopts, k.option, text);
      break;
    case Kind::kTls:
      ldap_int_tls_config(nullptr, k.option, text);
      break;
    case Kind::kOptionTime:
      // A refused text, 0 included, leaves the time-out from the defaults or an earlier source in
      // force.
      if (parse_positive(text, &number)) {
        struct timeval tv = {number, 0};
        ldap_set_option(nullptr, k.option, &tv);
      }
      break;
    case Kind::kOptionInt:
      if (parse_positive(text, &number)) {
        // The option is handed over as a pointer to int, and number is a long, which can have
        // another size.
        int value = static_cast<int>(number);
        ldap_set_option(nullptr, k.option, &value);
      }
      break;
    case Kind::kEnd:
      break;
  }
}

// One line of a file, already cut at the buffer's size.
void apply_line(LDAPOptions *gopts, char *line, bool userconf) {
  // Only a # in the first column starts a comment. An indented one is split like any line, and its
  // keyword # matches no row; a # behind a value is part of that value.
  if (line[0] == '#') return;
  char *start = line + strspn(line, kWhite);
  // Trimming the end removes the newline that fgets keeps, and the carriage return of files with
  // CR LF line ends.
  char *end = start + strlen(start);
  while (end > start && strchr(kWhite, end[-1]) != nullptr) --end;
  *end = '\0';
  if (*start == '\0') return;

  // Only the first run of blanks separates, so the value of BASE ou=My Unit,dc=x keeps its inner
  // blank.
  char *gap = start + strcspn(start, kWhite);
  if (*gap == '\0') return;  // a keyword without a value
  *gap++ = '\0';
  // Cannot end up empty: trailing blanks are gone, so a gap inside the line has text behind it.
  const char *value = gap + strspn(gap, kWhite);

  for (const Keyword *k = kKeywords; k->kind != Kind::kEnd; k++) {
    if (!userconf && k->user_only) continue;
    if (strcasecmp(start, k->name) == 0) {
      apply(gopts, *k, value, false);
      return;
    }
  }
}

// A process whose effective user or group differs from the real one, or that the kernel
// marks as running with other privileges, reads no user files and no environment settings.
bool runs_with_other_privileges() {
  // The kernel fixes AT_SECURE when the program is started; comparing the IDs also catches a
  // change made since then.
  return getauxval(AT_SECURE) != 0 || geteuid() != getuid() || getegid() != getgid();
}

// A null pointer must not reach %s, hence the separate text for an unset variable.
void trace_env(const char *name, const char *value) {
  if (value != nullptr) {
    LDAP_TRACE(nullptr, "ldap_init: %s env is %s\n", name, value);
  } else {
    LDAP_TRACE(nullptr, "ldap_init: %s env is NULL\n", name);
  }
}

}  // namespace

// A file that cannot be opened is passed over silently. Each line takes effect as it is read, so a
// later line or file replaces what an earlier one set.
void valdrine_ldap_init_w_conf(const char *file, int userconf) {
  LDAP_TRACE(nullptr, "ldap_init: trying %s\n", file);
  FILE *fp = fopen(file, "r");
  if (fp == nullptr) return;
  LDAP_TRACE(nullptr, "ldap_init: using %s\n", file);
  char line[2048];
  while (fgets(line, sizeof line, fp) != nullptr)
    apply_line(&ldap_int_global_options, line, userconf != 0);
  fclose(fp);
}

void valdrine_ldap_init_w_sysconf(const char *file) { valdrine_ldap_init_w_conf(file, 0); }

void valdrine_ldap_init_w_userconf(const char *file) {
  if (file == nullptr || *file == '\0') return;
  const char *home = getenv("HOME");
  trace_env("HOME", home);
  if (home != nullptr) {
    std::string path = std::string(home) + "/" + file;
    valdrine_ldap_init_w_conf(path.c_str(), 1);
    path = std::string(home) + "/." + file;
    valdrine_ldap_init_w_conf(path.c_str(), 1);
  }
  // Read last, so a file in the current directory overrides both files in the home directory. An
  // absolute name also works here.
  valdrine_ldap_init_w_conf(file, 1);
}

void valdrine_ldap_init_w_env(LDAPOptions *gopts, const char *prefix) {
  std::string name(prefix != nullptr ? prefix : "LDAP");
  if (name.size() > 8) name.resize(8);
  const size_t stem = name.size();
  for (const Keyword *k = kKeywords; k->kind != Kind::kEnd; k++) {
    // Cuts the previous keyword off again: LDAPTIMEOUT goes back to LDAP before NETWORK_TIMEOUT is
    // added.
    name.resize(stem);
    name += k->name;
    const char *value = getenv(name.c_str());
    if (value != nullptr) apply(gopts, *k, value, true);
  }
}

void ldap_int_initialize_global_options(LDAPOptions *gopts, int *dbglvl) {
  LDAP_MUTEX_LOCK(&gopts->lopt_mutex);
  // Tested again under the mutex, since two threads can both pass the unlocked test in
  // ldap_int_initialize; the defaults are filled in and the exit handler registered by the first
  // one only.
  if (gopts->lopt_valid != LDAP_OPT_INITIALIZED) {
    // Other threads read the level without the mutex (ldap_log_check).
    std::atomic_ref<int>(gopts->lopt_debug)
        .store(dbglvl != nullptr ? *dbglvl : 0, std::memory_order_relaxed);
    gopts->lopt_version = LDAP_VERSION2;
    gopts->lopt_deref = LDAP_DEREF_NEVER;
    gopts->lopt_timelimit = 0;
    gopts->lopt_sizelimit = 0;
    gopts->lopt_timeout = {-1, 0};
    gopts->lopt_network_timeout = {-1, 0};
    ldap_url_parselist(&gopts->lopt_urls, LDAP_DEFAULT_URL);
    gopts->lopt_port = LDAP_PORT;
    gopts->lopt_refhoplimit = LDAP_DEFAULT_REFHOPLIMIT;
    gopts->lopt_flags = LDAP_BOOL_REFERRALS;
    gopts->lopt_tls_require_cert = LDAP_OPT_X_TLS_DEMAND;
    gopts->lopt_sasl_secprops.min_ssf = 0;
    gopts->lopt_sasl_secprops.max_ssf = INT_MAX;
    gopts->lopt_sasl_secprops.maxbufsize = LDAP_DEFAULT_SASL_MAXBUFSIZE;
    gopts->lopt_sasl_secprops.security_flags = SASL_SEC_NOPLAINTEXT | SASL_SEC_NOANONYMOUS;
    atexit(ldap_int_destroy_global_options);
    // From here on a nested call of ldap_int_initialize returns at once, also while the
    // configuration files are still being read.
    gopts->lopt_valid = LDAP_OPT_INITIALIZED;
  }
  LDAP_MUTEX_UNLOCK(&gopts->lopt_mutex);
}

void ldap_int_destroy_global_options(void) {
  LDAPOptions *gopts = &ldap_int_global_options;
  gopts->lopt_valid = LDAP_OPT_UNINITIALIZED;
  ldap_free_urllist(gopts->lopt_urls);
  gopts->lopt_urls = nullptr;
  LDAP_FREE(ldap_int_hostname);
  ldap_int_hostname = nullptr;
  LDAP_FREE(gopts->lopt_sasl_authcid);
  // Cleared because a later initialisation passes this field to set_string, which would free a
  // stale pointer a second time.
  gopts->lopt_sasl_authcid = nullptr;
  ldap_pvt_tls_destroy();
}

// The order of the steps is the precedence, weakest first: defaults, login name, system file, user
// files, the LDAPCONF file, the LDAPRC files, then prefixed variables. With BASE dc=a in ldaprc
// and LDAPBASE set to dc=b, the result is dc=b.
void ldap_int_initialize(LDAPOptions *gopts, int *dbglvl) {
  if (gopts->lopt_valid == LDAP_OPT_INITIALIZED) return;
  ldap_int_error_init();
  ldap_int_utils_init();

  LDAP_MUTEX_LOCK(&ldap_int_hostname_mutex);
  char *name = ldap_pvt_get_fqdn(ldap_int_hostname);
  // The lookup may hand back the very pointer it was given; freeing it then would leave the global
  // name dangling.
  if (name != ldap_int_hostname) {
    LDAP_FREE(ldap_int_hostname);
    ldap_int_hostname = name;
  }
  LDAP_MUTEX_UNLOCK(&ldap_int_hostname_mutex);

  ldap_int_initialize_global_options(gopts, dbglvl);
  // Being set is enough, even to an empty text. The defaults and the host name are in place by
  // now; only the configuration sources are skipped.
  if (getenv("LDAPNOINIT") != nullptr) return;

  // The first variable that is set becomes the default SASL authentication name; a later
  // SASL_AUTHCID setting replaces it.
  for (const char *user : {"USER", "USERNAME", "LOGNAME"}) {
    const char *value = getenv(user);
    if (value != nullptr) {
      set_string(&gopts->lopt_sasl_authcid, value);
      break;
    }
  }

  valdrine_ldap_init_w_sysconf(LDAP_CONF_FILE);
  // The sources below are chosen by whoever started the process, so a new source of that sort
  // belongs behind this test too.
  if (runs_with_other_privileges()) return;

  valdrine_ldap_init_w_userconf(LDAP_USERRC_FILE);

  const char *conf = getenv("LDAPCONF");
  trace_env("LDAPCONF", conf);
  // Read with the rules of the system file: the name is used as it stands, without a search in the
  // home directory, and user-only keywords such as TLS_KEY are skipped.
  if (conf != nullptr) valdrine_ldap_init_w_sysconf(conf);

  const char *rc = getenv("LDAPRC");
  trace_env("LDAPRC", rc);
  if (rc != nullptr) valdrine_ldap_init_w_userconf(rc);

  valdrine_ldap_init_w_env(gopts, nullptr);
}
