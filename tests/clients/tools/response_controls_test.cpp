// The response-control printers: the "control" line of each control and each known control's
// own lines, in value-line and LDIF modes, the paging and windowing state they keep, and the
// test client printing the controls of a response it received.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ber/support.h"
#include "case_name.h"
#include "clients/tools/client_run.h"
#include "common.h"
#include "vds/util.h"
#include "ldap/messages.h"
#include "ldap/scripted_peer.h"

namespace {

// A control as received: OID, criticality and its value's bytes (none: no value).
struct Ctrl {
  // May be null, which gives a control without an OID that the printer is expected to skip.
  const char *oid;
  bool critical;
  const char *hex;  // empty pointer: no value
};

// The bytes a writer puts into a DER element, as hexadecimal.
std::string Encoded(const std::function<void(BerElement *)> &write) {
  // The writer must close every sequence it opens, because the result is read straight from the
  // element's buffer.
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  write(ber);
  // The span from ber_buf to ber_ptr is what has been written so far. It is turned into text
  // before ber_free(ber, 1) releases the buffer.
  std::string hex = ber_test::HexOf(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf));
  ber_free(ber, 1);
  return hex;
}

// Prints the controls with tool_print_ctrls at the LDIF level; what went to standard output.
std::string Printed(const std::vector<Ctrl> &list, int level) {
  std::vector<std::string> values;
  std::vector<LDAPControl> records;
  // The bervals point into the strings held here. Without the reservation a growing vector would
  // move the strings, and short ones keep their bytes inside the object, so earlier pointers would
  // dangle.
  values.reserve(list.size());
  records.reserve(list.size());
  for (const Ctrl &c : list) {
    values.push_back(c.hex != nullptr ? ber_test::FromHex(c.hex) : "");
    berval v = {0, nullptr};
    // An empty hex string gives length 0 with a non-null pointer, while a null hex leaves the
    // pointer null. The printer thus sees an empty value and a missing value as different inputs.
    if (c.hex != nullptr) v = {values.back().size(), values.back().data()};
    records.push_back({const_cast<char *>(c.oid), v, static_cast<char>(c.critical)});
  }
  std::vector<LDAPControl *> pointers;
  for (LDAPControl &r : records) pointers.push_back(&r);
  // The library's control lists end with a null pointer, not a count.
  pointers.push_back(nullptr);

  LDAP *ld = nullptr;
  EXPECT_EQ(ldap_create(&ld), LDAP_SUCCESS);
  // The level is a global that the printers read. It is put back to 0 below so that one case does
  // not decide the format of the next.
  ldif = level;
  testing::internal::CaptureStdout();
  tool_print_ctrls(ld, pointers.data());
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  ldif = 0;
  ldap_destroy(ld);
  return out;
}

// Printing leaves paging and windowing results in globals. Clearing them before and after each
// test keeps a cookie or context from leaking into another one.
class PrinterState : public ::testing::Test {
 protected:
  void SetUp() override {
    // libldap reads this variable when it initialises, so it has to be set before the first
    // ldap_create. It keeps the configuration files and environment of the machine out of the
    // results.
    setenv("LDAPNOINIT", "1", 1);
    // The global owns its bytes, so they are freed before the pointer is overwritten. On the first
    // run it may be null, which ber_memfree accepts.
    ber_memfree(pr_cookie.bv_val);
    pr_cookie = {0, nullptr};
    pr_morePagedResults = 0;
    if (vlvContext != nullptr) ber_bvfree(vlvContext);
    vlvContext = nullptr;
    vlvPos = vlvCount = 0;
  }
  void TearDown() override { SetUp(); }
};

struct PrintCase {
  const char *name;
  std::vector<Ctrl> controls;
  int ldif_level;
  std::string out;
};

// WithParamInterface adds only the parameter, so the class can take its clean-up from
// PrinterState. TestWithParam would bring in a second ::testing::Test base.
class PrintControls : public PrinterState, public ::testing::WithParamInterface<PrintCase> {};

TEST_P(PrintControls, WritesTheLinesOfEachControl) {
  const PrintCase &c = GetParam();
  EXPECT_EQ(Printed(c.controls, c.ldif_level), c.out);
}

