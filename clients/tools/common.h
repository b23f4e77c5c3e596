// The shared module of the connecting clients: the process-wide option state, the one
// command-line pass over the shared option letters, the usage lines, the error line, interrupt
// handling, the LDIF line writer, connection set-up and bind, the request controls every
// request carries and the printers of the response controls.
//
// A client plugs in by defining the four names under "Supplied by each client" and running (the
// test client, tests/clients/tools/tool_test_client.cpp, is a whole small client built so):
//
//   tool_init(TOOL_KIND_...);            // first call
//   prog = lutil_progname("dirxyz", argc, argv);
//   tool_args(argc, argv);               // returns only when every option is valid
//   ... its own operand checks against optind ...
//   LDAP *ld = tool_conn_setup(0, nullptr);
//   tool_bind(ld);
//   tool_server_controls(ld, nullptr, 0);
//   ... its operations; each wait for a response goes in steps of 0.1 seconds, calling
//   tool_check_abandon(ld, msgid) before each step and ending with
//   tool_exit(ld, TOOL_EXIT_INTERRUPTED) when it returns -1 ...
//   tool_exit(ld, status);               // unbinds, releases the state, ends the process
//
// Every error of the option pass, the set-up and the bind ends the process (status 1 for usage
// and set-up errors, the result code for a refused bind); diagnostics go to standard error,
// LDIF lines to standard output. The module is single-threaded: only the SIGINT handler writes
// state behind the main flow's back (interrupt_due).
#pragma once

#include <csignal>
#include <sys/time.h>

#include <vds/ber.h>
#include <vds/ldap.h>

// ==== Supplied by each client =================================================================

// The client's option string for the POSIX option scanner, the shared letters it accepts
// included (for example "cd:D:e:f:h:H:IMnNo:O:p:P:QR:U:vVw:WxX:y:Y:Z" and its own letters).
// The scan never permutes: operands end it. A shared usage line is printed only when its
// letter occurs here.
extern const char options[];
// The client's version banner, printed by -V: its name and release.
extern const char __Version[];
// Prints the client's usage lines on standard error, then tool_common_usage(), and exits with
// status 1.
[[noreturn]] void usage();
// Called by tool_args for every letter that is not a shared one (optarg is the scanner's); '?'
// for a letter the scanner refused. Non-zero when the client took the letter; 0 makes
// tool_args report it and call usage().
int handle_private_option(int i);

// ==== Tool kinds ==============================================================================
// Bit sets: the kind a client gives tool_init, and the masks of the response-control table.

inline constexpr int TOOL_KIND_SEARCH = 1;      // dirquery
inline constexpr int TOOL_KIND_COMPARE = 2;     // dirmatch
inline constexpr int TOOL_KIND_ADD = 4;         // dirinsert
inline constexpr int TOOL_KIND_DELETE = 8;      // dirremove
inline constexpr int TOOL_KIND_MODIFY = 16;     // dirchange
inline constexpr int TOOL_KIND_RENAME = 32;     // dirrename
inline constexpr int TOOL_KIND_EXTENDED = 64;   // dirxreq
inline constexpr int TOOL_KIND_WHOAMI = 320;    // dirself (64 + 256)
inline constexpr int TOOL_KIND_PASSWD = 576;    // dirrekey (64 + 512)
inline constexpr int TOOL_KIND_ALL = 255;

// The status of a client that stopped waiting after an interrupt (LDAP's cancelled code).
inline constexpr int TOOL_EXIT_INTERRUPTED = 118;

// Values of authmethod: simple and SASL (-1: none chosen, which binds like simple).
inline constexpr int TOOL_AUTH_SIMPLE = 0x80;
inline constexpr int TOOL_AUTH_SASL = 0xa3;

// ==== Option state ============================================================================
// Set by tool_args (and the client's own options), read directly by the clients. Counts rise
// by one per occurrence; levels are 0 absent, 1 given, 2 given critical ("!" in front of the
// -e keyword, or -M twice). Strings are owned copies unless said otherwise.

extern int tool_type;     // the kind given to tool_init
extern const char *prog;  // the program name for messages, set by the client's main

extern int debug;       // -d, values ORed together
extern char *binddn;    // -D
extern char *ldaphost;  // -h
extern int ldapport;    // -p (0: none)
extern char *ldapuri;   // -H; replaced by tool_conn_setup
extern char *infile;    // -f
extern int referrals;   // -C: chase referrals
extern int contoper;    // -c: continue after errors
extern int dont;        // -n: build requests but send none
extern int nocanon;     // -N: no reverse-DNS canonicalisation of the SASL host
extern int verbose;     // -v
extern int version;     // -V
extern int use_tls;     // -Z: 1 try StartTLS, 2 or more require it
extern int protocol;    // -P; 3 after the pass when not given
extern int authmethod;  // -x simple, SASL letters SASL; the default after the pass

extern unsigned sasl_flags;  // -I LDAP_SASL_INTERACTIVE, -Q LDAP_SASL_QUIET, else automatic
extern char *sasl_mech;      // -Y
extern char *sasl_realm;     // -R
extern char *sasl_authc_id;  // -U
extern char *sasl_authz_id;  // -X
extern char *sasl_secprops;  // -O

extern struct berval passwd;       // -w, or read by tool_bind; wiped when released
extern char *pw_file;              // -y: the argument text itself, not a copy
extern int want_bindpw;            // -W
extern struct timeval nettimeout;  // -o nettimeout; tv_sec -1 when not set
extern ber_len_t ldif_wrap;        // -o ldif-wrap; LDIF_LINE_WIDTH_MAX: no folding
extern int ldif;                   // the search client's -L; read by the printers

