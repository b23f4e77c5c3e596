// The attribute description table: numbering in order of first use, reloading, names the
// schema no longer knows, numbers of aborted transactions taken back, and the decoder's answer
// to a number it does not know.
#include <strings.h>

#include "kvt_fixture.h"

namespace kvt_test {
namespace {

using ::testing::HasSubstr;

class AdTable : public KvtTest {
 protected:
  // Stores the entry under a new ID in txn.
  void StoreIn(KvtTxnHandle *txn, Entry *e) {
    KvtCursorHandle *mc = Cursor(txn, KVT_ID2E);
    ASSERT_EQ(kvt_next_id(be_, mc, &e->e_id), 0);
    ASSERT_EQ(kvt_id2entry_add(Op(), txn, mc, e), 0);
    kvt_cursor_close(mc);
  }

  // The stored "ad2i" records as "n=name".
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
    KvtCursorHandle *mc = Cursor(txn, KVT_AD2I);
    KvtValue k{}, d{};
    for (int rc = kvt_cursor_get(mc, &k, &d, KVT_CUR_FIRST); rc == 0;
         rc = kvt_cursor_get(mc, &k, &d, KVT_CUR_NEXT)) {
      std::uint32_t n;
      std::memcpy(&n, k.mv_data, sizeof n);
      out.push_back(std::to_string(n) + "=" +
                    std::string(static_cast<char *>(d.mv_data), d.mv_size));
    }
    kvt_cursor_close(mc);
    kvt_txn_abort(txn);
    return out;
  }

