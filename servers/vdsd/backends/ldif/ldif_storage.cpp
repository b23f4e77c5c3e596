// The LDIF backend's files: the path of an entry from its normalized DN, and an entry file's
// bytes (two header lines with the CRC-32 of the LDIF text after them), read whole and written
// through a flushed temporary file that is renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "backends/ldif/ldif.h"
#include "base/log.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/entry_ldif.h"
#include "vds/ldap.h"

namespace {

constexpr char kHeaderFormat[] = "# AUTO-GENERATED FILE - DO NOT EDIT!! Use dirchange.\n# CRC32 %08x\n";
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool needs_escape(char c) { return c == '/' || c == ':' || c == '.'; }

// The components of a path below the base directory, in order: the whole suffix first, then
// each RDN below it down to the entry's own. fn(begin, end) returns false to stop the walk.
template <class Fn>
void for_each_component(const berval *dn, ber_len_t suffix_len, Fn fn) {
  const char *start = dn->bv_val;
  const char *end = dn->bv_val + dn->bv_len;
  const char *next = end - suffix_len;
  while (end > start) {
    while (next > start && *--next != ',') {
    }
    const char *begin = *next == ',' ? next + 1 : next;
    if (!fn(begin, end)) return;
    end = next;
  }
}

ber_len_t escaped_length(const char *begin, const char *end) {
  ber_len_t len = 0;
  for (const char *p = begin; p < end; ++p) len += needs_escape(*p) ? 3 : 1;
  return len;
}

constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  // Table k gives the effect of a byte followed by k zero bytes, for eight bytes a pass.
  for (std::uint32_t n = 0; n < 256; ++n)
    for (int k = 1; k < 8; ++k) t[k][n] = t[0][t[k - 1][n] & 0xff] ^ (t[k - 1][n] >> 8);
  return t;
}

constexpr auto kCrcTables = make_crc_tables();

const char *error_text(int err) { return err != 0 ? std::strerror(err) : "unknown error"; }

// Flushes a directory so that the names just made or renamed in it survive a crash: 0 or the
// error number.
int sync_directory(const char *dir) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno;
  int err = 0;
  if (fsync(fd) != 0) err = errno;
  close(fd);
  return err;
}

// The directory part of a path (up to its last "/"), or "." without one.
std::string_view directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

}  // namespace

int ldif_sync_directory_of(const char *path) {
  const std::string dir(directory_of(path));
  const int err = sync_directory(dir.c_str());
  if (err != 0)
    vds_log(VDS_LOG_ANY, "ldif_write_entry: %s \"%s\": %s\n", "cannot flush directory of", path,
            error_text(err));
  return err;
}

int ndn2path(Operation *op, berval *dn, berval *res, int empty_ok, const char **text) {
  LdifDb *li = ldif_db(op->o_bd);
  BER_ASSERT(dn != nullptr && dn->bv_val != nullptr);
  BER_ASSERT(op->o_bd->be_nsuffix != nullptr && op->o_bd->be_nsuffix[0].bv_val != nullptr);
  const berval *suffix = &op->o_bd->be_nsuffix[0];
  if (dn->bv_len == 0 && !empty_ok) return LDAP_UNWILLING_TO_PERFORM;
  // An internal caller may ask for any DN; one outside the database has no file here.
  if (!dnIsSuffix(dn, suffix)) return LDAP_NO_SUCH_OBJECT;
  // A NUL would end the file name early, and a component longer than a file name can be would
  // fail later with a less helpful error; both are refused here.
  if (std::memchr(dn->bv_val, '\0', dn->bv_len) != nullptr) {
    if (text != nullptr) *text = LDIF_TEXT_NUL_IN_DN;
    return LDAP_UNWILLING_TO_PERFORM;
  }
  bool too_long = false;
  for_each_component(dn, suffix->bv_len, [&](const char *begin, const char *end) {
    too_long = escaped_length(begin, end) > static_cast<ber_len_t>(LDIF_MAX_COMPONENT);
    return !too_long;
  });
  if (too_long) {
    if (text != nullptr) *text = LDIF_TEXT_COMPONENT_TOO_LONG;
    return LDAP_UNWILLING_TO_PERFORM;
  }

  ber_len_t reserved = li->ldb_base_path.bv_len + dn->bv_len + 1 + LDIF_SUFFIX_LEN;
  for (ber_len_t i = 0; i < dn->bv_len; ++i)
    if (needs_escape(dn->bv_val[i])) reserved += 2;
  char *buf = static_cast<char *>(ch_malloc(reserved + 1));
  char *out = buf;
  std::memcpy(out, li->ldb_base_path.bv_val, li->ldb_base_path.bv_len);
  out += li->ldb_base_path.bv_len;
  for_each_component(dn, suffix->bv_len, [&](const char *begin, const char *end) {
    *out++ = '/';
    for (const char *p = begin; p < end; ++p) {
      if (needs_escape(*p)) {
        const auto byte = static_cast<unsigned char>(*p);
        *out++ = '\\';
        *out++ = kHexDigits[byte >> 4];
        *out++ = kHexDigits[byte & 0x0f];
      } else {
        *out++ = *p;
      }
    }
    return true;
  });
  std::memcpy(out, LDIF_SUFFIX, LDIF_SUFFIX_LEN + 1);
  out += LDIF_SUFFIX_LEN;
  res->bv_val = buf;
  res->bv_len = static_cast<ber_len_t>(out - buf);
  BER_ASSERT(res->bv_len <= reserved);
  return LDAP_SUCCESS;
}

