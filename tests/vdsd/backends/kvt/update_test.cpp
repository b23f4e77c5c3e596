// The kvt operations on a real environment: index upkeep after each kind of change read back
// through the key read, the subtree counts of the DN index after moves and renames, a move to
// the root, glue parents, the no-op control, hasSubordinates and the refusals that no client
// request can reach.
#include <initializer_list>

#include "access/access.h"
#include "backends/kvt/kvt_update.h"
#include "core/connection.h"
#include "frontend/modify_checks.h"
#include "index_fixture.h"
#include "memory/memory.h"
#include "model/modification.h"
#include "schema/object_class.h"
#include "send/send.h"
#include "vdsd/backends/change_list.h"

namespace kvt_test {
namespace {

using backends_test::ChangeList;

// What the test connection was asked to send.
struct Sent {
  int err;
  std::string text;
  std::string matched;
};

std::vector<Sent> *g_sent = nullptr;

// Records the result and frees what the reply owns, as the real sender does.
void record_result(Operation *, Reply *rs) {
  g_sent->push_back({rs->sr_err, rs->sr_text != nullptr ? rs->sr_text : "",
                     rs->sr_matched != nullptr ? rs->sr_matched : ""});
  if ((rs->sr_flags & REPLY_MATCHED_FREE) && rs->sr_matched != nullptr)
    ch_free(const_cast<char *>(rs->sr_matched));
  if ((rs->sr_flags & REPLY_REF_FREE) && rs->sr_ref != nullptr) ber_bvarray_free(rs->sr_ref);
  rs->sr_matched = nullptr;
  rs->sr_ref = nullptr;
  rs->sr_flags &= ~(REPLY_MATCHED_FREE | REPLY_REF_FREE);
}

class KvtUpdate : public KvtIndexTest {
 protected:
  void SetUp() override {
    KvtIndexTest::SetUp();
    g_sent = &sent_;
    saved_cids_ = vds_cids;
    int cid = 0;
    ASSERT_EQ(vds_find_control_id("2.16.840.1.113730.3.4.2", &cid), 0);
    vds_cids.sc_manageDSAit = cid;
    ASSERT_EQ(vds_find_control_id("1.3.6.1.4.1.4203.666.5.2", &cid), 0);
    vds_cids.sc_noOp = cid;
    ASSERT_EQ(register_at("( 1.3.6.1.4.1.4203.666.1.7 NAME 'entryCSN' EQUALITY "
                          "octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 "
                          "SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
                          &vds_schema.si_ad_entryCSN, 0),
              0);
    ASSERT_EQ(register_at("( 2.5.18.9 NAME 'hasSubordinates' SYNTAX "
                          "1.3.6.1.4.1.1466.115.121.1.7 SINGLE-VALUE NO-USER-MODIFICATION "
                          "USAGE directoryOperation )",
                          &vds_schema.si_ad_hasSubordinates, 0),
              0);
    ASSERT_EQ(register_at("( 2.5.21.9 NAME 'structuralObjectClass' EQUALITY "
                          "objectIdentifierMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 "
                          "SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
                          &vds_schema.si_ad_structuralObjectClass, 0),
              0);
    // The pseudo-attributes of access checks.
    ASSERT_EQ(register_at("( 1.3.6.1.4.1.4203.1.3.1 NAME 'entry' SYNTAX "
                          "1.3.6.1.4.1.1466.115.121.1.40 NO-USER-MODIFICATION "
                          "USAGE dSAOperation )",
                          &vds_schema.si_ad_entry, 0),
              0);
    ASSERT_EQ(register_at("( 1.3.6.1.4.1.4203.1.3.2 NAME 'children' SYNTAX "
                          "1.3.6.1.4.1.1466.115.121.1.40 NO-USER-MODIFICATION "
                          "USAGE dSAOperation )",
                          &vds_schema.si_ad_children, 0),
              0);
    ASSERT_EQ(register_oc("( 1.3.6.1.4.1.4203.666.3.4 NAME 'glue' SUP top STRUCTURAL )",
                          &vds_schema.si_oc_glue, 0),
              0);
    vds_schema.si_oc_glue->soc_flags |= VDS_OC_GLUE;
  }

