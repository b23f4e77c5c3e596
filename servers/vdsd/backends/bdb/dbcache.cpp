// The index database files of a bdb or hdb database: one B-tree with sorted duplicates per
// indexed attribute name ("<name>.bdb"), opened the first time it is asked for and kept in the
// database's table until the database closes; the page-size rules that both these files and
// the main files follow; and the environment's error callback.
#include <cstring>
#include <string>

#include "backends/bdb/bdb_backend.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "base/log.h"
#include "memory/memory.h"

namespace {

// The slot of the name among the index slots below count, or null.
DB *find_slot(bdb_info *bi, const berval *name, int count) {
  for (int i = BDB_NDB; i < count; ++i) {
    const DatabaseSlot *slot = bi->bi_db_table[i];
    if (slot->ds_name.bv_len == name->bv_len &&
        std::memcmp(slot->ds_name.bv_val, name->bv_val, name->bv_len) == 0)
      return slot->ds_db;
  }
  return nullptr;
}

}  // namespace

std::uint32_t bdb_db_findsize(bdb_info *bi, const berval *name) {
  for (const PageSizeRule *r = bi->bi_page_sizes; r != nullptr; r = r->psr_next) {
    if (r->psr_name.bv_len < name->bv_len ||
        std::strncmp(r->psr_name.bv_val, name->bv_val, name->bv_len) != 0)
      continue;
    if (r->psr_name.bv_len == name->bv_len || r->psr_name.bv_val[name->bv_len] == '.')
      return r->psr_size;
  }
  return 0;
}

int bdb_db_cache(BackendDB *be, const berval *name, DB **db) {
  auto *bi = static_cast<bdb_info *>(be->be_private);
  *db = nullptr;
  // The count is published after the slot it covers, so an unlocked reader sees only filled
  // slots.
  if ((*db = find_slot(bi, name, bi->bi_db_count.load(std::memory_order_acquire))) != nullptr)
    return 0;

  ldap_pvt_thread_mutex_lock(&bi->bi_db_table_mutex);
  const int count = bi->bi_db_count.load(std::memory_order_relaxed);
  if ((*db = find_slot(bi, name, count)) != nullptr) {
    ldap_pvt_thread_mutex_unlock(&bi->bi_db_table_mutex);
    return 0;
  }
  if (count >= BDB_MAX_DBS) {
    ldap_pvt_thread_mutex_unlock(&bi->bi_db_table_mutex);
    return -1;
  }

  auto *slot = static_cast<DatabaseSlot *>(ch_calloc(1, sizeof(DatabaseSlot)));
  ber_dupbv(&slot->ds_name, const_cast<berval *>(name));
  auto give_up = [&](int rc) {
    ldap_pvt_thread_mutex_unlock(&bi->bi_db_table_mutex);
    ch_free(slot->ds_name.bv_val);
    ch_free(slot);
    return rc;
  };
  bdb::Db handle;
  int rc = db_create(handle.out(), bi->bi_env, 0);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "bdb_db_cache: db_create(%s) failed: %s (%d)\n", bi->bi_home,
            db_strerror(rc), rc);
    return give_up(rc);
  }
  if (bi->bi_key.bv_len != 0 && (rc = handle->set_flags(handle.get(), DB_ENCRYPT)) != 0) {
    vds_log(VDS_LOG_ANY, "bdb_db_cache: db set_flags(DB_ENCRYPT)(%s) failed: %s (%d)\n",
            bi->bi_home, db_strerror(rc), rc);
    return give_up(rc);
  }
  if ((bi->bi_flags & BDB_INFO_CHECKSUM) != 0 &&
      (rc = handle->set_flags(handle.get(), DB_CHKSUM)) != 0) {
    vds_log(VDS_LOG_ANY, "bdb_db_cache: db set_flags(DB_CHKSUM)(%s) failed: %s (%d)\n",
            bi->bi_home, db_strerror(rc), rc);
    return give_up(rc);
  }
  const std::uint32_t pagesize = bdb_db_findsize(bi, name);
  if (pagesize != 0) handle->set_pagesize(handle.get(), pagesize);
  handle->set_flags(handle.get(), DB_DUP | DB_DUPSORT);

  std::uint32_t flags = DB_CREATE | DB_THREAD;
  if ((vdsMode & BDB_MODE_QUICK) == 0) flags |= DB_AUTO_COMMIT;
  if ((vdsMode & (BDB_MODE_QUICK | BDB_MODE_TRUNCATE)) == (BDB_MODE_QUICK | BDB_MODE_TRUNCATE))
    flags |= DB_TRUNCATE;
  flags |= static_cast<std::uint32_t>(bi->bi_open_flags);

  // Attribute names are schema names (letters, digits, "-", ";" and "."), never a path.
  const std::string file = std::string(name->bv_val, name->bv_len) + ".bdb";
  rc = handle->open(handle.get(), nullptr, file.c_str(), nullptr, DB_BTREE, flags,
                    bi->bi_file_mode);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "bdb_db_cache: db_open(%s) failed: %s (%d)\n", name->bv_val,
            db_strerror(rc), rc);
    return give_up(rc);
  }
  slot->ds_db = handle.release();
  bi->bi_db_table[count] = slot;
  bi->bi_db_count.store(count + 1, std::memory_order_release);
  *db = slot->ds_db;
  ldap_pvt_thread_mutex_unlock(&bi->bi_db_table_mutex);
  return 0;
}

void bdb_errcall(const DB_ENV *, const char *prefix, const char *message) {
  vds_log(VDS_LOG_ANY, "bdb(%s): %s\n", prefix != nullptr ? prefix : "", message);
}
