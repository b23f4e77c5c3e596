// Keyword tables.
#include "config/verb_mask.h"

#include <cstring>
#include <strings.h>

int verb_to_mask(const char *word, const VerbMask *v) {
  const std::size_t len = std::strlen(word);
  int i = 0;
  for (; v[i].word.bv_val != nullptr; ++i) {
    if (v[i].word.bv_len == len && strncasecmp(word, v[i].word.bv_val, len) == 0) break;
  }
  return i;
}
