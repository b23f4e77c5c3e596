// The frame the control and root DSE tests run in: the built-in schema and filters, the
// built-in controls registered, and one operation on a test connection whose memory is the heap
// (so the leak and use-after-free checkers see what the parsers leave behind). What the
// operation sends is recorded: results through the connection's result slot, a notice of
// disconnection through a callback that stops it before the writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/request_settings.h"
#include "base/run_mode.h"
#include "builtin_schema/builtin_schema.h"
#include "core/connection.h"
#include "core/controls.h"
#include "core/filter.h"
#include "core/operation.h"
#include "core/values_return_filter.h"
#include "memory/memory.h"
#include "model/attribute_name.h"
#include "model/entry.h"
#include "schema/internal_schema.h"
#include "schema/schema.h"
#include "vds/ber.h"
#include "vds/ldap.h"
#include "vds/threads.h"
#include "vdsd/builtin_schema/der_builder.h"
#include "vdsd/schema_setup.h"

namespace controls_test {

// ---- BER encodings -----------------------------------------------------------------------------

using der::Tlv;

inline std::string Str(const std::string &s) { return Tlv(0x04, s); }
inline std::string Seq(const std::string &content) { return Tlv(0x30, content); }
// A minimal two's-complement INTEGER.
inline std::string Int(long v) {
  std::string bytes;
  for (;;) {
    const unsigned char low = static_cast<unsigned char>(v & 0xff);
    bytes.insert(bytes.begin(), static_cast<char>(low));
    v >>= 8;
    if ((v == 0 && (low & 0x80) == 0) || (v == -1 && (low & 0x80) != 0)) break;
  }
  return Tlv(0x02, bytes);
}
inline std::string Bool(bool v) { return Tlv(0x01, std::string(1, v ? '\xff' : '\0')); }
inline std::string Eq(const std::string &type, const std::string &value) {
  return Tlv(0xa3, Str(type) + Str(value));
}

// One control: its OID, criticality (encoded only when true) and value (none: no element).
struct Control {
  std::string oid;
  bool critical = false;
  bool has_value = false;
  std::string value;
};
inline Control Ctl(std::string oid, bool critical) {
  return Control{std::move(oid), critical, false, {}};
}
inline Control Ctl(std::string oid, bool critical, std::string value) {
  return Control{std::move(oid), critical, true, std::move(value)};
}
inline std::string Encode(const Control &c) {
  std::string content = Str(c.oid);
  if (c.critical) content += Bool(true);
  if (c.has_value) content += Str(c.value);
  return Seq(content);
}
// The controls element that follows a request proper.
inline std::string Controls(std::initializer_list<Control> controls) {
  std::string content;
  for (const Control &c : controls) content += Encode(c);
  return Tlv(0xa0, content);
}

// The OIDs of the built-in controls.
inline constexpr const char *kAssert = "1.3.6.1.1.12";
inline constexpr const char *kPreRead = "1.3.6.1.1.13.1";
inline constexpr const char *kPostRead = "1.3.6.1.1.13.2";
inline constexpr const char *kValuesReturn = "1.2.826.0.1.3344810.2.3";
inline constexpr const char *kPaged = "1.2.840.113556.1.4.319";
inline constexpr const char *kDomainScope = "1.2.840.113556.1.4.1339";
inline constexpr const char *kDontUseCopy = "1.3.6.1.4.1.4203.666.5.15";
inline constexpr const char *kPermissive = "1.2.840.113556.1.4.1413";
inline constexpr const char *kTreeDelete = "1.2.840.113556.1.4.805";
inline constexpr const char *kSearchOptions = "1.2.840.113556.1.4.1340";
inline constexpr const char *kSubentries = "1.3.6.1.4.1.4203.1.10.1";
inline constexpr const char *kNoOp = "1.3.6.1.4.1.4203.666.5.2";
inline constexpr const char *kRelax = "1.3.6.1.4.1.4203.666.5.12";
inline constexpr const char *kManageDSAit = "2.16.840.1.113730.3.4.2";
inline constexpr const char *kProxyAuthz = "2.16.840.1.113730.3.4.18";
inline constexpr const char *kSessionTracking = "1.3.6.1.4.1.21008.108.63.1";

// ---- What was sent -----------------------------------------------------------------------------

struct Sent {
  bool disconnect = false;  // a notice of disconnection rather than a result
  int err = 0;
  std::string text;
};

inline std::vector<Sent> &sent() {
  static std::vector<Sent> all;
  return all;
}

inline void record_result(Operation *, Reply *rs) {
  sent().push_back({false, rs->sr_err, rs->sr_text != nullptr ? rs->sr_text : ""});
}

// Records a notice of disconnection and keeps it from the writer.
inline int record_notice(Operation *, Reply *rs) {
  sent().push_back({true, rs->sr_err, rs->sr_text != nullptr ? rs->sr_text : ""});
  return 0;
}

// A request's controls as a client sends them and the refusal they must get (0: accepted). The
// setup bits mean what the test that reads the table says.
struct RequestCase {
  const char *name;
  ber_tag_t tag;
  unsigned setup;
  std::string bytes;
  int rc;
  const char *text;
};

// ---- The fixture -------------------------------------------------------------------------------

class ControlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ldap_pvt_thread_initialize();
    vds_sl_mem_init();
  }

  void SetUp() override {
    global_allows = 0;
    global_disallows = 0;
    sent().clear();
    ASSERT_NO_FATAL_FAILURE(vds_test::StartTestSchema({}));
    ASSERT_EQ(filter_init(), 0);
    ASSERT_EQ(vds_controls_init(), 0);

    buf_ = new OperationBuffer{};
    conn_ = new Connection{};
    Operation *o = op();
    o->o_hdr = &buf_->ob_hdr;
    o->o_controls = buf_->ob_controls;
    o->o_tag = LDAP_REQ_SEARCH;
    ldap_pvt_thread_mutex_init(&conn_->c_mutex);
    ldap_pvt_thread_mutex_init(&conn_->c_write_mutex);
    conn_->c_protocol = 3;
    conn_->c_send_ldap_result = record_result;
    conn_->c_paged_state.ps_cookie = 42;
    buf_->ob_hdr.oh_conn = conn_;
    buf_->ob_hdr.oh_conn_id = 1000;
    buf_->ob_hdr.oh_protocol = 3;
    buf_->ob_hdr.oh_tmp_mfuncs = &ch_mfuncs;
    std::snprintf(buf_->ob_hdr.oh_log_prefix, sizeof buf_->ob_hdr.oh_log_prefix,
                  "conn=1000 op=1");
    notice_cb_.cb_response = record_notice;
    o->o_callback = &notice_cb_;
  }

  void TearDown() override {
    Operation *o = op();
    FreeSlots();
    vds_free_ctrls(o, o->o_ctrls);
    ch_free(o->o_authz.sai_dn.bv_val);
    ch_free(o->o_authz.sai_ndn.bv_val);
    ldap_pvt_thread_mutex_destroy(&conn_->c_write_mutex);
    ldap_pvt_thread_mutex_destroy(&conn_->c_mutex);
    delete conn_;
    delete buf_;
    controls_destroy();
    filter_destroy();
    vds_test::StopTestSchema();
    global_allows = 0;
    global_disallows = 0;
  }

  Operation *op() { return &buf_->ob_op; }

  // Frees what the parsers left in the slots (operation memory is the heap here).
  void FreeSlots() {
    Operation *o = op();
    void **slots = o->o_controls;
    if (slots[vds_cids.sc_assert] != nullptr)
      filter_free_x(o, static_cast<Filter *>(slots[vds_cids.sc_assert]), 1);
    if (slots[vds_cids.sc_valuesReturnFilter] != nullptr)
      vrFilter_free(o, static_cast<ValuesReturnFilter *>(slots[vds_cids.sc_valuesReturnFilter]));
    ch_free(slots[vds_cids.sc_pagedResults]);
    for (int cid : {vds_cids.sc_preRead, vds_cids.sc_postRead}) {
      auto *an = static_cast<AttributeName *>(slots[cid]);
      for (AttributeName *a = an; a != nullptr && a->an_name.bv_val != nullptr; ++a) {
        const std::string_view name(a->an_name.bv_val, a->an_name.bv_len);
        if (a->an_desc == nullptr && name != "*" && name != "+" && name != "1.1")
          ch_free(a->an_name.bv_val);
      }
      ch_free(an);
    }
    for (int cid = 0; cid < VDS_MAX_CIDS; ++cid) slots[cid] = nullptr;
  }

  // Reads the bytes as what follows the request proper, with send set: get_ctrls' result and
  // the reply's text in *text.
  int Read(const std::string &bytes, std::string *text = nullptr) {
    request_ = bytes;
    berval bv{request_.size(), request_.data()};
    ber_init2(&ber_, &bv, 0);
    op()->o_ber = &ber_;
    Reply rs{};
    const int rc = get_ctrls(op(), &rs, 1);
    if (text != nullptr) *text = rs.sr_text != nullptr ? rs.sr_text : "";
    EXPECT_EQ(rc, rs.sr_err);
    return rc;
  }

  // Exactly one response went out for a refused request: a notice of disconnection (code 2)
  // for RESULT_DISCONNECT, else the result; nothing for 0.
  void ExpectSent(int rc, const std::string &text) {
    ASSERT_EQ(sent().size(), rc == 0 ? 0u : 1u);
    if (rc == 0) return;
    EXPECT_EQ(sent()[0].disconnect, rc == RESULT_DISCONNECT);
    EXPECT_EQ(sent()[0].err, rc == RESULT_DISCONNECT ? LDAP_PROTOCOL_ERROR : rc);
    EXPECT_EQ(sent()[0].text, text);
  }

  // Reads the case's controls on a request of its kind and checks the outcome and what was sent.
  void ExpectRead(const RequestCase &c) {
    op()->o_tag = c.tag;
    std::string text;
    EXPECT_EQ(Read(c.bytes, &text), c.rc);
    EXPECT_EQ(text, c.text);
    ExpectSent(c.rc, c.text);
  }

  // The state byte of a control by its OID.
  int State(const char *oid) {
    int cid = 0;
    EXPECT_EQ(vds_find_control_id(oid, &cid), 0) << oid;
    return op()->o_ctrl_flags[cid];
  }
  void *Slot(const char *oid) {
    int cid = 0;
    EXPECT_EQ(vds_find_control_id(oid, &cid), 0) << oid;
    return op()->o_controls[cid];
  }

  // Makes the requester a bound DN (heap copies, as the connection code makes them).
  void BindAs(const char *dn) {
    berval v;
    ber_str2bv(dn, 0, 0, &v);
    ber_dupbv(&op()->o_authz.sai_dn, &v);
    ber_dupbv(&op()->o_authz.sai_ndn, &v);
  }

  OperationBuffer *buf_ = nullptr;
  Connection *conn_ = nullptr;
  OpCallback notice_cb_{};
  std::string request_;
  BerElement ber_{};
};

}  // namespace controls_test
