// The entry store of a bdb or hdb database ("id2entry.bdb"): records keyed by the entry's ID in
// 8 big-endian bytes, holding the stored entry encoding. Storing, replacing, deleting and the
// two-step read that puts a record into one block with room for the decoder in front; freeing
// entries read from it; the next and last IDs.
#include <cstring>

#include "backends/bdb/bdb_backend.h"
#include "base/empty_value.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "base/log.h"
#include "memory/memory.h"
#include "model/entry_encoding.h"

namespace {

// The bytes of a record's start that hold its two counts.
constexpr std::uint32_t kHeaderBytes = 16;

DB *id2entry_db(BackendDB *be) {
  auto *bi = static_cast<bdb_info *>(be->be_private);
  return bi->bi_db_table[BDB_ID2ENTRY]->ds_db;
}

}  // namespace

int bdb_id2entry_put(BackendDB *be, DB_TXN *txn, Entry *e, std::uint32_t flag) {
  auto *bi = static_cast<bdb_info *>(be->be_private);
  unsigned char key_bytes[BDB_ID_SIZE];
  bdb_id_to_disk(e->e_id, key_bytes);
  DBT key = bdb::user_dbt(key_bytes, sizeof key_bytes);

  // An hdb entry's DN follows from the DN index: the record keeps both DNs empty.
  const berval name = e->e_name, nname = e->e_nname;
  if (bi->bi_hdb) e->e_name = e->e_nname = vds_empty_bv;
  berval encoded{};
  const int erc = entry_encode(e, &encoded);
  if (bi->bi_hdb) {
    e->e_name = name;
    e->e_nname = nname;
  }
  if (erc != 0) return -1;

  DBT data;
  std::memset(&data, 0, sizeof data);
  data.data = encoded.bv_val;
  data.size = static_cast<std::uint32_t>(encoded.bv_len);
  DB *db = id2entry_db(be);
  const int rc = db->put(db, txn, &key, &data, flag);
  ch_free(encoded.bv_val);
  return rc;
}

int bdb_id2entry_add(BackendDB *be, DB_TXN *txn, Entry *e) {
  return bdb_id2entry_put(be, txn, e, DB_NOOVERWRITE);
}

int bdb_id2entry_update(BackendDB *be, DB_TXN *txn, Entry *e) {
  return bdb_id2entry_put(be, txn, e, 0);
}

int bdb_id2entry_delete(BackendDB *be, DB_TXN *txn, Entry *e) {
  unsigned char key_bytes[BDB_ID_SIZE];
  bdb_id_to_disk(e->e_id, key_bytes);
  DBT key = bdb::user_dbt(key_bytes, sizeof key_bytes);
  DB *db = id2entry_db(be);
  return db->del(db, txn, &key, 0);
}

int bdb_id2entry(BackendDB *be, DB_TXN *txn, ID id, Entry **e) {
  auto *bi = static_cast<bdb_info *>(be->be_private);
  *e = nullptr;
  unsigned char key_bytes[BDB_ID_SIZE];
  bdb_id_to_disk(id, key_bytes);
  DBT key = bdb::user_dbt(key_bytes, sizeof key_bytes);

  DB *db = id2entry_db(be);
  bdb::Cursor cursor;
  int rc = db->cursor(db, txn, cursor.out(), static_cast<std::uint32_t>(bi->bi_open_flags));
  if (rc != 0) return rc;

  // First the counts at the record's start, then, knowing the slot count, the whole record
  // behind room for the decoder's slots.
  char head[kHeaderBytes];
  DBT data = bdb::head_dbt(head, kHeaderBytes);
  rc = cursor->get(cursor.get(), &key, &data, DB_SET);
  if (rc != 0) return rc;
  EncodedEntryHeader eh{};
  eh.eh_buf.bv_val = head;
  eh.eh_buf.bv_len = data.size;
  rc = entry_header(&eh);
  if (rc != 0) return rc;

  if (eh.eh_nvals == 0) {
    cursor.reset();
    *e = entry_alloc();
    (*e)->e_id = id;
    return 0;
  }

  DBT whole;
  std::memset(&whole, 0, sizeof whole);
  whole.flags = DB_DBT_USERMEM;
  whole.ulen = 0;
  rc = cursor->get(cursor.get(), &key, &whole, DB_CURRENT);
  if (rc != DB_BUFFER_SMALL) return rc == 0 ? DB_NOTFOUND : rc;
  const std::size_t slots = static_cast<std::size_t>(eh.eh_nvals) * sizeof(berval);
  const std::size_t size = whole.size;
  char *block = static_cast<char *>(ch_malloc(slots + size));
  const std::ptrdiff_t pos = eh.eh_pos - head;
  whole.data = block + slots;
  whole.ulen = whole.size;
  rc = cursor->get(cursor.get(), &key, &whole, DB_CURRENT);
  cursor.reset();
  if (rc != 0) {
    ch_free(block);
    return rc;
  }
  eh.eh_buf.bv_val = block;
  eh.eh_buf.bv_len = slots + size;
  eh.eh_pos = block + slots + pos;
  Entry *decoded = nullptr;
  rc = entry_decode(&eh, &decoded);
  if (rc != 0) {
    ch_free(block);
    return rc;
  }
  decoded->e_id = id;
  *e = decoded;
  return 0;
}

