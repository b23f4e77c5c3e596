// The frame of the monitor backend's in-process tests: a monitor database read from a
// configuration file in the configuration tests' frame (with the operational types a monitor
// entry carries), test connections whose senders record what is sent and release the entries
// sent, callbacks that count their calls, and a test subsystem that makes volatile children.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "backends/monitor/monitor.h"
#include "core/connection.h"
#include "core/counters.h"
#include "base/log.h"
#include "daemon/daemon.h"
#include "model/dn.h"
#include "core/filter.h"
#include "model/modification.h"
#include "schema/internal_schema.h"
#include "vdsd/config/config_fixture.h"

namespace monitor_test {



struct Recorded {
  std::vector<std::string> entries;
  std::vector<int> results;
};
// The calling thread's recorder (the test's on the main thread).
inline thread_local Recorded *recorded = nullptr;

inline void record_result(Operation *, Reply *rs) {
  if (recorded != nullptr) recorded->results.push_back(rs->sr_err);
}

// The frontend's sender releases an entry sent with the release bit; so does this one.
inline int record_entry(Operation *op, Reply *rs) {
  recorded->entries.emplace_back(rs->sr_entry->e_name.bv_val, rs->sr_entry->e_name.bv_len);
  monitor_back_release(op, rs->sr_entry, 0);
  rs->sr_entry = nullptr;
  return 0;
}

inline berval Bv(const char *s) { return berval{std::strlen(s), const_cast<char *>(s)}; }

// A normalized DN on the heap, freed with the record.
struct Ndn {
  berval bv{};
  explicit Ndn(const char *dn) {
    berval in = Bv(dn);
    EXPECT_EQ(dnNormalize(0, nullptr, nullptr, &in, &bv, nullptr), 0) << dn;
  }
  ~Ndn() { ber_memfree(bv.bv_val); }
};

// An entry of class monitoredObject named by the DN (an RDN for the parent registrations).
inline Entry *MakeEntry(const char *dn) {
  Entry *e = entry_alloc();
  berval in = Bv(dn);
  EXPECT_EQ(dnPrettyNormal(nullptr, &in, &e->e_name, &e->e_nname, nullptr), 0) << dn;
  berval oc = Bv("monitoredObject");
  attr_merge_normalize_one(e, vds_schema.si_ad_objectClass, &oc, nullptr);
  return e;
}

// A callback that counts its calls and notes the order of updates.
struct Probe {
  std::string name;
  std::vector<std::string> *order = nullptr;
  int updates = 0, frees = 0, disposes = 0;
};

inline int probe_update(Operation *, Reply *, Entry *, void *priv) {
  auto *p = static_cast<Probe *>(priv);
  ++p->updates;
  if (p->order != nullptr) p->order->push_back(p->name);
  return RESULT_CONTINUE;
}
inline int probe_free(Entry *, void **priv) {
  ++static_cast<Probe *>(*priv)->frees;
  return 0;
}
inline int probe_dispose(void **priv) {
  ++static_cast<Probe *>(*priv)->disposes;
  return 0;
}

inline MonitorCallback *MakeCallback(Probe *p) {
  auto *cb = static_cast<MonitorCallback *>(ch_calloc(1, sizeof(MonitorCallback)));
  cb->mcb_update = probe_update;
  cb->mcb_free = probe_free;
  cb->mcb_dispose = probe_dispose;
  cb->mcb_private = p;
  return cb;
}

// A subsystem that makes two volatile children ("cn=v1", "cn=v2") below its entries on demand.
inline std::vector<std::string> *volatile_made = nullptr;
inline int volatile_create(Operation *, Reply *, berval *ndn, Entry *parent, Entry **ep) {
  Entry *head = nullptr;
  Entry **tail = &head;
  for (const char *rdn : {"cn=v1", "cn=v2"}) {
    berval r = Bv(rdn);
    Entry *e = monitor_back_entry_stub(&parent->e_name, &parent->e_nname, &r,
                                       monitor_db_info.mon_oc_monitoredObject, nullptr, nullptr);
    auto *mp = monitor_back_entrypriv_create();
    mp->mep_flags = MONITOR_FLAG_VOLATILE;
    e->e_private = mp;
    if (ndn != nullptr && !dnIsSuffix(ndn, &e->e_nname)) {
      monitor_cache_lock(e);
      monitor_cache_release(&monitor_db_info, e);
      continue;
    }
    if (volatile_made != nullptr) volatile_made->push_back(rdn);
    *tail = e;
    tail = &mp->mep_next;
  }
  *ep = head;
  return head != nullptr ? 0 : LDAP_NO_SUCH_OBJECT;
}

class MonitorTest : public config_test::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(AddOperationalTypes());
    recorded = &recorded_;
    volatile_made = &made_;
    config_test::Loaded l = Load("database monitor\nrootdn cn=admin,cn=Monitor\n");
    ASSERT_EQ(l.rc, 0) << l.log;
    ASSERT_NE(be_monitor, nullptr);
    be_ = be_monitor;
    subsys_.ms_name = "VolatileTest";
    subsys_.ms_create = volatile_create;
  }
  void TearDown() override {
    vdsd_shutdown = 0;
    recorded = nullptr;
    volatile_made = nullptr;
    ConfigTest::TearDown();
    be_monitor = nullptr;
  }

  // The operational types a monitor entry carries, beyond the small schema.
  static void AddOperationalTypes() {
    const char *const defs[] = {
        "( 2.5.21.9 NAME 'structuralObjectClass' EQUALITY objectIdentifierMatch SYNTAX " MT_SYN_OID
        " SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
        "( 2.5.18.3 NAME 'creatorsName' EQUALITY distinguishedNameMatch SYNTAX " MT_SYN_DN
        " SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
        "( 2.5.18.4 NAME 'modifiersName' EQUALITY distinguishedNameMatch SYNTAX " MT_SYN_DN
        " SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
        "( 2.5.18.2 NAME 'modifyTimestamp' EQUALITY octetStringMatch SYNTAX " MT_SYN_OCTETS
        " SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
        "( 2.5.18.9 NAME 'hasSubordinates' EQUALITY booleanMatch SYNTAX "
        "1.3.6.1.4.1.1466.115.121.1.7 SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
        "( 1.3.6.1.4.1.4203.1.3.1 NAME 'entry' SYNTAX " MT_SYN_OCTETS
        " NO-USER-MODIFICATION USAGE dSAOperation )",
        "( 1.3.6.1.4.1.4203.666.1.7 NAME 'entryCSN' EQUALITY octetStringMatch SYNTAX "
        MT_SYN_OCTETS " SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
        "( 1.3.6.1.4.1.1466.101.120.5 NAME 'namingContexts' SYNTAX " MT_SYN_DN
        " USAGE dSAOperation )",
        "( 1.3.6.1.4.1.4203.666.1.10 NAME 'monitorContext' EQUALITY distinguishedNameMatch "
        "SYNTAX " MT_SYN_DN " SINGLE-VALUE NO-USER-MODIFICATION USAGE dSAOperation )",
    };
    for (const char *def : defs) ASSERT_EQ(register_at(def, nullptr, 0), 0) << def;
    const char *text = nullptr;
    const std::pair<const char *, AttributeDescription **> slots[] = {
        {"structuralObjectClass", &vds_schema.si_ad_structuralObjectClass},
        {"creatorsName", &vds_schema.si_ad_creatorsName},
        {"modifiersName", &vds_schema.si_ad_modifiersName},
        {"createTimestamp", &vds_schema.si_ad_createTimestamp},
        {"modifyTimestamp", &vds_schema.si_ad_modifyTimestamp},
        {"hasSubordinates", &vds_schema.si_ad_hasSubordinates},
        {"entry", &vds_schema.si_ad_entry},
        {"entryCSN", &vds_schema.si_ad_entryCSN},
        {"namingContexts", &vds_schema.si_ad_namingContexts},
        {"monitorContext", &vds_schema.si_ad_monitorContext},
        {"seeAlso", &vds_schema.si_ad_seeAlso},
        {"description", &vds_schema.si_ad_description},
        {"cn", &vds_schema.si_ad_cn},
    };
    for (const auto &[name, slot] : slots) {
      *slot = nullptr;
      ASSERT_EQ(vds_str2ad(name, slot, &text), 0) << name;
    }
  }

  // Opens the monitor database as the offline tools do: an in-process test has no listeners.
  void Open() {
    const int mode = vdsMode;
    vdsMode = (vdsMode & ~VDS_SERVER_MODE) | VDS_TOOL_MODE;
    ASSERT_EQ(monitor_back_db_open(be_, nullptr), 0);
    vdsMode = mode;
  }

  // The DNs a search sends and its result; the operation is abandoned first when asked. On the
  // test's own thread what was sent is also left in recorded_.
  std::pair<int, std::vector<std::string>> Search(const char *base, int scope,
                                                  bool abandoned = false) {
    Recorded local;
    Recorded *const outer = recorded;
    recorded = &local;
    Connection conn{};
    conn.c_send_ldap_result = record_result;
    conn.c_send_search_entry = record_entry;
    OperationBuffer buf{};
    Operation *op = &buf.ob_op;
    op->o_hdr = &buf.ob_hdr;
    op->o_controls = buf.ob_controls;
    buf.ob_hdr.oh_conn = &conn;
    op->o_tag = LDAP_REQ_SEARCH;
    op->o_bd = be_;
    Ndn ndn(base);
    op->o_req_dn = Bv(base);
    op->o_req_ndn = ndn.bv;
    op->ors_search_scope = scope;
    Filter *f = str2filter("(objectClass=*)");
    op->ors_filter_tree = f;
    if (abandoned) op->o_abandon = 1;
    Reply rs{};
    const int rc = monitor_back_search(op, &rs);
    filter_free(f);
    recorded = outer;
    if (outer == &recorded_) recorded_ = local;
    return {rc, local.entries};
  }

  int CachedCount() {
    int n = 0;
    avl_apply(monitor_db_info.mon_cache, [](void *, void *arg) {
      ++*static_cast<int *>(arg);
      return 0;
    }, &n, -1, 0);
    return n;
  }

  BackendDB *be_ = nullptr;
  Recorded recorded_;
  std::vector<std::string> made_;
  MonitorSubsystem subsys_{};
  MonitorSubsystem plain_{};
};

