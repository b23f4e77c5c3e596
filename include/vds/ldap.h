// Client library: sessions, options, the protocol's string forms and their helpers.
//
// One library built twice from the same sources: vds_ldap for the command-line clients (no
// locks) and vds_ldap_r for the server (compile definition VDS_LDAP_THREADED, locking through
// the thread layer). Everything declared here is the same in both builds; a program links
// exactly one of the two. The internals the server uses on purpose are in <vds/ldap_server.h>;
// the rest of the library's internals stay beside its sources.
//
// Everything the library hands out without a memory context comes from the BER allocator and
// is released with ber_memfree (or the specific free function named with the call).
#pragma once

#include <vds/ber.h>

#include <sasl/sasl.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// ==== Records shared across sections ==========================================================
// Defined by the sections that own them; named here so that records may point at them.

struct LDAP;             // a caller's handle on a session
struct LDAPControl;      // a request or response control
struct URLDesc;          // one parsed LDAP URL, chained into lists
struct ConnectCallback;  // an application's connect/disconnect callback pair

// ==== Result codes ============================================================================
// LDAP result codes (0 and above) and the library's own codes (negative).

inline constexpr int LDAP_SUCCESS = 0x00;
inline constexpr int LDAP_OPERATIONS_ERROR = 0x01;
inline constexpr int LDAP_PROTOCOL_ERROR = 0x02;
inline constexpr int LDAP_TIMELIMIT_EXCEEDED = 0x03;
inline constexpr int LDAP_SIZELIMIT_EXCEEDED = 0x04;
inline constexpr int LDAP_COMPARE_FALSE = 0x05;
inline constexpr int LDAP_COMPARE_TRUE = 0x06;
inline constexpr int LDAP_AUTH_METHOD_NOT_SUPPORTED = 0x07;
inline constexpr int LDAP_STRONG_AUTH_REQUIRED = 0x08;
inline constexpr int LDAP_PARTIAL_RESULTS = 0x09;
inline constexpr int LDAP_REFERRAL = 0x0a;
inline constexpr int LDAP_ADMINLIMIT_EXCEEDED = 0x0b;
inline constexpr int LDAP_UNAVAILABLE_CRITICAL_EXTENSION = 0x0c;
inline constexpr int LDAP_CONFIDENTIALITY_REQUIRED = 0x0d;
inline constexpr int LDAP_SASL_BIND_IN_PROGRESS = 0x0e;
inline constexpr int LDAP_NO_SUCH_ATTRIBUTE = 0x10;
inline constexpr int LDAP_UNDEFINED_TYPE = 0x11;
inline constexpr int LDAP_INAPPROPRIATE_MATCHING = 0x12;
inline constexpr int LDAP_CONSTRAINT_VIOLATION = 0x13;
inline constexpr int LDAP_TYPE_OR_VALUE_EXISTS = 0x14;
inline constexpr int LDAP_INVALID_SYNTAX = 0x15;
inline constexpr int LDAP_NO_SUCH_OBJECT = 0x20;
inline constexpr int LDAP_ALIAS_PROBLEM = 0x21;
inline constexpr int LDAP_INVALID_DN_SYNTAX = 0x22;
inline constexpr int LDAP_IS_LEAF = 0x23;
inline constexpr int LDAP_ALIAS_DEREF_PROBLEM = 0x24;
inline constexpr int LDAP_X_PROXY_AUTHZ_FAILURE = 0x2f;
inline constexpr int LDAP_INAPPROPRIATE_AUTH = 0x30;
inline constexpr int LDAP_INVALID_CREDENTIALS = 0x31;
inline constexpr int LDAP_INSUFFICIENT_ACCESS = 0x32;
inline constexpr int LDAP_BUSY = 0x33;
inline constexpr int LDAP_UNAVAILABLE = 0x34;
inline constexpr int LDAP_UNWILLING_TO_PERFORM = 0x35;
inline constexpr int LDAP_LOOP_DETECT = 0x36;
inline constexpr int LDAP_NAMING_VIOLATION = 0x40;
inline constexpr int LDAP_OBJECT_CLASS_VIOLATION = 0x41;
inline constexpr int LDAP_NOT_ALLOWED_ON_NONLEAF = 0x42;
inline constexpr int LDAP_NOT_ALLOWED_ON_RDN = 0x43;
inline constexpr int LDAP_ALREADY_EXISTS = 0x44;
inline constexpr int LDAP_NO_OBJECT_CLASS_MODS = 0x45;
inline constexpr int LDAP_RESULTS_TOO_LARGE = 0x46;
inline constexpr int LDAP_AFFECTS_MULTIPLE_DSAS = 0x47;
inline constexpr int LDAP_VLV_ERROR = 0x4c;
inline constexpr int LDAP_OTHER = 0x50;
inline constexpr int LDAP_CUP_RESOURCES_EXHAUSTED = 0x71;
inline constexpr int LDAP_CUP_SECURITY_VIOLATION = 0x72;
inline constexpr int LDAP_CUP_INVALID_DATA = 0x73;
inline constexpr int LDAP_CUP_UNSUPPORTED_SCHEME = 0x74;

inline constexpr int LDAP_SERVER_DOWN = -1;
inline constexpr int LDAP_LOCAL_ERROR = -2;
inline constexpr int LDAP_ENCODING_ERROR = -3;
inline constexpr int LDAP_DECODING_ERROR = -4;
inline constexpr int LDAP_TIMEOUT = -5;
inline constexpr int LDAP_AUTH_UNKNOWN = -6;
inline constexpr int LDAP_FILTER_ERROR = -7;
inline constexpr int LDAP_USER_CANCELLED = -8;
inline constexpr int LDAP_PARAM_ERROR = -9;
inline constexpr int LDAP_NO_MEMORY = -10;
inline constexpr int LDAP_CONNECT_ERROR = -11;
inline constexpr int LDAP_NOT_SUPPORTED = -12;
inline constexpr int LDAP_CONTROL_NOT_FOUND = -13;
inline constexpr int LDAP_NO_RESULTS_RETURNED = -14;
inline constexpr int LDAP_MORE_RESULTS_TO_RETURN = -15;
inline constexpr int LDAP_CLIENT_LOOP = -16;
inline constexpr int LDAP_REFERRAL_LIMIT_EXCEEDED = -17;
inline constexpr int LDAP_X_CONNECTING = -18;

// ==== Trace output and application callbacks ==================================================

// Trace levels of the client library: calls and connection steps, and their arguments.
inline constexpr int LDAP_DEBUG_TRACE = 0x0001;
inline constexpr int LDAP_DEBUG_ARGS = 0x0004;

// Application callbacks, set as options.
// Binds a connection opened to chase a referral; non-zero makes that connection fail.
using LDAP_REBIND_PROC = int(LDAP *ld, const char *url, ber_tag_t request, ber_int_t msgid,
                             void *arg);
// Chooses the next referral URL to chase: sets *cntp to its index, or -1 when there is none.
using LDAP_NEXTREF_PROC = int(LDAP *ld, char ***refsp, int *cntp, void *arg);
// Told which URL of a list answered.
using LDAP_URLLIST_PROC = int(LDAP *ld, URLDesc **urllist, URLDesc **url, void *arg);
// Called after the TLS layer is pushed and before the client handshake.
using LDAP_TLS_CONNECT_CB = void(LDAP *ld, void *ssl, void *ctx, void *arg);

// 1 when level shares a bit with the debug level of the handle's session, or the global debug
// level (LDAP_OPT_DEBUG_LEVEL without a handle) when ld is empty; else 0.
int ldap_log_check(LDAP *ld, int level);

