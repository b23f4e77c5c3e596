// The client library's trace at every debug level (the BER library's dumps on the same level)
// holds no secret: a simple bind's password, a SASL bind's credentials both ways, and a password
// modify's old and new passwords and the generated one of its reply never show, as text or as
// bytes of a dump; requests and responses without secrets are dumped as ber_bprint dumps them.
// The same requests read by a server's reader fed in small chunks and decoded in place, and the
// responses written back a few bytes per write, show none either.
#include "ldap-int.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "ber/dump_support.h"
#include "ber/support.h"
#include "case_name.h"
#include "ldap/messages.h"
#include "ldap/scripted_peer.h"
#include "ldap/support.h"

namespace {

using ber_test::Cells;
using ber_test::ChunkedConnection;
using ber_test::ChunkedPeer;
using ber_test::FlushAll;
using ber_test::HeaderSize;
using ber_test::LogCapture;
using ber_test::RawDump;
using ber_test::ReadUnit;
using ber_test::Shows;
using ber_test::Written;
using ldap_test::ScriptedPeer;

constexpr char kPasswdModifyOid[] = "1.3.6.1.4.1.4203.1.11.1";
constexpr char kWhoAmIOid[] = "1.3.6.1.4.1.4203.1.11.3";
constexpr ber_tag_t kUserIdentity = 0x80, kOldPasswd = 0x81, kNewPasswd = 0x82;
constexpr ber_tag_t kGenPasswd = 0x80;

// The secrets, each distinct enough never to show by chance.
const std::string kSimplePassword = "Sekr1t-Simple-Pw";
const std::string kClientCredentials = "client-Sasl-Resp=7q";
const std::string kServerCredentials = "rspauth=Server-9z";
const std::string kOldPassword = "Old-Passw0rd!x";
const std::string kNewPassword = "New-Passw0rd!y";
const std::string kGenPassword = "Gen-Passw0rd!z";

berval Bv(const std::string &s) { return {s.size(), const_cast<char *>(s.data())}; }

// A BindResponse with success and, when given, the server's SASL credentials.
std::string BindResponse(int id, const std::string *creds) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{ess", id, LDAP_RES_BIND, 0, "", "");
  if (creds != nullptr) {
    ber_printf(ber, "to", LDAP_TAG_SASL_RES_CREDS, creds->data(),
               static_cast<ber_len_t>(creds->size()));
  }
  ber_printf(ber, "}}");
  return ldap_test::Bytes(ber);
}

// A password-modify request value: user identity, old and new passwords.
std::string PasswdModifyRequestValue() {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{tststs}", kUserIdentity, "uid=jdoe,dc=example", kOldPasswd,
             kOldPassword.c_str(), kNewPasswd, kNewPassword.c_str());
  return ldap_test::Bytes(ber);
}

// An ExtendedResponse without a name whose value holds the generated password.
std::string PasswdModifyResponse(int id) {
  BerElement *value = ber_alloc_t(LBER_USE_DER);
  ber_printf(value, "{to}", kGenPasswd, kGenPassword.data(),
             static_cast<ber_len_t>(kGenPassword.size()));
  std::string bytes = ldap_test::Bytes(value);
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{essto}}", id, LDAP_RES_EXTENDED, 0, "", "", LDAP_TAG_EXOP_RES_VALUE,
             bytes.data(), static_cast<ber_len_t>(bytes.size()));
  return ldap_test::Bytes(ber);
}

// ---- The exchanges ---------------------------------------------------------------------------

void SimpleBind(LDAP *ld) {
  berval password = Bv(kSimplePassword);
  EXPECT_EQ(ldap_sasl_bind_s(ld, "cn=admin,dc=example", LDAP_SASL_SIMPLE, &password, nullptr,
                             nullptr, nullptr),
            LDAP_SUCCESS);
}

void SaslBind(LDAP *ld) {
  berval creds = Bv(kClientCredentials);
  berval *server = nullptr;
  EXPECT_EQ(ldap_sasl_bind_s(ld, "", "DIGEST-MD5", &creds, nullptr, nullptr, &server),
            LDAP_SUCCESS);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(std::string(server->bv_val, server->bv_len), kServerCredentials);
  ber_bvfree(server);
}

