// Sync cookies: composing, parsing (with malformed cookies), copying, freeing and the server ids
// of CSNs.
#include "core/sync_cookie.h"

#include <cstring>
#include <string>
#include <vector>

#include "case_name.h"
#include "memory/memory.h"
#include "vds/ldap.h"
#include "vdsd/builtin_schema/builtin_schema_fixture.h"

namespace core_test {
namespace {

// Checks the sync cookie functions in both directions: ids and CSNs to text, and text back to a
// SyncCookie. Two table-driven suites cover the text format, a third covers the server id inside a
// single CSN, and the remaining tests follow cookies through copying, resetting, sorting and
// inserting. The CSN texts and the server ids are parallel arrays, so most checks compare them
// side by side. Ownership runs through all of it: text that a cookie only borrows has to be
// detached before vds_sync_cookie_free, while composed or duplicated text is released by it.
constexpr const char *kSid1 = "20260101000000.000001Z#000000#001#000000";
constexpr const char *kSid2 = "20260101000000.000002Z#000000#002#000000";
constexpr const char *kSid1a = "20260101000000.000003Z#000000#001#000000";

// A null pointer prints as "<null>", so a failed comparison can tell a missing value from an empty
// one. The length decides where the text ends, not a NUL.
std::string str(const berval &v) {
  return v.bv_val == nullptr ? "<null>" : std::string(v.bv_val, v.bv_len);
}

// Builds the list form the cookie functions take: one berval per CSN and a closing one with a null
// pointer. The elements borrow the caller's string literals, so the list must not be freed element
// by element. Its size() is one more than the number of CSNs, which is why callers pass the count
// separately.
std::vector<berval> csn_list(std::initializer_list<const char *> texts) {
  std::vector<berval> list;
  for (const char *t : texts) list.push_back(berval{std::strlen(t), const_cast<char *>(t)});
  list.push_back(berval{0, nullptr});
  return list;
}

// The thread layer and the allocator hooks the cookie functions allocate through.
class CookieTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once per suite and before its first test, so the hooks are in place
  // before a cookie function allocates.
  static void SetUpTestSuite() {
    ldap_pvt_thread_initialize();
    vds_sl_mem_init();
  }
};

// ---- Composing -------------------------------------------------------------------------------

struct ComposeCase {
  const char *name;
  // A negative id means "none": a sid of -1 leaves out the sid part, and a rid of -1 gives an
  // empty cookie.
  int rid;
  int sid;
  std::vector<const char *> csns;  // empty: no list
  const char *text;
};

class Compose : public CookieTest, public ::testing::WithParamInterface<ComposeCase> {};

// The expected texts show the layout: rid as at least three decimal digits, sid as at least three
// hex digits, then the CSNs joined by semicolons. Thus rid 5 and sid 0x1a become
// "rid=005,sid=01a".
TEST_P(Compose, WritesTheCookieText) {
  const ComposeCase &c = GetParam();
  std::vector<berval> list;
  for (const char *t : c.csns) list.push_back(berval{std::strlen(t), const_cast<char *>(t)});
  list.push_back(berval{0, nullptr});
  berval out = {0, nullptr};
  // A case without CSNs passes a null pointer here, not a list that holds only the terminator.
  vds_compose_sync_cookie(nullptr, &out, c.csns.empty() ? nullptr : list.data(), c.rid, c.sid);
  // Holds for the case without a rid as well: its result is an allocated empty string, not a null
  // pointer, and is freed like the others.
  ASSERT_NE(out.bv_val, nullptr);
  EXPECT_EQ(std::string(out.bv_val), c.text);  // NUL-terminated at its length
  EXPECT_EQ(out.bv_len, std::strlen(c.text));
  ch_free(out.bv_val);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Compose,
    ::testing::Values(
        ComposeCase{"RidSidTwoCsns", 5, 0x1a, {kSid1, kSid2},
                    "rid=005,sid=01a,csn=20260101000000.000001Z#000000#001#000000;"
                    "20260101000000.000002Z#000000#002#000000"},
        ComposeCase{"RidOneCsn", 12, -1, {kSid1},
                    "rid=012,csn=20260101000000.000001Z#000000#001#000000"},
        ComposeCase{"NoRidIsEmptyEvenWithCsns", -1, 3, {kSid1}, ""},
        ComposeCase{"RidOnly", 7, -1, {}, "rid=007"},
        ComposeCase{"RidSidNoCsn", 7, 0xfff, {}, "rid=007,sid=fff"},
        ComposeCase{"EmptyListIsNoCsn", 999, 0, {}, "rid=999,sid=000"},
        // Out-of-range ids take more digits; the text is still whole.
        ComposeCase{"RidAboveRange", 1000, 0x1000, {kSid1},
                    "rid=1000,sid=1000,csn=20260101000000.000001Z#000000#001#000000"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Parsing ---------------------------------------------------------------------------------

struct ParseCase {
  const char *name;
  const char *text;  // nullptr: no text
  // When this is nonzero, the test leaves the id and CSN expectations below unchecked.
  int rc;
  int rid;
  // The text is hex, so "sid=abc" is expected as 0xabc, which is 2748. A sid that the text doesn't
  // give is expected as -1.
  int sid;
  std::vector<std::string> csns;  // after sorting
  // Entry i belongs to entry i of csns; both must have sc_numcsns elements.
  std::vector<int> sids;
};

class Parse : public builtin_schema_test::BuiltinSchema, public ::testing::WithParamInterface<ParseCase> {};

// Parses borrowed text in place and turns the two result arrays into vectors, so that one
// comparison covers both length and order.
TEST_P(Parse, ReadsRidSidAndSortedCsns) {
  const ParseCase &c = GetParam();
  SyncCookie cookie{};
  // Length 0 makes ber_str2bv measure the string, and the third argument of 0 makes it point at
  // the literal instead of copying it. Without a text the berval stays null, which the parser has
  // to reject.
  if (c.text != nullptr) ber_str2bv(c.text, 0, 0, &cookie.sc_octet_str);
  const char *before = cookie.sc_octet_str.bv_val;
  ASSERT_EQ(vds_parse_sync_cookie(&cookie, nullptr), c.rc);
  EXPECT_EQ(cookie.sc_octet_str.bv_val, before);  // the text is not copied
  if (c.rc == 0) {
    EXPECT_EQ(cookie.sc_rid, c.rid);
    EXPECT_EQ(cookie.sc_sid, c.sid);
    std::vector<std::string> csns;
    std::vector<int> sids;
    for (int i = 0; i < cookie.sc_numcsns; ++i) {
      csns.push_back(str(cookie.sc_ctxcsn[i]));
      sids.push_back(cookie.sc_sids[i]);
    }
    EXPECT_EQ(csns, c.csns);
    EXPECT_EQ(sids, c.sids);
    // A cookie without CSNs may have no array at all. Where there is one, it must end in a null
    // berval just past the last counted CSN.
    if (cookie.sc_ctxcsn != nullptr) {
      EXPECT_EQ(cookie.sc_ctxcsn[cookie.sc_numcsns].bv_val, nullptr);
    }
  }
  // The text is a string literal. Left in place, it would be handed to the allocator by the free
  // call below.
  BER_BVZERO(&cookie.sc_octet_str);  // borrowed
  vds_sync_cookie_free(&cookie, 0);
}

// The cases separate two kinds of bad input. A bad rid or sid fails the whole cookie, as
// "sid=0g1,rid=001" does although its rid is fine. A bad CSN only shortens the list and the parse
// still returns 0, so "rid=003,csn=nothing" yields rid 3 and no CSNs. The limits are 999 for rid
// and fff for sid; a fourth digit is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, Parse,
    ::testing::Values(
        ParseCase{"NoText", nullptr, -1, -1, -1, {}, {}},
        ParseCase{"FourCharacters", "rid=", -1, -1, -1, {}, {}},
        ParseCase{"RidAlone", "rid=001", 0, 1, -1, {}, {}},
        ParseCase{"RidTooLarge", "rid=1000", -1, -1, -1, {}, {}},
        ParseCase{"RidLetter", "rid=a01", -1, -1, -1, {}, {}},
        ParseCase{"RidNoDigitBeforeComma", "rid=,sid=001", -1, -1, -1, {}, {}},
        ParseCase{"RidTrailingGarbage", "rid=12x", -1, -1, -1, {}, {}},
        ParseCase{"SidTooLarge", "rid=001,sid=1000", -1, -1, -1, {}, {}},
        ParseCase{"SidNotHex", "sid=0g1,rid=001", -1, -1, -1, {}, {}},
        ParseCase{"RidSid", "rid=123,sid=abc", 0, 123, 0xabc, {}, {}},
        ParseCase{"Composed", "rid=005,sid=01a,csn=20260101000000.000001Z#000000#001#000000;"
                              "20260101000000.000002Z#000000#002#000000",
                  0, 5, 0x1a, {kSid1, kSid2}, {1, 2}},
        // Parts in any order; the CSNs come out sorted by server id.
        ParseCase{"CsnsFirstSorted",
                  "csn=20260101000000.000002Z#000000#002#000000;"
                  "20260101000000.000001Z#000000#001#000000,rid=002",
                  0, 2, -1, {kSid1, kSid2}, {1, 2}},
        ParseCase{"UnknownPartsSkipped", "rid=004,x=y,sid=002", 0, 4, 2, {}, {}},
        // A malformed CSN ends the list; the parts before and the ids stay.
        ParseCase{"BadCsnEndsList",
                  "rid=003,csn=20260101000000.000001Z#000000#001#000000;garbage#x;"
                  "20260101000000.000002Z#000000#002#000000",
                  0, 3, -1, {kSid1}, {1}},
        ParseCase{"CsnWithoutHash", "rid=003,csn=nothing", 0, 3, -1, {}, {}},
        // Two CSNs of one server id: the sort gives up and keeps the order.
        ParseCase{"SameServerIdKeepsOrder",
                  "rid=001,csn=20260101000000.000003Z#000000#001#000000;"
                  "20260101000000.000001Z#000000#001#000000",
                  0, 1, -1, {kSid1a, kSid1}, {1, 1}}),
    [](const auto &info) { return std::string(info.param.name); });

class CookieSchema : public builtin_schema_test::BuiltinSchema {};

TEST_F(CookieSchema, ComposedCookiesParseBack) {
  auto list = csn_list({kSid1, kSid2});
  berval text = {0, nullptr};
  vds_compose_sync_cookie(nullptr, &text, list.data(), 42, 0x7);
  SyncCookie cookie{};
  // Copies only the pointer and length, so the cookie now owns the composed buffer. The free call
  // below releases it, and text must not be used or freed after that.
  cookie.sc_octet_str = text;
  ASSERT_EQ(vds_parse_sync_cookie(&cookie, nullptr), 0);
  EXPECT_EQ(cookie.sc_rid, 42);
  EXPECT_EQ(cookie.sc_sid, 7);
  ASSERT_EQ(cookie.sc_numcsns, 2);
  EXPECT_EQ(str(cookie.sc_ctxcsn[0]), kSid1);
  EXPECT_EQ(str(cookie.sc_ctxcsn[1]), kSid2);
  // The second argument of 0 keeps the record itself, which lives on the stack here, and clears
  // its fields, as the checks below confirm. Records from ch_calloc are freed with 1 instead.
  vds_sync_cookie_free(&cookie, 0);
  EXPECT_EQ(cookie.sc_octet_str.bv_val, nullptr);
  EXPECT_EQ(cookie.sc_ctxcsn, nullptr);
  EXPECT_EQ(cookie.sc_sids, nullptr);
  EXPECT_EQ(cookie.sc_numcsns, 0);
}

// The source text lists server id 2 before 1. The copies must hold the sorted arrays together with
// the text in its old order, which shows that parsing doesn't rewrite the text.
TEST_F(CookieSchema, DupCopiesEverythingButTheLink) {
  auto *src = static_cast<SyncCookie *>(ch_calloc(1, sizeof(SyncCookie)));
  // The third argument of 1 makes a heap copy, because freeing src later releases this text too.
  ber_str2bv("rid=010,sid=003,csn=20260101000000.000002Z#000000#002#000000;"
             "20260101000000.000001Z#000000#001#000000",
             0, 1, &src->sc_octet_str);
  ASSERT_EQ(vds_parse_sync_cookie(src, nullptr), 0);
  SyncCookie other{};
  // Gives the source a link to a stack record. The copies must come out with a null link, and
  // freeing src must not follow it.
  src->sc_next = &other;

  EXPECT_EQ(vds_dup_sync_cookie(nullptr, nullptr), nullptr);
  SyncCookie *copy = vds_dup_sync_cookie(nullptr, src);
  ASSERT_NE(copy, nullptr);
  // Into an existing record, whose old contents go.
  auto *reused = static_cast<SyncCookie *>(ch_calloc(1, sizeof(SyncCookie)));
  // Fills the record with one CSN and its text first, so the copy has old contents to replace with
  // two CSNs.
  vds_init_sync_cookie_ctxcsn(reused);
  EXPECT_EQ(vds_dup_sync_cookie(reused, src), reused);
  // Freed before the checks on purpose: a copy that shared a pointer with src would now be reading
  // released memory.
  vds_sync_cookie_free(src, 1);  // the copies own their own storage

  for (SyncCookie *c : {copy, reused}) {
    EXPECT_EQ(c->sc_rid, 10);
    EXPECT_EQ(c->sc_sid, 3);
    EXPECT_EQ(c->sc_next, nullptr);
    ASSERT_EQ(c->sc_numcsns, 2);
    EXPECT_EQ(str(c->sc_ctxcsn[0]), kSid1);
    EXPECT_EQ(str(c->sc_ctxcsn[1]), kSid2);
    EXPECT_EQ(c->sc_ctxcsn[2].bv_val, nullptr);
    EXPECT_EQ(c->sc_sids[0], 1);
    EXPECT_EQ(c->sc_sids[1], 2);
    EXPECT_EQ(str(c->sc_octet_str),
              "rid=010,sid=003,csn=20260101000000.000002Z#000000#002#000000;"
              "20260101000000.000001Z#000000#001#000000");
    vds_sync_cookie_free(c, 1);
  }
  vds_sync_cookie_free(nullptr, 1);
}

TEST_F(CookieTest, InitContextCsnHoldsTheZeroCsn) {
  EXPECT_EQ(vds_init_sync_cookie_ctxcsn(nullptr), -1);
  SyncCookie cookie{};
  // A value other than -1 shows that initialising resets the sid rather than leaving it alone.
  cookie.sc_sid = 5;
  ASSERT_EQ(vds_init_sync_cookie_ctxcsn(&cookie), 0);
  EXPECT_EQ(str(cookie.sc_octet_str), "csn=19000101000000Z#000000#00#000000");
  ASSERT_EQ(cookie.sc_numcsns, 1);
  EXPECT_EQ(str(cookie.sc_ctxcsn[0]), "19000101000000Z#000000#00#000000");
  EXPECT_EQ(cookie.sc_ctxcsn[1].bv_val, nullptr);
  EXPECT_EQ(cookie.sc_sid, -1);
  vds_sync_cookie_free(&cookie, 0);
}

struct SidCase {
  const char *csn;
  int sid;
};

// The server id is the third field between '#' signs, read as one to three hex digits in either
// case. A '#' has to follow it: "a#b#7#" gives 7 even with nothing after it, while a CSN ending in
// "#001" gives -1. A "0x" prefix is refused, although strtol in base 16 would accept it.
class CsnSid : public ::testing::TestWithParam<SidCase> {};

TEST_P(CsnSid, ReadsTheThirdField) {
  std::string text = GetParam().csn;
  // The berval points into text, whose data() is writable, so text must outlive the call.
  berval v = {text.size(), text.data()};
  EXPECT_EQ(vds_parse_csn_sid(&v), GetParam().sid) << text;
}

// CSNs contain '#' and '.', which GoogleTest doesn't allow in test names, so they can't be used as
// names directly.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsnSid,
    ::testing::Values(SidCase{"20260101000000.000001Z#000000#001#000000", 1},
                      SidCase{"20260101000000.000001Z#000000#fff#000000", 0xfff},
                      SidCase{"20260101000000.000001Z#000000#AbC#000000", 0xabc},
                      SidCase{"20260101000000.000001Z#000000#1000#000000", -1},
                      SidCase{"20260101000000.000001Z#000000##000000", -1},
                      SidCase{"20260101000000.000001Z#000000#0x1#000000", -1},
                      SidCase{"20260101000000.000001Z#000000#001", -1},
                      SidCase{"a#b#c#d", 0xc}, SidCase{"a#b#g#d", -1}, SidCase{"a#b#7#", 7}, SidCase{"", -1}),
    [](const ::testing::TestParamInfo<SidCase> &i) { return vds_test::Spelled(i.param.csn); });

TEST_F(CookieTest, SortAndInsertKeepCsnsAndIdsTogether) {
  auto list = csn_list({"c#0#003#0", "a#0#001#0", "b#0#002#0"});
  int sids[3] = {3, 1, 2};
  // The count leaves out the terminator. Both arrays must be reordered in step: c, a, b with 3, 1,
  // 2 becomes a, b, c with 1, 2, 3.
  EXPECT_EQ(vds_sort_csn_sids(list.data(), sids, 3, nullptr), 0);
  EXPECT_EQ(str(list[0]) + " " + str(list[1]) + " " + str(list[2]),
            "a#0#001#0 b#0#002#0 c#0#003#0");
  EXPECT_EQ(std::vector<int>(sids, sids + 3), (std::vector<int>{1, 2, 3}));

  // The result is a new heap array that the caller releases with ch_free.
  int *parsed = vds_parse_csn_sids(list.data(), 3, nullptr);
  EXPECT_EQ(std::vector<int>(parsed, parsed + 3), (std::vector<int>{1, 2, 3}));
  ch_free(parsed);

  auto dups = csn_list({"b#0#002#0", "a#0#002#0"});
  int dup_sids[2] = {2, 2};
  // Two equal ids have no defined order, so the sort reports an error and the first element stays
  // where it was.
  EXPECT_EQ(vds_sort_csn_sids(dups.data(), dup_sids, 2, nullptr), LDAP_TYPE_OR_VALUE_EXISTS);
  EXPECT_EQ(str(dups[0]), "b#0#002#0");

  SyncCookie cookie{};
  berval a = {9, const_cast<char *>("a#0#001#0")};
  berval c = {9, const_cast<char *>("c#0#003#0")};
  berval b = {9, const_cast<char *>("b#0#002#0")};
  vds_insert_csn_sids(&cookie, 0, 1, &a);
  vds_insert_csn_sids(&cookie, 1, 3, &c);
  // The second argument is the position to insert at, and the caller picks it. Position 1 is taken
  // by c, so c and its id must move up to position 2, with the terminator after them.
  vds_insert_csn_sids(&cookie, 1, 2, &b);
  ASSERT_EQ(cookie.sc_numcsns, 3);
  EXPECT_EQ(str(cookie.sc_ctxcsn[0]) + " " + str(cookie.sc_ctxcsn[1]) + " " +
                str(cookie.sc_ctxcsn[2]),
            "a#0#001#0 b#0#002#0 c#0#003#0");
  EXPECT_EQ(cookie.sc_ctxcsn[3].bv_val, nullptr);
  EXPECT_EQ(std::vector<int>(cookie.sc_sids, cookie.sc_sids + 3), (std::vector<int>{1, 2, 3}));
  EXPECT_NE(cookie.sc_ctxcsn[0].bv_val, a.bv_val);  // heap copies
  vds_sync_cookie_free(&cookie, 0);
}

}  // namespace
}  // namespace core_test
