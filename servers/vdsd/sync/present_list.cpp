// The present list of a refresh (the entryUUIDs the provider reported present), the text form
// of a UUID, and the deletion of the local entries a refresh did not report: the present-phase
// scan of the consumer's scope, and the searches of a syncIdSet's UUIDs.
#include <cstdio>
#include <cstring>

#include "core/backend_checks.h"
#include "base/log.h"
#include "daemon/daemon.h"
#include "send/send.h"
#include "frontend/update_target.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "schema/internal_schema.h"
#include "sync/syncrepl.h"

namespace {

// Bit of si_refresh_delete while the searches of a UUID list run: every entry seen is queued.
constexpr int kListScan = 0x2;

void *memctx_of(Operation *op) { return op->o_hdr->oh_tmp_memctx; }

void free_element(void *p) { ch_free(p); }

// The CSN the deletions carry: the received cookie's at idx, else the consumer cookie's first.
berval *deletion_csn(SyncInfo *si, SyncCookie *sc, int idx) {
  if (sc != nullptr && sc->sc_ctxcsn != nullptr && idx >= 0 && idx < sc->sc_numcsns &&
      sc->sc_ctxcsn[idx].bv_val != nullptr)
    return &sc->sc_ctxcsn[idx];
  if (si->si_cookie.sc_ctxcsn != nullptr && si->si_cookie.sc_ctxcsn[0].bv_val != nullptr)
    return &si->si_cookie.sc_ctxcsn[0];
  return nullptr;
}

// The largest CSN of a cookie (by length, then bytes), or none.
berval *largest_csn(SyncCookie *sc) {
  berval *max = nullptr;
  for (int i = 0; sc != nullptr && i < sc->sc_numcsns; ++i)
    if (max == nullptr || vds_csn_cmp(&sc->sc_ctxcsn[i], max) > 0) max = &sc->sc_ctxcsn[i];
  return max;
}

void queue_nonpresent(SyncInfo *si, Entry *e) {
  auto *np = static_cast<NonpresentEntry *>(ch_calloc(1, sizeof(NonpresentEntry)));
  np->npe_name = ber_dupbv(nullptr, &e->e_name);
  np->npe_nname = ber_dupbv(nullptr, &e->e_nname);
  np->npe_next = si->si_nonpresent_list;
  if (np->npe_next != nullptr) np->npe_next->npe_prev = &np->npe_next;
  np->npe_prev = &si->si_nonpresent_list;
  si->si_nonpresent_list = np;
}

int nonpresent_callback(Operation *op, Reply *rs) {
  auto *si = static_cast<SyncInfo *>(op->o_callback->cb_private);
  if (rs->sr_type == REPLY_RESULT) {
    // Only the present-phase scan has used the list up; the searches of a syncIdSet leave it
    // for the present phase that may follow in the same refresh.
    if ((si->si_refresh_delete & kListScan) == 0) presentlist_free(si);
    return LDAP_SUCCESS;
  }
  if (rs->sr_type != REPLY_ENTRY || rs->sr_entry == nullptr) return LDAP_SUCCESS;
  Entry *e = rs->sr_entry;
  if ((si->si_refresh_delete & kListScan) == 0) {
    Attribute *a = attr_find(e->e_attrs, vds_schema.si_ad_entryUUID);
    berval *found = nullptr;
    if (a != nullptr && a->a_nvals != nullptr)
      found = static_cast<berval *>(avl_find(si->si_present_list, &a->a_nvals[0], syncuuid_cmp));
    if (vds_log_on(VDS_LOG_SYNC)) {
      char prefix[20];
      std::snprintf(prefix, sizeof prefix, "%s %s", si->si_rid_text, found ? "" : "non");
      vds_log(VDS_LOG_SYNC, "nonpresent_callback: %spresent UUID %s, dn %s\n", prefix,
              a != nullptr ? a->a_vals[0].bv_val : "<missing>", e->e_name.bv_val);
    }
    if (a == nullptr) return LDAP_SUCCESS;
    if (found != nullptr) {
      avl_delete(&si->si_present_list, &a->a_nvals[0], syncuuid_cmp);
      ch_free(found);
      return LDAP_SUCCESS;
    }
  }
  queue_nonpresent(si, e);
  return LDAP_SUCCESS;
}

// Replaces the classes of an entry that still has children, so that it stays as glue.
void make_glue(Operation *op, SyncInfo *si) {
  char top[] = "top", glue[] = "glue";
  berval classes[3] = {{3, top}, {4, glue}, {0, nullptr}};
  berval structural[2] = {{4, glue}, {0, nullptr}};
  Modification mods[2]{};
  mods[0].sml_desc = vds_schema.si_ad_objectClass;
  mods[0].sml_op = LDAP_MOD_REPLACE;
  mods[0].sml_values = classes;
  mods[0].sm_numvals = 2;
  mods[0].sml_link = &mods[1];
  mods[1].sml_desc = vds_schema.si_ad_structuralObjectClass;
  mods[1].sml_op = LDAP_MOD_REPLACE;
  mods[1].sml_values = structural;
  mods[1].sm_numvals = 1;
  OpCallback cb{nullptr, null_callback, nullptr, si};
  op->o_callback = &cb;
  op->o_tag = LDAP_REQ_MODIFY;
  op->orr_modlist = mods;
  op->orr_skip_opattrs = 0;
  Reply rs{};
  op->o_bd->be_info->bi_op_modify(op, &rs);
  // What the database appended behind the two changes is its own.
  if (mods[1].sml_link != nullptr) vds_mods_free(mods[1].sml_link, 1);
  op->orr_modlist = nullptr;
}

void scan_uuid_list(Operation *op, SyncInfo *si, BervalArray uuids) {
  AttributeAssertion ava{vds_schema.si_ad_entryUUID, {0, nullptr}};
  Filter f{};
  f.f_kind = VDS_FILTER_EQUALITY;
  f.f_ava = &ava;
  op->ors_filter_tree = &f;
  op->ors_attr_list = vds_anlist_no_attrs;
  op->ors_attrs_only = 1;
  si->si_refresh_delete |= kListScan;
  for (berval *uuid = uuids; uuid->bv_val != nullptr; ++uuid) {
    Reply rs{};
    op->ors_size_limit = 1;
    ava.ava_value = *uuid;
    filter2bv_x(op, &f, &op->ors_filter_text);
    op->o_bd->be_info->bi_op_search(op, &rs);
    ber_memfree_x(op->ors_filter_text.bv_val, memctx_of(op));
    op->ors_filter_text = berval{0, nullptr};
  }
  si->si_refresh_delete ^= kListScan;
}

void scan_present_phase(Operation *op, SyncInfo *si, SyncCookie *sc) {
  static AttributeName uuid_only[2];
  uuid_only[0].an_name = vds_schema.si_ad_entryUUID->ad_name;
  uuid_only[0].an_desc = vds_schema.si_ad_entryUUID;
  Reply rs{};
  op->ors_attr_list = uuid_only;
  op->ors_attrs_only = 0;
  op->ors_size_limit = -1;
  void *ctx = memctx_of(op);
  Filter *copy = filter_dup(si->si_filter, ctx);
  bool own_text = false;
  berval *max = largest_csn(sc);
  if ((op->o_bd->be_flags & VDS_DBFLAG_MULTI_SHADOW) != 0 && max != nullptr) {
    // In mirror mode what is newer than the cookie was written here, not missed.
    auto *ava = static_cast<AttributeAssertion *>(vds_sl_calloc(1, sizeof(AttributeAssertion), ctx));
    ava->ava_desc = vds_schema.si_ad_entryCSN;
    ber_dupbv_x(&ava->ava_value, max, ctx);
    auto *le = static_cast<Filter *>(vds_sl_calloc(1, sizeof(Filter), ctx));
    le->f_kind = VDS_FILTER_LE;
    le->f_ava = ava;
    auto *conj = static_cast<Filter *>(vds_sl_calloc(1, sizeof(Filter), ctx));
    conj->f_kind = VDS_FILTER_AND;
    conj->f_list = copy;
    copy->f_link = le;
    copy = conj;
    filter2bv_x(op, copy, &op->ors_filter_text);
    own_text = true;
  } else {
    op->ors_filter_text = si->si_filter_text;
  }
  op->ors_filter_tree = copy;
  op->o_bd->be_info->bi_op_search(op, &rs);
  filter_free_x(op, copy, 1);
  if (own_text) ber_memfree_x(op->ors_filter_text.bv_val, ctx);
  op->ors_filter_text = berval{0, nullptr};
}

}  // namespace

