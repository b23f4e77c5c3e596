// The offline-tool slots of the bdb and hdb types: the walk over the entry store in ID order
// (with an optional base, scope and filter, the entry read ahead for the next get), reads into
// one reused record buffer, stores with placeholder parents, re-indexing (narrowed to listed
// attributes, or one attribute per pass in the linear mode), replacing an entry, and the ID of
// a DN. Outside the quick mode every write runs in a transaction of its own; in the quick mode
// there is none, and a failed store removes the DN-index and index records it wrote before the
// run goes on, so that no DN points at an entry that was never stored.
#include "backends/bdb/bdb_tools.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backends/bdb/bdb_cache.h"
#include "backends/bdb/hdb.h"
#include "backends/kvt/tool_support.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "core/backend_checks.h"
#include "core/filter.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/entry_encoding.h"
#include "schema/attribute_description.h"

namespace {

constexpr std::uint32_t kHeaderBytes = 16;
// Every 4096th ID asks the trickle task for a write-out.
constexpr ID kTrickleMask = 0xFFF;

// A DN-index record set one store wrote: the DN, its ID and its parent's ID.
struct DnWrite {
  ID id;
  ID parent;
  std::string dn;
  std::string ndn;
};

struct ToolState {
  DBC *cursor = nullptr;
  unsigned char key_buf[BDB_ID_SIZE] = {};
  char header_buf[kHeaderBytes] = {};
  char *record = nullptr;  // the reused record buffer
  std::size_t record_size = 0;
  ID prev_id = NOID;
  berval base{0, nullptr};
  int scope = -1;
  Filter *filter = nullptr;
  Entry *next_entry = nullptr;
  ToolPlaceholders placeholders;
  int linear_remaining = 0;
  int saved_attr_count = -1;  // the index table's length before a re-index narrowed it
  ToolOperation op;
};

ToolState tool;

bdb_info *info(BackendDB *be) { return static_cast<bdb_info *>(be->be_private); }
bool quick_mode() { return (vdsMode & BDB_MODE_QUICK) != 0; }
const char *dn_text(const berval &bv) { return bv.bv_val != nullptr ? bv.bv_val : ""; }

Operation *tool_op(BackendDB *be) { return tool.op.reset(be); }

DBT key_dbt() { return bdb::user_dbt(tool.key_buf, BDB_ID_SIZE); }

DBT header_dbt() {
  DBT data = bdb::user_dbt(tool.header_buf, kHeaderBytes);
  data.flags |= DB_DBT_PARTIAL;
  data.doff = 0;
  data.dlen = kHeaderBytes;
  return data;
}

int open_cursor(BackendDB *be) {
  if (tool.cursor != nullptr) return 0;
  bdb_info *bi = info(be);
  DB *db = bi->bi_db_table[BDB_ID2ENTRY]->ds_db;
  const int rc = db->cursor(db, bi->bi_cache.ec_purge_txn, &tool.cursor,
                            static_cast<std::uint32_t>(bi->bi_open_flags));
  if (rc != 0) tool.cursor = nullptr;
  return rc;
}

void close_cursor() {
  if (tool.cursor != nullptr) tool.cursor->close(tool.cursor);
  tool.cursor = nullptr;
}

void release_entry(BackendDB *be, Entry *e) {
  if (e != nullptr) bdb_entry_release(tool_op(be), e, 0);
}

void drop_next_entry(BackendDB *be) {
  release_entry(be, tool.next_entry);
  tool.next_entry = nullptr;
}

// Writes the reason into the caller's buffer (its length the limit) and logs it under slot.
void fail_text(berval *text, const char *slot, const char *fmt, const char *what, int code) {
  if (text == nullptr || text->bv_val == nullptr || text->bv_len == 0) return;
  std::snprintf(text->bv_val, text->bv_len, fmt, what, code);
  vds_log(VDS_LOG_ANY, "=> %s: %s\n", slot, text->bv_val);
}

const char *code_text(int rc) { return rc == LDAP_OTHER ? "Internal error" : db_strerror(rc); }

// Whether the normalized DN lies within the scan's base and scope.
bool in_scope(berval *ndn) { return dnIsSuffixScope(ndn, &tool.base, tool.scope) != 0; }

// ---- Reading -----------------------------------------------------------------------------------

// hdb stores no DNs: in the read-only tool mode an entry's DN is rebuilt from its ancestors,
// found through the entry cache. The failure of that search, with the entry still handed out.
int hdb_tool_fix_dn(BackendDB *be, Entry *e) {
  EntryInfo *ei = nullptr;
  const int rc =
      hdb_cache_find_parent(tool_op(be), info(be)->bi_cache.ec_purge_txn, e->e_id, &ei);
  if (rc != 0) return rc;
  ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
  ei->ei_entry = e;
  e->e_private = ei;
  hdb_fix_dn(info(be), e, 0);
  ei->ei_entry = nullptr;
  e->e_private = nullptr;
  return 0;
}

// Reads the record at the cursor (its first bytes in header_buf) into the reused buffer behind
// room for the decoder's slots and decodes it (bdb: only when within the base and scope): 0,
// 32 outside the scope, 80 for a failed read, or the decoder's code.
int read_record(BackendDB *be, ID id, Entry **ep) {
  EncodedEntryHeader eh{};
  eh.eh_buf.bv_val = tool.header_buf;
  eh.eh_buf.bv_len = kHeaderBytes;
  if (entry_header(&eh) != 0) return LDAP_OTHER;
  const std::ptrdiff_t pos = eh.eh_pos - tool.header_buf;
  if (eh.eh_nvals == 0) {
    *ep = entry_alloc();
    (*ep)->e_id = id;
    return 0;
  }
  DBT key = key_dbt();
  DBT whole;
  std::memset(&whole, 0, sizeof whole);
  whole.flags = DB_DBT_USERMEM;
  if (tool.cursor->get(tool.cursor, &key, &whole, DB_CURRENT) != DB_BUFFER_SMALL)
    return LDAP_OTHER;
  const std::size_t slots = static_cast<std::size_t>(eh.eh_nvals) * sizeof(berval);
  const std::size_t need = slots + whole.size;
  if (need > tool.record_size) {
    tool.record = static_cast<char *>(ch_realloc(tool.record, need));
    tool.record_size = need;
  }
  whole.data = tool.record + slots;
  whole.ulen = whole.size;
  if (tool.cursor->get(tool.cursor, &key, &whole, DB_CURRENT) != 0) return LDAP_OTHER;
  eh.eh_buf.bv_val = tool.record;
  eh.eh_buf.bv_len = slots + whole.size;
  eh.eh_pos = tool.record + slots + pos;
  if (!info(be)->bi_hdb && tool.base.bv_val != nullptr) {
    EncodedEntryHeader dn_eh = eh;
    berval ndn{0, nullptr};
    if (entry_decode_dn(&dn_eh, nullptr, &ndn) != 0) return LDAP_OTHER;
    if (!in_scope(&ndn)) return LDAP_NO_SUCH_OBJECT;
  }
  Entry *e = nullptr;
  const int rc = entry_decode(&eh, &e);
  if (rc != 0) return rc;
  e->e_id = id;
  *ep = e;
  if (info(be)->bi_hdb && (vdsMode & BDB_MODE_READ_ONLY_TOOL) != 0)
    return hdb_tool_fix_dn(be, e);
  return 0;
}

// The entry of the ID: the read-ahead entry when the scan stands on it, else the record read
// at the cursor (positioned there first unless it stands on it).
int tool_entry_get_int(BackendDB *be, ID id, Entry **ep) {
  *ep = nullptr;
  if ((tool.base.bv_val != nullptr || tool.filter != nullptr) && id == tool.prev_id &&
      tool.next_entry != nullptr) {
    *ep = tool.next_entry;
    tool.next_entry = nullptr;
    return 0;
  }
  if (open_cursor(be) != 0) return LDAP_OTHER;
  if (id != tool.prev_id) {
    bdb_id_to_disk(id, tool.key_buf);
    DBT key = key_dbt();
    DBT data = header_dbt();
    if (tool.cursor->get(tool.cursor, &key, &data, DB_SET) != 0) return LDAP_OTHER;
    tool.prev_id = id;
  }
  return read_record(be, id, ep);
}

// One step of the walk: the next record's ID (stepping over records outside the scan's base,
// scope and filter, and restarting for the next attribute of a linear re-index), or NOID.
ID tool_entry_next(BackendDB *be, bool hdb) {
  BER_ASSERT(be != nullptr && be->be_private != nullptr && (vdsMode & VDS_TOOL_MODE) != 0);
  bdb_info *bi = info(be);
  if (open_cursor(be) != 0) return NOID;
  std::uint32_t how = DB_NEXT;
  for (;;) {
    DBT key = key_dbt();
    DBT data = header_dbt();
    int rc = tool.cursor->get(tool.cursor, &key, &data, how);
    how = DB_NEXT;
    if (rc == DB_NOTFOUND && tool.linear_remaining != 0) {
      // The pass of the current attribute is over: the next one takes slot 0, from the start.
      std::swap(bi->bi_attr_index[0], bi->bi_attr_index[tool.linear_remaining]);
      --tool.linear_remaining;
      how = DB_FIRST;
      continue;
    }
    if (rc != 0) return NOID;
    tool.prev_id = bdb_id_from_disk(tool.key_buf);
    if (tool.base.bv_val == nullptr && tool.filter == nullptr) return tool.prev_id;
    drop_next_entry(be);
    Entry *e = nullptr;
    rc = read_record(be, tool.prev_id, &e);
    if (rc == LDAP_NO_SUCH_OBJECT) continue;
    if (rc != 0) {
      release_entry(be, e);
      return NOID;
    }
    const bool outside = hdb && tool.base.bv_val != nullptr && !in_scope(&e->e_nname);
    if (outside ||
        (tool.filter != nullptr && test_filter(nullptr, e, tool.filter) != LDAP_COMPARE_TRUE)) {
      release_entry(be, e);
      continue;
    }
    tool.next_entry = e;
    return tool.prev_id;
  }
}

// ---- Storing -----------------------------------------------------------------------------------

// What one store wrote to the DN index, oldest first, and the placeholder mark it began with.
struct StoreUndo {
  ToolPlaceholders::Mark mark;
  std::vector<DnWrite> dn_writes;
};

// A cache node that stands for a parent known only by its ID.
EntryInfo parent_node(ID id) {
  EntryInfo ei{};
  ei.ei_id = id;
  return ei;
}

int add_dn_records(Operation *op, DB_TXN *txn, ID parent, Entry *e) {
  EntryInfo pei = parent_node(parent);
  return info(op->o_bd)->bi_hdb ? hdb_dn2id_add(op, txn, &pei, e)
                                : bdb_dn2id_add(op, txn, &pei, e);
}

// Gives the entry its ID: the known ID of its DN, or a new ID with DN-index records under its
// parent (given a placeholder first when it is missing). *id_out receives the DN's ID. 0, or the
// failing code with the reason in text.
int tool_next_id(Operation *op, DB_TXN *txn, Entry *e, berval *text, bool placeholder,
                 StoreUndo &undo) {
  BackendDB *be = op->o_bd;
  if (e->e_nname.bv_len == 0) {
    e->e_id = 0;
    return 0;
  }
  EntryInfo *ei = nullptr;
  int rc = bdb_cache_find_ndn(op, txn, &e->e_nname, &ei);
  const ID found = rc == 0 && ei != nullptr ? ei->ei_id : NOID;
  if (ei != nullptr) ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
  if (rc == DB_NOTFOUND) {
    ID pid = 0;
    if (!be_issuffix(be, &e->e_nname)) {
      berval dn = e->e_name, ndn = e->e_nname;
      dnParent(&dn, &e->e_name);
      dnParent(&ndn, &e->e_nname);
      rc = tool_next_id(op, txn, e, text, true, undo);
      pid = e->e_id;
      e->e_name = dn;
      e->e_nname = ndn;
      if (rc != 0) return rc;
    }
    rc = bdb_next_id(be, &e->e_id);
    if (rc != 0) {
      fail_text(text, "bdb_tool_next_id", "next_id failed: %s (%d)", db_strerror(rc), rc);
      return rc;
    }
    rc = add_dn_records(op, txn, pid, e);
    if (rc != 0) {
      fail_text(text, "bdb_tool_next_id", "dn2id_add failed: %s (%d)", db_strerror(rc), rc);
      return rc;
    }
    undo.dn_writes.push_back(DnWrite{e->e_id, pid, std::string(dn_text(e->e_name), e->e_name.bv_len),
                                     std::string(dn_text(e->e_nname), e->e_nname.bv_len)});
    if (placeholder) tool.placeholders.add(e->e_id, e->e_nname);
    return 0;
  }
  if (rc == 0) {
    e->e_id = found;
    if (!placeholder) tool.placeholders.arrived(found, &undo.mark);
  }
  return rc;
}

int tool_index_add(Operation *op, DB_TXN *txn, Entry *e) {
  if (info(op->o_bd)->bi_attr_count == 0) return 0;
  if (!bdb_tool_index_tasks_running()) return bdb_index_entry(op, txn, INDEX_OP_ADD, e);
  return bdb_tool_index_slices(op, e);
}

// Removes, without a transaction, what a failed quick-mode store wrote: the entry's index keys
// (when its indexing began) and every DN-index record set it wrote, newest first.
void undo_quick_store(Operation *op, Entry *e, bool indexed, const StoreUndo &undo) {
  bdb_info *bi = info(op->o_bd);
  if (indexed && bi->bi_attr_count > 0) {
    const int rc = bdb_index_entry(op, nullptr, INDEX_OP_DELETE, e);
    if (rc != 0)
      vds_log(VDS_LOG_ANY, "=> bdb_tool_entry_put: index_entry_del failed: %s (%d)\n",
              code_text(rc), rc);
  }
  for (auto it = undo.dn_writes.rbegin(); it != undo.dn_writes.rend(); ++it) {
    Entry *w = entry_alloc();
    w->e_id = it->id;
    ber_str2bv(it->dn.c_str(), it->dn.size(), 0, &w->e_name);
    ber_str2bv(it->ndn.c_str(), it->ndn.size(), 0, &w->e_nname);
    EntryInfo pei = parent_node(it->parent);
    const int rc = bi->bi_hdb ? hdb_dn2id_delete(op, nullptr, &pei, w)
                              : bdb_dn2id_delete(op, nullptr, &pei, w);
    if (rc != 0)
      vds_log(VDS_LOG_ANY, "=> bdb_tool_entry_put: dn2id_delete(\"%s\") failed: %s (%d)\n",
              it->ndn.c_str(), db_strerror(rc), rc);
    w->e_name = w->e_nname = berval{0, nullptr};
    entry_free(w);
  }
}

// Begins the transaction of one write: 0, or the library's code.
int begin_txn(bdb_info *bi, bdb::Txn *txn, const char *slot) {
  const int rc = bi->bi_env->txn_begin(bi->bi_env, nullptr, txn->out(),
                                       static_cast<std::uint32_t>(bi->bi_open_flags));
  if (rc == 0)
    vds_log(VDS_LOG_TRACE, "%s: txn id: %x\n", slot, (*txn)->id(txn->get()));
  return rc;
}

// Ends a failed write's transaction (none in the quick mode), the reason in text replaced by
// "txn_aborted! ...".
void abort_write(bdb_info *bi, bdb::Txn &txn, berval *text, const char *slot, int rc) {
  if (!txn) return;
  bdb_txn_abort(bi, txn.release());
  text->bv_val[0] = '\0';
  fail_text(text, slot, "txn_aborted! %s (%d)", code_text(rc), rc);
}

// Commits a write's transaction (none in the quick mode): 0, or the library's code with the
// reason in text.
int commit_write(bdb_info *bi, bdb::Txn &txn, berval *text, const char *slot) {
  if (!txn) return 0;
  const int rc = bdb_txn_commit(bi, txn.release());
  if (rc != 0) fail_text(text, slot, "txn_commit failed: %s (%d)", db_strerror(rc), rc);
  return rc;
}

}  // namespace

