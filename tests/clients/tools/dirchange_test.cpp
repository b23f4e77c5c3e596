// dirchange and dirinsert run as processes against a scripted peer: the request each change
// record becomes, byte for byte; the record grammar's errors with their messages and exit
// statuses; dry run; continue mode and the rejects file; the options of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "clients/tools/update_support.h"
#include "temp_dir.h"

namespace {

using tools_test::Args;
using tools_test::Attribute;
using tools_test::Change;
using tools_test::ClientResult;
using tools_test::Control;
using tools_test::Exchange;
using tools_test::Message;
using tools_test::Octets;
using tools_test::RunAgainstPeer;
using tools_test::RunClient;

// Feeds change records on standard input to one client binary started under different names, and
// compares its standard output, standard error and exit status with exact texts. Where a server is
// needed, RunAgainstPeer gets a list of pairs, the request expected and the answer to give, so a
// request that differs in content, order or message ID shows up as a failure. The bind takes
// message ID 1, so the first record sent has ID 2 and each further one the next number. Dry runs
// and refused options need no server and go through RunClient alone. Tables of cases drive the
// tests of single records, grammar errors, responses and options; behaviour that needs several
// records or files has a test of its own.
constexpr char kProgram[] = DIRCHANGE;

// The id has to be that of the request answered: LDAP pairs a response with its request by message
// ID alone.
std::string AddOk(int id) { return ldap_test::Result(id, LDAP_RES_ADD, 0); }
std::string ModifyOk(int id) { return ldap_test::Result(id, LDAP_RES_MODIFY, 0); }

// Gives the whole file as one string, line ends included. A file that cannot be opened gives an
// empty string, so a missing file fails the caller's comparison instead of stopping the test here.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- One record, one request -----------------------------------------------------------------

struct RecordCase {
  // Becomes the last part of the test's name through ByName, so it has to be unique within its
  // table.
  const char *name;
  // It also picks the default change: under dirinsert a record without a changetype is an add,
  // under dirchange it is a modify. Letter case and a suffix do not matter, as "DirInsert.static"
  // shows.
  const char *program;  // the name the client runs under
  Args args;
  // LDIF text. A line that begins with a space continues the one before, so "cn: lo" followed by "
  // ng" is the single value "long"; "::" marks a base64 value.
  std::string input;
  // Attributes of an add are grouped by type without regard to case, at the place and in the
  // spelling of the first line: cn: a, sn: s, CN: b becomes cn with a and b, then sn with s.
  std::string request;   // the whole PDU, message ID 2
  // Carries message ID 2 as well, and the response type that belongs to the request, or the client
  // would take it for an unexpected answer.
  std::string response;  // its answer
  // The whole of standard output. With -v it also lists the values before the entry line and a
  // "complete" line after it; a value that is not plain text appears only as its size, as in "NOT
  // ASCII (5 bytes)".
  std::string out;
};

// Holds no state. The plain tests below may share its name because the table's tests are
// registered as Cases/RecordRequests; a test name must still not be used twice between the two,
// since each becomes a class name.
class RecordRequests : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordRequests, SendTheRequestAndPrintTheirLines) {
  const RecordCase &c = GetParam();
  // One exchange is given for the one record of the case, so a second request from the client
  // would have no counterpart in the list.
  ClientResult result =
      RunAgainstPeer(kProgram, c.program, c.args, c.input, {{c.request, c.response}});
  // Several cases here run with -v against a peer, which is why standard error goes through
  // WithoutSetUpLine first; the other peer tests in this file compare it as it is.
  EXPECT_EQ(tools_test::WithoutSetUpLine(result.err), "");
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.status, 0);
}

// Has to stand above the table, which joins it with a further attribute to form the request of its
// first case.
const std::string kPerson = Attribute("objectClass", {"person"});

