// The registration of the syncprov overlay and of the sync request control, and the overlay's
// database life cycle: a record per database, the context CSN set read (and brought up to the
// newest write) or generated when the database opens, a last checkpoint when it closes.
#include <cstring>

#include "base/config.h"
#include "config/config_load.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "daemon/internal_operation.h"
#include "base/log.h"
#include "core/controls.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "model/entry.h"
#include "overlays/syncprov/syncprov.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

// One element more than syncprov_db_init fills in each list: the last stays zero, and its null
// name ends the list.
AttributeName csn_attrs[3];
AttributeName uuid_attrs[2];

namespace {

constexpr char kContextRdn[] = "cn=ldapsync";
constexpr char kLastmodRequired[] = "syncprov_db_open: invalid config, lastmod must be enabled\n";

// Static because overlay_register is handed its address, which must stay valid after
// syncprov_initialize returns.
OverlayInstance syncprov;

void fill(AttributeName *an, AttributeDescription *ad) {
  an->an_name = ad->ad_name;
  an->an_desc = ad;
}

// An operation of the calling thread that no client sent, as the database's root.
class InternalOperation {
 public:
  // The operation lies inside this object and borrows the database's root DNs, so the pointer from
  // get() must not outlive either.
  explicit InternalOperation(BackendDB *be) {
    connection_fake_init(&conn_, &opbuf_, ldap_pvt_thread_pool_context());
    Operation *op = &opbuf_.ob_op;
    op->o_bd = be;
    op->o_authz.sai_dn = be->be_rootdn;
    op->o_authz.sai_ndn = be->be_rootndn;
  }
  Operation *get() { return &opbuf_.ob_op; }

 private:
  Connection conn_{};
  OperationBuffer opbuf_{};
};

// Reads contextCSN of the context entry below this overlay into the set.
void load_context_csn(Operation *op, OverlayInstance *on, ProviderInfo *pi) {
  Entry *e = nullptr;
  AttributeDescription *ad = vds_schema.si_ad_contextCSN;
  const int rc = overlay_entry_get_ov(op, &pi->pi_context_dn, nullptr, ad, 0, &e, on);
  // The entry, not the result code, decides whether there is something to release, so every path
  // past this line reaches the release call.
  if (e == nullptr) return;
  if (rc == LDAP_SUCCESS) {
    if (Attribute *a = attr_find(e->e_attrs, ad); a != nullptr && a->a_numvals > 0) {
      // The values are copied since the entry is released below.
      ber_bvarray_dup_x(&pi->pi_ctxcsn, a->a_vals, nullptr);
      pi->pi_numcsns = static_cast<int>(a->a_numvals);
      pi->pi_sids = vds_parse_csn_sids(pi->pi_ctxcsn, pi->pi_numcsns, nullptr);
      // Stored values come in no promised order, while merge_context_csn needs ascending server
      // ids. CSNs and ids are sorted together so that equal indexes keep belonging together: ids
      // {3, 1} become {1, 3} with their CSNs moved alike.
      vds_sort_csn_sids(pi->pi_ctxcsn, pi->pi_sids, pi->pi_numcsns, nullptr);
    }
  }
  overlay_entry_release_ov(op, e, 0, on);
}

// A fresh CSN of this server as the whole set, written at the next checkpoint.
void generate_context_csn(Operation *op, ProviderInfo *pi) {
  char buf[LDAP_PVT_CSNSTR_BUFSIZE];
  // The length goes in as the size of the buffer. On failure the set simply stays empty.
  berval csn{sizeof buf, buf};
  if (vds_get_csn(op, &csn, 0) != 0) return;
  // Two elements for one CSN: the zeroed second one ends the array for the calls that take no
  // count, such as ber_bvarray_free.
  pi->pi_ctxcsn = static_cast<BervalArray>(ch_calloc(2, sizeof(berval)));
  ber_dupbv(&pi->pi_ctxcsn[0], &csn);
  pi->pi_sids = static_cast<int *>(ch_malloc(sizeof(int)));
  pi->pi_sids[0] = vds_serverID;
  pi->pi_numcsns = 1;
  // Counted like a write, so that syncprov_db_close stores the new CSN even if no client write
  // follows.
  ++pi->pi_num_ops;
}

// Sets the log's starting point to the set as it stands at open, replacing what an earlier open
// left. It must therefore run after the set is loaded or generated. With an empty set the log is
// left as it is.
void seed_session_log(ProviderInfo *pi) {
  SessionLog *log = pi->pi_log;
  if (log == nullptr || pi->pi_numcsns == 0) return;
  MutexLock lock(&log->log_mutex);
  if (log->log_mincsn != nullptr) ber_bvarray_free(log->log_mincsn);
  ch_free(log->log_sids);
  ber_bvarray_dup_x(&log->log_mincsn, pi->pi_ctxcsn, nullptr);
  log->log_sids = static_cast<int *>(ch_malloc(pi->pi_numcsns * sizeof(int)));
  std::memcpy(log->log_sids, pi->pi_sids, pi->pi_numcsns * sizeof(int));
  log->log_numcsns = pi->pi_numcsns;
}

}  // namespace

