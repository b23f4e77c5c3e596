// Set expressions over a small directory, the set operations with borrowed operands, and the
// $-expansion of patterns.
#include <gmock/gmock.h>

#include <algorithm>

#include "access_fixture.h"
#include "case_name.h"

namespace access_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Builds a directory of two groups and a person, evaluates set expressions against it, and tests
// the set join and the pattern expansion directly. Eval runs each expression through
// vds_set_filter with acl_set_gather as the callback, copies the resulting values out and frees
// the set, so the table cases compare plain strings. The join test builds its operands by hand to
// check which side owns them. The expansion tests need no directory: they fill the match offsets
// themselves and call acl_string_expand on a small stack buffer.
class Sets : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    // g1 and g2 are members of each other, so following member repeatedly from g1 comes back to
    // g1. The transitive case depends on this loop: it must end and list g1 itself once among its
    // four values.
    AddEntry("cn=g1,dc=example,dc=com").Add("objectClass", {"groupOfNames"}).Add("cn", {"g1"})
        .Add("member", {"cn=g2,dc=example,dc=com", "uid=a,dc=example,dc=com"});
    AddEntry("cn=g2,dc=example,dc=com").Add("objectClass", {"groupOfNames"}).Add("cn", {"g2"})
        .Add("member", {"cn=g1,dc=example,dc=com", "uid=b,dc=example,dc=com"});
    AddEntry("uid=a,dc=example,dc=com").Add("objectClass", {"person"}).Add("cn", {"A"});
    Parse("to * by * read", true);
  }

  // The expression's result and its values in sorted order.
  struct Outcome {
    int rc;
    std::vector<std::string> values;
  };

  // A null user is passed on as a null pointer, not as an empty DN, which is how the anonymous
  // case differs from a bound one. The target's normalized DN is what "this" stands for in the
  // expression.
  Outcome Eval(const char *expr, const char *user, const char *target) {
    TestEntry e(target);
    SetCookie cookie{&op_, e.get()};
    berval text{std::strlen(expr), const_cast<char *>(expr)};
    berval u{0, nullptr};
    if (user != nullptr) ber_str2bv(user, 0, 0, &u);
    // Stays null when the evaluation yields no array, which both the loop and the dispose call
    // below have to accept.
    BervalArray set = nullptr;
    Outcome out;
    out.rc = vds_set_filter(acl_set_gather, &cookie, &text, user != nullptr ? &u : nullptr,
                            &e.get()->e_nname, &set);
    // The array ends at a null bv_val, not at a zero length: "this/-*" yields the empty DN as a
    // real value, and a test on bv_len would stop there.
    for (berval *p = set; p != nullptr && p->bv_val != nullptr; ++p)
      out.values.emplace_back(p->bv_val, p->bv_len);
    // Sorting makes the comparison independent of the order in which the set was gathered, so the
    // table has to list its values in byte order.
    std::sort(out.values.begin(), out.values.end());
    vds_set_dispose(&cookie, set, 0);
    return out;
  }
};

struct SetCase {
  const char *name;
  const char *expr;
  const char *user;  // nullptr: anonymous
  // 1 for a set with values, 0 for a valid expression whose set is empty, -1 for an expression
  // that fails.
  int rc;
  std::vector<std::string> values;
};

class SetExpressions : public Sets, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetExpressions, Evaluate) {
  const SetCase &k = GetParam();
  // The target must be the same DN as kA, since the table expects kA wherever "this" is the
  // answer.
  Outcome got = Eval(k.expr, k.user, "cn=a,dc=example,dc=com");
  EXPECT_EQ(got.rc, k.rc);
  EXPECT_THAT(got.values, ElementsAreArray(k.values));
}

const char *const kA = "cn=a,dc=example,dc=com";

