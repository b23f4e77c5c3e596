// Modify in a database, and the modification engine that modify and modify DN share: the
// change list applied to a working copy of the entry's attributes, checked for access and
// schema, and only then the attribute indices brought in line, old keys out first. A lock
// conflict runs the attempt again after the store's backoff.
#include <cstring>

#include "access/access.h"
#include "backends/kvt/kvt_store.h"
#include "backends/kvt/kvt_update.h"
#include "backends/kvt/op_attempt.h"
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

// Carries out an LDAP modify against any store that offers the OpStore calls. store_modify
// completes the change list once and then runs ModifyRun::attempt, which finds the entry, hands a
// shallow copy of it to modify_internal, stores the result and ends the transaction.
// modify_internal changes a duplicate of the attribute list and uses mark bits in a_bits to
// remember which attributes need index work: delete marks sit on the old list, add marks on the
// new one. The old list must therefore stay alive until the index is written. The reply is sent by
// store_modify, except for referrals, which the attempt sends while it has the entry at hand.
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
    // Only an add or a replace can set the class, and only the first value of the change is
    // compared.
    if ((ml->sml_op != LDAP_MOD_ADD && ml->sml_op != LDAP_MOD_REPLACE) ||
        ml->sml_desc != vds_schema.si_ad_structuralObjectClass || ml->sml_values == nullptr ||
        ml->sml_values[0].bv_val == nullptr)
      continue;
    // Starting at 1 means that only a comparison that succeeds and sets 0 counts as equal.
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
  // list is the address of the link that leads to the current attribute, so removing the first one
  // updates the entry's own head pointer. After a removal it stays put, and the next round looks
  // at the attribute that moved up.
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
  // The soft kind is put back whatever the outcome, so a repeated attempt over the same change
  // list still sees it.
  const short saved = mod->sml_op;
  mod->sml_op = kind;
  const int rc = kind == LDAP_MOD_ADD
                     ? modify_add_values(e, mod, permissive, text, textbuf, textlen)
                     : modify_delete_values(e, mod, permissive, text, textbuf, textlen);
  mod->sml_op = saved;
  return rc;
}

// Marks on the old list sit on attributes that belong to the found entry and outlive the engine;
// those on the copy vanish when a failure frees it.
void clear_marks(Attribute *list) {
  for (Attribute *a = list; a != nullptr; a = a->a_link)
    a->a_bits &= ~(A_INDEX_ADD | A_INDEX_DELETE);
}

}  // namespace

// Marks the attributes whose keys a change affects; modify_internal writes the index later. With
// removed 0 the existing keys stay valid and only the new list's attribute is marked for adding.
// Otherwise the old attribute is marked for deletion as well. An attribute without an index gets
// no mark.
void modify_idxflags(Operation *op, OpStore &store, AttributeDescription *desc, int removed,
                     Attribute *newattrs, Attribute *oldattrs) {
  berval name{0, nullptr};
  if (store.index_mask(op, desc, &name) == nullptr) return;
  if (!removed) {
    if (Attribute *a = attr_find(newattrs, desc); a != nullptr) a->a_bits |= A_INDEX_ADD;
    return;
  }
  if (Attribute *a = attr_find(oldattrs, desc); a != nullptr) a->a_bits |= A_INDEX_DELETE;
  // Every attribute indexed under the same name has its keys mixed with the changed one's
  // (tagged forms of one type, subtypes of one indexed supertype): re-add them all.
  for (Attribute *a = newattrs; a != nullptr; a = a->a_link) {
    // Sharing is judged by the name's pointer, not its text. If "cn" and "cn;lang-de" share an
    // index and both hold "foo", deleting it from one removes the key the other still needs, so
    // both are marked.
    berval other{0, nullptr};
    if (store.index_mask(op, a->a_desc, &other) != nullptr && other.bv_val == name.bv_val)
      a->a_bits |= A_INDEX_ADD;
  }
}

