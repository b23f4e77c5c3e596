// The frame of the kvt backend's tests: the configuration tests' frame (small schema, built-in
// backend types, configuration files read with read_config) with the controls the type
// supports registered, one kvt database read from a configuration file into a temporary
// directory, and an operation on it with operation memory.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backends/kvt/kvt_backend.h"
#include "core/controls.h"
#include "schema/object_class.h"
#include "vdsd/config/config_fixture.h"

namespace kvt_test {

using model_test::Bv;
using model_test::Str;
using config_test::Loaded;

inline const char *const kKvtControls[] = {
    "1.3.6.1.1.12",           "1.3.6.1.4.1.4203.666.5.2", "1.2.840.113556.1.4.319",
    "1.3.6.1.1.13.1",         "1.3.6.1.1.13.2",           "1.3.6.1.4.1.4203.1.10.1",
    "1.2.840.113556.1.4.1413",
};

class KvtTest : public config_test::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    for (const char *oid : kKvtControls) {
      int cid = 0;
      ASSERT_EQ(register_supported_control2(oid, VDS_USE_SEARCH, nullptr, nullptr, 0, &cid), 0)
          << oid;
    }
    ASSERT_EQ(register_oc("( 2.5.6.5 NAME 'organizationalUnit' SUP top STRUCTURAL MUST ou )",
                          nullptr, 0),
              0);
    ASSERT_EQ(register_oc("( 1.3.6.1.4.1.1466.344 NAME 'dcObject' SUP top AUXILIARY MUST dc )",
                          nullptr, 0),
              0);
    vds_schema.si_oc_top = oc_find("top");
    op_ = std::make_unique<OperationBuffer>();
    op_->ob_op.o_hdr = &op_->ob_hdr;
    op_->ob_hdr.oh_tmp_memctx = memctx_;
    op_->ob_hdr.oh_thread_ctx = ctx_;
  }

  void TearDown() override {
    if (be_ != nullptr && be_->be_private != nullptr) kvt_db_close(be_, nullptr);
    entries_.clear();
    ConfigTest::TearDown();
  }

  // Reads a configuration with one kvt database (the lines given after its suffix) and keeps
  // the database; the environment directory is the test's own.
  Loaded LoadDb(const std::string &suffix, const std::string &lines = "") {
    Loaded l = Load("database kvt\nsuffix \"" + suffix + "\"\ndirectory " + dir_.path() + "\n" +
                    lines);
    be_ = Db(1);
    if (be_ != nullptr) op_->ob_op.o_bd = be_;
    return l;
  }

  // LoadDb, then opens the database.
  void OpenDb(const std::string &suffix = "dc=example,dc=com") {
    ASSERT_EQ(LoadDb(suffix).rc, 0);
    ASSERT_NE(be_, nullptr);
    ASSERT_EQ(kvt_db_open(be_, nullptr), 0);
  }

  void Reopen() {
    ASSERT_EQ(kvt_db_close(be_, nullptr), 0);
    ASSERT_EQ(kvt_db_open(be_, nullptr), 0);
  }

  kvt_info *Ki() { return static_cast<kvt_info *>(be_->be_private); }
  Operation *Op() { return &op_->ob_op; }

  KvtTxnHandle *Begin(unsigned flags = 0) {
    KvtTxnHandle *txn = nullptr;
    EXPECT_EQ(kvt_txn_begin(Ki()->ki_env, nullptr, flags, &txn), 0);
    return txn;
  }

  KvtCursorHandle *Cursor(KvtTxnHandle *txn, int db) {
    KvtCursorHandle *mc = nullptr;
    EXPECT_EQ(kvt_cursor_open(txn, Ki()->ki_dbis[db], &mc), 0);
    return mc;
  }

  // A pool entry with DNs and attributes, each "type: v1, v2" of the list, with normalized
  // values from the types' rules.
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

  // Stores the entry under a new ID and links it under the parent in the DN index, in a write
  // transaction of its own: its ID.
  ID Store(Entry *e, ID parent) {
    KvtTxnHandle *txn = Begin();
    KvtCursorHandle *ec = Cursor(txn, KVT_ID2E);
    EXPECT_EQ(kvt_next_id(be_, ec, &e->e_id), 0);
    EXPECT_EQ(kvt_id2entry_add(Op(), txn, ec, e), 0);
    KvtCursorHandle *dp = Cursor(txn, KVT_DN2I);
    KvtCursorHandle *dd = Cursor(txn, KVT_DN2I);
    EXPECT_EQ(kvt_dn2id_add(Op(), dp, dd, parent, 1, e), 0);
    kvt_cursor_close(ec);
    kvt_cursor_close(dp);
    kvt_cursor_close(dd);
    EXPECT_EQ(kvt_txn_commit_w(Ki(), txn), 0);
    return e->e_id;
  }

  // Deletes a leaf's records, found by its normalized DN, in the operation's write
  // transaction, which stays open.
  void DeleteIn(Operation *op, KvtTxnHandle *txn, const std::string &ndn) {
    KvtCursorHandle *mc = Cursor(txn, KVT_DN2I);
    berval dn = model_test::Bv(ndn);
    ID id = 0, nsubs = 0;
    ASSERT_EQ(kvt_dn2id(op, txn, mc, &dn, &id, &nsubs, nullptr, nullptr), 0);
    ASSERT_EQ(kvt_dn2id_delete(op, mc, id, nsubs), 0);
    kvt_cursor_close(mc);
  }

  // The same in a write transaction of its own, committed.
  void Delete(const std::string &ndn) {
    KvtTxnHandle *txn = Begin();
    DeleteIn(Op(), txn, ndn);
    ASSERT_EQ(kvt_txn_commit_w(Ki(), txn), 0);
  }

  // Moves the entry of the normalized DN under a new parent with a new DN, as a rename moves an
  // entry's records (its children's stay under its ID), in a write transaction of its own.
  void Move(const std::string &ndn, ID parent, const std::string &dn, const std::string &new_ndn) {
    KvtTxnHandle *txn = Begin();
    KvtCursorHandle *mc = Cursor(txn, KVT_DN2I);
    berval old = model_test::Bv(ndn);
    ID id = 0, nsubs = 0;
    ASSERT_EQ(kvt_dn2id(Op(), txn, mc, &old, &id, &nsubs, nullptr, nullptr), 0);
    ASSERT_EQ(kvt_dn2id_delete(Op(), mc, id, nsubs), 0);
    Entry *e = MakeEntry(dn, new_ndn, {});
    e->e_id = id;
    ASSERT_EQ(kvt_dn2id_add(Op(), mc, mc, parent, nsubs, e), 0);
    kvt_cursor_close(mc);
    ASSERT_EQ(kvt_txn_commit_w(Ki(), txn), 0);
  }

  vds_test::TempDir &Dir() { return dir_; }

  BackendDB *be_ = nullptr;
  std::unique_ptr<OperationBuffer> op_;
  std::vector<std::unique_ptr<Entry, void (*)(Entry *)>> entries_;
};

template <class Case>
class KvtCases : public KvtTest, public ::testing::WithParamInterface<Case> {};

}  // namespace kvt_test
