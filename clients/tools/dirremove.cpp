// dirremove: deletes entries by DN, given as operands or one per line on standard input or in
// the file of -f. With -r every entry below a DN goes first, depth first, and when the server
// still refuses because of subordinate subentries, those are found with the subentries control
// and deleted before the DN is tried again.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vds/util.h>

#include "common.h"
#include "update_response.h"

const char options[] = "rcd:D:e:f:h:H:IMnNO:o:p:P:QR:U:vVw:WxX:y:Y:z:Z";
const char __Version[] = "dirremove 1.0";

namespace {

constexpr char kSubentriesOid[] = "1.3.6.1.4.1.4203.1.10.1";

constexpr char kBadSizeLimit[] = "Unable to parse size limit \"%s\"\n";
constexpr char kNegativeSizeLimit[] = "%s: invalid sizelimit (%d) specified\n";
constexpr char kDeleting[] = "%sdeleting entry \"%s\"\n";
constexpr char kDeletingChildren[] = "deleting children of: %s\n";
constexpr char kRemoving[] = "\tremoving %s\n";
constexpr char kRemoved[] = "\t%s removed\n";
constexpr char kSendFailed[] = "%s: ldap_delete_ext: %s (%d)\n";
constexpr char kEncodingError[] = "Subentries control encoding error!\n";

int prune = 0;
int sizelimit = -1;
char *attrs[] = {const_cast<char *>("1.1"), nullptr};  // no attributes

void private_conn_setup(LDAP *ld) {
  int deref = LDAP_DEREF_NEVER;
  (void)ldap_set_option(ld, LDAP_OPT_DEREF, &deref);
}

// The subentries control that makes a search return subentries only, or none after the
// report of why it could not be made.
LDAPControl *SubentriesControl() {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) return nullptr;
  LDAPControl *ctrl = nullptr;
  if (ber_printf(ber, "b", static_cast<ber_int_t>(1)) == -1) {
    fputs(kEncodingError, stderr);
  } else if (ldap_create_control(kSubentriesOid, ber, 1, &ctrl) != LDAP_SUCCESS) {
    ctrl = nullptr;
  }
  ber_free(ber, 1);
  return ctrl;
}

// Deletes every entry below dn, each one's own subordinates first: 0, or the code of the
// failure that stopped it. With subentries set, the searches find the subentries instead.
int deletechildren(LDAP *ld, const char *dn, bool subentries) {
  if (verbose != 0) printf(kDeletingChildren, dn);
  LDAPControl *ctrl = nullptr;
  LDAPControl *ctrls[2] = {nullptr, nullptr};
  if (subentries) {
    if ((ctrl = SubentriesControl()) == nullptr) return 1;
    ctrls[0] = ctrl;
  }

  int rc = LDAP_SUCCESS;
  for (;;) {
    LDAPMessage *res = nullptr;
    int searched = ldap_search_ext_s(ld, dn, LDAP_SCOPE_ONELEVEL, nullptr, attrs, 1,
                                     subentries ? ctrls : nullptr, nullptr, nullptr, sizelimit,
                                     &res);
    if (searched != LDAP_SUCCESS && searched != LDAP_SIZELIMIT_EXCEEDED) {
      tool_perror("ldap_search", searched, nullptr, nullptr, nullptr, nullptr);
      ldap_msgfree(res);
      rc = searched;
      break;
    }
    rc = LDAP_SUCCESS;
    int deleted = 0;
    for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr && rc == LDAP_SUCCESS;
         e = ldap_next_entry(ld, e)) {
      char *child = ldap_get_dn(ld, e);
      if (child == nullptr) {
        ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
        tool_perror("ldap_prune", rc, nullptr, nullptr, nullptr, nullptr);
        break;
      }
      rc = deletechildren(ld, child, false);
      if (rc != LDAP_SUCCESS) {
        tool_perror("ldap_prune", rc, nullptr, nullptr, nullptr, nullptr);
      } else {
        if (verbose != 0) printf(kRemoving, child);
        rc = ldap_delete_ext_s(ld, child, nullptr, nullptr);
        if (rc != LDAP_SUCCESS) {
          tool_perror("ldap_delete", rc, nullptr, nullptr, nullptr, nullptr);
        } else {
          if (verbose != 0) printf(kRemoved, child);
          deleted++;
        }
      }
      ldap_memfree(child);
    }
    ldap_msgfree(res);
    if (rc != LDAP_SUCCESS || searched != LDAP_SIZELIMIT_EXCEEDED) break;
    // The entries past the size limit come with the next search, as long as this one made
    // room; one that deleted nothing would be answered the same way for ever.
    if (deleted == 0) {
      tool_perror("ldap_search", searched, nullptr, nullptr, nullptr, nullptr);
      rc = searched;
      break;
    }
  }
  ldap_control_free(ctrl);
  return rc;
}