int bdb_tool_entry_open(BackendDB *be, int) {
  tool.prev_id = NOID;
  tool.base = berval{0, nullptr};
  tool.scope = -1;
  tool.filter = nullptr;
  if (open_cursor(be) != 0) return -1;
  if ((vdsMode & (BDB_MODE_QUICK | BDB_MODE_READ_ONLY_TOOL)) == BDB_MODE_QUICK &&
      bdb_tool_tasks_start(be) != 0)
    return -1;
  return 0;
}

int bdb_tool_entry_close(BackendDB *be) {
  bdb_tool_tasks_stop();
  drop_next_entry(be);
  close_cursor();
  ch_free(tool.record);
  tool.record = nullptr;
  tool.record_size = 0;
  tool.prev_id = NOID;
  tool.linear_remaining = 0;
  bdb_info *bi = info(be);
  if (tool.saved_attr_count >= 0) {
    bi->bi_attr_count = tool.saved_attr_count;
    tool.saved_attr_count = -1;
    attr_table_reorder(bi->bi_attr_index, bi->bi_attr_count);
  }
  return tool.placeholders.report() ? -1 : 0;
}

ID bdb_tool_entry_first_x(BackendDB *be, berval *base, int scope, Filter *f) {
  tool.base = base != nullptr ? *base : berval{0, nullptr};
  tool.scope = scope;
  tool.filter = f;
  return tool_entry_next(be, info(be)->bi_hdb != 0);
}

