// The internal overlay "syncrepl" of a delta-sync consumer: in mirror mode a replayed modify
// may be older than what the local entry holds, since the entry also changes by other paths.
// Its modify hook compares the change's entryCSN with the entry's: a newer change is applied in
// a tolerant form, an equal one is dropped, and an older one is first trimmed against the newer
// changes the local change log records for the entry, so that it does not undo them.
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "core/backend.h"
#include "core/filter.h"
#include "core/overlay.h"
#include "frontend/modify_checks.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "send/send.h"
#include "sync/syncrepl.h"

AttributeDescription *vds_ad_reqMod = nullptr;
AttributeDescription *vds_ad_reqDN = nullptr;

namespace {

OverlayInstance syncrepl_ov;

void *memctx_of(Operation *op) { return op->o_hdr->oh_tmp_memctx; }

// Private data of the change-log search's callback.
struct ResolveScan {
  SyncInfo *scan_consumer;
  Modification *scan_mods;
};

// Private data of the callback pushed on the modify, in one block with its OpCallback.
struct ModifySwap {
  Modification *swap_replayed;
  Modification *swap_rewritten;
};

DeltaSyncMark *mark_of(Operation *op) {
  for (OperationExtra *oe = op->o_extra; oe != nullptr; oe = oe->oe_next)
    if (oe->oe_key == reinterpret_cast<void *>(&syncrepl_message_to_op))
      return reinterpret_cast<DeltaSyncMark *>(oe);
  return nullptr;
}

bool is_stamp(AttributeDescription *ad) {
  return ad == vds_schema.si_ad_modifiersName || ad == vds_schema.si_ad_modifyTimestamp ||
         ad == vds_schema.si_ad_entryCSN;
}

bool single_valued(const Modification *m) { return m->sml_desc->ad_type->at_single_value != 0; }
bool whole_attribute(const Modification *m) { return m->sm_numvals == 0; }

// One change copied into one block of operation memory: the record, then its value arrays;
// the value bytes stay shared with the list copied.
Modification *copy_change(Operation *op, const Modification *m) {
  const std::size_t slots = m->sml_values != nullptr ? m->sm_numvals + 1 : 0;
  const std::size_t nslots = m->sml_nvalues != nullptr ? m->sm_numvals + 1 : 0;
  const std::size_t size = sizeof(Modification) + (slots + nslots) * sizeof(berval);
  auto *c = static_cast<Modification *>(vds_sl_calloc(1, size, memctx_of(op)));
  *c = *m;
  c->sml_link = nullptr;
  c->sml_opts = 0;
  auto *arrays = reinterpret_cast<berval *>(c + 1);
  c->sml_values = slots != 0 ? arrays : nullptr;
  c->sml_nvalues = nslots != 0 ? arrays + slots : nullptr;
  for (std::size_t i = 0; i + 1 < slots; ++i) c->sml_values[i] = m->sml_values[i];
  for (std::size_t i = 0; i + 1 < nslots; ++i) c->sml_nvalues[i] = m->sml_nvalues[i];
  return c;
}

void free_copies(Operation *op, Modification *list) {
  while (list != nullptr) {
    Modification *next = list->sml_link;
    vds_sl_free(list, memctx_of(op));
    list = next;
  }
}

// Removes the change at *link from the copy and returns its block.
void drop(Operation *op, Modification **link) {
  Modification *m = *link;
  *link = m->sml_link;
  vds_sl_free(m, memctx_of(op));
}

// Removes from trim every value equal to one of the reference's (normalized values when the
// reference has them): the values after it move up one place.
void compare_vals(Modification *trim, const Modification *reference) {
  const bool normalized = reference->sml_nvalues != nullptr && trim->sml_nvalues != nullptr;
  BervalArray refs = normalized ? reference->sml_nvalues : reference->sml_values;
  for (std::uint32_t j = 0; refs != nullptr && j < reference->sm_numvals; ++j) {
    BervalArray mine = normalized ? trim->sml_nvalues : trim->sml_values;
    for (std::uint32_t i = 0; i < trim->sm_numvals;) {
      if (mine[i].bv_len != refs[j].bv_len ||
          std::memcmp(mine[i].bv_val, refs[j].bv_val, refs[j].bv_len) != 0) {
        ++i;
        continue;
      }
      for (std::uint32_t k = i; k + 1 < trim->sm_numvals; ++k) {
        trim->sml_values[k] = trim->sml_values[k + 1];
        if (trim->sml_nvalues != nullptr) trim->sml_nvalues[k] = trim->sml_nvalues[k + 1];
      }
      --trim->sm_numvals;
      trim->sml_values[trim->sm_numvals] = berval{0, nullptr};
      if (trim->sml_nvalues != nullptr) trim->sml_nvalues[trim->sm_numvals] = berval{0, nullptr};
    }
  }
}

// What a newer logged change does to one change of the older copy: true when it is dropped.
bool trimmed_away(const Modification *newer, Modification *ours) {
  const bool newer_whole_delete = newer->sml_op == LDAP_MOD_DELETE && whole_attribute(newer);
  if (newer->sml_op == LDAP_MOD_REPLACE || newer_whole_delete) return true;
  if (newer->sml_op == LDAP_MOD_DELETE) {
    if (ours->sml_op == LDAP_MOD_DELETE && whole_attribute(ours)) {
      ours->sml_opts = 1;
      return false;
    }
    if (ours->sml_op == LDAP_MOD_DELETE || ours->sml_op == LDAP_MOD_ADD) {
      compare_vals(ours, newer);
      return ours->sm_numvals == 0;
    }
    return false;
  }
  if (newer->sml_op == LDAP_MOD_ADD) {
    if (ours->sml_op == LDAP_MOD_DELETE) {
      if (whole_attribute(ours)) return true;
      compare_vals(ours, newer);
      return ours->sm_numvals == 0 || single_valued(ours);
    }
    if (single_valued(ours)) return true;
    compare_vals(ours, newer);
    return ours->sm_numvals == 0;
  }
  return false;  // an increment leaves it as it is
}

int syncrepl_resolve_cb(Operation *op, Reply *rs) {
  auto *scan = static_cast<ResolveScan *>(op->o_callback->cb_private);
  if (rs->sr_type != REPLY_ENTRY || rs->sr_entry == nullptr || vds_ad_reqMod == nullptr)
    return LDAP_SUCCESS;
  Attribute *a = attr_find(rs->sr_entry->e_attrs, vds_ad_reqMod);
  if (a == nullptr) return LDAP_SUCCESS;
  Modification *newer = nullptr;
  if (syncrepl_accesslog_mods(scan->scan_consumer, a->a_vals, &newer) != 0) return LDAP_SUCCESS;
  for (Modification *n = newer; n != nullptr; n = n->sml_link) {
    for (Modification **link = &scan->scan_mods; *link != nullptr;) {
      if ((*link)->sml_desc == n->sml_desc && trimmed_away(n, *link))
        drop(op, link);
      else
        link = &(*link)->sml_link;
    }
  }
  vds_mods_free(newer, 1);
  return LDAP_SUCCESS;
}

int syncrepl_modify_cb(Operation *op, Reply *) {
  OpCallback *cb = op->o_callback;
  auto *swap = static_cast<ModifySwap *>(cb->cb_private);
  op->orr_skip_opattrs = 0;
  op->orr_modlist = swap->swap_replayed;
  free_copies(op, swap->swap_rewritten);
  op->o_callback = cb->cb_next;
  vds_sl_free(cb, memctx_of(op));
  return RESULT_CONTINUE;
}

// The copy of the change list a replayed modify applies; with match negative (the change is
// older than the entry) without stamps, and with each replace as a delete of the whole
// attribute followed by an add.
Modification *mods_dup(Operation *op, Modification *mods, int match) {
  Modification *head = nullptr;
  Modification **tail = &head;
  for (Modification *m = mods; m != nullptr; m = m->sml_link) {
    if (match < 0 && is_stamp(m->sml_desc)) continue;
    if (match < 0 && m->sml_op == LDAP_MOD_REPLACE) {
      auto *del = static_cast<Modification *>(vds_sl_calloc(1, sizeof(Modification), memctx_of(op)));
      del->sml_desc = m->sml_desc;
      del->sml_typetext = m->sml_typetext;
      del->sml_op = LDAP_MOD_DELETE;
      *tail = del;
      tail = &del->sml_link;
    }
    Modification *c = copy_change(op, m);
    if (match < 0 && c->sml_op == LDAP_MOD_REPLACE) c->sml_op = LDAP_MOD_ADD;
    *tail = c;
    tail = &c->sml_link;
  }
  return head;
}

// Trims the copy against the newer changes of the same entry in the local change log.
Modification *resolve_against_log(Operation *op, SyncInfo *si, const berval &csn,
                                  Modification *copy) {
  BackendDB *log_db = select_backend(&si->si_log_base, 1);
  if (log_db == nullptr || vds_ad_reqMod == nullptr) return copy;
  // Both values go into the filter escaped, so a DN holding "*", "(" or ")" matches itself only.
  berval in_csn = csn, in_dn = op->o_req_ndn, esc_csn{}, esc_dn{};
  if (ldap_bv2escaped_filter_value_x(&in_csn, &esc_csn, 0, memctx_of(op)) != 0) return copy;
  if (ldap_bv2escaped_filter_value_x(&in_dn, &esc_dn, 0, memctx_of(op)) != 0) {
    vds_sl_free(esc_csn.bv_val, memctx_of(op));
    return copy;
  }
  const char *extra = si->si_log_filter_text.bv_val != nullptr ? si->si_log_filter_text.bv_val : "";
  const std::size_t len = esc_csn.bv_len + esc_dn.bv_len + std::strlen(extra) + 24;
  char *text = static_cast<char *>(vds_sl_malloc(len + 1, memctx_of(op)));
  std::snprintf(text, len + 1, "(&(entryCSN>=%s)(reqDN=%s)%s)", esc_csn.bv_val, esc_dn.bv_val,
                extra);
  vds_sl_free(esc_csn.bv_val, memctx_of(op));
  vds_sl_free(esc_dn.bv_val, memctx_of(op));

  OperationBuffer buf{};
  Operation *s = &buf.ob_op;
  syncrepl_op_copy(s, op);
  s->o_tag = LDAP_REQ_SEARCH;
  s->o_bd = log_db;
  s->o_req_dn = si->si_log_base;
  s->o_req_ndn = si->si_log_base;
  s->ors_search_scope = LDAP_SCOPE_SUBTREE;
  s->ors_deref_aliases = LDAP_DEREF_NEVER;
  s->ors_time_limit = -1;
  s->ors_size_limit = -1;
  s->ors_limit = nullptr;
  s->ors_attrs_only = 0;
  AttributeName wanted[2] = {};
  wanted[0].an_desc = vds_ad_reqMod;
  wanted[0].an_name = vds_ad_reqMod->ad_name;
  s->ors_attr_list = wanted;
  s->ors_filter_text = berval{std::strlen(text), text};
  s->ors_filter_tree = str2filter_x(s, text);
  ResolveScan scan{si, copy};
  OpCallback cb{nullptr, syncrepl_resolve_cb, nullptr, &scan};
  s->o_callback = &cb;
  if (s->ors_filter_tree != nullptr) {
    Reply rs{};
    log_db->be_info->bi_op_search(s, &rs);
    filter_free_x(s, s->ors_filter_tree, 1);
  }
  vds_sl_free(text, memctx_of(op));
  return scan.scan_mods;
}

}  // namespace

