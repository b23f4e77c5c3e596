// The delete request in the frontend: the removal of glue parents, the replica rule and the
// database without a delete slot.
#include "case_name.h"
#include "update_fixture.h"

namespace frontend_test {
namespace {

using core_test::events;
using ::testing::ElementsAre;

// Sends delete requests straight to fe_op_delete and compares three records: events(), where the
// test database notes its deletes, sent(), which holds the replies, and the stored entries. The
// first tests follow a delete into the removal of the glue entries left above it, which the client
// must not notice. The parameterised cases change the database before the request and expect one
// refusal with no delete noted. RunDelete hands in a zeroed Reply and returns the frontend's code.
int RunDelete(UpdateOp *t) {
  Reply rs{};
  return fe_op_delete(t->op(), &rs);
}

// Writes to the same list as the database's deletes, so a test sees the order between them.
// RESULT_CONTINUE lets the reply go on to the connection, which is why sent() still gets its
// entry.
int response_seen(Operation *, Reply *) {
  events().push_back("client callback");
  return RESULT_CONTINUE;
}

// The suffix o=g is glue too and ends up without children, yet it stays: the removal takes ou=b,
// then ou=a, and goes no higher.
TEST_F(UpdateTest, DeleteRemovesTheGlueChainNearestFirstAndStopsBelowTheSuffix) {
  BackendDB *g = world_.AddDatabase("o=g");
  for (const char *ldif : {"dn: o=g\nobjectClass: glue\no: g\n",
                           "dn: ou=a,o=g\nobjectClass: glue\nou: a\n",
                           "dn: ou=b,ou=a,o=g\nobjectClass: glue\nou: b\n",
                           "dn: cn=z,ou=b,ou=a,o=g\nobjectClass: top\ncn: z\n"})
    ASSERT_NE(put_entry(g, ldif), nullptr);
  auto t = Op(LDAP_REQ_DELETE, "cn=z,ou=b,ou=a,o=g");
  t->As("cn=client,o=g");
  OpCallback mine{nullptr, response_seen, nullptr, nullptr};
  t->op()->o_callback = &mine;
  EXPECT_EQ(RunDelete(t.get()), 0);

  // The clean-up removes as the database's root DN (none here) with manageDSAit, silently.
  EXPECT_THAT(events(), ElementsAre("delete cn=z,ou=b,ou=a,o=g as cn=client,o=g manage=0",
                                    "client callback", "delete ou=b,ou=a,o=g as  manage=2",
                                    "delete ou=a,o=g as  manage=2"));
  // Three deletes ran, but the client's own is the one that was answered.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].err, 0);
  EXPECT_NE(stored_entry(g, "o=g"), nullptr);
  // Everything of the client's request is as before.
  Operation *op = t->op();
  EXPECT_EQ(std::string(op->o_req_ndn.bv_val, op->o_req_ndn.bv_len), "cn=z,ou=b,ou=a,o=g");
  EXPECT_EQ(std::string(op->o_authz.sai_ndn.bv_val), "cn=client,o=g");
  EXPECT_EQ(op->o_ctrl_flags[vds_cids.sc_manageDSAit], VDS_CONTROL_ABSENT);
  EXPECT_EQ(op->o_callback, &mine);
  EXPECT_EQ(op->o_remove_empty_glue, 0);
  EXPECT_EQ(op->o_bd, frontendDB);
}

// This database has a root DN, so the removals run under cn=root,dc=x, while the anonymous request
// itself shows an empty name.
TEST_F(UpdateTest, DeleteInTheMainTreeRemovesBothGlueEntriesAsTheRootDn) {
  auto t = Op(LDAP_REQ_DELETE, "cn=only,ou=g2,ou=g1,dc=x");
  EXPECT_EQ(RunDelete(t.get()), 0);
  EXPECT_THAT(events(), ElementsAre("delete cn=only,ou=g2,ou=g1,dc=x as  manage=0",
                                    "delete ou=g2,ou=g1,dc=x as cn=root,dc=x manage=2",
                                    "delete ou=g1,dc=x as cn=root,dc=x manage=2"));
  EXPECT_EQ(stored_entry(db(), "ou=g1,dc=x"), nullptr);
  EXPECT_NE(stored_entry(db(), "dc=x"), nullptr);
  EXPECT_EQ(sent().size(), 1u);
}

// The single event is the refused attempt itself; a removal of glue would have added more.
TEST_F(UpdateTest, DeleteFailureRunsNoCleanUp) {
  auto t = Op(LDAP_REQ_DELETE, "cn=parent,dc=x");
  EXPECT_EQ(RunDelete(t.get()), LDAP_NOT_ALLOWED_ON_NONLEAF);
  EXPECT_EQ(events().size(), 1u);
}

struct DeleteCase {
  const char *name;
  // Or-ed into the database's flags, so 0 leaves them as they are; restrictions works the same
  // way.
  std::uint64_t flags;
  std::uint64_t restrictions;
  bool refs;
  bool no_slot;
  const char *ndn;
  int code;
  const char *text;
};

class DeleteRefusal : public UpdateTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteRefusal, AnsweredByTheFrontend) {
  const DeleteCase &c = GetParam();
  db()->be_flags |= c.flags;
  db()->be_restrictions |= c.restrictions;
  if (c.refs) {
    berval url;
    // The last argument 1 makes ber_str2bv copy the string: the array takes the berval over as it
    // is and must own heap memory.
    ber_str2bv("ldap://master.example/", 0, 1, &url);
    ber_bvarray_add(&db()->be_update_refs, &url);
  }
  if (c.no_slot) core_test::memdb_type()->bi_op_delete = nullptr;
  auto t = Op(LDAP_REQ_DELETE, c.ndn);
  t->As("cn=someone,dc=x");
  RunDelete(t.get());
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].err, c.code);
  EXPECT_EQ(sent()[0].text, c.text);
  // The refusal came before the database's delete slot was called.
  EXPECT_TRUE(events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteRefusal,
    ::testing::Values(
        DeleteCase{"NoDatabase", 0, 0, false, false, "cn=a,o=none", 53, "no global superior knowledge"},
        DeleteCase{"NoDeleteSlot", 0, 0, false, true, "cn=leaf,dc=x", 53,
                   "operation not supported within namingContext"},
        DeleteCase{"SingleShadowWithoutReferral", VDS_DBFLAG_SHADOW | VDS_DBFLAG_SINGLE_SHADOW,
                   0, false, false, "cn=leaf,dc=x", 53, "shadow context; no update referral"},
        DeleteCase{"SingleShadowReferred", VDS_DBFLAG_SHADOW | VDS_DBFLAG_SINGLE_SHADOW, 0,
                   true, false, "cn=leaf,dc=x", LDAP_REFERRAL, ""},
        DeleteCase{"ReadOnly", 0, VDS_RESTRICT_READONLY, false, false, "cn=leaf,dc=x", 53, "operation restricted"}),
    vds_test::ByName());

}  // namespace
}  // namespace frontend_test
