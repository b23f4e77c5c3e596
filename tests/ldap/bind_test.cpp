// Binds against a scripted peer: the bytes of simple and SASL BindRequests, BindResponses read
// by the synchronous bind and the result parser, and the server's mechanism list from the root
// DSE.
#include "ldap-int.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ber/support.h"
#include "ldap/messages.h"
#include "ldap/scripted_peer.h"
#include "ldap/support.h"

namespace {

using ber_test::FromHex;
using ldap_test::Done;
using ldap_test::Entry;
using ldap_test::Result;
using ldap_test::ScriptedPeer;
using ldap_test::Unbind;

// A session to the peer speaking the given protocol version.
LDAP *Connect(const ScriptedPeer &peer, int version = LDAP_VERSION3) {
  EXPECT_TRUE(ldap_test::kNoInit);
  LDAP *ld = nullptr;
  // This only records the URL. The connection is opened by the first request that is sent, which
  // lets a test hold a session to a peer that is never contacted.
  EXPECT_EQ(ldap_initialize(&ld, peer.Url().c_str()), LDAP_SUCCESS);
  // Must come before the first bind, because the BindRequest carries the session's version as its
  // first field.
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), LDAP_OPT_SUCCESS);
  return ld;
}

// ---- BindRequest bytes -----------------------------------------------------------------------

struct BindCase {
  // The two credential fields together give three inputs: no record at all, a record with a null
  // data pointer, and a record with data, which may be empty.
  const char *what;
  int version;
  const char *dn;
  const char *default_dn;  // the session's default bind DN
  const char *mechanism;
  std::optional<std::string> cred;  // absent: no credentials record
  bool cred_without_data;           // a record whose data pointer is empty
  const char *hex;                  // the whole LDAPMessage
};

// Each length covers what follows it. In the first row, 60 07 holds the version (3 bytes), the
// empty DN (2) and the empty simple password (2). The outer 30 0c is 12: the message id (3), the
// bind's two header bytes and its 7 bytes. In the SASL rows, a3 wraps the mechanism name, so
// EXTERNAL gives 04 08 plus 8 bytes, length 0a. Credentials that are empty but present add 04 00
// and make it 0c, which is how they differ from absent ones.
const BindCase kBindCases[] = {
    {"anonymous simple", 3, nullptr, nullptr, nullptr, std::nullopt, false,
     "300c020101 6007 020103 0400 8000"},
    {"simple with a password", 3, "cn=a", nullptr, nullptr, "pw", false,
     "3012020101 600d 020103 0404636e3d61 80027077"},
    {"no DN and a password take the default DN", 3, nullptr, "cn=d", nullptr, "pw", false,
     "3012020101 600d 020103 0404636e3d64 80027077"},
    {"no DN and an empty password send an empty DN", 3, nullptr, "cn=d", nullptr, "", false,
     "300c020101 6007 020103 0400 8000"},
    {"simple credentials without data are empty", 3, "cn=a", nullptr, nullptr, "", true,
     "3010020101 600b 020103 0404636e3d61 8000"},
    {"version 2 simple", 2, "cn=a", nullptr, nullptr, "pw", false,
     "3012020101 600d 020102 0404636e3d61 80027077"},
    {"SASL without credentials", 3, nullptr, nullptr, "EXTERNAL", std::nullopt, false,
     "3016020101 6011 020103 0400 a30a 040845585445524e414c"},
    {"SASL credentials without data are left out", 3, "", nullptr, "EXTERNAL", "", true,
     "3016020101 6011 020103 0400 a30a 040845585445524e414c"},
    {"SASL with empty credentials", 3, "", nullptr, "EXTERNAL", "", false,
     "3018020101 6013 020103 0400 a30c 040845585445524e414c 0400"},
    {"SASL with credentials", 3, "cn=a", nullptr, "PLAIN", "ab", false,
     "301b020101 6016 020103 0404636e3d61 a30b 0405504c41494e 04026162"},
};

TEST(BindRequest, BytesOnTheWire) {
  for (const BindCase &c : kBindCases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer;
    // The bind is the session's first request, with message id 1, so the unbind that follows it
    // must carry id 2.
    peer.Accept().Expect(FromHex(c.hex)).Expect(Unbind(2)).ExpectClosed();
    peer.Start();
    // The default bind DN is a setting of the global record that sessions share.
    if (c.default_dn != nullptr) ldap_int_global_options.lopt_binddn = ber_strdup(c.default_dn);
    LDAP *ld = Connect(peer, c.version);
    // Stays as it is for a row whose record has no data. The bind then gets a valid pointer to a
    // berval with a null data pointer, which is not the same input as the null pointer passed when
    // the row has no credentials.
    berval cred{0, nullptr};
    if (c.cred.has_value() && !c.cred_without_data) {
      cred = {c.cred->size(), const_cast<char *>(c.cred->c_str())};
    }
    int msgid = 0;
    EXPECT_EQ(ldap_sasl_bind(ld, c.dn, c.mechanism, c.cred.has_value() ? &cred : nullptr,
                             nullptr, nullptr, &msgid),
              LDAP_SUCCESS);
    EXPECT_EQ(msgid, 1);
    ldap_unbind(ld);
    // Undoes the row's setting so that the next row starts without a default DN. Rows that set
    // none pass null here, which ber_memfree accepts. Clearing the pointer afterwards keeps the
    // next row from freeing the same string again.
    ber_memfree(ldap_int_global_options.lopt_binddn);
    ldap_int_global_options.lopt_binddn = nullptr;
    EXPECT_EQ(peer.Finish(), "");
  }
}

