// The access checks of add, delete and modify DN: the level each asks of the parent's children
// or of the entry, with its refusal's text, and the rules for an entry at the top of a database
// (its parent is the root pseudo-entry), where only the root DN, replication or the update DN,
// and a database holding the empty DN are asked at all.
#include "access/update_access.h"

#include "access_fixture.h"
#include "case_name.h"

namespace access_test {
namespace {

constexpr const char *kPeople = "ou=people,dc=example,dc=com";
constexpr const char *kAlice = "uid=alice,ou=people,dc=example,dc=com";

class UpdateAccess : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    AddEntry(kPeople).Add("objectClass", {"top"}).Add("ou", {"people"});
    AddEntry(kAlice).Add("objectClass", {"person"}).Add("cn", {"Alice"}).Add("sn", {"A"});
    op_.o_tag = LDAP_REQ_MODDN;
  }

  // Puts the rule first: it decides over the rules given before it.
  void Rule(const std::string &text) { ASSERT_EQ(Parse(text, false, 0), 0) << text; }

  // Adds the empty DN to the database's suffixes.
  void HoldTheEmptyDn() {
    berval empty{0, ch_strdup("")};
    ber_bvarray_add(&db_->be_suffix, &empty);
    empty = berval{0, ch_strdup("")};
    ber_bvarray_add(&db_->be_nsuffix, &empty);
  }

  // Makes the database a replica that its update DN, alice, updates (freed with the database).
  void UpdatedBy(std::uint64_t flag) {
    db_->be_flags |= flag;
    db_->be_update_ndn = Norm(kAlice);
  }
};

// ---- The level each check asks -----------------------------------------------------------------

using Check = int (*)(Operation *, Entry *, const char **);

struct LevelCase {
  const char *name;
  Check check;
  const char *on;    // children of ou=people, or alice's entry
  bool newsup;       // the modify DN names a new superior
  bool add_granted;  // with the privileges =a, =z and =w
  bool delete_granted;
  bool write_granted;
  const char *refusal;
};