// Operators have no precedence: "[a] | [b] & [b]" is ({a} | {b}) & {b} = {b}, where a tighter &
// would give {a, b}. "+" joins each left value with each right one, so an empty operand makes the
// whole result empty. "/-2" drops two RDNs, taking cn=a,dc=example,dc=com to dc=com. Literals
// compare byte by byte, yet looking up cn=G1 still finds the entry and gives its DN in lower case.
// An unusable URL or a missing entry gives an empty set (0), while a syntax error or unknown
// attribute gives -1.
INSTANTIATE_TEST_SUITE_P(Table, SetExpressions, ::testing::Values(
    SetCase{"UserIsThis", "user & this", "cn=a,dc=example,dc=com", 1, {kA}},
    SetCase{"UserIsNotThis", "user & this", "cn=b,dc=example,dc=com", 0, {}},
    SetCase{"Empty", "", "x", -1, {}},
    SetCase{"Blanks", " \t\r\n", "x", -1, {}},
    SetCase{"AnonymousUser", "user", nullptr, -1, {}},
    SetCase{"ParentZero", "this/-0", "x", 1, {kA}},
    SetCase{"Parents", "this/-*", "x", 1, {"", "cn=a,dc=example,dc=com", "dc=com", "dc=example,dc=com"}},
    SetCase{"ParentTwo", "this/-2", "x", 1, {"dc=com"}},
    SetCase{"LeftToRight", "[a] | [b] & [b]", "x", 1, {"b"}},
    SetCase{"Parentheses", "[a] | ([b] & [c])", "x", 1, {"a"}},
    SetCase{"LiteralBytes", "[CN=Admins] & [cn=admins]", "x", 0, {}},
    SetCase{"Concatenation", "[uid=] + ([a] | [b])", "x", 1, {"uid=a", "uid=b"}},
    SetCase{"ConcatenateEmpty", "[x] + ([a] & [b])", "x", 0, {}},
    SetCase{"MembersOnce", "[cn=g1,dc=example,dc=com]/member", "x", 1,
            {"cn=g2,dc=example,dc=com", "uid=a,dc=example,dc=com"}},
    SetCase{"MembersTransitive", "[cn=g1,dc=example,dc=com]/member*", "x", 1,
            {"cn=g1,dc=example,dc=com", "cn=g2,dc=example,dc=com", "uid=a,dc=example,dc=com",
             "uid=b,dc=example,dc=com"}},
    SetCase{"Arrow", "[cn=g2,dc=example,dc=com]->member & [uid=b,dc=example,dc=com]", "x", 1,
            {"uid=b,dc=example,dc=com"}},
    SetCase{"EntryDn", "[cn=G1,dc=example,dc=com]/entryDN", "x", 1, {"cn=g1,dc=example,dc=com"}},
    SetCase{"MissingEntry", "[cn=none,dc=example,dc=com]/member", "x", 0, {}},
    SetCase{"UrlSearch", "[ldap:///dc=example,dc=com?cn?sub?(objectClass=groupOfNames)]/cn", "x", 1,
            {"g1", "g2"}},
    SetCase{"UrlEntryDn", "[ldap:///dc=example,dc=com??one?(cn=g2)]/entryDN", "x", 1,
            {"cn=g2,dc=example,dc=com"}},
    SetCase{"UrlBadFilter", "[ldap:///dc=example,dc=com??sub?(cn=]/cn", "x", 0, {}},
    SetCase{"HostIsNoUrl", "[ldap://remote/dc=example,dc=com??sub]/cn", "x", 0, {}},
    SetCase{"UrlNoDatabase", "[ldap:///o=elsewhere??sub]/cn", "x", 0, {}},
    SetCase{"TwoSets", "[a] [b]", "x", -1, {}},
    SetCase{"NoLeftOperand", "& [a]", "x", -1, {}},
    SetCase{"StepAfterOperator", "[a] & /member", "x", -1, {}},
    SetCase{"NameAfterSet", "[a] member", "x", -1, {}},
    SetCase{"UserAfterSet", "this user", "x", -1, {}},
    SetCase{"Unterminated", "[a", "x", -1, {}},
    SetCase{"UnknownAttribute", "this/noSuchThing", "x", -1, {}},
    SetCase{"OpenGroup", "((user)", "x", -1, {}},
    SetCase{"Grouped", "(user)", "x", 1, {"x"}},
    SetCase{"StrayClose", "user)", "x", -1, {}},
    SetCase{"BadByte", "user ! this", "x", -1, {}},
    SetCase{"TrailingOperator", "user &", "x", -1, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Sets, DeepNestingIsAnError) {
  // The parentheses balance in both expressions, so depth alone separates them: 70 levels fail and
  // 30 still evaluate to the user.
  std::string expr(70, '(');
  expr += "user";
  expr += std::string(70, ')');
  EXPECT_EQ(Eval(expr.c_str(), "x", "cn=a,dc=example,dc=com").rc, -1);
  std::string ok(30, '(');
  ok += "user" + std::string(30, ')');
  EXPECT_EQ(Eval(ok.c_str(), "x", "cn=a,dc=example,dc=com").rc, 1);
}

TEST_F(Sets, UrlWithExtensionsContributesNothing) {
  std::string log;
  // Starts at a value that differs from the expected 0, so the check cannot pass unless the
  // evaluation inside the lambda has assigned it.
  int rc = 2;
  log = vds_test::Logged([&] {
    rc = Eval("[ldap:///dc=example,dc=com??sub??x-ext]/cn", "x", "cn=a,dc=example,dc=com").rc;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(log, HasSubstr("conn=7 op=1 acl_set_gather: host/exts must be absent in "
                             "URL=\"ldap:///dc=example,dc=com??sub??x-ext\"\n"));
}

// The borrowed array is on the stack and its strings belong to std::string objects, so a join or
// dispose that freed them would corrupt memory. The two calls that pass it also set 0x300 in the
// operator; the last call, with two owned sets, passes a bare character.
TEST_F(Sets, JoinLeavesBorrowedOperandsToTheirOwner) {
  SetCookie cookie{&op_, nullptr};
  std::string v1 = "one", v2 = "two";
  berval borrowed[] = {{3, v1.data()}, {3, v2.data()}, {0, nullptr}};
  // Copies each string and grows the array in memctx_, so the result owns both. The test keeps no
  // pointer to these operands, which leaves the join to reuse or release them.
  auto owned = [&](std::initializer_list<const char *> vals) {
    BervalArray set = nullptr;
    for (const char *v : vals) {
      berval bv;
      ber_str2bv_x(v, 0, 1, &bv, memctx_);
      ber_bvarray_add_x(&set, &bv, memctx_);
    }
    return set;
  };
  // The left values come first in their own order, then the borrowed ones not yet present: {two,
  // three} with {one, two} gives two, three, one, with "two" kept once.
  BervalArray u = vds_set_join(&cookie, owned({"two", "three"}), '|' | 0x300, borrowed);
  std::vector<std::string> got;
  for (berval *p = u; p->bv_val != nullptr; ++p) got.emplace_back(p->bv_val, p->bv_len);
  EXPECT_EQ(got, (std::vector<std::string>{"two", "three", "one"}));
  EXPECT_EQ(borrowed[0].bv_val, v1.data());
  vds_set_dispose(&cookie, u, 0);
  BervalArray i = vds_set_join(&cookie, owned({"one", "x", "y"}), '&' | 0x300, borrowed);
  // Has to be an ASSERT, because the next check reads i[0].
  ASSERT_EQ(vds_set_size(i), 1);
  EXPECT_STREQ(i[0].bv_val, "one");
  vds_set_dispose(&cookie, i, 0);
  // '^' is not a set operator, so the join returns null even though both operands hold a value.
  EXPECT_EQ(vds_set_join(&cookie, owned({"a"}), '^', owned({"b"})), nullptr);
  EXPECT_EQ(vds_set_isempty(nullptr), 1);
  EXPECT_EQ(vds_set_size(nullptr), 0);
}

// ---- Expansion -------------------------------------------------------------------------------

struct ExpandCase {
  const char *name;
  const char *pattern;
  AclExpandContext context;
  int rc;
  // Compared only when rc is 0; the failing cases leave it empty.
  const char *out;
};

class Expansion : public ::testing::TestWithParam<ExpandCase> {};

// The DN "uid=bob,ou=people,o=x" with submatch 1 "bob" and 2 "ou=people,o=x"; the value
// "a.*,b" with value submatch 1 the whole of it.
TEST_P(Expansion, Substitutes) {
  const ExpandCase &k = GetParam();
  std::string dn = "uid=bob,ou=people,o=x", value = "a.*,b";
  berval d{dn.size(), dn.data()}, v{value.size(), value.data()};
  AclMatchBuffers m{};
  // The count includes submatch 0, the whole DN, so the valid indexes are 0 to 2 and "$5" fails.
  // Each pair is a start and an end offset, the end exclusive: {4, 7} cuts "bob" out of
  // "uid=bob,...".
  m.dn_count = 3;
  m.dn_data[0] = {0, 21};
  m.dn_data[1] = {4, 7};
  m.dn_data[2] = {8, 21};
  m.val_count = 2;
  m.val_data[0] = {0, 5};
  m.val_data[1] = {0, 5};
  char buf[64];
  // On input bv_len is the room in the buffer, 64 bytes; after a successful call it is the length
  // of the text written.
  berval out{sizeof buf, buf};
  berval pat{std::strlen(k.pattern), const_cast<char *>(k.pattern)};
  EXPECT_EQ(acl_string_expand(&out, &pat, &d, &v, &m, k.context), k.rc);
  if (k.rc == 0) {
    EXPECT_EQ(std::string(out.bv_val, out.bv_len), k.out);
  }
}

using C = AclExpandContext;
// Without braces a single digit is the index, so "$12" is submatch 1 followed by "2". Escaping
// touches only the substituted value: in the regex case the pattern's own ^ and $ survive while
// "." and "*" gain backslashes, and in the dn case the value's comma is escaped but those of the
// DN submatch are not. In the last case the 52 literal bytes fit, but the 13 of "ou=people,o=x"
// bring the total to 65, one more than the buffer holds.
INSTANTIATE_TEST_SUITE_P(Table, Expansion, ::testing::Values(
    ExpandCase{"Plain", "uid=$1,ou=people", C::literal, 0, "uid=bob,ou=people"},
    ExpandCase{"OneDigitOnly", "$12", C::literal, 0, "bob2"},
    ExpandCase{"Braced", "${2}", C::literal, 0, "ou=people,o=x"},
    ExpandCase{"BracedValue", "${v1}", C::literal, 0, "a.*,b"},
    ExpandCase{"Dollars", "a$$b", C::literal, 0, "a$b"},
    ExpandCase{"TrailingDollar", "a$", C::literal, 0, "a$"},
    ExpandCase{"Unclosed", "${1", C::literal, 1, ""},
    ExpandCase{"OutOfRange", "$5", C::literal, 1, ""},
    ExpandCase{"OtherByteDropped", "$x1", C::literal, 0, "bob"},
    ExpandCase{"RegexEscapesValue", "^cn=${v1}$", C::regex, 0, "^cn=a\\.\\*,b$"},
    ExpandCase{"DnKeepsDnText", "cn=admin,$2", C::dn, 0, "cn=admin,ou=people,o=x"},
    ExpandCase{"DnEscapesValue", "cn=${v1},o=x", C::dn, 0, "cn=a.*\\,b,o=x"},
    ExpandCase{"SetRefusesBrackets", "[${v1}]", C::set, 0, "[a.*,b]"},
    ExpandCase{"TooLong", "0123456789012345678901234567890123456789012345678901234567890123456789",
               C::literal, 1, ""},
    ExpandCase{"SubstitutionTooLong", "0123456789012345678901234567890123456789012345678901$2",
               C::literal, 1, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Put in unchecked, the value would turn "[${v0}]/member" into "[x]|[y]/member", closing the
// literal early and adding an operator and a second set. The set context therefore fails the
// expansion instead of escaping the bracket.
TEST(ExpansionSet, BracketInTheSubstitutionFails) {
  std::string value = "x]|[y";
  berval v{value.size(), value.data()};
  AclMatchBuffers m{};
  m.val_count = 1;
  m.val_data[0] = {0, 5};
  char buf[64];
  berval out{sizeof buf, buf};
  char p[] = "[${v0}]/member";
  berval pat{std::strlen(p), p};
  EXPECT_EQ(acl_string_expand(&out, &pat, nullptr, &v, &m, AclExpandContext::set), 1);
}

}  // namespace
}  // namespace access_test
