// Add, modify, modify DN and delete on the entry tree, and what each leaves on disk.
#include "ldif_fixture.h"

namespace ldif_test {
namespace {

using Dns = std::vector<std::string>;

// Each test starts from its own five entries under dc=ex, chosen so that the edge cases are at
// hand: cn=x has a child and so is not a leaf, while ou=b is an entry with nothing below it.
class LdifUpdate : public LdifTest {
 protected:
  // The DNs are listed parent before child, because an add under an absent parent is refused with
  // LDAP_NO_SUCH_OBJECT.
  void SetUp() override {
    LdifTest::SetUp();
    be_ = MakeDb("dc=ex");
    for (const char *dn : {"dc=ex", "ou=a,dc=ex", "cn=x,ou=a,dc=ex", "cn=y,cn=x,ou=a,dc=ex",
                           "ou=b,dc=ex"})
      ASSERT_EQ(AddNamed(be_, dn), 0) << dn;
  }

  int Modify(const std::string &dn, ChangeList &mods) {
    TestOp t(LDAP_REQ_MODIFY, be_, dn);
    t.op()->orr_modlist = mods.get();
    return ldif_back_modify(t.op(), t.rs());
  }

  int Delete(const std::string &dn) {
    TestOp t(LDAP_REQ_DELETE, be_, dn);
    return ldif_back_delete(t.op(), t.rs());
  }

  // A modify DN with the changes of its RDN as the frontend makes them.
  int Rename(const std::string &dn, const std::string &newrdn, const char *newsup,
             ChangeList &mods) {
    // A null newsup keeps the entry under its present parent. The string sup is declared at
    // function level because the request is given its address, so it has to live until the backend
    // call returns.
    TestOp t(LDAP_REQ_MODDN, be_, dn);
    std::string sup = newsup != nullptr ? newsup : "";
    t.Rename(newrdn, newsup != nullptr ? &sup : nullptr);
    t.op()->orr_modlist = mods.get();
    const int rc = ldif_back_modrdn(t.op(), t.rs());
    // The operational attributes appended to an empty list are the request's to free.
    if (mods.get() == nullptr) vds_mods_free(t.op()->orr_modlist, 1);
    // The test above looks at mods but frees through the request: with an empty list the backend
    // hangs its additions on the request's own head pointer, and mods still reads as null.
    return rc;
  }

  // An absent file reads as "<missing>", so comparing with saved contents also proves that the
  // file still exists.
  std::string Entry(const std::string &relative) { return ReadFile(dir_ / relative); }
  // Needs at least one recorded result, since back() on an empty container is undefined.
  const Sent &Last() { return recorded_.results.back(); }