// When ldap_log_check passes, formats the text (at most 1022 characters are kept) and hands it
// to ber_pvt_log_print; returns 1. Otherwise formats nothing and returns 0.
int ldap_log_printf(LDAP *ld, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// ==== Wide strings to UTF-8 ===================================================================
// The UTF-8 helpers themselves (measuring, stepping, classifying, searching) are the Unicode
// library's, <vds/unicode.h>.

// Converts a big-endian string of csize-byte code units (csize 1, 2 or 4) into a new
// NUL-terminated UTF-8 string in *utf8s (free with ber_memfree). A trailing partial unit is
// ignored. Returns 0, LDAP_INVALID_SYNTAX for a negative unit, LDAP_NO_MEMORY; on failure
// *utf8s is empty.
int ldap_ucs_to_utf8s(struct berval *ucs, int csize, struct berval *utf8s);

// ==== String arrays and string helpers ========================================================
// A string array is a NULL-terminated array of separately allocated strings, all from the BER
// allocator without a memory context; ldap_charray_free releases it whole.

// Appends a copy of s to *a (an empty *a starts a new array). 0; -1 when the array cannot be
// grown (unchanged); 1 when the copy fails (grown, still terminated at its old end).
int ldap_charray_add(char ***a, const char *s);
// Appends copies of every string of s (not empty) to *a. 0, or -1 with *a as it was.
int ldap_charray_merge(char ***a, char **s);
void ldap_charray_free(char **a);
// 1 when some element equals s ignoring ASCII case.
int ldap_charray_inlist(char **a, const char *s);
// Deep copy of a (not empty), or empty.
char **ldap_charray_dup(char **a);
// Splits a copy of str at every character of brkstr; no empty elements. Empty on failure.
char **ldap_str2charray(const char *str, const char *brkstr);
// Joins the elements of a (not empty) with sep (empty: one space) into a new string; empty
// when the joined text would be empty or memory runs out.
char *ldap_charray2str(char **a, const char *sep);

// Reentrant byte tokeniser over delimiter bytes.
char *ldap_pvt_strtok(char *str, const char *delim, char **pos);
// In-place ASCII case changes; an empty str is returned unchanged.
char *ldap_pvt_str2upper(char *str);
char *ldap_pvt_str2lower(char *str);
// The same, and bv (must be given) is set to the string and its length.
struct berval *ldap_pvt_str2upperbv(char *str, struct berval *bv);
struct berval *ldap_pvt_str2lowerbv(char *str, struct berval *bv);

// ==== DNs =====================================================================================
// Parsing DN and RDN text into LDAPDN / LDAPRDN / LDAPAVA, printing them in the text forms,
// and the conveniences built on the two.

// The flags word of the parsers and printers. The form bits select the text form: the LDAP
// form is tolerant and parse-only, UFN and Active Directory canonical are print-only.
inline constexpr unsigned LDAP_DN_SYNTAX_MASK = 0x00f0;
inline constexpr unsigned LDAP_DN_SYNTAX_LDAP = 0x0000;
inline constexpr unsigned LDAP_DN_SYNTAX_V3 = 0x0010;    // RFC 4514
inline constexpr unsigned LDAP_DN_SYNTAX_V2 = 0x0020;    // quotes, "OID." prefixes
inline constexpr unsigned LDAP_DN_SYNTAX_DCE = 0x0030;   // "/"-separated, root first
inline constexpr unsigned LDAP_DN_SYNTAX_UFN = 0x0040;   // user-friendly name
inline constexpr unsigned LDAP_DN_SYNTAX_ADC = 0x0050;   // Active Directory canonical name
inline constexpr unsigned LDAP_DN_RAW_UTF8 = 0x0100;     // print multi-byte UTF-8 unescaped
inline constexpr unsigned LDAP_DN_SKIP = 0x0200;         // check only, build nothing
inline constexpr unsigned LDAP_DN_STRICT_SPACES = 0x1000;
inline constexpr unsigned LDAP_DN_STRICT_SEPSPACE = 0x2000;
inline constexpr unsigned LDAP_DN_STRICT = 0xf000;       // any bit turns on the strict checks

// ava_flags: the value kind, with AVA_VALUE_OWNED when the AVA frees the value.
inline constexpr unsigned AVA_KIND_STRING = 0x0001;        // a printable string
inline constexpr unsigned AVA_KIND_BINARY = 0x0002;        // bytes from '#' hexadecimal
inline constexpr unsigned AVA_KIND_NONPRINTABLE = 0x0004;  // a string with non-printable bytes
inline constexpr unsigned AVA_ATTR_OWNED = 0x0010;         // ava_attr was replaced by its own block
inline constexpr unsigned AVA_VALUE_OWNED = 0x0020;

// One attribute-value pair, allocated as one block with the type text behind the record.
struct LDAPAVA {
  struct berval ava_attr;   // the type as written, pointing into the same block
  struct berval ava_value;  // the unescaped value (NUL after its bytes), or empty
  unsigned ava_flags;
  void *ava_private;        // empty after parsing; for the user of the structure
};
// An RDN: a NULL-terminated array of AVAs in text order.
using LDAPRDN = LDAPAVA **;
// A DN: a NULL-terminated array of RDNs, leaf first; an empty DN is a NULL LDAPDN.
using LDAPDN = LDAPRDN *;

// Parse a DN into *dn (NULL for an empty DN or on failure), every block allocated in the memory
// context. 0, LDAP_DECODING_ERROR, LDAP_PARAM_ERROR for a form that cannot be parsed, or
// LDAP_NO_MEMORY. In skip mode a successful parse still yields an array (of NULL entries only)
// that the caller frees.
int ldap_bv2dn_x(const struct berval *text, LDAPDN *dn, unsigned flags, void *ctx);
int ldap_bv2dn(const struct berval *text, LDAPDN *dn, unsigned flags);
int ldap_str2dn(const char *text, LDAPDN *dn, unsigned flags);
// Parse one RDN from the start of the text; *end gets the position just after it (at its
// separator or the end), or NULL when the parse failed before the text ended. rdn may be NULL
// in skip mode.
int ldap_bv2rdn_x(const struct berval *text, LDAPRDN *rdn, char **end, unsigned flags, void *ctx);
int ldap_bv2rdn(const struct berval *text, LDAPRDN *rdn, char **end, unsigned flags);
int ldap_str2rdn(const char *text, LDAPRDN *rdn, char **end, unsigned flags);
// A new AVA with a copy of the type; it takes over the value's bytes. NULL when memory runs out.
LDAPAVA *ldapava_new(const struct berval *attr, const struct berval *value, unsigned kind,
                     void *ctx);
// Frees the value when AVA_VALUE_OWNED is set, then the block.
void ldapava_free(LDAPAVA *ava, void *ctx);
// Free an RDN or a DN with everything in it; NULL is ignored.
void ldap_rdnfree_x(LDAPRDN rdn, void *ctx);
void ldap_rdnfree(LDAPRDN rdn);
void ldap_dnfree_x(LDAPDN dn, void *ctx);
void ldap_dnfree(LDAPDN dn);

// Print a DN (a NULL DN prints as ""): out gets the new text, allocated in the memory context,
// or no text on failure. 0, LDAP_ENCODING_ERROR for a value the form cannot hold,
// LDAP_PARAM_ERROR for a form that cannot be printed, LDAP_NO_MEMORY.
int ldap_dn2bv_x(LDAPDN dn, struct berval *out, unsigned flags, void *ctx);
int ldap_dn2bv(LDAPDN dn, struct berval *out, unsigned flags);
int ldap_dn2str(LDAPDN dn, char **out, unsigned flags);
// Print one RDN; a value the form cannot hold gives LDAP_DECODING_ERROR.
int ldap_rdn2bv_x(LDAPRDN rdn, struct berval *out, unsigned flags, void *ctx);
int ldap_rdn2bv(LDAPRDN rdn, struct berval *out, unsigned flags);
int ldap_rdn2str(LDAPRDN rdn, char **out, unsigned flags);

// Parses in one form and prints in another; a NULL text gives 0 and a NULL result. The parse
// code on a parse failure, else the print code.
int ldap_dn_normalize(const char *in, unsigned in_flags, char **out, unsigned out_flags);
// Conversions between forms: a new string, or NULL.
char *ldap_dn2ufn(const char *dn);           // LDAP form to UFN
char *ldap_dn2dcedn(const char *dn);         // LDAP form to DCE
char *ldap_dcedn2dn(const char *dn);         // DCE form to LDAPv3
char *ldap_dn2ad_canonical(const char *dn);  // LDAP form to Active Directory canonical
// One string per RDN, in the LDAPv3 form, or with notypes in the UFN form (values only);
// NULL on failure. Free with ber_memvfree.
char **ldap_explode_dn(const char *dn, int notypes);
// One string per AVA of the RDN at the start of the text: "type=value", or the value alone
// with notypes; NULL on failure, also for an empty text. Free with ber_memvfree.
char **ldap_explode_rdn(const char *rdn, int notypes);

struct LDAPMessage;
// The DN of a search entry as a new string (ber_memfree), or NULL with the handle's result
// code LDAP_DECODING_ERROR.
char *ldap_get_dn(LDAP *ld, LDAPMessage *entry);
// The DN of a search entry in place (it points into the message), and with berout a new
// element positioned at the entry's attributes and ending with them, for the attribute
// readers; free it with ber_free(ber, 0). 0, LDAP_NO_MEMORY, LDAP_DECODING_ERROR or
// LDAP_LOCAL_ERROR (also stored in the handle).
int ldap_get_dn_ber(LDAP *ld, LDAPMessage *entry, BerElement **berout, struct berval *dn);

// ==== Search filters ==========================================================================
// RFC 4515 filter text encoded straight into BER (the Filter choice of RFC 4511), and RFC 3876
// values-return filter text as a SEQUENCE of simple items.

// Encodes one filter into the open element: 0, -1 for a malformed filter (nesting deeper than
// 256 levels included) or a failed write, LDAP_NO_MEMORY when the text cannot be copied. On
// failure the element holds a partial encoding and must be discarded.
int ldap_pvt_put_filter(BerElement *ber, const char *text);
// Encodes values-return filter items as one SEQUENCE: the item encoder's result (0, -1 or
// LDAP_NO_MEMORY), or -1 when the SEQUENCE cannot be closed.
int ldap_put_vrFilter(BerElement *ber, const char *text);
// The first unescaped '*' of a filter value, its terminating NUL when there is none, or empty
// when the value holds an unescaped '(' or ')' or a bad escape.
char *ldap_pvt_find_wildcard(const char *value);
// Unescapes a filter value in place ("\" and two hexadecimal digits, or "\" before one of
// ( ) * \) and NUL-terminates it: the new length, or -1 for an unescaped ( ) *, a bad escape
// or a "\" at the end.
ber_slen_t ldap_pvt_filter_value_unescape(char *value);

// ==== LDAP URLs ===============================================================================
// RFC 4516 URLs with the schemes ldap, ldaps and ldapi, lists of URLs and of host names, the
// scheme table and the search scope names.

inline constexpr int LDAP_PORT = 389;
inline constexpr int LDAPS_PORT = 636;

// Protocols of the schemes: ldap and ldaps over TCP, ldapi over a local socket.
inline constexpr int LDAP_PROTO_TCP = 1;
inline constexpr int LDAP_PROTO_IPC = 3;

// Search scopes; LDAP_SCOPE_DEFAULT marks a URL that gives none.
inline constexpr int LDAP_SCOPE_DEFAULT = -1;
inline constexpr int LDAP_SCOPE_BASE = 0;
inline constexpr int LDAP_SCOPE_ONELEVEL = 1;
inline constexpr int LDAP_SCOPE_SUBTREE = 2;
inline constexpr int LDAP_SCOPE_SUBORDINATE = 3;

// One parsed URL. Every string is NUL-terminated, allocated without a memory context and owned
// by the record.
struct URLDesc {
  URLDesc *lud_next;    // the next URL of a list
  char *lud_scheme;     // "ldap", "ldaps" or "ldapi", lower case
  char *lud_host;       // percent-decoded, without IPv6 brackets; for ldapi the socket path
  int lud_port;         // 0 when none was given and no default applied
  char *lud_dn;         // percent-decoded base DN, or empty
  char **lud_attrs;     // string array of attribute names, or empty
  int lud_scope;        // LDAP_SCOPE_*, or LDAP_SCOPE_DEFAULT
  char *lud_filter;     // filter text, or empty
  char **lud_exts;      // decoded extensions, a leading '!' kept, or empty
  int lud_crit_exts;    // how many extensions begin with '!'
};

// Parse flags of ldap_url_parse_ext.
inline constexpr unsigned LDAP_URLP_NULL_HOST = 0x01;     // an empty host becomes empty (NULL)
inline constexpr unsigned LDAP_URLP_DEFAULT_PORT = 0x02;  // no port: 636 for ldaps, else 389
inline constexpr unsigned LDAP_URLP_NULL_DN = 0x04;       // an empty DN field leaves lud_dn NULL
inline constexpr unsigned LDAP_URLP_BASE_SCOPE = 0x08;    // the scope starts as base, not -1
inline constexpr unsigned LDAP_URLP_COMPAT = 0x0b;

// Results of the URL parser.
inline constexpr int LDAP_URL_SUCCESS = 0;
inline constexpr int LDAP_URLE_NOMEM = 1;
inline constexpr int LDAP_URLE_PARAM = 2;      // the text or the result pointer is empty
inline constexpr int LDAP_URLE_SCHEME = 3;     // no known scheme
inline constexpr int LDAP_URLE_ENCLOSURE = 4;  // '<' without the closing '>'
inline constexpr int LDAP_URLE_SYNTAX = 5;     // bad host or port, or too many '?'
inline constexpr int LDAP_URLE_HOST = 6;       // never produced
inline constexpr int LDAP_URLE_ATTRS = 7;
inline constexpr int LDAP_URLE_SCOPE = 8;      // unknown scope name
inline constexpr int LDAP_URLE_FILTER = 9;     // the filter is empty after decoding
inline constexpr int LDAP_URLE_EXTS = 10;

// Parses a URL into a new record in *result (cleared first; set only on success). Returns
// LDAP_URL_SUCCESS or an LDAP_URLE_* code. ldap_url_parse uses the flags LDAP_URLP_COMPAT.
int ldap_url_parse_ext(const char *url, URLDesc **result, unsigned flags);
int ldap_url_parse(const char *url, URLDesc **result);
// The URL text of a record (free with ber_memfree); empty for no record, no scheme, a port
// above 65535 or no memory. Any non-zero port is printed, the scheme's default one too.
char *ldap_url_desc2str(URLDesc *u);
// Deep copies of one record (its lud_next empty) and of a chain; empty on failure.
URLDesc *ldap_url_dup(URLDesc *u);
URLDesc *ldap_url_duplist(URLDesc *list);
// Frees one record with everything it owns, or a whole chain; empty is ignored.
void ldap_free_urldesc(URLDesc *u);
void ldap_free_urllist(URLDesc *list);
// Splits url at any of the separators (", " when empty) and parses each piece into a chain
// in text order. On failure nothing is left, *list is empty and that piece's code is returned.
int ldap_url_parselist_ext(URLDesc **list, const char *url, const char *separators,
                           unsigned flags);
int ldap_url_parselist(URLDesc **list, const char *url);
// One "ldap" record per entry of a host list split at ',' and ' ': host, host:port,
// [IPv6]:port or a bare IPv6 address. 0, LDAP_NO_MEMORY or LDAP_PARAM_ERROR (malformed).
int ldap_url_parsehosts(URLDesc **list, const char *hosts, int port);
// Blank-separated "host[:port]" entries (IPv6 in brackets), records without a host skipped;
// empty for an empty list or no memory.
char *ldap_url_list2hosts(URLDesc *list);
// Blank-separated URL texts; empty for an empty list, a record that cannot be printed or no
// memory.
char *ldap_url_list2urls(URLDesc *list);
// 1 when the text begins like a URL (after an optional '<' and "URL:"): of any known scheme,
// of ldaps, of ldapi; else 0, also for an empty text.
int ldap_is_ldap_url(const char *url);
int ldap_is_ldaps_url(const char *url);
int ldap_is_ldapi_url(const char *url);

// Scheme table lookups; the scheme (lower case) must be given.
int ldap_pvt_url_scheme2proto(const char *scheme);          // LDAP_PROTO_*, or -1
int ldap_pvt_url_scheme_port(const char *scheme, int port);  // port, else the default, or -1
int ldap_pvt_url_scheme2tls(const char *scheme);            // 1 for ldaps, else 0

// Scope names: "base", "one"/"onelevel", "sub"/"subtree", "subord"/"subordinate"/"children"
// in any case; printed as "base", "one", "sub" and "subordinate". The printed names are
// constant strings.
int ldap_pvt_scope2bv(int scope, struct berval *name);  // 0, or LDAP_OTHER for no such scope
const char *ldap_pvt_scope2str(int scope);              // empty for no such scope
int ldap_pvt_bv2scope(const struct berval *name);       // the scope, or -1
int ldap_pvt_str2scope(const char *name);               // the scope, or -1
// Percent-decodes text in place and returns it; a '%' without two hexadecimal digits after it
// empties the whole text.
char *ldap_pvt_hex_unescape(char *text);

// ==== LDIF ====================================================================================
// Reading records (with "include:" lines), taking lines apart, and writing folded lines with
// base64 where it is needed (RFC 2849).

// An open LDIF input: the file being read now, and the state of the file that included it.
struct LdifInput {
  FILE *li_file;
  LdifInput *li_previous;
};

// Debug mask of the LDIF functions; their messages go through ber_pvt_log_printf. Set only
// while the process is single-threaded.
extern int ldif_debug;

// Output kinds of the writers.
inline constexpr int LDIF_PUT_EMPTY = 0x0000;       // "name:" alone
inline constexpr int LDIF_PUT_DETECT = 0x0001;      // plain when safe text, else base64
inline constexpr int LDIF_PUT_PLAIN = 0x0002;       // "name: value" as it stands
inline constexpr int LDIF_PUT_BASE64 = 0x0004;      // "name:: base64"
inline constexpr int LDIF_PUT_PREENCODED = 0x0008;  // "name:: value", already base64
inline constexpr int LDIF_PUT_COMMENT = 0x0010;     // "# [name]value"
inline constexpr int LDIF_PUT_URLREF = 0x0020;      // "name:< URL"
inline constexpr int LDIF_PUT_BLANK = 0x0040;       // a lone newline

// Folding width: 0 means this one; all one bits never folds.
inline constexpr ber_len_t LDIF_LINE_WIDTH = 76;
inline constexpr ber_len_t LDIF_LINE_WIDTH_MAX = static_cast<ber_len_t>(-1);

// Opens a file for LDIF input; empty when it cannot be opened or no memory.
LdifInput *ldif_open(const char *file, const char *mode);
// Closes the file being read and every including file, and frees the handle.
void ldif_close(LdifInput *input);
// Reads the next record into *buf (grown as needed, the caller's, freed with ber_memfree),
// advancing *lineno by the lines read. 1 a record was read, 0 no more records (or no memory),
// -1 an included file cannot be opened.
int ldif_read_record(LdifInput *input, unsigned long *lineno, char **buf, int *size);
// The next logical line of a record, NUL-terminated in place with continuation lines joined
// and comment lines skipped; empty at the end of the record.
char *ldif_getline(char **next);
// The number of newlines not followed by a space (0 for an empty text).
int ldif_countlines(const char *text);
// Splits one line into its type and value: plain, base64 ("::") or fetched from a file: URL
// (":<"). With freeval the line is parsed in place and *freeval is set to 1 when the value is
// a new block the caller frees (a fetched URL); without it both are new blocks. 0, or -1 with
// both bervals empty.
int ldif_parse_line2(char *line, struct berval *type, struct berval *value, int *freeval);
int ldif_parse_line(char *line, char **type, char **value, ber_len_t *vlen);
// Opens a file: URL (empty host only) for reading; empty for other URLs or failure.
FILE *ldif_open_url(const char *url);
// Reads a file: URL whole into a new NUL-terminated block (ber_memfree). 0, or -1.
int ldif_fetch_url(const char *url, char **valuep, ber_len_t *vlenp);

// Writes one line (or several folded ones) of the given kind at *out and advances it; no NUL.
// The buffer needs name + B + F + 8 bytes, with B = (4 * vlen) / 3 and F = ((B + name + 6) /
// width) * 2 (0 for LDIF_LINE_WIDTH_MAX).
void ldif_sput_wrap(char **out, int type, const char *name, const char *val, ber_len_t vlen,
                    ber_len_t width);
void ldif_sput(char **out, int type, const char *name, const char *val, ber_len_t vlen);
// The same into a new NUL-terminated text (ber_memfree), or empty when memory runs out.
char *ldif_put_wrap(int type, const char *name, const char *val, ber_len_t vlen,
                    ber_len_t width);
char *ldif_put(int type, const char *name, const char *val, ber_len_t vlen);
// -1 for an empty value, 1 when the writer would base64-encode the value, else 0.
int ldif_is_not_printable(const char *val, ber_len_t vlen);
// Adds an attribute type whose values are always written base64-encoded: 0, or 1 when the
// name is already listed or memory runs out. Only while the process is single-threaded.
int ldif_must_b64_encode_register(const char *name, const char *oid);
// Returns to the built-in list (userPassword).
void ldif_must_b64_encode_release(void);

// ==== Schema descriptions =====================================================================
// Parsers and printers of the RFC 4512 description texts. Every record and every string and
// list in it comes from the BER allocator without a memory context and is released as a whole
// by the kind's free function. Lists are NULL-terminated string arrays; an absent field is an
// empty pointer (0 for integers).

// Parse flags.
inline constexpr unsigned LDAP_SCHEMA_ALLOW_NONE = 0x00;
inline constexpr unsigned LDAP_SCHEMA_OID_OPTIONAL = 0x01;  // leading OID may be missing
inline constexpr unsigned LDAP_SCHEMA_QUOTED_OIDS = 0x02;   // numeric OIDs may be quoted
inline constexpr unsigned LDAP_SCHEMA_OID_MACROS = 0x10;    // a word may stand for an OID
inline constexpr unsigned LDAP_SCHEMA_LENIENT = 0x3f;       // what the server passes

// Parse error codes (texts: ldap_scherr2str).
inline constexpr int LDAP_SCHERR_OUTOFMEM = 1;
inline constexpr int LDAP_SCHERR_UNEXPTOKEN = 2;
inline constexpr int LDAP_SCHERR_NOLEFTPAREN = 3;
inline constexpr int LDAP_SCHERR_NORIGHTPAREN = 4;
inline constexpr int LDAP_SCHERR_NODIGIT = 5;
inline constexpr int LDAP_SCHERR_BADNAME = 6;
inline constexpr int LDAP_SCHERR_BADDESC = 7;
inline constexpr int LDAP_SCHERR_BADSUP = 8;
inline constexpr int LDAP_SCHERR_DUPOPT = 9;
inline constexpr int LDAP_SCHERR_EMPTY = 10;
inline constexpr int LDAP_SCHERR_MISSING = 11;
inline constexpr int LDAP_SCHERR_OUTOFORDER = 12;

// Attribute type usages.
inline constexpr int LDAP_SCHEMA_USER_APPLICATIONS = 0;
inline constexpr int LDAP_SCHEMA_DIRECTORY_OPERATION = 1;
inline constexpr int LDAP_SCHEMA_DISTRIBUTED_OPERATION = 2;
inline constexpr int LDAP_SCHEMA_DSA_OPERATION = 3;

// Object class kinds.
inline constexpr int LDAP_SCHEMA_ABSTRACT = 0;
inline constexpr int LDAP_SCHEMA_STRUCTURAL = 1;
inline constexpr int LDAP_SCHEMA_AUXILIARY = 2;

// One "X-" extension: its name as written and its values (possibly none).
struct LDAPSchemaExtensionItem {
  char *lsei_name;
  char **lsei_values;
};

// The field order and widths of the first six records are fixed: the server's schema
// registries embed them at the start of their own records.
struct LDAPSyntax {
  char *syn_oid;
  char **syn_names;
  char *syn_desc;
  LDAPSchemaExtensionItem **syn_extensions;
};

struct LDAPMatchingRule {
  char *mr_oid;
  char **mr_names;
  char *mr_desc;
  int mr_obsolete;
  char *mr_syntax_oid;
  LDAPSchemaExtensionItem **mr_extensions;
};

struct LDAPMatchingRuleUse {
  char *mru_oid;
  char **mru_names;
  char *mru_desc;
  int mru_obsolete;
  char **mru_applies_oids;
  LDAPSchemaExtensionItem **mru_extensions;
};

struct LDAPAttributeType {
  char *at_oid;
  char **at_names;
  char *at_desc;
  int at_obsolete;
  char *at_sup_oid;
  char *at_equality_oid;
  char *at_ordering_oid;
  char *at_substr_oid;
  char *at_syntax_oid;
  int at_syntax_len;  // 0: none given
  int at_single_value;
  int at_collective;
  int at_no_user_mod;
  int at_usage;
  LDAPSchemaExtensionItem **at_extensions;
};

struct LDAPObjectClass {
  char *oc_oid;
  char **oc_names;
  char *oc_desc;
  int oc_obsolete;
  char **oc_sup_oids;
  int oc_kind;  // structural when the text names no kind
  char **oc_at_oids_must;
  char **oc_at_oids_may;
  LDAPSchemaExtensionItem **oc_extensions;
};

struct LDAPContentRule {
  char *cr_oid;
  char **cr_names;
  char *cr_desc;
  char **cr_sup_oids;  // never filled, printed or freed
  int cr_obsolete;
  char **cr_oc_oids_aux;
  char **cr_at_oids_must;
  char **cr_at_oids_may;
  char **cr_at_oids_not;
  LDAPSchemaExtensionItem **cr_extensions;
};

struct LDAPStructureRule {
  int sr_ruleid;
  char **sr_names;
  char *sr_desc;
  int sr_obsolete;
  char *sr_nameform;
  int sr_nsup_ruleids;
  int *sr_sup_ruleids;
  LDAPSchemaExtensionItem **sr_extensions;
};

struct LDAPNameForm {
  char *nf_oid;
  char **nf_names;
  char *nf_desc;
  int nf_obsolete;
  char *nf_objectclass;
  char **nf_at_oids_must;
  char **nf_at_oids_may;
  LDAPSchemaExtensionItem **nf_extensions;
};

// Each parser returns a new record, or empty with *code set and *errp at the position where
// reading stopped ("end of input" for code 4, "" for code 10, the text's start for code 3).
// On success *code may still hold the code of a tolerated failure.
LDAPSyntax *ldap_str2syntax(const char *s, int *code, const char **errp, unsigned flags);
LDAPMatchingRule *ldap_str2matchingrule(const char *s, int *code, const char **errp,
                                        unsigned flags);
LDAPMatchingRuleUse *ldap_str2matchingruleuse(const char *s, int *code, const char **errp,
                                              unsigned flags);
LDAPAttributeType *ldap_str2attributetype(const char *s, int *code, const char **errp,
                                          unsigned flags);
LDAPObjectClass *ldap_str2objectclass(const char *s, int *code, const char **errp,
                                      unsigned flags);
LDAPContentRule *ldap_str2contentrule(const char *s, int *code, const char **errp,
                                      unsigned flags);
LDAPStructureRule *ldap_str2structurerule(const char *s, int *code, const char **errp,
                                          unsigned flags);
LDAPNameForm *ldap_str2nameform(const char *s, int *code, const char **errp, unsigned flags);

// Free a record with everything in it; an empty record is accepted.
void ldap_syntax_free(LDAPSyntax *syn);
void ldap_matchingrule_free(LDAPMatchingRule *mr);
void ldap_matchingruleuse_free(LDAPMatchingRuleUse *mru);
void ldap_attributetype_free(LDAPAttributeType *at);
void ldap_objectclass_free(LDAPObjectClass *oc);
void ldap_contentrule_free(LDAPContentRule *cr);
void ldap_structurerule_free(LDAPStructureRule *sr);
void ldap_nameform_free(LDAPNameForm *nf);

// The constant text of a parse error code; "Unknown error" for any other value.
const char *ldap_scherr2str(int code);

// Print a record in its fixed layout into a new NUL-terminated text held by bv (free with
// ber_memfree) and return bv; empty when the record or bv is empty, when a value the layout
// requires is missing, or when memory runs out.
struct berval *ldap_syntax2bv(const LDAPSyntax *syn, struct berval *bv);
struct berval *ldap_matchingrule2bv(const LDAPMatchingRule *mr, struct berval *bv);
struct berval *ldap_matchingruleuse2bv(const LDAPMatchingRuleUse *mru, struct berval *bv);
struct berval *ldap_attributetype2bv(const LDAPAttributeType *at, struct berval *bv);
struct berval *ldap_objectclass2bv(const LDAPObjectClass *oc, struct berval *bv);
struct berval *ldap_contentrule2bv(const LDAPContentRule *cr, struct berval *bv);
struct berval *ldap_structurerule2bv(const LDAPStructureRule *sr, struct berval *bv);
struct berval *ldap_nameform2bv(const LDAPNameForm *nf, struct berval *bv);

// The same texts as new strings (free with ber_memfree), or empty.
char *ldap_syntax2str(const LDAPSyntax *syn);
char *ldap_matchingrule2str(const LDAPMatchingRule *mr);
char *ldap_matchingruleuse2str(const LDAPMatchingRuleUse *mru);
char *ldap_attributetype2str(const LDAPAttributeType *at);
char *ldap_objectclass2str(const LDAPObjectClass *oc);
char *ldap_contentrule2str(const LDAPContentRule *cr);
char *ldap_structurerule2str(const LDAPStructureRule *sr);
char *ldap_nameform2str(const LDAPNameForm *nf);

// Display names, pointing into the record: the first name, else the OID (a syntax: its OID;
// a structure rule: its first name or empty). Empty for an empty record.
const char *ldap_syntax2name(const LDAPSyntax *syn);
const char *ldap_matchingrule2name(const LDAPMatchingRule *mr);
const char *ldap_matchingruleuse2name(const LDAPMatchingRuleUse *mru);
const char *ldap_attributetype2name(const LDAPAttributeType *at);
const char *ldap_objectclass2name(const LDAPObjectClass *oc);
const char *ldap_contentrule2name(const LDAPContentRule *cr);
const char *ldap_structurerule2name(const LDAPStructureRule *sr);
const char *ldap_nameform2name(const LDAPNameForm *nf);

// ==== Controls ================================================================================
// Request and response controls (RFC 4511 4.1.11). A control array is a NULL-terminated array
// of pointers; the array and each control are separate blocks of the BER allocator without a
// memory context. An empty pointer and an array whose first element is empty both mean that
// there are no controls.

// The [0] element that holds a message's controls, after the protocol operation.
inline constexpr ber_tag_t LDAP_TAG_CONTROLS = 0xa0;

struct LDAPControl {
  char *ldctl_oid;             // the control type (owned)
  struct berval ldctl_value;   // an empty bv_val: no value (owned)
  char ldctl_critical;         // non-zero: critical
};

// Encodes one control: SEQUENCE { OID, criticality only when critical, value only when there
// is one }. 0, or LDAP_ENCODING_ERROR.
int ldap_pvt_put_control(const LDAPControl *c, BerElement *ber);
// Decodes the controls that follow the protocol operation into a new array in *ctrls (empty
// when the message has none). 0, LDAP_DECODING_ERROR or LDAP_NO_MEMORY; on failure *ctrls is
// empty. With an empty ctrls nothing is read and 0 is returned.
int ldap_pvt_get_controls(BerElement *ber, LDAPControl ***ctrls);

// A new control with a copy of the OID (which must be given). A value with bytes is copied
// when dupval is set, otherwise taken over: the control then frees the caller's bytes. 0, or
// LDAP_NO_MEMORY with nothing left allocated.
int ldap_control_create(const char *requestOID, int iscritical, struct berval *value,
                        int dupval, LDAPControl **ctrlp);
// A new control whose value is a copy of the element's encoding (no element: no value).
// 0 or LDAP_NO_MEMORY.
int ldap_create_control(const char *requestOID, BerElement *ber, int iscritical,
                        LDAPControl **ctrlp);
// Deep copies; empty for an empty control, one without an OID, an array without controls, or
// when memory runs out (nothing left allocated).
LDAPControl *ldap_control_dup(const LDAPControl *c);
LDAPControl **ldap_controls_dup(LDAPControl *const *controls);
// The first control with exactly this OID, or empty. With nextctrlp, *nextctrlp receives the
// address of the slot after the match, so that a second call can start there; it is emptied
// when controls were searched without a match, and left alone when there were none to search.
LDAPControl *ldap_control_find(const char *oid, LDAPControl **ctrls,
                               LDAPControl ***nextctrlp);
LDAPControl *ldap_find_control(const char *oid, LDAPControl **ctrls);
// Free the control (and its OID and value), or every control and then the array; empty is
// ignored.
void ldap_control_free(LDAPControl *c);
void ldap_controls_free(LDAPControl **ctrls);

// ==== Binds, SASL and the SASL security layer =================================================
// Simple and SASL binds, the step-by-step interactive SASL bind on the Cyrus SASL library, the
// security-property texts and the security layer that frames a connection's traffic once a
// mechanism has negotiated integrity or confidentiality.

// The mechanism argument of a simple bind.
inline constexpr const char *LDAP_SASL_SIMPLE = nullptr;

// Interaction flags of the interactive bind, passed through to the interaction callback: ask
// only for what has no default, always ask, never ask (and print nothing).
inline constexpr unsigned LDAP_SASL_AUTOMATIC = 0;
inline constexpr unsigned LDAP_SASL_INTERACTIVE = 1;
inline constexpr unsigned LDAP_SASL_QUIET = 2;

// Answers the SASL library's prompts (interact: an array of sasl_interact_t ended by id 0);
// 0 when every prompt was answered.
using LDAP_SASL_INTERACT_PROC = int(LDAP *ld, unsigned flags, void *defaults, void *interact);

// Sends a BindRequest: simple with an empty mechanism, else SASL with the mechanism and the
// credentials (none when cred or its bv_val is empty). 0 and the message ID in *msgidp, or an
// LDAP code (also in ld_errno).
int ldap_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                   LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
// Binds and waits for the response. Returns the bind's result code; on 0 and
// LDAP_SASL_BIND_IN_PROGRESS the server's credentials (or empty) go to *servercredp, which the
// caller frees with ber_bvfree.
int ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism, struct berval *cred,
                     LDAPControl **sctrls, LDAPControl **cctrls, struct berval **servercredp);
