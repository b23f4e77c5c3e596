// cn=Time,cn=Monitor: the server's start time, the current time and the uptime, recomputed
// when read.
#include <cstdio>
#include <ctime>

#include "backends/monitor/monitor.h"
#include "base/run_mode.h"
#include "base/log.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

const berval kCurrent = BER_BVC("cn=current");
const berval kUptime = BER_BVC("cn=uptime");

int monitor_subsys_time_update(Operation *, Reply *rs, Entry *e) {
  MonitorInfo *mi = &monitor_db_info;
  if (monitor_rdn_is(e, kCurrent)) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[22];
    lutil_localtime(text, sizeof text, &tm, 0);
    if (monitor_replace_first(rs, e, mi->mon_ad_monitorTimestamp, text) != 0) return LDAP_OTHER;
  } else if (monitor_rdn_is(e, kUptime)) {
    char text[32];
    std::snprintf(text, sizeof text, "%lu",
                  static_cast<unsigned long>(std::time(nullptr) - starttime));
    if (monitor_replace_first(rs, e, mi->mon_ad_monitoredInfo, text) != 0) return LDAP_OTHER;
  }
  return RESULT_CONTINUE;
}

}  // namespace

int monitor_subsys_time_init(BackendDB *, MonitorSubsystem *ms) {
  MonitorInfo *mi = &monitor_db_info;
  ms->ms_update = monitor_subsys_time_update;
  MonitorChildren children(ms);
  if (!children.ok()) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_time_init: unable to get entry \"%s\"\n",
            ms->ms_ndn.bv_val);
    return -1;
  }
  berval zero = BER_BVC("0");
  const struct {
    const char *rdn;
    AttributeDescription *ad;
    berval *value;
  } rows[] = {
      {"cn=Start", mi->mon_ad_monitorTimestamp, &mi->mon_start_time},
      {"cn=Current", mi->mon_ad_monitorTimestamp, &mi->mon_start_time},
      {"cn=Uptime", mi->mon_ad_monitoredInfo, &zero},
  };
  for (const auto &row : rows) {
    Entry *e = children.stub(row.rdn, mi->mon_oc_monitoredObject);
    if (e == nullptr) {
      vds_log(VDS_LOG_ANY, "monitor_subsys_time_init: unable to create entry \"%s,%s\"\n",
              row.rdn, ms->ms_ndn.bv_val);
      return -1;
    }
    attr_merge_normalize_one(e, row.ad, row.value, nullptr);
    if (children.add(e) != 0) {
      vds_log(VDS_LOG_ANY, "monitor_subsys_time_init: unable to add entry \"%s,%s\"\n", row.rdn,
              ms->ms_ndn.bv_val);
      return -1;
    }
  }
  return 0;
}
