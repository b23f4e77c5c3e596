// The kvt backend's offline-tool slots: the scan over the entry store (with an optional base,
// scope and filter), reads by ID, DN look-ups, batched stores with placeholders for parents
// not yet loaded, re-indexing, replacing an entry, and the close that reports parents never
// stored. One set of tool state per process: a tool works on one database at a time, in one
// thread.
//
// Stores run in a tool transaction that commits every kvt_tool_writes_per_commit entries; each
// entry's writes run in a child transaction of it, so a failed entry is undone alone and the
// entries stored before it in the batch stay.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backends/kvt/kvt_backend.h"
#include "backends/kvt/kvt_tools.h"
#include "backends/kvt/tool_support.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "core/backend_checks.h"
#include "core/filter.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/attribute_description.h"
#include "schema/internal_schema.h"

namespace {

// Carries out offline loading, scanning, re-indexing and replacing of entries for one database,
// through one process-wide state. Scans and stores share one tool transaction: a scan opens it
// read-only, and a store replaces a read-only one by a read-write one. A re-index run reads
// through that transaction and writes through a second. Cursors belong to a transaction and are
// closed or forgotten before it ends, while the last ID visited outlives them, so that a scan can
// resume. A run begins with kvt_tool_entry_open and must end with kvt_tool_entry_close, which
// commits what is still waiting and puts the index table back.
constexpr int kQuickWritesPerCommit = 500;

struct ToolState {
  KvtTxnHandle *txn = nullptr;          // tool transaction
  // Says how txn must be ended, since read-only and read-write transactions go through different
  // calls, and whether a store may use it.
  bool txn_read_only = false;
  // Kept apart from txn, so that the scan can go on reading while index records are written and
  // committed.
  KvtTxnHandle *reindex_txn = nullptr;  // re-indexing transaction
  KvtCursorHandle *scan_cursor = nullptr;
  KvtCursorHandle *name_cursor = nullptr;  // "dn2i", for rebuilding DNs in read-only mode
  bool scan_fresh = true;                  // the next scan step is the first
  // False after the cursor was opened anew; the scan then seeks from previd + 1 instead of
  // stepping on from a cursor that stands nowhere.
  bool positioned = false;                 // the scan cursor stands on previd
  bool scan_ended = false;                 // a failed re-index ended the scan
  int writes = 0;
  berval base{0, nullptr};
  int scope = -1;
  Filter *filter = nullptr;
  // NOID means no entry was visited yet, and the next step then starts at the first record.
  ID previd = NOID;
  // The entry a scan with a base or filter has already decoded. It is owned here until a read of
  // the same ID takes it over or drop_prepared gives it back.
  Entry *prepared = nullptr;
  // -1 while the table has its full length, so the length is saved only once in a run.
  int saved_nattrs = -1;  // the index table's length before a re-index narrowed it
  ToolPlaceholders missing;
  ToolOperation op;
};

ToolState tool;

kvt_info *info(BackendDB *be) { return static_cast<kvt_info *>(be->be_private); }

const char *first_suffix(BackendDB *be) {
  return be->be_suffix != nullptr && be->be_suffix[0].bv_val != nullptr ? be->be_suffix[0].bv_val
                                                                        : "";
}

bool read_only_tool() { return (vdsMode & KVT_MODE_READ_ONLY_TOOL) != 0; }

// Every caller gets the same operation object, and each call clears its header, so nothing kept in
// the header survives the next call.
Operation *tool_op(BackendDB *be) { return tool.op.reset(be); }

// The pointers are cleared in either case, because they belong to the transaction about to end and
// would dangle in the next one. Only the first ki_nattrs records are visited, which in a narrowed
// run are the ones in use.
void forget_index_cursors(kvt_info *ki, bool close) {
  for (int i = 0; i < ki->ki_nattrs; ++i) {
    AttrIndex *ai = ki->ki_attrs[i];
    if (close && ai->tool_cursor != nullptr) kvt_cursor_close(ai->tool_cursor);
    ai->tool_cursor = nullptr;
  }
}

void close_scan_cursor() {
  if (tool.scan_cursor != nullptr) kvt_cursor_close(tool.scan_cursor);
  tool.scan_cursor = nullptr;
  if (tool.name_cursor != nullptr) kvt_cursor_close(tool.name_cursor);
  tool.name_cursor = nullptr;
}

void drop_prepared(BackendDB *be) {
  if (tool.prepared == nullptr) return;
  kvt_entry_return(tool_op(be), tool.prepared);
  tool.prepared = nullptr;
}

// Ends the tool transaction without its changes.
void abort_tool_txn(kvt_info *ki) {
  // Both cursors were opened in the tool transaction, so they must be closed before it ends.
  close_scan_cursor();
  if (tool.txn == nullptr) return;
  if (tool.txn_read_only) {
    kvt_txn_abort(tool.txn);
  } else {
    forget_index_cursors(ki, true);
    kvt_txn_abort_w(ki, tool.txn);
  }
  tool.txn = nullptr;
}

// Begins the tool transaction when there is none: read-only in the read-only tool mode (or
// when asked), read-write otherwise. 0 or the library's code.
int need_tool_txn(kvt_info *ki, bool want_read_only) {
  // A transaction already open is kept whatever its mode and whatever was asked for. A caller that
  // means to write must first end a read-only one, as the put and modify slots do.
  if (tool.txn != nullptr) return 0;
  const bool ro = want_read_only || read_only_tool();
  const int rc = kvt_txn_begin(ki->ki_env, nullptr, ro ? KVT_READ_ONLY : 0, &tool.txn);
  if (rc != 0) {
    tool.txn = nullptr;
    return rc;
  }
  tool.txn_read_only = ro;
  return 0;
}

int need_scan_cursor(kvt_info *ki) {
  if (tool.scan_cursor != nullptr) return 0;
  const int rc = kvt_cursor_open(tool.txn, ki->ki_dbis[KVT_ID2E], &tool.scan_cursor);
  if (rc != 0) tool.scan_cursor = nullptr;
  // A new cursor stands on no record; clearing this makes the next scan step seek by previd.
  tool.positioned = false;
  return rc;
}

// Writes the failure text into the caller's buffer and logs it under the slot's name.
void fail_text(berval *text, const char *slot, const char *fmt, const char *what, int code) {
  // With no usable buffer nothing is logged either, as the log line is printed from the buffer. A
  // text too long for it is cut at bv_len.
  if (text != nullptr && text->bv_val != nullptr && text->bv_len > 0) {
    std::snprintf(text->bv_val, text->bv_len, fmt, what, code);
    vds_log(VDS_LOG_ANY, "=> %s: %s\n", slot, text->bv_val);
  }
}

void fail_code(berval *text, const char *slot, const char *fmt, int code) {
  if (text != nullptr && text->bv_val != nullptr && text->bv_len > 0) {
    std::snprintf(text->bv_val, text->bv_len, fmt, code);
    vds_log(VDS_LOG_ANY, "=> %s: %s\n", slot, text->bv_val);
  }
}

// ---- Stores --------------------------------------------------------------------------------

// The cursors one entry's store writes through, all of the entry's child transaction.
struct StoreCursors {
  KvtCursorHandle *store = nullptr;
  KvtCursorHandle *dn_parent = nullptr;
  KvtCursorHandle *dn_entry = nullptr;
  void close() {
    for (KvtCursorHandle **c : {&store, &dn_parent, &dn_entry}) {
      if (*c != nullptr) kvt_cursor_close(*c);
      *c = nullptr;
    }
  }
};

// Finds or assigns the entry's ID, creating missing parents on the way up to the suffix. Say dc=x
// is the suffix and not yet stored, and ou=a,dc=x arrives: the call for dc=x takes ID 7 as a
// placeholder, then ou=a gets 8 with parent 7. When dc=x itself arrives, the look-up finds 7, the
// entry takes that ID and the placeholder leaves the list.
int tool_next_id(Operation *op, KvtTxnHandle *txn, StoreCursors &cur, Entry *e, berval *text,
                 bool placeholder, ToolPlaceholders::Mark &undo) {
  BackendDB *be = op->o_bd;
  // The empty DN has the fixed ID 0 and gets no record in the DN index; kvt_tool_dn2id_get answers
  // the same without a look-up.
  if (e->e_nname.bv_len == 0) {
    e->e_id = 0;
    return 0;
  }
  ID id = NOID;
  berval nmatched{0, nullptr};
  int rc = kvt_dn2id(op, txn, cur.dn_entry, &e->e_nname, &id, nullptr, nullptr, &nmatched);
  if (rc == KVT_NOTFOUND) {
    ID pid = 0;
    // A suffix entry has no parent inside the database, so its parent ID stays 0.
    if (!be_issuffix(be, &e->e_nname)) {
      berval pdn, npdn;
      dnParent(&e->e_name, &pdn);
      dnParent(&e->e_nname, &npdn);
      // nmatched is the part of the DN that was found and id belongs to it. Both it and npdn are
      // tails of the same DN, so equal length means that the parent itself was found.
      if (nmatched.bv_len == npdn.bv_len) {
        pid = id;
      } else {
        // The entry is lent to the recursive call under its parent's name, because the look-up and
        // kvt_dn2id_add take the name from it. Its own names are put back before rc is tested, so
        // that the caller gets them back on failure too.
        const berval dn = e->e_name, ndn = e->e_nname;
        e->e_name = pdn;
        e->e_nname = npdn;
        rc = tool_next_id(op, txn, cur, e, text, true, undo);
        // The recursion leaves the parent's ID in e_id; it must be read before kvt_next_id below
        // overwrites it with the entry's own.
        pid = e->e_id;
        e->e_name = dn;
        e->e_nname = ndn;
        if (rc != 0) return rc;
      }
    }
    rc = kvt_next_id(be, cur.store, &e->e_id);
    if (rc != 0) {
      fail_text(text, "kvt_tool_next_id", "next_id failed: %s (%d)", kvt_strerror(rc), rc);
      return rc;
    }
    rc = kvt_dn2id_add(op, cur.dn_parent, cur.dn_entry, pid, 1, e);
    if (rc != 0) {
      fail_text(text, "kvt_tool_next_id", "dn2id_add failed: %s (%d)", kvt_strerror(rc), rc);
      return rc;
    }
    // A placeholder gets an empty record under its ID, which scans and reads recognise by its zero
    // size and pass over. An existing record is not overwritten, and finding one is no error.
    if (placeholder) {
      tool.missing.add(e->e_id, e->e_nname);
      ID key = e->e_id;
      KvtValue k{sizeof key, &key};
      KvtValue d{0, nullptr};
      rc = kvt_cursor_put(cur.store, &k, &d, KVT_PUT_NO_OVERWRITE);
      if (rc == KVT_KEYEXIST) rc = 0;
      if (rc != 0) {
        fail_text(text, "kvt_tool_next_id", "dummy id2entry add failed: %s (%d)",
                  kvt_strerror(rc), rc);
        return rc;
      }
    }
    return 0;
  }
  // The DN already has an ID, as it does when a child arrived first. That ID is kept, because the
  // children's records name it as their parent; the mark notes the removal so that a failed store
  // can put the placeholder back.
  if (rc == 0 && !placeholder) {
    e->e_id = id;
    tool.missing.arrived(id, &undo);
  }
  return rc;
}

int tool_index_add(Operation *op, KvtTxnHandle *txn, Entry *e) {
  if (info(op->o_bd)->ki_nattrs == 0) return 0;
  return kvt_index_entry(op, txn, INDEX_OP_ADD, e);
}

// One entry's writes: in a child transaction of the batch when the batch holds more than one
// entry, else in the tool transaction itself. 0 when they are in the batch; else a code with
// the entry's writes undone (and, without a child, the tool transaction ended).
int store_one(Operation *op, kvt_info *ki, Entry *e, berval *text, bool *batch_lost) {
  const bool use_child = kvt_tool_writes_per_commit > 1;
  KvtTxnHandle *txn = tool.txn;
  int rc = 0;
  if (use_child) {
    rc = kvt_txn_begin(ki->ki_env, tool.txn, 0, &txn);
    if (rc != 0) {
      fail_text(text, "kvt_tool_entry_put", "txn_begin failed: %s (%d)", kvt_strerror(rc), rc);
      return rc;
    }
  }
  const int numads = ki->ki_numads;
  // Taken before the first write, so that undo() can drop the placeholders this entry adds and
  // restore the one it replaces.
  ToolPlaceholders::Mark undo = tool.missing.mark();
  StoreCursors cur;
  rc = kvt_cursor_open(txn, ki->ki_dbis[KVT_ID2E], &cur.store);
  // Until the counter is set, one ID is drawn through the store cursor and not given to any entry.
  if (rc == 0 && ki->ki_next_id == 0) {
    ID unused = 0;
    rc = kvt_next_id(op->o_bd, cur.store, &unused);
  }
  if (rc == 0) rc = kvt_cursor_open(txn, ki->ki_dbis[KVT_DN2I], &cur.dn_parent);
  if (rc == 0) rc = kvt_cursor_open(txn, ki->ki_dbis[KVT_DN2I], &cur.dn_entry);
  if (rc != 0) {
    fail_text(text, "kvt_tool_entry_put", "cursor_open failed: %s (%d)", kvt_strerror(rc), rc);
  } else {
    // The ID comes first because both the index records and the entry record are written under it.
    rc = tool_next_id(op, txn, cur, e, text, false, undo);
    if (rc == 0) {
      rc = tool_index_add(op, txn, e);
      if (rc != 0) fail_code(text, "kvt_tool_entry_put", "index_entry_add failed: err=%d", rc);
    }
    if (rc == 0) {
      rc = kvt_id2entry_add(op, txn, cur.store, e);
      if (rc != 0) fail_code(text, "kvt_tool_entry_put", "id2entry_add failed: err=%d", rc);
    }
  }
  // These cursors belong to the transaction written to and must be closed before it is committed
  // or aborted below.
  cur.close();
  if (rc == 0) {
    // Without a child the writes are already in the tool transaction, and the caller commits it.
    if (!use_child) return 0;
    // The index cursors were used inside the child, so they are closed before it hands its changes
    // to the tool transaction.
    forget_index_cursors(ki, true);
    rc = kvt_txn_commit(txn);
    if (rc != 0) {
      // A child that cannot hand its changes over marks the batch failed.
      *batch_lost = true;
      fail_text(text, "kvt_tool_entry_put", "txn_commit failed: %s (%d)", kvt_strerror(rc), rc);
    }
    return rc;
  }
  tool.missing.undo(undo);
  if (use_child) {
    forget_index_cursors(ki, false);
    kvt_txn_abort_child_w(ki, txn, numads);
  } else {
    // Without a child the batch size is 1, so the tool transaction holds no other stored entry
    // that would be lost with it.
    abort_tool_txn(ki);
    tool.writes = 0;
  }
  return rc;
}

}  // namespace

