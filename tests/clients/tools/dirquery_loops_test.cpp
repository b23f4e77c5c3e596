// dirquery's request loop: a paged search across three pages (with the page-size prompt and
// without), windows of a virtual list view moved through the prompt, a refresh-and-persist
// search cancelled after its response limit, and the exit statuses of an interrupt, a dry run,
// a request that cannot be sent and a server that goes away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/tools/dirquery_support.h"

namespace {

using namespace dirquery_test;

constexpr const char *kPagedOid = "1.2.840.113556.1.4.319";
constexpr const char *kVlvOid = "2.16.840.1.113730.3.4.9";
constexpr const char *kVlvResponseOid = "2.16.840.1.113730.3.4.10";
constexpr const char *kSortOid = "1.2.840.113556.1.4.473";
constexpr const char *kSyncOid = "1.3.6.1.4.1.4203.1.9.1.1";
constexpr const char *kSyncInfoOid = "1.3.6.1.4.1.4203.1.9.1.4";

std::string Hex(const std::string &hex) { return ber_test::FromHex(hex); }

// A paged-results response with the cookie of the next page (empty: the last page).
Ctrl PageResponse(const std::string &cookie) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  berval c{cookie.size(), const_cast<char *>(cookie.data())};
  ber_printf(ber, "{iO}", 0, &c);
  return WithValue(kPagedOid, ldap_test::Bytes(ber));
}

// A virtual-list-view response: target position, content count, success and a context.
Ctrl WindowResponse(int position, int count, const std::string &context) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  berval c{context.size(), const_cast<char *>(context.data())};
  ber_printf(ber, "{iieO}", position, count, 0, &c);
  return WithValue(kVlvResponseOid, ldap_test::Bytes(ber));
}

std::string PageHeader(int size) {
  return "# extended LDIF\n#\n# LDAPv3\n# base <> (default) with scope subtree\n"
         "# filter: (objectclass=*)\n# requesting: ALL\n# with pagedResults control: size=" +
         std::to_string(size) + "\n#\n\n";
}

const std::vector<std::vector<Answer>> kThreePages = {
    {Entry("cn=a", {}), Result(0, "", "", {}, {PageResponse("c1")})},
    {Entry("cn=b", {}), Result(0, "", "", {}, {PageResponse("c2")})},
    {Entry("cn=c", {}), Entry("cn=d", {}), Result(0, "", "", {}, {PageResponse("")})}};

// Each page sends the last page's cookie; after each page but the last the prompt asks for
// the next one, and a number typed there becomes the page size. The totals of all pages follow
// the last.
TEST(Paging, ThreePagesWithThePrompt) {
  ScriptedDirectory dir;
  dir.Serve(kThreePages);
  tools_test::ClientResult r = RunDirquery(dir, {"-E", "pr=2"}, "\n3\n");
  EXPECT_EQ(dir.Finish(), "");
  EXPECT_EQ(r.out,
            PageHeader(2) +
                "# a\ndn: cn=a\n\n# search result\nsearch: 2\nresult: 0 Success\n"
                "control: 1.2.840.113556.1.4.319 false MAcCAQAEAmMx\n"
                "pagedresults: cookie=YzE=\n"
                "Press [size] Enter for the next {2|size} entries.\n" +
                PageHeader(2) +
                "# b\ndn: cn=b\n\n# search result\nsearch: 3\nresult: 0 Success\n"
                "control: 1.2.840.113556.1.4.319 false MAcCAQAEAmMy\n"
                "pagedresults: cookie=YzI=\n"
                "Press [size] Enter for the next {2|size} entries.\n" +
                PageHeader(3) +
                "# c\ndn: cn=c\n\n# d\ndn: cn=d\n\n# search result\nsearch: 4\nresult: 0 Success\n"
                "control: 1.2.840.113556.1.4.319 false MAUCAQAEAA==\n"
                "pagedresults: cookie=\n"
                "\n# numResponses: 7\n# numEntries: 4\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::vector<SeenSearch> searches = dir.Searches();
  ASSERT_EQ(searches.size(), 3u);
  EXPECT_EQ(searches[0].controls, ControlsText({WithValue(kPagedOid, Hex("30050201020400"))}));
  EXPECT_EQ(searches[1].controls,
            ControlsText({WithValue(kPagedOid, Hex("300702010204026331"))}));
  EXPECT_EQ(searches[2].controls,
            ControlsText({WithValue(kPagedOid, Hex("300702010304026332"))}));
}

// Without the prompt the pages follow each other at once; the totals come once, at the end.
TEST(Paging, ThreePagesWithoutThePrompt) {
  ScriptedDirectory dir;
  dir.Serve(kThreePages);
  tools_test::ClientResult r = RunDirquery(dir, {"-LL", "-E", "!pr=2/noprompt"});
  EXPECT_EQ(dir.Finish(), "");
  EXPECT_EQ(r.out,
            "version: 1\n\ndn: cn=a\n\n# pagedresults: cookie=YzE=\n"
            "version: 1\n\ndn: cn=b\n\n# pagedresults: cookie=YzI=\n"
            "version: 1\n\ndn: cn=c\n\ndn: cn=d\n\n# pagedresults: cookie=\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(dir.Searches().size(), 3u);
  EXPECT_EQ(dir.Searches()[2].controls,
            ControlsText({WithValue(kPagedOid, Hex("300702010204026332"), true)}));

  ScriptedDirectory summed;
  summed.Serve(kThreePages);
  tools_test::ClientResult totals = RunDirquery(summed, {"-L", "-E", "pr=2/noprompt"});
  EXPECT_EQ(summed.Finish(), "");
  const std::string summary = "\n# numResponses: 7\n# numEntries: 4\n";
  ASSERT_GE(totals.out.size(), summary.size());
  EXPECT_EQ(totals.out.substr(totals.out.size() - summary.size()), summary);
  EXPECT_EQ(totals.out.find("# numResponses"), totals.out.size() - summary.size() + 1);
}

// Every page carries the generic controls of the command line, a paged-results value with the
// newest cookie, and the dereference value encoded for the first page.
TEST(Paging, EachPageCarriesItsControls) {
  ScriptedDirectory dir;
  dir.Serve({kThreePages[0], kThreePages[2]});
  tools_test::ClientResult r = RunDirquery(
      dir, {"-LLL", "-E", "1.2.3=:v", "-E", "pr=2/noprompt", "-E", "!deref=member:cn"});
  EXPECT_EQ(dir.Finish(), "");
  EXPECT_EQ(r.status, 0) << r.err;
  const Ctrl generic = WithValue("1.2.3", "v");
  const Ctrl deref = WithValue("1.3.6.1.4.1.4203.666.5.16",
                               Hex("3010300e04066d656d62657230040402636e"), true);
  std::vector<SeenSearch> searches = dir.Searches();
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0].controls,
            ControlsText({generic, WithValue(kPagedOid, Hex("30050201020400")), deref}));
  EXPECT_EQ(searches[1].controls,
            ControlsText({generic, WithValue(kPagedOid, Hex("300702010204026331")), deref}));
}