  // The entry stored under id, decoded, as "type=v1|v2" per attribute.
  std::vector<std::string> Read(ID id) {
    std::vector<std::string> out;
    KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
    KvtCursorHandle *mc = Cursor(txn, KVT_ID2E);
    Entry *e = nullptr;
    EXPECT_EQ(kvt_id2entry(Op(), mc, id, &e), 0);
    for (Attribute *a = e != nullptr ? e->e_attrs : nullptr; a != nullptr; a = a->a_link) {
      std::string s = Str(a->a_desc->ad_name) + "=";
      for (std::uint32_t i = 0; i < a->a_numvals; ++i)
        s += (i ? "|" : "") + Str(a->a_vals[i]);
      out.push_back(s);
    }
    kvt_entry_return(Op(), e);
    kvt_cursor_close(mc);
    kvt_txn_abort(txn);
    return out;
  }
};

TEST_F(AdTable, NumbersFollowFirstUseAndSurviveAReopen) {
  OpenDb();
  EXPECT_EQ(Ki()->ki_numads, 0);
  KvtTxnHandle *txn = Begin();
  StoreIn(txn, MakeEntry("ou=a", "ou=a",
                       {{"objectClass", {"top"}}, {"ou", {"a"}}, {"cn;lang-en", {"x"}},
                        {"cn", {"y"}}}));
  StoreIn(txn, MakeEntry("ou=b", "ou=b", {{"ou", {"b"}}, {"objectClass", {"top"}}}));
  ASSERT_EQ(kvt_txn_commit_w(Ki(), txn), 0);
  const std::vector<std::string> expected = {"1=objectClass", "2=ou", "3=cn;lang-en", "4=cn"};
  EXPECT_EQ(Records(), expected);
  EXPECT_EQ(Ki()->ki_numads, 4);

  Reopen();
  EXPECT_EQ(Ki()->ki_numads, 4);
  EXPECT_EQ(Ki()->ki_ads[3], Ad("cn;lang-en"));
  EXPECT_EQ(Ki()->ki_adxs[Ad("ou")->ad_index], 2);
  EXPECT_EQ(Read(2), (std::vector<std::string>{"ou=b", "objectClass=top"}));
}

TEST_F(AdTable, ANameTheSchemaNoLongerKnowsLoadsAsUndefined) {
  OpenDb();
  KvtTxnHandle *txn = Begin();
  std::uint32_t n = 1;
  KvtValue k{sizeof n, &n};
  KvtValue d{7, const_cast<char *>("oldAttr")};
  ASSERT_EQ(kvt_put(txn, Ki()->ki_dbis[KVT_AD2I], &k, &d, 0), 0);
  ASSERT_EQ(kvt_txn_commit(txn), 0);
  Reopen();
  ASSERT_EQ(Ki()->ki_numads, 1);
  ASSERT_NE(Ki()->ki_ads[1], nullptr);
  EXPECT_EQ(strcasecmp(Ki()->ki_ads[1]->ad_name.bv_val, "oldAttr"), 0);
  EXPECT_EQ(Ki()->ki_ads[1]->ad_type, &vds_at_undefined);
}

// Numbers given out by a transaction that aborts are taken back with its records: otherwise a
// later entry would be stored with numbers no record names and fail to decode after a restart.
TEST_F(AdTable, NumbersOfAnAbortedTransactionAreTakenBack) {
  OpenDb();
  KvtTxnHandle *txn = Begin();
  StoreIn(txn, MakeEntry("cn=x", "cn=x", {{"objectClass", {"person"}}, {"cn", {"x"}}}));
  EXPECT_EQ(Ki()->ki_numads, 2);
  kvt_txn_abort_w(Ki(), txn);
  EXPECT_EQ(Ki()->ki_numads, 0);
  EXPECT_EQ(Ki()->ki_adxs[Ad("objectClass")->ad_index], 0);
  EXPECT_EQ(Ki()->ki_ads[1], nullptr);

  txn = Begin();
  StoreIn(txn, MakeEntry("sn=y", "sn=y", {{"objectClass", {"person"}}, {"sn", {"y"}}}));
  ASSERT_EQ(kvt_txn_commit_w(Ki(), txn), 0);
  EXPECT_EQ(Records(), (std::vector<std::string>{"1=objectClass", "2=sn"}));
  Reopen();
  EXPECT_EQ(Read(1), (std::vector<std::string>{"objectClass=person", "sn=y"}));
}

// A number this process has not loaded (stored by another writer of the environment) makes the
// decoder reload the table; a number no record names is answered with 80.
TEST_F(AdTable, DecoderReloadsForAnUnknownNumberOrRefuses) {
  OpenDb();
  KvtTxnHandle *txn = Begin();
  StoreIn(txn, MakeEntry("cn=x", "cn=x", {{"objectClass", {"person"}}, {"cn", {"x"}}}));
  ASSERT_EQ(kvt_txn_commit_w(Ki(), txn), 0);
  // As another process that loaded the table before number 2 was written.
  AttributeDescription *cn = Ki()->ki_ads[2];
  Ki()->ki_ads[2] = nullptr;
  Ki()->ki_adxs[cn->ad_index] = 0;
  Ki()->ki_numads = Ki()->ki_ad_committed = 1;
  EXPECT_EQ(Read(1), (std::vector<std::string>{"objectClass=person", "cn=x"}));
  EXPECT_EQ(Ki()->ki_ads[2], cn);

  // A record naming number 9, which no "ad2i" record holds.
  // Header, then number 9 with one value of length 0, then that value's NUL and padding.
  std::vector<std::uint32_t> rec = {1, 2, 0, 3, 9, 1, 0, 0};
  KvtValue data{rec.size() * 4, rec.data()};
  Entry *e = nullptr;
  int rc = 0;
  txn = Begin(KVT_READ_ONLY);
  std::string log = Logged([&] { rc = kvt_entry_decode(Op(), txn, &data, &e); });
  kvt_txn_abort(txn);
  EXPECT_EQ(rc, 80);
  EXPECT_EQ(e, nullptr);
  EXPECT_THAT(log, HasSubstr("kvt_entry_decode: unknown attribute description number 9\n"));
}

}  // namespace
}  // namespace kvt_test