ID bdb_tool_entry_next(BackendDB *be) { return tool_entry_next(be, false); }

ID hdb_tool_entry_next(BackendDB *be) { return tool_entry_next(be, true); }

Entry *bdb_tool_entry_get(BackendDB *be, ID id) {
  Entry *e = nullptr;
  tool_entry_get_int(be, id, &e);
  return e;
}

ID bdb_tool_entry_put(BackendDB *be, Entry *e, berval *text) {
  BER_ASSERT(text != nullptr && text->bv_val != nullptr && text->bv_val[0] == '\0');
  bdb_info *bi = info(be);
  const bool quick = quick_mode();
  vds_log(VDS_LOG_TRACE, "=> bdb_tool_entry_put( %ld, \"%s\" )\n", static_cast<long>(e->e_id),
          dn_text(e->e_name));
  bdb::Txn txn;
  if (!quick) {
    const int rc = begin_txn(bi, &txn, "bdb_tool_entry_put");
    if (rc != 0) {
      fail_text(text, "bdb_tool_entry_put", "txn_begin failed: %s (%d)", db_strerror(rc), rc);
      return NOID;
    }
  }
  Operation *op = tool_op(be);
  StoreUndo undo;
  undo.mark = tool.placeholders.mark();
  bool indexed = false;
  int rc = tool_next_id(op, txn.get(), e, text, false, undo);
  if (rc == 0) {
    if (quick && (e->e_id & kTrickleMask) == kTrickleMask) bdb_tool_trickle_wake();
    if (bi->bi_linear_index == 0) {
      indexed = true;
      rc = tool_index_add(op, txn.get(), e);
      if (rc != 0)
        fail_text(text, "bdb_tool_entry_put", "index_entry_add failed: %s (%d)", code_text(rc),
                  rc);
    }
  }
  if (rc == 0) {
    rc = bdb_id2entry_add(be, txn.get(), e);
    if (rc != 0)
      fail_text(text, "bdb_tool_entry_put", "id2entry_add failed: %s (%d)", db_strerror(rc), rc);
  }
  if (rc != 0) {
    // The placeholders this store made are gone with its DN-index records.
    tool.placeholders.undo(undo.mark);
    if (quick) undo_quick_store(op, e, indexed, undo);
    abort_write(bi, txn, text, "bdb_tool_entry_put", rc);
    e->e_id = NOID;
    return NOID;
  }
  if (commit_write(bi, txn, text, "bdb_tool_entry_put") != 0) {
    tool.placeholders.undo(undo.mark);
    e->e_id = NOID;
  }
  return e->e_id;
}

