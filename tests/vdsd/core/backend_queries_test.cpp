// Group membership (static and dynamic groups), attribute values, access rights and computed
// operational attributes of entries in the test backend's databases, also in a database other
// than the operation's and with the group cache.
#include <string>
#include <vector>

#include "case_name.h"
#include "access/access.h"
#include "core/backend_queries.h"
#include "core_fixture.h"
#include "send/send.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/attribute_name.h"
#include "model/entry.h"
#include "model/entry_ldif.h"
#include "builtin_schema/builtin_schema.h"
#include "schema/internal_schema.h"
#include "vdsd/schema_setup.h"

namespace core_test {
namespace {

// Entries of database cn=alpha and cn=beta.
constexpr const char *kAlpha[] = {
    "dn: cn=staff,cn=alpha\ncn: staff\nseeAlso: uid=a,cn=people,cn=alpha\n",
    "dn: cn=dyn,cn=alpha\ncn: dyn\nlabeledURI: ldap:///cn=people,cn=alpha??one?(uid=a)\n",
    "dn: cn=nofilter,cn=alpha\ncn: nofilter\nlabeledURI: ldap:///cn=people,cn=alpha??one\n",
    "dn: cn=hosted,cn=alpha\ncn: hosted\nlabeledURI: ldap://h/cn=people,cn=alpha??one?(uid=a)\n",
    "dn: cn=across,cn=alpha\ncn: across\nlabeledURI: ldap:///cn=beta??sub?(uid=z)\n",
    "dn: cn=badfilter,cn=alpha\ncn: badfilter\nlabeledURI: ldap:///cn=people,cn=alpha??one?(uid=a\n",
    "dn: uid=a,cn=people,cn=alpha\nuid: a\ndescription: open\ndescription: secret\n",
    "dn: uid=a,cn=x,cn=people,cn=alpha\nuid: a\n",
    "dn: uid=c,cn=people,cn=alpha\nuid: c\n",
};
// Held by a database of the second type, so a query that starts in cn=alpha and needs this entry
// has to change databases.
constexpr const char *kBeta[] = {"dn: uid=z,cn=beta\nuid: z\n"};

// Refuses read access to the value "secret" and to every userPassword.
int DenySecrets(Operation *, Entry *, AttributeDescription *desc, berval *val, AccessLevel,
                AccessCheckCache *, PrivilegeMask *) {
  // Built from pointer and length, as a berval need not end in a null byte.
  const std::string name(desc->ad_name.bv_val, desc->ad_name.bv_len);
  if (name == "userPassword") return 0;
  // A null value asks about the attribute as a whole, which is granted; so "description" is
  // readable while its value "secret" is filtered out. The access level is ignored, so the refusal
  // holds for whatever level is asked.
  return val == nullptr || std::string(val->bv_val, val->bv_len) != "secret";
}

class Queries : public CoreTest {
 protected:
  void SetUp() override {
    // The order counts: the base fixture comes first, then the schema, because str2entry in Put
    // needs the attribute types to be defined.
    CoreTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(vds_test::StartTestSchema({}));
    // Installed on the first type only, the one that holds cn=alpha; cn=beta belongs to the second
    // type.
    memdb_type()->bi_access_allowed = DenySecrets;
    alpha_ = AddDb("cn=alpha");
    beta_ = AddDb("cn=beta", "memdb2");
    for (const char *ldif : kAlpha) Put(alpha_, ldif);
    for (const char *ldif : kBeta) Put(beta_, ldif);
  }

  void TearDown() override {
    // Reverse of SetUp: the databases go while the schema still exists, since their entries refer
    // to its attribute descriptions.
    CoreTest::TearDown();
    vds_test::StopTestSchema();
  }

  static void Put(BackendDB *be, const char *ldif) {
    // str2entry takes a writable buffer, so it gets a copy of the constant text.
    std::string text = ldif;
    Entry *e = str2entry(text.data());
    ASSERT_NE(e, nullptr) << ldif;
    // The key is the normalized DN, the form in which the queries look entries up. Two entries
    // with the same normalized DN would share one slot, so the DNs in the tables must be distinct.
    memdb_of(be)->entries[std::string(e->e_nname.bv_val, e->e_nname.bv_len)] = e;
  }

