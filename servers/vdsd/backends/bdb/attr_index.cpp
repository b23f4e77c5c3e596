// The attribute index definitions of a bdb or hdb database: the "index" directive, its listing
// and the removal of deleted definitions, on the table of records shared with the kvt backend.
#include "backends/bdb/bdb_backend.h"

AttrIndexTable bdb_attr_table(bdb_info *bi) {
  return {bi->bi_attr_index, bi->bi_attr_count, bi->bi_default_mask,
          (bi->bi_flags & BDB_INFO_OPEN) != 0};
}

AttrIndex *bdb_attr_mask(bdb_info *bi, AttributeDescription *desc) {
  const int slot = attr_table_slot(bdb_attr_table(bi), desc, nullptr);
  return slot < 0 ? nullptr : bi->bi_attr_index[slot];
}

int bdb_attr_index_config(bdb_info *bi, const char *fname, int lineno, int argc, char **argv,
                          ConfigReply *c_reply) {
  return attr_table_config(bdb_attr_table(bi), fname, lineno, argc, argv, c_reply);
}

void bdb_attr_index_unparse(bdb_info *bi, BervalArray *bva) {
  attr_table_unparse(bdb_attr_table(bi), bva);
}

void bdb_attr_flush(bdb_info *bi) { attr_table_flush(bdb_attr_table(bi)); }

void bdb_attr_index_destroy(bdb_info *bi) { attr_table_destroy(bdb_attr_table(bi)); }