// Reads a BindResponse: 0 with the bind's code in ld_errno and the server's credentials (or
// empty) in *servercredp, or an LDAP code. The message is freed when freeit is set.
int ldap_parse_sasl_bind_result(LDAP *ld, LDAPMessage *res, struct berval **servercredp,
                                int freeit);
// The server's mechanisms from the root DSE, joined by blanks, in a new string for the caller.
// 0, or an LDAP code.
int ldap_pvt_sasl_getmechs(LDAP *ld, char **pmechlist);
// One step of an interactive bind: the first call passes an empty result and *rmech; later
// ones the BindResponse just received and the mechanism kept from before. Returns
// LDAP_SASL_BIND_IN_PROGRESS with *msgid set while more steps follow, 0 when the exchange is
// done (the negotiated security layer installed), or an LDAP code. *rmech points into the SASL
// library's memory and is cleared when the exchange succeeds.
int ldap_sasl_interactive_bind(LDAP *ld, const char *dn, const char *mechs,
                               LDAPControl **sctrls, LDAPControl **cctrls, unsigned flags,
                               LDAP_SASL_INTERACT_PROC *interact, void *defaults,
                               LDAPMessage *result, const char **rmech, int *msgid);
// The whole interactive bind; the final LDAP result code.
int ldap_sasl_interactive_bind_s(LDAP *ld, const char *dn, const char *mechs,
                                 LDAPControl **sctrls, LDAPControl **cctrls, unsigned flags,
                                 LDAP_SASL_INTERACT_PROC *interact, void *defaults);

