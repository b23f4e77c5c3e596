// Modify in a kvt database, and the modification engine that modify and modify DN share: the
// change list applied to a working copy of the entry's attributes, checked for access and
// schema, and only then the attribute indices brought in line, old keys out first.
#include <cstring>

#include "access/access.h"
#include "backends/kvt/kvt_update.h"
#include "core/backend_checks.h"
#include "base/log.h"
#include "core/pending_csn.h"
#include "core/controls.h"
#include "frontend/modify_checks.h"
#include "memory/memory.h"
#include "frontend/referral.h"
#include "schema/attribute_description.h"
#include "model/modification.h"
#include "core/schema_check.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/matching_rule.h"
#include "vds/ldap.h"

using kvt_ops::entry_is;

namespace {

constexpr char kInvalidOperation[] = "Invalid modify operation";
constexpr char kInternalError[] = "internal error";
constexpr char kBusy[] = "ldap server busy";
constexpr char kUpdateFailed[] = "entry update failed";
constexpr char kCommitFailed[] = "commit failed";

berval glue_value() { return berval{4, const_cast<char *>("glue")}; }

// Whether the list sets structuralObjectClass to glue: the entry then loses its user
// attributes and its deletes are moot.
bool glue_rule(Modification *modlist) {
  for (Modification *ml = modlist; ml != nullptr; ml = ml->sml_link) {
    if ((ml->sml_op != LDAP_MOD_ADD && ml->sml_op != LDAP_MOD_REPLACE) ||
        ml->sml_desc != vds_schema.si_ad_structuralObjectClass || ml->sml_values == nullptr ||
        ml->sml_values[0].bv_val == nullptr)
      continue;
    int match = 1;
    const char *text = nullptr;
    berval glue = glue_value();
    MatchingRule *mr = ml->sml_desc->ad_type->sat_equality;
    if (value_match(&match, ml->sml_desc, mr, VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX,
                    &ml->sml_values[0], &glue, &text) == LDAP_SUCCESS &&
        match == 0)
      return true;
  }
  return false;
}

// Drops every user attribute of the list.
void drop_user_attributes(Attribute **list) {
  while (*list != nullptr) {
    Attribute *a = *list;
    if (a->a_desc->ad_type->at_usage == LDAP_SCHEMA_USER_APPLICATIONS) {
      *list = a->a_link;
      a->a_link = nullptr;
      attr_free(a);
    } else {
      list = &a->a_link;
    }
  }
}

// Runs one change as the plain kind the model applies.
int apply_as(short kind, Entry *e, Modification *mod, int permissive, const char **text,
             char *textbuf, std::size_t textlen) {
  const short saved = mod->sml_op;
  mod->sml_op = kind;
  const int rc = kind == LDAP_MOD_ADD
                     ? modify_add_values(e, mod, permissive, text, textbuf, textlen)
                     : modify_delete_values(e, mod, permissive, text, textbuf, textlen);
  mod->sml_op = saved;
  return rc;
}

void clear_marks(Attribute *list) {
  for (Attribute *a = list; a != nullptr; a = a->a_link)
    a->a_bits &= ~(A_INDEX_ADD | A_INDEX_DELETE);
}

}  // namespace

void kvt_modify_idxflags(Operation *op, AttributeDescription *desc, int removed,
                         Attribute *newattrs, Attribute *oldattrs) {
  berval name{0, nullptr};
  if (kvt_index_mask(op->o_bd, desc, &name) == nullptr) return;
  if (!removed) {
    if (Attribute *a = attr_find(newattrs, desc); a != nullptr) a->a_bits |= A_INDEX_ADD;
    return;
  }
  if (Attribute *a = attr_find(oldattrs, desc); a != nullptr) a->a_bits |= A_INDEX_DELETE;
  // Every attribute indexed under the same name has its keys mixed with the changed one's
  // (tagged forms of one type, subtypes of one indexed supertype): re-add them all.
  for (Attribute *a = newattrs; a != nullptr; a = a->a_link) {
    berval other{0, nullptr};
    if (kvt_index_mask(op->o_bd, a->a_desc, &other) != nullptr && other.bv_val == name.bv_val)
      a->a_bits |= A_INDEX_ADD;
  }
}

