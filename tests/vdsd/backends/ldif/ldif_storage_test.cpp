// Entry paths from DNs, the checksum, and entry files as written and read.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ldif_fixture.h"

namespace ldif_test {
namespace {

struct PathCase {
  const char *name;
  const char *suffix;
  const char *dn;
  int empty_ok;
  int rc;
  const char *path;  // below the base directory
};

class NdnToPath : public LdifTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(NdnToPath, EscapesEachComponent) {
  const PathCase &c = GetParam();
  BackendDB *be = MakeDb(c.suffix, "/db");
  TestOp t(LDAP_REQ_SEARCH, be, c.dn);
  berval res{};
  const char *text = nullptr;
  ASSERT_EQ(ndn2path(t.op(), &t.op()->o_req_ndn, &res, c.empty_ok, &text), c.rc);
  if (c.rc == 0) {
    EXPECT_EQ(Str(res), std::string("/db") + c.path);
    ch_free(res.bv_val);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NdnToPath,
    ::testing::Values(
        PathCase{"SpecialBytes", "dc=ex:1", "cn=a.b,dc=ex:1", 0, 0, "/dc=ex\\3A1/cn=a\\2Eb.ldif"},
        PathCase{"SlashAndBackslash", "dc=ex", "cn=a/b\\5Cc,dc=ex", 0, 0,
                 "/dc=ex/cn=a\\2Fb\\5Cc.ldif"},
        PathCase{"SuffixIsOneComponent", "dc=example,dc=com", "dc=example,dc=com", 0, 0,
                 "/dc=example,dc=com.ldif"},
        PathCase{"TwoLevelsBelow", "dc=example,dc=com", "cn=x,ou=p,dc=example,dc=com", 0, 0,
                 "/dc=example,dc=com/ou=p/cn=x.ldif"},
        PathCase{"EmptyDnRefused", "", "", 0, LDAP_UNWILLING_TO_PERFORM, ""},
        PathCase{"EmptyDnOfEmptySuffix", "", "", 1, 0, ".ldif"},
        PathCase{"BelowEmptySuffix", "", "cn=top", 0, 0, "/cn=top.ldif"},
        PathCase{"OutsideSuffix", "dc=ex", "cn=a,dc=other", 0, LDAP_NO_SUCH_OBJECT, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LdifTest, PathRefusesANulByteWithAClearText) {
  BackendDB *be = MakeDb("dc=ex", "/db");
  TestOp t(LDAP_REQ_ADD, be, "dc=ex");
  const std::string dn("cn=a\0b,dc=ex", 12);
  berval ndn{dn.size(), const_cast<char *>(dn.data())};
  berval res{};
  const char *text = nullptr;
  EXPECT_EQ(ndn2path(t.op(), &ndn, &res, 0, &text), LDAP_UNWILLING_TO_PERFORM);
  EXPECT_STREQ(text, "DN holds a NUL byte, which no file name can hold");
  EXPECT_EQ(res.bv_val, nullptr);
}

TEST_F(LdifTest, PathRefusesAComponentLongerThanAFileName) {
  BackendDB *be = MakeDb("dc=ex", "/db");
  struct {
    std::string value;
    int rc;
  } cases[] = {
      {std::string(248 - 3, 'a'), 0},                          // "cn=" + 245: just fits
      {std::string(248 - 2, 'a'), LDAP_UNWILLING_TO_PERFORM},  // one byte over
      {std::string(83, '.'), LDAP_UNWILLING_TO_PERFORM},       // 3 + 83 * 3 bytes escaped
  };
  for (const auto &c : cases) {
    TestOp t(LDAP_REQ_ADD, be, "cn=" + c.value + ",dc=ex");
    berval res{};
    const char *text = nullptr;
    EXPECT_EQ(ndn2path(t.op(), &t.op()->o_req_ndn, &res, 0, &text), c.rc) << c.value.size();
    if (c.rc != 0) {
      EXPECT_STREQ(text, "an RDN of the DN is too long for a file name");
    }
    ch_free(res.bv_val);
  }
}

TEST_F(LdifTest, TooLongRdnIsRefusedByAdd) {
  BackendDB *be = MakeDb("dc=ex");
  ASSERT_EQ(AddNamed(be, "dc=ex"), 0);
  const std::string cn(300, 'x');
  EXPECT_EQ(AddNamed(be, "cn=" + cn + ",dc=ex"), LDAP_UNWILLING_TO_PERFORM);
  EXPECT_EQ(recorded_.results.back().text, "an RDN of the DN is too long for a file name");
  EXPECT_EQ(Names(dir_ / "dc=ex"), std::vector<std::string>{});
}

TEST_F(LdifTest, ParentPathAndTempName) {
  std::string text = "/db/dc=ex/cn=a.ldif";
  berval path{text.size(), text.data()};
  berval parent{};
  ASSERT_EQ(get_parent_path(&path, &parent), 0);
  EXPECT_EQ(Str(parent), "/db/dc=ex");
  parent.bv_val[parent.bv_len] = '.';
  EXPECT_STREQ(parent.bv_val, "/db/dc=ex.ldif");
  ber_memfree(parent.bv_val);

  char *tmp = ldif_tempname(&path);
  EXPECT_STREQ(tmp, "/db/dc=ex/cn=a.XXXXXX");
  ber_memfree(tmp);

  ASSERT_EQ(get_parent_path(&path, nullptr), 0);
  EXPECT_EQ(Str(path), "/db/dc=ex");
}

// A plain bit-at-a-time CRC-32 to check the table-driven one against.
std::uint32_t ReferenceCrc(const std::string &s) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : s) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

TEST(LdifCrc, MatchesIeeeCrc32) {
  EXPECT_EQ(crc32("abc", 3), 0x352441c2u);
  EXPECT_EQ(crc32("", 0), 0u);
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  // Every length around the eight-byte passes, and a long text.
  std::string text;
  for (int n = 0; n < 40; ++n) {
    EXPECT_EQ(crc32(text.data(), static_cast<std::uint32_t>(text.size())), ReferenceCrc(text))
        << n;
    text += static_cast<char>(n * 37 + 11);
  }
  const std::string big(100000, '\xa5');
  EXPECT_EQ(crc32(big.data(), static_cast<std::uint32_t>(big.size())), ReferenceCrc(big));
}

TEST_F(LdifTest, WritesHeaderRdnOnlyAndMode0600) {
  BackendDB *be = MakeDb("dc=ex");
  // The file shows the entry as given, without the operational attributes of updates.
  be->be_flags |= VDS_DBFLAG_NOLASTMOD;
  ASSERT_EQ(AddNamed(be, "dc=ex"), 0);
  ASSERT_EQ(Add(be, "dn: ou=p,dc=ex\nobjectClass: organizationalUnit\nou: p\n"), 0);
  ASSERT_EQ(Add(be, "dn: cn=x,ou=p,dc=ex\nobjectClass: person\ncn: x\nsn: why\n"
                    "description: caf\xc3\xa9\n"),
            0);

  const std::string body =
      "dn: cn=x\nobjectClass: person\ncn: x\nsn: why\ndescription:: Y2Fmw6k=\n"
      "structuralObjectClass: person\n";
  char header[128];
  std::snprintf(header, sizeof header,
                "# AUTO-GENERATED FILE - DO NOT EDIT!! Use dirchange.\n# CRC32 %08x\n",
                ReferenceCrc(body));
  const std::string file = dir_ / "dc=ex/ou=p/cn=x.ldif";
  EXPECT_EQ(ReadFile(file), std::string(header) + body);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "dc=ex"), 0750u);
  EXPECT_EQ(ModeOf(dir_ / "dc=ex/ou=p"), 0750u);
  // No temporary file is left beside the entries.
  EXPECT_EQ(Names(dir_ / "dc=ex/ou=p"), std::vector<std::string>{"cn=x.ldif"});

