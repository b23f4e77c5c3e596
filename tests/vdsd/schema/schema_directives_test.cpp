// The schema directives: their replies and log lines, the grammars printed for unparsable
// descriptions (byte for byte), and registration as configured.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "case_name.h"
#include "schema_fixture.h"

namespace {

using ::testing::HasSubstr;
using schema_test::SchemaTest;

// The raw string has a delimiter of its own because the grammar contains a closing parenthesis
// followed by a quote, which would end a plain one. The text starts right after the opening
// parenthesis and ends with a newline; the spaces before the comments and the continuation lines
// are part of what is compared.
constexpr char kAttributeTypeGrammar[] = R"grammar(AttributeTypeDescription = "(" whsp
  numericoid whsp      ; AttributeType identifier
  [ "NAME" qdescrs ]             ; name used in AttributeType
  [ "DESC" qdstring ]            ; description
  [ "OBSOLETE" whsp ]
  [ "SUP" woid ]                 ; derived from this other
                                   ; AttributeType
  [ "EQUALITY" woid ]            ; Matching Rule name
  [ "ORDERING" woid ]            ; Matching Rule name
  [ "SUBSTR" woid ]              ; Matching Rule name
  [ "SYNTAX" whsp noidlen whsp ] ; see section 4.3
  [ "SINGLE-VALUE" whsp ]        ; default multi-valued
  [ "COLLECTIVE" whsp ]          ; default not collective
  [ "NO-USER-MODIFICATION" whsp ]; default user modifiable
  [ "USAGE" whsp AttributeUsage ]; default userApplications
                                   ; userApplications
                                   ; directoryOperation
                                   ; distributedOperation
                                   ; dSAOperation
  whsp ")"
)grammar";

constexpr char kObjectClassGrammar[] = R"grammar(ObjectClassDescription = "(" whsp
  numericoid whsp                 ; ObjectClass identifier
  [ "NAME" qdescrs ]
  [ "DESC" qdstring ]
  [ "OBSOLETE" whsp ]
  [ "SUP" oids ]                ; Superior ObjectClasses
  [ ( "ABSTRACT" / "STRUCTURAL" / "AUXILIARY" ) whsp ]
                                  ; default structural
  [ "MUST" oids ]               ; AttributeTypes
  [ "MAY" oids ]                ; AttributeTypes
  whsp ")"
)grammar";

constexpr char kContentRuleGrammar[] = R"grammar(DITContentRuleDescription = "(" whsp
  numericoid whsp       ; StructuralObjectClass identifier
  [ "NAME" qdescrs ]
  [ "DESC" qdstring ]
  [ "OBSOLETE" whsp ]
  [ "AUX" oids ]      ; Auxiliary ObjectClasses
  [ "MUST" oids ]     ; AttributeTypes
  [ "MAY" oids ]      ; AttributeTypes
  [ "NOT" oids ]      ; AttributeTypes
  whsp ")"
)grammar";

// The shortest of the four grammars, expected when the OID of a syntax description is not numeric
// as well as when its end is missing.
constexpr char kSyntaxGrammar[] = R"grammar(SyntaxDescription = "(" whsp
  numericoid whsp                  ; object identifier
  [ whsp "DESC" whsp qdstring ]  ; description
  extensions whsp ")"            ; extensions
  whsp ")"
)grammar";

// Chooses the handler that Run calls and, with it, the pointer that receives the result.
enum Kind { kAt, kOc, kCr, kSyn };

// Stands in for the configuration reader: it builds the context that a handler gets for one line,
// calls the handler and keeps what came back. The tests then look at the reply in c_, the output
// in err_ and the object in the pointer of that kind.
class SchemaDirectives : public SchemaTest {
 protected:
  // Runs a directive line ("keyword description") through its handler; the standard error
  // output goes to err_, the reply stays in c_.
  int Run(Kind kind, const char *line) {
    // The line is copied into a member because the context takes pointers to writable characters,
    // and tests still read c_ after Run has returned.
    line_ = line;
    // Without a space in the line, find returns npos and the whole line becomes the keyword.
    keyword_ = line_.substr(0, line_.find(' '));
    argv_[0] = keyword_.data();
    argv_[1] = nullptr;
    // A fresh context for each run, so that the reply of an earlier line cannot pass for the reply
    // of this one.
    c_ = ConfigContext{};
    // Only the keyword is given as an argument; the description reaches the handler through
    // c_.line alone.
    c_.argc = 1;
    c_.argv = argv_;
    c_.line = line_.data();
    // The position that log lines start from; replies in c_.reply.msg do not contain it.
    std::snprintf(c_.log_prefix, sizeof c_.log_prefix, "test.conf: line 12");
    ::testing::internal::CaptureStderr();
    // Neither 0 nor 1, the two results that the tests expect, so a kind without a case cannot look
    // like an answer from a handler.
    int rc = -1;
    switch (kind) {
      case kAt: rc = parse_at(&c_, &at_, nullptr); break;
      case kOc: rc = parse_oc(&c_, &oc_, nullptr); break;
      case kCr: rc = parse_cr(&c_, &cr_); break;
      case kSyn: rc = parse_syn(&c_, &syn_, nullptr); break;
    }
    // Ends the capture before Run returns. GoogleTest permits one capture of standard error at a
    // time, so one left open would abort the next Run.
    err_ = ::testing::internal::GetCapturedStderr();
    return rc;
  }