int bdb_tool_entry_reindex(BackendDB *be, ID id, AttributeDescription **adv) {
  bdb_info *bi = info(be);
  vds_log(VDS_LOG_ARGS, "=> bdb_tool_entry_reindex( %ld )\n", static_cast<long>(id));
  BER_ASSERT(tool.base.bv_val == nullptr && tool.filter == nullptr);
  const int total = tool.saved_attr_count >= 0 ? tool.saved_attr_count : bi->bi_attr_count;
  if (total == 0) return 0;
  if (adv != nullptr && tool.linear_remaining == 0) {
    const int n = attr_table_narrow(bi->bi_attr_index, total, adv, "bdb_tool_entry_reindex");
    if (n < 0) return -1;
    tool.saved_attr_count = total;
    bi->bi_attr_count = n;
  }
  if (bi->bi_linear_index != 0 && tool.linear_remaining == 0 && bi->bi_attr_count > 1) {
    if (tool.saved_attr_count < 0) tool.saved_attr_count = total;
    tool.linear_remaining = bi->bi_attr_count - 1;
    bi->bi_attr_count = 1;
  }
  Entry *e = bdb_tool_entry_get(be, id);
  if (e == nullptr) {
    vds_log(VDS_LOG_ANY, "bdb_tool_entry_reindex: could not locate id=%ld\n",
            static_cast<long>(id));
    return -1;
  }
  const bool quick = quick_mode();
  bdb::Txn txn;
  int rc = 0;
  if (!quick && (rc = begin_txn(bi, &txn, "bdb_tool_entry_reindex")) != 0) {
    vds_log(VDS_LOG_ANY, "=> bdb_tool_entry_reindex: txn_begin failed: %s (%d)\n",
            db_strerror(rc), rc);
    release_entry(be, e);
    return rc;
  }
  vds_log(VDS_LOG_TRACE, "=> bdb_tool_entry_reindex( %ld, \"%s\" )\n", static_cast<long>(id),
          dn_text(e->e_name));
  Operation *op = tool_op(be);
  rc = tool_index_add(op, txn.get(), e);
  if (rc != 0) {
    if (!quick) {
      bdb_txn_abort(bi, txn.release());
      vds_log(VDS_LOG_ANY, "=> bdb_tool_entry_reindex: txn_aborted! %s (%d)\n", code_text(rc),
              rc);
    }
    e->e_id = NOID;
  } else if (!quick) {
    rc = bdb_txn_commit(bi, txn.release());
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "=> bdb_tool_entry_reindex: txn_commit failed: %s (%d)\n",
              db_strerror(rc), rc);
      e->e_id = NOID;
    }
  }
  release_entry(be, e);
  return rc;
}