// Also decides whether child transactions are used: at 1 each entry is written straight into the
// tool transaction and committed at once.
int kvt_tool_writes_per_commit = 1;

int kvt_tool_entry_open(BackendDB *be, int) {
  tool.writes = 0;
  tool.previd = NOID;
  tool.scan_fresh = true;
  tool.scan_ended = false;
  kvt_tool_writes_per_commit = (vdsMode & KVT_MODE_QUICK) != 0 ? kQuickWritesPerCommit : 1;
  // A writable map (configured with envflags) allows no child transactions: every entry then
  // commits alone, so that a failed one never takes others with it.
  unsigned flags = 0;
  kvt_info *ki = info(be);
  if (ki->ki_env != nullptr && kvt_env_get_flags(ki->ki_env, &flags) == 0 &&
      (flags & KVT_ENV_WRITE_MAP) != 0)
    kvt_tool_writes_per_commit = 1;
  tool_op(be);
  return 0;
}

// Gives back the prepared entry and closes the scan cursors before it ends the transactions they
// depend on, then commits both the store batch and the re-index batch. A failure of the first
// commit does not keep the second from being tried.
int kvt_tool_entry_close(BackendDB *be) {
  kvt_info *ki = info(be);
  drop_prepared(be);
  close_scan_cursor();
  int result = 0;
  // Takes the handle by reference and clears it whether or not the commit worked, so that an ended
  // transaction is not used again.
  auto commit = [&](KvtTxnHandle *&txn, bool read_only) {
    if (txn == nullptr) return;
    int rc = 0;
    if (read_only) {
      kvt_txn_abort(txn);
    } else {
      forget_index_cursors(ki, true);
      rc = kvt_txn_commit_w(ki, txn);
    }
    txn = nullptr;
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "kvt_tool_entry_close: database %s: txn_commit failed: %s (%d)\n",
              first_suffix(be), kvt_strerror(rc), rc);
      result = -1;
    }
  };
  commit(tool.txn, tool.txn_read_only);
  commit(tool.reindex_txn, false);
  tool.writes = 0;
  if (tool.saved_nattrs >= 0) {
    // The full length is put back before the sort, so that the records pushed behind the narrowed
    // front are sorted as well.
    ki->ki_nattrs = tool.saved_nattrs;
    tool.saved_nattrs = -1;
    attr_table_reorder(ki->ki_attrs, ki->ki_nattrs);
  }
  if (result != 0) return result;
  // Parents that never arrived make the run fail even though the entries themselves were
  // committed.
  return tool.missing.report() ? -1 : 0;
}

