// The frame of the Berkeley DB backends' tests: the configuration tests' frame (small schema,
// built-in backend types, configuration files read with read_config), one bdb or hdb database
// read from a configuration file into a temporary directory, and helpers that run a piece of
// the test in a child process (which holds the environment as another process would).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/bdb/bdb_cache.h"
#include "base/thread_settings.h"
#ifdef DB_DUMP_PATH
#include "db_dump.h"
#endif
#include "core/controls.h"
#include "memory/memory.h"
#include "schema/object_class.h"
#include "vdsd/config/config_fixture.h"

namespace bdb_test {

using config_test::Loaded;
using model_test::Bv;

// The controls the types support beyond the one the configuration tests register.
inline const char *const kBdbControls[] = {
    "1.3.6.1.1.12",           "1.3.6.1.4.1.4203.666.5.2", "1.2.840.113556.1.4.319",
    "1.3.6.1.1.13.1",         "1.3.6.1.1.13.2",           "1.3.6.1.4.1.4203.1.10.1",
    "1.2.840.113556.1.4.1413",
};

class BdbTest : public config_test::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    saved_mode_ = vdsMode;
    for (const char *oid : kBdbControls) {
      int cid = 0;
      ASSERT_EQ(register_supported_control2(oid, VDS_USE_SEARCH, nullptr, nullptr, 0, &cid), 0)
          << oid;
    }
    ASSERT_EQ(register_oc("( 2.5.6.5 NAME 'organizationalUnit' SUP top STRUCTURAL MUST ou )",
                          nullptr, 0),
              0);
    vds_schema.si_oc_top = oc_find("top");
  }

  void TearDown() override {
    if (be_ != nullptr && be_->be_private != nullptr && Bi()->bi_env != nullptr)
      bdb_db_close(be_, nullptr);
    entries_.clear();
    vdsMode = saved_mode_;
    ConfigTest::TearDown();
  }

  // Reads a configuration with one database of the type (the lines given after its suffix)
  // and keeps the database; the environment directory is the test's own.
  Loaded LoadDb(const std::string &type, const std::string &suffix,
                const std::string &lines = "") {
    Loaded l = Load("database " + type + "\nsuffix \"" + suffix + "\"\ndirectory " +
                    dir_.path() + "\n" + lines);
    be_ = Db(1);
    return l;
  }

  // LoadDb, then opens the database.
  void OpenDb(const std::string &type = "bdb", const std::string &suffix = "dc=example,dc=com",
              const std::string &lines = "") {
    ASSERT_EQ(LoadDb(type, suffix, lines).rc, 0);
    ASSERT_NE(be_, nullptr);
    ASSERT_EQ(bdb_db_open(be_, nullptr), 0);
  }

  bdb_info *Bi() { return static_cast<bdb_info *>(be_->be_private); }

  // The values the database's row emits (none when it emits nothing).
  std::vector<std::string> Emit(const char *row) {
    ConfigContext ctx{};
    ctx.be = be_;
    ctx.table_kind = CFT_DATABASE;
    ConfigTable *ct = Row(row, config_ocs_table(be_->be_config_ocs));
    EXPECT_NE(ct, nullptr) << row;
    if (ct == nullptr) return {};
    std::vector<std::string> out;
    if (config_get_vals(ct, &ctx) == 0) out = model_test::Texts(ctx.emit_vals);
    ber_bvarray_free(ctx.emit_vals);
    return out;
  }

  // A pool entry with DNs and attributes, each "type: v1, v2" of the list.
  Entry *MakeEntry(const std::string &dn, const std::string &ndn,
                   std::vector<std::pair<std::string, std::vector<std::string>>> attrs) {
    Entry *e = entry_alloc();
    ber_str2bv(dn.c_str(), dn.size(), 1, &e->e_name);
    ber_str2bv(ndn.c_str(), ndn.size(), 1, &e->e_nname);
    for (auto &[type, vals] : attrs) {
      model_test::Values v(vals);
      EXPECT_EQ(attr_merge_normalize(e, Ad(type), v.get(), nullptr), 0) << type;
    }
    entries_.emplace_back(e, entry_free);
    return e;
  }

  // Stores the entry under a new ID in a committed transaction of its own: its ID.
  ID Store(Entry *e) {
    EXPECT_EQ(bdb_next_id(be_, &e->e_id), 0);
    bdb::Txn txn;
    EXPECT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, txn.out(), 0), 0);
    EXPECT_EQ(bdb_id2entry_add(be_, txn.get(), e), 0);
    EXPECT_EQ(txn.commit(), 0);
    return e->e_id;
  }

  // Frees an entry read in tool mode, whose block belongs to its reader.
  static void ReturnToolEntry(Entry *e) {
    char *block = e->e_buffer.bv_val;
    bdb_entry_return(e);
    ch_free(block);
  }

  // Runs body in a child process and gives its pid; the child ends with body's status. The
  // child writes one byte to ready (when given) once body says so through the callback.
  pid_t Child(const std::function<int(const std::function<void()> &)> &body, int *ready_fd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      auto signal = [&] {
        char b = 1;
        if (write(fds[1], &b, 1) != 1) _exit(99);
      };
      _exit(body(signal));
    }
    close(fds[1]);
    *ready_fd = fds[0];
    return pid;
  }

  // Waits for one byte from the child: true when it came.
  static bool AwaitReady(int fd) {
    char b = 0;
    return read(fd, &b, 1) == 1;
  }

  static int Reap(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  vds_test::TempDir &Dir() { return dir_; }

  BackendDB *be_ = nullptr;
  int saved_mode_ = 0;
  std::vector<std::unique_ptr<Entry, void (*)(Entry *)>> entries_;
};

