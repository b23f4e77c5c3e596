// The access directive parser: every message from a table of directives, the records it
// builds, insertion and the scope warnings; the unparser's round trips; the text forms of
// masks and levels.
#include <arpa/inet.h>
#include <gmock/gmock.h>

#include "access_fixture.h"
#include "case_name.h"

namespace access_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The length of the result comes from bv_len, not from a terminator, so what acl_unparse sets
// there decides where the text ends. text starts out unset; acl_unparse has to fill both of its
// fields before the string is built.
std::string Unparsed(AccessRule *rule) {
  berval text;
  acl_unparse(rule, &text);
  return std::string(text.bv_val, text.bv_len);
}

// ---- Messages --------------------------------------------------------------------------------

struct MessageCase {
  // Goes into the name of the generated test, so it must be unique in its table and hold just
  // letters, digits or underscores, as gtest demands.
  const char *name;
  const char *directive;  // after the keyword
  // 0 marks a directive that is accepted with a warning, such as AttrDeprecated; 1 marks one that
  // is refused.
  int rc;
  const char *log;  // a piece of the debug output; "acl.conf: line 3: " is the prefix
};

// Rows reach the test through GetParam, so covering a new message means adding a row to kMessages
// and leaving the test body alone.
class ParserMessages : public AccessCases<MessageCase> {};

// The message is looked for as a substring, so other output around it does no harm. A refused
// directive has to meet two more conditions: the usage text follows the message, and the
// database's rule list stays empty.
TEST_P(ParserMessages, LogTheirText) {
  const MessageCase &k = GetParam();
  // Starts at -1, a value no row expects, so a result that was never set can't pass for success or
  // for refusal.
  int rc = -1;
  const std::string log = ParseLogged(k.directive, &rc);
  EXPECT_EQ(rc, k.rc) << log;
  EXPECT_THAT(log, HasSubstr(k.log)) << log;
  // Rows with rc 0 stop here. LevelOne, for instance, advises "onelevel" in place of "level{1}"
  // but still yields a rule, so neither the usage nor an empty list may be demanded of it.
  if (k.rc != 0) {
    EXPECT_THAT(log, HasSubstr("<access clause> ::= access to <what>"));
    // By the time a late word such as "reed" is refused, the to clause has already been read. The
    // null list shows that the part built so far was not left linked, where it would count as a
    // rule.
    EXPECT_EQ(db_->be_acl, nullptr);
  }
}

