// The frame of the glue tests: a superior o=alpha with the subordinates ou=a,o=alpha and
// ou=b,o=alpha on the test backend, searches run through the superior's search slot with the
// entries and the final result recorded, and paged searches on a connection whose paged state
// lasts from page to page.
#pragma once

#include <string>
#include <vector>

#include "core/connection.h"
#include "core/glue.h"
#include "core/overlay.h"
#include "core/paged_results_state.h"
#include "core_fixture.h"
#include "memory/memory.h"
#include "model/entry.h"

namespace core_test {

inline constexpr const char *kPagedOid = "1.2.840.113556.1.4.319";

// What the client was sent as the final result of a search.
struct Final {
  int err;
  std::string matched;
  bool paged;          // a paged-results control came with it
  std::string cookie;  // its cookie
};

inline std::vector<Final> &finals() {
  static std::vector<Final> all;
  return all;
}

inline void record_final(Operation *, Reply *rs) {
  Final f{rs->sr_err, rs->sr_matched != nullptr ? rs->sr_matched : "", false, ""};
  for (int i = 0; rs->sr_ctrls != nullptr && rs->sr_ctrls[i] != nullptr; ++i) {
    if (std::strcmp(rs->sr_ctrls[i]->ldctl_oid, kPagedOid) != 0) continue;
    BerElement ber;
    ber_init2(&ber, &rs->sr_ctrls[i]->ldctl_value, 0);
    ber_int_t size = 0;
    berval cookie = {0, nullptr};
    EXPECT_NE(ber_scanf(&ber, "{im}", &size, &cookie), LBER_ERROR);
    f.paged = true;
    f.cookie.assign(cookie.bv_val != nullptr ? cookie.bv_val : "", cookie.bv_len);
  }
  finals().push_back(f);
}

// The entries that reached the end of the callback chain.
inline std::vector<std::string> &entries_seen() {
  static std::vector<std::string> all;
  return all;
}

// Those of them that arrived marked as their search's last.
inline std::vector<std::string> &last_entries_seen() {
  static std::vector<std::string> all;
  return all;
}

inline int sink(Operation *, Reply *rs) {
  if (rs->sr_type == REPLY_ENTRY) {
    entries_seen().emplace_back(rs->sr_entry->e_nname.bv_val, rs->sr_entry->e_nname.bv_len);
    if (rs->sr_flags & REPLY_LAST_ENTRY) last_entries_seen().push_back(entries_seen().back());
  }
  return RESULT_CONTINUE;
}

inline std::string paged_value(int size, const std::string &cookie) {
  BerElement ber;
  ber_init_w_nullc(&ber, LBER_USE_DER);
  berval c = {cookie.size(), const_cast<char *>(cookie.data())};
  ber_printf(&ber, "{iO}", size, &c);
  berval out;
  ber_flatten2(&ber, &out, 0);
  std::string value(out.bv_val, out.bv_len);
  ber_free_buf(&ber);
  return value;
}

// A superior o=alpha (memdb) with the subordinates ou=a,o=alpha (memdb2) and ou=b,o=alpha
// (memdb), declared in the order a, b and attached at start-up (so attached b, then a).
class GlueTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    entry_init();
    static const int registered = glue_sub_init();
    ASSERT_EQ(registered, 0);
    ASSERT_EQ(register_supported_control2(kPagedOid, VDS_USE_SEARCH | VDS_USE_READ, nullptr,
                                          nullptr, 0, &vds_cids.sc_pagedResults),
              0);
    finals().clear();
    entries_seen().clear();
    last_entries_seen().clear();
    cps_ = PagedResultsState{};
  }
  void TearDown() override {
    vds_cids.sc_pagedResults = 0;
    CoreTest::TearDown();
  }

  // Declared a, then b: attached together at start-up (b first), or online one at a time.
  void BuildTree(bool online = false) {
    a_ = AddDb("ou=a,o=alpha", "memdb2");
    b_ = AddDb("ou=b,o=alpha");
    sup_ = AddDb("o=alpha");
    ASSERT_EQ(glue_sub_add(a_, 0, online), 0);
    ASSERT_EQ(glue_sub_add(b_, 1, online), 0);
    if (!online) {
      ASSERT_EQ(glue_sub_attach(0), 0);
    }
    for (const char *dn : {"o=alpha", "ou=x,o=alpha", "cn=1,ou=x,o=alpha", "ou=y,o=alpha"})
      add_entry(sup_, dn);
    for (const char *dn : {"ou=a,o=alpha", "cn=1,ou=a,o=alpha", "cn=2,ou=a,o=alpha"})
      add_entry(a_, dn);
    for (const char *dn : {"ou=b,o=alpha", "cn=1,ou=b,o=alpha", "cn=2,ou=b,o=alpha",
                           "cn=3,ou=b,o=alpha", "cn=9,cn=1,ou=b,o=alpha"})
      add_entry(b_, dn);
    for (BackendDB *be : {a_, b_, sup_}) memdb_of(be)->serve = true;
  }

  struct Search {
    const char *base;
    int scope;
    int size_limit = -1;
    int time_limit = -1;
    bool no_subordinates = false;
    bool abandoned = false;
  };

  // Runs the search through the superior's search slot, as the frontend does; answers the
  // slot's result.
  int Run(const Search &s, TestOp *t = nullptr) {
    TestOp own(LDAP_REQ_SEARCH, sup_);
    if (t == nullptr) t = &own;
    Operation *op = t->op();
    op->o_bd = sup_;
    op->o_req_dn = bv(s.base);
    op->o_req_ndn = bv(s.base);
    op->ors_search_scope = s.scope;
    op->ors_size_limit = s.size_limit;
    op->ors_time_limit = s.time_limit;
    op->o_no_subordinate_search = s.no_subordinates ? 1 : 0;
    op->o_abandon = s.abandoned ? 1 : 0;
    t->conn.c_send_ldap_result = record_final;
    OpCallback bottom = {nullptr, sink, nullptr, nullptr};
    op->o_callback = &bottom;
    Reply rs{};
    const int rc = sup_->be_info->bi_op_search(op, &rs);
    EXPECT_EQ(op->o_callback, &bottom);
    EXPECT_EQ(op->o_bd, sup_);
    return rc;
  }

  // One page of a paged subtree search of o=alpha, its control parsed as the frontend parses
  // it, on a connection whose paged state lasts from page to page. Answers the page's entries;
  // *cookie gets the cookie handed out. *request, when given, the request value afterwards.
  std::vector<std::string> Page(int size, std::string *cookie, std::string *request = nullptr) {
    entries_seen().clear();
    finals().clear();
    TestOp t(LDAP_REQ_SEARCH, sup_);
    std::string value = paged_value(size, *cookie);
    t.control(kPagedOid, true);
    t.ctrl.ldctl_value = {value.size(), value.data()};
    t.conn.c_paged_state = cps_;
    PagedResultsState ps = cps_;
    ps.ps_size = size;
    BerElement ber;
    ber_init2(&ber, &t.ctrl.ldctl_value, 0);
    ber_int_t sz;
    EXPECT_NE(ber_scanf(&ber, "{im}", &sz, &ps.ps_cookieval), LBER_ERROR);
    if (ps.ps_cookieval.bv_len == 0) {
      ps.ps_count = 0;
      ps.ps_cookie = 0;
      t.conn.c_paged_state.ps_cookie = NOID;
    }
    Operation *op = t.op();
    op->o_ctrl_flags[vds_cids.sc_pagedResults] = VDS_CONTROL_CRITICAL;
    op->o_controls[vds_cids.sc_pagedResults] = &ps;
    EXPECT_EQ(Run({"o=alpha", LDAP_SCOPE_SUBTREE}, &t), LDAP_SUCCESS);
    EXPECT_EQ(ps.ps_size, size);
    cps_ = t.conn.c_paged_state;
    EXPECT_EQ(finals().size(), 1u);
    if (!finals().empty()) {
      EXPECT_EQ(finals()[0].err, LDAP_SUCCESS);
      EXPECT_TRUE(finals()[0].paged);
      *cookie = finals()[0].cookie;
    }
    if (request != nullptr) *request = std::string(t.ctrl.ldctl_value.bv_val, t.ctrl.ldctl_value.bv_len);
    return entries_seen();
  }

  std::vector<std::string> Searches() {
    std::vector<std::string> out;
    for (const std::string &e : events())
      if (e.rfind("search ", 0) == 0) out.push_back(e.substr(7));
    return out;
  }

  BackendDB *a_ = nullptr;
  BackendDB *b_ = nullptr;
  BackendDB *sup_ = nullptr;
  PagedResultsState cps_{};
};

inline const std::vector<std::string> kSup = {"o=alpha", "ou=x,o=alpha", "cn=1,ou=x,o=alpha",
                                       "ou=y,o=alpha"};
inline const std::vector<std::string> kA = {"ou=a,o=alpha", "cn=1,ou=a,o=alpha", "cn=2,ou=a,o=alpha"};
inline const std::vector<std::string> kB = {"ou=b,o=alpha", "cn=1,ou=b,o=alpha", "cn=2,ou=b,o=alpha",
                                     "cn=3,ou=b,o=alpha", "cn=9,cn=1,ou=b,o=alpha"};

inline std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline const std::vector<std::string> kAll = {"o=alpha", "ou=a,o=alpha", "ou=b,o=alpha"};

}  // namespace core_test