// The number given to Change is the operation code of the LDAP modify request: 0 add, 1 delete, 2
// replace, 3 increment. A replace or delete without values is sent, as it acts on the whole
// attribute, whereas an add without values has nothing to send and its group is left out of the
// request. In the base64 case the literal is split before "ber" because a hexadecimal escape runs
// on over every following hex digit, and b and e are such digits.
INSTANTIATE_TEST_SUITE_P(Cases, RecordRequests, ::testing::Values(
    RecordCase{"InsertAddsARecordWithoutChangetype", "dirinsert", {},
               "dn: cn=a,dc=x\nobjectClass: person\ncn: a\n",
               Message(2, tools_test::AddRequest("cn=a,dc=x", kPerson + Attribute("cn", {"a"}))),
               AddOk(2), "adding new entry \"cn=a,dc=x\"\n\n"},
    RecordCase{"InsertNameIgnoresCase", "DirInsert.static", {},
               "dn: cn=a\ncn: a\n",
               Message(2, tools_test::AddRequest("cn=a", Attribute("cn", {"a"}))), AddOk(2),
               "adding new entry \"cn=a\"\n\n"},
    RecordCase{"OptionAAddsUnderTheChangeName", "dirchange", {"-a"},
               "dn: cn=a\ncn: a\n",
               Message(2, tools_test::AddRequest("cn=a", Attribute("cn", {"a"}))), AddOk(2),
               "adding new entry \"cn=a\"\n\n"},
    RecordCase{"AddLinesOfOneTypeComeTogether", "dirchange", {"-v"},
               "dn: cn=a\nchangetype: add\ncn: a\nsn: s\nCN: b\n",
               Message(2, tools_test::AddRequest("cn=a", Attribute("cn", {"a", "b"}) +
                                                             Attribute("sn", {"s"}))),
               AddOk(2), "add cn:\n\ta\n\tb\nadd sn:\n\ts\nadding new entry \"cn=a\"\nmodify complete\n\n"},
    RecordCase{"Base64AndContinuedValues", "dirinsert", {"-v"},
               "dn:: Y249YQ==\ndescription:: w7xiZXI=\ncn: lo\n ng\n",
               Message(2, tools_test::AddRequest("cn=a", Attribute("description", {"\xc3\xbc" "ber"}) +
                                                             Attribute("cn", {"long"}))),
               AddOk(2),
               "add description:\n\tNOT ASCII (5 bytes)\nadd cn:\n\tlong\n"
               "adding new entry \"cn=a\"\nmodify complete\n\n"},
    RecordCase{"ModifyGroupsInLineOrder", "dirchange", {"-v"},
               "dn: cn=a\nchangetype: modify\nadd: mail\nmail: a@x\nmail: b@x\n-\n"
               "replace: sn\nsn: s\n-\nincrement: uidNumber\nuidNumber: 1\n-\n",
               Message(2, tools_test::ModifyRequest(
                              "cn=a", Change(0, "mail", {"a@x", "b@x"}) + Change(2, "sn", {"s"}) +
                                          Change(3, "uidNumber", {"1"}))),
               ModifyOk(2),
               "add mail:\n\ta@x\n\tb@x\nreplace sn:\n\ts\nincrement uidNumber:\n\t1\n"
               "modifying entry \"cn=a\"\nmodify complete\n\n"},
    // -r is accepted: replace is what a replace line asks for anyway.
    RecordCase{"ModifyIsTheDefaultChangetype", "dirchange", {"-r"},
               "dn: cn=a\nreplace: sn\nsn: s\n",
               Message(2, tools_test::ModifyRequest("cn=a", Change(2, "sn", {"s"}))), ModifyOk(2),
               "modifying entry \"cn=a\"\n\n"},
    RecordCase{"ReplaceWithoutValuesAndDeleteOfValues", "dirchange", {"-v"},
               "dn: cn=a\nchangetype: modify\nreplace: mail\n-\ndelete: description\n"
               "description: one\ndescription: two\n-\ndelete: seeAlso\n",
               Message(2, tools_test::ModifyRequest(
                              "cn=a", Change(2, "mail") + Change(1, "description", {"one", "two"}) +
                                          Change(1, "seeAlso"))),
               ModifyOk(2),
               "replace mail:\ndelete description:\n\tone\n\ttwo\ndelete seeAlso:\n"
               "modifying entry \"cn=a\"\nmodify complete\n\n"},
    RecordCase{"AddGroupWithoutValuesSendsNothingForIt", "dirchange", {},
               "dn: cn=a\nchangetype: modify\nadd: mail\n-\nreplace: sn\nsn: s\n",
               Message(2, tools_test::ModifyRequest("cn=a", Change(2, "sn", {"s"}))), ModifyOk(2),
               "modifying entry \"cn=a\"\n\n"},
    RecordCase{"Delete", "dirchange", {"-v"}, "dn: cn=a,dc=x\nchangetype: delete\n",
               Message(2, tools_test::DeleteRequest("cn=a,dc=x")),
               ldap_test::Result(2, LDAP_RES_DELETE, 0),
               "deleting entry \"cn=a,dc=x\"\ndelete complete\n\n"},
    RecordCase{"ModrdnWithNewSuperior", "dirchange", {"-v"},
               "dn: cn=a,dc=x\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 1\n"
               "newsuperior: dc=y\n",
               Message(2, tools_test::ModDnRequest("cn=a,dc=x", "cn=b", true, "dc=y")),
               ldap_test::Result(2, LDAP_RES_MODDN, 0),
               "modifying rdn of entry \"cn=a,dc=x\"\n"
               "\tnew RDN: \"cn=b\" (do not keep existing values)\nrename complete\n\n"},
    RecordCase{"ModdnKeepsOldValuesOnZero", "dirchange", {"-v"},
               "dn: cn=a\nchangetype: moddn\nnewrdn: cn=b\ndeleteoldrdn: 0\n",
               Message(2, tools_test::ModDnRequest("cn=a", "cn=b", false)),
               ldap_test::Result(2, LDAP_RES_MODDN, 0),
               "modifying rdn of entry \"cn=a\"\n\tnew RDN: \"cn=b\" (keep existing values)\n"
               "rename complete\n\n"},
    RecordCase{"RenameChangetype", "dirchange", {},
               "dn: cn=a\nChangeType: Rename\nnewrdn: cn=b\ndeleteoldrdn: yes\n",
               Message(2, tools_test::ModDnRequest("cn=a", "cn=b", true)),
               ldap_test::Result(2, LDAP_RES_MODDN, 0), "modifying rdn of entry \"cn=a\"\n\n"},
    RecordCase{"RecordControlGoesBeforeTheSessionsControls", "dirchange", {"-M"},
               "dn: cn=a\ncontrol: 1.2.3 true: v\nchangetype: delete\n",
               Message(2, tools_test::DeleteRequest("cn=a"),
                       Control("1.2.3", true, "v") +
                           Control("2.16.840.1.113730.3.4.2")),
               ldap_test::Result(2, LDAP_RES_DELETE, 0), "deleting entry \"cn=a\"\n\n"},
    RecordCase{"ControlWithoutCriticalityOrValue", "dirchange", {},
               "dn: cn=a\ncontrol: 1.2.3\nchangetype: delete\n",
               Message(2, tools_test::DeleteRequest("cn=a"), Control("1.2.3")),
               ldap_test::Result(2, LDAP_RES_DELETE, 0), "deleting entry \"cn=a\"\n\n"},
    RecordCase{"ControlWithBase64Value", "dirchange", {},
               "dn: cn=a\ncontrol: 1.2.3  FALSE  :: AAE=\nchangetype: delete\n",
               Message(2, tools_test::DeleteRequest("cn=a"),
                       Control("1.2.3", false, std::string("\x00\x01", 2))),
               ldap_test::Result(2, LDAP_RES_DELETE, 0), "deleting entry \"cn=a\"\n\n"},
    RecordCase{"VersionOneAndRecordsWithoutDnArePassedOver", "dirchange", {},
               "version: 1\n\n# nothing\nobjectClass: top\n\ndn: cn=a\nchangetype: delete\n",
               Message(2, tools_test::DeleteRequest("cn=a")),
               ldap_test::Result(2, LDAP_RES_DELETE, 0), "deleting entry \"cn=a\"\n\n"}),
    vds_test::ByName());

