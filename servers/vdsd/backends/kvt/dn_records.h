// The byte layout of the DN index's records, shared by the lookups and the scope walks: a
// 2-byte length word (bit 15 set in a link record, the nRDN's length below it), the nRDN and
// the RDN each followed by a NUL, then the child's ID and subtree count (link record) or the
// parent's ID (self record).
#pragma once

#include <cstring>
#include <vector>

#include "backends/kvt/kvt_backend.h"

namespace kvt_dn {

inline constexpr unsigned char kLinkBit = 0x80;
inline constexpr std::size_t kLinkExtra = 20;  // length word, two NULs, child ID, subtree count
inline constexpr std::size_t kSelfExtra = 12;  // length word, two NULs, parent ID

inline std::size_t nrdn_length(const unsigned char *rec) {
  return (static_cast<std::size_t>(rec[0] & 0x7F) << 8) | rec[1];
}

inline ID id_at(const void *data, std::size_t off) {
  ID id;
  std::memcpy(&id, static_cast<const unsigned char *>(data) + off, sizeof id);
  return id;
}

// The search value of a link record: its length word and its nRDN.
inline std::vector<unsigned char> link_search_value(const char *nrdn, std::size_t len) {
  std::vector<unsigned char> v(len + 2);
  v[0] = static_cast<unsigned char>(kLinkBit | ((len >> 8) & 0x7F));
  v[1] = static_cast<unsigned char>(len & 0xFF);
  if (len != 0) std::memcpy(v.data() + 2, nrdn, len);
  return v;
}

inline kvt_info *info_of(Operation *op) {
  return static_cast<kvt_info *>(op->o_bd->be_private);
}

}  // namespace kvt_dn
