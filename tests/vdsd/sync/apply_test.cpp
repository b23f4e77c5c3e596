// The consumer's apply path against real kvt databases in this process (the server started as
// start-up starts it, from a configuration file): received entries fed in as the message loop
// hands them on, with what each decision writes, the accounting of the cookie CSNs, glue for
// missing ancestors, and the deletion of absent entries by the present phase and by syncIdSet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "case_name.h"
#include "config/config_load.h"
#include "core/backend.h"
#include "core/backend_checks.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "daemon/internal_operation.h"
#include "lifecycle/life_cycle.h"
#include "core/controls.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "schema/internal_schema.h"
#include "sync/syncrepl.h"
#include "temp_dir.h"
#include "user_schema.h"
#include "vds/rewrite.h"
#include "vds/threads.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr int kDatabases = 80;

using Attrs = std::vector<std::pair<std::string, std::vector<std::string>>>;
using Values = std::map<std::string, std::vector<std::string>>;

// The server of the whole suite: one kvt database per test, o=t0 to o=t39.
class Server {
 public:
  static Server &Get() {
    static Server server;
    return server;
  }
  BackendDB *Next() { return next_ < static_cast<int>(dbs_.size()) ? dbs_[next_++] : nullptr; }
  bool ok() const { return ok_; }

 private:
  Server() {
    vds_sl_mem_init();
    ldap_pvt_thread_initialize();
    if (vds_init(VDS_SERVER_MODE, "sync_apply_test") != 0) return;
    std::string config =
        vds_test::UserSchema() +
        "attributetype ( 2.5.4.10 NAME 'o' SUP name )\n"
        "objectclass ( 2.5.6.0.1 NAME 'org' SUP top STRUCTURAL MUST o MAY description )\n";
    for (int i = 0; i < kDatabases; ++i) {
      const std::string name = "t" + std::to_string(i);
      ::mkdir((dir_.path() + "/" + name).c_str(), 0700);
      config += "database kvt\nsuffix o=" + name + "\ndirectory " + dir_.path() + "/" + name +
                "\nrootdn cn=admin,o=" + name + "\n";
    }
    const std::string path = dir_.path() + "/vdsd.conf";
    std::ofstream(path) << config;
    if (read_config(path.c_str(), nullptr) != 0) return;
    if (vds_schema_check() != 0) return;
    for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next) {
      SetupReply cr{};
      if (backend_startup_one(be, &cr) != 0) return;
      if (std::strcmp(be->be_info->bi_type, "kvt") == 0) dbs_.push_back(be);
    }
    ok_ = true;
  }
  vds_test::TempDir dir_;
  std::vector<BackendDB *> dbs_;
  int next_ = 0;
  bool ok_ = false;
};

std::string Uuid(int n) {
  std::string u(16, '\0');
  u[14] = static_cast<char>(n >> 8);
  u[15] = static_cast<char>(n);
  u[0] = 0x5a;
  return u;
}

std::string UuidText(int n) {
  std::string u = Uuid(n);
  berval raw{16, u.data()};
  berval text{};
  vds_uuidstr_from_normalized(&text, &raw, nullptr);
  std::string out(text.bv_val, text.bv_len);
  vds_sl_free(text.bv_val, nullptr);
  return out;
}

std::string Csn(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "20260101000000.%06dZ#000000#001#000000", n);
  return buf;
}

