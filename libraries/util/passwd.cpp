// Password schemes: the registry, the built-in salted and unsalted SHA-1 and MD5 schemes, the
// check of a credential against a stored value, hashing and generated passwords.
#include "vds/util.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <strings.h>

namespace {

constexpr size_t kSha1Length = 20;
constexpr size_t kMd5Length = 16;
// Length of the salt in new values; check_digest accepts other lengths too.
constexpr size_t kSaltLength = 4;
// Base64 lengths of the bare digests: the shortest text a stored value can have.
constexpr size_t kSha1Base64Length = 28;
// 16 bytes make six groups of three, the last one padded, so 6 * 4 = 24 characters; 20 bytes make
// seven groups and 28.
constexpr size_t kMd5Base64Length = 24;
// Stored values up to this size are decoded in buffers on the stack.
constexpr size_t kLocalBytes = 128;

constexpr char kGeneratedAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890./";

constexpr char kTextNotRecognized[] = "scheme not recognized";
constexpr char kTextNoHash[] = "scheme provided no hash function";

// The list owns its nodes, but the characters of a name stay with whoever registered it.
struct SchemeNode {
  PasswordScheme sn_scheme;
  SchemeNode *sn_next;
};

// Changes of the registry are serialised; it is filled at start-up and only read afterwards.
std::mutex registry_mutex;
SchemeNode *registry = nullptr;
std::atomic<bool> builtins_registered{false};

berval kNameSsha = BER_BVC("{SSHA}");
berval kNameSha = BER_BVC("{SHA}");
berval kNameSmd5 = BER_BVC("{SMD5}");
berval kNameMd5 = BER_BVC("{MD5}");
berval kNameCleartext = BER_BVC("{CLEARTEXT}");

// The caller must hold registry_mutex. Just the pointer and length of the name are copied, so its
// text has to outlive the registry, and it must be null-terminated because is_allowed_scheme
// compares it as a C string. A new node is found before an older one of the same name.
int add_locked(berval *scheme, LUTIL_PASSWD_CHK_FUNC *chk, LUTIL_PASSWD_HASH_FUNC *hash) {
  auto *node = static_cast<SchemeNode *>(ber_memalloc(sizeof(SchemeNode)));
  if (node == nullptr) return -1;
  node->sn_scheme.ps_name = *scheme;
  node->sn_scheme.ps_chk = chk;
  node->sn_scheme.ps_hash = hash;
  node->sn_next = registry;
  registry = node;
  return 0;
}

void register_builtins_locked();

void ensure_builtins() {
  if (builtins_registered.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(registry_mutex);
  if (!builtins_registered.load(std::memory_order_relaxed)) register_builtins_locked();
}

// Equal lengths compared without an early exit, so the time does not tell where they differ.
bool equal_in_constant_time(const void *a, const void *b, size_t len) {
  const volatile unsigned char *x = static_cast<const unsigned char *>(a);
  const volatile unsigned char *y = static_cast<const unsigned char *>(b);
  // Every differing bit is collected here, so the result is zero when all bytes agree. The
  // volatile reads oblige the compiler to visit each byte.
  unsigned char diff = 0;
  for (size_t i = 0; i < len; i++) diff |= x[i] ^ y[i];
  return diff == 0;
}

// Compares the name up to and including its closing brace, ignoring case and whatever follows:
// {ssha}abc has len 6 and finds {SSHA}. The result points into a registry node and is valid until
// lutil_passwd_destroy.
const PasswordScheme *get_scheme(const char *name) {
  if (name == nullptr) return nullptr;
  const char *close = strchr(name, '}');
  if (close == nullptr) return nullptr;
  size_t len = static_cast<size_t>(close - name) + 1;
  ensure_builtins();
  for (SchemeNode *node = registry; node != nullptr; node = node->sn_next) {
    const berval &n = node->sn_scheme.ps_name;
    if (n.bv_len == len && strncasecmp(name, n.bv_val, len) == 0) return &node->sn_scheme;
  }
  return nullptr;
}

// A null list allows every scheme, while a list holding nothing but its null terminator allows
// none. Entries are written with their braces.
bool is_allowed_scheme(const char *name, const char **schemes) {
  if (schemes == nullptr) return true;
  for (; *schemes != nullptr; schemes++)
    if (strcasecmp(name, *schemes) == 0) return true;
  return false;
}

// When the stored value carries the allowed scheme's prefix, rest gets the text behind it.
bool passwd_scheme(const PasswordScheme &scheme, const berval *passwd, const char **allowed,
                   berval *rest) {
  const berval &name = scheme.ps_name;
  if (!is_allowed_scheme(name.bv_val, allowed)) return false;
  // Testing the length first keeps the comparison inside the stored value, which need not be
  // terminated.
  if (passwd->bv_len < name.bv_len || strncasecmp(passwd->bv_val, name.bv_val, name.bv_len) != 0)
    return false;
  // rest is a view into passwd, so it must not be freed or used longer than passwd.
  rest->bv_val = passwd->bv_val + name.bv_len;
  rest->bv_len = passwd->bv_len - name.bv_len;
  return true;
}

// Decodes the base64 text behind a prefix into buf (of (len / 4) * 3 + 1 bytes); the byte
// count or -1.
int decode_stored(const berval *passwd, unsigned char *buf, size_t size) {
  // The text is copied so that decoding never depends on a terminator behind bv_len; the
  // usual short values are copied on the stack.
  char local[kLocalBytes];
  // Strictly less, because the terminator needs a byte as well: 127 characters still fit on the
  // stack, 128 are allocated.
  char *text = passwd->bv_len < sizeof local
                   ? local
                   : static_cast<char *>(ber_memalloc(passwd->bv_len + 1));
  if (text == nullptr) return -1;
  memcpy(text, passwd->bv_val, passwd->bv_len);
  text[passwd->bv_len] = '\0';
  int n = lutil_b64_pton(text, buf, size);
  if (text != local) ber_memfree(text);
  return n;
}

// The password goes in before the salt. Hashing and checking both come through here, so changing
// the order would make existing salted values fail.
void sha1_of(const berval *password, const unsigned char *salt, size_t salt_len,
             unsigned char digest[kSha1Length]) {
  Sha1Context ctx;
  lutil_SHA1Init(&ctx);
  lutil_SHA1Update(&ctx, reinterpret_cast<const unsigned char *>(password->bv_val),
                   static_cast<uint32_t>(password->bv_len));
  if (salt_len > 0) lutil_SHA1Update(&ctx, salt, static_cast<uint32_t>(salt_len));
  lutil_SHA1Final(digest, &ctx);
  // Clears the state derived from the password; md5_of needs no such line because lutil_MD5Final
  // zeroes its context.
  memset(&ctx, 0, sizeof ctx);
}

void md5_of(const berval *password, const unsigned char *salt, size_t salt_len,
            unsigned char digest[kMd5Length]) {
  Md5Context ctx;
  lutil_MD5Init(&ctx);
  lutil_MD5Update(&ctx, reinterpret_cast<const unsigned char *>(password->bv_val),
                  password->bv_len);
  if (salt_len > 0) lutil_MD5Update(&ctx, salt, salt_len);
  lutil_MD5Final(digest, &ctx);
}

// The shape shared by sha1_of and md5_of, which lets one check and one hash routine serve both.
// The last argument must have room for the whole digest.
typedef void DigestFunction(const berval *, const unsigned char *, size_t, unsigned char *);

// The common check: the decoded value is a digest of digest_len bytes, followed by a salt
// when salted (at least one byte) and by nothing otherwise.
int check_digest(const berval *passwd, const berval *cred, size_t min_text, size_t digest_len,
                 bool salted, DigestFunction *digest_of) {
  // Too short to hold even the digest, so nothing is decoded.
  if (passwd->bv_len < min_text) return -1;
  // Four characters decode to at most three bytes, with one to spare: 32 characters give 24 + 1 =
  // 25.
  size_t size = (passwd->bv_len / 4) * 3 + 1;
  unsigned char local[kLocalBytes];
  auto *decoded =
      size <= sizeof local ? local : static_cast<unsigned char *>(ber_memalloc(size));
  if (decoded == nullptr) return -1;
  int n = decode_stored(passwd, decoded, size);
  int rc = -1;
  // A failed decode is negative and has to be ruled out before the cast to size_t. A salted value
  // must have something behind its digest: 24 decoded bytes are 20 of SHA-1 and 4 of salt, while
  // exactly 20 are refused.
  if (n >= 0 && (salted ? static_cast<size_t>(n) > digest_len : static_cast<size_t>(n) == digest_len)) {
    // Sized for the longer of the two digests, so it holds an MD5 result as well.
    unsigned char computed[kSha1Length];
    // The salt is whatever follows the digest; for an unsalted scheme its length comes out as 0
    // and the digest function skips it.
    digest_of(cred, decoded + digest_len, static_cast<size_t>(n) - digest_len, computed);
    rc = equal_in_constant_time(computed, decoded, digest_len) ? 0 : -1;
  }
  if (decoded != local) ber_memfree(decoded);
  return rc;
}

// The unnamed parameters are there to fit LUTIL_PASSWD_CHK_FUNC; the prefix has already been
// removed by passwd_scheme, so passwd is just the base64 text.
int chk_ssha1(const berval *, const berval *passwd, const berval *cred, const char **) {
  return check_digest(passwd, cred, kSha1Base64Length, kSha1Length, true, sha1_of);
}

int chk_sha1(const berval *, const berval *passwd, const berval *cred, const char **) {
  return check_digest(passwd, cred, kSha1Base64Length, kSha1Length, false, sha1_of);
}

int chk_smd5(const berval *, const berval *passwd, const berval *cred, const char **) {
  return check_digest(passwd, cred, kMd5Base64Length, kMd5Length, true, md5_of);
}

int chk_md5(const berval *, const berval *passwd, const berval *cred, const char **) {
  return check_digest(passwd, cred, kMd5Base64Length, kMd5Length, false, md5_of);
}

// Builds what check_digest takes apart: the scheme name followed by the base64 of the digest and
// then the salt. The digest must come first, as the check finds the salt by its offset.
int hash_digest(const berval *scheme, const berval *passwd, berval *hash, size_t digest_len,
                bool salted, DigestFunction *digest_of) {
  unsigned char salt[kSaltLength] = {};
  // Without random bytes the call fails rather than storing a value made with the zeroed salt.
  if (salted && lutil_entropy(salt, sizeof salt) < 0) return -1;
  unsigned char digest[kSha1Length];
  digest_of(passwd, salt, salted ? sizeof salt : 0, digest);
  // Both bervals refer to arrays on this stack frame, which is enough because
  // lutil_passwd_string64 encodes them into a new block before it returns.
  berval digest_bv = {digest_len, reinterpret_cast<char *>(digest)};
  berval salt_bv = {sizeof salt, reinterpret_cast<char *>(salt)};
  return lutil_passwd_string64(scheme, &digest_bv, hash, salted ? &salt_bv : nullptr);
}

int hash_ssha1(const berval *scheme, const berval *passwd, berval *hash, const char **) {
  return hash_digest(scheme, passwd, hash, kSha1Length, true, sha1_of);
}

int hash_sha1(const berval *scheme, const berval *passwd, berval *hash, const char **) {
  return hash_digest(scheme, passwd, hash, kSha1Length, false, sha1_of);
}

int hash_smd5(const berval *scheme, const berval *passwd, berval *hash, const char **) {
  return hash_digest(scheme, passwd, hash, kMd5Length, true, md5_of);
}

int hash_md5(const berval *scheme, const berval *passwd, berval *hash, const char **) {
  return hash_digest(scheme, passwd, hash, kMd5Length, false, md5_of);
}

// The copy carries no {CLEARTEXT} prefix, so lutil_passwd reaches it through the plain comparison
// at its end and not through a check function.
int hash_clear(const berval *, const berval *passwd, berval *hash, const char **) {
  return ber_dupbv(hash, passwd) != nullptr ? 0 : -1;
}

struct Builtin {
  berval *name;
  LUTIL_PASSWD_CHK_FUNC *chk;
  LUTIL_PASSWD_HASH_FUNC *hash;
};

// The null check function of {CLEARTEXT} makes lutil_passwd pass over the entry; it can still be
// chosen for hashing.
const Builtin kBuiltins[] = {
    {&kNameSsha, chk_ssha1, hash_ssha1}, {&kNameSha, chk_sha1, hash_sha1},
    {&kNameSmd5, chk_smd5, hash_smd5},   {&kNameMd5, chk_md5, hash_md5},
    {&kNameCleartext, nullptr, hash_clear}};

// Each scheme added goes in front of the others, so the table is added from its end: lookups
// then meet the schemes in the table's order, {SSHA} (the usual stored form) first. No
// built-in name is the prefix of another, so the order decides only how long a lookup takes.
void register_builtins_locked() {
  builtins_registered.store(true, std::memory_order_release);
  for (auto b = std::rbegin(kBuiltins); b != std::rend(kBuiltins); ++b)
    if (add_locked(b->name, b->chk, b->hash) != 0) break;
}

}  // namespace

int lutil_passwd_init(void) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  register_builtins_locked();
  return 0;
}

