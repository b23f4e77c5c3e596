// Support utilities shared by the server and the clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <sys/types.h>

#include "vds/ber.h"

// ---- Assertions ----------------------------------------------------------------------------

// ---- Platform layer ------------------------------------------------------------------------
// Calls the system's programs expect that Linux lacks or spells differently.

// Gives up the processor to another runnable thread; always returns 0.
int thr_yield(void);
// Prints the prompt and reads one line without echo from the terminal (standard input, with
// the prompt on standard error, when there is none), of any length. Returns the line without
// its newline in a buffer of the calling thread that the next call reuses; the caller copies it
// and wipes it (its strlen bytes) after use. NULL at end of input or on a read error.
char *getpassphrase(const char *prompt);

// Credentials of the peer of a local socket.
struct PeerCredentials {
  pid_t pc_pid;
  uid_t pc_euid;
  gid_t pc_egid;
};
typedef PeerCredentials ucred_t;
// Fills *ucred (allocated when it is NULL; release it with ucred_free) with the credentials
// the peer had when it connected; 0, or -1 with errno (ENOTCONN for a socket without a local
// peer).
int getpeerucred(int fd, ucred_t **ucred);
uid_t ucred_geteuid(const ucred_t *uc);
gid_t ucred_getegid(const ucred_t *uc);
void ucred_free(ucred_t *uc);

// ---- Digests -------------------------------------------------------------------------------

// SHA-1 state: the five chaining words, the message length in bits (low word first) and the
// partial input block.
struct Sha1Context {
  uint32_t sc_state[5];
  uint32_t sc_count[2];
  unsigned char sc_buffer[64];
};

void lutil_SHA1Init(Sha1Context *context);
void lutil_SHA1Update(Sha1Context *context, const unsigned char *data, uint32_t len);
// Writes the 20-byte digest when digest is given; the context is left as it was.
void lutil_SHA1Final(unsigned char digest[20], Sha1Context *context);
// The compression function over one 64-byte block.
void lutil_SHA1Transform(uint32_t state[5], const unsigned char block[64]);
// The digest as 40 lowercase hexadecimal digits and a NUL in buf (at least 41 bytes); with no
// buf the text is malloc'ed for the caller (NULL when that fails).
char *lutil_SHA1End(Sha1Context *context, char *buf);
// Hexadecimal digest of a file's contents, or NULL when it cannot be opened or read.
char *lutil_SHA1File(const char *filename, char *buf);
// Hexadecimal digest of a block of data.
char *lutil_SHA1Data(const unsigned char *data, size_t len, char *buf);

// MD5 state: the four chaining words, the message length in bits (low word first) and the
// partial input block.
struct Md5Context {
  uint32_t mc_state[4];
  uint32_t mc_bits[2];
  unsigned char mc_in[64];
};

void lutil_MD5Init(Md5Context *context);
void lutil_MD5Update(Md5Context *context, const unsigned char *data, uint64_t len);
// Writes the 16-byte digest, then clears the whole context.
void lutil_MD5Final(unsigned char digest[16], Md5Context *context);
void lutil_MD5Transform(uint32_t state[4], const unsigned char block[64]);

// ---- Base64 --------------------------------------------------------------------------------

// Encodes srclength bytes as NUL-terminated base64 text; returns its length, or -1 when the
// target (targsize bytes) has no room for the text and its NUL.
int lutil_b64_ntop(const unsigned char *src, size_t srclength, char *target, size_t targsize);
// Decodes NUL-terminated base64 text, skipping white space; returns the number of bytes, or -1
// for a character outside the alphabet, wrong padding, nonzero trailing bits or no room. With
// no target the bytes are only counted.
int lutil_b64_pton(const char *src, unsigned char *target, size_t targsize);

// ---- String hash, UUIDs, entropy -----------------------------------------------------------

// FNV-1 over 32 bits.
struct StringHashContext {
  uint32_t hc_value;
};

