// Applying one replicated entry: the local copy is found by entryUUID, and the received state
// decides what is written: an add (with glue for missing ancestors, or a modify when the DN
// exists under another entryUUID), a modify of the difference, a modify DN with the rename's
// own changes taken out of the difference, a delete with the emptied glue parents, or nothing.
// Every write carries the cookie's CSN, which the database graduates, or this file does when
// nothing is written.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/backend_checks.h"
#include "base/log.h"
#include "send/send.h"
#include "frontend/modify_checks.h"
#include "frontend/update_handlers.h"
#include "frontend/update_target.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "sync/syncrepl.h"

namespace {

// Names copied with this context must go back through vds_sl_free or ber_memfree_x with the same
// context, as the clean-up in syncrepl_entry does.
void *memctx_of(Operation *op) { return op->o_hdr->oh_tmp_memctx; }

// Lengths are compared first, and two empty values are equal without memcmp, so a null bv_val with
// length 0 is never read.
bool same(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && (a.bv_len == 0 || std::memcmp(a.bv_val, b.bv_val, a.bv_len) == 0);
}

// What one look-up found.
struct EntryMatch {
  // Null for a delete: dn_callback then records the local names and computes neither rename nor
  // difference.
  Entry *em_new_entry;
  // Besides the name itself, a non-null bv_val here is the sign that a local entry was found;
  // add_entry, syncrepl_entry and dn_callback all test it.
  berval em_dn;
  berval em_ndn;
  // Set only when the normalized parents differ; modrdn reads a null value as "same parent". The
  // clean-up frees em_dn and em_ndn but not this one.
  berval em_new_parent;
  int em_rename;
  int em_delete_old_rdn;
  Modification **em_received_mods;
  // Owned by the match: modify_difference frees the list and clears the pointer, and
  // syncrepl_entry frees whatever is still here at the end.
  Modification *em_diff_mods;
  // Number of values the old RDN's attribute has in the local entry, or 0 when the attribute was
  // not found there.
  int em_old_rdn_count;
  AttributeDescription *em_old_rdn_desc;
  AttributeDescription *em_new_rdn_desc;
  SyncInfo *em_si;
};

// The description of an RDN's first type (up to its first "="), or none.
AttributeDescription *rdn_type(const berval &rdn, const char **text) {
  // The search is bounded by bv_len, not by a NUL. For "cn=ann" the "=" is at offset 2, so the
  // type is the two bytes "cn".
  const char *eq = static_cast<const char *>(std::memchr(rdn.bv_val, '=', rdn.bv_len));
  if (eq == nullptr) return nullptr;
  berval type{static_cast<ber_len_t>(eq - rdn.bv_val), rdn.bv_val};
  AttributeDescription *ad = nullptr;
  return vds_bv2ad(&type, &ad, text) == LDAP_SUCCESS ? ad : nullptr;
}

// The attribute of the description and its position in the chain, or -1.
int position_of(Attribute *chain, AttributeDescription *ad, Attribute **found) {
  int i = 0;
  for (Attribute *a = chain; a != nullptr; a = a->a_link, ++i) {
    // Descriptions are matched by pointer, here and throughout the file, so both sides must use
    // the shared description object of the type.
    if (a->a_desc == ad) {
      *found = a;
      return i;
    }
  }
  *found = nullptr;
  return -1;
}

// Whether the received entry is older than or as old as the local one (logged).
bool not_newer(Entry *local, Entry *received) {
  // A local glue entry is a mere placeholder, so the received entry wins whatever the CSNs say. A
  // missing entryCSN on either side also lets the received entry through.
  if (is_entry_objectclass(local, vds_schema.si_oc_glue, 0)) return false;
  Attribute *old_csn = attr_find(local->e_attrs, vds_schema.si_ad_entryCSN);
  Attribute *new_csn = attr_find(received->e_attrs, vds_schema.si_ad_entryCSN);
  if (old_csn == nullptr || new_csn == nullptr) return false;
  const berval &o = old_csn->a_nvals[0];
  const berval &n = new_csn->a_nvals[0];
  const ber_len_t len = o.bv_len < n.bv_len ? o.bv_len : n.bv_len;
  // Byte order serves as age order, because a CSN's text begins with its time stamp. Taking the
  // shorter length keeps the read inside both values.
  const int cmp = std::memcmp(o.bv_val, n.bv_val, len);
  if (cmp > 0) {
    vds_log(VDS_LOG_SYNC, "dn_callback : new entry is older than ours %s ours %s, new %s\n",
            local->e_name.bv_val, o.bv_val, n.bv_val);
    // On true, dn_callback stops after recording the names. With no rename and no difference set,
    // apply_found then writes nothing and only graduates the CSN.
    return true;
  }
  if (cmp == 0) {
    vds_log(VDS_LOG_SYNC, "dn_callback : entries have identical CSN %s %s\n",
            local->e_name.bv_val, o.bv_val);
    return true;
  }
  return false;
}

// Compares the names of the two entries and fills the rename fields of the match, which modrdn
// turns into the request and remove_rename_changes uses to trim the difference.
void rename_test(Operation *op, EntryMatch *em, Entry *local) {
  Entry *received = em->em_new_entry;
  berval old_parent, new_parent, old_rdn, new_rdn;
  dnParent(&local->e_nname, &old_parent);
  dnParent(&received->e_nname, &new_parent);
  // RDNs are compared as written while parents are compared normalized. Local "cn=Ann,dc=x"
  // against received "cn=ann,dc=x" therefore counts as a rename, though a parent that differs only
  // in case does not.
  dnRdn(&local->e_name, &old_rdn);
  dnRdn(&received->e_name, &new_rdn);
  const bool parent_differs = !same(old_parent, new_parent);
  if (parent_differs) em->em_new_parent = new_parent;
  if (!parent_differs && same(old_rdn, new_rdn)) return;
  em->em_rename = 1;

  berval old_nrdn;
  dnRdn(&local->e_nname, &old_nrdn);
  const char *text = nullptr;
  // The normalized RDN is used because its value is looked up among the received attribute's
  // values below.
  em->em_old_rdn_desc = rdn_type(old_nrdn, &text);
  Attribute *old_attr = nullptr, *new_attr = nullptr;
  int old_pos = -1, new_pos = -1;
  if (em->em_old_rdn_desc != nullptr) {
    old_pos = position_of(local->e_attrs, em->em_old_rdn_desc, &old_attr);
    new_pos = position_of(received->e_attrs, em->em_old_rdn_desc, &new_attr);
  }
  em->em_old_rdn_count = old_attr != nullptr ? static_cast<int>(old_attr->a_numvals) : 0;
  if (new_attr == nullptr || old_pos != new_pos) {
    em->em_delete_old_rdn = 1;
  } else {
    // The "=" is certain to be there, since rdn_type found it in this same string. For "cn=ann",
    // length 6 and offset 2 give 6 - 2 - 1 = 3 bytes, "ann".
    const char *eq = static_cast<const char *>(std::memchr(old_nrdn.bv_val, '=', old_nrdn.bv_len));
    berval value{old_nrdn.bv_len - static_cast<ber_len_t>(eq - old_nrdn.bv_val) - 1,
                 const_cast<char *>(eq + 1)};
    // A received entry that still holds the old RDN value must keep it, so the rename deletes the
    // value only when this search fails.
    if (attr_valfind(new_attr, 0xf, &value, nullptr, memctx_of(op)) != LDAP_SUCCESS)
      em->em_delete_old_rdn = 1;
  }
  berval new_nrdn;
  dnRdn(&received->e_nname, &new_nrdn);
  em->em_new_rdn_desc = rdn_type(new_nrdn, &text);
}

// Receives the replies of both look-ups, by entryUUID and by DN, and leaves its findings in the
// EntryMatch behind cb_private. It returns success even for inconsistent data, so the callers have
// to judge by em_dn.
int dn_callback(Operation *op, Reply *rs) {
  auto *em = static_cast<EntryMatch *>(op->o_callback->cb_private);
  if (rs->sr_type == REPLY_ENTRY && rs->sr_entry != nullptr) {
    // A second entry is logged and ignored; the names and the difference of the first one stay.
    if (em->em_dn.bv_val != nullptr) {
      vds_log(VDS_LOG_ANY, "dn_callback : consistency error - entryUUID is not unique\n");
      return LDAP_SUCCESS;
    }
    Entry *local = rs->sr_entry;
    // The names are copied because they are used as request DNs after the search, and its reply
    // entry, are finished.
    ber_dupbv_x(&em->em_dn, &local->e_name, memctx_of(op));
    ber_dupbv_x(&em->em_ndn, &local->e_nname, memctx_of(op));
    if (em->em_new_entry == nullptr) return LDAP_SUCCESS;
    if (not_newer(local, em->em_new_entry)) return LDAP_SUCCESS;
    // True when the local entry is the database's first suffix; syncrepl_diff_entry is told so
    // through its last argument.
    const bool is_ctx = op->o_bd->be_nsuffix != nullptr &&
                        same(local->e_nname, op->o_bd->be_nsuffix[0]);
    rename_test(op, em, local);
    syncrepl_diff_entry(em->em_si, op, local->e_attrs, em->em_new_entry->e_attrs,
                        &em->em_diff_mods, em->em_received_mods, is_ctx ? 1 : 0);
  } else if (rs->sr_type == REPLY_RESULT && rs->sr_err == LDAP_SIZELIMIT_EXCEEDED) {
    // Both look-ups set a size limit of 1, so a second match can show up as this result code
    // instead of a second entry.
    vds_log(VDS_LOG_ANY, "dn_callback : consistency error - entryUUID is not unique\n");
  }
  return LDAP_SUCCESS;
}

// Removes the first value of the change equal to the given one (the last moving into its slot);
// true when the change is left without values.
bool remove_value(Modification *m, const berval &value) {
  for (std::uint32_t i = 0; i < m->sm_numvals; ++i) {
    if (!same(m->sml_values[i], value)) continue;
    // Order is not kept: removing a from {a, b, c} gives {c, b} with a count of 2. The normalized
    // values, where present, move in step so that index i still means the same value in both
    // arrays.
    const std::uint32_t last = m->sm_numvals - 1;
    ch_free(m->sml_values[i].bv_val);
    m->sml_values[i] = m->sml_values[last];
    // The vacated slot is blanked, so the moved pointer is not held twice and the array still ends
    // in a null value.
    m->sml_values[last] = berval{0, nullptr};
    if (m->sml_nvalues != nullptr) {
      ch_free(m->sml_nvalues[i].bv_val);
      m->sml_nvalues[i] = m->sml_nvalues[last];
      m->sml_nvalues[last] = berval{0, nullptr};
    }
    m->sm_numvals = last;
    break;
  }
  // Callers must drop the change on true: a delete that names no values would mean the whole
  // attribute.
  return m->sm_numvals == 0;
}

// The rename's own change of the description and kind, or none.
Modification *own_change(Modification *rename_mods, AttributeDescription *ad, short kind) {
  for (Modification *m = rename_mods; m != nullptr; m = m->sml_link)
    if (m->sml_desc == ad && m->sml_op == kind && m->sm_numvals > 0) return m;
  return nullptr;
}

// Takes the address of the pointer that leads to the change, so the head and the middle of the
// list are treated alike. Afterwards *link is already the next change; the callers leave their
// loop rather than advance past it.
void drop(Modification **link) {
  Modification *m = *link;
  *link = m->sml_link;
  vds_mod_free(m, 1);
}

// Takes out of the difference what the rename itself does: the delete of the old RDN value and
// the add of the new one.
void remove_rename_changes(EntryMatch *em, Modification *rename_mods) {
  // Remembers that a dropped replace covered both halves of the rename, the old value going and
  // the new one coming.
  bool replace_dropped = false;
  if (em->em_delete_old_rdn) {
    for (Modification **link = &em->em_diff_mods; *link != nullptr; link = &(*link)->sml_link) {
      Modification *m = *link;
      if (m->sml_desc != em->em_old_rdn_desc) continue;
      // When the type changes, as from cn=a to uid=a, the rename adds nothing to cn, so a replace
      // of cn is still needed in the modify.
      if (m->sml_op == LDAP_MOD_REPLACE && em->em_old_rdn_desc != em->em_new_rdn_desc) continue;
      // With a single old value, the rename alone brings the attribute to its new state. Going
      // from cn=a to cn=b, a replace of cn by {b} is dropped whole.
      if ((m->sml_op == LDAP_MOD_DELETE || m->sml_op == LDAP_MOD_REPLACE) && m->sm_numvals <= 1 &&
          em->em_old_rdn_count == 1) {
        replace_dropped = m->sml_op == LDAP_MOD_REPLACE;
        drop(link);
        break;
      }
      // A delete without values removes the whole attribute. It stays when the attribute had
      // several values, as the rename takes away only one of them.
      if (m->sml_op != LDAP_MOD_DELETE || m->sm_numvals == 0) continue;
      // If the difference deletes cn {a, b} and the rename deletes a, the change left is delete
      // {b}. Keeping a would have the modify delete a value that is already gone.
      if (Modification *own = own_change(rename_mods, em->em_old_rdn_desc, LDAP_MOD_DELETE)) {
        if (remove_value(m, own->sml_values[0])) drop(link);
      }
      break;
    }
  }
  // The replace already accounted for the new value, so an add must not be looked for as well.
  if (replace_dropped) return;
  for (Modification **link = &em->em_diff_mods; *link != nullptr; link = &(*link)->sml_link) {
    Modification *m = *link;
    if (m->sml_desc != em->em_new_rdn_desc || m->sml_op != LDAP_MOD_ADD) continue;
    if (m->sm_numvals == 1) {
      drop(link);
    } else if (Modification *own = own_change(rename_mods, em->em_new_rdn_desc, VDS_MOD_SOFTADD)) {
      // If the difference adds cn {b, c} and the rename adds b, only {c} stays. The rename's list
      // is searched for VDS_MOD_SOFTADD, whereas the difference uses LDAP_MOD_ADD.
      if (remove_value(m, own->sml_values[0])) drop(link);
    }
    break;
  }
}

// Takes the first change of each stamp (entryCSN, modifiersName, modifyTimestamp) out of the
// difference, in that order.
Modification *take_stamps(Modification **diff) {
  AttributeDescription *const stamps[] = {vds_schema.si_ad_entryCSN, vds_schema.si_ad_modifiersName,
                                          vds_schema.si_ad_modifyTimestamp};
  Modification *head = nullptr;
  // Points at the link to fill next, so the first stamp sets head and later ones hang on the
  // previous change, without a special case for an empty list.
  Modification **tail = &head;
  for (AttributeDescription *ad : stamps) {
    for (Modification **link = diff; *link != nullptr; link = &(*link)->sml_link) {
      if ((*link)->sml_desc != ad) continue;
      Modification *m = *link;
      *link = m->sml_link;
      m->sml_link = nullptr;
      *tail = m;
      tail = &m->sml_link;
      break;
    }
  }
  return head;
}

// Walks to the terminating null link and stores the list there; an empty list takes it as its
// head, and a null addition changes nothing.
void append_list(Modification **list, Modification *more) {
  while (*list != nullptr) list = &(*list)->sml_link;
  *list = more;
}

// The consumer's operation with its request parts as a call to one slot needs them.
struct Apply {
  SyncInfo *si;
  Operation *op;
  // The database the operation arrived with. Look-ups run on it, writes run on si_ctx_db, and each
  // helper that switches must switch back.
  BackendDB *caller_db;
  // Owned here until an add or the glue code takes it over, which is marked by setting it to null;
  // a non-null entry is freed in the final clean-up.
  Entry *entry;
  EntryMatch em;
  berval *cookie_csn;
  // Tells the final clean-up that the CSN has been dealt with. While it is false, syncrepl_entry
  // graduates the CSN itself.
  bool csn_used = false;
  // True when o_csn points at the entry's own entryCSN value, which must then not be freed as
  // operation memory.
  bool csn_borrowed = false;
  int rc = LDAP_SUCCESS;

