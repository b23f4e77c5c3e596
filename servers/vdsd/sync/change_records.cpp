// Delta-sync: a change record of the provider's change log (target DN, change type, change
// details, new RDN, delete-old-RDN flag, new superior, entryCSN) replayed as one add, modify,
// modify DN or delete on the consumer's context database, and the parser of the accesslog
// format's change details. DNs pass through the suffix-massage rules before they are
// normalized.
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "base/log.h"
#include "config/verb_mask.h"
#include "core/backend_checks.h"
#include "core/pending_csn.h"
#include "frontend/modify_checks.h"
#include "frontend/update_handlers.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/attribute_description.h"
#include "schema/internal_schema.h"
#include "sync/syncrepl.h"

namespace {

// Strings drawn from this context go back through vds_sl_free with the same context; heap strings
// go through ch_free or ber_memfree instead, and the two kinds must not be mixed.
void *memctx_of(Operation *op) { return op->o_hdr->oh_tmp_memctx; }

#define NAME(text) berval{sizeof(text) - 1, const_cast<char *>(text)}
// Roles in each group: target DN, change type, change details, new RDN, delete old RDN, new
// superior. The first group is the accesslog format's, the second the changelog format's.
const berval kRecordNames[12] = {
    NAME("reqDN"),    NAME("reqType"),    NAME("reqMod"),  NAME("reqNewRDN"),
    NAME("reqDeleteOldRDN"), NAME("reqNewSuperior"), NAME("targetDN"), NAME("changeType"),
    NAME("changes"),  NAME("newRDN"),     NAME("deleteOldRDN"), NAME("newSuperior")};
#undef NAME
// The order has to match both halves of kRecordNames, because role_of returns the matching index
// as the role. kRoles (6) is also the offset of the second group and the code role_of gives for
// entryCSN.
enum Role { kTargetDn, kChangeType, kDetails, kNewRdn, kDeleteOldRdn, kNewSuperior, kRoles };

// The mask is the LDAP request tag that goes straight into o_tag. The end row has a null word,
// which is how syncrepl_record_to_op recognizes an unknown change type.
const VerbMask kChangeTypes[] = {VDS_VERB("add", LDAP_REQ_ADD), VDS_VERB("delete", LDAP_REQ_DELETE),
                                 VDS_VERB("modify", LDAP_REQ_MODIFY),
                                 VDS_VERB("modrdn", LDAP_REQ_MODDN), VDS_VERB_END};

bool same_name(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && strncasecmp(a.bv_val, b.bv_val, a.bv_len) == 0;
}

// The role of a record attribute: one of Role, kRoles for entryCSN, -1 for any other.
int role_of(const berval *names, const berval &type) {
  for (int r = 0; r < kRoles; ++r)
    if (same_name(names[r], type)) return r;
  if (same_name(vds_schema.si_ad_entryCSN->ad_name, type)) return kRoles;
  return -1;
}

// The caller tests for a negative result, which no LDAP_MOD_* code has, so -1 can mean "not an
// operation character".
short operation_of(char c) {
  switch (c) {
    case '+': return LDAP_MOD_ADD;
    case '-': return LDAP_MOD_DELETE;
    case '=': return LDAP_MOD_REPLACE;
    case '#': return LDAP_MOD_INCREMENT;
    default: return -1;
  }
}

bool is_dn_syntax(AttributeDescription *ad) {
  return ad->ad_type->sat_syntax == vds_schema.si_syn_distinguishedName;
}

// A DN of the record rewritten and normalized into heap strings: 0 or the normalizer's code.
int normalize_dn(SyncInfo *si, Operation *op, const berval &value, berval *dn, berval *ndn) {
  // The copy gives the DN a terminating NUL, so that it can be logged with %s, and a writable
  // buffer for the rewrite.
  std::string text(value.bv_val, value.bv_len);
  berval in{text.size(), text.data()};
  char *rewritten = syncrepl_rewrite_dn(si, &in);
  // A null result means that no rule applied and the original text is used. The rewritten string
  // has to live until dnPrettyNormal is done, because "in" points at it.
  if (rewritten != nullptr) in = berval{std::strlen(rewritten), rewritten};
  berval pretty{}, normal{};
  const int rc = dnPrettyNormal(nullptr, &in, &pretty, &normal, memctx_of(op));
  if (rc == LDAP_SUCCESS) {
    // The normalizer's results sit in operation memory, but an add hands these strings to its
    // entry and the other paths release them with ch_free, so both are copied to the heap. On
    // failure dn and ndn stay untouched.
    ber_dupbv(dn, &pretty);
    ber_dupbv(ndn, &normal);
    vds_sl_free(pretty.bv_val, memctx_of(op));
    vds_sl_free(normal.bv_val, memctx_of(op));
  } else {
    vds_log(VDS_LOG_ANY, "syncrepl_message_to_op: %s dn \"%s\" normalization failed (%d)\n",
            si->si_rid_text, text.c_str(), rc);
  }
  if (rewritten != nullptr) ber_memfree(rewritten);
  return rc;
}

// What one replay owns, released on every way out.
struct Replay {
  SyncInfo *si;
  Operation *op;
  berval dn{}, ndn{};              // the request DN strings (heap) while this call owns them
  Modification *mods = nullptr;    // the change list while this call owns it
  bool values_taken = false;       // an add's entry took the values
  berval newrdn{}, newsup{};       // views into the record
  bool have_newrdn = false, have_newsup = false;
  int deleteoldrdn = 0;
  bool graduate = false;           // this call queued a CSN

