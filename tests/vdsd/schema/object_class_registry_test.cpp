// The object-class registry: superior chains with their kind and obsolescence checks, required
// and allowed type unions, configured classes and operational types, duplicates, deletion and
// reuse, entry membership with the cached class bits, and placeholders of undefined names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/run_mode.h"
#include "case_name.h"
#include "model/entry.h"
#include "schema/registry_internal.h"
#include "schema_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using schema_test::SchemaTest;

// The helpers turn registry state into plain string lists, so a failed check prints class names in
// their order instead of pointers.
class ObjectClassRegistry : public SchemaTest {
 protected:
  // Copies the names, so a list taken before an operation can still be compared with one taken
  // after it. The order is that of the oc_start and oc_next walk, which later tests rely on.
  static std::vector<std::string> Listed() {
    std::vector<std::string> names;
    ObjectClass *oc = nullptr;
    for (bool more = oc_start(&oc); more; more = oc_next(&oc)) names.emplace_back(oc->soc_cname.bv_val);
    return names;
  }
  // Gives the direct superiors, not the whole chain: for organizationalPerson the result is person
  // alone, without top.
  static std::vector<std::string> Sups(ObjectClass *oc) {
    std::vector<std::string> names;
    // Two ends are handled: the array pointer itself may be null, and an array that exists ends in
    // a null pointer.
    for (ObjectClass **s = oc->soc_sups; s != nullptr && *s != nullptr; ++s) {
      names.emplace_back((*s)->soc_cname.bv_val);
    }
    return names;
  }
};

// An empty cname means that the key must find nothing.
struct FindCase {
  const char *key;
  const char *cname;
};
class ObjectClassFind : public ObjectClassRegistry, public ::testing::WithParamInterface<FindCase> {};

TEST_P(ObjectClassFind, ByOidOrNameInAnyCase) {
  ObjectClass *oc = oc_find(GetParam().key);
  // The test has to return here, because the checks below dereference the class found.
  if (GetParam().cname[0] == '\0') {
    EXPECT_EQ(oc, nullptr);
    return;
  }
  ASSERT_NE(oc, nullptr);
  EXPECT_STREQ(oc->soc_cname.bv_val, GetParam().cname);
}

// The last two keys guard against partial matches: "persons" is a known name with one letter more,
// and "2.5.6" is the leading part of several known OIDs. Found classes report their canonical
// spelling, whatever the case of the key.
INSTANTIATE_TEST_SUITE_P(Cases, ObjectClassFind, ::testing::Values(
    FindCase{"person", "person"}, FindCase{"PERSON", "person"}, FindCase{"2.5.6.6", "person"},
    FindCase{"organizationalperson", "organizationalPerson"}, FindCase{"top", "top"},
    FindCase{"persons", ""}, FindCase{"2.5.6", ""}),
    [](const auto &info) { return vds_test::Spelled(info.param.key); });

TEST_F(ObjectClassRegistry, ChainsCollectRequiredAndAllowedTypesOnce) {
  ObjectClass *top = oc_find("top");
  ObjectClass *person = oc_find("person");
  ObjectClass *orgperson = oc_find("organizationalPerson");
  EXPECT_THAT(Sups(person), ElementsAre("top"));
  EXPECT_THAT(Sups(orgperson), ElementsAre("person"));
  // The superior's types come ahead of the class's own: objectClass is inherited from top, then sn
  // and cn follow from person.
  EXPECT_THAT(Names(person->soc_required), ElementsAre("objectClass", "sn", "cn"));
  EXPECT_THAT(Names(person->soc_allowed),
              ElementsAre("userPassword", "telephoneNumber", "seeAlso", "description"));
  // The subclass's own MAY description is not listed twice.
  EXPECT_THAT(Names(orgperson->soc_required), ElementsAre("objectClass", "sn", "cn"));
  EXPECT_THAT(Names(orgperson->soc_allowed),
              ElementsAre("userPassword", "telephoneNumber", "seeAlso", "description"));
  // The first argument is the superior and the second the class asked about. A class counts as its
  // own subclass, the relation does not hold backwards, and null on either side gives false.
  EXPECT_TRUE(is_object_subclass(top, orgperson));
  EXPECT_TRUE(is_object_subclass(person, orgperson));
  EXPECT_TRUE(is_object_subclass(person, person));
  EXPECT_FALSE(is_object_subclass(orgperson, person));
  EXPECT_FALSE(is_object_subclass(person, oc_find("alias")));
  EXPECT_FALSE(is_object_subclass(nullptr, person));
  EXPECT_FALSE(is_object_subclass(person, nullptr));
  // Compares the whole flag word, so a further flag set on a plain built-in class would fail here
  // too.
  EXPECT_EQ(person->soc_flags, VDS_OC_HARDCODE);
}