int syncprov_db_init(BackendDB *be, SetupReply *) {
  // The overlay's state describes one context entry, taken from the database's first suffix, so it
  // cannot serve all databases at once.
  if ((be->be_flags & VDS_DBFLAG_GLOBAL_OVERLAY) != 0) {
    vds_log(VDS_LOG_ANY, "syncprov must be instantiated within a database.\n");
    return 1;
  }
  OverlayInstance *on = static_cast<OverlayInstance *>(be->be_info);
  // The zeroes matter: syncprov_db_open takes a null context DN and a count of 0 as "not set yet",
  // and checkpoint_due takes zero limits as "no checkpoints".
  auto *pi = static_cast<ProviderInfo *>(ch_calloc(1, sizeof(ProviderInfo)));
  ldap_pvt_thread_rdwr_init(&pi->pi_csn_lock);
  ldap_pvt_thread_mutex_init(&pi->pi_searches_mutex);
  ldap_pvt_thread_mutex_init(&pi->pi_targets_mutex);
  ldap_pvt_thread_mutex_init(&pi->pi_response_mutex);
  pi->pi_targets = new TargetSet;
  on->bi_private = pi;
  // These lists are shared by all databases, and each init stores the same values again.
  fill(&csn_attrs[0], vds_schema.si_ad_entryCSN);
  fill(&csn_attrs[1], vds_schema.si_ad_entryUUID);
  fill(&uuid_attrs[0], vds_schema.si_ad_entryUUID);
  return 0;
}

int syncprov_db_open(BackendDB *be, SetupReply *) {
  OverlayInstance *on = static_cast<OverlayInstance *>(be->be_info);
  ProviderInfo *pi = provider_of(on);
  if ((be->be_flags & VDS_DBFLAG_NOLASTMOD) != 0) {
    vds_log(VDS_LOG_ANY, kLastmodRequired);
    return -1;
  }
  // Tools stop here with no context DN and no set, and syncprov_db_close likewise writes nothing
  // in tool mode.
  if ((vdsMode & VDS_TOOL_MODE) != 0) return 0;
  if (const int rc = overlay_register_control(be, VDS_SYNC_REQUEST_OID); rc != 0) return rc;
  if (be->be_nsuffix == nullptr || be->be_nsuffix[0].bv_val == nullptr) return 0;

  InternalOperation iop(be);
  Operation *op = iop.get();
  // A DN kept from an earlier open is used again. With the subentry flag, suffix dc=example,dc=com
  // gives cn=ldapsync,dc=example,dc=com in memory of its own. Otherwise the DN borrows the suffix,
  // and the owned flag tells syncprov_db_destroy which of the two it has.
  if (pi->pi_context_dn.bv_val == nullptr) {
    if ((be->be_flags & VDS_DBFLAG_SYNC_SUBENTRY) != 0) {
      berval rdn{sizeof kContextRdn - 1, const_cast<char *>(kContextRdn)};
      build_new_dn(&pi->pi_context_dn, &be->be_nsuffix[0], &rdn, nullptr);
      pi->pi_context_dn_owned = true;
    } else {
      pi->pi_context_dn = be->be_nsuffix[0];
    }
  }

  // A set that is already in memory is not overwritten by the stored one.
  if (pi->pi_numcsns == 0) load_context_csn(op, on, pi);
  if (pi->pi_numcsns > 0) {
    // The stored set may lag the data after a crash (the store cannot tell whether its last
    // shutdown was clean): the newest CSN of this server among the entries replaces it.
    op->o_tag = LDAP_REQ_SEARCH;
    op->o_req_dn = be->be_suffix[0];
    op->o_req_ndn = be->be_nsuffix[0];
    op->ors_search_scope = LDAP_SCOPE_SUBTREE;
    syncprov_findcsn(op, CSN_SCAN_MAX, nullptr);
  } else if ((be->be_flags & VDS_DBFLAG_SYNC_SHADOW) == 0) {
    generate_context_csn(op, pi);
  }
  seed_session_log(pi);
  // The database record was in use by the operations above, so it is made to name this overlay
  // instance again before returning.
  be->be_info = on;
  return 0;
}