// The attributes of a message as the reader hands them on: views into attrs, which outlives it.
struct Received {
  explicit Received(const Attrs &given) : vals(given.size()) {
    for (std::size_t i = 0; i < given.size(); ++i) {
      for (const std::string &v : given[i].second)
        vals[i].push_back(berval{v.size(), const_cast<char *>(v.data())});
      vals[i].push_back(berval{0, nullptr});
      attrs.push_back({berval{given[i].first.size(), const_cast<char *>(given[i].first.data())},
                       vals[i].data()});
    }
  }
  std::vector<std::vector<berval>> vals;
  std::vector<ReceivedAttribute> attrs;
};

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Server::Get().ok());
    if (const char *level = std::getenv("SYNC_APPLY_DEBUG")) vds_debug = std::atoi(level);
    be_ = Server::Get().Next();
    ASSERT_NE(be_, nullptr);
    suffix_ = std::string(be_->be_suffix[0].bv_val, be_->be_suffix[0].bv_len);
    connection_fake_init(&conn_, &opbuf_, ldap_pvt_thread_pool_context());
    op_ = &opbuf_.ob_op;
    op_->o_bd = be_;
    op_->o_authz.sai_dn = be_->be_rootdn;
    op_->o_authz.sai_ndn = be_->be_rootndn;
    // As the consumer's task sets it up: referral and glue entries are ordinary entries.
    op_->o_ctrl_flags[vds_cids.sc_manageDSAit] = VDS_CONTROL_NONCRITICAL;
    si_.si_rid = 1;
    std::snprintf(si_.si_rid_text, sizeof si_.si_rid_text, "rid=%03d", 1);
    si_.si_db = be_;
    si_.si_ctx_db = be_;
    si_.si_base = be_->be_nsuffix[0];
    si_.si_scope = LDAP_SCOPE_SUBTREE;
    si_.si_type = VDS_SYNC_REFRESH_ONLY;
    filter_text_ = "(objectclass=*)";
    si_.si_filter = str2filter(filter_text_.c_str());
    ber_str2bv(filter_text_.c_str(), filter_text_.size(), 0, &si_.si_filter_text);
    si_.si_all_user_attrs = 1;
    si_.si_all_op_attrs = 1;
    si_.si_exattrs = exattrs_;
  }
  void TearDown() override {
    presentlist_free(&si_);
    filter_free(si_.si_filter);
  }

  std::string Dn(const std::string &rdn) const { return rdn.empty() ? suffix_ : rdn + "," + suffix_; }

  // The attributes a provider sends of an entry: the given ones, then its operational ones.
  Attrs Sent(Attrs attrs, int uuid, int csn) const {
    const std::string structural = attrs.empty() ? "top" : attrs[0].second.at(0);
    attrs.push_back({"structuralObjectClass", {structural}});
    attrs.push_back({"entryUUID", {UuidText(uuid)}});
    attrs.push_back({"creatorsName", {"cn=admin," + suffix_}});
    attrs.push_back({"createTimestamp", {"20260101000000Z"}});
    attrs.push_back({"entryCSN", {Csn(csn)}});
    attrs.push_back({"modifiersName", {"cn=admin," + suffix_}});
    attrs.push_back({"modifyTimestamp", {"20260101000000Z"}});
    return attrs;
  }

  // Feeds one received entry through the apply path: the result of syncrepl_entry (or of
  // the conversion when it fails). csn 0: the message brought no cookie CSN.
  int Receive(int state, const std::string &dn, const Attrs &attrs, int uuid, int cookie_csn) {
    const Received received(attrs);
    const std::vector<ReceivedAttribute> &ras = received.attrs;
    std::string raw = Uuid(uuid);
    berval pair[2] = {{16, raw.data()}, {0, nullptr}};
    berval dnv{dn.size(), const_cast<char *>(dn.data())};
    Modification *mods = nullptr;
    Entry *e = nullptr;
    op_->o_bd = be_;
    int rc = syncrepl_received_to_entry(&si_, op_, &dnv, ras.data(), static_cast<int>(ras.size()),
                                        &mods, &e, state, pair);
    if (rc == LDAP_SUCCESS) {
      const std::string csn = cookie_csn != 0 ? Csn(cookie_csn) : std::string();
      berval cbv{csn.size(), const_cast<char *>(csn.data())};
      rc = syncrepl_entry(&si_, op_, e, &mods, state, pair, cookie_csn != 0 ? &cbv : nullptr);
    } else if (pair[1].bv_val != nullptr) {
      vds_sl_free(pair[1].bv_val, op_->o_hdr->oh_tmp_memctx);
    }
    vds_mods_free(mods, 1);
    // Whatever was written, no CSN may stay queued.
    EXPECT_EQ(be_->be_pending_csn_list->pcq_first, nullptr) << "a CSN stayed queued";
    return rc;
  }

  // The stored entry's attributes by name (empty when it does not exist).
  Values Local(const std::string &dn) {
    berval given{dn.size(), const_cast<char *>(dn.data())};
    berval pretty{}, ndn{};
    Values out;
    if (dnPrettyNormal(nullptr, &given, &pretty, &ndn, nullptr) != 0) return out;
    Entry *e = nullptr;
    op_->o_bd = be_;
    if (be_entry_get_rw(op_, &ndn, nullptr, nullptr, 0, &e) == LDAP_SUCCESS && e != nullptr) {
      out["dn"] = {std::string(e->e_name.bv_val, e->e_name.bv_len)};
      for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link)
        for (berval *v = a->a_vals; v->bv_val != nullptr; ++v)
          out[a->a_desc->ad_name.bv_val].push_back(std::string(v->bv_val, v->bv_len));
      be_entry_release_rw(op_, e, 0);
    }
    ber_memfree(pretty.bv_val);
    ber_memfree(ndn.bv_val);
    return out;
  }
  bool Exists(const std::string &dn) { return !Local(dn).empty(); }

  // Adds an ordinary entry as the provider sent it.
  void Have(const std::string &rdn, Attrs attrs, int uuid, int csn) {
    ASSERT_EQ(Receive(VDS_SYNC_ADD, Dn(rdn), Sent(std::move(attrs), uuid, csn), uuid, csn), 0)
        << rdn;
  }
  void HaveTree() {
    Have("", {{"objectClass", {"org"}}, {"o", {suffix_.substr(2)}}}, 1, 1);
    Have("ou=x", {{"objectClass", {"organizationalUnit"}}, {"ou", {"x"}}}, 2, 2);
  }
  Attrs Person(const std::string &cn, std::vector<std::string> more_cn = {}) {
    std::vector<std::string> cns{cn};
    cns.insert(cns.end(), more_cn.begin(), more_cn.end());
    return {{"objectClass", {"person"}}, {"cn", cns}, {"sn", {"s"}}};
  }

  BackendDB *be_ = nullptr;
  std::string suffix_;
  Connection conn_{};
  OperationBuffer opbuf_{};
  Operation *op_ = nullptr;
  SyncInfo si_{};
  std::string filter_text_;
  char excluded_[12] = "seeAlso";
  char *exattrs_[2] = {excluded_, nullptr};
};

TEST_F(Apply, PresentStateOnlyFillsThePresentList) {
  HaveTree();
  EXPECT_EQ(Receive(VDS_SYNC_PRESENT, Dn("ou=x"), {}, 2, 3), 0);
  std::string raw = Uuid(2);
  berval u{16, raw.data()};
  EXPECT_NE(avl_find(si_.si_present_list, &u, syncuuid_cmp), nullptr);
  // After the refresh nothing is listed any more.
  presentlist_free(&si_);
  si_.si_refresh_done = 1;
  EXPECT_EQ(Receive(VDS_SYNC_PRESENT, Dn("ou=x"), {}, 2, 3), 0);
  EXPECT_EQ(si_.si_present_list, nullptr);
}

