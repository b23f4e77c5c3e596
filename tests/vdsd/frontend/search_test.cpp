// The search request through its decoder and the frontend: the refusals and their texts, the
// choice of the database with the default referral, the replica rule, the default limits, the
// attribute names the database is given, the subschema entry and the request lines.
#include <string>
#include <vector>

#include "base/request_settings.h"
#include "case_name.h"
#include "frontend/search.h"
#include "frontend_fixture.h"
#include "schema/attribute_type.h"
#include "send/send.h"
#include "vdsd/builtin_schema/der_builder.h"

namespace frontend_test {
namespace {

using vds_test::CaseName;

constexpr int kDisconnect = -1025;

class SearchTest : public FrontendTest {
 protected:
  int Search(const SearchArgs &a) { return Run(do_search, LDAP_REQ_SEARCH, SearchBody(a)); }
};

struct RefusalCase {
  const char *name;
  SearchArgs args;
  int err;
  const char *text;
};
class SearchRefusals : public SearchTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SearchRefusals, AreSentWithTheirTexts) {
  AddDb("o=org");
  const RefusalCase &c = GetParam();
  EXPECT_EQ(Search(c.args), c.err);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].err, c.err);
  EXPECT_EQ(sent()[0].text, c.text);
  EXPECT_EQ(db_seen().searches, 0);
}

SearchArgs With(std::string base, int scope, int deref, int size, int time) {
  SearchArgs a;
  a.base = std::move(base);
  a.scope = scope;
  a.deref = deref;
  a.size = size;
  a.time = time;
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SearchRefusals,
    ::testing::Values(
        // The time limit is tested first although the size limit comes first on the wire.
        RefusalCase{"negative time and size", With("o=org", 2, 0, -1, -1), 2,
                    "invalid time limit"},
        RefusalCase{"negative size", With("o=org", 2, 0, -5, 0), 2, "invalid size limit"},
        RefusalCase{"scope 4", With("o=org", 4, 0, 0, 0), 2, "invalid scope"},
        RefusalCase{"negative scope", With("o=org", -1, 0, 0, 0), 2, "invalid scope"},
        RefusalCase{"deref 4", With("o=org", 2, 4, 0, 0), 2, "invalid deref"},
        RefusalCase{"invalid base", With("not a dn", 2, 0, 0, 0), 34, "invalid DN"},
        // A referral without URLs, which the connection's sender turns into noSuchObject.
        RefusalCase{"no database and no default referral", With("o=elsewhere", 2, 0, 0, 0), 10,
                    ""}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return CaseName(info.param.name); });

TEST_F(SearchTest, UndecodableRequestsCloseTheConnection) {
  for (int fields : {0, 1, 2}) {
    EXPECT_EQ(Run(do_search, LDAP_REQ_SEARCH, TruncatedSearch(fields)), kDisconnect) << fields;
  }
  // A broken filter, and a request without its attribute list.
  SearchArgs a = With("o=org", 2, 0, 0, 0);
  a.broken_filter = true;
  EXPECT_EQ(Search(a), kDisconnect);
  a.broken_filter = false;
  a.no_attribute_list = true;
  EXPECT_EQ(Search(a), kDisconnect);
  EXPECT_TRUE(sent().empty());
}

TEST_F(SearchTest, NoDatabaseRefersToTheDefaultReferralRewritten) {
  AddDb("o=org");
  berval url;
  ber_str2bv("ldap://other.example/", 0, 1, &url);
  ber_bvarray_add(&default_referral, &url);
  EXPECT_EQ(Search(With("ou=a,o=elsewhere", 1, 0, 0, 0)), 10);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].err, 10);
  EXPECT_EQ(sent()[0].refs, (std::vector<std::string>{"ldap://other.example/ou=a,o=elsewhere??one"}));
}

