// vdspasswd: hashes a password with one of the support library's schemes (the salted SHA-1
// scheme by default), checks the hash against the password, and prints it. It reads no
// configuration and opens no database; it only starts the module loader, so that modules with
// further schemes can be loaded.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"
#include "core/modules.h"
#include "memory/memory.h"
#include "tools/tools.h"
#include "vds/util.h"

namespace {

constexpr char kProgname[] = "vdspasswd";
constexpr char kDefaultScheme[] = "{SSHA}";
constexpr ber_len_t kGeneratedLength = 8;

constexpr char kUsage[] =
    "Usage: %s [options]\n"
    "  -c format\tcrypt(3) salt format\n"
    "  -g\t\tgenerate random password\n"
    "  -h hash\tpassword scheme\n"
    "  -n\t\tomit trailing newline\n"
    "  -o <opt>[=val] specify an option with a(n optional) value\n"
    "  \tmodule-path=<pathspec>\n"
    "  \tmodule-load=<filename>\n"
    "  -s secret\tnew password\n"
    "  -u\t\tgenerate RFC2307 values (default)\n"
    "  -v\t\tincrease verbosity\n"
    "  -T file\tread file for new password\n";

// A secret's text, wiped before its memory is given back.
class Secret {
 public:
  Secret() = default;
  // Copying is deleted so that the text stays in one string, the one the destructor wipes.
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  ~Secret() { clear(); }
  // The old text is wiped before resize, so no earlier secret is moved or left behind by a
  // reallocation. The source must not point into this object, because clear runs before the copy.
  // A length of 0 still sets set_, so an empty password counts as given and brings up no prompt.
  void assign(const char *text, std::size_t len) {
    clear();
    value_.resize(len);
    if (len != 0) std::memcpy(value_.data(), text, len);
    set_ = true;
  }
  void clear() {
    // Writing through a volatile pointer keeps the compiler from dropping the stores as dead. The
    // loop has to come before value_.clear(), which makes size() zero.
    volatile char *p = value_.data();
    for (std::size_t i = 0; i < value_.size(); ++i) p[i] = '\0';
    value_.clear();
    set_ = false;
  }
  bool set() const { return set_; }
  // A borrowed view that holds until the next assign, clear or destruction. std::string keeps a
  // NUL behind the text, which the "%s" in hash_and_print relies on.
  berval bv() { return berval{value_.size(), value_.data()}; }
  bool operator==(const Secret &other) const { return value_ == other.value_; }