  // Read back under its parent, the entry has its full DN again.
  TestOp t(LDAP_REQ_SEARCH, be, "ou=p,dc=ex");
  Entry *e = nullptr;
  const char *text = nullptr;
  ASSERT_EQ(ldif_read_entry(t.op(), file.c_str(), &t.op()->o_req_dn, &t.op()->o_req_ndn, &e, &text),
            0);
  EXPECT_EQ(Str(e->e_name), "cn=x,ou=p,dc=ex");
  EXPECT_EQ(Str(e->e_nname), "cn=x,ou=p,dc=ex");
  entry_free(e);
}

TEST_F(LdifTest, ChecksumMismatchIsAnErrorAndMissingChecksumIsNot) {
  BackendDB *be = MakeDb("dc=ex");
  ASSERT_EQ(AddNamed(be, "dc=ex"), 0);
  const std::string file = dir_ / "dc=ex.ldif";
  std::string good = ReadFile(file);
  TestOp t(LDAP_REQ_SEARCH, be, "dc=ex");

  std::string damaged = good;
  damaged.replace(damaged.find("dc: ex"), 6, "dc: EX");
  WriteFile(file, damaged);
  Entry *e = nullptr;
  const char *text = nullptr;
  int rc = 0;
  const std::string log =
      Logged([&] { rc = ldif_read_entry(t.op(), file.c_str(), nullptr, nullptr, &e, &text); });
  EXPECT_EQ(rc, LDAP_OTHER);
  EXPECT_EQ(e, nullptr);
  EXPECT_STREQ(text, "internal error (cannot read some entry file)");
  EXPECT_NE(log.find("ldif_read_file: checksum error on \"" + file + "\""), std::string::npos)
      << log;
  // A search of it fails rather than serving the damaged entry.
  EXPECT_EQ(SearchDns(be, "dc=ex", LDAP_SCOPE_BASE).first, LDAP_OTHER);

  // Without any checksum line (a hand-made file) the entry is read.
  WriteFile(file, good.substr(good.find("dn:")));
  ASSERT_EQ(ldif_read_entry(t.op(), file.c_str(), nullptr, nullptr, &e, &text), 0);
  EXPECT_EQ(Str(e->e_name), "dc=ex");
  entry_free(e);

  // Only existence asked: a missing file is 32.
  const std::string missing = dir_ / "nothing.ldif";
  EXPECT_EQ(ldif_read_entry(t.op(), missing.c_str(), nullptr, nullptr, nullptr, &text),
            LDAP_NO_SUCH_OBJECT);
}

TEST_F(LdifTest, UnparsableFileHasItsOwnText) {
  BackendDB *be = MakeDb("dc=ex");
  const std::string file = dir_ / "dc=ex.ldif";
  WriteFile(file, "no dn line here\n");
  TestOp t(LDAP_REQ_SEARCH, be, "dc=ex");
  Entry *e = nullptr;
  const char *text = nullptr;
  EXPECT_EQ(ldif_read_entry(t.op(), file.c_str(), nullptr, nullptr, &e, &text), LDAP_OTHER);
  EXPECT_STREQ(text, "internal error (cannot parse some entry file)");
}

TEST_F(LdifTest, WriteFailuresLeaveTheOldFileAndNoTemporary) {
  BackendDB *be = MakeDb("dc=ex");
  ASSERT_EQ(AddNamed(be, "dc=ex"), 0);
  Entry *e = Parse("dn: cn=a,dc=ex\nobjectClass: person\ncn: a\nsn: a\n");
  TestOp t(LDAP_REQ_ADD, be, "cn=a,dc=ex");
  const std::string children = dir_ / "dc=ex";
  const std::string file = children + "/cn=a.ldif";
  berval path{file.size(), const_cast<char *>(file.c_str())};
  const char *text = nullptr;

  // The parent directory is created: once, and a second time fails.
  ASSERT_EQ(ldif_write_entry(t.op(), e, &path, children.c_str(), &text), 0);
  const std::string before = ReadFile(file);
  EXPECT_EQ(ldif_write_entry(t.op(), e, &path, children.c_str(), &text), LDAP_OTHER);
  EXPECT_STREQ(text, "internal error (cannot create parent directory)");

  // A directory that refuses new files.
  ASSERT_EQ(chmod(children.c_str(), 0500), 0);
  if (access(children.c_str(), W_OK) != 0) {  // root writes anyway
    EXPECT_EQ(ldif_write_entry(t.op(), e, &path, nullptr, &text), LDAP_OTHER);
    EXPECT_STREQ(text, "internal error (cannot create file)");
  }
  ASSERT_EQ(chmod(children.c_str(), 0750), 0);

  // The target is a directory: the rename fails and the temporary file goes.
  const std::string blocked = children + "/cn=b.ldif";
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((blocked + "/x").c_str(), 0700), 0);
  berval bpath{blocked.size(), const_cast<char *>(blocked.c_str())};
  EXPECT_EQ(ldif_write_entry(t.op(), e, &bpath, nullptr, &text), LDAP_OTHER);
  EXPECT_STREQ(text, "internal error (could not put entry file in place)");
  EXPECT_EQ(Names(children), (std::vector<std::string>{"cn=a.ldif", "cn=b.ldif"}));
  EXPECT_EQ(ReadFile(file), before);

