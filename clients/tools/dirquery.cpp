// dirquery, the search client: one search per filter (or per line of a filter file), its
// responses written as LDIF, page after page of a paged search and window after window of a
// virtual list view.
#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vds/util.h>

#include "dirquery.h"

const char options[] = "a:Ab:cE:F:l:Ls:S:tT:uz:Cd:D:e:f:h:H:IMnNO:o:p:P:QR:U:vVw:WxX:y:Y:Z";
const char __Version[] = "dirquery 0.1.0 (Valdrine)";

namespace dirquery {

namespace {

constexpr char kVlvNeedsSort[] = "VLV control requires server side sort control\n";
constexpr char kBadPattern[] = "Bad filter pattern \"%s\"\n";
constexpr char kDerefOptionFailed[] = "Could not set LDAP_OPT_DEREF %d\n";
constexpr char kSubentriesEncoding[] = "Subentries control encoding error!\n";
constexpr char kSyncEncoding[] = "ldap sync control encoding error!\n";
constexpr char kBadVrFilter[] = "Bad ValuesReturnFilter: %s\n";
constexpr char kPagedBadSize[] = "Invalid value for PagedResultsControl, %s.\n";
constexpr char kPagePrompt[] = "Press [size] Enter for the next {%d|size} entries.\n";
constexpr char kWindowPrompt[] = "Press [before/after(/offset/count|:value)] Enter for the next "
                                 "window.\n";
constexpr char kCancelled[] = "Cancelled \n";
constexpr char kCancelMsgid[] = "cancel_msgid = %d\n";
constexpr char kSyncInfoReceived[] = "SyncInfo Received\n";

constexpr char kDefaultFilter[] = "(objectclass=*)";

constexpr const char *kDontUseCopyOid = "1.3.6.1.4.1.4203.666.5.15";
constexpr const char *kDomainScopeOid = "1.2.840.113556.1.4.1339";
constexpr const char *kSubentriesOid = "1.3.6.1.4.1.4203.1.10.1";
constexpr const char *kSyncOid = "1.3.6.1.4.1.4203.1.9.1.1";
constexpr const char *kSyncInfoOid = "1.3.6.1.4.1.4203.1.9.1.4";
constexpr const char *kValuesReturnOid = "1.2.826.0.1.3344810.2.3";

// A filter-file line is read in pieces of at most this many characters.
constexpr int kLineBuffer = 1024;
// The answers kept of the page-size and the window prompts.
constexpr size_t kPageAnswer = 11;
constexpr size_t kWindowAnswer = 1023;

// The responses of one search, or of all pages of a paged search.
struct Counts {
  int responses = 0;
  int entries = 0;
  int references = 0;
  int extended = 0;
  int partial = 0;
};

// The request as the command line gives it.
std::string filter;        // the filter, or with a filter file the pattern
char **attrs = nullptr;    // the attributes asked for (argv's), none for all user attributes
FILE *filter_fp = nullptr;  // the filter file while it is open
Counts paged_totals;

// The search's own "%scontrol" text.
const char *Critical(bool critical) { return critical ? "critical " : ""; }

void private_conn_setup(LDAP *ld) {
  if (settings.deref != -1 &&
      ldap_set_option(ld, LDAP_OPT_DEREF, &settings.deref) != LDAP_OPT_SUCCESS) {
    fprintf(stderr, kDerefOptionFailed, settings.deref);
    tool_exit(ld, EXIT_FAILURE);
  }
}

// A pattern holds at most one "%", followed by "s".
bool IsFilterPattern(const std::string &pattern) {
  size_t percent = pattern.find('%');
  if (percent == std::string::npos) return true;
  return pattern.compare(percent, 2, "%s") == 0 &&
         pattern.find('%', percent + 1) == std::string::npos;
}

std::string FilterOfPattern(const std::string &pattern, const char *value) {
  std::string out = pattern;
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// ---- Controls of a pass ----------------------------------------------------------------------

[[noreturn]] void FailEncoding(LDAP *ld, const char *func, int rc) {
  tool_perror(func, rc, nullptr, nullptr, nullptr, nullptr);
  tool_exit(ld, EXIT_FAILURE);
}

void AddPassControl(LDAP *ld, const char *oid, struct berval value, bool critical) {
  if (ctrl_add(oid, value, critical) != 0) tool_exit(ld, EXIT_FAILURE);
}

// The value of a DER element that write fills: empty when it could not be written.
template <class Write>
struct berval EncodeValue(Write write) {
  struct berval value = {0, nullptr};
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) return value;
  if (write(ber) && ber_flatten2(ber, &value, 1) != 0) value = {0, nullptr};
  ber_free(ber, 1);
  return value;
}

// Appends the controls of the search extensions, each with a freshly encoded value.
void AppendSearchControls(LDAP *ld) {
  if (settings.dont_use_copy != kAbsent) AddPassControl(ld, kDontUseCopyOid, {0, nullptr}, true);
  if (settings.domain_scope != kAbsent) {
    AddPassControl(ld, kDomainScopeOid, {0, nullptr}, settings.domain_scope == kCritical);
  }
  if (settings.subentries != 0) {
    ber_int_t visible = std::abs(settings.subentries) == kSubentriesTrue;
    struct berval value =
        EncodeValue([&](BerElement *ber) { return ber_printf(ber, "b", visible) != -1; });
    if (value.bv_val == nullptr) {
      fputs(kSubentriesEncoding, stderr);
      tool_exit(ld, EXIT_FAILURE);
    }
    AddPassControl(ld, kSubentriesOid, value, settings.subentries < 0);
  }
  if (settings.sync != 0) {
    struct berval cookie = {settings.sync_cookie.size(), settings.sync_cookie.data()};
    ber_int_t mode = std::abs(settings.sync);
    struct berval value = EncodeValue([&](BerElement *ber) {
      if (cookie.bv_len == 0) return ber_printf(ber, "{e}", mode) != -1;
      return ber_printf(ber, "{eO}", mode, &cookie) != -1;
    });
    if (value.bv_val == nullptr) {
      fputs(kSyncEncoding, stderr);
      tool_exit(ld, EXIT_FAILURE);
    }
    AddPassControl(ld, kSyncOid, value, settings.sync < 0);
  }
  if (settings.vrfilter_state != kAbsent) {
    struct berval value = EncodeValue(
        [](BerElement *ber) { return ldap_put_vrFilter(ber, settings.vrfilter.c_str()) == 0; });
    if (value.bv_val == nullptr) {
      fprintf(stderr, kBadVrFilter, settings.vrfilter.c_str());
      tool_exit(ld, EXIT_FAILURE);
    }
    AddPassControl(ld, kValuesReturnOid, value, settings.vrfilter_state == kCritical);
  }
  if (settings.paged_state != kAbsent) {
    struct berval value;
    int rc = ldap_create_page_control_value(ld, settings.page_size, &pr_cookie, &value);
    if (rc != LDAP_SUCCESS) FailEncoding(ld, "ldap_create_page_control_value", rc);
    // Each cookie is sent once: the next page's comes with this page's response.
    ber_memfree(pr_cookie.bv_val);
    pr_cookie = {0, nullptr};
    AddPassControl(ld, LDAP_CONTROL_PAGEDRESULTS, value, settings.paged_state == kCritical);
  }
  if (settings.sss_state != kAbsent) {
    struct berval value;
    int rc = ldap_create_sort_control_value(ld, settings.sss_keys, &value);
    if (rc != LDAP_SUCCESS) FailEncoding(ld, "ldap_create_sort_control_value", rc);
    AddPassControl(ld, LDAP_CONTROL_SORTREQUEST, value, settings.sss_state == kCritical);
  }
  if (settings.vlv_state != kAbsent) {
    struct berval value;
    int rc = ldap_create_vlv_control_value(ld, &settings.vlv, &value);
    if (rc != LDAP_SUCCESS) FailEncoding(ld, "ldap_create_vlv_control_value", rc);
    AddPassControl(ld, LDAP_CONTROL_VLVREQUEST, value, settings.vlv_state == kCritical);
  }
  if (settings.deref_state != kAbsent) {
    // Encoded on the first pass and kept for the later ones.
    if (settings.deref_value.bv_val == nullptr) {
      int rc = ldap_create_deref_control_value(ld, settings.deref_specs, &settings.deref_value);
      if (rc != LDAP_SUCCESS) FailEncoding(ld, "ldap_create_deref_control_value", rc);
      for (DerefSpec *ds = settings.deref_specs; ds->ds_derefattr != nullptr; ds++) {
        ber_memfree(ds->ds_derefattr);
        ldap_charray_free(ds->ds_attributes);
      }
      ber_memfree(settings.deref_specs);
      settings.deref_specs = nullptr;
    }
    AddPassControl(ld, LDAP_CONTROL_X_DEREF, settings.deref_value,
                   settings.deref_state == kCritical);
  }
}

// Installs the pass's controls; the library keeps copies, so the values encoded for the pass
// are released at once and the list is back to the generic controls.
void InstallControls(LDAP *ld) {
  const int saved = settings.extra_count;
  if (settings.extra_count > 0 || AnyExtension()) AppendSearchControls(ld);
  tool_server_controls(ld, settings.extras, settings.extra_count);
  for (int i = saved; i < settings.extra_count; i++) {
    char *value = settings.extras[i].ldctl_value.bv_val;
    if (value != settings.deref_value.bv_val) ber_memfree(value);
  }
  settings.extra_count = saved;
}

// ---- Output of a pass ------------------------------------------------------------------------

void PrintVerboseRequest() {
  fprintf(stderr, "filter%s: %s\nrequesting: ", infile != nullptr ? " pattern" : "",
          filter.c_str());
  if (attrs == nullptr) {
    fputs("All userApplication attributes", stderr);
  } else {
    for (char **a = attrs; *a != nullptr; a++) fprintf(stderr, "%s ", *a);
  }
  fputs("\n", stderr);
}

const char *ScopeName(int scope) {
  switch (scope) {
    case LDAP_SCOPE_BASE:
      return "baseObject";
    case LDAP_SCOPE_ONELEVEL:
      return "oneLevel";
    case kScopeChildren:
      return "children";
    default:
      return "subtree";
  }
}

// The version line, and at levels 0 and 1 the comments that describe the request.
void PrintPassHead(LDAP *ld) {
  if (ldif == 0) {
    printf("# extended LDIF\n");
  } else if (ldif < 3) {
    printf("version: %d\n\n", 1);
  }
  if (ldif >= 2) return;

  printf("#\n# LDAPv%d\n", protocol);
  std::string base;
  if (settings.base) {
    base = *settings.base;
  } else {
    char *defbase = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_BASE, &defbase) == LDAP_OPT_SUCCESS && defbase != nullptr)
      base = defbase;
    ber_memfree(defbase);
  }
  printf("# base <%s>%s with scope %s\n", base.c_str(), settings.base ? "" : " (default)",
         ScopeName(settings.scope));
  printf("# filter%s: %s\n", infile != nullptr ? " pattern" : "", filter.c_str());
  printf("# requesting: ");
  if (attrs == nullptr) {
    printf("ALL");
  } else {
    for (char **a = attrs; *a != nullptr; a++) printf("%s ", *a);
  }
  if (manageDSAit != 0) printf("\n# with manageDSAit %scontrol", Critical(manageDSAit > 1));
  if (noop != 0) printf("\n# with noop %scontrol", Critical(noop > 1));
  if (settings.subentries != 0) {
    printf("\n# with subentries %scontrol: %s", Critical(settings.subentries < 0),
           std::abs(settings.subentries) == kSubentriesTrue ? "true" : "false");
  }
  if (settings.vrfilter_state != kAbsent) {
    printf("\n# with valuesReturnFilter %scontrol: %s",
           Critical(settings.vrfilter_state == kCritical), settings.vrfilter.c_str());
  }
  if (settings.paged_state != kAbsent) {
    printf("\n# with pagedResults %scontrol: size=%d",
           Critical(settings.paged_state == kCritical), settings.page_size);
  }
  if (settings.sss_state != kAbsent)
    printf("\n# with server side sorting %scontrol", Critical(settings.sss_state == kCritical));
  if (settings.vlv_state != kAbsent) {
    const VlvRequest &vlv = settings.vlv;
    printf("\n# with virtual list view %scontrol: %d/%d", Critical(settings.vlv_state == kCritical),
           vlv.vlv_before_count, vlv.vlv_after_count);
    if (vlv.vlv_attrvalue != nullptr) {
      printf(":%s", settings.vlv_value.c_str());
    } else {
      printf("/%d/%d", vlv.vlv_offset, vlv.vlv_count);
    }
  }
  if (settings.deref_state != kAbsent)
    printf("\n# with dereference %scontrol", Critical(settings.deref_state == kCritical));
  printf("\n#\n\n");
}

