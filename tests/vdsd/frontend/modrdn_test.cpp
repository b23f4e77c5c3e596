// The modify DN request in the frontend: the change list an RDN change implies, the refusals of
// the frontend's modify DN, and a rename with its operational attributes.
#include "case_name.h"
#include "update_fixture.h"
#include "vdsd/logged.h"

namespace frontend_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Modify DN requests are followed from the new RDN to the change list it implies, and on to the
// reply or the stored entry. Request fills in the operation, vds_modrdn2mods derives the list, and
// fe_op_modrdn needs that list when it carries out the rename, so the order is fixed. Some tests
// stop after the list to inspect it with Changes, others go through Run. The list belongs to the
// caller, who releases it with vds_mods_free.
class Rename : public UpdateTest {
 protected:
  // Sets the request's new RDN and superior (given forms, used as normalized too).
  void Request(UpdateOp *t, const char *newrdn, const char *newsup, int deleteold) {
    ModrdnRequest &rq = t->op()->oq_modrdn;
    // Nothing is copied: the berval points at the caller's string, which must outlive the
    // operation. The given and normalised fields get the same text, so callers pass RDNs that are
    // already normalised.
    ber_str2bv(newrdn, 0, 0, &rq.rs_newrdn);
    ber_str2bv(newrdn, 0, 0, &rq.rs_nnewrdn);
    if (newsup != nullptr) {
      // The request holds only pointers to the superior, so the berval lives in the fixture; a
      // local one would be gone when the operation runs.
      ber_str2bv(newsup, 0, 0, &newsup_);
      rq.rs_newsup = &newsup_;
      rq.rs_nnewsup = &newsup_;
    }
    rq.rs_deleteoldrdn = deleteold;
  }
  // The change list as "op type value".
  static std::vector<std::string> Changes(Modification *m) {
    std::vector<std::string> out;
    // Reads the first value of each change without a test, so it suits only lists whose changes
    // all carry a value, as those of an RDN change do here.
    for (; m != nullptr; m = m->sml_link)
      out.push_back(std::to_string(m->sml_op) + " " + m->sml_desc->ad_name.bv_val + " " +
                    m->sml_values[0].bv_val);
    return out;
  }
  // Builds the change list and runs the frontend's modify DN: the code sent (-1: none).
  int Run(UpdateOp *t) {
    Reply rs{};
    Operation *op = t->op();
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(vds_modrdn2mods(op, &rs), 0);
    fe_op_modrdn(op, &rs);
    vds_mods_free(op->orr_modlist, 1);
    // Cleared so that the freed list can't be reached through the operation.
    op->orr_modlist = nullptr;
    // Reading the last reply of an empty list would be undefined, hence the -1.
    return sent().empty() ? -1 : sent().back().err;
  }
  berval newsup_{};
};

// The two values are equal when case is ignored, so the order matters: adding "smith" first and
// then deleting "Smith" could take away the new value as well.
TEST_F(Rename, CaseChangeDeletesTheOldValueBeforeAddingTheNew) {
  auto t = Op(LDAP_REQ_MODDN, "cn=smith,dc=x");
  // Gives the entry a DN whose case differs from the normalised one. The deletion then names
  // "Smith", which shows that old values come from this field.
  ber_str2bv("cn=Smith,dc=x", 0, 0, &t->op()->o_req_dn);
  Request(t.get(), "cn=smith", nullptr, 1);
  Reply rs{};
  ASSERT_EQ(vds_modrdn2mods(t->op(), &rs), 0);
  EXPECT_THAT(Changes(t->op()->orr_modlist), ElementsAre("1 cn Smith", "4096 cn smith"));
  vds_mods_free(t->op()->orr_modlist, 1);
}

// deleteold is 0, so the list holds additions only. For "cn=a+sn=b" the sn change comes first, the
// reverse of the order in the RDN.
TEST_F(Rename, MultiValuedRdnAddsLastAvaFirst) {
  auto t = Op(LDAP_REQ_MODDN, "cn=leaf,dc=x");
  Request(t.get(), "cn=a+sn=b", nullptr, 0);
  Reply rs{};
  ASSERT_EQ(vds_modrdn2mods(t->op(), &rs), 0);
  EXPECT_THAT(Changes(t->op()->orr_modlist), ElementsAre("4096 sn b", "4096 cn a"));
  // Normalized values go with types that have an equality rule.
  ASSERT_NE(t->op()->orr_modlist->sml_nvalues, nullptr);
  vds_mods_free(t->op()->orr_modlist, 1);
}

// The empty DN has no old RDN to delete, so the flag in the request itself is turned from 1 to 0.
TEST_F(Rename, EmptyEntryDnNeverBuildsDeletions) {
  auto t = Op(LDAP_REQ_MODDN, "");
  Request(t.get(), "cn=a", nullptr, 1);
  Reply rs{};
  ASSERT_EQ(vds_modrdn2mods(t->op(), &rs), 0);
  EXPECT_EQ(t->op()->oq_modrdn.rs_deleteoldrdn, 0);
  EXPECT_THAT(Changes(t->op()->orr_modlist), ElementsAre("4096 cn a"));
  vds_mods_free(t->op()->orr_modlist, 1);
}

