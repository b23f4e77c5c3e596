// The bdb and hdb operations on a real environment when the commit of an attempt fails (forced
// by the store's test hook): each update answers 80 with its commit text, and the entry cache
// agrees with the store afterwards, so a later look-up and a later update see what is stored.
// Then reads that meet a lock conflict (forced the same way), and reads on a thread whose context
// has no room left for the database's reader.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backends/bdb/bdb_cache.h"
#include "backends/bdb/bdb_store.h"
#include "bdb_fixture.h"
#include "core/access_check.h"
#include "core/connection.h"
#include "core/filter.h"
#include "memory/memory.h"
#include "model/modification.h"
#include "vds/ldap.h"
#include "vdsd/thread_context.h"

namespace bdb_test {
namespace {

struct Sent {
  int err;
  std::string text;
};
std::vector<Sent> *g_sent = nullptr;

void record_result(Operation *, Reply *rs) {
  g_sent->push_back({rs->sr_err, rs->sr_text != nullptr ? rs->sr_text : ""});
  if ((rs->sr_flags & REPLY_MATCHED_FREE) && rs->sr_matched != nullptr)
    ch_free(const_cast<char *>(rs->sr_matched));
  if ((rs->sr_flags & REPLY_REF_FREE) && rs->sr_ref != nullptr) ber_bvarray_free(rs->sr_ref);
  rs->sr_matched = nullptr;
  rs->sr_ref = nullptr;
  rs->sr_flags &= ~(REPLY_MATCHED_FREE | REPLY_REF_FREE);
}

// One change of the ou attribute (add or delete of one value), freed with its owner.
class OuChange {
 public:
  OuChange(AttributeDescription *ad, short kind, const char *value) {
    mod_ = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
    mod_->sml_desc = ad;
    mod_->sml_op = kind;
    berval v{std::strlen(value), const_cast<char *>(value)};
    value_add_one(&mod_->sml_values, &v);
    mod_->sm_numvals = 1;
    EXPECT_EQ(attr_normalize(ad, mod_->sml_values, &mod_->sml_nvalues, nullptr), 0);
  }
  ~OuChange() { vds_mods_free(mod_, 1); }
  OuChange(const OuChange &) = delete;
  OuChange &operator=(const OuChange &) = delete;
  Modification **slot() { return &mod_; }

 private:
  Modification *mod_;
};

class CommitFailure : public BdbTest, public ::testing::WithParamInterface<const char *> {
 protected:
  void SetUp() override {
    BdbTest::SetUp();
    g_sent = &sent_;
    OpenDb(GetParam(), "ou=ex");
    // The operational and access-check descriptions the operations name.
    const struct {
      const char *def;
      AttributeDescription **slot;
    } kTypes[] = {
        {"( 1.3.6.1.4.1.4203.666.1.7 NAME 'entryCSN' EQUALITY octetStringMatch SYNTAX "
         "1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE NO-USER-MODIFICATION USAGE "
         "directoryOperation )",
         &vds_schema.si_ad_entryCSN},
        {"( 2.5.21.9 NAME 'structuralObjectClass' EQUALITY objectIdentifierMatch SYNTAX "
         "1.3.6.1.4.1.1466.115.121.1.38 SINGLE-VALUE NO-USER-MODIFICATION USAGE "
         "directoryOperation )",
         &vds_schema.si_ad_structuralObjectClass},
        {"( 1.3.6.1.4.1.4203.1.3.1 NAME 'entry' SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 "
         "NO-USER-MODIFICATION USAGE dSAOperation )",
         &vds_schema.si_ad_entry},
        {"( 1.3.6.1.4.1.4203.1.3.2 NAME 'children' SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 "
         "NO-USER-MODIFICATION USAGE dSAOperation )",
         &vds_schema.si_ad_children},
    };
    for (const auto &t : kTypes) ASSERT_EQ(register_at(t.def, t.slot, 0), 0) << t.def;
    be_->be_default_access = VDS_ACL_WRITE;
    be_->be_flags |= VDS_DBFLAG_NOLASTMOD;
    ASSERT_EQ(Add("ou=ex"), LDAP_SUCCESS);
    ASSERT_EQ(Add("ou=a,ou=ex"), LDAP_SUCCESS);
  }
  void TearDown() override {
    BdbStore::fail_next_commit = 0;
    g_sent = nullptr;
    vds_schema.si_ad_entryCSN = nullptr;
    vds_schema.si_ad_structuralObjectClass = nullptr;
    vds_schema.si_ad_entry = nullptr;
    vds_schema.si_ad_children = nullptr;
    BdbTest::TearDown();
  }

  struct TestOp {
    OperationBuffer buf{};
    Connection conn{};
    Reply rs{};
    berval dn{};
    TestOp(CommitFailure *t, ber_tag_t tag, const std::string &reqdn) {
      Operation *o = op();
      o->o_hdr = &buf.ob_hdr;
      o->o_controls = buf.ob_controls;
      o->o_tag = tag;
      o->o_bd = t->be_;
      buf.ob_hdr.oh_tmp_memctx = t->memctx_;
      buf.ob_hdr.oh_thread_ctx = t->ctx_;
      conn.c_protocol = 3;
      conn.c_send_ldap_result = record_result;
      buf.ob_hdr.oh_conn = &conn;
      ber_str2bv(reqdn.c_str(), reqdn.size(), 1, &dn);
      o->o_req_dn = o->o_req_ndn = dn;
    }
    ~TestOp() {
      ch_free(dn.bv_val);
      ch_free(op()->o_csn.bv_val);
    }
    Operation *op() { return &buf.ob_op; }
  };

