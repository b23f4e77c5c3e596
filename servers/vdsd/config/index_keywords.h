// The index-type keywords of the "index" directive and the index masks the database backends
// keep per attribute: keyword to mask, and mask back to its comma-separated text.
#pragma once

#include <cstdint>

#include "vds/ber.h"

inline constexpr std::uint64_t VDS_INDEX_PRESENT = 0x2;
inline constexpr std::uint64_t VDS_INDEX_EQUALITY = 0x4;
inline constexpr std::uint64_t VDS_INDEX_APPROX = 0x8;
inline constexpr std::uint64_t VDS_INDEX_SUBSTR = 0x10;  // with one or more of the kinds below
inline constexpr std::uint64_t VDS_INDEX_SUBSTR_INITIAL = 0x100;
inline constexpr std::uint64_t VDS_INDEX_SUBSTR_ANY = 0x200;
inline constexpr std::uint64_t VDS_INDEX_SUBSTR_FINAL = 0x400;
inline constexpr std::uint64_t VDS_INDEX_SUBSTR_KINDS = 0x710;  // the substring bits
inline constexpr std::uint64_t VDS_INDEX_NOSUBTYPES = 0x1000;   // subtypes not indexed
inline constexpr std::uint64_t VDS_INDEX_NOTAGS = 0x2000;       // tagged descriptions not indexed

// The mask of a keyword (any case): 0, or 80 (other) for a word that is none.
int vds_str2index(const char *str, std::uint64_t *idx);
// Sets bv->bv_len to the length of the mask's text (0 when no keyword applies).
void vds_index2bvlen(std::uint64_t idx, struct berval *bv);
// Writes the text, NUL-terminated, into bv->bv_val, which has room for the length that
// vds_index2bvlen gave plus one; writes nothing for length 0.
void vds_index2bv(std::uint64_t idx, struct berval *bv);