char *fullpath_alloc(berval *res, const berval *dir, ber_len_t maxlen) {
  res->bv_val = static_cast<char *>(ber_memalloc(dir->bv_len + maxlen + 2));
  if (res->bv_val == nullptr) {
    vds_log(VDS_LOG_ANY, "back-ldif: out of memory\n");
    res->bv_len = 0;
    return nullptr;
  }
  std::memcpy(res->bv_val, dir->bv_val, dir->bv_len);
  res->bv_val[dir->bv_len] = '/';
  res->bv_val[dir->bv_len + 1] = '\0';
  res->bv_len = dir->bv_len + 1;
  return res->bv_val + res->bv_len;
}

int get_parent_path(berval *dnpath, berval *res) {
  ber_len_t i = dnpath->bv_len;
  while (i > 0 && dnpath->bv_val[i] != '/') --i;
  if (res != nullptr) {
    res->bv_val = static_cast<char *>(ber_memalloc(i + 1 + LDIF_SUFFIX_LEN));
    if (res->bv_val == nullptr) return LDAP_OTHER;
    std::memcpy(res->bv_val, dnpath->bv_val, i);
  } else {
    res = dnpath;
  }
  res->bv_len = i;
  std::memcpy(res->bv_val + i, LDIF_SUFFIX, LDIF_SUFFIX_LEN + 1);
  res->bv_val[i] = '\0';
  return LDAP_SUCCESS;
}

char *ldif_tempname(const berval *path) {
  const ber_len_t len = path->bv_len - LDIF_SUFFIX_LEN;
  char *name = static_cast<char *>(ber_memalloc(path->bv_len + 3));
  if (name == nullptr) return nullptr;
  std::memcpy(name, path->bv_val, len);
  std::memcpy(name + len, ".XXXXXX", sizeof ".XXXXXX");
  return name;
}