// The answers of an interactive SASL bind: values given by the caller or the client
// configuration, and what the user typed during the bind. Everything belongs to the record.
struct SaslDefaults {
  char *sd_mech;
  char *sd_realm;
  char *sd_authcid;
  char *sd_passwd;
  char *sd_authzid;
  char **sd_resps;  // answers typed during the bind (a string array), or NULL
  int sd_nresps;
};

// Interaction flags of an interactive bind: ask only for what has no default, always ask, or
// never ask.
inline constexpr unsigned LUTIL_SASL_AUTOMATIC = 0;
inline constexpr unsigned LUTIL_SASL_INTERACTIVE = 1;
inline constexpr unsigned LUTIL_SASL_QUIET = 2;

// A new defaults record holding copies of the given strings; the mechanism, realm and both
// identities not given are taken from the session's SASL options (the password never is).
// NULL when memory runs out. Free it with lutil_sasl_freedefs.
SaslDefaults *lutil_sasl_defaults(LDAP *ld, const char *mech, const char *realm,
                                  const char *authcid, const char *passwd, const char *authzid);
// Wipes the password and the typed answers and frees the record (which must be given).
void lutil_sasl_freedefs(SaslDefaults *defs);
// The standard interaction callback (an LDAP_SASL_INTERACT_PROC): answers each of the SASL library's prompts (an array of
// sasl_interact_t ended by id 0) from the defaults or from the user on the terminal, as the
// flags say. 0; LDAP_PARAM_ERROR without a session handle (or without a defaults record to
// keep a typed answer in); LDAP_UNAVAILABLE at end of input; LDAP_OTHER when quiet mode would
// have to ask; LDAP_NO_MEMORY.
int lutil_sasl_interact(LDAP *ld, unsigned flags, void *defaults, void *interact);