// A failed page ends the paging with its result code.
TEST(Paging, AFailedPageEndsIt) {
  ScriptedDirectory dir;
  dir.Serve({kThreePages[0], {Result(53)}});
  tools_test::ClientResult r = RunDirquery(dir, {"-LLL", "-E", "pr=2/noprompt"});
  EXPECT_EQ(dir.Finish(), "");
  EXPECT_EQ(r.status, 53);
  EXPECT_EQ(r.err, "Server is unwilling to perform (53)\n");
}

// An empty answer moves the window on by the after count over the content count the server
// gave; a typed window replaces it. Each request carries the server's last context. The end
// of the input ends the windows.
TEST(VirtualListView, WindowsMovedThroughThePrompt) {
  ScriptedDirectory dir;
  dir.Serve({{Entry("cn=a", {}), Entry("cn=b", {}),
              Result(0, "", "", {}, {WindowResponse(1, 10, "ctx1")})},
             {Entry("cn=b", {}), Entry("cn=c", {}),
              Result(0, "", "", {}, {WindowResponse(2, 10, "ctx2")})},
             {Entry("cn=s", {}), Result(0, "", "", {}, {WindowResponse(5, 10, "ctx3")})}});
  tools_test::ClientResult r =
      RunDirquery(dir, {"-LLL", "-E", "sss=cn", "-E", "vlv=0/1/1/0"}, "\n1/0:Sm\n");
  EXPECT_EQ(dir.Finish(), "");
  const std::string prompt =
      "Press [before/after(/offset/count|:value)] Enter for the next window.\n";
  EXPECT_EQ(r.out,
            "dn: cn=a\n\ndn: cn=b\n\n# vlvResult: pos=1 count=10 context=Y3R4MQ== (0) Success\n" +
                prompt +
                "dn: cn=b\n\ndn: cn=c\n\n# vlvResult: pos=2 count=10 context=Y3R4Mg== (0) "
                "Success\n" +
                prompt + "dn: cn=s\n\n# vlvResult: pos=5 count=10 context=Y3R4Mw== (0) Success\n" +
                prompt);
  EXPECT_EQ(r.status, 0);
  std::vector<SeenSearch> searches = dir.Searches();
  ASSERT_EQ(searches.size(), 3u);
  const Ctrl sort = WithValue(kSortOid, Hex("30063004 0402636e"));
  EXPECT_EQ(searches[0].controls,
            ControlsText({sort, WithValue(kVlvOid, Hex("300e 020100 020101 a006 020101 020100"))}));
  EXPECT_EQ(searches[1].controls,
            ControlsText({sort, WithValue(kVlvOid, Hex("3014 020100 020101 a006 020102 02010a"
                                                       "040463747831"))}));
  EXPECT_EQ(searches[2].controls,
            ControlsText({sort, WithValue(kVlvOid, Hex("3010 020101 020100 8102536d"
                                                       "040463747832"))}));
}

