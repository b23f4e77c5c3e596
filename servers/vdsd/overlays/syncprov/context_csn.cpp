// The context CSN set of a provider database: the write hooks that count the writes in flight
// and merge each write's commit CSN into the set, the checkpoint test and the checkpoint that
// writes the set into the context entry below every overlay, and the reads and compares of
// contextCSN on the context entry, which are answered from memory.
#include <cstring>

#include "access/access.h"
#include "core/backend_checks.h"
#include "core/connection.h"
#include "core/context_csn_entry.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "base/log.h"
#include "core/overlay_stack.h"
#include "send/send.h"
#include "core/controls.h"
#include "frontend/update_handlers.h"
#include "memory/memory.h"
#include "schema/assertion.h"
#include "model/attribute_name.h"
#include "model/entry.h"
#include "model/modification.h"
#include "overlays/syncprov/syncprov.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

constexpr std::size_t kTextBuffer = 256;


// Compares bytes only, so both DNs must already be in normalized form. Two empty DNs are equal,
// and the length test keeps memcmp away from their possibly null pointers.
bool same_dn(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && (a.bv_len == 0 || std::memcmp(a.bv_val, b.bv_val, a.bv_len) == 0);
}

// The context entry's contextCSN as the in-memory set, in a new attribute.
Attribute *context_attribute(ProviderInfo *pi) {
  Attribute *a = attr_alloc(vds_schema.si_ad_contextCSN);
  attr_valadd(a, pi->pi_ctxcsn, nullptr, pi->pi_numcsns);
  return a;
}

}  // namespace

// Returns true only when the set changed, which leaves out a CSN without a readable server id and
// one no newer than the CSN held for its server id. The walk relies on pi_sids being ascending and
// keeps it so: with ids {1, 3}, a CSN of server 2 passes 1, stops at 3 and goes in at index 1,
// giving {1, 2, 3}. It takes no lock, while the readers below hold pi_csn_lock shared, so the
// caller must keep them out.
bool merge_context_csn(ProviderInfo *pi, berval *csn) {
  const int sid = vds_parse_csn_sid(csn);
  if (sid < 0) return false;
  int i = 0;
  for (; i < pi->pi_numcsns; ++i) {
    if (pi->pi_sids[i] < sid) continue;
    if (pi->pi_sids[i] == sid) {
      if (vds_csn_cmp(csn, &pi->pi_ctxcsn[i]) <= 0) return false;
      ber_bvreplace(&pi->pi_ctxcsn[i], csn);
      return true;
    }
    break;
  }
  // A new server id, inserted at its place.
  SyncCookie set{};
  // The insert helper works on a cookie, so the set's arrays are lent to it, and the pointers and
  // count it leaves are taken back afterwards.
  set.sc_ctxcsn = pi->pi_ctxcsn;
  set.sc_sids = pi->pi_sids;
  set.sc_numcsns = pi->pi_numcsns;
  vds_insert_csn_sids(&set, i, sid, csn);
  pi->pi_ctxcsn = set.sc_ctxcsn;
  pi->pi_sids = set.sc_sids;
  pi->pi_numcsns = set.sc_numcsns;
  return true;
}

// Not a pure test: a true answer restarts the counter or clock that caused it, so the caller has
// to follow it with the checkpoint. Both limits are looked at on each call, and one write can
// restart both.
bool checkpoint_due(ProviderInfo *pi, Operation *op) {
  if (pi->pi_chk_ops == 0 && pi->pi_chk_secs == 0) return false;
  // The add of the context entry itself triggers no checkpoint of that same entry.
  if (op->o_tag == LDAP_REQ_ADD && same_dn(op->o_req_ndn, pi->pi_context_dn)) return false;
  bool due = false;
  if (pi->pi_chk_ops != 0 && pi->pi_num_ops >= pi->pi_chk_ops) {
    due = true;
    pi->pi_num_ops = 0;
  }
  // With pi_chk_secs 600 and pi_chk_last 0, a write at time 1000 only sets pi_chk_last to 1. A
  // write at 1001 is then due and stores 1001, and the next one due by time comes at 1601 or
  // later.
  if (pi->pi_chk_secs != 0 && op->o_time - pi->pi_chk_last >= pi->pi_chk_secs) {
    if (pi->pi_chk_last != 0) {
      due = true;
      pi->pi_chk_last = op->o_time;
    } else {
      // The first qualifying write only arms the clock.
      pi->pi_chk_last = 1;
    }
  }
  return due;
}

