// What the tests of two replicating vdsd processes share: the naming context and its root, and
// the tree as read back.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sync_client.h"

namespace sync_test {

inline constexpr char kBase[] = "dc=example,dc=com";
inline constexpr char kRoot[] = "cn=admin,dc=example,dc=com";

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