  BackendDB *be_ = nullptr;
};

TEST_F(LdifUpdate, AddCreatesTheParentsDirectoryAndRefusesBadPlaces) {
  // Until its first child arrives, ou=b is only the file ou=b.ldif, with no directory beside it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dc=ex/ou=b"));
  ASSERT_EQ(AddNamed(be_, "cn=z,ou=b,dc=ex"), 0);
  EXPECT_EQ(ModeOf(dir_ / "dc=ex/ou=b"), 0750u);
  EXPECT_EQ(Names(dir_ / "dc=ex/ou=b"), Dns{"cn=z.ldif"});

  EXPECT_EQ(AddNamed(be_, "cn=z,ou=b,dc=ex"), LDAP_ALREADY_EXISTS);
  EXPECT_EQ(AddNamed(be_, "cn=q,ou=none,dc=ex"), LDAP_NO_SUCH_OBJECT);
  // Refers to the add just above, the latest result recorded; another operation in between would
  // change what is checked here.
  EXPECT_EQ(Last().text, "parent does not exist");
  // A schema violation is refused before any file is touched.
  EXPECT_EQ(Add(be_, "dn: cn=s,dc=ex\nobjectClass: person\ncn: s\n"), LDAP_OBJECT_CLASS_VIOLATION);
  EXPECT_EQ(ReadFile(dir_ / "dc=ex/cn=s.ldif"), "<missing>");
}

TEST_F(LdifUpdate, SpecialCharactersInRdnsRoundTrip) {
  for (const char *dn : {"cn=a\\,b,ou=a,dc=ex", "cn=a.b:c/d,ou=a,dc=ex", "cn=a+sn=b,ou=a,dc=ex"}) {
    // All three entries carry the same values, which cover every RDN in the list, so each naming
    // value is also present in its entry.
    ASSERT_EQ(Add(be_, std::string("dn: ") + dn + "\nobjectClass: person\nobjectClass: extensibleObject\n"
                  "cn: a,b\ncn: a.b:c/d\ncn: a\nsn: b\n"),
              0)
        << dn;
  }
  // The results come in the order of the file names, not of the DNs: "\2C" sorts before "\2E", so
  // the comma entry precedes the dotted one, although a plain "." would sort before a backslash.
  EXPECT_EQ(SearchDns(be_, "ou=a,dc=ex", LDAP_SCOPE_ONELEVEL).second,
            (Dns{"cn=a+sn=b,ou=a,dc=ex", "cn=a\\2Cb,ou=a,dc=ex", "cn=a.b:c/d,ou=a,dc=ex",
                 "cn=x,ou=a,dc=ex"}));
  // Dot, colon and slash become a backslash and two hex digits in file names, so a.b:c/d is stored
  // as a\2Eb\3Ac\2Fd; a raw slash would split the name into two path parts. The bare cn=x is the
  // directory that holds the children of cn=x.
  EXPECT_EQ(Names(dir_ / "dc=ex/ou=a"), (Dns{"cn=a+sn=b.ldif", "cn=a\\2Cb.ldif",
                                           "cn=a\\2Eb\\3Ac\\2Fd.ldif", "cn=x", "cn=x.ldif"}));
  // The DN is written with "\," here but shown with "\2C" above; both spellings have to lead to
  // the same file.
  EXPECT_EQ(Delete("cn=a\\,b,ou=a,dc=ex"), 0);
}

TEST_F(LdifUpdate, ModifyRewritesTheFileAndAFailureLeavesIt) {
  ChangeList mods;
  mods.Add(LDAP_MOD_ADD, "description", {"first"}).Add(LDAP_MOD_REPLACE, "sn", {"new"});
  ASSERT_EQ(Modify("cn=x,ou=a,dc=ex", mods), 0);
  const std::string after = Entry("dc=ex/ou=a/cn=x.ldif");
  // The newlines on both sides make this match a whole line, not the tail of another attribute or
  // the start of a longer value.
  EXPECT_NE(after.find("\nsn: new\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\ndescription: first\n"), std::string::npos) << after;
  // The listing is exact, so an extra file left behind by the rewrite would fail here.
  EXPECT_EQ(Names(dir_ / "dc=ex/ou=a"), (Dns{"cn=x", "cn=x.ldif"}));

  // These cases build on the successful modify above: "first" is a duplicate only because that
  // change stored it. A null value stands for an empty value list, which deletes the whole
  // attribute.
  struct {
    short kind;
    const char *type;
    const char *value;
    int rc;
  } failures[] = {
      {LDAP_MOD_ADD, "description", "first", LDAP_TYPE_OR_VALUE_EXISTS},
      {LDAP_MOD_DELETE, "description", "absent", LDAP_NO_SUCH_ATTRIBUTE},
      {LDAP_MOD_DELETE, "sn", nullptr, LDAP_OBJECT_CLASS_VIOLATION},  // a required type
  };
  for (const auto &f : failures) {
    ChangeList bad;
    if (f.value != nullptr)
      bad.Add(f.kind, f.type, {f.value});
    else
      bad.Add(f.kind, f.type, {});
    EXPECT_EQ(Modify("cn=x,ou=a,dc=ex", bad), f.rc) << f.type;
    EXPECT_EQ(Entry("dc=ex/ou=a/cn=x.ldif"), after);
  }

  ChangeList missing;
  missing.Add(LDAP_MOD_ADD, "description", {"v"});
  EXPECT_EQ(Modify("cn=none,dc=ex", missing), LDAP_NO_SUCH_OBJECT);
}

TEST_F(LdifUpdate, SoftChangesAreNoErrors) {
  // The steps share one entry and depend on their order. The first two leave "soft" present, the
  // next two leave it absent, and only because of that can the last one add "only".
  struct {
    short kind;
    const char *value;
    bool present_after;
  } steps[] = {
      {0x1000, "soft", true},    // soft add of a new value
      {0x1000, "soft", true},    // ... and of a present one
      {0x1001, "soft", false},   // soft delete of a present value
      {0x1001, "soft", false},   // ... and of an absent one
      {0x1002, "only", true},    // add when the attribute is absent
  };
  for (const auto &s : steps) {
    ChangeList mods;
    mods.Add(s.kind, "description", {s.value});
    EXPECT_EQ(Modify("cn=x,ou=a,dc=ex", mods), 0) << s.kind;
    const std::string text = Entry("dc=ex/ou=a/cn=x.ldif");
    // One comparison covers both directions: the text has to be found when present_after is true
    // and must not be found when it is false.
    EXPECT_EQ(text.find(std::string("description: ") + s.value) != std::string::npos,
              s.present_after)
        << s.kind;
  }
  // The attribute now holds "only", so this kind of add is skipped. The result is still 0, and
  // only the file shows that "other" was not stored.
  ChangeList again;
  again.Add(0x1002, "description", {"other"});
  EXPECT_EQ(Modify("cn=x,ou=a,dc=ex", again), 0);
  EXPECT_EQ(Entry("dc=ex/ou=a/cn=x.ldif").find("other"), std::string::npos);
}

TEST_F(LdifUpdate, DeleteOnlyLeaves) {
  EXPECT_EQ(Delete("cn=x,ou=a,dc=ex"), LDAP_NOT_ALLOWED_ON_NONLEAF);
  EXPECT_NE(Entry("dc=ex/ou=a/cn=x.ldif"), "<missing>");
  EXPECT_EQ(Delete("cn=none,ou=a,dc=ex"), LDAP_NO_SUCH_OBJECT);

  ASSERT_EQ(Delete("cn=y,cn=x,ou=a,dc=ex"), 0);
  EXPECT_EQ(Names(dir_ / "dc=ex/ou=a/cn=x"), Dns{});
  // The emptied children directory goes with its entry.
  ASSERT_EQ(Delete("cn=x,ou=a,dc=ex"), 0);
  // An empty listing means that both cn=x.ldif and the directory cn=x are gone.
  EXPECT_EQ(Names(dir_ / "dc=ex/ou=a"), Dns{});
  EXPECT_EQ(SearchDns(be_, "dc=ex", LDAP_SCOPE_SUBTREE).second,
            (Dns{"dc=ex", "ou=a,dc=ex", "ou=b,dc=ex"}));
}

TEST_F(LdifUpdate, RenameMovesTheSubtree) {
  ChangeList mods;
  mods.Add(0x1000, "cn", {"w"}).Add(LDAP_MOD_DELETE, "cn", {"x"});
  ASSERT_EQ(Rename("cn=x,ou=a,dc=ex", "cn=w", nullptr, mods), 0);
  // The entry file and the directory of its children have to move together, or cn=y would lose its
  // parent.
  EXPECT_EQ(Names(dir_ / "dc=ex/ou=a"), (Dns{"cn=w", "cn=w.ldif"}));
  EXPECT_EQ(SearchDns(be_, "ou=a,dc=ex", LDAP_SCOPE_SUBTREE).second,
            (Dns{"ou=a,dc=ex", "cn=w,ou=a,dc=ex", "cn=y,cn=w,ou=a,dc=ex"}));
  const std::string text = Entry("dc=ex/ou=a/cn=w.ldif");
  // The dn line stores just the RDN, not the full DN, so a move of the parent does not make the dn
  // line in the file of cn=y out of date.
  EXPECT_NE(text.find("\ndn: cn=w\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("cn: x"), std::string::npos) << text;

  // Under a new superior that has no children yet.
  ChangeList none;
  // The RDN stays the same and only the parent changes, so there are no attribute changes to pass
  // and the list is empty.
  ASSERT_EQ(Rename("cn=w,ou=a,dc=ex", "cn=w", "ou=b,dc=ex", none), 0);
  EXPECT_EQ(Names(dir_ / "dc=ex/ou=a"), Dns{});
  // This scope leaves out the base, so ou=b itself is not expected in the list.
  EXPECT_EQ(SearchDns(be_, "ou=b,dc=ex", LDAP_SCOPE_SUBORDINATE).second,
            (Dns{"cn=w,ou=b,dc=ex", "cn=y,cn=w,ou=b,dc=ex"}));

  ChangeList also;
  EXPECT_EQ(Rename("cn=w,ou=b,dc=ex", "cn=w", "ou=none,dc=ex", also), LDAP_NO_SUCH_OBJECT);
  EXPECT_EQ(Last().text, "newSuperior object does not exist");
}

TEST_F(LdifUpdate, RenameOntoAnExistingNameChangesNothing) {
  // Both sides of the collision are saved: a child below the entry to be renamed, and the entry
  // that already owns the target name.
  const std::string x = Entry("dc=ex/ou=a/cn=x.ldif");
  const std::string b = Entry("dc=ex/ou=b.ldif");
  ChangeList mods;
  mods.Add(0x1000, "ou", {"b"}).Add(LDAP_MOD_DELETE, "ou", {"a"});
  // ou=a has no "ou: b"; renaming it to ou=b collides.
  EXPECT_EQ(Rename("ou=a,dc=ex", "ou=b", nullptr, mods), LDAP_ALREADY_EXISTS);
  EXPECT_EQ(Entry("dc=ex/ou=a/cn=x.ldif"), x);
  EXPECT_EQ(Entry("dc=ex/ou=b.ldif"), b);
}

TEST_F(LdifUpdate, RenameThatKeepsTheNormalizedNameRewritesInPlace) {
  ChangeList mods;
  // The entry already has cn "x", which equals "X" once normalized, so the value is added softly;
  // a plain add could report a duplicate.
  mods.Add(0x1000, "cn", {"X"});
  ASSERT_EQ(Rename("cn=x,ou=a,dc=ex", "cn=X", nullptr, mods), 0);
  // File names follow the normalized name and keep the lower case x, while the dn line and the DNs
  // found by a search show the new spelling. The target is the entry itself and must not count as
  // a collision.
  EXPECT_EQ(Names(dir_ / "dc=ex/ou=a"), (Dns{"cn=x", "cn=x.ldif"}));
  EXPECT_NE(Entry("dc=ex/ou=a/cn=x.ldif").find("\ndn: cn=X\n"), std::string::npos);
  EXPECT_EQ(SearchDns(be_, "ou=a,dc=ex", LDAP_SCOPE_ONELEVEL).second, Dns{"cn=X,ou=a,dc=ex"});
}

}  // namespace
}  // namespace ldif_test