void lutil_HASHInit(StringHashContext *context);
void lutil_HASHUpdate(StringHashContext *context, const unsigned char *buf, size_t len);
// Writes the hash as 4 bytes, least significant first.
void lutil_HASHFinal(unsigned char digest[4], StringHashContext *context);

// Fills buf with nbytes random bytes from /dev/urandom; 0, or -1 when bytes are missing.
int lutil_entropy(unsigned char *buf, size_t nbytes);

// A new time-based (version 1) UUID as 36 characters and a NUL; returns 36, or 0 when len is
// too small (the text is then cut). Safe to call from any number of threads.
size_t lutil_uuidstr(char *buf, size_t len);
// The text form of a 16-byte UUID; 36, or -1 unless uuidlen is 16 and buflen at least 36. The
// NUL is written only when buflen is above 36.
int lutil_uuidstr_from_normalized(const char *uuid, size_t uuidlen, char *buf, size_t buflen);
// The process's random 6-byte UUID node (multicast bit set), chosen on first use.
unsigned char *lutil_eaddr(void);

// ---- Times ---------------------------------------------------------------------------------

// Broken-down UTC time. tp_usub is a sub-second counter kept by the client library's clock;
// the functions here neither read nor write it.
struct TimeParts {
  int tp_sec;   // 0-61
  int tp_min;   // 0-59
  int tp_hour;  // 0-23
  int tp_mday;  // 1-31
  int tp_mon;   // 0-11
  int tp_year;  // year - 1900
  int tp_usec;
  int tp_usub;
};

// Seconds since 1970-01-01T00:00:00Z as tv_high * 2^32 + tv_low, and microseconds.
struct TimeValue {
  uint32_t tv_low;
  uint32_t tv_high;
  int tv_usec;
};

// Parses GeneralizedTime "YYYYmmddHHMMSS[.fraction]Z"; 0, or -1 for any other text.
int lutil_parsetime(const char *atm, TimeParts *tm);
// Converts broken-down time to seconds since 1970; returns 0.
int lutil_tm2time(const TimeParts *tm, TimeValue *tt);
// Formats "YYYYmmddHHMMSSZ", or with a nonzero offset (seconds from UTC) "YYYYmmddHHMMSS+hhmm";
// returns the length, or 0 when smax is too small.
size_t lutil_localtime(char *s, size_t smax, const struct tm *tm, long delta);
// Parses a duration such as "1d2h30m10s" (units in that order, each at most once; a trailing
// bare number counts as seconds); 0, or -1.
int lutil_parse_time(const char *in, unsigned long *tp);
// Writes a duration in the form lutil_parse_time reads ("0s" for 0); 0, or -1 when it does not
// fit.
int lutil_unparse_time(char *buf, size_t buflen, unsigned long t);

// ---- Numbers -------------------------------------------------------------------------------
// The whole text must be the number (bases as for strtol).

// 0; -1 when not wholly a number; 1 when out of the range of int (v untouched).
int lutil_atoix(int *v, const char *s, int x);
// As lutil_atoix for unsigned int; a leading "-" gives -1.
int lutil_atoux(unsigned *v, const char *s, int x);
// 0, or -1 for bad syntax, leading white space or a value out of range.
int lutil_atolx(long *v, const char *s, int x);
int lutil_atollx(long long *v, const char *s, int x);
// As lutil_atolx for unsigned values; a leading "-" gives -1.
int lutil_atoulx(unsigned long *v, const char *s, int x);
int lutil_atoullx(unsigned long long *v, const char *s, int x);
// Converts an integer text to big-endian bytes in out->bv_val, whose capacity out->bv_len must
// be at least in->bv_len. "0x..." and "'...'H" texts give the bytes of their hexadecimal digits
// (unsigned); decimal texts with an optional "-" give the shortest two's-complement encoding.
// Sets out->bv_len; 0, or -1 (out may then be partly written). Scratch space above 64 bytes
// comes from the memory context ctx.
int lutil_str2bin(berval *in, berval *out, void *ctx);