int dodelete(LDAP *ld, const char *dn) {
  if (verbose != 0) printf(kDeleting, dont != 0 ? "!" : "", dn);
  if (dont != 0) return LDAP_SUCCESS;
  if (prune != 0) deletechildren(ld, dn, false);

  bool subentries_done = false;
  for (;;) {
    int msgid = -1;
    int rc = ldap_delete_ext(ld, dn, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) {
      fprintf(stderr, kSendFailed, prog, ldap_err2string(rc), rc);
      return rc;
    }
    UpdateResponse response;
    if ((rc = await_update_response(ld, msgid, &response)) != LDAP_SUCCESS) return rc;
    if (response.code != LDAP_NOT_ALLOWED_ON_NONLEAF || prune == 0 || subentries_done) {
      if (response.code != LDAP_SUCCESS) {
        tool_perror("ldap_delete", response.code, nullptr, response.matched, response.text,
                    response.refs);
      } else if (verbose != 0 && response.SaysMore()) {
        response.Print("Delete");
      }
      if (response.ctrls != nullptr) tool_print_ctrls(ld, response.ctrls);
      return response.code;
    }
    // Subordinate subentries are not found by an ordinary search: they go, then the entry.
    subentries_done = true;
    deletechildren(ld, dn, true);
  }
}

// The next line of the input without its line end, read whole whatever its length, in *line;
// false at the end.
bool NextLine(FILE *fp, char **line, size_t *cap) {
  ssize_t got = getline(line, cap, fp);
  if (got < 0) return false;
  if (got > 0 && (*line)[got - 1] == '\n') (*line)[got - 1] = '\0';
  return true;
}

}  // namespace

void usage() {
  fprintf(stderr, "Delete entries from an LDAP server\n\n");
  fprintf(stderr, "usage: %s [options] [dn]...\n", prog);
  fprintf(stderr, "\tdn: list of DNs to delete. If not given, they are read from stdin\n");
  fprintf(stderr, "\t    or from the file specified with \"-f file\".\n");
  fprintf(stderr, "Delete Options:\n");
  fprintf(stderr, "  -c         continuous operation mode (do not stop on errors)\n");
  fprintf(stderr, "  -f file    read operations from `file'\n");
  fprintf(stderr, "  -M         enable Manage DSA IT control (-MM to make critical)\n");
  fprintf(stderr, "  -P version protocol version (default: 3)\n");
  fprintf(stderr, "  -r         delete recursively\n");
  tool_common_usage();
  exit(EXIT_FAILURE);
}

int handle_private_option(int i) {
  switch (i) {
    case 'r':
      prune = 1;
      return 1;
    case 'z': {
      int limit = 0;
      if (strcasecmp(optarg, "none") == 0) {
        limit = 0;
      } else if (strcasecmp(optarg, "max") == 0) {
        limit = INT_MAX;
      } else if (lutil_atoix(&limit, optarg, 10) != 0) {
        fprintf(stderr, kBadSizeLimit, optarg);
        exit(EXIT_FAILURE);
      }
      if (limit < 0) {
        fprintf(stderr, kNegativeSizeLimit, prog, limit);
        exit(EXIT_FAILURE);
      }
      sizelimit = limit;
      return 1;
    }
    default:
      return 0;
  }
}

int main(int argc, char **argv) {
  tool_init(TOOL_KIND_DELETE);
  prog = lutil_progname("dirremove", argc, argv);
  tool_args(argc, argv);

  FILE *fp = nullptr;
  if (infile != nullptr) {
    if ((fp = fopen(infile, "r")) == nullptr) {
      perror(infile);
      tool_exit(nullptr, EXIT_FAILURE);
    }
  } else if (optind >= argc) {
    fp = stdin;
  }

  LDAP *ld = tool_conn_setup(0, &private_conn_setup);
  tool_bind(ld);
  tool_server_controls(ld, nullptr, 0);

  int retval = 0;
  if (fp == nullptr) {
    for (; optind < argc; optind++) {
      int rc = dodelete(ld, argv[optind]);
      if (rc != LDAP_SUCCESS) {
        retval = rc;
        if (contoper == 0) break;
      }
    }
  } else {
    char *line = nullptr;
    size_t cap = 0;
    while (NextLine(fp, &line, &cap)) {
      if (line[0] == '\0') continue;
      int rc = dodelete(ld, line);
      if (rc != LDAP_SUCCESS) {
        retval = rc;
        if (contoper == 0) break;
      }
    }
    free(line);
    if (fp != stdin) fclose(fp);
  }
  tool_exit(ld, retval);
}