  void to_ctx_db() { op->o_bd = si->si_ctx_db; }
  void restore_db() { op->o_bd = caller_db; }
};

// Builds the request from the received names, trims the difference by what the rename does itself,
// runs the rename, and leaves the request DN on the new name for a following modify_difference.
int modrdn(Apply &a) {
  Operation *op = a.op;
  EntryMatch &em = a.em;
  Entry *e = a.entry;
  op->o_tag = LDAP_REQ_MODDN;
  berval rdn, nrdn;
  dnRdn(&e->e_name, &rdn);
  dnRdn(&e->e_nname, &nrdn);
  berval newsup{}, nnewsup{};
  if (em.em_new_parent.bv_val != nullptr) {
    dnParent(&e->e_name, &newsup);
    nnewsup = em.em_new_parent;
    op->oq_modrdn.rs_newsup = &newsup;
    op->oq_modrdn.rs_nnewsup = &nnewsup;
  } else {
    op->oq_modrdn.rs_newsup = nullptr;
    // A null new superior means the parent stays, and it also keeps the glue loop below from
    // running.
    op->oq_modrdn.rs_nnewsup = nullptr;
  }
  op->oq_modrdn.rs_deleteoldrdn = em.em_delete_old_rdn;
  op->orr_modlist = nullptr;
  // NUL-terminated copies of the new RDN, in the operation's memory.
  ber_dupbv_x(&op->oq_modrdn.rs_newrdn, &rdn, memctx_of(op));
  ber_dupbv_x(&op->oq_modrdn.rs_nnewrdn, &nrdn, memctx_of(op));
  Reply rs{};
  if (const int rc = vds_modrdn2mods(op, &rs); rc != LDAP_SUCCESS) {
    ber_memfree_x(op->oq_modrdn.rs_newrdn.bv_val, memctx_of(op));
    ber_memfree_x(op->oq_modrdn.rs_nnewrdn.bv_val, memctx_of(op));
    return rc;
  }
  // Needs the list vds_modrdn2mods has just built, since the rename's own values are looked up
  // there.
  remove_rename_changes(&em, op->orr_modlist);
  // Stamps alone must not cause a modify, so they are set aside before the difference is tested. A
  // pure rename carries them itself; if a change of mail is left over, they go with the modify
  // instead.
  Modification *stamps = take_stamps(&em.em_diff_mods);
  const bool modify_follows = em.em_diff_mods != nullptr;
  if (modify_follows) {
    append_list(&em.em_diff_mods, stamps);
    // The rename runs without the cookie's CSN; the modify after it carries it.
    vds_graduate_commit_csn(op);
  } else {
    append_list(&op->orr_modlist, stamps);
  }
  const berval old_dn = op->o_req_dn;
  a.to_ctx_db();
  rs = Reply{};
  int rc = op->o_bd->be_info->bi_op_modrdn(op, &rs);
  // Repeats as long as glue can be added and the rename still reports a missing object. Only a
  // move to another parent gets here; otherwise the result stands.
  while (rs.sr_err == LDAP_NO_SUCH_OBJECT && op->oq_modrdn.rs_nnewsup != nullptr) {
    // The new parent is missing: its ancestors come as glue, on a copy that keeps the request.
    OperationBuffer copy{};
    Operation *glue = &copy.ob_op;
    syncrepl_op_copy(glue, op);
    glue->o_bd = op->o_bd;
    if (syncrepl_add_glue_ancestors(glue, e) != LDAP_SUCCESS) break;
    // The reply is emptied before each attempt, because the loop condition reads sr_err from it.
    rs = Reply{};
    rc = op->o_bd->be_info->bi_op_modrdn(op, &rs);
  }
  vds_log(VDS_LOG_SYNC, "syncrepl_entry: %s be_modrdn %s (%d)\n", a.si->si_rid_text,
          old_dn.bv_val, rc);
  ber_memfree_x(op->oq_modrdn.rs_newrdn.bv_val, memctx_of(op));
  ber_memfree_x(op->oq_modrdn.rs_nnewrdn.bv_val, memctx_of(op));
  vds_mods_free(op->orr_modlist, 1);
  op->orr_modlist = nullptr;
  a.restore_db();
  // From here on the entry goes by its received name, which the modify after the rename must
  // address.
  op->o_req_dn = e->e_name;
  op->o_req_ndn = e->e_nname;
  if (modify_follows) {
    // The CSN was graduated before the rename, so it has to be queued again. csn_used stays false
    // until modify_difference has run.
    if (a.cookie_csn != nullptr) vds_queue_csn(op, a.cookie_csn);
  } else {
    a.csn_used = true;
  }
  return rc;
}

// Hands the difference to the database as a modify of the current request DN: the local name, or
// the new one after modrdn.
int modify_difference(Apply &a) {
  Operation *op = a.op;
  op->o_tag = LDAP_REQ_MODIFY;
  op->orr_modlist = a.em.em_diff_mods;
  op->orr_skip_opattrs = 1;
  a.to_ctx_db();
  Reply rs{};
  const int rc = op->o_bd->be_info->bi_op_modify(op, &rs);
  vds_mods_free(op->orr_modlist, 1);
  // The list was just freed through orr_modlist; clearing this second pointer keeps the final
  // clean-up from freeing it again.
  a.em.em_diff_mods = nullptr;
  op->orr_modlist = nullptr;
  // Reset because the same operation goes on to serve other requests.
  op->orr_skip_opattrs = 0;
  vds_log(VDS_LOG_SYNC, "syncrepl_entry: %s be_modify %s (%d)\n", a.si->si_rid_text,
          op->o_req_dn.bv_val, rc);
  if (rs.sr_err != LDAP_SUCCESS)
    vds_log(VDS_LOG_ANY, "syncrepl_entry: %s be_modify failed (%d)\n", a.si->si_rid_text,
            rs.sr_err);
  // Set after a failed modify too, so the clean-up does not graduate the CSN a second time.
  a.csn_used = true;
  a.restore_db();
  return rc;
}

// The local entry of the received entry's DN, into the same match.
int find_by_dn(Apply &a) {
  Operation *op = a.op;
  Entry *e = a.entry;
  OperationBuffer copy{};
  Operation *s = &copy.ob_op;
  // A separate operation leaves the pending add request untouched. It shares o_hdr, so the names
  // dn_callback copies come from the same memory context and can be freed through the original
  // operation.
  syncrepl_op_copy(s, op);
  s->o_bd = a.caller_db;
  s->o_tag = LDAP_REQ_SEARCH;
  s->o_req_dn = e->e_name;
  s->o_req_ndn = e->e_nname;
  s->ors_search_scope = LDAP_SCOPE_BASE;
  s->ors_deref_aliases = LDAP_DEREF_NEVER;
  s->ors_attr_list = vds_anlist_all_attributes;
  s->ors_size_limit = 1;
  s->ors_time_limit = -1;
  s->ors_filter_tree = vds_filter_objectClass_pres;
  s->ors_filter_text = *vds_filterstr_objectClass_pres;
  OpCallback own{nullptr, dn_callback, nullptr, &a.em};
  s->o_callback = &own;
  Reply rs{};
  s->o_bd->be_info->bi_op_search(s, &rs);
  return rs.sr_err;
}

// Returns a result code, or -2 when the DN turned out to exist and the match now describes that
// entry. The entry is either handed over or left in a.entry for the clean-up.
int add_entry(Apply &a) {
  Operation *op = a.op;
  // Runs at most twice: a second LDAP_ALREADY_EXISTS finds retried set and falls through to the
  // failure case.
  for (bool retried = false;;) {
    op->o_tag = LDAP_REQ_ADD;
    op->o_req_dn = a.entry->e_name;
    op->o_req_ndn = a.entry->e_nname;
    op->ora_entry = a.entry;
    a.to_ctx_db();
    Reply rs{};
    const int rc = op->o_bd->be_info->bi_op_add(op, &rs);
    vds_log(VDS_LOG_SYNC, "syncrepl_entry: %s be_add %s (%d)\n", a.si->si_rid_text,
            op->o_req_dn.bv_val, rc);
    switch (rs.sr_err) {
      case LDAP_SUCCESS:
        // The entry is released here only if the operation still holds it; a changed ora_entry
        // means it is no longer this function's to release.
        if (op->ora_entry == a.entry) be_entry_release_rw(op, a.entry, 1);
        op->ora_entry = nullptr;
        a.entry = nullptr;
        a.csn_used = true;
        a.restore_db();
        return rc;
      case LDAP_REFERRAL:
      case LDAP_NO_SUCH_OBJECT:
        op->ora_entry = nullptr;
        // The sign of si_type is ignored in this test. Before the refresh is done, entries may
        // arrive ahead of their parents, so a missing parent then leads to glue instead.
        if (std::abs(a.si->si_type) == VDS_SYNC_REFRESH_AND_PERSIST && a.si->si_refresh_done) {
          // Out of step after the refresh: this consumer's cookie is dropped, so that its next
          // refresh starts without one and deletes what it did not get. The committed set
          // stays: the database's other consumers go on from it.
          SyncCookie &c = a.si->si_cookie;
          if (c.sc_ctxcsn != nullptr) ber_bvarray_free(c.sc_ctxcsn);
          ch_free(c.sc_sids);
          ch_free(c.sc_octet_str.bv_val);
          c.sc_ctxcsn = nullptr;
          c.sc_sids = nullptr;
          c.sc_numcsns = 0;
          c.sc_octet_str = berval{0, nullptr};
          a.si->si_out_of_step = 1;
          a.restore_db();
          // csn_used is still false and a.entry still set, so the clean-up graduates the CSN and
          // frees the entry.
          return LDAP_NO_SUCH_OBJECT;
        } else {
          Entry *e = a.entry;
          // Cleared before the call because syncrepl_add_glue takes the entry; the clean-up must
          // not free it too.
          a.entry = nullptr;
          const int glue_rc = syncrepl_add_glue(op, e);
          a.csn_used = true;
          a.restore_db();
          return glue_rc;
        }
      case LDAP_ALREADY_EXISTS:
        op->ora_entry = nullptr;
        if (!retried) {
          retried = true;
          a.restore_db();
          // The look-up by entryUUID found nothing, yet the DN is taken, so the entry there has
          // another entryUUID. Searching by DN fills the match as the first look-up would have.
          const int found = find_by_dn(a);
          if (found != LDAP_SUCCESS) return found;
          vds_op_time(&op->o_time, &op->o_tincr);
          if (a.em.em_dn.bv_val != nullptr) return -2;  // found: the modify path runs
          // The DN was not found after all, so the add is tried once more.
          continue;
        }
        [[fallthrough]];
      default:
        op->ora_entry = nullptr;
        vds_log(VDS_LOG_ANY, "syncrepl_entry: %s be_add %s failed (%d)\n", a.si->si_rid_text,
                op->o_req_dn.bv_val, rs.sr_err);
        a.csn_used = true;
        a.restore_db();
        return rc;
    }
  }
}

// The rename must come first: it trims the difference and moves the request to the new DN, and the
// modify relies on both.
int apply_found(Apply &a) {
  Operation *op = a.op;
  op->o_req_dn = a.em.em_dn;
  op->o_req_ndn = a.em.em_ndn;
  int rc = LDAP_SUCCESS;
  if (a.em.em_rename) {
    rc = modrdn(a);
    if (rc != LDAP_SUCCESS && a.em.em_diff_mods == nullptr) return rc;
  }
  if (a.em.em_diff_mods != nullptr) return modify_difference(a);
  // Neither renamed nor changed, for example when the local entry is as new as the received one.
  // No write will carry the CSN, so it is graduated here.
  if (!a.em.em_rename) {
    vds_log(VDS_LOG_SYNC, "syncrepl_entry: %s entry unchanged, ignored (%s)\n",
            a.si->si_rid_text, op->o_req_dn.bv_val);
    vds_graduate_commit_csn(op);
    a.csn_used = true;
  }
  return rc;
}

int delete_found(Apply &a) {
  Operation *op = a.op;
  op->o_tag = LDAP_REQ_DELETE;
  op->o_req_dn = a.em.em_dn;
  op->o_req_ndn = a.em.em_ndn;
  a.to_ctx_db();
  // When the delete came without a CSN of its own, the first one of the consumer's cookie is
  // queued in its place.
  if (a.cookie_csn == nullptr && a.si->si_cookie.sc_ctxcsn != nullptr &&
      a.si->si_cookie.sc_ctxcsn[0].bv_val != nullptr)
    vds_queue_csn(op, &a.si->si_cookie.sc_ctxcsn[0]);
  Reply rs{};
  op->o_remove_empty_glue = 0;
  int rc = op->o_bd->be_info->bi_op_delete(op, &rs);
  vds_log(VDS_LOG_SYNC, "syncrepl_entry: %s be_delete %s (%d)\n", a.si->si_rid_text,
          op->o_req_dn.bv_val, rc);
  // An entry that is already gone is the wanted outcome, so it counts as success.
  if (rc == LDAP_NO_SUCH_OBJECT) rc = LDAP_SUCCESS;
  // Called while the operation still points at si_ctx_db; the caller's database is passed
  // separately and restored afterwards.
  fe_remove_empty_glue(op, &rs, a.caller_db);
  a.csn_used = true;
  a.restore_db();
  return rc;
}

// The look-up of the local entry by entryUUID.
void look_up(Apply &a, berval *uuid, OpCallback *cb) {
  Operation *op = a.op;
  SyncInfo *si = a.si;
  // uuid[0] is the form used for matching, and uuid[1] is the text form used for the filter
  // string.
  AttributeAssertion ava{vds_schema.si_ad_entryUUID, uuid[0]};
  Filter f{};
  f.f_kind = VDS_FILTER_EQUALITY;
  f.f_ava = &ava;
  // "(entryUUID=" is 11 characters and ")" is one more. A 36-character UUID gives 48, and the
  // allocation adds one byte for the NUL.
  const std::size_t len = uuid[1].bv_len + 12;
  char *text = static_cast<char *>(vds_sl_malloc(len + 1, memctx_of(op)));
  std::snprintf(text, len + 1, "(entryUUID=%s)", uuid[1].bv_val != nullptr ? uuid[1].bv_val : "");
  op->o_tag = LDAP_REQ_SEARCH;
  op->ors_search_scope = LDAP_SCOPE_SUBTREE;
  op->ors_deref_aliases = LDAP_DEREF_NEVER;
  // With a rewrite in place the local copies live under si_massage_dn, not under the provider's
  // base. The one value serves as both written and normalized DN.
  const berval base = si->si_rewrite != nullptr ? si->si_massage_dn : si->si_base;
  op->o_req_dn = base;
  op->o_req_ndn = base;
  vds_op_time(&op->o_time, &op->o_tincr);
  op->ors_time_limit = -1;
  op->ors_size_limit = 1;
  op->ors_limit = nullptr;
  op->ors_attr_list = vds_anlist_all_attributes;
  op->ors_attrs_only = 0;
  op->ors_filter_tree = &f;
  op->ors_filter_text = berval{std::strlen(text), text};
  cb->cb_response = dn_callback;
  cb->cb_private = &a.em;
  // The callback belongs to syncrepl_entry, because the operation keeps pointing at it after this
  // function returns.
  op->o_callback = cb;
  Reply rs{};
  // This result stays the final one when nothing is written, as for a delete of an unknown UUID.
  a.rc = op->o_bd->be_info->bi_op_search(op, &rs);
  vds_log(VDS_LOG_SYNC, "syncrepl_entry: %s be_search (%d)\n", si->si_rid_text, a.rc);
  vds_sl_free(text, memctx_of(op));
  // The filter lives on this function's stack, so the operation must not keep a pointer to it.
  op->ors_filter_tree = nullptr;
  op->ors_filter_text = berval{0, nullptr};
}

// Makes the entry's entryUUID agree with the one the state control named.
void fix_uuid(Entry *e, berval *uuid) {
  Attribute *a = attr_find(e->e_attrs, vds_schema.si_ad_entryUUID);
  if (a == nullptr) {
    attr_merge_one(e, vds_schema.si_ad_entryUUID, &uuid[1], &uuid[0]);
    return;
  }
  if (same(a->a_nvals[0], uuid[0])) return;
  // Both pointers may name one array; freeing through each would then free the value twice, so the
  // normalized slot is touched only when it is separate.
  if (a->a_nvals != a->a_vals) {
    ber_memfree(a->a_nvals[0].bv_val);
    ber_dupbv(&a->a_nvals[0], &uuid[0]);
  }
  ber_memfree(a->a_vals[0].bv_val);
  ber_dupbv(&a->a_vals[0], &uuid[1]);
}

}  // namespace