// ---- Strings -------------------------------------------------------------------------------

// Copies b with its NUL to a; returns the address of the copied NUL.
char *lutil_strcopy(char *a, const char *b);
// Copies at most n characters of b to a, stopping after b's NUL; returns the address of the
// copied NUL, or a + n when b is longer (nothing is written there).
char *lutil_strncopy(char *a, const char *b, size_t n);
// memmove; returns a + n.
void *lutil_memcopy(void *a, const void *b, size_t n);
// The last position of byte c within the n bytes at b, or NULL.
void *lutil_memrchr(const void *b, int c, size_t n);
// vsnprintf into buf; 0 when the text fit, 1 when it was cut, or vsnprintf's negative result.
// next (when given) gets the position of the terminating NUL, len the full formatted length.
int lutil_snprintf(char *buf, size_t bufsize, char **next, size_t *len, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// The last path component of argv[0], or name when argc is 0.
char *lutil_progname(const char *name, int argc, char *argv[]);

// ---- AVL trees -----------------------------------------------------------------------------
// Height-balanced trees over the caller's data pointers, ordered by the caller's comparison. A
// tree is a pointer to its root node (NULL when empty); nodes come from the BER allocator
// without a memory context. The trees take no locks: their users guard them.

#define AVL_LINK_THREAD 0  // threaded trees: the link is a thread to the in-order neighbour
#define AVL_LINK_CHILD 1   // the link is a child

struct AvlNode {
  void *avl_data;
  AvlNode *avl_link[2];          // left, right
  unsigned char avl_bits[2];     // link kinds (threaded trees only; plain trees leave them 0)
  signed char avl_bf;            // -1 left taller, 0 equal, +1 right taller
};
#define avl_left avl_link[0]
#define avl_right avl_link[1]

// Threaded trees use the same node layout.
typedef AvlNode TavlNode;

// Comparison: negative when a sorts before b; searches call it as (caller's datum, node's datum).
typedef int (*AVL_CMP)(const void *a, const void *b);
// Duplicate: called with (existing datum, new datum); its result is the insertion's result.
typedef int (*AVL_DUP)(void *existing, void *added);
// Apply: called with (datum, argument) for each visited datum.
typedef int (*AVL_APPLY)(void *data, void *arg);
typedef void (*AVL_FREE)(void *data);

#define AVL_PREORDER 1
#define AVL_INORDER 2
#define AVL_POSTORDER 3
// The result of a walk that visited everything without meeting the stop value.
#define AVL_WALK_DONE (-6)

// 0 when inserted; -1 when no node could be allocated; the duplicate function's result when an
// equal datum is present. The tree is unchanged unless 0 is returned.
int avl_insert(AvlNode **root, void *data, AVL_CMP fcmp, AVL_DUP fdup);
// Removes the node whose datum compares equal and returns the tree's datum, or NULL.
void *avl_delete(AvlNode **root, void *data, AVL_CMP fcmp);
// The tree's datum (or node) equal to data, or NULL.
void *avl_find(AvlNode *root, const void *data, AVL_CMP fcmp);
AvlNode *avl_find2(AvlNode *root, const void *data, AVL_CMP fcmp);
// Linear pre-order search for comparisons that do not follow the tree's order.
void *avl_find_lin(AvlNode *root, const void *data, AVL_CMP fcmp);
// Walks in the given order until fn returns stopflag (then returns stopflag); AVL_WALK_DONE
// after a whole pre- or in-order walk, fn's result for the root after a post-order walk, -1
// for an unknown order.
int avl_apply(AvlNode *root, AVL_APPLY fn, void *arg, int stopflag, int type);
// Visits in pre-order every datum that fcmp finds equal to data (a comparison that treats a
// whole range as equal), calling fmatch(datum, marg); carg is passed down unused.
int avl_prefixapply(AvlNode *root, void *data, AVL_APPLY fmatch, void *marg, AVL_CMP fcmp,
                    void *carg, int stopflag);
// Frees every node, calling dfree on each datum when given; returns the number of nodes.
int avl_free(AvlNode *root, AVL_FREE dfree);
// Ready-made duplicate functions: refuse with -1, accept with 0 (the tree stays unchanged).
int avl_dup_error(void *existing, void *added);
int avl_dup_ok(void *existing, void *added);
// A process-wide in-order snapshot of the data pointers: avl_getfirst starts it and returns
// its first datum, avl_getnext the following ones, then NULL. Concurrent calls are serialised.
void *avl_getfirst(AvlNode *root);
void *avl_getnext(void);

int tavl_insert(TavlNode **root, void *data, AVL_CMP fcmp, AVL_DUP fdup);
void *tavl_delete(TavlNode **root, void *data, AVL_CMP fcmp);
void *tavl_find(TavlNode *root, const void *data, AVL_CMP fcmp);
TavlNode *tavl_find2(TavlNode *root, const void *data, AVL_CMP fcmp);
// The equal node (*ret 0), or the node where the search left the tree with the last
// comparison result in *ret; an empty tree gives NULL and -1.
TavlNode *tavl_find3(TavlNode *root, const void *data, AVL_CMP fcmp, int *ret);
// The first (dir 0) or last (dir 1) node.
TavlNode *tavl_end(TavlNode *root, int dir);
// The in-order successor (dir 1) or predecessor (dir 0), or NULL at the ends.
TavlNode *tavl_next(TavlNode *root, int dir);
int tavl_free(TavlNode *root, AVL_FREE dfree);

// ---- Password schemes ----------------------------------------------------------------------

// Check: (scheme name, stored value behind its prefix, credential, error text out) -> 0 when the
// credential matches.
typedef int(LUTIL_PASSWD_CHK_FUNC)(const berval *scheme, const berval *passwd, const berval *cred,
                                   const char **text);
// Hash: (scheme name, password, hashed value out, error text out) -> 0 or -1; the value comes
// from the BER allocator without a context and belongs to the caller.
typedef int(LUTIL_PASSWD_HASH_FUNC)(const berval *scheme, const berval *passwd, berval *hash,
                                    const char **text);

// A userPassword scheme: its name with the braces (the text must outlive the registry) and
// its functions, either of which may be absent.
struct PasswordScheme {
  berval ps_name;
  LUTIL_PASSWD_CHK_FUNC *ps_chk;
  LUTIL_PASSWD_HASH_FUNC *ps_hash;
};

// Registers the built-in schemes {SSHA}, {SHA}, {SMD5}, {MD5} and {CLEARTEXT}. Every function
// that reads the registry does this first when it has not happened yet.
int lutil_passwd_init(void);
// Registers a further scheme, tried before those registered earlier; 0, or -1 without memory.
int lutil_passwd_add(berval *scheme, LUTIL_PASSWD_CHK_FUNC *chk, LUTIL_PASSWD_HASH_FUNC *hash);
// Frees the registry; the built-ins are not registered again afterwards.
void lutil_passwd_destroy(void);
// 0 when the credential matches the stored value: a braced prefix selects an allowed scheme's
// check (schemes: NULL-terminated names, or NULL for all); a value without a prefix is
// compared as plain text when {CLEARTEXT} is allowed. Nonzero otherwise, -1 for an empty
// credential or stored value.
int lutil_passwd(const berval *passwd, const berval *cred, const char **schemes,
                 const char **text);
// Hashes a password under the named scheme; 0, or -1 with *text naming the cause.
int lutil_passwd_hash(const berval *passwd, const char *method, berval *hash, const char **text);
// 1 when the name (up to its first "}") is a registered scheme, else 0.
int lutil_passwd_scheme(const char *scheme);
// A random password of len characters of a 64-character alphabet and a NUL, from the BER
// allocator; 0, or -1 (and an empty value) for len 0, no memory or no random bytes.
int lutil_passwd_generate(berval *pw, ber_len_t len);
// b64 gets the scheme name followed by the base64 text of the digest and the salt (when
// given); 0 or -1.
int lutil_passwd_string64(const berval *sc, const berval *hash, berval *b64, const berval *salt);
// Accepts a salt format; no built-in scheme uses one. Returns 0.
int lutil_salt_format(const char *fmt);

// ---- Progress meter ------------------------------------------------------------------------
// A meter of a long offline job: an estimator predicts the remaining time and a display draws
// the state, each a record of three operations. One meter belongs to one thread.

struct MeterDisplay {
  int (*display_open)(void **datap);
  // (data, fraction done 0..1, remaining seconds, elapsed seconds, items per second) -> 0
  int (*display_update)(void **datap, double frac, long remaining_time, long elapsed,
                        double byte_rate);
  int (*display_close)(void **datap);
};

struct MeterEstimator {
  int (*estimator_open)(void **datap);
  // (data, start time, fraction done, remaining seconds out) -> 0 with an estimate
  int (*estimator_update)(void **datap, double start, double frac, long *remaining_time);
  int (*estimator_close)(void **datap);
};

struct ProgressMeter {
  const MeterDisplay *display;
  void *display_data;
  const MeterEstimator *estimator;
  void *estimator_data;
  double start_time;   // seconds since 1970, with the microseconds as fraction
  double last_update;  // time of the last drawn update
  unsigned long goal_value;
  unsigned long last_position;
};

// The one-line text display on standard error and the linear estimator.
extern const MeterDisplay lutil_meter_text_display;
extern const MeterEstimator lutil_meter_linear_estimator;

// The time of day in seconds; returns 0.
int lutil_get_now(double *now);
// Starts a meter; 0, -1 for a goal of 0, or the display's or estimator's open error.
int lutil_meter_open(ProgressMeter *meter, const MeterDisplay *display,
                     const MeterEstimator *estimator, unsigned long goal_value);
// Draws the position when half a second has passed since the last drawing, or when forced;
// 0, or the error of the estimator or display.
int lutil_meter_update(ProgressMeter *meter, unsigned long position, int force);
// Closes the estimator and the display; 0.
int lutil_meter_close(ProgressMeter *meter);
// A duration as up to max_terms terms of two digits and a unit ("01h02m"), "none" for 0;
// 0, or 1 for a negative duration or a term above 99. dest needs 3 * max_terms + 1 bytes.
int lutil_time_string(char *dest, int duration, int max_terms);

// ---- Process and descriptor helpers --------------------------------------------------------

typedef void (*lutil_sig_t)(int);

// Installs a handler that restarts interrupted system calls; the previous handler, or
// SIG_DFL when sigaction fails.
lutil_sig_t lutil_sigaction(int sig, lutil_sig_t handler);
// Waits for and takes (releases) an exclusive lock from the descriptor's offset to the end of
// the file; lockf's result.
int lutil_lockf(int fd);
int lutil_unlockf(int fd);
// The event loop's wake-up pair: [0] the read end, [1] the write end. 0 or -1.
int lutil_pair(int fds[2]);
// The effective user and group of the peer of a local socket; 0, or -1 with the outputs
// untouched.
int lutil_getpeereid(int s, uid_t *euid, gid_t *egid);
// Detaches from the terminal unless debug is set: forks (the parent gets the child's process
// id, the child 0), sends the standard descriptors to /dev/null, closes the others when
// do_close is set and starts a new session. SIGPIPE is ignored in every case.
int lutil_detach(int debug, int do_close);

// ---- Password file -------------------------------------------------------------------------

// Reads the whole file, trailing newline included, as a password into a new NUL-terminated
// value (free with ber_memfree). 0, or -1 with the system error printed for the file name; out
// is then empty, except after a failed open, which leaves it untouched.
int lutil_get_filed_password(const char *filename, berval *out);
