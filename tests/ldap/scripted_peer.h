// A scripted LDAP peer for client-side tests: it listens on a free loopback TCP port, on a
// local socket in a temporary directory, or holds one end of a socketpair, and plays a script
// in a thread of its own: accept a connection, expect a request byte for byte, send canned
// BER, close. Nothing in it knows LDAP beyond the framing of one protocol data unit, so a test
// states every byte that crosses the wire.
//
//   ldap_test::ScriptedPeer peer;                        // TCP on 127.0.0.1
//   peer.Accept().Expect(FromHex("3005020101 4200")).Close();
//   peer.Start();
//   ... the client connects to peer.Url() and unbinds ...
//   EXPECT_EQ(peer.Finish(), "");                         // "" when every step held
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace ldap_test {

class ScriptedPeer {
 public:
  enum class Transport { kTcp, kLocal, kPair };

  // Listens at once (TCP: 127.0.0.1 on a free port; local: a socket in a new temporary
  // directory). A pair is connected at once; the client's end is handed out by ClientFd.
  explicit ScriptedPeer(Transport transport = Transport::kTcp);
  ~ScriptedPeer();  // Finish(), then closes everything and removes the temporary directory
  ScriptedPeer(const ScriptedPeer &) = delete;
  ScriptedPeer &operator=(const ScriptedPeer &) = delete;

  // Script steps, played in order once Start() is called.
  ScriptedPeer &Accept();                         // take the next connection (a pair: no-op)
  ScriptedPeer &Expect(const std::string &pdu);   // the next PDU must be exactly these bytes
  ScriptedPeer &Receive();                        // read the next PDU, whatever it holds
  ScriptedPeer &Send(const std::string &bytes);   // write these bytes
  ScriptedPeer &Hold();                           // wait until the test calls Release()
  ScriptedPeer &Close();                          // close the current connection
  ScriptedPeer &ExpectClosed();                   // the client must close without sending

  void Start();
  void Release();
  // Waits for the script to end and returns what went wrong, one line per fault; empty when
  // every step held. A step waits at most the step time-out for its data.
  std::string Finish();

  // Every PDU read by Expect and Receive, in order.
  std::vector<std::string> Received();

  int Port() const { return port_; }
  const std::string &Path() const { return path_; }
  // "ldap://127.0.0.1:<port>/" or "ldapi://<escaped path>/".
  std::string Url() const;
  // A pair's client end, handed over once (the caller closes it).
  int ClientFd();

  std::chrono::milliseconds step_timeout{5000};

 private:
  struct Step {
    enum Kind { kAccept, kExpect, kReceive, kSend, kHold, kClose, kExpectClosed } kind;
    std::string bytes;
  };

  void Run();
  void SetUpFailed(const char *what);
  bool ReadPdu(std::string *pdu, std::string *fault);
  bool ReadExactly(char *buf, size_t n, bool eof_ok, std::string *fault);
  void Fail(const std::string &text);
  void CloseConnection();

  Transport transport_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int client_fd_ = -1;
  int port_ = 0;
  std::optional<vds_test::TempDir> dir_;
  std::string path_;
  std::vector<Step> script_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<std::string> failures_;
  std::vector<std::string> received_;
};

// A listener whose accept queue is full, so that a further connect stays unanswered: a TCP
// connect stays in progress, a local one is refused until there is room.
class FullListener {
 public:
  explicit FullListener(ScriptedPeer::Transport transport);  // kTcp or kLocal
  ~FullListener();
  FullListener(const FullListener &) = delete;
  FullListener &operator=(const FullListener &) = delete;
  const std::string &Url() const { return url_; }

 private:
  int fd_ = -1;
  std::vector<int> fill_;
  std::optional<vds_test::TempDir> dir_;
  std::string url_;
};

// A socket path with its slashes percent-escaped, as an ldapi URL carries it.
std::string EscapePath(std::string path);

}  // namespace ldap_test