class Levels : public UpdateAccess, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(Levels, EachCheckAsksItsLevel) {
  const LevelCase &k = GetParam();
  const bool children = std::string_view(k.on) == "children";
  berval sup{0, const_cast<char *>("")};
  op_.oq_modrdn.rs_newsup = k.newsup ? &sup : nullptr;
  As(kAlice);
  const std::pair<const char *, bool> privileges[] = {
      {"=a", k.add_granted}, {"=z", k.delete_granted}, {"=w", k.write_granted}};
  for (const auto &[privilege, granted] : privileges) {
    Rule(std::string("to dn.base=\"") + (children ? kPeople : kAlice) + "\" attrs=" + k.on +
         " by * " + privilege);
    const char *text = "untouched";
    const int rc = k.check(&op_, E(children ? kPeople : kAlice), &text);
    EXPECT_EQ(rc, granted ? LDAP_SUCCESS : LDAP_INSUFFICIENT_ACCESS) << privilege;
    EXPECT_STREQ(text, granted ? "untouched" : k.refusal) << privilege;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Levels, ::testing::Values(
    LevelCase{"AddParent", vds_add_parent_access, "children", false, true, false, true,
              "no write access to parent"},
    LevelCase{"AddEntry", vds_add_entry_access, "entry", false, true, false, true,
              "no write access to entry"},
    LevelCase{"DeleteParent", vds_delete_parent_access, "children", false, false, true, true,
              "no write access to parent"},
    LevelCase{"DeleteEntry", vds_delete_entry_access, "entry", false, false, true, true,
              "no write access to entry"},
    LevelCase{"RenameParentInPlace", vds_modrdn_parent_access, "children", false, false, false,
              true, "no write access to parent's children"},
    LevelCase{"RenameParentWithNewSuperior", vds_modrdn_parent_access, "children", true, false,
              true, true, "no write access to parent's children"},
    LevelCase{"RenameEntry", vds_modrdn_entry_access, "entry", false, false, false, true,
              "no write access to old entry"},
    LevelCase{"NewSuperior", vds_modrdn_superior_access, "children", true, true, false, true,
              "no write access to new superior's children"}),
    vds_test::ByName());

// ---- An entry at the top of the database --------------------------------------------------------

enum class Place { kSuffixOnly, kEmptyDnHeld, kReplicaOfUpdateDn, kUpdatedByUpdateDn };

struct TopCase {
  const char *name;
  Check check;  // given no parent: the root pseudo-entry's children
  Place place;
  const char *requester;
  const char *rule;  // for the empty DN's children
  int rc;
  const char *text;  // "untouched" when not set
};

class TopOfDatabase : public UpdateAccess, public ::testing::WithParamInterface<TopCase> {};

TEST_P(TopOfDatabase, OnlyTheRightRequestersAreAsked) {
  const TopCase &k = GetParam();
  if (k.place == Place::kEmptyDnHeld) HoldTheEmptyDn();
  if (k.place == Place::kReplicaOfUpdateDn) UpdatedBy(VDS_DBFLAG_SHADOW);
  if (k.place == Place::kUpdatedByUpdateDn) UpdatedBy(VDS_DBFLAG_UPDATEDN_SHADOW);
  Rule(std::string("to dn.base=\"\" attrs=children by * ") + k.rule);
  As(k.requester);
  const char *text = "untouched";
  EXPECT_EQ(k.check(&op_, nullptr, &text), k.rc);
  if (k.text == nullptr)
    EXPECT_EQ(text, nullptr);
  else
    EXPECT_STREQ(text, k.text);
}

constexpr int kRefused = LDAP_INSUFFICIENT_ACCESS;

INSTANTIATE_TEST_SUITE_P(Table, TopOfDatabase, ::testing::Values(
    TopCase{"DeleteByTheRootDn", vds_delete_parent_access, Place::kSuffixOnly, kRootDn, "none",
            0, "untouched"},
    TopCase{"DeleteByAnotherIsRefusedUnasked", vds_delete_parent_access, Place::kSuffixOnly,
            kAlice, "write", kRefused, nullptr},
    TopCase{"DeleteWhereTheEmptyDnIsHeldAsksGranted", vds_delete_parent_access,
            Place::kEmptyDnHeld, kAlice, "write", 0, "untouched"},
    TopCase{"DeleteWhereTheEmptyDnIsHeldAsksRefused", vds_delete_parent_access,
            Place::kEmptyDnHeld, kAlice, "none", kRefused, "no write access to parent"},
    TopCase{"DeleteByAReplicasUpdateDnAsks", vds_delete_parent_access,
            Place::kReplicaOfUpdateDn, kAlice, "write", 0, "untouched"},
    TopCase{"DeleteByAReplicasUpdateDnAsksRefused", vds_delete_parent_access,
            Place::kReplicaOfUpdateDn, kAlice, "none", kRefused, "no write access to parent"},
    TopCase{"AddIsAlwaysAsked", vds_add_parent_access, Place::kSuffixOnly, kAlice, "none",
            kRefused, "no write access to parent"},
    TopCase{"MoveToTheRootIsNotAskedElsewhere", vds_modrdn_superior_access, Place::kSuffixOnly,
            kAlice, "none", 0, "untouched"},
    TopCase{"MoveToTheRootWhereTheEmptyDnIsHeldAsks", vds_modrdn_superior_access,
            Place::kEmptyDnHeld, kAlice, "none", kRefused,
            "no write access to new superior's children"},
    TopCase{"MoveToTheRootByTheUpdateDnAsks", vds_modrdn_superior_access,
            Place::kUpdatedByUpdateDn, kAlice, "none", kRefused,
            "no write access to new superior's children"}),
    vds_test::ByName());

}  // namespace
}  // namespace access_test
