// dirlocate: composes an LDAP URL from its parts given as options and prints it, or, with -H,
// takes a URL apart and prints its parts one per line. It makes no connection and has its own
// option loop.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <vds/ldap.h>
#include <vds/util.h>

namespace {

// Fills one URL descriptor from the options and prints the URL it makes, or parses the URL given
// with -H and prints its parts. The two modes exclude each other: the loop in main notes which one
// has begun and ends the program when options of both appear. A field still at its starting mark,
// null or -1, counts as not given, and both the repeat checks and the defaults rely on that. Bad
// options end in usage(), which does not return.
constexpr char kOptions[] = "+S:h:p:b:a:s:f:E:H:";

constexpr char kUsage[] =
    "usage: %s [options]\n\n"
    "generates RFC 4516 LDAP URL with extensions\n\n"
    "URL options:\n"
    "  -a attrs   comma separated list of attributes\n"
    "  -b base    (RFC 4514 LDAP DN)\n"
    "  -E ext     (format: \"ext=value\"; multiple occurrences allowed)\n"
    "  -f filter  (RFC 4515 LDAP filter)\n"
    "  -h host    \n"
    "  -p port    (default: 389 for ldap, 636 for ldaps)\n"
    "  -s scope   (RFC 4511 searchScope and extensions)\n"
    "  -S scheme  (RFC 4516 LDAP URL scheme and extensions)\n";

constexpr char kIncompatibleWithH[] = "option -%c incompatible with -H\n";
// Printed when -H comes second, as in "-h a -H url"; the reverse order gets the message with the
// option letter.
constexpr char kHAfterOthers[] = "option -H incompatible with previous options\n";

[[noreturn]] void usage() {
  fprintf(stderr, kUsage, "dirlocate");
  exit(EXIT_FAILURE);
}

// A second occurrence of a part's option is refused.
void RefuseRepeat(bool given, const char *what) {
  if (!given) return;
  fprintf(stderr, "%s already provided\n", what);
  usage();
}

// Completes the descriptor, prints the URL and releases the two lists the option loop allocated.
// The other strings belong to argv or are literals, so this descriptor must not go to
// ldap_free_urldesc as a parsed one does.
int do_uri_create(URLDesc *lud) {
  if (lud->lud_scheme == nullptr) lud->lud_scheme = const_cast<char *>("ldap");
  // The port follows the scheme, so the scheme's default is set first: with neither given the
  // result is ldap and 389. An explicit 0 is kept, since only -1 means that no port was given.
  if (lud->lud_port == -1) {
    if (strcasecmp(lud->lud_scheme, "ldap") == 0) {
      lud->lud_port = 389;
    } else if (strcasecmp(lud->lud_scheme, "ldaps") == 0) {
      lud->lud_port = 636;
    } else {
      lud->lud_port = 0;
    }
  }
  char *uri = ldap_url_desc2str(lud);
  // The text is already built, so the lists can go before the null check, on success and failure
  // alike.
  ldap_charray_free(lud->lud_attrs);
  lud->lud_attrs = nullptr;
  ldap_charray_free(lud->lud_exts);
  lud->lud_exts = nullptr;
  if (uri == nullptr) {
    fputs("unable to generate URI\n", stderr);
    exit(EXIT_FAILURE);
  }
  printf("%s\n", uri);
  ber_memfree(uri);
  return 0;
}

int do_uri_explode(const char *uri) {
  URLDesc *lud = nullptr;
  if (ldap_url_parse(uri, &lud) != LDAP_URL_SUCCESS) {
    fprintf(stderr, "unable to parse URI \"%s\"\n", uri);
    return 1;
  }
  // Null and empty both count as absent, so a part the URL leaves out prints no line.
  auto present = [](const char *s) { return s != nullptr && *s != '\0'; };
  if (present(lud->lud_scheme)) printf("scheme: %s\n", lud->lud_scheme);
  if (present(lud->lud_host)) printf("host: %s\n", lud->lud_host);
  if (lud->lud_port != 0) printf("port: %d\n", lud->lud_port);
  if (present(lud->lud_dn)) printf("dn: %s\n", lud->lud_dn);
  for (char **a = lud->lud_attrs; a != nullptr && *a != nullptr; a++) printf("selector: %s\n", *a);
  if (lud->lud_scope != LDAP_SCOPE_DEFAULT) printf("scope: %s\n", ldap_pvt_scope2str(lud->lud_scope));
  if (present(lud->lud_filter)) printf("filter: %s\n", lud->lud_filter);
  for (char **e = lud->lud_exts; e != nullptr && *e != nullptr; e++) printf("extension: %s\n", *e);
  ldap_free_urldesc(lud);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  URLDesc lud{};
  // Zero is a usable port and also the value of the base scope, so the zeroed descriptor could not
  // show that these two are unset; -1 can.
  lud.lud_port = -1;
  lud.lud_scope = -1;
  const char *uri = nullptr;
  bool parts_given = false;

  int letter;
  while ((letter = getopt(argc, argv, kOptions)) != -1) {
    if (letter == 'H') {
      if (parts_given) {
        fputs(kHAfterOthers, stderr);
        usage();
      }
      RefuseRepeat(uri != nullptr, "URI");
      uri = optarg;
      continue;
    }
    if (letter == '?') usage();
    if (uri != nullptr) {
      fprintf(stderr, kIncompatibleWithH, letter);
      usage();
    }
    parts_given = true;
    switch (letter) {
      case 'S':
        RefuseRepeat(lud.lud_scheme != nullptr, "scheme");
        lud.lud_scheme = optarg;
        break;
      case 'h':
        RefuseRepeat(lud.lud_host != nullptr, "host");
        lud.lud_host = optarg;
        break;
      case 'p':
        RefuseRepeat(lud.lud_port != -1, "port");
        if (lutil_atoix(&lud.lud_port, optarg, 10) != 0) {
          fprintf(stderr, "unable to parse port \"%s\"\n", optarg);
          usage();
        }
        break;
      case 'b':
        RefuseRepeat(lud.lud_dn != nullptr, "base");
        lud.lud_dn = optarg;
        break;
      case 'a':
        RefuseRepeat(lud.lud_attrs != nullptr, "attrs");
        lud.lud_attrs = ldap_str2charray(optarg, ",");
        if (lud.lud_attrs == nullptr) {
          fprintf(stderr, "unable to parse attrs list \"%s\"\n", optarg);
          usage();
        }
        break;
      case 's':
        RefuseRepeat(lud.lud_scope != -1, "scope");
        // The failure value equals the "not given" mark, so it must be refused here; otherwise a
        // bad scope would pass as an absent one.
        lud.lud_scope = ldap_pvt_str2scope(optarg);
        if (lud.lud_scope == -1) {
          fprintf(stderr, "unable to parse scope \"%s\"\n", optarg);
          usage();
        }
        break;
      case 'f':
        RefuseRepeat(lud.lud_filter != nullptr, "filter");
        lud.lud_filter = optarg;
        break;
      case 'E':
        // The one part that may repeat: each -E adds an element to the list, so there is no repeat
        // check.
        if (ldap_charray_add(&lud.lud_exts, optarg) != 0) {
          fputs("unable to generate URI\n", stderr);
          exit(EXIT_FAILURE);
        }
        break;
      default:
        usage();
    }
  }
  return uri != nullptr ? do_uri_explode(uri) : do_uri_create(&lud);
}