// Security-property text: comma-separated keywords none, nodict, noplain, noactive, passcred,
// forwardsec, noanonymous, minssf=N, maxssf=N, maxbufsize=N (case ignored). Only what the text
// names changes in *secprops. 0, LDAP_PARAM_ERROR, or LDAP_NOT_SUPPORTED for a keyword no row
// takes.
int ldap_pvt_sasl_secprops(const char *in, sasl_security_properties_t *secprops);
// The text of a record: the flags set (none for no flags), then the values that differ from
// their defaults. out->bv_val comes from the BER allocator; out->bv_len is 0 when it could not
// be allocated.
void ldap_pvt_sasl_secprops_unparse(sasl_security_properties_t *secprops, struct berval *out);

// The five operations behind the generic security layer, on the layer's own data.
struct SaslGenericData;
struct SaslGenericOps {
  // Fills the minimum send size, the maximum send size and the maximum receive size.
  void (*sg_init)(SaslGenericData *p, ber_len_t *min_send, ber_len_t *max_send,
                  ber_len_t *max_recv);
  // Leaves one whole packet, its 4-byte length included, in dst: 0 or -1.
  int (*sg_encode)(SaslGenericData *p, unsigned char *buf, ber_len_t len, SockbufBuffer *dst);
  // Decodes one whole packet (prefix included) from src into dst: 0 or -1.
  int (*sg_decode)(SaslGenericData *p, const SockbufBuffer *src, SockbufBuffer *dst);
  // Forgets or releases what the last encode or decode left in buf.
  void (*sg_reset_buf)(SaslGenericData *p, SockbufBuffer *buf);
  // Tears down; afterwards the layer's buffers hold only memory the layer may free.
  void (*sg_fini)(SaslGenericData *p);
};

// The argument of an install; may live on the caller's stack.
struct SaslGenericInstall {
  const SaslGenericOps *sgi_ops;
  void *sgi_ctx;
};

// The state of one installed layer, owned by the layer.
struct SaslGenericData {
  const SaslGenericOps *sgd_ops;
  void *sgd_ctx;
  SockbufIODesc *sgd_sbiod;
  ber_len_t sgd_min_send;
  ber_len_t sgd_max_send;
  ber_len_t sgd_max_recv;
  SockbufBuffer sgd_buf_in;      // raw bytes of the packet being received
  SockbufBuffer sgd_sec_buf_in;  // decoded bytes not yet handed to the reader
  SockbufBuffer sgd_buf_out;     // encoded bytes not yet written
  unsigned int sgd_flags;        // LDAP_PVT_SASL_PARTIAL_WRITE
};
inline constexpr unsigned LDAP_PVT_SASL_PARTIAL_WRITE = 1;

// The layer's operations; it sits at level 30 (LBER_SBIOD_LEVEL_APPLICATION).
extern const SockbufIO ldap_pvt_sockbuf_io_sasl_generic;
// Pushes a debug layer and the security layer at level 30 unless the layer is already there.
// Returns 0.
int ldap_pvt_sasl_generic_install(Sockbuf *sb, SaslGenericInstall *install_arg);
void ldap_pvt_sasl_generic_remove(Sockbuf *sb);
// The same for a SASL library context (sasl_conn_t).
int ldap_pvt_sasl_install(Sockbuf *sb, void *ctx_arg);
void ldap_pvt_sasl_remove(Sockbuf *sb);

// ==== Library options =========================================================================
// ldap_get_option and ldap_set_option read and change one setting of the process-wide
// defaults (no handle) or of a session (a handle). Integer options pass a pointer to an int;
// on/off options are set with LDAP_OPT_ON or LDAP_OPT_OFF as the value itself and read as an
// int (-1 on, 0 off); strings, string arrays, control arrays, time values and URL texts are
// read as newly allocated copies that the caller frees (ber_memfree, ldap_charray_free,
// ldap_controls_free).

inline constexpr int LDAP_OPT_SUCCESS = 0;
inline constexpr int LDAP_OPT_ERROR = -1;

inline constexpr int LDAP_OPT_API_INFO = 0x0000;
inline constexpr int LDAP_OPT_DESCRIPTOR = 0x0001;
inline constexpr int LDAP_OPT_DEREF = 0x0002;
inline constexpr int LDAP_OPT_SIZELIMIT = 0x0003;
inline constexpr int LDAP_OPT_TIMELIMIT = 0x0004;
inline constexpr int LDAP_OPT_REFERRALS = 0x0008;
inline constexpr int LDAP_OPT_RESTART = 0x0009;
inline constexpr int LDAP_OPT_PROTOCOL_VERSION = 0x0011;
inline constexpr int LDAP_OPT_SERVER_CONTROLS = 0x0012;
inline constexpr int LDAP_OPT_CLIENT_CONTROLS = 0x0013;
inline constexpr int LDAP_OPT_API_FEATURE_INFO = 0x0015;
inline constexpr int LDAP_OPT_HOST = 0x0030;
inline constexpr int LDAP_OPT_RESULT_CODE = 0x0031;
inline constexpr int LDAP_OPT_DIAGNOSTIC_MESSAGE = 0x0032;
inline constexpr int LDAP_OPT_MATCHED_DN = 0x0033;
inline constexpr int LDAP_OPT_DEBUG_LEVEL = 0x5001;
inline constexpr int LDAP_OPT_TIMEOUT = 0x5002;
inline constexpr int LDAP_OPT_NETWORK_TIMEOUT = 0x5005;
inline constexpr int LDAP_OPT_URI = 0x5006;
inline constexpr int LDAP_OPT_REFERRAL_URLS = 0x5007;
inline constexpr int LDAP_OPT_SOCKET_BUFFER = 0x5008;
inline constexpr int LDAP_OPT_BASE = 0x5009;
inline constexpr int LDAP_OPT_CONNECT_ASYNC = 0x5010;
inline constexpr int LDAP_OPT_CONNECT_CALLBACK = 0x5011;
inline constexpr int LDAP_OPT_SESSION_REFCOUNT = 0x5012;
inline constexpr int LDAP_OPT_X_KEEPALIVE_IDLE = 0x6300;
inline constexpr int LDAP_OPT_X_KEEPALIVE_PROBES = 0x6301;
inline constexpr int LDAP_OPT_X_KEEPALIVE_INTERVAL = 0x6302;
inline constexpr int LDAP_OPT_REBIND_FUNCTION = 0x4e814d;
inline constexpr int LDAP_OPT_REBIND_ARGUMENT = 0x4e814e;
inline constexpr int LDAP_OPT_NEXTREF_FUNCTION = 0x4e815d;
inline constexpr int LDAP_OPT_NEXTREF_ARGUMENT = 0x4e815e;
inline constexpr int LDAP_OPT_URLLIST_FUNCTION = 0x4e816d;
inline constexpr int LDAP_OPT_URLLIST_ARGUMENT = 0x4e816e;

// Answered by the TLS layer.
inline constexpr int LDAP_OPT_X_TLS = 0x6000;
inline constexpr int LDAP_OPT_X_TLS_CTX = 0x6001;
inline constexpr int LDAP_OPT_X_TLS_CACERTFILE = 0x6002;
inline constexpr int LDAP_OPT_X_TLS_CACERTDIR = 0x6003;
inline constexpr int LDAP_OPT_X_TLS_CERTFILE = 0x6004;
inline constexpr int LDAP_OPT_X_TLS_KEYFILE = 0x6005;
inline constexpr int LDAP_OPT_X_TLS_REQUIRE_CERT = 0x6006;
inline constexpr int LDAP_OPT_X_TLS_PROTOCOL_MIN = 0x6007;
inline constexpr int LDAP_OPT_X_TLS_CIPHER_SUITE = 0x6008;
inline constexpr int LDAP_OPT_X_TLS_RANDOM_FILE = 0x6009;
inline constexpr int LDAP_OPT_X_TLS_SSL_CTX = 0x600a;
inline constexpr int LDAP_OPT_X_TLS_CRLCHECK = 0x600b;
inline constexpr int LDAP_OPT_X_TLS_CONNECT_CB = 0x600c;
inline constexpr int LDAP_OPT_X_TLS_CONNECT_ARG = 0x600d;
inline constexpr int LDAP_OPT_X_TLS_DHFILE = 0x600e;
inline constexpr int LDAP_OPT_X_TLS_NEWCTX = 0x600f;
inline constexpr int LDAP_OPT_X_TLS_CRLFILE = 0x6010;
inline constexpr int LDAP_OPT_X_TLS_PACKAGE = 0x6011;

// Answered by the SASL layer.
inline constexpr int LDAP_OPT_X_SASL_MECH = 0x6100;
inline constexpr int LDAP_OPT_X_SASL_REALM = 0x6101;
inline constexpr int LDAP_OPT_X_SASL_AUTHCID = 0x6102;
inline constexpr int LDAP_OPT_X_SASL_AUTHZID = 0x6103;
inline constexpr int LDAP_OPT_X_SASL_SSF = 0x6104;
inline constexpr int LDAP_OPT_X_SASL_SSF_EXTERNAL = 0x6105;
inline constexpr int LDAP_OPT_X_SASL_SECPROPS = 0x6106;
inline constexpr int LDAP_OPT_X_SASL_SSF_MIN = 0x6107;
inline constexpr int LDAP_OPT_X_SASL_SSF_MAX = 0x6108;
inline constexpr int LDAP_OPT_X_SASL_MAXBUFSIZE = 0x6109;
inline constexpr int LDAP_OPT_X_SASL_MECHLIST = 0x610a;
inline constexpr int LDAP_OPT_X_SASL_NOCANON = 0x610b;
inline constexpr int LDAP_OPT_X_SASL_USERNAME = 0x610c;

// The values of on/off options for ldap_set_option.
inline constexpr int ldap_pvt_opt_on_value = 1;
#define LDAP_OPT_ON (const_cast<int *>(&ldap_pvt_opt_on_value))
#define LDAP_OPT_OFF (static_cast<void *>(nullptr))

// Alias dereferencing in searches.
inline constexpr int LDAP_DEREF_NEVER = 0;
inline constexpr int LDAP_DEREF_SEARCHING = 1;
inline constexpr int LDAP_DEREF_FINDING = 2;
inline constexpr int LDAP_DEREF_ALWAYS = 3;

inline constexpr int LDAP_VERSION2 = 2;
inline constexpr int LDAP_VERSION3 = 3;

// Peer-certificate demand levels of LDAP_OPT_X_TLS_REQUIRE_CERT.
inline constexpr int LDAP_OPT_X_TLS_NEVER = 0;
inline constexpr int LDAP_OPT_X_TLS_HARD = 1;
inline constexpr int LDAP_OPT_X_TLS_DEMAND = 2;
inline constexpr int LDAP_OPT_X_TLS_ALLOW = 3;
inline constexpr int LDAP_OPT_X_TLS_TRY = 4;

inline constexpr int LDAP_API_INFO_VERSION = 1;
inline constexpr int LDAP_API_VERSION = 3001;
inline constexpr int LDAP_FEATURE_INFO_VERSION = 1;
inline constexpr const char *LDAP_VENDOR_NAME = "Valdrine";
// major * 10000 + minor * 100 + patch
inline constexpr int LDAP_VENDOR_VERSION = 100;

// Filled by LDAP_OPT_API_INFO; the caller sets ldapai_info_version to LDAP_API_INFO_VERSION
// and frees the extension names, their array and the vendor name with ber_memfree.
struct LDAPAPIInfo {
  int ldapai_info_version;
  int ldapai_api_version;
  int ldapai_protocol_version;
  char **ldapai_extensions;
  char *ldapai_vendor_name;
  int ldapai_vendor_version;
};

// Filled by LDAP_OPT_API_FEATURE_INFO: the caller sets the info version and the name.
struct LDAPAPIFeatureInfo {
  int ldapaif_info_version;
  char *ldapaif_name;
  int ldapaif_version;
};

