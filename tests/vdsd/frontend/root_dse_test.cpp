// The root DSE: its attributes in their order from the databases, the registries, the
// rootDSE file and the modules' callbacks; reading the rootDSE file; and the computed
// operational attributes.
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/request_settings.h"
#include "controls_fixture.h"
#include "core/backend.h"
#include "core/operational_attrs.h"
#include "frontend/root_dse.h"
#include "schema/attribute_description.h"
#include "temp_dir.h"
#include "vdsd/logged.h"

namespace controls_test {
namespace {

using Values = std::vector<std::string>;
using Attributes = std::vector<std::pair<std::string, Values>>;

// The entry's attributes in order, each with its values in order.
Attributes AttributesOf(const Entry *e) {
  // Following a_link keeps the entry's own order, so comparing two Attributes also fails when the
  // right attributes come in the wrong order.
  Attributes out;
  for (const Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    Values vals;
    for (const berval *v = a->a_vals; v->bv_val != nullptr; ++v) vals.emplace_back(v->bv_val, v->bv_len);
    out.emplace_back(std::string(a->a_desc->ad_name.bv_val, a->a_desc->ad_name.bv_len), vals);
  }
  return out;
}

// The normalized values of one attribute.
Values NormalizedOf(const Entry *e, const char *name) {
  Values vals;
  for (const Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    if (std::string(a->a_desc->ad_name.bv_val) != name) continue;
    for (const berval *v = a->a_nvals; v->bv_val != nullptr; ++v) vals.emplace_back(v->bv_val, v->bv_len);
  }
  return vals;
}

// A database of a type with the given flags and suffixes (given form, normalized form).
struct TestDb {
  // db points at type and at itself, so a TestDb must stay where it was built; a copy would still
  // refer to the original.
  BackendType type{};
  BackendDB db{};
  TestDb(std::uint64_t type_flags, std::uint64_t db_flags,
         std::vector<std::pair<const char *, const char *>> suffixes) {
    type.bi_type = "test";
    type.bi_flags = type_flags;
    db.be_info = &type;
    db.be_self = &db;
    db.be_flags = db_flags;
    for (const auto &[given, normal] : suffixes) {
      berval g, n;
      // Length 0 makes ber_str2bv measure the string. Both forms are added in the same pass, so a
      // suffix has the same index in be_suffix and be_nsuffix.
      ber_str2bv(given, 0, 1, &g);
      ber_str2bv(normal, 0, 1, &n);
      ber_bvarray_add(&db.be_suffix, &g);
      ber_bvarray_add(&db.be_nsuffix, &n);
    }
  }
  ~TestDb() {
    ber_bvarray_free(db.be_suffix);
    ber_bvarray_free(db.be_nsuffix);
  }
};

class RootDseTest : public ControlsTest {
 protected:
  void TearDown() override {
    // The databases are locals of the test body and are already destroyed here, so the list is
    // emptied without following its links. An empty list has bdl_last pointing at bdl_first, ready
    // for the next append.
    backendDB = {nullptr, &backendDB.bdl_first};
    ber_bvarray_free(default_referral);
    // Cleared after the free, since the next test's ber_bvarray_add would otherwise extend a freed
    // array.
    default_referral = nullptr;
    // Callbacks, loaded features and the file's attributes outlive a test unless they are dropped
    // here, and would then show up in the next test's root DSE.
    entry_info_destroy();
    supported_feature_destroy();
    root_dse_destroy();
    ControlsTest::TearDown();
  }

  // Lists the databases in this order.
  void UseDatabases(std::initializer_list<TestDb *> dbs) {
    // bdl_last holds the address of the link to fill next. For {a, b} it starts at bdl_first,
    // which gets a, moves to a's be_next, which gets b, and ends at b's be_next, which stays null
    // and closes the list.
    backendDB = {nullptr, &backendDB.bdl_first};
    for (TestDb *t : dbs) {
      t->db.be_next = nullptr;
      *backendDB.bdl_last = &t->db;
      backendDB.bdl_last = &t->db.be_next;
    }
  }

  Attributes Read() {
    Entry *e = nullptr;
    const char *text = nullptr;
    EXPECT_EQ(root_dse_info(conn_, &e, &text), 0);
    // EXPECT_EQ does not stop the function, so a failed read has to leave here before the entry is
    // used.
    if (e == nullptr) return {};
    EXPECT_EQ(e->e_name.bv_len, 0u);
    // EXPECT_STREQ tells null from "", so the names must be real empty strings and not merely have
    // length 0.
    EXPECT_STREQ(e->e_name.bv_val, "");
    EXPECT_STREQ(e->e_nname.bv_val, "");
    Attributes attrs = AttributesOf(e);
    // Copied out before the entry is freed. Only monitorContext is kept, so last_nvals_ is empty
    // after reading a root DSE without it.
    last_nvals_ = NormalizedOf(e, "monitorContext");
    entry_free(e);
    return attrs;
  }