// The decision table of one received entry after the look-up by entryUUID. The local entry,
// when there is one, is cn=a,ou=x with the cn value a and entryCSN 5. Each row names what the
// database holds afterwards; Receive checks that no CSN stays queued.
struct DecisionCase {
  const char *name;
  bool local;                    // cn=a,ou=x exists (uuid 10, csn 5)
  int state;
  const char *rdn;               // the received entry's RDN below ou=x
  std::vector<std::string> cn;   // its cn values; empty for the delete state
  const char *description;       // a description it carries, or ""
  int csn;                       // its entryCSN and the cookie's CSN; 0: it carries none
  bool user_attributes_only;     // the consumer asks for user attributes only
  const char *held_rdn;          // where the entry is afterwards, "" for nowhere
  std::vector<std::string> held_cn;
  const char *held_description;  // "" for none
  int held_csn;
};

class ApplyDecision : public Apply, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(ApplyDecision, WritesWhatTheRowSays) {
  const DecisionCase &c = GetParam();
  HaveTree();
  if (c.local) Have("cn=a,ou=x", Person("a"), 10, 5);
  if (c.user_attributes_only) si_.si_all_op_attrs = 0;
  const Values before = c.local ? Local(Dn("cn=a,ou=x")) : Values{};
  Attrs attrs;
  if (!c.cn.empty()) {
    attrs = {{"objectClass", {"person"}}, {"cn", c.cn}, {"sn", {"s"}}};
    if (c.description[0] != '\0') attrs.push_back({"description", {c.description}});
    if (c.csn != 0 && !c.user_attributes_only) attrs = Sent(attrs, 10, c.csn);
  }
  EXPECT_EQ(Receive(c.state, Dn(std::string(c.rdn) + ",ou=x"), attrs, 10, c.csn != 0 ? c.csn : 6),
            0);
  if (std::string(c.held_rdn) != "cn=a" && c.local) {
    EXPECT_FALSE(Exists(Dn("cn=a,ou=x")));
  }
  if (c.held_rdn[0] == '\0') {
    EXPECT_FALSE(Exists(Dn(std::string(c.rdn) + ",ou=x")));
    return;
  }
  const Values v = Local(Dn(std::string(c.held_rdn) + ",ou=x"));
  ASSERT_FALSE(v.empty()) << c.held_rdn;
  if (c.user_attributes_only) {
    EXPECT_EQ(v, before);
    return;
  }
  EXPECT_THAT(v.at("cn"), UnorderedElementsAreArray(c.held_cn));
  if (c.held_description[0] == '\0') {
    EXPECT_EQ(v.count("description"), 0u);
  } else {
    EXPECT_THAT(v.at("description"), ElementsAre(c.held_description));
  }
  EXPECT_THAT(v.at("entryCSN"), ElementsAre(Csn(c.held_csn)));
  EXPECT_THAT(v.at("entryUUID"), ElementsAre(UuidText(10)));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ApplyDecision,
    ::testing::Values(
        // No local entry: the add.
        DecisionCase{"add_unknown", false, VDS_SYNC_ADD, "cn=a", {"a"}, "", 5, false, "cn=a",
                     {"a"}, "", 5},
        DecisionCase{"modify_unknown_adds", false, VDS_SYNC_MODIFY, "cn=a", {"a"}, "d", 7, false,
                     "cn=a", {"a"}, "d", 7},
        // Found but not newer: nothing.
        DecisionCase{"older", true, VDS_SYNC_MODIFY, "cn=a", {"a"}, "changed", 4, false, "cn=a",
                     {"a"}, "", 5},
        DecisionCase{"identical_csn", true, VDS_SYNC_MODIFY, "cn=a", {"a"}, "changed", 5, false,
                     "cn=a", {"a"}, "", 5},
        // Newer without a difference (a consumer of the user attributes, no entryCSN sent).
        DecisionCase{"newer_unchanged", true, VDS_SYNC_MODIFY, "cn=a", {"a"}, "", 0, true,
                     "cn=a", {}, "", 0},
        // Newer with a difference: the modify.
        DecisionCase{"newer_modified", true, VDS_SYNC_MODIFY, "cn=a", {"a", "c"}, "d", 6, false,
                     "cn=a", {"a", "c"}, "d", 6},
        // A rename whose difference is only the rename's own: the modify DN alone.
        DecisionCase{"rename_alone", true, VDS_SYNC_MODIFY, "cn=b", {"b"}, "", 6, false, "cn=b",
                     {"b"}, "", 6},
        // cn=a to cn=b with the values b and c: the rename, then a modify that brings only c.
        DecisionCase{"rename_then_modify", true, VDS_SYNC_MODIFY, "cn=b", {"b", "c"}, "", 6,
                     false, "cn=b", {"b", "c"}, "", 6},
        DecisionCase{"rename_with_other_change", true, VDS_SYNC_ADD, "cn=b", {"b"}, "d", 6, false,
                     "cn=b", {"b"}, "d", 6},
        // Delete: found and deleted, or nothing to do.
        DecisionCase{"delete_found", true, VDS_SYNC_DELETE, "cn=a", {}, "", 6, false, "", {}, "",
                     0},
        DecisionCase{"delete_unknown", false, VDS_SYNC_DELETE, "cn=none", {}, "", 6, false, "",
                     {}, "", 0}),
    [](const auto &i) { return vds_test::CaseName(i.param.name); });

