// The tools' option strings, their usage texts and the -o keywords.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "lifecycle/life_cycle.h"
#include "memory/memory.h"
#include "tools/tool_options.h"
#include "vds/util.h"

namespace {

struct ToolRow {
  int tool;
  const char *options;
  const char *usage_tail;
};

constexpr ToolRow kToolRows[] = {
    {VDSADD, "+b:cd:f:F:gj:l:n:o:qsS:uvw",
     " [-c]\n\t[-g] [-n databasenumber | -b suffix]\n"
     "\t[-l ldiffile] [-j linenumber] [-q] [-u] [-s] [-w]\n"},
    {VDSCAT, "+a:b:cd:f:F:gH:l:n:o:s:v",
     " [-c]\n\t[-g] [-n databasenumber | -b suffix] [-l ldiffile] [-a filter] [-s subtree] "
     "[-H url]\n"},
    {VDSDN, "+d:f:F:No:Pv", "\n\t[-N | -P] DN [...]\n"},
    {VDSINDEX, "+b:cd:f:F:gn:o:qtv",
     " [-c]\n\t[-g] [-n databasenumber | -b suffix] [attr ...] [-q] [-t]\n"},
    {VDSSCHEMA, "+a:b:cd:f:F:gH:l:n:o:s:v",
     " [-c]\n\t[-g] [-n databasenumber | -b suffix] [-l errorfile] [-a filter] [-s subtree] "
     "[-H url]\n"},
    {VDSTEST, "+d:f:F:n:o:Quv", " [-n databasenumber] [-u]\n"},
    {VDSAUTH, "+d:f:F:M:o:R:U:vX:",
     "\n\t[-U authcID] [-X authzID] [-R realm] [-M mech] ID [...]\n"},
    {VDSACL, "+b:D:d:f:F:o:uU:vX:",
     "\n\t[-U authcID | -D authcDN] [-X authzID | -o authzDN=<DN>]\n"
     "\t-b DN [-u] [attr[/access][:value]] [...]\n"},
};

constexpr char kUsageHead[] =
    "usage: %s [-v] [-d debuglevel] [-f configfile] [-F configdir] [-o <name>[=<value>]]";

const ToolRow *row_of(int tool) {
  for (const ToolRow &row : kToolRows)
    if (row.tool == tool) return &row;
  return nullptr;
}

// The -o keywords in the order in which a prefix chooses among them.
enum class Keyword {
  kSockUrl,
  kDomain,
  kPeerName,
  kSockName,
  kSsf,
  kTransportSsf,
  kTlsSsf,
  kSaslSsf,
  kAuthzDn,
  kSyslog,
  kSyslogLevel,
  kSyslogUser,
  kSchemaCheck,
  kValueCheck,
  kLdifWrap,
};

struct KeywordRow {
  const char *name;
  Keyword keyword;
};

constexpr KeywordRow kKeywords[] = {
    {"sockurl", Keyword::kSockUrl},
    {"domain", Keyword::kDomain},
    {"peername", Keyword::kPeerName},
    {"sockname", Keyword::kSockName},
    {"ssf", Keyword::kSsf},
    {"transport_ssf", Keyword::kTransportSsf},
    {"tls_ssf", Keyword::kTlsSsf},
    {"sasl_ssf", Keyword::kSaslSsf},
    {"authzDN", Keyword::kAuthzDn},
    {"syslog", Keyword::kSyslog},
    {"syslog-level", Keyword::kSyslogLevel},
    {"syslog-user", Keyword::kSyslogUser},
    {"schema-check", Keyword::kSchemaCheck},
    {"value-check", Keyword::kValueCheck},
    {"ldif-wrap", Keyword::kLdifWrap},
};

// The first keyword of which the name is a case-insensitive prefix.
const KeywordRow *keyword_of(std::string_view name) {
  for (const KeywordRow &row : kKeywords)
    if (name.size() <= std::strlen(row.name) &&
        strncasecmp(row.name, name.data(), name.size()) == 0)
      return &row;
  return nullptr;
}

void set_copy(berval *slot, const char *value) {
  ch_free(slot->bv_val);
  *slot = berval{0, nullptr};
  if (value != nullptr) ber_str2bv(value, 0, 1, slot);
}

// "unable to parse %s=\"%s\".\n" at level Any (and so to syslog): -1.
int unable(const char *keyword, const char *value) {
  vds_log(VDS_LOG_ANY, "unable to parse %s=\"%s\".\n", keyword, value != nullptr ? value : "");
  return -1;
}

int parse_ssf(const char *keyword, const char *value, std::uint32_t *out) {
  unsigned v = 0;
  if (value == nullptr || lutil_atoux(&v, value, 10) != 0) return unable(keyword, value);
  *out = v;
  return 0;
}

// schema-check and value-check: yes or no switch the bit (set_on_yes says which way).
int parse_switch(int tool, const char *keyword, const char *value, int bit, bool set_on_yes,
                 int *mode) {
  if (tool != VDSADD) {
    std::fprintf(stderr, "%s meaningless for tool.\n", keyword);
    return 0;
  }
  if (value != nullptr && strcasecmp(value, "yes") == 0) {
    *mode = set_on_yes ? (*mode | bit) : (*mode & ~bit);
  } else if (value != nullptr && strcasecmp(value, "no") == 0) {
    *mode = set_on_yes ? (*mode & ~bit) : (*mode | bit);
  } else {
    return unable(keyword, value);
  }
  return 0;
}

}  // namespace