  // An organizational unit added through the add slot (an alias to alias_target when one is
  // given, with the alias schema registered): the result. On success the cache owns the entry;
  // otherwise it is freed here.
  int Add(const std::string &dn, const std::string &alias_target = "") {
    Entry *e = entry_alloc();
    ber_str2bv(dn.c_str(), dn.size(), 1, &e->e_name);
    ber_str2bv(dn.c_str(), dn.size(), 1, &e->e_nname);
    const std::string ou = dn.substr(3, dn.find(',') - 3);
    const std::vector<std::string> classes{alias_target.empty() ? "organizationalUnit" : "alias"},
        ous{ou}, targets{alias_target};
    model_test::Values oc(classes), v(ous), to(targets);
    EXPECT_EQ(attr_merge_normalize(e, Ad("objectClass"), oc.get(), nullptr), 0);
    EXPECT_EQ(attr_merge_normalize(e, Ad("ou"), v.get(), nullptr), 0);
    if (!alias_target.empty()) {
      EXPECT_EQ(attr_merge_normalize(e, Ad("aliasedObjectName"), to.get(), nullptr), 0);
    }
    TestOp t(this, LDAP_REQ_ADD, dn);
    t.op()->ora_entry = e;
    const int rc = bdb_add(t.op(), &t.rs);
    if (t.op()->ora_entry != nullptr && e->e_private == nullptr) entry_free(e);
    return rc;
  }
  int Modify(const std::string &dn, OuChange &change) {
    TestOp t(this, LDAP_REQ_MODIFY, dn);
    t.op()->orr_modlist = *change.slot();
    const int rc = bdb_modify(t.op(), &t.rs);
    *change.slot() = t.op()->orr_modlist;
    return rc;
  }
  // A rename to ou=new_ou, below new_superior when one is given.
  int Rename(const std::string &dn, const char *new_ou, const std::string &new_superior = "") {
    TestOp t(this, LDAP_REQ_MODDN, dn);
    std::string rdn = std::string("ou=") + new_ou;
    OuChange change(Ad("ou"), LDAP_MOD_ADD, new_ou);
    t.op()->orr_modlist = *change.slot();
    ber_str2bv(rdn.c_str(), rdn.size(), 0, &t.op()->oq_modrdn.rs_newrdn);
    t.op()->oq_modrdn.rs_nnewrdn = t.op()->oq_modrdn.rs_newrdn;
    berval sup{new_superior.size(), const_cast<char *>(new_superior.c_str())};
    if (!new_superior.empty()) t.op()->oq_modrdn.rs_newsup = t.op()->oq_modrdn.rs_nnewsup = &sup;
    const int rc = bdb_modrdn(t.op(), &t.rs);
    *change.slot() = t.op()->orr_modlist;
    return rc;
  }
  int Delete(const std::string &dn) {
    TestOp t(this, LDAP_REQ_DELETE, dn);
    return bdb_delete(t.op(), &t.rs);
  }

  // The ou values of the entry as the cache gives it, or {"missing"}; and as the store holds
  // the entry of the same ID.
  std::vector<std::string> CachedOu(const std::string &dn, ID *id = nullptr) {
    TestOp t(this, LDAP_REQ_SEARCH, dn);
    Entry *e = nullptr;
    berval ndn = t.dn;
    if (bdb_entry_get(t.op(), &ndn, nullptr, nullptr, 0, &e) != 0 || e == nullptr)
      return {"missing"};
    std::vector<std::string> out;
    if (Attribute *a = attr_find(e->e_attrs, Ad("ou")); a != nullptr)
      out = model_test::Texts(a->a_vals);
    if (id != nullptr) *id = e->e_id;
    bdb_entry_release(t.op(), e, 0);
    return out;
  }
  std::vector<std::string> StoredOu(ID id, std::string *dn) {
    Entry *e = nullptr;
    if (bdb_id2entry(be_, nullptr, id, &e) != 0) return {"missing"};
    *dn = e->e_name.bv_val;
    std::vector<std::string> out;
    if (Attribute *a = attr_find(e->e_attrs, Ad("ou")); a != nullptr)
      out = model_test::Texts(a->a_vals);
    bdb_entry_return(e);
    return out;
  }

  // How many IDs the DN index gives for the one-level scope of the entry (-1 when it is not
  // found), as a search reads them.
  long OneLevel(const std::string &dn) {
    TestOp t(this, LDAP_REQ_SEARCH, dn);
    t.op()->ors_search_scope = LDAP_SCOPE_ONELEVEL;
    BdbStore store(t.op());
    Entry *base = nullptr;
    if (store.begin_read(t.op()) != 0 || store.find(t.op(), &t.dn, &base, 0) != 0) {
      if (base != nullptr) store.give_back(t.op(), base);
      return -1;
    }
    std::vector<ID> ids(IDL_MEM_SIZE), stack(2 * IDL_MEM_SIZE);
    const int rc = store.scope_ids(t.op(), base, ids.data(), stack.data());
    store.give_back(t.op(), base);
    if (rc == DB_NOTFOUND) return 0;
    return rc == 0 ? static_cast<long>(ids[0]) : -1;
  }

