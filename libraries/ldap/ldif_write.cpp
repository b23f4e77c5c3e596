// Writing LDIF lines: the type, a colon and the value, switching to base64 where the value is
// not safe text or the attribute type always needs it, and folding long lines.
#include <cstring>
#include <strings.h>

#include "vds/ldap.h"

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One attribute type whose values are always written base64-encoded.
struct MustBase64 {
  berval name;
  berval oid;
};

constexpr int kBuiltinMustBase64 = 1;
const MustBase64 kBuiltinMustBase64List[kBuiltinMustBase64 + 1] = {
    {BER_BVC("userPassword"), BER_BVC("2.5.4.35")},
    {BER_BVNULL, BER_BVNULL},
};

// The list in use: the built-in one, or a heap copy once a type was registered. It changes
// only while the process is single-threaded (start-up and shutdown), so it has no lock.
const MustBase64 *must_b64_encode = kBuiltinMustBase64List;
MustBase64 *must_b64_heap = nullptr;

bool ldif_must_b64_encode(const char *name) {
  const std::size_t n = std::strlen(name);
  for (const MustBase64 *e = must_b64_encode; e->name.bv_len != 0; e++) {
    if (e->name.bv_len == n && strncasecmp(e->name.bv_val, name, n) == 0) return true;
    if (e->oid.bv_len == n && std::strncmp(e->oid.bv_val, name, n) == 0) return true;
  }
  return false;
}

bool IsGraphic(unsigned char c) { return c >= 0x21 && c <= 0x7e; }
bool IsPrintable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// The first and last byte rules shared by the writer and ldif_is_not_printable.
bool EndsAreSafe(const unsigned char *v, ber_len_t len) {
  return IsGraphic(v[0]) && v[0] != ':' && v[0] != '<' && IsGraphic(v[len - 1]);
}

// A value written as it stands by LDIF_PUT_DETECT.
bool IsSafeText(const char *name, const char *val, ber_len_t len) {
  const auto *v = reinterpret_cast<const unsigned char *>(val);
  if (!EndsAreSafe(v, len)) return false;
  for (ber_len_t i = 0; i < len; i++)
    if (!IsPrintable(v[i])) return false;
  return std::strstr(name, ";binary") == nullptr && !ldif_must_b64_encode(name);
}

// Appends bytes to the output line, folding with a newline and a space first whenever the
// column counter is past the limit.
class LineWriter {
 public:
  LineWriter(char *out, ber_len_t width) : out_(out), width_(width) {}
  void Put(char c) {
    *out_++ = c;
    column_++;
  }
  void Put(const char *s, std::size_t n) {
    for (std::size_t i = 0; i < n; i++) Put(s[i]);
  }
  // Folds before the byte when the counter minus slack is past the width.
  void PutFolded(char c, ber_len_t slack) {
    if (column_ > slack && column_ - slack > width_) {
      *out_++ = '\n';
      *out_++ = ' ';
      column_ = 1;
    }
    Put(c);
  }
  void EndLine() { *out_++ = '\n'; }
  char *end() const { return out_; }

 private:
  char *out_;
  ber_len_t width_;
  ber_len_t column_ = 0;
};

}  // namespace

int ldif_is_not_printable(const char *val, ber_len_t len) {
  if (val == nullptr || len == 0) return -1;
  const auto *v = reinterpret_cast<const unsigned char *>(val);
  if (!EndsAreSafe(v, len)) return 1;
  for (ber_len_t i = 0; i < len && v[i] != '\0'; i++)
    if (!IsPrintable(v[i])) return 1;
  return 0;
}

int ldif_must_b64_encode_register(const char *name, const char *oid) {
  BER_ASSERT(name != NULL);
  BER_ASSERT(oid != NULL);
  const std::size_t n = std::strlen(name);
  int count = 0;
  for (const MustBase64 *e = must_b64_encode; e->name.bv_len != 0; e++, count++)
    if (e->name.bv_len == n && strncasecmp(e->name.bv_val, name, n) == 0) return 1;

  auto *list = static_cast<MustBase64 *>(ber_memalloc(sizeof(MustBase64) * (count + 2)));
  if (list == nullptr) return 1;
  char *name_copy = ber_strdup(name);
  char *oid_copy = ber_strdup(oid);
  if (name_copy == nullptr || oid_copy == nullptr) {
    ber_memfree(name_copy);
    ber_memfree(oid_copy);
    ber_memfree(list);
    return 1;
  }
  std::memcpy(list, must_b64_encode, sizeof(MustBase64) * count);
  list[count].name = {n, name_copy};
  list[count].oid = {std::strlen(oid), oid_copy};
  list[count + 1] = {BER_BVNULL, BER_BVNULL};
  ber_memfree(must_b64_heap);
  must_b64_heap = list;
  must_b64_encode = list;
  return 0;
}

