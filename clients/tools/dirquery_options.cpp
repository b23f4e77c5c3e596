// The search client's own options: the option letters, the -E search extensions with their
// checks, the virtual-list-view request text, the usage text, and the extra-control list.
#include "dirquery.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vds/util.h>

namespace dirquery {

// Its member initializers stand for "not given". The repeat checks below compare against them, so
// a new default must still differ from every value an option can set.
Settings settings;

namespace {

// The text is a printf format with three %s, filled by usage() in this order: program name, URL
// prefix for -F, directory for -T. Moving a line that holds one means reordering the arguments
// there, and a literal percent sign would have to be doubled.
constexpr char kUsage[] =
    "usage: %s [options] [filter [attributes...]]\nwhere:\n"
    "  filter\tRFC 4515 compliant LDAP search filter\n"
    "  attributes\twhitespace-separated list of attribute descriptions\n"
    "    which may include:\n"
    "      1.1   no attributes\n"
    "      *     all user attributes\n"
    "      +     all operational attributes\n"
    "Search options:\n"
    "  -a deref   one of never (default), always, search, or find\n"
    "  -A         retrieve attribute names only (no values)\n"
    "  -b basedn  base dn for search\n"
    "  -c         continuous operation mode (do not stop on errors)\n"
    "  -E [!]<ext>[=<extparam>] search extensions (! indicates criticality)\n"
    "             [!]domainScope              (domain scope)\n"
    "             !dontUseCopy                (Don't Use Copy)\n"
    "             [!]mv=<filter>              (RFC 3876 matched values filter)\n"
    "             [!]pr=<size>[/prompt|noprompt] (RFC 2696 paged results/prompt)\n"
    "             [!]sss=[-]<attr[:OID]>[/[-]<attr[:OID]>...]\n"
    "                                         (RFC 2891 server side sorting)\n"
    "             [!]subentries[=true|false]  (RFC 3672 subentries)\n"
    "             [!]sync=ro[/<cookie>]       (RFC 4533 LDAP Sync refreshOnly)\n"
    "                     rp[/<cookie>][/<slimit>] (refreshAndPersist)\n"
    "             [!]vlv=<before>/<after>(/<offset>/<count>|:<value>)\n"
    "                                         (ldapv3-vlv-09 virtual list views)\n"
    "             [!]deref=derefAttr:attr[,...][;derefAttr:attr[,...][;...]]\n"
    "             [!]<oid>[=:<b64value>] (generic control; no response handling)\n"
    "  -f file    read operations from `file'\n"
    "  -F prefix  URL prefix for files (default: %s)\n"
    "  -l limit   time limit (in seconds, or \"none\" or \"max\") for search\n"
    "  -L         print responses in LDIFv1 format\n"
    "  -LL        print responses in LDIF format without comments\n"
    "  -LLL       print responses in LDIF format without comments\n"
    "             and version\n"
    "  -M         enable Manage DSA IT control (-MM to make critical)\n"
    "  -P version protocol version (default: 3)\n"
    "  -s scope   one of base, one, sub or children (search scope)\n"
    "  -S attr    sort the results by attribute `attr'\n"
    "  -t         write binary values to files in temporary directory\n"
    "  -tt        write all values to files in temporary directory\n"
    "  -T path    write files to directory specified by path (default: %s)\n"
    "  -u         include User Friendly entry names in the output\n"
    "  -z limit   size limit (in entries, or \"none\" or \"max\") for search\n";

// Usage() takes this and the next message as its format, although neither has arguments, so a
// percent sign added to them would be read as a conversion.
constexpr char kBadDeref[] = "alias deref should be never, search, find, or always\n";
constexpr char kBadScope[] = "scope should be base, one, sub or children\n";
// ParseLimit receives the limit messages through pointer parameters, where the compiler cannot
// match conversions with arguments. The "Unable to parse" pair must take one string, the "invalid"
// pair a string and then an int.
constexpr char kBadTimeLimit[] = "Unable to parse time limit \"%s\"\n";
constexpr char kInvalidTimeLimit[] = "%s: invalid timelimit (%d) specified\n";
constexpr char kBadSizeLimit[] = "Unable to parse size limit \"%s\"\n";
constexpr char kInvalidSizeLimit[] = "%s: invalid sizelimit (%d) specified\n";

constexpr char kExtensionV2[] = "%s: -E incompatible with LDAPv%d\n";
constexpr char kVrRepeated[] = "ValuesReturnFilter previously specified\n";
constexpr char kVrMissing[] = "missing filter in ValuesReturnFilter control\n";
constexpr char kPagedRepeated[] = "PagedResultsControl previously specified\n";
constexpr char kPagedWithVlv[] = "PagedResultsControl incompatible with VLV\n";
constexpr char kPagedMissing[] = "Invalid value for PagedResultsControl.\n";
constexpr char kPagedBadSuffix[] = "Invalid value for PagedResultsControl, %s/%s.\n";
constexpr char kPagedBadSize[] = "Invalid value for PagedResultsControl, %s.\n";
constexpr char kCopyRepeated[] = "dontUseCopy control previously specified\n";
constexpr char kCopyValue[] = "dontUseCopy: no control value expected\n";
constexpr char kCopyNotCritical[] = "dontUseCopy: critical flag required\n";
constexpr char kScopeRepeated[] = "domainScope control previously specified\n";
constexpr char kScopeValue[] = "domainScope: no control value expected\n";
constexpr char kSssRepeated[] = "server side sorting control previously specified\n";
constexpr char kSssMissing[] = "missing specification of sss control\n";
constexpr char kSssInvalid[] = "server side sorting control value \"%s\" invalid\n";
constexpr char kSubentriesRepeated[] = "subentries control previously specified\n";
constexpr char kSubentriesInvalid[] = "subentries control value \"%s\" invalid\n";
constexpr char kSyncRepeated[] = "sync control previously specified\n";
constexpr char kSyncMissing[] = "missing specification of sync control\n";
constexpr char kSyncInvalid[] = "sync control value \"%s\" invalid\n";
constexpr char kSyncBadLimit[] = "Unable to parse sync control value \"%s\"\n";
constexpr char kVlvRepeated[] = "virtual list view control previously specified\n";
constexpr char kVlvMissing[] = "missing specification of vlv control\n";
constexpr char kVlvInvalid[] = "VLV control value \"%s\" invalid\n";
constexpr char kDerefInvalid[] = "deref specs \"%s\" invalid\n";
constexpr char kBadExtension[] = "Invalid search extension name: %s\n";
constexpr char kBadControlValue[] = "unable to parse %s control value\n";
// Written with fputs, not as a format, so it takes no arguments.
constexpr char kNoRoomForControl[] = "unable to make room for control; out of memory?\n";

// The largest value of a 32-bit signed int, which is also the upper bound LDAP puts on both
// limits.
constexpr int kMaxLimit = 2147483647;

// The message on standard error, then the process ends with status 1.
[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  // Must not return, since callers rely on Fail() ending the process and go on to use values that
  // are only set when parsing succeeded.
  tool_exit(nullptr, EXIT_FAILURE);
}

// The message on standard error, then the usage (status 1).
[[noreturn]] __attribute__((format(printf, 1, 2))) void Usage(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  // Ends in exit(), which is what makes the noreturn promise of this function hold.
  usage();
}

// perror adds the text for the current errno, so call this directly after the failing call, before
// anything else can change errno.
[[noreturn]] void FailSystem(const char *what) {
  perror(what);
  tool_exit(nullptr, EXIT_FAILURE);
}

// Ignores case and accepts longer text: "Searching" passes for the prefix "search", while the
// shorter "sea" does not.
bool StartsWith(const char *text, const char *prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Returns the protocol's numbers for alias dereferencing, 0 to 3. "search" and "find" match as
// prefixes, so "searching" and "finding" work too; "never" and "always" must match in full. Other
// text ends in the usage message, so -1 is never returned and keeps its meaning of "not given".
int ParseDeref(const char *text) {
  if (strcasecmp(text, "never") == 0) return 0;
  if (StartsWith(text, "search")) return 1;
  if (StartsWith(text, "find")) return 2;
  if (strcasecmp(text, "always") == 0) return 3;
  Usage(kBadDeref);
}

int ParseScope(const char *text) {
  if (StartsWith(text, "base")) return LDAP_SCOPE_BASE;
  if (StartsWith(text, "one")) return LDAP_SCOPE_ONELEVEL;
  // Must come before the "sub" prefix test below, which would otherwise take "subordinate" for the
  // whole subtree.
  if (strcasecmp(text, "subordinate") == 0 || strcasecmp(text, "children") == 0)
    return kScopeChildren;
  if (StartsWith(text, "sub")) return LDAP_SCOPE_SUBTREE;
  Usage(kBadScope);
}

// -l and -z: "none" 0, "max" the largest, else a whole decimal number that is not negative.
int ParseLimit(const char *text, const char *bad, const char *invalid) {
  // The two words are tried before the number parser, which would reject them.
  if (strcasecmp(text, "none") == 0) return 0;
  if (strcasecmp(text, "max") == 0) return kMaxLimit;
  int limit;
  if (lutil_atoix(&limit, text, 10) != 0) Fail(bad, text);
  // Besides being meaningless as a limit, -1 would look like "not given" in the settings.
  if (limit < 0) Fail(invalid, prog, limit);
  return limit;
}

// -E pr=<size>[/prompt|/noprompt]
void ParsePaged(std::string value, int state) {
  // The suffix is cut off first so that only the size is left for sscanf. "100/noprompt" gives the
  // suffix "noprompt" and the value "100", so page_size becomes 100 and page_prompt false. Without
  // a suffix page_prompt keeps its default, true.
  size_t slash = value.find('/');
  if (slash != std::string::npos) {
    std::string suffix = value.substr(slash + 1);
    value.resize(slash);
    if (strcasecmp(suffix.c_str(), "prompt") == 0) {
      settings.page_prompt = true;
    } else if (strcasecmp(suffix.c_str(), "noprompt") == 0) {
      settings.page_prompt = false;
    } else {
      Fail(kPagedBadSuffix, value.c_str(), suffix.c_str());
    }
  }
  if (sscanf(value.c_str(), "%d", &settings.page_size) != 1) Fail(kPagedBadSize, value.c_str());
  // Set last, and only when the size was read; a nonzero state is what marks the extension as
  // given.
  settings.paged_state = state;
}

// -E sync=ro[/cookie] or rp[/cookie][/limit]
void ParseSync(const std::string &value, bool critical) {
  int mode;
  // Just the first two letters choose the mode, in either case; what follows matters only from the
  // first slash on.
  if (strncasecmp(value.c_str(), "ro", 2) == 0) {
    mode = kSyncRefreshOnly;
  } else if (strncasecmp(value.c_str(), "rp", 2) == 0) {
    mode = kSyncRefreshAndPersist;
  } else {
    Fail(kSyncInvalid, value.c_str());
  }
  size_t slash = value.find('/');
  if (slash != std::string::npos) {
    std::string rest = value.substr(slash + 1);
    // Only rp has a limit, so only there does a second slash split the rest. "rp/abc/5" gives
    // cookie "abc" and limit 5, and "rp//5" an empty cookie and limit 5. With ro, everything after
    // the first slash is the cookie: "ro/a/b" gives "a/b".
    if (mode == kSyncRefreshAndPersist) {
      size_t second = rest.find('/');
      if (second != std::string::npos) {
        std::string limit = rest.substr(second + 1);
        rest.resize(second);
        // An empty limit, as in "rp/abc/", is accepted and leaves sync_limit at -1, not given.
        if (!limit.empty() && lutil_atoix(&settings.sync_limit, limit.c_str(), 10) != 0)
          Fail(kSyncBadLimit, limit.c_str());
      }
    }
    settings.sync_cookie = rest;
  }
  // The sign carries the criticality, so a critical rp is stored as -3. This works because no mode
  // is 0, which means absent.
  settings.sync = critical ? -mode : mode;
}

// -E deref=attr:attr[,attr...][;attr:attr[,...]...]
void ParseDerefSpecs(const char *value) {
  if (value == nullptr) Fail(kDerefInvalid, "");
  // Each piece between semicolons is one specification. "member:cn,uid;manager:cn" gives two
  // records: member with the list cn, uid and manager with the list cn.
  char **specs = ldap_str2charray(value, ";");
  if (specs == nullptr) Fail(kDerefInvalid, value);
  int count = 0;
  while (specs[count] != nullptr) count++;
  // One record more than needed, all zeroed: its null ds_derefattr ends the array, and
  // ReleaseDerefSpecs stops there.
  auto *ds = static_cast<DerefSpec *>(ber_memcalloc(count + 1, sizeof(DerefSpec)));
  if (ds == nullptr) FailSystem("malloc");
  settings.deref_specs = ds;
  for (int i = 0; i < count; i++) {
    char *colon = strchr(specs[i], ':');
    if (colon == nullptr) {
      ldap_charray_free(specs);
      Fail(kDerefInvalid, value);
    }
    *colon++ = '\0';
    // Both fields get copies of their own, because the split pieces are freed at the end of this
    // function.
    ds[i].ds_derefattr = ber_strdup(specs[i]);
    ds[i].ds_attributes = ldap_str2charray(colon, ",");
    if (ds[i].ds_derefattr == nullptr) FailSystem("malloc");
    // An empty list of attribute names is an empty array, never none.
    if (ds[i].ds_attributes == nullptr) {
      ds[i].ds_attributes = static_cast<char **>(ber_memcalloc(1, sizeof(char *)));
      if (ds[i].ds_attributes == nullptr) FailSystem("malloc");
    }
  }
  ldap_charray_free(specs);
}

// Walks to the record with a null ds_derefattr, then frees the array itself. The pointer is
// cleared so that the next -E deref or ReleaseSettings does not free the same records again.
void ReleaseDerefSpecs() {
  for (DerefSpec *ds = settings.deref_specs; ds != nullptr && ds->ds_derefattr != nullptr; ds++) {
    ber_memfree(ds->ds_derefattr);
    ldap_charray_free(ds->ds_attributes);
  }
  ber_memfree(settings.deref_specs);
  settings.deref_specs = nullptr;
}

// A control named by its OID, appended to the extra controls at once. Its value, after the
// ":", is what the LDIF line parser makes of "x:<value>": plain text, "::" and base64, or ":<"
// and a URL whose contents it reads.
void AddGenericControl(const std::string &oid, const char *value, bool critical) {
  struct berval bv = {0, nullptr};
  if (value != nullptr) {
    // The value keeps the colon that followed "=", because that colon is the LDIF separator.
    // "1.2.3=:abc" arrives here as ":abc".
    if (*value != ':') Fail(kBadControlValue, oid.c_str());
    // The parser wants a whole line with an attribute name, so "x" stands in for one: ":abc"
    // becomes "x:abc" and yields the three bytes "abc". The line is a separate string because the
    // parser gets a writable buffer.
    std::string line = std::string("x") + value;
    char *type = nullptr;
    char *parsed = nullptr;
    ber_len_t len = 0;
    if (ldif_parse_line(line.data(), &type, &parsed, &len) != 0)
      Fail(kBadControlValue, oid.c_str());
    // Only the placeholder name is dropped here. The parsed value goes on to the control list,
    // which owns it from then on.
    ber_memfree(type);
    bv = {len, parsed};
  }
  // The list keeps the pointer it is given, and the caller's string dies with the parse, so the
  // OID needs a heap copy that ReleaseSettings can free.
  char *oid_copy = ber_strdup(oid.c_str());
  if (oid_copy == nullptr || ctrl_add(oid_copy, bv, critical) != 0) {
    // After a failed ctrl_add both blocks still belong to this function.
    ber_memfree(oid_copy);
    ber_memfree(bv.bv_val);
    tool_exit(nullptr, EXIT_FAILURE);
  }
}

// -E [!]keyword[=value]
void ParseSearchExtension(const char *arg) {
  // Controls came with version 3 of the protocol, so version 2 cannot carry any extension.
  if (protocol == LDAP_VERSION2) Fail(kExtensionV2, prog, protocol);
  bool critical = false;
  // The mark comes off before the name is read: "!pr=50" becomes critical, keyword "pr", value
  // "50".
  if (*arg == '!') {
    critical = true;
    arg++;
  }
  const int state = critical ? kCritical : kGiven;
  std::string keyword = arg;
  std::string value_text;
  const char *value = nullptr;
  // Only the first "=" splits, so a value may contain more of them: "mv=(cn=a)" keeps the filter
  // "(cn=a)" whole.
  size_t eq = keyword.find('=');
  if (eq != std::string::npos) {
    value_text = keyword.substr(eq + 1);
    keyword.resize(eq);
    // Null means there was no "=", while "pr=" gives an empty string; the branches below tell the
    // two apart. The pointer refers to value_text, which must stay unchanged while it is in use.
    value = value_text.c_str();
  }
  // Taken after the resize above, which would invalidate an earlier pointer.
  const char *kw = keyword.c_str();

  if (strcasecmp(kw, "mv") == 0) {
    if (settings.vrfilter_state != kAbsent) Fail(kVrRepeated);
    if (value == nullptr) Fail(kVrMissing);
    settings.vrfilter = value;
    settings.vrfilter_state = state;
    protocol = LDAP_VERSION3;
  } else if (strcasecmp(kw, "pr") == 0) {
    if (settings.paged_state != kAbsent) Fail(kPagedRepeated);
    // Paging and virtual list views exclude each other. The vlv branch makes the opposite check,
    // so the order of the options does not matter.
    if (settings.vlv_state != kAbsent) Fail(kPagedWithVlv);
    if (value == nullptr) Fail(kPagedMissing);
    ParsePaged(value_text, state);
  } else if (strcasecmp(kw, "dontUseCopy") == 0) {
    if (settings.dont_use_copy != kAbsent) Fail(kCopyRepeated);
    if (value != nullptr) Usage(kCopyValue);
    // This extension has no form without "!", unlike the others.
    if (!critical) Usage(kCopyNotCritical);
    settings.dont_use_copy = state;
  } else if (strcasecmp(kw, "domainScope") == 0) {
    if (settings.domain_scope != kAbsent) Fail(kScopeRepeated);
    if (value != nullptr) Usage(kScopeValue);
    settings.domain_scope = state;
  } else if (strcasecmp(kw, "sss") == 0) {
    if (settings.sss_state != kAbsent) Fail(kSssRepeated);
    if (value == nullptr) Fail(kSssMissing);
    // Slashes separate the keys on the command line, but the library expects blanks: "sn/-cn"
    // becomes "sn -cn". The change is made on a copy so that the error message can show the value
    // as typed.
    std::string keys = value_text;
    for (char &c : keys) {
      if (c == '/') c = ' ';
    }
    if (ldap_create_sort_keylist(&settings.sss_keys, keys.c_str()) != LDAP_SUCCESS)
      Fail(kSssInvalid, value);
    settings.sss_state = state;
  } else if (strcasecmp(kw, "subentries") == 0) {
    if (settings.subentries != 0) Fail(kSubentriesRepeated);
    int visibility;
    // A bare "subentries" means the same as "subentries=true".
    if (value == nullptr || strcasecmp(value, "true") == 0) {
      visibility = kSubentriesTrue;
    } else if (strcasecmp(value, "false") == 0) {
      visibility = kSubentriesFalse;
    } else {
      Fail(kSubentriesInvalid, value);
    }
    // Stored like sync: the sign is the criticality and 0 stays free for absent, so a critical
    // "true" is -2.
    settings.subentries = critical ? -visibility : visibility;
  } else if (strcasecmp(kw, "sync") == 0) {
    if (settings.sync != 0) Fail(kSyncRepeated);
    if (value == nullptr) Fail(kSyncMissing);
    ParseSync(value_text, critical);
  } else if (strcasecmp(kw, "vlv") == 0) {
    if (settings.vlv_state != kAbsent) Fail(kVlvRepeated);
    if (settings.paged_state != kAbsent) Fail(kPagedWithVlv);
    if (value == nullptr) Fail(kVlvMissing);
    // parse_vlv has already printed the message, as it also reports failure to callers that do not
    // want to exit.
    if (parse_vlv(value) != 0) tool_exit(nullptr, EXIT_FAILURE);
    settings.vlv_state = state;
  } else if (strcasecmp(kw, "deref") == 0) {
    // A repeated deref replaces the earlier one instead of being refused, so the old records are
    // released first.
    ReleaseDerefSpecs();
    ParseDerefSpecs(value);
    settings.deref_state = state;
  } else if (tool_is_oid(kw)) {
    // Reached only when no keyword matched. Nothing checks for repeats here: the same OID given
    // twice adds two controls.
    AddGenericControl(keyword, value, critical);
  } else {
    Usage(kBadExtension, kw);
  }
}

}  // namespace

// Covers the extensions that keep a state of their own. Generic controls given by OID only enter
// the extra-control list and do not count here.
bool AnyExtension() {
  return settings.vrfilter_state != kAbsent || settings.paged_state != kAbsent ||
         settings.dont_use_copy != kAbsent || settings.domain_scope != kAbsent ||
         settings.sss_state != kAbsent || settings.subentries != 0 || settings.sync != 0 ||
         settings.vlv_state != kAbsent || settings.deref_state != kAbsent;
}

int parse_vlv(const char *text) {
  VlvRequest &vlv = settings.vlv;
  const char *slash = strchr(text, '/');
  // sscanf reads the two leading counts and leaves the rest, so the same call serves both forms.
  if (slash == nullptr ||
      sscanf(text, "%d/%d", &vlv.vlv_before_count, &vlv.vlv_after_count) != 2) {
    fprintf(stderr, kVlvInvalid, text);
    return -1;
  }
  const char *second = strchr(slash + 1, '/');
  // A second slash selects the form by offset: "0/9/1/100" sets before 0, after 9, offset 1 and
  // count 100.
  if (second != nullptr) {
    if (sscanf(second + 1, "%d/%d", &vlv.vlv_offset, &vlv.vlv_count) != 2) {
      fprintf(stderr, kVlvInvalid, text);
      return -1;
    }
    // A null assertion value is what marks the request as one by offset; it must be cleared
    // because an earlier window may have been by value.
    vlv.vlv_attrvalue = nullptr;
    return 0;
  }
  const char *colon = strchr(slash + 1, ':');
  if (colon == nullptr) {
    fprintf(stderr, kVlvInvalid, text);
    return -1;
  }
  // The form by value: "0/9:smith" asks for the window around "smith", with 0 entries before and 9
  // after.
  settings.vlv_value = colon + 1;
  // The berval points into the string's own buffer and the request points at the berval. Whoever
  // changes vlv_value must set this again, and a copy of the settings record would still point
  // into the original.
  settings.vlv_value_bv = {settings.vlv_value.size(), settings.vlv_value.data()};
  vlv.vlv_attrvalue = &settings.vlv_value_bv;
  return 0;
}

// Stores the OID and value pointers as given, without copying, so they must outlive their entry in
// the list. Growing may move the array, so do not keep pointers to its records across a call.
int ctrl_add(const char *oid, struct berval value, bool critical) {
  auto *grown = static_cast<LDAPControl *>(
      ber_memrealloc(settings.extras, (settings.extra_count + 1) * sizeof(LDAPControl)));
  if (grown == nullptr) {
    fputs(kNoRoomForControl, stderr);
    return -1;
  }
  // Assigned only after the null check: a failed realloc leaves the old block valid, and
  // settings.extras must still point to it.
  settings.extras = grown;
  settings.extras[settings.extra_count++] = {const_cast<char *>(oid), value,
                                              static_cast<char>(critical ? 1 : 0)};
  return 0;
}

// Call it only when no pass's own controls are left in the list, since it frees the OID and value
// of each record. Pointers are cleared as their memory goes, so a later call does not meet them
// again.
void ReleaseSettings() {
  // Only the generic controls stay in the list between passes; they own OID and value.
  for (int i = 0; i < settings.extra_count; i++) {
    ber_memfree(settings.extras[i].ldctl_oid);
    ber_memfree(settings.extras[i].ldctl_value.bv_val);
  }
  ber_memfree(settings.extras);
  settings.extras = nullptr;
  settings.extra_count = 0;
  ldap_free_sort_keylist(settings.sss_keys);
  settings.sss_keys = nullptr;
  ReleaseDerefSpecs();
  ber_memfree(settings.deref_value.bv_val);
  settings.deref_value = {0, nullptr};
  // The context is a copy owned by the settings, and there is none until a response has supplied
  // one. The assertion value needs no release, as its bytes belong to vlv_value.
  if (settings.vlv.vlv_context != nullptr) ber_bvfree(settings.vlv.vlv_context);
  settings.vlv.vlv_context = nullptr;
}

// The first variable that is set decides, even when it is empty: an empty TMPDIR gives /var/tmp/
// without a look at TMP or TEMP.
std::string DefaultTmpdir() {
  for (const char *name : {"TMPDIR", "TMP", "TEMP"}) {
    const char *dir = getenv(name);
    if (dir != nullptr) return *dir != '\0' ? dir : "/var/tmp/";
  }
  return "/var/tmp/";
}

std::string FileUrlPrefix(const std::string &dir) {
  return "file:///" + (dir.starts_with("/") ? dir.substr(1) : dir) + "/";
}

}  // namespace dirquery

using dirquery::settings;

void usage() {
  std::string dir = dirquery::DefaultTmpdir();
  // The temporary prefix string lives until the end of this statement, so its c_str() stays valid
  // for the whole call.
  fprintf(stderr, dirquery::kUsage, prog, dirquery::FileUrlPrefix(dir).c_str(), dir.c_str());
  tool_common_usage();
  exit(EXIT_FAILURE);
}

// Returns 1 when the letter was one of these options and 0 when it was not. There is no error
// return, because the parsers end the process on a bad value. Text arguments are copied into
// strings, so the settings do not depend on optarg, which the next option overwrites.
int handle_private_option(int i) {
  using namespace dirquery;
  switch (i) {
    case 'a':
      settings.deref = ParseDeref(optarg);
      return 1;
    case 'A':
      // Counted rather than set, like -L, -t and -u; for -t and -L the count selects a level.
      settings.attrsonly++;
      return 1;
    case 'b':
      settings.base = optarg;
      return 1;
    case 'E':
      ParseSearchExtension(optarg);
      return 1;
    case 'F':
      settings.urlpre = optarg;
      return 1;
    case 'l':
      settings.timelimit = ParseLimit(optarg, kBadTimeLimit, kInvalidTimeLimit);
      return 1;
    case 'L':
      ldif++;
      return 1;
    case 's':
      settings.scope = ParseScope(optarg);
      return 1;
    case 'S':
      settings.sortattr = optarg;
      return 1;
    case 't':
      settings.vals2tmp++;
      return 1;
    case 'T':
      settings.tmpdir = optarg;
      return 1;
    case 'u':
      settings.includeufn++;
      return 1;
    case 'z':
      settings.sizelimit = ParseLimit(optarg, kBadSizeLimit, kInvalidSizeLimit);
      return 1;
    default:
      return 0;
  }
}