// A test operation of the given kind on the monitor database, as its root DN.
struct RootOp {
  Connection conn{};
  OperationBuffer buf{};
  Reply rs{};
  explicit RootOp(BackendDB *be, ber_tag_t tag) {
    conn.c_send_ldap_result = record_result;
    conn.c_send_search_entry = record_entry;
    op()->o_hdr = &buf.ob_hdr;
    op()->o_controls = buf.ob_controls;
    buf.ob_hdr.oh_conn = &conn;
    op()->o_tag = tag;
    op()->o_bd = be;
    op()->o_authz.sai_dn = be->be_rootdn;
    op()->o_authz.sai_ndn = be->be_rootndn;
  }
  Operation *op() { return &buf.ob_op; }
};

// The first value of the attribute of the entry, refreshed as a read refreshes it.
inline std::string ReadValue(BackendDB *be, const char *dn, AttributeDescription *ad) {
  RootOp r(be, LDAP_REQ_SEARCH);
  Ndn ndn(dn);
  Entry *e = nullptr;
  if (monitor_cache_get(&monitor_db_info, &ndn.bv, &e) != 0) return "<missing>";
  monitor_entry_update(r.op(), &r.rs, e);
  Attribute *a = attr_find(e->e_attrs, ad);
  std::string out = a != nullptr ? a->a_vals[0].bv_val : "<none>";
  monitor_cache_release(&monitor_db_info, e);
  return out;
}

}  // namespace monitor_test
