// The operational attributes of updates: a new entry's six attributes and their agreement with
// the CSN, a replicated entry's own CSN and UUID kept, and the replaces appended to a change
// list.
#include <regex>

#include "schema/internal_schema.h"
#include "update_fixture.h"

namespace frontend_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Matches values such as "20200102030405.000001Z#000000#001#000000": 14 digits of date and time,
// six of fraction, then three hex fields. The tests cut the leading 14 digits to get the expected
// timestamps. MatchesRegex wants the whole string to match, so a value with anything extra at
// either end fails.
constexpr const char *kCsnPattern =
    "[0-9]{14}\\.[0-9]{6}Z#[0-9a-f]{6}#[0-9a-f]{3}#[0-9a-f]{6}";
constexpr const char *kUuidPattern =
    "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

// Names come out in the order of the entry's list, so a check with ElementsAre pins the order in
// which attributes are appended as well as their presence.
std::vector<std::string> Names(Entry *e) {
  std::vector<std::string> names;
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) names.emplace_back(a->a_desc->ad_name.bv_val);
  return names;
}

// Owns the one entry a test builds. The operation merely points at it through ora_entry, so the
// release happens here and not in the operation.
class OpAttrs : public UpdateTest {
 protected:
  // Call it once per test, since entry_ holds a single entry and TearDown frees that one. The LDIF
  // is copied, with its terminating NUL, because str2entry takes writable text; the copy is gone
  // on return.
  Entry *NewEntry(const char *ldif) {
    std::vector<char> text(ldif, ldif + std::strlen(ldif) + 1);
    entry_ = str2entry(text.data());
    return entry_;
  }
  void TearDown() override {
    // The entry goes before the base teardown, which stops the schema that the descriptions of its
    // attributes belong to.
    if (entry_ != nullptr) entry_free(entry_);
    UpdateTest::TearDown();
  }
  Entry *entry_ = nullptr;
};

TEST_F(OpAttrs, NewEntryGetsSixAttributesThatAgreeWithItsCsn) {
  auto t = Op(LDAP_REQ_ADD, "cn=new,dc=x");
  t->As("cn=Writer,dc=x");
  t->op()->o_bd = db();
  t->op()->ora_entry = NewEntry("dn: cn=new,dc=x\ncn: new\n");
  // The last argument is manage_csn: with 1 the CSN given to the entry is also left in o_csn,
  // where UpdateOp's destructor frees it.
  ASSERT_EQ(vds_add_opattrs(t->op(), nullptr, nullptr, 0, 1), 0);

  EXPECT_THAT(Names(entry_), ElementsAre("cn", "entryUUID", "creatorsName", "createTimestamp",
                                         "entryCSN", "modifiersName", "modifyTimestamp"));
  const std::vector<std::string> csn = Values(entry_, "entryCSN");
  ASSERT_EQ(csn.size(), 1u);
  EXPECT_THAT(csn[0], MatchesRegex(kCsnPattern));
  // The expected timestamp is the CSN's time without its fraction: "20200102030405.000001Z#..."
  // gives "20200102030405Z". Comparing with the CSN instead of the clock keeps the test
  // independent of when it runs.
  const std::string stamp = csn[0].substr(0, 14) + "Z";
  EXPECT_THAT(Values(entry_, "createTimestamp"), ElementsAre(stamp));
  EXPECT_THAT(Values(entry_, "modifyTimestamp"), ElementsAre(stamp));
  EXPECT_THAT(Values(entry_, "entryUUID"), ElementsAre(MatchesRegex(kUuidPattern)));
  EXPECT_THAT(Values(entry_, "creatorsName"), ElementsAre("cn=Writer,dc=x"));
  EXPECT_THAT(Values(entry_, "modifiersName"), ElementsAre("cn=Writer,dc=x"));
  // The CSN is queued as the operation's own.
  EXPECT_EQ(std::string(t->op()->o_csn.bv_val, t->op()->o_csn.bv_len), csn[0]);
}