// The built-ins go in first, so that the new scheme ends up in front of them. ensure_builtins may
// take registry_mutex itself and std::mutex is not recursive, so it has to run before the lock
// below.
int lutil_passwd_add(berval *scheme, LUTIL_PASSWD_CHK_FUNC *chk, LUTIL_PASSWD_HASH_FUNC *hash) {
  ensure_builtins();
  std::lock_guard<std::mutex> lock(registry_mutex);
  return add_locked(scheme, chk, hash);
}

// No lookup may be running or still hold a scheme pointer, because the nodes are freed here. The
// next pointer is read before its node goes.
void lutil_passwd_destroy(void) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  while (registry != nullptr) {
    SchemeNode *next = registry->sn_next;
    ber_memfree(registry);
    registry = next;
  }
}

int lutil_passwd_scheme(const char *scheme) { return get_scheme(scheme) != nullptr ? 1 : 0; }

// 0 means a match and any other value none: -1 comes from missing or empty input and from the
// built-in checks, 1 from the tests further down. An empty credential is refused before any scheme
// sees it.
int lutil_passwd(const berval *passwd, const berval *cred, const char **schemes,
                 const char **text) {
  if (text != nullptr) *text = nullptr;
  if (cred == nullptr || cred->bv_len == 0 || passwd == nullptr || passwd->bv_len == 0) return -1;
  ensure_builtins();

  // The first allowed scheme with a check function and a fitting prefix decides alone. When its
  // check fails, the stored value is not tried as clear text afterwards.
  for (SchemeNode *node = registry; node != nullptr; node = node->sn_next) {
    const PasswordScheme &scheme = node->sn_scheme;
    berval rest;
    if (scheme.ps_chk != nullptr && passwd_scheme(scheme, passwd, schemes, &rest))
      return scheme.ps_chk(&scheme.ps_name, &rest, cred, text);
  }

  // A braced prefix of a scheme that is unknown or not allowed never matches.
  if (passwd->bv_val[0] == '{') {
    const void *close = memchr(passwd->bv_val, '}', passwd->bv_len);
    // An empty pair of braces names no scheme, so a value starting with {} goes on to the clear
    // text comparison, as does one with no closing brace.
    if (close != nullptr && close != passwd->bv_val + 1) return 1;
  }
  if (!is_allowed_scheme(kNameCleartext.bv_val, schemes)) return 1;
  // equal_in_constant_time reads the same number of bytes from both sides, so the lengths must
  // agree first.
  if (passwd->bv_len != cred->bv_len) return 1;
  return equal_in_constant_time(passwd->bv_val, cred->bv_val, cred->bv_len) ? 0 : 1;
}