// Values of the known controls.
const std::string kReadEntry = Encoded([](BerElement *b) {
  char *cn[] = {const_cast<char *>("a"), const_cast<char *>("b"), nullptr};
  char *sn[] = {const_cast<char *>("c"), nullptr};
  ber_printf(b, "{s{{s[v]}{s[v]}}}", "cn=a,dc=x", "cn", cn, "sn", sn);
});
const std::string kPageWithCookie = Encoded([](BerElement *b) { ber_printf(b, "{is}", 5, "abc"); });
const std::string kPageWithoutCookie = Encoded([](BerElement *b) { ber_printf(b, "{is}", 0, ""); });
const std::string kSortDone = Encoded([](BerElement *b) { ber_printf(b, "{e}", 0); });
// The "t" in the format sets the tag of the next element, here 0x80 for the attribute name.
// ber_printf takes it from variable arguments as a ber_tag_t, so a plain int literal would have
// the wrong type.
const std::string kSortFailedOn = Encoded([](BerElement *b) {
  ber_printf(b, "{ets}", LDAP_NO_SUCH_ATTRIBUTE, ber_tag_t{0x80}, "cn");
});
const std::string kVlvWithContext =
    Encoded([](BerElement *b) { ber_printf(b, "{iies}", 3, 10, 0, "ctx"); });
const std::string kVlvWithoutContext =
    Encoded([](BerElement *b) { ber_printf(b, "{iie}", 1, 0, LDAP_VLV_ERROR); });
// The outer sequence holds a0 03, a wrapper around 81 01 02. Inside that wrapper tag 81 is the
// count of grace logins, 2.
const std::string kGraceTwo = "3005a003810102";
// Here a0 wraps 80 02 0e10, an expiry of 0x0e10 = 3600 seconds. The same bytes 81 01 02 now stand
// outside the wrapper and mean error 2 instead of grace 2.
const std::string kExpiryAndError = "3009a0048002 0e10 810102";
// The first result has a list of attributes under tag a0, the second has none. The bytes 01 02 are
// not printable, so that the printer has to fall back to base64 for jpegPhoto.
const std::string kDeref = Encoded([](BerElement *b) {
  char *cn[] = {const_cast<char *>("b"), nullptr};
  char *bin[] = {const_cast<char *>("\x01\x02"), nullptr};
  ber_printf(b, "{{sst{{s[v]}{s[v]}}}{ss}}", "member", "cn=b,dc=x", ber_tag_t{0xa0}, "cn", cn,
             "jpegPhoto", bin, "manager", "cn=c,dc=x");
});
const std::string kWhatFailed = Encoded([](BerElement *b) {
  char *oids[] = {const_cast<char *>("1.2.3"), const_cast<char *>("1.2.4"), nullptr};
  ber_printf(b, "{v}", oids);
});

// The base64 text of a value given as hexadecimal, as the "control" line shows it.
std::string B64(const std::string &hex) {
  std::string bytes = ber_test::FromHex(hex);
  // Base64 turns each started group of 3 bytes into 4 characters, and the extra byte is for the
  // terminating NUL. The 7 bytes of kGraceTwo need 4 * 3 + 1 = 13; the call returns 12, and the
  // resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = lutil_b64_ntop(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                         out.data(), out.size());
  out.resize(static_cast<size_t>(n));
  return out;
}

constexpr const char *kPreRead = "1.3.6.1.1.13.1";
constexpr const char *kPostRead = "1.3.6.1.1.13.2";
constexpr const char *kPaged = "1.2.840.113556.1.4.319";
constexpr const char *kPolicy = "1.3.6.1.4.1.42.2.27.8.5.1";
constexpr const char *kSort = "1.2.840.113556.1.4.474";
constexpr const char *kVlv = "2.16.840.1.113730.3.4.10";
constexpr const char *kDerefOid = "1.3.6.1.4.1.4203.666.5.16";
constexpr const char *kWhatFailedOid = "1.3.6.1.4.1.4203.666.5.17";

// The OIDs are ones without a printer of their own, so only the "control" line can appear: plain
// at level 0, as a comment at level 1 and not at all at level 2.
INSTANTIATE_TEST_SUITE_P(ControlLine, PrintControls, ::testing::Values(
    PrintCase{"WithoutValue", {{"1.2.3", false, nullptr}}, 0, "control: 1.2.3 false\n"},
    PrintCase{"CriticalWithValue", {{"1.2.3", true, "414243"}}, 0, "control: 1.2.3 true QUJD\n"},
    PrintCase{"EmptyValueShowsNothing", {{"1.2.3", false, ""}}, 0, "control: 1.2.3 false\n"},
    PrintCase{"CommentInLdifMode", {{"1.2.3", true, "414243"}}, 1, "# control: 1.2.3 true QUJD\n"},
    PrintCase{"NoneAtLdifLevelTwo", {{"1.2.3", true, "414243"}}, 2, ""},
    PrintCase{"EachInOrder", {{"1.2.4", false, nullptr}, {"1.2.3", false, nullptr}}, 0,
              "control: 1.2.4 false\ncontrol: 1.2.3 false\n"},
    PrintCase{"WithoutOidSkipped", {{nullptr, false, nullptr}, {"1.2.3", false, nullptr}}, 0,
              "control: 1.2.3 false\n"}),
    vds_test::ByName());