TEST_F(Apply, AddOutOfStepAfterTheRefreshDropsOnlyTheConsumersCookie) {
  HaveTree();
  // A refresh-and-persist search past its refresh; the consumer and the database's committed
  // set hold CSN 9.
  si_.si_type = VDS_SYNC_REFRESH_AND_PERSIST;
  si_.si_refresh_done = 1;
  const std::string held = Csn(9);
  berval held_bv{held.size(), const_cast<char *>(held.data())};
  SyncCookie &c = si_.si_cookie;
  berval copy{};
  ber_bvarray_add(&c.sc_ctxcsn, ber_dupbv(&copy, &held_bv));
  c.sc_sids = static_cast<int *>(ch_malloc(sizeof(int)));
  c.sc_sids[0] = 1;
  c.sc_numcsns = 1;
  c.sc_octet_str.bv_val = ch_strdup(("rid=001,csn=" + held).c_str());
  c.sc_octet_str.bv_len = std::strlen(c.sc_octet_str.bv_val);
  SharedCookieState cs{};
  ldap_pvt_thread_mutex_init(&cs.cs_mutex);
  ber_bvarray_add(&cs.cs_csns, ber_dupbv(&copy, &held_bv));
  int committed_sid = 1;
  cs.cs_sids = &committed_sid;
  cs.cs_count = 1;
  si_.si_cookie_state = &cs;

  // The parent of the received entry is missing here.
  EXPECT_EQ(Receive(VDS_SYNC_ADD, Dn("cn=a,ou=gone"), Sent(Person("a"), 20, 10), 20, 10),
            LDAP_NO_SUCH_OBJECT);
  EXPECT_FALSE(Exists(Dn("cn=a,ou=gone")));
  EXPECT_FALSE(Exists(Dn("ou=gone")));  // no glue: the next refresh brings the parent
  EXPECT_EQ(si_.si_out_of_step, 1);
  EXPECT_EQ(c.sc_numcsns, 0);
  EXPECT_EQ(c.sc_ctxcsn, nullptr);
  EXPECT_EQ(c.sc_sids, nullptr);
  EXPECT_EQ(c.sc_octet_str.bv_val, nullptr);
  // What the database's other consumers go on from is untouched.
  ASSERT_EQ(cs.cs_count, 1);
  EXPECT_EQ(std::string(cs.cs_csns[0].bv_val, cs.cs_csns[0].bv_len), held);
  EXPECT_EQ(cs.cs_sids[0], 1);

  si_.si_cookie_state = nullptr;
  ber_bvarray_free(cs.cs_csns);
  ldap_pvt_thread_mutex_destroy(&cs.cs_mutex);
}

TEST_F(Apply, RenameOfOnlyTheCaseOfTheParentIsNoRename) {
  HaveTree();
  Have("cn=a,ou=x", Person("a"), 10, 5);
  EXPECT_EQ(Receive(VDS_SYNC_MODIFY, "cn=a,OU=X," + suffix_,
                    Sent({{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"t"}}}, 10, 6), 10,
                    6),
            0);
  const Values v = Local(Dn("cn=a,ou=x"));
  EXPECT_THAT(v.at("dn"), ElementsAre(Dn("cn=a,ou=x")));
  EXPECT_THAT(v.at("sn"), ElementsAre("t"));
}

TEST_F(Apply, RenameToAMissingParentAddsItsGlue) {
  HaveTree();
  Have("cn=a,ou=x", Person("a"), 10, 5);
  EXPECT_EQ(Receive(VDS_SYNC_MODIFY, Dn("cn=a,ou=z,ou=y"), Sent(Person("a"), 10, 6), 10, 6), 0);
  EXPECT_TRUE(Exists(Dn("cn=a,ou=z,ou=y")));
  EXPECT_THAT(Local(Dn("ou=y")).at("objectClass"), ElementsAre("top", "glue"));
  EXPECT_THAT(Local(Dn("ou=z,ou=y")).at("objectClass"), ElementsAre("top", "glue"));
}

TEST_F(Apply, EntryBeforeItsParentGetsGlueAncestors) {
  EXPECT_EQ(Receive(VDS_SYNC_ADD, Dn("cn=a,ou=people"), Sent(Person("a"), 10, 5), 10, 5), 0);
  EXPECT_TRUE(Exists(Dn("cn=a,ou=people")));
  for (const std::string &dn : {Dn(""), Dn("ou=people")}) {
    const Values v = Local(dn);
    EXPECT_THAT(v.at("objectClass"), ElementsAre("top", "glue")) << dn;
    EXPECT_THAT(v.at("structuralObjectClass"), ElementsAre("glue")) << dn;
  }
}

TEST_F(Apply, AlreadyExistingDnUnderAnotherUuidTurnsIntoAModify) {
  // A glue parent made for an early child, then the parent itself arrives.
  EXPECT_EQ(Receive(VDS_SYNC_ADD, Dn("cn=a,ou=people"), Sent(Person("a"), 10, 5), 10, 5), 0);
  EXPECT_EQ(Receive(VDS_SYNC_ADD, Dn("ou=people"),
                    Sent({{"objectClass", {"organizationalUnit"}}, {"ou", {"people"}}}, 11, 6), 11,
                    6),
            0);
  const Values v = Local(Dn("ou=people"));
  EXPECT_THAT(v.at("objectClass"), ElementsAre("organizationalUnit"));
  EXPECT_THAT(v.at("entryUUID"), ElementsAre(UuidText(11)));
  EXPECT_THAT(v.at("ou"), ElementsAre("people"));
}

TEST_F(Apply, DeleteUnderChildlessGlueRemovesGlueUpToTheSuffix) {
  EXPECT_EQ(Receive(VDS_SYNC_ADD, Dn("cn=a,ou=z,ou=y"), Sent(Person("a"), 10, 5), 10, 5), 0);
  ASSERT_TRUE(Exists(Dn("ou=z,ou=y")));
  EXPECT_EQ(Receive(VDS_SYNC_DELETE, Dn("cn=a,ou=z,ou=y"), {}, 10, 6), 0);
  EXPECT_FALSE(Exists(Dn("cn=a,ou=z,ou=y")));
  EXPECT_FALSE(Exists(Dn("ou=z,ou=y")));
  EXPECT_FALSE(Exists(Dn("ou=y")));
  EXPECT_TRUE(Exists(Dn("")));
}

