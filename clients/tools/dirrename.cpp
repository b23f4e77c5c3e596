// dirrename: sends modify DN requests, for one entry given as a DN and a new RDN on the command
// line, or for pairs of lines (a DN, then its new RDN) on standard input or in the file of -f.
// -r deletes the old RDN values, -s moves the entries under a new superior.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vds/util.h>

#include "common.h"
#include "update_response.h"

const char options[] = "rs:cd:D:e:f:h:H:IMnNO:o:p:P:QR:U:vVw:WxX:y:Y:Z";
const char __Version[] = "dirrename 1.0";

namespace {

constexpr char kArgumentCount[] = "%s: invalid number of arguments (%d), only two allowed\n";
constexpr char kNewSuperiorUnderVersion2[] = "%s: -s incompatible with LDAPv%d\n";
constexpr char kSendFailed[] = "%s: ldap_rename: %s (%d)\n";

int remove_old_rdn = 0;
char *newSuperior = nullptr;

char *CopyOrExit(const char *text) {
  char *copy = strdup(text);
  if (copy == nullptr) {
    perror("strdup");
    exit(EXIT_FAILURE);
  }
  return copy;
}

int domodrdn(LDAP *ld, const char *dn, const char *rdn, const char *newsuperior,
             int remove) {
  if (verbose != 0) {
    printf("Renaming \"%s\"\n", dn);
    printf("\tnew rdn=\"%s\" (%s old rdn)\n", rdn, remove != 0 ? "delete" : "keep");
    if (newsuperior != nullptr) printf("\tnew parent=\"%s\"\n", newsuperior);
  }
  if (dont != 0) return LDAP_SUCCESS;

  int msgid = -1;
  int rc = ldap_rename(ld, dn, rdn, newsuperior, remove, nullptr, nullptr, &msgid);
  if (rc != LDAP_SUCCESS) {
    fprintf(stderr, kSendFailed, prog, ldap_err2string(rc), rc);
    return rc;
  }
  UpdateResponse response;
  if ((rc = await_update_response(ld, msgid, &response)) != LDAP_SUCCESS) return rc;
  if (verbose != 0 || response.code != LDAP_SUCCESS || response.SaysMore())
    response.Print("Rename");
  if (response.ctrls != nullptr) tool_print_ctrls(ld, response.ctrls);
  return response.code;
}

}  // namespace

void usage() {
  fprintf(stderr, "Rename LDAP entries\n\n");
  fprintf(stderr, "usage: %s [options] [dn rdn]\n", prog);
  fprintf(stderr, "\tdn rdn: If given, rdn will replace the RDN of the entry specified by DN\n");
  fprintf(stderr, "\t\tIf not given, the list of modifications is read from stdin or\n");
  fprintf(stderr, "\t\tfrom the file specified by \"-f file\": a line with the DN, then a\n"
          "\t\tline with its new RDN, for each entry.\n");
  fprintf(stderr, "Rename options:\n");
  fprintf(stderr, "  -c         continuous operation mode (do not stop on errors)\n");
  fprintf(stderr, "  -f file    read operations from `file'\n");
  fprintf(stderr, "  -M         enable Manage DSA IT control (-MM to make critical)\n");
  fprintf(stderr, "  -P version protocol version (default: 3)\n");
  fprintf(stderr, "  -r\t\t remove old RDN\n");
  fprintf(stderr, "  -s newsup  new superior entry\n");
  tool_common_usage();
  exit(EXIT_FAILURE);
}

int handle_private_option(int i) {
  switch (i) {
    case 'r':
      remove_old_rdn++;
      return 1;
    case 's':
      if (protocol == LDAP_VERSION2) {
        fprintf(stderr, kNewSuperiorUnderVersion2, prog, protocol);
        exit(EXIT_FAILURE);
      }
      free(newSuperior);
      newSuperior = CopyOrExit(optarg);
      protocol = LDAP_VERSION3;
      return 1;
    default:
      return 0;
  }
}

int main(int argc, char **argv) {
  tool_init(TOOL_KIND_RENAME);
  prog = lutil_progname("dirrename", argc, argv);
  tool_args(argc, argv);

  char *entrydn = nullptr, *rdn = nullptr;
  const int operands = argc - optind;
  if (operands == 2) {
    entrydn = CopyOrExit(argv[optind]);
    rdn = CopyOrExit(argv[optind + 1]);
  } else if (operands != 0) {
    fprintf(stderr, kArgumentCount, prog, operands);
    usage();
  }

  FILE *fp = stdin;
  if (infile != nullptr && (fp = fopen(infile, "r")) == nullptr) {
    perror(infile);
    tool_exit(nullptr, EXIT_FAILURE);
  }

  LDAP *ld = tool_conn_setup(0, nullptr);
  tool_bind(ld);
  tool_server_controls(ld, nullptr, 0);

  int retval = 0;
  if (entrydn != nullptr) {
    retval = domodrdn(ld, entrydn, rdn, newSuperior, remove_old_rdn);
  } else {
    // Pairs of lines, each read whole whatever its length: a DN, then its new RDN.
    char *line = nullptr;
    size_t cap = 0;
    ssize_t got;
    int rc = 0;
    while ((rc == 0 || contoper != 0) && (got = getline(&line, &cap, fp)) >= 0) {
      if (got > 0 && line[got - 1] == '\n') line[--got] = '\0';
      if (got == 0) continue;
      if (entrydn == nullptr) {
        entrydn = CopyOrExit(line);
        continue;
      }
      rdn = CopyOrExit(line);
      rc = domodrdn(ld, entrydn, rdn, newSuperior, remove_old_rdn);
      if (rc != 0) retval = rc;
      free(entrydn);
      free(rdn);
      entrydn = rdn = nullptr;
    }
    free(line);
  }
  if (fp != stdin) fclose(fp);
  free(entrydn);
  free(rdn);
  free(newSuperior);
  tool_exit(ld, retval);
}