// With no call to As the requester's DN is unset. Both name attributes must still be present with
// exactly one empty value; a missing attribute would give an empty list and fail ElementsAre("").
TEST_F(OpAttrs, AnonymousNamesAreEmpty) {
  auto t = Op(LDAP_REQ_ADD, "cn=new,dc=x");
  t->op()->o_bd = db();
  t->op()->ora_entry = NewEntry("dn: cn=new,dc=x\ncn: new\n");
  vds_add_opattrs(t->op(), nullptr, nullptr, 0, 0);
  EXPECT_THAT(Values(entry_, "creatorsName"), ElementsAre(""));
  EXPECT_THAT(Values(entry_, "modifiersName"), ElementsAre(""));
  // Without manage_csn nothing is queued.
  EXPECT_TRUE(BER_BVISNULL(&t->op()->o_csn));
}

// Both timestamps must come from the carried CSN and not from the current time, which is why its
// date lies in the past: a freshly made stamp could not equal 20200102030405Z.
TEST_F(OpAttrs, ReplicatedEntryKeepsItsUuidAndCsn) {
  auto t = Op(LDAP_REQ_ADD, "cn=new,dc=x");
  t->op()->o_bd = db();
  t->op()->ora_entry = NewEntry(
      "dn: cn=new,dc=x\ncn: new\nentryUUID: 12345678-1234-1234-1234-123456789abc\n"
      "entryCSN: 20200102030405.000001Z#000000#001#000000\n");
  vds_add_opattrs(t->op(), nullptr, nullptr, 0, 1);
  EXPECT_THAT(Values(entry_, "entryUUID"), ElementsAre("12345678-1234-1234-1234-123456789abc"));
  EXPECT_THAT(Values(entry_, "entryCSN"),
              ElementsAre("20200102030405.000001Z#000000#001#000000"));
  EXPECT_THAT(Values(entry_, "createTimestamp"), ElementsAre("20200102030405Z"));
  EXPECT_THAT(Values(entry_, "modifyTimestamp"), ElementsAre("20200102030405Z"));
  // The carried CSN becomes the operation's pending one.
  EXPECT_EQ(std::string(t->op()->o_csn.bv_val), "20200102030405.000001Z#000000#001#000000");
}

TEST_F(OpAttrs, NothingOnADatabaseWithoutLastmod) {
  auto t = Op(LDAP_REQ_ADD, "cn=new,dc=x");
  // The flag needs no undoing, as SetUp makes a new database for each test.
  db()->be_flags |= VDS_DBFLAG_NOLASTMOD;
  t->op()->o_bd = db();
  t->op()->ora_entry = NewEntry("dn: cn=new,dc=x\ncn: new\n");
  vds_add_opattrs(t->op(), nullptr, nullptr, 0, 1);
  EXPECT_THAT(Names(entry_), ElementsAre("cn"));

  // The same database flag must also stop the modify path: the client's row stays the last of the
  // list.
  ModList mods({{LDAP_MOD_REPLACE, "cn", {"a"}}});
  vds_mods_opattrs(t->op(), mods.link(), 1);
  EXPECT_EQ(mods.head()->sml_link, nullptr);
}

// The appended changes: description, value, whether a normalized value is given.
std::vector<std::string> Appended(Modification *m) {
  std::vector<std::string> out;
  // Callers pass the link after the client's rows, so the result holds just what was added. A row
  // reads "modifyTimestamp op=2 opts=1 20210203040506Z", with " n=" and the normalized value at
  // the end when one is given. It shows the first value, so each change must have one.
  for (; m != nullptr; m = m->sml_link) {
    std::string row = std::string(m->sml_desc->ad_name.bv_val) + " op=" +
                      std::to_string(m->sml_op) + " opts=" + std::to_string(m->sml_opts) + " " +
                      m->sml_values[0].bv_val;
    if (m->sml_nvalues != nullptr) row += " n=" + std::string(m->sml_nvalues[0].bv_val);
    out.push_back(row);
  }
  return out;
}