ID bdb_tool_entry_modify(BackendDB *be, Entry *e, berval *text) {
  BER_ASSERT(e->e_id != NOID);
  BER_ASSERT(text != nullptr && text->bv_val != nullptr && text->bv_val[0] == '\0');
  bdb_info *bi = info(be);
  const bool quick = quick_mode();
  vds_log(VDS_LOG_TRACE, "=> bdb_tool_entry_modify( %ld, \"%s\" )\n", static_cast<long>(e->e_id),
          dn_text(e->e_name));
  bdb::Txn txn;
  if (!quick) {
    // The cursor's read locks would stand in the way of the write; a later read opens it again.
    drop_next_entry(be);
    close_cursor();
    tool.prev_id = NOID;
    const int rc = begin_txn(bi, &txn, "bdb_tool_entry_modify");
    if (rc != 0) {
      fail_text(text, "bdb_tool_entry_modify", "txn_begin failed: %s (%d)", db_strerror(rc), rc);
      return NOID;
    }
  }
  int rc = bdb_id2entry_update(be, txn.get(), e);
  if (rc != 0) {
    fail_text(text, "bdb_tool_entry_modify", "id2entry_add failed: %s (%d)", db_strerror(rc), rc);
    abort_write(bi, txn, text, "bdb_tool_entry_modify", rc);
    e->e_id = NOID;
    return NOID;
  }
  if (commit_write(bi, txn, text, "bdb_tool_entry_modify") != 0) e->e_id = NOID;
  return e->e_id;
}

