// DNS names and directory names: domains from DNs and DNs from domains, and the SRV look-up on
// canned replies handed in through the resolver seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client_int.h"
#include "case_name.h"
#include "ldap/dns_reply.h"

namespace {

using ldap_test::Reply;

// ---- ldap_dn2domain and ldap_domain2dn -------------------------------------------------------

struct Dn2DomainCase {
  const char *name;
  const char *dn;
  int rc;
  const char *domain;  // empty: none
};
class Dn2Domain : public ::testing::TestWithParam<Dn2DomainCase> {};

TEST_P(Dn2Domain, TakesTheTrailingDomainComponents) {
  const Dn2DomainCase &c = GetParam();
  char *domain = reinterpret_cast<char *>(&domain);
  EXPECT_EQ(ldap_dn2domain(c.dn, &domain), c.rc);
  EXPECT_STREQ(domain, c.domain);
  ber_memfree(domain);
}

INSTANTIATE_TEST_SUITE_P(Cases, Dn2Domain, ::testing::Values(
    Dn2DomainCase{"OnlyDomainComponents", "dc=example,dc=com", 0, "example.com"},
    Dn2DomainCase{"EntryBelowTheDomain", "cn=a,ou=x,dc=example,dc=com", 0, "example.com"},
    Dn2DomainCase{"OnlyTheLastRun", "dc=a,ou=x,dc=b,dc=c", 0, "b.c"},
    Dn2DomainCase{"NoDomainComponents", "cn=a,ou=x", 0, nullptr},
    Dn2DomainCase{"EndsInAnotherRdn", "dc=b,dc=c,ou=x", 0, nullptr},
    Dn2DomainCase{"TypeInAnyCase", "DC=Example,Dc=COM", 0, "Example.COM"},
    Dn2DomainCase{"TypeAsOid", "0.9.2342.19200300.100.1.25=a,dc=b", 0, "a.b"},
    Dn2DomainCase{"NonAsciiValue", "dc=\xc3\xa4,dc=de", 0, "\xc3\xa4.de"},
    Dn2DomainCase{"MultiValuedLastRdnCountsItsLastAva", "dc=a,dc=b+dc=c", 0, "c"},
    Dn2DomainCase{"MultiValuedLastRdnEndingInAnotherType", "dc=a,dc=c+cn=x", 0, nullptr},
    Dn2DomainCase{"MultiValuedInTheMiddle", "dc=a,cn=x+dc=b,dc=c", 0, "b.c"},
    Dn2DomainCase{"HexValueIsNoString", "dc=a,dc=#04026162,dc=c", 0, "c"},
    Dn2DomainCase{"EscapedValue", "dc=a\\2Cb,dc=c", 0, "a,b.c"},
    Dn2DomainCase{"EmptyDn", "", 0, nullptr},
    Dn2DomainCase{"DoesNotParse", "dc=a,dc", LDAP_LOCAL_ERROR, nullptr},
    Dn2DomainCase{"NoType", "=a", LDAP_LOCAL_ERROR, nullptr}),
    vds_test::ByName());

struct Domain2DnCase {
  const char *name;
  const char *domain;
  int rc;
  const char *dn;  // empty: none
};
class Domain2Dn : public ::testing::TestWithParam<Domain2DnCase> {};

TEST_P(Domain2Dn, OneDomainComponentPerLabel) {
  const Domain2DnCase &c = GetParam();
  char *dn = reinterpret_cast<char *>(&dn);
  EXPECT_EQ(ldap_domain2dn(c.domain, &dn), c.rc);
  EXPECT_STREQ(dn, c.dn);
  if (dn != nullptr) {
    // The DN gives the domain back, without the empty labels.
    char *domain = nullptr;
    ASSERT_EQ(ldap_dn2domain(dn, &domain), LDAP_SUCCESS);
    std::string labels;
    for (const char *p = c.domain; *p != '\0'; p++)
      if (*p != '.' || (!labels.empty() && labels.back() != '.')) labels += *p;
    if (!labels.empty() && labels.back() == '.') labels.pop_back();
    EXPECT_STREQ(domain, labels.c_str());
    ber_memfree(domain);
  }
  ber_memfree(dn);
}

INSTANTIATE_TEST_SUITE_P(Cases, Domain2Dn, ::testing::Values(
    Domain2DnCase{"Labels", "a.b.c", 0, "dc=a,dc=b,dc=c"},
    Domain2DnCase{"OneLabel", "localdomain", 0, "dc=localdomain"},
    Domain2DnCase{"TrailingDot", "example.com.", 0, "dc=example,dc=com"},
    Domain2DnCase{"EmptyLabelsSkipped", "..a..b.", 0, "dc=a,dc=b"},
    Domain2DnCase{"Empty", "", 0, nullptr},
    Domain2DnCase{"OnlyDots", "...", 0, nullptr},
    Domain2DnCase{"SpecialsEscaped", "a,b+c.d=e", 0, "dc=a\\2Cb\\2Bc,dc=d\\3De"},
    Domain2DnCase{"LeadingHashAndBlank", "#x. y", 0, "dc=\\23x,dc=\\20y"},
    Domain2DnCase{"Utf8KeptRaw", "\xc3\xa4.de", 0, "dc=\xc3\xa4,dc=de"},
    Domain2DnCase{"NotUtf8", "\xff.de", LDAP_PARAM_ERROR, nullptr}),
    vds_test::ByName());

// ---- ldap_domain2hostlist --------------------------------------------------------------------

// The seam in front of res_query: records the query and answers with a canned reply. Behind
// the reply the buffer holds a well-formed SRV record of "bait.example", so that a walk that
// reads past the reply's end finds a host it must not report.
class FakeResolver {
 public:
  FakeResolver() { previous_ = ldap_int_set_res_query(&Answer); }
  ~FakeResolver() { ldap_int_set_res_query(previous_); }
  FakeResolver(const FakeResolver &) = delete;
  FakeResolver &operator=(const FakeResolver &) = delete;

