// The glue in the offline tools: a glued superior and its subordinates look like one database.
// Iteration runs over the superior and then over the subordinates from the last attached to
// the first; writes and DN look-ups go to the database that holds the DN. One database is
// open at a time and the glue opens and closes them as the tool moves on.
#include "base/log.h"
#include "core/glue_internal.h"
#include "core/overlay_stack.h"
#include "model/dn.h"
#include "vds/ldap.h"

namespace {

// One tool run works on one glued tree, from the tool's own thread: this state needs no lock.
BackendDB glue_tool_db;        // the superior reached without the glue
BackendDB glue_tool_end_mark;  // every database has been iterated
BackendDB *glue_tool_current = nullptr;
int glue_tool_mode = 0;
berval *glue_tool_base = nullptr;
int glue_tool_scope = 0;
Filter *glue_tool_filter = nullptr;

GlueInfo *info_of_superior(BackendDB *b0) { return glue_info_of(glue_tool_inst(b0->be_info)); }

BackendType *type_below_stack(BackendDB *be) {
  return overlay_is_over(be) ? overlay_stack_of(be)->os_orig_type : be->be_info;
}

bool usable_current() {
  return glue_tool_current != nullptr && glue_tool_current != &glue_tool_end_mark;
}

// The database's place in the iteration: the node count for the superior, else its node.
int position_of(GlueInfo *gi, BackendDB *be) {
  if (be == &glue_tool_db) return gi->gi_nodes;
  for (int i = 0; i < gi->gi_nodes; ++i)
    if (gi->gi_n[i].gn_be == be) return i;
  return 0;
}

void close_current() {
  if (usable_current() && glue_tool_current->be_info->bi_tool_entry_close != nullptr)
    glue_tool_current->be_info->bi_tool_entry_close(glue_tool_current);
}

ID first_of_current(bool filtered) {
  BackendType *bi = glue_tool_current->be_info;
  if (filtered)
    return bi->bi_tool_entry_first_x(glue_tool_current, glue_tool_base, glue_tool_scope,
                                     glue_tool_filter);
  return bi->bi_tool_entry_first(glue_tool_current);
}

bool has_first(BackendType *bi, bool filtered) {
  return bi->bi_tool_entry_open != nullptr &&
         (filtered ? bi->bi_tool_entry_first_x != nullptr : bi->bi_tool_entry_first != nullptr);
}

// After the current database ran out: closes it and makes the one before it current; false
// at the end.
bool step_back(GlueInfo *gi) {
  close_current();
  const int pos = position_of(gi, glue_tool_current);
  if (pos == 0) {
    glue_tool_current = &glue_tool_end_mark;
    return false;
  }
  glue_tool_current = gi->gi_n[pos - 1].gn_be;
  return true;
}

ID entry_first(BackendDB *b0, bool filtered) {
  GlueInfo *gi = info_of_superior(b0);
  if (glue_tool_current == &glue_tool_end_mark) return NOID;
  if (glue_tool_current == nullptr) {
    if (has_first(glue_tool_db.be_info, filtered)) {
      glue_tool_current = &glue_tool_db;
    } else {
      for (int i = gi->gi_nodes - 1; i >= 0; --i) {
        if (has_first(gi->gi_n[i].gn_be->be_info, filtered)) {
          glue_tool_current = gi->gi_n[i].gn_be;
          break;
        }
      }
    }
  }
  if (glue_tool_current == nullptr || !has_first(glue_tool_current->be_info, filtered) ||
      glue_tool_current->be_info->bi_tool_entry_open(glue_tool_current, glue_tool_mode) != 0)
    return NOID;
  ID id = first_of_current(filtered);
  while (id == NOID) {
    if (!step_back(gi)) return NOID;
    id = entry_first(b0, filtered);
    if (glue_tool_current == &glue_tool_end_mark) break;
  }
  return id;
}

// The database that holds the DN, opened and made current.
BackendDB *open_for_dn(BackendDB *b0, berval *ndn) {
  BackendDB superior = *b0;
  superior.be_info = glue_tool_inst(b0->be_info);
  BackendDB *be = glue_back_select(&superior, ndn);
  if (be == &superior) be = &glue_tool_db;
  return be;
}

bool switch_to(BackendDB *be) {
  if (usable_current() && glue_tool_current == be) return true;
  if (usable_current()) close_current();
  glue_tool_current = nullptr;
  if (be->be_info->bi_tool_entry_open == nullptr ||
      be->be_info->bi_tool_entry_open(be, glue_tool_mode) != 0)
    return false;
  glue_tool_current = be;
  return true;
}

int glue_tool_entry_open(BackendDB *b0, int mode) {
  glue_tool_mode = mode;
  glue_tool_current = nullptr;
  glue_tool_base = nullptr;
  glue_tool_filter = nullptr;
  glue_tool_db = *b0;
  glue_tool_db.be_info = overlay_stack_of(b0)->os_orig_type;

  // No subordinate's suffix entry may also be stored in the database above it.
  GlueInfo *gi = info_of_superior(b0);
  for (int i = 0; i < gi->gi_nodes; ++i) {
    BackendDB *sub = gi->gi_n[i].gn_be;
    berval pdn;
    dnParent(&sub->be_nsuffix[0], &pdn);
    BackendDB *be = select_backend(&pdn, 0);
    if (be == nullptr) continue;
    BackendDB other = *be;
    other.be_info = type_below_stack(be);
    BackendType *bi = other.be_info;
    if (bi->bi_tool_dn2id_get == nullptr || bi->bi_tool_entry_open == nullptr ||
        bi->bi_tool_entry_close == nullptr)
      continue;
    bi->bi_tool_entry_open(&other, 0);
    const ID id = bi->bi_tool_dn2id_get(&other, &sub->be_nsuffix[0]);
    bi->bi_tool_entry_close(&other);
    if (id != NOID) {
      vds_log(VDS_LOG_ANY,
              "glue_tool_entry_open: subordinate database suffix entry DN=\"%s\" also present "
              "in superior database rooted at DN=\"%s\"\n",
              sub->be_suffix[0].bv_val, be->be_suffix[0].bv_val);
      return LDAP_OTHER;
    }
  }
  return 0;
}

int glue_tool_entry_close(BackendDB *) {
  if (usable_current() && glue_tool_current->be_info->bi_tool_entry_close != nullptr)
    return glue_tool_current->be_info->bi_tool_entry_close(glue_tool_current);
  return 0;
}

ID glue_tool_entry_first(BackendDB *b0) { return entry_first(b0, false); }

ID glue_tool_entry_first_x(BackendDB *b0, berval *base, int scope, Filter *f) {
  glue_tool_base = base;
  glue_tool_scope = scope;
  glue_tool_filter = f;
  return entry_first(b0, true);
}

ID glue_tool_entry_next(BackendDB *b0) {
  if (!usable_current() || glue_tool_current->be_info->bi_tool_entry_next == nullptr) return NOID;
  GlueInfo *gi = info_of_superior(b0);
  ID id = glue_tool_current->be_info->bi_tool_entry_next(glue_tool_current);
  while (id == NOID) {
    if (!step_back(gi)) return NOID;
    id = entry_first(b0, glue_tool_base != nullptr || glue_tool_filter != nullptr);
    if (glue_tool_current == &glue_tool_end_mark) break;
  }
  return id;
}

Entry *glue_tool_entry_get(BackendDB *, ID id) {
  if (!usable_current() || glue_tool_current->be_info->bi_tool_entry_get == nullptr)
    return nullptr;
  return glue_tool_current->be_info->bi_tool_entry_get(glue_tool_current, id);
}

ID glue_tool_entry_modify(BackendDB *, Entry *e, berval *text) {
  if (!usable_current() || glue_tool_current->be_info->bi_tool_entry_modify == nullptr)
    return NOID;
  return glue_tool_current->be_info->bi_tool_entry_modify(glue_tool_current, e, text);
}

int glue_tool_entry_reindex(BackendDB *, ID id, AttributeDescription **adv) {
  if (!usable_current() || glue_tool_current->be_info->bi_tool_entry_reindex == nullptr)
    return -1;
  return glue_tool_current->be_info->bi_tool_entry_reindex(glue_tool_current, id, adv);
}

ID glue_tool_dn2id_get(BackendDB *b0, berval *ndn) {
  BackendDB *be = open_for_dn(b0, ndn);
  if (be->be_info->bi_tool_dn2id_get == nullptr || !switch_to(be)) return NOID;
  return be->be_info->bi_tool_dn2id_get(be, ndn);
}

ID glue_tool_entry_put(BackendDB *b0, Entry *e, berval *text) {
  BackendDB *be = open_for_dn(b0, &e->e_nname);
  if (be->be_info->bi_tool_entry_put == nullptr || !switch_to(be)) return NOID;
  return be->be_info->bi_tool_entry_put(be, e, text);
}

int glue_tool_sync(BackendDB *b0) {
  GlueInfo *gi = info_of_superior(b0);
  for (int i = 0; i < gi->gi_nodes; ++i) {
    BackendDB *be = gi->gi_n[i].gn_be;
    if (be->be_info->bi_tool_sync != nullptr) be->be_info->bi_tool_sync(be);
  }
  BackendType *saved = b0->be_info;
  b0->be_info = overlay_stack_of(b0)->os_orig_type;
  if (b0->be_info->bi_tool_sync != nullptr) b0->be_info->bi_tool_sync(b0);
  b0->be_info = saved;
  return 0;
}

}  // namespace