ID kvt_tool_entry_first_x(BackendDB *be, berval *base, int scope, Filter *f) {
  BER_ASSERT(be != nullptr && be->be_private != nullptr && (vdsMode & VDS_TOOL_MODE) != 0);
  // Only the pointer and length are copied, not the bytes, so the caller must keep the base DN and
  // the filter alive for the whole scan.
  tool.base = base != nullptr ? *base : berval{0, nullptr};
  tool.scope = scope;
  tool.filter = f;
  tool.previd = NOID;
  tool.scan_fresh = true;
  tool.scan_ended = false;
  return kvt_tool_entry_next(be);
}

// Walks the entry store in ID order until a record qualifies. Without a base or filter it returns
// the ID alone and decodes nothing; otherwise it decodes each entry to test it and keeps the match
// for the read that follows.
ID kvt_tool_entry_next(BackendDB *be) {
  kvt_info *ki = info(be);
  if (tool.scan_ended) return NOID;
  if (tool.txn == nullptr) {
    if (need_tool_txn(ki, true) != 0) return NOID;
  }
  if (need_scan_cursor(ki) != 0) {
    abort_tool_txn(ki);
    return NOID;
  }
  for (;;) {
    KvtValue key{}, data{};
    int rc = 0;
    if (tool.scan_fresh || tool.previd == NOID) {
      rc = kvt_cursor_get(tool.scan_cursor, &key, &data, KVT_CUR_FIRST);
    } else if (!tool.positioned) {
      // A cursor opened afresh goes on after the ID the scan stood on.
      ID after = tool.previd + 1;
      key = KvtValue{sizeof after, &after};
      rc = kvt_cursor_get(tool.scan_cursor, &key, &data, KVT_CUR_SEEK_RANGE);
    } else {
      rc = kvt_cursor_get(tool.scan_cursor, &key, &data, KVT_CUR_NEXT);
    }
    tool.scan_fresh = false;
    // The end of the store and a read error both end the scan with NOID, and the caller cannot
    // tell them apart.
    if (rc != 0) return NOID;
    tool.positioned = true;
    std::memcpy(&tool.previd, key.mv_data, sizeof(ID));
    if (data.mv_size == 0) continue;  // a placeholder
    if (tool.base.bv_val == nullptr && tool.filter == nullptr) return tool.previd;
    // An entry the caller never fetched is given back before the next one is decoded.
    drop_prepared(be);
    Entry *e = nullptr;
    const int got = kvt_tool_entry_get_int(be, tool.previd, &e);
    // The entry is a placeholder or lies outside the base and scope, so the scan goes on; other
    // codes end it.
    if (got == LDAP_NO_SUCH_OBJECT) continue;
    if (got != 0) return NOID;
    if (tool.filter == nullptr || test_filter(nullptr, e, tool.filter) == LDAP_COMPARE_TRUE) {
      tool.prepared = e;
      return tool.previd;
    }
    kvt_entry_return(tool_op(be), e);
  }
}

