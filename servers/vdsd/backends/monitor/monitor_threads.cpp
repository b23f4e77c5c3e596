// cn=Threads,cn=Monitor: the worker pool's figures and state and the run queue's tasks, read
// afresh each time an entry is read.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backends/monitor/monitor.h"
#include "base/thread_settings.h"
#include "base/log.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/internal_schema.h"
#include "vds/threads.h"

namespace {

// Keeps one child entry below the threads subsystem for each row of thread_rows.
// monitor_subsys_thread_init installs the update hook, creates the entries and stores each
// normalized RDN in its row. On a read, the hook finds the row by that RDN and either replaces a
// single pool figure or rebuilds the values from a run queue list. Init must therefore run first,
// as the hook has nothing to match before the RDNs are filled in.
enum class ListKind { kNone, kRunning, kTasks };

// A row has either a pool query with ListKind::kNone, or query -1 with a list. The code tests the
// list first, so -1 is never sent to the pool.
struct ThreadRow {
  const char *rdn;
  const char *desc;
  int query;  // pool query code, or -1
  ListKind list;
  berval nrdn;  // filled at open
};

ThreadRow thread_rows[] = {
    {"cn=Max", "Maximum number of threads as configured", LDAP_PVT_THREAD_POOL_PARAM_MAX,
     ListKind::kNone, {}},
    {"cn=Max Pending", "Maximum number of pending threads",
     LDAP_PVT_THREAD_POOL_PARAM_MAX_PENDING, ListKind::kNone, {}},
    {"cn=Open", "Number of open threads", LDAP_PVT_THREAD_POOL_PARAM_OPEN, ListKind::kNone, {}},
    {"cn=Starting", "Number of threads being started", LDAP_PVT_THREAD_POOL_PARAM_STARTING,
     ListKind::kNone, {}},
    {"cn=Active", "Number of active threads", LDAP_PVT_THREAD_POOL_PARAM_ACTIVE, ListKind::kNone,
     {}},
    {"cn=Pending", "Number of pending threads", LDAP_PVT_THREAD_POOL_PARAM_PENDING,
     ListKind::kNone, {}},
    {"cn=Backload", "Number of active plus pending threads", LDAP_PVT_THREAD_POOL_PARAM_BACKLOAD,
     ListKind::kNone, {}},
    {"cn=State", "Thread pool state", LDAP_PVT_THREAD_POOL_PARAM_STATE, ListKind::kNone, {}},
    {"cn=Runqueue", "Queue of running threads - besides those handling operations", -1,
     ListKind::kRunning, {}},
    {"cn=Tasklist", "List of running plus standby threads - besides those handling operations",
     -1, ListKind::kTasks, {}},
};

// The row's figure as text; false when the state cannot be had (the number is shown whatever
// the query answers, from -1).
bool query_text(const ThreadRow &row, std::string *out) {
  // The state query writes a string pointer, the others an int, so the two need separate variables
  // of the right type.
  if (row.query == LDAP_PVT_THREAD_POOL_PARAM_STATE) {
    const char *state = nullptr;
    if (ldap_pvt_thread_pool_query(&connection_pool, row.query, &state) != 0 ||
        state == nullptr) {
      *out = "unknown";
      return false;
    }
    *out = state;
    return true;
  }
  int n = -1;
  ldap_pvt_thread_pool_query(&connection_pool, row.query, &n);
  *out = std::to_string(n);
  return true;
}

// "{n}name(arguments)" for each task of the list (its name and argument text), under the run queue's mutex.
std::vector<std::string> task_values(ListKind kind) {
  std::vector<std::string> values;
  // Held while the list is walked and its texts are copied. The entry is changed later from the
  // copies, without this mutex.
  MutexLock lock(&vdsd_rq.rq_mutex);
  const bool running = kind == ListKind::kRunning;
  int n = 0;
  // A task can be on both lists, each with its own link field, so the walk must follow the one
  // that belongs to the list it started on.
  for (RunQueueTask *t = running ? vdsd_rq.rq_running.rl_first : vdsd_rq.rq_tasks.rl_first;
       t != nullptr; t = running ? t->rt_rnext : t->rt_tnext, ++n) {
    char buf[8192];
    const int len = std::snprintf(buf, sizeof buf, "{%d}%s(%s)", n,
                                  t->rt_name != nullptr ? t->rt_name : "",
                                  t->rt_spec != nullptr ? t->rt_spec : "");
    // snprintf returns the length the full text would have, so 8192 already means that it was cut.
    // Such a task is left out whole, but n still advances: if task 1 is too long, the values show
    // {0} and {2}.
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof buf) continue;
    values.emplace_back(buf, len);
  }
  return values;
}