  void TearDown() override {
    vds_cids = saved_cids_;
    vds_schema.si_ad_entryCSN = nullptr;
    vds_schema.si_ad_hasSubordinates = nullptr;
    vds_schema.si_ad_structuralObjectClass = nullptr;
    vds_schema.si_ad_entry = nullptr;
    vds_schema.si_ad_children = nullptr;
    vds_schema.si_oc_glue = nullptr;
    g_sent = nullptr;
    KvtIndexTest::TearDown();
  }

  // A database with equality indices on cn, sn and description, open, whose requests may
  // write everywhere and add no operational attributes.
  void OpenIndexed(const std::string &suffix = "dc=example,dc=com") {
    OpenWith("index cn,sn,description eq\n", suffix);
    be_->be_default_access = VDS_ACL_WRITE;
    be_->be_flags |= VDS_DBFLAG_NOLASTMOD;
  }

  // One operation block on the test connection.
  struct TestOp {
    OperationBuffer buf{};
    Connection conn{};
    Reply rs{};
    berval dn{}, ndn{};
    explicit TestOp(KvtUpdate *t, ber_tag_t tag, const std::string &reqdn) {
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
      const std::string lower = Lower(reqdn);
      ber_str2bv(lower.c_str(), lower.size(), 1, &ndn);
      o->o_req_dn = dn;
      o->o_req_ndn = ndn;
    }
    ~TestOp() {
      ch_free(dn.bv_val);
      ch_free(ndn.bv_val);
      ch_free(op()->o_csn.bv_val);
    }
    Operation *op() { return &buf.ob_op; }
    void Control(int cid) { op()->o_ctrl_flags[cid] = VDS_CONTROL_CRITICAL; }
  };

  int Add(const std::string &dn, std::vector<std::pair<std::string, std::vector<std::string>>> attrs,
          int noop_cid = 0) {
    Entry *e = MakeEntry(dn, Lower(dn), std::move(attrs));
    TestOp t(this, LDAP_REQ_ADD, dn);
    if (noop_cid != 0) t.Control(noop_cid);
    t.op()->ora_entry = e;
    return kvt_add(t.op(), &t.rs);
  }
  int AddTop() {
    return Add("dc=example,dc=com", {{"objectClass", {"organizationalUnit", "dcObject"}},
                                     {"ou", {"top"}},
                                     {"dc", {"example"}}});
  }
  int AddPerson(const std::string &dn) {
    const std::string cn = dn.substr(3, dn.find(',') - 3);
    return Add(dn, {{"objectClass", {"person"}}, {"cn", {cn}}, {"sn", {cn}}});
  }
  int AddOu(const std::string &dn) {
    const std::string ou = dn.substr(3, dn.find(',') - 3);
    return Add(dn, {{"objectClass", {"organizationalUnit"}}, {"ou", {ou}}});
  }
  int Modify(const std::string &dn, ChangeList &changes, int noop_cid = 0) {
    TestOp t(this, LDAP_REQ_MODIFY, dn);
    if (noop_cid != 0) t.Control(noop_cid);
    t.op()->orr_modlist = changes.get();
    return kvt_modify(t.op(), &t.rs);
  }
  int Delete(const std::string &dn, bool *glue_flag = nullptr, int control = 0) {
    TestOp t(this, LDAP_REQ_DELETE, dn);
    if (control != 0) t.Control(control);
    const int rc = kvt_delete(t.op(), &t.rs);
    if (glue_flag != nullptr) *glue_flag = t.op()->o_remove_empty_glue != 0;
    return rc;
  }
  // A rename to the new RDN "cn=<value>" (under the new superior when given), with the RDN
  // changes the request handler makes.
  int Rename(const std::string &dn, const std::string &type, const char *value, bool deleteold,
             const std::string *newsup = nullptr) {
    TestOp t(this, LDAP_REQ_MODDN, dn);
    ChangeList changes;
    changes.Add(VDS_MOD_SOFTADD, Ad(type), {value});
    const std::string old = dn.substr(type.size() + 1, dn.find(',') - type.size() - 1);
    if (deleteold) changes.Add(LDAP_MOD_DELETE, Ad(type), {old.c_str()});
    const std::string rdn = type + "=" + value;
    const std::string nrdn = Lower(rdn);
    ModrdnRequest &rq = t.op()->oq_modrdn;
    rq.rs_newrdn = Bv(rdn);
    rq.rs_nnewrdn = Bv(nrdn);
    std::string nsup = newsup != nullptr ? Lower(*newsup) : "";
    berval sup = newsup != nullptr ? Bv(*newsup) : berval{};
    berval nsupbv = Bv(nsup);
    if (newsup != nullptr) {
      rq.rs_newsup = &sup;
      rq.rs_nnewsup = &nsupbv;
    }
    t.op()->orr_modlist = changes.get();
    return kvt_modrdn(t.op(), &t.rs);
  }

