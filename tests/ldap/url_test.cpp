// LDAP URLs: parsing, printing and round trips, the parser's error codes, URL and host lists,
// scheme and scope tables, percent-decoding.
#include "ldap-int.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "case_name.h"

namespace {

using Strings = std::vector<std::string>;

// Deletion frees the whole chain through lud_next, so a Url may own a single record or the head of
// a list. A record reached through lud_next must not get a Url of its own, or it would be freed
// twice.
struct UrlDeleter {
  void operator()(URLDesc *u) const { ldap_free_urllist(u); }
};
using Url = std::unique_ptr<URLDesc, UrlDeleter>;

// Strings returned by the library come from the liblber allocator, so they go back through
// ber_memfree and not through delete.
struct TextDeleter {
  void operator()(char *s) const { ber_memfree(s); }
};
using Text = std::unique_ptr<char, TextDeleter>;

// A string field as the test sees it: "(null)" for an empty pointer.
std::string Show(const char *s) { return s != nullptr ? std::string("'") + s + "'" : "(null)"; }

// A missing array gives "(null)" and an array without elements gives "[]". Elements are joined
// without quoting, so one element "!e,2" prints the same as the two elements "!e" and "2".
std::string Show(char **a) {
  if (a == nullptr) return "(null)";
  std::string out = "[";
  for (int i = 0; a[i] != nullptr; i++) out += (i ? "," : "") + std::string(a[i]);
  return out + "]";
}

// The fields of a record in one line, so that a table row can state them all.
std::string Describe(const URLDesc *u) {
  // The scheme is concatenated directly and must not be null. The other strings go through Show,
  // which keeps a null pointer, (null), apart from an empty string, ''. Many rows below differ
  // only in that.
  return u->lud_scheme + std::string(" host=") + Show(u->lud_host) +
         " port=" + std::to_string(u->lud_port) + " dn=" + Show(u->lud_dn) +
         " attrs=" + Show(u->lud_attrs) + " scope=" + std::to_string(u->lud_scope) +
         " filter=" + Show(u->lud_filter) + " exts=" + Show(u->lud_exts) +
         " crit=" + std::to_string(u->lud_crit_exts);
}

// The expected fields are one string in exactly the format of Describe, so a change to that format
// has to be carried into each row.
struct ParseCase { const char *url; unsigned flags; const char *fields; };
class ParseUrl : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUrl, FillsTheRecord) {
  auto [url, flags, fields] = GetParam();
  URLDesc *u = nullptr;
  // Ownership is taken only after this check. On an error the parser leaves no record, as UrlError
  // checks, so the early return has nothing to free.
  ASSERT_EQ(ldap_url_parse_ext(url, &u, flags), LDAP_URL_SUCCESS) << url;
  Url owned(u);
  EXPECT_EQ(Describe(u), fields) << url;
  // One URL gives one unchained record; only the list functions link records together.
  EXPECT_EQ(u->lud_next, nullptr);
}