void ldif_must_b64_encode_release(void) {
  if (must_b64_heap == nullptr) return;
  // Registered types follow the built-in ones; only theirs are heap strings.
  for (MustBase64 *e = must_b64_heap + kBuiltinMustBase64; e->name.bv_len != 0; e++) {
    ber_memfree(e->name.bv_val);
    ber_memfree(e->oid.bv_val);
  }
  ber_memfree(must_b64_heap);
  must_b64_heap = nullptr;
  must_b64_encode = kBuiltinMustBase64List;
}

void ldif_sput_wrap(char **out, int type, const char *name, const char *val, ber_len_t vlen,
                    ber_len_t width) {
  if (width == 0) width = LDIF_LINE_WIDTH;
  LineWriter w(*out, width);

  if (type == LDIF_PUT_BLANK) {
    w.EndLine();
    *out = w.end();
    return;
  }
  if (type == LDIF_PUT_COMMENT) {
    w.Put('#');
    if (vlen != 0) w.Put(' ');
  }
  if (name == nullptr) BER_ASSERT(type == LDIF_PUT_COMMENT);
  if (name != nullptr) {
    w.Put(name, std::strlen(name));
    if (type != LDIF_PUT_COMMENT) w.Put(':');
  }
  if (vlen == 0 || type == LDIF_PUT_EMPTY) {
    w.EndLine();
    *out = w.end();
    return;
  }

  switch (type) {
    case LDIF_PUT_PLAIN:
    case LDIF_PUT_PREENCODED:
    case LDIF_PUT_URLREF:
      if (type == LDIF_PUT_PREENCODED) w.Put(':');
      if (type == LDIF_PUT_URLREF) w.Put('<');
      w.Put(' ');
      [[fallthrough]];
    case LDIF_PUT_COMMENT:
      for (ber_len_t i = 0; i < vlen; i++) w.PutFolded(val[i], 0);
      w.EndLine();
      *out = w.end();
      return;
    case LDIF_PUT_DETECT:
      if (IsSafeText(name, val, vlen)) {
        w.Put(' ');
        for (ber_len_t i = 0; i < vlen; i++) w.PutFolded(val[i], 1);
        w.EndLine();
        *out = w.end();
        return;
      }
      break;
    default:
      break;
  }

  // Base64, for unsafe text, LDIF_PUT_BASE64 and any other kind.
  w.Put(':');
  w.Put(' ');
  const auto *v = reinterpret_cast<const unsigned char *>(val);
  for (ber_len_t i = 0; i < vlen; i += 3) {
    const unsigned b0 = v[i];
    const unsigned b1 = i + 1 < vlen ? v[i + 1] : 0;
    const unsigned b2 = i + 2 < vlen ? v[i + 2] : 0;
    w.PutFolded(kBase64Alphabet[b0 >> 2], 1);
    w.PutFolded(kBase64Alphabet[(b0 & 0x03) << 4 | b1 >> 4], 1);
    w.PutFolded(i + 1 < vlen ? kBase64Alphabet[(b1 & 0x0f) << 2 | b2 >> 6] : '=', 1);
    w.PutFolded(i + 2 < vlen ? kBase64Alphabet[b2 & 0x3f] : '=', 1);
  }
  w.EndLine();
  *out = w.end();
}

void ldif_sput(char **out, int type, const char *name, const char *val, ber_len_t vlen) {
  ldif_sput_wrap(out, type, name, val, vlen, LDIF_LINE_WIDTH);
}

char *ldif_put_wrap(int type, const char *name, const char *val, ber_len_t vlen,
                    ber_len_t width) {
  const ber_len_t nlen = name != nullptr ? std::strlen(name) : 0;
  const ber_len_t b64 = (4 * vlen) / 3;
  ber_len_t fold = 0;
  if (width != LDIF_LINE_WIDTH_MAX)
    fold = ((b64 + nlen + 6) / (width == 0 ? LDIF_LINE_WIDTH : width)) * 2;
  char *buf = static_cast<char *>(ber_memalloc(nlen + b64 + fold + 8));
  if (buf == nullptr) {
    ber_pvt_log_printf(LBER_DEBUG_ANY, ldif_debug, "ldif_type_and_value: malloc failed!");
    return nullptr;
  }
  char *p = buf;
  ldif_sput_wrap(&p, type, name, val, vlen, width);
  *p = '\0';
  return buf;
}

char *ldif_put(int type, const char *name, const char *val, ber_len_t vlen) {
  return ldif_put_wrap(type, name, val, vlen, LDIF_LINE_WIDTH);
}