int modify_internal(Operation *op, OpStore &store, Modification *modlist, Entry *e,
                    const char **text, char *textbuf, std::size_t textlen) {
  const char *who = store.name();
  vds_log(VDS_LOG_TRACE, "%s_modify_internal: 0x%08lx: %s\n", who,
          static_cast<unsigned long>(e->e_id), e->e_name.bv_val);
  // Access is checked before the list is duplicated, so a denial has nothing to undo.
  if (!acl_check_modlist(op, e, modlist)) return LDAP_INSUFFICIENT_ACCESS;

  const int permissive = kvt_ops::control_state(op, vds_cids.sc_permissiveModify);
  const bool noop = kvt_ops::control_state(op, vds_cids.sc_noOp) != 0;
  // From here e carries a duplicate. On success the new list stays in e and the caller must free
  // it, while the old one remains with its owner; restore frees the duplicate and puts the old
  // list back.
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
        vds_log(VDS_LOG_ARGS, "%s_modify_internal: add %s\n", who, name);
        rc = modify_add_values(e, mod, permissive, text, textbuf, textlen);
        break;
      case LDAP_MOD_DELETE:
        // Skipped with success, since the user attributes are gone already and a delete could fail
        // on a missing one.
        if (glue) break;
        vds_log(VDS_LOG_ARGS, "%s_modify_internal: delete %s\n", who, name);
        rc = modify_delete_values(e, mod, permissive, text, textbuf, textlen);
        removed = rc == LDAP_SUCCESS;
        break;
      case LDAP_MOD_REPLACE:
        vds_log(VDS_LOG_ARGS, "%s_modify_internal: replace %s\n", who, name);
        rc = modify_replace_values(e, mod, permissive, text, textbuf, textlen);
        removed = rc == LDAP_SUCCESS;
        break;
      case LDAP_MOD_INCREMENT:
        vds_log(VDS_LOG_ARGS, "%s_modify_internal: increment %s\n", who, name);
        rc = modify_increment_values(e, mod, permissive, text, textbuf, textlen);
        removed = rc == LDAP_SUCCESS;
        break;
      case VDS_MOD_SOFTADD:
        vds_log(VDS_LOG_ARGS, "%s_modify_internal: softadd %s\n", who, name);
        rc = apply_as(LDAP_MOD_ADD, e, mod, permissive, text, textbuf, textlen);
        // A value that is already there counts as added.
        if (rc == LDAP_TYPE_OR_VALUE_EXISTS) rc = LDAP_SUCCESS;
        break;
      case VDS_MOD_SOFTDEL:
        vds_log(VDS_LOG_ARGS, "%s_modify_internal: softdel %s\n", who, name);
        rc = apply_as(LDAP_MOD_DELETE, e, mod, permissive, text, textbuf, textlen);
        if (rc == LDAP_NO_SUCH_ATTRIBUTE) rc = LDAP_SUCCESS;
        break;
      case VDS_MOD_ADD_IF_NOT_PRESENT:
        // The search covers the working copy, so an attribute added by an earlier change of the
        // same list also makes this one do nothing.
        if (attr_find(e->e_attrs, mod->sml_desc) != nullptr) break;
        vds_log(VDS_LOG_ARGS, "%s_modify_internal: add_if_not_present %s\n", who, name);
        rc = apply_as(LDAP_MOD_ADD, e, mod, permissive, text, textbuf, textlen);
        break;
      default:
        vds_log(VDS_LOG_ANY, "%s_modify_internal: invalid op %d\n", who, mod->sml_op);
        *text = kInvalidOperation;
        rc = LDAP_OTHER;
        break;
    }
    if (rc != LDAP_SUCCESS) {
      vds_log(VDS_LOG_ARGS, "%s_modify_internal: %d %s\n", who, rc, *text != nullptr ? *text : "");
      restore();
      return rc;
    }
    // The cached class bits no longer match the attributes; 0 has them computed again at the next
    // class test.
    if (mod->sml_desc == vds_schema.si_ad_objectClass || glue)
      e->e_class_bits.store(0, std::memory_order_relaxed);
    // Under the no-op control no index is written, so no marks are set.
    if (!noop) modify_idxflags(op, store, mod->sml_desc, removed, e->e_attrs, saved);
  }

  Attribute *soc = nullptr;
  int rc = entry_schema_check(op, e, saved, kvt_ops::control_state(op, vds_cids.sc_relax), 0,
                              &soc, text, textbuf, textlen);
  // A no-op modify ends here too: its changes have passed the schema check, and the entry gets its
  // old list back.
  if (rc != LDAP_SUCCESS || noop) {
    restore();
    clear_marks(saved);
    if (rc != LDAP_SUCCESS)
      vds_log(VDS_LOG_ANY, "entry failed schema check: %s\n", *text != nullptr ? *text : "");
    return rc;
  }
  // The structural class the check hands back is treated like a replaced attribute: old key out,
  // new key in.
  if (soc != nullptr)
    modify_idxflags(op, store, vds_schema.si_ad_structuralObjectClass, 1, e->e_attrs, saved);

  // Keys of values that are gone, first; then the keys of every marked attribute.
  void *memctx = op->o_hdr->oh_tmp_memctx;
  // Deleting must be finished before adding, because a value that is gone can share keys with one
  // that stays, and the add loop puts those back. With old values a, b, c and new values b, d, the
  // keys of a and c are deleted, then those of b and d are added.
  for (Attribute *old = saved; old != nullptr; old = old->a_link) {
    if ((old->a_bits & A_INDEX_DELETE) == 0) continue;
    old->a_bits &= ~A_INDEX_DELETE;
    // If the attribute is gone altogether, all its old values lose their keys.
    BervalArray gone = old->a_nvals;
    BervalArray made = nullptr;
    if (Attribute *now = attr_find(e->e_attrs, old->a_desc); now != nullptr) {
      // The extra zeroed element ends the array even when every old value is gone.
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
    // Nothing is deleted when all old values are still present.
    if (gone != nullptr && gone[0].bv_val != nullptr) {
      rc = store.index_values(op, old->a_desc, gone, e->e_id, INDEX_OP_DELETE);
      if (rc != LDAP_SUCCESS) {
        vds_log(VDS_LOG_ANY, "%s: attribute \"%s\" index delete failure\n",
                op->o_hdr->oh_log_prefix, old->a_desc->ad_name.bv_val);
        clear_marks(saved);
        restore();
      }
    }
    if (made != nullptr) vds_sl_free(made, memctx);
    // The return waits until here so that the temporary array is freed on failure too.
    if (rc != LDAP_SUCCESS) return rc;
  }
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    if ((a->a_bits & A_INDEX_ADD) == 0) continue;
    a->a_bits &= ~A_INDEX_ADD;
    // All values are added, including those whose keys were never removed.
    rc = store.index_values(op, a->a_desc, a->a_nvals, e->e_id, INDEX_OP_ADD);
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

namespace {

// One modify: the entry the current attempt found, its working copy, and the attempt's state.
struct ModifyRun : WriteAttempt {
  Entry *e = nullptr;
  // Shares its names, and at first its attribute list, with e, so it is usable only while e is
  // held.
  Entry work{};
  bool work_owned = false;  // work.e_attrs is the engine's new list, not e's
  // Set when the attempt has sent a referral itself, so that store_modify does not send a second
  // result.
  bool sent = false;

  // Returns the run to its starting state for another attempt. The list pointer is cleared even
  // when not owned, because it would otherwise still point into the entry given back.
  void forget() {
    if (work_owned) attrs_free(work.e_attrs);
    work_owned = false;
    work.e_attrs = nullptr;
    if (e != nullptr) store.give_back(op, e);
    e = nullptr;
  }
  int attempt(kvt_ops::ReadControls &reads, bool noop, char *textbuf, std::size_t textlen);
};

int ModifyRun::attempt(kvt_ops::ReadControls &reads, bool noop, char *textbuf,
                       std::size_t textlen) {
  const int manage_dsait = kvt_ops::control_state(op, vds_cids.sc_manageDSAit);
  rs->sr_text = nullptr;
  int rc = store.begin_write(op);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "%s_modify: txn_begin failed: %s (%d)\n", name(),
            store.error_text(rc), rc);
    return fail(LDAP_OTHER, kInternalError);
  }
  // While this is set, store_modify aborts the transaction on its way out.
  open = true;

  // The last argument asks for the nearest existing ancestor: on a miss, e may hold that entry
  // instead of the target.
  rc = store.find(op, &op->o_req_ndn, &e, 1);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "%s_modify: dn2entry failed (%d)\n", name(), rc);
    if (retried(rc)) return rc;
    if (rc == LDAP_BUSY || !store.not_found(rc)) {
      if (e != nullptr) store.give_back(op, e);
      e = nullptr;
      return fail(rc == LDAP_BUSY ? LDAP_BUSY : LDAP_OTHER,
                  rc == LDAP_BUSY ? kBusy : kInternalError);
    }
  }
  // Without manageDSAit a glue entry is answered as if it were missing. The order of the tests
  // matters: entry_is runs only after a successful look-up, when e is set.
  if (store.not_found(rc) || (manage_dsait == 0 && entry_is(e, vds_schema.si_oc_glue))) {
    if (e != nullptr) {
      // The name is copied because the entry goes back before the result is sent; the flags below
      // have the copy freed.
      rs->sr_matched = ch_strdup(e->e_name.bv_val);
      rs->sr_ref = kvt_ops::rewritten_referrals(op, e);
      store.give_back(op, e);
      e = nullptr;
    } else {
      rs->sr_ref = kvt_ops::default_referrals(op);
    }
    rs->sr_flags |= REPLY_MATCHED_FREE | REPLY_REF_FREE;
    fail(LDAP_REFERRAL, nullptr);
    kvt_ops::send_result(op, rs);
    sent = true;
    return rs->sr_err;
  }

  if (manage_dsait == 0 && entry_is(e, vds_schema.si_oc_referral)) {
    rs->sr_ref = get_entry_referrals(op, e);
    vds_log(VDS_LOG_TRACE, "%s_modify: entry is referral\n", name());
    // Here the name is only borrowed, as the entry is held until after the send. It is therefore
    // not flagged for freeing and is cleared afterwards.
    rs->sr_matched = e->e_name.bv_val;
    rs->sr_flags |= REPLY_REF_FREE;
    fail(LDAP_REFERRAL, nullptr);
    kvt_ops::send_result(op, rs);
    rs->sr_matched = nullptr;
    sent = true;
    return rs->sr_err;
  }

  if (kvt_ops::assertion_fails(op, e)) return fail(kvt_ops::kAssertionFailed, nullptr);

  // The pre-read control has to be built from e before any change is applied.
  if (kvt_ops::control_state(op, vds_cids.sc_preRead) != 0 &&
      reads.build(op, rs, e, &vds_pre_read_bv) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "<=- %s_modify: pre-read failed!\n", name());
    rs->sr_err = LDAP_OTHER;
    return rs->sr_err;
  }

  if (open_writes("modify") != 0) return rs->sr_err;

  work.e_id = e->e_id;
  work.e_name = e->e_name;
  work.e_nname = e->e_nname;
  // The list is still e's own; modify_internal replaces it with a duplicate before changing
  // anything.
  work.e_attrs = e->e_attrs;
  work.e_class_bits.store(e->e_class_bits.load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
  work.e_private = e->e_private;
  rc = modify_internal(op, store, op->orr_modlist, &work, &rs->sr_text, textbuf, textlen);
  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "%s_modify: modify failed (%d)\n", name(), rc);
    if (rc == LDAP_INSUFFICIENT_ACCESS && denial_retried()) return rc;
    if (retried(rc)) return rc;
    rs->sr_err = rc;
    return rc;
  }
  // After a no-op the engine has put e's list back, the pointers are equal, and freeing the list
  // here would destroy the found entry's attributes.
  work_owned = work.e_attrs != e->e_attrs;

  rc = store.entry_update(op, &work);
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "%s_modify: id2entry update failed (%d)\n", name(), rc);
    if (retried(rc)) return rc;
    return fail(rc, kUpdateFailed);
  }
  if (close_writes() != 0) return rs->sr_err;

  // Built before the commit, so a failure here still leaves the transaction open to be aborted.
  if (kvt_ops::control_state(op, vds_cids.sc_postRead) != 0 &&
      reads.build(op, rs, &work, &vds_post_read_bv) != LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "<=- %s_modify: post-read failed!\n", name());
    rs->sr_err = LDAP_OTHER;
    return rs->sr_err;
  }

  // A store that keeps the new attribute list sets this, and the run must then not free it.
  // KvtStore ignores the change record, so there the list stays with the run.
  bool taken = false;
  const OpStore::Change change{OpStore::Change::kModify, nullptr, e, &work, &taken};
  rc = store.end_write(op, noop, change);
  // Cleared whatever the result, because the transaction has ended and must not be aborted again.
  open = false;
  if (taken) work_owned = false;
  if (retried(rc)) return rc;
  if (rc == OpStore::kNoOperation) return fail(rc, nullptr);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "%s_modify: txn_%s failed: %s (%d)\n", name(),
            noop ? "abort (no-op)" : "commit", store.error_text(rc), rc);
    return fail(LDAP_OTHER, kCommitFailed);
  }
  vds_log(VDS_LOG_TRACE, "%s_modify: updated%s id=%08lx dn=\"%s\"\n", name(),
          noop ? " (no-op)" : "", static_cast<unsigned long>(work.e_id), op->o_req_dn.bv_val);
  return reads.succeed(rs);
}

}  // namespace