TEST_F(ObjectClassRegistry, StructuralClassWithoutSupDescendsFromTop) {
  ObjectClass *device = nullptr;
  // The text names neither a superior nor a kind, and that combination is what brings in top as
  // the superior.
  ASSERT_EQ(AddClass("( 1.2.3.1 NAME 'device' MUST cn )", nullptr, 1, &device), 0);
  EXPECT_THAT(Sups(device), ElementsAre("top"));
  EXPECT_THAT(Names(device->soc_required), ElementsAre("objectClass", "cn"));
  EXPECT_EQ(device->oc_sup_oids, nullptr);  // the description stays as written
  // Its subclasses inherit top's required type through it.
  ObjectClass *phone = nullptr;
  // Phone writes only device as its superior, so objectClass can reach its required list only by
  // way of the link from device to top.
  ASSERT_EQ(AddClass("( 1.2.3.2 NAME 'phone' SUP device MAY telephoneNumber )", nullptr, 1, &phone), 0);
  EXPECT_THAT(Names(phone->soc_required), ElementsAre("objectClass", "cn"));
  EXPECT_TRUE(is_object_subclass(oc_find("top"), phone));
}

TEST_F(ObjectClassRegistry, TypesMoveFromAllowedToRequired) {
  ObjectClass *oc = nullptr;
  // Allowed by person, required here; named in MUST and in MAY.
  ASSERT_EQ(AddClass("( 1.2.3.1 NAME 'staff' SUP person MUST ( description $ telephoneNumber ) "
                     "MAY ( telephoneNumber $ seeAlso ) )", nullptr, 1, &oc), 0);
  // Inherited required types keep their place at the front, and the class's own MUST types follow
  // in the order written.
  EXPECT_THAT(Names(oc->soc_required),
              ElementsAre("objectClass", "sn", "cn", "description", "telephoneNumber"));
  // Person allows userPassword, telephoneNumber, seeAlso and description. The MUST list takes out
  // description and telephoneNumber, which leaves two. Naming telephoneNumber again in MAY does
  // not bring it back, and the repeated seeAlso is not added a second time.
  EXPECT_THAT(Names(oc->soc_allowed), ElementsAre("userPassword", "seeAlso"));
}

// One add and its outcome. A user of 1 adds the class as configured and 0 as built in; detail is
// the complete expected text, with "(unset)" where the add names no culprit.
struct AddCase {
  const char *name;
  const char *text;
  int user;
  int code;
  const char *detail;
};
class ObjectClassAdd : public ObjectClassRegistry, public ::testing::WithParamInterface<AddCase> {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since the definitions below refer to top and
    // createTimestamp.
    ObjectClassRegistry::SetUp();
    // Built-in classes of operational types, and an obsolete one.
    ASSERT_EQ(register_oc("( 1.2.9.1 NAME 'stamped' SUP top AUXILIARY MAY createTimestamp )", nullptr, 0), 0);
    // Names no operational type itself and gets createTimestamp from stamped, which provides the
    // case where the type sits two levels above the new class.
    ASSERT_EQ(register_oc("( 1.2.9.2 NAME 'stampedMore' SUP stamped AUXILIARY )", nullptr, 0), 0);
    ASSERT_EQ(register_oc("( 1.2.9.3 NAME 'oldClass' OBSOLETE SUP top STRUCTURAL )", nullptr, 0), 0);
  }
};

TEST_P(ObjectClassAdd, GivesCodeAndDetailAndLeavesNothingBehind) {
  const AddCase &c = GetParam();
  // Taken before the add, so that the walk afterwards can show that a refused class left no trace
  // and moved no other class.
  const std::vector<std::string> before = Listed();
  std::string detail;
  // A marker that is compared but never dereferenced. Unlike a null start value, it tells an
  // output left alone from one that was cleared on failure.
  ObjectClass *out = reinterpret_cast<ObjectClass *>(1);
  EXPECT_EQ(AddClass(c.text, &detail, c.user, &out), c.code);
  EXPECT_EQ(detail, c.detail);
  // The remaining checks describe a refused add; an accepted class is of course listed and found.
  if (c.code == 0) return;
  EXPECT_EQ(out, reinterpret_cast<ObjectClass *>(1));
  EXPECT_EQ(Listed(), before);
  // Name and OID are looked up separately, as a class could be left behind under one of them. In
  // the taken_name case newClass is itself free and comes before the refused Alias, and it must
  // still not be found.
  EXPECT_EQ(oc_find("newClass"), nullptr);
  EXPECT_EQ(oc_find("1.2.3.4"), nullptr);
}