// Needs the tool transaction and the scan cursor to be open already; its callers see to both.
int kvt_tool_entry_get_int(BackendDB *be, ID id, Entry **ep) {
  Operation *op = tool_op(be);
  *ep = nullptr;
  if ((tool.base.bv_val != nullptr || tool.filter != nullptr) && id == tool.previd &&
      tool.prepared != nullptr) {
    *ep = tool.prepared;
    // Ownership passes to the caller, so a second read of the same ID decodes the entry afresh.
    tool.prepared = nullptr;
    return 0;
  }
  KvtValue key{sizeof id, &id}, data{};
  // Reading an ID other than the scan's moves the scan itself: after a read of 50, the next step
  // goes on behind 50. When the cursor already stands on the ID, the record is read in place
  // without a seek.
  if (id != tool.previd || !tool.positioned) {
    if (kvt_cursor_get(tool.scan_cursor, &key, &data, KVT_CUR_SEEK) != 0) return LDAP_OTHER;
    tool.previd = id;
    tool.scan_fresh = false;
    tool.positioned = true;
  } else if (kvt_cursor_get(tool.scan_cursor, &key, &data, KVT_CUR_CURRENT) != 0) {
    return LDAP_OTHER;
  }
  if (data.mv_size == 0) return LDAP_NO_SUCH_OBJECT;
  berval dn{0, nullptr}, ndn{0, nullptr};
  // Only the read-only tool mode rebuilds the names from the DN index and checks the base and
  // scope. In other modes the entry comes back with empty names.
  if (read_only_tool()) {
    if (kvt_id2name(op, tool.txn, &tool.name_cursor, id, &dn, &ndn) != 0) return LDAP_OTHER;
    if (tool.base.bv_val != nullptr && !dnIsSuffixScope(&ndn, &tool.base, tool.scope)) {
      // Until they are stored in the entry, both names belong to this function, so each early
      // return has to free them.
      ch_free(dn.bv_val);
      ch_free(ndn.bv_val);
      return LDAP_NO_SUCH_OBJECT;
    }
  }
  Entry *e = nullptr;
  const int rc = kvt_entry_decode(op, tool.txn, &data, &e);
  if (rc != 0) {
    ch_free(dn.bv_val);
    ch_free(ndn.bv_val);
    return rc;
  }
  e->e_id = id;
  e->e_name = dn;
  e->e_nname = ndn;
  *ep = e;
  return 0;
}