void PrintCounts(const Counts &c) {
  if (ldif >= 2) return;
  printf("\n# numResponses: %d\n", c.responses);
  if (c.entries != 0) printf("# numEntries: %d\n", c.entries);
  if (c.extended != 0) printf("# numExtended: %d\n", c.extended);
  if (c.partial != 0) printf("# numPartial: %d\n", c.partial);
  if (c.references != 0) printf("# numReferences: %d\n", c.references);
}

// ---- One search ------------------------------------------------------------------------------

// Waits for the next message (all of the response with all set) in steps of 0.1 seconds,
// checking for an interrupt before each step. Without a time limit of its own a wait lasts at
// most the session's time-out, when one is set. Returns what ldap_result returns.
int WaitForMessage(LDAP *ld, int msgid, int all, const struct timeval *limit,
                   LDAPMessage **res) {
  struct timeval start;
  gettimeofday(&start, nullptr);
  const long long limit_us =
      limit != nullptr ? limit->tv_sec * 1000000LL + limit->tv_usec : -1;
  for (;;) {
    if (tool_check_abandon(ld, msgid) != 0) tool_exit(ld, TOOL_EXIT_INTERRUPTED);
    long long step_us = 100000;
    if (limit_us >= 0) {
      struct timeval now;
      gettimeofday(&now, nullptr);
      long long left = limit_us - ((now.tv_sec - start.tv_sec) * 1000000LL +
                                   (now.tv_usec - start.tv_usec));
      if (left < step_us) step_us = left > 0 ? left : 0;
    }
    struct timeval step = {static_cast<time_t>(step_us / 1000000),
                           static_cast<suseconds_t>(step_us % 1000000)};
    int rc = ldap_result(ld, LDAP_RES_ANY, all, &step, res);
    if (rc != 0) return rc;
    if (limit_us >= 0 && step_us < 100000) return 0;
  }
}