// Ports 389 and 636 are filled in only with LDAP_URLP_DEFAULT_PORT; otherwise a missing port stays
// 0. A missing scope is -1, but LDAP_URLP_COMPAT turns it into 0, and a scope in the text wins
// over LDAP_URLP_BASE_SCOPE: "children" gives 3. A DN is null when the text ends before its '/',
// and '' when the '/' is there with nothing behind it, unless LDAP_URLP_NULL_DN asks for null. In
// the last row the scheme is lowered but the host keeps its 'H', the port digits are decoded to
// 389, and the empty name in "a,,b" is dropped.
INSTANTIATE_TEST_SUITE_P(Cases, ParseUrl, ::testing::Values(
    ParseCase{"ldap://host.example/dc=example,dc=com?cn,sn?sub?(objectClass=*)?!x-ext",
              LDAP_URLP_DEFAULT_PORT,
              "ldap host='host.example' port=389 dn='dc=example,dc=com' attrs=[cn,sn] scope=2 "
              "filter='(objectClass=*)' exts=[!x-ext] crit=1"},
    ParseCase{"<URL:LDAP://h>", 0,
              "ldap host='h' port=0 dn=(null) attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    ParseCase{"ldap://[::1]:1389/", 0,
              "ldap host='::1' port=1389 dn='' attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    ParseCase{"ldaps://h", LDAP_URLP_DEFAULT_PORT,
              "ldaps host='h' port=636 dn=(null) attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    ParseCase{"ldapi://%2Fvar%2Frun%2Fsock/dc=x", LDAP_URLP_COMPAT,
              "ldapi host='/var/run/sock' port=0 dn='dc=x' attrs=(null) scope=0 filter=(null) exts=(null) crit=0"},
    // ldapi without a '/': the DN follows a second '?'.
    ParseCase{"ldapi://%2Fs??dc=x", 0,
              "ldapi host='/s' port=0 dn='dc=x' attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    // ... and is the whole rest of the text: no other field follows it.
    ParseCase{"ldapi://%2Fs??dc=x?cn?sub", 0,
              "ldapi host='/s' port=0 dn='dc=x?cn?sub' attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    ParseCase{"ldapi://%2Fs??o=a%2Cb", 0,
              "ldapi host='/s' port=0 dn='o=a,b' attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    ParseCase{"ldapi://%2Fs??", 0,
              "ldapi host='/s' port=0 dn='' attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    ParseCase{"ldapi://%2Fs??", LDAP_URLP_NULL_DN,
              "ldapi host='/s' port=0 dn=(null) attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    ParseCase{"ldapi://%2Fs?cn", 0,
              "ldapi host='/s' port=0 dn=(null) attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    ParseCase{"ldap:///dc=x", LDAP_URLP_NULL_HOST,
              "ldap host=(null) port=0 dn='dc=x' attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    ParseCase{"ldap:///dc=x", 0,
              "ldap host='' port=0 dn='dc=x' attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    ParseCase{"ldap://h/", 0,
              "ldap host='h' port=0 dn='' attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    ParseCase{"ldap://h/", LDAP_URLP_NULL_DN,
              "ldap host='h' port=0 dn=(null) attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    // Without a '/', the query of an ldap URL is ignored.
    ParseCase{"ldap://h?cn", 0,
              "ldap host='h' port=0 dn=(null) attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    ParseCase{"ldap://h/o=a%2Cb%3F??children?(cn=a%20b)?e1,!e%2C2", LDAP_URLP_BASE_SCOPE,
              "ldap host='h' port=0 dn='o=a,b?' attrs=(null) scope=3 filter='(cn=a b)' "
              "exts=[e1,!e,2] crit=1"},
    // A bad escape empties the field it is in.
    ParseCase{"ldap://h%zz/dc=%q", 0,
              "ldap host='' port=0 dn='' attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    ParseCase{"ldap://h:+12/", 0,
              "ldap host='h' port=12 dn='' attrs=(null) scope=-1 filter=(null) exts=(null) crit=0"},
    ParseCase{"LDAPS://H:%33%38%39/?a,,b", 0,
              "ldaps host='H' port=389 dn='' attrs=[a,b] scope=-1 filter=(null) exts=(null) crit=0"}),
    [](const auto &info) {
      const ParseCase &c = info.param;
      return vds_test::CaseName(vds_test::Spelled(c.url),
                                c.flags ? "flags_" + vds_test::Hex(c.flags) : "");
    });

// The print hook is a plain function pointer and can carry no state, so the target string is
// reached through this pointer. CaptureTrace dereferences it unchecked: it has to be set before
// the hook is installed and cleared only after the hook is gone.
std::string *trace = nullptr;
void CaptureTrace(const char *text) { *trace += text; }

// The parameterized suite is registered as "Cases/ParseUrl", so this plain test can use the name
// ParseUrl without a clash of fixtures.
TEST(ParseUrl, TraceLine) {
  std::string lines;
  trace = &lines;
  BER_LOG_PRINT_FN *saved_print = ber_pvt_log_print;
  const int saved_level = ldap_int_global_options.lopt_debug;
  ber_pvt_log_print = CaptureTrace;
  ldap_int_global_options.lopt_debug = LDAP_DEBUG_TRACE;
  URLDesc *u = nullptr;
  // EXPECT and not ASSERT: an early return here would skip the restoring below and leave the
  // global hook writing to a string that no longer exists.
  EXPECT_EQ(ldap_url_parse("ldap://h/o=x", &u), LDAP_URL_SUCCESS);
  // The record is freed while the capture is still on, so a trace line written by the free would
  // also break the exact comparison at the end.
  ldap_free_urldesc(u);
  ldap_int_global_options.lopt_debug = saved_level;
  ber_pvt_log_print = saved_print;
  trace = nullptr;
  // The logged name is that of ldap_url_parse_ext although ldap_url_parse was called: the short
  // form passes its work on, and the call is logged once.
  EXPECT_EQ(lines, "ldap_url_parse_ext(ldap://h/o=x)\n");
}

struct ErrorCase { const char *url; unsigned flags; int code; };
class UrlError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(UrlError, ReturnsTheCodeAndNoRecord) {
  auto [url, flags, code] = GetParam();
  // Any non-null address serves here, since the pointer is only compared and not followed.
  // Starting from null would hide a parser that leaves the output untouched.
  URLDesc *u = reinterpret_cast<URLDesc *>(&code);  // must be cleared
  EXPECT_EQ(ldap_url_parse_ext(url, &u, flags), code) << (url ? url : "(null)");
  EXPECT_EQ(u, nullptr);
}

// Codes 1 and 7 arise only when memory runs out, and 6 is never produced.
INSTANTIATE_TEST_SUITE_P(Codes, UrlError, ::testing::Values(
    ErrorCase{"xyz://h", 0, LDAP_URLE_SCHEME},
    ErrorCase{"cldap://h", 0, LDAP_URLE_SCHEME},
    ErrorCase{"ldap:/h", 0, LDAP_URLE_SCHEME},
    ErrorCase{"<ldap://h", 0, LDAP_URLE_ENCLOSURE},
    ErrorCase{"ldap://[::1", 0, LDAP_URLE_SYNTAX},
    ErrorCase{"ldap://[::1]x:1/", 0, LDAP_URLE_SYNTAX},
    ErrorCase{"ldap://h:/", 0, LDAP_URLE_SYNTAX},
    ErrorCase{"ldap://h:12x/", 0, LDAP_URLE_SYNTAX},
    ErrorCase{"ldap://h:%zz/", 0, LDAP_URLE_SYNTAX},
    ErrorCase{"ldap://h/dc=x????a?b", 0, LDAP_URLE_SYNTAX},
    ErrorCase{"ldap://h/dc=x??bogus", 0, LDAP_URLE_SCOPE},
    ErrorCase{"ldap://h/dc=x???%zz", 0, LDAP_URLE_FILTER},
    ErrorCase{"ldap://h/dc=x????", 0, LDAP_URLE_EXTS},
    ErrorCase{"ldap://h/dc=x????,,", 0, LDAP_URLE_EXTS}),
    [](const auto &info) {
      // All rows have flags 0 at present, so the URL alone makes the name. A row that repeats a
      // URL needs other flags to get a name of its own.
      const ErrorCase &c = info.param;
      return vds_test::CaseName(vds_test::Spelled(c.url),
                                c.flags ? "flags_" + vds_test::Hex(c.flags) : "");
    });

// A null text and a null result pointer are both reported as LDAP_URLE_PARAM, apart from the codes
// for malformed text.
TEST(UrlError, EmptyArgumentsAreParamErrors) {
  URLDesc *u = nullptr;
  EXPECT_EQ(ldap_url_parse(nullptr, &u), LDAP_URLE_PARAM);
  EXPECT_EQ(ldap_url_parse("ldap://h", nullptr), LDAP_URLE_PARAM);
}

// A record built field by field, owning copies of the given texts.
Url Record(const char *scheme, const char *host, int port, const char *dn = nullptr,
           Strings attrs = {}, int scope = LDAP_SCOPE_DEFAULT, const char *filter = nullptr,
           Strings exts = {}) {
  // The zeroed block leaves lud_next null and both arrays empty. The strings are allocated by
  // liblber too, because UrlDeleter hands the record to the library to free. lud_crit_exts stays 0
  // even for names with a '!', so these records suit the printing tests but would not compare
  // equal to parsed ones.
  auto *u = static_cast<URLDesc *>(ber_memcalloc(1, sizeof(URLDesc)));
  u->lud_scheme = scheme ? ber_strdup(scheme) : nullptr;
  u->lud_host = host ? ber_strdup(host) : nullptr;
  u->lud_port = port;
  u->lud_dn = dn ? ber_strdup(dn) : nullptr;
  // ldap_charray_add creates the array on the first element and copies the text. With an empty
  // list the loop does not run and the field stays null.
  for (auto &a : attrs) ldap_charray_add(&u->lud_attrs, a.c_str());
  u->lud_scope = scope;
  u->lud_filter = filter ? ber_strdup(filter) : nullptr;
  for (auto &e : exts) ldap_charray_add(&u->lud_exts, e.c_str());
  return Url(u);
}

// A null text means that printing has to fail. The record is held by a shared_ptr because gtest
// copies its parameters, which a unique_ptr does not allow.
struct PrintCase { const char *name; std::shared_ptr<URLDesc> record; const char *text; };

// The deleter is passed on explicitly; the default one would call delete on memory that came from
// ber_memcalloc.
std::shared_ptr<URLDesc> Shared(Url u) { return std::shared_ptr<URLDesc>(u.release(), UrlDeleter()); }

class PrintUrl : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PrintUrl, WritesTheText) {
  auto [name, record, text] = GetParam();
  Text out(ldap_url_desc2str(record.get()));
  if (text == nullptr) {
    EXPECT_EQ(out, nullptr) << name;
    return;
  }
  ASSERT_NE(out, nullptr) << name;
  EXPECT_STREQ(out.get(), text) << name;
}

INSTANTIATE_TEST_SUITE_P(Records, PrintUrl, ::testing::Values(
    PrintCase{"ipv6 with port", Shared(Record("ldap", "::1", 1389, "dc=x", {}, LDAP_SCOPE_ONELEVEL)),
              "ldap://[::1]:1389/dc=x??one"},
    PrintCase{"escapes", Shared(Record("ldap", "a/b", 0, "cn=x?y")), "ldap://a%2Fb/cn=x%3Fy"},
    // With a port the host is percent-encoded just as without one.
    PrintCase{"escaped host with port", Shared(Record("ldap", "a/b?c", 389, "cn=x")),
              "ldap://a%2Fb%3Fc:389/cn=x"},
    PrintCase{"host only", Shared(Record("ldap", "h", 0)), "ldap://h"},
    PrintCase{"base scope", Shared(Record("ldap", "h", 0, nullptr, {}, LDAP_SCOPE_BASE)),
              "ldap://h/??base"},
    PrintCase{"subordinate", Shared(Record("ldap", "h", 0, "", {}, LDAP_SCOPE_SUBORDINATE)),
              "ldap://h/??subordinate"},
    PrintCase{"default port printed", Shared(Record("ldaps", "h", 636)), "ldaps://h:636"},
    PrintCase{"every field",
              Shared(Record("ldap", "h", 0, "o=a b", {"cn", "sn"}, LDAP_SCOPE_SUBTREE,
                            "(cn=a?b)", {"!e,1", "x"})),
              "ldap://h/o=a%20b?cn,sn?sub?(cn=a%3Fb)?!e%2C1,x"},
    PrintCase{"attributes only", Shared(Record("ldap", "", 0, nullptr, {"cn"})), "ldap:///?cn"},
    PrintCase{"socket path", Shared(Record("ldapi", "/run/a:b:c", 0)), "ldapi://%2Frun%2Fa:b:c"},
    PrintCase{"port too large", Shared(Record("ldap", "h", 65536)), nullptr},
    PrintCase{"no scheme", Shared(Record(nullptr, "h", 0)), nullptr}),
    vds_test::ByName());

TEST(PrintUrl, EmptyRecordGivesNothing) { EXPECT_EQ(ldap_url_desc2str(nullptr), nullptr); }

class RoundTrip : public ::testing::TestWithParam<const char *> {};

TEST_P(RoundTrip, ParsesAndPrintsBackUnchanged) {
  URLDesc *u = nullptr;
  ASSERT_EQ(ldap_url_parse_ext(GetParam(), &u, 0), LDAP_URL_SUCCESS);
  Url owned(u);
  Text out(ldap_url_desc2str(u));
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out.get(), GetParam());
}

