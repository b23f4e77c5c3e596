// Reading LDIF (RFC 2849): records from files with "include:" lines that splice other files
// in, logical lines of a record, and the type and value of one line (plain, base64 or read
// from a file: URL).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "text_chars.h"
#include "vds/ldap.h"

// Set from the server's and the tools' debug level while the process is single-threaded.
int ldif_debug = 0;

namespace {

using textchars::IsDigit;

constexpr int kRecordGrowth = 4096;
// Messages about malformed lines go out at the "Parse" level.
constexpr int kLogParse = 0x0800;

// Whitespace of the line parser: blank, TAB, LF, VT, FF and CR.
bool IsLineSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (IsDigit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBlankLine(const char *line, std::size_t len) {
  return (len == 1 && line[0] == '\n') || (len == 2 && line[0] == '\r' && line[1] == '\n');
}

// Decodes base64 text in place, four characters at a time, and NUL-terminates the bytes. A
// '=' ends the value in the third or fourth place of a group; in the first or second place it
// cannot stand for anything and is refused like any other character outside the alphabet.
int DecodeBase64InPlace(char *text, const char *type, ber_len_t *len) {
  char *out = text;
  for (const char *p = text; *p != '\0'; p += 4) {
    int v[4];
    for (int k = 0; k < 4; k++) {
      const char c = p[k];
      v[k] = Base64Value(c);
      if ((v[k] < 0 && c != '=') || (c == '=' && k < 2)) {
        ber_pvt_log_printf(LBER_DEBUG_ANY, ldif_debug,
                           "ldif_parse_line: %s: invalid base64 encoding char (%c) 0x%x\n", type,
                           c, static_cast<unsigned>(static_cast<unsigned char>(c)));
        return -1;
      }
    }
    *out++ = static_cast<char>(v[0] << 2 | v[1] >> 4);
    if (p[2] == '=') break;
    *out++ = static_cast<char>((v[1] & 0x0f) << 4 | v[2] >> 2);
    if (p[3] == '=') break;
    *out++ = static_cast<char>((v[2] & 0x03) << 6 | v[3]);
  }
  *out = '\0';
  *len = static_cast<ber_len_t>(out - text);
  return 0;
}

// Makes room in the caller's record buffer for need more bytes and a NUL: the size grows by
// the piece length plus 4096. false when memory runs out.
bool GrowRecord(char **buf, int *size, std::size_t used, std::size_t need) {
  if (need < static_cast<std::size_t>(*size) - used) return true;
  const std::size_t grown = static_cast<std::size_t>(*size) + need + kRecordGrowth;
  if (grown > static_cast<std::size_t>(INT_MAX)) return false;
  char *bigger = static_cast<char *>(ber_memrealloc(*buf, grown));
  if (bigger == nullptr) return false;
  *buf = bigger;
  *size = static_cast<int>(grown);
  return true;
}

// Follows an "include:" line: opens the file it names and makes it the file being read, the
// current state saved for when it ends. 1 included, 0 out of memory, -1 the file cannot be
// opened.
int FollowInclude(LdifInput *input, const char *line) {
  char *url = ber_strdup(line + std::strlen("include:"));
  if (url == nullptr) return 0;
  std::size_t n = std::strlen(url);
  if (n > 0 && url[n - 1] == '\n') url[--n] = '\0';
  if (n > 0 && url[n - 1] == '\r') url[--n] = '\0';
  const char *start = url;
  while (IsLineSpace(*start)) start++;
  FILE *fp = ldif_open_url(start);
  if (fp == nullptr) {
    ber_pvt_log_printf(LBER_DEBUG_ANY, ldif_debug, "ldif_read_record: include %s failed\n", start);
    ber_memfree(url);
    return -1;
  }
  ber_memfree(url);
  auto *saved = static_cast<LdifInput *>(ber_memalloc(sizeof(LdifInput)));
  if (saved == nullptr) {
    std::fclose(fp);
    return 0;
  }
  *saved = *input;
  input->li_file = fp;
  input->li_previous = saved;
  return 1;
}

}  // namespace

LdifInput *ldif_open(const char *file, const char *mode) {
  FILE *fp = std::fopen(file, mode);
  if (fp == nullptr) return nullptr;
  auto *input = static_cast<LdifInput *>(ber_memcalloc(1, sizeof(LdifInput)));
  if (input == nullptr) {
    std::fclose(fp);
    return nullptr;
  }
  input->li_file = fp;
  return input;
}

void ldif_close(LdifInput *input) {
  if (input == nullptr) return;
  std::fclose(input->li_file);
  for (LdifInput *prev = input->li_previous; prev != nullptr;) {
    LdifInput *next = prev->li_previous;
    std::fclose(prev->li_file);
    ber_memfree(prev);
    prev = next;
  }
  ber_memfree(input);
}

int ldif_read_record(LdifInput *input, unsigned long *lineno, char **buf, int *size) {
  char *line = nullptr;  // one physical line, read whole whatever its length
  std::size_t line_cap = 0;
  std::size_t used = 0;
  bool found = false, in_comment = false;
  int rc = 0;

  for (;;) {
    if (std::feof(input->li_file)) {
      // The end of a file stands in for a blank line: it ends a record in progress; otherwise
      // the end of an included file continues the including one.
      if (found) {
        rc = 1;
        break;
      }
      used = 0;
      in_comment = false;
      LdifInput *saved = input->li_previous;
      if (saved == nullptr) break;  // the end of the input
      std::fclose(input->li_file);
      *input = *saved;
      ber_memfree(saved);
      continue;
    }

    const ssize_t got = getline(&line, &line_cap, input->li_file);
    if (got < 0) {
      if (!std::feof(input->li_file)) break;  // a read error or no memory
      ++*lineno;                              // the blank line that the end stands for
      continue;
    }
    const char *piece = line;
    const std::size_t len = static_cast<std::size_t>(got);
    ++*lineno;

    if (IsBlankLine(piece, len)) {
      if (found) {
        rc = 1;
        break;
      }
      used = 0;  // comments before a record are dropped with it
      in_comment = false;
      continue;
    }
    if (!found) {
      if (piece[0] == '#') {
        in_comment = true;
      } else if (!(in_comment && piece[0] == ' ')) {
        if (strncasecmp(piece, "include:", 8) == 0) {
          const int included = FollowInclude(input, piece);
          if (included != 1) {
            rc = included;
            break;
          }
          continue;
        }
        found = true;
        if (IsDigit(piece[0])) continue;  // an index line before the record
      }
    }
    const bool add_newline = piece[len - 1] != '\n';
    if (!GrowRecord(buf, size, used, len + add_newline)) {
      rc = 0;
      break;
    }
    std::memcpy(*buf + used, piece, len);
    used += len;
    if (add_newline) (*buf)[used++] = '\n';
  }
  if (*buf != nullptr) (*buf)[used] = '\0';
  std::free(line);
  return rc;
}

char *ldif_getline(char **next) {
  for (;;) {
    char *line = *next;
    if (line == nullptr || *line == '\n' || *line == '\0') return nullptr;
    char *nl = std::strchr(line, '\n');
    // A line break followed by a space continues the line; both become CRs, which the line
    // parser removes.
    while (nl != nullptr && nl[1] == ' ') {
      nl[0] = nl[1] = '\r';
      nl = std::strchr(nl + 2, '\n');
    }
    if (nl == nullptr) {
      *next = nullptr;
    } else if (nl[1] == '\r' && nl[2] == '\n') {
      // A blank line in CR LF form: stop at its LF so that the next call ends the record.
      nl[0] = nl[1] = '\0';
      *next = nl + 2;
    } else {
      *nl = '\0';
      *next = nl + 1;
    }
    if (*line != '#') return line;
  }
}

int ldif_countlines(const char *text) {
  if (text == nullptr) return 0;
  int n = 0;
  for (const char *p = std::strchr(text, '\n'); p != nullptr; p = std::strchr(p + 1, '\n'))
    if (p[1] != ' ') n++;
  return n;
}

int ldif_parse_line2(char *line, berval *type, berval *value, int *freeval) {
  BER_BVZERO(type);
  BER_BVZERO(value);
  while (IsLineSpace(*line)) line++;

  char *work = line;
  if (freeval != nullptr) {
    *freeval = 0;
  } else {
    work = ber_strdup(line);
    if (work == nullptr) {
      ber_pvt_log_printf(LBER_DEBUG_ANY, ldif_debug, "ldif_parse_line: line malloc failed\n");
      return -1;
    }
  }
  auto fail = [&](char *fetched) {
    ber_memfree(fetched);
    if (freeval == nullptr) ber_memfree(work);
    BER_BVZERO(type);
    BER_BVZERO(value);
    return -1;
  };

  char *colon = std::strchr(work, ':');
  if (colon == nullptr) {
    ber_pvt_log_printf(kLogParse, ldif_debug, "ldif_parse_line: missing ':' after %s\n",
                       work);
    return fail(nullptr);
  }
  *colon = '\0';
  for (char *q = colon - 1; q > work && IsLineSpace(*q); q--) *q = '\0';
  const char *type_text = work;

  char *p = colon + 1;
  const bool url = *p == '<';
  const bool b64 = *p == ':';
  if (url || b64) p++;
  while (IsLineSpace(*p)) p++;
  // Continuation marks of ldif_getline and CR line ends are dropped.
  char *o = p;
  for (const char *s = p; *s != '\0'; s++)
    if (*s != '\r') *o++ = *s;
  *o = '\0';

  char *val = p;
  ber_len_t vlen = 0;
  char *fetched = nullptr;
  if (b64) {
    if (*p == '\0') {
      ber_pvt_log_printf(kLogParse, ldif_debug, "ldif_parse_line: %s missing base64 value\n",
                         type_text);
      return fail(nullptr);
    }
    if (DecodeBase64InPlace(p, type_text, &vlen) != 0) return fail(nullptr);
  } else if (url) {
    if (*p == '\0') {
      ber_pvt_log_printf(kLogParse, ldif_debug, "ldif_parse_line: %s missing URL value\n",
                         type_text);
      return fail(nullptr);
    }
    if (ldif_fetch_url(p, &fetched, &vlen) != 0) {
      ber_pvt_log_printf(LBER_DEBUG_ANY, ldif_debug,
                         "ldif_parse_line: %s: URL \"%s\" fetch failed\n", type_text, p);
      return fail(nullptr);
    }
    val = fetched;
    if (freeval != nullptr) *freeval = 1;
  } else {
    vlen = static_cast<ber_len_t>(o - p);
  }

  if (freeval != nullptr) {
    type->bv_val = work;
    type->bv_len = std::strlen(work);
    value->bv_val = val;
    value->bv_len = vlen;
    return 0;
  }
  char *type_copy = ber_strdup(work);
  if (type_copy == nullptr) {
    ber_pvt_log_printf(LBER_DEBUG_ANY, ldif_debug, "ldif_parse_line: type malloc failed\n");
    return fail(fetched);
  }
  if (fetched == nullptr) {
    val = static_cast<char *>(ber_memalloc(vlen + 1));
    if (val == nullptr) {
      ber_pvt_log_printf(LBER_DEBUG_ANY, ldif_debug, "ldif_parse_line: value malloc failed\n");
      ber_memfree(type_copy);
      return fail(nullptr);
    }
    std::memcpy(val, p, vlen);
    val[vlen] = '\0';
  }
  ber_memfree(work);
  type->bv_val = type_copy;
  type->bv_len = std::strlen(type_copy);
  value->bv_val = val;
  value->bv_len = vlen;
  return 0;
}

int ldif_parse_line(char *line, char **type, char **value, ber_len_t *vlen) {
  berval t, v;
  const int rc = ldif_parse_line2(line, &t, &v, nullptr);
  *type = t.bv_val;
  *value = v.bv_val;
  *vlen = v.bv_len;
  return rc;
}

FILE *ldif_open_url(const char *url) {
  if (strncasecmp(url, "file:", 5) != 0) return nullptr;
  const char *path = url + 5;
  if (path[0] == '/' && path[1] == '/') {
    path += 2;
    if (*path != '/') return nullptr;  // only the empty host (this machine)
  }
  char *copy = ber_strdup(path);
  if (copy == nullptr) return nullptr;
  FILE *fp = std::fopen(ldap_pvt_hex_unescape(copy), "rb");
  ber_memfree(copy);
  return fp;
}

int ldif_fetch_url(const char *url, char **valuep, ber_len_t *vlenp) {
  *valuep = nullptr;
  *vlenp = 0;
  FILE *fp = ldif_open_url(url);
  if (fp == nullptr) return -1;
  char chunk[1024];
  char *value = nullptr;
  std::size_t total = 0, n;
  while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) {
    char *bigger = static_cast<char *>(ber_memrealloc(value, total + n + 1));
    if (bigger == nullptr) {
      ber_memfree(value);
      std::fclose(fp);
      return -1;
    }
    value = bigger;
    std::memcpy(value + total, chunk, n);
    total += n;
  }
  // A read that fails part way would hand back a cut-off value as if it were whole.
  const bool failed = std::ferror(fp) != 0;
  std::fclose(fp);
  if (failed) {
    ber_memfree(value);
    return -1;
  }
  if (value == nullptr) {
    value = static_cast<char *>(ber_memalloc(1));
    if (value == nullptr) return -1;
  }
  value[total] = '\0';
  *valuep = value;
  *vlenp = total;
  return 0;
}
