// Index-type keywords and the text form of index masks.
#include "config/index_keywords.h"

#include <cstring>

#include "config/verb_mask.h"

namespace {

constexpr int kOther = 80;

// A row with mask 0 is a synonym of the row above it.
constexpr VerbMask kIndexTypes[] = {
    {BER_BVC("pres"), VDS_INDEX_PRESENT},
    {BER_BVC("eq"), VDS_INDEX_EQUALITY},
    {BER_BVC("approx"), VDS_INDEX_APPROX},
    {BER_BVC("subinitial"), VDS_INDEX_SUBSTR | VDS_INDEX_SUBSTR_INITIAL},
    {BER_BVC("subany"), VDS_INDEX_SUBSTR | VDS_INDEX_SUBSTR_ANY},
    {BER_BVC("subfinal"), VDS_INDEX_SUBSTR | VDS_INDEX_SUBSTR_FINAL},
    {BER_BVC("sub"), VDS_INDEX_SUBSTR_KINDS},
    {BER_BVC("substr"), 0},
    {BER_BVC("notags"), VDS_INDEX_NOTAGS},
    {BER_BVC("nolang"), 0},
    {BER_BVC("nosubtypes"), VDS_INDEX_NOSUBTYPES},
    {{0, nullptr}, 0},
};

// Whether the row's keyword belongs to the mask's text. A mask with all three substring kinds
// shows as "sub"; one with one or two of them shows each kind's own keyword, which reads back
// to the same mask.
bool row_applies(const VerbMask &row, std::uint64_t idx) {
  if (row.mask == 0 || (row.mask & idx) != row.mask) return false;
  if ((row.mask & VDS_INDEX_SUBSTR) == 0) return true;
  const bool all_kinds = (idx & VDS_INDEX_SUBSTR_KINDS) == VDS_INDEX_SUBSTR_KINDS;
  return (row.mask == VDS_INDEX_SUBSTR_KINDS) == all_kinds;
}

}  // namespace

int vds_str2index(const char *str, std::uint64_t *idx) {
  int i = verb_to_mask(str, kIndexTypes);
  if (kIndexTypes[i].word.bv_val == nullptr) return kOther;
  while (kIndexTypes[i].mask == 0 && i > 0) --i;
  *idx = kIndexTypes[i].mask;
  return 0;
}

void vds_index2bvlen(std::uint64_t idx, struct berval *bv) {
  ber_len_t len = 0;
  for (const VerbMask *row = kIndexTypes; row->word.bv_val != nullptr; ++row) {
    if (!row_applies(*row, idx)) continue;
    if (len > 0) ++len;
    len += row->word.bv_len;
  }
  bv->bv_len = len;
}

void vds_index2bv(std::uint64_t idx, struct berval *bv) {
  char *p = bv->bv_val;
  bool first = true;
  for (const VerbMask *row = kIndexTypes; row->word.bv_val != nullptr; ++row) {
    if (!row_applies(*row, idx)) continue;
    if (!first) *p++ = ',';
    std::memcpy(p, row->word.bv_val, row->word.bv_len);
    p += row->word.bv_len;
    first = false;
  }
  if (!first) *p = '\0';
  bv->bv_len = static_cast<ber_len_t>(p - bv->bv_val);
}