int store_modify(Operation *op, Reply *rs, OpStore &store) {
  char textbuf[kvt_ops::kTextBufferSize];
  kvt_ops::ReadControls reads;
  const bool noop = kvt_ops::control_state(op, vds_cids.sc_noOp) != 0;
  ModifyRun run{{op, rs, store}};

  vds_log(VDS_LOG_ARGS, "%s_modify: %s\n", store.name(), op->o_req_dn.bv_val);

  // The operational attributes are added once, whatever the attempts.
  Modification *ml = op->orr_modlist;
  // A gulp update whose single change is to contextCSN gets no operational attributes; a second
  // change in the list is enough to have them added.
  const bool context_csn_only = be_gulp_update(op) && ml != nullptr && ml->sml_link == nullptr &&
                                ml->sml_desc == vds_schema.si_ad_contextCSN;
  if (!context_csn_only) vds_mods_opattrs(op, &op->orr_modlist, 1);

  run_attempts(
      run, "modify", [&] { run.attempt(reads, noop, textbuf, sizeof textbuf); },
      [&] {
        run.forget();
        reads.free_all(op);
      });

  // The clean-up below decides by this copy, not by a reply that has already been sent.
  const int result = rs->sr_err;
  if (run.work_owned) attrs_free(run.work.e_attrs);
  run.work_owned = false;
  // Nothing is sent when the attempt already sent a referral or the code asks for no reply.
  if (!run.sent && result != RESULT_NO_REPLY) kvt_ops::send_result(op, rs);
  vds_graduate_commit_csn(op);
  // Still open means the attempt stopped before end_write, so its changes are dropped.
  if (run.open) store.abort_write(op);
  // Must come before the entry is given back, since the change record points to it. A no-op result
  // is not LDAP_SUCCESS and skips this.
  if (result == LDAP_SUCCESS)
    store.after_write(op, OpStore::Change{OpStore::Change::kModify, nullptr, run.e});
  if (run.e != nullptr) store.give_back(op, run.e);
  run.e = nullptr;
  // The reply outlives this function but the control array does not, so the pointer is taken out
  // first.
  if (rs->sr_ctrls == reads.ctrls) rs->sr_ctrls = nullptr;
  reads.free_all(op);
  // The text may lie in textbuf, which ends with this function.
  rs->sr_text = nullptr;
  return result;
}

int kvt_modify(Operation *op, Reply *rs) {
  // The store lives for this one operation, and its destructor closes any cursor left open.
  KvtStore store(op);
  return store_modify(op, rs, store);
}