  std::vector<Sent> sent_;
};

using ::testing::ElementsAre;

TEST_P(CommitFailure, AFailedAddLeavesNoEntryAndTheSameAddSucceedsAfterwards) {
  BdbStore::fail_next_commit = EIO;
  EXPECT_EQ(Add("ou=b,ou=ex"), LDAP_OTHER);
  EXPECT_EQ(sent_.back().text, "txn_commit failed");
  EXPECT_THAT(CachedOu("ou=b,ou=ex"), ElementsAre("missing"));
  EXPECT_EQ(Delete("ou=a,ou=ex"), LDAP_SUCCESS) << "no phantom child left below ou=a";
  EXPECT_EQ(Add("ou=b,ou=ex"), LDAP_SUCCESS);
  EXPECT_THAT(CachedOu("ou=b,ou=ex"), ElementsAre("b"));
}

TEST_P(CommitFailure, AFailedModifyLeavesTheCachedEntryAsStored) {
  ID id = 0;
  ASSERT_THAT(CachedOu("ou=a,ou=ex", &id), ElementsAre("a"));  // the entry is cached
  OuChange change(Ad("ou"), LDAP_MOD_ADD, "second");
  BdbStore::fail_next_commit = EIO;
  EXPECT_EQ(Modify("ou=a,ou=ex", change), LDAP_OTHER);
  EXPECT_EQ(sent_.back().text, "commit failed");
  std::string stored_dn;
  EXPECT_THAT(StoredOu(id, &stored_dn), ElementsAre("a"));
  EXPECT_THAT(CachedOu("ou=a,ou=ex"), ElementsAre("a"));

  OuChange again(Ad("ou"), LDAP_MOD_ADD, "second");
  EXPECT_EQ(Modify("ou=a,ou=ex", again), LDAP_SUCCESS);
  EXPECT_THAT(CachedOu("ou=a,ou=ex"), ElementsAre("a", "second"));
  EXPECT_THAT(StoredOu(id, &stored_dn), ElementsAre("a", "second"));
}

TEST_P(CommitFailure, AFailedRenameLeavesTheOldNameInCacheAndStore) {
  ID id = 0;
  ASSERT_THAT(CachedOu("ou=a,ou=ex", &id), ElementsAre("a"));
  BdbStore::fail_next_commit = EIO;
  EXPECT_EQ(Rename("ou=a,ou=ex", "c"), LDAP_OTHER);
  EXPECT_EQ(sent_.back().text, "txn_commit failed");
  std::string stored_dn;
  EXPECT_THAT(StoredOu(id, &stored_dn), ElementsAre("a"));
  // An hdb entry record holds no DN (its DN index names it): the look-ups below, which find the
  // node gone from the cache, read the names from the DN index.
  if (std::string(GetParam()) == "bdb") {
    EXPECT_EQ(stored_dn, "ou=a,ou=ex");
  }
  EXPECT_THAT(CachedOu("ou=a,ou=ex"), ElementsAre("a"));
  EXPECT_THAT(CachedOu("ou=c,ou=ex"), ElementsAre("missing"));

  EXPECT_EQ(Rename("ou=a,ou=ex", "c"), LDAP_SUCCESS);
  EXPECT_THAT(CachedOu("ou=c,ou=ex"), ElementsAre("a", "c"));
  EXPECT_THAT(CachedOu("ou=a,ou=ex"), ElementsAre("missing"));
}

// A change of an entry with a cached child whose commit fails: the child still reads back below
// it, and the entry and then the child take later changes and deletes.
TEST_P(CommitFailure, AFailedModifyOfAParentKeepsItsCachedChildReachable) {
  ASSERT_EQ(Add("ou=k,ou=a,ou=ex"), LDAP_SUCCESS);
  ID id = 0;
  ASSERT_THAT(CachedOu("ou=a,ou=ex", &id), ElementsAre("a"));
  ASSERT_THAT(CachedOu("ou=k,ou=a,ou=ex"), ElementsAre("k"));
  OuChange change(Ad("ou"), LDAP_MOD_ADD, "second");
  BdbStore::fail_next_commit = EIO;
  EXPECT_EQ(Modify("ou=a,ou=ex", change), LDAP_OTHER);
  EXPECT_THAT(CachedOu("ou=a,ou=ex"), ElementsAre("a"));
  EXPECT_THAT(CachedOu("ou=k,ou=a,ou=ex"), ElementsAre("k"));
  OuChange again(Ad("ou"), LDAP_MOD_ADD, "second");
  EXPECT_EQ(Modify("ou=a,ou=ex", again), LDAP_SUCCESS);
  std::string stored_dn;
  EXPECT_THAT(StoredOu(id, &stored_dn), ElementsAre("a", "second"));
  EXPECT_EQ(Delete("ou=k,ou=a,ou=ex"), LDAP_SUCCESS);
  EXPECT_EQ(Delete("ou=a,ou=ex"), LDAP_SUCCESS);
  EXPECT_THAT(CachedOu("ou=a,ou=ex"), ElementsAre("missing"));
}

// A rename of an entry with a cached child: hdb moves the subtree, and when the commit fails the
// child reads back under its old name only; bdb renames leaves only and refuses before any
// commit.
TEST_P(CommitFailure, AFailedSubtreeRenameLeavesTheChildUnderItsOldName) {
  const bool hdb = std::string(GetParam()) == "hdb";
  ASSERT_EQ(Add("ou=k,ou=a,ou=ex"), LDAP_SUCCESS);
  ASSERT_THAT(CachedOu("ou=a,ou=ex"), ElementsAre("a"));
  ASSERT_THAT(CachedOu("ou=k,ou=a,ou=ex"), ElementsAre("k"));
  BdbStore::fail_next_commit = EIO;
  EXPECT_EQ(Rename("ou=a,ou=ex", "c"), hdb ? LDAP_OTHER : LDAP_NOT_ALLOWED_ON_NONLEAF);
  EXPECT_EQ(sent_.back().text, hdb ? "txn_commit failed" : "subtree rename not supported");
  BdbStore::fail_next_commit = 0;
  EXPECT_THAT(CachedOu("ou=k,ou=a,ou=ex"), ElementsAre("k"));
  EXPECT_THAT(CachedOu("ou=k,ou=c,ou=ex"), ElementsAre("missing"));
  EXPECT_THAT(CachedOu("ou=a,ou=ex"), ElementsAre("a"));
  EXPECT_THAT(CachedOu("ou=c,ou=ex"), ElementsAre("missing"));
  if (!hdb) return;
  EXPECT_EQ(Rename("ou=a,ou=ex", "c"), LDAP_SUCCESS);
  EXPECT_THAT(CachedOu("ou=k,ou=c,ou=ex"), ElementsAre("k"));
  EXPECT_THAT(CachedOu("ou=k,ou=a,ou=ex"), ElementsAre("missing"));
}

// A move to a new name below another parent whose commit fails: the entry reads back under its
// old name only, and the old parent still counts it as a child; the same move succeeds
// afterwards.
TEST_P(CommitFailure, AFailedMoveLeavesTheEntryBelowItsOldParent) {
  ASSERT_EQ(Add("ou=b,ou=ex"), LDAP_SUCCESS);
  ASSERT_EQ(Add("ou=k,ou=a,ou=ex"), LDAP_SUCCESS);
  ASSERT_THAT(CachedOu("ou=b,ou=ex"), ElementsAre("b"));
  ASSERT_THAT(CachedOu("ou=k,ou=a,ou=ex"), ElementsAre("k"));
  BdbStore::fail_next_commit = EIO;
  EXPECT_EQ(Rename("ou=k,ou=a,ou=ex", "m", "ou=b,ou=ex"), LDAP_OTHER);
  EXPECT_EQ(sent_.back().text, "txn_commit failed");
  EXPECT_THAT(CachedOu("ou=k,ou=a,ou=ex"), ElementsAre("k"));
  EXPECT_THAT(CachedOu("ou=m,ou=b,ou=ex"), ElementsAre("missing"));
  EXPECT_EQ(Delete("ou=a,ou=ex"), LDAP_NOT_ALLOWED_ON_NONLEAF);

  EXPECT_EQ(Rename("ou=k,ou=a,ou=ex", "m", "ou=b,ou=ex"), LDAP_SUCCESS);
  EXPECT_THAT(CachedOu("ou=m,ou=b,ou=ex"), ElementsAre("k", "m"));
  EXPECT_THAT(CachedOu("ou=k,ou=a,ou=ex"), ElementsAre("missing"));
  EXPECT_EQ(Delete("ou=a,ou=ex"), LDAP_SUCCESS);
  EXPECT_EQ(Delete("ou=b,ou=ex"), LDAP_NOT_ALLOWED_ON_NONLEAF);
}

// A delete whose commit fails below a parent whose children the cache has listed: the parent's
// one-level scope still holds the entry, until the delete succeeds.
TEST_P(CommitFailure, AFailedDeleteLeavesTheEntryInItsParentsScope) {
  ASSERT_EQ(Add("ou=k1,ou=a,ou=ex"), LDAP_SUCCESS);
  ASSERT_EQ(Add("ou=k2,ou=a,ou=ex"), LDAP_SUCCESS);
  ASSERT_THAT(CachedOu("ou=k1,ou=a,ou=ex"), ElementsAre("k1"));
  ASSERT_THAT(CachedOu("ou=k2,ou=a,ou=ex"), ElementsAre("k2"));
  ASSERT_EQ(OneLevel("ou=a,ou=ex"), 2);
  BdbStore::fail_next_commit = EIO;
  EXPECT_EQ(Delete("ou=k1,ou=a,ou=ex"), LDAP_OTHER);
  EXPECT_EQ(OneLevel("ou=a,ou=ex"), 2);
  EXPECT_EQ(OneLevel("ou=a,ou=ex"), 2) << "a second listing, from the cache";
  EXPECT_EQ(Delete("ou=k1,ou=a,ou=ex"), LDAP_SUCCESS);
  EXPECT_EQ(OneLevel("ou=a,ou=ex"), 1);
}

TEST_P(CommitFailure, AFailedDeleteLeavesTheEntryToBeFoundAndDeletedAgain) {
  ASSERT_THAT(CachedOu("ou=a,ou=ex"), ElementsAre("a"));
  BdbStore::fail_next_commit = EIO;
  EXPECT_EQ(Delete("ou=a,ou=ex"), LDAP_OTHER);
  EXPECT_EQ(sent_.back().text, "commit failed");
  EXPECT_THAT(CachedOu("ou=a,ou=ex"), ElementsAre("a"));
  EXPECT_EQ(Delete("ou=a,ou=ex"), LDAP_SUCCESS);
  EXPECT_THAT(CachedOu("ou=a,ou=ex"), ElementsAre("missing"));
}

INSTANTIATE_TEST_SUITE_P(Types, CommitFailure, ::testing::Values("bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

// Reads that meet a lock conflict (forced by the store's test hook at the n-th entry or scope
// read; in a search the base look-up, the scope read, each fetch): outside a write the read is
// repeated in a renewed reader transaction with no entry held, and the search sends what it
// would have sent; inside a write a search or a compare answers busy and leaves the conflict
// for the write.
class ReadConflict : public CommitFailure {
 protected:
  void SetUp() override {
    CommitFailure::SetUp();
    ASSERT_EQ(register_at("( 2.5.4.1 NAME 'aliasedObjectName' EQUALITY distinguishedNameMatch "
                          "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )",
                          &vds_schema.si_ad_aliasedObjectName, 0),
              0);
    ASSERT_EQ(register_oc("( 2.5.6.1 NAME 'alias' SUP top STRUCTURAL MUST aliasedObjectName )",
                          &vds_schema.si_oc_alias, 0),
              0);
    vds_schema.si_oc_alias->soc_flags |= VDS_OC_ALIAS;  // as the built-in schema marks it
    be_->be_flags |= VDS_DBFLAG_NO_SCHEMA_CHECK;
    ASSERT_EQ(Add("ou=b,ou=ex"), LDAP_SUCCESS);
    ASSERT_EQ(Add("ou=c,ou=a,ou=ex"), LDAP_SUCCESS);
    ASSERT_EQ(Add("ou=l,ou=ex"), LDAP_SUCCESS);
    ASSERT_EQ(Add("ou=to-a,ou=l,ou=ex", "ou=a,ou=ex"), LDAP_SUCCESS);
    g_found = &found_;
  }
  void TearDown() override {
    BdbStore::conflict_at_read = 0;
    g_found = nullptr;
    vds_schema.si_ad_aliasedObjectName = nullptr;
    vds_schema.si_oc_alias = nullptr;
    CommitFailure::TearDown();
  }
  static int record_entry(Operation *op, Reply *rs) {
    if (g_on_entry != nullptr) (*g_on_entry)(op, rs);
    g_found->push_back(rs->sr_entry->e_name.bv_val);
    ++rs->sr_nentries;
    return LDAP_SUCCESS;
  }
  // The search's result; found_ holds the DNs sent.
  int Search(const std::string &base, int scope, bdb_op_info *write = nullptr, int deref = 0) {
    found_.clear();
    sent_.clear();
    TestOp t(this, LDAP_REQ_SEARCH, base);
    Operation *o = t.op();
    Filter f{};
    f.f_kind = VDS_FILTER_PRESENT;
    f.f_desc = Ad("objectClass");
    o->ors_filter_tree = &f;
    o->ors_search_scope = scope;
    o->ors_time_limit = -1;
    o->ors_deref_aliases = deref;
    t.conn.c_send_search_entry = record_entry;
    t.conn.c_send_search_reference = record_entry;
    if (write != nullptr) {
      write->oi_oe.oe_key = Bi();
      write->oi_oe.oe_next = o->o_extra;
      o->o_extra = &write->oi_oe;
    }
    const int rc = bdb_search(o, &t.rs);
    o->o_extra = nullptr;
    return rc;
  }
  static std::vector<std::string> *g_found;
  // Run for each entry sent, before it is recorded, when set.
  static std::function<void(Operation *, Reply *)> *g_on_entry;
  std::vector<std::string> found_;
};
std::vector<std::string> *ReadConflict::g_found = nullptr;
std::function<void(Operation *, Reply *)> *ReadConflict::g_on_entry = nullptr;

TEST_P(ReadConflict, AConflictAtAnyReadIsRepeatedAndTheSearchSendsEveryEntry) {
  constexpr int kSearching = LDAP_DEREF_SEARCHING, kFinding = LDAP_DEREF_FINDING;
  const struct {
    const char *base;
    int scope;
    int deref;
    std::vector<std::string> sent;
  } kCases[] = {
      {"ou=ex",
       LDAP_SCOPE_SUBTREE,
       0,
       {"ou=ex", "ou=a,ou=ex", "ou=b,ou=ex", "ou=c,ou=a,ou=ex", "ou=l,ou=ex",
        "ou=to-a,ou=l,ou=ex"}},
      {"ou=ex", LDAP_SCOPE_ONELEVEL, 0, {"ou=a,ou=ex", "ou=b,ou=ex", "ou=l,ou=ex"}},
      {"ou=a,ou=ex", LDAP_SCOPE_SUBORDINATE, 0, {"ou=c,ou=a,ou=ex"}},
      {"ou=a,ou=ex", LDAP_SCOPE_BASE, 0, {"ou=a,ou=ex"}},
      // Through the alias: its target's subtree, the target alone one level down, the target
      // as the base, and an entry below the alias.
      {"ou=l,ou=ex",
       LDAP_SCOPE_SUBTREE,
       kSearching,
       {"ou=l,ou=ex", "ou=a,ou=ex", "ou=c,ou=a,ou=ex"}},
      {"ou=l,ou=ex", LDAP_SCOPE_ONELEVEL, kSearching, {"ou=a,ou=ex"}},
      {"ou=to-a,ou=l,ou=ex", LDAP_SCOPE_BASE, kFinding, {"ou=a,ou=ex"}},
      {"ou=c,ou=to-a,ou=l,ou=ex", LDAP_SCOPE_BASE, kFinding, {"ou=c,ou=a,ou=ex"}},
  };
  for (const auto &c : kCases) {
    // Every read the search makes (the base look-up and alias chains, the scope reads, each
    // fetch), and a few past the last.
    for (int n = 1; n <= 20; ++n) {
      BdbStore::conflict_at_read = n;
      EXPECT_EQ(Search(c.base, c.scope, nullptr, c.deref), LDAP_SUCCESS)
          << c.base << " " << c.scope << " " << n;
      EXPECT_THAT(found_, ::testing::UnorderedElementsAreArray(c.sent))
          << c.base << " " << c.scope << " " << n;
      ASSERT_EQ(sent_.size(), 1u);
      EXPECT_EQ(sent_[0].err, LDAP_SUCCESS);
      BdbStore::conflict_at_read = 0;
    }
  }
  // No read lock outlived its search: every entry takes a change at once.
  for (const char *dn : {"ou=ex", "ou=a,ou=ex", "ou=b,ou=ex", "ou=c,ou=a,ou=ex", "ou=l,ou=ex",
                         "ou=to-a,ou=l,ou=ex"}) {
    OuChange change(Ad("ou"), LDAP_MOD_ADD, "more");
    EXPECT_EQ(Modify(dn, change), LDAP_SUCCESS) << dn;
  }
}

TEST_P(ReadConflict, AConflictInsideAWriteAnswersBusyAndKeepsTheConflictForTheWrite) {
  for (int n = 1; n <= 3; ++n) {  // the base look-up, the scope read, the first fetch
    DB_ENV *env = Bi()->bi_env;
    DB_TXN *txn = nullptr;
    ASSERT_EQ(env->txn_begin(env, nullptr, &txn, 0), 0);
    bdb_op_info write{};
    write.oi_txn = txn;
    BdbStore::conflict_at_read = n;
    EXPECT_EQ(Search("ou=ex", LDAP_SCOPE_SUBTREE, &write), LDAP_BUSY) << n;
    ASSERT_FALSE(sent_.empty()) << n;
    EXPECT_EQ(sent_.back().err, LDAP_BUSY) << n;
    EXPECT_EQ(sent_.back().text, "ldap server busy") << n;
    EXPECT_EQ(write.oi_error, DB_LOCK_DEADLOCK) << n;
    EXPECT_TRUE(found_.empty()) << n;
    BdbStore::conflict_at_read = 0;
    EXPECT_EQ(txn->abort(txn), 0);
  }
}

// A compare inside a write in progress whose look-up meets a lock conflict: it cannot look
// again in the write's transaction, so it answers busy and leaves the conflict for the write.
TEST_P(ReadConflict, ACompareInsideAWriteAnswersBusyOnAConflict) {
  DB_ENV *env = Bi()->bi_env;
  DB_TXN *txn = nullptr;
  ASSERT_EQ(env->txn_begin(env, nullptr, &txn, 0), 0);
  bdb_op_info write{};
  write.oi_txn = txn;
  TestOp t(this, LDAP_REQ_COMPARE, "ou=a,ou=ex");
  Operation *o = t.op();
  AttributeAssertion ava{Ad("ou"), berval{1, const_cast<char *>("a")}};
  o->orc_assertion = &ava;
  write.oi_oe.oe_key = Bi();
  o->o_extra = &write.oi_oe;
  BdbStore::conflict_at_read = 1;
  EXPECT_EQ(bdb_compare(o, &t.rs), LDAP_BUSY);
  o->o_extra = nullptr;
  ASSERT_FALSE(sent_.empty());
  EXPECT_EQ(sent_.back().err, LDAP_BUSY);
  EXPECT_EQ(write.oi_error, DB_LOCK_DEADLOCK);
  EXPECT_EQ(txn->abort(txn), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, ReadConflict, ::testing::Values("bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

// A thread reads each database in a reader transaction it keeps in its context, one key per
// database; a thread that reads many databases can run out of keys. Its reads then run in a
// transaction of the operation's own, one for all the operation's reads in the database,
// which ends once the last of them gives back what it took under it: nothing stays active and
// no entry lock outlives the reads. Once there is room the thread's reader is kept again.
class ThreadReader : public ReadConflict {
 protected:
  void SetUp() override {
    ReadConflict::SetUp();
    // Every index handle the reads and writes below use is open before locks are counted.
    ASSERT_EQ(Search("ou=ex", LDAP_SCOPE_SUBTREE), LDAP_SUCCESS);
    bdb_reader_flush(Bi()->bi_env);
    ASSERT_FALSE(Kept());
  }
  void TearDown() override {
    g_on_entry = nullptr;
    ReadConflict::TearDown();
  }

  // Runs body in the one worker of a new pool (a fresh thread context) while this thread
  // waits, the fixture's operations on the worker's context: that context, which stays until
  // the pool is destroyed.
  ThreadContext *InWorker(ldap_pvt_thread_pool_t *pool, const std::function<void()> &body) {
    return vds_test::RunInWorker(pool, [&](ThreadContext *ctx) {
      ThreadContext *own = ctx_;
      ctx_ = ctx;
      body();
      ctx_ = own;
    });
  }

  // Whether the thread keeps a reader of the environment.
  bool Kept() {
    void *data = nullptr;
    return ldap_pvt_thread_pool_getkey(ctx_, Bi()->bi_env, &data, nullptr) == 0;
  }
  // The environment's active transactions and held locks.
  std::uint32_t Active() { return Count(&DB_ENV::txn_stat, &DB_TXN_STAT::st_nactive); }
  std::uint32_t Locks() { return Count(&DB_ENV::lock_stat, &DB_LOCK_STAT::st_nlocks); }
  template <class Stat>
  std::uint32_t Count(int (*DB_ENV::*stat)(DB_ENV *, Stat **, u_int32_t),
                      u_int32_t Stat::*field) {
    DB_ENV *env = Bi()->bi_env;
    Stat *st = nullptr;
    EXPECT_EQ((env->*stat)(env, &st, 0), 0);
    const std::uint32_t n = st != nullptr ? st->*field : 0;
    free(st);
    return n;
  }
  // The result a compare of the ou value on the operation sends.
  int Compare(Operation *o, const char *value) {
    AttributeAssertion ava{Ad("ou"), berval{std::strlen(value), const_cast<char *>(value)}};
    o->orc_assertion = &ava;
    o->o_tag = LDAP_REQ_COMPARE;
    Reply rs{};
    sent_.clear();
    bdb_compare(o, &rs);
    return sent_.empty() ? -1 : sent_.back().err;  // the result sent
  }

  const std::vector<std::string> tree_{"ou=ex",      "ou=a,ou=ex",      "ou=b,ou=ex",
                                       "ou=c,ou=a,ou=ex", "ou=l,ou=ex", "ou=to-a,ou=l,ou=ex"};
};

TEST_P(ThreadReader, ReadsWithoutRoomForTheThreadsReaderRunInATransactionOfTheirOwn) {
  std::vector<std::string> tree = tree_;
  {
    vds_test::KeysTaken full(ctx_);
    ASSERT_FALSE(full.empty());
    const std::vector<std::string> ou_values[] = {{"a"}, {"a", "second"}};
    for (int round = 0; round < 2; ++round) {
      const std::uint32_t active = Active(), locks = Locks();
      EXPECT_EQ(Search("ou=ex", LDAP_SCOPE_SUBTREE), LDAP_SUCCESS) << round;
      EXPECT_THAT(found_, ::testing::UnorderedElementsAreArray(tree)) << round;
      EXPECT_THAT(CachedOu("ou=a,ou=ex"), ::testing::UnorderedElementsAreArray(ou_values[round]))
          << round;
      EXPECT_FALSE(Kept()) << round;
      EXPECT_EQ(Active(), active) << round;
      EXPECT_EQ(Locks(), locks) << round;
      if (round == 0) {
        // A write between the reads, itself on the full context, is seen by the second.
        OuChange change(Ad("ou"), LDAP_MOD_ADD, "second");
        ASSERT_EQ(Modify("ou=a,ou=ex", change), LDAP_SUCCESS);
        ASSERT_EQ(Add("ou=d,ou=ex"), LDAP_SUCCESS);
        tree.push_back("ou=d,ou=ex");
      }
    }
    // No read lock outlived its read: every entry takes a change at once.
    for (const std::string &dn : tree) {
      OuChange change(Ad("ou"), LDAP_MOD_ADD, "more");
      EXPECT_EQ(Modify(dn, change), LDAP_SUCCESS) << dn;
    }
  }
  EXPECT_EQ(Search("ou=ex", LDAP_SCOPE_BASE), LDAP_SUCCESS);
  EXPECT_TRUE(Kept());
}

TEST_P(ThreadReader, NestedReadsOfOneOperationShareOneTransactionThatEndsWithTheLast) {
  vds_test::KeysTaken full(ctx_);
  ASSERT_FALSE(full.empty());
  const std::uint32_t active = Active(), locks = Locks();

  // Each entry a search sends is fetched again on the same operation (as an access check
  // does): no second transaction begins for it.
  std::vector<std::uint32_t> seen;
  std::function<void(Operation *, Reply *)> fetch = [&](Operation *op, Reply *rs) {
    Entry *e = nullptr;
    EXPECT_EQ(bdb_entry_get(op, &rs->sr_entry->e_nname, nullptr, nullptr, 0, &e), 0);
    seen.push_back(Active());
    if (e != nullptr) bdb_entry_release(op, e, 0);
  };
  g_on_entry = &fetch;
  EXPECT_EQ(Search("ou=ex", LDAP_SCOPE_SUBTREE), LDAP_SUCCESS);
  g_on_entry = nullptr;
  EXPECT_THAT(found_, ::testing::UnorderedElementsAreArray(tree_));
  EXPECT_THAT(seen, ::testing::Each(active + 1));
  EXPECT_EQ(Active(), active);

  // An entry handed out to another module keeps the transaction past a whole operation slot
  // run on the same operation, until the entry is given back.
  {
    TestOp t(this, LDAP_REQ_SEARCH, "ou=a,ou=ex");
    Entry *e = nullptr;
    ASSERT_EQ(bdb_entry_get(t.op(), &t.dn, nullptr, nullptr, 0, &e), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Active(), active + 1);
    EXPECT_EQ(Compare(t.op(), "a"), LDAP_COMPARE_TRUE);
    EXPECT_EQ(Active(), active + 1);
    EXPECT_STREQ(e->e_nname.bv_val, "ou=a,ou=ex");
    EXPECT_EQ(bdb_entry_release(t.op(), e, 0), 0);
    EXPECT_EQ(t.op()->o_extra, nullptr);
  }
  EXPECT_EQ(Active(), active);
  EXPECT_EQ(Locks(), locks);
  EXPECT_FALSE(Kept());
}

TEST_P(ThreadReader, AConflictRenewsTheOperationsOwnTransaction) {
  vds_test::KeysTaken full(ctx_);
  ASSERT_FALSE(full.empty());
  const std::uint32_t active = Active(), locks = Locks();
  for (int n = 1; n <= 10; ++n) {
    BdbStore::conflict_at_read = n;
    EXPECT_EQ(Search("ou=ex", LDAP_SCOPE_SUBTREE), LDAP_SUCCESS) << n;
    EXPECT_THAT(found_, ::testing::UnorderedElementsAreArray(tree_)) << n;
    BdbStore::conflict_at_read = 0;
    EXPECT_EQ(Active(), active) << n;
    EXPECT_EQ(Locks(), locks) << n;
  }
}

// A read that meets a conflict renews the operation's own transaction only when no other read
// of the operation holds locks in it: ending it then would end their locks too.
TEST_P(ThreadReader, ARenewalWaitsUntilNoOtherReadOfTheOperationHoldsTheTransaction) {
  vds_test::KeysTaken full(ctx_);
  ASSERT_FALSE(full.empty());
  const std::uint32_t active = Active(), locks = Locks();
  {
    TestOp t(this, LDAP_REQ_SEARCH, "ou=a,ou=ex");
    Entry *held = nullptr;
    ASSERT_EQ(bdb_entry_get(t.op(), &t.dn, nullptr, nullptr, 0, &held), 0);
    BdbStore store(t.op());
    ASSERT_EQ(store.begin_read(t.op()), 0);
    EXPECT_EQ(Active(), active + 1);
    EXPECT_EQ(store.renew_read(t.op()), -1);
    EXPECT_EQ(bdb_entry_release(t.op(), held, 0), 0);
    ASSERT_EQ(store.renew_read(t.op()), 0);
    EXPECT_EQ(Active(), active + 1);
    Entry *e = nullptr;
    ASSERT_EQ(store.find(t.op(), &t.dn, &e, 0), 0);
    EXPECT_STREQ(e->e_nname.bv_val, "ou=a,ou=ex");
    store.give_back(t.op(), e);
  }
  EXPECT_EQ(Active(), active);
  EXPECT_EQ(Locks(), locks);
}

// A read nested in another on the same thread (an operational attribute of an entry being
// sent) that meets a conflict cannot renew the thread's reader: the search it is nested in
// still reads in that transaction and holds the sent entry's lock there. The nested read
// fails; the search goes on and sends every entry.
TEST_P(ThreadReader, ANestedReadDoesNotRenewTheTransactionTheReadAroundItUses) {
  std::vector<int> nested;
  std::function<void(Operation *, Reply *)> look_again = [&](Operation *op, Reply *rs) {
    BdbStore inner(op);
    ASSERT_EQ(inner.begin_read(op), 0);
    BdbStore::conflict_at_read = 1;
    Entry *e = nullptr;
    nested.push_back(
        repeat_read(op, inner, [&] { return inner.find(op, &rs->sr_entry->e_nname, &e, 0); }));
    BdbStore::conflict_at_read = 0;
    if (e != nullptr) inner.give_back(op, e);
  };
  const std::uint32_t active = Active(), locks = Locks();
  g_on_entry = &look_again;
  EXPECT_EQ(Search("ou=ex", LDAP_SCOPE_SUBTREE), LDAP_SUCCESS);
  g_on_entry = nullptr;
  EXPECT_THAT(found_, ::testing::UnorderedElementsAreArray(tree_));
  EXPECT_THAT(nested, ::testing::Each(-1));
  EXPECT_EQ(nested.size(), tree_.size());
  // The thread's reader stays; no lock is left with it.
  EXPECT_TRUE(Kept());
  EXPECT_EQ(Active(), active + 1);
  bdb_reader_flush(Bi()->bi_env);
  EXPECT_EQ(Locks(), locks);
}

// A database closed while workers keep readers of it leaves none behind: a worker's reader of
// the closed environment would be ended against it later, or found again when a new
// environment takes its address.
TEST_P(ThreadReader, AClosedDatabaseLeavesNoReaderInAnyWorker) {
  ldap_pvt_thread_pool_t pool = nullptr;
  DB_TXN *txn = nullptr;
  ThreadContext *worker = InWorker(&pool, [&] {
    OperationBuffer ob{};
    ob.ob_op.o_hdr = &ob.ob_hdr;
    ob.ob_hdr.oh_thread_ctx = ctx_;
    EXPECT_EQ(bdb_reader_get(&ob.ob_op, Bi()->bi_env, &txn), 0);
  });
  ASSERT_NE(worker, nullptr);
  ASSERT_NE(txn, nullptr);
  DB_ENV *env = Bi()->bi_env;
  void *data = nullptr;
  ASSERT_EQ(ldap_pvt_thread_pool_getkey(worker, env, &data, nullptr), 0);

  ASSERT_EQ(bdb_db_close(be_, nullptr), 0);
  EXPECT_NE(ldap_pvt_thread_pool_getkey(worker, env, &data, nullptr), 0);
  // The worker's end resets its context: nothing of the closed environment is left to end.
  ldap_pvt_thread_pool_destroy(&pool, 1);
  ASSERT_EQ(bdb_db_open(be_, nullptr), 0);
}

// A thread that has kept nothing yet and finds its context full: its search makes its
// scratch lists for itself and frees them, as it does its transaction.
TEST_P(ThreadReader, AFirstSearchOnAFullContextKeepsNothing) {
  ldap_pvt_thread_pool_t pool = nullptr;
  const std::uint32_t active = Active(), locks = Locks();
  InWorker(&pool, [&] {
    vds_test::KeysTaken full(ctx_);
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(Search("ou=ex", LDAP_SCOPE_SUBTREE), LDAP_SUCCESS);
    EXPECT_THAT(found_, ::testing::UnorderedElementsAreArray(tree_));
    EXPECT_FALSE(Kept());
  });
  ldap_pvt_thread_pool_destroy(&pool, 1);
  EXPECT_EQ(Active(), active);
  EXPECT_EQ(Locks(), locks);
}

INSTANTIATE_TEST_SUITE_P(Types, ThreadReader, ::testing::Values("bdb", "hdb"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
}  // namespace bdb_test