// The ":<" form takes the value from the file that the URL names, and the bytes must arrive
// unchanged, the zero byte at the end included.
TEST(RecordRequests, ValueFromAFileUrl) {
  vds_test::TempDir dir;
  // The length 5 is given because a string built from the literal alone would stop at the zero
  // byte and hold 4 bytes. The stream is a temporary, so the file is flushed and closed at the end
  // of this statement, before the client reads it.
  std::ofstream(dir / "photo") << std::string("\x89PNG\x00", 5);
  std::string input = "dn: cn=a\nchangetype: modify\nreplace: jpegPhoto\njpegPhoto:< file://" +
                      (dir / "photo") + "\n";
  ClientResult result = RunAgainstPeer(
      kProgram, "dirchange", {}, input,
      {{Message(2, tools_test::ModifyRequest(
                       "cn=a", Change(2, "jpegPhoto", {std::string("\x89PNG\x00", 5)}))),
        ModifyOk(2)}});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// Several records, one after another on one connection, each waited for.
TEST(RecordRequests, RecordsAreSentInTurn) {
  // The two blank lines after the first record separate it like one and do not make an empty
  // record. The second and third records name their changetype, which overrides the add that
  // dirinsert would otherwise assume. The IDs run 2, 3, 4 as each record is sent.
  ClientResult result = RunAgainstPeer(
      kProgram, "dirinsert", {},
      "dn: cn=a\ncn: a\n\n\ndn: cn=b\nchangetype: delete\n\ndn: cn=c\nchangetype: modify\n"
      "delete: sn\n",
      {{Message(2, tools_test::AddRequest("cn=a", Attribute("cn", {"a"}))), AddOk(2)},
       {Message(3, tools_test::DeleteRequest("cn=b")), ldap_test::Result(3, LDAP_RES_DELETE, 0)},
       {Message(4, tools_test::ModifyRequest("cn=c", Change(1, "sn"))), ModifyOk(4)}});
  EXPECT_EQ(result.out,
            "adding new entry \"cn=a\"\n\ndeleting entry \"cn=b\"\n\nmodifying entry \"cn=c\"\n\n");
  EXPECT_EQ(result.status, 0);
}

// ---- Record grammar errors -------------------------------------------------------------------
// Nothing is sent for the record: the peer sees the bind and the unbind only.

struct GrammarCase {
  const char *name;
  const char *program;
  // Lines are counted from 1, and comparing the number in the message needs the line breaks here
  // to be exact.
  std::string input;
  std::string err;
  // An exit status keeps only the low 8 bits, so the library's parameter error -9 is seen as 256 -
  // 9 = 247.
  int status;
};

class RecordGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(RecordGrammar, ReportsAndSendsNothing) {
  const GrammarCase &c = GetParam();
  // The empty list of exchanges means that no request may follow the bind.
  ClientResult result = RunAgainstPeer(kProgram, c.program, {}, c.input, {});
  EXPECT_EQ(result.err, c.err);
  // The "modifying entry" kind of line must be absent too: a record is read to its end before
  // anything about it is announced.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, c.status);
}

// Some messages depend on where in the record the reader is. Inside a modify group each line must
// be a value of the group's attribute, so "replace: sn" without a "-" before it counts as a wrong
// type; after the "-" an operation is due, so "mail: n" there is a missing operation. A control
// line is an OID, then optionally true or false, then optionally a colon and a value; a colon
// directly after the OID is refused, while "1.2.3 true: v" is accepted in the table above.
INSTANTIATE_TEST_SUITE_P(Cases, RecordGrammar, ::testing::Values(
    GrammarCase{"ChangeWithoutChangetypeIsAModifyWithoutOperation", "dirchange",
                "dn: cn=a\ncn: a\n",
                "dirchange: modify operation type is missing at line 2, entry \"cn=a\"\n", 247},
    GrammarCase{"LineWithoutColon", "dirchange", "dn: cn=a\nchangetype: delete\nbogus\n",
                "dirchange: invalid format (line 3) entry: \"cn=a\"\n", 247},
    GrammarCase{"LineWithoutColonBeforeTheDn", "dirchange", "bogus\ndn: cn=a\n",
                "dirchange: invalid format (line 1) entry: \"\"\n", 247},
    GrammarCase{"BadBase64", "dirchange", "dn: cn=a\nchangetype: modify\nadd: sn\nsn:: !!!!\n",
                "dirchange: invalid format (line 4) entry: \"cn=a\"\n", 247},
    GrammarCase{"UnknownChangetype", "dirchange", "dn: cn=a\nchangetype: frobnicate\n",
                "dirchange:  unknown changetype \"frobnicate\" (line 2, entry \"cn=a\")\n", 247},
    GrammarCase{"RenameWithoutNewrdn", "dirchange", "dn: cn=a\nchangetype: modrdn\n",
                "dirchange: Expecting more input after changetype line, line 3\n", 247},
    GrammarCase{"RenameWithoutDeleteoldrdn", "dirchange",
                "dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\n",
                "dirchange: Expecting more input after newrdn line, line 4\n", 247},
    GrammarCase{"RenameWithAnotherLineForNewrdn", "dirchange",
                "dn: cn=a\nchangetype: modrdn\nnewsuperior: dc=x\n",
                "dirchange: expecting \"newrdn:\" but saw \"newsuperior:\" (line 3, entry \"cn=a\")\n",
                247},
    GrammarCase{"RenameWithAnotherLineForDeleteoldrdn", "dirchange",
                "dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\ncn: b\n",
                "dirchange: expecting \"deleteoldrdn:\" but saw \"cn:\" (line 4, entry \"cn=a\")\n",
                247},
    GrammarCase{"RenameWithALineAfterNewsuperior", "dirchange",
                "dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 0\nnewsuperior: dc=x\n"
                "cn: b\n",
                "dirchange: extra lines at end (line 6, entry \"cn=a\")\n", 247},
    GrammarCase{"DeleteWithALineAfterIt", "dirchange", "dn: cn=a\nchangetype: delete\ncn: a\n",
                "dirchange: extra lines at end (line 3, entry \"cn=a\")\n", 247},
    GrammarCase{"AddWithASeparatorLine", "dirinsert", "dn: cn=a\ncn: a\n-\n",
                "dirinsert: missing attributeDescription (line 3, entry \"cn=a\")\n", 247},
    GrammarCase{"ModifyValueOfAnotherType", "dirchange",
                "dn: cn=a\nchangetype: modify\nadd: mail\nsn: s\n",
                "dirchange: wrong attributeType at line 4, entry \"cn=a\"\n", 247},
    GrammarCase{"ModifyWithoutSeparatorBetweenGroups", "dirchange",
                "dn: cn=a\nchangetype: modify\nadd: mail\nmail: m\nreplace: sn\n",
                "dirchange: wrong attributeType at line 5, entry \"cn=a\"\n", 247},
    GrammarCase{"ModifyGroupWithoutOperation", "dirchange",
                "dn: cn=a\nchangetype: modify\nadd: mail\nmail: m\n-\nmail: n\n",
                "dirchange: modify operation type is missing at line 6, entry \"cn=a\"\n", 247},
    GrammarCase{"ControlOidFollowedByAColon", "dirchange",
                "dn: cn=a\ncontrol: 1.2.3:value\nchangetype: delete\n",
                "dirchange: Error processing control line, line 2: "
                "Bad parameter to an ldap routine\n", 247},
    GrammarCase{"ControlWithoutOid", "dirchange",
                "dn: cn=a\ncontrol: true\nchangetype: delete\n",
                "dirchange: Error processing control line, line 2: "
                "Bad parameter to an ldap routine\n", 247},
    GrammarCase{"ControlWithTrailingText", "dirchange",
                "dn: cn=a\ncontrol: 1.2.3 true junk\nchangetype: delete\n",
                "dirchange: Error processing control line, line 2: "
                "Bad parameter to an ldap routine\n", 247},
    GrammarCase{"ControlAsTheLastLine", "dirchange", "dn: cn=a\ncontrol: 1.2.3\n",
                "dirchange: Expecting more input after control line, line 3\n", 247}),
    vds_test::ByName());

// A version other than 1 is only a warning, and the record is still sent.
TEST(RecordGrammar, OtherVersionIsAWarning) {
  // The version line stands directly above the dn line, without a blank line, and the record is
  // still read from the second line on.
  ClientResult result = RunAgainstPeer(
      kProgram, "dirchange", {}, "version: 2\ndn: cn=a\nchangetype: delete\n",
      {{Message(2, tools_test::DeleteRequest("cn=a")), ldap_test::Result(2, LDAP_RES_DELETE, 0)}});
  EXPECT_EQ(result.err, "dirchange: invalid version 2, line 1 (ignored)\n");
  EXPECT_EQ(result.status, 0);
}

// A "dn" line among an add's attributes most likely lost the blank line before it: warned
// about, and sent as an attribute.
TEST(RecordGrammar, DnAmongAttributesIsWarnedAbout) {
  ClientResult result = RunAgainstPeer(
      kProgram, "dirinsert", {}, "dn: cn=a\ncn: a\ndn: cn=b\n",
      {{Message(2, tools_test::AddRequest("cn=a", Attribute("cn", {"a"}) +
                                                      Attribute("dn", {"cn=b"}))),
        AddOk(2)}});
  EXPECT_EQ(result.err,
            "dirinsert: attributeDescription \"dn\": (possible missing newline after line 2, "
            "entry \"cn=a\"?)\n");
  EXPECT_EQ(result.status, 0);
}

// Line numbers count from the line after the previous record's end.
TEST(RecordGrammar, LineNumbersOfLaterRecords) {
  ClientResult result = RunAgainstPeer(
      kProgram, "dirchange", {"-c"},
      "dn: cn=a\nchangetype: delete\n\ndn: cn=b\nchangetype: delete\nx: y\n",
      {{Message(2, tools_test::DeleteRequest("cn=a")), ldap_test::Result(2, LDAP_RES_DELETE, 0)}});
  EXPECT_EQ(result.err, "dirchange: extra lines at end (line 6, entry \"cn=b\")\n");
  EXPECT_EQ(result.status, 247);
}

// ---- Responses -------------------------------------------------------------------------------

struct ResponseCase {
  const char *name;
  Args args;
  std::string input;
  // Empty where the library refuses to send, so that nothing reaches the peer after the bind.
  std::string request;
  // Empty where the peer gives no answer: the request was not sent, or the client stops waiting
  // for it.
  std::string response;
  // The entry line is printed before the outcome is known, so it is expected for refused and
  // unsent records too.
  std::string out;
  std::string err;
  // A result code from the server is passed on as it is, such as 32; a negative code of the
  // library keeps its low 8 bits, so -12 becomes 256 - 12 = 244.
  int status;
};

class Responses : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(Responses, EndTheRunWithTheirResult) {
  const ResponseCase &c = GetParam();
  // These cases always run as dirchange, so the one that needs an add asks for it with -a.
  ClientResult result =
      RunAgainstPeer(kProgram, "dirchange", c.args, c.input, {{c.request, c.response}});
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
}

// In the case of the unexpected type, 105 and 103 are the LDAP tags of the add and modify
// responses (0x69 and 0x67). The answer carries result code 0, yet the run ends with 80, so the
// type is checked before the code is believed. A failed send writes two lines, the client's own
// with the entry's name and then the library's error.
INSTANTIATE_TEST_SUITE_P(Cases, Responses, ::testing::Values(
    ResponseCase{"RefusedWithMatchedDnAndText", {}, "dn: cn=a,dc=x\nchangetype: delete\n",
                 Message(2, tools_test::DeleteRequest("cn=a,dc=x")),
                 ldap_test::Result(2, LDAP_RES_DELETE, 32, "dc=x", "no cn=a"),
                 "deleting entry \"cn=a,dc=x\"\n\n",
                 "ldap_delete: No such object (32)\n\tmatched DN: dc=x\n"
                 "\tadditional info: no cn=a\n", 32},
    ResponseCase{"UnexpectedResponseType", {"-a"}, "dn: cn=a\ncn: a\n",
                 Message(2, tools_test::AddRequest("cn=a", Attribute("cn", {"a"}))),
                 ModifyOk(2), "adding new entry \"cn=a\"\n\n",
                 "ldap_add: msgtype: expected 105 got 103\n", 80},
    // A new superior cannot be sent with protocol version 2: the library refuses to send.
    ResponseCase{"SendFailure", {"-P", "2"},
                 "dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 0\nnewsuperior: o=x\n",
                 "", "", "modifying rdn of entry \"cn=a\"\n\n",
                 "dirchange: rename failed: cn=a\nldap_rename: Not Supported (-12)\n", 244},
    // A critical "ignore" stops waiting at once.
    ResponseCase{"InterruptedWait", {"-e", "!ignore"}, "dn: cn=a\nchangetype: delete\n",
                 Message(2, tools_test::DeleteRequest("cn=a")), "",
                 "deleting entry \"cn=a\"\n\n", "", 118}),
    vds_test::ByName());

// Without -c the first failing record ends the run; with it the run goes on and ends with the
// status of the last record that failed.
TEST(Responses, ContinueModeGoesOnAfterFailures) {
  // Both runs get this same input, so that -c is the only difference between them.
  const std::string input =
      "dn: cn=a\nchangetype: delete\n\ndn: cn=b\nchangetype: delete\n\n"
      "dn: cn=c\nchangetype: delete\n";
  auto del = [](int id, const char *dn) { return Message(id, tools_test::DeleteRequest(dn)); };
  // The list ends after the first delete: the records for cn=b and cn=c must not be sent once cn=a
  // is refused.
  ClientResult stopped = RunAgainstPeer(
      kProgram, "dirchange", {}, input,
      {{del(2, "cn=a"), ldap_test::Result(2, LDAP_RES_DELETE, 50)}});
  EXPECT_EQ(stopped.status, 50);
  EXPECT_EQ(stopped.out, "deleting entry \"cn=a\"\n\n");

  // The three results are 50, 32 and 0. The status expected is 32, so a later failure replaces an
  // earlier one, but a later success does not clear it.
  ClientResult went_on = RunAgainstPeer(
      kProgram, "dirchange", {"-c"}, input,
      {{del(2, "cn=a"), ldap_test::Result(2, LDAP_RES_DELETE, 50)},
       {del(3, "cn=b"), ldap_test::Result(3, LDAP_RES_DELETE, 32)},
       {del(4, "cn=c"), ldap_test::Result(4, LDAP_RES_DELETE, 0)}});
  EXPECT_EQ(went_on.status, 32);
  EXPECT_EQ(went_on.err,
            "ldap_delete: Insufficient access (50)\nldap_delete: No such object (32)\n");
}

TEST(Responses, ConnectionLostWhileWaiting) {
  // The peer takes the delete and closes without an answer. The error therefore comes from
  // ldap_result, the wait, and not from the sending of the request; its code -1 becomes exit
  // status 255.
  ClientResult result =
      tools_test::RunUntilPeerCloses(kProgram, "dirchange", {}, "dn: cn=a\nchangetype: delete\n",
                                     Message(2, tools_test::DeleteRequest("cn=a")));
  EXPECT_EQ(result.err, "ldap_result: Can't contact LDAP server (-1)\n");
  EXPECT_EQ(result.status, 255);
}

// ---- Rejects file ----------------------------------------------------------------------------

TEST(Rejects, FailedRecordsAreCopiedWithTheirReason) {
  vds_test::TempDir dir;
  const std::string rejects = dir / "rejects.ldif";
  // Four records with four outcomes: cn=a and cn=b are refused by the server, cn=c has an unknown
  // changetype and is not sent, and cn=d succeeds and must not appear in the rejects file.
  const std::string input =
      "dn: cn=a,dc=x\nchangetype: delete\n\n"
      "# a comment stays\ndn: cn=b\nchangetype: modify\nreplace: userPassword\n"
      "userPassword: secret\n\n"
      "dn: cn=c\nchangetype: bogus\n\n"
      "dn: cn=d\nchangetype: delete\n";
  // The record for cn=c uses up no message ID, so cn=d follows cn=b as number 4.
  ClientResult result = RunAgainstPeer(
      kProgram, "dirchange", {"-c", "-S", rejects}, input,
      {{Message(2, tools_test::DeleteRequest("cn=a,dc=x")),
        ldap_test::Result(2, LDAP_RES_DELETE, 32, "dc=x", "no such entry")},
       {Message(3, tools_test::ModifyRequest("cn=b", Change(2, "userPassword", {"secret"}))),
        ldap_test::Result(3, LDAP_RES_MODIFY, 19, "", "too short")},
       {Message(4, tools_test::DeleteRequest("cn=d")), ldap_test::Result(4, LDAP_RES_DELETE, 0)}});
  // This is the -9 of cn=c, the last record that failed; the success of cn=d after it leaves the
  // status alone.
  EXPECT_EQ(result.status, 247);
  // The record that is not sent carries no result of the one before it.
  EXPECT_EQ(ReadFile(rejects),
            "# Error: No such object (32), matched DN: dc=x, additional info: no such entry\n"
            "dn: cn=a,dc=x\nchangetype: delete\n\n"
            "# Error: Constraint violation (19), additional info: too short\n"
            "# a comment stays\ndn: cn=b\nchangetype: modify\nreplace: userPassword\n"
            "userPassword: secret\n\n"
            "# Error: Bad parameter to an ldap routine (-9)\n"
            "dn: cn=c\nchangetype: bogus\n\n");
  struct stat st;
  // Has to hold before the mode is looked at, because st is not filled in when stat fails.
  ASSERT_EQ(stat(rejects.c_str(), &st), 0);
  // Rejected records are copied with their values, here a userPassword, so the file must be open
  // to its owner alone. The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Rejects, FileThatCannotBeCreatedEndsTheRun) {
  // The directory does not exist, so creating the file fails whatever rights the user has. Status
  // 1 marks a local failure, not an LDAP result code.
  ClientResult result =
      RunClient(kProgram, {"-n", "-S", "/nonexistent/rejects"}, "", {}, "dirchange");
  EXPECT_EQ(result.err, "/nonexistent/rejects: No such file or directory\n");
  EXPECT_EQ(result.status, 1);
}

// ---- Dry run ---------------------------------------------------------------------------------

// The server named is one where nothing listens: a dry run makes no connection to it.
TEST(DryRun, PrintsEveryRecordMarkedAndConnectsNowhere) {
  // Under the name dirinsert the first record is an add without saying so, and the other three
  // cover modify, delete and rename.
  ClientResult result = RunClient(
      kProgram,
      {"-n", "-v", "-H", "ldap://127.0.0.1:1/"},
      "dn: cn=a\ncn: a\n\ndn: cn=b\nchangetype: modify\nreplace: sn\nsn: s\n\n"
      "dn: cn=c\nchangetype: delete\n\ndn: cn=d\nchangetype: modrdn\nnewrdn: cn=e\n"
      "deleteoldrdn: 1\n",
      {}, "dirinsert");
  // Only the entry line carries the "!"; the value lines that -v adds are the same as in a real
  // run. No "complete" line follows, as nothing was carried out.
  EXPECT_EQ(result.out,
            "add cn:\n\ta\n!adding new entry \"cn=a\"\n\n"
            "replace sn:\n\ts\n!modifying entry \"cn=b\"\n\n"
            "!deleting entry \"cn=c\"\n\n"
            "!modifying rdn of entry \"cn=d\"\n\tnew RDN: \"cn=e\" (do not keep existing values)\n\n");
  // An attempt to reach the server named would fail and leave a message here.
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// ---- Input and options -----------------------------------------------------------------------

TEST(Input, FromTheFileGiven) {
  vds_test::TempDir dir;
  std::ofstream(dir / "in.ldif") << "dn: cn=a\nchangetype: delete\n";
  // Standard input holds a valid record for another entry. The peer expects cn=a only, so reading
  // standard input instead of the file, or in addition to it, would be noticed.
  ClientResult result = RunAgainstPeer(
      kProgram, "dirchange", {"-f", dir / "in.ldif"}, "dn: cn=ignored\nchangetype: delete\n",
      {{Message(2, tools_test::DeleteRequest("cn=a")), ldap_test::Result(2, LDAP_RES_DELETE, 0)}});
  EXPECT_EQ(result.status, 0);
}

TEST(Input, IncludedFileThatCannotBeOpenedIsAReadError) {
  // The include line is met while records are being read, after the bind, so a peer is needed
  // here. The status is 80, unlike the 247 of a grammar error and the 1 of a -f file that cannot
  // be opened.
  ClientResult result = RunAgainstPeer(kProgram, "dirchange", {},
                                       "include: file:///nonexistent/x.ldif\n", {});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 80);
}

struct OptionCase {
  const char *name;
  const char *program;
  Args args;
  // Only a prefix, so that the list of common options that ends the usage text need not be
  // repeated here.
  std::string err_start;  // the start of standard error
  int status;
};

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, AreRefusedBeforeAnyConnection) {
  const OptionCase &c = GetParam();
  // No peer is started and standard input is empty: the refusal has to come from the options
  // alone.
  ClientResult result = RunClient(kProgram, c.args, "", {}, c.program);
  // When standard error is shorter than the prefix, substr gives what there is, and the comparison
  // fails without an exception.
  EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, c.status);
}

