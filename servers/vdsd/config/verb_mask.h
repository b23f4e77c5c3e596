// Keyword tables: sets of flags named by words (VerbMask), the functions that turn words into
// masks and masks back into words, and the run-time registries built on them (the log levels
// of config/log_levels.h, the LDAP result-code names). Includes only the BER library, so that
// any part of the server may name its keywords with it.
#pragma once

#include <cstdint>

#include "vds/ber.h"

// One word and its bits; tables end with a row whose word is empty (bv_val NULL). A row with
// mask 0 is an alias: words take the mask of the nearest earlier row with a non-zero mask.
struct VerbMask {
  berval word;
  std::uint64_t mask;
};

// A table row from a literal word.
#define VDS_VERB(text, bits) \
  VerbMask { berval{sizeof(text) - 1, const_cast<char *>(text)}, (bits) }
#define VDS_VERB_END \
  VerbMask { berval{0, nullptr}, 0 }

// Index of the first row whose word equals the word (ignoring case, whole length); the index
// of the end row when none does.
int bverb_to_mask(const berval *word, const VerbMask *table);
int verb_to_mask(const char *word, const VerbMask *table);
// ORs the bits of argv[1..argc-1] into *mask: 0, or the position of the first unknown word.
int verbs_to_mask(int argc, char *argv[], const VerbMask *table, std::uint64_t *mask);
// Appends a copy of each word that names the mask: 1 when the mask is 0 or no row named a bit.
int mask_to_verbs(const VerbMask *table, std::uint64_t mask, BervalArray *out);
// The words joined by the delimiter into one new text: 1 (and an empty text) as above.
int mask_to_verbstring(const VerbMask *table, std::uint64_t mask, char delim, berval *out);
// ORs the bits of every piece of the text: 0, or 1 at the first unknown piece.
int verbstring_to_mask(const VerbMask *table, const char *text, char delim,
                       std::uint64_t *mask);
// Index of the first row whose mask equals the value, its word in *bv (not copied); -1.
int enum_to_verb(const VerbMask *table, std::uint64_t value, berval *bv);

// Run-time tables: a copy of a static table (*table must be empty), released with destroy.
int vds_verbmasks_init(VerbMask **table, const VerbMask *source);
void vds_verbmasks_destroy(VerbMask *table);
// Appends a row: 0 added or already present, 1 for mask 0, 19 when a row overlaps the mask,
// 20 when a row within the mask has another word. Masks in ignore (ended by 0) are passed over.
int vds_verbmasks_append(VerbMask **table, std::uint64_t mask, const berval *word,
                         const std::uint64_t *ignore);
// Adds a word to a registry that starts as a copy of the static table: the new row's index,
// or -1 when the word is there already.
int vds_verbmask_register(const VerbMask *source, VerbMask **registry, const berval *word,
                          std::uint64_t code);

// ---- LDAP result-code names --------------------------------------------------------------------

// The registry of result-code names (the static table until a code is registered).
extern VerbMask *vds_ldap_response_code;
int vds_ldap_response_code_register(const berval *word, std::uint64_t code);
void vds_ldap_response_code_destroy(void);
