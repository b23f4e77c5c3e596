// cn=Connections,cn=Monitor: three counters (the descriptor table's size, the next connection
// number, the connections in use) and one volatile entry per open connection, made from the
// connection table for each read and freed after it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "backends/monitor/monitor.h"
#include "core/connection.h"
#include "base/log.h"
#include "daemon/connections.h"
#include "daemon/daemon.h"
#include "core/listener.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

// Both names are in normalized, lower-case form, because monitor_rdn_is compares bytes. The
// entries themselves are created as "cn=Total" and "cn=Current".
const berval kTotal = BER_BVC("cn=total");
const berval kCurrent = BER_BVC("cn=current");
constexpr char kConnectionPrefix[] = "cn=connection ";

// The connection entries are made and freed per request, never cached.
constexpr std::uint64_t kConnectionFlags = MONITOR_FLAG_VOLATILE | MONITOR_FLAG_SUB;

// Taking the buffer as a reference to an array of 22 keeps sizeof buf at 22; with a plain pointer
// it would be the pointer's size. gmtime_r fills the local tm, so threads don't share a static
// result.
void generalized_time(std::time_t t, char (&buf)[22]) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  lutil_localtime(buf, sizeof buf, &tm, 0);
}

void add_text(Entry *e, AttributeDescription *ad, const std::string &text) {
  berval v{text.size(), const_cast<char *>(text.data())};
  attr_merge_normalize_one(e, ad, &v, nullptr);
}

// Builds the entry of one connection (locked by the caller): RESULT_CONTINUE, or -1 when the
// stub cannot be made.
int conn_create(MonitorInfo *mi, Connection *c, Entry **ep, MonitorSubsystem *ms) {
  char start[22], activity[22];
  generalized_time(c->c_start_time, start);
  generalized_time(c->c_activity_time, activity);
  // Both bervals point into the local buffers and are used twice, for the stub here and for the
  // two time attributes further down.
  berval bstart{std::strlen(start), start}, bactivity{std::strlen(activity), activity};

  char rdn_text[64];
  // The prefix takes 14 characters and a 64-bit long at most 20, so with the terminator 35 of the
  // 64 bytes can be used.
  std::snprintf(rdn_text, sizeof rdn_text, "cn=Connection %ld", static_cast<long>(c->c_conn_id));
  berval rdn{std::strlen(rdn_text), rdn_text};
  Entry *e = monitor_back_entry_stub(&ms->ms_dn, &ms->ms_ndn, &rdn, mi->mon_oc_monitorConnection,
                                     &bstart, &bactivity);
  if (e == nullptr) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_conn_create: unable to create entry \"cn=Connection %ld,%s\"\n",
            static_cast<long>(c->c_conn_id), ms->ms_dn.bv_val);
    return -1;
  }

  add_text(e, mi->mon_ad_monitorConnectionNumber, std::to_string(c->c_conn_id));
  add_text(e, mi->mon_ad_monitorConnectionProtocol, std::to_string(static_cast<long>(c->c_protocol)));
  // This array and counter_ads run in parallel: counters[2], the pending operations, goes to
  // counter_ads[2]. A new counter needs the same place in both arrays and a higher bound in the
  // loop.
  const std::int64_t counters[] = {c->c_nops_received, c->c_nops_executing, c->c_nops_pending,
                                   c->c_nops_completed, c->c_nget, c->c_nread, c->c_nwrite};
  AttributeDescription *counter_ads[] = {
      mi->mon_ad_monitorConnectionOpsReceived, mi->mon_ad_monitorConnectionOpsExecuting,
      mi->mon_ad_monitorConnectionOpsPending, mi->mon_ad_monitorConnectionOpsCompleted,
      mi->mon_ad_monitorConnectionGet, mi->mon_ad_monitorConnectionRead,
      mi->mon_ad_monitorConnectionWrite};
  for (int i = 0; i < 7; ++i) add_text(e, counter_ads[i], std::to_string(counters[i]));

  bool writer_waits;
  {
    // c_writewaiter has its own mutex besides the connection's lock. The flag is copied in this
    // small scope so that the mutex isn't held while the entry is put together.
    MutexLock writer(&c->c_waitwrite_mutex);
    writer_waits = c->c_writewaiter != 0;
  }
  // The letters come in a fixed order around the state text. A connection with a PDU partly read
  // and an operation running, but no waiting writer, gives "rx" followed by the state, then "S" if
  // a SASL bind is under way.
  std::string mask;
  if (c->c_currentber != nullptr) mask += "r";
  if (writer_waits) mask += "w";
  if (c->c_ops.opq_first != nullptr) mask += "x";
  if (c->c_pending_ops.opq_first != nullptr) mask += "p";
  mask += connection_state2str(c->c_conn_state);
  if (c->c_sasl_bind_in_progress) mask += "S";
  add_text(e, mi->mon_ad_monitorConnectionMask, mask);

  // The connection already holds its DN in both forms, so they are stored as a pair without
  // normalizing again.
  attr_merge_one(e, mi->mon_ad_monitorConnectionAuthzDN, &c->c_dn, &c->c_ndn);
  Listener *l = c->c_listener;
  // A connection may have no listener; the URL here and the local name below then use a
  // zero-length value instead of following a null pointer.
  berval url = l != nullptr ? l->ls_url : berval{0, const_cast<char *>("")};
  attr_merge_normalize_one(e, mi->mon_ad_monitorConnectionListener, &url, nullptr);
  berval unknown = BER_BVC("unknown");
  attr_merge_normalize_one(e, mi->mon_ad_monitorConnectionPeerDomain,
                           !BER_BVISEMPTY(&c->c_peer_domain) ? &c->c_peer_domain : &unknown,
                           nullptr);
  attr_merge_normalize_one(e, mi->mon_ad_monitorConnectionPeerAddress,
                           !BER_BVISEMPTY(&c->c_peer_name) ? &c->c_peer_name : &unknown, nullptr);
  berval name = l != nullptr ? l->ls_name : berval{0, const_cast<char *>("")};
  attr_merge_normalize_one(e, mi->mon_ad_monitorConnectionLocalAddress, &name, nullptr);
  attr_merge_normalize_one(e, mi->mon_ad_monitorConnectionStartTime, &bstart, nullptr);
  attr_merge_normalize_one(e, mi->mon_ad_monitorConnectionActivityTime, &bactivity, nullptr);

  // The private block is attached last, after the only step that can fail. The entry isn't put in
  // the cache; it passes to the caller through ep, and its mep_next is free for chaining.
  MonitorEntryPrivate *mp = monitor_back_entrypriv_create();
  mp->mep_subsys = ms;
  mp->mep_flags = kConnectionFlags;
  e->e_private = mp;
  *ep = e;
  return RESULT_CONTINUE;
}