tool_globals tool_globals_rec;
char **tool_syslog_unknowns = nullptr;
int tool_syslog_facility = 0xa0;  // LOCAL4
bool tool_open_syslog = false;

const char *tool_option_string(int tool) {
  const ToolRow *row = row_of(tool);
  return row != nullptr ? row->options : nullptr;
}

void usage(int tool, const char *progname) {
  std::fprintf(stderr, kUsageHead, progname);
  if (const ToolRow *row = row_of(tool)) std::fputs(row->usage_tail, stderr);
  std::exit(EXIT_FAILURE);
}

int parse_vdsopt(int tool, int *mode) {
  const char *arg = optarg != nullptr ? optarg : "";
  // Without "=" the name is empty, which the first keyword takes, with no value.
  const char *eq = std::strchr(arg, '=');
  const std::string_view name(arg, eq != nullptr ? static_cast<std::size_t>(eq - arg) : 0);
  const char *value = eq != nullptr ? eq + 1 : nullptr;
  const KeywordRow *row = keyword_of(name);
  if (row == nullptr) return -1;
  switch (row->keyword) {
    case Keyword::kSockUrl:
      set_copy(&tg->tg_listener_url, value);
      return 0;
    case Keyword::kDomain:
      set_copy(&tg->tg_peer_domain, value);
      return 0;
    case Keyword::kPeerName:
      set_copy(&tg->tg_peer_name, value);
      return 0;
    case Keyword::kSockName:
      set_copy(&tg->tg_sock_name, value);
      return 0;
    case Keyword::kSsf:
      return parse_ssf("ssf", value, &tg->tg_ssf);
    case Keyword::kTransportSsf:
      return parse_ssf("transport_ssf", value, &tg->tg_transport_ssf);
    case Keyword::kTlsSsf:
      return parse_ssf("tls_ssf", value, &tg->tg_tls_ssf);
    case Keyword::kSaslSsf:
      return parse_ssf("sasl_ssf", value, &tg->tg_sasl_ssf);
    case Keyword::kAuthzDn:
      set_copy(&tg->tg_authz_dn, value);
      return 0;
    case Keyword::kSyslog:
      if (value == nullptr ||
          parse_debug_level(value, &ldap_syslog, &tool_syslog_unknowns) != 0)
        return -1;
      tool_open_syslog = true;
      return 0;
    case Keyword::kSyslogLevel:
      if (value == nullptr || parse_syslog_level(value, &ldap_syslog_level) != 0) return -1;
      tool_open_syslog = true;
      return 0;
    case Keyword::kSyslogUser:
      if (value == nullptr || parse_syslog_user(value, &tool_syslog_facility) != 0) return -1;
      tool_open_syslog = true;
      return 0;
    case Keyword::kSchemaCheck:
      return parse_switch(tool, "schema-check", value, VDS_TOOL_NO_SCHEMA_CHECK, false, mode);
    case Keyword::kValueCheck:
      return parse_switch(tool, "value-check", value, VDS_TOOL_VALUE_CHECK, true, mode);
    case Keyword::kLdifWrap: {
      if (tool != VDSCAT) return 0;
      unsigned long width = 0;
      if (value != nullptr && strcasecmp(value, "no") == 0) {
        tg->tg_ldif_wrap = LDIF_LINE_WIDTH_MAX;
      } else if (value != nullptr && lutil_atoulx(&width, value, 10) == 0) {
        tg->tg_ldif_wrap = width;
      } else {
        return unable("ldif-wrap", value);
      }
      return 0;
    }
  }
  return -1;
}
