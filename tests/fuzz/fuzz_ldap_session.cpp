// Fuzzes a whole session from the server's side: the input is the byte stream a server sends
// on the session's connection (the server end of a socketpair) after the session has sent a
// search, an extended request, a compare and a delete. Every response is read with
// ldap_result and taken apart with the library's parsers: results, entries with their
// attributes and values, references, extended and intermediate responses, controls.
//
// Referral chasing is on. Referral URLs never reach the network: host names are not resolved
// and only the fuzzer's own local socket can be connected to. The next-referral function sends
// each LDAPv3 referral either back to the session's connection (so that the stream answers the
// referral requests too) or to that local socket, which accepts and never answers; a new
// connection is bound by a rebind function that sends a bind and reads with a zero wait, so
// that the read nested in a referral bind runs too, and is refused or accepted as the first
// input byte says.
#include <vds/ldap.h>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *kSessionUrl = "ldap://fuzz.invalid/";

struct Listener {
  int fd = -1;
  sockaddr_un addr{};
  std::string url;  // ldapi URL of the socket, without a DN
};

Listener &TheListener() {
  static Listener l = [] {
    Listener made;
    char dir[] = "/tmp/fuzz_ldap_session.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    std::string path = std::string(dir) + "/s";
    made.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    made.addr.sun_family = AF_UNIX;
    strncpy(made.addr.sun_path, path.c_str(), sizeof made.addr.sun_path - 1);
    if (bind(made.fd, reinterpret_cast<sockaddr *>(&made.addr), sizeof made.addr) != 0 ||
        listen(made.fd, 64) != 0)
      abort();
    made.url = "ldapi://";
    for (char c : path) made.url += c == '/' ? std::string("%2F") : std::string(1, c);
    made.url += "/";
    return made;
  }();
  return l;
}