TEST_F(SearchTest, DatabaseWithoutSearchSlotIsUnwilling) {
  BackendDB *be = AddDb("o=org");
  static BackendType no_search;
  no_search = *be->be_info;
  no_search.bi_op_search = nullptr;
  be->be_info = &no_search;
  EXPECT_EQ(Search(With("ou=a,o=org", 2, 0, 0, 0)), 53);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].text, "operation not supported within namingContext");
}

TEST_F(SearchTest, ReplicaAskedNotToUseItsCopy) {
  ASSERT_EQ(register_supported_control2("1.3.6.1.1.22", VDS_USE_SEARCH | VDS_USE_READ, nullptr,
                                        nullptr, 0, &vds_cids.sc_dontUseCopy),
            0);
  BackendDB *be = AddDb("o=org");
  be->be_flags |= VDS_DBFLAG_SHADOW;
  // The control's state is what its parser would leave; the decoder runs with it set.
  struct Hook {
    static int Search(Operation *op, Reply *rs) {
      op->o_ctrl_flags[vds_cids.sc_dontUseCopy] = VDS_CONTROL_CRITICAL;
      return fe_op_search(op, rs);
    }
  };
  frontendDB->be_info->bi_op_search = Hook::Search;
  EXPECT_EQ(Search(With("cn=x,o=org", 0, 0, 0, 0)), 53);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].text, "copy not used; no referral information available");

  berval url;
  ber_str2bv("ldap://master.example/", 0, 1, &url);
  ber_bvarray_add(&be->be_update_refs, &url);
  EXPECT_EQ(Search(With("cn=x,o=org", 0, 0, 0, 0)), 10);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1].refs, (std::vector<std::string>{"ldap://master.example/cn=x,o=org??base"}));
  EXPECT_EQ(db_seen().searches, 0);
}

TEST_F(SearchTest, DatabaseGetsTheDefaultLimits) {
  AddDb("o=org");
  EXPECT_EQ(Search(With("o=org", 2, 0, 0, 0)), 0);
  EXPECT_EQ(db_seen().searches, 1);
  EXPECT_EQ(db_seen().size_limit, 500);
  EXPECT_EQ(db_seen().time_limit, 3600);
  EXPECT_EQ(Search(With("o=org", 2, 0, 20, 7)), 0);
  EXPECT_EQ(db_seen().size_limit, 20);
  EXPECT_EQ(db_seen().time_limit, 7);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1].err, 0);
}

TEST_F(SearchTest, EmptyBaseTakesTheDefaultSearchBaseUnlessBaseScope) {
  AddDb("o=org");
  ber_str2bv("O=Org", 0, 1, &default_search_base);
  ber_str2bv("o=org", 0, 1, &default_search_nbase);
  EXPECT_EQ(Search(With("", 1, 0, 0, 0)), 0);
  EXPECT_EQ(db_seen().base, "o=org");
  // Base scope on the empty DN is the root DSE, never the default base.
  Search(With("", 0, 0, 0, 0));
  EXPECT_EQ(db_seen().searches, 1);
}

TEST_F(SearchTest, AttributeNamesAreResolvedOrIgnored) {
  AddDb("o=org");
  SearchArgs a = With("o=org", 2, 0, 0, 0);
  a.attrs = {"cn", "1.1", "*", "+", "@person", "foo;x-tag", "bad name"};
  EXPECT_EQ(Search(a), 0);
  EXPECT_EQ(db_seen().attrs,
            (std::vector<std::string>{"cn", "1.1", "*", "+", "@person", "foo;x-tag", "1.1"}));
}