// 0 on success, -1 on failure (nothing is written then).
int ldap_get_option(LDAP *ld, int option, void *outvalue);
// 0 on success, -1 on failure, or LDAP_NO_MEMORY, LDAP_PARAM_ERROR and the URL parser's codes
// where the option says so.
int ldap_set_option(LDAP *ld, int option, const void *invalue);

// Set the function option, then (only when that succeeded) its argument option.
int ldap_set_rebind_proc(LDAP *ld, LDAP_REBIND_PROC *proc, void *params);
int ldap_set_nextref_proc(LDAP *ld, LDAP_NEXTREF_PROC *proc, void *params);
int ldap_set_urllist_proc(LDAP *ld, LDAP_URLLIST_PROC *proc, void *params);

// ==== Client configuration files and environment ==============================================
// Read once, on the library's first use, into the global options: the system file,
// then (unless the program runs with other privileges than its user's) ldaprc and .ldaprc in
// the home directory and ldaprc in the current directory, the files that LDAPCONF and LDAPRC
// name, and last the variables LDAP<KEYWORD>. LDAPNOINIT set to anything stops all of it.
// Files that cannot be opened, lines that do not parse and refused values are skipped.

// ==== Transports ==============================================================================
// TCP connections (ldap, ldaps) and local-socket connections (ldapi) of the client library.

inline constexpr int LDAP_PROTO_UDP = 2;  // refused by the session constructors
inline constexpr int LDAP_PROTO_EXT = 4;  // a provider layer the caller pushed itself

// The default path of ldapi URLs without one.
inline constexpr const char *LDAPI_SOCK = "/usr/local/var/run/ldapi";

// An application's connect callbacks, added with LDAP_OPT_CONNECT_CALLBACK (and removed by
// getting that option with the same record). lc_add is called with every connected socket and
// returns 0 to accept it; lc_del when a connection is released (sb empty when the session is
// torn down). The record stays the application's.
struct ConnectCallback {
  int (*lc_add)(LDAP *ld, Sockbuf *sb, URLDesc *srv, struct sockaddr *addr,
                ConnectCallback *ctx);
  void (*lc_del)(LDAP *ld, Sockbuf *sb, ConnectCallback *ctx);
  void *lc_arg;
};

// ==== Sessions ================================================================================
// Protocol operation tags of requests and responses (RFC 4511).
inline constexpr ber_tag_t LDAP_REQ_BIND = 0x60;
inline constexpr ber_tag_t LDAP_REQ_UNBIND = 0x42;
inline constexpr ber_tag_t LDAP_REQ_SEARCH = 0x63;
inline constexpr ber_tag_t LDAP_REQ_MODIFY = 0x66;
inline constexpr ber_tag_t LDAP_REQ_ADD = 0x68;
inline constexpr ber_tag_t LDAP_REQ_DELETE = 0x4a;
inline constexpr ber_tag_t LDAP_REQ_MODDN = 0x6c;
inline constexpr ber_tag_t LDAP_REQ_COMPARE = 0x6e;
inline constexpr ber_tag_t LDAP_REQ_ABANDON = 0x50;
inline constexpr ber_tag_t LDAP_REQ_EXTENDED = 0x77;
inline constexpr ber_tag_t LDAP_RES_BIND = 0x61;
inline constexpr ber_tag_t LDAP_RES_SEARCH_ENTRY = 0x64;
inline constexpr ber_tag_t LDAP_RES_SEARCH_RESULT = 0x65;
inline constexpr ber_tag_t LDAP_RES_MODIFY = 0x67;
inline constexpr ber_tag_t LDAP_RES_ADD = 0x69;
inline constexpr ber_tag_t LDAP_RES_DELETE = 0x6b;
inline constexpr ber_tag_t LDAP_RES_MODDN = 0x6d;
inline constexpr ber_tag_t LDAP_RES_COMPARE = 0x6f;
inline constexpr ber_tag_t LDAP_RES_SEARCH_REFERENCE = 0x73;
inline constexpr ber_tag_t LDAP_RES_EXTENDED = 0x78;
inline constexpr ber_tag_t LDAP_RES_INTERMEDIATE = 0x79;

struct LDAPMessage;  // one received protocol message

// Frees every message of a chain; the tag of the last one freed, 0 for none.
int ldap_msgfree(LDAPMessage *lm);

// A handle (LDAP) is private to one caller; behind it stands a session shared by the handles
// made from it with ldap_dup. Each handle keeps its own result code, diagnostic message,
// matched DN and referrals. Every constructor empties the caller's place first, so that it is
// empty on every failure.

// A new handle on a new session, without connections. 0, LDAP_LOCAL_ERROR when the library
// cannot be initialised, LDAP_NO_MEMORY.
int ldap_create(LDAP **ldp);
// ldap_create, then the URL list (blanks or commas between URLs) as the default servers.
int ldap_initialize(LDAP **ldp, const char *url);
// Historic forms: a host list ("host", "host:port", blanks or commas between), the port for
// hosts without one (0: the default port). ldap_open also connects at once. Empty on failure.
LDAP *ldap_init(const char *defhost, int defport);
LDAP *ldap_open(const char *host, int port);
// A session whose default connection is the connected descriptor fd: proto LDAP_PROTO_TCP,
// LDAP_PROTO_IPC or LDAP_PROTO_EXT (the caller pushes its own provider layer on the session's
// Sockbuf); LDAP_PROTO_UDP and unknown kinds give LDAP_PARAM_ERROR.
int ldap_init_fd(int fd, int proto, const char *url, LDAP **ldp);
// A session on an already connected TCP descriptor, with protocol version 3.
int ldap_open_internal_connection(LDAP **ldp, int *fdp);
// A second handle on the same session, or empty.
LDAP *ldap_dup(LDAP *old);

// Release a handle; the last handle of a session tears it down, sending an UnbindRequest on
// every connection. A critical client control refuses with LDAP_NOT_SUPPORTED and releases
// nothing. ldap_destroy releases without that check.
int ldap_unbind_ext(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls);
int ldap_unbind_ext_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls);
int ldap_unbind(LDAP *ld);
int ldap_unbind_s(LDAP *ld);
int ldap_destroy(LDAP *ld);

// ==== Requests, results, abandon, referrals, search and extended operations ===================
// Requests are matched to responses by message ID (1 to 2147483647, then 1 again). Results are
// read with ldap_result; the messages it hands out are the caller's, freed with ldap_msgfree.
// Responses to referral requests are reported under the root request's message ID.

// Message IDs given to ldap_result, and how much of a response it hands out.
inline constexpr int LDAP_RES_ANY = -1;
inline constexpr int LDAP_RES_UNSOLICITED = 0;
inline constexpr int LDAP_MSG_ONE = 0;       // one message at a time
inline constexpr int LDAP_MSG_ALL = 1;       // a search's whole chain, once it is complete
inline constexpr int LDAP_MSG_RECEIVED = 2;  // whatever has arrived for the ID so far

// Tags inside messages.
inline constexpr ber_tag_t LDAP_TAG_MESSAGE = 0x30;
inline constexpr ber_tag_t LDAP_TAG_MSGID = 0x02;
inline constexpr ber_tag_t LDAP_TAG_REFERRAL = 0xa3;
inline constexpr ber_tag_t LDAP_TAG_SASL_RES_CREDS = 0x87;
inline constexpr ber_tag_t LDAP_TAG_EXOP_REQ_OID = 0x80;
inline constexpr ber_tag_t LDAP_TAG_EXOP_REQ_VALUE = 0x81;
inline constexpr ber_tag_t LDAP_TAG_EXOP_RES_OID = 0x8a;
inline constexpr ber_tag_t LDAP_TAG_EXOP_RES_VALUE = 0x8b;
inline constexpr ber_tag_t LDAP_TAG_IM_RES_OID = 0x80;
inline constexpr ber_tag_t LDAP_TAG_IM_RES_VALUE = 0x81;
inline constexpr ber_tag_t LDAP_AUTH_SIMPLE = 0x80;
inline constexpr ber_tag_t LDAP_AUTH_SASL = 0xa3;

// The unsolicited notice that the server is closing the connection.
inline constexpr const char *LDAP_NOTICE_OF_DISCONNECTION = "1.3.6.1.4.1.1466.20036";

// Trace levels beyond calls and arguments.
inline constexpr int LDAP_DEBUG_PACKETS = 0x0002;
inline constexpr int LDAP_DEBUG_CONNS = 0x0008;

// Waits for a message of msgid (LDAP_RES_ANY: any; LDAP_RES_UNSOLICITED: notices) with the
// given time-out (empty: the session's; seconds -1: none). Returns the tag of the message put
// in *result, 0 on time-out (ld_errno LDAP_TIMEOUT), -1 on failure (ld_errno says why).
int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result);
// Drops the queued response of msgid: 0, or -1 when nothing was queued or the chain was not
// complete.
int ldap_msgdelete(LDAP *ld, int msgid);
int ldap_msgtype(LDAPMessage *lm);
int ldap_msgid(LDAPMessage *lm);

// The text of a result code or library code (a constant, never freed).
const char *ldap_err2string(int err);
// Decodes the LDAPResult at the end of a chain into the handle and the places given (each may
// be empty; the strings, referrals and controls handed out are new copies). 0,
// LDAP_DECODING_ERROR, or LDAP_NO_RESULTS_RETURNED when the chain has no final response. With
// freeit the chain is freed on every path.
int ldap_parse_result(LDAP *ld, LDAPMessage *r, int *errcodep, char **matcheddnp,
                      char **errmsgp, char ***referralsp, LDAPControl ***serverctrls,
                      int freeit);
// The response's result code, or the parse failure when that code is 0.
int ldap_result2error(LDAP *ld, LDAPMessage *r, int freeit);
// Writes the handle's last error to standard error.
void ldap_perror(LDAP *ld, const char *str);

// Abandons a request and its referral requests: 0 or an LDAP or library code. The message ID
// is remembered so that its responses are dropped.
int ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **serverctrls, LDAPControl **clientctrls);
int ldap_abandon(LDAP *ld, int msgid);  // 0 or -1
// Forgets a request as abandoning does, without telling the server.
int ldap_pvt_discard(LDAP *ld, ber_int_t msgid);

// Search requests. Scopes as in URLs; a time-out of zero seconds and microseconds is refused
// with LDAP_PARAM_ERROR, a sub-second one asks the server for one second; sizelimit and
// deref below 0 take the session's. An empty base is the session's default base.
int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                    int attrsonly, LDAPControl **sctrls, LDAPControl **cctrls,
                    struct timeval *timeout, int sizelimit, int *msgidp);
int ldap_pvt_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                    int attrsonly, LDAPControl **sctrls, LDAPControl **cctrls,
                    struct timeval *timeout, int sizelimit, int deref, int *msgidp);
// Synchronous forms: the result code; the chain (also on failure, when one arrived) is the
// caller's. A time-out abandons the search.
int ldap_search_ext_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                      int attrsonly, LDAPControl **sctrls, LDAPControl **cctrls,
                      struct timeval *timeout, int sizelimit, LDAPMessage **res);
int ldap_pvt_search_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                      int attrsonly, LDAPControl **sctrls, LDAPControl **cctrls,
                      struct timeval *timeout, int sizelimit, int deref, LDAPMessage **res);