// Level 2 drops the "control" line but still runs the printer. The attribute lines become comments
// from level 1 on, while the dn line stays bare at every level. The value 0401 announces one byte
// that is not there; the opening line is already out when decoding fails, so it stands without a
// closing one.
INSTANTIATE_TEST_SUITE_P(ReadEntry, PrintControls, ::testing::Values(
    // The "control" lines are folded at the default width of 76 columns.
    PrintCase{"PreReadValueLines", {{kPreRead, false, kReadEntry.c_str()}}, 0,
              "control: 1.3.6.1.1.13.1 false MCYECWNuPWEsZGM9eDAZMAwEAmNuMQYEAWEEAWIwCQQCc24x\n"
              " AwQBYw==\n"
              "# ==> preread\ndn: cn=a,dc=x\ncn: a\ncn: b\nsn: c\n# <== preread\n"},
    PrintCase{"PostReadComments", {{kPostRead, false, kReadEntry.c_str()}}, 1,
              "# control: 1.3.6.1.1.13.2 false MCYECWNuPWEsZGM9eDAZMAwEAmNuMQYEAWEEAWIwCQQCc\n"
              " 24xAwQBYw==\n"
              "# ==> postread\ndn: cn=a,dc=x\n# cn: a\n# cn: b\n# sn: c\n# <== postread\n"},
    PrintCase{"PrinterRunsAtLdifLevelTwo", {{kPreRead, false, kReadEntry.c_str()}}, 2,
              "# ==> preread\ndn: cn=a,dc=x\n# cn: a\n# cn: b\n# sn: c\n# <== preread\n"},
    PrintCase{"UndecodableStopsAfterTheOpening", {{kPreRead, false, "0401"}}, 2,
              "# ==> preread\n"}),
    vds_test::ByName());

// The estimate is left out when it is 0, and undecodable paged or what-failed values print
// nothing. An empty policy sequence gives "ppolicy:" as a value line but "#ppolicy: " as a
// comment, with different spacing. The what-failed lines are comments even at level 0. Level 2
// isolates a printer's own output from the "control" line.
INSTANTIATE_TEST_SUITE_P(Results, PrintControls, ::testing::Values(
    PrintCase{"PagedEstimateAndCookie", {{kPaged, false, kPageWithCookie.c_str()}}, 0,
              "control: 1.2.840.113556.1.4.319 false " + B64(kPageWithCookie) + "\n"
              "pagedresults: estimate=5 cookie=YWJj\n"},
    PrintCase{"PagedEmptyCookie", {{kPaged, false, kPageWithoutCookie.c_str()}}, 2,
              "# pagedresults: cookie=\n"},
    PrintCase{"PagedComment", {{kPaged, false, kPageWithCookie.c_str()}}, 1,
              "# control: 1.2.840.113556.1.4.319 false " + B64(kPageWithCookie) + "\n"
              "# pagedresults: estimate=5 cookie=YWJj\n"},
    PrintCase{"PagedUndecodable", {{kPaged, false, "0401"}}, 2, ""},
    PrintCase{"SortDone", {{kSort, false, kSortDone.c_str()}}, 0,
              "control: 1.2.840.113556.1.4.474 false " + B64(kSortDone) + "\n"
              "sortResult: (0) Success\n"},
    PrintCase{"SortFailedOnAttribute", {{kSort, false, kSortFailedOn.c_str()}}, 1,
              "# control: 1.2.840.113556.1.4.474 false " + B64(kSortFailedOn) + "\n"
              "# sortResult: (16) No such attribute cn\n"},
    PrintCase{"VlvWithContext", {{kVlv, false, kVlvWithContext.c_str()}}, 0,
              "control: 2.16.840.1.113730.3.4.10 false " + B64(kVlvWithContext) + "\n"
              "vlvResult: pos=3 count=10 context=Y3R4 (0) Success\n"},
    PrintCase{"VlvWithoutContextComment", {{kVlv, false, kVlvWithoutContext.c_str()}}, 1,
              "# control: 2.16.840.1.113730.3.4.10 false " + B64(kVlvWithoutContext) + "\n"
              "# vlvResult: pos=1 count=0 context= (76) Virtual List View error\n"},
    PrintCase{"PolicyGrace", {{kPolicy, false, kGraceTwo.c_str()}}, 2, "# ppolicy: grace=2\n"},
    PrintCase{"PolicyExpiryAndError", {{kPolicy, false, kExpiryAndError.c_str()}}, 0,
              "control: 1.3.6.1.4.1.42.2.27.8.5.1 false MAmgBIACDhCBAQI=\n"
              "ppolicy: expire=3600 error=2 (Password must be changed)\n"},
    PrintCase{"PolicyEmptyValueLine", {{kPolicy, false, "3000"}}, 0,
              "control: 1.3.6.1.4.1.42.2.27.8.5.1 false MAA=\nppolicy:\n"},
    PrintCase{"PolicyEmptyComment", {{kPolicy, false, "3000"}}, 1,
              "# control: 1.3.6.1.4.1.42.2.27.8.5.1 false MAA=\n#ppolicy: \n"},
    PrintCase{"DerefOneLinePerAttribute", {{kDerefOid, false, kDeref.c_str()}}, 2,
              "# member: <cn=b>;<jpegPhoto:=AQI=>;cn=b,dc=x\n\n"
              "# manager: cn=c,dc=x\n\n"},
    PrintCase{"WhatFailedListsTheOids", {{kWhatFailedOid, false, kWhatFailed.c_str()}}, 0,
              "control: 1.3.6.1.4.1.4203.666.5.17 false " + B64(kWhatFailed) + "\n"
              "# what failed:\n# 1.2.3\n# 1.2.4\n"},
    PrintCase{"WhatFailedUndecodable", {{kWhatFailedOid, false, "30"}}, 2, ""}),
    vds_test::ByName());

