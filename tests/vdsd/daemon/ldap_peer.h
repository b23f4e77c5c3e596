// A raw LDAP peer for the daemon's tests: a blocking client socket that writes requests encoded
// here (in one piece or in chunks) and reads the responses back as decoded records, with a
// deadline on every read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace daemon_test {

// One response as read from the server.
struct Response {
  bool eof = false;      // the server closed the connection
  bool timeout = false;  // nothing came before the deadline
  int msgid = -1;
  unsigned long tag = 0;  // protocol operation tag: 0x65 search done, 0x64 entry, 0x78 ...
  int code = -1;          // result code, for results
  std::string dn;         // matched DN of a result, DN of an entry
  std::string text;       // diagnostic message of a result
  std::string oid;        // response name of an extended response
};

// Encoders of whole LDAPMessages.
std::string SearchRequest(int msgid, const std::string &base);
std::string UnbindRequest(int msgid);
std::string SimpleBindRequest(int msgid, const std::string &dn, const std::string &password);
std::string SaslBindRequest(int msgid, const std::string &mech);
// A message whose protocol operation is an empty element of the given application tag.
std::string RawRequest(int msgid, unsigned long tag);

class LdapPeer {
 public:
  // Connects to 127.0.0.1:port, retrying while the server does not listen yet (at most
  // timeout_ms); connected() tells whether it worked.
  static LdapPeer Tcp(int port, int timeout_ms = 10000);
  // Connects to a local socket, retrying likewise.
  static LdapPeer Local(const std::string &path, int timeout_ms = 10000);
  LdapPeer(LdapPeer &&other) noexcept;
  LdapPeer &operator=(LdapPeer &&other) noexcept;
  LdapPeer(const LdapPeer &) = delete;
  LdapPeer &operator=(const LdapPeer &) = delete;
  ~LdapPeer();

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The local port of the connection (TCP).
  int local_port() const;
  // Writes all bytes: false when the socket refused them.
  bool Send(const std::string &bytes);
  // Writes the bytes in pieces of `chunk` bytes, pausing between pieces.
  bool SendInChunks(const std::string &bytes, std::size_t chunk, int pause_us);
  // The next response, or eof / timeout.
  Response Read(int timeout_ms = 10000);
  // Reads until the server closes the connection: true when it did before the deadline.
  bool WaitClosed(int timeout_ms = 10000);
  // Shuts the sending side down; Close closes the socket.
  void ShutdownWrite();
  void Close();

 private:
  explicit LdapPeer(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffer_;  // bytes read but not yet decoded
};

// A free TCP port of 127.0.0.1 below the ephemeral range (free_port.h).
int FreePort();

}  // namespace daemon_test
