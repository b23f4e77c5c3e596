// The consumer's run-queue task: one run opens a session and sends the sync search when none
// is open, reads and applies the provider's messages, and schedules the next run (after the
// interval, on the session's read events, or after a retry interval); the preparation of a
// consumer before its first run, and its release.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/backend_checks.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "daemon/internal_operation.h"
#include "base/log.h"
#include "core/overlay.h"
#include "daemon/daemon.h"
#include "core/controls.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "sync/syncrepl.h"

namespace {

// Runs a consumer as a run-queue task. Each run takes the consumer's mutex, opens a session
// through do_syncrep1 when si_ld is null, lets do_syncrep2 read messages, and turns the result
// code into the next schedule under the run queue's mutex. The session can outlive a run, so a
// later one resumes from si_ld and si_conn. init_syncrepl builds the name arrays beforehand;
// syncinfo_free takes everything down, also at the end of a run that finds si_config_type at -1.
constexpr char kContextRdn[] = "cn=ldapsync";

void stop_connection(SyncInfo *si) {
  if (si->si_conn == nullptr) return;
  connection_client_stop(si->si_conn);
  si->si_conn = nullptr;
}

void close_session(SyncInfo *si) {
  // The client connection goes first, because it watches the descriptor that the unbind closes.
  stop_connection(si);
  if (si->si_ld != nullptr) ldap_unbind_ext(si->si_ld, nullptr, nullptr);
  si->si_ld = nullptr;
}

// The database that keeps the sync context, and the DN of the entry holding it.
void choose_context(SyncInfo *si) {
  BackendDB *db = si->si_db;
  si->si_ctx_db = db;
  if ((db->be_flags & VDS_DBFLAG_GLUE_SUBORDINATE) != 0 && !overlay_is_inst(db, "syncprov")) {
    BackendDB *superior = select_backend(&db->be_nsuffix[0], 0);
    if (superior != nullptr && overlay_is_inst(superior, "syncprov")) si->si_ctx_db = superior;
  }
  BackendDB *ctx = si->si_ctx_db;
  if ((ctx->be_flags & VDS_DBFLAG_SYNC_SUBENTRY) != 0) {
    berval rdn{sizeof kContextRdn - 1, const_cast<char *>(kContextRdn)};
    // Under the suffix dc=example,dc=com the name becomes cn=ldapsync,dc=example,dc=com. It is
    // built in new memory, hence the ownership flag that syncinfo_free tests; the other branch
    // borrows the suffix.
    build_new_dn(&si->si_context_dn, &ctx->be_nsuffix[0], &rdn, nullptr);
    si->si_context_dn_owned = true;
  } else {
    si->si_context_dn = ctx->be_nsuffix[0];
  }
}

// The retry step: false when the consumer quits.
bool retry(SyncInfo *si, RunQueueTask *task, int *left_after) {
  *left_after = -1;
  if (si->si_config_type < 1 || si->si_retry_left == nullptr) return false;
  // Slots used up to 0 are skipped, and the array must end with -2 to stop the scan: {0, 3, -2}
  // selects slot 1, leaves 2 there and waits si_retry_intervals[1] seconds.
  int i = 0;
  while (si->si_retry_left[i] == 0) ++i;
  if (si->si_retry_left[i] == -2) return false;
  // Another negative count, such as -1, is not lowered, so its slot retries without end and
  // left_after stays -1.
  if (si->si_retry_left[i] > 0) {
    --si->si_retry_left[i];
    *left_after = si->si_retry_left[i];
  }
  task->rt_interval.tv_sec = si->si_retry_intervals[i];
  ldap_pvt_runqueue_resched(&vdsd_rq, task, 0);
  vds_wake_listener();
  return true;
}

void free_names(char **names) {
  if (names == nullptr) return;
  for (char **n = names; *n != nullptr; ++n) ch_free(*n);
  ch_free(names);
}

char *copy(const char *s) { return ch_strdup(s); }

bool is_user(const char *name) {
  AttributeType *at = at_find(name);
  return at != nullptr && at->at_usage == LDAP_SCHEMA_USER_APPLICATIONS;
}

bool is_sync_name(const std::string &name) {
  return name == vds_schema.si_ad_objectClass->ad_name.bv_val ||
         name == vds_schema.si_ad_structuralObjectClass->ad_name.bv_val ||
         name == vds_schema.si_ad_entryCSN->ad_name.bv_val;
}

char **to_array(const std::vector<std::string> &names) {
  // One zeroed slot more than the names gives the null end that free_names looks for.
  auto **out = static_cast<char **>(ch_calloc(names.size() + 1, sizeof(char *)));
  for (std::size_t i = 0; i < names.size(); ++i) out[i] = copy(names[i].c_str());
  return out;
}

// The names the sync search asks for.
void requested_names(SyncInfo *si) {
  const bool user = si->si_all_user_attrs != 0, op = si->si_all_op_attrs != 0;
  const bool listed = si->si_attr_list != nullptr && si->si_attr_list[0].an_name.bv_val != nullptr;
  std::vector<std::string> names;
  // A list is ignored when both flags are set. Without a list, neither flag means the same as
  // both: * for user attributes and + for operational ones.
  if ((user && op) || !listed) {
    if (user == op) {
      names = {"*", "+"};
    } else if (user) {
      names = {"*", vds_schema.si_ad_structuralObjectClass->ad_name.bv_val,
               vds_schema.si_ad_entryCSN->ad_name.bv_val};
    } else {
      names = {"+", vds_schema.si_ad_objectClass->ad_name.bv_val};
    }
  } else {
    for (AttributeName *a = si->si_attr_list; a->an_name.bv_val != nullptr; ++a) {
      const std::string name = a->an_name.bv_val;
      // Names that the wildcard added below covers are dropped here: user attributes when * is
      // coming, operational ones when + is.
      if (user && is_user(name.c_str())) continue;
      if (!user && op && !is_user(name.c_str())) continue;
      if (is_sync_name(name)) continue;
      names.push_back(name);
    }
    if (user) names.push_back("*");
    else if (op) names.push_back("+");
    // With the list cn, entryCSN and neither flag, the loop keeps cn, and the result is cn,
    // objectClass, structuralObjectClass, entryCSN.
    names.push_back(vds_schema.si_ad_objectClass->ad_name.bv_val);
    if (!op) {
      names.push_back(vds_schema.si_ad_structuralObjectClass->ad_name.bv_val);
      names.push_back(vds_schema.si_ad_entryCSN->ad_name.bv_val);
    }
  }
  free_names(si->si_attrs);
  si->si_attrs = to_array(names);
}

// The names removed from received entries; a name an object class of attrs= requires stays.
void excluded_names(SyncInfo *si) {
  if (si->si_exattr_list == nullptr || si->si_exattr_list[0].an_name.bv_val == nullptr) return;
  std::vector<std::string> names;
  for (AttributeName *a = si->si_exattr_list; a->an_name.bv_val != nullptr; ++a) {
    const std::string name = a->an_name.bv_val;
    if (is_sync_name(name)) continue;
    bool required = false;
    for (AttributeName *c = si->si_attr_list; c != nullptr && c->an_name.bv_val != nullptr; ++c) {
      // Only list elements that stand for an object class have an_oc set. If such a class requires
      // sn, an exclusion of sn is dropped, since entries without it would violate the class.
      if (c->an_oc == nullptr) continue;
      for (AttributeType **must = c->an_oc->soc_required; must != nullptr && *must != nullptr;
           ++must)
        if (name == (*must)->sat_cname.bv_val) required = true;
    }
    if (!required) names.push_back(name);
  }
  free_names(si->si_exattrs);
  si->si_exattrs = to_array(names);
}

}  // namespace