int bdb_entry_return(Entry *e) {
  if (e == nullptr) return 0;
  if (e->e_buffer.bv_val != nullptr) {
    const char *start = e->e_buffer.bv_val;
    const char *end = start + e->e_buffer.bv_len;
    const char *ndn = e->e_nname.bv_val;
    // A DN set apart from the block (after a rename, or rebuilt by hdb) is the entry's own.
    if (ndn < start || ndn > end) {
      if (e->e_nname.bv_val != e->e_name.bv_val) ch_free(e->e_nname.bv_val);
      ch_free(e->e_name.bv_val);
    }
    e->e_name = {0, nullptr};
    e->e_nname = {0, nullptr};
    // In tool mode the block belongs to the tool reader, which reuses it.
    if ((vdsMode & VDS_TOOL_MODE) == 0) ch_free(e->e_buffer.bv_val);
    e->e_buffer = {0, nullptr};
  }
  entry_free(e);
  return 0;
}

int bdb_next_id(BackendDB *be, ID *id) {
  auto *bi = static_cast<bdb_info *>(be->be_private);
  ldap_pvt_thread_mutex_lock(&bi->bi_last_id_mutex);
  *id = ++bi->bi_last_id;
  ldap_pvt_thread_mutex_unlock(&bi->bi_last_id_mutex);
  return 0;
}

int bdb_get_nextid(bdb_info *bi, DB_TXN *txn, ID *cursor) {
  unsigned char key_bytes[BDB_ID_SIZE];
  bdb_id_to_disk(*cursor + 1, key_bytes);
  DBT key = bdb::user_dbt(key_bytes, sizeof key_bytes);
  DBT data = bdb::no_data_dbt();
  DB *db = bi->bi_db_table[BDB_ID2ENTRY]->ds_db;
  bdb::Cursor c;
  int rc = db->cursor(db, txn, c.out(), 0);
  if (rc != 0) return rc;
  rc = c->get(c.get(), &key, &data, DB_SET_RANGE);
  c.reset();
  if (rc == 0) *cursor = bdb_id_from_disk(key_bytes);
  return rc;
}

int bdb_last_id(BackendDB *be, DB_TXN *txn) {
  auto *bi = static_cast<bdb_info *>(be->be_private);
  unsigned char key_bytes[BDB_ID_SIZE];
  DBT key = bdb::user_dbt(key_bytes, sizeof key_bytes);
  DBT data = bdb::no_data_dbt();
  DB *db = id2entry_db(be);
  bdb::Cursor cursor;
  int rc = db->cursor(db, txn, cursor.out(), 0);
  if (rc == 0) rc = cursor->get(cursor.get(), &key, &data, DB_LAST);
  cursor.reset();
  if (rc == DB_NOTFOUND) {
    bi->bi_last_id = 0;
    return 0;
  }
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "=> bdb_last_id: get failed: %s (%d)\n", db_strerror(rc), rc);
    return rc;
  }
  bi->bi_last_id = bdb_id_from_disk(key_bytes);
  return 0;
}