TEST(BindRequest, SaslOnVersionTwoIsRefusedBeforeAnythingIsSent) {
  ScriptedPeer peer;  // never connected to
  peer.Start();
  LDAP *ld = Connect(peer, LDAP_VERSION2);
  int msgid = 0;
  EXPECT_EQ(ldap_sasl_bind(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, &msgid),
            LDAP_NOT_SUPPORTED);
  EXPECT_EQ(ld->ld_errno, LDAP_NOT_SUPPORTED);
  berval *creds = nullptr;
  // A null mechanism means a simple bind, which version 2 does allow, as the table above shows.
  // Here the caller also asks for server credentials, and a version 2 response has no field for
  // them.
  EXPECT_EQ(ldap_sasl_bind_s(ld, nullptr, nullptr, nullptr, nullptr, nullptr, &creds),
            LDAP_NOT_SUPPORTED);
  ldap_unbind(ld);
  EXPECT_EQ(peer.Finish(), "");
}

// ---- BindResponses ---------------------------------------------------------------------------

// A BindResponse with optional referral URLs and server credentials.
std::string BindResponse(int id, int code, const char *referral, const char *creds,
                         const char *text = "") {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  // Opens the message and the response inside it and leaves both open, so that the optional fields
  // land within the response. The t sets the tag of the element that comes next.
  ber_printf(ber, "{it{ess", id, LDAP_RES_BIND, code, "", text);
  // The referral has to be written before the credentials, since the protocol fixes that order for
  // the fields of a BindResponse.
  if (referral != nullptr) ber_printf(ber, "t{s}", LDAP_TAG_REFERRAL, referral);
  if (creds != nullptr) ber_printf(ber, "ts", LDAP_TAG_SASL_RES_CREDS, creds);
  // Closes the response first and then the message, which fixes both lengths.
  ber_printf(ber, "}}");
  return ldap_test::Bytes(ber);
}

struct ResponseCase {
  const char *what;
  std::string response;
  int rc;                // of ldap_sasl_bind_s
  const char *creds;     // handed to the caller; empty: none
  const char *errortext;  // the handle's diagnostic text afterwards; empty: not checked
};

TEST(BindResponse, SynchronousBindHandsOverTheServersCredentials) {
  // In the last row the outer lengths agree: 30 09 covers 3 + 2 + 4 bytes, so the message arrives
  // as a whole. Inside, the result code 0a 01 00 is followed by a lone 04, a tag without a length,
  // so the failure comes from parsing the response and not from waiting for more bytes.
  const ResponseCase cases[] = {
      {"success", BindResponse(1, 0, nullptr, nullptr), 0, nullptr, nullptr},
      {"in progress with a challenge", BindResponse(1, 14, nullptr, "abc"),
       LDAP_SASL_BIND_IN_PROGRESS, "abc", nullptr},
      {"success with final data", BindResponse(1, 0, nullptr, "rspauth"), 0, "rspauth",
       nullptr},
      {"a referral before the credentials", BindResponse(1, 0, "ldap://b/", "xyz"), 0, "xyz",
       nullptr},
      {"a failure drops the credentials", BindResponse(1, 49, nullptr, "x", "bad password"),
       LDAP_INVALID_CREDENTIALS, nullptr, "bad password"},
      {"a response cut short", FromHex("3009020101 6104 0a0100 04"), LDAP_DECODING_ERROR,
       nullptr, nullptr},
  };
  for (const ResponseCase &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer;
    // The first Receive takes the bind and the second the unbind. The scripted responses carry id
    // 1 because the bind is the session's first request.
    peer.Accept().Receive().Send(c.response).Receive().ExpectClosed();
    peer.Start();
    LDAP *ld = Connect(peer);
    berval cred{2, const_cast<char *>("pw")};
    berval *servercred = reinterpret_cast<berval *>(&cred);  // must be overwritten
    EXPECT_EQ(ldap_sasl_bind_s(ld, "cn=a", "X", &cred, nullptr, nullptr, &servercred), c.rc);
    // Covers both a response without credentials and a failed bind whose response did carry some.
    if (c.creds == nullptr) {
      EXPECT_EQ(servercred, nullptr);
    } else {
      ASSERT_NE(servercred, nullptr);
      EXPECT_EQ(std::string(servercred->bv_val, servercred->bv_len), c.creds);
      // The credentials are a separate copy that belongs to the caller, so they are released apart
      // from the session.
      ber_bvfree(servercred);
    }
    if (c.errortext != nullptr) {
      // The text belongs to the handle, so it has to be compared before the unbind frees it.
      EXPECT_STREQ(ld->ld_error, c.errortext);
    }
    ldap_unbind(ld);
    EXPECT_EQ(peer.Finish(), "");
  }
}