Entry *kvt_tool_entry_get(BackendDB *be, ID id) {
  kvt_info *ki = info(be);
  if (need_tool_txn(ki, false) != 0) return nullptr;
  if (need_scan_cursor(ki) != 0) {
    abort_tool_txn(ki);
    return nullptr;
  }
  Entry *e = nullptr;
  // The code is dropped: a placeholder, an entry out of scope and a failed read all come back as
  // null.
  kvt_tool_entry_get_int(be, id, &e);
  return e;
}

ID kvt_tool_dn2id_get(BackendDB *be, berval *ndn) {
  if (ndn->bv_len == 0) return 0;
  kvt_info *ki = info(be);
  if (need_tool_txn(ki, false) != 0) return NOID;
  ID id = NOID;
  const int rc = kvt_dn2id(tool_op(be), tool.txn, nullptr, ndn, &id, nullptr, nullptr, nullptr);
  // A missing entry and a failed look-up both read as NOID.
  return rc == 0 ? id : NOID;
}

// Stores one entry and commits once the batch is full. Returns the new ID, or NOID with a reason
// in text, which must come in empty.
ID kvt_tool_entry_put(BackendDB *be, Entry *e, berval *text) {
  BER_ASSERT(text != nullptr && text->bv_val != nullptr && text->bv_val[0] == '\0');
  kvt_info *ki = info(be);
  Operation *op = tool_op(be);
  vds_log(VDS_LOG_TRACE, "=> kvt_tool_entry_put( %ld, \"%s\" )\n", static_cast<long>(e->e_id),
          e->e_name.bv_val != nullptr ? e->e_name.bv_val : "");
  // A scan or look-up may have left a read-only transaction behind, which cannot take writes.
  if (tool.txn != nullptr && tool.txn_read_only) abort_tool_txn(ki);
  if (tool.txn == nullptr) {
    const int rc = need_tool_txn(ki, false);
    if (rc != 0) {
      fail_text(text, "kvt_tool_entry_put", "txn_begin failed: %s (%d)", kvt_strerror(rc), rc);
      return NOID;
    }
  }
  // The scan cursor lives in the transaction that may be committed below. previd stays, so a later
  // scan step can resume by seeking.
  close_scan_cursor();
  bool batch_lost = false;
  int rc = store_one(op, ki, e, text, &batch_lost);
  if (rc != 0) {
    // store_one may have left a detailed reason, already logged by then; the caller gets the
    // closing message instead.
    text->bv_val[0] = '\0';
    // LDAP_OTHER is not a code of the store library, so it gets a fixed text instead of
    // kvt_strerror.
    fail_text(text, "kvt_tool_entry_put", "txn_aborted! %s (%d)",
              rc == LDAP_OTHER ? "Internal error" : kvt_strerror(rc), rc);
    e->e_id = NOID;
    // A batch with a failed child commit can no longer be committed: it goes as a whole.
    if (batch_lost) {
      abort_tool_txn(ki);
      tool.writes = 0;
    }
    return NOID;
  }
  // With a batch size of 500, the first 499 entries wait in the open transaction and the 500th
  // commits them all; a last, partly filled batch is committed by kvt_tool_entry_close.
  if (++tool.writes >= kvt_tool_writes_per_commit) {
    forget_index_cursors(ki, true);
    rc = kvt_txn_commit_w(ki, tool.txn);
    // The handle is cleared before rc is looked at, as the transaction is over even when its
    // commit failed.
    tool.txn = nullptr;
    tool.writes = 0;
    if (rc != 0) {
      fail_text(text, "kvt_tool_entry_put", "txn_commit failed: %s (%d)", kvt_strerror(rc), rc);
      e->e_id = NOID;
    }
  }
  return e->e_id;
}