// Lists asked in turn, each twice in a row and again after others, as a worker keeps the last
// one it resolved: each time every name has the description it has when resolved afresh.
TEST_F(SearchTest, AttributeListsAskedAgainResolveAsTheFirstTime) {
  AddDb("o=org");
  struct ListCase {
    std::vector<std::string> names;
    std::vector<std::string> descs;
  };
  const ListCase kLists[] = {
      {{"o", "OU", "2.5.4.31", "*", "+"}, {"o", "ou", "member", "", ""}},
      {{"o", "ou;lang-en", "organizationName"}, {"o", "ou;lang-en", "o"}},
      {{"ou", "undefinedName", "1.1"}, {"ou", "", ""}},
      {{"o", "OU", "2.5.4.31", "*"}, {"o", "ou", "member", ""}},
      {{"o", "Ou", "2.5.4.31", "*", "+"}, {"o", "ou", "member", "", ""}},
      {{}, {}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const ListCase &list : kLists) {
      SearchArgs a = With("o=org", 2, 0, 0, 0);
      a.attrs = list.names;
      for (int again = 0; again < 2; ++again) {
        ASSERT_EQ(Search(a), 0);
        EXPECT_EQ(db_seen().attrs, list.names);
        EXPECT_EQ(db_seen().descs, list.descs)
            << "round " << round << ", time " << again << ", first name "
            << (list.names.empty() ? "" : list.names[0]);
      }
    }
  }
}

// The number each request's list is noted with for the entry sender: the same for a list asked
// again in the same or other bytes while it is the one kept, a new one once another list was
// kept in between, none for a list that cannot be kept; and the note is gone once the request
// ends.
TEST_F(SearchTest, AttributeListsAreNotedWithTheNumberOfTheListKept) {
  AddDb("o=org");
  auto noted = [&](const std::vector<std::string> &names) {
    SearchArgs a = With("o=org", 2, 0, 0, 0);
    a.attrs = names;
    EXPECT_EQ(Search(a), 0);
    EXPECT_EQ(db_seen().attrs, names);
    return db_seen().noted;
  };
  const std::uint64_t first = noted({"o", "ou"});
  EXPECT_NE(first, 0u);
  EXPECT_EQ(noted({"o", "ou"}), first) << "the same bytes";
  EXPECT_EQ(noted({"o", "ou"}), first);
  const std::uint64_t other = noted({"o", "OU"});
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, first) << "another spelling is another list";
  const std::uint64_t again = noted({"o", "ou"});
  EXPECT_NE(again, first) << "kept anew after another list";
  EXPECT_NE(again, other);
  EXPECT_EQ(noted({"o", "ou", "undefinedName"}), 0u) << "a list that cannot be kept";
  EXPECT_EQ(noted({}), 0u) << "no list";
  EXPECT_EQ(vds_noted_request_content(nullptr), 0u);
}

// A list kept after it resolved no longer stands once a type it names is gone.
TEST_F(SearchTest, AttributeListResolvesAfreshWhenATypeGoes) {
  AddDb("o=org");
  ASSERT_EQ(register_at("( 1.3.6.1.4.1.99999.92.1 NAME 'probeAttr' SUP name )", nullptr, 0), 0);
  SearchArgs a = With("o=org", 2, 0, 0, 0);
  a.attrs = {"o", "probeAttr"};
  ASSERT_EQ(Search(a), 0);
  EXPECT_EQ(db_seen().descs, (std::vector<std::string>{"o", "probeAttr"}));
  AttributeType *probe = at_find("probeAttr");
  ASSERT_NE(probe, nullptr);
  at_delete(probe);
  ASSERT_EQ(Search(a), 0);
  EXPECT_EQ(db_seen().descs, (std::vector<std::string>{"o", ""}));
}