// As a password-modify client does: the request value encoded by the caller, the response
// value decoded on an element told that it holds one.
void PasswdModify(LDAP *ld) {
  std::string request = PasswdModifyRequestValue();
  berval value = Bv(request);
  char *oid = nullptr;
  berval *data = nullptr;
  ASSERT_EQ(ldap_extended_operation_s(ld, kPasswdModifyOid, &value, nullptr, nullptr, &oid, &data),
            LDAP_SUCCESS);
  EXPECT_EQ(oid, nullptr);
  ASSERT_NE(data, nullptr);
  BerElement *ber = ber_init(data);
  ASSERT_NE(ber, nullptr);
  int holds = LBER_HOLDS_PASSWD_RESPONSE;
  ber_set_option(ber, LBER_OPT_BER_OPTIONS, &holds);
  ber_tag_t tag = LBER_DEFAULT;
  berval generated = {0, nullptr};
  EXPECT_NE(ber_scanf(ber, "{tm}", &tag, &generated), LBER_ERROR);
  EXPECT_EQ(tag, kGenPasswd);
  EXPECT_EQ(std::string(generated.bv_val, generated.bv_len), kGenPassword);
  ber_free(ber, 1);
  ber_bvfree(data);
}

void AnonymousBind(LDAP *ld) {
  berval empty = {0, nullptr};
  EXPECT_EQ(ldap_sasl_bind_s(ld, "", LDAP_SASL_SIMPLE, &empty, nullptr, nullptr, nullptr),
            LDAP_SUCCESS);
}

void Search(LDAP *ld) {
  char cn[] = "cn", all[] = "*";
  char *attrs[] = {cn, all, nullptr};
  LDAPMessage *res = nullptr;
  EXPECT_EQ(ldap_search_ext_s(ld, "dc=example", LDAP_SCOPE_SUBTREE, "(uid=jdoe)", attrs, 0,
                              nullptr, nullptr, nullptr, 0, &res),
            LDAP_SUCCESS);
  ldap_msgfree(res);
}

void WhoAmI(LDAP *ld) {
  char *oid = nullptr;
  berval *data = nullptr;
  EXPECT_EQ(ldap_extended_operation_s(ld, kWhoAmIOid, nullptr, nullptr, nullptr, &oid, &data),
            LDAP_SUCCESS);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data->bv_val, data->bv_len), "dn:uid=jdoe,dc=example");
  ber_bvfree(data);
}

// One request and its responses, then the unbind.
struct Exchange {
  const char *name;
  void (*run)(LDAP *ld);
  std::vector<std::string> secrets;
  std::vector<std::string> responses;
};

void PrintTo(const Exchange &exchange, std::ostream *os) { *os << exchange.name; }

void Script(ScriptedPeer &peer, const Exchange &exchange) {
  peer.Accept().Receive();
  for (const std::string &response : exchange.responses) peer.Send(response);
  peer.Receive().ExpectClosed();
  peer.Start();
}

// A version-3 session to the peer runs the exchange and unbinds.
void Play(const ScriptedPeer &peer, const Exchange &exchange) {
  LDAP *ld = nullptr;
  ASSERT_EQ(ldap_initialize(&ld, peer.Url().c_str()), LDAP_SUCCESS);
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  exchange.run(ld);
  ldap_unbind_ext(ld, nullptr, nullptr);
}

const Exchange kExchanges[] = {
    {"SimpleBind", SimpleBind, {kSimplePassword}, {BindResponse(1, nullptr)}},
    {"SaslBindWithCredentials", SaslBind, {kClientCredentials, kServerCredentials},
     {BindResponse(1, &kServerCredentials)}},
    {"PasswdModify", PasswdModify, {kOldPassword, kNewPassword, kGenPassword},
     {PasswdModifyResponse(1)}},
    {"AnonymousBind", AnonymousBind, {}, {BindResponse(1, nullptr)}},
    {"Search", Search, {},
     {ldap_test::Entry(1, "uid=jdoe,dc=example", {{"cn", {"John Doe"}}}), ldap_test::Done(1)}},
    {"WhoAmI", WhoAmI, {},
     {ldap_test::Extended(1, 0, "", nullptr, "dn:uid=jdoe,dc=example")}},
};

struct Level {
  const char *name;
  int bits;
};

void PrintTo(const Level &level, std::ostream *os) { *os << level.name; }

