// Rewriting referral lists for a request, the check of the global referral URL, the referral
// list of a referral entry and the target of an alias entry.
#include <string>
#include <vector>

#include "base/log.h"
#include "case_name.h"
#include "frontend/referral.h"
#include "frontend_fixture.h"
#include "schema/internal_schema.h"

namespace frontend_test {
namespace {

using vds_test::CaseName;

// The walk ends at the element whose bv_val is null, so a null list and a list holding only that
// terminator both give an empty vector. A test that must tell the two apart has to look at the
// pointer itself.
std::vector<std::string> Texts(BervalArray list) {
  std::vector<std::string> out;
  for (BervalArray r = list; r != nullptr && r->bv_val != nullptr; ++r)
    out.emplace_back(r->bv_val, r->bv_len);
  return out;
}

// A heap list of the texts.
BervalArray List(const std::vector<std::string> &texts) {
  // With no texts nothing is added and the result stays null, which is how the "empty list" case
  // hands referral_rewrite a null list.
  BervalArray list = nullptr;
  for (const std::string &t : texts) {
    berval copy;
    // The 1 asks for a heap copy of the bytes. ber_bvarray_add stores only the berval, so without
    // the copy ber_bvarray_free would be freeing memory that belongs to the std::string.
    ber_str2bv(t.c_str(), t.size(), 1, &copy);
    ber_bvarray_add(&list, &copy);
  }
  return list;
}

struct RewriteCase {
  const char *name;
  std::vector<std::string> urls;
  const char *base;    // or none
  const char *target;  // or none
  int scope;
  std::vector<std::string> expected;
};

class ReferralRewrite : public FrontendTest, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(ReferralRewrite, PointsTheUrlsAtTheTarget) {
  const RewriteCase &c = GetParam();
  BervalArray in = List(c.urls);
  std::string base = c.base != nullptr ? c.base : "";
  std::string target = c.target != nullptr ? c.target : "";
  berval b = Bv(base), t = Bv(target);
  // A missing base or target is passed as a null pointer, not as an empty berval; the empty
  // strings above merely give Bv something to take.
  BervalArray out = referral_rewrite(in, c.base != nullptr ? &b : nullptr,
                                     c.target != nullptr ? &t : nullptr, c.scope);
  EXPECT_EQ(Texts(out), c.expected);
  // Texts would return an empty vector for a bare terminator too, so this is the check that an
  // empty result is a null pointer.
  if (c.expected.empty()) {
    EXPECT_EQ(out, nullptr);
  }
  // Both lists are freed, so the rewritten list has to be separate from the input, even where its
  // URLs come out unchanged.
  ber_bvarray_free(out);
  ber_bvarray_free(in);
}

// With a base, the target's part below it is put in front of the URL's DN: base "ou=b,o=c" and
// target "cn=a,ou=b,o=c" leave "cn=a", so "ou=x,o=y" becomes "cn=a,ou=x,o=y". "OU=B,O=C" equals
// the base despite its case and leaves nothing to prepend. A target outside the base replaces the
// URL's DN, just as it does when no base is given.
INSTANTIATE_TEST_SUITE_P(
    Lists, ReferralRewrite,
    ::testing::Values(
        RewriteCase{"configured referral gets the target and scope",
                    {"ldap://other.example:389"}, nullptr, "ou=a,o=b", 1,
                    {"ldap://other.example:389/ou=a,o=b??one"}},
        RewriteCase{"configured referral of another operation has no scope",
                    {"ldap://other.example/"}, nullptr, "ou=a,o=b", -1,
                    {"ldap://other.example/ou=a,o=b"}},
        RewriteCase{"configured referral replaces its own DN", {"ldap://h/o=x??base"}, nullptr,
                    "cn=y", 2, {"ldap://h/cn=y??base"}},
        RewriteCase{"referral entry maps the part below it", {"ldap://h/ou=x,o=y"}, "ou=b,o=c",
                    "cn=a,ou=b,o=c", -1, {"ldap://h/cn=a,ou=x,o=y"}},
        RewriteCase{"referral entry itself", {"ldap://h/ou=x,o=y"}, "ou=b,o=c", "OU=B,O=C", -1,
                    {"ldap://h/ou=x,o=y"}},
        RewriteCase{"referral entry without a URL DN gives the target", {"ldap://h/"},
                    "ou=b,o=c", "cn=a,ou=b,o=c", 2, {"ldap://h/cn=a,ou=b,o=c??sub"}},
        RewriteCase{"referral entry without a target", {"ldap://h/"}, "ou=b,o=c", nullptr, -1,
                    {"ldap://h/ou=b,o=c"}},
        RewriteCase{"target outside the entry", {"ldap://h/ou=x,o=y"}, "ou=b,o=c", "cn=z,o=d",
                    -1, {"ldap://h/cn=z,o=d"}},
        RewriteCase{"non-LDAP URL is kept and a bad one dropped",
                    {"http://www.example/page", "ldap://h:bad/"}, nullptr, "o=b", 0,
                    {"http://www.example/page"}},
        RewriteCase{"nothing left", {"ldap://h:bad/"}, nullptr, "o=b", 0, {}},
        RewriteCase{"empty list", {}, nullptr, "o=b", 0, {}}),
    [](const ::testing::TestParamInfo<RewriteCase> &info) { return CaseName(info.param.name); });

struct GlobalCase {
  const char *url;
  int result;
  // Text that must occur somewhere in the captured output, not the whole of it. An empty string is
  // found in any output, so such a case checks the result alone.
  const char *log;
};
class GlobalReferral : public FrontendTest, public ::testing::WithParamInterface<GlobalCase> {};

TEST_P(GlobalReferral, NamesOnlyAServer) {
  const GlobalCase &c = GetParam();
  const int saved = vds_debug;
  // The messages are matched on standard error, so logging is switched on for the call; the old
  // level is put back because vds_debug is a global that later tests share.
  vds_debug = VDS_LOG_ANY;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(validate_global_referral(c.url), c.result);
  const std::string log = ::testing::internal::GetCapturedStderr();
  vds_debug = saved;
  EXPECT_NE(log.find(c.log), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, GlobalReferral,
    ::testing::Values(
        GlobalCase{"ldap://h.example/", 0, ""},
        GlobalCase{"http://h.example/x", 0, "referral \"http://h.example/x\": not LDAP.\n"},
        GlobalCase{"ldap://h.example/o=x", 1, "referral: URL (ldap://h.example/o=x): contains DN\n"},
        GlobalCase{"ldap://h.example/?cn", 1,
                   "referral: URL (ldap://h.example/?cn): requests attributes\n"},
        GlobalCase{"ldap://h.example/??one", 1,
                   "referral: URL (ldap://h.example/??one): contains explicit scope\n"},
        GlobalCase{"ldap://h.example/??" "?(cn=x)", 1,
                   "referral: URL (ldap://h.example/??" "?(cn=x)): contains explicit filter\n"},
        GlobalCase{"ldap://h.example:x/", 1, "referral: invalid URL (ldap://h.example:x/):  (5)\n"}),
    [](const ::testing::TestParamInfo<GlobalCase> &info) { return CaseName(info.param.url); });

class EntryReferrals : public FrontendTest {
 protected:
  // The caller owns the entry and must pass it to entry_free. An empty refs adds no attribute at
  // all, which is how the tests get an entry lacking it. The checks are EXPECT because a gtest
  // ASSERT returns without a value and would not compile in a function that returns a pointer.
  Entry *Make(const std::vector<std::string> &refs, const char *attr) {
    Entry *e = entry_alloc();
    berval dn = Bv("ou=b,o=c");
    EXPECT_EQ(dnPrettyNormal(nullptr, &dn, &e->e_name, &e->e_nname, nullptr), 0);
    AttributeDescription *ad = nullptr;
    const char *text = nullptr;
    EXPECT_EQ(vds_str2ad(attr, &ad, &text), 0) << attr;
    for (const std::string &r : refs) {
      berval v = Bv(r);
      // Each call adds one value to the same attribute, so two refs make it multivalued. The
      // normalized form is stored as well, and the alias test reads that one.
      EXPECT_EQ(attr_merge_normalize_one(e, ad, &v, nullptr), 0) << r;
    }
    return e;
  }
};

TEST_F(EntryReferrals, KeepTheUrlsWithoutLabels) {
  Entry *e = Make({"ldap://h/ou=x labelled", " ldap://starts-blank/", "ldap://plain/"}, "ref");
  BervalArray refs = get_entry_referrals(nullptr, e);
  EXPECT_EQ(Texts(refs), (std::vector<std::string>{"ldap://h/ou=x", "ldap://plain/"}));
  ber_bvarray_free(refs);
  entry_free(e);

  Entry *none = Make({}, "ref");
  EXPECT_EQ(get_entry_referrals(nullptr, none), nullptr);
  entry_free(none);
  Entry *blank = Make({" x"}, "ref");
  // When every value is dropped the result is null, the same as for an entry without the
  // attribute.
  EXPECT_EQ(get_entry_referrals(nullptr, blank), nullptr);
  entry_free(blank);
}

TEST_F(EntryReferrals, AliasTargetIsTheOneNormalizedValue) {
  berval ndn{};
  int err = 0;
  const char *text = nullptr;
  Entry *missing = Make({}, "aliasedObjectName");
  // The return value only says that it failed; the LDAP result code (33, aliasProblem) and the
  // message come back through err and text.
  EXPECT_EQ(get_alias_dn(missing, &ndn, &err, &text), -1);
  EXPECT_EQ(err, 33);
  EXPECT_STREQ(text, "alias missing aliasedObjectName attribute");
  entry_free(missing);

  Entry *two = Make({"cn=a,o=c", "cn=b,o=c"}, "aliasedObjectName");
  EXPECT_EQ(get_alias_dn(two, &ndn, &err, &text), -1);
  EXPECT_STREQ(text, "alias has multivalued aliasedObjectName");
  entry_free(two);

  Entry *one = Make({"CN=A,O=C"}, "aliasedObjectName");
  EXPECT_EQ(get_alias_dn(one, &ndn, &err, &text), 0);
  // Compared before entry_free, so the check holds even if ndn points into the entry's own value.
  EXPECT_EQ(std::string(ndn.bv_val, ndn.bv_len), "cn=a,o=c");
  entry_free(one);
}

}  // namespace
}  // namespace frontend_test