  // The order matters: the CSN is graduated while o_bd is the context database and before o_csn is
  // freed, and only then does o_bd go back to si_db for the caller.
  ~Replay() {
    // The database graduates the CSN it was given; a replay that wrote nothing, or one whose
    // write a hook dropped, leaves it to this call. Graduating twice does nothing.
    op->o_bd = si->si_ctx_db;
    if (graduate) vds_graduate_commit_csn(op);
    op->o_bd = si->si_db;
    // The request DNs only alias dn and ndn (or an entry already released), so they are cleared
    // here and not freed.
    op->o_req_dn = op->o_req_ndn = berval{0, nullptr};
    if (op->o_csn.bv_val != nullptr) vds_sl_free(op->o_csn.bv_val, memctx_of(op));
    op->o_csn = berval{0, nullptr};
    // After an add the values belong to the entry, so only the change records are freed; otherwise
    // the values go with them.
    if (mods != nullptr) vds_mods_free(mods, values_taken ? 0 : 1);
    ch_free(dn.bv_val);
    ch_free(ndn.bv_val);
    // The callback is a local of syncrepl_record_to_op declared after the Replay, so it is already
    // gone when this runs and the pointer must not stay behind.
    op->o_callback = nullptr;
  }
};

int replay_add(Replay &r) {
  Operation *op = r.op;
  Entry *e = entry_alloc();
  e->e_name = r.dn;
  e->e_nname = r.ndn;
  // The entry now owns both strings. Leaving them in the Replay would free them a second time in
  // its destructor.
  r.dn = r.ndn = berval{0, nullptr};
  const char *text = nullptr;
  char textbuf[256];
  int rc = vds_mods2entry(r.mods, &e, 1, 0, &text, textbuf, sizeof textbuf);
  // Set whatever the result, so that the destructor leaves the values alone even when the
  // conversion failed.
  r.values_taken = true;
  op->o_req_dn = e->e_name;
  op->o_req_ndn = e->e_nname;
  op->ora_entry = e;
  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "syncrepl_message_to_op: %s mods2entry (%s)\n", r.si->si_rid_text, text);
  } else {
    Reply rs{};
    rc = op->o_bd->be_info->bi_op_add(op, &rs);
    vds_log(VDS_LOG_SYNC, "syncrepl_message_to_op: %s be_add %s (%d)\n", r.si->si_rid_text,
            op->o_req_dn.bv_val, rc);
  }
  // The entry is released here only while the operation still points at it; a backend that changed
  // ora_entry has taken charge of it.
  if (op->ora_entry == e) be_entry_release_rw(op, e, 1);
  op->ora_entry = nullptr;
  op->o_req_dn = op->o_req_ndn = berval{0, nullptr};
  return rc;
}