 private:
  std::string value_;
  bool set_ = false;
};

// Only overwrites the bytes; pointer and length stay as they are, so the caller can still pass
// bv_val to ber_memfree afterwards.
void wipe(berval *bv) {
  if (bv->bv_val == nullptr) return;
  volatile char *p = bv->bv_val;
  for (ber_len_t i = 0; i < bv->bv_len; ++i) p[i] = '\0';
}

struct PasswdRun {
  std::string scheme = kDefaultScheme;
  // Tells a chosen scheme from the default, so that -h can be refused once a scheme has been
  // picked.
  bool scheme_given = false;
  Secret password;
  bool generated = false;
  const char *pwfile = nullptr;
  const char *trailer = "\n";
  std::string module_path;
  std::string module_load;
  int verbose = 0;
};

[[noreturn]] void usage(const char *progname) {
  std::fprintf(stderr, kUsage, progname);
  std::exit(EXIT_FAILURE);
}

[[noreturn]] void refuse(const char *message) {
  std::fputs(message, stderr);
  std::exit(EXIT_FAILURE);
}

// One -o argument: 0, or -1 (the usage follows).
int parse_vdspasswdopt(PasswdRun &run) {
  const char *arg = optarg != nullptr ? optarg : "";
  const char *eq = std::strchr(arg, '=');
  // Without "=" the argument names no value: refused, never taken as an empty setting.
  if (eq == nullptr) return -1;
  const std::string_view name(arg, static_cast<std::size_t>(eq - arg));
  // Accepts abbreviations in either case: "MODULE-L" selects module-load. The name has no NUL at
  // its end, hence the comparison bounded by its size. A prefix common to both keywords, such as
  // "mod", goes to module-path because that is tested first.
  auto is_prefix_of = [&](const char *keyword) {
    return name.size() <= std::strlen(keyword) &&
           strncasecmp(keyword, name.data(), name.size()) == 0;
  };
  if (is_prefix_of("module-path")) {
    // A repeated option replaces the earlier value, and an empty value leaves the step out in
    // run_with_modules.
    run.module_path = eq + 1;
  } else if (is_prefix_of("module-load")) {
    run.module_load = eq + 1;
  } else {
    return -1;
  }
  return 0;
}

void parse_options(int argc, char **argv, PasswdRun &run) {
  for (int opt; (opt = getopt(argc, argv, "+c:d:gh:no:s:T:vu")) != -1;) {
    switch (opt) {
      case 'c':
        run.scheme = "{CRYPT}";
        run.scheme_given = true;
        lutil_salt_format(optarg);
        break;
      case 'g': {
        // -g, -s and -T exclude one another in whatever order they come: each case tests both the
        // file name and the password already set.
        if (run.pwfile != nullptr) refuse("Option -g incompatible with -T\n");
        if (run.password.set()) refuse("New password already provided\n");
        berval pw{0, nullptr};
        if (lutil_passwd_generate(&pw, kGeneratedLength) != 0)
          refuse("Password generation failed\n");
        // The password is copied first, then the library's buffer is wiped before it is freed, so
        // the released memory does not keep it.
        run.password.assign(pw.bv_val, pw.bv_len);
        wipe(&pw);
        ber_memfree(pw.bv_val);
        run.generated = true;
        break;
      }
      case 'h':
        if (run.scheme_given) refuse("Scheme already provided\n");
        run.scheme = optarg;
        run.scheme_given = true;
        break;
      case 'n':
        run.trailer = "";
        break;
      case 'o':
        if (parse_vdspasswdopt(run) != 0) usage(kProgname);
        break;
      case 's':
        if (run.pwfile != nullptr) refuse("Option -s incompatible with -T\n");
        if (run.password.set()) refuse("New password already provided\n");
        // The copy must be taken before the loop below, since optarg points into the argument
        // vector that the loop zeroes.
        run.password.assign(optarg, std::strlen(optarg));
        // The secret no longer shows in the process's argument list.
        for (char *p = optarg; *p != '\0'; ++p) *p = '\0';
        break;
      case 'T':
        if (run.pwfile != nullptr) refuse("Password file already provided\n");
        if (run.password.set()) refuse("Option -T incompatible with -s/-g\n");
        run.pwfile = optarg;
        break;
      case 'u':
        break;
      case 'v':
        ++run.verbose;
        break;
      default:
        usage(kProgname);
    }
  }
  if (optind != argc) usage(kProgname);
}

// The two prompts without echo: 0 with the answer, 1 after a mismatch or the end of input.
int prompt_password(Secret *password) {
  const char *first = getpassphrase("New password: ");
  if (first == nullptr) return 1;
  Secret answer;
  // The first answer is copied and its source zeroed before the second prompt, so the comparison
  // holds even if both calls hand back the same buffer.
  answer.assign(first, std::strlen(first));
  std::memset(const_cast<char *>(first), 0, std::strlen(first));
  const char *second = getpassphrase("Re-enter new password: ");
  Secret again;
  if (second != nullptr) {
    again.assign(second, std::strlen(second));
    std::memset(const_cast<char *>(second), 0, std::strlen(second));
  }
  // End of input at the second prompt is reported as a mismatch, while at the first prompt it
  // returns 1 silently. The caller's password is assigned only after both answers agree.
  if (second == nullptr || !(answer == again)) {
    std::fprintf(stderr, "Password values do not match\n");
    return 1;
  }
  berval bv = answer.bv();
  password->assign(bv.bv_val, bv.bv_len);
  return 0;
}

// Hashes, verifies and prints: the exit status.
int hash_and_print(PasswdRun &run) {
  berval password = run.password.bv();
  // A generated password is printed as it is and never hashed, so a scheme given with -h or -c has
  // no effect on this path.
  if (run.generated) {
    std::printf("%s%s", password.bv_val, run.trailer);
    return 0;
  }
  berval hash{0, nullptr};
  const char *text = nullptr;
  if (lutil_passwd_hash(&password, run.scheme.c_str(), &hash, &text) != 0 ||
      hash.bv_val == nullptr) {
    std::fprintf(stderr, "Password generation failed for scheme %s: %s\n", run.scheme.c_str(),
                 text != nullptr ? text : "");
    return 1;
  }
  // Reset so that a message left by the hashing call cannot show up in the verification error.
  text = nullptr;
  int status = 0;
  // The hash is verified before it is printed, so one that does not match the password never
  // reaches standard output.
  if (lutil_passwd(&hash, &password, nullptr, &text) != 0) {
    std::fprintf(stderr, "Password verification failed. %s\n", text != nullptr ? text : "");
    status = 1;
  } else {
    std::printf("%s%s", hash.bv_val, run.trailer);
  }
  wipe(&hash);
  ber_memfree(hash.bv_val);
  return status;
}

// The path is set before the load that may need it, and modules are loaded before hashing because
// the scheme may come from one. A module failure also ends the run before the user is prompted.
int run_with_modules(PasswdRun &run) {
  if (!run.module_path.empty() && module_path(run.module_path.c_str()) != 0) return 1;
  if (!run.module_load.empty() && module_load(run.module_load.c_str(), 0, nullptr) != 0)
    return 1;
  if (run.pwfile != nullptr) {
    berval content{0, nullptr};
    if (lutil_get_filed_password(run.pwfile, &content) != 0) return 1;
    run.password.assign(content.bv_val, content.bv_len);
    wipe(&content);
    ber_memfree(content.bv_val);
  } else if (!run.password.set() && prompt_password(&run.password) != 0) {
    return 1;
  }
  return hash_and_print(run);
}

}  // namespace

int vdspasswd(int argc, char **argv) {
  vds_debug = VDS_LOG_NONE;
  ldap_syslog = 0;
  PasswdRun run;
  // Options are parsed before the module loader starts, because usage and refuse leave through
  // std::exit without reaching module_kill.
  parse_options(argc, argv, run);
  if (module_init() != 0) {
    std::fprintf(stderr, "%s: module_init failed\n", kProgname);
    return 1;
  }
  const int status = run_with_modules(run);
  std::fflush(stdout);
  module_kill();
  return status;
}