// "!e%2C1,x" comes back unchanged only if the list is split at commas before the escapes are
// decoded; in the other order the result would be "!e,1,x". The "%25" in the IPv6 host is decoded
// to '%' and has to be encoded again.
INSTANTIATE_TEST_SUITE_P(Texts, RoundTrip, ::testing::Values(
    "ldap://h", "ldap://h:389", "ldaps://h:636/dc=example,dc=com",
    "ldap://[::1]:1389/dc=x??one", "ldap://[fe80::1%25eth0]",
    "ldap://h/cn=x%3Fy?cn,sn?sub?(cn=*)?!e%2C1,x",
    "ldapi://%2Fvar%2Frun%2Fldapi", "ldap://a%2Fb%3Fc:389/cn=x",
    "ldap:///??base"),
    [](const auto &info) { return vds_test::Spelled(info.param); });

// The first URL sets every text field and the second makes a chain, so both the fields and the
// link are checked in the copy.
TEST(DupUrl, CopiesEveryFieldAndTheChain) {
  URLDesc *list = nullptr;
  ASSERT_EQ(ldap_url_parselist(&list, "ldap://a/o=x?cn?sub?(a=1)?!e ldaps://b"), LDAP_URL_SUCCESS);
  Url owned(list);
  Url copy(ldap_url_duplist(list));
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->lud_next, nullptr);
  EXPECT_EQ(Describe(copy.get()), Describe(list));
  EXPECT_EQ(Describe(copy->lud_next), Describe(list->lud_next));
  // Equal texts at different addresses show a deep copy. Shared strings or arrays would be freed
  // twice, once by each owner.
  EXPECT_NE(copy->lud_host, list->lud_host);
  EXPECT_NE(copy->lud_attrs, list->lud_attrs);
  // ldap_url_dup copies one record and must not carry the link over: the deleter of this Url would
  // follow it and free the rest of the original list, which "owned" frees as well.
  Url one(ldap_url_dup(list));
  EXPECT_EQ(one->lud_next, nullptr);
  EXPECT_EQ(ldap_url_dup(nullptr), nullptr);
}

