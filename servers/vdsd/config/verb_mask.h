// Keyword tables: rows of a word and its bits, ended by a row with an empty word.
#pragma once

#include <cstdint>

#include "vds/ber.h"

struct VerbMask {
  berval word;
  std::uint64_t mask;
};

// The index of the row whose word equals the word (same length, any case); the index of the
// end row when there is none.
int verb_to_mask(const char *word, const VerbMask *v);