TEST_F(Apply, AttributeGoneFromTheEndOfTheReceivedEntryIsDeleted) {
  HaveTree();
  Have("cn=a,ou=x", {{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {"s"}},
                     {"description", {"d"}}},
       10, 5);
  // The stored entry keeps its attributes in the order they came; the new one lacks the last.
  EXPECT_EQ(Receive(VDS_SYNC_MODIFY, Dn("cn=a,ou=x"), Sent(Person("a"), 10, 6), 10, 6), 0);
  const Values v = Local(Dn("cn=a,ou=x"));
  EXPECT_EQ(v.count("description"), 0u);
  EXPECT_THAT(v.at("entryCSN"), ElementsAre(Csn(6)));
}

TEST_F(Apply, ExcludedAndComputedAttributesAreNeverWritten) {
  HaveTree();
  Attrs attrs = Person("a");
  attrs.push_back({"seeAlso", {Dn("ou=x")}});
  attrs.push_back({"entryDN", {Dn("cn=a,ou=x")}});
  attrs.push_back({"hasSubordinates", {"FALSE"}});
  EXPECT_EQ(Receive(VDS_SYNC_ADD, Dn("cn=a,ou=x"), Sent(attrs, 10, 5), 10, 5), 0);
  const Values v = Local(Dn("cn=a,ou=x"));
  EXPECT_EQ(v.count("seeAlso"), 0u);
  EXPECT_EQ(v.count("entryDN"), 0u);
  EXPECT_EQ(v.count("hasSubordinates"), 0u);
}

TEST_F(Apply, ContextEntryKeepsItsContextCsn) {
  Have("", {{"objectClass", {"org"}}, {"o", {suffix_.substr(2)}}}, 1, 1);
  EXPECT_EQ(Receive(VDS_SYNC_MODIFY, Dn(""),
                    Sent({{"objectClass", {"org"}}, {"o", {suffix_.substr(2)}},
                          {"contextCSN", {Csn(9)}}, {"description", {"d"}}},
                         1, 2),
                    1, 2),
            0);
  const Values v = Local(Dn(""));
  EXPECT_EQ(v.count("contextCSN"), 0u);
  EXPECT_THAT(v.at("description"), ElementsAre("d"));
}

TEST_F(Apply, AttributeWithoutValuesEndsThePassWithAnError) {
  HaveTree();
  EXPECT_EQ(Receive(VDS_SYNC_ADD, Dn("cn=a,ou=x"),
                    Sent({{"objectClass", {"person"}}, {"cn", {"a"}}, {"sn", {}}}, 10, 5), 10, 5),
            LDAP_PROTOCOL_ERROR);
  EXPECT_FALSE(Exists(Dn("cn=a,ou=x")));
}

// ---- Present list and absent entries --------------------------------------------------------

class Absent : public Apply {
 protected:
  // o=tN, ou=x, cn=a,ou=x (10), cn=b,ou=x (11), ou=p (12) with cn=c,ou=p (13).
  void Tree() {
    HaveTree();
    Have("cn=a,ou=x", Person("a"), 10, 5);
    Have("cn=b,ou=x", Person("b"), 11, 6);
    Have("ou=p", {{"objectClass", {"organizationalUnit"}}, {"ou", {"p"}}}, 12, 7);
    Have("cn=c,ou=p", Person("c"), 13, 8);
    presentlist_free(&si_);
  }
  void Present(std::initializer_list<int> uuids) {
    for (int n : uuids) {
      std::string raw = Uuid(n);
      berval u{16, raw.data()};
      avl_presentlist_insert(&si_, &u);
    }
  }
  void DeleteNonpresent(BervalArray list) {
    op_->o_bd = be_;
    syncrepl_del_nonpresent(op_, &si_, list, nullptr, 0);
    EXPECT_EQ(be_->be_pending_csn_list->pcq_first, nullptr);
  }
  std::vector<std::string> Listed(std::initializer_list<int> uuids) {
    std::vector<std::string> raw;
    for (int n : uuids) raw.push_back(Uuid(n));
    return raw;
  }
};

TEST_F(Absent, PresentPhaseDeletesExactlyTheAbsentEntriesAndKeepsNonLeavesAsGlue) {
  Tree();
  si_.si_cookie.sc_ctxcsn = nullptr;
  // ou=p (12) and cn=b (11) were not reported; ou=p still has cn=c.
  Present({1, 2, 10, 13});
  std::string csn = Csn(20);
  berval csns[2] = {{csn.size(), csn.data()}, {0, nullptr}};
  SyncCookie sc{};
  sc.sc_ctxcsn = csns;
  sc.sc_numcsns = 1;
  op_->o_bd = be_;
  syncrepl_del_nonpresent(op_, &si_, nullptr, &sc, 0);
  EXPECT_EQ(be_->be_pending_csn_list->pcq_first, nullptr);
  EXPECT_TRUE(Exists(Dn("cn=a,ou=x")));
  EXPECT_FALSE(Exists(Dn("cn=b,ou=x")));
  EXPECT_TRUE(Exists(Dn("cn=c,ou=p")));
  EXPECT_THAT(Local(Dn("ou=p")).at("objectClass"), ElementsAre("top", "glue"));
  EXPECT_EQ(si_.si_present_list, nullptr);
}

TEST_F(Absent, EverythingPresentDeletesNothing) {
  Tree();
  Present({1, 2, 10, 11, 12, 13});
  DeleteNonpresent(nullptr);
  for (const char *rdn : {"", "ou=x", "cn=a,ou=x", "cn=b,ou=x", "ou=p", "cn=c,ou=p"})
    EXPECT_TRUE(Exists(Dn(rdn))) << rdn;
  EXPECT_EQ(si_.si_present_list, nullptr);
}