TEST(BindResponse, ParserRefusesAnotherResponseAndReportsTheBindsCode) {
  ScriptedPeer peer;
  peer.Accept()
      .Receive()
      .Send(Result(1, LDAP_RES_SEARCH_RESULT, 0))
      .Receive()
      .Send(BindResponse(2, LDAP_SASL_BIND_IN_PROGRESS, nullptr, "c2"))
      .Receive()
      .ExpectClosed();
  peer.Start();
  LDAP *ld = Connect(peer);
  int msgid = 0;
  ASSERT_EQ(ldap_sasl_bind(ld, "", "X", nullptr, nullptr, nullptr, &msgid), LDAP_SUCCESS);
  LDAPMessage *res = nullptr;
  // The wait matches on the message id alone and returns the type it found, so a search result
  // sent under the bind's id gets this far. It is left to the parser to refuse it.
  ASSERT_EQ(ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_SEARCH_RESULT);
  berval *creds = nullptr;
  EXPECT_EQ(ldap_parse_sasl_bind_result(ld, res, &creds, 1), LDAP_PARAM_ERROR);
  EXPECT_EQ(ld->ld_errno, LDAP_PARAM_ERROR);
  // The refused message was not freed, although the call asked for that with its last argument, so
  // it still belongs to the test. After the successful parse below the parser has freed it, and no
  // such call follows.
  ldap_msgfree(res);

  // The second request on the same session gets id 2, the id in the second scripted response.
  ASSERT_EQ(ldap_sasl_bind(ld, "", "X", nullptr, nullptr, nullptr, &msgid), LDAP_SUCCESS);
  ASSERT_EQ(ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_BIND);
  // The parse succeeds; the bind's own code is left in the handle.
  EXPECT_EQ(ldap_parse_sasl_bind_result(ld, res, &creds, 1), LDAP_SUCCESS);
  EXPECT_EQ(ld->ld_errno, LDAP_SASL_BIND_IN_PROGRESS);
  ASSERT_NE(creds, nullptr);
  EXPECT_EQ(std::string(creds->bv_val, creds->bv_len), "c2");
  ber_bvfree(creds);
  ldap_unbind(ld);
  EXPECT_EQ(peer.Finish(), "");
}

// ---- The server's mechanisms -----------------------------------------------------------------

struct MechsCase {
  const char *what;
  std::string entry;  // empty: none
  std::string done;
  int rc;
  const char *list;
};

TEST(SaslMechanisms, AreReadFromTheRootDse) {
  // A search that succeeds without returning an entry is reported as a missing object, and an
  // entry without the attribute as a missing attribute. When the search itself fails, its own code
  // is passed on. The values are joined with single spaces in the order the server sent them.
  const MechsCase cases[] = {
      {"two mechanisms",
       Entry(1, "", {{"supportedSASLMechanisms", {"SCRAM-SHA-256", "EXTERNAL"}}}), Done(1), 0,
       "SCRAM-SHA-256 EXTERNAL"},
      {"no entry", "", Done(1), LDAP_NO_SUCH_OBJECT, nullptr},
      {"no such attribute", Entry(1, "", {}), Done(1), LDAP_NO_SUCH_ATTRIBUTE, nullptr},
      {"a failed search", "", Done(1, LDAP_INSUFFICIENT_ACCESS), LDAP_INSUFFICIENT_ACCESS,
       nullptr},
  };
  for (const MechsCase &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer;
    peer.Accept().Receive();
    // Skipped for rows without an entry, so the client sees only the end of the search.
    if (!c.entry.empty()) peer.Send(c.entry);
    peer.Send(c.done).Receive().ExpectClosed();
    peer.Start();
    LDAP *ld = Connect(peer);
    char *list = nullptr;
    EXPECT_EQ(ldap_pvt_sasl_getmechs(ld, &list), c.rc);
    if (c.list != nullptr) {
      ASSERT_NE(list, nullptr);
      EXPECT_STREQ(list, c.list);
    } else {
      EXPECT_EQ(list, nullptr);
    }
    // The list belongs to the caller. It is null in the rows that fail, which ber_memfree accepts.
    ber_memfree(list);
    ldap_unbind(ld);
    EXPECT_EQ(peer.Finish(), "");
    // The attribute name travels as plain text inside the request, so a substring search finds it
    // without decoding the message.
    std::vector<std::string> received = peer.Received();
    ASSERT_FALSE(received.empty());
    // A base search of the root DSE asking for the one attribute.
    EXPECT_NE(received[0].find("supportedSASLMechanisms"), std::string::npos);
  }
}

}  // namespace
