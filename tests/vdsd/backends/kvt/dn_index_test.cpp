// The DN index: its records and subtree counts under adds and deletes, lookups with the
// closest existing ancestor, superiors, children, rebuilt DNs, the order of siblings, scope
// tests and the tree walk.
#include "kvt_fixture.h"

namespace kvt_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class DnIndex : public KvtTest {
 protected:
  // Adds an entry under the parent in its own write transaction: its ID.
  ID Add(const std::string &dn, ID parent) {
    std::string ndn = dn;
    for (char &ch : ndn) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return Store(MakeEntry(dn, ndn, {{"objectClass", {"top"}}}), parent);
  }

  // Every record of "dn2i": "key S nrdn|rdn parent" or "key L nrdn|rdn child count".
  std::vector<std::string> Dump() {
    std::vector<std::string> out;
    KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
    KvtCursorHandle *mc = Cursor(txn, KVT_DN2I);
    KvtValue k{}, d{};
    for (int rc = kvt_cursor_get(mc, &k, &d, KVT_CUR_FIRST); rc == 0;
         rc = kvt_cursor_get(mc, &k, &d, KVT_CUR_NEXT)) {
      ID key;
      std::memcpy(&key, k.mv_data, 8);
      const auto *p = static_cast<const unsigned char *>(d.mv_data);
      const bool link = (p[0] & 0x80) != 0;
      const std::size_t nlen = (static_cast<std::size_t>(p[0] & 0x7F) << 8) | p[1];
      const std::size_t tail = link ? 16 : 8;
      const std::string nrdn(reinterpret_cast<const char *>(p + 2), nlen);
      const std::string rdn(reinterpret_cast<const char *>(p + 3 + nlen), d.mv_size - nlen - 4 - tail);
      ID a, b = 0;
      std::memcpy(&a, p + d.mv_size - tail, 8);
      if (link) std::memcpy(&b, p + d.mv_size - 8, 8);
      std::string s = std::to_string(key) + (link ? " L " : " S ") + nrdn + "|" + rdn + " " +
                      std::to_string(a);
      if (link) s += " " + std::to_string(b);
      out.push_back(s);
    }
    kvt_cursor_close(mc);
    kvt_txn_abort(txn);
    return out;
  }

  // The IDs a walk of the scope delivers from the base.
  std::vector<ID> Walk(ID base, int scope) {
    Op()->ors_search_scope = scope;
    auto sw = std::make_unique<ScopeWalk>();
    std::vector<ID2> scopes(KVT_MAX_RDNS + 1);
    sw->sw_scopes = scopes.data();
    sw->sw_txn = Begin(KVT_READ_ONLY);
    sw->sw_id = base;
    std::vector<ID> out;
    int rc;
    while ((rc = kvt_dn2id_walk(Op(), sw.get())) == 0) out.push_back(sw->sw_id);
    EXPECT_EQ(rc, KVT_NOTFOUND);
    kvt_cursor_close(sw->sw_cursor);
    kvt_txn_abort(sw->sw_txn);
    return out;
  }
};