// One search with the filter, or with the pattern and a value of the filter file: the status
// of its result, or of its failure.
int dosearch(LDAP *ld, const char *pattern, const char *value) {
  std::string search_filter = value;
  if (pattern != nullptr) {
    search_filter = FilterOfPattern(pattern, value);
    if (verbose != 0) fprintf(stderr, "filter: %s\n", search_filter.c_str());
    if (ldif < 2) printf("#\n# filter: %s\n#\n", search_filter.c_str());
  }
  if (dont != 0) return LDAP_SUCCESS;

  struct timeval timelimit = {settings.timelimit, 0};
  int msgid = -1;
  int rc = ldap_search_ext(ld, settings.base ? settings.base->c_str() : nullptr, settings.scope,
                           search_filter.c_str(), attrs, settings.attrsonly, nullptr, nullptr,
                           settings.timelimit > 0 ? &timelimit : nullptr, settings.sizelimit,
                           &msgid);
  if (rc != LDAP_SUCCESS) {
    tool_perror("ldap_search_ext", rc, nullptr, nullptr, nullptr, nullptr);
    return rc;
  }

  struct timeval *session_wait = nullptr;
  if (settings.timelimit <= 0) ldap_get_option(ld, LDAP_OPT_TIMEOUT, &session_wait);
  const bool persist = std::abs(settings.sync) == kSyncRefreshAndPersist;
  const int all = settings.sortattr ? LDAP_MSG_ALL : LDAP_MSG_ONE;
  Counts counts;
  int status = LDAP_OTHER;
  bool ended_on_result = false;
  bool done = false;
  int sync_count = -1;  // responses since the last intermediate response; -1: not counting
  int cancel_msgid = -1;
  LDAPMessage *res = nullptr;
  while (!done && WaitForMessage(ld, msgid, all, session_wait, &res) > 0) {
    if (settings.sortattr) {
      ldap_sort_entries(ld, &res, settings.sortattr->empty() ? nullptr : settings.sortattr->c_str(),
                        strcasecmp);
    }
    for (LDAPMessage *msg = ldap_first_message(ld, res); msg != nullptr && !done;
         msg = ldap_next_message(ld, msg)) {
      if (counts.responses++ > 0) putchar('\n');
      if (sync_count >= 0) sync_count++;
      switch (ldap_msgtype(msg)) {
        case LDAP_RES_SEARCH_ENTRY:
          counts.entries++;
          print_entry(ld, msg, settings.attrsonly);
          break;
        case LDAP_RES_SEARCH_RESULT:
          status = print_result(ld, msg, true);
          if (!persist) ended_on_result = done = true;
          break;
        case LDAP_RES_SEARCH_REFERENCE:
          counts.references++;
          print_reference(ld, msg);
          break;
        case LDAP_RES_EXTENDED:
          counts.extended++;
          print_extended(ld, msg);
          if (ldap_msgid(msg) == LDAP_RES_UNSOLICITED) {
            done = true;
          } else if (cancel_msgid != -1 && ldap_msgid(msg) == cancel_msgid) {
            printf(kCancelled);
            printf(kCancelMsgid, cancel_msgid);
            done = true;
          }
          break;
        case LDAP_RES_INTERMEDIATE: {
          counts.partial++;
          char *oid = nullptr;
          ldap_parse_intermediate(ld, msg, &oid, nullptr, nullptr, 0);
          sync_count = 0;
          if (oid != nullptr && strcmp(oid, kSyncInfoOid) == 0) {
            printf(kSyncInfoReceived);
          } else {
            print_partial(ld, msg);
            done = true;
          }
          ber_memfree(oid);
          break;
        }
        default:
          break;
      }
      if (!done && settings.sync != 0 && settings.sync_limit != -1 &&
          sync_count >= settings.sync_limit) {
        ldap_cancel(ld, msgid, nullptr, nullptr, &cancel_msgid);
        sync_count = -1;
      }
    }
    ldap_msgfree(res);
    res = nullptr;
  }
  if (session_wait != nullptr) ber_memfree(session_wait);
  if (!ended_on_result && settings.timelimit <= 0)
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &status);

  if (settings.paged_state != kAbsent) {
    paged_totals.responses += counts.responses;
    paged_totals.entries += counts.entries;
    paged_totals.references += counts.references;
    paged_totals.extended += counts.extended;
    paged_totals.partial += counts.partial;
    if (pr_morePagedResults == 0) PrintCounts(paged_totals);
  } else {
    PrintCounts(counts);
  }
  if (!ended_on_result) tool_perror("ldap_result", status, nullptr, nullptr, nullptr, nullptr);
  return status;
}

