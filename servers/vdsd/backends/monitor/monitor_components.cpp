// cn=Backends, cn=Overlays and cn=Listeners below cn=Monitor: the registered backend types,
// the registered overlay types and the listening sockets, listed once at open and linked with
// the database entries by seeAlso values.
#include <cstdio>
#include <cstring>
#include <string>

#include "backends/monitor/monitor.h"
#include "base/run_mode.h"
#include "base/log.h"
#include "core/overlay.h"
#include "core/listener.h"
#include "schema/attribute_description.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

void add_text(Entry *e, AttributeDescription *ad, const std::string &text) {
  // The berval borrows the string's buffer and takes its length from size(), so text has to stay
  // alive for the whole call.
  berval v{text.size(), const_cast<char *>(text.data())};
  attr_merge_normalize_one(e, ad, &v, nullptr);
}

AttributeDescription *ad_named(const char *name) {
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  // A name the schema doesn't know gives null rather than an error; callers then leave that
  // attribute out and still build the entry.
  return vds_str2ad(name, &ad, &text) == LDAP_SUCCESS ? ad : nullptr;
}

// "cn=Database N,<Databases DN>" for every database the predicate accepts, as seeAlso.
template <class Pred>
void link_databases(Entry *e, const MonitorSubsystem *databases, Pred links) {
  // n is the position in the whole database list and advances for rejected databases too, because
  // continue still runs the loop's ++n. With three databases of which the first and third are
  // accepted, the links name "cn=Database 0" and "cn=Database 2". Counting only accepted ones
  // would point the second link at the wrong entry.
  int n = 0;
  for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next, ++n) {
    if (!links(be)) continue;
    add_text(e, vds_schema.si_ad_seeAlso,
             "cn=Database " + std::to_string(n) + "," + databases->ms_dn.bv_val);
  }
}

MonitorSubsystem *databases_subsystem(const char *who) {
  MonitorSubsystem *ms = monitor_back_get_subsys("Databases");
  // The log line carries the calling function's name. Callers give up on null, because the links
  // need the DN of that subsystem.
  if (ms == nullptr)
    vds_log(VDS_LOG_ANY, "%s: unable to get \"Databases\" subsystem\n", who);
  return ms;
}

}  // namespace

int monitor_subsys_backend_init(BackendDB *, MonitorSubsystem *ms) {
  MonitorInfo *mi = &monitor_db_info;
  // Looked up before the container is fetched, so this failure leaves nothing to release. The
  // databases subsystem has to be registered by the time this runs.
  MonitorSubsystem *databases = databases_subsystem("monitor_subsys_backend_init");
  if (databases == nullptr) return -1;
  // The container is held until this object goes out of scope, so each early return below releases
  // it without further code.
  MonitorChildren children(ms);
  if (!children.ok()) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_backend_init: unable to get entry \"%s\"\n",
            ms->ms_ndn.bv_val);
    return -1;
  }
  AttributeDescription *controls = ad_named("supportedControl");
  // The number in the RDN is the type's place in the registration list, counted from 0, so the
  // first type becomes "cn=Backend 0".
  int n = 0;
  for (BackendType *bi = backendInfo.bil_first; bi != nullptr; bi = bi->bi_next, ++n) {
    const std::string rdn = "cn=Backend " + std::to_string(n);
    Entry *e = children.stub(rdn.c_str(), mi->mon_oc_monitoredObject);
    if (e == nullptr) {
      vds_log(VDS_LOG_ANY, "monitor_subsys_backend_init: unable to create entry \"%s,%s\"\n",
              rdn.c_str(), ms->ms_ndn.bv_val);
      return -1;
    }
    add_text(e, mi->mon_ad_monitoredInfo, bi->bi_type);
    // The container collects the type name of each child, so reading it alone gives the list of
    // types.
    add_text(children.container(), mi->mon_ad_monitoredInfo, bi->bi_type);
    add_text(e, mi->mon_ad_monitorRuntimeConfig, bi->bi_config_ocs != nullptr ? "TRUE" : "FALSE");
    // Three cases end the loop: the schema lacks supportedControl, the type has no control list,
    // or the null that closes the list is reached.
    for (const char *const *oid = bi->bi_controls; controls != nullptr && oid != nullptr && *oid;
         ++oid) {
      berval v{std::strlen(*oid), const_cast<char *>(*oid)};
      // The OID is passed as both the plain and the normalized value, which skips the normalizing
      // step used for the other attributes.
      attr_merge_one(e, controls, &v, &v);
    }
    // A database belongs to the type when it points at this very BackendType object; names aren't
    // compared.
    link_databases(e, databases, [bi](BackendDB *be) { return be->be_info == bi; });
    // On failure the entry is already freed, so the message is built from rdn and not from e.
    // Children added earlier stay linked below the container.
    if (children.add(e) != 0) {
      vds_log(VDS_LOG_ANY, "monitor_subsys_backend_init: unable to add entry \"%s,%s\"\n",
              rdn.c_str(), ms->ms_ndn.bv_val);
      return -1;
    }
  }
  return 0;
}