// Replaces the stored contextCSN values with the whole in-memory set. The modification borrows
// pi_ctxcsn and no lock is taken here, so the set must not change until the call returns.
void syncprov_checkpoint(Operation *op, OverlayInstance *on) {
  ProviderInfo *pi = provider_of(on);
  OverlayStack *os = on->ov_stack;
  BackendType *below = os->os_orig_type;

  Modification mod{};
  mod.sml_desc = vds_schema.si_ad_contextCSN;
  mod.sml_values = pi->pi_ctxcsn;
  mod.sml_nvalues = nullptr;
  mod.sm_numvals = static_cast<std::uint32_t>(pi->pi_numcsns);
  mod.sml_op = LDAP_MOD_REPLACE;
  mod.sml_opts = 1;  // internal
  mod.sml_link = nullptr;

  // The write runs straight on the backend type, on a record of the database of its own.
  BackendDB db = *os->os_orig_db;
  // With the backend type in the copied record, the write does not come back through this
  // overlay's own write hooks. The shared database record stays untouched for other threads.
  db.be_info = below;
  db.be_flags |= VDS_DBFLAG_OVERLAY;
  // The internal write shares the header, and so the connection, of the operation that caused it.
  // A callback of its own keeps the result apart from that operation's callbacks.
  OpCallback cb{nullptr, vds_null_cb, nullptr, nullptr};
  Operation cop{};
  cop.o_hdr = op->o_hdr;
  cop.o_tag = LDAP_REQ_MODIFY;
  cop.o_time = op->o_time;
  cop.o_tincr = op->o_tincr;
  cop.o_bd = &db;
  cop.o_req_dn = pi->pi_context_dn;
  cop.o_req_ndn = pi->pi_context_dn;
  cop.orr_modlist = &mod;
  cop.orr_skip_opattrs = 1;
  cop.o_callback = &cb;
  cop.o_authz = op->o_authz;
  cop.o_controls = op->o_controls;
  if (vds_cids.sc_manageDSAit != 0)
    cop.o_ctrl_flags[vds_cids.sc_manageDSAit] = VDS_CONTROL_NONCRITICAL;
  cop.o_skip_schema_check = 1;
  cop.o_private = op->o_private;
  cop.o_extra = op->o_extra;

  Reply rs{};
  below->bi_op_modify(&cop, &rs);
  // Only a database that keeps its set in a subentry gets a missing context entry created.
  // Otherwise the context entry is the suffix entry, and its absence is left alone.
  if (rs.sr_err == LDAP_NO_SUCH_OBJECT &&
      (os->os_orig_db->be_flags & VDS_DBFLAG_SYNC_SUBENTRY) != 0) {
    Entry *e = vds_create_context_csn_entry(os->os_orig_db, nullptr);
    const char *text = nullptr;
    char textbuf[kTextBuffer];
    vds_mods2entry(&mod, &e, 0, 1, &text, textbuf, sizeof textbuf);
    cop.o_tag = LDAP_REQ_ADD;
    cop.ora_entry = e;
    Reply add_rs{};
    below->bi_op_add(&cop, &add_rs);
    // A pointer still set after the add means the entry was not taken over and has to be released
    // here.
    if (cop.ora_entry != nullptr) be_entry_release_rw(&cop, cop.ora_entry, 1);
  }
  // What the backend appended behind the change is its own.
  if (mod.sml_link != nullptr) vds_mods_free(mod.sml_link, 1);
}

int syncprov_operational(Operation *op, Reply *rs) {
  if (rs->sr_entry == nullptr) return RESULT_CONTINUE;
  if ((sync_state_byte(op) & VDS_CONTROL_MASK) != VDS_CONTROL_ABSENT) return RESULT_CONTINUE;
  ProviderInfo *pi = provider_of(instance_of(op));
  if (!same_dn(rs->sr_entry->e_nname, pi->pi_context_dn)) return RESULT_CONTINUE;
  AttributeDescription *ad = vds_schema.si_ad_contextCSN;
  if (!vds_operational_asked(rs, ad))
    return RESULT_CONTINUE;

  ldap_pvt_thread_rdwr_rlock(&pi->pi_csn_lock);
  if (pi->pi_numcsns > 0) {
    // Without a stored contextCSN the values join the end of the reply's operational attributes.
    // With one, the stored values may be older than the set and are replaced, so the client sees a
    // single, current attribute.
    if (attr_find(rs->sr_entry->e_attrs, ad) == nullptr) {
      Attribute **tail = &rs->sr_operational_attrs;
      while (*tail != nullptr) tail = &(*tail)->a_link;
      *tail = context_attribute(pi);
    } else {
      rs_entry2modifiable(op, rs, instance_of(op));
      // Looked up again because making the entry modifiable may have put a copy in its place.
      Attribute *a = attr_find(rs->sr_entry->e_attrs, ad);
      attr_clean(a);
      a->a_desc = ad;
      attr_valadd(a, pi->pi_ctxcsn, nullptr, pi->pi_numcsns);
    }
  }
  ldap_pvt_thread_rdwr_runlock(&pi->pi_csn_lock);
  return RESULT_CONTINUE;
}

int syncprov_op_compare(Operation *op, Reply *rs) {
  ProviderInfo *pi = provider_of(instance_of(op));
  if (!same_dn(op->o_req_ndn, pi->pi_context_dn) ||
      op->orc_assertion->ava_desc != vds_schema.si_ad_contextCSN)
    return RESULT_CONTINUE;

  // The compare runs on a stack entry that has just the two names and contextCSN, so the stored
  // and possibly older values are never consulted.
  Entry e{};
  e.e_name = op->o_req_dn;
  e.e_nname = op->o_req_ndn;
  {
    // The attribute borrows the set's arrays instead of copying them, so the lock has to cover the
    // whole compare. The result goes out after the unlock, so a slow client cannot hold up
    // writers.
    ldap_pvt_thread_rdwr_rlock(&pi->pi_csn_lock);
    Attribute a{};
    a.a_desc = vds_schema.si_ad_contextCSN;
    a.a_vals = pi->pi_ctxcsn;
    a.a_nvals = pi->pi_ctxcsn;
    a.a_numvals = static_cast<std::uint32_t>(pi->pi_numcsns);
    a.a_bits = ATTR_BORROWED_ALL;
    e.e_attrs = pi->pi_numcsns > 0 ? &a : nullptr;
    rs->sr_err = vds_compare_entry(op, &e, op->orc_assertion);
    ldap_pvt_thread_rdwr_runlock(&pi->pi_csn_lock);
  }
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  // True and false are both successful compares. Any return other than RESULT_CONTINUE marks the
  // request as answered here.
  if (rs->sr_err == LDAP_COMPARE_TRUE || rs->sr_err == LDAP_COMPARE_FALSE) return LDAP_SUCCESS;
  return rs->sr_err;
}
