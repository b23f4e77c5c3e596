// Search over the entry tree (scopes, pre-order, "{n}" order), bind, the referral check and the
// entry fetch.
#include "core/controls.h"
#include "ldif_fixture.h"
#include "schema/internal_schema.h"

namespace ldif_test {
namespace {

using Dns = std::vector<std::string>;

// Fixture with a six-entry tree under dc=example,dc=com, added through the backend so that the
// files and directories come from its own add path. The DN lists expected below depend on exactly
// these names, so another entry here changes the results of several tests.
class LdifTree : public LdifTest {
 protected:
  void SetUp() override {
    LdifTest::SetUp();
    be_ = MakeDb("dc=example,dc=com");
    // Parents come before their children, since an add needs its parent to exist. bob is added
    // before al, and people before groups, so a search that returned creation order would not
    // match the sorted lists expected below.
    for (const char *dn : {"dc=example,dc=com", "ou=people,dc=example,dc=com",
                           "cn=bob,ou=people,dc=example,dc=com",
                           "cn=al,ou=people,dc=example,dc=com", "ou=groups,dc=example,dc=com",
                           "cn=deep,cn=al,ou=people,dc=example,dc=com"})
      ASSERT_EQ(AddNamed(be_, dn), 0) << dn;
  }
  BackendDB *be_ = nullptr;
};

// One row of the scope table. The DNs are compared as a sequence, so a right set in a wrong order
// fails too.
struct ScopeCase {
  const char *name;
  const char *base;
  int scope;
  Dns dns;
};

class SearchScopes : public LdifTree, public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(SearchScopes, SendsInPreOrder) {
  const ScopeCase &c = GetParam();
  auto [rc, dns] = SearchDns(be_, c.base, c.scope);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(dns, c.dns);
  // The recorder keeps the results of the setup as well, one for each add, so the search must have
  // sent exactly one more. With fewer than six the unsigned subtraction wraps to a huge number and
  // still fails, before back() is reached.
  ASSERT_EQ(recorded_.results.size() - 6, 1u);  // six adds before
  EXPECT_EQ(recorded_.results.back().err, 0);
}

// Pre-order means that an entry is followed by its whole subtree before its next sibling: cn=deep
// stands between its parent cn=al and cn=bob. Subordinate is Subtree without the base itself. A
// one-level search of a leaf finds nothing, yet is a success.
INSTANTIATE_TEST_SUITE_P(
    Table, SearchScopes,
    ::testing::Values(
        ScopeCase{"Base", "ou=people,dc=example,dc=com", LDAP_SCOPE_BASE,
                  {"ou=people,dc=example,dc=com"}},
        ScopeCase{"OneLevel", "ou=people,dc=example,dc=com", LDAP_SCOPE_ONELEVEL,
                  {"cn=al,ou=people,dc=example,dc=com", "cn=bob,ou=people,dc=example,dc=com"}},
        ScopeCase{"Subtree", "dc=example,dc=com", LDAP_SCOPE_SUBTREE,
                  {"dc=example,dc=com", "ou=groups,dc=example,dc=com",
                   "ou=people,dc=example,dc=com", "cn=al,ou=people,dc=example,dc=com",
                   "cn=deep,cn=al,ou=people,dc=example,dc=com",
                   "cn=bob,ou=people,dc=example,dc=com"}},
        ScopeCase{"Subordinate", "ou=people,dc=example,dc=com", LDAP_SCOPE_SUBORDINATE,
                  {"cn=al,ou=people,dc=example,dc=com",
                   "cn=deep,cn=al,ou=people,dc=example,dc=com",
                   "cn=bob,ou=people,dc=example,dc=com"}},
        ScopeCase{"OneLevelOfLeaf", "cn=bob,ou=people,dc=example,dc=com", LDAP_SCOPE_ONELEVEL,
                  {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LdifTree, FilterAndMissingBase) {
  EXPECT_EQ(SearchDns(be_, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(cn=b*)").second,
            Dns{"cn=bob,ou=people,dc=example,dc=com"});
  auto [rc, dns] = SearchDns(be_, "cn=nobody,dc=example,dc=com", LDAP_SCOPE_SUBTREE);
  EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT);
  EXPECT_TRUE(dns.empty());
  // The failure is both returned and sent to the client, so the two are checked separately.
  EXPECT_EQ(recorded_.results.back().err, LDAP_NO_SUCH_OBJECT);
}

TEST_F(LdifTree, SenderStopEndsTheWalk) {
  // This makes sending an entry report a size limit. The base is the first entry sent, so it is
  // the only DN recorded, and the walk must hand the same code back instead of going on to
  // ou=groups.
  recorded_.entry_result = LDAP_SIZELIMIT_EXCEEDED;
  auto [rc, dns] = SearchDns(be_, "dc=example,dc=com", LDAP_SCOPE_SUBTREE);
  EXPECT_EQ(rc, LDAP_SIZELIMIT_EXCEEDED);
  EXPECT_EQ(dns, Dns{"dc=example,dc=com"});
}

TEST_F(LdifTree, StrayFilesAreIgnoredAndVanishedFilesAreErrors) {
  // The children of an entry lie in a directory named like its file without ".ldif".
  const std::string people = dir_ / "dc=example,dc=com/ou=people";
  WriteFile(people + "/cn=tmp.XXAbc1", "half");  // a temporary left by a crash
  WriteFile(people + "/x.ldi", "");
  WriteFile(people + "/a.ldif", "");              // shorter than 7 bytes
  // Only al and bob count: none of the three stray names is taken for an entry, and cn=deep is one
  // level too low.
  EXPECT_EQ(SearchDns(be_, "ou=people,dc=example,dc=com", LDAP_SCOPE_ONELEVEL).second.size(), 2u);

  // A listed entry file that cannot be read (a dangling link stands for one removed meanwhile).
  ASSERT_EQ(symlink("/nonexistent", (people + "/cn=gone.ldif").c_str()), 0);
  // The link's name is still listed, but opening it fails, and unlike a mode change this also
  // works when the tests run as root.
  auto [rc, dns] = SearchDns(be_, "ou=people,dc=example,dc=com", LDAP_SCOPE_ONELEVEL);
  EXPECT_EQ(rc, LDAP_OTHER);
  EXPECT_EQ(recorded_.results.back().text, "internal error (did someone just remove an entry file?)");
  // "cn=gone" sorts after al and bob, so both were already sent when the walk met the unreadable
  // file. An error does not take back earlier entries.
  EXPECT_EQ(dns, (Dns{"cn=al,ou=people,dc=example,dc=com", "cn=bob,ou=people,dc=example,dc=com"}));
}

TEST_F(LdifTest, IndexedNamesAreListedInIndexOrder) {
  BackendDB *be = MakeDb("ou=cfg");
  ASSERT_EQ(AddNamed(be, "ou=cfg"), 0);
  // Added out of order on purpose. The number in braces is compared as a number, so {2} comes
  // before {10}, where a comparison of text would put {10} first. The name without an index
  // precedes them all, even {-1}.
  for (const char *rdn : {"cn={1}b", "cn={0}z", "cn=a", "cn={10}c", "cn={-1}f", "cn={2}"})
    ASSERT_EQ(AddNamed(be, std::string(rdn) + ",ou=cfg"), 0) << rdn;
  EXPECT_EQ(SearchDns(be, "ou=cfg", LDAP_SCOPE_ONELEVEL).second,
            (Dns{"cn=a,ou=cfg", "cn={-1}f,ou=cfg", "cn={0}z,ou=cfg", "cn={1}b,ou=cfg",
                 "cn={2},ou=cfg", "cn={10}c,ou=cfg"}));
}

TEST_F(LdifTest, ListingOrderOfIndexRules) {
  BackendDB *be = MakeDb("ou=cfg");
  const std::string dir = dir_ / "ou=cfg";
  ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
  // Names only: the listing does not read the files.
  for (const char *name : {"vdcDatabase={1}kvt.ldif", "vdcDatabase={-1}frontend.ldif",
                           "vdcDatabase={0}config.ldif", "x{5}y.ldif", "x{3}y.ldif",
                           "cn=q{x}.ldif"})
    WriteFile(dir + "/" + name, "");
  TestOp t(LDAP_REQ_SEARCH, be, "ou=cfg");
  // The berval borrows the string's buffer, so dir has to outlive the call.
  berval path{dir.size(), const_cast<char *>(dir.c_str())};
  LdifDirEntry *list = nullptr;
  ber_len_t maxlen = 0;
  ASSERT_EQ(ldif_readdir(t.op(), t.rs(), &path, &list, &maxlen), 0);
  Dns names;
  std::vector<int> indexes;
  // The listing leaves each name cut short at lde_cut, with the byte that stood there kept in
  // lde_saved. Putting it back first makes the full file name readable again.
  while (list != nullptr) {
    *list->lde_cut = list->lde_saved;
    names.emplace_back(list->lde_name);
    indexes.push_back(list->lde_index);
    // The link has to be read before the node is freed.
    LdifDirEntry *next = list->lde_next;
    ber_memfree(list);
    list = next;
  }
  // "x{5}y" is no index (neither "=" before "{" nor "}" before ".ldif"): its key is the name.
  EXPECT_EQ(names, (Dns{"cn=q{x}.ldif", "vdcDatabase={-1}frontend.ldif",
                        "vdcDatabase={0}config.ldif", "vdcDatabase={1}kvt.ldif", "x{3}y.ldif",
                        "x{5}y.ldif"}));
  // -1 is a real index, distinct from LDIF_NO_INDEX. In "cn=q{x}.ldif" the brace does not follow
  // the "=" and holds no number, so that name has no index either.
  EXPECT_EQ(indexes, (std::vector<int>{LDIF_NO_INDEX, -1, 0, 1, LDIF_NO_INDEX, LDIF_NO_INDEX}));
  // The longest name is measured with its ".ldif": 29 bytes here, against 26 for
  // "vdcDatabase={0}config.ldif".
  EXPECT_EQ(maxlen, std::strlen("vdcDatabase={-1}frontend.ldif"));
}

TEST_F(LdifTest, EmptySuffixListsTheTopLevelFiles) {
  BackendDB *be = MakeDb("");
  ASSERT_EQ(AddNamed(be, "dc=one"), 0);
  ASSERT_EQ(AddNamed(be, "dc=two"), 0);
  ASSERT_EQ(AddNamed(be, "cn=x,dc=two"), 0);
  // The empty base has no entry of its own, so even the subtree search starts with dc=one and
  // sends nothing for "".
  EXPECT_EQ(SearchDns(be, "", LDAP_SCOPE_ONELEVEL).second, (Dns{"dc=one", "dc=two"}));
  EXPECT_EQ(SearchDns(be, "", LDAP_SCOPE_SUBTREE).second, (Dns{"dc=one", "dc=two", "cn=x,dc=two"}));

  // A database directory that does not exist is an error of its own.
  BackendDB *gone = MakeDb("", dir_ / "missing");
  // Contrast this with the one-level search of a leaf, where a missing children directory just
  // means no children.
  auto [rc, dns] = SearchDns(gone, "", LDAP_SCOPE_ONELEVEL);
  EXPECT_EQ(rc, LDAP_OTHER);
  EXPECT_EQ(recorded_.results.back().text, "internal error (database directory does not exist)");
}

class LdifBind : public LdifTree {
 protected:
  int Bind(const std::string &dn, const std::string &password) {
    TestOp t(LDAP_REQ_BIND, be_, dn);
    t.op()->orb_method = LDAP_AUTH_SIMPLE;
    // The credentials point into the caller's string, which lives until the bind returns.
    t.op()->orb_credentials = {password.size(), const_cast<char *>(password.c_str())};
    return ldif_back_bind(t.op(), t.rs());
  }
};

TEST_F(LdifBind, ChecksTheEntrysPassword) {
  ASSERT_EQ(Add(be_, "dn: cn=pw,dc=example,dc=com\nobjectClass: person\ncn: pw\nsn: pw\n"
                     "userPassword: secret\n"),
            0);
  // Counted after the add, which recorded a result of its own.
  const std::size_t before = recorded_.results.size();
  EXPECT_EQ(Bind("cn=pw,dc=example,dc=com", "secret"), 0);
  EXPECT_EQ(recorded_.results.size(), before);  // the frontend sends the success
  // A refused password returns 1, not an LDAP code; the code is found in the result that was sent.
  EXPECT_EQ(Bind("cn=pw,dc=example,dc=com", "wrong"), 1);
  EXPECT_EQ(recorded_.results.back().err, LDAP_INVALID_CREDENTIALS);
  EXPECT_EQ(Bind("cn=bob,ou=people,dc=example,dc=com", "secret"), 1);
  EXPECT_EQ(recorded_.results.back().err, LDAP_INAPPROPRIATE_AUTH);
  // A missing entry gets the same result code as a wrong password, not LDAP_NO_SUCH_OBJECT. Here
  // the return value is the code itself rather than 1.
  EXPECT_EQ(Bind("cn=nobody,dc=example,dc=com", "secret"), LDAP_INVALID_CREDENTIALS);
  EXPECT_EQ(recorded_.results.back().err, LDAP_INVALID_CREDENTIALS);
}

// Adds a referral object below ou=people and registers the manageDsaIT control, whose id the tests
// need to set it on an operation.
class LdifReferrals : public LdifTree {
 protected:
  void SetUp() override {
    LdifTree::SetUp();
    ASSERT_EQ(register_supported_control2("2.16.840.1.113730.3.4.2", VDS_USE_SEARCH, nullptr,
                                          nullptr, 0, &cid_),
              0);
    // extensibleObject is what lets the referral object carry cn. The ref value ends in a space
    // and a label, which must not show up in the URLs sent to clients.
    ASSERT_EQ(Add(be_, "dn: cn=far,ou=people,dc=example,dc=com\nobjectClass: referral\n"
                       "objectClass: extensibleObject\ncn: far\n"
                       "ref: ldap://other.example/cn=far,dc=other label\n"),
              0)
        << recorded_.results.back().text;
  }
  void TearDown() override {
    controls_destroy();
    LdifTree::TearDown();
  }
  // The referral check of a request for the DN: its result.
  int Check(ber_tag_t tag, const std::string &dn, bool manage) {
    TestOp t(tag, be_, dn);
    if (tag == LDAP_REQ_SEARCH) t.op()->ors_search_scope = LDAP_SCOPE_SUBTREE;
    if (manage) t.ManageDsaIt(cid_);
    return ldif_back_referrals(t.op(), t.rs());
  }
  int cid_ = 0;
};

// manageDsaIT lifts the referral only for the object itself; a DN below it is referred with or
// without the control. In the URL, the part of the request DN above the referral object is swapped
// for the URL's own DN: cn=x,cn=far,ou=people,dc=example,dc=com becomes cn=x,cn=far,dc=other.
TEST_F(LdifReferrals, RequestsAtOrBelowAReferralAreReferred) {
  // The referral's URL is rewritten to point at the target below the referred DN.
  struct {
    const char *dn;
    bool manage;
    int rc;
    const char *url;
  } cases[] = {
      {"cn=far,ou=people,dc=example,dc=com", false, LDAP_REFERRAL,
       "ldap://other.example/cn=far,dc=other"},
      {"cn=far,ou=people,dc=example,dc=com", true, 0, ""},  // the object itself under manageDsaIT
      {"cn=x,cn=far,ou=people,dc=example,dc=com", false, LDAP_REFERRAL,
       "ldap://other.example/cn=x,cn=far,dc=other"},
      {"cn=y,cn=x,cn=far,ou=people,dc=example,dc=com", true, LDAP_REFERRAL,
       "ldap://other.example/cn=y,cn=x,cn=far,dc=other"},
      {"cn=bob,ou=people,dc=example,dc=com", false, 0, ""},
      {"cn=new,cn=bob,ou=people,dc=example,dc=com", false, 0, ""},  // nearest ancestor is no referral
      {"cn=z,dc=nowhere,dc=example,dc=com", false, 0, ""},
  };
  for (const auto &c : cases) {
    const std::size_t before = recorded_.results.size();
    EXPECT_EQ(Check(LDAP_REQ_MODIFY, c.dn, c.manage), c.rc) << c.dn;
    if (c.rc == LDAP_REFERRAL) {
      ASSERT_EQ(recorded_.results.size(), before + 1) << c.dn;
      EXPECT_EQ(recorded_.results.back().err, LDAP_REFERRAL);
      // The matched DN names the referral object, however far below it the request points.
      EXPECT_EQ(recorded_.results.back().matched, "cn=far,ou=people,dc=example,dc=com");
      EXPECT_EQ(recorded_.results.back().refs, Dns{c.url});
    } else {
      // A return of 0 means that the operation may go on, so nothing may have been sent yet. This
      // holds for a missing parent too: cn=z below dc=nowhere is no error of this check.
      EXPECT_EQ(recorded_.results.size(), before) << c.dn;
    }
  }
}

TEST_F(LdifReferrals, SearchSendsReferralObjectsAsReferencesWithoutManageDsaIt) {
  auto [rc, dns] = SearchDns(be_, "ou=people,dc=example,dc=com", LDAP_SCOPE_ONELEVEL);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(dns, (Dns{"cn=al,ou=people,dc=example,dc=com", "cn=bob,ou=people,dc=example,dc=com"}));
  EXPECT_EQ(recorded_.references, Dns{"cn=far,ou=people,dc=example,dc=com"});

  // The recorder accumulates, so the first search's entries would otherwise be counted again.
  recorded_.entries.clear();
  recorded_.references.clear();
  TestOp t(LDAP_REQ_SEARCH, be_, "ou=people,dc=example,dc=com");
  t.Search(LDAP_SCOPE_ONELEVEL);
  t.ManageDsaIt(cid_);
  EXPECT_EQ(ldif_back_search(t.op(), t.rs()), 0);
  // al, bob and now cn=far as an ordinary entry.
  EXPECT_EQ(recorded_.entries.size(), 3u);
  EXPECT_TRUE(recorded_.references.empty());
}

TEST_F(LdifReferrals, ReferralWithoutUrlsIsABadReferralObject) {
  // A referral object whose file was made by hand without ref values.
  const std::string file = dir_ / "dc=example,dc=com/cn=bare.ldif";
  // The file names only the RDN, as entry files do; the rest of the DN comes from its place in the
  // tree. It has no checksum line, which the reader accepts.
  WriteFile(file, "dn: cn=bare\nobjectClass: referral\nobjectClass: extensibleObject\ncn: bare\n");
  TestOp t(LDAP_REQ_DELETE, be_, "cn=bare,dc=example,dc=com");
  EXPECT_EQ(ldif_back_referrals(t.op(), t.rs()), LDAP_OTHER);
  EXPECT_STREQ(t.rs()->sr_text, "bad referral object");
}

TEST_F(LdifTree, EntryFetchChecksTheClass) {
  TestOp t(LDAP_REQ_SEARCH, be_, "dc=example,dc=com");
  std::string dn = "cn=bob,ou=people,dc=example,dc=com";
  berval ndn{dn.size(), dn.data()};
  Entry *e = nullptr;
  // A null class means that any entry will do. The caller owns the entry it gets and frees it.
  ASSERT_EQ(ldif_back_entry_get(t.op(), &ndn, nullptr, nullptr, 0, &e), 0);
  EXPECT_EQ(Str(e->e_nname), dn);
  entry_free(e);
  EXPECT_EQ(ldif_back_entry_get(t.op(), &ndn, oc_find("person"), nullptr, 0, &e), 0);
  entry_free(e);
  // bob exists but is no organizationalUnit, so the answer differs from that for a missing entry.
  // The pointer still holds the entry freed above, so the null check below shows that the fetch
  // resets it.
  EXPECT_EQ(ldif_back_entry_get(t.op(), &ndn, oc_find("organizationalUnit"), nullptr, 0, &e),
            LDAP_NO_SUCH_ATTRIBUTE);
  EXPECT_EQ(e, nullptr);
  std::string missing = "cn=none,dc=example,dc=com";
  berval mndn{missing.size(), missing.data()};
  EXPECT_EQ(ldif_back_entry_get(t.op(), &mndn, nullptr, nullptr, 0, &e), LDAP_NO_SUCH_OBJECT);
  // The operation's request DN is back as it was.
  EXPECT_EQ(Str(t.op()->o_req_ndn), "dc=example,dc=com");
}

}  // namespace
}  // namespace ldif_test