void init_syncrepl(SyncInfo *si) {
  if (syncrepl_overlay_register() != 0)
    vds_log(VDS_LOG_ANY, "init_syncrepl: %s the syncrepl overlay cannot be registered\n",
            si->si_rid_text);
  // Only a consumer that replays a change log needs the overlay, and consumers of one database
  // share a single instance.
  if (si->si_sync_data != 0 && si->si_db != nullptr && !overlay_is_inst(si->si_db, "syncrepl")) {
    SetupReply cr{};
    overlay_config(si->si_db, "syncrepl", -1, nullptr, &cr);
    static bool looked_up = false;
    if (!looked_up) {
      looked_up = true;
      const char *text = nullptr;
      if (vds_str2ad("reqMod", &vds_ad_reqMod, &text) != LDAP_SUCCESS) vds_ad_reqMod = nullptr;
      if (vds_str2ad("reqDN", &vds_ad_reqDN, &text) != LDAP_SUCCESS) vds_ad_reqDN = nullptr;
    }
  }
  requested_names(si);
  excluded_names(si);
}

void *do_syncrepl(ThreadContext *ctx, void *arg) {
  auto *task = static_cast<RunQueueTask *>(arg);
  auto *si = static_cast<SyncInfo *>(task->rt_arg);
  if (si == nullptr || vdsd_shutdown) return nullptr;
  vds_log(VDS_LOG_TRACE, "=>do_syncrepl %s\n", si->si_rid_text);
  // Trying instead of blocking lets this thread join a pool pause; blocked on the mutex, it would
  // hold the pause up while another thread has the consumer.
  while (ldap_pvt_thread_mutex_trylock(&si->si_mutex) != 0) {
    if (vdsd_shutdown) return nullptr;
    if (!ldap_pvt_thread_pool_pausecheck(&connection_pool)) ldap_pvt_thread_yield();
  }
  // The mark left by an earlier run would make the message loop ignore entries that come without a
  // cookie.
  si->si_too_old = 0;
  int rc = LDAP_SUCCESS;
  bool free_me = false, stop_conn = false;
  const int mode = si->si_type < 0 ? -si->si_type : si->si_type;
  if (si->si_config_type >= 1) {
    if (mode != VDS_SYNC_REFRESH_ONLY && mode != VDS_SYNC_REFRESH_AND_PERSIST) {
      ldap_pvt_thread_mutex_unlock(&si->si_mutex);
      return nullptr;
    }
    if (vdsd_shutdown) {
      close_session(si);
      ldap_pvt_thread_mutex_unlock(&si->si_mutex);
      return nullptr;
    }
    Connection conn{};
    OperationBuffer opbuf{};
    connection_fake_init(&conn, &opbuf, ctx);
    Operation *op = &opbuf.ob_op;
    op->o_hdr->oh_conn_id = static_cast<unsigned long>(si->si_rid);
    if (vds_cids.sc_manageDSAit != 0)
      op->o_ctrl_flags[vds_cids.sc_manageDSAit] = VDS_CONTROL_NONCRITICAL;
    if (si->si_ctx_db == nullptr) choose_context(si);
    if (si->si_schema_checking == 0) op->o_skip_schema_check = 1;
    if (si->si_ld == nullptr) {
      // A new session starts a new refresh: names left in the present list by a broken one would
      // keep entries from being deleted.
      si->si_refresh_delete = 0;
      si->si_refresh_present = 0;
      presentlist_free(si);
      op->o_bd = si->si_ctx_db;
      op->o_authz.sai_dn = si->si_ctx_db->be_rootdn;
      op->o_authz.sai_ndn = si->si_ctx_db->be_rootndn;
      rc = do_syncrep1(op, si);
    }
    while (rc == LDAP_SUCCESS && si->si_ld != nullptr) {
      op->o_bd = si->si_db;
      op->o_authz.sai_dn = si->si_db->be_rootdn;
      op->o_authz.sai_ndn = si->si_db->be_rootndn;
      rc = do_syncrep2(op, si);
      // The search is sent again on the open session, and reading goes on only if that succeeds,
      // since any other code fails the loop condition.
      if (rc == VDS_SYNC_REFRESH_REQUIRED) {
        rc = ldap_sync_search(si, op->o_hdr->oh_tmp_memctx);
        continue;
      }
      break;
    }
  }
  // Tested after the pass, so a consumer withdrawn before or during it ends here. Turning -1 into
  // 0 takes on the release for this run; PASS_STOPPED then makes retry return false, which removes
  // the task.
  if (si->si_config_type < 1) {
    if (si->si_config_type == -1) {
      si->si_config_type = 0;
      free_me = true;
    }
    stop_conn = true;
    rc = PASS_STOPPED;
  }
  if (rc != PASS_PAUSED) {
    const int now_mode = si->si_type < 0 ? -si->si_type : si->si_type;
    if (now_mode == VDS_SYNC_REFRESH_AND_PERSIST) {
      if (rc == LDAP_SUCCESS && si->si_ld != nullptr) {
        // The first successful pass registers the descriptor so that read events start
        // do_syncrepl; later passes only enable it again.
        if (si->si_conn != nullptr) {
          connection_client_enable(si->si_conn);
        } else {
          int fd = -1;
          ldap_get_option(si->si_ld, LDAP_OPT_DESCRIPTOR, &fd);
          si->si_conn = connection_client_setup(fd, do_syncrepl, task);
        }
      } else if (rc != LDAP_SUCCESS) {
        stop_conn = true;
      }
    } else if (rc == PASS_FINISHED) {
      // For refreshOnly a finished search is the normal end and waits for the interval; under
      // refreshAndPersist the same code stays a failure and goes to the retry schedule.
      rc = LDAP_SUCCESS;
    }
  }

  bool quit = false;
  int left = -1;
  {
    MutexLock queue(&vdsd_rq.rq_mutex);
    // The running mark must go before the task is rescheduled or removed, and one hold of the
    // queue's mutex covers both so that no other thread starts the task in between.
    if (si->si_task != nullptr && ldap_pvt_runqueue_isrunning(&vdsd_rq, si->si_task))
      ldap_pvt_runqueue_stoptask(&vdsd_rq, si->si_task);
    if (stop_conn) stop_connection(si);
    if (si->si_task != nullptr) {
      if (rc == PASS_PAUSED) {
        // A zero interval schedules the next run for now; the configured interval is put back at
        // once for later runs.
        task->rt_interval.tv_sec = 0;
        ldap_pvt_runqueue_resched(&vdsd_rq, task, 0);
        task->rt_interval.tv_sec = si->si_interval;
        rc = LDAP_SUCCESS;
      } else if (rc == LDAP_SUCCESS) {
        // An earlier retry may have left its own interval here.
        task->rt_interval.tv_sec = si->si_interval;
        ldap_pvt_runqueue_resched(&vdsd_rq, task, si->si_type == VDS_SYNC_REFRESH_ONLY ? 0 : 1);
        // Refills the retry slots, including the -2 at the end, so that the next failure starts
        // from the first interval again.
        for (int i = 0; si->si_retry_counts != nullptr; ++i) {
          si->si_retry_left[i] = si->si_retry_counts[i];
          if (si->si_retry_counts[i] == -2) break;
        }
      } else if (!retry(si, task, &left)) {
        quit = true;
        ldap_pvt_runqueue_remove(&vdsd_rq, task);
        si->si_task = nullptr;
      }
    }
  }
  ldap_pvt_thread_mutex_unlock(&si->si_mutex);
  if (rc != LDAP_SUCCESS) {
    if (quit)
      vds_log(VDS_LOG_ANY, "do_syncrepl: %s rc %d quitting\n", si->si_rid_text, rc);
    else if (left > 0)
      vds_log(VDS_LOG_ANY, "do_syncrepl: %s rc %d retrying (%d retries left)\n", si->si_rid_text,
              rc, left);
    else
      vds_log(VDS_LOG_ANY, "do_syncrepl: %s rc %d retrying\n", si->si_rid_text, rc);
  }
  // Comes last, after the mutex is released and the log lines have read si_rid_text, since this
  // destroys both.
  if (free_me) syncinfo_free(si, 0);
  return nullptr;
}

