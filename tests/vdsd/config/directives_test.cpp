// What the global, database and section directives set: run-time settings, the server
// identity, restrictions and read-only, requirements, security minimums, suffixes, replica
// settings, the log file, password hashes, referrals and extra attributes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/index_settings.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "config_fixture.h"

namespace config_test {
namespace {

using ::testing::HasSubstr;

// ---- Run-time settings ----------------------------------------------------------------------

TEST_F(ConfigTest, ThreadsAboveTwiceTheDefaultDrawAWarning) {
  // 33 is the smallest count that draws the warning, as the limit is 2*16=32. It is still
  // accepted: the load succeeds and the value is set. The second threads line replaces the first.
  Loaded got = Load("threads 2\nthreads 33\ntool-threads 3\n");
  ASSERT_EQ(got.rc, 0);
  EXPECT_THAT(got.log, HasSubstr(": line 2: warning, threads=33 larger than twice the default "
                                 "(2*16=32); YMMV.\n"));
  EXPECT_EQ(connection_pool_max, 33);
  EXPECT_EQ(vds_tool_thread_max, 3);
}

struct ListenerCase {
  const char *count;
  int threads;
};

class ListenerThreads : public ConfigCases<ListenerCase> {};

// The count has to be a power of two because the mask is the count minus one: 12 is rounded down
// to 8, and the mask 7 then covers the numbers 0 to 7.
TEST_P(ListenerThreads, RoundDownToAPowerOfTwoOfAtMostSixteen) {
  auto [count, threads] = GetParam();
  ASSERT_EQ(Load(std::string("listener-threads ") + count + "\n").rc, 0);
  EXPECT_EQ(vdsd_daemon_threads, threads);
  EXPECT_EQ(vdsd_daemon_mask, threads - 1);
}

// Covers both ends: 0 is raised to 1, a power of two stays as it is, 31 rounds down to 16, and
// 1000 is cut to the same upper limit.
INSTANTIATE_TEST_SUITE_P(Counts, ListenerThreads,
                         ::testing::Values(ListenerCase{"0", 1}, ListenerCase{"1", 1},
                                           ListenerCase{"3", 2}, ListenerCase{"12", 8},
                                           ListenerCase{"16", 16}, ListenerCase{"31", 16},
                                           ListenerCase{"1000", 16}),
                         vds_test::ByField(&ListenerCase::count));

struct IntLenCase {
  const char *len;
  unsigned bytes;
  unsigned digits;
};

class IntLen : public ConfigCases<IntLenCase> {};

// The digit count follows the length after bounding, not the one written in the file: 2 is raised
// to 4 and gives the 12 digits of 4, and 300 is cut to 255 and gives 616.
TEST_P(IntLen, IsBoundedAndGivesItsDigits) {
  auto [len, bytes, digits] = GetParam();
  ASSERT_EQ(Load(std::string("index_intlen ") + len + "\n").rc, 0);
  EXPECT_EQ(index_intlen, bytes);
  EXPECT_EQ(index_intlen_strlen, digits);
}

INSTANTIATE_TEST_SUITE_P(Lengths, IntLen,
                         ::testing::Values(IntLenCase{"2", 4, 12}, IntLenCase{"4", 4, 12},
                                           IntLenCase{"8", 8, 21}, IntLenCase{"300", 255, 616}),
                         vds_test::ByField(&IntLenCase::len));

TEST_F(ConfigTest, SubstringKeyBoundsMayMeet) {
  ASSERT_EQ(Load("index_substr_if_maxlen 2\n").rc, 0);
  EXPECT_EQ(index_substr_if_maxlen, 2u);
}

TEST_F(ConfigTest, TheSaltFormatIsKeptAndEmitted) {
  ASSERT_EQ(Load("password-crypt-salt-format %.2s\n").rc, 0);
  // Settings that belong to no single database are emitted through the frontend database.
  EXPECT_EQ(Emit(Row("password-crypt-salt-format"), frontendDB),
            std::vector<std::string>{"%.2s"});
}

// ---- Server identity ------------------------------------------------------------------------

TEST_F(ConfigTest, ABareServerIdNamesThisServer) {
  // The number may be written in hexadecimal; it is stored as 16 and emitted in decimal. Without a
  // URL there is nothing to compare, so the ID is taken as this server's own at once.
  ASSERT_EQ(Load("serverID 0x10\n").rc, 0);
  EXPECT_EQ(vds_serverID, 16);
  ASSERT_NE(server_id_self, nullptr);
  EXPECT_EQ(Emit(Row("serverID"), frontendDB), std::vector<std::string>{"16"});
}

TEST_F(ConfigTest, AServerIdUrlNamesThisServerThroughItsListeners) {
  // Static, because config_listener_urls keeps the pointer and not a copy of the list. A null
  // pointer ends the list.
  static const char *const listeners[] = {"ldap://127.0.0.1:3890/", "ldap:///", nullptr};
  config_listener_urls = listeners;
  Loaded got = Load("serverID 1 ldap://other.example:389/\nserverID 2 ldap://localhost/\n");
  ASSERT_EQ(got.rc, 0) << got.log;
  EXPECT_EQ(vds_serverID, 2);
  EXPECT_THAT(got.log, HasSubstr(": line 2: SID=0x002 (listener=ldap:///)\n"));
  EXPECT_EQ(Emit(Row("serverID"), frontendDB),
            (std::vector<std::string>{"1 ldap://other.example:389/", "2 ldap://localhost/"}));
}

TEST_F(ConfigTest, TwoServerIdUrlsOfThisServerAreRefused) {
  static const char *const listeners[] = {"ldap://127.0.0.1:3890/", nullptr};
  config_listener_urls = listeners;
  // The two URLs differ only in the case of the scheme, so both match the one listener. The second
  // match makes the load fail instead of replacing the first.
  Loaded got = Load("serverID 1 ldap://127.0.0.1:3890/\nserverID 2 LDAP://127.0.0.1:3890/\n");
  EXPECT_EQ(got.rc, 1);
  EXPECT_THAT(got.log, HasSubstr(": line 2: <serverID> multiple server ID URLs matched, only one "
                                 "is allowed 2\n"));
}

TEST_F(ConfigTest, ServerIdUrlsOfOtherServersDoNotStopATool) {
  // No URL can match here, as the test sets no listeners. In tool mode that is no error.
  vdsMode = VDS_TOOL_MODE;
  EXPECT_EQ(Load("serverID 1 ldap://other.example/\n").rc, 0);
}

// ---- Restrictions, read-only, requirements, security ----------------------------------------

struct RestrictCase {
  const char *name;
  const char *text;
  // The expected be_restrictions, written as a number so that the bit values themselves are
  // checked.
  std::uint64_t mask;
};

class Restrict : public ConfigCases<RestrictCase> {};

TEST_P(Restrict, AddsTheOperationsToTheDatabase) {
  const RestrictCase &k = GetParam();
  ASSERT_EQ(Load(std::string("database testdb\n") + k.text).rc, 0);
  EXPECT_EQ(Db(1)->be_restrictions, k.mask);
}

// 0x79 is 0x69 for write (add, modify, rename and delete) plus 0x10 for extended. When a single
// extended operation is followed by the general word, only 0x10 remains, because it covers the
// single one. readonly uses the top bit of the same mask.
INSTANTIATE_TEST_SUITE_P(
    Words, Restrict,
    ::testing::Values(
        RestrictCase{"WriteThenExtended", "restrict write\nrestrict extended\n", 0x79},
        RestrictCase{"ExtendedCoversSingleOnes",
                     "restrict extended=1.3.6.1.4.1.1466.20037 extended\n", 0x10},
        RestrictCase{"SingleExtended", "restrict extended=1.3.6.1.1.8\n", 0x800},
        RestrictCase{"ModrdnIsRename", "restrict modrdn\n", 0x40},
        RestrictCase{"ReadOnly", "readonly on\n", 0x80000000},
        RestrictCase{"ReadOnlyOff", "readonly on\nreadonly off\n", 0}),
    vds_test::ByName());

// Read-only and the restrictions share one mask, so deleting the restrict values must clear their
// bits and leave the read-only bit alone.
TEST_F(ConfigTest, DeletingTheRestrictionsKeepsReadOnly) {
  ASSERT_EQ(Load("database testdb\nreadonly on\nrestrict write bind\n"
                 "database testdb\nrestrict add delete\n")
                .rc,
            0);
  BackendDB *be = Db(1);
  // The combined row follows its parts, so the parts name the mask.
  EXPECT_EQ(Emit(Row("restrict"), be),
            (std::vector<std::string>{"bind", "add", "modify", "rename", "delete"}));
  // The deletion is driven by hand. With value_index -1 and an empty line it removes the whole
  // setting; with a word in the line, as further down, it removes just that word.
  ConfigContext c{};
  c.be = be;
  c.value_index = -1;
  // The context holds a pointer to writable characters, so the line is an array and not a string
  // literal.
  char empty[] = "";
  c.line = empty;
  ASSERT_EQ(config_del_vals(Row("restrict"), &c), 0);
  EXPECT_EQ(be->be_restrictions, VDS_RESTRICT_READONLY);
  EXPECT_EQ(Emit(Row("readonly"), be), std::vector<std::string>{"TRUE"});
  // One word of the setting goes alone.
  char one[] = "add";
  c.be = Db(2);
  c.line = one;
  ASSERT_EQ(config_del_vals(Row("restrict"), &c), 0);
  EXPECT_EQ(Db(2)->be_restrictions, VDS_RESTRICT_OP_DELETE);
}

// A database starts with a copy of the frontend's requirements: "bind" is added to the global
// "authc" in Db(1), while "none" as the first word drops the inherited value in Db(2).
TEST_F(ConfigTest, RequirementsStartFromTheGlobalOnesUnlessNoneComesFirst) {
  ASSERT_EQ(Load("require authc\ndatabase testdb\nrequire bind\ndatabase testdb\nrequire none\n")
                .rc,
            0);
  EXPECT_EQ(frontendDB->be_requires, VDS_REQUIRE_AUTHC);
  EXPECT_EQ(Db(1)->be_requires, VDS_REQUIRE_AUTHC | VDS_REQUIRE_BIND);
  EXPECT_EQ(Db(2)->be_requires, 0u);
}

TEST_F(ConfigTest, SecurityMinimumsShowBackOnePerFactor) {
  ASSERT_EQ(Load("database testdb\nsecurity ssf=128 tls=256\n").rc, 0);
  EXPECT_EQ(Db(1)->be_ssf[VDS_SSF_OVERALL], 128u);
  EXPECT_EQ(Db(1)->be_ssf[VDS_SSF_TLS], 256u);
  // A factor without a minimum is not emitted, so two values come back for the two that were set.
  EXPECT_EQ(Emit(Row("security"), Db(1)), (std::vector<std::string>{"ssf=128", "tls=256"}));
}

// Both lines fill server-wide variables and not a field of a database; the words of one line are
// combined into one mask.
TEST_F(ConfigTest, FeaturesAreServerWide) {
  ASSERT_EQ(Load("allows bind_v2 update_anon\ndisallows bind_anon tls_authc\n").rc, 0);
  EXPECT_EQ(global_allows, static_cast<unsigned>(VDS_ALLOW_BIND_V2 | VDS_ALLOW_UPDATE_ANON));
  EXPECT_EQ(global_disallows,
            static_cast<unsigned>(VDS_DISALLOW_BIND_ANON | VDS_DISALLOW_TLS_AUTHC));
}

// ---- Suffixes, root DN, replicas ------------------------------------------------------------

TEST_F(ConfigTest, ASuffixUnderALaterDatabaseIsAccepted) {
  // The deeper suffix dc=b,dc=a belongs to the earlier database and the shorter dc=a to the later
  // one, which is accepted.
  Loaded got = Load(
      "database testdb\nsuffix dc=b,dc=a\ndatabase testdb\nsuffix dc=a\nsuffix \"DC=C\"\n");
  ASSERT_EQ(got.rc, 0) << got.log;
  EXPECT_EQ(Databases(), (std::vector<std::string>{"config cn=config", "testdb dc=b,dc=a",
                                                   "testdb dc=a"}));
  // Two forms of the same suffix are kept: the normalized one is all lower case, dc=c, while the
  // emitted one keeps the case of the value, dc=C.
  EXPECT_EQ(model_test::Texts(Db(2)->be_nsuffix), (std::vector<std::string>{"dc=a", "dc=c"}));
  EXPECT_EQ(Emit(Row("suffix"), Db(2)), (std::vector<std::string>{"dc=a", "dc=C"}));
}

// The search base has to be known when the suffix is read, so it stands first in the file. The
// message is a warning, and the load still returns 0.
TEST_F(ConfigTest, AnEmptySuffixWithADefaultSearchBaseIsOnlyWarnedAbout) {
  Loaded got = Load("defaultSearchBase dc=x\ndatabase testdb\nsuffix \"\"\n");
  ASSERT_EQ(got.rc, 0) << got.log;
  EXPECT_THAT(got.log, HasSubstr(": line 3: suffix DN empty and default search base provided "
                                 "\"dc=x\" (assuming okay)\n"));
  EXPECT_EQ(model_test::Str(default_search_nbase), "dc=x");
}

TEST_F(ConfigTest, TheRootPasswordNeedsARootDnUnderTheSuffix) {
  ASSERT_EQ(Load("database testdb\nsuffix dc=a\nrootdn \"cn=Manager, dc=a\"\nrootpw secret\n").rc,
            0);
  // The normalized root DN loses the space after the comma and the capital letter of the value.
  EXPECT_EQ(model_test::Str(Db(1)->be_rootndn), "cn=manager,dc=a");
  EXPECT_EQ(model_test::Str(Db(1)->be_rootpw), "secret");
}

TEST_F(ConfigTest, AnUpdateDnMakesTheDatabaseASingleShadow) {
  Loaded got = Load(
      "database testdb\nsuffix dc=a\nupdatedn cn=r,dc=a\nupdateref ldap://m.example/\n"
      "mirrormode on\n");
  ASSERT_EQ(got.rc, 0) << got.log;
  BackendDB *be = Db(1);
  // SINGLE_SHADOW is part of the mask but not of the expected value: "mirrormode on" must clear
  // that flag when it sets MULTI_SHADOW.
  EXPECT_EQ(be->be_flags & (VDS_DBFLAG_SHADOW | VDS_DBFLAG_UPDATEDN_SHADOW |
                            VDS_DBFLAG_MULTI_SHADOW | VDS_DBFLAG_SINGLE_SHADOW),
            VDS_DBFLAG_SHADOW | VDS_DBFLAG_UPDATEDN_SHADOW | VDS_DBFLAG_MULTI_SHADOW);
  EXPECT_EQ(model_test::Str(be->be_update_ndn), "cn=r,dc=a");
  EXPECT_EQ(model_test::Texts(be->be_update_refs),
            std::vector<std::string>{"ldap://m.example/"});
}

TEST_F(ConfigTest, MirrorModeOffOnAnyDatabaseSetsTheSingleShadowFlag) {
  // The database has no update DN and no consumer, and the directive is still accepted and sets
  // the flag.
  ASSERT_EQ(Load("database testdb\nmirrormode off\n").rc, 0);
  EXPECT_NE(Db(1)->be_flags & VDS_DBFLAG_SINGLE_SHADOW, 0u);
}

// An update DN has already made the database a shadow of one kind. config_shadow is called
// directly, as for a consumer, and must return 1 and log the conflict.
TEST_F(ConfigTest, AConsumerAfterAnUpdateDnIsAnInconsistentShadow) {
  ASSERT_EQ(Load("database testdb\nsuffix dc=a\nupdatedn cn=r,dc=a\n").rc, 0);
  ConfigContext c{};
  c.be = Db(1);
  // Messages start with this prefix, which is normally filled in from the file being read, so the
  // test supplies a file name and line.
  std::snprintf(c.log_prefix, sizeof c.log_prefix, "test.conf: line 9");
  std::string log = Logged([&] { EXPECT_EQ(config_shadow(&c, VDS_DBFLAG_SYNC_SHADOW), 1); });
  EXPECT_THAT(log, HasSubstr("test.conf: line 9: inconsistent shadow flag 0x1000.\n"));
}

// Both lines are ignored and the load succeeds. In the log the arguments of replica are replaced
// by ***, so that its values do not end up there.
TEST_F(ConfigTest, ObsoleteDirectivesAreAcceptedWithAMessage) {
  Loaded got = Load("database testdb\nreplica uri=ldap://r.example/\nreplogfile /tmp/x\n");
  ASSERT_EQ(got.rc, 0);
  EXPECT_THAT(got.log, HasSubstr(": line 3: <replogfile> keyword is obsolete (ignored)\n"));
  EXPECT_THAT(got.log, HasSubstr("line 2 (replica ***)\n"));
}

// ---- Per-database switches ------------------------------------------------------------------

TEST_F(ConfigTest, SwitchesSetTheirFlags) {
  // sync_use_subentry stands without an argument and still switches its flag on.
  ASSERT_EQ(Load("database testdb\nhidden on\nmonitoring on\nlastmod off\nsync_use_subentry\n"
                 "add_content_acl on\nmaxDerefDepth 4\ndatabase testdb\nhidden off\n")
                .rc,
            0);
  BackendDB *be = Db(1);
  const std::uint64_t want = VDS_DBFLAG_HIDDEN | VDS_DBFLAG_MONITORING | VDS_DBFLAG_NOLASTMOD |
                             VDS_DBFLAG_SYNC_SUBENTRY | VDS_DBFLAG_ACL_ADD;
  // Masked with the wanted flags, since the database may carry others that do not concern this
  // test.
  EXPECT_EQ(be->be_flags & want, want);
  EXPECT_EQ(be->be_max_deref, 4u);
  EXPECT_EQ(Emit(Row("hidden"), be), std::vector<std::string>{"TRUE"});
  // lastmod is stored the other way round: "off" sets NOLASTMOD, and the emitted value is turned
  // back into FALSE. By contrast, hidden set to off emits no value at all.
  EXPECT_EQ(Emit(Row("lastmod"), be), std::vector<std::string>{"FALSE"});
  EXPECT_EQ(Emit(Row("hidden"), Db(2)), std::vector<std::string>{});
}

TEST_F(ConfigTest, ExtraAttributesAreOneValuePerName) {
  // The quotes make one argument of the list, which is then split at commas, blanks and tabs; the
  // comma followed by a blank does not give an empty name in between.
  ASSERT_EQ(Load("database testdb\nextra_attrs \"cn, sn\tdescription\"\n").rc, 0);
  EXPECT_EQ(Emit(Row("extra_attrs"), Db(1)),
            (std::vector<std::string>{"cn", "sn", "description"}));
}

TEST_F(ConfigTest, SizeAndTimeLimitsSetTheSoftLimit) {
  ASSERT_EQ(Load("sizelimit 50\ndatabase testdb\ntimelimit unlimited\n").rc, 0);
  EXPECT_EQ(frontendDB->be_def_limits.ls_size_soft, 50);
  EXPECT_EQ(Db(1)->be_def_limits.ls_size_soft, 50);  // copied from the frontend at creation
  // "unlimited" is stored as -1 in the soft limit, and the hard limit stays 0.
  EXPECT_EQ(Db(1)->be_def_limits.ls_time_soft, -1);
  EXPECT_EQ(Db(1)->be_def_limits.ls_time_hard, 0);
}

// ---- Server-wide lists and files ------------------------------------------------------------

TEST_F(ConfigTest, PasswordHashesKeepTheValidSchemes) {
  // An unknown scheme is logged and skipped and does not make the load fail. The remaining ones
  // move up, so {SSHA} has index 0, and a null pointer ends the list.
  Loaded got = Load("password-hash {NOPE} {SSHA} {MD5}\n");
  ASSERT_EQ(got.rc, 0);
  EXPECT_THAT(got.log, HasSubstr("<password-hash> scheme not available ({NOPE})"));
  ASSERT_NE(default_passwd_hash, nullptr);
  EXPECT_STREQ(default_passwd_hash[0], "{SSHA}");
  EXPECT_STREQ(default_passwd_hash[1], "{MD5}");
  EXPECT_EQ(default_passwd_hash[2], nullptr);
}

TEST_F(ConfigTest, DefaultReferralsAreGlobalUrls) {
  // Repeated lines add to one list in file order and do not replace each other.
  ASSERT_EQ(Load("referral ldap://a.example/\nreferral ldaps://b.example:636\n").rc, 0);
  EXPECT_EQ(model_test::Texts(default_referral),
            (std::vector<std::string>{"ldap://a.example/", "ldaps://b.example:636"}));
}

TEST_F(ConfigTest, TheLogFileIsAppendedTo) {
  // The file exists with a line in it before the load, so a file opened for writing from the start
  // would lose that line.
  const std::string log_path = Write("vdsd.log", "earlier line\n");
  ASSERT_EQ(Load("logfile " + log_path + "\n").rc, 0);
  // Logging is switched on just for the one message. Its copy on standard error is captured and
  // dropped to keep the test output short.
  vds_debug = VDS_LOG_CONFIG;
  ::testing::internal::CaptureStderr();
  vds_log(VDS_LOG_CONFIG, "a line for the file\n");
  ::testing::internal::GetCapturedStderr();
  vds_debug = 0;
  config_destroy();  // closes it
  std::ifstream in(log_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, ::testing::StartsWith("earlier line\n"));
  EXPECT_THAT(text, HasSubstr("a line for the file\n"));
}

TEST_F(ConfigTest, TheLogFileIsNeverOpenedThroughASymbolicLink) {
  // The target exists and can be written, so the link itself is the only reason for the open to
  // fail. The text in the message is the system's for ELOOP, which an open that does not follow
  // links reports.
  const std::string target = Write("target.log", "");
  const std::string link = dir_ / "link.log";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  Loaded got = Load("logfile " + link + "\n");
  EXPECT_EQ(got.rc, 1);
  EXPECT_THAT(got.log, HasSubstr(": line 1: <logfile> could not open \"" + link +
                                 "\" for appending: Too many levels of symbolic links\n"));
}

TEST_F(ConfigTest, ALaterLogFileReplacesTheFirst) {
  const std::string first = Write("first.log", ""), second = Write("second.log", "");
  ASSERT_EQ(Load("logfile " + first + "\nlogfile " + second + "\n").rc, 0);
  // The setting holds a single file: after two lines one value is emitted, and it is the later
  // path.
  EXPECT_EQ(Emit(Row("logfile"), frontendDB), std::vector<std::string>{second});
}

}  // namespace
}  // namespace config_test