  // The subtree count the DN index holds for the entry.
  ID Count(const std::string &dn) {
    KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
    ID id = 0, nsubs = 0;
    std::string lower = Lower(dn);
    berval ndn = Bv(lower);
    EXPECT_EQ(kvt_dn2id(Op(), txn, nullptr, &ndn, &id, &nsubs, nullptr, nullptr), 0) << dn;
    kvt_txn_abort(txn);
    return nsubs;
  }
  // The ID under the DN, 0 when it is not there.
  ID IdOf(const std::string &dn) {
    KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
    ID id = 0;
    std::string lower = Lower(dn);
    berval ndn = Bv(lower);
    const int rc = kvt_dn2id(Op(), txn, nullptr, &ndn, &id, nullptr, nullptr, nullptr);
    kvt_txn_abort(txn);
    return rc == 0 ? id : 0;
  }
  // The DN the DN index rebuilds for the ID.
  std::string NameOf(ID id) {
    KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
    KvtCursorHandle *mc = nullptr;
    berval dn{}, ndn{};
    EXPECT_EQ(kvt_id2name(Op(), txn, &mc, id, &dn, &ndn), 0);
    std::string out = Str(dn);
    kvt_cursor_close(mc);
    kvt_txn_abort(txn);
    vds_sl_free(dn.bv_val, memctx_);
    vds_sl_free(ndn.bv_val, memctx_);
    return out;
  }

  const Sent &Last() { return sent_.back(); }