// Connections the session made to the listener are taken off its queue and closed.
void DrainListener() {
  for (int fd; (fd = accept4(TheListener().fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(fd);
}

bool g_rebind_accepts = false;

int Rebind(LDAP *ld, const char *, ber_tag_t, ber_int_t, void *) {
  struct berval empty = {0, const_cast<char *>("")};
  int msgid;
  if (ldap_sasl_bind(ld, "", nullptr, &empty, nullptr, nullptr, &msgid) == LDAP_SUCCESS) {
    struct timeval zero = {0, 0};
    LDAPMessage *res = nullptr;
    ldap_result(ld, msgid, LDAP_MSG_ALL, &zero, &res);
    ldap_msgfree(res);
  }
  return g_rebind_accepts ? 0 : 1;
}

// Rewrites the next URL of the array for one of the two targets, keeping its DN and the rest.
int NextRef(LDAP *, char ***refsp, int *cntp, void *) {
  if (*cntp < -1) {
    *cntp = -1;
    return -1;
  }
  ++*cntp;
  char **refs = *refsp;
  if (refs[*cntp] == nullptr) {
    *cntp = -1;
    return 0;
  }
  const char *url = refs[*cntp];
  const char *rest = strstr(url, "://");
  rest = rest != nullptr ? strchr(rest + 3, '/') : nullptr;
  std::string target = (strlen(url) & 1) != 0 ? TheListener().url : kSessionUrl;
  target.pop_back();  // the URL's own "/" follows
  target += rest != nullptr ? rest : "/";
  ber_memfree(refs[*cntp]);
  refs[*cntp] = ber_strdup(target.c_str());
  return 0;
}

void Controls(LDAPControl **ctrls) { ldap_controls_free(ctrls); }

void Entry(LDAP *ld, LDAPMessage *lm) {
  char *dn = ldap_get_dn(ld, lm);
  ber_memfree(dn);
  LDAPControl **ctrls = nullptr;
  ldap_get_entry_controls(ld, lm, &ctrls);
  Controls(ctrls);
  BerElement *ber = nullptr;
  for (char *a = ldap_first_attribute(ld, lm, &ber); a != nullptr;
       a = ldap_next_attribute(ld, lm, ber)) {
    struct berval **vals = ldap_get_values_len(ld, lm, a);
    ber_bvecfree(vals);
    ber_memfree(a);
  }
  if (ber != nullptr) ber_free(ber, 0);
}

void Parse(LDAP *ld, LDAPMessage *chain) {
  for (LDAPMessage *lm = ldap_first_message(ld, chain); lm != nullptr;
       lm = ldap_next_message(ld, lm)) {
    switch (ldap_msgtype(lm)) {
      case LDAP_RES_SEARCH_ENTRY:
        Entry(ld, lm);
        break;
      case LDAP_RES_SEARCH_REFERENCE: {
        char **refs = nullptr;
        LDAPControl **ctrls = nullptr;
        ldap_parse_reference(ld, lm, &refs, &ctrls, 0);
        ldap_value_free(refs);
        Controls(ctrls);
        break;
      }
      case LDAP_RES_INTERMEDIATE: {
        char *oid = nullptr;
        struct berval *value = nullptr;
        LDAPControl **ctrls = nullptr;
        if (ldap_parse_intermediate(ld, lm, &oid, &value, &ctrls, 0) != LDAP_SUCCESS &&
            (oid != nullptr || value != nullptr || ctrls != nullptr))
          abort();  // a failure hands out nothing
        ber_memfree(oid);
        ber_bvfree(value);
        Controls(ctrls);
        break;
      }
      case LDAP_RES_EXTENDED: {
        char *oid = nullptr;
        struct berval *value = nullptr;
        ldap_parse_extended_result(ld, lm, &oid, &value, 0);
        ber_memfree(oid);
        ber_bvfree(value);
        [[fallthrough]];
      }
      default: {
        int code;
        char *matched = nullptr, *text = nullptr;
        char **refs = nullptr;
        LDAPControl **ctrls = nullptr;
        ldap_parse_result(ld, lm, &code, &matched, &text, &refs, &ctrls, 0);
        ber_memfree(matched);
        ber_memfree(text);
        ldap_value_free(refs);
        Controls(ctrls);
        break;
      }
    }
  }
}

// Reads the server's end so that the session's writes never block.
void Drain(int fd) {
  char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

void Requests(LDAP *ld) {
  int msgid;
  ldap_search_ext(ld, "dc=a", LDAP_SCOPE_SUBTREE, "(cn=a)", nullptr, 0, nullptr, nullptr,
                  nullptr, 0, &msgid);
  ldap_extended_operation(ld, "1.3.6.1.4.1.4203.1.11.3", nullptr, nullptr, nullptr, &msgid);
  struct berval value = {1, const_cast<char *>("v")};
  ldap_compare_ext(ld, "cn=b,dc=a", "cn", &value, nullptr, nullptr, &msgid);
  ldap_delete_ext(ld, "cn=c,dc=a", nullptr, nullptr, &msgid);
}

}  // namespace

// The session never resolves a host name and connects only to the fuzzer's listener. These
// take the place of the C library's functions in this program.
extern "C" int getaddrinfo(const char *, const char *, const struct addrinfo *,
                           struct addrinfo **res) {
  *res = nullptr;
  return EAI_NONAME;
}

extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len) {
  const Listener &l = TheListener();
  if (addr->sa_family == AF_UNIX && len >= sizeof(sa_family_t) &&
      strncmp(reinterpret_cast<const sockaddr_un *>(addr)->sun_path, l.addr.sun_path,
              sizeof l.addr.sun_path) == 0)
    return static_cast<int>(syscall(SYS_connect, fd, addr, len));
  errno = ECONNREFUSED;
  return -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool once = [] {
    setenv("LDAPNOINIT", "1", 1);
    TheListener();
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  g_rebind_accepts = (data[0] & 1) != 0;
  const int all = (data[0] >> 1) % 3;  // LDAP_MSG_ONE, LDAP_MSG_ALL or LDAP_MSG_RECEIVED
  data++;
  size--;

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  LDAP *ld = nullptr;
  if (ldap_init_fd(pair[0], LDAP_PROTO_TCP, kSessionUrl, &ld) != LDAP_SUCCESS) abort();
  int three = 3;
  struct timeval net = {0, 1000};
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &three);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_ON);
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net);
  ldap_set_rebind_proc(ld, Rebind, nullptr);
  ldap_set_nextref_proc(ld, NextRef, nullptr);
  fcntl(pair[1], F_SETFL, O_NONBLOCK);
  Requests(ld);
  Drain(pair[1]);

  // The whole stream, then its end; what does not fit in the socket's buffer is cut off.
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = write(pair[1], data + sent, size - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(pair[1], SHUT_WR);

  for (int i = 0; i < 256; i++) {
    struct timeval zero = {0, 0};
    LDAPMessage *res = nullptr;
    int rc = ldap_result(ld, LDAP_RES_ANY, all, &zero, &res);
    Drain(pair[1]);
    if (rc > 0) {
      if (res == nullptr) abort();  // a tag is only returned with a message
      Parse(ld, res);
      ldap_msgfree(res);
      continue;
    }
    if (res != nullptr) abort();  // nothing is handed out with a time-out or a failure
    if (rc == 0) break;
    int err = LDAP_SUCCESS;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &err);
    if (err == LDAP_SERVER_DOWN) break;
  }
  ldap_unbind_ext(ld, nullptr, nullptr);
  close(pair[1]);
  DrainListener();
  return 0;
}