TEST_F(Absent, SyncIdSetDeletesExactlyTheListedUuids) {
  Tree();
  std::string csn = Csn(20);
  berval cookie_csn[2] = {{csn.size(), csn.data()}, {0, nullptr}};
  si_.si_cookie.sc_ctxcsn = cookie_csn;
  si_.si_cookie.sc_numcsns = 1;
  std::vector<std::string> raw = Listed({11, 13, 77});
  std::vector<berval> list;
  for (std::string &r : raw) list.push_back(berval{16, r.data()});
  list.push_back(berval{0, nullptr});
  DeleteNonpresent(list.data());
  si_.si_cookie.sc_ctxcsn = nullptr;
  si_.si_cookie.sc_numcsns = 0;
  EXPECT_FALSE(Exists(Dn("cn=b,ou=x")));
  EXPECT_FALSE(Exists(Dn("cn=c,ou=p")));
  for (const char *rdn : {"", "ou=x", "cn=a,ou=x", "ou=p"}) EXPECT_TRUE(Exists(Dn(rdn))) << rdn;
}

TEST_F(Absent, MixedRefreshKeepsTheEntriesReportedPresent) {
  Tree();
  std::string csn = Csn(20);
  berval cookie_csn[2] = {{csn.size(), csn.data()}, {0, nullptr}};
  si_.si_cookie.sc_ctxcsn = cookie_csn;
  si_.si_cookie.sc_numcsns = 1;
  // The present phase has listed everything but cn=a; a syncIdSet then deletes cn=b.
  Present({1, 2, 12, 13});
  std::vector<std::string> raw = Listed({11});
  std::vector<berval> list = {berval{16, raw[0].data()}, berval{0, nullptr}};
  DeleteNonpresent(list.data());
  EXPECT_NE(si_.si_present_list, nullptr);
  DeleteNonpresent(nullptr);
  si_.si_cookie.sc_ctxcsn = nullptr;
  si_.si_cookie.sc_numcsns = 0;
  EXPECT_FALSE(Exists(Dn("cn=a,ou=x")));
  EXPECT_FALSE(Exists(Dn("cn=b,ou=x")));
  for (const char *rdn : {"", "ou=x", "ou=p", "cn=c,ou=p"}) EXPECT_TRUE(Exists(Dn(rdn))) << rdn;
}

TEST(SyncHelpers, StateNamesAndUuidText) {
  EXPECT_STREQ(syncrepl_state2str(0), "PRESENT");
  EXPECT_STREQ(syncrepl_state2str(3), "DELETE");
  EXPECT_STREQ(syncrepl_state2str(4), "UNKNOWN");
  std::string raw = "\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef";
  berval u{16, raw.data()}, out{};
  ASSERT_NE(vds_uuidstr_from_normalized(&out, &u, nullptr), nullptr);
  EXPECT_EQ(std::string(out.bv_val, out.bv_len), "01234567-89ab-cdef-0123-456789abcdef");
  vds_sl_free(out.bv_val, nullptr);
  berval short_uuid{15, raw.data()};
  EXPECT_EQ(vds_uuidstr_from_normalized(&out, &short_uuid, nullptr), nullptr);
}

// ---- Delta-sync: change records -----------------------------------------------------------

// The change list a parse gave, one change a line: operation, attribute, values.
std::string Describe(const Modification *mods) {
  std::string out;
  for (const Modification *m = mods; m != nullptr; m = m->sml_link) {
    out += std::to_string(m->sml_op) + " " + m->sml_desc->ad_name.bv_val;
    for (std::uint32_t i = 0; i < m->sm_numvals; ++i)
      out += (i == 0 ? " " : ",") + std::string(m->sml_values[i].bv_val, m->sml_values[i].bv_len);
    out += ";";
  }
  return out;
}

struct DetailsCase {
  const char *name;
  std::vector<std::string> details;
  int rc;
  const char *changes;
};

class ChangeDetails : public Apply, public ::testing::WithParamInterface<DetailsCase> {};

