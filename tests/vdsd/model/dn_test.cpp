// Schema-aware DNs: pretty and normalized forms, refusals, length limits, the DN matching rules
// and the byte helpers on canonical DN texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/request_settings.h"
#include "case_name.h"
#include "core/backend.h"
#include "model_fixture.h"
#include "schema/attribute_type.h"

namespace {

using model_test::Bv;
using model_test::ModelTable;
using model_test::ModelTest;
using model_test::Str;
using ::testing::HasSubstr;

constexpr int kInvalid = 21;

// Both forms of a DN from dnPrettyNormal, and each from its own function; rc 0 or 21.
struct Forms {
  int rc;
  std::string pretty;
  std::string normal;
  bool operator==(const Forms &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it stays in the namespace of Forms;
// without it a failed comparison would print raw bytes.
void PrintTo(const Forms &f, std::ostream *os) {
  *os << "{" << f.rc << ", \"" << f.pretty << "\", \"" << f.normal << "\"}";
}

// Both forms by dnPrettyNormal, or by the general road alone.
Forms BothForms(int (*rewrite)(berval *, berval *, berval *, void *), std::string_view dn,
                void *ctx) {
  berval in = Bv(dn), pretty{0, nullptr}, normal{0, nullptr};
  const int rc = rewrite(&in, &pretty, &normal, ctx);
  Forms f{rc, Str(pretty), Str(normal)};
  // Str has copied the texts by now, so f outlives both buffers; they go back to the same ctx they
  // were made with.
  vds_sl_free(pretty.bv_val, ctx);
  vds_sl_free(normal.bv_val, ctx);
  return f;
}

Forms PrettyNormal(std::string_view dn, void *ctx) {
  // The lambda captures nothing, so it converts to the plain function pointer BothForms takes; it
  // fills in the leading null argument that dnPrettyNormalGeneral does not have.
  return BothForms(
      [](berval *in, berval *pretty, berval *normal, void *c) {
        return dnPrettyNormal(nullptr, in, pretty, normal, c);
      },
      dn, ctx);
}

Forms GeneralPrettyNormal(std::string_view dn, void *ctx) {
  return BothForms(dnPrettyNormalGeneral, dn, ctx);
}

Forms Separately(std::string_view dn, void *ctx) {
  berval in = Bv(dn), pretty{0, nullptr}, normal{0, nullptr};
  const int prc = dnPretty(nullptr, &in, &pretty, ctx);
  const int nrc = dnNormalize(0, nullptr, nullptr, &in, &normal, ctx);
  // One function may refuse what the other accepts. The first error is reported and both texts are
  // blanked below, which is how dnPrettyNormal answers, so one expected Forms serves both ways of
  // asking.
  Forms f{prc != 0 ? prc : nrc, Str(pretty), Str(normal)};
  vds_sl_free(pretty.bv_val, ctx);
  vds_sl_free(normal.bv_val, ctx);
  if (f.rc != 0) f.pretty = f.normal = "";
  return f;
}

int Validate(std::string_view dn) {
  berval in = Bv(dn);
  return dnValidate(nullptr, &in);
}

struct DnCase {
  const char *name;
  const char *dn;
  Forms expected;
};
using DnForms = ModelTable<DnCase>;

TEST_P(DnForms, PrettyAndNormalFromOneParseAndApart) {
  const DnCase &c = GetParam();
  EXPECT_EQ(PrettyNormal(c.dn, memctx_), c.expected);
  EXPECT_EQ(Separately(c.dn, memctx_), c.expected);
  // In the heap as well as in operation memory.
  EXPECT_EQ(PrettyNormal(c.dn, nullptr), c.expected);
}

// Pretty form keeps the case and spacing of a value, while normal form applies the type's equality
// rule: the runs of blanks in A  B   C shrink to a b c. Parts of one RDN are sorted by type, so
// uid, sn, cn come out as cn, sn, uid, and a type given twice is refused. The value of member is
// itself a DN: CN=X,DC=Y is rewritten to cn=X,dc=Y, and then its = and comma are printed as \3D
// and \2C. dc=\20 is a lone space whose normal form would be empty, so it is refused.
INSTANTIATE_TEST_SUITE_P(
    Dns, DnForms,
    ::testing::Values(
        DnCase{"empty", "", {0, "", ""}},
        DnCase{"types_by_canonical_name",
               "CN=Foo Bar,DC=Example,DC=COM",
               {0, "cn=Foo Bar,dc=Example,dc=COM", "cn=foo bar,dc=example,dc=com"}},
        DnCase{
            "type_by_oid", "2.5.4.3=X,0.9.2342.19200300.100.1.25=y", {0, "cn=X,dc=y", "cn=x,dc=y"}},
        DnCase{
            "type_by_other_name", "commonName=X,domainComponent=Y", {0, "cn=X,dc=Y", "cn=x,dc=y"}},
        DnCase{"multi_valued_in_order", "cn=A+sn=B,dc=x", {0, "cn=A+sn=B,dc=x", "cn=a+sn=b,dc=x"}},
        DnCase{"multi_valued_reversed", "sn=B+cn=A,dc=x", {0, "cn=A+sn=B,dc=x", "cn=a+sn=b,dc=x"}},
        DnCase{"three_values_sorted", "uid=J+sn=B+cn=A", {0, "cn=A+sn=B+uid=J", "cn=a+sn=b+uid=j"}},
        DnCase{"spaces_collapse_in_normal_form",
               "cn=A  B   C,dc=x",
               {0, "cn=A  B   C,dc=x", "cn=a b c,dc=x"}},
        DnCase{"escaped_comma_printed_in_hex",
               "cn=a\\,b,dc=x",
               {0, "cn=a\\2Cb,dc=x", "cn=a\\2Cb,dc=x"}},
        DnCase{"hex_escaped_utf8_printed_raw",
               "cn=Caf\\C3\\A9,dc=x",
               {0, "cn=Caf\xc3\xa9,dc=x", "cn=caf\xc3\xa9,dc=x"}},
        DnCase{"escaped_leading_space", "cn=\\ a,dc=x", {0, "cn=\\20a,dc=x", "cn=a,dc=x"}},
        DnCase{"semicolon_separates_rdns", "cn=a;dc=b", {0, "cn=a,dc=b", "cn=a,dc=b"}},
        DnCase{"dn_valued_type_normalised_inside",
               "member=CN=X\\,DC=Y",
               {0, "member=cn\\3DX\\2Cdc\\3DY", "member=cn\\3Dx\\2Cdc\\3Dy"}},
        DnCase{"same_type_twice_in_rdn", "cn=a+cn=b,dc=x", {kInvalid, "", ""}},
        DnCase{"hex_value", "cn=#04024869,dc=x", {kInvalid, "", ""}},
        DnCase{"ordered_values_type", "orderedName=x,dc=y", {kInvalid, "", ""}},
        DnCase{"value_that_normalises_to_nothing", "cn=x,dc=\\20", {kInvalid, "", ""}},
        DnCase{"value_refused_by_syntax", "cn=\\FF,dc=x", {kInvalid, "", ""}},
        DnCase{"ia5_value_refused", "dc=caf\\C3\\A9", {kInvalid, "", ""}},
        DnCase{"undefined_type", "foo=bar,dc=x", {kInvalid, "", ""}},
        DnCase{"not_a_dn", "no equals sign", {kInvalid, "", ""}},
        DnCase{"empty_value", "cn=,dc=x", {kInvalid, "", ""}}),
    vds_test::ByName());

// dnPrettyNormal takes a short road for plain DNs; every DN, plain, nearly plain or not, must
// come out of it byte for byte as it comes out of the general parse, rewrite and print.
TEST_F(ModelTest, PlainDnsComeOutAsTheGeneralRoadWritesThem) {
  // Most rows leave the plain form in one respect: blanks beside a separator or an equals sign,
  // escapes, quotes, a leading #, a semicolon or plus, = or < inside a value, bytes outside ASCII,
  // a type given by OID or with an option, an empty name, value or RDN. The two long rows have 16
  // and 17 RDNs. A new condition in the short road needs a row on either side of it.
  const char *const dns[] = {
      "dc=example,dc=com",
      "uid=user42,ou=people,dc=example,dc=com",
      "UID=User42,OU=People,DC=Example,DC=COM",
      "commonName=Foo Bar,domainComponent=x",
      "cn=A  B   C,dc=x",
      "cn=a-b_c.d@e!f~g,dc=x",
      "cn=x,dc=y,ou=a,ou=b,ou=c,ou=d,ou=e,ou=f,ou=g,ou=h,ou=i,ou=j,ou=k,ou=l,ou=m,ou=n",
      "cn=x,dc=y,ou=a,ou=b,ou=c,ou=d,ou=e,ou=f,ou=g,ou=h,ou=i,ou=j,ou=k,ou=l,ou=m,ou=n,ou=o",
      "cn=a-1,x-y=b",
      "member=cn\\=x",
      "cn=#41",
      "cn= a,dc=x",
      "cn=a ,dc=x",
      "cn =a,dc=x",
      "cn=a, dc=x",
      "cn=a;dc=b",
      "cn=a+sn=b,dc=x",
      "cn=a\\,b,dc=x",
      "cn=\"a,b\",dc=x",
      "cn=a=b,dc=x",
      "cn=a<b,dc=x",
      "cn=Caf\xc3\xa9,dc=x",
      "cn=a\tb,dc=x",
      "2.5.4.3=x,dc=y",
      "cn;lang-en=x,dc=y",
      "cn=a,,dc=x",
      "cn=a,",
      ",cn=a",
      "cn=,dc=x",
      "cn",
      "=x",
      "cn=x,dc=\\20",
      "cn=a+cn=b,dc=x",
      "foo=bar,dc=x",
      "orderedName=x,dc=y",
      "dc=caf\\C3\\A9",
      "member=CN=X\\,DC=Y",
      "1cn=x",
      "c-n=x",
  };
  for (void *ctx : {memctx_, static_cast<void *>(nullptr)}) {
    for (const char *dn : dns) {
      berval in = Bv(dn), pretty{0, nullptr}, normal{0, nullptr};
      const int rc = dnPrettyNormal(nullptr, &in, &pretty, &normal, ctx);
      berval gpretty{0, nullptr}, gnormal{0, nullptr};
      const int grc = dnPrettyNormalGeneral(&in, &gpretty, &gnormal, ctx);
      EXPECT_EQ(rc, grc) << dn;
      EXPECT_EQ(Str(pretty), Str(gpretty)) << dn;
      EXPECT_EQ(Str(normal), Str(gnormal)) << dn;
      // A refused DN has no text to index, so the terminator is looked at only after success;
      // callers may then read bv_val as a C string.
      if (rc == 0) {
        EXPECT_EQ(pretty.bv_val[pretty.bv_len], '\0') << dn;
        EXPECT_EQ(normal.bv_val[normal.bv_len], '\0') << dn;
      }
      vds_sl_free(pretty.bv_val, ctx);
      vds_sl_free(normal.bv_val, ctx);
      vds_sl_free(gpretty.bv_val, ctx);
      vds_sl_free(gnormal.bv_val, ctx);
    }
  }
}

// The forms of plain DNs a thread worked out before are given again only while the attribute
// types their names find stay as they were: more DNs than a thread keeps, in turn, come out as
// the general road writes them, and so does a DN whose type was deleted and redefined.
TEST_F(ModelTest, PlainDnFormsGivenAgainFollowTheTypes) {
  auto general = [&](std::string_view dn) { return GeneralPrettyNormal(dn, memctx_); };
  // The first, fifth and eighth DNs share one normal form but have three different pretty forms,
  // so an answer kept for one spelling and given for another would show up.
  const std::vector<std::string> dns = {
      "uid=u1,ou=People,dc=x", "uid=u2,ou=People,dc=x", "cn=A B,dc=x", "dc=x",
      "UID=U1,OU=People,DC=X", "ou=People,dc=x",        "cn=a b,dc=x", "uid=u1,ou=people,dc=x"};
  for (int round = 0; round < 3; ++round)
    for (const std::string &dn : dns) {
      const Forms f = PrettyNormal(dn, memctx_);
      EXPECT_EQ(f.rc, 0) << dn;
      EXPECT_EQ(f, general(dn)) << dn << " round " << round;
    }

  AttributeDescription *ad = nullptr;
  ASSERT_EQ(register_at("( 1.2.3.77 NAME ( 'keptA' 'keptB' ) EQUALITY caseIgnoreMatch "
                        "SYNTAX " MT_SYN_DS " )",
                        &ad, 0),
            0);
  const std::string dn = "keptB=Some Value,dc=x";
  // keptB is the second name of the type, so pretty form prints the first, keptA. Asking again
  // below gives the thread the chance to answer from what it kept.
  const Forms before = PrettyNormal(dn, memctx_);
  ASSERT_EQ(before.rc, 0);
  EXPECT_EQ(before.pretty, "keptA=Some Value,dc=x");
  EXPECT_EQ(PrettyNormal(dn, memctx_), before);
  EXPECT_EQ(before, general(dn));

  at_delete(ad->ad_type);
  // The text is the same and only the schema has changed, so a kept form given again here would
  // still equal the earlier one.
  const Forms deleted = PrettyNormal(dn, memctx_);
  EXPECT_NE(deleted, before);
  EXPECT_EQ(deleted, general(dn));
  // Same OID and name with another equality rule: caseExactMatch leaves Some Value as it is where
  // caseIgnoreMatch made it lower case, so the normal form has to change. keptB is now the first
  // name, so the pretty form changes too.
  ASSERT_EQ(register_at("( 1.2.3.77 NAME 'keptB' EQUALITY caseExactMatch SYNTAX " MT_SYN_DS " )",
                        nullptr, 0),
            0);
  const Forms redefined = PrettyNormal(dn, memctx_);
  EXPECT_EQ(redefined.rc, 0);
  EXPECT_EQ(redefined.pretty, "keptB=Some Value,dc=x");
  EXPECT_NE(redefined.normal, before.normal);
  EXPECT_EQ(redefined, general(dn));
  EXPECT_EQ(PrettyNormal(dn, memctx_), redefined);
}

// The superiors a DN names are rewritten once a thread and taken again by the DNs below them,
// only while the types their names find stay as they were: DNs under shared superiors (in
// several spellings, long ones, and ones whose normal form differs from the text) come out as
// the general road writes them, more of them than whole DNs a thread keeps, and so does a DN
// whose superior's type was deleted and redefined between two rewrites.
TEST_F(ModelTest, SuperiorsOfPlainDnsGivenAgainFollowTheTypes) {
  auto general = [&](std::string_view dn) { return GeneralPrettyNormal(dn, memctx_); };
  // The last two superiors are refused, orderedName for the kind of type it is and foo as
  // undefined; the refusal must come out the same whether or not the superior was met before.
  const std::vector<std::string> superiors = {
      "ou=People,dc=x",
      "OU=people,DC=X",
      "ou=Some   People,dc=x",
      "cn=a superior whose value is longer than any kept one,ou=People,dc=x",
      "ou=People,orderedName=y",
      "ou=People,foo=bar",
  };
  // With the superiors in the innermost loop, each comes back only after the five others and under
  // a first RDN it has not had in that round; a round makes 36 different DNs.
  for (int round = 0; round < 3; ++round)
    for (int user = 0; user < 6; ++user)
      for (const std::string &superior : superiors) {
        const std::string dn = "uid=u" + std::to_string(user) + "," + superior;
        EXPECT_EQ(PrettyNormal(dn, memctx_), general(dn)) << dn << " round " << round;
      }

  AttributeDescription *ad = nullptr;
  ASSERT_EQ(register_at("( 1.2.3.78 NAME ( 'superA' 'superB' ) EQUALITY caseIgnoreMatch "
                        "SYNTAX " MT_SYN_DS " )",
                        &ad, 0),
            0);
  const Forms before = PrettyNormal("cn=one,superB=Some Value,dc=x", memctx_);
  ASSERT_EQ(before.rc, 0);
  EXPECT_EQ(before.pretty, "cn=one,superA=Some Value,dc=x");
  const Forms sibling = PrettyNormal("cn=two,superB=Some Value,dc=x", memctx_);
  EXPECT_EQ(sibling.pretty, "cn=two,superA=Some Value,dc=x");
  EXPECT_EQ(sibling, general("cn=two,superB=Some Value,dc=x"));

  at_delete(ad->ad_type);
  // Each new DN after a schema change starts with an RDN not used before (three, four, five), so
  // the whole DN cannot have been kept and an outdated answer could come only from its superiors.
  const Forms deleted = PrettyNormal("cn=three,superB=Some Value,dc=x", memctx_);
  EXPECT_EQ(deleted, general("cn=three,superB=Some Value,dc=x"));
  EXPECT_NE(deleted.pretty, "cn=three,superA=Some Value,dc=x");
  ASSERT_EQ(register_at("( 1.2.3.78 NAME 'superB' EQUALITY caseExactMatch SYNTAX " MT_SYN_DS " )",
                        nullptr, 0),
            0);
  const Forms redefined = PrettyNormal("cn=four,superB=Some Value,dc=x", memctx_);
  EXPECT_EQ(redefined.rc, 0);
  EXPECT_EQ(redefined.pretty, "cn=four,superB=Some Value,dc=x");
  EXPECT_EQ(redefined, general("cn=four,superB=Some Value,dc=x"));
  EXPECT_EQ(PrettyNormal("cn=five,superB=Some Value,dc=x", memctx_),
            general("cn=five,superB=Some Value,dc=x"));
}

// A DN whose superiors a sibling's rewrite kept has only its first RDN rewritten: first RDNs
// of every kind under kept superiors (plain, spelled differently, escaped, multi-valued,
// invalid, undefined), superiors that are themselves a kept DN's first RDN, and more distinct
// superiors than a thread keeps, all come out as the general road writes them.
TEST_F(ModelTest, DnsUnderKeptSuperiorsComeOutAsTheGeneralRoadWritesThem) {
  auto general = [&](std::string_view dn) { return GeneralPrettyNormal(dn, memctx_); };
  std::vector<std::string> superiors;
  // 40 departments and 2 more superiors with 10 first RDNs make 420 DNs a round. The spelling
  // OU=dept1 added below has the same normal form as a superior already in the list but not the
  // same text.
  for (int dept = 0; dept < 40; ++dept)
    superiors.push_back("ou=Dept" + std::to_string(dept) + ",ou=People,dc=example,dc=com");
  superiors.push_back("OU=dept1,OU=PEOPLE,DC=Example,DC=COM");
  superiors.push_back("ou=" + std::string(150, 'x') + ",dc=x");
  const char *const firsts[] = {"uid=u1",   "UID=U2",    "cn=A  B",   "cn=a\\,b",
                                "cn=a+sn=b", "orderedName=x", "foo=bar", "cn= a",
                                "cn=",      "commonName=Foo"};
  for (int round = 0; round < 2; ++round)
    for (const std::string &superior : superiors)
      for (const char *first : firsts) {
        const std::string dn = std::string(first) + "," + superior;
        EXPECT_EQ(PrettyNormal(dn, memctx_), general(dn)) << dn << " round " << round;
        // The DN just rewritten now serves as the superior. Where its first RDN was refused, the
        // deeper DN has a superior that is refused as well.
        const std::string deeper = "cn=z," + dn;
        EXPECT_EQ(PrettyNormal(deeper, memctx_), general(deeper)) << deeper;
      }
  // A kept superior given as a DN of its own, and with a superior of its own cut off.
  EXPECT_EQ(PrettyNormal("ou=Dept1,ou=People,dc=example,dc=com", memctx_),
            general("ou=Dept1,ou=People,dc=example,dc=com"));
  // After the first RDN, this text and the next agree with a kept superior for a long stretch but
  // end elsewhere, one short of ,dc=com and one with a comma too many, so comparing only a common
  // start would give the wrong forms.
  EXPECT_EQ(PrettyNormal("uid=u1,ou=Dept1,ou=People,dc=example", memctx_),
            general("uid=u1,ou=Dept1,ou=People,dc=example"));
  EXPECT_EQ(PrettyNormal("uid=u1,ou=Dept1,ou=People,dc=example,dc=com,", memctx_),
            general("uid=u1,ou=Dept1,ou=People,dc=example,dc=com,"));
}

TEST_F(ModelTest, HexValueTheSyntaxAcceptsStillValidates) {
  // The rewrite refuses this value, as the table of DNs shows; validation asks only whether the
  // syntax accepts it.
  EXPECT_EQ(Validate("cn=#04024869,dc=x"), 0);
  EXPECT_EQ(Validate("orderedName=x"), kInvalid);
  EXPECT_EQ(Validate("cn=a+cn=b"), 0);  // each AVA is valid; only the rewrite sorts
  EXPECT_EQ(Validate("foo=bar"), kInvalid);
  EXPECT_EQ(Validate(""), 0);
  EXPECT_EQ(Validate("cn=\\FF"), kInvalid);
}

// The limits: 8192 bytes are accepted everywhere; one more is refused by validation and
// prettying, while normalisation has no limit.
TEST_F(ModelTest, LengthLimitsOfValidationAndPrettying) {
  for (std::size_t total : {std::size_t{8192}, std::size_t{8193}}) {
    // cn= and ,dc=x take 8 bytes, so a value of 8184 or 8185 bytes puts the DN exactly at the
    // limit or one past it.
    const std::string dn = "cn=" + std::string(total - 8, 'a') + ",dc=x";
    ASSERT_EQ(dn.size(), total);
    const int limited = total > VDS_LDAPDN_MAXLEN ? kInvalid : 0;
    EXPECT_EQ(Validate(dn), limited) << total;
    berval in = Bv(dn), out{0, nullptr}, normal{0, nullptr};
    EXPECT_EQ(dnPretty(nullptr, &in, &out, nullptr), limited) << total;
    ber_memfree(out.bv_val);
    out = {0, nullptr};
    EXPECT_EQ(dnPrettyNormal(nullptr, &in, &out, &normal, nullptr), limited) << total;
    ber_memfree(out.bv_val);
    ber_memfree(normal.bv_val);
    LDAPDN parsed = nullptr;
    EXPECT_EQ(dnPrettyNormalDN(nullptr, &in, &parsed, 0, nullptr), limited) << total;
    ldap_dnfree(parsed);
    out = {0, nullptr};
    EXPECT_EQ(dnNormalize(0, nullptr, nullptr, &in, &out, nullptr), 0) << total;
    EXPECT_EQ(out.bv_len, total);
    ber_memfree(out.bv_val);
  }
  // 3 + 8190 bytes is 8193, one past the limit for a single RDN too: rdnPretty refuses it and
  // rdnNormalize does not.
  const std::string rdn = "cn=" + std::string(8190, 'b');
  berval in = Bv(rdn), out{0, nullptr};
  EXPECT_EQ(rdnPretty(nullptr, &in, &out, nullptr), kInvalid);
  EXPECT_EQ(rdnNormalize(0, nullptr, nullptr, &in, &out, nullptr), 0);
  ber_memfree(out.bv_val);
}

// An undefined type is found only among existing proxied descriptions, unless the
// configuration directory is being read, when one is made.
TEST_F(ModelTest, UndefinedTypesNeedAProxiedDescription) {
  EXPECT_EQ(PrettyNormal("foo=Bar,dc=x", nullptr).rc, kInvalid);
  // The refusal itself must not leave a description behind, or the next lookup of foo would find
  // it.
  EXPECT_EQ(vds_at_proxied.sat_ad.load(), nullptr);

  // 0 stands for reading the configuration directory and lets an unknown type be made. 2 is put
  // back before the checks that follow, which rely on the description that exists by then.
  vds_DN_strict = 0;
  std::string log = Logged([&] {
    // The undefined type is written in upper case, and its value keeps its case even in the normal
    // form: Bar does not become bar.
    EXPECT_EQ(PrettyNormal("foo=Bar,dc=x", nullptr), (Forms{0, "FOO=Bar,dc=x", "FOO=Bar,dc=x"}));
  });
  EXPECT_THAT(log, HasSubstr("PROXIED attributeDescription \"FOO\" inserted.\n"));
  vds_DN_strict = 2;
  // The strict lookup now succeeds, and Foo finds FOO without regard to case; fooBar, which merely
  // begins like it, is still refused.
  EXPECT_EQ(PrettyNormal("Foo=Bar,dc=x", nullptr), (Forms{0, "FOO=Bar,dc=x", "FOO=Bar,dc=x"}));
  EXPECT_EQ(Validate("foo=Bar"), 0);
  EXPECT_EQ(PrettyNormal("fooBar=Bar", nullptr).rc, kInvalid);
}

TEST_F(ModelTest, PrettyNormalDnKeepsDescriptionsInTheStructure) {
  berval in = Bv("SN=b+CN=a,DC=X");
  LDAPDN dn = nullptr;
  ASSERT_EQ(dnPrettyNormalDN(nullptr, &in, &dn, VDS_LDAPDN_PRETTY, memctx_), 0);
  ASSERT_NE(dn, nullptr);
  // The sort has put cn before sn although the text had them the other way round, and the
  // description found for each part moves with it in ava_private.
  EXPECT_EQ(dn[0][0]->ava_private, Ad("cn"));
  EXPECT_EQ(dn[0][1]->ava_private, Ad("sn"));
  EXPECT_EQ(dn[1][0]->ava_private, Ad("dc"));
  EXPECT_EQ(Str(dn[0][0]->ava_attr), "cn");
  EXPECT_EQ(Str(dn[1][0]->ava_value), "X");
  // A second pass over the same structure normalizes without sorting again.
  EXPECT_EQ(LDAPDN_rewrite(dn, 0, memctx_), 0);
  // Rewriting with flags 0 gives the normal form and replaces the value inside the same structure,
  // so the X read above is gone afterwards.
  EXPECT_EQ(Str(dn[1][0]->ava_value), "x");
  ldap_dnfree_x(dn, memctx_);

  // This address is never followed; it shows that an empty DN returns 0 without storing anything.
  // A caller has to set its pointer beforehand to tell that case apart.
  LDAPDN untouched = reinterpret_cast<LDAPDN>(0x1);
  berval empty = Bv("");
  EXPECT_EQ(dnPrettyNormalDN(nullptr, &empty, &untouched, 0, nullptr), 0);
  EXPECT_EQ(untouched, reinterpret_cast<LDAPDN>(0x1));
  berval bad = Bv("cn=a+cn=b");
  LDAPDN out = nullptr;
  EXPECT_EQ(dnPrettyNormalDN(nullptr, &bad, &out, 0, nullptr), kInvalid);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ModelTest, RdnSortReportsARepeatedType) {
  LDAPRDN rdn = nullptr;
  char *end = nullptr;
  berval in = Bv("cn=b+CN=a");
  ASSERT_EQ(ldap_bv2rdn(&in, &rdn, &end, 0), 0);
  // cn and CN are one type, so the sort has no order for them and gives 34, while the DN functions
  // report such a text as kInvalid. The RDN still belongs to the caller after the failure.
  EXPECT_EQ(LDAPRDN_rewrite(rdn, VDS_LDAPDN_PRETTY, nullptr), 34);
  ldap_rdnfree(rdn);
}

struct RdnCase {
  const char *name;
  const char *rdn;
  int validate;
  Forms expected;  // rdnPretty and rdnNormalize
};
using RdnForms = ModelTable<RdnCase>;

TEST_P(RdnForms, ValidatePrettyAndNormalize) {
  const RdnCase &c = GetParam();
  berval in = Bv(c.rdn), pretty{0, nullptr}, normal{0, nullptr};
  EXPECT_EQ(rdnValidate(nullptr, &in), c.validate);
  const int prc = rdnPretty(nullptr, &in, &pretty, memctx_);
  const int nrc = rdnNormalize(0, nullptr, nullptr, &in, &normal, memctx_);
  // Each text is taken only if its own call succeeded, and the code is the first that is not 0,
  // prettying before normalizing.
  Forms got{prc != 0 ? prc : nrc, prc == 0 ? Str(pretty) : "", nrc == 0 ? Str(normal) : ""};
  EXPECT_EQ(got, c.expected);
}

// rdnValidate, rdnPretty and rdnNormalize work on the first RDN and leave out ,dc=x without an
// error, unlike rdn_validate further down, which refuses a text with a second RDN.
INSTANTIATE_TEST_SUITE_P(
    Rdns, RdnForms,
    ::testing::Values(RdnCase{"sorted", "SN=B+cn=A", 0, {0, "cn=A+sn=B", "cn=a+sn=b"}},
                      RdnCase{"only_the_first_rdn", "cn=A,dc=x", 0, {0, "cn=A", "cn=a"}},
                      RdnCase{"undefined_type", "foo=x", kInvalid, {kInvalid, "", ""}},
                      RdnCase{"ordered_type", "orderedName=x", kInvalid, {kInvalid, "", ""}}),
    vds_test::ByName());

TEST_F(ModelTest, ExtractRdnParsesWithoutTheSchema) {
  berval dn = Bv("FOO=B\\,ar+cn=x,dc=y"), rdn{0, nullptr};
  ASSERT_EQ(dnExtractRdn(&dn, &rdn, nullptr), 0);
  // FOO keeps its spelling and its place before cn, since no type is looked up or sorted. The
  // comma inside the value comes out as \2C, so the result can differ from the bytes at the start
  // of the DN. The empty DN below has no RDN to give and returns 80.
  EXPECT_EQ(Str(rdn), "FOO=B\\2Car+cn=x");
  ber_memfree(rdn.bv_val);
  berval empty = Bv("");
  EXPECT_EQ(dnExtractRdn(&empty, &rdn, nullptr), 80);
  berval bad = Bv("no equals");
  EXPECT_NE(dnExtractRdn(&bad, &rdn, nullptr), 0);
}

// ---- Matching ----------------------------------------------------------------------------------

struct RelativeCase {
  const char *name;
  const char *rule;
  const char *value;
  const char *assertion;
  bool matches;
};
using RelativeMatch = ModelTable<RelativeCase>;

TEST_P(RelativeMatch, ComparesNormalizedDns) {
  const RelativeCase &c = GetParam();
  MatchingRule *mr = mr_find(c.rule);
  ASSERT_NE(mr, nullptr);
  berval value = Bv(c.value), assertion = Bv(c.assertion);
  // The start value is neither 0 nor a likely result: a rule that returned 0 without setting match
  // could otherwise pass for one that found a match.
  int match = 12345;
  ASSERT_EQ(mr->smr_match(&match, 0, nullptr, mr, &value, &assertion), 0);
  EXPECT_EQ(match == 0, c.matches) << match;
}

// x,dc=y ends dc=x,dc=y byte for byte, but the byte before it is = and not a comma. An empty
// assertion does not match dc=y here, although dnIsSuffix accepts an empty suffix of a longer DN.
// dnSuperiorMatch asks the subordinate question with the two sides exchanged. For one level, what
// is left in front must be a single RDN: cn=a passes above ou=x,dc=y, while cn=a,ou=x above dc=y
// is one RDN too many.
INSTANTIATE_TEST_SUITE_P(
    Rules, RelativeMatch,
    ::testing::Values(
        RelativeCase{"subtree_tail_after_comma", "dnSubtreeMatch", "dc=x,dc=y", "dc=y", true},
        RelativeCase{"subtree_tail_not_at_rdn", "dnSubtreeMatch", "dc=x,dc=y", "x,dc=y", false},
        RelativeCase{"subtree_itself", "dnSubtreeMatch", "dc=y", "dc=y", true},
        RelativeCase{"subtree_longer_assertion", "dnSubtreeMatch", "dc=y", "dc=x,dc=y", false},
        RelativeCase{"subtree_empty_assertion", "dnSubtreeMatch", "dc=y", "", false},
        RelativeCase{"subtree_both_empty", "dnSubtreeMatch", "", "", true},
        RelativeCase{"subordinate_below", "dnSubordinateMatch", "cn=a,dc=y", "dc=y", true},
        RelativeCase{"subordinate_not_itself", "dnSubordinateMatch", "dc=y", "dc=y", false},
        RelativeCase{"superior_above", "dnSuperiorMatch", "dc=y", "cn=a,dc=y", true},
        RelativeCase{"superior_not_below", "dnSuperiorMatch", "cn=a,dc=y", "dc=y", false},
        RelativeCase{"one_level_child", "dnOneLevelMatch", "cn=a,ou=x,dc=y", "ou=x,dc=y", true},
        RelativeCase{"one_level_grandchild", "dnOneLevelMatch", "cn=a,ou=x,dc=y", "dc=y", false},
        RelativeCase{"equal_dns", "distinguishedNameMatch", "cn=a,dc=y", "cn=a,dc=y", true},
        RelativeCase{"equal_length_dns", "distinguishedNameMatch", "cn=a,dc=y", "cn=b,dc=y", false},
        RelativeCase{"rdns", "rdnMatch", "cn=a+sn=b", "cn=a+sn=b", true}),
    vds_test::ByName());

TEST_F(ModelTest, DnMatchOrdersByLengthThenBytesAndLogs) {
  MatchingRule *mr = mr_find("distinguishedNameMatch");
  berval shorter = Bv("cn=a"), longer = Bv("cn=aa"), b = Bv("cn=b");
  int match = 0;
  std::string log = Logged([&] { dnMatch(&match, 0, nullptr, mr, &shorter, &longer); });
  // 4 bytes against 5 give -1 from the lengths alone. The second comparison has two texts of 4
  // bytes, so there the bytes decide, and the test holds only to the sign.
  EXPECT_EQ(match, -1);
  EXPECT_THAT(log, HasSubstr("dnMatch -1\n\t\"cn=a\"\n\t\"cn=aa\"\n"));
  dnMatch(&match, 0, nullptr, mr, &b, &shorter);
  EXPECT_GT(match, 0);
  // A rule that dnRelativeMatch does not serve.
  EXPECT_EQ(dnRelativeMatch(&match, 0, nullptr, mr, &b, &shorter), 80);
}

// ---- Byte helpers ------------------------------------------------------------------------------

TEST_F(ModelTest, ScopeTestsOnLengthsOnly) {
  berval base = Bv("dc=x"), child = Bv("cn=a,dc=x"), grandchild = Bv("cn=b,cn=a,dc=x");
  struct Row {
    berval *dn;
    int scope;
    int within;
  } rows[] = {{&base, 0, 1},        {&child, 0, 0}, {&child, 1, 1}, {&grandchild, 1, 0},
              {&base, 1, 0},        {&base, 3, 0},  {&child, 3, 1}, {&grandchild, 2, 1},
              {&grandchild, -1, 1}, {&child, 7, -1}};
  // dnIsWithinScope expects a dn already known to lie at or below base. Scopes 0 to 3 are base,
  // one level, subtree and children, so base itself fails both 1 and 3. Scope 7 is unknown and
  // returns -1, which a plain truth test would take for yes.
  for (const Row &r : rows) {
    EXPECT_EQ(dnIsWithinScope(r.dn, &base, r.scope), r.within) << Str(*r.dn) << " " << r.scope;
  }
  // This DN is as long as child, so lengths alone would put it below base; dnIsSuffixScope also
  // needs the suffix to agree and gives 0.
  berval other = Bv("cn=a,dc=y");
  EXPECT_EQ(dnIsSuffixScope(&other, &base, 2), 0);
  EXPECT_EQ(dnIsSuffixScope(&child, &base, 1), 1);
  EXPECT_EQ(dnIsSuffixScope(&grandchild, &base, 7), -1);
}

TEST_F(ModelTest, ParentRdnAndNewDn) {
  berval dn = Bv("cn=a,ou=b,dc=c"), single = Bv("dc=c"), part{0, nullptr};
  dnParent(&dn, &part);
  EXPECT_EQ(Str(part), "ou=b,dc=c");
  // The parent is a view into dn, past the 4 bytes of cn=a and the comma, so it has no storage of
  // its own and lasts no longer than dn.
  EXPECT_EQ(part.bv_val, dn.bv_val + 5);
  dnRdn(&dn, &part);
  EXPECT_EQ(Str(part), "cn=a");
  dnParent(&single, &part);
  EXPECT_EQ(part.bv_len, 0u);
  // Without a comma the parent is empty, yet bv_val points at the end of the text and is not null;
  // bv_len tells whether there is a parent.
  EXPECT_EQ(part.bv_val, single.bv_val + single.bv_len);
  dnRdn(&single, &part);
  EXPECT_EQ(Str(part), "dc=c");

  berval rdn = Bv("cn=new"), parent = Bv("dc=c"), empty = Bv(""), out{0, nullptr};
  build_new_dn(&out, &parent, &rdn, memctx_);
  EXPECT_EQ(Str(out), "cn=new,dc=c");
  EXPECT_EQ(out.bv_val[out.bv_len], '\0');
  EXPECT_EQ(vds_sl_context(out.bv_val), memctx_);
  // An empty parent and a null one both give the RDN alone, with no comma after it.
  build_new_dn(&out, &empty, &rdn, memctx_);
  EXPECT_EQ(Str(out), "cn=new");
  build_new_dn(&out, nullptr, &rdn, memctx_);
  EXPECT_EQ(Str(out), "cn=new");

  berval one_level = Bv("cn=a"), two = Bv("cn=a,dc=b");
  EXPECT_EQ(dnIsOneLevelRDN(&one_level), 1);
  EXPECT_EQ(dnIsOneLevelRDN(&two), 0);
}

TEST_F(ModelTest, FirstRdnLengthStopsAtASuffix) {
  berval suffixes[] = {Bv("dc=x"), {0, nullptr}};
  BackendDB be{};
  be.be_nsuffix = suffixes;
  berval child = Bv("cn=abc,dc=x"), suffix = Bv("dc=x"), single = Bv("ou=y"), empty = Bv("");
  EXPECT_EQ(dn_rdnlen(nullptr, &child), 6);
  EXPECT_EQ(dn_rdnlen(&be, &child), 6);
  EXPECT_EQ(dn_rdnlen(nullptr, &suffix), 4);
  // The DN is the backend's own suffix, so with a backend given nothing in it counts as an RDN;
  // without one the same text gives 4.
  EXPECT_EQ(dn_rdnlen(&be, &suffix), 0);
  EXPECT_EQ(dn_rdnlen(&be, &single), 4);
  EXPECT_EQ(dn_rdnlen(&be, &empty), 0);
}

TEST_F(ModelTest, RdnValidateOnCanonicalText) {
  // 3 + 8189 is 8192, the longest RDN accepted; one more byte is refused.
  const std::string longest = "cn=" + std::string(8189, 'x');
  const std::string too_long = longest + "x";
  struct Row {
    std::string rdn;
    int rc;
  } rows[] = {{"cn=a", 0},    {"cn=a+sn=b", 0}, {"cn=a,dc=b", kInvalid},
              {"", kInvalid}, {longest, 0},     {too_long, kInvalid}};
  for (Row &r : rows) {
    berval bv = Bv(r.rdn);
    EXPECT_EQ(rdn_validate(&bv), r.rc) << r.rdn.size();
  }
  EXPECT_EQ(rdn_validate(nullptr), kInvalid);
}

// ---- Certificates ------------------------------------------------------------------------------

// The DER Name "CN=Foo Bar,O=Acme" (the RDN of O first, as DER holds the root first).
const unsigned char kName[] = {0x30, 0x24, 0x31, 0x0d, 0x30, 0x0b, 0x06, 0x03, 0x55, 0x04,
                               0x0a, 0x0c, 0x04, 'A',  'c',  'm',  'e',  0x31, 0x13, 0x30,
                               0x11, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x0a, 'F',  'o',
                               'o',  ' ',  ' ',  'B',  'a',  'r',  '!',  '!'};

TEST_F(ModelTest, X509NameIsNormalizedWithTheSchema) {
  berval der{sizeof kName, reinterpret_cast<char *>(const_cast<unsigned char *>(kName))};
  berval out{0, nullptr};
  std::string log = Logged([&] { EXPECT_EQ(dnX509normalize(&der, &out), 0); });
  // The encoded name holds O first and the text form starts with the last RDN, so cn comes first.
  // The two blanks in the value collapse to one and the letters turn lower case.
  EXPECT_EQ(Str(out), "cn=foo bar!!,o=acme");
  EXPECT_THAT(log, HasSubstr("dnX509Normalize: <cn=foo bar!!,o=acme> (0)\n"));
  ber_memfree(out.bv_val);
  const unsigned char broken[] = {0x30, 0x05, 0x31, 0x03, 0x30};
  berval bad{sizeof broken, reinterpret_cast<char *>(const_cast<unsigned char *>(broken))};
  log = Logged([&] { EXPECT_NE(dnX509normalize(&bad, &out), 0); });
  // A name that cannot be parsed still logs its line, with (null) in place of the DN and the error
  // code after it. The test does not fix which code that is, only that it is not 0.
  EXPECT_THAT(log, HasSubstr("dnX509Normalize: <(null)> ("));
}

}  // namespace