int refresh_list(Entry *e, ListKind kind) {
  AttributeDescription *ad = monitor_db_info.mon_ad_monitoredInfo;
  const std::vector<std::string> values = task_values(kind);
  // The old values go first, since merging alone would keep finished tasks. With an empty list the
  // entry is left without this attribute.
  attr_delete(&e->e_attrs, ad);
  for (const std::string &v : values) {
    berval bv{v.size(), const_cast<char *>(v.data())};
    attr_merge_normalize_one(e, ad, &bv, nullptr);
  }
  return RESULT_CONTINUE;
}

int monitor_subsys_thread_update(Operation *, Reply *rs, Entry *e) {
  for (const ThreadRow &row : thread_rows) {
    if (!monitor_rdn_is(e, row.nrdn)) continue;
    if (row.list != ListKind::kNone) return refresh_list(e, row.list);
    AttributeDescription *ad = monitor_db_info.mon_ad_monitoredInfo;
    // Figure entries receive this attribute at init, so its absence is reported as an error and
    // not filled in.
    if (attr_find(e->e_attrs, ad) == nullptr) {
      rs->sr_err = LDAP_OTHER;
      return LDAP_OTHER;
    }
    std::string text;
    // When the state cannot be had, the entry keeps its previous value and the read goes on.
    if (query_text(row, &text)) monitor_replace_first(rs, e, ad, text.c_str());
    return RESULT_CONTINUE;
  }
  // Entries that match no row pass through unchanged.
  return RESULT_CONTINUE;
}

}  // namespace

int monitor_subsys_thread_init(BackendDB *, MonitorSubsystem *ms) {
  MonitorInfo *mi = &monitor_db_info;
  ms->ms_update = monitor_subsys_thread_update;
  MonitorChildren children(ms);
  if (!children.ok()) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_thread_init: unable to get entry \"%s\"\n",
            ms->ms_ndn.bv_val);
    return -1;
  }
  for (ThreadRow &row : thread_rows) {
    Entry *e = children.stub(row.rdn, mi->mon_oc_monitoredObject);
    if (e == nullptr) {
      vds_log(VDS_LOG_ANY, "monitor_subsys_thread_init: unable to create entry \"%s,%s\"\n",
              row.rdn, ms->ms_ndn.bv_val);
      return -1;
    }
    // The update hook recognizes the entry by this stored RDN.
    monitor_keep_rdn(e, &row.nrdn);
    // Figure rows need a first value because the update hook only replaces an existing one. List
    // rows start without one, as refresh_list builds theirs on each read.
    if (row.list == ListKind::kNone) {
      std::string text;
      // The result can be ignored here: on failure text holds "unknown", which serves as the
      // starting value.
      query_text(row, &text);
      berval value{text.size(), text.data()};
      attr_merge_normalize_one(e, mi->mon_ad_monitoredInfo, &value, nullptr);
    }
    berval desc{std::strlen(row.desc), const_cast<char *>(row.desc)};
    attr_merge_normalize_one(e, vds_schema.si_ad_description, &desc, nullptr);
    if (children.add(e) != 0) {
      vds_log(VDS_LOG_ANY, "monitor_subsys_thread_init: unable to add entry \"%s,%s\"\n",
              row.rdn, ms->ms_dn.bv_val);
      return -1;
    }
  }
  return 0;
}