void glue_tool_install(OverlayStack *os) {
  BackendType *bi = os->os_orig_type;
  if (bi->bi_tool_entry_open != nullptr) os->bi_tool_entry_open = glue_tool_entry_open;
  if (bi->bi_tool_entry_close != nullptr) os->bi_tool_entry_close = glue_tool_entry_close;
  if (bi->bi_tool_entry_first != nullptr) os->bi_tool_entry_first = glue_tool_entry_first;
  if (bi->bi_tool_entry_first_x != nullptr) os->bi_tool_entry_first_x = glue_tool_entry_first_x;
  if (bi->bi_tool_entry_next != nullptr) os->bi_tool_entry_next = glue_tool_entry_next;
  if (bi->bi_tool_entry_get != nullptr) os->bi_tool_entry_get = glue_tool_entry_get;
  if (bi->bi_tool_entry_put != nullptr) os->bi_tool_entry_put = glue_tool_entry_put;
  if (bi->bi_tool_entry_reindex != nullptr) os->bi_tool_entry_reindex = glue_tool_entry_reindex;
  if (bi->bi_tool_sync != nullptr) os->bi_tool_sync = glue_tool_sync;
  if (bi->bi_tool_dn2id_get != nullptr) os->bi_tool_dn2id_get = glue_tool_dn2id_get;
  if (bi->bi_tool_entry_modify != nullptr) os->bi_tool_entry_modify = glue_tool_entry_modify;
}
