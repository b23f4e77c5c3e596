// The records of hdb's DN index (DiskNode): the nRDN length in two bytes, most significant
// first (0x8000 set in a child record, clear in a parent link), the nRDN and its NUL, the RDN
// and its NUL, and an ID in 8 bytes. The ID-list cache keeps hdb's scope lists under the prefix
// '%' (children) or '@' (subtree) and the entry's ID.
#pragma once

#include <cstddef>
#include <cstring>

#include "backends/bdb/bdb_backend.h"

inline constexpr unsigned HDB_CHILD_FLAG = 0x8000;
inline constexpr std::size_t HDB_NODE_FIXED = 12;  // the length field, two NULs and the ID
inline constexpr char HDB_KIDS_PREFIX = '%';
inline constexpr char HDB_SUBTREE_PREFIX = '@';

// One record as read: views into the record's bytes.
struct DiskNodeView {
  bool dn_child;
  const char *dn_nrdn;
  std::size_t dn_nlen;
  const char *dn_rdn;
  std::size_t dn_rlen;
  ID dn_id;
};

// Splits a record: false when its lengths do not fit its size (a damaged record).
inline bool hdb_disk_node_parse(const void *data, std::size_t size, DiskNodeView *out) {
  const auto *p = static_cast<const unsigned char *>(data);
  if (size < HDB_NODE_FIXED) return false;
  const unsigned len = (static_cast<unsigned>(p[0]) << 8) | p[1];
  out->dn_child = (len & HDB_CHILD_FLAG) != 0;
  out->dn_nlen = len & ~HDB_CHILD_FLAG;
  if (out->dn_nlen + HDB_NODE_FIXED > size) return false;
  out->dn_nrdn = reinterpret_cast<const char *>(p + 2);
  out->dn_rdn = out->dn_nrdn + out->dn_nlen + 1;
  out->dn_rlen = size - out->dn_nlen - HDB_NODE_FIXED;
  out->dn_id = bdb_id_from_disk(p + size - BDB_ID_SIZE);
  return true;
}

// The ID-list cache key of an entry's children or subtree list.
struct HdbListKey {
  unsigned char bytes[1 + BDB_ID_SIZE];
  HdbListKey(char prefix, ID id) {
    bytes[0] = static_cast<unsigned char>(prefix);
    bdb_id_to_disk(id, bytes + 1);
  }
  DBT dbt() { return bdb::user_dbt(bytes, sizeof bytes); }
};
