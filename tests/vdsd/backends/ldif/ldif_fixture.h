// The frame the LDIF backend tests run in: the built-in schema with a few user types and
// classes, an LDIF database over a temporary directory, and operations on a test connection
// whose senders record every result, entry and reference they are given.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "access/access.h"
#include "backends/ldif/ldif.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "builtin_schema/builtin_schema.h"
#include "core/backend.h"
#include "core/connection.h"
#include "core/filter.h"
#include "core/operation.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/entry.h"
#include "model/entry_ldif.h"
#include "model/modification.h"
#include "schema/attribute_description.h"
#include "schema/schema.h"
#include "temp_dir.h"
#include "vds/ldap.h"
#include "vds/threads.h"
#include "vdsd/backends/change_list.h"
#include "vdsd/logged.h"
#include "vdsd/schema_setup.h"

namespace ldif_test {

using backends_test::ChangeList;

inline const char *const kUserTypes[] = {
    "( 2.5.4.4 NAME ( 'sn' 'surname' ) SUP name )",
    "( 2.5.4.11 NAME ( 'ou' 'organizationalUnitName' ) SUP name )",
    "( 0.9.2342.19200300.100.1.25 NAME ( 'dc' 'domainComponent' ) EQUALITY caseIgnoreIA5Match "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )",
};

inline const char *const kUserClasses[] = {
    "( 0.9.2342.19200300.100.4.13 NAME 'domain' SUP top STRUCTURAL MUST dc MAY description )",
    "( 2.5.6.5 NAME 'organizationalUnit' SUP top STRUCTURAL MUST ou MAY description )",
    "( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) "
    "MAY ( userPassword $ description ) )",
};

// What the test connection was asked to send.
struct Sent {
  int err;
  std::string text;
  std::string matched;
  std::vector<std::string> refs;
};

struct Recorder {
  std::vector<Sent> results;
  std::vector<std::string> entries;     // DNs of search entries, in order
  std::vector<std::string> references;  // DNs of referral objects sent as references
  int entry_result = 0;                 // what the entry sender answers
};

// The recorder of the calling thread when it has one, else the test's.
inline Recorder *&thread_local_recorder() {
  thread_local Recorder *r = nullptr;
  return r;
}
inline Recorder *&shared_recorder() {
  static Recorder *r = nullptr;
  return r;
}
inline Recorder *&recorder() {
  return thread_local_recorder() != nullptr ? thread_local_recorder() : shared_recorder();
}

inline std::vector<std::string> RefsOf(BervalArray refs) {
  std::vector<std::string> out;
  for (berval *v = refs; v != nullptr && v->bv_val != nullptr; ++v)
    out.emplace_back(v->bv_val, v->bv_len);
  return out;
}

inline void record_result(Operation *, Reply *rs) {
  recorder()->results.push_back({rs->sr_err, rs->sr_text != nullptr ? rs->sr_text : "",
                                 rs->sr_matched != nullptr ? rs->sr_matched : "",
                                 RefsOf(rs->sr_ref)});
}

inline int record_entry(Operation *, Reply *rs) {
  recorder()->entries.emplace_back(rs->sr_entry->e_name.bv_val, rs->sr_entry->e_name.bv_len);
  return recorder()->entry_result;
}

inline int record_reference(Operation *, Reply *rs) {
  recorder()->references.emplace_back(rs->sr_entry->e_name.bv_val, rs->sr_entry->e_name.bv_len);
  return 0;
}

inline std::string Str(const berval &bv) {
  return bv.bv_val == nullptr ? std::string() : std::string(bv.bv_val, bv.bv_len);
}

