// Indexing with several tool threads: an added entry's attributes are sorted into the slots of
// the index table they are filed under, and each thread indexes its own share of the slots.
#include "backends/bdb/bdb_backend.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"

namespace {

void add_to_slot(bdb_info *bi, AttributeDescription *desc, Attribute *a, IndexWork *work) {
  const int slot = desc != nullptr ? attr_table_slot(bdb_attr_table(bi), desc, nullptr) : -1;
  if (slot < 0) return;
  work[slot].iw_ai = bi->bi_attr_index[slot];
  auto *node = static_cast<IndexWorkNode *>(ch_malloc(sizeof(IndexWorkNode)));
  node->iwn_attr = a;
  node->iwn_next = work[slot].iw_attrs;
  work[slot].iw_attrs = node;
}

void recset(bdb_info *bi, Attribute *a, AttributeType *type, berval *tags, IndexWork *work) {
  if (type->sat_sup != nullptr) recset(bi, a, type->sat_sup, tags, work);
  add_to_slot(bi, type->sat_ad.load(std::memory_order_acquire), a, work);
  if (tags != nullptr && tags->bv_len != 0)
    add_to_slot(bi, ad_find_tags(type, tags), a, work);
}

}  // namespace

int bdb_index_recset(bdb_info *bi, Attribute *a, AttributeType *type, berval *tags,
                     IndexWork *work) {
  recset(bi, a, type, tags, work);
  return 0;
}

int bdb_index_recrun(Operation *op, bdb_info *bi, IndexWork *work, ID id, int first) {
  if (id == 0) return 0;
  const int step = vds_tool_thread_max > 1 ? vds_tool_thread_max - 1 : 1;
  int result = 0;
  for (int slot = first; slot < bi->bi_attr_count; slot += step) {
    IndexWork &w = work[slot];
    bool failed = false;
    while (IndexWorkNode *node = w.iw_attrs) {
      w.iw_attrs = node->iwn_next;
      if (!failed && w.iw_ai != nullptr) {
        AttrIndex *ai = w.iw_ai;
        const int rc = bdb_index_record(op, nullptr, ai, &ai->desc->ad_type->sat_cname,
                                        node->iwn_attr->a_nvals, id, INDEX_OP_ADD, ai->mask);
        if (rc != 0) {
          failed = true;  // the rest of this slot's list is dropped
          if (result == 0) result = rc;  // the first failure of any slot is the result
        }
      }
      ch_free(node);
    }
    w.iw_ai = nullptr;
  }
  return result;
}