ID bdb_tool_dn2id_get(BackendDB *be, berval *ndn) {
  if (ndn->bv_len == 0) return 0;
  EntryInfo *ei = nullptr;
  const int rc = bdb_cache_find_ndn(tool_op(be), nullptr, ndn, &ei);
  const ID id = rc == 0 && ei != nullptr ? ei->ei_id : NOID;
  if (ei != nullptr) ldap_pvt_thread_mutex_unlock(&ei->ei_mutex);
  return id;
}

void bdb_tool_install(BackendType *bi, bool hdb) {
  bi->bi_tool_entry_open = bdb_tool_entry_open;
  bi->bi_tool_entry_close = bdb_tool_entry_close;
  bi->bi_tool_entry_first = backend_tool_entry_first;
  bi->bi_tool_entry_first_x = bdb_tool_entry_first_x;
  bi->bi_tool_entry_next = hdb ? hdb_tool_entry_next : bdb_tool_entry_next;
  bi->bi_tool_entry_get = bdb_tool_entry_get;
  bi->bi_tool_entry_put = bdb_tool_entry_put;
  bi->bi_tool_entry_reindex = bdb_tool_entry_reindex;
  bi->bi_tool_sync = nullptr;
  bi->bi_tool_dn2id_get = bdb_tool_dn2id_get;
  bi->bi_tool_entry_modify = bdb_tool_entry_modify;
}
