// Reading a password from a file.
#include "vds/util.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char kPublicWarning[] = "Warning: Password file %s is publicly readable/writeable\n";
constexpr ber_len_t kInitialSize = 4096;

// Frees a buffer that may hold part of a secret.
void discard(char *data, ber_len_t size) {
  explicit_bzero(data, size);
  ber_memfree(data);
}

}  // namespace

int lutil_get_filed_password(const char *filename, berval *out) {
  FILE *f = fopen(filename, "r");
  if (f == nullptr) {
    perror(filename);
    return -1;
  }
  // Unbuffered: the secret is read straight into our own buffer and nowhere else.
  setvbuf(f, nullptr, _IONBF, 0);
  out->bv_val = nullptr;
  out->bv_len = 0;

  ber_len_t size = kInitialSize;
  struct stat sb;
  if (fstat(fileno(f), &sb) == 0) {
    if (sb.st_mode & 006) fprintf(stderr, kPublicWarning, filename);
    if (sb.st_size > 0) size = static_cast<ber_len_t>(sb.st_size);
  }

  char *data = static_cast<char *>(ber_memalloc(size + 1));
  if (data == nullptr) {
    perror(filename);
    fclose(f);
    return -1;
  }
  ber_len_t len = 0;
  for (;;) {
    if (len == size) {
      // Grown by copying, so that no part of the secret is left in a freed block.
      ber_len_t bigger = size * 2 + 1;
      char *grown = static_cast<char *>(ber_memalloc(bigger + 1));
      if (grown == nullptr) {
        discard(data, size + 1);
        fclose(f);
        return -1;
      }
      memcpy(grown, data, len);
      discard(data, size + 1);
      data = grown;
      size = bigger;
    }
    size_t n = fread(data + len, 1, size - len, f);
    len += n;
    if (n == 0 || len < size) {
      if (ferror(f)) {
        discard(data, size + 1);
        fclose(f);
        return -1;
      }
      if (feof(f)) break;
    }
  }
  data[len] = '\0';
  fclose(f);
  out->bv_val = data;
  out->bv_len = len;
  return 0;
}