int syncprov_db_close(BackendDB *be, SetupReply *) {
  OverlayInstance *on = static_cast<OverlayInstance *>(be->be_info);
  ProviderInfo *pi = provider_of(on);
  // A count of 0 means no write was counted since the last reset, so the final write is spared.
  if ((vdsMode & VDS_TOOL_MODE) != 0 || pi->pi_num_ops == 0) return 0;
  if (pi->pi_context_dn.bv_val == nullptr) return 0;
  InternalOperation iop(be);
  syncprov_checkpoint(iop.get(), on);
  // Reset so that a second close without new writes stores nothing.
  pi->pi_num_ops = 0;
  return 0;
}

int syncprov_db_destroy(BackendDB *be, SetupReply *) {
  OverlayInstance *on = static_cast<OverlayInstance *>(be->be_info);
  ProviderInfo *pi = provider_of(on);
  // An init that refused the database never attached a record.
  if (pi == nullptr) return 0;
  if (pi->pi_log != nullptr) session_log_free(pi->pi_log);
  delete static_cast<TargetSet *>(pi->pi_targets);
  if (pi->pi_ctxcsn != nullptr) ber_bvarray_free(pi->pi_ctxcsn);
  ch_free(pi->pi_sids);
  // A DN borrowed from the suffix belongs to the database and must not be freed here.
  if (pi->pi_context_dn_owned) ch_free(pi->pi_context_dn.bv_val);
  ldap_pvt_thread_mutex_destroy(&pi->pi_response_mutex);
  ldap_pvt_thread_mutex_destroy(&pi->pi_targets_mutex);
  ldap_pvt_thread_mutex_destroy(&pi->pi_searches_mutex);
  ldap_pvt_thread_rdwr_destroy(&pi->pi_csn_lock);
  ch_free(pi);
  on->bi_private = nullptr;
  return 0;
}

int syncprov_initialize(void) {
  int rc = register_supported_control2(VDS_SYNC_REQUEST_OID, VDS_USE_READ | VDS_USE_SEARCH,
                                       nullptr, syncprov_parseCtrl, 0, &vds_cids.sc_sync);
  // Without the control's id the hooks could not find its state in an operation, so the overlay is
  // not registered at all.
  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_ANY, "syncprov_init: Failed to register control %d\n", rc);
    return rc;
  }
  syncprov.bi_type = "syncprov";
  syncprov.bi_db_init = syncprov_db_init;
  syncprov.bi_db_config = config_overlay_wrapper;
  syncprov.bi_db_open = syncprov_db_open;
  syncprov.bi_db_close = syncprov_db_close;
  syncprov.bi_db_destroy = syncprov_db_destroy;
  syncprov.bi_op_search = syncprov_op_search;
  syncprov.bi_op_compare = syncprov_op_compare;
  // The four kinds of write share one hook, which has to tell them apart by the operation's tag.
  syncprov.bi_op_modify = syncprov_op_mod;
  syncprov.bi_op_modrdn = syncprov_op_mod;
  syncprov.bi_op_add = syncprov_op_mod;
  syncprov.bi_op_delete = syncprov_op_mod;
  syncprov.bi_op_extended = syncprov_op_extended;
  syncprov.bi_op_abandon = syncprov_op_abandon;
  // Cancel shares the abandon hook, which treats any tag other than LDAP_REQ_ABANDON as a cancel.
  syncprov.bi_op_cancel = syncprov_op_abandon;
  syncprov.bi_operational = syncprov_operational;
  syncprov.bi_config_ocs = spocs;
  // The overlay is registered last, once its hooks and configuration schema are in place, and an
  // error here leaves it unregistered.
  rc = config_register_schema(syncprov_config_table(), spocs);
  if (rc != 0) return rc;
  return overlay_register(&syncprov);
}