  std::vector<Sent> sent_;
  ControlIds saved_cids_{};
};

const std::string kBase = "dc=example,dc=com";

TEST_F(KvtUpdate, EveryKindOfChangeKeepsTheIndicesExact) {
  OpenIndexed();
  ASSERT_EQ(AddTop(), 0);
  ASSERT_EQ(AddOu("ou=a," + kBase), 0);
  ASSERT_EQ(Add("cn=ann,ou=a," + kBase, {{"objectClass", {"person"}},
                                         {"cn", {"ann"}},
                                         {"sn", {"smith"}},
                                         {"description", {"one", "two", "three"}}}),
            0);
  const ID ann = IdOf("cn=ann,ou=a," + kBase);
  const std::string id = std::to_string(ann);
  // Add: every value's key.
  EXPECT_EQ(KeyIds("cn", 0xA3, "ann"), id);
  EXPECT_EQ(KeyIds("description", 0xA3, "two"), id);

  // Replace: the old value's key goes, the new one's comes.
  {
    ChangeList c;
    c.Add(LDAP_MOD_REPLACE, Ad("sn"), {"jones"});
    ASSERT_EQ(Modify("cn=ann,ou=a," + kBase, c), 0);
  }
  EXPECT_EQ(KeyIds("sn", 0xA3, "smith"), "absent");
  EXPECT_EQ(KeyIds("sn", 0xA3, "jones"), id);

  // Deleting one value of several: only its key goes.
  {
    ChangeList c;
    c.Add(LDAP_MOD_DELETE, Ad("description"), {"two"});
    ASSERT_EQ(Modify("cn=ann,ou=a," + kBase, c), 0);
  }
  EXPECT_EQ(KeyIds("description", 0xA3, "two"), "absent");
  EXPECT_EQ(KeyIds("description", 0xA3, "one"), id);
  EXPECT_EQ(KeyIds("description", 0xA3, "three"), id);

  // A list that fails in its third change leaves no key of the first two.
  {
    ChangeList c;
    c.Add(LDAP_MOD_ADD, Ad("description"), {"four"})
        .Add(LDAP_MOD_REPLACE, Ad("sn"), {"brown"})
        .Add(LDAP_MOD_ADD, Ad("description"), {"one"});
    EXPECT_EQ(Modify("cn=ann,ou=a," + kBase, c), LDAP_TYPE_OR_VALUE_EXISTS);
    EXPECT_EQ(Last().text, "modify/add: description: value #0 already exists");
  }
  EXPECT_EQ(KeyIds("description", 0xA3, "four"), "absent");
  EXPECT_EQ(KeyIds("sn", 0xA3, "brown"), "absent");
  EXPECT_EQ(KeyIds("sn", 0xA3, "jones"), id);

  // The no-op control changes nothing, keys included.
  {
    ChangeList c;
    c.Add(LDAP_MOD_REPLACE, Ad("sn"), {"green"});
    EXPECT_EQ(Modify("cn=ann,ou=a," + kBase, c, vds_cids.sc_noOp), kvt_ops::kNoOperation);
  }
  EXPECT_EQ(KeyIds("sn", 0xA3, "green"), "absent");
  EXPECT_EQ(KeyIds("sn", 0xA3, "jones"), id);

  // Rename with the old RDN deleted: the old value's key goes, the new one's comes; a rename
  // that keeps the old RDN keeps its key.
  ASSERT_EQ(Rename("cn=ann,ou=a," + kBase, "cn", "anna", true), 0);
  EXPECT_EQ(KeyIds("cn", 0xA3, "ann"), "absent");
  EXPECT_EQ(KeyIds("cn", 0xA3, "anna"), id);
  ASSERT_EQ(Rename("cn=anna,ou=a," + kBase, "cn", "annie", false), 0);
  EXPECT_EQ(KeyIds("cn", 0xA3, "anna"), id);
  EXPECT_EQ(KeyIds("cn", 0xA3, "annie"), id);
  EXPECT_EQ(NameOf(ann), "cn=annie,ou=a," + kBase);

  // Delete: every key of the entry goes.
  ASSERT_EQ(Delete("cn=annie,ou=a," + kBase), 0);
  for (auto [desc, value] : std::vector<std::pair<const char *, const char *>>{
           {"cn", "anna"}, {"cn", "annie"}, {"sn", "jones"}, {"description", "one"}})
    EXPECT_EQ(KeyIds(desc, 0xA3, value), "absent") << desc << "=" << value;

  // A no-op add stores nothing and indexes nothing.
  EXPECT_EQ(Add("cn=ghost,ou=a," + kBase, {{"objectClass", {"person"}}, {"cn", {"ghost"}},
                                           {"sn", {"ghost"}}},
                vds_cids.sc_noOp),
            kvt_ops::kNoOperation);
  EXPECT_EQ(KeyIds("cn", 0xA3, "ghost"), "absent");
  EXPECT_EQ(IdOf("cn=ghost,ou=a," + kBase), 0u);
}

// ou=a holds a subtree of 10 entries (ou=sub and nine people); it moves to ou=b and back.
TEST_F(KvtUpdate, MovingASubtreeMovesItsCountBetweenTheAncestors) {
  OpenIndexed();
  ASSERT_EQ(AddTop(), 0);
  for (const char *ou : {"ou=a", "ou=b"}) ASSERT_EQ(AddOu(std::string(ou) + "," + kBase), 0);
  ASSERT_EQ(AddOu("ou=deep,ou=b," + kBase), 0);
  ASSERT_EQ(AddOu("ou=sub,ou=a," + kBase), 0);
  for (int i = 0; i < 9; ++i)
    ASSERT_EQ(AddPerson("cn=p" + std::to_string(i) + ",ou=sub,ou=a," + kBase), 0);
  EXPECT_EQ(Count(kBase), 14u);
  EXPECT_EQ(Count("ou=a," + kBase), 11u);
  EXPECT_EQ(Count("ou=b," + kBase), 2u);
  EXPECT_EQ(Count("ou=sub,ou=a," + kBase), 10u);

  const std::string deep = "ou=deep,ou=b," + kBase;
  ASSERT_EQ(Rename("ou=sub,ou=a," + kBase, "ou", "sub", false, &deep), 0);
  EXPECT_EQ(Count(kBase), 14u);
  EXPECT_EQ(Count("ou=a," + kBase), 1u);
  EXPECT_EQ(Count("ou=b," + kBase), 12u);
  EXPECT_EQ(Count(deep), 11u);
  EXPECT_EQ(Count("ou=sub," + deep), 10u);
  EXPECT_NE(IdOf("cn=p4,ou=sub," + deep), 0u);
  EXPECT_EQ(IdOf("cn=p4,ou=sub,ou=a," + kBase), 0u);

  // A rename within the parent keeps the entry's own count, and its ancestors' counts.
  ASSERT_EQ(Rename("ou=sub," + deep, "ou", "moved", true), 0);
  EXPECT_EQ(Count("ou=moved," + deep), 10u);
  EXPECT_EQ(Count(deep), 11u);
  EXPECT_EQ(Count("ou=b," + kBase), 12u);
  EXPECT_EQ(Count(kBase), 14u);

  // So a later move carries the whole subtree again.
  const std::string a = "ou=a," + kBase;
  ASSERT_EQ(Rename("ou=moved," + deep, "ou", "moved", false, &a), 0);
  EXPECT_EQ(Count("ou=a," + kBase), 11u);
  EXPECT_EQ(Count("ou=b," + kBase), 2u);
  EXPECT_EQ(Count(deep), 1u);
  EXPECT_EQ(Count("ou=moved,ou=a," + kBase), 10u);
  EXPECT_EQ(Count(kBase), 14u);
}

TEST_F(KvtUpdate, AMoveToTheRootFilesTheEntryUnderTheRoot) {
  OpenIndexed("");
  ASSERT_EQ(AddOu("ou=top"), 0);
  ASSERT_EQ(AddOu("ou=x,ou=top"), 0);
  ASSERT_EQ(AddPerson("cn=c,ou=x,ou=top"), 0);
  const ID x = IdOf("ou=x,ou=top");
  const std::string root;
  ASSERT_EQ(Rename("ou=x,ou=top", "ou", "x", false, &root), 0);
  EXPECT_EQ(IdOf("ou=x"), x);
  EXPECT_EQ(NameOf(x), "ou=x");
  EXPECT_EQ(NameOf(IdOf("cn=c,ou=x")), "cn=c,ou=x");
  EXPECT_EQ(IdOf("ou=x,ou=top"), 0u);
  EXPECT_EQ(Count("ou=top"), 1u);
  EXPECT_EQ(Count("ou=x"), 2u);
  // The old parent has no children left.
  KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
  Entry top{};
  top.e_id = IdOf("ou=top");
  EXPECT_EQ(kvt_dn2id_children(Op(), txn, &top), KVT_NOTFOUND);
  kvt_txn_abort(txn);
}

TEST_F(KvtUpdate, DeletingTheLastChildOfAGlueParentAsksForTheParent) {
  OpenIndexed();
  ASSERT_EQ(AddTop(), 0);
  ASSERT_EQ(Add("ou=g," + kBase, {{"objectClass", {"glue", "extensibleObject"}}, {"ou", {"g"}}}), 0);
  ASSERT_EQ(AddPerson("cn=one,ou=g," + kBase), 0);
  ASSERT_EQ(AddPerson("cn=two,ou=g," + kBase), 0);

  // A glue entry is not there for a client without manageDSAit.
  EXPECT_EQ(Delete("ou=g," + kBase), LDAP_REFERRAL);
  EXPECT_EQ(Last().matched, "ou=g," + kBase);

  bool glue = true;
  EXPECT_EQ(Delete("cn=one,ou=g," + kBase, &glue), 0);
  EXPECT_FALSE(glue);
  EXPECT_EQ(Delete("cn=two,ou=g," + kBase, &glue), 0);
  EXPECT_TRUE(glue);
  EXPECT_EQ(Delete("ou=g," + kBase, nullptr, vds_cids.sc_manageDSAit), 0);
}

TEST_F(KvtUpdate, RefusalsNoClientRequestReaches) {
  OpenIndexed();
  ASSERT_EQ(AddTop(), 0);
  ASSERT_EQ(AddPerson("cn=p," + kBase), 0);

  // The request handler refuses to move a suffix out of its database first.
  EXPECT_EQ(Rename(kBase, "dc", "other", false), LDAP_NAMING_VIOLATION);
  EXPECT_EQ(Last().text, "cannot rename suffix entry");

  // Internal change kinds: present and absent values are no error.
  ChangeList c;
  c.Add(VDS_MOD_SOFTADD, Ad("sn"), {"p"})
      .Add(VDS_MOD_SOFTDEL, Ad("description"), {"absent"})
      .Add(VDS_MOD_ADD_IF_NOT_PRESENT, Ad("sn"), {"second"})
      .Add(VDS_MOD_ADD_IF_NOT_PRESENT, Ad("description"), {"added"});
  EXPECT_EQ(Modify("cn=p," + kBase, c), 0);
  EXPECT_EQ(KeyIds("description", 0xA3, "added"), std::to_string(IdOf("cn=p," + kBase)));
  EXPECT_EQ(KeyIds("sn", 0xA3, "second"), "absent");
  ChangeList bad;
  bad.Add(7, Ad("sn"), {"x"});
  EXPECT_EQ(Modify("cn=p," + kBase, bad), LDAP_OTHER);
  EXPECT_EQ(Last().text, "Invalid modify operation");

  // No extended operation is served by the database.
  TestOp ext(this, LDAP_REQ_EXTENDED, "");
  ext.op()->ore_reqoid = Bv("1.3.6.1.4.1.4203.1.11.3");
  EXPECT_EQ(kvt_extended(ext.op(), &ext.rs), LDAP_UNWILLING_TO_PERFORM);
  EXPECT_STREQ(ext.rs.sr_text, "not supported within naming context");
}

TEST_F(KvtUpdate, HasSubordinatesIsComputedOnceAndOnlyWhenAskedFor) {
  OpenIndexed();
  ASSERT_EQ(AddTop(), 0);
  ASSERT_EQ(AddPerson("cn=p," + kBase), 0);
  struct Case {
    std::string dn;
    std::uint64_t flags;
    const char *expected;  // the value appended, or "" for none
  };
  for (const Case &c : {Case{kBase, VDS_ATTRS_ALL_OPERATIONAL, "TRUE"},
                        Case{"cn=p," + kBase, VDS_ATTRS_ALL_OPERATIONAL, "FALSE"},
                        Case{"cn=p," + kBase, VDS_ATTRS_ALL_USER, ""}}) {
    TestOp t(this, LDAP_REQ_SEARCH, c.dn);
    Entry e{};
    e.e_id = IdOf(c.dn);
    t.rs.sr_entry = &e;
    t.rs.sr_attr_flags = c.flags;
    EXPECT_EQ(kvt_operational(t.op(), &t.rs), 0);
    Attribute *a = t.rs.sr_operational_attrs;
    EXPECT_EQ(a != nullptr ? Str(a->a_vals[0]) : "", c.expected) << c.dn;
    if (a != nullptr) {
      // A second call finds the attribute already there.
      EXPECT_EQ(kvt_operational(t.op(), &t.rs), 0);
      EXPECT_EQ(a->a_link, nullptr);
      attr_free(a);
    }
  }
}

}  // namespace
}  // namespace kvt_test