int syncuuid_cmp(const void *a, const void *b) {
  const auto *x = static_cast<const berval *>(a);
  const auto *y = static_cast<const berval *>(b);
  const long d = static_cast<long>(x->bv_len) - static_cast<long>(y->bv_len);
  if (d != 0) return d < 0 ? -1 : 1;
  return std::memcmp(x->bv_val, y->bv_val, x->bv_len);
}

int avl_presentlist_insert(SyncInfo *si, berval *uuid) {
  auto *el = static_cast<berval *>(ch_malloc(sizeof(berval) + uuid->bv_len + 1));
  el->bv_len = uuid->bv_len;
  el->bv_val = reinterpret_cast<char *>(el + 1);
  std::memcpy(el->bv_val, uuid->bv_val, uuid->bv_len);
  el->bv_val[uuid->bv_len] = '\0';
  if (avl_insert(&si->si_present_list, el, syncuuid_cmp, avl_dup_error) != 0) {
    ch_free(el);
    return 0;
  }
  return 1;
}

void presentlist_free(SyncInfo *si) {
  if (si->si_present_list != nullptr) avl_free(si->si_present_list, free_element);
  si->si_present_list = nullptr;
}

berval *vds_uuidstr_from_normalized(berval *out, const berval *uuid, void *ctx) {
  if (uuid == nullptr || uuid->bv_val == nullptr || uuid->bv_len != 16) return nullptr;
  berval *bv = out != nullptr ? out : static_cast<berval *>(vds_sl_malloc(sizeof(berval), ctx));
  char *text = static_cast<char *>(vds_sl_malloc(37, ctx));
  static const char digits[] = "0123456789abcdef";
  char *p = text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    const auto c = static_cast<unsigned char>(uuid->bv_val[i]);
    *p++ = digits[c >> 4];
    *p++ = digits[c & 15];
  }
  *p = '\0';
  bv->bv_val = text;
  bv->bv_len = 36;
  return bv;
}