// Copies only the shared context. Database, tag, DNs, callback and request fields are left for the
// caller to set.
void syncrepl_op_copy(Operation *copy, Operation *op) {
  copy->o_hdr = op->o_hdr;
  copy->o_time = op->o_time;
  copy->o_authz = op->o_authz;
  copy->o_controls = op->o_controls;
  std::memcpy(copy->o_ctrl_flags, op->o_ctrl_flags, sizeof copy->o_ctrl_flags);
}

// Past the early returns this call owns the entry and uuid[1]: the clean-up frees both, unless the
// entry was handed over before.
int syncrepl_entry(SyncInfo *si, Operation *op, Entry *entry, Modification **mods, int state,
                   berval *uuid, berval *csn) {
  vds_log(VDS_LOG_SYNC, "syncrepl_entry: %s LDAP_RES_SEARCH_ENTRY(LDAP_SYNC_%s)\n",
          si->si_rid_text, syncrepl_state2str(state));
  bool inserted = false;
  // UUIDs are collected only while the refresh is still running. This comes before the return for
  // VDS_SYNC_PRESENT, since being listed is all such a message needs.
  if ((state == VDS_SYNC_PRESENT || state == VDS_SYNC_ADD) && !si->si_refresh_present &&
      !si->si_refresh_done)
    inserted = avl_presentlist_insert(si, &uuid[0]) == 1;
  if (state == VDS_SYNC_PRESENT) return LDAP_SUCCESS;
  if (state != VDS_SYNC_DELETE && entry == nullptr) return LDAP_SUCCESS;
  // Done before the look-up, so that an add stores the same UUID that later look-ups will search
  // for.
  if (state != VDS_SYNC_DELETE) fix_uuid(entry, uuid);
  if (inserted)
    vds_log(VDS_LOG_SYNC, "syncrepl_entry: %s inserted UUID %s\n", si->si_rid_text,
            uuid[1].bv_val != nullptr ? uuid[1].bv_val : "");

  Apply a{si, op, op->o_bd, entry, EntryMatch{}, csn};
  a.em.em_new_entry = state == VDS_SYNC_DELETE ? nullptr : entry;
  a.em.em_received_mods = mods;
  a.em.em_si = si;
  OpCallback cb{nullptr, nullptr, nullptr, nullptr};
  look_up(a, uuid, &cb);
  // The writes below use this same callback object, and their replies must not reach dn_callback
  // and the match.
  cb.cb_response = null_callback;
  cb.cb_private = si;
  vds_log(VDS_LOG_SYNC, "syncrepl_entry: %s %s\n", si->si_rid_text,
          entry != nullptr ? entry->e_name.bv_val
                           : (a.em.em_dn.bv_val != nullptr ? a.em.em_dn.bv_val : "(null)"));

  // The consumer's operation carries no CSN of its own here.
  BER_ASSERT(BER_BVISNULL(&op->o_csn));
  if (csn != nullptr && csn->bv_val != nullptr) vds_queue_csn(op, csn);
  vds_op_time(&op->o_time, &op->o_tincr);

  switch (state) {
    case VDS_SYNC_ADD:
    case VDS_SYNC_MODIFY: {
      // Without a CSN from the cookie, the entry's own entryCSN stands in. Only the pointer is
      // taken, hence the borrowed flag.
      if (BER_BVISNULL(&op->o_csn)) {
        if (Attribute *c = attr_find(entry->e_attrs, vds_schema.si_ad_entryCSN)) {
          op->o_csn = c->a_vals[0];
          a.csn_borrowed = true;
        }
      }
      if (a.em.em_dn.bv_val == nullptr) {
        a.rc = add_entry(a);
        // On -2 the match was filled by DN, and control goes on to apply_found as if the entryUUID
        // had matched.
        if (a.rc != -2) break;
      }
      a.rc = apply_found(a);
      break;
    }
    case VDS_SYNC_DELETE:
      // With no local entry there is nothing to delete; csn_used stays false and the clean-up
      // graduates the CSN.
      if (a.em.em_dn.bv_val != nullptr) a.rc = delete_found(a);
      break;
    default:
      vds_log(VDS_LOG_ANY, "syncrepl_entry: %s unknown syncstate\n", si->si_rid_text);
      break;
  }

  // Common clean-up.
  if (uuid[1].bv_val != nullptr) vds_sl_free(uuid[1].bv_val, memctx_of(op));
  uuid[1] = berval{0, nullptr};
  if (a.em.em_ndn.bv_val != nullptr) vds_sl_free(a.em.em_ndn.bv_val, memctx_of(op));
  if (a.em.em_dn.bv_val != nullptr) vds_sl_free(a.em.em_dn.bv_val, memctx_of(op));
  if (a.em.em_diff_mods != nullptr) vds_mods_free(a.em.em_diff_mods, 1);
  if (a.entry != nullptr) entry_free(a.entry);
  if (!a.csn_used) vds_graduate_commit_csn(op);
  // The graduation leaves the operation's copy; a CSN borrowed from the entry is not ours.
  if (!a.csn_borrowed && op->o_csn.bv_val != nullptr) vds_sl_free(op->o_csn.bv_val, memctx_of(op));
  // Must be null again before the next entry, since the assertion above expects an operation
  // without a CSN.
  op->o_csn = berval{0, nullptr};
  // The callback is a local variable of this call, so the operation must not keep its address.
  op->o_callback = nullptr;
  return a.rc;
}