  // Writes an LDIF file into the test's directory.
  std::string File(const char *name, const std::string &text) {
    const std::string path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned.
    std::ofstream(path) << text;
    return path;
  }

  vds_test::TempDir dir_;
  Values last_nvals_;
};

// The first one is there only after AttributesInTheirOrder registers it; a test that does not do
// so expects the list from its second element on.
const Values kControls = {"1.3.6.1.4.1.4203.1.9.1.1", "2.16.840.1.113730.3.4.18",
                          "2.16.840.1.113730.3.4.2",  "1.3.6.1.4.1.4203.1.10.1",
                          "1.2.840.113556.1.4.319",   "1.2.826.0.1.3344810.2.3",
                          "1.3.6.1.1.13.2",           "1.3.6.1.1.13.1",
                          "1.3.6.1.1.12"};
const Values kFeatures = {"1.3.6.1.1.14",           "1.3.6.1.4.1.4203.1.5.1",
                          "1.3.6.1.4.1.4203.1.5.2", "1.3.6.1.4.1.4203.1.5.3",
                          "1.3.6.1.4.1.4203.1.5.4", "1.3.6.1.4.1.4203.1.5.5"};

// The argument is the value to add, so one function registered with different arguments gives
// entries that can be told apart, both in the order they run and when one is unregistered.
int AddVendor(void *arg, Entry *e) {
  berval v;
  ber_str2bv(static_cast<const char *>(arg), 0, 0, &v);
  return attr_merge_one(e, vds_schema.si_ad_vendorName, &v, nullptr);
}

TEST_F(RootDseTest, AttributesInTheirOrder) {
  // The replication provider's control comes later in start-up and is listed first.
  ASSERT_EQ(register_supported_control2("1.3.6.1.4.1.4203.1.9.1.1", VDS_USE_READ | VDS_USE_SEARCH,
                                        nullptr, nullptr, 0, &vds_cids.sc_sync),
            0);
  // The type's flag decides where a suffix goes: the config database's is listed under
  // configContext and the monitor's under monitorContext, and neither appears in namingContexts.
  TestDb config(VDS_BFLAG_CONFIG, 0, {{"cn=config", "cn=config"}});
  TestDb example(0, 0, {{"dc=Example", "dc=example"}});
  // A glued subordinate is left out of namingContexts unless it is also flagged to be advertised,
  // so "ou=Sub,dc=Example" is missing from the expected values and "ou=Adv,dc=Example" is there.
  TestDb hidden_sub(0, VDS_DBFLAG_GLUE_SUBORDINATE, {{"ou=Sub,dc=Example", "ou=sub,dc=example"}});
  TestDb shown_sub(0, VDS_DBFLAG_GLUE_SUBORDINATE | VDS_DBFLAG_GLUE_ADVERTISE,
                   {{"ou=Adv,dc=Example", "ou=adv,dc=example"}});
  // A database without suffixes adds nothing, and one with two adds both, in their order.
  TestDb no_suffix(0, 0, {});
  TestDb two(0, 0, {{"o=One", "o=one"}, {"o=Two", "o=two"}});
  TestDb monitor(VDS_BFLAG_MONITOR, 0, {{"cn=Monitor", "cn=monitor"}});
  UseDatabases({&config, &example, &hidden_sub, &shown_sub, &no_suffix, &two, &monitor});

  berval ref;
  // Duplicated because TearDown frees default_referral together with its strings.
  ber_str2bv("ldap://other.example/", 0, 1, &ref);
  ber_bvarray_add(&default_referral, &ref);
  ASSERT_EQ(root_dse_read_file(File("dse.ldif", "dn:\ndescription: from the file\n").c_str()), 0);
  ASSERT_EQ(entry_info_register(AddVendor, const_cast<char *>("first")), 0);
  ASSERT_EQ(entry_info_register(AddVendor, const_cast<char *>("second")), 0);
  berval feature;
  ber_str2bv("1.3.6.1.4.1.99999.5", 0, 0, &feature);
  ASSERT_EQ(supported_feature_load(&feature), 0);
  Values features = kFeatures;
  features.push_back("1.3.6.1.4.1.99999.5");

  const Attributes expected = {
      {"objectClass", {"top", "ValdrinerootDSE"}},
      {"structuralObjectClass", {"ValdrinerootDSE"}},
      {"configContext", {"cn=config"}},
      {"namingContexts", {"dc=Example", "ou=Adv,dc=Example", "o=One", "o=Two"}},
      {"monitorContext", {"cn=Monitor"}},
      {"supportedControl", kControls},
      {"supportedFeatures", features},
      {"supportedLDAPVersion", {"3"}},
      {"ref", {"ldap://other.example/"}},
      {"description", {"from the file"}},
      // The most recent registration runs first.
      {"vendorName", {"second", "first"}},
  };
  EXPECT_EQ(Read(), expected);
  // The values compared above are the suffixes as given, "cn=Monitor"; this checks that the
  // normalized form was stored beside them.
  EXPECT_EQ(last_nvals_, Values{"cn=monitor"});
}

TEST_F(RootDseTest, WithoutDatabasesOrMechanisms) {
  UseDatabases({});
  // What has no value is left out altogether: there is no configContext, namingContexts,
  // monitorContext or ref, rather than an empty one.
  const Attributes expected = {
      {"objectClass", {"top", "ValdrinerootDSE"}},
      {"structuralObjectClass", {"ValdrinerootDSE"}},
      {"supportedControl", Values(kControls.begin() + 1, kControls.end())},
      {"supportedFeatures", kFeatures},
      {"supportedLDAPVersion", {"3"}},
  };
  EXPECT_EQ(Read(), expected);
  // Built afresh each time: a second read is the same.
  EXPECT_EQ(Read(), expected);
}

TEST_F(RootDseTest, CallbacksAreUnregistered) {
  UseDatabases({});
  ASSERT_EQ(entry_info_register(AddVendor, const_cast<char *>("a")), 0);
  ASSERT_EQ(entry_info_register(AddVendor, const_cast<char *>("b")), 0);
  // A registration is found by its function and argument together: "c" was never registered with
  // AddVendor and gives -1, while "b" is removed and leaves "a" in place.
  EXPECT_EQ(entry_info_unregister(AddVendor, const_cast<char *>("c")), -1);
  EXPECT_EQ(entry_info_unregister(AddVendor, const_cast<char *>("b")), 0);
  const Attributes attrs = Read();
  ASSERT_FALSE(attrs.empty());
  // Callbacks add their attributes last, so vendorName is at the back, and its single value shows
  // that "b" no longer runs.
  EXPECT_EQ(attrs.back(), (std::pair<std::string, Values>{"vendorName", {"a"}}));
}

// ---- The rootDSE file --------------------------------------------------------------------------

TEST_F(RootDseTest, FileRecordsAreMerged) {
  UseDatabases({});
  // Both records have the empty DN. The second description joins the first as another value, so
  // description keeps its place ahead of seeAlso.
  const std::string path = File("dse.ldif",
                                "dn:\ndescription: one\nseeAlso: cn=x\n\n"
                                "dn:\ndescription: two\n");
  std::string out;
  // Starts at a value that the check below refuses, so the result must really come from the call.
  int rc = -1;
  out = vds_test::Logged([&] { rc = root_dse_read_file(path.c_str()); });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("rootDSE file=\"" + path + "\" read.\n"), std::string::npos) << out;
  const Attributes attrs = Read();
  // Stops the test before size() - 2 could wrap around below zero.
  ASSERT_GE(attrs.size(), 2u);
  EXPECT_EQ(attrs[attrs.size() - 2],
            (std::pair<std::string, Values>{"description", {"one", "two"}}));
  EXPECT_EQ(attrs.back(), (std::pair<std::string, Values>{"seeAlso", {"cn=x"}}));