// Frees a list of connection entries that never reached a request.
void free_list(Entry *e) {
  while (e != nullptr) {
    auto *mp = static_cast<MonitorEntryPrivate *>(e->e_private);
    // The link lives in the private block, so it has to be read before that block is freed.
    Entry *next = mp->mep_next;
    ldap_pvt_thread_mutex_destroy(&mp->mep_mutex);
    ch_free(mp);
    e->e_private = nullptr;
    entry_free(e);
    e = next;
  }
}

// Refreshes the two changing counters just before they are read. Other entries, such as the
// descriptor maximum set at open, pass through untouched.
int monitor_subsys_conn_update(Operation *, Reply *, Entry *e) {
  long n;
  if (monitor_rdn_is(e, kTotal)) {
    n = static_cast<long>(connections_nextid());
  } else if (monitor_rdn_is(e, kCurrent)) {
    // Counts by walking the table. A walk that reaches its end is closed with
    // connection_done(nullptr); one that stops early passes the connection it stopped at.
    n = 0;
    int index = 0;
    for (Connection *c = connection_first(&index); c != nullptr; c = connection_next(c, &index))
      ++n;
    connection_done(nullptr);
  } else {
    return RESULT_CONTINUE;
  }
  // The longest value, the lowest 64-bit number with its sign, takes 20 characters plus the
  // terminator.
  char text[21];
  std::snprintf(text, sizeof text, "%ld", n);
  if (monitor_replace_first(nullptr, e, monitor_db_info.mon_ad_monitorCounter, text) != 0)
    return -1;
  return RESULT_CONTINUE;
}