std::uint32_t crc32(const void *bytes, std::uint32_t len) {
  const auto *p = static_cast<const unsigned char *>(bytes);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (; len >= 8; len -= 8, p += 8) {
    crc ^= static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    crc = kCrcTables[7][crc & 0xff] ^ kCrcTables[6][(crc >> 8) & 0xff] ^
          kCrcTables[5][(crc >> 16) & 0xff] ^ kCrcTables[4][crc >> 24] ^ kCrcTables[3][p[4]] ^
          kCrcTables[2][p[5]] ^ kCrcTables[1][p[6]] ^ kCrcTables[0][p[7]];
  }
  for (; len > 0; --len, ++p) crc = kCrcTables[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
  return ~crc;
}

int ldif_read_file(const char *path, char **datap) {
  const char *msg = nullptr;
  int err = 0;
  char *data = nullptr;
  int rc = LDAP_SUCCESS;

  if (datap == nullptr) {
    struct stat st;
    if (stat(path, &st) != 0) {
      err = errno;
      rc = LDAP_OTHER;
    } else {
      msg = "entry file exists";
    }
  } else {
    const int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      err = errno;
      rc = LDAP_OTHER;
    } else if (st.st_size > INT_MAX - 2) {
      msg = "bad stat() size";
      rc = LDAP_OTHER;
    } else {
      const auto size = static_cast<ber_len_t>(st.st_size);
      data = static_cast<char *>(ber_memalloc(size + 2));
      if (data == nullptr) {
        err = ENOMEM;
        rc = LDAP_OTHER;
      } else {
        ber_len_t got = 0;
        while (got < size + 1) {
          const ssize_t n = read(fd, data + got, size + 1 - got);
          if (n > 0) {
            got += static_cast<ber_len_t>(n);
          } else if (n < 0 && errno == EINTR) {
            continue;
          } else {
            if (n < 0) err = errno;
            break;
          }
        }
        data[got] = '\0';
        if (err != 0) {
          rc = LDAP_OTHER;
        } else if (got == size + 1) {
          // The file grew since fstat.
          msg = "bad stat() size";
          rc = LDAP_OTHER;
        }
      }
    }
    if (fd >= 0 && close(fd) != 0 && rc == LDAP_SUCCESS) {
      err = errno;
      rc = LDAP_OTHER;
    }
  }

  if (rc == LDAP_SUCCESS && datap != nullptr) {
    const char *crcp = std::strstr(data, "\n# CRC32");
    if (crcp == nullptr) {
      msg = "read entry file without checksum";
    } else {
      unsigned stored = 0;
      if (std::sscanf(crcp + 9, "%08x", &stored) != 1) stored = 0;
      std::uint32_t computed = 1;
      if (const char *nl = std::strchr(crcp + 1, '\n'); nl != nullptr) {
        ++nl;
        computed = crc32(nl, static_cast<std::uint32_t>(std::strlen(nl)));
      }
      if (stored != computed) {
        // A damaged entry is refused: handing it out would serve or rewrite corrupt data.
        vds_log(VDS_LOG_ANY, "ldif_read_file: checksum error on \"%s\"\n", path);
        ber_memfree(data);
        return LDAP_OTHER;
      }
      msg = "read entry file";
    }
  }

  if (rc == LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "ldif_read_file: %s: \"%s\"\n", msg, path);
    if (datap != nullptr) *datap = data;
    return LDAP_SUCCESS;
  }
  ber_memfree(data);
  if (msg == nullptr && err == ENOENT) {
    vds_log(VDS_LOG_TRACE, "ldif_read_file: no entry file \"%s\"\n", path);
    return LDAP_NO_SUCH_OBJECT;
  }
  vds_log(VDS_LOG_ANY, "ldif_read_file: %s for \"%s\"\n", msg != nullptr ? msg : error_text(err),
          path);
  return LDAP_OTHER;
}

int write_data(int fd, const char *buf, ber_len_t len, int *save_errno) {
  while (len > 0) {
    const ssize_t n = write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      *save_errno = errno;
      return -1;
    }
    buf += n;
    len -= static_cast<ber_len_t>(n);
  }
  return 0;
}

int spew_file(int fd, const char *ldif, int len, int *save_errno) {
  char header[sizeof kHeaderFormat + 8];
  const int hlen = std::snprintf(header, sizeof header, kHeaderFormat,
                                 crc32(ldif, static_cast<std::uint32_t>(len)));
  int rc = write_data(fd, header, static_cast<ber_len_t>(hlen), save_errno);
  if (rc == 0) rc = write_data(fd, ldif, static_cast<ber_len_t>(len), save_errno);
  return rc;
}