// Every bit of the system's log levels on its own, and all of them.
const Level kLevels[] = {
    {"Trace", 0x1},    {"Packets", 0x2},  {"Args", 0x4},     {"Conns", 0x8},
    {"Ber", 0x10},     {"Filter", 0x20},  {"Config", 0x40},  {"Acl", 0x80},
    {"Stats", 0x100},  {"Stats2", 0x200}, {"Shell", 0x400},  {"Parse", 0x800},
    {"Bit12", 0x1000}, {"Bit13", 0x2000}, {"Sync", 0x4000},  {"None", 0x8000},
    {"All", -1},
};

// The debug level of the client library and of the BER library, as a client's -d sets both.
void SetLevels(int bits) {
  ber_set_option(nullptr, LBER_OPT_DEBUG_LEVEL, &bits);
  ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &bits);
}

// How many bytes the dumps of the trace hide.
std::size_t HiddenBytes(const std::string &trace) {
  std::string cells = Cells(trace);
  std::size_t hidden = 0;
  for (std::size_t i = 0; i + 1 < cells.size(); i += 2) hidden += cells.compare(i, 2, "**") == 0;
  return hidden;
}

class TraceSecrets : public ::testing::TestWithParam<std::tuple<Exchange, Level>> {};

TEST_P(TraceSecrets, NoSecretAtAnyDebugLevel) {
  const auto &[exchange, level] = GetParam();
  ASSERT_TRUE(ldap_test::kNoInit);
  ScriptedPeer peer;
  Script(peer, exchange);

  std::string trace;
  {
    LogCapture log;
    SetLevels(level.bits);
    Play(peer, exchange);
    SetLevels(0);
    trace = log.str();
  }
  EXPECT_EQ(peer.Finish(), "");

  for (const std::string &secret : exchange.secrets) EXPECT_FALSE(Shows(trace, secret)) << secret;
  bool dumps = (level.bits & (LBER_DEBUG_PACKETS | LBER_DEBUG_BER)) != 0;
  if (!exchange.secrets.empty()) {
    // The dumps were there, with the secrets hidden in them.
    if (dumps) {
      EXPECT_GT(HiddenBytes(trace), 0u) << trace;
    }
    return;
  }
  EXPECT_EQ(HiddenBytes(trace), 0u) << trace;
  if (!dumps) return;
  // Every request is dumped whole, byte for byte as ber_bprint dumps it: the written unit at
  // the BER level, the write through the debug layer at the packets level.
  for (const std::string &request : peer.Received()) {
    EXPECT_NE(trace.find(RawDump(request)), std::string::npos) << trace;
  }
  if (level.bits & LBER_DEBUG_BER) {
    for (const std::string &response : exchange.responses) {
      std::string contents = RawDump(response.substr(HeaderSize(response)));
      EXPECT_NE(trace.find(contents), std::string::npos) << trace;
    }
  }
}

std::string TraceName(const ::testing::TestParamInfo<std::tuple<Exchange, Level>> &info) {
  return vds_test::CaseName(std::get<0>(info.param).name, std::get<1>(info.param).name);
}

INSTANTIATE_TEST_SUITE_P(Exchanges, TraceSecrets,
                         ::testing::Combine(::testing::ValuesIn(kExchanges),
                                            ::testing::ValuesIn(kLevels)),
                         TraceName);

// ---- The same units on a server's side -------------------------------------------------------

// The requests the client library sends for an exchange (the unbind last).
std::vector<std::string> RequestsOf(const Exchange &exchange) {
  ScriptedPeer peer;
  Script(peer, exchange);
  Play(peer, exchange);
  EXPECT_EQ(peer.Finish(), "");
  return peer.Received();
}

