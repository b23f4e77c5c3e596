// The frontend database: its defaults, its control bytes and its entry fetch and release.
#include "case_name.h"
#include "model/entry.h"
#include "vdsd/core/core_fixture.h"

namespace core_test {
namespace {

using ::testing::ElementsAre;

// Checks the state that the frontend database holds once the base fixture has set it up, and the
// entry functions it supplies. A table drives the limits test, each row pairing a LimitSet member
// pointer with the number expected of it, while the other tests read the frontend's records
// directly. The fetch and release test adds a database, plants an entry in it, calls through the
// frontend and reads the recorded events to see which database did the work.
struct LimitCase {
  const char *name;
  int LimitSet::*field;
  int value;
};

class FrontendLimits : public CoreTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FrontendLimits, DefaultLimitInheritedByNewDatabases) {
  const LimitCase &c = GetParam();
  EXPECT_EQ(frontendDB->be_def_limits.*c.field, c.value);
  // The same member is read on a database added afterwards, so a row such as SizeSoft fails if 500
  // is missing from either the frontend or the new database.
  EXPECT_EQ(AddDb("o=alpha")->be_def_limits.*c.field, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Defaults, FrontendLimits,
    ::testing::Values(LimitCase{"TimeSoft", &LimitSet::ls_time_soft, 3600},
                      LimitCase{"TimeHard", &LimitSet::ls_time_hard, 0},
                      LimitCase{"SizeSoft", &LimitSet::ls_size_soft, 500},
                      LimitCase{"SizeHard", &LimitSet::ls_size_hard, 0},
                      LimitCase{"SizeUnchecked", &LimitSet::ls_size_unchecked, -1},
                      LimitCase{"PagedSize", &LimitSet::ls_paged_size, 0},
                      LimitCase{"PagedNoEstimate", &LimitSet::ls_paged_noestimate, 0},
                      LimitCase{"PagedTotal", &LimitSet::ls_paged_total, 0}),
    vds_test::ByName());

using Frontend = CoreTest;

TEST_F(Frontend, RecordsAfterInit) {
  BackendType *bi = frontendDB->be_info;
  EXPECT_STREQ(bi->bi_type, "frontend");
  EXPECT_EQ(bi->bi_flags, VDS_BFLAG_FRONTEND);
  EXPECT_EQ(frontendDB->be_self, frontendDB);
  EXPECT_EQ(frontendDB->be_default_access, 5);
  EXPECT_EQ(frontendDB->be_flags, 0u);
  EXPECT_EQ(frontendDB->be_restrictions, 0u);
  EXPECT_EQ(frontendDB->be_requires, 0u);
  for (std::uint32_t minimum : frontendDB->be_ssf) EXPECT_EQ(minimum, 0u);
  // One empty suffix in both forms.
  for (BervalArray suffix : {frontendDB->be_suffix, frontendDB->be_nsuffix}) {
    ASSERT_NE(suffix, nullptr);
    // The empty suffix needs a non-null pointer with length 0, because a null bv_val is what ends
    // the array, as the element after it shows.
    ASSERT_NE(suffix[0].bv_val, nullptr);
    EXPECT_EQ(suffix[0].bv_len, 0u);
    EXPECT_EQ(suffix[1].bv_val, nullptr);
  }
  EXPECT_EQ(bi->bi_controls[0], std::string(kGlobalControl));
  EXPECT_EQ(bi->bi_controls[1], std::string(kLocalControl));
  EXPECT_EQ(bi->bi_controls[2], nullptr);
  EXPECT_EQ(bi->bi_entry_get_rw, fe_entry_get_rw);
  EXPECT_EQ(bi->bi_entry_release_rw, fe_entry_release_rw);
  // No unbind, cancel, check, life-cycle, connection or tool slots of its own.
  EXPECT_EQ(bi->bi_op_unbind, nullptr);
  EXPECT_EQ(bi->bi_op_cancel, nullptr);
  EXPECT_EQ(bi->bi_chk_referrals, nullptr);
  EXPECT_EQ(bi->bi_chk_controls, nullptr);
  EXPECT_EQ(bi->bi_db_open, nullptr);
  EXPECT_EQ(bi->bi_db_destroy, nullptr);
  EXPECT_EQ(bi->bi_connection_init, nullptr);
  EXPECT_EQ(bi->bi_tool_entry_open, nullptr);
  // The frontend has no place among the numbered databases, so the lookup gives -1 instead of an
  // index.
  EXPECT_EQ(backend_num(frontendDB), -1);
}

TEST_F(Frontend, ControlBytesAreThoseRegisteredAtInit) {
  EXPECT_EQ(frontendDB->be_ctrl_flags[global_cid_], 1);
  EXPECT_EQ(frontendDB->be_ctrl_flags[local_cid_], 1);
  EXPECT_EQ(frontendDB->be_info->bi_ctrl_flags[global_cid_], 1);
  EXPECT_EQ(frontendDB->be_info->bi_ctrl_flags[local_cid_], 1);
  int later = 0;
  ASSERT_EQ(register_supported_control2("1.3.6.1.4.1.99999.3", VDS_USE_SEARCH, nullptr, nullptr,
                                        0, &later),
            0);
  // A control registered after init still reads 0 in both byte arrays, so they do not follow later
  // registrations.
  EXPECT_EQ(frontendDB->be_ctrl_flags[later], 0);
  EXPECT_EQ(frontendDB->be_info->bi_ctrl_flags[later], 0);
}

TEST_F(Frontend, EntryFetchGoesToTheDatabaseThatHoldsTheDn) {
  BackendDB *alpha = AddDb("o=alpha");
  Entry *stored = entry_alloc();
  // Length 0 has the string measured and the 1 has it copied, so the entry owns heap memory rather
  // than pointing at the literal.
  ber_str2bv("cn=x,o=alpha", 0, 1, &stored->e_nname);
  memdb_of(alpha)->entries["cn=x,o=alpha"] = stored;

  TestOp t(LDAP_REQ_SEARCH, frontendDB);
  berval held = bv("cn=x,o=alpha");
  berval nowhere = bv("cn=x,o=beta");
  Entry *e = nullptr;
  EXPECT_EQ(fe_entry_get_rw(t.op(), &held, nullptr, nullptr, 0, &e), 0);
  EXPECT_EQ(e, stored);
  // The work went to alpha, yet o_bd must be back at the frontend, since the same operation is
  // used for the calls that follow.
  EXPECT_EQ(t.op()->o_bd, frontendDB);
  EXPECT_EQ(fe_entry_release_rw(t.op(), e, 0), 0);
  EXPECT_EQ(t.op()->o_bd, frontendDB);
  // Here e still points to the entry of the first fetch, so the null check below shows that a
  // failed fetch clears its output.
  EXPECT_EQ(fe_entry_get_rw(t.op(), &nowhere, nullptr, nullptr, 0, &e), LDAP_NO_SUCH_OBJECT);
  EXPECT_EQ(e, nullptr);
  EXPECT_THAT(events(), ElementsAre("entry-get o=alpha", "entry-release o=alpha"));

  // An entry no database holds is not released (nor freed) through the frontend.
  Entry *loose = entry_alloc();
  ber_str2bv("cn=x,o=beta", 0, 1, &loose->e_nname);
  EXPECT_EQ(fe_entry_release_rw(t.op(), loose, 0), LDAP_NO_SUCH_OBJECT);
  entry_free(loose);
}

}  // namespace
}  // namespace core_test