// Joins the prefix to each message by literal concatenation, which pins the file name and line
// number as well as the wording. ByRegexTooLarge does without it, because its message quotes the
// long pattern first and the row checks just the tail.
#define P "acl.conf: line 3: "
// Each directive is meant to reach one message, so the words before the tested one must be
// acceptable. Near neighbours mark the borders: ssf=big and tls_ssf=-1 are "unable to parse",
// while ssf=0 parses and is then "invalid"; level{-1} is an error, while level{0} and level{1}
// just draw advice. Texts ending in "bad because of " stop there because the reason that follows
// is the regular expression library's own wording.
const MessageCase kMessages[] = {
    {"TwoTo", "to * by * read to * by * read", 1, P "only one to clause allowed in access line\n"},
    {"StarTwice", "to dn=o=x * by * read", 1, P "dn pattern already specified in to clause.\n"},
    {"DnTwice", "to * dn=o=x by * read", 1, P "dn pattern already specified in to clause.\n"},
    {"MissingEquals", "to attrs by * read", 1, P "missing \"=\" in \"attrs\" in to clause\n"},
    {"UnknownDnStyle", "to dn.wide=o=x by * read", 1,
     P "unknown dn style \"wide\" in to clause\n"},
    {"BadFilter", "to filter=(cn=x by * read", 1, P "bad filter \"(cn=x\" in to clause\n"},
    {"AttrDeprecated", "to attr=cn by * read", 0,
     P "\"attr\" is deprecated (and undocumented); use \"attrs\" instead.\n"},
    {"UnknownAttr", "to attrs=cn,nosuchthing by * read", 1,
     P "unknown attr \"nosuchthing\" in to clause\n"},
    {"ValTwice", "to attrs=cn val=a val=b by * read", 1,
     P "attr val already specified in to clause.\n"},
    {"ValNeedsOneAttr", "to attrs=cn,sn val=a by * read", 1,
     P "attr val requires a single attribute.\n"},
    {"ValNoAttr", "to * val=a by * read", 1, P "attr val requires a single attribute.\n"},
    {"ValUnknownRule", "to attrs=cn val/noSuchMatch=a by * read", 1,
     P "invalid matching rule \"noSuchMatch\".\n"},
    {"ValRuleNotUsable", "to attrs=cn val/integerMatch=1 by * read", 1,
     P "matching rule \"integerMatch\" use with attr \"cn\" not appropriate.\n"},
    {"ValBadRegex", "to attrs=cn val.regex=a( by * read", 1,
     P "regular expression \"a(\" bad because of "},
    {"ValStyleNotDn", "to attrs=cn val.subtree=a by * read", 1,
     P "unknown val.<style> \"subtree\" for attributeType \"cn\".\n"},
    {"ValStyleDnUnknown", "to attrs=member val.wide=o=x by * read", 1,
     P "unknown val.<style> \"wide\" for attributeType \"member\" with DN syntax.\n"},
    {"ValDnNotNormal", "to attrs=member val.subtree=notadn by * read", 1,
     P "unable to normalize DN \"notadn\" for attributeType \"member\" (21).\n"},
    {"ValNoEquality", "to attrs=note val=x by * read", 1,
     P "attr \"note\" does not have an EQUALITY matching rule.\n"},
    {"ValNormalization", "to attrs=member val=notadn by * read", 1,
     P "acl.conf: line 3:  attr \"member\" normalization failed (21: "},
    {"ExpectingWhat", "to colour=red by * read", 1, P "expecting <what> got \"colour\"\n"},
    {"BadTargetRegex", "to dn.regex=a( by * read", 1, P "regular expression \"a(\" bad because of "},
    {"BadTargetDn", "to dn.base=notadn by * read", 1, P "bad DN \"notadn\" in to DN clause\n"},
    {"ByFirst", "by * read", 1, P "to clause required before by clause in access line\n"},
    {"ByLast", "to * by", 1, P "premature EOL: expecting <who>\n"},
    {"LevelNoClose", "to * by dn.level{2=o=x read", 1,
     P "premature eol: expecting closing '}' in \"level{n}\"\n"},
    {"LevelEmpty", "to * by dn.level{}=o=x read", 1, P "empty level in \"level{n}\"\n"},
    {"LevelNoBraces", "to * by dn.level=o=x read", 1, P "unable to parse level in \"level{n}\"\n"},
    {"LevelNotNumber", "to * by dn.level{x}=o=x read", 1,
     P "unable to parse level in \"level{n}\"\n"},
    {"UnknownStyle", "to * by dn.wide=o=x read", 1, P "unknown style \"wide\" in by clause\n"},
    {"RegexExpand", "to * by dn.regex,expand=x read", 1,
     P "\"regex\" style implies \"expand\" modifier.\n"},
    {"DnMissingValue", "to * by dn.base read", 1,
     P "missing \"=\" in (or value after) \"dn\" in by clause\n"},
    {"ByDnTwice", "to * by dn=o=x dn=o=y read", 1, P "dn pattern already specified.\n"},
    {"BadByDn", "to * by dn.base=notadn read", 1, P "bad DN \"notadn\" in by DN clause\n"},
    {"RootDn", "to * by dn.exact=cn=Manager,dc=example,dc=com read", 0,
     P "rootdn is always granted unlimited privileges.\n"},
    {"ExpandWithout", "to * by dn.exact,expand=cn=x read", 1,
     P "\"expand\" used with no expansions in \"pattern\".\n"},
    {"ExpandLetterOnly", "to * by dn.exact,expand=cn=$x read", 1,
     P "\"expand\" used with no expansions in \"pattern\".\n"},
    {"NegativeLevel", "to * by dn.level{-1}=o=x read", 1,
     P "bad negative level \"-1\" in by DN clause\n"},
    {"LevelOne", "to * by dn.level{1}=o=x read", 0,
     P "\"onelevel\" should be used instead of \"level{1}\" in by DN clause\n"},
    {"LevelZero", "to * by dn.level{0}=o=x read", 0,
     P "\"base\" should be used instead of \"level{0}\" in by DN clause\n"},
    {"DnattrMissing", "to * by dnattr read", 1,
     P "missing \"=\" in (or value after) \"dnattr\" in by clause\n"},
    {"DnattrTwice", "to * by dnattr=member dnattr=manager read", 1, P "dnattr already specified.\n"},
    {"DnattrUnknown", "to * by dnattr=nosuch read", 1, P "dnattr \"nosuch\": "},
    {"DnattrSyntax", "to * by dnattr=cn read", 1,
     P "dnattr \"cn\": inappropriate syntax: 1.3.6.1.4.1.1466.115.121.1.15\n"},
    {"GroupRegexDeprecated", "to * by group.regex=cn=$1 read", 0,
     P "deprecated group style \"regex\"; use \"expand\" instead.\n"},
    {"GroupStyle", "to * by group.one=cn=g read", 1, P "inappropriate style \"one\" in by clause.\n"},
    {"GroupMissing", "to * by group read", 1,
     P "missing \"=\" in (or value after) \"group\" in by clause.\n"},
    {"GroupTwice", "to * by group=cn=a group=cn=b read", 1, P "group pattern already specified.\n"},
    {"GroupBadDn", "to * by group=notadn read", 1, P "bad DN \"notadn\".\n"},
    {"GroupUnknownClass", "to * by group/noClass=cn=g read", 1,
     P "group objectclass \"noClass\" unknown.\n"},
    {"GroupReferral", "to * by group/referral/ref=cn=g read", 1,
     P "group objectclass \"referral\" is subclass of referral.\n"},
    {"GroupAlias", "to * by group/alias/aliasedObjectName=cn=g read", 1,
     P "group objectclass \"alias\" is subclass of alias.\n"},
    {"GroupBadAttr", "to * by group/groupOfNames/nosuch=cn=g read", 1, P "group \"cn=g\": "},
    {"GroupAttrSyntax", "to * by group/groupOfNames/cn=cn=g read", 1,
     P "group \"cn=g\" attr \"cn\": inappropriate syntax: 1.3.6.1.4.1.1466.115.121.1.15; must be "
       "1.3.6.1.4.1.1466.115.121.1.12 (DN), 1.3.6.1.4.1.1466.115.121.1.34 (NameUID) or a subtype "
       "of labeledURI.\n"},
    {"GroupNotAllowed", "to * by group/groupOfNames/manager=cn=g read", 1,
     P "group: \"manager\" not allowed by \"2.5.6.9\".\n"},
    {"PeerStyle", "to * by peername.subtree=x read", 1,
     P "inappropriate style \"subtree\" in by clause.\n"},
    {"PeerMissing", "to * by peername read", 1,
     P "missing \"=\" in (or value after) \"peername\" in by clause.\n"},
    {"PeerTwice", "to * by peername=a peername=b read", 1,
     P "peername pattern already specified.\n"},
    {"PeerAddress", "to * by peername.ip=10.0.0.x read", 1,
     P "illegal peername address \"10.0.0.x\".\n"},
    {"PeerMask", "to * by peername.ip=10.0.0.0%255.x read", 1,
     P "illegal peername address mask \"255.x\".\n"},
    {"PeerPort", "to * by peername.ip=10.0.0.1{3x} read", 1,
     P "illegal peername port specification \"{3x}\".\n"},
    {"PeerV6Address", "to * by peername.ipv6=fe80::zz read", 1,
     P "illegal peername address \"fe80::zz\".\n"},
    {"PeerBadRegex", "to * by peername.regex=a( read", 1,
     P "regular expression \"a(\" bad because of "},
    {"SocknameStyle", "to * by sockname.ip=x read", 1, P "inappropriate style \"ip\" in by clause\n"},
    {"SocknameMissing", "to * by sockname read", 1,
     P "missing \"=\" in (or value after) \"sockname\" in by clause\n"},
    {"SocknameTwice", "to * by sockname=a sockname=b read", 1,
     P "sockname pattern already specified.\n"},
    {"DomainStyle", "to * by domain.one=x read", 1, P "inappropriate style \"one\" in by clause.\n"},
    {"DomainExpandTwice", "to * by domain.expand,expand=$1 read", 0,
     P "\"expand\" modifier with \"expand\" style.\n"},
    {"DomainMissing", "to * by domain read", 1,
     P "missing \"=\" in (or value after) \"domain\" in by clause.\n"},
    {"DomainTwice", "to * by domain=a domain=b read", 1, P "domain pattern already specified.\n"},
    {"SockurlStyle", "to * by sockurl.ip=x read", 1, P "inappropriate style \"ip\" in by clause.\n"},
    {"SockurlMissing", "to * by sockurl read", 1,
     P "missing \"=\" in (or value after) \"sockurl\" in by clause.\n"},
    {"SockurlTwice", "to * by sockurl=a sockurl=b read", 1,
     P "sockurl pattern already specified.\n"},
    {"SetRegexDeprecated", "to * by set.regex=x read", 0,
     P "deprecated set style \"regex\" in <by> clause; use \"expand\" instead.\n"},
    {"SetStyle", "to * by set.ip=x read", 1, P "inappropriate style \"ip\" in by clause.\n"},
    {"SetTwice", "to * by set=x set=y read", 1, P "set attribute already specified.\n"},
    {"SetMissing", "to * by set read", 1, P "no set is defined.\n"},
    {"SsfStyle", "to * by ssf.ip=1 read", 1, P "inappropriate style \"ip\" in by clause.\n"},
    {"SsfTwice", "to * by ssf=1 ssf=2 read", 1, P "ssf attribute already specified.\n"},
    {"SsfMissing", "to * by ssf= read", 1, P "no ssf is defined.\n"},
    {"TransportMissing", "to * by transport_ssf= read", 1, P "no transport_ssf is defined.\n"},
    {"TlsMissing", "to * by tls_ssf= read", 1, P "no tls_ssf is defined\n"},
    {"SaslMissing", "to * by sasl_ssf= read", 1, P "no sasl_ssf is defined.\n"},
    {"SsfNotNumber", "to * by ssf=big read", 1, P "unable to parse ssf value (big).\n"},
    {"SsfNegative", "to * by tls_ssf=-1 read", 1, P "unable to parse tls_ssf value (-1).\n"},
    {"SsfZero", "to * by ssf=0 read", 1, P "invalid ssf value (0).\n"},
    {"SaslTwice", "to * by sasl_ssf=1 sasl_ssf=1 read", 1,
     P "sasl_ssf attribute already specified.\n"},
    {"BadAccess", "to * by * reed", 1, P "expecting <access> got \"reed\".\n"},
    {"BadPrivilege", "to * by * =q", 1, P "expecting <access> got \"=q\".\n"},
    {"Garbage", "to * by * stop garbage", 1, P "expecting \"to\" or \"by\" got \"garbage\"\n"},
    {"NotToOrBy", "from *", 1, P "expecting \"to\" or \"by\" got \"from\"\n"},
    {"Empty", "", 1, P "warning: no access clause(s) specified in access line.\n"},
    {"NoClause", "to *", 1, P "warning: no by clause(s) specified in access line.\n"},
    {"ByRegexBad", "to * by dn.regex=a( read", 1, P "regular expression \"a(\" bad because of "},
    {"ByRegexTooLarge",
     "to * by dn.regex=" /* 260 characters */
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa read",
     1, "\" too large\n"},
};
#undef P