// Lists each record as "scheme host port". Scheme and host must not be null, so a list parsed with
// LDAP_URLP_NULL_HOST does not fit here. The list is only read and stays with its owner.
std::vector<std::string> Hosts(URLDesc *list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->lud_next)
    out.push_back(std::string(list->lud_scheme) + " " + list->lud_host + " " +
                  std::to_string(list->lud_port));
  return out;
}

// Without given separators both commas and spaces divide the text, and ", " between two entries
// makes no empty entry.
TEST(UrlList, KeepsTextOrder) {
  URLDesc *list = nullptr;
  ASSERT_EQ(ldap_url_parselist(&list, "ldap://a, ldaps://b ldapi://%2Fs"), LDAP_URL_SUCCESS);
  Url owned(list);
  EXPECT_EQ(Hosts(list), (Strings{"ldap a 389", "ldaps b 636", "ldapi /s 0"}));
  Text urls(ldap_url_list2urls(list));
  EXPECT_STREQ(urls.get(), "ldap://a:389/??base ldaps://b:636/??base ldapi://%2Fs/??base");
}

TEST(UrlList, OtherSeparatorsAndFlags) {
  URLDesc *list = nullptr;
  // With flags 0 the ports stay 0, where ldap_url_parselist would have given 389.
  ASSERT_EQ(ldap_url_parselist_ext(&list, "ldap://a;ldap://b", ";", 0), LDAP_URL_SUCCESS);
  Url owned(list);
  EXPECT_EQ(Hosts(list), (Strings{"ldap a 0", "ldap b 0"}));
}