  static inline std::string reply;
  static inline int result = 0;  // 0: the reply's length
  static inline bool bait = true;
  static inline std::string query;
  static inline int klass = 0, type = 0, anslen = 0, calls = 0;

 private:
  static int Answer(const char *dname, int c, int t, unsigned char *answer, int len) {
    query = dname;
    klass = c;
    type = t;
    anslen = len;
    calls++;
    if (result < 0) return result;
    std::string bytes = reply;
    if (bait) bytes += Reply().Srv("", 0, 0, 389, "bait.example").bytes();
    memcpy(answer, bytes.data(), std::min(bytes.size(), static_cast<size_t>(len)));
    return result != 0 ? result : static_cast<int>(reply.size());
  }
  ResQueryFn *previous_;
};

class HostList : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeResolver::reply.clear();
    FakeResolver::result = 0;
    FakeResolver::bait = true;
    FakeResolver::calls = 0;
  }
  // The code, and the list or "(none)".
  std::string Lookup(const char *domain, int *rc) {
    char *list = reinterpret_cast<char *>(&list);
    *rc = ldap_domain2hostlist(domain, &list);
    std::string out = list != nullptr ? list : "(none)";
    ber_memfree(list);
    return out;
  }
  FakeResolver resolver_;
};

TEST_F(HostList, AsksForTheServiceOfTheDomain) {
  FakeResolver::reply = Reply("_ldap._tcp.example.com")
                            .Srv("_ldap._tcp.example.com", 10, 5, 389, "ldap1.example.com")
                            .Srv("_ldap._tcp.example.com", 0, 0, 636, "ldap2.example.com")
                            .bytes();
  int rc;
  // The reply's order; priority and weight are not looked at.
  EXPECT_EQ(Lookup("example.com", &rc), "ldap1.example.com:389 ldap2.example.com:636");
  EXPECT_EQ(rc, LDAP_SUCCESS);
  EXPECT_EQ(FakeResolver::query, "_ldap._tcp.example.com");
  EXPECT_EQ(FakeResolver::klass, 1);
  EXPECT_EQ(FakeResolver::type, 33);
  EXPECT_EQ(FakeResolver::anslen, 65536);
}

TEST_F(HostList, RecordsOfEverySection) {
  // An answer that is no SRV record, an authority record, and the servers in the additional
  // section only; compressed names point back into the question.
  Reply r("_ldap._tcp.example.com", 1, 2);
  r.Record("_ldap._tcp.example.com", 5, std::string("\x04" "srv1" "\xc0\x17", 7))
      .Record("example.com", 2, std::string("\x02" "ns" "\xc0\x17", 5));
  r.Name("", 12).Short(33).Short(1).Short(0).Short(60).Short(14).Short(0).Short(0).Short(389)
      .Raw(std::string("\x05" "ldap3" "\xc0\x17", 8));
  r.Srv("_ldap._tcp.example.com", 1, 1, 3268, "gc.example.com");
  FakeResolver::reply = r.bytes();
  int rc;
  EXPECT_EQ(Lookup("example.com", &rc), "ldap3.example.com:389 gc.example.com:3268");
  EXPECT_EQ(rc, LDAP_SUCCESS);
}

TEST_F(HostList, PortZeroAndRootTargetsAreLeftOut) {
  Reply r("_ldap._tcp.example.com", 3);
  r.Srv("x", 0, 0, 0, "nothing.example.com").Srv("x", 0, 0, 389, ".").Srv("x", 0, 0, 389, "a.b");
  FakeResolver::reply = r.bytes();
  int rc;
  EXPECT_EQ(Lookup("example.com", &rc), "a.b:389");
  EXPECT_EQ(rc, LDAP_SUCCESS);

  FakeResolver::reply = Reply("_ldap._tcp.example.com", 2)
                            .Srv("x", 0, 0, 0, "nothing.example.com")
                            .Srv("x", 0, 0, 389, "")
                            .bytes();
  EXPECT_EQ(Lookup("example.com", &rc), "(none)");
  EXPECT_EQ(rc, LDAP_UNAVAILABLE);
}