TEST_F(DnIndex, RecordsOfASmallTreeAndTheirBytes) {
  OpenDb();
  EXPECT_EQ(Add("dc=Example,dc=com", 0), 1u);
  EXPECT_THAT(Dump(), ElementsAre("0 S | 0", "0 L dc=example,dc=com|dc=Example,dc=com 1 1",
                                  "1 S dc=example,dc=com|dc=Example,dc=com 0"));
  // The top entry's link record byte by byte.
  KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
  KvtCursorHandle *mc = Cursor(txn, KVT_DN2I);
  ID zero = 0;
  KvtValue k{8, &zero}, d{};
  ASSERT_EQ(kvt_cursor_get(mc, &k, &d, KVT_CUR_SEEK), 0);
  EXPECT_EQ(d.mv_size, 12u);
  ASSERT_EQ(kvt_cursor_get(mc, &k, &d, KVT_CUR_NEXT_DUP), 0);
  std::string expected = std::string("\x80\x11", 2) + "dc=example,dc=com" + '\0' +
                         "dc=Example,dc=com" + '\0';
  ID one = 1;
  expected.append(reinterpret_cast<char *>(&one), 8).append(reinterpret_cast<char *>(&one), 8);
  EXPECT_EQ(std::string(static_cast<char *>(d.mv_data), d.mv_size), expected);
  kvt_cursor_close(mc);
  kvt_txn_abort(txn);

  EXPECT_EQ(Add("ou=People,dc=Example,dc=com", 1), 2u);
  EXPECT_EQ(Add("ou=Staff,ou=People,dc=Example,dc=com", 2), 3u);
  EXPECT_EQ(Add("cn=Alice,ou=Staff,ou=People,dc=Example,dc=com", 3), 4u);
  EXPECT_THAT(Dump(), ElementsAre("0 S | 0", "0 L dc=example,dc=com|dc=Example,dc=com 1 4",
                                  "1 S dc=example,dc=com|dc=Example,dc=com 0",
                                  "1 L ou=people|ou=People 2 3", "2 S ou=people|ou=People 1",
                                  "2 L ou=staff|ou=Staff 3 2", "3 S ou=staff|ou=Staff 2",
                                  "3 L cn=alice|cn=Alice 4 1", "4 S cn=alice|cn=Alice 3"));

  Delete("cn=alice,ou=staff,ou=people,dc=example,dc=com");
  EXPECT_THAT(Dump(), ElementsAre("0 S | 0", "0 L dc=example,dc=com|dc=Example,dc=com 1 3",
                                  "1 S dc=example,dc=com|dc=Example,dc=com 0",
                                  "1 L ou=people|ou=People 2 2", "2 S ou=people|ou=People 1",
                                  "2 L ou=staff|ou=Staff 3 1", "3 S ou=staff|ou=Staff 2"));
}

TEST_F(DnIndex, SiblingsSortByNormalizedLengthThenBytes) {
  OpenDb();
  const ID top = Add("dc=Example,dc=com", 0);
  Add("ou=bb,dc=Example,dc=com", top);
  Add("ou=c,dc=Example,dc=com", top);
  Add("ou=a,dc=Example,dc=com", top);
  // IDs 2 (ou=bb), 3 (ou=c), 4 (ou=a): one level delivers a, c, bb.
  EXPECT_THAT(Walk(top, 1), ElementsAre(4u, 3u, 2u));
}

// Duplicates of one key: the two length-word bytes first, then the nRDN bytes as strncmp
// orders them (unsigned, nothing after a NUL in both counts), across eight-byte words too.
TEST(DnIndexOrder, DuplicatesCompareByLengthWordThenNormalizedBytes) {
  struct Case {
    std::string a, b;  // the bytes after the length word; a link record's word when linked
    bool a_linked, b_linked;
    int sign;
  };
  const std::string word8 = "ou=abcde";  // eight bytes
  const Case cases[] = {
      {"", "ou=a", false, true, -1},                      // the self record comes first
      {"ou=a", "ou=bb", true, true, -1},                  // shorter first
      {"ou=b", "ou=a", true, true, 1},
      {"ou=a", "ou=a", true, true, 0},
      {word8 + "x", word8 + "y", true, true, -1},         // differs after a whole word
      {word8 + word8 + "z", word8 + word8 + "z", true, true, 0},
      {"uid=user12345", "uid=user12346", true, true, -1},
      {"ou=\\C3\\A9", "ou=\\C3\\A8", true, true, 1},
      {"ou=\xe9", "ou=z", false, false, 1},  // bytes compare unsigned
      {std::string("ou=\xe9") + "xxxxxxxx", "ou=zxxxxxxx\x01", true, true, 1},
      {std::string("ab\0cdefghij", 11), std::string("ab\0cdefghik", 11), true, true, 0},
      {std::string("abcdefgh\0xy", 11), std::string("abcdefgh\0zz", 11), true, true, 0},
      {std::string("abcdefg\0", 8), std::string("abcdefgh", 8), true, true, -1},
  };
  auto record = [](const std::string &nrdn, bool linked) {
    std::string r;
    r += static_cast<char>((linked ? 0x80 : 0) | ((nrdn.size() >> 8) & 0x7f));
    r += static_cast<char>(nrdn.size() & 0xff);
    return r + nrdn;
  };
  auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
  for (const Case &c : cases) {
    const std::string ra = record(c.a, c.a_linked), rb = record(c.b, c.b_linked);
    KvtValue va{ra.size(), const_cast<char *>(ra.data())};
    KvtValue vb{rb.size(), const_cast<char *>(rb.data())};
    EXPECT_EQ(sign(kvt_dup_compare(&va, &vb)), c.sign) << c.a << " / " << c.b;
    EXPECT_EQ(sign(kvt_dup_compare(&vb, &va)), -c.sign) << c.b << " / " << c.a;
  }
}

