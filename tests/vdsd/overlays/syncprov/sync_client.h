// A small content-synchronisation client on the project's client library for the tests of the
// provider: it sends a sync search and takes its answer apart (entries with their state
// controls, sync info messages, the result with its done control), and makes the writes the
// tests need.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vds/ldap.h"

namespace sync_test {

struct SyncEntry {
  std::string dn;
  int state = -1;
  std::string uuid;    // 16 raw bytes
  std::string cookie;  // empty: none
  std::vector<std::string> descriptions;
  int attributes = 0;  // attribute count of the entry as sent
};

struct SyncInfo {
  unsigned tag = 0;
  int uuids = 0;            // syncIdSet: the number of UUIDs
  bool refresh_deletes = false;
  std::string cookie;
};

struct SyncAnswer {
  int rc = -1;
  std::string text;
  std::vector<SyncEntry> entries;
  std::vector<SyncInfo> infos;
  bool done = false;  // the result carried a done control
  bool done_critical = false;
  std::string done_cookie;
  bool refresh_deletes = false;

  std::vector<std::string> dns() const;
  // The entries' sync states in order, each as "state dn".
  std::vector<std::string> states() const;
  // Sync info messages of the tag.
  int count_infos(unsigned tag) const;
  int id_set_uuids() const;  // all UUIDs of the syncIdSet messages
};

struct SyncRequest {
  int mode = 1;
  bool with_cookie = false;
  std::string cookie;
  bool reload_hint = false;
  bool critical = true;
  bool twice = false;       // a second sync control in the same request
  bool paged_first = false;  // a paged-results control before the sync control
  std::string base = "dc=example,dc=com";
  std::string filter = "(objectClass=*)";
};

class Session {
 public:
  // Connects to the URL and binds as the DN (anonymous for an empty one).
  Session(const std::string &url, const std::string &dn, const std::string &password);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  bool ok() const { return ld_ != nullptr; }
  // From now on each operation that waits for its result gives up after the seconds (its
  // result is then LDAP_TIMEOUT).
  void SetTimeout(int seconds);

  SyncAnswer Sync(const SyncRequest &request);
  // Sends a sync search without waiting: its message id, or -1.
  int Start(const SyncRequest &request);
  // Reads the search's messages into *answer until done(*answer) holds: false when the search
  // ended first or the seconds passed.
  bool ReadUntil(int msgid, SyncAnswer *answer,
                 const std::function<bool(const SyncAnswer &)> &done, int seconds = 20);
  // The connection's socket, for a test that reads it past the library: -1 without one.
  int Descriptor();
  // Fixes the socket's receive buffer at about the size given (the kernel then grows it no
  // more), so that the server's writes wait once little is unread: false when it cannot.
  bool LimitReceiveBuffer(int bytes);
  int Abandon(int msgid);
  // Sends a cancel without waiting: its message id, or -1.
  int StartCancel(int msgid);
  // The result code of the cancel, -1 when none came within Wait's limit.
  int Cancel(int msgid);
  // Sends a modify that adds description values without waiting: its message id, or -1.
  int ModifyDescriptions(const std::string &dn, const std::vector<std::string> &values);
  // The result code of an operation sent without waiting, or -1.
  int Wait(int msgid);
  // Adds an entry of the attribute/value pairs; the result code.
  int Add(const std::string &dn, const std::vector<std::pair<std::string, std::string>> &attrs);
  // Replaces one attribute's values.
  int Replace(const std::string &dn, const std::string &attr, const std::string &value);
  int Compare(const std::string &dn, const std::string &attr, const std::string &value);
  // The values of one attribute of the entry (a base search that asks for it).
  std::vector<std::string> Values(const std::string &dn, const std::string &attr);
  // Every entry of the subtree with the values of the attributes asked for, by DN; the result
  // code of the search in *rc when given.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> Subtree(
      const std::string &base, const std::vector<std::string> &attrs, int *rc = nullptr);
  int Delete(const std::string &dn);
  // Deletes values of one attribute of the entry; the result code.
  int DeleteValues(const std::string &dn, const std::string &attr,
                   const std::vector<std::string> &values);
  int Rename(const std::string &dn, const std::string &newrdn);
  // A rename under a new superior.
  int Move(const std::string &dn, const std::string &newrdn, const std::string &superior);

 private:
  bool Take(LDAPMessage *m, SyncAnswer *answer);
  LDAP *ld_ = nullptr;
};

}  // namespace sync_test