  // An abandoned operation writes nothing.
  t.op()->o_abandon = 1;
  EXPECT_EQ(ldif_write_entry(t.op(), e, &path, nullptr, &text), RESULT_NO_REPLY);
  entry_free(e);
}

// A writer killed at any moment leaves every entry file whole: each one is either the old
// version or a new one, and its checksum matches.
TEST_F(LdifTest, KillDuringWritesLeavesEveryFileComplete) {
  BackendDB *be = MakeDb("dc=ex");
  ASSERT_EQ(AddNamed(be, "dc=ex"), 0);
  constexpr int kEntries = 8;
  for (int i = 0; i < kEntries; ++i)
    ASSERT_EQ(AddNamed(be, "cn=e" + std::to_string(i) + ",dc=ex"), 0);

  for (int round = 0; round < 3; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Rewrites the entries with growing descriptions until killed (bounded all the same).
      for (int n = 0; n < 100000; ++n) {
        const std::string dn = "cn=e" + std::to_string(n % kEntries) + ",dc=ex";
        Entry *e = Parse("dn: " + dn + "\nobjectClass: person\ncn: e" +
                         std::to_string(n % kEntries) + "\nsn: x\ndescription: " +
                         std::string(static_cast<std::size_t>(n % 5000), 'd') + "\n");
        TestOp t(LDAP_REQ_MODIFY, be, dn);
        berval path{};
        ndn2path(t.op(), &e->e_nname, &path, 0);
        const char *text = nullptr;
        ldif_write_entry(t.op(), e, &path, nullptr, &text);
        ch_free(path.bv_val);
        entry_free(e);
      }
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 100 * round));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    for (int i = 0; i < kEntries; ++i) {
      const std::string file = dir_ / ("dc=ex/cn=e" + std::to_string(i) + ".ldif");
      char *data = nullptr;
      ASSERT_EQ(ldif_read_file(file.c_str(), &data), 0) << file;
      EXPECT_NE(std::strstr(data, "\n# CRC32 "), nullptr);
      ber_memfree(data);
    }
  }
  // A search still walks the tree: leftover temporary names are not entry files.
  EXPECT_EQ(SearchDns(be, "dc=ex", LDAP_SCOPE_ONELEVEL).second.size(),
            static_cast<std::size_t>(kEntries));
}

}  // namespace
}  // namespace ldif_test
