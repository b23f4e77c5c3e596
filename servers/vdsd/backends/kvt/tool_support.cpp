// The offline-tool slots' shared pieces: their internal operation, the placeholder list with its
// undo marks and the report of parents never stored, and the narrowing of the index records for
// a re-index run.
#include "backends/kvt/tool_support.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/log.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"

Operation *ToolOperation::reset(BackendDB *be) {
  hdr = OperationHeader{};
  hdr.oh_tmp_mfuncs = &ch_mfuncs;
  hdr.oh_protocol = LDAP_VERSION3;
  op.o_hdr = &hdr;
  op.o_bd = be;
  return &op;
}

void ToolPlaceholders::arrived(ID id, Mark *m) {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].id > id) break;
    if (items_[i].id != id) continue;
    if (m != nullptr) {
      m->removed = true;
      m->removed_at = i;
      m->removed_item = items_[i];
    }
    items_.erase(items_.begin() + static_cast<long>(i));
    return;
  }
}

void ToolPlaceholders::undo(const Mark &m) {
  if (items_.size() > m.size) items_.resize(m.size);
  if (m.removed)
    items_.insert(items_.begin() + static_cast<long>(std::min(m.removed_at, items_.size())),
                  m.removed_item);
}

std::vector<ID> ToolPlaceholders::added_since(const Mark &m) const {
  std::vector<ID> ids;
  for (std::size_t i = items_.size(); i > m.size; --i) ids.push_back(items_[i - 1].id);
  return ids;
}

bool ToolPlaceholders::report() {
  if (items_.empty()) return false;
  std::fprintf(stderr, "Error, entries missing!\n");
  for (const Item &p : items_)
    std::fprintf(stderr, "  entry %ld: %s\n", static_cast<long>(p.id), p.ndn.c_str());
  items_.clear();
  return true;
}

int attr_table_narrow(AttrIndex **attrs, int total, AttributeDescription **adv, const char *who) {
  int n = 0;
  while (adv[n] != nullptr) ++n;
  // Always in address order: the records moved to the front must stay sorted for the table's
  // binary search, also when the list happens to begin with the table's first record.
  std::sort(adv, adv + n);
  for (int i = 0; i < n; ++i) {
    if (i < total && attrs[i]->desc == adv[i]) continue;
    int slot = -1;
    for (int j = i + 1; j < total && slot < 0; ++j)
      if (attrs[j]->desc == adv[i]) slot = j;
    if (slot < 0) {
      vds_log(VDS_LOG_ANY, "%s: no index configured for %s\n", who, adv[i]->ad_name.bv_val);
      return -1;
    }
    std::swap(attrs[i], attrs[slot]);
  }
  return n;
}

void attr_table_reorder(AttrIndex **attrs, int count) {
  std::sort(attrs, attrs + count,
            [](const AttrIndex *a, const AttrIndex *b) { return a->desc < b->desc; });
}