// The searches of one pass: the filter, or one per line of the filter file. With a filter file
// the status is that of the last search that failed.
int RunSearches(LDAP *ld) {
  if (filter_fp == nullptr) return dosearch(ld, nullptr, filter.c_str());
  int status = LDAP_SUCCESS;
  bool first = true;
  char line[kLineBuffer];
  while (fgets(line, sizeof line, filter_fp) != nullptr) {
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
    if (!first) putchar('\n');
    first = false;
    int rc = dosearch(ld, filter.c_str(), line);
    if (rc != LDAP_SUCCESS) {
      status = rc;
      if (contoper == 0) break;
    }
  }
  if (filter_fp != stdin) {
    fclose(filter_fp);
    filter_fp = nullptr;
  }
  return status;
}

// Reads an answer up to a newline or the end of the input, keeping at most keep characters.
// False at the end of the input with nothing read.
bool ReadAnswer(std::string *answer, size_t keep) {
  answer->clear();
  int c = getchar();
  if (c == EOF) return false;
  for (; c != EOF && c != '\n'; c = getchar()) {
    if (answer->size() < keep) answer->push_back(static_cast<char>(c));
  }
  return true;
}

// The page-size prompt: a number typed first becomes the page size.
void PromptPageSize(LDAP *ld) {
  printf(kPagePrompt, settings.page_size);
  fflush(stdout);
  std::string answer;
  ReadAnswer(&answer, kPageAnswer);
  if (answer.empty() || !isdigit(static_cast<unsigned char>(answer[0]))) return;
  if (sscanf(answer.c_str(), "%d", &settings.page_size) != 1) {
    fprintf(stderr, kPagedBadSize, answer.c_str());
    tool_exit(ld, EXIT_FAILURE);
  }
}