// Decodes one request as a server does, reading values in place, and collects the secrets it
// finds: bind credentials, and the passwords of a password-modify value (decoded on an element
// of its own, told what it holds).
std::vector<std::string> DecodeAsServer(BerElement *ber, int debug) {
  std::vector<std::string> found;
  ber_int_t id = 0, version = 0;
  ber_tag_t tag = LBER_DEFAULT;
  berval dn, value, mechanism;
  ber_len_t len;
  EXPECT_NE(ber_scanf(ber, "it", &id, &tag), LBER_ERROR);
  if (tag == LDAP_REQ_BIND) {
    EXPECT_NE(ber_scanf(ber, "{imt", &version, &dn, &tag), LBER_ERROR);
    if (tag == LDAP_AUTH_SIMPLE) {
      EXPECT_NE(ber_scanf(ber, "m}", &value), LBER_ERROR);
      found.emplace_back(value.bv_val, value.bv_len);
    } else {
      EXPECT_NE(ber_scanf(ber, "{m", &mechanism), LBER_ERROR);
      if (ber_peek_tag(ber, &len) == LBER_OCTETSTRING) {
        EXPECT_NE(ber_scanf(ber, "m", &value), LBER_ERROR);
        found.emplace_back(value.bv_val, value.bv_len);
      }
      EXPECT_NE(ber_scanf(ber, "}}"), LBER_ERROR);
    }
  } else if (tag == LDAP_REQ_EXTENDED) {
    berval oid;
    EXPECT_NE(ber_scanf(ber, "{m", &oid), LBER_ERROR);
    if (ber_peek_tag(ber, &len) == LDAP_TAG_EXOP_REQ_VALUE) {
      EXPECT_NE(ber_scanf(ber, "m}", &value), LBER_ERROR);
      BerElement fields;
      ber_init2(&fields, &value, 0);
      int holds = LBER_HOLDS_PASSWD_REQUEST;
      ber_set_option(&fields, LBER_OPT_BER_OPTIONS, &holds);
      fields.ber_debug = debug;
      EXPECT_NE(ber_scanf(&fields, "{"), LBER_ERROR);
      while (ber_peek_tag(&fields, &len) != LBER_ERROR) {
        berval field;
        EXPECT_NE(ber_scanf(&fields, "tm", &tag, &field), LBER_ERROR);
        if (tag != kUserIdentity) found.emplace_back(field.bv_val, field.bv_len);
      }
    }
  }
  return found;
}

class ServerSideSecrets : public ::testing::TestWithParam<std::tuple<Exchange, Level>> {};

// The client's requests arrive a few bytes per read; the reader's and the decoder's traces and
// the debug layer's dumps show no secret, and the responses written a few bytes per write show
// none either.
TEST_P(ServerSideSecrets, ReadInSmallChunksAndWrittenInSmallPieces) {
  const auto &[exchange, level] = GetParam();
  std::vector<std::string> requests = RequestsOf(exchange);
  std::string incoming;
  for (const std::string &request : requests) incoming += request;
  std::vector<std::string> client_secrets;
  for (const std::string &secret : exchange.secrets) {
    if (secret != kServerCredentials && secret != kGenPassword) client_secrets.push_back(secret);
  }
  for (std::size_t chunk : {1, 2, 3, 7, 64}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    LogCapture log;
    ChunkedPeer peer(incoming, chunk);
    std::vector<std::string> found;
    {
      ChunkedConnection c(&peer, level.bits);
      for (std::size_t i = 0; i < requests.size(); ++i) {
        BerElement *ber = ReadUnit(c.sb, level.bits);
        ASSERT_NE(ber, nullptr);
        for (std::string &secret : DecodeAsServer(ber, level.bits)) found.push_back(secret);
        ber_free(ber, 1);
      }
      for (const std::string &response : exchange.responses) {
        BerElement *ber = Written(response);
        FlushAll(c.sb, ber);
        ber_free(ber, 1);
      }
    }
    EXPECT_EQ(found, client_secrets);
    std::string expected_written;
    for (const std::string &response : exchange.responses) expected_written += response;
    EXPECT_EQ(peer.written, expected_written);
    for (const std::string &secret : exchange.secrets) {
      EXPECT_FALSE(Shows(log.str(), secret)) << secret;
    }
  }
}

const Exchange kSecretExchanges[] = {kExchanges[0], kExchanges[1], kExchanges[2]};

// The levels a server's operator would raise to see packets: each dump on its own, and all.
const Level kServerLevels[] = {
    {"Trace", 0x1}, {"Packets", 0x2}, {"Ber", 0x10}, {"All", -1}};

INSTANTIATE_TEST_SUITE_P(Exchanges, ServerSideSecrets,
                         ::testing::Combine(::testing::ValuesIn(kSecretExchanges),
                                            ::testing::ValuesIn(kServerLevels)),
                         TraceName);

}  // namespace