  // A later file replaces the earlier one.
  ASSERT_EQ(root_dse_read_file(File("other.ldif", "dn:\ndescription: three\n").c_str()), 0);
  // Had the first file's attributes stayed, description would also hold "one" and "two".
  EXPECT_EQ(Read().back(), (std::pair<std::string, Values>{"description", {"three"}}));
}

struct FileCase {
  // Used unchanged as the gtest parameter name, so it may hold only letters, digits and
  // underscores.
  const char *name;
  const char *text;  // none: the file does not exist
  int rc;
  // Part of the expected log text; "%s" stands for the file's path, which is known only when the
  // test runs.
  const char *logged;
};

class RootDseFile : public RootDseTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(RootDseFile, RefusedFilesLeaveNothing) {
  const FileCase &c = GetParam();
  UseDatabases({});
  // Read first, so that the comparison at the end shows that a refused file adds nothing. In
  // NotTheRoot the first record is valid, yet its description must not remain once the second is
  // refused.
  const Attributes before = Read();
  const std::string path = c.text != nullptr ? File("dse.ldif", c.text) : dir_ / "missing.ldif";
  int rc = -1;
  const std::string out = vds_test::Logged([&] { rc = root_dse_read_file(path.c_str()); });
  EXPECT_EQ(rc, c.rc);
  std::string logged = c.logged;
  // Each pass replaces the first "%s" still there and the search starts over, ending when none is
  // left.
  for (std::size_t at; (at = logged.find("%s")) != std::string::npos;) logged.replace(at, 2, path);
  EXPECT_NE(out.find(logged), std::string::npos) << out;
  EXPECT_EQ(Read(), before);
}

TEST_F(RootDseTest, MissingFileIsNamedOnStandardError) {
  const std::string path = dir_ / "missing.ldif";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(root_dse_read_file(path.c_str()), 1);
  // The whole output is compared, so apart from the path and the system's error text nothing else
  // may reach standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), path + ": No such file or directory\n");
}

// A file that cannot be opened gives 1, one whose content is refused gives 80. The expected texts
// stop at "line=", which leaves the line number unchecked.
INSTANTIATE_TEST_SUITE_P(
    Files, RootDseFile,
    ::testing::Values(
        FileCase{"Missing", nullptr, 1,
                 "root_dse_read_file: could not open rootdse attr file \"%s\" - absolute "
                 "path?\n"},
        FileCase{"NotTheRoot", "dn:\ndescription: kept?\n\ndn: cn=x\ndescription: no\n", 80,
                 "root_dse_read_file: invalid rootDSE - dn=\"cn=x\" (file=\"%s\" line="},
        FileCase{"Unparsable", "dn:\nno colon here\n", 80,
                 "root_dse_read_file: could not parse entry (file=\"%s\" line="}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Computed operational attributes -----------------------------------------------------------

// The attribute's values and normalized values; freed.
std::pair<Values, Values> Take(Attribute *a) {
  // Frees the attribute after copying its values, so whatever else a test checks on it must come
  // before this call.
  std::pair<Values, Values> out;
  for (const berval *v = a->a_vals; v->bv_val != nullptr; ++v) out.first.emplace_back(v->bv_val, v->bv_len);
  for (const berval *v = a->a_nvals; v->bv_val != nullptr; ++v) out.second.emplace_back(v->bv_val, v->bv_len);
  attr_free(a);
  return out;
}

TEST_F(ControlsTest, OperationalAttributes) {
  BackendDB frontend{};
  ber_str2bv("cn=Subschema", 0, 0, &frontend.be_schema_dn);
  ber_str2bv("cn=subschema", 0, 0, &frontend.be_schema_ndn);
  // The global points at a local here, so it is set back to null once the subschema checks are
  // done.
  frontendDB = &frontend;
  BackendDB own{};
  ber_str2bv("cn=Own Schema", 0, 0, &own.be_schema_dn);
  BackendDB plain{};

  // A database with a schema DN of its own gets no attribute from this function; one without, the
  // frontend itself and a null database all get the frontend's DN.
  EXPECT_EQ(vds_operational_subschemaSubentry(&own), nullptr);
  using Pair = std::pair<Values, Values>;
  // The cast gives all three elements the same type, without which the braced list could not be
  // deduced.
  for (BackendDB *be : {&plain, &frontend, static_cast<BackendDB *>(nullptr)}) {
    Attribute *a = vds_operational_subschemaSubentry(be);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->a_desc, vds_schema.si_ad_subschemaSubentry);
    EXPECT_EQ(a->a_numvals, 1u);
    EXPECT_EQ(Take(a), (Pair{{"cn=Subschema"}, {"cn=subschema"}}));
  }
  frontendDB = nullptr;

  Entry *e = entry_alloc();
  // Heap copies, because entry_free releases both names along with the entry.
  ber_str2bv("cn=Kim,dc=Example", 0, 1, &e->e_name);
  ber_str2bv("cn=kim,dc=example", 0, 1, &e->e_nname);
  Attribute *dn = vds_operational_entryDN(e);
  EXPECT_EQ(dn->a_desc, vds_schema.si_ad_entryDN);
  EXPECT_EQ(Take(dn), (Pair{{"cn=Kim,dc=Example"}, {"cn=kim,dc=example"}}));
  entry_free(e);

  // Any nonzero number counts as true, which is why 7 is tried beside 1.
  for (const auto &[hs, text] : {std::pair{1, "TRUE"}, std::pair{0, "FALSE"}, std::pair{7, "TRUE"}}) {
    Attribute *a = vds_operational_hasSubordinate(hs);
    EXPECT_EQ(a->a_desc, vds_schema.si_ad_hasSubordinates);
    // Compares the pointers, not the texts: the value is its own normalized form, so a single
    // array serves as both.
    EXPECT_EQ(a->a_vals, a->a_nvals);
    EXPECT_EQ(Take(a), (Pair{{text}, {text}}));
  }
}

}  // namespace
}  // namespace controls_test