int ldap_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                int attrsonly);  // the message ID or -1
int ldap_search_s(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                  int attrsonly, LDAPMessage **res);
int ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                   int attrsonly, struct timeval *timeout, LDAPMessage **res);
// The encoded SearchRequest with a new message ID in *idp, or empty (ld_errno says why).
BerElement *ldap_build_search_req(LDAP *ld, const char *base, ber_int_t scope,
                                  const char *filter, char **attrs, ber_int_t attrsonly,
                                  LDAPControl **sctrls, LDAPControl **cctrls,
                                  ber_int_t timelimit, ber_int_t sizelimit, ber_int_t deref,
                                  ber_int_t *idp);

// Extended operations (version 3 only). The response OID and value handed out are new
// (ber_memfree, ber_bvfree).
int ldap_extended_operation(LDAP *ld, const char *reqoid, struct berval *reqdata,
                            LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
int ldap_extended_operation_s(LDAP *ld, const char *reqoid, struct berval *reqdata,
                              LDAPControl **sctrls, LDAPControl **cctrls, char **retoidp,
                              struct berval **retdatap);
int ldap_parse_extended_result(LDAP *ld, LDAPMessage *res, char **retoidp,
                               struct berval **retdatap, int freeit);
int ldap_parse_intermediate(LDAP *ld, LDAPMessage *res, char **retoidp,
                            struct berval **retdatap, LDAPControl ***serverctrls, int freeit);

// A value escaped for a filter: control characters, ( ) * \, DEL and every byte of 0x80 and
// above become a backslash and two upper-case hexadecimal digits. With inplace and nothing to
// escape, out shares in's bytes; otherwise out is new in ctx. 0 or -1.
ber_len_t ldap_bv2escaped_filter_value_len(struct berval *in);
int ldap_bv2escaped_filter_value_x(struct berval *in, struct berval *out, int inplace,
                                   void *ctx);
int ldap_bv2escaped_filter_value(struct berval *in, struct berval *out);

// ==== Message access ==========================================================================

LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry);
int ldap_count_entries(LDAP *ld, LDAPMessage *chain);
// The entry's controls: 0 (an empty place when it has none), LDAP_PARAM_ERROR for a message
// that is no entry, or a decoding code.
int ldap_get_entry_controls(LDAP *ld, LDAPMessage *entry, LDAPControl ***sctrls);
// Attribute types of an entry as new strings; *berout is a cursor over the entry's buffer,
// freed with ber_free(ber, 0). Empty at the end (or when the entry has no attributes).
char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **berout);
char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber);
// The next attribute without copies: the type and values point into the message; only the
// values array (when asked for) is the caller's to free.
int ldap_get_attribute_ber(LDAP *ld, LDAPMessage *entry, BerElement *ber, struct berval *attr,
                           struct berval **vals);
// The values of one attribute (type compared ignoring case); empty with LDAP_DECODING_ERROR
// on the handle when the entry lacks it.
char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *target);
struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *target);
int ldap_count_values(char **vals);
int ldap_count_values_len(struct berval **vals);
void ldap_value_free(char **vals);
void ldap_value_free_len(struct berval **vals);
char **ldap_value_dup(char *const *vals);

// The library's allocator, without a memory context.
void *ldap_memalloc(ber_len_t s);
void *ldap_memcalloc(ber_len_t n, ber_len_t s);
void *ldap_memrealloc(void *p, ber_len_t s);
char *ldap_strdup(const char *p);
void ldap_memfree(void *p);
void ldap_memvfree(void **v);

// One modification of the client API; LDAP_MOD_BVALUES in mod_op marks berval values.
inline constexpr int LDAP_MOD_OP = 0x0007;
inline constexpr int LDAP_MOD_ADD = 0x0000;
inline constexpr int LDAP_MOD_DELETE = 0x0001;
inline constexpr int LDAP_MOD_REPLACE = 0x0002;
inline constexpr int LDAP_MOD_INCREMENT = 0x0003;
inline constexpr int LDAP_MOD_BVALUES = 0x0080;
struct LDAPMod {
  int mod_op;
  char *mod_type;
  union {
    char **mod_values;
    struct berval **mod_bvalues;
  };
};
// Frees every modification (values, type, record), and the array when freemods is set.
void ldap_mods_free(LDAPMod **mods, int freemods);
// ==== X.509 names as DN text ==================================================================

// Rewrites a DN in place before it is printed; a type or value it allocates (BER allocator,
// no memory context) carries AVA_ATTR_OWNED or AVA_VALUE_OWNED. 0 or an LDAP code.
using LDAPDN_rewrite_func = int(LDAPDN dn, unsigned flags, void *ctx);

// The DER Name of a certificate as RFC 4514 text in a new bv (ber_memfree), the first RDN of
// the DER name printed last; with func the types are handed to it as dotted OIDs. 0,
// LDAP_DECODING_ERROR, LDAP_NO_MEMORY or the rewrite's or printer's code.
int ldap_X509dn2bv(struct berval *x509_name, struct berval *bv, LDAPDN_rewrite_func *func,
                   unsigned flags);

// ==== TLS =====================================================================================
// TLS contexts from the TLS options, StartTLS, TLS from the first byte and the server's accept,
// and the names and strength of a TLS session. Contexts and sessions are the TLS library's
// objects, handed around as opaque pointers.

// The StartTLS extended operation (no request value).
inline constexpr const char *LDAP_EXOP_START_TLS = "1.3.6.1.4.1.1466.20037";

// CRL checking levels of LDAP_OPT_X_TLS_CRLCHECK.
inline constexpr int LDAP_OPT_X_TLS_CRL_NONE = 0;
inline constexpr int LDAP_OPT_X_TLS_CRL_PEER = 1;
inline constexpr int LDAP_OPT_X_TLS_CRL_ALL = 2;

// Starts the TLS library once per process (every entry point that needs it does); 0.
int ldap_pvt_tls_init(void);
// Releases the global TLS settings and context and shuts the implementation down.
void ldap_pvt_tls_destroy(void);
// Makes the global default context from the global TLS settings: 0, -1, or LDAP_NOT_SUPPORTED
// for a server without any certificate, key or CA setting (TLS is not configured).
int ldap_pvt_tls_init_def_ctx(int is_server);
void ldap_pvt_tls_ctx_free(void *ctx);
// Accepts TLS on a connection (ctx empty: the global default context): 0 done, 1 call again
// when the descriptor is ready in the direction the Sockbuf's needs-read or needs-write flag
// names, -1 failed (the TLS layers are removed again).
int ldap_pvt_tls_accept(Sockbuf *sb, void *ctx);
// 1 when the Sockbuf (the session's default connection) carries the TLS layer, else 0.
int ldap_pvt_tls_inplace(Sockbuf *sb);
int ldap_tls_inplace(LDAP *ld);
// StartTLS: the extended request alone, or the whole operation and the handshake with the
// host-name check. LDAP_LOCAL_ERROR when TLS is already in place.
int ldap_start_tls(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls,
                   int *msgidp);
int ldap_start_tls_s(LDAP *ld, LDAPControl **serverctrls, LDAPControl **clientctrls);
// The handshake on the default connection after the caller's own StartTLS operation.
int ldap_install_tls(LDAP *ld);
// The TLS session of the Sockbuf's TLS layer, or empty; its cipher strength in bits.
void *ldap_pvt_tls_sb_ctx(Sockbuf *sb);
int ldap_pvt_tls_get_strength(void *session);
// The DN text of the local or the verified peer certificate (ldap_X509dn2bv): 0, or
// LDAP_INVALID_CREDENTIALS without such a certificate.
int ldap_pvt_tls_get_my_dn(void *session, struct berval *dn, LDAPDN_rewrite_func *func,
                           unsigned flags);
int ldap_pvt_tls_get_peer_dn(void *session, struct berval *dn, LDAPDN_rewrite_func *func,
                             unsigned flags);
// Checks the verified peer certificate against the host name: 0, or LDAP_CONNECT_ERROR with
// the handle's diagnostic text set.
int ldap_pvt_tls_check_hostname(LDAP *ld, void *session, const char *name);

// ==== Client-only modules =====================================================================
// The clients' build (vds_ldap) only: codecs of the controls the clients send and receive, DNS
// SRV look-up and domain/DN conversion, the requests add, modify, modify DN, delete, compare,
// cancel, who am I and refresh, walking a response chain, search references and client-side
// sorting. Codes are stored in the handle's result code where a function says so.
#ifndef VDS_LDAP_THREADED

// ---- Control codecs --------------------------------------------------------------------------
// Value encoders hand out a new value (ber_memfree its bytes), which the control constructors
// take over; constructors hand out a new control (ldap_control_free).

inline constexpr const char *LDAP_CONTROL_PAGEDRESULTS = "1.2.840.113556.1.4.319";
inline constexpr const char *LDAP_CONTROL_SORTREQUEST = "1.2.840.113556.1.4.473";
inline constexpr const char *LDAP_CONTROL_SORTRESPONSE = "1.2.840.113556.1.4.474";
inline constexpr const char *LDAP_CONTROL_VLVREQUEST = "2.16.840.1.113730.3.4.9";
inline constexpr const char *LDAP_CONTROL_VLVRESPONSE = "2.16.840.1.113730.3.4.10";
inline constexpr const char *LDAP_CONTROL_PASSWORDPOLICY = "1.3.6.1.4.1.42.2.27.8.5.1";
inline constexpr const char *LDAP_CONTROL_X_SESSION_TRACKING = "1.3.6.1.4.1.21008.108.63.1";
inline constexpr const char *LDAP_CONTROL_ASSERT = "1.3.6.1.1.12";
inline constexpr const char *LDAP_CONTROL_X_DEREF = "1.3.6.1.4.1.4203.666.5.16";

// Paged results: a page size of at least 1 and the cookie of the last response (none: empty).
int ldap_create_page_control_value(LDAP *ld, ber_int_t pagesize, struct berval *cookie,
                                   struct berval *value);
int ldap_create_page_control(LDAP *ld, ber_int_t pagesize, struct berval *cookie, int iscritical,
                             LDAPControl **ctrlp);
// The server's size estimate (when asked for) and a new copy of its cookie in *cookie.
int ldap_parse_pageresponse_control(LDAP *ld, LDAPControl *ctrl, ber_int_t *countp,
                                    struct berval *cookie);
// The same from the paged-results control of a list, the cookie in a new berval
// (ber_bvfree); LDAP_CONTROL_NOT_FOUND without one.
int ldap_parse_page_control(LDAP *ld, LDAPControl **ctrls, ber_int_t *countp,
                            struct berval **cookiep);

// Server-side sorting: one key per attribute, in order of significance.
struct SortKey {
  char *sk_attrtype;
  char *sk_matchruleoid;  // none: the attribute's own ordering
  int sk_reverseorder;    // non-zero: descending
};
// Keys from blank-separated "[-]attr[:rule]" texts into a new NULL-terminated list in
// *sortKeyList (ldap_free_sort_keylist): 0, LDAP_PARAM_ERROR (no key, or a key without
// attribute) or LDAP_NO_MEMORY.
int ldap_create_sort_keylist(SortKey ***sortKeyList, const char *keyString);
void ldap_free_sort_keylist(SortKey **keyList);
int ldap_create_sort_control_value(LDAP *ld, SortKey **keyList, struct berval *value);
int ldap_create_sort_control(LDAP *ld, SortKey **keyList, int iscritical, LDAPControl **ctrlp);
// The sort result code and, when asked for and sent, the attribute it names (ber_memfree).
// LDAP_CONTROL_NOT_FOUND for a control that is no sort response.
int ldap_parse_sortresponse_control(LDAP *ld, LDAPControl *ctrl, ber_int_t *returnCode,
                                    char **attribute);

