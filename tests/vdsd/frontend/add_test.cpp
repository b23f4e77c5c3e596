// The add request in the frontend: building the entry from the change list, and the frontend's
// choice of database with its refusals, replica rules and the rules on operational attributes.
#include "base/request_settings.h"
#include "case_name.h"
#include "update_fixture.h"
#include "vdsd/logged.h"

namespace frontend_test {
namespace {

using ::testing::ElementsAre;

class Add : public UpdateTest {
 protected:
  // Runs fe_op_add on an entry built from the rows as the decoder builds it: the result code
  // recorded (-1 when nothing was sent).
  int RunAdd(UpdateOp *t, const char *dn, const std::vector<ModRow> &rows) {
    // The entry takes the values of the change list without copying them (the 0 after the 1 in
    // vds_mods2entry), so the list is later freed with 0, which leaves the values alone. The same
    // text becomes both the entry's name and its normalized name, so callers pass a DN already in
    // normalized form.
    Operation *op = t->op();
    ModList mods(rows);
    std::string text;
    EXPECT_EQ(mods.Check(op, &text), 0) << text;
    Entry *e = entry_alloc();
    ber_str2bv(dn, 0, 1, &e->e_name);
    ber_str2bv(dn, 0, 1, &e->e_nname);
    char buf[256];
    const char *out = nullptr;
    EXPECT_EQ(vds_mods2entry(mods.head(), &e, 1, 0, &out, buf, sizeof buf), 0);
    op->orr_modlist = mods.head();
    op->ora_entry = e;
    // Keyed by do_add's address, this record lets the test see which database fe_op_add chose. It
    // lives on the stack, so o_extra is cleared before the function returns and the operation
    // keeps no dangling pointer.
    OperationExtraDb extra{{nullptr, reinterpret_cast<void *>(&do_add)}, nullptr};
    op->o_extra = &extra.oe;
    Reply rs{};
    fe_op_add(op, &rs);
    op->o_extra = nullptr;
    database_ = extra.oe_database;
    // An entry still attached after the call is the helper's to free; a null pointer means that it
    // was taken over during the add.
    if (op->ora_entry != nullptr) entry_free(op->ora_entry);
    op->ora_entry = nullptr;
    op->orr_modlist = nullptr;
    vds_mods_free(mods.release(), 0);
    // Only the last reply counts, so a test that calls this twice clears sent() in between, or an
    // add that sends nothing would show the earlier code.
    return sent().empty() ? -1 : sent().back().err;
  }
  // Empty both when nothing was sent and when the reply has no text, so it tells something only
  // together with the code from RunAdd.
  std::string LastText() const { return sent().empty() ? "" : sent().back().text; }
  // A replica taking updates from cn=sync,dc=x, single-shadow when `single`.
  void MakeReplica(bool single) {
    // Without `single` the database is a shadow that still takes writes from anybody. The update
    // DN is stored only in normalized form, so requesters must be spelled exactly like it.
    db()->be_flags |= VDS_DBFLAG_SHADOW | VDS_DBFLAG_UPDATEDN_SHADOW;
    if (single) db()->be_flags |= VDS_DBFLAG_SINGLE_SHADOW;
    ber_str2bv("cn=sync,dc=x", 0, 1, &db()->be_update_ndn);
  }
  BackendDB *database_ = nullptr;
};

// A plain entry for tests whose subject is not the attributes. It has no operational attributes,
// so any found in the stored entry were put there by the add.
const std::vector<ModRow> kPerson = {{LDAP_MOD_ADD, "cn", {"new"}},
                                     {LDAP_MOD_ADD, "description", {"d"}}};

TEST_F(Add, StoresTheEntryWithItsOperationalAttributes) {
  auto t = Op(LDAP_REQ_ADD, "cn=new,dc=x");
  t->As("cn=writer,dc=x");
  EXPECT_EQ(RunAdd(t.get(), "cn=new,dc=x", kPerson), 0);
  EXPECT_EQ(database_, db());
  Entry *e = stored_entry(db(), "cn=new,dc=x");
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(Values(e, "creatorsName"), ElementsAre("cn=writer,dc=x"));
  // The value is generated and cannot be predicted, so only its presence, exactly once, is
  // checked.
  EXPECT_EQ(Values(e, "entryUUID").size(), 1u);
  // The frontend restores the operation's database.
  EXPECT_EQ(t->op()->o_bd, frontendDB);
}

TEST_F(Add, NoDatabaseAndNoDefaultReferral) {
  auto t = Op(LDAP_REQ_ADD, "cn=new,o=elsewhere");
  // Code 53 is LDAP's unwillingToPerform.
  EXPECT_EQ(RunAdd(t.get(), "cn=new,o=elsewhere", kPerson), 53);
  EXPECT_EQ(LastText(), "no global superior knowledge");
}

TEST_F(Add, NoDatabaseIsReferredToTheDefaultReferral) {
  berval url = BER_BVC("ldap://other.example/");
  berval copy;
  // The array takes over the string pointer it is given and later frees it, so it needs a heap
  // copy and not the literal behind `url`.
  ber_dupbv(&copy, &url);
  ber_bvarray_add(&default_referral, &copy);
  auto t = Op(LDAP_REQ_ADD, "cn=new,o=elsewhere");
  EXPECT_EQ(RunAdd(t.get(), "cn=new,o=elsewhere", kPerson), LDAP_REFERRAL);
  // The answer must leave the global list alone: it is still there, with its text intact, after
  // the referral was sent.
  ASSERT_NE(default_referral, nullptr);
  EXPECT_STREQ(default_referral[0].bv_val, "ldap://other.example/");
  ber_bvarray_free(default_referral);
  // The list is global, and NoDatabaseAndNoDefaultReferral relies on it being null.
  default_referral = nullptr;
}

TEST_F(Add, DatabaseWithoutAddSlot) {
  core_test::memdb_type()->bi_op_add = nullptr;
  auto t = Op(LDAP_REQ_ADD, "cn=new,dc=x");
  // The add runs inside the logging call so that its debug line is captured along with the result
  // code.
  std::string log = vds_test::Logged([&] { EXPECT_EQ(RunAdd(t.get(), "cn=new,dc=x", kPerson), 53); });
  EXPECT_EQ(LastText(), "operation not supported within namingContext");
  EXPECT_THAT(log, ::testing::HasSubstr("do_add: no backend support\n"));
}

TEST_F(Add, ObsoleteAttributeRefused) {
  auto t = Op(LDAP_REQ_ADD, "cn=new,dc=x");
  // The obsolete attribute passes the check of the change list and the building of the entry in
  // RunAdd; it is fe_op_add that refuses it, with 19, constraintViolation.
  EXPECT_EQ(RunAdd(t.get(), "cn=new,dc=x", {{LDAP_MOD_ADD, "cn", {"new"}},
                                             {LDAP_MOD_ADD, "oldName", {"o"}}}),
            19);
  EXPECT_EQ(LastText(), "oldName: attribute is obsolete");
}

TEST_F(Add, RepeatedDescriptionFromAnOrdinaryRequester) {
  auto t = Op(LDAP_REQ_ADD, "cn=new,dc=x");
  // commonName is another name of cn, so the two rows hold one description. The answer is 20,
  // attributeOrValueExists, and its text uses the name cn whichever name the request used. An
  // update DN gets such rows merged instead, as AddHistory shows.
  EXPECT_EQ(RunAdd(t.get(), "cn=new,dc=x", {{LDAP_MOD_ADD, "cn", {"new"}},
                                             {LDAP_MOD_ADD, "commonName", {"other"}}}),
            20);
  EXPECT_EQ(LastText(), "attribute 'cn' provided more than once");
}

struct ReplicaCase {
  const char *name;
  bool single;
  // Null leaves the requester anonymous.
  const char *requester;
  bool update_refs;
  int code;
  const char *text;
};

class AddOnReplica : public Add, public ::testing::WithParamInterface<ReplicaCase> {};

TEST_P(AddOnReplica, OnlyTheUpdateDnWritesASingleShadow) {
  const ReplicaCase &c = GetParam();
  MakeReplica(c.single);
  if (c.update_refs) {
    berval url;
    // Copied to the heap because the array takes over the string.
    ber_str2bv("ldap://master.example/", 0, 1, &url);
    ber_bvarray_add(&db()->be_update_refs, &url);
  }
  auto t = Op(LDAP_REQ_ADD, "cn=new,dc=x");
  if (c.requester != nullptr) t->As(c.requester);
  EXPECT_EQ(RunAdd(t.get(), "cn=new,dc=x", kPerson), c.code);
  EXPECT_EQ(LastText(), c.text);
  // The configured list is never freed by the answer.
  if (c.update_refs) {
    EXPECT_STREQ(db()->be_update_refs[0].bv_val, "ldap://master.example/");
  }
}

// On a single shadow, anybody but the update DN is refused: with 53 when no update referral is
// configured, with a referral when there is one. The same cn=other,dc=x succeeds once the database
// is not a single shadow, which shows that this flag decides and not the update DN alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddOnReplica,
    ::testing::Values(
        ReplicaCase{"AnonymousWithoutReferral", true, nullptr, false, 53,
                    "shadow context; no update referral"},
        ReplicaCase{"OtherUserWithReferral", true, "cn=other,dc=x", true, LDAP_REFERRAL, ""},
        ReplicaCase{"UpdateDn", true, "cn=sync,dc=x", false, 0, ""},
        ReplicaCase{"MultiShadowTakesAnybody", false, "cn=other,dc=x", false, 0, ""}),
    vds_test::ByName());

// An ordinary user of a database that has an update DN may not forge the attributes that
// record an entry's history; only the update DN may, and its repeated types are merged.
struct HistoryCase {
  const char *name;
  const char *requester;
  ModRow extra;
  int code;
  const char *text;
};

class AddHistory : public Add, public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(AddHistory, ForgedOnlyByReplication) {
  const HistoryCase &c = GetParam();
  // Not a single shadow, so that ordinary users get past the replica rule. Otherwise they would be
  // refused with 53 before their attributes were looked at, and the 19 expected here would never
  // appear.
  MakeReplica(false);
  auto t = Op(LDAP_REQ_ADD, "cn=new,dc=x");
  t->As(c.requester);
  // The case's extra row follows a valid cn, so the extra row alone decides the outcome.
  EXPECT_EQ(RunAdd(t.get(), "cn=new,dc=x", {{LDAP_MOD_ADD, "cn", {"new"}}, c.extra}), c.code);
  EXPECT_EQ(LastText(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddHistory,
    ::testing::Values(
        HistoryCase{"UserSetsCreatorsName", "cn=other,dc=x",
                    {LDAP_MOD_ADD, "creatorsName", {"cn=forged"}}, 19,
                    "creatorsName: no user modification allowed"},
        HistoryCase{"UserSetsEntryUuid", "cn=other,dc=x",
                    {LDAP_MOD_ADD, "entryUUID", {"12345678-1234-1234-1234-123456789abc"}}, 19,
                    "entryUUID: no user modification allowed"},
        HistoryCase{"UserSetsEntryCsn", "cn=other,dc=x",
                    {LDAP_MOD_ADD, "entryCSN", {"20200101000000.000000Z#000000#000#000000"}}, 19,
                    "entryCSN: no user modification allowed"},
        HistoryCase{"UpdateDnSetsCreatorsName", "cn=sync,dc=x",
                    {LDAP_MOD_ADD, "creatorsName", {"cn=origin"}}, 0, ""},
        HistoryCase{"UpdateDnRepeatsAType", "cn=sync,dc=x",
                    {LDAP_MOD_ADD, "commonName", {"second"}}, 0, ""}),
    vds_test::ByName());

TEST_F(Add, UpdateDnKeepsTheForgedHistoryAndMergesRepeatedTypes) {
  MakeReplica(false);
  auto t = Op(LDAP_REQ_ADD, "cn=new,dc=x");
  t->As("cn=sync,dc=x");
  ASSERT_EQ(RunAdd(t.get(), "cn=new,dc=x",
                   {{LDAP_MOD_ADD, "cn", {"new"}},
                    {LDAP_MOD_ADD, "creatorsName", {"cn=origin"}},
                    {LDAP_MOD_ADD, "commonName", {"second"}}}),
            0);
  Entry *e = stored_entry(db(), "cn=new,dc=x");
  ASSERT_NE(e, nullptr);
  // Merged values keep the order of the rows: "new" from cn first, then "second" from commonName.
  EXPECT_THAT(Values(e, "cn"), ElementsAre("new", "second"));
  // The value sent is kept; the requester's own name, cn=sync,dc=x, does not replace it as it
  // would for an add without creatorsName.
  EXPECT_THAT(Values(e, "creatorsName"), ElementsAre("cn=origin"));
}

TEST_F(Add, BelowAGluedSubordinateTheSubordinatesRulesApplyButTheSuperiorAdds) {
  BackendDB *sub = backend_db_init("memdb", nullptr, 0, nullptr);
  berval s1, s2;
  // Two copies of the same suffix, because each of the two arrays owns and frees its own strings.
  ber_str2bv("ou=sub,dc=x", 0, 1, &s1);
  ber_str2bv("ou=sub,dc=x", 0, 1, &s2);
  ber_bvarray_add(&sub->be_suffix, &s1);
  ber_bvarray_add(&sub->be_nsuffix, &s2);
  core_test::memdb_of(sub)->label = "sub";
  // Only the subordinate is a shadow; dc=x is not. The 53 below can therefore come only from the
  // subordinate's rules.
  sub->be_flags |= VDS_DBFLAG_GLUE_SUBORDINATE | VDS_DBFLAG_SINGLE_SHADOW | VDS_DBFLAG_SHADOW;
  db()->be_flags |= VDS_DBFLAG_GLUE_INSTANCE;

  auto t = Op(LDAP_REQ_ADD, "cn=new,ou=sub,dc=x");
  EXPECT_EQ(RunAdd(t.get(), "cn=new,ou=sub,dc=x", kPerson), 53);
  EXPECT_EQ(LastText(), "shadow context; no update referral");

  sub->be_flags &= ~(VDS_DBFLAG_SINGLE_SHADOW | VDS_DBFLAG_SHADOW);
  // RunAdd reads the last reply, so the refusal above must not be left for the second add to find.
  sent().clear();
  auto t2 = Op(LDAP_REQ_ADD, "cn=new,ou=sub,dc=x");
  EXPECT_EQ(RunAdd(t2.get(), "cn=new,ou=sub,dc=x", kPerson), 0);
  // With the shadow flags gone the add passes, yet it is handed to the superior: the entry is in
  // dc=x and the subordinate's own store stays empty.
  EXPECT_EQ(database_, db());
  EXPECT_NE(stored_entry(db(), "cn=new,ou=sub,dc=x"), nullptr);
  EXPECT_EQ(stored_entry(sub, "cn=new,ou=sub,dc=x"), nullptr);
}

// ---- vds_mods2entry and vds_entry2mods ---------------------------------------------------------

TEST_F(Add, InitialBuildMergesChangesOfOneDescription) {
  auto t = Op(LDAP_REQ_ADD, "cn=new,dc=x");
  // "CN" differs from "cn" only in case and is the same description, so its values b and c join a
  // from the first row although description stands between them.
  ModList mods({{LDAP_MOD_ADD, "cn", {"a"}}, {LDAP_MOD_ADD, "description", {"d"}},
                {LDAP_MOD_ADD, "CN", {"b", "c"}}});
  std::string text;
  ASSERT_EQ(mods.Check(t->op(), &text), 0);
  Entry *e = entry_alloc();
  char buf[256];
  // A non-null start value, so that the null checked below proves that success clears the text.
  const char *out = "unset";
  ASSERT_EQ(vds_mods2entry(mods.head(), &e, 1, 1, &out, buf, sizeof buf), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_THAT(Values(e, "cn"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Values(e, "description"), ElementsAre("d"));
  entry_free(e);
}

TEST_F(Add, LaterChangesForAnAttributeTheEntryHoldsAddOnlyAbsentValues) {
  auto t = Op(LDAP_REQ_ADD, "cn=new,dc=x");
  Entry *e = entry_alloc();
  ModList first({{LDAP_MOD_ADD, "cn", {"a"}}});
  std::string text;
  ASSERT_EQ(first.Check(t->op(), &text), 0);
  char buf[256];
  const char *out = nullptr;
  // Built with copies (the second 1), so `first` still owns its values, unlike `more` below, whose
  // values move into the entry.
  ASSERT_EQ(vds_mods2entry(first.head(), &e, 1, 1, &out, buf, sizeof buf), 0);

  // Every change of the list is applied, none is dropped silently.
  ModList more({{LDAP_MOD_ADD, "cn", {"b"}}, {LDAP_MOD_ADD, "description", {"d"}}});
  ASSERT_EQ(more.Check(t->op(), &text), 0);
  // The first 0 marks a change to an existing entry: b is added to the cn that holds a, and
  // description, which the entry lacks, is created.
  ASSERT_EQ(vds_mods2entry(more.head(), &e, 0, 0, &out, buf, sizeof buf), 0);
  EXPECT_THAT(Values(e, "cn"), ElementsAre("a", "b"));
  EXPECT_THAT(Values(e, "description"), ElementsAre("d"));

  // A value the attribute holds already fails, and the entry keeps its values.
  ModList again({{LDAP_MOD_ADD, "cn", {"c", "A"}}});
  ASSERT_EQ(again.Check(t->op(), &text), 0);
  EXPECT_EQ(vds_mods2entry(again.head(), &e, 0, 1, &out, buf, sizeof buf), 20);
  EXPECT_STREQ(out, "cn: value #1 already present");
  EXPECT_THAT(Values(e, "cn"), ElementsAre("a", "b"));
  // The values taken over without copies belong to the entry now.
  Modification *taken = more.release();
  vds_mods_free(taken, 0);
  entry_free(e);
}

TEST_F(Add, EntryToChangeListReplacesEveryAttributeInOrder) {
  Entry *e = put_entry(db(), "dn: cn=copy,dc=x\ncn: Copy\nseeAlso: CN=A,DC=X\ndescription: d\n");
  ASSERT_NE(e, nullptr);
  Modification *mods = nullptr;
  char buf[256];
  const char *out = nullptr;
  ASSERT_EQ(vds_entry2mods(e, &mods, &out, buf, sizeof buf), 0);
  std::vector<std::string> rows;
  for (Modification *m = mods; m != nullptr; m = m->sml_link) {
    // Each row reads type, operation, first value, first normalized value. Operation 2 is LDAP's
    // replace. For seeAlso the normalized DN is in lower case, giving "seeAlso 2 CN=A,DC=X
    // cn=a,dc=x"; description has a normalized value even though it equals the original.
    std::string row = std::string(m->sml_typetext.bv_val) + " " + std::to_string(m->sml_op) + " " +
                      m->sml_values[0].bv_val;
    if (m->sml_nvalues != nullptr) row += " " + std::string(m->sml_nvalues[0].bv_val);
    rows.push_back(row);
  }
  EXPECT_THAT(rows, ElementsAre("cn 2 Copy copy", "seeAlso 2 CN=A,DC=X cn=a,dc=x",
                                "description 2 d d"));
  // Freed with 1, values included, since this list holds its own and does not share them with the
  // entry.
  vds_mods_free(mods, 1);
}

}  // namespace
}  // namespace frontend_test