TEST_F(OpAttrs, ModifyAppendsOnlyWhatTheListDoesNotSet) {
  auto t = Op(LDAP_REQ_MODIFY, "cn=leaf,dc=x");
  t->op()->o_bd = db();
  const std::string csn = "20210203040506.000000Z#000000#000#000000";
  // Setting the CSN beforehand makes the appended values predictable. It is a heap copy because
  // UpdateOp's destructor releases it with ber_memfree.
  ber_str2bv(csn.c_str(), 0, 1, &t->op()->o_csn);
  ModList mods({{LDAP_MOD_REPLACE, "modifiersName", {"cn=Other"}}});
  std::string text;
  // ModList fills in the type text and leaves sml_desc null. The check runs first here because the
  // outcome depends on the row being recognised as modifiersName.
  ASSERT_EQ(mods.Check(t->op(), &text), 0);
  vds_mods_opattrs(t->op(), mods.link(), 1);
  EXPECT_THAT(Appended(mods.head()->sml_link),
              ElementsAre("entryCSN op=2 opts=1 " + csn, "modifyTimestamp op=2 opts=1 20210203040506Z"));
  // The server's own changes pass the no-user-modification rule; the client's does not.
  char buf[256];
  const char *out = nullptr;
  // Starting at sml_link leaves out the client's modifiersName row; starting at the head includes
  // it and gives 19, LDAP_CONSTRAINT_VIOLATION.
  EXPECT_EQ(vds_mods_no_user_mod_check(t->op(), mods.head()->sml_link, &out, buf, sizeof buf), 0);
  EXPECT_EQ(vds_mods_no_user_mod_check(t->op(), mods.head(), &out, buf, sizeof buf), 19);
}

TEST_F(OpAttrs, ModifyByABoundRequesterNamesItWithTheNormalizedForm) {
  auto t = Op(LDAP_REQ_MODIFY, "cn=leaf,dc=x");
  t->op()->o_bd = db();
  // The two forms differ in case so that the row shows which one became the value and which the
  // normalized value.
  ber_str2bv("cn=Writer,dc=x", 0, 0, &t->op()->o_authz.sai_dn);
  ber_str2bv("cn=writer,dc=x", 0, 0, &t->op()->o_authz.sai_ndn);
  ModList mods({{LDAP_MOD_ADD, "description", {"d"}}});
  vds_mods_opattrs(t->op(), mods.link(), 1);
  const std::vector<std::string> rows = Appended(mods.head()->sml_link);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(rows[0], MatchesRegex(std::string("entryCSN op=2 opts=1 ") + kCsnPattern));
  EXPECT_EQ(rows[1], "modifiersName op=2 opts=1 cn=Writer,dc=x n=cn=writer,dc=x");
  // No CSN was set beforehand, so the new one is read back from the first row by cutting its fixed
  // prefix, and the timestamp is checked against its first 14 digits.
  const std::string csn = rows[0].substr(std::string("entryCSN op=2 opts=1 ").size());
  EXPECT_EQ(rows[2], "modifyTimestamp op=2 opts=1 " + csn.substr(0, 14) + "Z");
}

// The same database gets changes appended in the tests above, so the empty tail here is due to
// orr_skip_opattrs.
TEST_F(OpAttrs, SkipFlagAddsNothing) {
  auto t = Op(LDAP_REQ_MODIFY, "cn=leaf,dc=x");
  t->op()->o_bd = db();
  t->op()->orr_skip_opattrs = 1;
  ModList mods({{LDAP_MOD_ADD, "description", {"d"}}});
  vds_mods_opattrs(t->op(), mods.link(), 1);
  EXPECT_EQ(mods.head()->sml_link, nullptr);
}

}  // namespace
}  // namespace frontend_test
