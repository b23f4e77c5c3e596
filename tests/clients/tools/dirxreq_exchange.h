// One request of a client against a scripted peer: the peer takes the bind (simple, answered
// with success), reads the one request that follows and answers it, then expects the unbind.
#pragma once

#include <string>
#include <vector>

#include "clients/tools/client_run.h"
#include "ldap/messages.h"
#include "ldap/scripted_peer.h"

namespace tools_test {

struct Exchange {
  ClientResult result;
  std::string request;  // the PDU of the request after the bind, or "" when none came
  std::string faults;   // what the peer saw go wrong
};

// The client's arguments get "-x -H <peer's URL>" in front; input is its standard input.
inline Exchange RunExchange(const std::string &client, const std::vector<std::string> &args,
                            const std::string &response, const std::string &input = "") {
  ldap_test::ScriptedPeer peer;
  peer.Accept()
      .Receive()
      .Send(ldap_test::Result(1, LDAP_RES_BIND, 0))
      .Receive()
      .Send(response)
      .Expect(ldap_test::Unbind(3))
      .ExpectClosed();
  peer.Start();
  std::vector<std::string> all = {"-x", "-H", peer.Url()};
  all.insert(all.end(), args.begin(), args.end());
  Exchange out;
  out.result = RunClient(client, all, input);
  out.faults = peer.Finish();
  std::vector<std::string> seen = peer.Received();
  if (seen.size() > 1) out.request = seen[1];
  return out;
}

// A dry run: the peer takes the bind and then only the unbind.
inline Exchange RunBindOnly(const std::string &client, const std::vector<std::string> &args) {
  ldap_test::ScriptedPeer peer;
  peer.Accept()
      .Receive()
      .Send(ldap_test::Result(1, LDAP_RES_BIND, 0))
      .Expect(ldap_test::Unbind(2))
      .ExpectClosed();
  peer.Start();
  std::vector<std::string> all = {"-x", "-H", peer.Url()};
  all.insert(all.end(), args.begin(), args.end());
  Exchange out;
  out.result = RunClient(client, all);
  out.faults = peer.Finish();
  return out;
}

// An ExtendedRequest with this message ID, OID and optional value, without controls.
inline std::string ExtendedRequest(int id, const char *oid, const std::string *value = nullptr) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{ts", id, LDAP_REQ_EXTENDED, LDAP_TAG_EXOP_REQ_OID, oid);
  if (value != nullptr) {
    berval bv{value->size(), const_cast<char *>(value->data())};
    ber_printf(ber, "tO", LDAP_TAG_EXOP_REQ_VALUE, &bv);
  }
  ber_printf(ber, "}}");
  return ldap_test::Bytes(ber);
}

// An ExtendedResponse with message ID 2, with any bytes as value.
inline std::string ExtendedAnswer(int code, const char *text, const char *oid,
                                  const std::string *value) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{ess", 2, LDAP_RES_EXTENDED, code, "", text);
  if (oid != nullptr) ber_printf(ber, "ts", LDAP_TAG_EXOP_RES_OID, oid);
  if (value != nullptr) {
    berval bv{value->size(), const_cast<char *>(value->data())};
    ber_printf(ber, "tO", LDAP_TAG_EXOP_RES_VALUE, &bv);
  }
  ber_printf(ber, "}}");
  return ldap_test::Bytes(ber);
}

}  // namespace tools_test