struct BrokenCase {
  const char *name;
  std::function<std::string()> reply;
};
class BrokenReply : public HostList, public ::testing::WithParamInterface<BrokenCase> {};

// A good record first: a reply that breaks later still gives nothing.
Reply Good() { return Reply("_ldap._tcp.x", 2).Srv("_ldap._tcp.x", 0, 0, 389, "good.x"); }
std::string Cut(const Reply &r, size_t drop) { return r.bytes().substr(0, r.size() - drop); }

TEST_P(BrokenReply, GivesUnavailable) {
  FakeResolver::reply = GetParam().reply();
  int rc;
  EXPECT_EQ(Lookup("x", &rc), "(none)");
  EXPECT_EQ(rc, LDAP_UNAVAILABLE);
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenReply, ::testing::Values(
    BrokenCase{"ShorterThanTheHeader", [] { return std::string("\x12\x34\x81\x80", 4); }},
    BrokenCase{"QuestionCut", [] { return Cut(Reply("_ldap._tcp.x"), 3); }},
    BrokenCase{"NothingBehindTheQuestion", [] { return Reply("_ldap._tcp.x").bytes(); }},
    BrokenCase{"OwnerNameCut", [] { return Good().Raw("\x05" "ab").bytes(); }},
    BrokenCase{"FixedFieldsCut",
               [] { return Cut(Good().Record("y", 1, std::string("\x7f\0\0\1", 4)), 5); }},
    BrokenCase{"DataRunsPastTheEnd", [] { return Cut(Good().Srv("y", 0, 0, 389, "zz.q"), 1); }},
    BrokenCase{"OtherRecordDataRunsPastTheEnd",
               [] { return Cut(Good().Record("y", 1, std::string("\x7f\0\0\1", 4)), 2); }},
    BrokenCase{"SrvDataTooShortForATarget",
               [] { return Good().Record("y", 33, std::string("\0\0\0\0\x01\x85", 6)).bytes(); }},
    BrokenCase{"TargetRunsPastTheData",
               [] {
                 // The data ends behind the target's first length byte; the rest of the target
                 // would also read as a next record: a root owner and an A record without data.
                 return Good()
                     .Name("y").Short(33).Short(1).Short(0).Short(300).Short(7)
                     .Short(0).Short(0).Short(389)
                     .Raw(std::string("\x01\x00\x00\x01\x00\x01\x00\x00\x00\x00\x00\x00", 12))
                     .bytes();
               }},
    BrokenCase{"OwnerPointerPastTheEnd", [] { return Good().Name("", 0x3fff).bytes(); }},
    BrokenCase{"OwnerPointerLoop",
               [] {
                 Reply r = Good();
                 return r.Name("", static_cast<int>(r.size())).bytes();
               }},
    BrokenCase{"TargetPointerPastTheEnd",
               [] {
                 return Good()
                     .Name("y").Short(33).Short(1).Short(0).Short(300).Short(8)
                     .Short(0).Short(0).Short(389).Short(0xc000 | 0x3fff)
                     .bytes();
               }}),
    vds_test::ByName());

TEST_F(HostList, FailedQueryAndEmptyDomain) {
  FakeResolver::result = -1;
  int rc;
  EXPECT_EQ(Lookup("example.com", &rc), "(none)");
  EXPECT_EQ(rc, LDAP_UNAVAILABLE);
  EXPECT_EQ(FakeResolver::calls, 1);
  EXPECT_EQ(Lookup("", &rc), "(none)");
  EXPECT_EQ(rc, LDAP_PARAM_ERROR);
  EXPECT_EQ(FakeResolver::calls, 1);  // no query for an empty domain
}

TEST_F(HostList, AReplyLongerThanTheBufferIsReadToTheBufferOnly) {
  // The resolver reports the full length of a reply it had to cut; the walk stops at the end of
  // the buffer, which here is the end of a filler record.
  Reply r("_ldap._tcp.x", 2);
  r.Srv("_ldap._tcp.x", 0, 0, 389, "a.x");
  const size_t filler = 65536 - r.size() - 11;
  r.Record("", 1, std::string(filler, '\x01'));
  ASSERT_EQ(r.size(), 65536u);
  FakeResolver::reply = r.bytes();
  FakeResolver::bait = false;
  FakeResolver::result = 70000;
  int rc;
  EXPECT_EQ(Lookup("x", &rc), "a.x:389");
  EXPECT_EQ(rc, LDAP_SUCCESS);
}

}  // namespace