void syncrepl_del_nonpresent(Operation *op, SyncInfo *si, BervalArray uuids, SyncCookie *sc,
                             int idx) {
  BackendDB *be = op->o_bd;
  const berval base = si->si_rewrite != nullptr ? si->si_massage_dn : si->si_base;
  op->o_req_dn = base;
  op->o_req_ndn = base;
  OpCallback cb{nullptr, nonpresent_callback, nullptr, si};
  op->o_callback = &cb;
  op->o_tag = LDAP_REQ_SEARCH;
  op->ors_search_scope = si->si_scope;
  op->ors_deref_aliases = LDAP_DEREF_NEVER;
  op->ors_time_limit = -1;
  op->ors_limit = nullptr;
  vds_op_time(&op->o_time, &op->o_tincr);
  if (uuids != nullptr)
    scan_uuid_list(op, si, uuids);
  else
    scan_present_phase(op, si, sc);
  op->o_callback = nullptr;
  op->ors_filter_tree = nullptr;
  if (si->si_nonpresent_list == nullptr) return;

  berval *csn = deletion_csn(si, sc, idx);
  op->o_bd = si->si_ctx_db;
  if (csn != nullptr) vds_queue_csn(op, csn);
  while (si->si_nonpresent_list != nullptr && !vdsd_shutdown) {
    NonpresentEntry *np = si->si_nonpresent_list;
    si->si_nonpresent_list = np->npe_next;
    if (np->npe_next != nullptr) np->npe_next->npe_prev = &si->si_nonpresent_list;
    OpCallback del_cb{nullptr, null_callback, nullptr, si};
    op->o_callback = &del_cb;
    op->o_tag = LDAP_REQ_DELETE;
    op->o_req_dn = *np->npe_name;
    op->o_req_ndn = *np->npe_nname;
    Reply rs{};
    op->o_remove_empty_glue = 0;
    op->o_bd->be_info->bi_op_delete(op, &rs);
    vds_log(VDS_LOG_SYNC, "syncrepl_del_nonpresent: %s be_delete %s (%d)\n", si->si_rid_text,
            op->o_req_dn.bv_val, rs.sr_err);
    if (rs.sr_err == LDAP_NOT_ALLOWED_ON_NONLEAF)
      make_glue(op, si);
    else
      fe_remove_empty_glue(op, &rs, op->o_bd);
    op->o_callback = nullptr;
    ber_bvfree(np->npe_name);
    ber_bvfree(np->npe_nname);
    ch_free(np);
  }
  vds_graduate_commit_csn(op);
  op->o_bd = be;
  if (op->o_csn.bv_val != nullptr) vds_sl_free(op->o_csn.bv_val, memctx_of(op));
  op->o_csn = berval{0, nullptr};
}
