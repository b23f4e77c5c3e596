// Fills the kvt database of a configuration file with a generated directory before the server
// starts, through the backend's own entry store, DN index and indexer: the suffix, ten
// departments under ou=people holding the users (uid=userN, N from 0), a group unit, aliases
// (to a department, to a user, to nothing, and two in a loop), a subentry and a referral.
// With a password, every user can bind with it: its userPassword holds it salted and hashed.
//
// Usage: vdsd_kvt_fill CONFIG-FILE USERS [PASSWORD]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "backends/kvt/kvt_backend.h"
#include "base/run_mode.h"
#include "config/config_load.h"
#include "core/backend.h"
#include "daemon/internal_operation.h"
#include "lifecycle/life_cycle.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "model/entry_ldif.h"
#include "schema/internal_schema.h"
#include "vds/ber.h"
#include "vds/threads.h"
#include "vds/util.h"

namespace {

// Entries stored per write transaction. A directory of 10,001 entries takes 21 transactions:
// twenty full ones and a last one with a single entry.
constexpr int kEntriesPerTransaction = 500;

// The userPassword line of a user: the password under a salted SHA-1 hash of its own.
std::string PasswordLine(const char *password) {
  // Without a password the line is empty, so the user's LDIF text simply ends after its
  // description.
  if (password == nullptr) return "";
  berval clear{std::strlen(password), const_cast<char *>(password)};
  berval hash{};
  const char *text = nullptr;
  if (lutil_passwd_hash(&clear, "{SSHA}", &hash, &text) != 0) {
    std::fprintf(stderr, "vdsd_kvt_fill: hashing the password failed\n");
    std::exit(1);
  }
  // The hash is copied into the string before its buffer, allocated by the hashing call, is freed.
  std::string line = "userPassword: " + std::string(hash.bv_val, hash.bv_len) + "\n";
  ber_memfree(hash.bv_val);
  return line;
}

// Builds the LDIF text of each entry in the order it is to be stored. Parents must come before
// their children, because main looks up a parent's ID among the entries already stored.
std::vector<std::string> Directory(int users, const char *password) {
  const std::string suffix = "dc=example,dc=com";
  std::vector<std::string> out;
  out.push_back("dn: " + suffix + "\nobjectClass: top\nobjectClass: organizationalUnit\n"
                "objectClass: dcObject\nou: example\ndc: example\n");
  out.push_back("dn: ou=people," + suffix + "\nobjectClass: organizationalUnit\nou: people\n");
  for (int d = 0; d < 10; ++d)
    out.push_back("dn: ou=dept" + std::to_string(d) + ",ou=people," + suffix +
                  "\nobjectClass: organizationalUnit\nou: dept" + std::to_string(d) + "\n");
  // The attribute values follow from n, so searches have predictable answers: user 1234 is in
  // dept4 with sn Surname34, uidNumber 11234 and gidNumber 34. A surname repeats every 100 users
  // and a gidNumber every 50.
  for (int n = 0; n < users; ++n) {
    const std::string u = std::to_string(n);
    out.push_back("dn: uid=user" + u + ",ou=dept" + std::to_string(n % 10) + ",ou=people," +
                  suffix + "\nobjectClass: top\nobjectClass: person\nobjectClass: testAccount\n"
                  "uid: user" + u + "\ncn: User " + u + "\nsn: Surname" + std::to_string(n % 100) +
                  "\nmail: user" + u + "@example.com\nuidNumber: " + std::to_string(10000 + n) +
                  "\ngidNumber: " + std::to_string(n % 50) + "\nemployeeNumber: " + u +
                  "\ndescription: dept " + std::to_string(n % 10) + "\n" +
                  PasswordLine(password));
  }
  out.push_back("dn: ou=groups," + suffix + "\nobjectClass: organizationalUnit\nou: groups\n");
  out.push_back("dn: ou=aliases," + suffix + "\nobjectClass: organizationalUnit\nou: aliases\n");
  auto alias = [&](const std::string &cn, const std::string &target) {
    out.push_back("dn: cn=" + cn + ",ou=aliases," + suffix +
                  "\nobjectClass: alias\nobjectClass: extensibleObject\ncn: " + cn +
                  "\naliasedObjectName: " + target + "\n");
  };
  alias("to-dept3", "ou=dept3,ou=people," + suffix);
  // This target exists only when at least 8 users are generated.
  alias("to-user7", "uid=user7,ou=dept7,ou=people," + suffix);
  alias("to-nowhere", "ou=nowhere," + suffix);
  // The target is stored after this alias. That works because main resolves only an entry's
  // parent, not the DN in aliasedObjectName.
  alias("loop-a", "cn=loop-b,ou=aliases," + suffix);
  alias("loop-b", "cn=loop-a,ou=aliases," + suffix);
  out.push_back("dn: cn=policy," + suffix +
                "\nobjectClass: top\nobjectClass: subentry\ncn: policy\nsubtreeSpecification: {}\n");
  out.push_back("dn: ou=remote," + suffix +
                "\nobjectClass: referral\nobjectClass: extensibleObject\nou: remote\n"
                "ref: ldap://remote.example.com/ou=remote," + suffix + "\n");
  return out;
}

// Reports the failed step and returns main's exit status, so callers can return it directly; wrong
// usage exits with 2 instead.
int Fail(const char *what, int rc) {
  std::fprintf(stderr, "vdsd_kvt_fill: %s failed (%d)\n", what, rc);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s CONFIG-FILE USERS [PASSWORD]\n", argv[0]);
    return 2;
  }
  vds_sl_mem_init();
  ldap_pvt_thread_initialize();
  if (vds_init(VDS_SERVER_MODE, "vdsd_kvt_fill") != 0) return Fail("vds_init", 1);
  if (read_config(argv[1], nullptr) != 0) return Fail("read_config", 1);
  if (vds_schema_check() != 0) return Fail("vds_schema_check", 1);
  BackendDB *be = nullptr;
  // Walks the list that read_config filled. There is no break, so with several kvt databases the
  // last one is taken.
  for (BackendDB *b = backendDB.bdl_first; b != nullptr; b = b->be_next)
    if (b->be_info != nullptr && std::string(b->be_info->bi_type) == "kvt") be = b;
  if (be == nullptr) return Fail("finding the kvt database", 1);
  SetupReply cr{};
  if (int rc = kvt_db_open(be, &cr); rc != 0) return Fail(cr.msg, rc);
  auto *ki = static_cast<kvt_info *>(be->be_private);