// The window prompt: false when the input has ended, so that no further window is asked for.
bool PromptWindow(LDAP *ld) {
  printf(kWindowPrompt);
  fflush(stdout);
  std::string answer;
  if (!ReadAnswer(&answer, kWindowAnswer)) return false;
  if (next_vlv_window(answer) != 0) tool_exit(ld, EXIT_FAILURE);
  return true;
}

[[noreturn]] void RequestLoop(LDAP *ld) {
  int status;
  for (;;) {
    if (infile != nullptr && filter_fp == nullptr) {
      filter_fp = strcmp(infile, "-") == 0 ? stdin : fopen(infile, "r");
      if (filter_fp == nullptr) {
        perror(infile);
        tool_exit(ld, EXIT_FAILURE);
      }
    }
    InstallControls(ld);
    if (verbose != 0) PrintVerboseRequest();
    PrintPassHead(ld);
    status = RunSearches(ld);
    // A dry run sends nothing, so no response asks for a further page or window.
    if (status != LDAP_SUCCESS || dont != 0) break;
    if (settings.paged_state != kAbsent && pr_morePagedResults != 0) {
      if (settings.page_prompt) PromptPageSize(ld);
      continue;
    }
    if (settings.vlv_state == kAbsent || !PromptWindow(ld)) break;
  }
  if (filter_fp != nullptr && filter_fp != stdin) fclose(filter_fp);
  ReleaseSettings();
  tool_exit(ld, status);
}

}  // namespace