// The cases pair up to show where the line runs. Person's OID with the name PERSON is a duplicate,
// because names ignore case, but with the name newClass it is inconsistent. An operational type is
// refused for a configured class, directly or through a superior, and accepted for a built-in one.
// An obsolete superior is refused unless the new class is obsolete as well. An auxiliary class may
// stand under abstract top but not under structural person, nor a structural one under auxiliary
// dcObject.
INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectClassAdd,
    ::testing::Values(
        AddCase{"bad_name", "( 1.2.3.4 NAME 'new_class' SUP top AUXILIARY )", 1,
                VDS_SCHERR_BAD_DESCR, "(unset)"},
        AddCase{"unknown_macro", "( noMacro:4 NAME 'newClass' SUP top AUXILIARY )", 1,
                VDS_SCHERR_OIDM, "noMacro:4"},
        AddCase{"unknown_sup", "( 1.2.3.4 NAME 'newClass' SUP noClass AUXILIARY )", 1,
                VDS_SCHERR_CLASS_NOT_FOUND, "noClass"},
        AddCase{"auxiliary_under_structural", "( 1.2.3.4 NAME 'newClass' SUP person AUXILIARY )", 1,
                VDS_SCHERR_CLASS_BAD_SUP, "person"},
        AddCase{"structural_under_auxiliary", "( 1.2.3.4 NAME 'newClass' SUP dcObject STRUCTURAL )", 1,
                VDS_SCHERR_CLASS_BAD_SUP, "dcObject"},
        AddCase{"obsolete_sup", "( 1.2.3.4 NAME 'newClass' SUP oldClass STRUCTURAL )", 1,
                VDS_SCHERR_CLASS_BAD_SUP, "oldClass"},
        AddCase{"unknown_must", "( 1.2.3.4 NAME 'newClass' SUP top AUXILIARY MUST noType )", 1,
                VDS_SCHERR_ATTR_NOT_FOUND, "noType"},
        AddCase{"unknown_may", "( 1.2.3.4 NAME 'newClass' SUP top AUXILIARY MAY ( cn $ noType ) )", 1,
                VDS_SCHERR_ATTR_NOT_FOUND, "noType"},
        AddCase{"configured_requires_operational",
                "( 1.2.3.4 NAME 'newClass' SUP top AUXILIARY MUST createTimestamp )", 1,
                VDS_SCHERR_CLASS_BAD_USAGE, "(unset)"},
        AddCase{"configured_allows_operational",
                "( 1.2.3.4 NAME 'newClass' SUP top AUXILIARY MAY createTimestamp )", 1,
                VDS_SCHERR_CLASS_BAD_USAGE, "(unset)"},
        AddCase{"configured_sup_allows_operational",
                "( 1.2.3.4 NAME 'newClass' SUP stamped AUXILIARY )", 1, VDS_SCHERR_CLASS_BAD_SUP,
                "(unset)"},
        AddCase{"configured_sup_sup_allows_operational",
                "( 1.2.3.4 NAME 'newClass' SUP stampedMore AUXILIARY )", 1,
                VDS_SCHERR_CLASS_BAD_SUP, "(unset)"},
        AddCase{"duplicate", "( 2.5.6.6 NAME 'PERSON' SUP top STRUCTURAL )", 1, VDS_SCHERR_CLASS_DUP,
                "2.5.6.6"},
        AddCase{"same_oid_other_name", "( 2.5.6.6 NAME 'newClass' SUP top STRUCTURAL )", 1,
                VDS_SCHERR_CLASS_INCONSISTENT, "2.5.6.6"},
        AddCase{"taken_name", "( 1.2.3.4 NAME ( 'newClass' 'Alias' ) SUP top STRUCTURAL )", 1,
                VDS_SCHERR_CLASS_INCONSISTENT, "Alias"},
        AddCase{"built_in_may_allow_operational",
                "( 1.2.3.4 NAME 'newClass' SUP stamped AUXILIARY MUST createTimestamp )", 0, 0,
                "(unset)"},
        AddCase{"auxiliary_under_top", "( 1.2.3.4 NAME 'newClass' SUP top AUXILIARY )", 1, 0,
                "(unset)"},
        AddCase{"obsolete_under_obsolete",
                "( 1.2.3.4 NAME 'newClass' OBSOLETE SUP oldClass STRUCTURAL )", 1, 0, "(unset)"}),
    vds_test::ByName());