void syncinfo_free(SyncInfo *si, int chain) {
  if (si == nullptr) return;
  vds_log(VDS_LOG_TRACE, "syncinfo_free: %s\n", si->si_rid_text);
  while (si != nullptr) {
    SyncInfo *next = chain ? si->si_next : nullptr;
    close_session(si);
    // Null when do_syncrepl has removed the task itself, as it does on quitting.
    if (si->si_task != nullptr) {
      MutexLock queue(&vdsd_rq.rq_mutex);
      if (ldap_pvt_runqueue_isrunning(&vdsd_rq, si->si_task))
        ldap_pvt_runqueue_stoptask(&vdsd_rq, si->si_task);
      ldap_pvt_runqueue_remove(&vdsd_rq, si->si_task);
      si->si_task = nullptr;
    }
    ldap_pvt_thread_mutex_destroy(&si->si_mutex);
    bindconf_free(&si->si_bind);
    ch_free(si->si_filter_text.bv_val);
    ch_free(si->si_log_filter_text.bv_val);
    if (si->si_filter != nullptr) filter_free(si->si_filter);
    ch_free(si->si_base.bv_val);
    ch_free(si->si_log_base.bv_val);
    if (si->si_context_dn_owned) ch_free(si->si_context_dn.bv_val);
    free_names(si->si_attrs);
    free_names(si->si_exattrs);
    anlist_free(si->si_attr_list, 1, nullptr);
    anlist_free(si->si_exattr_list, 1, nullptr);
    ch_free(si->si_attrs_file);
    ch_free(si->si_retry_intervals);
    ch_free(si->si_retry_counts);
    ch_free(si->si_retry_left);
    vds_sync_cookie_free(&si->si_cookie, 0);
    vds_sync_cookie_free(&si->si_refresh_seen, 0);
    presentlist_free(si);
    while (NonpresentEntry *np = si->si_nonpresent_list) {
      si->si_nonpresent_list = np->npe_next;
      ber_bvfree(np->npe_name);
      ber_bvfree(np->npe_nname);
      ch_free(np);
    }
    if (si->si_rewrite != nullptr) rewrite_info_delete(&si->si_rewrite);
    ch_free(si->si_massage_dn.bv_val);
    // The shared state is counted: with three consumers on it, the first two releases only lower
    // cs_refs to 2 and 1, and the third frees it.
    if (SharedCookieState *cs = si->si_cookie_state; cs != nullptr && --cs->cs_refs == 0) {
      if (cs->cs_csns != nullptr) ber_bvarray_free(cs->cs_csns);
      ch_free(cs->cs_sids);
      if (cs->cs_pending_csns != nullptr) ber_bvarray_free(cs->cs_pending_csns);
      ch_free(cs->cs_pending_sids);
      ldap_pvt_thread_mutex_destroy(&cs->cs_mutex);
      ldap_pvt_thread_mutex_destroy(&cs->cs_pending_mutex);
      ch_free(cs);
    }
    ch_free(si);
    si = next;
  }
}