// The whole content of a file, or "<missing>".
inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline unsigned ModeOf(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The names in a directory, sorted.
inline std::vector<std::string> Names(const std::string &dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto &de : std::filesystem::directory_iterator(dir, ec))
    out.push_back(de.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One operation block on the test connection.
class TestOp {
 public:
  TestOp(ber_tag_t tag, BackendDB *be, const std::string &dn = "") {
    Operation *o = op();
    o->o_hdr = &buf_.ob_hdr;
    o->o_controls = buf_.ob_controls;
    o->o_tag = tag;
    o->o_bd = be;
    conn_.c_protocol = 3;
    conn_.c_send_ldap_result = record_result;
    conn_.c_send_search_entry = record_entry;
    conn_.c_send_search_reference = record_reference;
    buf_.ob_hdr.oh_conn = &conn_;
    SetDn(dn);
  }
  ~TestOp() {
    ch_free(op()->o_req_dn.bv_val);
    ch_free(op()->o_req_ndn.bv_val);
    if (op()->o_tag == LDAP_REQ_MODDN) {
      ch_free(op()->oq_modrdn.rs_newrdn.bv_val);
      ch_free(op()->oq_modrdn.rs_nnewrdn.bv_val);
    }
    ch_free(newsup_.bv_val);
    ch_free(nnewsup_.bv_val);
    ch_free(op()->o_csn.bv_val);  // a CSN the update queued, copied for the operation
    if (filter_ != nullptr) filter_free(filter_);
  }
  TestOp(const TestOp &) = delete;
  TestOp &operator=(const TestOp &) = delete;

  Operation *op() { return &buf_.ob_op; }
  Reply *rs() { return &rs_; }

  void SetDn(const std::string &dn) {
    ch_free(op()->o_req_dn.bv_val);
    ch_free(op()->o_req_ndn.bv_val);
    berval in{dn.size(), const_cast<char *>(dn.c_str())};
    if (dn.empty()) {
      op()->o_req_dn = {0, ch_strdup("")};
      op()->o_req_ndn = {0, ch_strdup("")};
      return;
    }
    EXPECT_EQ(dnPrettyNormal(nullptr, &in, &op()->o_req_dn, &op()->o_req_ndn, nullptr), 0) << dn;
  }
  void Search(int scope, const char *filter = "(objectClass=*)") {
    op()->ors_search_scope = scope;
    filter_ = str2filter(filter);
    ASSERT_NE(filter_, nullptr) << filter;
    op()->ors_filter_tree = filter_;
  }
  // A modify DN to the new RDN (and the new superior, when given).
  void Rename(const std::string &newrdn, const std::string *newsup = nullptr) {
    berval in{newrdn.size(), const_cast<char *>(newrdn.c_str())};
    ASSERT_EQ(dnPrettyNormal(nullptr, &in, &op()->oq_modrdn.rs_newrdn,
                             &op()->oq_modrdn.rs_nnewrdn, nullptr),
              0);
    if (newsup != nullptr) {
      berval sup{newsup->size(), const_cast<char *>(newsup->c_str())};
      ASSERT_EQ(dnPrettyNormal(nullptr, &sup, &newsup_, &nnewsup_, nullptr), 0);
      op()->oq_modrdn.rs_newsup = &newsup_;
      op()->oq_modrdn.rs_nnewsup = &nnewsup_;
    }
  }
  // Marks the manageDsaIT control present.
  void ManageDsaIt(int cid) { op()->o_ctrl_flags[cid] = VDS_CONTROL_CRITICAL; }

 private:
  OperationBuffer buf_{};
  Connection conn_{};
  Reply rs_{};
  Filter *filter_ = nullptr;
  berval newsup_{}, nnewsup_{};
};

class LdifTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ldap_pvt_thread_initialize();
    vds_sl_mem_init();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vds_test::StartTestSchema(kUserTypes, kUserClasses));
    ASSERT_EQ(filter_init(), 0);
    shared_recorder() = &recorded_;
    type_.bi_type = "ldif";
    type_.bi_flags = VDS_BFLAG_INCREMENT | VDS_BFLAG_REFERRALS;  // as the registered type
  }

  void TearDown() override {
    for (BackendDB *be : dbs_) {
      ldif_tool_entry_close(be);
      ldif_back_db_destroy(be, nullptr);
      ber_bvarray_free(be->be_suffix);
      ber_bvarray_free(be->be_nsuffix);
      delete be;
    }
    shared_recorder() = nullptr;
    filter_destroy();
    vds_test::StopTestSchema();
  }

  // A database over the directory (the test's own when empty) with one suffix.
  BackendDB *MakeDb(const std::string &suffix, const std::string &dir = "") {
    auto *be = new BackendDB{};
    be->be_info = &type_;
    be->be_self = be;
    be->be_default_access = VDS_ACL_WRITE;  // no rules: the tests' requests may read and write
    EXPECT_EQ(ldif_back_db_init(be, nullptr), 0);
    const std::string base = dir.empty() ? dir_.path() : dir;
    ber_str2bv(base.c_str(), 0, 1, &ldif_db(be)->ldb_base_path);
    berval pretty{}, normal{};
    if (suffix.empty()) {
      ber_str2bv("", 0, 1, &pretty);
      ber_str2bv("", 0, 1, &normal);
    } else {
      berval in{suffix.size(), const_cast<char *>(suffix.c_str())};
      EXPECT_EQ(dnPrettyNormal(nullptr, &in, &pretty, &normal, nullptr), 0) << suffix;
    }
    ber_bvarray_add(&be->be_suffix, &pretty);
    ber_bvarray_add(&be->be_nsuffix, &normal);
    dbs_.push_back(be);
    return be;
  }

  // An entry parsed from LDIF text; the caller frees it.
  static Entry *Parse(const std::string &ldif) {
    std::string copy = ldif;
    Entry *e = str2entry(copy.data());
    EXPECT_NE(e, nullptr) << ldif;
    return e;
  }

  // Adds the entry through the add slot: its result.
  int Add(BackendDB *be, const std::string &ldif) {
    Entry *e = Parse(ldif);
    if (e == nullptr) return -1;
    TestOp t(LDAP_REQ_ADD, be, Str(e->e_name));
    t.op()->ora_entry = e;
    const int rc = ldif_back_add(t.op(), t.rs());
    entry_free(e);
    return rc;
  }

  // Adds an entry of the given DN (the RDN's type decides its class).
  int AddNamed(BackendDB *be, const std::string &dn) {
    const std::string type = dn.substr(0, dn.find('='));
    const std::string value = dn.substr(dn.find('=') + 1, dn.find(',') - dn.find('=') - 1);
    std::string ldif = "dn: " + dn + "\n";
    if (type == "dc") ldif += "objectClass: domain\ndc: " + value + "\n";
    else if (type == "ou") ldif += "objectClass: organizationalUnit\nou: " + value + "\n";
    else ldif += "objectClass: person\ncn: " + value + "\nsn: " + value + "\n";
    return Add(be, ldif);
  }

  // The DNs a search from the base with the scope sends, and its result.
  std::pair<int, std::vector<std::string>> SearchDns(BackendDB *be, const std::string &base,
                                                     int scope,
                                                     const char *filter = "(objectClass=*)") {
    recorded_.entries.clear();
    TestOp t(LDAP_REQ_SEARCH, be, base);
    t.Search(scope, filter);
    const int rc = ldif_back_search(t.op(), t.rs());
    return {rc, recorded_.entries};
  }

  // What the debug output received while fn ran with every level enabled.
  template <class Fn>
  static std::string Logged(Fn fn) {
    return vds_test::Logged(fn);
  }

  vds_test::TempDir dir_;
  Recorder recorded_;
  BackendType type_{};
  std::vector<BackendDB *> dbs_;
};

}  // namespace ldif_test