TEST_F(ObjectClassRegistry, RegisterOcAcceptsTheSameDefinitionWhenAsked) {
  const char *person = "( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) )";
  ObjectClass *oc = nullptr;
  int rc = 0;
  // The lambda stores the result code through its reference to rc, because Logged itself hands
  // back the log text.
  std::string log = Logged([&] { rc = register_oc(person, &oc, 0); });
  EXPECT_EQ(rc, VDS_SCHERR_CLASS_DUP);
  EXPECT_THAT(log, HasSubstr("register_oc: objectclass \"( 2.5.6.6 NAME 'person' SUP top STRUCTURAL "
                             "MUST ( sn $ cn ) )\": Duplicate objectClass, 2.5.6.6\n"));
  // With the last argument 1 a known definition counts as success, and the output receives the
  // class already registered, not a second one.
  EXPECT_EQ(register_oc(person, &oc, 1), 0);
  EXPECT_EQ(oc, oc_find("person"));
  // That tolerance covers a repeated definition only: the same OID under a different name is
  // refused even with the argument set.
  EXPECT_EQ(register_oc("( 2.5.6.6 NAME 'human' SUP top STRUCTURAL )", nullptr, 1),
            VDS_SCHERR_CLASS_INCONSISTENT);
  // A description without OID gets a code, not a crash.
  EXPECT_EQ(register_oc("( NAME 'nameless' SUP top AUXILIARY )", nullptr, 0), VDS_SCHERR_NO_NAME);
  // The closing parenthesis is missing, so the text does not parse. The test asks just for a
  // non-zero code, and for a log line that quotes the text exactly, down to its trailing blank.
  log = Logged([&] { rc = register_oc("( 1.2.3 NAME 'broken' ", nullptr, 0); });
  EXPECT_NE(rc, 0);
  EXPECT_THAT(log, HasSubstr("register_oc: objectclass \"( 1.2.3 NAME 'broken' \": "));
}

TEST_F(ObjectClassRegistry, DeletedClassIsFoundByOidOnlyAndReused) {
  ObjectClass *device = nullptr;
  ASSERT_EQ(AddClass("( 1.2.3.1 NAME 'device' MUST cn )", nullptr, 1, &device), 0);
  oc_delete(device);
  // Deletion marks the class instead of freeing it, so the device pointer remains usable for the
  // rest of the test.
  EXPECT_NE(device->soc_flags & VDS_OC_DELETED, 0u);
  EXPECT_EQ(oc_find("device"), nullptr);
  EXPECT_EQ(oc_find("1.2.3.1"), device);
  EXPECT_THAT(Listed(), ::testing::Not(::testing::Contains("device")));
  ObjectClass *again = nullptr;
  ASSERT_EQ(AddClass("( 1.2.3.1 NAME 'gadget' MAY description )", nullptr, 1, &again), 0);
  // The new definition is written into the deleted class with the same OID. A pointer kept from
  // before the deletion therefore now describes gadget.
  EXPECT_EQ(again, device);
  EXPECT_EQ(oc_find("gadget"), device);
  EXPECT_STREQ(device->soc_cname.bv_val, "gadget");
  // Nothing of the old definition may survive reuse: device required cn, and here just the
  // objectClass type from the implied top remains.
  EXPECT_THAT(Names(device->soc_required), ElementsAre("objectClass"));
  EXPECT_THAT(Names(device->soc_allowed), ElementsAre("description"));
  EXPECT_EQ(device->soc_flags & VDS_OC_DELETED, 0u);
  // A reused class joins the walk again at its end, not at its former place.
  EXPECT_EQ(Listed().back(), "gadget");
}