int kvt_modify_internal(Operation *op, KvtTxnHandle *txn, Modification *modlist, Entry *e,
                        const char **text, char *textbuf, std::size_t textlen) {
  vds_log(VDS_LOG_TRACE, "kvt_modify_internal: 0x%08lx: %s\n",
          static_cast<unsigned long>(e->e_id), e->e_name.bv_val);
  if (!acl_check_modlist(op, e, modlist)) return LDAP_INSUFFICIENT_ACCESS;

  const int permissive = kvt_ops::control_state(op, vds_cids.sc_permissiveModify);
  const bool noop = kvt_ops::control_state(op, vds_cids.sc_noOp) != 0;
  Attribute *saved = e->e_attrs;
  e->e_attrs = attrs_dup(saved);
  auto restore = [&] {
    attrs_free(e->e_attrs);
    e->e_attrs = saved;
  };

  const bool glue = glue_rule(modlist);
  if (glue) drop_user_attributes(&e->e_attrs);

  for (Modification *mod = modlist; mod != nullptr; mod = mod->sml_link) {
    const char *name = mod->sml_desc->ad_name.bv_val;
    int removed = 0;
    int rc = LDAP_SUCCESS;
    switch (mod->sml_op) {
      case LDAP_MOD_ADD:
        vds_log(VDS_LOG_ARGS, "kvt_modify_internal: add %s\n", name);
        rc = modify_add_values(e, mod, permissive, text, textbuf, textlen);
        break;
      case LDAP_MOD_DELETE:
        if (glue) break;
        vds_log(VDS_LOG_ARGS, "kvt_modify_internal: delete %s\n", name);
        rc = modify_delete_values(e, mod, permissive, text, textbuf, textlen);
        removed = rc == LDAP_SUCCESS;
        break;
      case LDAP_MOD_REPLACE:
        vds_log(VDS_LOG_ARGS, "kvt_modify_internal: replace %s\n", name);
        rc = modify_replace_values(e, mod, permissive, text, textbuf, textlen);
        removed = rc == LDAP_SUCCESS;
        break;
      case LDAP_MOD_INCREMENT:
        vds_log(VDS_LOG_ARGS, "kvt_modify_internal: increment %s\n", name);
        rc = modify_increment_values(e, mod, permissive, text, textbuf, textlen);
        removed = rc == LDAP_SUCCESS;
        break;
      case VDS_MOD_SOFTADD:
        vds_log(VDS_LOG_ARGS, "kvt_modify_internal: softadd %s\n", name);
        rc = apply_as(LDAP_MOD_ADD, e, mod, permissive, text, textbuf, textlen);
        if (rc == LDAP_TYPE_OR_VALUE_EXISTS) rc = LDAP_SUCCESS;
        break;
      case VDS_MOD_SOFTDEL:
        vds_log(VDS_LOG_ARGS, "kvt_modify_internal: softdel %s\n", name);
        rc = apply_as(LDAP_MOD_DELETE, e, mod, permissive, text, textbuf, textlen);
        if (rc == LDAP_NO_SUCH_ATTRIBUTE) rc = LDAP_SUCCESS;
        break;
      case VDS_MOD_ADD_IF_NOT_PRESENT:
        if (attr_find(e->e_attrs, mod->sml_desc) != nullptr) break;
        vds_log(VDS_LOG_ARGS, "kvt_modify_internal: add_if_not_present %s\n", name);
        rc = apply_as(LDAP_MOD_ADD, e, mod, permissive, text, textbuf, textlen);
        break;
      default:
        vds_log(VDS_LOG_ANY, "kvt_modify_internal: invalid op %d\n", mod->sml_op);
        *text = kInvalidOperation;
        rc = LDAP_OTHER;
        break;
    }
    if (rc != LDAP_SUCCESS) {
      vds_log(VDS_LOG_ARGS, "kvt_modify_internal: %d %s\n", rc, *text != nullptr ? *text : "");
      restore();
      return rc;
    }
    if (mod->sml_desc == vds_schema.si_ad_objectClass || glue)
      e->e_class_bits.store(0, std::memory_order_relaxed);
    if (!noop) kvt_modify_idxflags(op, mod->sml_desc, removed, e->e_attrs, saved);
  }

  Attribute *soc = nullptr;
  int rc = entry_schema_check(op, e, saved, kvt_ops::control_state(op, vds_cids.sc_relax), 0,
                              &soc, text, textbuf, textlen);
  if (rc != LDAP_SUCCESS || noop) {
    restore();
    clear_marks(saved);
    if (rc != LDAP_SUCCESS)
      vds_log(VDS_LOG_ANY, "entry failed schema check: %s\n", *text != nullptr ? *text : "");
    return rc;
  }
  if (soc != nullptr)
    kvt_modify_idxflags(op, vds_schema.si_ad_structuralObjectClass, 1, e->e_attrs, saved);

  // Keys of values that are gone, first; then the keys of every marked attribute.
  void *memctx = op->o_hdr->oh_tmp_memctx;
  for (Attribute *old = saved; old != nullptr; old = old->a_link) {
    if ((old->a_bits & A_INDEX_DELETE) == 0) continue;
    old->a_bits &= ~A_INDEX_DELETE;
    BervalArray gone = old->a_nvals;
    BervalArray made = nullptr;
    if (Attribute *now = attr_find(e->e_attrs, old->a_desc); now != nullptr) {
      made = static_cast<BervalArray>(
          vds_sl_calloc(old->a_numvals + 1, sizeof(berval), memctx));
      unsigned n = 0;
      for (unsigned i = 0; i < old->a_numvals; ++i)
        if (attr_valfind(now, VDS_MR_ASSERTED_VALUE_NORMALIZED_MATCH, &old->a_nvals[i], nullptr,
                         memctx) == LDAP_NO_SUCH_ATTRIBUTE)
          made[n++] = old->a_nvals[i];
      gone = made;
    }
    rc = LDAP_SUCCESS;
    if (gone != nullptr && gone[0].bv_val != nullptr) {
      rc = kvt_index_values(op, txn, old->a_desc, gone, e->e_id, INDEX_OP_DELETE);
      if (rc != LDAP_SUCCESS) {
        vds_log(VDS_LOG_ANY, "%s: attribute \"%s\" index delete failure\n",
                op->o_hdr->oh_log_prefix, old->a_desc->ad_name.bv_val);
        clear_marks(saved);
        restore();
      }
    }
    if (made != nullptr) vds_sl_free(made, memctx);
    if (rc != LDAP_SUCCESS) return rc;
  }
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    if ((a->a_bits & A_INDEX_ADD) == 0) continue;
    a->a_bits &= ~A_INDEX_ADD;
    rc = kvt_index_values(op, txn, a->a_desc, a->a_nvals, e->e_id, INDEX_OP_ADD);
    if (rc != LDAP_SUCCESS) {
      vds_log(VDS_LOG_ANY, "%s: attribute \"%s\" index add failure\n", op->o_hdr->oh_log_prefix,
              a->a_desc->ad_name.bv_val);
      clear_marks(saved);
      restore();
      return rc;
    }
  }
  return LDAP_SUCCESS;
}