TEST_F(PrinterState, PagedResultsKeepTheCookieForTheSearch) {
  Printed({{kPaged, false, kPageWithCookie.c_str()}}, 2);
  // The buffers that Printed built are gone by now, so the cookie can only be read here because
  // the printer keeps its own copy.
  EXPECT_EQ(std::string(pr_cookie.bv_val, pr_cookie.bv_len), "abc");
  EXPECT_EQ(pr_morePagedResults, 1);

  // An empty cookie leaves the flag as the search client set it.
  pr_morePagedResults = 0;
  // The second control has to replace the stored cookie, not just leave it alone: "abc" is still
  // there before this call and the length must be 0 after it.
  Printed({{kPaged, false, kPageWithoutCookie.c_str()}}, 2);
  EXPECT_EQ(pr_cookie.bv_len, 0u);
  EXPECT_EQ(pr_morePagedResults, 0);
}

// The value encodes position 3, count 10, result 0 and the context "ctx". The pointer is asserted
// before it is dereferenced, since the fixture starts with a null context.
TEST_F(PrinterState, VlvKeepsPositionCountAndContext) {
  Printed({{kVlv, false, kVlvWithContext.c_str()}}, 2);
  EXPECT_EQ(vlvPos, 3);
  EXPECT_EQ(vlvCount, 10);
  ASSERT_NE(vlvContext, nullptr);
  EXPECT_EQ(std::string(vlvContext->bv_val, vlvContext->bv_len), "ctx");
}

TEST_F(PrinterState, LdifWrapFoldsThePrintersLines) {
  ldif_wrap = 20;
  std::string out = Printed({{kPolicy, false, kExpiryAndError.c_str()}}, 2);
  // The width is a global too and goes back to its default before the check, so that later tests
  // fold as usual.
  ldif_wrap = LDIF_LINE_WIDTH;
  // Folding counts columns and ignores words, so it splits 3600 into "360" and "0". Dropping each
  // newline with the one space after it restores the line.
  EXPECT_EQ(out, "# ppolicy: expire=360\n 0 error=2 (Password \n must be changed)\n");
}

// The client prints the controls of the response it waited for.
TEST(ClientOutput, ControlsOfTheResponseAsLdifComments) {
  ldap_test::ScriptedPeer peer;
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  std::string policy = ber_test::FromHex(kGraceTwo);
  berval value{policy.size(), policy.data()};
  berval id = BER_BVC("dn:cn=me");
  // The message is built by hand because it needs a controls part after the operation. It holds ID
  // 2, an extended response with result 0, two empty strings and the tagged identity, then a list
  // with one control. That control has no criticality field, which is why the client prints
  // "false".
  ber_printf(ber, "{it{esstO}t{{sO}}}", 2, LDAP_RES_EXTENDED, 0, "", "",
             ber_tag_t{LDAP_TAG_EXOP_RES_VALUE}, &id, LDAP_TAG_CONTROLS, kPolicy, &value);
  std::string answer = ldap_test::Bytes(ber);
  peer.Accept()
      .Receive()
      .Send(ldap_test::Result(1, LDAP_RES_BIND, 0))
      .Receive()
      .Send(answer)
      .Expect(ldap_test::Unbind(3))
      .ExpectClosed();
  peer.Start();
  auto result =
      tools_test::RunClient(TOOL_TEST_CLIENT, {"-x", "-L", "-H", peer.Url(), "whoami"});
  EXPECT_EQ(peer.Finish(), "");
  // The controls come out before the result itself. With -L they are comments, while the authzid
  // line stays plain.
  EXPECT_EQ(result.out, "# control: 1.3.6.1.4.1.42.2.27.8.5.1 false MAWgA4EBAg==\n"
                        "# ppolicy: grace=2\n"
                        "authzid: dn:cn=me\n");
  EXPECT_EQ(result.status, 0);
}

}  // namespace