// The process's worker pool for the time of a test whose code submits pool tasks (made after
// the fixture's set-up, which takes the main thread's context first).
class WorkerPool {
 public:
  WorkerPool() { EXPECT_EQ(ldap_pvt_thread_pool_init(&connection_pool, 16, 0), 0); }
  ~WorkerPool() {
    ldap_pvt_thread_pool_destroy(&connection_pool, 1);
    connection_pool = nullptr;
  }
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;
};

#ifdef DB_DUMP_PATH
using vds_test::DbDump;
#endif
// One DN look-up with the closest ancestor and what it must give.
struct LookupCase {
  const char *name;
  const char *dn;
  int matched;
  int rc;
  const char *node_dn;  // the DN of the entry of the node returned, "" for the root, null: none
};

// Runs the look-up of the case and checks its node: none, the root (no lock held), or the
// node of the entry whose DN (normalized or as given) is the case's, returned locked; the
// entry is given back.
inline void ExpectLookup(Operation *op, DB_TXN *txn, const LookupCase &c, bool normalized) {
  auto *bi = static_cast<bdb_info *>(op->o_bd->be_private);
  DB_LOCK lock;
  lock.mode = DB_LOCK_NG;
  EntryInfo *ei = nullptr;
  berval dn = Bv(c.dn);
  EXPECT_EQ(bdb_dn2entry(op, txn, &dn, &ei, c.matched, &lock), c.rc);
  if (c.node_dn == nullptr) {
    EXPECT_EQ(ei, nullptr);
    return;
  }
  ASSERT_NE(ei, nullptr);
  if (c.node_dn[0] == '\0') {
    EXPECT_EQ(ei, &bi->bi_cache.ec_root);
    EXPECT_EQ(lock.mode, DB_LOCK_NG);
    return;
  }
  ASSERT_NE(ei->ei_entry, nullptr);
  EXPECT_STREQ(normalized ? ei->ei_entry->e_nname.bv_val : ei->ei_entry->e_name.bv_val,
               c.node_dn);
  EXPECT_NE(lock.mode, DB_LOCK_NG);  // returned locked
  bdb_cache_return_entry_rw(bi, ei->ei_entry, 0, &lock);
}

template <class Case>
class BdbCases : public BdbTest, public ::testing::WithParamInterface<Case> {};

// The two types, for tests that hold for both.
class BothTypes : public BdbTest, public ::testing::WithParamInterface<const char *> {};

}  // namespace bdb_test