TEST_F(DnIndex, SubtreeWalkGoesLevelByLevel) {
  OpenDb();
  const ID base = Add("dc=Example,dc=com", 0);
  const ID c1 = Add("ou=c1,dc=Example,dc=com", base);
  const ID c2 = Add("ou=c2,dc=Example,dc=com", base);
  const ID g1 = Add("ou=g1,ou=c1,dc=Example,dc=com", c1);
  const ID g2 = Add("ou=g2,ou=c1,dc=Example,dc=com", c1);
  EXPECT_THAT(Walk(base, 2), ElementsAre(base, c1, c2, g1, g2));
  EXPECT_THAT(Walk(base, 1), ElementsAre(c1, c2));
  EXPECT_THAT(Walk(base, 3), ElementsAre(c1, c2, g1, g2));
  EXPECT_THAT(Walk(base, 0), ElementsAre(base));
  EXPECT_THAT(Walk(c1, 2), ElementsAre(c1, g1, g2));
}

struct LookupCase {
  const char *name;
  const char *ndn;
  int rc;
  ID id;
  const char *matched;   // nullptr: none
  const char *nmatched;
};

class Lookups : public DnIndex, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(Lookups, FindTheEntryOrItsClosestAncestor) {
  const LookupCase &c = GetParam();
  OpenDb();
  const ID top = Add("dc=Example,dc=com", 0);
  Add("ou=People,dc=Example,dc=com", top);
  KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
  berval ndn = Bv(c.ndn);
  ID id = 99;
  berval matched{0, nullptr}, nmatched{0, nullptr};
  EXPECT_EQ(kvt_dn2id(Op(), txn, nullptr, &ndn, &id, nullptr, &matched, &nmatched), c.rc);
  EXPECT_EQ(id, c.id);
  if (c.matched == nullptr)
    EXPECT_EQ(matched.bv_val, nullptr);
  else
    EXPECT_EQ(Str(matched), c.matched);
  EXPECT_EQ(Str(nmatched), c.nmatched);

  Entry *e = nullptr;
  const int rc = kvt_dn2entry(Op(), txn, nullptr, &ndn, &e, nullptr, 1);
  EXPECT_EQ(rc, c.rc);
  if (c.id != 0) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->e_id, c.id);
    EXPECT_EQ(Str(e->e_name), c.matched);
    EXPECT_EQ(Str(e->e_nname), c.nmatched);
    kvt_entry_return(Op(), e);
  } else {
    EXPECT_EQ(e, nullptr);
  }
  kvt_txn_abort(txn);
}

