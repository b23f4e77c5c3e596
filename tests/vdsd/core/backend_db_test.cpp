// Databases: selection by DN, creation and placement in the list, the frontend's defaults.
#include <sstream>

#include "case_name.h"
#include "core_fixture.h"

namespace core_test {
namespace {

// One database of a selection case: its suffixes ("|" between several; none for nullptr), its
// flags and the label a selection reports.
struct DbSpec {
  // The test splits this text at '|': "o=alpha|o=beta" gives two suffixes and "" gives one empty
  // suffix, while nullptr leaves the database with none at all.
  const char *suffixes;
  std::uint64_t flags;
  const char *label;
};

struct SelectCase {
  const char *name;
  const char *dn;
  // Passed straight to select_backend. A nonzero value makes it pass over databases flagged kSub.
  int no_subordinates;
  const char *expected;  // label, or nullptr for none
  std::vector<DbSpec> dbs;
};

class SelectBackend : public CoreTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(SelectBackend, FindsFirstDatabaseInListOrder) {
  const SelectCase &c = GetParam();
  for (const DbSpec &spec : c.dbs) {
    // Index -1 appends, so the databases stand in the list in the order the case gives them, which
    // the order-dependent cases rely on.
    BackendDB *be = AddDb(nullptr, "memdb", -1, spec.label);
    ASSERT_NE(be, nullptr);
    be->be_flags |= spec.flags;
    if (spec.suffixes == nullptr) continue;
    std::stringstream in(spec.suffixes);
    std::string suffix;
    // An empty text is the empty suffix.
    do {
      // The loop tests for the end only after the body, so "" still adds one empty suffix. With
      // "o=alpha|o=beta" the first read stops at '|' with eof unset, and the second reaches the
      // end of the text and finishes the loop.
      std::getline(in, suffix, '|');
      berval given, normal;
      // Each array needs its own heap copy, because ber_bvarray_add stores the pointer it is
      // handed. The same text serves as the normalized suffix, so cases must spell their suffixes
      // and DNs in normalized form already.
      ber_str2bv(suffix.c_str(), suffix.size(), 1, &given);
      ber_str2bv(suffix.c_str(), suffix.size(), 1, &normal);
      ber_bvarray_add(&be->be_suffix, &given);
      ber_bvarray_add(&be->be_nsuffix, &normal);
    } while (!in.eof());
  }
  berval dn = bv(c.dn);
  BackendDB *found = select_backend(&dn, c.no_subordinates);
  if (c.expected == nullptr) {
    // The streamed label is evaluated only when the expectation fails, that is when found is not
    // null.
    EXPECT_EQ(found, nullptr) << memdb_of(found)->label;
  } else {
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(memdb_of(found)->label, c.expected);
  }
  EXPECT_NE(found, frontendDB);
}

constexpr std::uint64_t kHidden = VDS_DBFLAG_HIDDEN;
// Matters only together with no_subordinates: the two glued cases have the same databases and DN,
// and the argument 0 yields "S" where 1 yields "A".
constexpr std::uint64_t kSub = VDS_DBFLAG_GLUE_SUBORDINATE;

// A suffix matches when the DN equals it or ends in it right after a comma, so "xo=alpha" does not
// fall under "o=alpha". The first match in the list wins even if a later suffix is longer:
// "cn=y,ou=x,o=alpha" goes to "A" when "o=alpha" stands before "ou=x,o=alpha".
INSTANTIATE_TEST_SUITE_P(
    EdgeList, SelectBackend,
    ::testing::Values(
        SelectCase{"ChildOfFirstSuffix", "cn=a,o=alpha", 0, "A",
                   {{"o=alpha", 0, "A"}, {"", 0, "ROOT"}}},
        SelectCase{"OtherDnFallsToEmptySuffix", "o=beta", 0, "ROOT",
                   {{"o=alpha", 0, "A"}, {"", 0, "ROOT"}}},
        SelectCase{"EmptySuffixFirstTakesEveryDn", "cn=a,o=alpha", 0, "ROOT",
                   {{"", 0, "ROOT"}, {"o=alpha", 0, "A"}}},
        SelectCase{"NoCommaBeforeTheSuffix", "xo=alpha", 0, nullptr, {{"o=alpha", 0, "A"}}},
        SelectCase{"TheSuffixItself", "o=alpha", 0, "A", {{"o=alpha", 0, "A"}}},
        SelectCase{"DnShorterThanSuffix", "o=alpha", 0, nullptr, {{"cn=a,o=alpha", 0, "A"}}},
        SelectCase{"HiddenNeverSelectedOnExactMatch", "o=alpha", 0, nullptr,
                   {{"o=alpha", kHidden, "H"}}},
        SelectCase{"HiddenPassedOverForTheNext", "o=alpha", 0, "A",
                   {{"o=alpha", kHidden, "H"}, {"o=alpha", 0, "A"}}},
        SelectCase{"GluedSubordinateByPlainSelection", "cn=x,ou=sub,o=alpha", 0, "S",
                   {{"ou=sub,o=alpha", kSub, "S"}, {"o=alpha", 0, "A"}}},
        SelectCase{"GluedSubordinateSkippedFindsSuperior", "cn=x,ou=sub,o=alpha", 1, "A",
                   {{"ou=sub,o=alpha", kSub, "S"}, {"o=alpha", 0, "A"}}},
        SelectCase{"DatabaseWithoutSuffixPassedOver", "o=alpha", 0, "A",
                   {{nullptr, 0, "N"}, {"o=alpha", 0, "A"}}},
        SelectCase{"EmptyDnWithoutEmptySuffix", "", 0, nullptr, {{"o=alpha", 0, "A"}}},
        SelectCase{"EmptyDnAndEmptySuffix", "", 0, "ROOT", {{"", 0, "ROOT"}}},
        SelectCase{"SecondSuffixOfOneDatabase", "cn=x,o=beta", 0, "AB",
                   {{"o=alpha|o=beta", 0, "AB"}}},
        SelectCase{"ListOrderNotLongestMatch", "cn=y,ou=x,o=alpha", 0, "A",
                   {{"o=alpha", 0, "A"}, {"ou=x,o=alpha", 0, "X"}}},
        SelectCase{"FrontendNeverSelected", "", 0, nullptr, {}}),
    vds_test::ByName());

struct InsertCase {
  const char *name;
  // Position among the two databases already listed: 0 is before both, 1 between them, and 2,
  // anything larger or -1 is the end.
  int idx;
  std::vector<std::string> expected;
};

class DatabaseIndex : public CoreTest, public ::testing::WithParamInterface<InsertCase> {};

TEST_P(DatabaseIndex, PlacesNewDatabase) {
  AddDb("o=one");
  AddDb("o=two");
  ASSERT_NE(AddDb("o=new", "memdb", GetParam().idx), nullptr);
  EXPECT_EQ(Order(), GetParam().expected);
  // An index beyond the end, such as 9, is no error: the database is still created and counted.
  EXPECT_EQ(nBackendDB, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, DatabaseIndex,
    ::testing::Values(InsertCase{"IndexZeroIsHead", 0, {"o=new", "o=one", "o=two"}},
                      InsertCase{"IndexOneInTheMiddle", 1, {"o=one", "o=new", "o=two"}},
                      InsertCase{"IndexAtCountAppends", 2, {"o=one", "o=two", "o=new"}},
                      InsertCase{"IndexAboveCountAppends", 9, {"o=one", "o=two", "o=new"}},
                      InsertCase{"MinusOneAppends", -1, {"o=one", "o=two", "o=new"}}),
    vds_test::ByName());

using BackendDatabases = CoreTest;

TEST_F(BackendDatabases, MoveAndPosition) {
  BackendDB *one = AddDb("o=one");
  BackendDB *two = AddDb("o=two");
  BackendDB *three = AddDb("o=three");
  backend_db_move(three, 0);
  EXPECT_EQ(Order(), (std::vector<std::string>{"o=three", "o=one", "o=two"}));
  // The index is the place in the resulting list. Were it counted before "o=three" is taken out of
  // the head, the result would be one, three, two.
  backend_db_move(three, 2);
  EXPECT_EQ(Order(), (std::vector<std::string>{"o=one", "o=two", "o=three"}));
  // The tail link follows the moves: an append lands after the last database.
  AddDb("o=four");
  EXPECT_EQ(Order(), (std::vector<std::string>{"o=one", "o=two", "o=three", "o=four"}));
  // A move relinks the records and does not replace them, so the pointers taken before the moves
  // still identify their databases.
  EXPECT_EQ(backend_num(one), 0);
  EXPECT_EQ(backend_num(two), 1);
  EXPECT_EQ(backend_num(three), 2);
  // The frontend is not a member of the list, so it has no position, just like a null pointer.
  EXPECT_EQ(backend_num(frontendDB), -1);
  EXPECT_EQ(backend_num(nullptr), -1);
}

TEST_F(BackendDatabases, UnknownTypeLeavesNothing) {
  AddDb("o=one");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(backend_db_init("nosuch", nullptr, -1, nullptr), nullptr);
  // The whole captured text is compared, so an additional message on stderr would fail the test
  // too.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unrecognized database type (nosuch)\n");
  EXPECT_EQ(nBackendDB, 1);
  EXPECT_EQ(Order(), std::vector<std::string>{"o=one"});
}

TEST_F(BackendDatabases, FailedInitUnlinksTheNewDatabase) {
  AddDb("o=one");
  // Set after "o=one" exists, so that the failure strikes the database created below.
  set_next_db_init_result(1);
  ::testing::internal::CaptureStderr();
  // Index 0 puts the new database at the head, so undoing the failure has to make "o=one" the
  // first element again.
  EXPECT_EQ(backend_db_init("memdb", nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "database init failed (memdb)\n");
  EXPECT_EQ(nBackendDB, 1);
  EXPECT_EQ(Order(), std::vector<std::string>{"o=one"});
  // The type's own count covers "o=one" only; a failed database must not remain in it.
  EXPECT_EQ(memdb_type()->bi_db_count, 1u);
  // The tail link still works.
  AddDb("o=two");
  EXPECT_EQ(Order(), (std::vector<std::string>{"o=one", "o=two"}));
}

TEST_F(BackendDatabases, CallersRecordIsNeitherListedNorCounted) {
  BackendDB own{};
  // Given a record, the call fills it and returns that same pointer. The upper-case name must find
  // the type as well.
  EXPECT_EQ(backend_db_init("MEMDB", &own, -1, nullptr), &own);
  EXPECT_EQ(nBackendDB, 0);
  EXPECT_EQ(backendDB.bdl_first, nullptr);
  EXPECT_EQ(own.be_self, &own);
  EXPECT_EQ(own.be_info, memdb_type());
  // The record is in no list, so nothing that walks the list would reach it; the test has to
  // destroy it itself.
  backend_destroy_one(&own, 0);
}

TEST_F(BackendDatabases, NewDatabaseCopiesFrontendDefaults) {
  // The defaults must be set before AddDb, which is when the new database takes them over. They
  // are nonzero, so a record merely cleared to zero cannot pass.
  frontendDB->be_restrictions = VDS_RESTRICT_OP_ADD;
  frontendDB->be_requires = VDS_REQUIRE_AUTHC;
  frontendDB->be_ssf[VDS_SSF_TLS] = 128;
  frontendDB->be_def_limits.ls_size_soft = 42;
  frontendDB->be_default_access = 3;
  frontendDB->be_flags = VDS_DBFLAG_HIDDEN;
  BackendDB *be = AddDb("o=one");
  EXPECT_EQ(be->be_restrictions, VDS_RESTRICT_OP_ADD);
  EXPECT_EQ(be->be_requires, VDS_REQUIRE_AUTHC);
  EXPECT_EQ(be->be_ssf[VDS_SSF_TLS], 128u);
  EXPECT_EQ(be->be_def_limits.ls_size_soft, 42);
  // This limit and be_max_deref below are not set by the test; they show that defaults already in
  // force are copied too.
  EXPECT_EQ(be->be_def_limits.ls_time_soft, 3600);
  EXPECT_EQ(be->be_default_access, 3);
  EXPECT_EQ(be->be_flags, 0u);  // flags are the database's own
  EXPECT_EQ(be->be_max_deref, 15u);
  // A plain copy of the frontend's record would carry over the wrong self pointer here.
  EXPECT_EQ(be->be_self, be);
  EXPECT_EQ(memdb_type()->bi_db_count, 1u);
}

TEST_F(BackendDatabases, TypesFoundByNameIgnoringCase) {
  EXPECT_EQ(backend_info("memdb"), memdb_type());
  EXPECT_EQ(backend_info("MemDB2"), memdb2_type());
  // Sharing the beginning "memdb" with a known type is not enough; the whole name must match.
  EXPECT_EQ(backend_info("memdb3"), nullptr);
  EXPECT_EQ(nBackendInfo, 2);
}

}  // namespace
}  // namespace core_test
