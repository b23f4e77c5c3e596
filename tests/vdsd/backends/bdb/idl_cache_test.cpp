// The ID-list cache: exact reads are kept and served from it, nothing is kept with
// idlcachesize 0, eviction spares referenced lists, and what an aborted transaction wrote is
// never served: the keys it changed are dropped and kept out until it has ended.
#include <list>

#include "bdb_fixture.h"
#include "vds/ldap.h"

namespace bdb_test {
namespace {

class IdlCache : public BdbTest {
 protected:
  void Open(const std::string &lines) {
    OpenDb("bdb", "dc=example,dc=com", lines);
    berval name = Bv("cachetest");
    ASSERT_EQ(bdb_db_cache(be_, &name, &db_), 0);
    ids_.assign(IDL_STORED_SIZE + 1, 0);
  }
  DBT Key(const std::string &k) {
    keys_.push_back(k);
    return bdb::user_dbt(keys_.back().data(), static_cast<std::uint32_t>(keys_.back().size()));
  }
  std::vector<ID> Fetch(const std::string &k) {
    DBT key = Key(k);
    if (bdb_idl_fetch_key(be_, db_, nullptr, &key, ids_.data(), nullptr, 0) != 0) return {};
    return std::vector<ID>(ids_.begin() + 1, ids_.begin() + 1 + ids_[0]);
  }
  // Writes the ID under the key behind the cache's back.
  void RawPut(const std::string &k, ID id) {
    DBT key = Key(k);
    unsigned char b[BDB_ID_SIZE];
    bdb_id_to_disk(id, b);
    DBT d = bdb::user_dbt(b, BDB_ID_SIZE);
    ASSERT_EQ(db_->put(db_, nullptr, &key, &d, DB_AUTO_COMMIT), 0);
  }
  DB_TXN *Begin() {
    DB_TXN *txn = nullptr;
    EXPECT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, &txn, 0), 0);
    return txn;
  }
  DB *db_ = nullptr;
  std::vector<ID> ids_;
  std::list<std::string> keys_;
};

TEST_F(IdlCache, ExactReadsAreKeptAndServed) {
  Open("idlcachesize 10\n");
  RawPut("k", 3);
  EXPECT_EQ(Fetch("k"), (std::vector<ID>{3}));
  EXPECT_EQ(Bi()->bi_idlcache_size, 1u);
  RawPut("k", 4);  // not seen: the cached list answers
  EXPECT_EQ(Fetch("k"), (std::vector<ID>{3}));
  // A change through the ID-list code drops it; the next read caches the stored list.
  DB_TXN *txn = Begin();
  DBT key = Key("k");
  ASSERT_EQ(bdb_idl_insert_key(be_, db_, txn, &key, 5), 0);
  ASSERT_EQ(bdb_txn_commit(Bi(), txn), 0);
  EXPECT_EQ(Fetch("k"), (std::vector<ID>{3, 4, 5}));
  EXPECT_EQ(Bi()->bi_idlcache_size, 1u);
}

TEST_F(IdlCache, NothingIsKeptWithoutASize) {
  Open("");
  RawPut("k", 3);
  EXPECT_EQ(Fetch("k"), (std::vector<ID>{3}));
  EXPECT_EQ(Bi()->bi_idlcache_size, 0u);
  RawPut("k", 4);
  EXPECT_EQ(Fetch("k"), (std::vector<ID>{3, 4}));
}

TEST_F(IdlCache, AbortedWritesAreNeverServed) {
  Open("idlcachesize 10\n");
  RawPut("parent", 3);
  EXPECT_EQ(Fetch("parent"), (std::vector<ID>{3}));  // cached
  DB_TXN *txn = Begin();
  DBT key = Key("parent");
  ASSERT_EQ(bdb_idl_insert_key(be_, db_, txn, &key, 9), 0);
  // While the transaction runs the key is out of the cache, and a read's list is not kept.
  EXPECT_EQ(bdb_idl_cache_get(Bi(), db_, &key, nullptr), LDAP_NO_SUCH_OBJECT);
  ids_[0] = 1;
  ids_[1] = 3;
  bdb_idl_cache_put(Bi(), db_, &key, ids_.data(), 0);
  EXPECT_EQ(bdb_idl_cache_get(Bi(), db_, &key, nullptr), LDAP_NO_SUCH_OBJECT);
  ASSERT_EQ(bdb_txn_abort(Bi(), txn), 0);
  // No phantom child: the stored list, read and cached again.
  EXPECT_EQ(Fetch("parent"), (std::vector<ID>{3}));
  EXPECT_EQ(bdb_idl_cache_get(Bi(), db_, &key, nullptr), 0);
  // The same for a delete whose transaction aborts.
  txn = Begin();
  ASSERT_EQ(bdb_idl_delete_key(be_, db_, txn, &key, 3), 0);
  ASSERT_EQ(bdb_txn_abort(Bi(), txn), 0);
  EXPECT_EQ(Fetch("parent"), (std::vector<ID>{3}));
}

TEST_F(IdlCache, EvictionSparesListsReadAgain) {
  Open("idlcachesize 3\n");
  for (const char *k : {"a", "b", "c"}) RawPut(k, 1);
  for (const char *k : {"a", "b", "c"}) Fetch(k);
  EXPECT_EQ(Bi()->bi_idlcache_size, 3u);
  Fetch("a");  // referenced
  RawPut("d", 1);
  Fetch("d");
  EXPECT_LE(Bi()->bi_idlcache_size, 3u);
  DBT a = Key("a");
  EXPECT_EQ(bdb_idl_cache_get(Bi(), db_, &a, nullptr), 0);
}

}  // namespace
}  // namespace bdb_test
