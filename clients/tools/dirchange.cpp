// dirchange (and dirinsert, the same program under that name): reads LDIF change records and
// sends each as an add, modify, delete or modify DN request, one after another, waiting for
// each response. Records that fail can be copied, with the reason, to a rejects file.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vds/util.h>

#include "common.h"
#include "dirchange_record.h"

const char options[] = "aE:rS:cd:D:e:f:h:H:IMnNO:o:p:P:QR:U:vVw:WxX:y:Y:Z";
const char __Version[] = "dirchange 1.0";

namespace {

constexpr char kInsertName[] = "dirinsert";

constexpr char kEIncompatible[] = "%s: -E incompatible with LDAPv%d\n";
constexpr char kInvalidExtension[] = "Invalid modify extension name: %s\n";
constexpr char kRejectsTwice[] = "%s: -S previously specified\n";
constexpr char kAdding[] = "%sadding new entry \"%s\"\n";
constexpr char kModifying[] = "%smodifying entry \"%s\"\n";
constexpr char kDeleting[] = "%sdeleting entry \"%s\"\n";
constexpr char kRenaming[] = "%smodifying rdn of entry \"%s\"\n";
constexpr char kNewRdn[] = "\tnew RDN: \"%s\" (%skeep existing values)\n";
constexpr char kUpdateFailed[] = "%s: update failed: %s\n";
constexpr char kDeleteFailed[] = "%s: delete failed: %s\n";
constexpr char kRenameFailed[] = "%s: rename failed: %s\n";
constexpr char kUnexpectedType[] = "%s: msgtype: expected %d got %d\n";
constexpr char kRejectError[] = "# Error: %s (%d)";
constexpr char kRejectMatched[] = ", matched DN: %s";
constexpr char kRejectInfo[] = ", additional info: %s";

// 1 when records without a change type add entries.
int ldapadd = 0;
const char *rejfile = nullptr;
LDAP *ld = nullptr;

const char *DryMark() { return dont != 0 ? "!" : ""; }

const char *res2str(int res) {
  switch (res) {
    case LDAP_RES_ADD:
      return "ldap_add";
    case LDAP_RES_MODIFY:
      return "ldap_modify";
    case LDAP_RES_DELETE:
      return "ldap_delete";
    case LDAP_RES_MODDN:
      return "ldap_rename";
    default:
      return "ldap_unknown";
  }
}

// Waits for the whole response of msgid and reports it: 0, or the failure's code.
int process_response(int msgid, int res) {
  LDAPMessage *result = nullptr;
  for (;;) {
    struct timeval step = {0, 100000};
    int rc = ldap_result(ld, msgid, LDAP_MSG_ALL, &step, &result);
    if (rc < 0) {
      ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
      tool_perror("ldap_result", rc, nullptr, nullptr, nullptr, nullptr);
      return rc;
    }
    if (rc > 0) break;
    if (tool_check_abandon(ld, msgid) != 0) return TOOL_EXIT_INTERRUPTED;
  }

  const int msgtype = ldap_msgtype(result);
  int err = LDAP_SUCCESS;
  char *matched = nullptr, *text = nullptr, **refs = nullptr;
  LDAPControl **ctrls = nullptr;
  int rc = ldap_parse_result(ld, result, &err, &matched, &text, &refs, &ctrls, 1);
  if (rc == LDAP_SUCCESS) rc = err;
  if (rc != LDAP_SUCCESS) {
    tool_perror(res2str(res), rc, nullptr, matched, text, refs);
  } else if (msgtype != res) {
    fprintf(stderr, kUnexpectedType, res2str(res), res, msgtype);
    rc = LDAP_OTHER;
  }
  ber_memfree(matched);
  ber_memfree(text);
  ber_memvfree(reinterpret_cast<void **>(refs));
  if (ctrls != nullptr) {
    tool_print_ctrls(ld, ctrls);
    ldap_controls_free(ctrls);
  }
  return rc;
}

// The verbose listing of an add's or modify's modifications.
void ListModifications(LDAPMod **mods) {
  static constexpr const char *kOperationNames[] = {"add", "delete", "replace", "increment"};
  for (LDAPMod **m = mods; *m != nullptr; m++) {
    printf("%s %s:\n", kOperationNames[(*m)->mod_op & LDAP_MOD_OP], (*m)->mod_type);
    for (berval **v = (*m)->mod_bvalues; v != nullptr && *v != nullptr; v++) {
      bool ascii = true;
      for (ber_len_t k = 0; k < (*v)->bv_len; k++)
        if (static_cast<unsigned char>((*v)->bv_val[k]) > 127) ascii = false;
      if (ascii)
        printf("\t%s\n", (*v)->bv_val);
      else
        printf("\tNOT ASCII (%ld bytes)\n", static_cast<long>((*v)->bv_len));
    }
  }
}

// After a request of the response type res was sent, rc its sending's result: reports a
// failure to send, or waits for the response and prints "<complete>" in verbose mode on
// success. Returns the request's result.
int Conclude(int rc, int msgid, int res, const char *failed, const char *dn,
             const char *complete) {
  if (rc != LDAP_SUCCESS) {
    fprintf(stderr, failed, prog, dn);
    tool_perror(res2str(res), rc, nullptr, nullptr, nullptr, nullptr);
  } else {
    rc = process_response(msgid, res);
    if (verbose != 0 && rc == LDAP_SUCCESS) puts(complete);
  }
  return rc;
}

int domodify(const char *dn, LDAPMod **mods, LDAPControl **ctrls, int newentry) {
  if (verbose != 0) ListModifications(mods);
  printf(newentry != 0 ? kAdding : kModifying, DryMark(), dn);
  int rc = LDAP_SUCCESS, msgid = -1;
  if (dont == 0) {
    rc = newentry != 0 ? ldap_add_ext(ld, dn, mods, ctrls, nullptr, &msgid)
                       : ldap_modify_ext(ld, dn, mods, ctrls, nullptr, &msgid);
    rc = Conclude(rc, msgid, newentry != 0 ? LDAP_RES_ADD : LDAP_RES_MODIFY, kUpdateFailed, dn,
                  "modify complete");
  }
  putchar('\n');
  return rc;
}

int dodelete(const char *dn, LDAPControl **ctrls) {
  printf(kDeleting, DryMark(), dn);
  int rc = LDAP_SUCCESS, msgid = -1;
  if (dont == 0) {
    rc = ldap_delete_ext(ld, dn, ctrls, nullptr, &msgid);
    rc = Conclude(rc, msgid, LDAP_RES_DELETE, kDeleteFailed, dn, "delete complete");
  }
  putchar('\n');
  return rc;
}

int dorename(const char *dn, const char *newrdn, const char *newsup, int deleteoldrdn,
             LDAPControl **ctrls) {
  printf(kRenaming, DryMark(), dn);
  if (verbose != 0) printf(kNewRdn, newrdn, deleteoldrdn != 0 ? "do not " : "");
  int rc = LDAP_SUCCESS, msgid = -1;
  if (dont == 0) {
    rc = ldap_rename(ld, dn, newrdn, newsup, deleteoldrdn, ctrls, nullptr, &msgid);
    rc = Conclude(rc, msgid, LDAP_RES_MODDN, kRenameFailed, dn, "rename complete");
  }
  putchar('\n');
  return rc;
}

// The record's control first, then the session's controls, which the request's own list
// replaces: 0 or LDAP_NO_MEMORY.
int AppendSessionControls(LDAPControl ***ctrls) {
  LDAPControl **session = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_SERVER_CONTROLS, &session) != LDAP_OPT_SUCCESS ||
      session == nullptr)
    return LDAP_SUCCESS;
  int have = 0, add = 0;
  while ((*ctrls)[have] != nullptr) have++;
  while (session[add] != nullptr) add++;
  auto *list = static_cast<LDAPControl **>(
      ber_memrealloc(*ctrls, static_cast<ber_len_t>(have + add + 1) * sizeof(LDAPControl *)));
  if (list == nullptr) {
    ldap_controls_free(session);
    return LDAP_NO_MEMORY;
  }
  for (int k = 0; k <= add; k++) list[have + k] = session[k];
  ber_memfree(session);  // its records now belong to the list
  *ctrls = list;
  return LDAP_SUCCESS;
}