int replay_modify(Replay &r) {
  Operation *op = r.op;
  SyncInfo *si = r.si;
  op->orr_modlist = r.mods;
  op->orr_skip_opattrs = 0;
  op->o_bd = si->si_ctx_db;
  const bool mirror = (op->o_bd->be_flags & VDS_DBFLAG_MULTI_SHADOW) != 0;
  // The address of syncrepl_message_to_op is the key by which the conflict overlay finds this mark
  // in o_extra. The mark lives on this stack frame, so it must be unlinked before returning.
  DeltaSyncMark mark{{op->o_extra, reinterpret_cast<void *>(&syncrepl_message_to_op)}, si};
  if (mirror) op->o_extra = &mark.dm_extra;
  // Saved because syncrepl_op_modify overwrites o_csn with a value inside the change list; the
  // destructor would otherwise free that value and lose the queued copy.
  const berval queued = op->o_csn;
  Reply rs{};
  const int rc = op->o_bd->be_info->bi_op_modify(op, &rs);
  if (mirror) {
    op->o_extra = mark.dm_extra.oe_next;
    // The hook pointed the CSN into the change list; the queued copy is ours again.
    op->o_csn = queued;
  }
  // The list is taken back from the operation so that the destructor frees it. The overlay's
  // response callback has by then put the replayed list back in place of its rewritten copy.
  r.mods = op->orr_modlist;
  op->orr_modlist = nullptr;
  vds_log(rc != LDAP_SUCCESS ? VDS_LOG_ANY : VDS_LOG_SYNC,
          "syncrepl_message_to_op: %s be_modify %s (%d)\n", si->si_rid_text, op->o_req_dn.bv_val,
          rc);
  op->o_bd = si->si_db;
  return rc;
}

// A missing or unparsable new RDN ends in LDAP_SUCCESS with nothing written, whereas a new
// superior that fails to normalize returns the normalizer's code.
int replay_modrdn(Replay &r) {
  Operation *op = r.op;
  SyncInfo *si = r.si;
  if (!r.have_newrdn) return LDAP_SUCCESS;
  std::string rdn_text(r.newrdn.bv_val, r.newrdn.bv_len);
  berval rdn{rdn_text.size(), rdn_text.data()};
  berval prdn{}, nrdn{};
  if (rdnPretty(nullptr, &rdn, &prdn, memctx_of(op)) != LDAP_SUCCESS) return LDAP_SUCCESS;
  if (rdnNormalize(0, nullptr, nullptr, &rdn, &nrdn, memctx_of(op)) != LDAP_SUCCESS) {
    vds_sl_free(prdn.bv_val, memctx_of(op));
    return LDAP_SUCCESS;
  }
  berval sup{}, nsup{};
  if (r.have_newsup) {
    if (const int rc = normalize_dn(si, op, r.newsup, &sup, &nsup); rc != LDAP_SUCCESS) {
      vds_sl_free(prdn.bv_val, memctx_of(op));
      vds_sl_free(nrdn.bv_val, memctx_of(op));
      return rc;
    }
  }
  op->oq_modrdn.rs_newrdn = prdn;
  op->oq_modrdn.rs_nnewrdn = nrdn;
  // A null superior means a rename under the same parent. Both pointers refer to locals, so they
  // are cleared before returning.
  op->oq_modrdn.rs_newsup = r.have_newsup ? &sup : nullptr;
  op->oq_modrdn.rs_nnewsup = r.have_newsup ? &nsup : nullptr;
  op->oq_modrdn.rs_deleteoldrdn = r.deleteoldrdn;
  op->orr_modlist = nullptr;
  op->orr_skip_opattrs = 0;
  Reply rs{};
  int rc = LDAP_SUCCESS;
  if (vds_modrdn2mods(op, &rs) == LDAP_SUCCESS) {
    // The record's own details (the rename's operational attributes) follow the RDN changes.
    Modification **tail = &op->orr_modlist;
    while (*tail != nullptr) tail = &(*tail)->sml_link;
    *tail = r.mods;
    // The details now hang on the operation's list, which is freed as a whole after the rename;
    // keeping the pointer would free them twice.
    r.mods = nullptr;
    rs = Reply{};
    rc = op->o_bd->be_info->bi_op_modrdn(op, &rs);
    vds_mods_free(op->orr_modlist, 1);
    op->orr_modlist = nullptr;
    vds_log(rc != LDAP_SUCCESS ? VDS_LOG_ANY : VDS_LOG_SYNC,
            "syncrepl_message_to_op: %s be_modrdn %s (%d)\n", si->si_rid_text,
            op->o_req_dn.bv_val, rc);
  }
  // The RDN forms are operation memory, while the superior's come from normalize_dn and are heap
  // strings, null when the record named no superior.
  vds_sl_free(prdn.bv_val, memctx_of(op));
  vds_sl_free(nrdn.bv_val, memctx_of(op));
  ch_free(sup.bv_val);
  ch_free(nsup.bv_val);
  op->oq_modrdn.rs_newsup = op->oq_modrdn.rs_nnewsup = nullptr;
  return rc;
}

// The target DN is all a delete needs; any change details the record carried are left to the
// destructor.
int replay_delete(Replay &r) {
  Operation *op = r.op;
  Reply rs{};
  const int rc = op->o_bd->be_info->bi_op_delete(op, &rs);
  vds_log(rc != LDAP_SUCCESS ? VDS_LOG_ANY : VDS_LOG_SYNC,
          "syncrepl_message_to_op: %s be_delete %s (%d)\n", r.si->si_rid_text,
          op->o_req_dn.bv_val, rc);
  return rc;
}

}  // namespace