TEST_F(ObjectClassRegistry, WalksAndNumberedOutput) {
  ObjectClass *a = nullptr;
  ASSERT_EQ(AddClass("( 1.2.3.1 NAME 'a1' SUP top AUXILIARY )", nullptr, 1, &a), 0);
  ASSERT_EQ(AddClass("( 1.2.3.2 NAME 'a2' SUP top AUXILIARY MAY cn )"), 0);
  ObjectClass *walk = nullptr;
  oc_start(&walk);
  EXPECT_STREQ(walk->soc_cname.bv_val, "top");
  walk = nullptr;
  // A null position has no successor, so the walk ends; it does not begin again at the first
  // class.
  EXPECT_FALSE(oc_next(&walk));

  BervalArray vals = nullptr;
  // Numbers count from the start of the run, not of the registry: a1 follows all the built-in
  // classes and still gets {0}. A null end lets the run go on to the last class.
  oc_unparse(&vals, a, nullptr, 0);
  EXPECT_THAT(Texts(vals), ElementsAre("{0}( 1.2.3.1 NAME 'a1' SUP top AUXILIARY )",
                                       "{1}( 1.2.3.2 NAME 'a2' SUP top AUXILIARY MAY cn )"));
  vals = nullptr;
  // A null start means the first class, and the last argument 1 limits the output to built-in
  // classes, so a1 and a2 are not counted.
  oc_unparse(&vals, nullptr, nullptr, 1);
  EXPECT_EQ(Texts(vals).size(), std::size(schema_test::kObjectClasses));
}

TEST_F(ObjectClassRegistry, SubschemaNamesClassesByCanonicalName) {
  // Set by hand to check that a hidden class is left out of the published values, which is why one
  // fewer than the fixture's classes is expected below.
  oc_find("dcObject")->soc_flags |= VDS_OC_HIDE;
  std::vector<std::pair<std::string, std::string>> values;
  // The lambda captures nothing and reaches the vector through arg. It copies both texts into
  // strings at once, so the result does not depend on how long the bervals live.
  ASSERT_EQ(oc_schema_values([](void *arg, berval *text, berval *name) {
    static_cast<std::vector<std::pair<std::string, std::string>> *>(arg)->emplace_back(text->bv_val,
                                                                                        name->bv_val);
    return 0;
  }, &values), 0);
  ASSERT_EQ(values.size(), std::size(schema_test::kObjectClasses) - 1);
  EXPECT_EQ(values[0].first, "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )");
  EXPECT_EQ(values[0].second, "top");
  EXPECT_EQ(values[2].second, "alias");
}

// An entry holding the given objectClass values.
class EntryWithClasses {
 public:
  EntryWithClasses(std::initializer_list<const char *> classes) {
    // The values point at the caller's literals without copying them. The const_cast only
    // satisfies the berval type; the bytes must not be written to.
    for (const char *c : classes) vals_.push_back(berval{std::strlen(c), const_cast<char *>(c)});
    // A value array ends at a null bv_val. This terminator is not included in a_numvals.
    vals_.push_back(berval{0, nullptr});
    // Reads the global schema, so an entry can be built only after the fixture has set the schema
    // up, that is, inside a test body.
    attr_.a_desc = vds_schema.si_ad_objectClass;
    attr_.a_vals = vals_.data();
    // Normalized and given values are one array, so the spelling stays as written and the class
    // lookup has to cope with its case.
    attr_.a_nvals = vals_.data();
    attr_.a_numvals = static_cast<std::uint32_t>(classes.size());
    // The entry points at attr_, and attr_ into vals_, so an object must stay where it was built:
    // a copy would still refer to the members of its source.
    entry_.e_attrs = &attr_;
    entry_.e_name = BER_BVC("cn=x");
  }
  Entry *get() { return &entry_; }
  // Detaches the attribute for good; later calls of get() return the entry without it as well.
  Entry *without_classes() {
    entry_.e_attrs = nullptr;
    return &entry_;
  }

 private:
  std::vector<berval> vals_;
  Attribute attr_{};
  Entry entry_{};
};