TEST_F(SearchTest, SubschemaEntryIsAnsweredByTheFrontend) {
  AddDb("o=org");
  ber_str2bv("cn=Subschema", 0, 1, &frontendDB->be_schema_dn);
  ber_str2bv("cn=subschema", 0, 1, &frontendDB->be_schema_ndn);
  SearchArgs a = With("CN=SUBSCHEMA", 0, 0, 3, 0);
  a.filter = "(objectClass=subschema)";
  EXPECT_EQ(Search(a), 0);
  EXPECT_EQ(sent_entries(), (std::vector<std::string>{"cn=Subschema"}));
  a.filter = "(objectClass=person)";
  EXPECT_EQ(Search(a), 0);
  EXPECT_EQ(sent_entries().size(), 1u);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1].err, 0);
  // Below it the search goes to database selection like any other.
  EXPECT_EQ(Search(With("cn=subschema", 1, 0, 0, 0)), LDAP_REFERRAL);
  EXPECT_TRUE(sent().back().refs.empty());
  EXPECT_EQ(db_seen().searches, 0);
  ch_free(frontendDB->be_schema_dn.bv_val);
  ch_free(frontendDB->be_schema_ndn.bv_val);
  BER_BVZERO(&frontendDB->be_schema_dn);
  BER_BVZERO(&frontendDB->be_schema_ndn);
}

TEST_F(SearchTest, RequestLinesAreLoggedAtStats) {
  AddDb("o=org");
  SearchArgs a = With("O=Org", 1, 3, 0, 0);
  a.filter = "(cn=x)";
  a.attrs = {"cn", "sn"};
  std::string log;
  EXPECT_EQ(RunLogged(do_search, LDAP_REQ_SEARCH, SearchBody(a), &log, 5), 0);
  EXPECT_NE(log.find("conn=1000 op=1 SRCH base=\"o=Org\" scope=1 deref=3 filter=\"(cn=x)\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("conn=1000 op=1 SRCH attr=cn sn\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SRCH \"O=Org\" 1 3"), std::string::npos) << log;

  // No attribute list, no attr line.
  a.attrs.clear();
  EXPECT_EQ(RunLogged(do_search, LDAP_REQ_SEARCH, SearchBody(a), &log), 0);
  EXPECT_EQ(log.find("SRCH attr="), std::string::npos) << log;
}

TEST_F(SearchTest, LongAttributeListsAreLoggedInLinesThatFitTheBuffer) {
  AddDb("o=org");
  SearchArgs a = With("o=org", 2, 0, 0, 0);
  for (int i = 0; i < 60; ++i) a.attrs.push_back("attribute" + std::to_string(i));
  a.attrs.push_back(std::string(600, 'x'));
  std::string log;
  EXPECT_EQ(RunLogged(do_search, LDAP_REQ_SEARCH, SearchBody(a), &log), 0);
  std::vector<std::string> lines;
  std::string joined;
  for (std::size_t at = 0; (at = log.find("SRCH attr=", at)) != std::string::npos;) {
    const std::size_t start = at + std::strlen("SRCH attr=");
    const std::size_t end = log.find('\n', start);
    lines.push_back(log.substr(start, end - start));
    at = end;
  }
  ASSERT_GE(lines.size(), 3u);
  for (const std::string &line : lines) EXPECT_LE(line.size(), 511u);
  EXPECT_EQ(lines.back(), std::string(511, 'x'));
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) joined += (i ? " " : "") + lines[i];
  std::string expected;
  for (int i = 0; i < 60; ++i) expected += (i ? " " : "") + std::string("attribute") + std::to_string(i);
  EXPECT_EQ(joined, expected);
}

// A search request of o=org whose attribute list is the given bytes, followed by more bytes
// (the controls behind the request).
std::string SearchWithList(const std::string &list, const std::string &after) {
  const std::string head = Encode([](BerElement *ber) {
    ber_printf(ber, "seeiib", "o=org", 2, 0, 0, 0, 0);
    ldap_pvt_put_filter(ber, "(objectClass=*)");
  });
  return der::Tlv(0x63, head + list) + after;
}