int kvt_tool_entry_reindex(BackendDB *be, ID id, AttributeDescription **adv) {
  kvt_info *ki = info(be);
  Operation *op = tool_op(be);
  vds_log(VDS_LOG_ARGS, "=> kvt_tool_entry_reindex( %ld )\n", static_cast<long>(id));
  // Re-indexing must see each record of the store, so it may not run on a scan with a base or
  // filter.
  BER_ASSERT(tool.base.bv_val == nullptr && tool.filter == nullptr);

  // A list that begins with entryDN asks for the DN index, which is converted as a whole and not
  // entry by entry. The scan cursor is moved to the last record first, so that the caller's next
  // step ends the scan.
  if (adv != nullptr && adv[0] == vds_schema.si_ad_entryDN) {
    if (tool.scan_cursor != nullptr) {
      KvtValue key{}, data{};
      kvt_cursor_get(tool.scan_cursor, &key, &data, KVT_CUR_LAST);
    }
    return kvt_dn2id_upgrade(be);
  }
  if (ki->ki_nattrs == 0) return 0;

  if (adv != nullptr) {
    // The listed records move to the front in address order, so that the table's first n
    // records stay sorted for the look-ups of the rest of the run.
    if (tool.saved_nattrs < 0) tool.saved_nattrs = ki->ki_nattrs;
    // The search covers the saved full length, not the current ki_nattrs, because an earlier call
    // in the run has already shortened that and a listed record could lie behind it.
    const int n =
        attr_table_narrow(ki->ki_attrs, tool.saved_nattrs, adv, "kvt_tool_entry_reindex");
    if (n < 0) return -1;
    ki->ki_nattrs = n;
  }

  Entry *e = kvt_tool_entry_get(be, id);
  if (e == nullptr) {
    vds_log(VDS_LOG_ANY, "kvt_tool_entry_reindex: could not locate id=%ld\n",
            static_cast<long>(id));
    return -1;
  }
  int rc = 0;
  if (tool.reindex_txn == nullptr) {
    rc = kvt_txn_begin(ki->ki_env, nullptr, 0, &tool.reindex_txn);
    if (rc != 0) {
      tool.reindex_txn = nullptr;
      vds_log(VDS_LOG_ANY, "=> kvt_tool_entry_reindex: txn_begin failed: %s (%d)\n",
              kvt_strerror(rc), rc);
      kvt_entry_return(op, e);
      return rc;
    }
  }
  // The listed indexes are emptied once, before the first entry is indexed. The flag is cleared
  // afterwards, since emptying them again would throw away the records of the entries already
  // done.
  if ((vdsMode & KVT_MODE_TRUNCATE) != 0) {
    for (int i = 0; i < ki->ki_nattrs; ++i) {
      rc = kvt_drop(tool.reindex_txn, ki->ki_attrs[i]->dbi, 0);
      if (rc != 0) {
        vds_log(VDS_LOG_ANY, "kvt_tool_entry_reindex: (Truncate) kvt_drop(%s) failed: %s (%d)\n",
                be->be_info->bi_type, kvt_strerror(rc), rc);
        kvt_entry_return(op, e);
        return -1;
      }
    }
    vdsMode &= ~KVT_MODE_TRUNCATE;
  }
  vds_log(VDS_LOG_TRACE, "=> kvt_tool_entry_reindex( %ld )\n", static_cast<long>(id));
  rc = tool_index_add(op, tool.reindex_txn, e);
  if (rc != 0) {
    tool.writes = 0;
    // Makes the following scan steps return NOID, so that the run stops here. The index records
    // written since the last commit go with the aborted transaction.
    tool.scan_ended = true;
    close_scan_cursor();
    forget_index_cursors(ki, false);
    kvt_txn_abort_w(ki, tool.reindex_txn);
    tool.reindex_txn = nullptr;
    vds_log(VDS_LOG_ANY, "=> kvt_tool_entry_reindex: txn_aborted! err=%d\n", rc);
    e->e_id = NOID;
  } else if (++tool.writes >= kvt_tool_writes_per_commit) {
    forget_index_cursors(ki, true);
    rc = kvt_txn_commit_w(ki, tool.reindex_txn);
    tool.reindex_txn = nullptr;
    tool.writes = 0;
    if (rc != 0) {
      vds_log(VDS_LOG_ANY, "=> kvt_tool_entry_reindex: txn_commit failed: %s (%d)\n",
              kvt_strerror(rc), rc);
      e->e_id = NOID;
    }
    // A fresh read transaction, positioned at the entry, lets the store reuse the pages the
    // old one held.
    kvt_entry_return(op, e);
    // Marks the entry as given back, so that the return at the end does not do it twice.
    e = nullptr;
    abort_tool_txn(ki);
    if (need_tool_txn(ki, true) == 0 && need_scan_cursor(ki) == 0) {
      KvtValue key{sizeof id, &id}, data{};
      // If the seek fails, positioned stays false, and the next scan step seeks from id + 1
      // instead.
      tool.positioned = kvt_cursor_get(tool.scan_cursor, &key, &data, KVT_CUR_SEEK) == 0;
      tool.previd = id;
      tool.scan_fresh = false;
    }
  }
  if (e != nullptr) kvt_entry_return(op, e);
  return rc;
}

