// The search client's own state: the settings its option handler fills, read by the request
// loop and the printers, and the interfaces between its three files (options, request loop,
// printers). The client is single-threaded; its state lives in one record for the whole run,
// beside the shared module's process-wide option state.
#pragma once

#include <optional>
#include <string>

#include "common.h"

namespace dirquery {

// The state of a search extension: absent, given, or given critical ("!" in front).
inline constexpr int kAbsent = 0;
inline constexpr int kGiven = 1;
inline constexpr int kCritical = 2;

// Subentries: visibility TRUE or FALSE; negated when critical.
inline constexpr int kSubentriesFalse = 1;
inline constexpr int kSubentriesTrue = 2;
// Content synchronisation: refresh only, refresh and persist; negated when critical.
inline constexpr int kSyncRefreshOnly = 1;
inline constexpr int kSyncRefreshAndPersist = 3;

// The scope children (subordinate), which the library's scope constants leave out.
inline constexpr int kScopeChildren = 3;

struct Settings {
  // -a: alias dereferencing, -1 when not given (the library's default stays).
  int deref = -1;
  // -A: attribute types without values.
  int attrsonly = 0;
  // -b: the base; none leaves the library's default base.
  std::optional<std::string> base;
  // -s
  int scope = LDAP_SCOPE_SUBTREE;
  // -l and -z: -1 when not given. A time limit of 0 leaves the library's default too.
  int timelimit = -1;
  int sizelimit = -1;
  // -t: 1 unprintable values to files, 2 or more every value.
  int vals2tmp = 0;
  // -u: the user-friendly form of each entry's DN too.
  int includeufn = 0;
  // -S: sort each search's entries by this attribute; empty sorts by DN.
  std::optional<std::string> sortattr;
  // -T and -F: where value files go and the URL prefix that names them.
  std::optional<std::string> tmpdir;
  std::optional<std::string> urlpre;

  // -E mv=<filter>
  int vrfilter_state = kAbsent;
  std::string vrfilter;
  // -E pr=<size>[/prompt|/noprompt]; the cookie is the shared pr_cookie.
  int paged_state = kAbsent;
  int page_size = 0;
  bool page_prompt = true;
  // -E !dontUseCopy, -E domainScope
  int dont_use_copy = kAbsent;
  int domain_scope = kAbsent;
  // -E sss=<keys>
  int sss_state = kAbsent;
  SortKey **sss_keys = nullptr;
  // -E subentries[=true|false]
  int subentries = 0;
  // -E sync=ro[/cookie] or rp[/cookie][/limit]
  int sync = 0;
  std::string sync_cookie;
  int sync_limit = -1;
  // -E vlv=...: the request record; its assertion value points at vlv_value, its context is a
  // copy of the last response's, owned here.
  int vlv_state = kAbsent;
  VlvRequest vlv{};
  std::string vlv_value;
  struct berval vlv_value_bv = {0, nullptr};
  // -E deref=...: the specifications until the first pass encodes them, then the value.
  int deref_state = kAbsent;
  DerefSpec *deref_specs = nullptr;
  struct berval deref_value = {0, nullptr};

  // The extra controls of the search: the generic -E ones, appended while the options are
  // parsed (they own their OID and value), then on each pass the extensions' controls, whose
  // values are released after the pass.
  LDAPControl *extras = nullptr;
  int extra_count = 0;
};

extern Settings settings;

// True when any search extension was given.
bool AnyExtension();
// Reads "before/after" and then "/offset/count" or ":value" into the VLV request: 0, or -1
// after "VLV control value ... invalid".
int parse_vlv(const char *text);
// The window request after a prompt answer: a new window from the text, or (empty text) the
// next window after the current one. -1 when the text does not parse.
int next_vlv_window(const std::string &answer);
// Grows the extra-control list by one record: 0, or -1 after the out-of-memory message with
// the list unchanged.
int ctrl_add(const char *oid, struct berval value, bool critical);
// Releases the settings' memory and the extra controls.
void ReleaseSettings();

// The default directory of value files: TMPDIR, TMP or TEMP, else /var/tmp/.
std::string DefaultTmpdir();
// "file:///<directory without one leading slash>/".
std::string FileUrlPrefix(const std::string &dir);

// The printers of the responses of a search (the LDIF level is the shared ldif).
void print_entry(LDAP *ld, LDAPMessage *entry, int attrsonly);
void print_reference(LDAP *ld, LDAPMessage *reference);
void print_extended(LDAP *ld, LDAPMessage *extended);
void print_partial(LDAP *ld, LDAPMessage *partial);
// Prints a result (with the search flag as the search's final response): its result code.
int print_result(LDAP *ld, LDAPMessage *result, bool search);

}  // namespace dirquery
