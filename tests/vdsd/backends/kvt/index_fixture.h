// The frame of the kvt index, candidate and search tests: the kvt frame with index keys for
// the small schema's rules (object classes, equality and substrings of caseIgnore, integers in
// value order),
// the entryDN attribute, and entries stored and indexed in one write transaction each.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "kvt_fixture.h"
#include "vdsd/backends/index_rules.h"
#include "schema/internal_schema.h"
#include "schema/matching_rule.h"
#include "schema/value_functions.h"

namespace kvt_test {

class KvtIndexTest : public KvtTest {
 protected:
  void SetUp() override {
    KvtTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(backends_test::UseIndexRules());
    vds_schema.si_ad_objectClass = Ad("objectClass");
  }

  void TearDown() override {
    vds_schema.si_ad_entryDN = nullptr;
    KvtTest::TearDown();
  }

  // Opens a database with the directive lines.
  void OpenWith(const std::string &lines, const std::string &suffix = "dc=example,dc=com") {
    Loaded l = LoadDb(suffix, lines);
    ASSERT_EQ(l.rc, 0) << l.log;
    ASSERT_EQ(kvt_db_open(be_, nullptr), 0);
  }

  static std::string Lower(std::string s) {
    for (char &ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  // Stores the entry under the parent, then indexes it in a write transaction of its own:
  // its ID, or 0 when indexing failed (the index then keeps nothing of it).
  ID StoreIndexed(const std::string &dn, ID parent,
                  std::vector<std::pair<std::string, std::vector<std::string>>> attrs,
                  int *index_rc = nullptr) {
    Entry *e = MakeEntry(dn, Lower(dn), std::move(attrs));
    Store(e, parent);
    KvtTxnHandle *txn = Begin();
    const int rc = kvt_index_entry(Op(), txn, INDEX_OP_ADD, e);
    if (index_rc != nullptr) *index_rc = rc;
    if (rc != 0) {
      kvt_txn_abort_w(Ki(), txn);
      return 0;
    }
    EXPECT_EQ(kvt_txn_commit_w(Ki(), txn), 0);
    return e->e_id;
  }

  // The IDs of an ID list: the list's IDs, or "lo-hi" for a range.
  static std::string Ids(const ID *ids) {
    if (KVT_IDL_IS_RANGE(ids)) return std::to_string(ids[1]) + "-" + std::to_string(ids[2]);
    std::string out;
    for (ID i = 1; i <= ids[0]; ++i) out += (i > 1 ? " " : "") + std::to_string(ids[i]);
    return out;
  }

  // The IDs under the presence key (0x87) or the equality key (0xA3) of a value in the index
  // that serves the description ("absent" when the key is not there, "no index" when no
  // index serves it).
  std::string KeyIds(const std::string &desc, int ftype, const std::string &value) {
    KvtDbi dbi = 0;
    std::uint64_t mask = 0;
    berval prefix{};
    AttributeDescription *ad = Ad(desc);
    if (kvt_index_param(be_, ad, ftype, &dbi, &mask, &prefix) != 0) return "no index";
    berval key = prefix;
    BervalArray keys = nullptr;
    if (ftype != 0x87) {
      MatchingRule *mr = ad->ad_type->sat_equality;
      berval v = Bv(value);
      berval nv{};
      EXPECT_EQ(attr_normalize_one(ad, &v, &nv, nullptr), 0);
      EXPECT_EQ(mr->smr_filter(0xA3, mask, ad->ad_type->sat_syntax, mr, &prefix,
                               nv.bv_val != nullptr ? &nv : &v, &keys, nullptr),
                0);
      ber_memfree(nv.bv_val);
      key = keys[0];
    }
    std::vector<ID> ids(IDL_MEM_SIZE);
    KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
    const int rc = kvt_key_read(be_, txn, dbi, &key, ids.data(), nullptr, 0);
    kvt_txn_abort(txn);
    ber_bvarray_free(keys);
    if (rc == KVT_NOTFOUND) return "absent";
    EXPECT_EQ(rc, 0);
    return Ids(ids.data());
  }

  // Applies one directive to the open database, as the configuration directory does.
  int Apply(std::vector<const char *> words) {
    std::vector<char *> argv;
    for (const char *w : words) argv.push_back(const_cast<char *>(w));
    argv.push_back(nullptr);
    return config_generic_wrapper(be_, "test", 1, static_cast<int>(words.size()), argv.data());
  }
};

}  // namespace kvt_test