extern int manageDSAit;             // -M and -e manageDSAit
extern int manageDIT;               // -e relax, -e manageDIT
extern int noop;                    // -e noop
extern int assertctl;               // -e assert
extern char *assertion;             // its filter
extern struct berval assertionvalue;  // the filter's encoding, built once
extern char *authzid;               // -e authzid
extern char *proxydn;               // -e proxydn
extern int ppolicy;                 // -e ppolicy
extern int preread, postread;       // -e preread, -e postread
extern char *preread_attr_list;     // their comma-separated attributes, or none
extern char *postread_attr_list;
extern int chaining;                         // -e chaining
extern int chaining_resolve_behavior;        // -1: not given
extern int chaining_continuation_behavior;  // -1: not given
extern int session_tracking_wanted;          // -e sessiontracking
extern struct berval stValue;                // the session-tracking value, built once

// -e abandon 1, cancel 2, ignore 3: what an interrupt does while the client waits.
extern int interrupt_mode;
// The action due: written by the SIGINT handler (and at once by a critical abandon, cancel or
// ignore), read by tool_check_abandon.
extern volatile sig_atomic_t interrupt_due;

// The -e <oid>[=base64 value] controls, in the order given.
extern LDAPControl *unknown_ctrls;
extern int unknown_ctrls_num;

// The last paged-results and virtual-list-view responses, kept by their printers for the
// search client: the cookie, set to 1 when the cookie was not empty (the client clears it),
// the target position, the content count and the context.
extern struct berval pr_cookie;
extern int pr_morePagedResults;
extern ber_int_t vlvPos;
extern ber_int_t vlvCount;
extern struct berval *vlvContext;

// ==== Start-up, usage, errors and exit ========================================================

// Stores the kind in tool_type.
void tool_init(int kind);
// The one option pass over argv: the shared letters here, every other one through
// handle_private_option. Returns only when all options are valid; afterwards optind is the
// first operand.
void tool_args(int argc, char **argv);
// Prints "Common options:" and the shared usage lines of the client's letters on standard
// error, then releases the state (tool_destroy).
void tool_common_usage();
// On standard error: "<func>: <text of err> (<err>)<extra>", then the matched DN, the
// additional information and the referrals when they are present and not empty.
void tool_perror(const char *func, int err, const char *extra, const char *matched,
                 const char *info, char **refs);
// The SIGINT handler: makes interrupt_mode the action due.
void do_sig(int sig);
// Called between the waits for msgid's response: with an abandon, cancel or ignore due it acts
// (an abandon request, or a cancel operation waited for), reports on standard error and
// returns -1 so that the caller stops waiting; else 0.
int tool_check_abandon(LDAP *ld, int msgid);
// One LDIF line of the writer's kind (LDIF_PUT_DETECT for a value line, LDIF_PUT_COMMENT for a
// comment), folded at ldif_wrap, on standard output: 0, or -1 with nothing written.
int tool_write_ldif(int type, const char *name, const char *value, ber_len_t vallen);
// 1 when the text is a dotted-decimal OID (no component with a leading 0), else 0.
int tool_is_oid(const char *s);
// Releases the state, the password wiped first; only the first call acts.
void tool_destroy();
// Unbinds the session when one is given, releases the state and ends the process with the
// status (a negative library code ends it with its low byte).
[[noreturn]] void tool_exit(LDAP *ld, int status);
// Removes the session's server controls and unbinds.
void tool_unbind(LDAP *ld);

// ==== Connection set-up and bind ==============================================================

// Sets the debug levels and the signal handling, then (unless dry_run is set, which gives no
// session) makes the session for -H, -h/-p or the servers that DNS names for a DN, calls
// private_setup on it before any option is set, and sets the library options and StartTLS
// that the options ask for. Every failure ends the process.
LDAP *tool_conn_setup(int dry_run, void (*private_setup)(LDAP *));
// Binds simple or SASL with the password-policy and session-tracking controls the options ask
// for. Returns only when the bind succeeded; a refused bind ends the process with its code.
// After a -Z StartTLS that failed, a password is never sent in a simple bind: that ends the
// process with status 1.
void tool_bind(LDAP *ld);

// ==== Request controls and response-control printing ==========================================

// Builds the request controls of the -e extensions, then the caller's count extra records
// (copied by the library), then the generic ones, and installs them as the session's server
// controls; nothing is touched when there are none. Building failures end the process, as does
// a failed installation of a list that holds a critical control.
void tool_server_controls(LDAP *ld, LDAPControl *extra_c, int count);
// The session-tracking value of this host and the bind identity into *value: 0, or -1 after
// reporting the encoding failure.
int st_value(LDAP *ld, struct berval *value);
// Prints each control of the NULL-terminated list ("control" lines unless ldif is 2 or more)
// and runs the printer of the known ones.
void tool_print_ctrls(LDAP *ld, LDAPControl **ctrls);

// The printers of the known response controls: 0, or non-zero when the value did not decode
// (nothing further is printed for it).
int print_prepostread(LDAP *ld, LDAPControl *ctrl, struct berval *what);
int print_preread(LDAP *ld, LDAPControl *ctrl);
int print_postread(LDAP *ld, LDAPControl *ctrl);
int print_paged_results(LDAP *ld, LDAPControl *ctrl);
int print_sss(LDAP *ld, LDAPControl *ctrl);
int print_vlv(LDAP *ld, LDAPControl *ctrl);
int print_deref(LDAP *ld, LDAPControl *ctrl);
int print_whatfailed(LDAP *ld, LDAPControl *ctrl);
int print_ppolicy(LDAP *ld, LDAPControl *ctrl);
