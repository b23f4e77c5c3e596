// hdb's entry cache on its hierarchical DN index: entries found by ID get their chain of
// ancestors built from the parent links and their DN from the chain's RDNs; a parent walk that
// fails leaves no half-linked node; DN look-ups with the closest ancestor; children counted
// from the index; scope lists from walks and from the cache; a subtree move whose cached DNs
// are rebuilt when next found.
#include <algorithm>

#include "hdb_fixture.h"
#include "vds/ldap.h"

namespace bdb_test {
namespace {

class HdbCache : public HdbTree {};

TEST_F(HdbCache, FindByIdBuildsTheChainOfAnUncachedEntry) {
  Open();
  ASSERT_EQ(Add("dc=ex"), 1u);
  ASSERT_EQ(Add("ou=A,dc=ex"), 2u);
  ASSERT_EQ(Add("ou=B,ou=A,dc=ex"), 3u);
  ASSERT_EQ(Add("cn=C,ou=B,ou=A,dc=ex"), 4u);
  Reopen();
  ASSERT_EQ(Ec().ec_infos_used, 0u);
  EntryInfo *ei = nullptr;
  EXPECT_EQ(Names(4, &ei),
            (std::pair<std::string, std::string>{"cn=C,ou=B,ou=A,dc=ex", "cn=c,ou=b,ou=a,dc=ex"}));
  // Three ancestors and the entry, linked in one chain under the root.
  EXPECT_EQ(Ec().ec_infos_used, 4u);
  ID want = 4;
  for (EntryInfo *n = ei; n != &Ec().ec_root; n = n->ei_parent, --want) {
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->ei_id, want);
    EXPECT_EQ(n->ei_state & EI_NOT_LINKED, 0) << n->ei_id;
    EXPECT_EQ(n->ei_pins, 0) << n->ei_id;
    EXPECT_EQ(avl_find(static_cast<AvlNode *>(n->ei_parent->ei_kids), n, bdb_rdn_cmp), n);
    if (n != ei) {
      EXPECT_EQ(n->ei_cached_kids, 1) << n->ei_id;
    }
  }
  EXPECT_EQ(want, 0u);
  // The ancestors read now share the chain.
  EXPECT_EQ(Names(2).first, "ou=A,dc=ex");
  EXPECT_EQ(Ec().ec_infos_used, 4u);
}

struct WalkFailure {
  const char *name;
  bool remove_all;  // every record under ou=B's key, or only its parent link
  int rc;
};

class FailedWalks : public HdbTree, public ::testing::WithParamInterface<WalkFailure> {};

TEST_P(FailedWalks, LeaveNoHalfLinkedNodes) {
  const WalkFailure &c = GetParam();
  Open();
  Add("dc=ex");
  Add("ou=A,dc=ex");
  const ID b = Add("ou=B,ou=A,dc=ex");
  const ID leaf = Add("cn=C,ou=B,ou=A,dc=ex");
  Reopen();
  RemoveRecords(b, c.remove_all);
  for (int attempt = 0; attempt < 2; ++attempt) {
    DB_LOCK lock;
    lock.mode = DB_LOCK_NG;
    EntryInfo *ei = nullptr;
    // The leaf's own link is read and its node inserted before ou=B's link fails.
    EXPECT_EQ(bdb_cache_find_id(Op(), Reader(), leaf, &ei, 0, &lock), c.rc) << attempt;
    EXPECT_EQ(Cached(leaf), nullptr);
    EXPECT_EQ(Cached(b), nullptr);
    EXPECT_EQ(Ec().ec_infos_used, 0u);
  }
  // Entries above the damage are still found.
  EXPECT_EQ(Names(2).first, "ou=A,dc=ex");
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedWalks,
                         ::testing::Values(WalkFailure{"NoRecords", true, DB_NOTFOUND},
                                           WalkFailure{"ChildRecordFirst", false, LDAP_OTHER}),
                         [](const auto &info) { return std::string(info.param.name); });

class HdbLookups : public HdbTree, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(HdbLookups, FindTheEntryOrItsClosestAncestor) {
  const LookupCase &c = GetParam();
  Open();
  Add("dc=ex");
  Add("ou=A,dc=ex");
  Add("cn=B,ou=A,dc=ex");
  Add("cn=BBB,ou=A,dc=ex");
  Reopen();
  ExpectLookup(Op(), Reader(), c, false);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HdbLookups,
    ::testing::Values(
        LookupCase{"Leaf", "cn=b,ou=a,dc=ex", 1, 0, "cn=B,ou=A,dc=ex"},
        LookupCase{"Suffix", "dc=ex", 0, 0, "dc=ex"},
        LookupCase{"LongerSibling", "cn=bbb,ou=a,dc=ex", 0, 0, "cn=BBB,ou=A,dc=ex"},
        LookupCase{"PrefixOfAStoredSibling", "cn=bb,ou=a,dc=ex", 1, DB_NOTFOUND, "ou=A,dc=ex"},
        LookupCase{"MissingBelowAnEntry", "cn=x,cn=b,ou=a,dc=ex", 1, DB_NOTFOUND,
                   "cn=B,ou=A,dc=ex"},
        LookupCase{"MissingTwoBelow", "cn=y,cn=x,ou=a,dc=ex", 1, DB_NOTFOUND, "ou=A,dc=ex"},
        LookupCase{"MissingWithoutMatched", "cn=x,ou=a,dc=ex", 0, DB_NOTFOUND, nullptr},
        LookupCase{"OutsideEveryEntry", "dc=other", 1, DB_NOTFOUND, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HdbCache, ChildrenAreCountedFromTheIndex) {
  Open();
  Add("dc=ex");
  const ID a = Add("ou=A,dc=ex");
  const ID leaf = Add("cn=B,ou=A,dc=ex");
  Add("cn=C,ou=A,dc=ex");
  Reopen();
  struct Case {
    ID id;
    int rc;
    int disk_kids;  // the records under the ID: its children and its parent link
  };
  // The parent first: once a child is cached, the cache answers for it without counting.
  for (const Case &c : {Case{a, 0, 3}, Case{leaf, DB_NOTFOUND, 1}}) {
    DB_LOCK lock;
    lock.mode = DB_LOCK_NG;
    EntryInfo *ei = nullptr;
    ASSERT_EQ(bdb_cache_find_id(Op(), Reader(), c.id, &ei, 0, &lock), 0);
    EXPECT_EQ(bdb_cache_children(Op(), Reader(), ei->ei_entry), c.rc) << c.id;
    EXPECT_EQ(ei->ei_disk_kids, c.disk_kids) << c.id;
    if (c.rc == DB_NOTFOUND) {
      EXPECT_NE(ei->ei_state & EI_NO_KIDS, 0);
    }
    bdb_cache_return_entry_rw(Bi(), ei->ei_entry, 0, &lock);
  }
  // An add keeps a counted parent counted and leaves an uncounted one at 0.
  EntryInfo *top = Cached(1);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->ei_disk_kids, 0);
  Add("cn=D,dc=ex");
  EXPECT_EQ(top->ei_disk_kids, 0);
  Add("cn=E,ou=A,dc=ex");
  EXPECT_EQ(Cached(a)->ei_disk_kids, 4);
  EXPECT_EQ(Cached(a)->ei_cached_kids, 2);  // cn=B and cn=E
}

// The tree of the scope cases: 1 dc=ex; 2 ou=a; 3 ou=b,ou=a; 4 cn=c,ou=b,ou=a; 5 cn=d,ou=a;
// 6 ou=e,dc=ex.
struct ScopeCase {
  const char *name;
  int scope;
  const char *base;
  const char *lines;
  std::vector<ID> ids;  // the list's elements; a range as NOID, low, high
};

class HdbScopeWalks : public HdbTree {
 protected:
  std::vector<ID> Scope(const char *base) {
    berval dn = Bv(base);
    DB_LOCK lock;
    lock.mode = DB_LOCK_NG;
    EntryInfo *ei = nullptr;
    EXPECT_EQ(bdb_dn2entry(Op(), Reader(), &dn, &ei, 0, &lock), 0) << base;
    if (ei == nullptr) return {};
    std::vector<ID> ids(IDL_MEM_SIZE), stack(2 * IDL_MEM_SIZE);
    EXPECT_EQ(bdb_dn2idl(Op(), Reader(), &dn, ei, ids.data(), stack.data()), 0);
    bdb_cache_return_entry_rw(Bi(), ei->ei_entry, 0, &lock);
    if (ids[0] == NOID) return {NOID, ids[1], ids[2]};
    return std::vector<ID>(ids.begin() + 1, ids.begin() + 1 + static_cast<std::ptrdiff_t>(ids[0]));
  }
};

class HdbScopes : public HdbScopeWalks, public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(HdbScopes, ListsFromTheIndexThenFromTheCache) {
  const ScopeCase &c = GetParam();
  Open(c.lines);
  for (const char *dn : {"dc=ex", "ou=a,dc=ex", "ou=b,ou=a,dc=ex", "cn=c,ou=b,ou=a,dc=ex",
                         "cn=d,ou=a,dc=ex", "ou=e,dc=ex"})
    ASSERT_NE(Add(dn), NOID) << dn;
  Reopen();
  Op()->ors_search_scope = c.scope;
  EXPECT_EQ(Scope(c.base), c.ids) << "from the index";
  EXPECT_EQ(Scope(c.base), c.ids) << "again, from the cache";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HdbScopes,
    ::testing::Values(
        ScopeCase{"OneLevelOfTheTop", LDAP_SCOPE_ONELEVEL, "dc=ex", "", {2, 6}},
        ScopeCase{"OneLevel", LDAP_SCOPE_ONELEVEL, "ou=a,dc=ex", "", {3, 5}},
        ScopeCase{"OneLevelOfALeaf", LDAP_SCOPE_ONELEVEL, "cn=d,ou=a,dc=ex", "", {}},
        ScopeCase{"Subtree", LDAP_SCOPE_SUBTREE, "ou=a,dc=ex", "", {2, 3, 4, 5}},
        ScopeCase{"SubtreeOfALeaf", LDAP_SCOPE_SUBTREE, "cn=c,ou=b,ou=a,dc=ex", "", {4}},
        ScopeCase{"SubtreeOfTheTopIsEveryId", LDAP_SCOPE_SUBTREE, "dc=ex", "", {NOID, 1, 6}},
        ScopeCase{"OneLevelWithTheListCache", LDAP_SCOPE_ONELEVEL, "ou=a,dc=ex",
                  "idlcachesize 50\n", {3, 5}},
        ScopeCase{"SubtreeWithTheListCache", LDAP_SCOPE_SUBTREE, "ou=a,dc=ex",
                  "idlcachesize 50\n", {2, 3, 4, 5}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HdbScopeWalks, ChildrenAllCachedAreListedWithoutTheIndex) {
  Open();
  Add("dc=ex");
  const ID a = Add("ou=a,dc=ex");
  Add("cn=b,ou=a,dc=ex");
  const ID c = Add("cn=c,ou=a,dc=ex");
  Reopen();
  Op()->ors_search_scope = LDAP_SCOPE_ONELEVEL;
  ASSERT_EQ(Scope("ou=a,dc=ex"), (std::vector<ID>{3, 4}));
  EntryInfo *node = Cached(a);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->ei_cached_kids + 1, node->ei_disk_kids);
  // Behind the cache's back: the list still comes from the nodes.
  RemoveChildRecord(a, "cn=c");
  EXPECT_EQ(Scope("ou=a,dc=ex"), (std::vector<ID>{3, c}));
}

TEST_F(HdbScopeWalks, SubtreeWithoutGrandchildrenMarksTheBase) {
  Open();
  Add("dc=ex");
  const ID a = Add("ou=a,dc=ex");
  Add("cn=b,ou=a,dc=ex");
  Add("cn=c,ou=a,dc=ex");
  Reopen();
  Op()->ors_search_scope = LDAP_SCOPE_SUBTREE;
  EXPECT_EQ(Scope("ou=a,dc=ex"), (std::vector<ID>{2, 3, 4}));
  ASSERT_NE(Cached(a), nullptr);
  EXPECT_NE(Cached(a)->ei_state & EI_NO_GRANDKIDS, 0);
  // A grandchild added through the cache clears the mark, and the next walk finds it.
  const ID d = Add("cn=d,cn=b,ou=a,dc=ex");
  EXPECT_EQ(Cached(a)->ei_state & EI_NO_GRANDKIDS, 0);
  EXPECT_EQ(Scope("ou=a,dc=ex"), (std::vector<ID>{2, 3, 4, d}));
}

TEST_F(HdbScopeWalks, ListCacheServesNeitherAnAbortedAddNorADeletedChild) {
  Open("idlcachesize 50\n");
  Add("dc=ex");
  const ID a = Add("ou=a,dc=ex");
  const ID b = Add("cn=b,ou=a,dc=ex");
  Reopen();
  Op()->ors_search_scope = LDAP_SCOPE_ONELEVEL;
  ASSERT_EQ(Scope("ou=a,dc=ex"), (std::vector<ID>{b}));  // now cached under '%' + ou=a
  {
    // An add under ou=a whose transaction aborts (a lock conflict, a failed commit).
    DB_TXN *txn = Begin();
    DB_LOCK lock;
    EntryInfo *parent = Find(txn, "ou=a,dc=ex", &lock);
    ASSERT_NE(parent, nullptr);
    Entry *e = MakeEntry("cn=x,ou=a,dc=ex", "cn=x,ou=a,dc=ex", {{"cn", {"x"}}});
    ASSERT_EQ(bdb_next_id(be_, &e->e_id), 0);
    ASSERT_EQ(bdb_id2entry_add(be_, txn, e), 0);
    ASSERT_EQ(bdb_dn2id_add(Op(), txn, parent, e), 0);
    // Read meanwhile by another reader, the list is not cached either.
    EXPECT_EQ(Scope("ou=a,dc=ex"), (std::vector<ID>{b}));
    ASSERT_EQ(bdb_txn_abort(Bi(), txn), 0);
  }
  EXPECT_EQ(Scope("ou=a,dc=ex"), (std::vector<ID>{b}));
  // With its only child deleted, ou=a has no children: it could be deleted in turn.
  {
    DB_TXN *txn = Begin();
    DB_LOCK lock;
    EntryInfo *ei = Find(txn, "cn=b,ou=a,dc=ex", &lock);
    ASSERT_NE(ei, nullptr);
    Entry *e = ei->ei_entry;
    ASSERT_EQ(bdb_dn2id_delete(Op(), txn, ei->ei_parent, e), 0);
    ASSERT_EQ(bdb_id2entry_delete(be_, txn, e), 0);
    ASSERT_EQ(bdb_cache_delete(Bi(), e, txn, &lock), 0);
    ASSERT_EQ(bdb_txn_commit(Bi(), txn), 0);
    ldap_pvt_thread_mutex_lock(&ei->ei_mutex);
    bdb_cache_delete_cleanup(Ec(), ei);
  }
  DB_LOCK lock;
  EntryInfo *ei = Find(Reader(), "ou=a,dc=ex", &lock);
  ASSERT_NE(ei, nullptr);
  EXPECT_EQ(bdb_cache_children(Op(), Reader(), ei->ei_entry), DB_NOTFOUND);
  EXPECT_EQ(ei->ei_id, a);
  bdb_cache_return_entry_rw(Bi(), ei->ei_entry, 0, &lock);
  EXPECT_EQ(Scope("ou=a,dc=ex"), (std::vector<ID>{}));
}

TEST_F(HdbScopeWalks, EmptySuffixTopEntriesAreCachedAndWalked) {
  Open("", "");
  ASSERT_EQ(Add("dc=ex"), 1u);
  ASSERT_EQ(Add("cn=A,dc=ex"), 2u);
  ASSERT_EQ(Add("dc=other"), 3u);
  Reopen();
  EXPECT_EQ(Names(2).first, "cn=A,dc=ex");
  berval empty = Bv("");
  EntryInfo *root = nullptr;
  ASSERT_EQ(bdb_cache_find_ndn(Op(), Reader(), &empty, &root), 0);
  EXPECT_EQ(root, &Ec().ec_root);
  ldap_pvt_thread_mutex_unlock(&root->ei_mutex);
  // A top entry's subtree is walked (no suffix entry holds every ID); the root's is all IDs.
  Op()->ors_search_scope = LDAP_SCOPE_SUBTREE;
  EXPECT_EQ(Scope("dc=ex"), (std::vector<ID>{1, 2}));
  std::vector<ID> ids(IDL_MEM_SIZE), stack(2 * IDL_MEM_SIZE);
  ASSERT_EQ(bdb_dn2idl(Op(), Reader(), &empty, &Ec().ec_root, ids.data(), stack.data()), 0);
  EXPECT_EQ(std::vector<ID>(ids.begin(), ids.begin() + 3), (std::vector<ID>{NOID, 1, 3}));
}

// Moves cn=c (ID 4, with the child cn=d) from ou=a to ou=b through the DN index and the cache,
// as a modify DN does, in one transaction.
class HdbMove : public HdbTree {
 protected:
  void Move(ID id, ID new_parent_id, const std::string &new_dn, const std::string &new_ndn) {
    ASSERT_EQ(MoveEntry(Op(), id, new_parent_id, new_dn, new_ndn), 0);
  }
};

TEST_F(HdbMove, SubtreeMoveRebuildsCachedDnsWhenNextFound) {
  Open();
  Add("dc=ex");
  const ID a = Add("ou=A,dc=ex");
  const ID b = Add("ou=B,dc=ex");
  const ID c = Add("cn=C,ou=A,dc=ex");
  const ID d = Add("cn=D,cn=C,ou=A,dc=ex");
  Reopen();
  // Found by DN, so that ou=A's records are counted on the way.
  berval old_dn = Bv("cn=d,cn=c,ou=a,dc=ex");
  DB_LOCK lock;
  lock.mode = DB_LOCK_NG;
  EntryInfo *dnode = nullptr;
  ASSERT_EQ(bdb_dn2entry(Op(), Reader(), &old_dn, &dnode, 0, &lock), 0);
  bdb_cache_return_entry_rw(Bi(), dnode->ei_entry, 0, &lock);
  ASSERT_EQ(Cached(a)->ei_disk_kids, 2);

  Move(c, b, "cn=C,ou=B,dc=ex", "cn=c,ou=b,dc=ex");
  // The moved entry's DN is the new one at once; its child's when it is found next.
  EXPECT_EQ(Names(c).first, "cn=C,ou=B,dc=ex");
  EntryInfo *node = nullptr;
  EXPECT_EQ(Names(d, &node),
            (std::pair<std::string, std::string>{"cn=D,cn=C,ou=B,dc=ex", "cn=d,cn=c,ou=b,dc=ex"}));
  ASSERT_EQ(node, dnode);
  const char *built = node->ei_entry->e_name.bv_val;
  EXPECT_EQ(Names(d).first, "cn=D,cn=C,ou=B,dc=ex");
  EXPECT_EQ(node->ei_entry->e_name.bv_val, built);  // not built again
  // The old parent lost its last child.
  EXPECT_EQ(Cached(a)->ei_state & (EI_NO_KIDS | EI_NO_GRANDKIDS), EI_NO_KIDS | EI_NO_GRANDKIDS);
  EXPECT_EQ(Cached(a)->ei_cached_kids, 0);
  EXPECT_EQ(Cached(b)->ei_cached_kids, 1);
  // The old DN is gone, the new one found; and so from an empty cache.
  EntryInfo *ei = nullptr;
  EXPECT_EQ(bdb_dn2entry(Op(), Reader(), &old_dn, &ei, 0, &lock), DB_NOTFOUND);
  for (int pass = 0; pass < 2; ++pass) {
    berval new_dn = Bv("cn=d,cn=c,ou=b,dc=ex");
    ei = nullptr;
    ASSERT_EQ(bdb_dn2entry(Op(), Reader(), &new_dn, &ei, 0, &lock), 0) << pass;
    EXPECT_STREQ(ei->ei_entry->e_name.bv_val, "cn=D,cn=C,ou=B,dc=ex");
    EXPECT_EQ(ei->ei_entry->e_id, d);
    bdb_cache_return_entry_rw(Bi(), ei->ei_entry, 0, &lock);
    Reopen();
  }
  EXPECT_EQ(Names(d).first, "cn=D,cn=C,ou=B,dc=ex");
}

}  // namespace
}  // namespace bdb_test