INSTANTIATE_TEST_SUITE_P(
    Dns, Lookups,
    ::testing::Values(
        LookupCase{"Top", "dc=example,dc=com", 0, 1, "dc=Example,dc=com", "dc=example,dc=com"},
        LookupCase{"Child", "ou=people,dc=example,dc=com", 0, 2, "ou=People,dc=Example,dc=com",
                   "ou=people,dc=example,dc=com"},
        LookupCase{"MissingLeaf", "cn=bob,ou=people,dc=example,dc=com", KVT_NOTFOUND, 2,
                   "ou=People,dc=Example,dc=com", "ou=people,dc=example,dc=com"},
        LookupCase{"MissingMiddle", "cn=bob,ou=staff,dc=example,dc=com", KVT_NOTFOUND, 1,
                   "dc=Example,dc=com", "dc=example,dc=com"},
        LookupCase{"MissingSuffix", "dc=example,dc=org", KVT_NOTFOUND, 0, nullptr, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DnIndex, EmptySuffixMatchesTheEmptyDn) {
  OpenDb("");
  const ID top = Add("dc=com", 0);
  Add("dc=Example,dc=com", top);
  KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
  berval ndn = Bv("dc=org");
  ID id = 9;
  berval matched{0, nullptr}, nmatched{0, nullptr};
  EXPECT_EQ(kvt_dn2id(Op(), txn, nullptr, &ndn, &id, nullptr, &matched, &nmatched),
            KVT_NOTFOUND);
  EXPECT_EQ(id, 0u);
  ASSERT_NE(matched.bv_val, nullptr);
  EXPECT_EQ(matched.bv_len, 0u);
  ndn = Bv("dc=example,dc=com");
  EXPECT_EQ(kvt_dn2id(Op(), txn, nullptr, &ndn, &id, nullptr, &matched, nullptr), 0);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(Str(matched), "dc=Example,dc=com");
  kvt_txn_abort(txn);
}

TEST_F(DnIndex, SuperiorsChildrenAndRebuiltNames) {
  OpenDb();
  const ID top = Add("dc=Example,dc=com", 0);
  const ID people = Add("ou=People,dc=Example,dc=com", top);
  const ID alice = Add("cn=Alice,ou=People,dc=Example,dc=com", people);
  KvtTxnHandle *txn = Begin(KVT_READ_ONLY);

  std::vector<ID> ids(IDL_MEM_SIZE);
  berval ndn = Bv("cn=alice,ou=people,dc=example,dc=com");
  ASSERT_EQ(kvt_dn2sups(Op(), txn, &ndn, ids.data()), 0);
  EXPECT_EQ(std::vector<ID>(ids.begin(), ids.begin() + 3), (std::vector<ID>{2, top, people}));
  ids[0] = 0;
  ndn = Bv("cn=bob,ou=staff,dc=example,dc=com");
  EXPECT_EQ(kvt_dn2sups(Op(), txn, &ndn, ids.data()), KVT_NOTFOUND);
  EXPECT_EQ(ids[0], 0u);

  Entry probe{};
  probe.e_id = people;
  EXPECT_EQ(kvt_dn2id_children(Op(), txn, &probe), 0);
  probe.e_id = alice;
  EXPECT_EQ(kvt_dn2id_children(Op(), txn, &probe), KVT_NOTFOUND);

  KvtCursorHandle *mc = nullptr;
  berval name{}, nname{};
  ASSERT_EQ(kvt_id2name(Op(), txn, &mc, alice, &name, &nname), 0);
  EXPECT_EQ(Str(name), "cn=Alice,ou=People,dc=Example,dc=com");
  EXPECT_EQ(Str(nname), "cn=alice,ou=people,dc=example,dc=com");
  ASSERT_EQ(kvt_id2name(Op(), txn, &mc, 0, &name, &nname), 0);
  EXPECT_EQ(name.bv_len, 0u);
  kvt_cursor_close(mc);
  kvt_txn_abort(txn);
}

TEST_F(DnIndex, ScopeFilterAndScopeTest) {
  OpenDb();
  const ID top = Add("dc=Example,dc=com", 0);
  const ID a = Add("ou=a,dc=Example,dc=com", top);
  const ID b = Add("ou=b,dc=Example,dc=com", top);
  const ID a1 = Add("cn=x,ou=a,dc=Example,dc=com", a);
  KvtTxnHandle *txn = Begin(KVT_READ_ONLY);

  // Of {b, a1, top} only a1 lies below a.
  Op()->ors_search_scope = 2;
  std::vector<ID> ids = {3, b, a1, top}, res(4);
  std::sort(ids.begin() + 1, ids.end());
  ASSERT_EQ(kvt_idscope(Op(), txn, a, ids.data(), res.data()), 0);
  EXPECT_EQ(std::vector<ID>(res.begin(), res.begin() + 2), (std::vector<ID>{1, a1}));
  EXPECT_EQ(std::vector<ID>(ids.begin(), ids.begin() + 3), (std::vector<ID>{2, top, b}));

  // The scope roots are a (null value); a1 meets it one step up, b never does.
  auto sw = std::make_unique<ScopeWalk>();
  std::vector<ID2> scopes(16);
  scopes[0].mid = 1;
  scopes[1] = ID2{a, KvtValue{0, nullptr}};
  sw->sw_scopes = scopes.data();
  sw->sw_txn = txn;
  sw->sw_id = a1;
  ASSERT_EQ(kvt_idscopes(Op(), sw.get()), 0);
  EXPECT_EQ(sw->sw_nscope, 1);
  EXPECT_EQ(sw->sw_numrdns, 1);
  EXPECT_EQ(Str(sw->sw_nrdns[0]), "cn=x");
  sw->sw_id = b;
  sw->sw_numrdns = sw->sw_nscope = 0;
  ASSERT_EQ(kvt_idscopes(Op(), sw.get()), 0);
  EXPECT_EQ(sw->sw_nscope, 0);
  // b's parent, the top entry, was cached on the way.
  EXPECT_EQ(scopes[0].mid, 2u);
  kvt_cursor_close(sw->sw_cursor);
  kvt_txn_abort(txn);
}

// The superiors recorded on the way down to a base are the base's superiors, and a scope test
// that stops at one of them decides every ID and scope as the full climb does, with the same
// RDNs collected for the IDs in scope.
TEST_F(DnIndex, SuperiorsOfTheBaseDecideTheScopeTestAsTheClimbDoes) {
  OpenDb();
  const ID top = Add("dc=Example,dc=com", 0);
  const ID a = Add("ou=a,dc=Example,dc=com", top);
  const ID b = Add("ou=b,dc=Example,dc=com", top);
  const ID a1 = Add("cn=x,ou=a,dc=Example,dc=com", a);
  const ID a1x = Add("cn=y,cn=x,ou=a,dc=Example,dc=com", a1);
  const ID b1 = Add("cn=z,ou=b,dc=Example,dc=com", b);
  const std::vector<ID> all = {top, a, b, a1, a1x, b1};
  struct BaseCase {
    const char *ndn;
    ID id;
    std::vector<ID> superiors;
  };
  const std::vector<BaseCase> bases = {
      {"dc=example,dc=com", top, {}},
      {"ou=a,dc=example,dc=com", a, {top}},
      {"cn=x,ou=a,dc=example,dc=com", a1, {top, a}},
      {"cn=y,cn=x,ou=a,dc=example,dc=com", a1x, {top, a, a1}},
      {"ou=b,dc=example,dc=com", b, {top}},
  };
  KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
  int in_scope = 0;
  for (const BaseCase &bc : bases) {
    berval ndn = Bv(bc.ndn);
    ID id = 0;
    KvtAncestors anc{};
    ASSERT_EQ(kvt_dn2id(Op(), txn, nullptr, &ndn, &id, nullptr, nullptr, nullptr, &anc), 0);
    EXPECT_EQ(anc.ka_of, bc.id) << bc.ndn;
    EXPECT_EQ(std::vector<ID>(anc.ka_ids, anc.ka_ids + anc.ka_count), bc.superiors) << bc.ndn;
    for (int scope : {1, 2, 3}) {
      Op()->ors_search_scope = scope;
      for (ID cand : all) {
        int nscope[2] = {};
        std::vector<std::string> rdns[2];
        for (int with : {0, 1}) {
          auto sw = std::make_unique<ScopeWalk>();
          std::vector<ID2> scopes(16);
          scopes[0].mid = 1;
          scopes[1] = ID2{bc.id, KvtValue{0, nullptr}};
          sw->sw_scopes = scopes.data();
          sw->sw_txn = txn;
          sw->sw_id = cand;
          if (with != 0) sw->sw_outside = anc;
          ASSERT_EQ(kvt_idscopes(Op(), sw.get()), 0);
          nscope[with] = sw->sw_nscope;
          if (sw->sw_nscope != 0)
            for (int i = 0; i < sw->sw_numrdns; ++i) rdns[with].push_back(Str(sw->sw_nrdns[i]));
          kvt_cursor_close(sw->sw_cursor);
        }
        EXPECT_EQ(nscope[1], nscope[0]) << bc.ndn << " scope " << scope << " id " << cand;
        EXPECT_EQ(rdns[1], rdns[0]) << bc.ndn << " scope " << scope << " id " << cand;
        in_scope += nscope[0] != 0 ? 1 : 0;
      }
    }
  }
  // Below top 5 IDs (subtree and children) and 2 one level down; below a 2 and 1; below a1
  // 1 and 1; below b 1 and 1; none below a1x.
  EXPECT_EQ(in_scope, 5 * 2 + 2 + 2 * 2 + 1 + 1 * 2 + 1 + 1 * 2 + 1);

  // A DN not found records no ID its superiors lead to.
  berval missing = Bv("cn=w,ou=a,dc=example,dc=com");
  ID id = 0;
  KvtAncestors anc{};
  EXPECT_EQ(kvt_dn2id(Op(), txn, nullptr, &missing, &id, nullptr, nullptr, nullptr, &anc),
            KVT_NOTFOUND);
  EXPECT_EQ(anc.ka_of, NOID);
  kvt_txn_abort(txn);
}

// An RDN too long for the DN index is refused when the entry is linked in (so the add or the
// rename answers for it), not met by a failure or an assertion later.
TEST_F(DnIndex, OverLongRdnIsRefusedAtAdd) {
  OpenDb();
  const ID top = Add("dc=Example,dc=com", 0);
  const std::string rdn = "cn=" + std::string(243, 'x');
  const std::string dn = rdn + ",dc=Example,dc=com";
  const std::string ndn = rdn + ",dc=example,dc=com";
  berval bdn = Bv(dn), bndn = Bv(ndn);
  const char *text = nullptr;
  EXPECT_EQ(kvt_dn_rdn_check(be_, &bdn, &bndn, &text), 80);
  EXPECT_STREQ(text, "RDN too long for the DN index");
  // Both forms of 245 bytes and 20 more make the largest record the index holds.
  const std::string fits = "cn=" + std::string(242, 'x');
  const std::string fits_dn = fits + ",dc=Example,dc=com", fits_ndn = fits + ",dc=example,dc=com";
  berval fdn = Bv(fits_dn), fndn = Bv(fits_ndn);
  EXPECT_EQ(kvt_dn_rdn_check(be_, &fdn, &fndn, &text), 0);

  Entry *e = MakeEntry(dn, ndn, {{"objectClass", {"top"}}});
  e->e_id = 2;
  KvtTxnHandle *txn = Begin();
  KvtCursorHandle *dp = Cursor(txn, KVT_DN2I);
  KvtCursorHandle *dd = Cursor(txn, KVT_DN2I);
  EXPECT_EQ(kvt_dn2id_add(Op(), dp, dd, top, 1, e), EINVAL);
  kvt_cursor_close(dp);
  kvt_cursor_close(dd);
  kvt_txn_abort_w(Ki(), txn);
  EXPECT_EQ(Dump().size(), 3u);
}

}  // namespace
}  // namespace kvt_test