TEST_P(ChangeDetails, ParseIntoTheChangeList) {
  const DetailsCase &c = GetParam();
  std::vector<berval> vals;
  for (const std::string &d : c.details) vals.push_back(berval{d.size(), const_cast<char *>(d.data())});
  vals.push_back(berval{0, nullptr});
  Modification *mods = nullptr;
  EXPECT_EQ(syncrepl_accesslog_mods(&si_, vals.data(), &mods), c.rc);
  EXPECT_EQ(Describe(mods), c.changes);
  vds_mods_free(mods, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeDetails,
    ::testing::Values(
        DetailsCase{"same_attribute_and_operation_gather",
                    {"description:+ a", "description:+ b", "description:- c"}, 0,
                    "0 description a,b;1 description c;"},
        DetailsCase{"delete_without_value_is_the_whole_attribute", {"description:-"}, 0,
                    "1 description;"},
        DetailsCase{"replace_and_increment", {"description:= x", "description:# 1"}, 0,
                    "2 description x;3 description 1;"},
        DetailsCase{"another_attribute_between_starts_a_new_change",
                    {"description:+ a", "cn:+ b", "description:+ c"}, 0,
                    "0 description a;0 cn b;0 description c;"},
        DetailsCase{"value_keeps_its_colons_and_blanks", {"description:+ a: b "}, 0,
                    "0 description a: b ;"},
        DetailsCase{"excluded_attribute_dropped", {"seeAlso:+ cn=x", "description:+ d"}, 0,
                    "0 description d;"},
        DetailsCase{"computed_entryDN_dropped", {"entryDN:+ cn=x", "description:+ d"}, 0,
                    "0 description d;"},
        DetailsCase{"no_colon_or_unknown_operation_skipped",
                    {"description", "description:!", "description:", "cn:+ k"}, 0, "0 cn k;"},
        DetailsCase{"undefined_attribute_fails_the_record",
                    {"description:+ a", "undefinedThing:+ b"}, -1, ""}),
    [](const auto &i) { return vds_test::CaseName(i.param.name); });

// Records of the accesslog format replayed on the database; each replay leaves no CSN queued.
class Replay : public Apply {
 protected:
  struct Record {
    std::string type;
    std::string target;
    std::vector<std::string> details;
    std::string newrdn;
    std::string deleteoldrdn;
    std::string newsup;
    int csn = 0;
  };
  int Play(const Record &r, const std::string &record_dn = "reqStart=1,cn=log") {
    const char *const names[] = {"reqDN", "reqType", "reqMod", "reqNewRDN", "reqDeleteOldRDN",
                                 "reqNewSuperior"};
    if (si_.si_sync_data == 2) {
      static const char *const changelog[] = {"targetDN", "changeType", "changes", "newRDN",
                                              "deleteOldRDN", "newSuperior"};
      return PlayNamed(r, changelog, record_dn);
    }
    return PlayNamed(r, names, record_dn);
  }
  int PlayNamed(const Record &r, const char *const *names, const std::string &record_dn) {
    Attrs attrs;
    if (!r.target.empty()) attrs.push_back({names[0], {r.target}});
    if (!r.type.empty()) attrs.push_back({names[1], {r.type}});
    if (!r.details.empty()) attrs.push_back({names[2], r.details});
    if (!r.newrdn.empty()) attrs.push_back({names[3], {r.newrdn}});
    if (!r.deleteoldrdn.empty()) attrs.push_back({names[4], {r.deleteoldrdn}});
    if (!r.newsup.empty()) attrs.push_back({names[5], {r.newsup}});
    if (r.csn != 0) attrs.push_back({"entryCSN", {Csn(r.csn)}});
    const Received received(attrs);
    const std::vector<ReceivedAttribute> &ras = received.attrs;
    berval dn{record_dn.size(), const_cast<char *>(record_dn.data())};
    op_->o_bd = be_;
    const int rc = syncrepl_record_to_op(&si_, op_, &dn, ras.data(), static_cast<int>(ras.size()));
    EXPECT_EQ(be_->be_pending_csn_list->pcq_first, nullptr) << "a CSN stayed queued";
    EXPECT_EQ(op_->o_bd, be_);
    return rc;
  }
  void SetUp() override {
    Apply::SetUp();
    si_.si_sync_data = 1;
  }
  void TearDown() override {
    if (si_.si_rewrite != nullptr) rewrite_info_delete(&si_.si_rewrite);
    Apply::TearDown();
  }
};

TEST_F(Replay, RecordsReplayAsAddModifyRenameAndDelete) {
  HaveTree();
  EXPECT_EQ(Play({"add", Dn("cn=n,ou=x"),
                  {"objectClass:+ person", "cn:+ n", "sn:+ s", "entryCSN:+ " + Csn(10)}, "", "",
                  "", 10}),
            0);
  Values v = Local(Dn("cn=n,ou=x"));
  ASSERT_FALSE(v.empty());
  EXPECT_THAT(v.at("entryCSN"), ElementsAre(Csn(10)));

  // Any letter case of the type; the details grouped by attribute and operation.
  EXPECT_EQ(Play({"Modify", Dn("cn=n,ou=x"),
                  {"description:+ a", "description:+ b", "cn:+ m", "entryCSN:= " + Csn(11)}, "",
                  "", "", 11}),
            0);
  v = Local(Dn("cn=n,ou=x"));
  EXPECT_THAT(v.at("description"), UnorderedElementsAre("a", "b"));
  EXPECT_THAT(v.at("cn"), UnorderedElementsAre("n", "m"));
  EXPECT_THAT(v.at("entryCSN"), ElementsAre(Csn(11)));
  EXPECT_EQ(Play({"modify", Dn("cn=n,ou=x"), {"description:- a", "entryCSN:= " + Csn(12)}, "", "",
                  "", 12}),
            0);
  EXPECT_THAT(Local(Dn("cn=n,ou=x")).at("description"), ElementsAre("b"));

  // The rename's own details come after its RDN changes, in the same request.
  EXPECT_EQ(Play({"modrdn", Dn("cn=n,ou=x"), {"description:= renamed", "entryCSN:= " + Csn(13)},
                  "cn=r", "TRUE", "", 13}),
            0);
  EXPECT_FALSE(Exists(Dn("cn=n,ou=x")));
  v = Local(Dn("cn=r,ou=x"));
  ASSERT_FALSE(v.empty());
  EXPECT_THAT(v.at("cn"), UnorderedElementsAre("r", "m"));
  EXPECT_THAT(v.at("description"), ElementsAre("renamed"));
  EXPECT_THAT(v.at("entryCSN"), ElementsAre(Csn(13)));

  // To a new superior, keeping the old RDN value.
  Have("ou=y", {{"objectClass", {"organizationalUnit"}}, {"ou", {"y"}}}, 3, 3);
  EXPECT_EQ(Play({"modrdn", Dn("cn=r,ou=x"), {}, "cn=q", "FALSE", Dn("ou=y"), 14}), 0);
  v = Local(Dn("cn=q,ou=y"));
  ASSERT_FALSE(v.empty());
  EXPECT_THAT(v.at("cn"), UnorderedElementsAre("q", "r", "m"));

  EXPECT_EQ(Play({"delete", Dn("cn=q,ou=y"), {}, "", "", "", 15}), 0);
  EXPECT_FALSE(Exists(Dn("cn=q,ou=y")));
}

TEST_F(Replay, FailuresAndSkippedRecords) {
  HaveTree();
  Have("cn=a,ou=x", Person("a"), 10, 5);
  const Values before = Local(Dn("cn=a,ou=x"));
  struct Row {
    const char *what;
    Record record;
    std::string record_dn;
    int rc;
  };
  const std::vector<Row> rows = {
      {"unknown type", {"frobnicate", Dn("cn=a,ou=x"), {"description:+ z"}, "", "", "", 20}, "r=1", -1},
      {"no type", {"", Dn("cn=a,ou=x"), {"description:+ z"}, "", "", "", 20}, "r=1", -1},
      {"no target", {"modify", "", {"description:+ z"}, "", "", "", 20}, "r=1", -1},
      {"target that does not parse", {"modify", "not a dn", {"description:+ z"}, "", "", "", 20}, "r=1", -1},
      {"empty record DN", {"modify", Dn("cn=a,ou=x"), {"description:+ z"}, "", "", "", 20}, "", 80},
      {"undefined attribute", {"modify", Dn("cn=a,ou=x"), {"description:+ z", "nope:+ y"}, "", "", "", 20}, "r=1", -1},
      {"modify without details is skipped", {"modify", Dn("cn=a,ou=x"), {}, "", "", "", 20}, "r=1", 0},
      {"add without details is skipped", {"add", Dn("cn=b,ou=x"), {}, "", "", "", 20}, "r=1", 0},
      {"rename without new RDN is skipped", {"modrdn", Dn("cn=a,ou=x"), {}, "", "TRUE", "", 20}, "r=1", 0},
      {"rename whose new RDN does not parse is skipped", {"modrdn", Dn("cn=a,ou=x"), {}, "=", "TRUE", "", 20}, "r=1", 0},
      {"modify of a missing entry", {"modify", Dn("cn=gone,ou=x"), {"description:+ z"}, "", "", "", 20}, "r=1", 32},
      {"record without entryCSN", {"modify", Dn("cn=gone,ou=x"), {"description:+ z"}, "", "", "", 0}, "r=1", 32},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(Play(row.record, row.record_dn), row.rc) << row.what;
    EXPECT_EQ(Local(Dn("cn=a,ou=x")), before) << row.what;
    EXPECT_FALSE(Exists(Dn("cn=b,ou=x"))) << row.what;
  }
}

TEST_F(Replay, ChangelogFormatReplaysOnlyRecordsWithoutDetails) {
  HaveTree();
  Have("cn=a,ou=x", Person("a"), 10, 5);
  Have("cn=b,ou=x", Person("b"), 11, 5);
  si_.si_sync_data = 2;
  EXPECT_EQ(Play({"modify", Dn("cn=a,ou=x"), {"description:+ z"}, "", "", "", 20}), -1);
  EXPECT_EQ(Local(Dn("cn=a,ou=x")).count("description"), 0u);
  EXPECT_EQ(Play({"modrdn", Dn("cn=a,ou=x"), {}, "cn=c", "TRUE", "", 21}), 0);
  EXPECT_TRUE(Exists(Dn("cn=c,ou=x")));
  EXPECT_EQ(Play({"delete", Dn("cn=b,ou=x"), {}, "", "", "", 22}), 0);
  EXPECT_FALSE(Exists(Dn("cn=b,ou=x")));
}

TEST_F(Replay, SuffixMassageRewritesTargetSuperiorAndDnValues) {
  HaveTree();
  Have("ou=y", {{"objectClass", {"organizationalUnit"}}, {"ou", {"y"}}}, 3, 3);
  Have("cn=a,ou=x", Person("a"), 10, 5);
  // The provider's names end in "o=provider (1)": the characters of the base match themselves.
  si_.si_exattrs = nullptr;
  si_.si_rewrite = rewrite_info_init(REWRITE_NOCONTEXT_COPY);
  const std::string subst = "%1" + suffix_;
  const char *engine[] = {"rewriteEngine", "on", nullptr};
  const char *context[] = {"rewriteContext", "<suffix massage>", nullptr};
  const char *rule[] = {"rewriteRule", "(.*)o=provider \\(1\\)$", subst.c_str(), ":", nullptr};
  ASSERT_EQ(rewrite_parse(si_.si_rewrite, "test", 1, 2, const_cast<char **>(engine)), 0);
  ASSERT_EQ(rewrite_parse(si_.si_rewrite, "test", 2, 2, const_cast<char **>(context)), 0);
  ASSERT_EQ(rewrite_parse(si_.si_rewrite, "test", 3, 4, const_cast<char **>(rule)), 0);
  EXPECT_EQ(Play({"modify", "cn=a,ou=x,o=provider (1)",
                  {"seeAlso:+ cn=s,o=provider (1)", "description:+ cn=s,o=provider (1)"}, "", "",
                  "", 20}),
            0);
  Values v = Local(Dn("cn=a,ou=x"));
  ASSERT_FALSE(v.empty());
  EXPECT_THAT(v.at("seeAlso"), ElementsAre("cn=s," + suffix_));
  // description is no DN: its value stays as sent.
  EXPECT_THAT(v.at("description"), ElementsAre("cn=s,o=provider (1)"));
  EXPECT_EQ(Play({"modrdn", "cn=a,ou=x,o=provider (1)", {}, "cn=a", "FALSE",
                  "ou=y,o=provider (1)", 21}),
            0);
  EXPECT_TRUE(Exists(Dn("cn=a,ou=y")));
}

}  // namespace