// Replaces the stored record under the ID the entry already carries, and commits at once instead
// of counting towards a batch. It writes neither the DN index nor the attribute indexes.
ID kvt_tool_entry_modify(BackendDB *be, Entry *e, berval *text) {
  BER_ASSERT(e->e_id != NOID);
  BER_ASSERT(text != nullptr && text->bv_val != nullptr && text->bv_val[0] == '\0');
  kvt_info *ki = info(be);
  Operation *op = tool_op(be);
  vds_log(VDS_LOG_TRACE, "=> kvt_tool_entry_modify( %ld, \"%s\" )\n", static_cast<long>(e->e_id),
          e->e_name.bv_val != nullptr ? e->e_name.bv_val : "");
  // The prepared entry and the scan cursors depend on the transaction that ends here, so they go
  // first.
  drop_prepared(be);
  close_scan_cursor();
  if (tool.txn != nullptr && tool.txn_read_only) abort_tool_txn(ki);
  if (tool.txn == nullptr) {
    const int rc = need_tool_txn(ki, false);
    if (rc != 0) {
      fail_text(text, "kvt_tool_entry_modify", "txn_begin failed: %s (%d)", kvt_strerror(rc), rc);
      return NOID;
    }
  }
  int rc = kvt_id2entry_update(op, tool.txn, nullptr, e);
  if (rc != 0) {
    fail_code(text, "kvt_tool_entry_modify", "id2entry_update failed: err=%d", rc);
    kvt_txn_abort_w(ki, tool.txn);
    tool.txn = nullptr;
    // The more detailed reason has been logged; clearing it lets the closing message take its
    // place in the caller's buffer.
    text->bv_val[0] = '\0';
    fail_text(text, "kvt_tool_entry_modify", "txn_aborted! %s (%d)",
              rc == LDAP_OTHER ? "Internal error" : kvt_strerror(rc), rc);
    e->e_id = NOID;
    return NOID;
  }
  rc = kvt_txn_commit_w(ki, tool.txn);
  tool.txn = nullptr;
  if (rc != 0) {
    fail_text(text, "kvt_tool_entry_modify", "txn_commit failed: %s (%d)", kvt_strerror(rc), rc);
    e->e_id = NOID;
  }
  return e->e_id;
}

void kvt_tool_install(BackendType *bi) {
  bi->bi_tool_entry_open = kvt_tool_entry_open;
  bi->bi_tool_entry_close = kvt_tool_entry_close;
  bi->bi_tool_entry_first = backend_tool_entry_first;
  bi->bi_tool_entry_first_x = kvt_tool_entry_first_x;
  bi->bi_tool_entry_next = kvt_tool_entry_next;
  bi->bi_tool_entry_get = kvt_tool_entry_get;
  bi->bi_tool_entry_put = kvt_tool_entry_put;
  bi->bi_tool_entry_reindex = kvt_tool_entry_reindex;
  bi->bi_tool_sync = nullptr;
  bi->bi_tool_dn2id_get = kvt_tool_dn2id_get;
  bi->bi_tool_entry_modify = kvt_tool_entry_modify;
}