int process_ldif_rec(char *rbuf, unsigned long linenum) {
  ChangeRecord rec;
  int rc = parse_change_record(rbuf, linenum, ldapadd, &rec);
  if (rc == LDAP_SUCCESS && rec.controls != nullptr) rc = AppendSessionControls(&rec.controls);
  if (rc != LDAP_SUCCESS || rec.type == ChangeType::kNone) return rc;
  switch (rec.type) {
    case ChangeType::kDelete:
      return dodelete(rec.dn, rec.controls);
    case ChangeType::kRename:
      return dorename(rec.dn, rec.newrdn, rec.newsuperior, rec.deleteoldrdn, rec.controls);
    default:
      return domodify(rec.dn, rec.mods(), rec.controls, rec.type == ChangeType::kAdd);
  }
}

// The handle's matched DN or diagnostic message, or none when it is empty.
char *SessionText(int option) {
  char *text = nullptr;
  if (ld == nullptr || ldap_get_option(ld, option, &text) != LDAP_OPT_SUCCESS) return nullptr;
  if (text != nullptr && *text == '\0') {
    ber_memfree(text);
    text = nullptr;
  }
  return text;
}

void WriteReject(FILE *rejfp, int rc, const char *record) {
  fprintf(rejfp, kRejectError, ldap_err2string(rc), rc);
  if (char *matched = SessionText(LDAP_OPT_MATCHED_DN); matched != nullptr) {
    fprintf(rejfp, kRejectMatched, matched);
    ber_memfree(matched);
  }
  if (char *info = SessionText(LDAP_OPT_DIAGNOSTIC_MESSAGE); info != nullptr) {
    fprintf(rejfp, kRejectInfo, info);
    ber_memfree(info);
  }
  fprintf(rejfp, "\n%s\n", record);
  fflush(rejfp);
}