TEST_F(ObjectClassRegistry, EntryMembershipAndClassBits) {
  ObjectClass *alias = oc_find("alias");
  // The answers from class bits below need a kind bit on the class. Alias gets one here, while
  // extensibleObject deliberately stays without.
  alias->soc_flags |= VDS_OC_ALIAS;
  ObjectClass *person = oc_find("person");
  ObjectClass *ext = oc_find("extensibleObject");

  // The unknown name stands between two known ones, so finding extensibleObject shows that the
  // search goes on past it, and that capitals do not matter.
  EntryWithClasses e({"organizationalPerson", "noSuchClass", "EXTENSIBLEOBJECT"});
  EXPECT_TRUE(is_entry_objectclass(e.get(), ext, 0));
  EXPECT_FALSE(is_entry_objectclass(e.get(), person, 0));  // only a subclass is listed
  // The cached word joins the flags of the listed classes with a bit saying that it has been
  // worked out. The unknown name contributes nothing.
  EXPECT_EQ(e.get()->e_class_bits, VDS_OC_BITS_KNOWN | VDS_OC_HARDCODE);
  // With this flag a listed subclass is enough: organizationalPerson leads to person, and from
  // there to top.
  EXPECT_TRUE(is_entry_objectclass(e.get(), person, VDS_OCF_CHECK_SUP));
  EXPECT_TRUE(is_entry_objectclass(e.get(), oc_find("top"), VDS_OCF_CHECK_SUP));
  EXPECT_FALSE(is_entry_objectclass(e.get(), alias, VDS_OCF_CHECK_SUP));
  // From the class bits: a class without kind bits never answers true.
  EXPECT_FALSE(is_entry_objectclass(e.get(), ext, VDS_OCF_SET_FLAGS));
  EXPECT_FALSE(is_entry_objectclass(e.get(), alias, VDS_OCF_SET_FLAGS));

  EntryWithClasses a({"alias"});
  EXPECT_TRUE(is_entry_objectclass(a.get(), alias, VDS_OCF_SET_FLAGS));
  EXPECT_EQ(a.get()->e_class_bits, VDS_OC_BITS_KNOWN | VDS_OC_HARDCODE | VDS_OC_ALIAS);
  // Answered from the cached bits: the values are not read again.
  a.get()->e_attrs->a_vals[0] = BER_BVC("person");
  // The given and normalized values share one array, so alias is gone from both; true can only
  // come from e_class_bits.
  EXPECT_TRUE(is_entry_objectclass(a.get(), alias, VDS_OCF_SET_FLAGS));

  EntryWithClasses none({});
  std::string log;
  bool answer = true;
  // The answer starts as true, so the false expected below must have been written by the call.
  log = Logged([&] { answer = is_entry_objectclass(none.without_classes(), person, 0); });
  EXPECT_FALSE(answer);
  // A missing attribute is remembered too: the word is marked as worked out and holds no class
  // flags.
  EXPECT_EQ(none.get()->e_class_bits, VDS_OC_BITS_KNOWN);
  EXPECT_THAT(log, HasSubstr("is_entry_objectclass(\"cn=x\", \"2.5.6.6\") no objectClass attribute\n"));
  EXPECT_FALSE(is_entry_objectclass(nullptr, person, 0));
  EXPECT_FALSE(is_entry_objectclass(e.get(), nullptr, 0));
}

TEST_F(ObjectClassRegistry, PlaceholdersOfUndefinedNamesAreMadeOnce) {
  berval mixed = BER_BVC("myClass");
  berval other_case = BER_BVC("MYclass");
  ObjectClass *p = oc_bvfind_undef(&mixed);
  ASSERT_NE(p, nullptr);
  // The placeholder carries the name in capitals, so "myClass" and "MYclass" lead to the same one.
  EXPECT_STREQ(p->soc_cname.bv_val, "MYCLASS");
  EXPECT_EQ(p->soc_cname.bv_len, 7u);
  EXPECT_EQ(p->oc_oid, nullptr);
  EXPECT_EQ(oc_bvfind_undef(&mixed), p);
  EXPECT_EQ(oc_bvfind_undef(&other_case), p);
  // A placeholder stays out of ordinary lookups, so an undefined name does not start to look
  // defined.
  EXPECT_EQ(oc_find("myClass"), nullptr);
  berval defined = BER_BVC("Person");
  // A name that is defined yields the real class, and no placeholder is made for it.
  EXPECT_EQ(oc_bvfind_undef(&defined), oc_find("person"));
}

TEST_F(ObjectClassRegistry, ToolCacheFindsClasses) {
  // Both globals together switch on the cached lookup, so they are set before the first search of
  // this test.
  vdsMode = VDS_TOOL_MODE;
  at_oc_cache = 1;
  EXPECT_EQ(oc_find("person"), oc_find("PERSON"));
  EXPECT_EQ(oc_find("person"), oc_find("2.5.6.6"));
  ObjectClass *device = nullptr;
  ASSERT_EQ(AddClass("( 1.2.3.1 NAME 'device' MUST cn )", nullptr, 1, &device), 0);
  EXPECT_EQ(oc_find("device"), device);
  // The class was looked up by name just above, so its name may already be cached; deletion has to
  // make that cached answer go away as well.
  oc_delete(device);
  EXPECT_EQ(oc_find("device"), nullptr);
}

}  // namespace