// A list asked again in the same bytes is taken from the bytes the worker kept, without being
// parsed: it must give the database what parsing gives, and leave the request's later bytes to
// be read as parsing leaves them, for every encoding of the same names and whatever follows.
TEST_F(SearchTest, AttributeListsKeptByTheirBytesDecodeAsParsed) {
  AddDb("o=org");
  using der::Tlv;
  auto member = [](unsigned char tag, const std::string &name, bool long_length) {
    return long_length ? std::string(1, static_cast<char>(tag)) + "\x81" +
                             std::string(1, static_cast<char>(name.size())) + name
                       : Tlv(tag, name);
  };
  auto list_of = [&](unsigned char tag, bool long_length) {
    return Tlv(0x30, member(tag, "cn", long_length) + member(tag, "ou", long_length) +
                         member(tag, "o", long_length));
  };
  const std::string minimal = list_of(0x04, false);
  const std::string contents = minimal.substr(2);
  const std::vector<std::string> names{"cn", "ou", "o"};
  struct ListCase {
    const char *name;
    std::string list;
    std::vector<std::string> names;
  };
  const ListCase kLists[] = {
      {"minimal", minimal, names},
      {"long member lengths", list_of(0x04, true), names},
      {"other member tags", list_of(0x80, false), names},
      {"long list length",
       std::string("\x30\x81", 2) + std::string(1, static_cast<char>(contents.size())) +
           contents,
       names},
      {"empty", std::string("\x30\x00", 2), {}},
      {"empty, long length", std::string("\x30\x81\x00", 3), {}},
  };
  const std::string unknown = "1.2.3.4.92";
  auto control = [&](bool critical) {
    std::string c = Tlv(0x04, unknown);
    if (critical) c += Tlv(0x01, std::string(1, '\xff'));
    return Tlv(0xa0, Tlv(0x30, c));
  };
  struct TailCase {
    const char *name;
    std::string after;
    int err;  // the result sent
    bool searched;
  };
  const TailCase kTails[] = {
      {"nothing behind", "", LDAP_SUCCESS, true},
      {"a control it may ignore", control(false), LDAP_SUCCESS, true},
      {"a critical control it does not know", control(true),
       LDAP_UNAVAILABLE_CRITICAL_EXTENSION, false},
  };
  for (int round = 0; round < 2; ++round) {
    for (const ListCase &l : kLists) {
      for (const TailCase &t : kTails) {
        for (int again = 0; again < 2; ++again) {
          const std::string what = std::string(l.name) + ", " + t.name + ", round " +
                                   std::to_string(round) + ", time " + std::to_string(again);
          sent().clear();
          db_seen() = DbSeen{};
          Run(do_search, LDAP_REQ_SEARCH, SearchWithList(l.list, t.after));
          EXPECT_EQ(db_seen().searches, t.searched ? 1 : 0) << what;
          if (t.searched) {
            EXPECT_EQ(db_seen().attrs, l.names) << what;
            EXPECT_EQ(db_seen().descs, l.names) << what;
          } else {
            ASSERT_EQ(sent().size(), 1u) << what;
            EXPECT_EQ(sent()[0].err, t.err) << what;
          }
        }
      }
    }
  }
  // The kept bytes cut short in a request that ends early: not decodable, as parsed.
  Run(do_search, LDAP_REQ_SEARCH, SearchWithList(minimal, ""));
  const std::string cut = minimal.substr(0, minimal.size() - 1);
  EXPECT_EQ(Run(do_search, LDAP_REQ_SEARCH, SearchWithList(cut, "")), kDisconnect);
}

// The request's fields are read one by one unless the element is traced, when ber_scanf
// reads them for its trace lines: every request, whole or with a byte changed anywhere, must
// get the same answer both ways (the worker's kept list is taken only when untraced, too).
TEST_F(SearchTest, RequestsDecodeAlikeWhetherOrNotTheirElementIsTraced) {
  AddDb("o=org");
  SearchArgs a = With("o=org", 2, 0, 5, 7);
  a.filter = "(cn=x)";
  a.attrs = {"cn", "ou", "o"};
  ExpectAlikeTracedOrNot(do_search, LDAP_REQ_SEARCH, SearchBody(a));
}

}  // namespace
}  // namespace frontend_test