// An answer that is no window ends the client.
TEST(VirtualListView, ABadAnswerEndsIt) {
  ScriptedDirectory dir;
  dir.Serve({{Result(0, "", "", {}, {WindowResponse(1, 10, "ctx1")})}});
  tools_test::ClientResult r =
      RunDirquery(dir, {"-LLL", "-E", "sss=cn", "-E", "vlv=0/1/1/0"}, "later\n");
  EXPECT_EQ(dir.Finish(), "");
  EXPECT_EQ(r.err, "VLV control value \"later\" invalid\n");
  EXPECT_EQ(r.status, 1);
}

// A refresh-and-persist search goes on after its result; once the response limit has been
// reached after the last intermediate response, a cancel is sent, and its response ends it.
TEST(ContentSynchronisation, CancelledAfterTheResponseLimit) {
  ScriptedDirectory dir;
  ldap_test::ScriptedPeer &peer = dir.Bound();
  peer.Receive()
      .Send(Pdu(Intermediate(kSyncInfoOid), 2))
      .Send(Pdu(Entry("cn=a", {}), 2))
      .Send(Pdu(Entry("cn=b", {}), 2))
      .Receive()
      .Send(Pdu(Result(118), 2))
      .Send(Pdu(Extended(3, ""), 2))
      .Expect(ldap_test::Unbind(4))
      .ExpectClosed();
  peer.Start();
  tools_test::ClientResult r = RunDirquery(dir, {"-LLL", "-E", "sync=rp//2"});
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(r.out,
            "SyncInfo Received\n\ndn: cn=a\n\ndn: cn=b\n\n\nCancelled \ncancel_msgid = 3\n");
  EXPECT_EQ(r.err, "Cancelled (118)\nldap_result: Success (0)\n");
  EXPECT_EQ(r.status, 0);

  std::vector<std::string> pdus = peer.Received();
  ASSERT_EQ(pdus.size(), 4u);
  SeenSearch search = SearchOf(pdus[1]);
  EXPECT_EQ(search.controls, ControlsText({WithValue(kSyncOid, Hex("30030a0103"))}));
  // The cancel names the search: SEQUENCE { INTEGER 2 }.
  berval bv{pdus[2].size(), pdus[2].data()};
  BerElement *ber = ber_init(&bv);
  ber_int_t id = 0;
  char *oid = nullptr;
  berval value{};
  ASSERT_NE(ber_scanf(ber, "{i{am", &id, &oid, &value), LBER_ERROR);
  EXPECT_EQ(id, 3);
  EXPECT_STREQ(oid, "1.3.6.1.1.8");
  EXPECT_EQ(ber_test::HexOf(value.bv_val, value.bv_len), "3003020102");
  ber_memfree(oid);
  ber_free(ber, 1);
}

// ---- Exit statuses ---------------------------------------------------------------------------

// A critical abandon acts at the first wait: the search is abandoned and the client ends with
// the status of an interrupt.
TEST(ExitStatus, InterruptedWhileWaiting) {
  ScriptedDirectory dir;
  ldap_test::ScriptedPeer &peer = dir.Bound();
  peer.Receive()
      .Expect(Hex("3006020103500102"))
      .Expect(ldap_test::Unbind(4))
      .ExpectClosed();
  peer.Start();
  tools_test::ClientResult r = RunDirquery(dir, {"-LLL", "-e", "!abandon"});
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(r.err, "got interrupt, abandon got 0: Success\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 118);
}

// A dry run connects and binds but sends no search, and pages no further.
TEST(ExitStatus, DryRunSendsNothing) {
  ScriptedDirectory dir;
  dir.Serve({});
  tools_test::ClientResult r = RunDirquery(dir, {"-n", "-E", "pr=5", "(cn=a)"});
  EXPECT_EQ(dir.Finish(), "");
  EXPECT_EQ(r.out,
            "# extended LDIF\n#\n# LDAPv3\n# base <> (default) with scope subtree\n"
            "# filter: (cn=a)\n# requesting: ALL\n# with pagedResults control: size=5\n#\n\n");
  EXPECT_EQ(r.status, 0);
}

// A search that cannot be sent ends with the library's code as its low byte.
TEST(ExitStatus, SearchThatCannotBeSent) {
  ScriptedDirectory dir;
  ldap_test::ScriptedPeer &peer = dir.Bound();
  peer.Expect(ldap_test::Unbind(3))
      .ExpectClosed();
  peer.Start();
  tools_test::ClientResult r = RunDirquery(dir, {"-LLL", "(cn=a"});
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(r.err, "ldap_search_ext: Bad search filter (-7)\n");
  EXPECT_EQ(r.status, 249);
}

// A server that closes the connection during the search: the wait fails, and its code is the
// status.
TEST(ExitStatus, ServerGoneDuringTheSearch) {
  ScriptedDirectory dir;
  ldap_test::ScriptedPeer &peer = dir.Bound();
  peer.Receive().Close();
  peer.Start();
  tools_test::ClientResult r = RunDirquery(dir, {});
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(r.err, "ldap_result: Can't contact LDAP server (-1)\n");
  EXPECT_EQ(r.out.substr(r.out.size() - 19), "\n# numResponses: 0\n");
  EXPECT_EQ(r.status, 255);
}

}  // namespace