// Each value reads "attribute:operation value": "cn:+ John" gives type "cn", operation '+' and
// value "John". On success the caller owns the list, which is null when every value was skipped.
int syncrepl_accesslog_mods(SyncInfo *si, BervalArray vals, Modification **modres) {
  Modification *head = nullptr, *last = nullptr;
  Modification **tail = &head;
  for (berval *v = vals; v != nullptr && v->bv_val != nullptr; ++v) {
    const char *colon = static_cast<const char *>(std::memchr(v->bv_val, ':', v->bv_len));
    if (colon == nullptr) continue;
    berval type{static_cast<ber_len_t>(colon - v->bv_val), v->bv_val};
    AttributeDescription *ad = nullptr;
    const char *text = nullptr;
    if (vds_bv2ad(&type, &ad, &text) != LDAP_SUCCESS) {
      const std::string whole(v->bv_val, v->bv_len);
      vds_log(VDS_LOG_ANY, "syncrepl_accesslog_mods: %s Invalid attribute %s, %s\n",
              si->si_rid_text, whole.c_str(), text != nullptr ? text : "");
      // One unknown attribute fails the whole record, so the changes built so far are discarded
      // and none are applied in part.
      vds_mods_free(head, 1);
      *modres = nullptr;
      return -1;
    }
    if ((ad->ad_type->sat_flags & VDS_AT_COMPUTED) != 0 ||
        syncrepl_in_names(si->si_exattrs, ad->ad_type->sat_cname))
      continue;
    const char *rest = colon + 1;
    const char *end = v->bv_val + v->bv_len;
    if (rest == end) continue;
    const short kind = operation_of(*rest);
    if (kind < 0) continue;
    // Neighbouring values with the same attribute and operation share one change: "cn:+ a", "cn:+
    // b", "sn:= c" become an add of two values and a replace of one. Only the last change is
    // compared, so "mail:- x", "mail:+ y", "mail:- z" stay three changes in log order.
    if (last == nullptr || last->sml_desc != ad || last->sml_op != kind) {
      last = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
      last->sml_op = kind;
      last->sml_desc = ad;
      last->sml_typetext = ad->ad_name;
      *tail = last;
      tail = &last->sml_link;
    }
    // Without the space there is no value: "cn:-" leaves sm_numvals at 0, which means the whole
    // attribute. "cn:- " does carry a value, of length 0.
    if (rest + 1 < end && rest[1] == ' ') {
      berval value{static_cast<ber_len_t>(end - rest - 2), const_cast<char *>(rest + 2)};
      char *rewritten = nullptr;
      std::string dn_text;
      if (si->si_rewrite != nullptr && is_dn_syntax(ad)) {
        dn_text.assign(value.bv_val, value.bv_len);
        berval in{dn_text.size(), dn_text.data()};
        rewritten = syncrepl_rewrite_dn(si, &in);
      }
      berval copy{};
      if (rewritten != nullptr) {
        // The rewritten string moves into the value array and is freed with the change, so unlike
        // in normalize_dn it is not freed here.
        copy = berval{std::strlen(rewritten), rewritten};
      } else {
        ber_dupbv(&copy, &value);
      }
      ber_bvarray_add(&last->sml_values, &copy);
      ++last->sm_numvals;
    }
  }
  *modres = head;
  return 0;
}

int syncrepl_changelog_mods(SyncInfo *, BervalArray, Modification **) { return -1; }