TEST(UrlList, FailureLeavesNothing) {
  // The pointer starts with its own address, a non-null value that is compared but not followed.
  // One bad entry in the middle fails the whole list, and no records for the good entries may be
  // left.
  URLDesc *list = reinterpret_cast<URLDesc *>(&list);
  EXPECT_EQ(ldap_url_parselist(&list, "ldap://a xyz://b ldap://c"), LDAP_URLE_SCHEME);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(ldap_url_list2urls(nullptr), nullptr);
}

// The port goes to entries that name none themselves. The records are written in the format of
// Hosts, and printed is the list turned back into text.
struct HostsCase { const char *hosts; int port; Strings records; const char *printed; };
class ParseHosts : public ::testing::TestWithParam<HostsCase> {};

TEST_P(ParseHosts, MakesOneRecordPerEntry) {
  auto [hosts, port, records, printed] = GetParam();
  URLDesc *list = nullptr;
  ASSERT_EQ(ldap_url_parsehosts(&list, hosts, port), LDAP_SUCCESS) << hosts;
  Url owned(list);
  EXPECT_EQ(Hosts(list), records);
  Text text(ldap_url_list2hosts(list));
  EXPECT_STREQ(text.get(), printed);
}

// A bare "fe80::1" is taken whole as a host and its last ":1" is not a port; printing adds the
// brackets. Escapes are decoded in both parts, so "h%41:%33" is host "hA" with port 3 in spite of
// the default 389. Port 0 is not printed.
INSTANTIATE_TEST_SUITE_P(Lists, ParseHosts, ::testing::Values(
    HostsCase{"a, b:390 [::1]:391", 389, {"ldap a 389", "ldap b 390", "ldap ::1 391"},
              "a:389 b:390 [::1]:391"},
    HostsCase{"fe80::1 [::2]", 0, {"ldap fe80::1 0", "ldap ::2 0"}, "[fe80::1] [::2]"},
    HostsCase{"h%41:%33", 389, {"ldap hA 3"}, "hA:3"}),
    [](const auto &info) { return vds_test::Spelled(info.param.hosts); });