int syncrepl_op_modify(Operation *op, Reply *rs) {
  DeltaSyncMark *mark = mark_of(op);
  if (mark == nullptr) return RESULT_CONTINUE;
  SyncInfo *si = mark->dm_consumer;
  Modification *csn_mod = nullptr;
  for (Modification *m = op->orr_modlist; m != nullptr; m = m->sml_link)
    if (m->sml_desc == vds_schema.si_ad_entryCSN) {
      csn_mod = m;
      break;
    }
  if (csn_mod == nullptr || csn_mod->sm_numvals == 0) return RESULT_CONTINUE;
  berval *change_csn = csn_mod->sml_nvalues != nullptr ? &csn_mod->sml_nvalues[0]
                                                       : &csn_mod->sml_values[0];

  auto *on = static_cast<OverlayInstance *>(op->o_bd->be_info);
  Entry *e = nullptr;
  if (overlay_entry_get_ov(op, &op->o_req_ndn, nullptr, nullptr, 0, &e, on) != LDAP_SUCCESS ||
      e == nullptr) {
    // Nothing to compare with: the entry is missing, which a full refresh repairs.
    rs->sr_err = LDAP_NO_SUCH_OBJECT;
    rs->sr_text = nullptr;
    vds_send_ldap_result(op, rs);
    return rs->sr_err;
  }
  int match = 1;  // an entry without entryCSN counts as older than any change
  if (Attribute *a = attr_find(e->e_attrs, vds_schema.si_ad_entryCSN);
      a != nullptr && a->a_numvals > 0) {
    match = vds_csn_cmp(change_csn, &a->a_nvals[0]);
  }
  overlay_entry_release_ov(op, e, 0, on);
  if (match == 0) return LDAP_SUCCESS;

  Modification *copy = mods_dup(op, op->orr_modlist, match);
  if (match < 0) copy = resolve_against_log(op, si, *change_csn, copy);

  auto *cb = static_cast<OpCallback *>(
      vds_sl_calloc(1, sizeof(OpCallback) + sizeof(ModifySwap), memctx_of(op)));
  auto *swap = reinterpret_cast<ModifySwap *>(cb + 1);
  swap->swap_replayed = op->orr_modlist;
  swap->swap_rewritten = copy;
  cb->cb_response = syncrepl_modify_cb;
  cb->cb_private = swap;
  cb->cb_next = op->o_callback;
  op->o_callback = cb;
  op->orr_skip_opattrs = 1;

  for (Modification *m = copy; m != nullptr; m = m->sml_link) {
    if (m->sml_opts == 1) {
      m->sml_opts = 0;
      m->sml_op = VDS_MOD_SOFTDEL;
    } else if (m->sml_op == LDAP_MOD_DELETE) {
      m->sml_op = VDS_MOD_SOFTDEL;
    } else if (m->sml_op == LDAP_MOD_ADD && single_valued(m)) {
      m->sml_op = LDAP_MOD_REPLACE;
    }
  }
  op->orr_modlist = copy;
  op->o_csn = *change_csn;
  return RESULT_CONTINUE;
}

int syncrepl_overlay_register(void) {
  static bool registered = false;
  if (registered) return 0;
  syncrepl_ov.bi_type = "syncrepl";
  syncrepl_ov.bi_op_modify = syncrepl_op_modify;
  const int rc = overlay_register(&syncrepl_ov);
  if (rc == 0) registered = true;
  return rc;
}