// Virtual list view: the window around a target given by offset and content count, or by an
// assertion value (which then takes precedence); the context of the last response when there
// is one.
struct VlvRequest {
  int vlv_version;  // not read
  ber_int_t vlv_before_count;
  ber_int_t vlv_after_count;
  ber_int_t vlv_offset;
  ber_int_t vlv_count;
  struct berval *vlv_attrvalue;
  struct berval *vlv_context;
};
int ldap_create_vlv_control_value(LDAP *ld, VlvRequest *vlvinfop, struct berval *value);
// Always critical.
int ldap_create_vlv_control(LDAP *ld, VlvRequest *vlvinfop, LDAPControl **ctrlp);
// The target position, content count, result code and (when asked for and sent) a new copy of
// the context (ber_bvfree); each output only when given, and only on success.
// LDAP_CONTROL_NOT_FOUND for a control that is no VLV response.
int ldap_parse_vlvresponse_control(LDAP *ld, LDAPControl *ctrl, ber_int_t *target_posp,
                                   ber_int_t *list_countp, struct berval **contextp,
                                   ber_int_t *errcodep);

// Password policy: the request has no value and is never critical.
enum LDAPPasswordPolicyError : int {
  PP_passwordExpired = 0,
  PP_accountLocked = 1,
  PP_changeAfterReset = 2,
  PP_passwordModNotAllowed = 3,
  PP_mustSupplyOldPassword = 4,
  PP_insufficientPasswordQuality = 5,
  PP_passwordTooShort = 6,
  PP_passwordTooYoung = 7,
  PP_passwordInHistory = 8,
  PP_noError = 65535,
};
int ldap_create_passwordpolicy_control(LDAP *ld, LDAPControl **ctrlp);
// Seconds before expiry and grace logins left (-1 when not sent) and the error (PP_noError when
// not sent), into the outputs that are given.
int ldap_parse_passwordpolicy_control(LDAP *ld, LDAPControl *ctrl, ber_int_t *expirep,
                                      ber_int_t *gracep, LDAPPasswordPolicyError *errorp);
// The constant text of an error number.
const char *ldap_passwordpolicy_err2txt(LDAPPasswordPolicyError err);

// Session tracking: source IP (at most 128 bytes) and name (at most 65536), the identifier's
// format OID (required, at most 1024) and the identifier; missing ones are sent empty. The
// control is never critical.
int ldap_create_session_tracking_value(LDAP *ld, const char *sessionSourceIp,
                                       const char *sessionSourceName, const char *formatOID,
                                       struct berval *sessionTrackingIdentifier,
                                       struct berval *value);
int ldap_create_session_tracking_control(LDAP *ld, const char *sessionSourceIp,
                                         const char *sessionSourceName, const char *formatOID,
                                         struct berval *sessionTrackingIdentifier,
                                         LDAPControl **ctrlp);
// The four parts as new copies (empty ones stay empty); every output must be given.
int ldap_parse_session_tracking_control(LDAP *ld, LDAPControl *ctrl, struct berval *ip,
                                        struct berval *name, struct berval *oid,
                                        struct berval *id);

// Assertion: the value is the filter text's encoding.
int ldap_create_assertion_control_value(LDAP *ld, const char *assertion, struct berval *value);
int ldap_create_assertion_control(LDAP *ld, const char *filter, int iscritical,
                                  LDAPControl **ctrlp);

// Dereference: for each attribute whose values are DNs, the attributes to return of the entries
// they name. A specification list ends with an entry whose ds_derefattr is empty.
struct DerefSpec {
  char *ds_derefattr;
  char **ds_attributes;  // NULL-terminated; may hold no names
};
struct DerefValue {
  char *dv_type;
  BervalArray dv_vals;  // empty when the attribute came without values
  DerefValue *dv_next;
};
struct DerefResult {
  char *dr_derefattr;
  struct berval dr_derefval;  // the DN of the entry dereferenced
  DerefValue *dr_attrvals;
  DerefResult *dr_next;
};
int ldap_create_deref_control_value(LDAP *ld, DerefSpec *ds, struct berval *value);
int ldap_create_deref_control(LDAP *ld, DerefSpec *ds, int iscritical, LDAPControl **ctrlp);
// A new list of results in *drp (ldap_derefresponse_free; empty for an empty response); on
// failure *drp is empty.
int ldap_parse_derefresponse_control(LDAP *ld, LDAPControl *ctrl, DerefResult **drp);
int ldap_parse_deref_control(LDAP *ld, LDAPControl **ctrls, DerefResult **drp);
void ldap_derefresponse_free(DerefResult *dr);

// ---- DNS SRV look-up and domain/DN conversion ------------------------------------------------

// The domain of the domain-component RDNs that end a DN ("dc=a,ou=x,dc=b,dc=c" gives "b.c"), or
// none when it does not end in one: 0, LDAP_LOCAL_ERROR when the DN does not parse, -1 when
// memory runs out.
int ldap_dn2domain(const char *dn, char **domainp);
// "a.b" gives "dc=a,dc=b" (labels escaped as DN values), none for a domain without labels: 0,
// LDAP_PARAM_ERROR for a label that is not UTF-8, LDAP_NO_MEMORY.
int ldap_domain2dn(const char *domain, char **dnp);
// The LDAP servers of a domain from its "_ldap._tcp" SRV records, as blank-separated
// "host:port" entries in the order of the reply: 0, LDAP_PARAM_ERROR for an empty domain,
// LDAP_NO_MEMORY, LDAP_UNAVAILABLE when the query fails, the reply is malformed or names no
// server.
int ldap_domain2hostlist(const char *domain, char **list);

// ---- Requests --------------------------------------------------------------------------------
// The asynchronous forms send the request and hand back its message ID: 0 or a code (also in the
// handle). A critical client control refuses every request with LDAP_NOT_SUPPORTED before
// anything is sent. The synchronous forms wait for the response and return its result code;
// the historic forms without controls return the message ID or -1.

inline constexpr const char *LDAP_EXOP_CANCEL = "1.3.6.1.1.8";
inline constexpr const char *LDAP_EXOP_WHO_AM_I = "1.3.6.1.4.1.4203.1.11.3";
inline constexpr const char *LDAP_EXOP_REFRESH = "1.3.6.1.4.1.1466.101.119.1";

// Modifications without values send an empty set; mods may be none (no modification).
int ldap_modify_ext(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls,
                    LDAPControl **cctrls, int *msgidp);
int ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls,
                      LDAPControl **cctrls);
int ldap_modify(LDAP *ld, const char *dn, LDAPMod **mods);
int ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods);

// Every attribute needs values (LDAP_PARAM_ERROR otherwise); only LDAP_MOD_BVALUES of mod_op
// is read.
int ldap_add_ext(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls,
                 LDAPControl **cctrls, int *msgidp);
int ldap_add_ext_s(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls,
                   LDAPControl **cctrls);
int ldap_add(LDAP *ld, const char *dn, LDAPMod **attrs);
int ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs);

// A new superior needs protocol version 3 (LDAP_NOT_SUPPORTED otherwise).
int ldap_rename(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                int deleteoldrdn, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
int ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                  int deleteoldrdn, LDAPControl **sctrls, LDAPControl **cctrls);
int ldap_rename2(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                 int deleteoldrdn);
int ldap_rename2_s(LDAP *ld, const char *dn, const char *newrdn, const char *newSuperior,
                   int deleteoldrdn);
int ldap_modrdn2(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);
int ldap_modrdn2_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);
// Always deletes the old RDN.
int ldap_modrdn(LDAP *ld, const char *dn, const char *newrdn);
int ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn);

int ldap_delete_ext(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls,
                    int *msgidp);
int ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls);
int ldap_delete(LDAP *ld, const char *dn);
int ldap_delete_s(LDAP *ld, const char *dn);

// The synchronous forms give LDAP_COMPARE_TRUE or LDAP_COMPARE_FALSE when the compare ran.
int ldap_compare_ext(LDAP *ld, const char *dn, const char *attr, struct berval *bvalue,
                     LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
int ldap_compare_ext_s(LDAP *ld, const char *dn, const char *attr, struct berval *bvalue,
                       LDAPControl **sctrls, LDAPControl **cctrls);
int ldap_compare(LDAP *ld, const char *dn, const char *attr, const char *value);
int ldap_compare_s(LDAP *ld, const char *dn, const char *attr, const char *value);

// Cancel of an outstanding operation.
int ldap_cancel(LDAP *ld, int cancelid, LDAPControl **sctrls, LDAPControl **cctrls,
                int *msgidp);
int ldap_cancel_s(LDAP *ld, int cancelid, LDAPControl **sctrls, LDAPControl **cctrls);

// Who am I: the authorisation identity in a new berval (ber_bvfree), none when the server sent
// none. ldap_parse_whoami prints the handle's error through ldap_perror when it fails.
int ldap_whoami(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
int ldap_parse_whoami(LDAP *ld, LDAPMessage *res, struct berval **authzid);
int ldap_whoami_s(LDAP *ld, struct berval **authzid, LDAPControl **sctrls,
                  LDAPControl **cctrls);

// Refresh of a dynamic entry: the time to live asked for and the one granted, in seconds.
int ldap_refresh(LDAP *ld, struct berval *dn, ber_int_t ttl, LDAPControl **sctrls,
                 LDAPControl **cctrls, int *msgidp);
// *newttl is 0 unless a granted time was decoded; the server's code when it refused.
int ldap_parse_refresh(LDAP *ld, LDAPMessage *res, ber_int_t *newttl);
int ldap_refresh_s(LDAP *ld, struct berval *dn, ber_int_t ttl, ber_int_t *newttl,
                   LDAPControl **sctrls, LDAPControl **cctrls);

// ---- Message chains, search references and client-side sorting -------------------------------
// Iterators take a chain as ldap_result hands it out; an empty chain has no messages.

LDAPMessage *ldap_first_message(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_next_message(LDAP *ld, LDAPMessage *msg);
int ldap_count_messages(LDAP *ld, LDAPMessage *chain);
// The message's element (its read position behind the message ID); it stays the message's.
BerElement *ldap_get_message_ber(LDAPMessage *msg);
LDAPMessage *ldap_first_reference(LDAP *ld, LDAPMessage *chain);
LDAPMessage *ldap_next_reference(LDAP *ld, LDAPMessage *ref);
int ldap_count_references(LDAP *ld, LDAPMessage *chain);
// The URLs of a search reference (ldap_charray_free) and its controls, each when asked for: 0,
// LDAP_PARAM_ERROR for a message that is no reference (nothing else happens), or
// LDAP_DECODING_ERROR (stored in the handle). With freeit the message is freed.
int ldap_parse_reference(LDAP *ld, LDAPMessage *ref, char ***referralsp,
                         LDAPControl ***serverctrls, int freeit);

// Sorts the entries of *chain by the values of attr (none: by the RDN values of the DN, leftmost
// first), compared with cmp; entries without values come first and equal ones keep their order.
// The other messages follow the entries in their order. 0, or -1 with LDAP_NO_MEMORY in the
// handle and the chain unchanged.
int ldap_sort_entries(LDAP *ld, LDAPMessage **chain, const char *attr,
                      int (*cmp)(const char *, const char *));
// Sorts a NULL-terminated array of strings with a qsort comparison of two element pointers.
int ldap_sort_values(LDAP *ld, char **vals, int (*cmp)(const void *, const void *));
// Compares two elements of a string array ignoring ASCII case, for ldap_sort_values.
int ldap_sort_strcasecmp(const void *a, const void *b);

#endif  // !VDS_LDAP_THREADED
