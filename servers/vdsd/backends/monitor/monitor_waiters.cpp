// cn=Waiters,cn=Monitor: how many connections hold a partly read request and how many wait to
// write, counted when read.
#include <cstdio>
#include <cstring>

#include "backends/monitor/monitor.h"
#include "core/connection.h"
#include "base/log.h"
#include "daemon/connections.h"
#include "memory/memory.h"
#include "model/dn.h"

namespace {

struct WaiterRow {
  const char *rdn;
  berval nrdn;  // filled at open, freed at destroy
};

WaiterRow waiter_rows[] = {{"cn=Read", {}}, {"cn=Write", {}}};

int monitor_subsys_rww_update(Operation *, Reply *rs, Entry *e) {
  int which = -1;
  for (int i = 0; i < 2; ++i)
    if (waiter_rows[i].nrdn.bv_val != nullptr && monitor_rdn_is(e, waiter_rows[i].nrdn)) which = i;
  if (which < 0) return RESULT_CONTINUE;

  long counts[2] = {0, 0};
  int index = 0;
  for (Connection *c = connection_first(&index); c != nullptr; c = connection_next(c, &index)) {
    if (c->c_currentber != nullptr) ++counts[0];
    MutexLock writer(&c->c_waitwrite_mutex);
    if (c->c_writewaiter) ++counts[1];
  }
  connection_done(nullptr);
  char text[21];
  std::snprintf(text, sizeof text, "%ld", counts[which]);
  monitor_replace_first(rs, e, monitor_db_info.mon_ad_monitorCounter, text);
  return RESULT_CONTINUE;
}

int monitor_subsys_rww_destroy(BackendDB *, MonitorSubsystem *) {
  for (WaiterRow &row : waiter_rows) {
    ch_free(row.nrdn.bv_val);
    row.nrdn = berval{0, nullptr};
  }
  return 0;
}

}  // namespace

int monitor_subsys_rww_init(BackendDB *, MonitorSubsystem *ms) {
  MonitorInfo *mi = &monitor_db_info;
  ms->ms_destroy = monitor_subsys_rww_destroy;
  ms->ms_update = monitor_subsys_rww_update;
  MonitorChildren children(ms);
  if (!children.ok()) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_rww_init: unable to get entry \"%s\"\n",
            ms->ms_ndn.bv_val);
    return -1;
  }
  for (WaiterRow &row : waiter_rows) {
    Entry *e = children.stub(row.rdn, mi->mon_oc_monitorCounterObject);
    if (e == nullptr) {
      vds_log(VDS_LOG_ANY, "monitor_subsys_rww_init: unable to create entry \"%s,%s\"\n",
              row.rdn, ms->ms_ndn.bv_val);
      return -1;
    }
    monitor_keep_rdn(e, &row.nrdn);
    berval zero = BER_BVC("0");
    attr_merge_normalize_one(e, mi->mon_ad_monitorCounter, &zero, nullptr);
    if (children.add(e) != 0) {
      vds_log(VDS_LOG_ANY, "monitor_subsys_rww_init: unable to add entry \"%s,%s\"\n", row.rdn,
              ms->ms_ndn.bv_val);
      return -1;
    }
  }
  return 0;
}