int kvt_modify(Operation *op, Reply *rs) {
  char textbuf[kvt_ops::kTextBufferSize];
  kvt_op_info own{};
  kvt_op_info *moi = nullptr;
  KvtTxnHandle *txn = nullptr;
  Entry *e = nullptr;
  Entry work{};
  bool work_owned = false;  // work.e_attrs is the engine's new list, not e's
  bool sent = false;
  kvt_ops::ReadControls reads;
  const int manage_dsait = kvt_ops::control_state(op, vds_cids.sc_manageDSAit);
  const bool noop = kvt_ops::control_state(op, vds_cids.sc_noOp) != 0;

  vds_log(VDS_LOG_ARGS, "kvt_modify: %s\n", op->o_req_dn.bv_val);

  auto fail = [&](int code, const char *text) {
    rs->sr_err = code;
    rs->sr_text = text;
  };

  do {
    if (kvt_ops::begin_write(op, &own, &moi, rs, "kvt_modify") != 0) break;
    txn = moi->ko_txn;
    int rc = 0;

    Modification *ml = op->orr_modlist;
    const bool context_csn_only = be_gulp_update(op) && ml != nullptr &&
                                  ml->sml_link == nullptr &&
                                  ml->sml_desc == vds_schema.si_ad_contextCSN;
    if (!context_csn_only) vds_mods_opattrs(op, &op->orr_modlist, 1);

    rc = kvt_dn2entry(op, txn, nullptr, &op->o_req_ndn, &e, nullptr, 1);
    if (rc != 0) {
      vds_log(VDS_LOG_TRACE, "kvt_modify: dn2entry failed (%d)\n", rc);
      if (rc == LDAP_BUSY || (rc != KVT_NOTFOUND)) {
        if (e != nullptr) kvt_entry_return(op, e);
        e = nullptr;
        fail(rc == LDAP_BUSY ? LDAP_BUSY : LDAP_OTHER, rc == LDAP_BUSY ? kBusy : kInternalError);
        break;
      }
    }
    if (rc == KVT_NOTFOUND || (manage_dsait == 0 && entry_is(e, vds_schema.si_oc_glue))) {
      if (e != nullptr) {
        rs->sr_matched = ch_strdup(e->e_name.bv_val);
        rs->sr_ref = kvt_ops::rewritten_referrals(op, e);
        kvt_entry_return(op, e);
        e = nullptr;
      } else {
        rs->sr_ref = kvt_ops::default_referrals(op);
      }
      rs->sr_flags |= REPLY_MATCHED_FREE | REPLY_REF_FREE;
      fail(LDAP_REFERRAL, nullptr);
      kvt_ops::send_result(op, rs);
      sent = true;
      break;
    }

    if (manage_dsait == 0 && entry_is(e, vds_schema.si_oc_referral)) {
      rs->sr_ref = get_entry_referrals(op, e);
      vds_log(VDS_LOG_TRACE, "kvt_modify: entry is referral\n");
      rs->sr_matched = e->e_name.bv_val;
      rs->sr_flags |= REPLY_REF_FREE;
      fail(LDAP_REFERRAL, nullptr);
      kvt_ops::send_result(op, rs);
      rs->sr_matched = nullptr;
      sent = true;
      break;
    }

    if (kvt_ops::assertion_fails(op, e)) {
      fail(kvt_ops::kAssertionFailed, nullptr);
      break;
    }

    if (kvt_ops::control_state(op, vds_cids.sc_preRead) != 0 &&
        reads.build(op, rs, e, &vds_pre_read_bv) != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "<=- kvt_modify: pre-read failed!\n");
      rs->sr_err = LDAP_OTHER;
      break;
    }

    work.e_id = e->e_id;
    work.e_name = e->e_name;
    work.e_nname = e->e_nname;
    work.e_attrs = e->e_attrs;
    work.e_class_bits.store(e->e_class_bits.load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
    work.e_private = e->e_private;
    rc = kvt_modify_internal(op, txn, op->orr_modlist, &work, &rs->sr_text, textbuf,
                             sizeof textbuf);
    if (rc != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "kvt_modify: modify failed (%d)\n", rc);
      rs->sr_err = rc;
      break;
    }
    work_owned = work.e_attrs != e->e_attrs;

    rc = kvt_id2entry_update(op, txn, nullptr, &work);
    if (rc != 0) {
      vds_log(VDS_LOG_TRACE, "kvt_modify: id2entry update failed (%d)\n", rc);
      fail(rc, kUpdateFailed);
      break;
    }

    if (kvt_ops::control_state(op, vds_cids.sc_postRead) != 0 &&
        reads.build(op, rs, &work, &vds_post_read_bv) != LDAP_SUCCESS) {
      vds_log(VDS_LOG_TRACE, "<=- kvt_modify: post-read failed!\n");
      rs->sr_err = LDAP_OTHER;
      break;
    }

    rc = kvt_ops::end_write(op, &own, &moi, txn, noop);
    if (rc == kvt_ops::kNoOperation) {
      fail(rc, nullptr);
      break;
    }
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "kvt_modify: txn_%s failed: %s (%d)\n",
              noop ? "abort (no-op)" : "commit", kvt_strerror(rc), rc);
      fail(LDAP_OTHER, kCommitFailed);
      break;
    }
    vds_log(VDS_LOG_TRACE, "kvt_modify: updated%s id=%08lx dn=\"%s\"\n", noop ? " (no-op)" : "",
            static_cast<unsigned long>(work.e_id), op->o_req_dn.bv_val);
    rs->sr_text = nullptr;
    if (reads.count != 0) rs->sr_ctrls = reads.ctrls;
    rs->sr_err = LDAP_SUCCESS;
  } while (false);

  const int result = rs->sr_err;
  if (work_owned) attrs_free(work.e_attrs);
  if (!sent) kvt_ops::send_result(op, rs);
  vds_graduate_commit_csn(op);
  if (moi == &own) kvt_ops::opinfo_done(op, moi, true);
  if (e != nullptr) kvt_entry_return(op, e);
  if (rs->sr_ctrls == reads.ctrls) rs->sr_ctrls = nullptr;
  reads.free_all(op);
  rs->sr_text = nullptr;
  return result;
}
