// The frame the core tests run in: a control registry with two test controls, the frontend
// database, the test backend types registered, and operations on a test connection whose
// result sender records what it is given. Everything is torn down after each test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/request_settings.h"
#include "base/run_mode.h"
#include "core/backend.h"
#include "core/backend_checks.h"
#include "core/connection.h"
#include "core/controls.h"
#include "core/operation.h"
#include "frontend/frontend_db.h"
#include "test_backend.h"
#include "test_overlay.h"
#include "vds/ldap.h"
#include "vds/threads.h"

namespace core_test {

// A control honoured on every database, and one a database must support.
inline constexpr const char *kGlobalControl = "1.3.6.1.4.1.99999.1";
inline constexpr const char *kLocalControl = "1.3.6.1.4.1.99999.2";

// A result the test connection was asked to send.
struct Sent {
  int err;
  std::string text;
};

inline std::vector<Sent> &sent() {
  static std::vector<Sent> all;
  return all;
}

inline void record_result(Operation *, Reply *rs) {
  sent().push_back({rs->sr_err, rs->sr_text != nullptr ? rs->sr_text : ""});
}

// One operation block on a test connection (anonymous, LDAPv3, bound with version 3).
struct TestOp {
  OperationBuffer buf{};
  Connection conn{};
  LDAPControl ctrl{};
  LDAPControl *ctrls[2] = {nullptr, nullptr};

  TestOp(ber_tag_t tag, BackendDB *be) {
    Operation *o = op();
    o->o_hdr = &buf.ob_hdr;
    o->o_controls = buf.ob_controls;
    o->o_tag = tag;
    o->o_bd = be;
    ldap_pvt_thread_mutex_init(&conn.c_mutex);
    conn.c_protocol = 3;
    conn.c_send_ldap_result = record_result;
    buf.ob_hdr.oh_conn = &conn;
    buf.ob_hdr.oh_conn_id = 1000;
    buf.ob_hdr.oh_protocol = 3;
    std::snprintf(buf.ob_hdr.oh_log_prefix, sizeof buf.ob_hdr.oh_log_prefix, "conn=1000 op=1");
  }
  ~TestOp() { ldap_pvt_thread_mutex_destroy(&conn.c_mutex); }
  TestOp(const TestOp &) = delete;
  TestOp &operator=(const TestOp &) = delete;

  Operation *op() { return &buf.ob_op; }
  // Gives the operation one request control.
  void control(const char *oid, bool critical) {
    ctrl.ldctl_oid = const_cast<char *>(oid);
    ctrl.ldctl_critical = critical ? 1 : 0;
    ctrls[0] = &ctrl;
    op()->o_ctrls = ctrls;
  }
  // Makes the requester the DN (normalized form as given), bound by the method.
  void requester(const char *ndn, ber_tag_t method) {
    op()->o_authz.sai_ndn.bv_val = const_cast<char *>(ndn);
    op()->o_authz.sai_ndn.bv_len = std::strlen(ndn);
    op()->o_authz.sai_method = method;
  }
};

inline berval bv(const char *text) {
  berval v;
  v.bv_val = const_cast<char *>(text);
  v.bv_len = std::strlen(text);
  return v;
}

class CoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ldap_pvt_thread_initialize(); }

  void SetUp() override {
    vdsMode = VDS_SERVER_MODE;
    vds_debug = 0;
    global_allows = 0;
    events().clear();
    sent().clear();
    reset_behaviours();
    register_test_overlays();
    ASSERT_EQ(register_supported_control2(kGlobalControl, VDS_USE_GLOBAL, nullptr, nullptr, 0,
                                          &global_cid_),
              0);
    ASSERT_EQ(register_supported_control2(kLocalControl, VDS_USE_SEARCH | VDS_USE_READ, nullptr,
                                          nullptr, 0, &local_cid_),
              0);
    ASSERT_EQ(frontend_init(), 0);
    ASSERT_EQ(backend_add(memdb_type()), 0);
    ASSERT_EQ(backend_add(memdb2_type()), 0);
  }

  void TearDown() override {
    backend_destroy();
    nBackendDB = 0;
    controls_destroy();
    vdsMode = 0;
  }

  // A database of the type with one suffix, given and normalized alike (none for nullptr),
  // labelled in the event log by its suffix or by label.
  static BackendDB *AddDb(const char *suffix, const char *type = "memdb", int idx = -1,
                          const char *label = nullptr) {
    BackendDB *be = backend_db_init(type, nullptr, idx, nullptr);
    if (be == nullptr) return nullptr;
    if (suffix != nullptr) {
      berval given, normal;
      ber_str2bv(suffix, 0, 1, &given);
      ber_str2bv(suffix, 0, 1, &normal);
      ber_bvarray_add(&be->be_suffix, &given);
      ber_bvarray_add(&be->be_nsuffix, &normal);
    }
    memdb_of(be)->label = label != nullptr ? label : (suffix != nullptr ? suffix : "(none)");
    return be;
  }

  // What the debug output received while fn ran with every level enabled.
  template <class Fn>
  static std::string Logged(Fn fn) {
    const int saved = vds_debug;
    vds_debug = VDS_LOG_ANY;
    ::testing::internal::CaptureStderr();
    fn();
    std::string out = ::testing::internal::GetCapturedStderr();
    vds_debug = saved;
    return out;
  }

  // The labels of backendDB in list order.
  static std::vector<std::string> Order() {
    std::vector<std::string> labels;
    for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next)
      labels.push_back(memdb_of(be)->label);
    return labels;
  }

  int global_cid_ = 0;
  int local_cid_ = 0;
};

}  // namespace core_test