  // An undefined name is recorded as a failure but does not stop the test, so a caller that cannot
  // go on with null has to check the result.
  static AttributeDescription *Ad(const char *name) {
    AttributeDescription *ad = nullptr;
    const char *text = nullptr;
    // The variable hides the helper of the same name, hence the qualified call.
    berval bv = core_test::bv(name);
    EXPECT_EQ(vds_bv2ad(&bv, &ad, &text), 0) << name;
    return ad;
  }

  // Operation memory on the heap, as filters and values of the queries are made in it.
  static void Ready(TestOp &t) { t.buf.ob_hdr.oh_tmp_mfuncs = &vds_sl_mfuncs; }

  BackendDB *alpha_ = nullptr;
  BackendDB *beta_ = nullptr;
};

// ---- Groups ------------------------------------------------------------------------------------

struct GroupCase {
  const char *group;
  const char *member;
  // Decides how the group is read: the values of seeAlso are compared with the member's DN, those
  // of labeledURI are evaluated as search URLs.
  const char *attr;
  // The cases expect 0 for a member, 5 for a non-member, 16 when the group entry lacks the
  // attribute, 32 when there is no group entry and 80 when the URL's filter cannot be parsed.
  int want;
};

class Groups : public Queries, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(Groups, MembershipThroughStaticAndDynamicGroups) {
  const GroupCase c = GetParam();
  TestOp t(LDAP_REQ_SEARCH, alpha_);
  Ready(t);
  berval group = bv(c.group), member = bv(c.member);
  EXPECT_EQ(backend_group(t.op(), nullptr, &group, &member, nullptr, Ad(c.attr)), c.want);
  // Every entry fetched was given back, and the caller's database and extras are restored.
  int gets = 0, releases = 0;
  for (const std::string &ev : events()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that adds 1 or 0.
    gets += ev.rfind("entry-get", 0) == 0;
    releases += ev.rfind("entry-release", 0) == 0;
  }
  // A get that finds no entry is logged but leaves nothing to release. For "cn=none,cn=alpha" that
  // is one get and no release, so 1 - 1 = 0.
  EXPECT_EQ(gets - (c.want == LDAP_NO_SUCH_OBJECT ? 1 : 0), releases);
  EXPECT_EQ(t.op()->o_bd, alpha_);
  EXPECT_EQ(t.op()->o_extra, nullptr);
  // The answer stays cached on the operation, so the cache is freed before the operation ends.
  vds_op_groups_free(t.op());
}

// No entry "cn=people,cn=alpha" exists, yet URLs with that base match: the base is held against
// the member's DN and not fetched. A failed fetch of it would upset the count of gets and releases
// in the test above.
INSTANTIATE_TEST_SUITE_P(
    Members, Groups,
    ::testing::Values(
        GroupCase{"cn=staff,cn=alpha", "uid=a,cn=people,cn=alpha", "seeAlso", 0},
        GroupCase{"cn=staff,cn=alpha", "uid=c,cn=people,cn=alpha", "seeAlso", 5},
        GroupCase{"cn=staff,cn=alpha", "uid=a,cn=people,cn=alpha", "labeledURI", 16},
        GroupCase{"cn=none,cn=alpha", "uid=a,cn=people,cn=alpha", "seeAlso", 32},
        GroupCase{"cn=dyn,cn=alpha", "uid=a,cn=people,cn=alpha", "labeledURI", 0},
        // One level only, and the filter must match.
        GroupCase{"cn=dyn,cn=alpha", "uid=a,cn=x,cn=people,cn=alpha", "labeledURI", 5},
        GroupCase{"cn=dyn,cn=alpha", "uid=c,cn=people,cn=alpha", "labeledURI", 5},
        // A URL without a filter makes nobody a member; one naming a host is ignored.
        GroupCase{"cn=nofilter,cn=alpha", "uid=a,cn=people,cn=alpha", "labeledURI", 5},
        GroupCase{"cn=hosted,cn=alpha", "uid=a,cn=people,cn=alpha", "labeledURI", 5},
        GroupCase{"cn=badfilter,cn=alpha", "uid=a,cn=people,cn=alpha", "labeledURI", 80},
        // The member lives in another database.
        GroupCase{"cn=across,cn=alpha", "uid=z,cn=beta", "labeledURI", 0}),
    [](const ::testing::TestParamInfo<GroupCase> &i) {
      // All three parts are needed for unique names: "cn=staff" with "uid=a" occurs once with
      // seeAlso and once with labeledURI.
      return vds_test::CaseName(i.param.group, i.param.member, i.param.attr);
    });

TEST_F(Queries, SecondMembershipTestAnswersFromTheCacheExceptInABind) {
  AttributeDescription *see_also = Ad("seeAlso");
  berval group = bv("cn=staff,cn=alpha"), member = bv("uid=a,cn=people,cn=alpha");
  {
    TestOp t(LDAP_REQ_SEARCH, alpha_);
    Ready(t);
    ASSERT_EQ(backend_group(t.op(), nullptr, &group, &member, nullptr, see_also), 0);
    // The backend logs each entry it hands out, so an unchanged number of events proves that the
    // second answer came without fetching the group again.
    const std::size_t after_first = events().size();
    EXPECT_EQ(backend_group(t.op(), nullptr, &group, &member, nullptr, see_also), 0);
    EXPECT_EQ(events().size(), after_first);
    ASSERT_NE(t.op()->o_groups, nullptr);
    // The repeated test must reuse the one cached record and not add another.
    EXPECT_EQ(t.op()->o_groups->ga_next, nullptr);
    vds_op_groups_free(t.op());
  }
  {
    // A bind gives the same answer but leaves no cache behind, so there is nothing to free in this
    // block.
    TestOp t(LDAP_REQ_BIND, alpha_);
    Ready(t);
    ASSERT_EQ(backend_group(t.op(), nullptr, &group, &member, nullptr, see_also), 0);
    EXPECT_EQ(t.op()->o_groups, nullptr);
  }
  {
    TestOp t(LDAP_REQ_SEARCH, alpha_);
    Ready(t);
    // This operation starts with an empty cache, so the call cannot answer from the earlier
    // result. Abandonment must win although the member does belong to the group.
    t.op()->o_abandon = 1;
    EXPECT_EQ(backend_group(t.op(), nullptr, &group, &member, nullptr, see_also), RESULT_NO_REPLY);
  }
}

// ---- Attributes and access -------------------------------------------------------------------

struct AttributeCase {
  const char *dn;
  const char *attr;
  // With VDS_ACL_NONE the values come back unchecked: DenySecrets ignores the level, so "secret"
  // can appear only because it was not asked.
  AccessLevel level;
  int want;
  std::vector<std::string> values;
};

class Attributes : public Queries, public ::testing::WithParamInterface<AttributeCase> {};

TEST_P(Attributes, ValuesTheRequesterMayRead) {
  const AttributeCase c = GetParam();
  // The operation starts in cn=beta while most cases read from cn=alpha, so backend_attribute has
  // to find the database from the DN and put o_bd back afterwards.
  TestOp t(LDAP_REQ_SEARCH, beta_);
  Ready(t);
  berval dn = bv(c.dn);
  BervalArray vals = nullptr;
  EXPECT_EQ(backend_attribute(t.op(), nullptr, &dn, Ad(c.attr), &vals, c.level), c.want);
  std::vector<std::string> got;
  // The array ends at the element whose bv_val is null. On an error vals is still null and the
  // list stays empty, as those cases expect.
  for (BervalArray v = vals; v != nullptr && v->bv_val != nullptr; ++v) got.emplace_back(v->bv_val);
  EXPECT_EQ(got, c.values);
  // A null context means the general heap, which is where Ready made the operation allocate.
  ber_bvarray_free_x(vals, nullptr);
  EXPECT_EQ(t.op()->o_bd, beta_);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, Attributes,
    ::testing::Values(
        AttributeCase{"uid=a,cn=people,cn=alpha", "description", VDS_ACL_READ, 0, {"open"}},
        AttributeCase{"uid=a,cn=people,cn=alpha", "description", VDS_ACL_NONE, 0,
                      {"open", "secret"}},
        AttributeCase{"uid=a,cn=people,cn=alpha", "seeAlso", VDS_ACL_READ, 16, {}},
        AttributeCase{"uid=c,cn=people,cn=alpha", "uid", VDS_ACL_READ, 0, {"c"}},
        AttributeCase{"cn=nowhere", "uid", VDS_ACL_READ, 32, {}},
        // A computed attribute is read too.
        AttributeCase{"uid=z,cn=beta", "entryDN", VDS_ACL_READ, 0, {"uid=z,cn=beta"}}),
    [](const ::testing::TestParamInfo<AttributeCase> &i) {
      // The level is part of the name because the first two cases differ in nothing else that
      // could go into it.
      return vds_test::CaseName(i.param.dn, i.param.attr, vds_test::Hex(i.param.level));
    });

TEST_F(Queries, AccessToAnAttributeOfAnEntryByDn) {
  struct Case {
    const char *dn;
    const char *attr;  // none: the entry
    // Null asks about the attribute as a whole and not about one of its values.
    const char *value;
    int want;
  };
  // An entry without the attribute gives 32 here, the same as a missing entry, whereas
  // backend_attribute answers 16 for the same DN and "seeAlso".
  for (const Case c : {Case{"uid=a,cn=people,cn=alpha", nullptr, nullptr, 0},
                       Case{"uid=a,cn=people,cn=alpha", "description", "open", 0},
                       Case{"uid=a,cn=people,cn=alpha", "description", "secret", 50},
                       Case{"uid=a,cn=people,cn=alpha", "seeAlso", nullptr, 32},
                       Case{"cn=nowhere", "uid", nullptr, 32}}) {
    // Without a database of its own, the operation depends on the lookup by DN, and o_bd has to be
    // null again at the end.
    TestOp t(LDAP_REQ_SEARCH, nullptr);
    Ready(t);
    berval dn = bv(c.dn);
    berval value = c.value != nullptr ? bv(c.value) : berval{};
    EXPECT_EQ(backend_access(t.op(), nullptr, &dn, c.attr != nullptr ? Ad(c.attr) : nullptr,
                             c.value != nullptr ? &value : nullptr, VDS_ACL_READ, nullptr),
              c.want)
        << c.dn << " " << (c.attr != nullptr ? c.attr : "entry");
    EXPECT_EQ(t.op()->o_bd, nullptr);
  }
}

// ---- Computed operational attributes ---------------------------------------------------------

TEST_F(Queries, EntryDnIsComputedUnlessTheReplySkipsIt) {
  // operator[] would insert a null entry for an unknown key, so this must be the normalized DN of
  // an entry that SetUp stored.
  Entry *e = memdb_of(alpha_)->entries["uid=c,cn=people,cn=alpha"];
  for (const bool skip : {false, true}) {
    TestOp t(LDAP_REQ_SEARCH, alpha_);
    Ready(t);
    Reply rs{};
    rs.sr_type = REPLY_ENTRY;
    rs.sr_entry = e;
    rs.sr_attrs = vds_anlist_all_operational_attributes;
    // The kinds are derived from the list, so they have to be computed after sr_attrs is set and
    // again whenever it changes.
    rs.sr_attr_flags = vds_attr_flags(rs.sr_attrs);
    if (skip) rs.sr_flags = REPLY_SKIP_ENTRYDN;
    ASSERT_EQ(backend_operational(t.op(), &rs), 0);
    Attribute *a = attr_find(rs.sr_operational_attrs, vds_schema.si_ad_entryDN);
    if (skip) {
      EXPECT_EQ(a, nullptr);
    } else {
      ASSERT_NE(a, nullptr);
      EXPECT_STREQ(a->a_vals[0].bv_val, "uid=c,cn=people,cn=alpha");
    }
    // The computed attributes hang on the reply and not on the stored entry, so they are freed in
    // each pass while e is used again.
    attrs_free(rs.sr_operational_attrs);
    EXPECT_EQ(t.op()->o_bd, alpha_);
  }
}

// The reply's list kinds let the operational-attribute test skip the list walk for a list
// of user types only: its answer must be the walk's for every list, including the lists that
// must fall back to it (classes, "+", an operational or an unknown name).
TEST_F(Queries, OperationalAskedAnswersAsTheListWalk) {
  struct Case {
    std::vector<const char *> names;
    bool shortcut;  // the kinds say that no operational attribute is named
  };
  const Case cases[] = {
      {{"cn", "uid", "description", "seeAlso"}, true},
      {{"*"}, true},
      {{"cn;lang-en", "description"}, true},
      {{"cn", "+"}, false},
      {{"cn", "entryDN"}, false},
      {{"hasSubordinates"}, false},
      {{"cn", "@extensibleObject"}, false},
      {{"!person"}, false},
      {{"cn", "notDefinedAnywhere"}, false},
      {{"1.1"}, false},
  };
  // "cn" and "description" are user types, included because the shortcut must not answer for them:
  // with the list cn, uid, description, seeAlso the walk finds "cn", so the answer is yes even
  // though the list names nothing operational.
  const char *asked[] = {"entryDN", "subschemaSubentry", "hasSubordinates", "createTimestamp",
                         "entryUUID", "cn", "description"};
  for (const Case &c : cases) {
    std::vector<AttributeName> list;
    for (const char *n : c.names) {
      AttributeName an{core_test::bv(n), nullptr, 0, nullptr};
      const char *text = nullptr;
      // Names such as "*", "+" or "1.1" are no attribute descriptions; their element keeps a null
      // description and can be recognized by its name only.
      if (vds_bv2ad(&an.an_name, &an.an_desc, &text) != 0) an.an_desc = nullptr;
      list.push_back(an);
    }
    // An element with an empty name ends the list. It is added before data() is taken, because
    // growing the vector may move its storage.
    list.push_back(AttributeName{});
    Reply rs{};
    rs.sr_attrs = list.data();
    rs.sr_attr_flags = vds_attr_flags(rs.sr_attrs);
    const std::string label = c.names.front() + std::string(c.names.size() > 1 ? " ..." : "");
    // Checked in both directions: a kind missing from a user-only list would lose the shortcut,
    // and one set wrongly would hide an operational attribute that was asked for.
    EXPECT_EQ((rs.sr_attr_flags & VDS_ATTRS_NAMES_NO_OPERATIONAL) != 0, c.shortcut) << label;
    for (const char *name : asked) {
      AttributeDescription *ad = Ad(name);
      ASSERT_NE(ad, nullptr) << name;
      // The all-operational kind counts as asking for whatever attribute is tested, even "cn";
      // otherwise the walk decides.
      const bool walked = (rs.sr_attr_flags & VDS_ATTRS_ALL_OPERATIONAL) != 0 ||
                          ad_inlist(ad, rs.sr_attrs) != 0;
      EXPECT_EQ(vds_operational_asked(&rs, ad), walked) << label << " / " << name;
      // With no kinds set the function has nothing to shorten its work with, so its answer must be
      // exactly that of ad_inlist.
      Reply unflagged = rs;
      unflagged.sr_attr_flags = 0;
      EXPECT_EQ(vds_operational_asked(&unflagged, ad), ad_inlist(ad, rs.sr_attrs) != 0)
          << label << " / " << name << " without kinds";
    }
  }
}

}  // namespace
}  // namespace core_test