int next_vlv_window(const std::string &answer) {
  VlvRequest &vlv = settings.vlv;
  if (!answer.empty()) {
    if (parse_vlv(answer.c_str()) != 0) return -1;
  } else {
    vlv.vlv_attrvalue = nullptr;
    vlv.vlv_count = vlvCount;
    vlv.vlv_offset += vlv.vlv_after_count;
  }
  // The server's context of the last window goes with the next request.
  if (vlv.vlv_context != nullptr) ber_bvfree(vlv.vlv_context);
  vlv.vlv_context = vlvContext != nullptr ? ber_bvdup(vlvContext) : nullptr;
  return 0;
}

}  // namespace dirquery

int main(int argc, char **argv) {
  using namespace dirquery;
  tool_init(TOOL_KIND_SEARCH);
  prog = lutil_progname("dirquery", argc, argv);
  tool_args(argc, argv);

  if (settings.vlv_state != kAbsent && settings.sss_state == kAbsent) {
    fputs(kVlvNeedsSort, stderr);
    tool_exit(nullptr, EXIT_FAILURE);
  }

  if (optind >= argc || (argv[optind][0] != '(' && strchr(argv[optind], '=') == nullptr)) {
    filter = kDefaultFilter;
  } else {
    filter = argv[optind++];
  }
  if (optind < argc) attrs = argv + optind;

  if (infile != nullptr) {
    filter_fp = strcmp(infile, "-") == 0 ? stdin : fopen(infile, "r");
    if (filter_fp == nullptr) {
      perror(infile);
      tool_exit(nullptr, EXIT_FAILURE);
    }
    if (!IsFilterPattern(filter)) {
      fprintf(stderr, kBadPattern, filter.c_str());
      tool_exit(nullptr, EXIT_FAILURE);
    }
  }

  if (!settings.tmpdir) {
    settings.tmpdir = DefaultTmpdir();
    if (!settings.urlpre) settings.urlpre = FileUrlPrefix(*settings.tmpdir);
  }
  if (!settings.urlpre) settings.urlpre = FileUrlPrefix(*settings.tmpdir);

  if (debug != 0) ldif_debug = debug;

  LDAP *ld = tool_conn_setup(0, private_conn_setup);
  tool_bind(ld);
  RequestLoop(ld);
}
