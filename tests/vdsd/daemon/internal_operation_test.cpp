// Fake connections and their operations: what they look like to the rest of the server, their
// log prefixes, and an internal search against the test backend whose entries and result reach
// the operation's callback instead of a client.
#include <string>
#include <vector>

#include "base/empty_value.h"
#include "builtin_schema/builtin_schema.h"
#include "core/counters.h"
#include "core/listener.h"
#include "daemon/internal_operation.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "model/entry_ldif.h"
#include "schema/internal_schema.h"
#include "send/send.h"
#include "vdsd/core/core_fixture.h"
#include "vdsd/schema_setup.h"

namespace core_test {
namespace {

class Internal : public CoreTest {
 protected:
  static void SetUpTestSuite() {
    CoreTest::SetUpTestSuite();
    vds_sl_mem_init();
  }
};

TEST_F(Internal, FakeConnectionCarriesTheSendersAndNoNumber) {
  Connection conn{};
  OperationBuffer buf;
  connection_fake_init(&conn, &buf, ldap_pvt_thread_pool_context());
  Operation *op = &buf.ob_op;
  EXPECT_EQ(conn.c_conn_id, static_cast<unsigned long>(-1));
  EXPECT_EQ(conn.c_index, -1);
  EXPECT_EQ(conn.c_send_ldap_result, vds_send_ldap_result);
  EXPECT_EQ(conn.c_send_search_entry, vds_send_search_entry);
  EXPECT_EQ(conn.c_send_search_reference, vds_send_search_reference);
  EXPECT_EQ(conn.c_send_ldap_extended, vds_send_ldap_extended);
  EXPECT_EQ(conn.c_send_ldap_intermediate, vds_send_ldap_intermediate);
  EXPECT_EQ(conn.c_listener, &unnamed_listener);
  EXPECT_EQ(conn.c_peer_name.bv_val, vds_empty_bv.bv_val);
  EXPECT_EQ(op->o_hdr, &buf.ob_hdr);
  EXPECT_EQ(op->o_controls, buf.ob_controls);
  EXPECT_EQ(op->o_hdr->oh_conn, &conn);
  EXPECT_EQ(op->o_hdr->oh_counters, &vds_counters);
  EXPECT_NE(op->o_hdr->oh_tmp_memctx, nullptr);
  EXPECT_NE(op->o_time, 0);
  EXPECT_STREQ(op->o_hdr->oh_log_prefix, "conn=-1 op=0");

  // Numbered, the connection's later prefixes carry its number.
  connection_assign_nextid(&conn);
  EXPECT_NE(conn.c_conn_id, static_cast<unsigned long>(-1));
  op->o_hdr->oh_op_id = 4;
  operation_fake_init(&conn, op, ldap_pvt_thread_pool_context(), 0);
  EXPECT_EQ(std::string(op->o_hdr->oh_log_prefix),
            "conn=" + std::to_string(conn.c_conn_id) + " op=4");
}

TEST_F(Internal, FreshFlagResetsTheThreadsOperationMemory) {
  Connection conn{};
  OperationBuffer buf;
  ThreadContext *ctx = ldap_pvt_thread_pool_context();
  connection_fake_init(&conn, &buf, ctx);
  void *first = vds_sl_malloc(64, buf.ob_hdr.oh_tmp_memctx);
  // Prepared in the same thread, the memory goes on; a fresh one starts over.
  connection_fake_init2(&conn, &buf, ctx, 0);
  void *kept = vds_sl_malloc(64, buf.ob_hdr.oh_tmp_memctx);
  EXPECT_NE(kept, first);
  connection_fake_init2(&conn, &buf, ctx, 1);
  EXPECT_EQ(vds_sl_malloc(64, buf.ob_hdr.oh_tmp_memctx), first);
}

struct Collected {
  std::vector<std::string> entries;
  std::vector<int> results;
};

int Collect(Operation *op, Reply *rs) {
  auto *got = static_cast<Collected *>(op->o_callback->cb_private);
  if (rs->sr_type == REPLY_ENTRY) {
    got->entries.emplace_back(rs->sr_entry->e_nname.bv_val);
    return 0;
  }
  if (rs->sr_type == REPLY_RESULT) got->results.push_back(rs->sr_err);
  return 0;
}

// With the built-in schema, for entries.
class InternalSearch : public Internal {
 protected:
  void SetUp() override {
    Internal::SetUp();
    ASSERT_NO_FATAL_FAILURE(vds_test::StartTestSchema({}));
  }
  void TearDown() override {
    Internal::TearDown();
    vds_test::StopTestSchema();
  }
};

TEST_F(InternalSearch, EntriesAndResultReachTheCallback) {
  BackendDB *be = AddDb("cn=alpha");
  MemDb *db = memdb_of(be);
  for (const char *ldif : {"dn: cn=a,cn=alpha\ncn: a\n", "dn: cn=b,cn=alpha\ncn: b\n"}) {
    std::string text = ldif;
    Entry *e = str2entry(text.data());
    ASSERT_NE(e, nullptr);
    db->entries[e->e_nname.bv_val] = e;
  }
  db->send_entries = true;

  Connection conn{};
  OperationBuffer buf;
  connection_fake_init(&conn, &buf, ldap_pvt_thread_pool_context());
  Operation *op = &buf.ob_op;
  op->o_tag = LDAP_REQ_SEARCH;
  op->o_bd = be;
  op->ors_size_limit = -1;
  Collected got;
  OpCallback cb{nullptr, Collect, nullptr, &got};
  op->o_callback = &cb;
  Reply rs{};
  const std::string log = Logged([&] { be->be_info->bi_op_search(op, &rs); });
  EXPECT_EQ(got.entries, (std::vector<std::string>{"cn=a,cn=alpha", "cn=b,cn=alpha"}));
  EXPECT_EQ(got.results, std::vector<int>{0});
  // The callback answered, so no result line was written.
  EXPECT_EQ(log.find("RESULT"), std::string::npos) << log;
}

}  // namespace
}  // namespace core_test