// The loop only collects, so the record's attributes may come in any order; nothing is written
// until all have been seen. The result is -1 for an unusable record, otherwise 0 or an LDAP code.
int syncrepl_record_to_op(SyncInfo *si, Operation *op, const berval *dn,
                          const ReceivedAttribute *attrs, int nattrs) {
  const berval *names = si->si_sync_data == 1 ? kRecordNames : kRecordNames + kRoles;
  // Stands for "no change type seen yet" and is tested after the loop.
  op->o_tag = LBER_DEFAULT;
  op->o_bd = si->si_ctx_db;
  if (dn == nullptr || dn->bv_len == 0) {
    vds_log(VDS_LOG_ANY, "syncrepl_message_to_op: %s got empty dn\n", si->si_rid_text);
    // No Replay exists yet to restore the database, so this early return does it by hand.
    op->o_bd = si->si_db;
    return LDAP_OTHER;
  }
  Replay r{si, op};
  bool have_target = false;
  for (int i = 0; i < nattrs; ++i) {
    const ReceivedAttribute &ra = attrs[i];
    if (ra.ra_vals == nullptr || ra.ra_vals[0].bv_val == nullptr) continue;
    const berval &first = ra.ra_vals[0];
    switch (role_of(names, ra.ra_type)) {
      case kTargetDn:
        // If the target is repeated, the last one wins. The pointers are nulled after freeing so
        // that a failed normalization does not leave the destructor stale strings.
        ch_free(r.dn.bv_val);
        ch_free(r.ndn.bv_val);
        r.dn = r.ndn = berval{0, nullptr};
        if (normalize_dn(si, op, first, &r.dn, &r.ndn) != LDAP_SUCCESS) return -1;
        op->o_req_dn = r.dn;
        op->o_req_ndn = r.ndn;
        have_target = true;
        break;
      case kChangeType: {
        const int row = bverb_to_mask(&first, kChangeTypes);
        if (kChangeTypes[row].word.bv_val == nullptr) {
          const std::string word(first.bv_val, first.bv_len);
          vds_log(VDS_LOG_ANY, "syncrepl_message_to_op: %s unknown op %s\n", si->si_rid_text,
                  word.c_str());
          return -1;
        }
        op->o_tag = static_cast<ber_tag_t>(kChangeTypes[row].mask);
        break;
      }
      case kDetails: {
        if (r.mods != nullptr) {
          vds_mods_free(r.mods, 1);
          r.mods = nullptr;
        }
        const int rc = si->si_sync_data == 1 ? syncrepl_accesslog_mods(si, ra.ra_vals, &r.mods)
                                             : syncrepl_changelog_mods(si, ra.ra_vals, &r.mods);
        if (rc != 0) return rc;
        break;
      }
      case kNewRdn:
        // This is a view, not a copy, so the record's values must outlive the replay.
        r.newrdn = first;
        r.have_newrdn = true;
        break;
      case kDeleteOldRdn:
        // Only the four letters TRUE, in any case, count; any other text, or no such attribute,
        // leaves the old RDN value in place.
        r.deleteoldrdn = first.bv_len == 4 && strncasecmp(first.bv_val, "TRUE", 4) == 0 ? 1 : 0;
        break;
      case kNewSuperior:
        r.newsup = first;
        r.have_newsup = true;
        break;
      case kRoles:
        // At most one CSN is queued, and not when the operation already holds one. The flag makes
        // the destructor graduate it on every way out, including the error returns.
        if (!r.graduate && op->o_csn.bv_val == nullptr) {
          berval csn = first;
          vds_queue_csn(op, &csn);
          r.graduate = true;
        }
        break;
      default:
        break;
    }
  }
  if (op->o_tag == LBER_DEFAULT || !have_target) return -1;
  OpCallback cb{nullptr, null_callback, nullptr, si};
  op->o_callback = &cb;
  vds_op_time(&op->o_time, &op->o_tincr);

  switch (op->o_tag) {
    case LDAP_REQ_ADD:
    case LDAP_REQ_MODIFY: {
      // Details can be empty because every value was excluded or computed. That counts as success
      // without a write, and the destructor still graduates the CSN.
      if (r.mods == nullptr) return LDAP_SUCCESS;
      const char *text = nullptr;
      char textbuf[256];
      if (const int rc = vds_mods_check(op, r.mods, &text, textbuf, sizeof textbuf, nullptr);
          rc != LDAP_SUCCESS) {
        vds_log(VDS_LOG_ANY, "syncrepl_message_to_op: %s mods check (%s)\n", si->si_rid_text,
                text != nullptr ? text : "");
        return rc;
      }
      return op->o_tag == LDAP_REQ_ADD ? replay_add(r) : replay_modify(r);
    }
    case LDAP_REQ_MODDN:
      return replay_modrdn(r);
    // Only delete can get here, since kChangeTypes admits four tags and the unset tag was turned
    // away above.
    default:
      return replay_delete(r);
  }
}

// The address of this function doubles as the key of the delta-sync mark, so replay_modify and the
// overlay must both keep referring to it.
int syncrepl_message_to_op(SyncInfo *si, Operation *op, LDAPMessage *msg) {
  return syncrepl_read_message(
      si, msg, "syncrepl_message_to_op",
      [&](const berval *dn, const ReceivedAttribute *attrs, int nattrs) {
        return syncrepl_record_to_op(si, op, dn, attrs, nattrs);
      });
}