// One connection's entry by its normalized DN "cn=connection N,...".
int create_one(Operation *, Reply *rs, berval *ndn, Entry *parent, Entry **ep) {
  constexpr std::size_t kPrefixLen = sizeof kConnectionPrefix - 1;
  // At least one character must follow the 14-character prefix. A DN of another form gives -1 and
  // leaves the reply untouched.
  if (ndn->bv_len <= kPrefixLen || std::strncmp(ndn->bv_val, kConnectionPrefix, kPrefixLen) != 0)
    return -1;
  char *end = nullptr;
  const long number = std::strtol(ndn->bv_val + kPrefixLen, &end, 10);
  // At least one digit must be read and a comma must come right after the number. "cn=connection
  // 12,cn=connections,..." gives 12, while "cn=connection 12x,..." ends in LDAP_OTHER.
  if (end == ndn->bv_val + kPrefixLen || *end != ',') {
    rs->sr_err = LDAP_OTHER;
    return LDAP_OTHER;
  }
  auto *pp = static_cast<MonitorEntryPrivate *>(parent->e_private);
  // This result stands if the walk finds no connection with that number, for instance because it
  // has closed since.
  int rc = LDAP_NO_SUCH_OBJECT;
  int index = 0;
  for (Connection *c = connection_first(&index); c != nullptr; c = connection_next(c, &index)) {
    if (static_cast<long>(c->c_conn_id) != number) continue;
    rc = conn_create(&monitor_db_info, c, ep, pp->mep_subsys);
    if (rc != RESULT_CONTINUE) {
      rs->sr_err = rc;
    } else if (*ep == nullptr) {
      rs->sr_err = rc = LDAP_OTHER;
    }
    // Called only after the entry is built, because conn_create reads the connection while it is
    // locked.
    connection_done(c);
    return rc;
  }
  connection_done(nullptr);
  return rc;
}

int monitor_subsys_conn_create(Operation *op, Reply *rs, berval *ndn, Entry *parent, Entry **ep) {
  *ep = nullptr;
  // A DN asks for one connection; a null DN asks for all of them as a list chained through
  // mep_next.
  if (ndn != nullptr) return create_one(op, rs, ndn, parent, ep);

  auto *pp = static_cast<MonitorEntryPrivate *>(parent->e_private);
  Entry *list = nullptr;
  int index = 0;
  for (Connection *c = connection_first(&index); c != nullptr; c = connection_next(c, &index)) {
    Entry *e = nullptr;
    // One failure discards the whole result: the walk is closed, the entries built so far are
    // freed, and *ep stays null, so a caller never gets a partial list.
    if (conn_create(&monitor_db_info, c, &e, pp->mep_subsys) != RESULT_CONTINUE || e == nullptr) {
      connection_done(c);
      free_list(list);
      rs->sr_err = LDAP_OTHER;
      return LDAP_OTHER;
    }
    // Each entry goes in front of the list, so the order is the reverse of the table's:
    // connections met as 3, 7, 9 come out as 9, 7, 3.
    static_cast<MonitorEntryPrivate *>(e->e_private)->mep_next = list;
    list = e;
  }
  connection_done(nullptr);
  *ep = list;
  return RESULT_CONTINUE;
}

}  // namespace

int monitor_subsys_conn_init(BackendDB *, MonitorSubsystem *ms) {
  MonitorInfo *mi = &monitor_db_info;
  ms->ms_update = monitor_subsys_conn_update;
  ms->ms_create = monitor_subsys_conn_create;
  // The three counter entries are cached like ordinary children, so the flag that announces
  // volatile children stays with the subsystem and is kept off them.
  MonitorChildren children(ms, MONITOR_FLAG_VOLATILE_CHILDREN);
  if (!children.ok()) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_conn_init: unable to get entry \"%s\"\n",
            ms->ms_ndn.bv_val);
    return -1;
  }
  // A negative table size is shown as 0. The string must outlive the loop, because rows keeps only
  // a pointer to its characters.
  const std::string fds = std::to_string(dtblsize > 0 ? dtblsize : 0);
  const struct {
    const char *rdn;
    // "-1" and "0" are starting values that monitor_subsys_conn_update replaces. They have to
    // exist, since monitor_replace_first changes a value but doesn't add one.
    const char *value;
  } rows[] = {{"cn=Max File Descriptors", fds.c_str()}, {"cn=Total", "-1"}, {"cn=Current", "0"}};
  for (const auto &row : rows) {
    Entry *e = children.stub(row.rdn, mi->mon_oc_monitorCounterObject);
    if (e == nullptr) {
      vds_log(VDS_LOG_ANY, "monitor_subsys_conn_init: unable to create entry \"%s,%s\"\n",
              row.rdn, ms->ms_ndn.bv_val);
      return -1;
    }
    berval v{std::strlen(row.value), const_cast<char *>(row.value)};
    attr_merge_normalize_one(e, mi->mon_ad_monitorCounter, &v, nullptr);
    if (children.add(e) != 0) {
      vds_log(VDS_LOG_ANY, "monitor_subsys_conn_init: unable to add entry \"%s,%s\"\n", row.rdn,
              ms->ms_ndn.bv_val);
      return -1;
    }
  }
  return 0;
}