// Errors here are the general LDAP_PARAM_ERROR and not one of the LDAP_URLE codes. The last entry
// shows that a good "b" does not save a list with a bad port behind it.
TEST(ParseHosts, MalformedEntriesAreParamErrors) {
  for (const char *hosts : {"a:x", "a:", "[::1", "[::1]x", "b, [::1]:z"}) {
    URLDesc *list = reinterpret_cast<URLDesc *>(&list);
    EXPECT_EQ(ldap_url_parsehosts(&list, hosts, 389), LDAP_PARAM_ERROR) << hosts;
    EXPECT_EQ(list, nullptr);
  }
}

TEST(ListToHosts, SkipsRecordsWithoutHost) {
  URLDesc *list = nullptr;
  ASSERT_EQ(ldap_url_parselist_ext(&list, "ldap:/// ldap://h", nullptr, LDAP_URLP_NULL_HOST),
            LDAP_URL_SUCCESS);
  Url owned(list);
  Text text(ldap_url_list2hosts(list));
  EXPECT_STREQ(text.get(), "h");
  EXPECT_EQ(ldap_url_list2hosts(nullptr), nullptr);
}

// "any" holds for all three schemes, so an ldaps or ldapi text has two of the numbers set. The
// results are compared with exactly 1 or 0, not just as true or false.
struct PrefixCase { const char *text; int any, ldaps, ldapi; };
class UrlPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(UrlPrefix, RecognisesTheScheme) {
  auto [text, any, ldaps, ldapi] = GetParam();
  EXPECT_EQ(ldap_is_ldap_url(text), any);
  EXPECT_EQ(ldap_is_ldaps_url(text), ldaps);
  EXPECT_EQ(ldap_is_ldapi_url(text), ldapi);
}

INSTANTIATE_TEST_SUITE_P(Texts, UrlPrefix, ::testing::Values(
    PrefixCase{"ldap://h", 1, 0, 0}, PrefixCase{"<URL:LDAPS://h>", 1, 1, 0},
    PrefixCase{"url:ldapi://x", 1, 0, 1}, PrefixCase{"ldap:h", 0, 0, 0},
    PrefixCase{"http://h", 0, 0, 0}, PrefixCase{nullptr, 0, 0, 0}),
    [](const auto &info) {
      // The row with a null text has nothing to spell and gets a fixed name.
      return info.param.text ? vds_test::Spelled(info.param.text) : std::string("null");
    });