// Stops at the heading of the common options; the lines after it are not compared.
constexpr char kUsageOfChange[] =
    "Add or modify entries on an LDAP server\n\n"
    "usage: dirchange [options]\n"
    "\tThe list of desired operations is read from stdin or from the file\n"
    "\tspecified by \"-f file\".\n"
    "Add or modify options:\n"
    "  -a         add values (default is to replace)\n"
    "  -c         continuous operation mode (do not stop on errors)\n"
    "  -E [!]ext=extparam\tmodify extensions (! indicates criticality)\n"
    "  -f file    read operations from `file'\n"
    "  -M         enable Manage DSA IT control (-MM to make critical)\n"
    "  -P version protocol version (default: 3)\n"
    "  -S file    write skipped modifications to `file'\n"
    "Common options:\n";

// The program name changes both the usage line and the text for -a, which is why dirinsert has a
// case of its own. With -P 2 the use of -E is refused as such, before the unknown name "frob" is
// complained about. One literal is wrapped in std::string because two character arrays cannot be
// joined with a plus sign.
INSTANTIATE_TEST_SUITE_P(Cases, Options, ::testing::Values(
    OptionCase{"OperandIsRefused", "dirchange", {"-n", "cn=a"}, kUsageOfChange, 1},
    OptionCase{"InsertUsageSaysAddIsTheDefault", "dirinsert", {"-n", "x"},
               "Add or modify entries on an LDAP server\n\nusage: dirinsert [options]\n"
               "\tThe list of desired operations is read from stdin or from the file\n"
               "\tspecified by \"-f file\".\nAdd or modify options:\n"
               "  -a         add values (default)\n", 1},
    OptionCase{"ModifyExtensionsDoNotExist", "dirchange", {"-E", "!frob=1"},
               std::string("Invalid modify extension name: frob\n") + kUsageOfChange, 1},
    OptionCase{"ExtensionsUnderVersion2", "dirchange", {"-P", "2", "-E", "frob"},
               "dirchange: -E incompatible with LDAPv2\n", 1},
    OptionCase{"RejectsFileTwice", "dirchange", {"-S", "a", "-S", "b"},
               "dirchange: -S previously specified\n", 1},
    OptionCase{"InputFileThatCannotBeOpened", "dirchange", {"-n", "-f", "/nonexistent/in"},
               "/nonexistent/in: No such file or directory\n", 1}),
    vds_test::ByName());

}  // namespace
