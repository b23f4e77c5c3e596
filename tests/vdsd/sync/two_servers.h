// What the tests of two replicating vdsd processes share: the naming context and its root,
// the schema of its suffix entry, and the tree as read back.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sync_client.h"

namespace sync_test {

inline constexpr char kBase[] = "dc=example,dc=com";
inline constexpr char kRoot[] = "cn=admin,dc=example,dc=com";

// The naming types and the suffix's class; each test adds the classes of its entries below.
inline constexpr char kNamingSchema[] =
    "attributetype ( 2.5.4.11 NAME 'ou' SUP name )\n"
    "attributetype ( 0.9.2342.19200300.100.1.25 NAME 'dc' EQUALITY caseIgnoreIA5Match "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )\n"
    "objectclass ( 0.9.2342.19200300.100.4.13 NAME 'domain' SUP top STRUCTURAL MUST dc "
    "MAY description )\n";

// Entries by DN, each with its attributes' values by name.
using Tree = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// The subtree of the naming context with the attributes asked for, read as its root (empty when
// the server cannot be reached).
inline Tree ReadTree(const std::string &url, const std::vector<std::string> &attrs) {
  Session session(url, kRoot, "secret");
  if (!session.ok()) return {};
  return session.Subtree(kBase, attrs);
}

// The suffix entry's contextCSN values.
inline std::vector<std::string> ReadContextCsn(const std::string &url) {
  Session session(url, kRoot, "secret");
  if (!session.ok()) return {};
  return session.Values(kBase, "contextCSN");
}

}  // namespace sync_test