// The rejects file holds whole records, passwords among them: it is created readable by its
// owner only.
FILE *OpenRejects(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "w");
  if (fp == nullptr) close(fd);
  return fp;
}

}  // namespace

void usage() {
  fprintf(stderr, "Add or modify entries on an LDAP server\n\n");
  fprintf(stderr, "usage: %s [options]\n", prog);
  fprintf(stderr, "\tThe list of desired operations is read from stdin or from the file\n");
  fprintf(stderr, "\tspecified by \"-f file\".\n");
  fprintf(stderr, "Add or modify options:\n");
  fprintf(stderr, "  -a         add values (%s)\n", ldapadd != 0 ? "default" : "default is to replace");
  fprintf(stderr, "  -c         continuous operation mode (do not stop on errors)\n");
  fprintf(stderr, "  -E [!]ext=extparam\tmodify extensions (! indicates criticality)\n");
  fprintf(stderr, "  -f file    read operations from `file'\n");
  fprintf(stderr, "  -M         enable Manage DSA IT control (-MM to make critical)\n");
  fprintf(stderr, "  -P version protocol version (default: 3)\n");
  fprintf(stderr, "  -S file    write skipped modifications to `file'\n");
  tool_common_usage();
  exit(EXIT_FAILURE);
}

int handle_private_option(int i) {
  switch (i) {
    case 'a':
      ldapadd = 1;
      return 1;
    case 'E': {
      if (protocol == LDAP_VERSION2) {
        fprintf(stderr, kEIncompatible, prog, protocol);
        exit(EXIT_FAILURE);
      }
      // No modify extension exists: the name, without "!" and "=value", is refused.
      const char *name = optarg[0] == '!' ? optarg + 1 : optarg;
      fprintf(stderr, kInvalidExtension, std::string(name, strcspn(name, "=")).c_str());
      usage();
    }
    case 'r':
      return 1;  // replace is the default already
    case 'S':
      if (rejfile != nullptr) {
        fprintf(stderr, kRejectsTwice, prog);
        exit(EXIT_FAILURE);
      }
      rejfile = optarg;
      return 1;
    default:
      return 0;
  }
}

int main(int argc, char **argv) {
  prog = lutil_progname("dirchange", argc, argv);
  const bool insert_name = strncasecmp(prog, kInsertName, sizeof kInsertName - 1) == 0;
  ldapadd = insert_name ? 1 : 0;
  tool_init(insert_name ? TOOL_KIND_ADD : TOOL_KIND_MODIFY);
  tool_args(argc, argv);
  if (optind != argc) usage();

  FILE *rejfp = nullptr;
  if (rejfile != nullptr && (rejfp = OpenRejects(rejfile)) == nullptr) {
    perror(rejfile);
    tool_exit(nullptr, EXIT_FAILURE);
  }
  LdifInput *input = nullptr;
  if (infile != nullptr) {
    if ((input = ldif_open(infile, "r")) == nullptr) {
      perror(infile);
      tool_exit(nullptr, EXIT_FAILURE);
    }
  } else {
    input = static_cast<LdifInput *>(ber_memcalloc(1, sizeof(LdifInput)));
    if (input == nullptr) {
      perror("malloc");
      tool_exit(nullptr, EXIT_FAILURE);
    }
    input->li_file = stdin;
  }
  if (debug != 0) ldif_debug = debug;

  ld = tool_conn_setup(dont, nullptr);
  if (dont == 0) tool_bind(ld);
  tool_server_controls(ld, nullptr, 0);

  int retval = 0, rc = 0;
  unsigned long lineno = 1, nextline = 0;
  char *rbuf = nullptr;
  int lmax = 0;
  int got;
  while ((rc == 0 || contoper != 0) &&
         (got = ldif_read_record(input, &nextline, &rbuf, &lmax)) != 0) {
    if (got < 0) {
      retval = LDAP_OTHER;
      break;
    }
    char *copy = nullptr;
    if (rejfp != nullptr && (copy = ber_strdup(rbuf)) == nullptr) {
      perror("malloc");
      tool_exit(ld, EXIT_FAILURE);
    }
    // A record that is not sent leaves no result of an earlier one on the session.
    if (ld != nullptr) {
      ldap_set_option(ld, LDAP_OPT_MATCHED_DN, nullptr);
      ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, nullptr);
    }
    rc = process_ldif_rec(rbuf, lineno);
    lineno = nextline + 1;
    if (rc != 0) {
      retval = rc;
      if (rejfp != nullptr) WriteReject(rejfp, rc, copy);
    }
    ber_memfree(copy);
  }
  ber_memfree(rbuf);

  if (rejfp != nullptr) fclose(rejfp);
  if (input->li_file == stdin) {
    ber_memfree(input);
  } else {
    ldif_close(input);
  }
  tool_exit(ld, retval);
}