// A value-parameterized suite runs nothing until it is instantiated, so this has to stay next to
// its table. ValuesIn copies the array, and the name generator labels each case for test filters
// and failure reports.
INSTANTIATE_TEST_SUITE_P(Table, ParserMessages, ::testing::ValuesIn(kMessages), vds_test::ByName());

// Stands apart from the table since it also checks for an absence: no line with the file and line
// prefix may appear, which a substring row can't express.
TEST_F(AccessTest, RealStarIsRefusedWithTheUsageOnly) {
  int rc = 0;
  const std::string log = ParseLogged("to * by real* read", &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_THAT(log, HasSubstr("<access clause> ::="));
  EXPECT_THAT(log, Not(HasSubstr("acl.conf: line 3:")));
}

// ---- Records ---------------------------------------------------------------------------------

TEST_F(AccessTest, TargetsForEveryEntry) {
  // Three spellings of "every entry" must end up as one record: the star, a regex matching
  // anything, and the subtree under the empty DN.
  for (const char *text : {"to * by * read", "to dn.regex=.* by * read", "to dn.subtree= by * read"}) {
    ASSERT_EQ(Parse(text), 0) << text;
    AccessRule *a = db_->be_acl;
    // The regex style here comes with an empty pattern and no compiled expression. Code that
    // matches targets therefore can't infer from the style alone that ar_dn_regex may be used.
    EXPECT_EQ(a->ar_dn_style, ACL_STYLE_REGEX) << text;
    EXPECT_EQ(a->ar_dn_pat.bv_len, 0u) << text;
    EXPECT_EQ(a->ar_dn_regex, nullptr) << text;
    // Unlinks the rule before freeing it, so the list never points at released memory. It also
    // empties the list: the next directive is appended, and without this step the head would still
    // be the rule of the previous pass.
    db_->be_acl = a->ar_next;
    acl_free(a);
  }
  // An empty regex is not a wildcard. It becomes base style with an empty DN, which names the root
  // entry alone, whereas "dn.subtree=" with the same empty value covers everything.
  ASSERT_EQ(Parse("to dn.regex= by * read"), 0);
  EXPECT_EQ(db_->be_acl->ar_dn_style, ACL_STYLE_BASE);
  EXPECT_EQ(db_->be_acl->ar_dn_pat.bv_len, 0u);
}

// Three patterns in a by clause have meanings of their own: ".+" needs at least one character and
// so means any bound user, the empty pattern means anonymous, and ".*" means everyone. The clauses
// are chained through a_next in the order they were written.
TEST_F(AccessTest, ByDnRegexSpecialValues) {
  ASSERT_EQ(Parse("to * by dn.regex=.+ read by dn.regex= read by dn.regex=.* read"), 0);
  AccessClause *b = db_->be_acl->ar_clauses;
  EXPECT_EQ(b->a_dn.a_style, ACL_STYLE_USERS);
  EXPECT_STREQ(b->a_dn_pat.bv_val, "users");
  b = b->a_next;
  EXPECT_EQ(b->a_dn.a_style, ACL_STYLE_ANONYMOUS);
  EXPECT_STREQ(b->a_dn_pat.bv_val, "anonymous");
  b = b->a_next;
  // Everyone is kept as the regex style with the text "*". A to clause for every entry differs: it
  // has the same style but an empty pattern, as TargetsForEveryEntry checks.
  EXPECT_EQ(b->a_dn.a_style, ACL_STYLE_REGEX);
  EXPECT_STREQ(b->a_dn_pat.bv_val, "*");
}

// The "real" prefix must steer a value to a_realdn and leave a_dn alone, and the reverse without
// the prefix. Checking both selectors in each clause catches a parser that fills the wrong one or
// both.
TEST_F(AccessTest, RealPrefixesFillTheRealSelector) {
  ASSERT_EQ(Parse("to * by realdn=cn=a,o=b read by * realselfwrite by * selfwrite"), 0);
  AccessClause *b = db_->be_acl->ar_clauses;
  EXPECT_STREQ(b->a_realdn_pat.bv_val, "cn=a,o=b");
  EXPECT_EQ(b->a_dn_pat.bv_len, 0u);
  b = b->a_next;
  EXPECT_EQ(b->a_realdn.a_self, 1);
  EXPECT_EQ(b->a_dn.a_self, 0);
  // This is the mask of plain "write" from the MaskTexts table. The "realself" in front of the
  // level is taken off and kept in a_self, so it leaves no trace in the mask.
  EXPECT_EQ(b->a_mask, 0x137fu);
  b = b->a_next;
  EXPECT_EQ(b->a_dn.a_self, 1);
  EXPECT_EQ(b->a_realdn.a_self, 0);
}

// One value carries up to three parts, address%mask{port}. The first clause gives all three, the
// second leaves out the port.
TEST_F(AccessTest, PeernameAddressMaskAndPort) {
  ASSERT_EQ(Parse("to * by peername.ip=10.0.0.0%255.0.0.0{389} read "
                  "by peername.ip=10.1.2.3%255.255.255.255 read"),
            0);
  AccessClause *b = db_->be_acl->ar_clauses;
  // inet_addr returns network byte order, so the stored number differs between little-endian and
  // big-endian hosts. Taking the expected value from the same function keeps the test right on
  // both; a literal would not.
  EXPECT_EQ(b->a_peername_addr.ipv4, static_cast<std::uint64_t>(inet_addr("10.0.0.0")));
  EXPECT_EQ(b->a_peername_mask.ipv4, static_cast<std::uint64_t>(inet_addr("255.0.0.0")));
  EXPECT_EQ(b->a_peername_port, 389);
  // The text is kept whole beside the decoded numbers; the Network row of the round trips expects
  // it back with mask and port.
  EXPECT_STREQ(b->a_peername_pat.bv_val, "10.0.0.0%255.0.0.0{389}");
  b = b->a_next;
  EXPECT_EQ(b->a_peername_mask.ipv4, 0xffffffffu);
  // -1 stands for "no port given".
  EXPECT_EQ(b->a_peername_port, -1);
}

// A value regex is held twice, compiled for matching and as text for writing back.
TEST_F(AccessTest, ValueSelectorsAndSetsAsStored) {
  ASSERT_EQ(Parse("to dn=cn=x attrs=cn val.regex=^a by * read"), 0);
  EXPECT_NE(db_->be_acl->ar_val_regex, nullptr);
  EXPECT_STREQ(db_->be_acl->ar_val.bv_val, "^a");
  ASSERT_EQ(Parse("to * by set.regex=x read"), 0);
  // The second directive was appended, so its rule is ar_next and the first is still the head. The
  // deprecated "regex" style of a set is stored as expand, in line with the advice in the
  // SetRegexDeprecated message.
  EXPECT_EQ(db_->be_acl->ar_next->ar_clauses->a_set_style, ACL_STYLE_EXPAND);
}

// Positions count from 0, and a call without one appends. The list grows as one, two; then first,
// one, two after position 0; then last goes to the end; then middle at position 2 lands between
// one and two.
TEST_F(AccessTest, InsertPositions) {
  ASSERT_EQ(Parse("to dn=o=one by * read"), 0);
  ASSERT_EQ(Parse("to dn=o=two by * read"), 0);
  ASSERT_EQ(Parse("to dn=o=first by * read", false, 0), 0);
  // A position past the end, 9 in a list of three, is accepted and appends.
  ASSERT_EQ(Parse("to dn=o=last by * read", false, 9), 0);
  ASSERT_EQ(Parse("to dn=o=middle by * read", false, 2), 0);
  std::vector<std::string> order;
  for (AccessRule *a = db_->be_acl; a != nullptr; a = a->ar_next) order.push_back(a->ar_dn_pat.bv_val);
  EXPECT_EQ(order, (std::vector<std::string>{"o=first", "o=one", "o=middle", "o=two", "o=last"}));
  // With the second argument true the rule goes to the frontend's list instead of the database's.
  ASSERT_EQ(Parse("to * by * read", true), 0);
  EXPECT_NE(frontendDB->be_acl, nullptr);
}

struct ScopeCase {
  const char *name;
  // Each blank-separated word is one suffix, so "o=a o=b" gives two; null leaves the database
  // without any.
  const char *suffix;
  const char *directive;
  const char *warning;  // empty: none
};

class ScopeWarnings : public AccessCases<ScopeCase> {};

// Scope problems are advice: whatever the warning, the directive succeeds and its rule is linked.
TEST_P(ScopeWarnings, AreLoggedAndTheRuleIsKept) {
  const ScopeCase &k = GetParam();
  ber_bvarray_free(db_->be_nsuffix);
  // ber_bvarray_add starts a new array when it is given null. Without the reset it would append to
  // the array just freed, and the NoSuffix row would still see a suffix pointer.
  db_->be_nsuffix = nullptr;
  if (k.suffix != nullptr) {
    for (const std::string &s : Words(k.suffix)) {
      berval n = Norm(s);
      ber_bvarray_add(&db_->be_nsuffix, &n);
    }
  }
  // Starts at 1, so a result that is never set fails the check for 0.
  int rc = 1;
  const std::string log = ParseLogged(k.directive, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(db_->be_acl, nullptr);
  // An empty expectation needs its own branch: every string contains the empty one, so the
  // substring check would pass on any log. These rows instead demand that the word "warning"
  // doesn't occur at all.
  if (k.warning[0] != '\0')
    EXPECT_THAT(log, HasSubstr(std::string("acl.conf: line 3: warning: ") + k.warning)) << log;
  else
    EXPECT_THAT(log, Not(HasSubstr("warning"))) << log;
}

// Most rows set one target against the suffix ou=staff,o=firm. Subtree of o=firm covers the suffix
// but also its siblings, hence "partially"; one level under o=firm reaches ou=staff,o=firm itself
// along with other entries, hence the same text. A regex can't be placed exactly: one that ends in
// the suffix passes quietly, while ^cn=x$ "could be" outside. A bare star leaves no pattern to
// compare, so its scope can't be assessed.
const ScopeCase kScopes[] = {
    {"OtherBase", "ou=staff,o=firm", "to dn.base=o=other by * read",
     "ACL appears to be out of scope within backend naming context\n"},
    {"AboveSuffix", "ou=staff,o=firm", "to dn.subtree=o=firm by * read",
     "ACL appears to be partially out of scope within backend naming context\n"},
    {"RegexWithin", "ou=staff,o=firm", "to dn.regex=.*,ou=staff,o=firm$ by * read", ""},
    {"BelowSuffix", "ou=staff,o=firm", "to dn.one=cn=x,ou=staff,o=firm by * read", ""},
    {"Everything", "ou=staff,o=firm", "to * by * read",
     "cannot assess the validity of the ACL scope within backend naming context\n"},
    {"RegexOther", "ou=staff,o=firm", "to dn.regex=^cn=x$ by * read",
     "ACL could be out of scope within backend naming context\n"},
    {"OneAboveByOne", "ou=staff,o=firm", "to dn.one=o=firm by * read",
     "ACL appears to be partially out of scope within backend naming context\n"},
    {"NoSuffix", nullptr, "to * by * read", "scope checking needs suffix before ACLs.\n"},
    {"TwoSuffixes", "o=a o=b", "to * by * read",
     "scope checking only applies to single-valued suffix databases\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, ScopeWarnings, ::testing::ValuesIn(kScopes), vds_test::ByName());

// ---- Round trips -----------------------------------------------------------------------------

struct RoundTripCase {
  const char *name;
  const char *directive;
  // Compared in full, so tabs, line breaks and quotes count.
  const char *text;  // what the unparser writes
  bool stable = true;  // reading the text back gives the same rule
};

class RoundTrips : public AccessCases<RoundTripCase> {};

// Two checks in one: the first writing must equal the table's text, and a rule read from that text
// must be written the same way again. The second check catches output that looks right but reads
// back as something else.
TEST_P(RoundTrips, WriteBackAndReadAgain) {
  const RoundTripCase &k = GetParam();
  ASSERT_EQ(Parse(k.directive), 0);
  const std::string first = Unparsed(db_->be_acl);
  EXPECT_EQ(first, k.text);
  // The text begins with "to", without the directive's keyword, which is the form Parse takes.
  // This must succeed for unstable rows too; what they skip is the comparison alone.
  ASSERT_EQ(Parse(first), 0) << first;
  if (k.stable) {
    // The reread rule was appended behind the original, so it is the second in the list.
    EXPECT_EQ(Unparsed(db_->be_acl->ar_next), first);
  }
}

// The texts differ from the directives where the unparser has one fixed form. DNs come back
// normalized and quoted (cn=A,o=B as "cn=a,o=b"), "exact" on a DN becomes "base", and a bare
// group= gains its default class and attribute, groupOfNames/member. Selectors follow the writer's
// order and not the input's: SelectorOrder gives ssf, set, group, dnattr, dn and gets back dn,
// dnattr, group, set, ssf. A clause with no access part is written as +0.
const RoundTripCase kRoundTrips[] = {
    {"Everything", "to * by * read", "to *\n\tby * read\n"},
    {"Classic", "to dn.subtree=ou=a,o=b attrs=userPassword by self write by anonymous auth by * none",
     "to dn.subtree=\"ou=a,o=b\"\n attrs=userPassword\n\tby self write\n\tby anonymous auth\n"
     "\tby * none\n"},
    {"RootDn", "to dn.exact= by * read", "to dn.base=\"\"\n\tby * read\n"},
    {"Regex", "to dn.regex=\"^cn=([^,]+),  o=b$\" by * read", "to dn.regex=\"^cn=([^,]+),o=b$\"\n\tby * read\n"},
    {"OneAndChildren", "to dn.one=o=b filter=(objectClass=person) by * read",
     "to dn.one=\"o=b\"\n filter=\"(objectClass=person)\"\n\tby * read\n"},
    {"AttrsAndClasses", "to dn.children=o=b attrs=cn,@person,!groupOfNames by * read",
     "to dn.children=\"o=b\"\n attrs=cn,@person,!groupOfNames\n\tby * read\n"},
    {"ValDn", "to attrs=member val.base=cn=A,o=B by * read",
     "to attrs=member\n val.base=\"cn=a,o=b\"\n\tby * read\n"},
    {"ValExact", "to attrs=cn val/caseIgnoreMatch=Alice by * read",
     "to attrs=cn\n val.exact=\"alice\"\n\tby * read\n"},
    {"ValRegex", "to attrs=cn val.regex=^a by * read", "to attrs=cn\n val.regex=\"^a\"\n\tby * read\n"},
    {"ValSubtree", "to attrs=member val.subtree=o=B by * read",
     "to attrs=member\n val.subtree=\"o=b\"\n\tby * read\n"},
    // A sign alone has no text of its own: it comes back as the control word alone, +0.
    {"SignOnly", "to * by * +", "to *\n\tby * stop\n", false},
    {"NoAccess", "to * by *", "to *\n\tby * +0\n"},
    {"EqualsNone", "to * by * =0", "to *\n\tby * =0\n"},
    {"Continue", "to * by * read continue", "to *\n\tby * read continue\n"},
    {"Break", "to * by users +rs break", "to *\n\tby users +rs break\n"},
    {"ControlAlone", "to * by * continue", "to *\n\tby * +0 continue\n"},
    {"Privileges", "to * by * -wxd", "to *\n\tby * -wxd\n"},
    {"SelfLevel", "to * by self.level{2} read", "to *\n\tby self.level{2} read\n"},
    {"DnLevel", "to * by dn.level{3}=o=b read", "to *\n\tby dn.level{3}=\"o=b\" read\n"},
    {"DnStyles",
     "to * by dn.base=cn=A,o=B read by dn.one=o=b read by dn.subtree=o=b read "
     "by dn.children=o=b read by dn.regex=^cn=[a-z]+,o=b$ read",
     "to *\n\tby dn.base=\"cn=a,o=b\" read\n\tby dn.one=\"o=b\" read\n\tby dn.subtree=\"o=b\" read\n"
     "\tby dn.children=\"o=b\" read\n\tby dn.regex=\"^cn=[a-z]+,o=b$\" read\n"},
    {"Expand", "to dn.regex=^(.+)$ by dn.exact,expand=cn=$1 read",
     "to dn.regex=\"^(.+)$\"\n\tby dn.base,expand=\"cn=$1\" read\n"},
    {"Real", "to * by realdn=cn=a,o=b read by realanonymous read by realusers read",
     "to *\n\tby realdn.base=\"cn=a,o=b\" read\n\tby realanonymous read\n\tby realusers read\n"},
    {"Dnattr", "to * by dnattr=member write by realdnattr=manager read",
     "to *\n\tby dnattr=member write\n\tby realdnattr=manager read\n"},
    {"Group", "to * by group=cn=G,o=B read",
     "to *\n\tby group/groupOfNames/member.exact=\"cn=g,o=b\" read\n"},
    {"GroupExpand", "to dn.regex=^o=(.+)$ by group.expand=cn=admins,o=$1 read",
     "to dn.regex=\"^o=(.+)$\"\n\tby group/groupOfNames/member.expand=\"cn=admins,o=$1\" read\n"},
    {"Network",
     "to * by peername.ip=10.0.0.0%255.0.0.0{389} sockname=PATH=/run/s "
     "domain.subtree=example.com sockurl=ldap:/// read",
     "to *\n\tby peername.ip=\"10.0.0.0%255.0.0.0{389}\" sockname.exact=\"PATH=/run/s\" "
     "domain.subtree=example.com sockurl.exact=\"ldap:///\" read\n"},
    {"DomainExpand", "to dn.regex=^dc=([^,]+)$ by domain.expand=$1.example.com read",
     "to dn.regex=\"^dc=([^,]+)$\"\n\tby domain.exact,expand=$1.example.com read\n"},
    {"Set", "to * by set=\"this/member & user\" read",
     "to *\n\tby set.exact=\"this/member & user\" read\n"},
    {"Strengths", "to * by sasl_ssf=56 ssf=128 tls_ssf=2 transport_ssf=1 read",
     "to *\n\tby ssf=128 transport_ssf=1 tls_ssf=2 sasl_ssf=56 read\n"},
    {"SelectorOrder", "to * by ssf=1 set=user group=cn=g dnattr=member dn=o=b write",
     "to *\n\tby dn.base=\"o=b\" dnattr=member group/groupOfNames/member.exact=\"cn=g\" "
     "set.exact=\"user\" ssf=1 write\n"},
    {"SelfWrite", "to attrs=member by * selfwrite by * realself+", 
     "to attrs=member\n\tby * selfwrite\n\tby * realself+\n"},
};

// The rows that leave out the last field get stable = true from the member's default initializer,
// so just the exception has to say so.
INSTANTIATE_TEST_SUITE_P(Table, RoundTrips, ::testing::ValuesIn(kRoundTrips), vds_test::ByName());

// The Group row shows the unparser adding a class and attribute the directive never named. Those
// defaults must not show up in a clause that has no group selector at all.
TEST_F(AccessTest, NoGroupWithoutAGroupPattern) {
  ASSERT_EQ(Parse("to * by users read"), 0);
  EXPECT_THAT(Unparsed(db_->be_acl), Not(HasSubstr("group")));
}

TEST_F(AccessTest, LongTextsGrowTheBuffer) {
  std::string directive = "to *";
  // A clause with a three-digit number is written as 34 characters, one with two digits as 33, one
  // with a single digit as 32. With the 5 of the first line that makes 200*34 + 90*33 + 10*32 + 5
  // = 10095.
  for (int i = 0; i < 300; ++i) directive += " by dn.base=cn=user" + std::to_string(i) + ",o=b read";
  ASSERT_EQ(Parse(directive), 0);
  const std::string text = Unparsed(db_->be_acl);
  // Guards the test itself: if the written form got shorter, the text could drop below this size
  // and the case would no longer exercise a long text.
  EXPECT_GT(text.size(), 8192u);
  // Clause 299 is the last one, so finding its full line with the line break shows that the end of
  // the text was not cut off.
  EXPECT_THAT(text, HasSubstr("\tby dn.base=\"cn=user299,o=b\" read\n"));
}

// ---- Text forms ------------------------------------------------------------------------------

struct MaskCase {
  const char *text;
  // 0x1000 marks a named level, 0x2000 a "+", 0x4000 a "-", and "=" sets none of them. The lower
  // bits hold the privileges: r is 0x20, so "-r" is 0x4020. A mask of 0 means the text was not
  // understood; "none" and "=0" both have bit 0x1 and so stay distinct from it.
  PrivilegeMask mask;
  const char *written;  // accessmask2str, not the debug form
  // For a named level the debug form adds the privileges in brackets; masks given by letters read
  // the same in both forms.
  const char *debug;
};

class MaskTexts : public ::testing::TestWithParam<MaskCase> {};

// Reading is checked from text to mask, writing from mask to text. The directions are separate
// since the written text need not be the one read: "READ" comes back as "read".
TEST_P(MaskTexts, ReadAndWrite) {
  const MaskCase &k = GetParam();
  EXPECT_EQ(str2accessmask(k.text), k.mask) << k.text;
  // Both calls share this buffer, so each result has to be compared before the next call
  // overwrites it.
  char buf[ACL_MASK_TEXT_SIZE];
  EXPECT_STREQ(accessmask2str(k.mask, buf, 0), k.written);
  EXPECT_STREQ(accessmask2str(k.mask, buf, 1), k.debug);
}

// Names are matched whole and without regard to case: "Write" is accepted, "writ" is not. Write is
// the union of add and delete: a is 0x140 and z is 0x240, so "+az" gives 0x2000 | 0x340 = 0x2340
// and is written as "+w". The lone "+" has a kind but no privileges and is written as empty text,
// unlike "+0".
INSTANTIATE_TEST_SUITE_P(Table, MaskTexts, ::testing::Values(
    MaskCase{"none", 0x1001, "none", "none(=0)"},
    MaskCase{"disclose", 0x1003, "disclose", "disclose(=d)"},
    MaskCase{"auth", 0x1007, "auth", "auth(=xd)"},
    MaskCase{"compare", 0x100f, "compare", "compare(=cxd)"},
    MaskCase{"search", 0x101f, "search", "search(=scxd)"},
    MaskCase{"READ", 0x103f, "read", "read(=rscxd)"},
    MaskCase{"add", 0x117f, "add", "add(=arscxd)"},
    MaskCase{"delete", 0x127f, "delete", "delete(=zrscxd)"},
    MaskCase{"Write", 0x137f, "write", "write(=wrscxd)"},
    MaskCase{"manage", 0x13ff, "manage", "manage(=mwrscxd)"},
    MaskCase{"+", 0x2000, "", ""},
    MaskCase{"+0", 0x2001, "+0", "+0"},
    MaskCase{"=0", 0x1, "=0", "=0"},
    MaskCase{"-r", 0x4020, "-r", "-r"},
    MaskCase{"=WRSCXD", 0x37f, "=wrscxd", "=wrscxd"},
    MaskCase{"+az", 0x2340, "+w", "+w"},
    MaskCase{"=q", 0, "invalid", "invalid"},
    MaskCase{"writ", 0, "invalid", "invalid"},
    MaskCase{"", 0, "invalid", "invalid"}),
    [](const ::testing::TestParamInfo<MaskCase> &i) {
      // The text alone won't do as a test name, because gtest rejects signs such as "+" and "=".
      // The mask alone won't do either: "=q", "writ" and the empty text all have mask 0, and names
      // must be unique.
      return vds_test::CaseName(vds_test::Spelled(i.param.text), vds_test::Hex(i.param.mask));
    });

// Add, delete and write share the low byte 6 and differ in the bits above it, where write has
// both: 0x106 | 0x206 = 0x306. Manage, at 7, is numerically smaller than these three, so comparing
// the raw numbers does not rank the levels.
TEST(AccessLevels, NamesBothWays) {
  const std::pair<const char *, AccessLevel> levels[] = {
      {"none", 0}, {"disclose", 1}, {"auth", 2}, {"compare", 3}, {"search", 4}, {"read", 5},
      {"add", 0x106}, {"delete", 0x206}, {"write", 0x306}, {"manage", 7}};
  for (const auto &[name, level] : levels) {
    EXPECT_EQ(str2access(name), level) << name;
    EXPECT_STREQ(access2str(level), name);
  }
  EXPECT_EQ(str2access("Manage"), 7);
  // Failure is -1 here, not 0 as for masks, because 0 is the valid level "none".
  EXPECT_EQ(str2access("everything"), -1);
  // The low byte 6 is a known one, but the bit above it is not, so the lookup must take the whole
  // value into account and not just its low part.
  EXPECT_STREQ(access2str(0x406), "unknown");
}

}  // namespace
}  // namespace access_test
