// Helpers of the tests of the update clients (dirchange, dirremove, dirrename): the expected
// request PDUs written as hexadecimal TLVs, and a run of a client against a scripted peer that
// answers the bind, expects each request byte for byte, answers it and sees the unbind.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ber/support.h"
#include "clients/tools/client_run.h"
#include "ldap/messages.h"
#include "ldap/scripted_peer.h"

namespace tools_test {

using Args = std::vector<std::string>;

// A TLV in hexadecimal: the tag, the definite length of the content and the content.
inline std::string Tlv(const std::string &tag, const std::string &content) {
  size_t len = content.size() / 2;
  char length[32];
  if (len < 0x80)
    std::snprintf(length, sizeof length, "%02zx", len);
  else if (len < 0x100)
    std::snprintf(length, sizeof length, "81%02zx", len);
  else
    std::snprintf(length, sizeof length, "82%04zx", len);
  return tag + length + content;
}
inline std::string Octets(const std::string &text) { return Tlv("04", ber_test::HexOf(text)); }
inline std::string Integer(int small) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x", small);
  return Tlv("02", hex);
}
inline std::string Boolean(bool value) { return value ? "0101ff" : "010100"; }
// An LDAPMessage of this ID around the operation, with the controls when there are any.
inline std::string Message(int id, const std::string &op, const std::string &controls = "") {
  return Tlv("30", Integer(id) + op + (controls.empty() ? "" : Tlv("a0", controls)));
}
// One Control: its OID, TRUE when critical, its value when it has one.
inline std::string Control(const std::string &oid, bool critical = false,
                           const std::optional<std::string> &value = std::nullopt) {
  return Tlv("30", Octets(oid) + (critical ? Boolean(true) : "") +
                       (value.has_value() ? Octets(*value) : ""));
}
// An attribute or a modification's PartialAttribute: the type and the SET of values.
inline std::string Attribute(const std::string &type, const std::vector<std::string> &values) {
  std::string set;
  for (const std::string &v : values) set += Octets(v);
  return Tlv("30", Octets(type) + Tlv("31", set));
}
inline std::string Change(int op, const std::string &type,
                          const std::vector<std::string> &values = {}) {
  char code[8];
  std::snprintf(code, sizeof code, "%02x", op);
  return Tlv("30", Tlv("0a", code) + Attribute(type, values));
}
inline std::string AddRequest(const std::string &dn, const std::string &attributes) {
  return Tlv("68", Octets(dn) + Tlv("30", attributes));
}
inline std::string ModifyRequest(const std::string &dn, const std::string &changes) {
  return Tlv("66", Octets(dn) + Tlv("30", changes));
}
inline std::string DeleteRequest(const std::string &dn) {
  return Tlv("4a", ber_test::HexOf(dn));
}
inline std::string ModDnRequest(const std::string &dn, const std::string &newrdn, bool deleteold,
                                const char *newsuperior = nullptr) {
  return Tlv("6c", Octets(dn) + Octets(newrdn) + Boolean(deleteold) +
                       (newsuperior != nullptr ? Tlv("80", ber_test::HexOf(newsuperior)) : ""));
}
// A one-level search for the DNs below base, without aliases dereferenced: the library's
// default filter (objectclass=*), the attribute "1.1", types only, as the recursive delete
// sends it. The size limit is given in hexadecimal, as its INTEGER content.
inline std::string ChildSearch(const std::string &base, const std::string &sizelimit = "00") {
  return Tlv("63", Octets(base) + "0a0101" "0a0100" + Tlv("02", sizelimit) + "020100" +
                       Boolean(true) + Tlv("87", ber_test::HexOf("objectclass")) +
                       Tlv("30", Octets("1.1")));
}

// One step after the bind: the request the peer expects (hexadecimal) and the bytes it
// answers with (none: it answers nothing and waits for the unbind). A step without a request
// stands for one the library refused to send, which still took a message ID.
struct Exchange {
  std::string request;
  std::string response;
};

// Standard error without the line that verbose set-up prints first.
inline std::string WithoutSetUpLine(const std::string &err) {
  if (err.rfind("ldap_initialize( ", 0) != 0) return err;
  size_t end = err.find('\n');
  return end == std::string::npos ? "" : err.substr(end + 1);
}

inline std::string BindOk() { return ldap_test::Result(1, LDAP_RES_BIND, 0); }

// Runs the client under its name with -x -H <peer> after the options; the peer answers the
// anonymous bind (unless bind is false), plays the exchanges and expects the unbind with the
// next message ID. Every fault of the script fails the test.
inline ClientResult RunAgainstPeer(const std::string &binary, const char *name, Args args,
                                   const std::string &input,
                                   const std::vector<Exchange> &exchanges, bool bind = true) {
  ldap_test::ScriptedPeer peer;
  int next_id = 1;
  peer.Accept();
  if (bind) {
    peer.Receive().Send(BindOk());
    next_id++;
  }
  for (const Exchange &e : exchanges) {
    if (!e.request.empty()) peer.Expect(ber_test::FromHex(e.request));
    if (!e.response.empty()) peer.Send(e.response);
    next_id++;
  }
  peer.Expect(ldap_test::Unbind(next_id)).ExpectClosed();
  peer.Start();
  args.insert(args.begin(), {"-x", "-H", peer.Url()});
  ClientResult result = RunClient(binary, args, input, {}, name);
  EXPECT_EQ(peer.Finish(), "");
  return result;
}

// As RunAgainstPeer with one request, which the peer answers by closing the connection.
inline ClientResult RunUntilPeerCloses(const std::string &binary, const char *name, Args args,
                                       const std::string &input, const std::string &request) {
  ldap_test::ScriptedPeer peer;
  peer.Accept().Receive().Send(BindOk()).Expect(ber_test::FromHex(request)).Close();
  peer.Start();
  args.insert(args.begin(), {"-x", "-H", peer.Url()});
  ClientResult result = RunClient(binary, args, input, {}, name);
  EXPECT_EQ(peer.Finish(), "");
  return result;
}

}  // namespace tools_test