  Connection conn{};
  OperationBuffer opbuf{};
  connection_fake_init(&conn, &opbuf, ldap_pvt_thread_pool_context());
  Operation *op = &opbuf.ob_op;
  op->o_bd = be;

  // Kept across transactions, since a user's department may have been stored in an earlier batch.
  std::map<std::string, ID> ids;  // normalized DN to ID
  const std::vector<std::string> texts =
      Directory(std::atoi(argv[2]), argc == 4 ? argv[3] : nullptr);
  // Each batch has its own transaction and cursors, and is committed before the next begins.
  for (std::size_t first = 0; first < texts.size(); first += kEntriesPerTransaction) {
    KvtTxnHandle *txn = nullptr;
    if (int rc = kvt_txn_begin(ki->ki_env, nullptr, 0, &txn); rc != 0) return Fail("begin", rc);
    KvtCursorHandle *ec = nullptr, *dp = nullptr, *dd = nullptr;
    kvt_cursor_open(txn, ki->ki_dbis[KVT_ID2E], &ec);
    kvt_cursor_open(txn, ki->ki_dbis[KVT_DN2I], &dp);
    kvt_cursor_open(txn, ki->ki_dbis[KVT_DN2I], &dd);
    for (std::size_t i = first; i < texts.size() && i < first + kEntriesPerTransaction; ++i) {
      // The parser takes writable text, so it gets a copy; the original stays intact for the error
      // message.
      std::string text = texts[i];
      Entry *e = str2entry(text.data());
      if (e == nullptr) return Fail(texts[i].c_str(), 1);
      const std::string ndn(e->e_nname.bv_val, e->e_nname.bv_len);
      const std::size_t comma = ndn.find(',');
      ID parent = 0;
      // The suffix has no parent and uses ID 0. For others the parent is what follows the first
      // comma: uid=user42,ou=dept2,ou=people,... gives ou=dept2,ou=people,.... This relies on
      // generated names containing no comma; at() throws if the parent was not stored first.
      if (ndn != "dc=example,dc=com") parent = ids.at(ndn.substr(comma + 1));
      // The ID must be assigned first, as the following steps store the entry, its DN link and its
      // index keys under it. The first failure skips the remaining steps.
      int rc = kvt_next_id(be, ec, &e->e_id);
      if (rc == 0) rc = kvt_id2entry_add(op, txn, ec, e);
      // The 1 is the subtree count of a new entry, which has nothing below it yet.
      if (rc == 0) rc = kvt_dn2id_add(op, dp, dd, parent, 1, e);
      if (rc == 0) rc = kvt_index_entry(op, txn, INDEX_OP_ADD, e);
      if (rc != 0) return Fail(ndn.c_str(), rc);
      // Recorded before the entry holding the ID is freed, for children still to come.
      ids[ndn] = e->e_id;
      entry_free(e);
    }
    kvt_cursor_close(ec);
    kvt_cursor_close(dp);
    kvt_cursor_close(dd);
    if (int rc = kvt_txn_commit_w(ki, txn); rc != 0) return Fail("commit", rc);
  }
  kvt_db_close(be, &cr);
  // The count includes the 21 entries that are not users, so 9,980 users print as 10001.
  std::printf("%zu entries\n", texts.size());
  return 0;
}