// This lookup is case-sensitive: "LDAP" gives -1, although the URL parser accepts capitals and
// stores the scheme in lower case. A port of 0 asks for the default, any other is returned as it
// is, and ldapi has none, hence -1. ldaps shares TCP with ldap and differs in its port and TLS.
TEST(SchemeTable, ProtocolsPortsAndTls) {
  EXPECT_EQ(ldap_pvt_url_scheme2proto("ldap"), LDAP_PROTO_TCP);
  EXPECT_EQ(ldap_pvt_url_scheme2proto("ldaps"), LDAP_PROTO_TCP);
  EXPECT_EQ(ldap_pvt_url_scheme2proto("ldapi"), LDAP_PROTO_IPC);
  EXPECT_EQ(ldap_pvt_url_scheme2proto("LDAP"), -1);
  EXPECT_EQ(ldap_pvt_url_scheme_port("ldap", 0), 389);
  EXPECT_EQ(ldap_pvt_url_scheme_port("ldaps", 0), 636);
  EXPECT_EQ(ldap_pvt_url_scheme_port("ldapi", 0), -1);
  EXPECT_EQ(ldap_pvt_url_scheme_port("ldaps", 1636), 1636);
  EXPECT_EQ(ldap_pvt_url_scheme2tls("ldaps"), 1);
  EXPECT_EQ(ldap_pvt_url_scheme2tls("ldap"), 0);
}

struct ScopeCase { const char *name; int scope; };
class ScopeNames : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(ScopeNames, ReadByWholeWordInAnyCase) {
  auto [name, scope] = GetParam();
  EXPECT_EQ(ldap_pvt_str2scope(name), scope) << name;
}

// Several words lead to one scope: "subord", "subordinate" and "children" are all 3. The match
// must cover the whole word, so neither the longer "subtrees" nor the shorter "su" is accepted.
INSTANTIATE_TEST_SUITE_P(Names, ScopeNames, ::testing::Values(
    ScopeCase{"base", 0}, ScopeCase{"one", 1}, ScopeCase{"OneLevel", 1}, ScopeCase{"sub", 2},
    ScopeCase{"SubTree", 2}, ScopeCase{"subord", 3}, ScopeCase{"subordinate", 3},
    ScopeCase{"children", 3}, ScopeCase{"subtrees", -1}, ScopeCase{"su", -1},
    ScopeCase{"", -1}),
    vds_test::ByName());

TEST(ScopeNames, PrintedNames) {
  // Each scope has one printed name whatever word it was read from, and the index in this array is
  // the scope number. The loop bound must match the array's length.
  const char *printed[] = {"base", "one", "sub", "subordinate"};
  for (int scope = 0; scope < 4; scope++) {
    EXPECT_STREQ(ldap_pvt_scope2str(scope), printed[scope]);
    berval bv;
    ASSERT_EQ(ldap_pvt_scope2bv(scope, &bv), LDAP_SUCCESS);
    EXPECT_EQ(std::string(bv.bv_val, bv.bv_len), printed[scope]);
  }
  berval bv;
  // 4 is the first number past the known scopes. An unknown scope is an error code from the berval
  // form and a null pointer from the string form.
  EXPECT_EQ(ldap_pvt_scope2bv(4, &bv), LDAP_OTHER);
  EXPECT_EQ(ldap_pvt_scope2str(-1), nullptr);
}

struct UnescapeCase { const char *in; const char *out; };
class HexUnescape : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(HexUnescape, DecodesInPlace) {
  auto [in, out] = GetParam();
  // The function writes into its argument, so it gets a copy and not the literal. The result fits
  // in place because each three-character escape shrinks to one: "a%20b" goes from five characters
  // to three.
  std::string text = in;
  // One bad or cut-off escape empties the whole text, including the good part before it: "bad%2"
  // gives "" and not "bad". EXPECT_STREQ also tells this empty string from a null pointer.
  EXPECT_STREQ(ldap_pvt_hex_unescape(text.data()), out);
}

INSTANTIATE_TEST_SUITE_P(Texts, HexUnescape, ::testing::Values(
    UnescapeCase{"a%20b", "a b"}, UnescapeCase{"%2f%2F", "//"}, UnescapeCase{"plain", "plain"},
    UnescapeCase{"bad%2", ""}, UnescapeCase{"bad%zz", ""}, UnescapeCase{"%", ""}),
    [](const auto &info) { return vds_test::Spelled(info.param.in); });

}  // namespace
