// The consumer's progress written down: the CSNs of a received cookie merged into the context
// entry's contextCSN, and on success into the committed set the database's consumers share and
// into the consumer's own cookie.
#include <cstring>

#include "core/backend_checks.h"
#include "core/context_csn_entry.h"
#include "base/log.h"
#include "frontend/update_handlers.h"
#include "memory/memory.h"
#include "schema/internal_schema.h"
#include "sync/syncrepl.h"

namespace {

// Merges the CSNs of a received cookie into a copy of the shared committed set, writes the result
// to the context entry, and replaces the shared set and the consumer's own cookie only after the
// write succeeded. The merge relies on server IDs in ascending order. cs_mutex is held from the
// first read to the last assignment, so consumers sharing the set commit one after another.
constexpr std::size_t kTextBuffer = 256;

// Newer: greater bytes over the length of the shorter.
bool newer(const berval &a, const berval &b) {
  // Equal bytes over the shorter length are not newer: abc against abcd compares three bytes and
  // gives false.
  const ber_len_t len = a.bv_len < b.bv_len ? a.bv_len : b.bv_len;
  return std::memcmp(a.bv_val, b.bv_val, len) > 0;
}

}  // namespace

berval *syncrepl_merge_newer_csns(SyncCookie *into, SyncCookie *received) {
  berval *newest = nullptr;
  for (int i = 0; i < received->sc_numcsns; ++i) {
    const int sid = received->sc_sids[i];
    berval *csn = &received->sc_ctxcsn[i];
    // Finds the place in ascending order: for sid 2 and held sids {1, 3}, j stops at 1 and the CSN
    // goes in between.
    int j = 0;
    while (j < into->sc_numcsns && into->sc_sids[j] < sid) ++j;
    if (j < into->sc_numcsns && into->sc_sids[j] == sid) {
      if (!newer(*csn, into->sc_ctxcsn[j])) continue;
      ber_bvreplace(&into->sc_ctxcsn[j], csn);
    } else {
      vds_insert_csn_sids(into, j, sid, csn);
    }
    if (newest == nullptr || std::memcmp(csn->bv_val, newest->bv_val, newest->bv_len) > 0)
      newest = csn;
  }
  // Points into received, not into the merged set, and is null when nothing was newer.
  return newest;
}

int syncrepl_updateCookie(SyncInfo *si, Operation *op, SyncCookie *received) {
  BackendDB *caller = op->o_bd;
  SharedCookieState *cs = si->si_cookie_state;
  MutexLock lock(&cs->cs_mutex);

  SyncCookie work{};
  if (cs->cs_count > 0) {
    ber_bvarray_dup_x(&work.sc_ctxcsn, cs->cs_csns, nullptr);
    work.sc_sids = static_cast<int *>(ch_malloc(cs->cs_count * sizeof(int)));
    std::memcpy(work.sc_sids, cs->cs_sids, cs->cs_count * sizeof(int));
    work.sc_numcsns = cs->cs_count;
  }
  berval *newest = syncrepl_merge_newer_csns(&work, received);
  if (newest == nullptr) {
    vds_sync_cookie_free(&work, 0);
    return LDAP_SUCCESS;
  }

  Modification mod{};
  mod.sml_desc = vds_schema.si_ad_contextCSN;
  mod.sml_op = LDAP_MOD_REPLACE;
  mod.sml_opts = 1;  // internal
  mod.sml_values = work.sc_ctxcsn;
  mod.sm_numvals = static_cast<std::uint32_t>(work.sc_numcsns);
  op->o_bd = si->si_ctx_db;
  vds_queue_csn(op, newest);
  OpCallback cb{nullptr, null_callback, nullptr, si};
  op->o_callback = &cb;
  op->o_tag = LDAP_REQ_MODIFY;
  op->o_req_dn = si->si_context_dn;
  op->o_req_ndn = si->si_context_dn;
  op->orr_modlist = &mod;
  op->orr_skip_opattrs = 1;
  op->o_no_replicate = 1;
  Reply rs{};
  op->o_bd->be_info->bi_op_modify(op, &rs);
  int rc = rs.sr_err;
  // Only a separate sync subentry is created on demand, with the CSNs already in it; a missing
  // suffix entry stays an error.
  if (rc == LDAP_NO_SUCH_OBJECT && (si->si_ctx_db->be_flags & VDS_DBFLAG_SYNC_SUBENTRY) != 0) {
    Entry *e = vds_create_context_csn_entry(si->si_ctx_db, nullptr);
    const char *text = nullptr;
    char textbuf[kTextBuffer];
    vds_mods2entry(&mod, &e, 0, 1, &text, textbuf, sizeof textbuf);
    op->o_tag = LDAP_REQ_ADD;
    op->ora_entry = e;
    op->o_req_dn = e->e_name;
    op->o_req_ndn = e->e_nname;
    rs = Reply{};
    op->o_bd->be_info->bi_op_add(op, &rs);
    rc = rs.sr_err;
    // After a successful add the entry is given back through the backend; after a failed one it is
    // freed here. Null means nothing is left to release.
    if (op->ora_entry != nullptr) {
      if (rc == LDAP_SUCCESS)
        be_entry_release_rw(op, op->ora_entry, 1);
      else
        entry_free(op->ora_entry);
    }
    op->ora_entry = nullptr;
  }
  op->o_no_replicate = 0;
  op->orr_skip_opattrs = 0;
  // The callback and the modification live on this stack, so the operation must not keep pointers
  // to them.
  op->o_callback = nullptr;
  if (mod.sml_link != nullptr) vds_mods_free(mod.sml_link, 1);
  op->orr_modlist = nullptr;

  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "syncrepl_updateCookie: %s be_modify failed (%d)\n", si->si_rid_text,
            rc);
    vds_sync_cookie_free(&work, 0);
  } else {
    SyncCookie &c = si->si_cookie;
    // sc_rid and sc_sid must outlive the freeing of the cookie's contents, so they are set aside
    // and put back.
    const int rid = c.sc_rid, sid = c.sc_sid;
    vds_sync_cookie_free(&c, 0);
    c.sc_rid = rid;
    c.sc_sid = sid;
    if (cs->cs_csns != nullptr) ber_bvarray_free(cs->cs_csns);
    ch_free(cs->cs_sids);
    // The arrays move from work to the shared set, so work is not freed on this path; the
    // consumer's cookie gets copies of its own.
    cs->cs_csns = work.sc_ctxcsn;
    cs->cs_sids = work.sc_sids;
    cs->cs_count = work.sc_numcsns;
    ber_bvarray_dup_x(&c.sc_ctxcsn, cs->cs_csns, nullptr);
    c.sc_sids = static_cast<int *>(ch_malloc(cs->cs_count * sizeof(int)));
    std::memcpy(c.sc_sids, cs->cs_sids, cs->cs_count * sizeof(int));
    c.sc_numcsns = cs->cs_count;
    ++cs->cs_age;
    si->si_cookie_age = cs->cs_age;
  }
  op->o_bd = caller;
  if (op->o_csn.bv_val != nullptr) vds_sl_free(op->o_csn.bv_val, op->o_hdr->oh_tmp_memctx);
  op->o_csn = berval{0, nullptr};
  return rc;
}