int ldif_write_entry(Operation *op, Entry *e, const berval *path, const char *parentdir,
                     const char **text) {
  int rc = LDAP_OTHER;
  if (op->o_abandon.load() != 0) return RESULT_NO_REPLY;

  if (parentdir != nullptr) {
    if (mkdir(parentdir, 0750) != 0) {
      const int err = errno;
      vds_log(VDS_LOG_ANY, "ldif_write_entry: %s \"%s\": %s\n", "cannot create parent directory",
              parentdir, error_text(err));
      *text = "internal error (cannot create parent directory)";
      return rc;
    }
    // The new directory's name lives in its own parent, which is flushed too.
    if (ldif_sync_directory_of(parentdir) != 0) {
      *text = "internal error (cannot create parent directory)";
      return rc;
    }
  }

  char *tmpfname = ldif_tempname(path);
  const int fd = tmpfname != nullptr ? mkstemp(tmpfname) : -1;
  if (fd < 0) {
    const int err = tmpfname != nullptr ? errno : ENOMEM;
    vds_log(VDS_LOG_ANY, "ldif_write_entry: %s for \"%s\": %s\n", "cannot create file",
            e->e_name.bv_val, error_text(err));
    *text = "internal error (cannot create file)";
    ber_memfree(tmpfname);
    return rc;
  }

  // The file holds only the entry's own RDN; the rest of the DN is its place in the tree.
  int save_errno = 0;
  int res = -1;
  const ber_len_t dn_len = e->e_name.bv_len;
  berval rdn;
  dnRdn(&e->e_name, &rdn);
  if (rdn.bv_len < dn_len) {
    e->e_name.bv_val[rdn.bv_len] = '\0';
    e->e_name.bv_len = rdn.bv_len;
  }
  {
    MutexLock lock(&entry2str_mutex);
    int len = 0;
    if (const char *ldif = entry2str(e, &len); ldif != nullptr)
      res = spew_file(fd, ldif, len, &save_errno);
  }
  if (rdn.bv_len < dn_len) {
    e->e_name.bv_val[rdn.bv_len] = ',';
    e->e_name.bv_len = dn_len;
  }

  // The bytes reach the disk before the name does, so a crash leaves the old file or the new
  // one, never a short one.
  if (res == 0 && fsync(fd) != 0) {
    save_errno = errno;
    res = -1;
  }
  if (close(fd) != 0 && res == 0) {
    save_errno = errno;
    res = -1;
  }

  if (res == 0) {
    if (rename(tmpfname, path->bv_val) == 0) {
      if (ldif_sync_directory_of(path->bv_val) != 0) {
        *text = "internal error (cannot flush entry directory)";
      } else {
        vds_log(VDS_LOG_TRACE, "ldif_write_entry: wrote entry \"%s\"\n", e->e_name.bv_val);
        rc = LDAP_SUCCESS;
      }
    } else {
      const int err = errno;
      vds_log(VDS_LOG_ANY, "ldif_write_entry: could not put entry file for \"%s\" in place: %s\n",
              e->e_name.bv_val, error_text(err));
      *text = "internal error (could not put entry file in place)";
      unlink(tmpfname);
    }
  } else {
    // A conversion that gave no text has no error number and no message of its own.
    if (save_errno != 0) {
      vds_log(VDS_LOG_ANY, "ldif_write_entry: %s \"%s\": %s\n", "write error to", tmpfname,
              error_text(save_errno));
      *text = "internal error (write error to entry file)";
    }
    unlink(tmpfname);
  }
  ber_memfree(tmpfname);
  return rc;
}

int ldif_read_entry(Operation *op, const char *path, berval *pdn, berval *pndn, Entry **entryp,
                    const char **text) {
  if (op->o_abandon.load() != 0 && op->o_tag != LDAP_REQ_BIND) return RESULT_NO_REPLY;

  char *data = nullptr;
  int rc = ldif_read_file(path, entryp != nullptr ? &data : nullptr);
  if (rc == LDAP_SUCCESS) {
    if (entryp != nullptr) {
      Entry *e = str2entry(data);
      ber_memfree(data);
      if (e == nullptr) {
        rc = LDAP_OTHER;
        if (text != nullptr) *text = "internal error (cannot parse some entry file)";
      } else {
        if (pdn != nullptr && pdn->bv_len != 0) {
          berval name, nname;
          build_new_dn(&name, pdn, &e->e_name, nullptr);
          build_new_dn(&nname, pndn, &e->e_nname, nullptr);
          if (e->e_nname.bv_val != e->e_name.bv_val) ch_free(e->e_nname.bv_val);
          ch_free(e->e_name.bv_val);
          e->e_name = name;
          e->e_nname = nname;
        }
        *entryp = e;
      }
    }
  } else if (rc == LDAP_OTHER && text != nullptr) {
    *text = entryp != nullptr ? "internal error (cannot read some entry file)"
                              : "internal error (cannot stat some entry file)";
  }
  return rc;
}