  std::string line_, keyword_, err_;
  char *argv_[2] = {};
  ConfigContext c_{};
  // Run hands out the addresses of these four pointers and does not clear them, so after a refused
  // line a pointer may still hold the object of an earlier one. Look at them only after a result
  // of 0.
  AttributeType *at_ = nullptr;
  ObjectClass *oc_ = nullptr;
  ContentRule *cr_ = nullptr;
  Syntax *syn_ = nullptr;
};

struct ReplyCase {
  const char *name;
  Kind kind;
  const char *line;
  const char *reply;
  const char *grammar;  // printed to standard error, or ""
};
// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test beside the one that the fixture already has.
class DirectiveReply : public SchemaDirectives, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(DirectiveReply, RepliesAndPrintsTheGrammarOnlyForUnparsableText) {
  const ReplyCase &c = GetParam();
  EXPECT_EQ(Run(c.kind, c.line), 1);
  EXPECT_STREQ(c_.reply.msg, c.reply);
  // An exact comparison, so for the rows with "" nothing at all may reach standard error, not even
  // a log line.
  EXPECT_EQ(err_, c.grammar);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectiveReply,
    ::testing::Values(
        ReplyCase{"at_syntax_error", kAt, "attributetype ( 1.2.3.4 NAME 'x' SYNTAX",
                  "attributetype: Missing closing parenthesis before end of input",
                  kAttributeTypeGrammar},
        ReplyCase{"at_bad_token", kAt, "attributetype ( 1.2.3.4 NAME 'x' BOGUS 1 )",
                  "attributetype: Unexpected token before  1 )", kAttributeTypeGrammar},
        ReplyCase{"at_no_oid", kAt, "attributetype ( NAME 'x' SYNTAX " SYN_DS " )",
                  "attributetype: OID is missing", kAttributeTypeGrammar},
        ReplyCase{"at_operational", kAt,
                  "attributetype ( 1.2.3.4 NAME 'x' SYNTAX " SYN_DS " USAGE directoryOperation )",
                  "attributetype: \"1.2.3.4\" is operational", ""},
        ReplyCase{"at_duplicate", kAt, "attributetype ( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )",
                  "attributetype: Duplicate attributeType: \"2.5.4.3\"", ""},
        ReplyCase{"at_duplicate_name", kAt, "attributetypes ( 1.2.3.4 NAME 'commonName' SUP name )",
                  "attributetypes: Inconsistent duplicate attributeType: \"commonName\"", ""},
        ReplyCase{"at_no_syntax", kAt, "attributetype ( 1.2.3.4 NAME 'x' )",
                  "attributetype: AttributeType SYNTAX or SUPerior required: \"x\"", ""},
        ReplyCase{"oc_bad_name", kOc, "objectclass ( 1.2.3.4 NAME 'bad_name' SUP top )",
                  "objectclass: Invalid NAME: \"( 1.2.3.4 NAME 'bad_name' SUP top )\"", ""},
        ReplyCase{"oc_unknown_sup", kOc, "objectclass ( 1.2.3.4 NAME 'x' SUP nothing )",
                  "objectclass: ObjectClass not found: \"nothing\"", ""},
        ReplyCase{"oc_syntax_error", kOc, "objectclass ( 1.2.3.4 NAME 'x' SUP top SUP top )",
                  "objectclass: Duplicate option before  top )", kObjectClassGrammar},
        ReplyCase{"oc_no_oid", kOc, "objectclass ( NAME 'x' SUP top )", "objectclass: OID is missing",
                  kObjectClassGrammar},
        ReplyCase{"oc_operational", kOc,
                  "objectclass ( 1.2.3.4 NAME 'x' SUP top AUXILIARY MAY createTimestamp )",
                  "objectclass: user-defined ObjectClass includes operational attributes: \"( "
                  "1.2.3.4 NAME 'x' SUP top AUXILIARY MAY createTimestamp )\"", ""},
        ReplyCase{"cr_syntax_error", kCr, "ditcontentrule ( 2.5.6.6 NAME 'x' AUX",
                  "ditcontentrule: Expecting a name before ",
                  kContentRuleGrammar},
        ReplyCase{"cr_no_oid", kCr, "ditcontentrule ( NAME 'x' )", "ditcontentrule: OID is missing",
                  kContentRuleGrammar},
        ReplyCase{"cr_not_structural", kCr, "ditcontentrule ( 2.5.6.0 NAME 'x' )",
                  "ditcontentrule: Content Rule not for STRUCTURAL object class: \"2.5.6.0\"", ""},
        ReplyCase{"syn_syntax_error", kSyn, "ldapsyntax ( 1.2.3.4 DESC 'x'",
                  "ldapsyntax: Missing closing parenthesis before end of input", kSyntaxGrammar},
        ReplyCase{"syn_not_numeric", kSyn, "ldapsyntax ( DESC 'x' )",
                  "ldapsyntax: Expecting digit before DESC 'x' )", kSyntaxGrammar},
        ReplyCase{"syn_duplicate", kSyn, "ldapsyntax ( " SYN_DS " DESC 'again' )",
                  "ldapsyntax: Duplicate ldapSyntax: \"" SYN_DS "\"", ""},
        ReplyCase{"syn_unknown_substitute", kSyn, "ldapsyntax ( 1.2.3.4 DESC 'x' X-SUBST '9.9' )",
                  "ldapsyntax: Substitute syntax not found: \"( 1.2.3.4 DESC 'x' X-SUBST '9.9' )\"",
                  ""}),
    vds_test::ByName());

// The definitions build on one another: the class allows the new attribute, and the content rule
// names the new class. The runs are therefore ASSERTs, since after a failure the later lines would
// be refused for an unknown name.
TEST_F(SchemaDirectives, RegistersConfiguredDefinitions) {
  ASSERT_EQ(Run(kAt, "attributetype ( 1.2.3.4 NAME 'nick' SUP name )"), 0);
  EXPECT_EQ(at_, at_find("nick"));
  // Configured definitions must not carry the hardcode flag; the class and the syntax below are
  // held to the same.
  EXPECT_EQ(at_->sat_flags & VDS_AT_HARDCODE, 0u);
  EXPECT_EQ(err_, "");
  ASSERT_EQ(Run(kOc, "objectclass ( 1.2.3.5 NAME 'nicked' SUP top AUXILIARY MAY nick )"), 0);
  EXPECT_EQ(oc_, oc_find("nicked"));
  EXPECT_EQ(oc_->soc_flags & VDS_OC_HARDCODE, 0u);
  ASSERT_EQ(Run(kCr, "ditcontentrule ( 2.5.6.6 NAME 'personRule' AUX nicked )"), 0);
  EXPECT_EQ(cr_, cr_find("personRule"));

  // A syntax with X-SUBST validates like its substitute; without one it has no validator.
  ASSERT_EQ(Run(kSyn, "ldapsyntax ( 1.2.3.6 DESC 'lent' X-SUBST '" SYN_DS "' )"), 0);
  EXPECT_EQ(syn_, syn_find("1.2.3.6"));
  // Compares function pointers: the new syntax has to use the very validator of its substitute.
  EXPECT_EQ(syn_->ssyn_validate, syn_find(SYN_DS)->ssyn_validate);
  EXPECT_EQ(syn_->ssyn_flags & VDS_SYN_HARDCODE, 0u);
  ASSERT_EQ(Run(kSyn, "ldapsyntax ( 1.2.3.7 DESC 'bare' )"), 0);
  EXPECT_EQ(syn_->ssyn_validate, nullptr);
  EXPECT_EQ(syn_->ssyn_pretty, nullptr);

  // A value of a configuration entry holds the description alone.
  ASSERT_EQ(Run(kAt, "( 1.2.3.8 NAME 'bare' SUP name )"), 0);
  // Run takes "(" as the keyword for this line, so success shows that the handler finds the start
  // of the description from the line itself.
  EXPECT_EQ(at_find("bare"), at_);
}

TEST_F(SchemaDirectives, RepliesAreLoggedWithThePrefixAtConfigAndNone) {
  // The line is refused for its USAGE and registers nothing, so it can be run three times with the
  // same reply.
  const char *line = "attributetype ( 1.2.3.4 NAME 'x' SYNTAX " SYN_DS " USAGE dSAOperation )";
  // One log line is the prefix, a space, the reply and a newline. It is searched for as a part of
  // the output, which leaves room for text around it.
  const char *expected = "test.conf: line 12 attributetype: \"1.2.3.4\" is operational\n";
  for (int mask : {VDS_LOG_CONFIG, VDS_LOG_NONE}) {
    vds_debug = mask;
    EXPECT_EQ(Run(kAt, line), 1);
    EXPECT_THAT(err_, HasSubstr(expected)) << mask;
  }
  // With tracing alone the line is still refused, but nothing is logged: the mask governs the log
  // and not the result.
  vds_debug = VDS_LOG_TRACE;
  EXPECT_EQ(Run(kAt, line), 1);
  EXPECT_EQ(err_, "");
}

TEST_F(SchemaDirectives, LongRepliesAreCut) {
  // Long enough to overflow the reply buffer, since the unknown name is quoted in the reply.
  const std::string sup(300, 'a');
  const std::string line = "objectclass ( 1.2.3.4 NAME 'x' SUP " + sup + " )";
  EXPECT_EQ(Run(kOc, line.c_str()), 1);
  // A length of one less than the array means that the buffer is full and the terminating zero
  // still fits.
  EXPECT_EQ(std::strlen(c_.reply.msg), sizeof c_.reply.msg - 1);
  // The cut takes the end of the message. These 35 characters are the keyword and the error text,
  // without the space and the quoted name after them.
  EXPECT_EQ(std::string(c_.reply.msg).substr(0, 35), "objectclass: ObjectClass not found:");
}

}  // namespace