int lutil_passwd_hash(const berval *passwd, const char *method, berval *hash, const char **text) {
  const PasswordScheme *scheme = get_scheme(method);
  // Cleared before anything can fail, so that an unknown method or a scheme without a hash
  // function leaves an empty result.
  hash->bv_len = 0;
  hash->bv_val = nullptr;
  if (scheme == nullptr) {
    // The messages are constants of this module; a caller must not free them.
    if (text != nullptr) *text = kTextNotRecognized;
    return -1;
  }
  if (scheme->ps_hash == nullptr) {
    if (text != nullptr) *text = kTextNoHash;
    return -1;
  }
  if (text != nullptr) *text = nullptr;
  return scheme->ps_hash(&scheme->ps_name, passwd, hash, text);
}

// With a salt, digest and salt are joined first so that they are encoded as one run; encoding them
// apart could put padding in the middle. On success b64 owns a new block, which the caller frees.
int lutil_passwd_string64(const berval *sc, const berval *hash, berval *b64, const berval *salt) {
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(hash->bv_val);
  size_t n = hash->bv_len;
  unsigned char *joined = nullptr;
  if (salt != nullptr) {
    n += salt->bv_len;
    joined = static_cast<unsigned char *>(ber_memalloc(n));
    if (joined == nullptr) return -1;
    memcpy(joined, hash->bv_val, hash->bv_len);
    memcpy(joined + hash->bv_len, salt->bv_val, salt->bv_len);
    bytes = joined;
  }
  // Every started group of three bytes takes four characters, plus the terminator: 24 bytes need 8
  // * 4 + 1 = 33, and with {SSHA} in front the block is 39 bytes.
  size_t room = ((n + 2) / 3) * 4 + 1;
  b64->bv_val = static_cast<char *>(ber_memalloc(sc->bv_len + room));
  if (b64->bv_val == nullptr) {
    ber_memfree(joined);
    b64->bv_len = 0;
    return -1;
  }
  // The name is copied without a terminator, since the encoder continues right behind it and ends
  // the string.
  memcpy(b64->bv_val, sc->bv_val, sc->bv_len);
  int rc = lutil_b64_ntop(bytes, n, b64->bv_val + sc->bv_len, room);
  ber_memfree(joined);
  if (rc < 0) {
    // A failed encoding must not leave the caller a half-written value, so the block is freed and
    // the result emptied.
    ber_memfree(b64->bv_val);
    b64->bv_val = nullptr;
    b64->bv_len = 0;
    return -1;
  }
  b64->bv_len = sc->bv_len + static_cast<size_t>(rc);
  BER_ASSERT(strlen(b64->bv_val) == b64->bv_len);
  return 0;
}

int lutil_passwd_generate(berval *pw, ber_len_t len) {
  pw->bv_val = nullptr;
  pw->bv_len = 0;
  if (len == 0) return -1;
  // One byte more than asked for holds the terminator, which bv_len does not count.
  auto *bytes = static_cast<unsigned char *>(ber_memalloc(len + 1));
  if (bytes == nullptr) return -1;
  if (lutil_entropy(bytes, len) < 0) {
    ber_memfree(bytes);
    return -1;
  }
  // The low six bits index the 64 characters, so 0xc1 gives index 1, the letter B. As 256 is a
  // multiple of 64, each character is equally likely; an alphabet of another size would need a
  // different mapping.
  for (ber_len_t i = 0; i < len; i++) bytes[i] = kGeneratedAlphabet[bytes[i] & 63];
  bytes[len] = '\0';
  // The block is handed over to the caller, who has to release it.
  pw->bv_val = reinterpret_cast<char *>(bytes);
  pw->bv_len = len;
  return 0;
}

int lutil_salt_format(const char *) { return 0; }
