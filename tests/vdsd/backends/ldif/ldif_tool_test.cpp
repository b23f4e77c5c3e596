// The database life cycle and the offline tools' slots: a scan reads the whole database once
// and hands the entries out by position; a put writes one entry file.
#include "ldif_fixture.h"

namespace ldif_test {
namespace {

using Dns = std::vector<std::string>;

class LdifTool : public LdifTest {
 protected:
  void SetUp() override {
    LdifTest::SetUp();
    be_ = MakeDb("dc=ex");
    for (const char *dn : {"dc=ex", "ou=a,dc=ex", "cn=x,ou=a,dc=ex", "ou=b,dc=ex"})
      ASSERT_EQ(AddNamed(be_, dn), 0) << dn;
    ASSERT_EQ(ldif_tool_entry_open(be_, 0), 0);
  }
  // Every ID a scan with the conditions gives, with the DNs of the entries handed out.
  std::pair<std::vector<ID>, Dns> Scan(berval *base, int scope, Filter *f) {
    std::vector<ID> ids;
    Dns dns;
    for (ID id = ldif_tool_entry_first_x(be_, base, scope, f); id != NOID;
         id = ldif_tool_entry_next(be_)) {
      ids.push_back(id);
      Entry *e = ldif_tool_entry_get(be_, id);
      if (e == nullptr) continue;
      dns.push_back(Str(e->e_name));
      entry_free(e);
    }
    return {ids, dns};
  }
  BackendDB *be_ = nullptr;
};

TEST_F(LdifTool, ScanHandsOutEntriesInWalkOrder) {
  auto [ids, dns] = Scan(nullptr, 0, nullptr);
  EXPECT_EQ(ids, (std::vector<ID>{1, 2, 3, 4}));
  EXPECT_EQ(dns, (Dns{"dc=ex", "ou=a,dc=ex", "cn=x,ou=a,dc=ex", "ou=b,dc=ex"}));
  // Handed out once: the slots are empty now, and out-of-range IDs give nothing.
  for (ID id : {ID{0}, ID{2}, ID{5}, NOID}) EXPECT_EQ(ldif_tool_entry_get(be_, id), nullptr) << id;
}

TEST_F(LdifTool, ScanWithBaseScopeAndFilter) {
  std::string base = "ou=a,dc=ex";
  berval nbase{base.size(), base.data()};
  Filter *f = str2filter("(cn=*)");
  ASSERT_NE(f, nullptr);
  {
    auto [ids, dns] = Scan(&nbase, LDAP_SCOPE_ONELEVEL, nullptr);
    EXPECT_EQ(ids, std::vector<ID>{3});
    EXPECT_EQ(dns, Dns{"cn=x,ou=a,dc=ex"});
  }
  // A later scan keeps the collected entries and goes on from the cursor; open resets it.
  EXPECT_EQ(ldif_tool_entry_first_x(be_, nullptr, 0, nullptr), NOID);
  ASSERT_EQ(ldif_tool_entry_open(be_, 0), 0);
  EXPECT_EQ(ldif_tool_entry_first_x(be_, nullptr, 0, f), NOID);  // the one match is handed out
  ASSERT_EQ(ldif_tool_entry_close(be_), 0);
  ASSERT_EQ(ldif_tool_entry_open(be_, 0), 0);
  auto [ids, dns] = Scan(nullptr, 0, f);
  EXPECT_EQ(ids, std::vector<ID>{3});
  filter_free(f);
}

TEST_F(LdifTool, ScanOfAMissingSuffixEntryFindsNothing) {
  BackendDB *empty = MakeDb("dc=none");
  ASSERT_EQ(ldif_tool_entry_open(empty, 0), 0);
  EXPECT_EQ(ldif_tool_entry_first_x(empty, nullptr, 0, nullptr), NOID);
  EXPECT_EQ(ldif_tool_entry_next(empty), NOID);
}

TEST_F(LdifTool, CollectionGrowsPastFiveHundred) {
  for (int i = 0; i < 497; ++i) ASSERT_EQ(AddNamed(be_, "cn=p" + std::to_string(i) + ",ou=b,dc=ex"), 0);
  ASSERT_EQ(ldif_tool_entry_first_x(be_, nullptr, 0, nullptr), 1u);
  const LdifToolState &tl = ldif_db(be_)->ldb_tool;
  EXPECT_EQ(tl.lts_count, 501u);
  EXPECT_EQ(tl.lts_capacity, 1000u);
  ID last = 1;
  for (ID id = ldif_tool_entry_next(be_); id != NOID; id = ldif_tool_entry_next(be_)) last = id;
  EXPECT_EQ(last, 501u);
  // Entries never handed out are freed at close.
  ASSERT_EQ(ldif_tool_entry_close(be_), 0);
  EXPECT_EQ(tl.lts_entries, nullptr);
  EXPECT_EQ(tl.lts_count, 0u);
}

TEST_F(LdifTool, PutWritesOneEntryFile) {
  char buf[64];
  berval text{sizeof buf, buf};
  Entry *e = Parse("dn: cn=t,ou=b,dc=ex\nobjectClass: person\ncn: t\nsn: t\n");
  buf[0] = '\0';
  EXPECT_EQ(ldif_tool_entry_put(be_, e, &text), 1u);
  EXPECT_NE(ReadFile(dir_ / "dc=ex/ou=b/cn=t.ldif"), "<missing>");
  EXPECT_EQ(ldif_tool_entry_put(be_, e, &text), NOID);
  EXPECT_STREQ(buf, ldap_err2string(LDAP_ALREADY_EXISTS));
  entry_free(e);

  e = Parse("dn: cn=t,ou=none,dc=ex\nobjectClass: person\ncn: t\nsn: t\n");
  EXPECT_EQ(ldif_tool_entry_put(be_, e, &text), NOID);
  EXPECT_STREQ(buf, "parent does not exist");
  // The text is cut to the buffer.
  berval small{8, buf};
  EXPECT_EQ(ldif_tool_entry_put(be_, e, &small), NOID);
  EXPECT_STREQ(buf, "parent ");
  entry_free(e);
}

TEST_F(LdifTest, OpenNeedsADirectory) {
  BackendDB *be = MakeDb("dc=ex");
  EXPECT_EQ(ldif_back_db_open(be, nullptr), 0);
  EXPECT_NE(be->be_flags & VDS_DBFLAG_ONE_SUFFIX, 0u);
  ch_free(ldif_db(be)->ldb_base_path.bv_val);
  BER_BVZERO(&ldif_db(be)->ldb_base_path);
  int rc = 0;
  const std::string log = Logged([&] { rc = ldif_back_db_open(be, nullptr); });
  EXPECT_EQ(rc, 1);
  EXPECT_NE(log.find("missing base path for back-ldif\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace ldif_test