// Works like monitor_subsys_backend_init, but walks the overlay types through overlay_next(),
// which starts from null and is then given the previous overlay. No controls are listed here.
int monitor_subsys_overlay_init(BackendDB *, MonitorSubsystem *ms) {
  MonitorInfo *mi = &monitor_db_info;
  MonitorSubsystem *databases = databases_subsystem("monitor_subsys_overlay_init");
  if (databases == nullptr) return -1;
  MonitorChildren children(ms);
  if (!children.ok()) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_overlay_init: unable to get entry \"%s\"\n",
            ms->ms_ndn.bv_val);
    return -1;
  }
  int n = 0;
  for (OverlayInstance *on = overlay_next(nullptr); on != nullptr; on = overlay_next(on), ++n) {
    const std::string rdn = "cn=Overlay " + std::to_string(n);
    Entry *e = children.stub(rdn.c_str(), mi->mon_oc_monitoredObject);
    if (e == nullptr) {
      vds_log(VDS_LOG_ANY, "monitor_subsys_overlay_init: unable to create entry \"%s,%s\"\n",
              rdn.c_str(), ms->ms_ndn.bv_val);
      return -1;
    }
    add_text(e, mi->mon_ad_monitoredInfo, on->bi_type);
    add_text(children.container(), mi->mon_ad_monitoredInfo, on->bi_type);
    add_text(e, mi->mon_ad_monitorRuntimeConfig, on->bi_config_ocs != nullptr ? "TRUE" : "FALSE");
    // One database can carry several overlays, so the test asks by type name whether this overlay
    // is on the database. The same database may therefore be linked from more than one overlay
    // entry.
    link_databases(e, databases,
                   [on](BackendDB *be) { return overlay_is_inst(be, on->bi_type) != 0; });
    if (children.add(e) != 0) {
      vds_log(VDS_LOG_ANY, "monitor_subsys_overlay_init: unable to add entry \"%s,%s\"\n",
              rdn.c_str(), ms->ms_ndn.bv_val);
      return -1;
    }
  }
  return 0;
}

int monitor_subsys_listener_init(BackendDB *, MonitorSubsystem *ms) {
  MonitorInfo *mi = &monitor_db_info;
  Listener **listeners = vdsd_get_listeners();
  if (listeners == nullptr) {
    // Tool mode is a bit in vdsMode, and running without listeners is normal there: the subsystem
    // opens successfully with no children. In other modes a missing array fails the open.
    if ((vdsMode & VDS_TOOL_MODE) != 0) return 0;
    vds_log(VDS_LOG_ANY, "monitor_subsys_listener_init: unable to get listeners\n");
    return -1;
  }
  MonitorChildren children(ms);
  if (!children.ok()) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_listener_init: unable to get entry \"%s\"\n",
            ms->ms_ndn.bv_val);
    return -1;
  }
  AttributeDescription *uri = ad_named("labeledURI");
  // The array ends with a null pointer, and the index doubles as the number in the RDN, so the
  // listener at index 1 becomes "cn=Listener 1".
  for (int i = 0; listeners[i] != nullptr; ++i) {
    const std::string rdn = "cn=Listener " + std::to_string(i);
    Entry *e = children.stub(rdn.c_str(), mi->mon_oc_monitoredObject);
    if (e == nullptr) {
      vds_log(VDS_LOG_ANY, "monitor_subsys_listener_init: unable to create entry \"%s,%s\"\n",
              rdn.c_str(), ms->ms_ndn.bv_val);
      return -1;
    }
    attr_merge_normalize_one(e, mi->mon_ad_monitorConnectionLocalAddress,
                             &listeners[i]->ls_name, nullptr);
    // The URL is optional: without labeledURI in the schema the entry still shows its address.
    if (uri != nullptr) attr_merge_normalize_one(e, uri, &listeners[i]->ls_url, nullptr);
    // Only TLS listeners get this value; for others the attribute is absent rather than set to a
    // negative word.
    if (listeners[i]->ls_is_tls) add_text(e, mi->mon_ad_monitoredInfo, "TLS");
    if (children.add(e) != 0) {
      vds_log(VDS_LOG_ANY, "monitor_subsys_listener_init: unable to add entry \"%s,%s\"\n",
              rdn.c_str(), ms->ms_ndn.bv_val);
      return -1;
    }
  }
  return 0;
}