struct RdnCase {
  const char *name;
  const char *newrdn;
  int code;
  const char *text;
};

class RdnRefusal : public Rename, public ::testing::WithParamInterface<RdnCase> {};

// A failure leaves no list behind, so there is nothing to free. That holds for "cn=a+bogus=x" too,
// where the first part alone would be valid.
TEST_P(RdnRefusal, FailsWithoutChanges) {
  auto t = Op(LDAP_REQ_MODDN, "cn=leaf,dc=x");
  Request(t.get(), GetParam().newrdn, nullptr, 1);
  Reply rs{};
  EXPECT_EQ(vds_modrdn2mods(t->op(), &rs), GetParam().code);
  EXPECT_STREQ(rs.sr_text, GetParam().text);
  EXPECT_EQ(t->op()->orr_modlist, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RdnRefusal,
    ::testing::Values(RdnCase{"NotAnRdn", "cn", 34, "unknown type(s)/value(s) used in RDN"},
                      RdnCase{"UnknownType", "bogus=x", 17, "attribute type undefined"},
                      RdnCase{"UnknownSecondType", "cn=a+bogus=x", 17,
                              "attribute type undefined"}),
    vds_test::ByName());

struct RenameCase {
  const char *name;
  const char *ndn;
  const char *newrdn;
  const char *newsup;
  int code;
  const char *text;
};

class RenameRefusal : public Rename, public ::testing::WithParamInterface<RenameCase> {};

// The empty event list shows that the request was answered without any recorded backend work.
TEST_P(RenameRefusal, AnsweredByTheFrontend) {
  const RenameCase &c = GetParam();
  // Gives IntoAnotherDatabase a superior that exists but is served by a different database than
  // dc=x.
  world_.AddDatabase("o=g");
  auto t = Op(LDAP_REQ_MODDN, c.ndn);
  Request(t.get(), c.newrdn, c.newsup, 0);
  EXPECT_EQ(Run(t.get()), c.code);
  EXPECT_EQ(sent().back().text, c.text);
  EXPECT_TRUE(core_test::events().empty());
}

// Code 53 is unwilling to perform, 71 affects multiple DSAs. In AboveItself, "cn=b,cn=a,dc=x"
// would become "cn=a,dc=x", the name of its own parent. In BelowItself the new superior is the
// entry's own DN.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenameRefusal,
    ::testing::Values(
        RenameCase{"RootDse", "", "cn=a", nullptr, 53, "cannot rename the root DSE"},
        RenameCase{"Subschema", "cn=subschema", "cn=a", nullptr, 53,
                   "cannot rename subschema subentry"},
        RenameCase{"BelowItself", "cn=a,dc=x", "cn=a", "cn=a,dc=x", 53,
                   "cannot place an entry below itself"},
        RenameCase{"AboveItself", "cn=b,cn=a,dc=x", "cn=a", "dc=x", 53,
                   "cannot place an entry above itself"},
        RenameCase{"IntoAnotherDatabase", "cn=leaf,dc=x", "cn=leaf", "o=g", 71,
                   "cannot rename between DSAs"},
        RenameCase{"NoDatabase", "cn=a,o=none", "cn=b", nullptr, 53,
                   "no global superior knowledge"}),
    vds_test::ByName());

TEST_F(Rename, SubschemaRefusalLogsTheSubschemaDn) {
  auto t = Op(LDAP_REQ_MODDN, "cn=subschema");
  Request(t.get(), "cn=a", nullptr, 0);
  const std::string log = vds_test::Logged([&] { Run(t.get()); });
  EXPECT_THAT(log, HasSubstr("conn=1000 op=1 do_modrdn: subschema subentry: cn=subschema (12)\n"));
}

TEST_F(Rename, WithoutSlotIsRefused) {
  // The database is still found by its suffix, but its type no longer offers a rename, which gives
  // a different text from NoDatabase.
  core_test::memdb_type()->bi_op_modrdn = nullptr;
  auto t = Op(LDAP_REQ_MODDN, "cn=leaf,dc=x");
  Request(t.get(), "cn=twig", nullptr, 1);
  EXPECT_EQ(Run(t.get()), 53);
  EXPECT_EQ(sent().back().text, "operation not supported within namingContext");
}

TEST_F(Rename, RenamedEntryCarriesTheNewRdnAndItsModifier) {
  auto t = Op(LDAP_REQ_MODDN, "cn=leaf,dc=x");
  t->As("cn=renamer,dc=x");
  Request(t.get(), "cn=twig", nullptr, 1);
  EXPECT_EQ(Run(t.get()), 0);
  EXPECT_EQ(stored_entry(db(), "cn=leaf,dc=x"), nullptr);
  Entry *e = stored_entry(db(), "cn=twig,dc=x");
  ASSERT_NE(e, nullptr);
  // The match is exact, so "leaf" must be gone: deleteold was 1.
  EXPECT_THAT(Values(e, "cn"), ElementsAre("twig"));
  EXPECT_THAT(Values(e, "modifiersName"), ElementsAre("cn=renamer,dc=x"));
  // Only the count is compared, since the value is generated during the rename.
  EXPECT_EQ(Values(e, "entryCSN").size(), 1u);
}

}  // namespace
}  // namespace frontend_test
