// The kvt backend: a directory database kept in one kvt environment. This header holds the
// database's private record (kvt_info), the per-operation record (kvt_op_info), and the
// functions of the type and database life cycle, the configuration directives, the attribute
// description table, the entry store, the DN index, the ID lists, the attribute indices, the
// filter candidates and search.
//
// Part of backends/kvt/. It reaches the rest of the server only through core/'s records, the
// configuration engine and the data model.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/backend.h"
#include "core/operation.h"
#include "model/entry.h"
#include "vds/kvt.h"
#include "vds/ldap.h"
#include "vds/threads.h"

struct AttrIndex;
struct MonitorCallback;

// The kvt library version this backend is built for; the library at run time must equal it.
inline constexpr int KVT_BUILT_MAJOR = 1;
inline constexpr int KVT_BUILT_MINOR = 0;
inline constexpr int KVT_BUILT_PATCH = 0;
inline constexpr char KVT_BUILT_VERSION_TEXT[] = "KVT 1.0.0: (2024-06-01)";

inline constexpr char KVT_DEFAULT_DIRECTORY[] = "/usr/local/var/valdrine-data";
inline constexpr std::uint64_t KVT_DEFAULT_MAPSIZE_BYTES = 10485760;
inline constexpr int KVT_DEFAULT_SEARCH_DEPTH = 16;
inline constexpr int KVT_MIN_SEARCH_DEPTH = 8;

// State bits of ki_flags.
inline constexpr int KVT_INFO_OPEN = 0x1;
inline constexpr int KVT_INFO_INDEX_PENDING = 0x2;
inline constexpr int KVT_INFO_INDEX_DELETE_PENDING = 0x8;
inline constexpr int KVT_INFO_REOPEN_PENDING = 0x10;
inline constexpr int KVT_INFO_DN_INDEX_OLD = 0x20;

// Run-mode bits of vdsMode the backend reads.
inline constexpr int KVT_MODE_STORE_READ_ONLY = 0x200;  // the entry store is not written
inline constexpr int KVT_MODE_READ_ONLY_TOOL = 0x400;   // nothing is written or created
inline constexpr int KVT_MODE_QUICK = 0x800;            // quick tool mode
inline constexpr int KVT_MODE_TRUNCATE = 0x100;         // re-indexing empties the indices first

// Positions of the fixed sub-databases in ki_dbis.
inline constexpr int KVT_AD2I = 0;
inline constexpr int KVT_DN2I = 1;
inline constexpr int KVT_ID2E = 2;
inline constexpr int KVT_NDB = 3;

// Attribute description numbers index tables of this many slots.
inline constexpr int KVT_MAX_ADS = 65536;

// The longest normalized or user-form RDN a rebuilt DN takes, and the largest record the DN
// index can hold (the store's largest sorted duplicate): a link record is both RDNs plus 20
// bytes.
inline constexpr ber_len_t KVT_MAX_RDN_LEN = 1023;
inline constexpr ber_len_t KVT_MAX_DN_RECORD = 511;
// Buffers that hold a rebuilt DN, and the deepest walk.
inline constexpr int KVT_DN_BUFFER = 8192;
inline constexpr int KVT_MAX_RDNS = 2048;

// The private record of one kvt database (be_private).
struct kvt_info {
  KvtEnvHandle *ki_env;
  char *ki_dir;
  std::uint32_t ki_env_flags;
  int ki_mode;
  std::uint64_t ki_mapsize;
  ID ki_next_id;
  std::uint64_t ki_default_mask;
  int ki_nattrs;
  AttrIndex **ki_attrs;
  void *ki_search_stack;
  int ki_search_depth;
  int ki_readers;
  int ki_checkpoint;
  std::uint32_t ki_checkpoint_min;
  std::uint32_t ki_checkpoint_kbyte;
  RunQueueTask *ki_checkpoint_task;
  RunQueueTask *ki_index_task;
  MonitorCallback *ki_monitor_cb;
  berval ki_monitor_ndn;
  int ki_flags;
  int ki_numads;
  KvtDbi ki_dbis[KVT_NDB];
  AttributeDescription *ki_ads[KVT_MAX_ADS];
  int ki_adxs[KVT_MAX_ADS];
  // Attribute description numbers are given out by the one writer; the highest number whose
  // record is committed is ki_ad_committed. Numbers above it belong to the write transaction
  // in progress and are taken back when it aborts. The mutex guards the tables' growth, and
  // the DN index generation's writer mark below.
  int ki_ad_committed;
  ldap_pvt_thread_mutex_t ki_ad_mutex;
  // The DN index generation (read and written only atomically, see kvt_dn_gen_load) and the
  // write transaction that made it odd (null: none since it was last made even).
  std::uint64_t ki_dn_gen;
  KvtTxnHandle *ki_dn_writer;
};

// The per-operation record on o_extra; oe_key is the database's kvt_info.
inline constexpr unsigned char KVT_OPINFO_READER = 0x1;
inline constexpr unsigned char KVT_OPINFO_ALLOCATED = 0x2;

struct KvtReader;

struct kvt_op_info {
  OperationExtra ko_extra;
  KvtTxnHandle *ko_txn;
  // The thread's reader when ko_txn is its read-only transaction, else null.
  KvtReader *ko_reader;
  int ko_refs;
  unsigned char ko_flags;
  // The DN index generation ko_txn reads, KVT_DN_GEN_NONE when it is not known (a write
  // transaction, or a read transaction begun while a change could commit).
  std::uint64_t ko_dn_gen;
};

// ---- Type and database life cycle --------------------------------------------------------

// The controls the database backends support, in order, ended by NULL.
extern const char *const kvt_controls[];
// Stops (when running) and removes the task in *slot, if any, under the run queue's mutex, and
// clears the slot.
void backend_remove_task(RunQueueTask **slot);

// The "kvt" row of the built-in types: 0, or -1 when the library's version differs.
int kvt_back_initialize(BackendType *bi);
// 0 when the run-time library has the version the backend is built for; else -1 after logging
// the mismatch with both version texts. The arguments are the built-for numbers and text.
int kvt_version_check(int major, int minor, int patch, const char *built_text);
int kvt_db_init(BackendDB *be, SetupReply *cr);
int kvt_db_open(BackendDB *be, SetupReply *cr);
int kvt_db_close(BackendDB *be, SetupReply *cr);
int kvt_db_destroy(BackendDB *be, SetupReply *cr);

// The database's additions to its monitor entry (the class vdmKVTDatabase and the attribute
// vdmDbDirectory with the directory's absolute path): the schema once per process (0, -1
// without a monitor type, 2 to 4 for a refused definition; later calls repeat the first
// result), the monitored flag at creation, the registration at open (0 or its failure) and its
// removal at close.
int kvt_monitor_initialize(void);
int kvt_monitor_db_init(BackendDB *be);
int kvt_monitor_db_open(BackendDB *be);
int kvt_monitor_db_close(BackendDB *be);
int kvt_monitor_db_destroy(BackendDB *be);
// The order of "id2e" keys: both read as unsigned 64-bit integers; -1, 0 or 1.
int kvt_id_compare(const KvtValue *a, const KvtValue *b);

// ---- Configuration ------------------------------------------------------------------------

int kvt_back_init_cf(BackendType *bi);
int kvt_cf_gen(ConfigContext *c);
int kvt_cf_cleanup(ConfigContext *c);
// The periodic checkpoint of an environment (argument: the kvt_info).
void *kvt_checkpoint(ThreadContext *ctx, void *arg);

// Shared by the database backends' "directory" and "mode" directives. The directory in
// c->value_string must take new files: 0, or -1 with the reply "<prefix>: invalid path: <error>"
// logged and the string freed.
int backend_check_directory(ConfigContext *c);
// A mode word: a number (octal with a leading 0, hexadecimal with 0x) of at most 07777, or the
// symbolic "-rwxr-x---": 0 with *mode, or 1 (a number that does not parse is reported on
// standard error behind the log prefix; a symbolic form that does not parse, silently).
int backend_parse_mode(ConfigContext *c, const char *text, int *mode);

// ---- Attribute indices -----------------------------------------------------------------------

// Index operations passed down to the indexer.
inline constexpr int INDEX_OP_ADD = 1;
inline constexpr int INDEX_OP_DELETE = 2;
// Adds the keys of the index types that are pending and not yet in force.
inline constexpr int INDEX_OP_UPDATE = 3;
// A definition deleted through the configuration, removed when the change completes.
inline constexpr std::uint64_t IDX_DELETE_PENDING = 0x8000;

// One indexed attribute description of a database.
struct AttrIndex {
  AttributeDescription *desc;
  std::uint64_t mask;          // index types searches use
  std::uint64_t pending_mask;  // types defined while open and not yet built (0: none)
  KvtCursorHandle *tool_cursor;  // kept open by the offline tools in quick mode
  KvtDbi dbi;                  // the type's sub-database; 0 while not open
};

// The index definitions of a database as the "index" directive, its listing and the removal
// of deleted definitions see them: the sorted records, their count, the default mask and
// whether the database is open (new definitions are then pending until built). The kvt and the
// Berkeley DB backends keep their own fields and share this code through the view.
struct AttrIndexTable {
  AttrIndex **&attrs;
  int &count;
  std::uint64_t &default_mask;
  bool open;
};
int attr_table_slot(const AttrIndexTable &t, AttributeDescription *desc, int *ins);
// The "index" directive with the words after its keyword: 0 or a result code (-9 for the
// directive's own refusals); with a reply, its text is set and printed on standard error.
int attr_table_config(const AttrIndexTable &t, const char *fname, int lineno, int argc,
                      char **argv, ConfigReply *c_reply);
void attr_table_unparse(const AttrIndexTable &t, BervalArray *bva);
void attr_table_flush(const AttrIndexTable &t);
void attr_table_destroy(const AttrIndexTable &t);
// Deletes index definitions through the configuration: all (value index -1) or those the
// emitted value in c names ("default" clears the default mask). Records are only marked
// (IDX_DELETE_PENDING, *marked set) for attr_table_flush once the whole change is applied. 0,
// or 1 when the value names an attribute without a record.
int attr_table_config_delete(const AttrIndexTable &t, ConfigContext *c, bool *marked);
AttrIndexTable kvt_attr_table(kvt_info *ki);
// The record that serves a description in searches, or null; *atname receives the prefix the
// key generators must use.
AttrIndex *attr_table_index_mask(const AttrIndexTable &t, AttributeDescription *desc,
                                 berval *atname);

// 0 when the record's mask serves the filter choice (0x87, 0xA3, 0xA4, 0xA8) on the
// description (a presence test then takes the presence key as its prefix); 18 when it does
// not, 80 for any other choice.
int attr_index_serves(const AttrIndex *ai, AttributeDescription *desc, int ftype,
                      const berval &presence, berval *prefixp);

// Index maintenance shared with the Berkeley DB backends. The walk over an entry's attributes,
// their supertypes and tagged descriptions is common; how one record's keys are stored is the
// backend's: write() adds or removes (opid INDEX_OP_ADD or INDEX_OP_DELETE) the keys of the
// values for the mask's index types, returning 0 or a code that ends the walk.
typedef int IndexRecordWriter(Operation *op, void *ctx, AttrIndex *ai, berval *atname,
                              BervalArray vals, ID id, int opid, std::uint64_t mask);
struct IndexWriter {
  AttrIndexTable table;
  IndexRecordWriter *write;
  void *ctx;
};
// Where generated keys go: put() stores or removes one NULL-terminated array of keys; who names
// the backend in the log line of a key generator's failure.
struct IndexKeySink {
  const char *who;
  void *ctx;
  int (*put)(void *ctx, BervalArray keys);
};
// The keys of the values for each index type of the mask (presence: the given key), in the
// order pres, eq, approx, sub: 0, the sink's first failure, or 80 when a generator fails (the
// entry is never left out of an index it belongs to).
int attr_index_keys(Operation *op, const IndexKeySink &sink, AttrIndex *ai, berval *atname,
                    const berval &presence, BervalArray vals, std::uint64_t mask);
// The values under the description, its supertypes and its plain type (ID 0 is never indexed),
// and every attribute of the entry (normalized values), with the trace lines of an entry.
int attr_index_values(Operation *op, const IndexWriter &w, AttributeDescription *desc,
                      BervalArray vals, ID id, int opid);
int attr_index_entry(Operation *op, const IndexWriter &w, int opid, Entry *e);

// The slot of the description's record in ki_attrs, or -1; then *ins (when given) receives
// the position where it belongs.
int kvt_attr_slot(kvt_info *ki, AttributeDescription *desc, int *ins);
// The description's own record, or null.
AttrIndex *kvt_attr_mask(kvt_info *ki, AttributeDescription *desc);
// The "index" directive with the words after its keyword: 0 or a result code (-9 for the
// directive's own refusals); with a reply, its text is set and printed on standard error.
int kvt_attr_index_config(kvt_info *ki, const char *fname, int lineno, int argc, char **argv,
                          ConfigReply *c_reply);
// Appends one text value per definition ("default" first), in table order.
void kvt_attr_index_unparse(kvt_info *ki, BervalArray *bva);
void kvt_attr_index_unparser(AttrIndex *ai, BervalArray *bva);
// Opens the sub-databases of the records not yet open, in txn or (null) in a transaction of
// its own: 0 or a library code, with the reply's text set.
int kvt_attr_dbs_open(BackendDB *be, KvtTxnHandle *txn, SetupReply *cr);
void kvt_attr_dbs_close(kvt_info *ki);
// Removes the records marked IDX_DELETE_PENDING; their sub-databases stay.
void kvt_attr_flush(kvt_info *ki);
void kvt_attr_info_free(AttrIndex *ai);
void kvt_attr_index_destroy(kvt_info *ki);

// The record that serves a description in searches, or null; *atname receives the prefix the
// key generators must use.
AttrIndex *kvt_index_mask(BackendDB *be, AttributeDescription *desc, berval *atname);
// The sub-database, mask and key prefix for a filter choice (0x87, 0xA3, 0xA4, 0xA8) on the
// description: 0, 18 when no index serves it, 80 for any other choice.
int kvt_index_param(BackendDB *be, AttributeDescription *desc, int ftype, KvtDbi *dbi,
                    std::uint64_t *maskp, berval *prefixp);
// Adds or deletes (INDEX_OP_*) the index keys of the values under the description, its
// supertypes and its plain type: 0 or 80. ID 0 is never indexed.
int kvt_index_values(Operation *op, KvtTxnHandle *txn, AttributeDescription *desc,
                     BervalArray vals, ID id, int opid);
// The same for every attribute of the entry (normalized values): 0 or the first failure.
int kvt_index_entry(Operation *op, KvtTxnHandle *txn, int opid, Entry *e);
// The IDs under one key of an index (an exact key, or with 0xA5/0xA6 the next key of a range
// walk through *saved): the result of kvt_idl_fetch_key, KVT_NOTFOUND included.
int kvt_key_read(BackendDB *be, KvtTxnHandle *txn, KvtDbi dbi, berval *k, ID *ids,
                 KvtCursorHandle **saved, int get_flag);
// The run-queue task that builds the index types defined while the database was open for
// every existing entry (argument: the task, whose argument is the database).
void *kvt_online_index(ThreadContext *ctx, void *arg);

// ---- Attribute description table -----------------------------------------------------------

// Loads the "ad2i" records numbered above ki_numads: 0, 80 (a description index above
// 0xFFFF) or the library code of a failed cursor open or read.
int kvt_ad_read(kvt_info *ki, KvtTxnHandle *txn);
// Gives the description a number in this database inside the write transaction: 0 or a
// library code. The number is usable at once by the same transaction; it is kept only when
// the transaction commits (kvt_txn_commit_w) and taken back when it aborts.
int kvt_ad_get(kvt_info *ki, KvtTxnHandle *txn, AttributeDescription *ad);
// Ends a write transaction of the database: commit (keeping the attribute numbers it gave
// out) or abort (taking them back). Every write transaction that may number descriptions ends
// through these.
int kvt_txn_commit_w(kvt_info *ki, KvtTxnHandle *txn);
void kvt_txn_abort_w(kvt_info *ki, KvtTxnHandle *txn);
// Aborts a child of a write transaction, taking back only the attribute numbers given out
// after the first `numads` (those of the child).
void kvt_txn_abort_child_w(kvt_info *ki, KvtTxnHandle *child, int numads);

// ---- Entry store -----------------------------------------------------------------------------

struct KvtEntrySize {
  ber_len_t es_size;   // record bytes
  int es_nattrs;       // attribute count
  int es_nvals;        // value slot count
  int es_nwords;       // length word count
};

int kvt_entry_partsize(kvt_info *ki, KvtTxnHandle *txn, Entry *e, KvtEntrySize *es);
int kvt_entry_encode(Operation *op, Entry *e, KvtValue *data, KvtEntrySize *es);
// Builds an entry from a record: 0; 20 for a value given twice in a sorted attribute; 80 for
// a record that does not hold together or names an attribute number that is unknown even
// after the table is reloaded in txn (none: no reload).
int kvt_entry_decode(Operation *op, KvtTxnHandle *txn, KvtValue *data, Entry **e);
int kvt_id2entry_put(Operation *op, KvtTxnHandle *txn, KvtCursorHandle *mc, Entry *e,
                     unsigned flags);
int kvt_id2entry_add(Operation *op, KvtTxnHandle *txn, KvtCursorHandle *mc, Entry *e);
int kvt_id2entry_update(Operation *op, KvtTxnHandle *txn, KvtCursorHandle *mc, Entry *e);
int kvt_id2entry_delete(BackendDB *be, KvtTxnHandle *txn, Entry *e);
int kvt_id2edata(Operation *op, KvtCursorHandle *mc, ID id, KvtValue *data);
int kvt_id2entry(Operation *op, KvtCursorHandle *mc, ID id, Entry **e);
// kvt_id2entry in txn, through the cursor (opened here when null and a read needs one). Given
// the generation of a read transaction of the operation's (not KVT_DN_GEN_NONE), the record is
// taken from what the thread kept for the generation when it can be, and kept otherwise.
int kvt_id2entry_kept(Operation *op, KvtTxnHandle *txn, KvtCursorHandle *mc, ID id,
                      std::uint64_t gen, Entry **e);
Entry *kvt_entry_alloc(Operation *op, int nattrs, int nvals);
int kvt_entry_return(Operation *op, Entry *e);
int kvt_entry_release(Operation *op, Entry *e, int rw);
int kvt_entry_get(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at, int rw,
                  Entry **ent);
int kvt_opinfo_get(Operation *op, kvt_info *ki, int rdonly, kvt_op_info **moip);
void kvt_reader_free(void *key, void *data);
void kvt_reader_flush(KvtEnvHandle *env);
// A cursor on the database in the operation's transaction: one that the thread's reader kept,
// renewed into the transaction, when txn is that reader's; else a new one.
int kvt_cursor_take(Operation *op, KvtTxnHandle *txn, KvtDbi dbi, KvtCursorHandle **mc);
// Gives back a cursor (null ignored): the thread's reader keeps it for a later transaction when
// it is of the reader's transaction and a slot is free; else it is closed.
void kvt_cursor_give(Operation *op, KvtCursorHandle *mc);
int kvt_next_id(BackendDB *be, KvtCursorHandle *mc, ID *out);

// ---- DN index --------------------------------------------------------------------------------

// The state of a scope test or a tree walk; the caller owns it.
struct ID2 {
  ID mid;
  KvtValue mval;
};
typedef ID2 *ID2L;

// The superiors of a DN met on the way down to it (the topmost sixteen of a deeper DN), and the
// ID of the DN they lead to.
struct KvtAncestors {
  static constexpr int kMax = 16;
  ID ka_ids[kMax];
  int ka_count;
  ID ka_of;
};

struct ScopeWalk {
  KvtTxnHandle *sw_txn;
  KvtCursorHandle *sw_cursor;
  // An entry-store cursor led toward the tested ID's entry record before the test reads the
  // ID's own DN record (kvt_cursor_lead), so that the two records' misses overlap when the
  // entry is fetched next; null: none.
  KvtCursorHandle *sw_lead;
  ID sw_id;
  ID2L sw_scopes;
  int sw_numrdns;
  int sw_nscope;
  berval sw_rdns[KVT_MAX_RDNS];
  berval sw_nrdns[KVT_MAX_RDNS];
  // IDs the scope test may take as out of every scope at once: superiors of the only scope
  // root. Empty (ka_count 0) unless the search sets them.
  KvtAncestors sw_outside;
  // Copies of the self records the current scope test took from the thread's remembered ones
  // (its RDNs point into them): sw_copied bytes in use.
  static constexpr std::size_t kCopyRoom = 2048;
  std::size_t sw_copied;
  unsigned char sw_copies[kCopyRoom];
};

int kvt_dup_compare(const KvtValue *a, const KvtValue *b);
// 0 when the entry's first RDN fits the DN index in both forms, else 80 with *text set.
int kvt_dn_rdn_check(BackendDB *be, berval *dn, berval *ndn, const char **text);
int kvt_dn2id_add(Operation *op, KvtCursorHandle *mcp, KvtCursorHandle *mcd, ID pid, ID nsubs,
                  Entry *e);
int kvt_dn2id_delete(Operation *op, KvtCursorHandle *mc, ID id, ID nsubs);
// With ancestors, the superiors met on the way down are recorded there, with the ID found
// (ka_of, NOID when the DN was not found).
int kvt_dn2id(Operation *op, KvtTxnHandle *txn, KvtCursorHandle *mc, berval *ndn, ID *id,
              ID *nsubs, berval *matched, berval *nmatched, KvtAncestors *ancestors = nullptr);
// The entry is read through ec, a cursor of the entry store the caller keeps open, when given.
int kvt_dn2entry(Operation *op, KvtTxnHandle *txn, KvtCursorHandle *mc, berval *ndn, Entry **e,
                 ID *nsubs, int matched, KvtAncestors *ancestors = nullptr,
                 KvtCursorHandle *ec = nullptr);
int kvt_dn2sups(Operation *op, KvtTxnHandle *txn, berval *ndn, ID *ids);
int kvt_dn2id_children(Operation *op, KvtTxnHandle *txn, Entry *e);
int kvt_id2name(Operation *op, KvtTxnHandle *txn, KvtCursorHandle **cursp, ID id, berval *name,
                berval *nname);
int kvt_idscope(Operation *op, KvtTxnHandle *txn, ID base, ID *ids, ID *res);
int kvt_idscopes(Operation *op, ScopeWalk *sw);
int kvt_dn2id_walk(Operation *op, ScopeWalk *sw);

// ---- DN index generation and the thread's remembered DNs ----------------------------------

// The generation of a database's DN index, attribute indices and entry store: odd from the
// first change a write transaction makes to any of them until that transaction has ended, even
// between such transactions, and never the same even value twice (each open starts a range of
// its own). A read transaction that saw one even generation both just before and just after it
// began reads them as every transaction that ended before that generation left them, so
// answers read in one transaction of a generation hold for every other transaction of the same
// generation. Offline tools writing the environment while the server
// runs are not seen and are not supported.
inline constexpr std::uint64_t KVT_DN_GEN_NONE = ~std::uint64_t{0};
// At open: a generation above every one an earlier open of any database gave out.
void kvt_dn_gen_open(kvt_info *ki);
// The generation just before a read transaction begins or renews.
std::uint64_t kvt_dn_gen_load(kvt_info *ki);
// After that transaction began: `before` when the generation is still that even value, else
// KVT_DN_GEN_NONE.
std::uint64_t kvt_dn_gen_settled(kvt_info *ki, std::uint64_t before);
// A write transaction is about to change the DN index, an attribute index or the entry store.
void kvt_dn_gen_changing(kvt_info *ki, KvtTxnHandle *txn);
// A write transaction has been committed or aborted; called with ki_ad_mutex held.
void kvt_dn_gen_ended_locked(kvt_info *ki, KvtTxnHandle *txn);
// The generation txn reads when it is a read transaction of the operation's, else
// KVT_DN_GEN_NONE.
std::uint64_t kvt_dn_gen_of(Operation *op, kvt_info *ki, KvtTxnHandle *txn);

// A DN of the DN index as a thread remembers it for one generation: the IDs of its levels from
// the top down (its own last), its subtree count and its stored form.
struct KvtDnLevels {
  static constexpr std::size_t kRoom = 256;
  kvt_info *dl_ki;
  std::uint64_t dl_gen;
  ID dl_ids[KvtAncestors::kMax];
  int dl_levels;
  ID dl_count;
  std::size_t dl_nlen;
  std::size_t dl_len;
  char dl_ndn[kRoom];
  char dl_dn[kRoom];
};
// The thread's record of the normalized DN for the database and generation, or null. The
// record stays the thread's: it is valid until the thread's next kvt_dn_levels_put.
const KvtDnLevels *kvt_dn_levels_find(kvt_info *ki, std::uint64_t gen, const char *ndn,
                                      std::size_t nlen);
// Remembers a DN of levels IDs (at most KvtAncestors::kMax) for the generation; a DN whose
// forms do not fit a record is not remembered.
void kvt_dn_levels_put(kvt_info *ki, std::uint64_t gen, const char *ndn, std::size_t nlen,
                       const char *dn, std::size_t len, const ID *ids, int levels, ID count);
// The parent of an entry that the thread's scope tests found outside a search's scope, as the
// DN index of the generation holds it: true with *parent set, or false when not remembered.
bool kvt_dn_parent_find(kvt_info *ki, std::uint64_t gen, ID id, ID *parent);
void kvt_dn_parent_put(kvt_info *ki, std::uint64_t gen, ID id, ID parent);
// The self record of an entry the thread's scope tests met above the entries they tested, as
// the DN index of the generation holds it, or null. It stays the thread's and is valid until
// the thread's next kvt_dn_self_put.
const KvtValue *kvt_dn_self_find(kvt_info *ki, std::uint64_t gen, ID id);
void kvt_dn_self_put(kvt_info *ki, std::uint64_t gen, ID id, const KvtValue &self);
// The IDs under an exact key of an attribute index as the thread read them in the generation:
// true with *rc (0 or KVT_NOTFOUND) and, with 0, the list in ids; false when not remembered.
bool kvt_key_kept_find(kvt_info *ki, std::uint64_t gen, KvtDbi dbi, const berval *key, ID *ids,
                       int *rc);
// Remembers such a read: a missing key, or a range or a list of a few IDs (a longer list, or a
// longer key, is not remembered).
void kvt_key_kept_put(kvt_info *ki, std::uint64_t gen, KvtDbi dbi, const berval *key,
                      const ID *ids, int rc);
// An equality assertion as the candidate selection reads it from an attribute index: the index
// (dbi, mask and key prefix as kvt_index_param chose them), the description with its equality
// rule, and the asserted value; the keys the rule makes of these are the ones read.
struct KvtAssertionRead {
  KvtDbi dbi;
  const AttributeDescription *ad;
  const MatchingRule *rule;
  std::uint64_t mask;
  const berval *prefix;
  const berval *value;
};
// The IDs the keys of such an assertion gave the thread in the generation (a range or a list of a
// few IDs): true with the list in ids; false when not remembered.
bool kvt_assertion_kept_find(kvt_info *ki, std::uint64_t gen, const KvtAssertionRead &read,
                             ID *ids);
// Whether what the keys of such an assertion give may be remembered in the generation: a
// known one, and a prefix and value that fit (a longer list is found out only once read).
bool kvt_assertion_may_keep(std::uint64_t gen, const KvtAssertionRead &read);
// Remembers what the keys of the assertion gave (a longer list, prefix or value is not
// remembered).
void kvt_assertion_kept_put(kvt_info *ki, std::uint64_t gen, const KvtAssertionRead &read,
                            const ID *ids);
// The record of an entry in the entry store as the thread read it in the generation, or null.
// It stays the thread's and is valid until the thread's next kvt_record_kept_put.
const KvtValue *kvt_record_kept_find(kvt_info *ki, std::uint64_t gen, ID id);
// Remembers such a record (a longer one is not remembered).
void kvt_record_kept_put(kvt_info *ki, std::uint64_t gen, ID id, const KvtValue &record);
// kvt_key_read of an exact key in a read transaction of the operation's, answered from what the
// thread read in the transaction's generation when it can be; the same trace lines either way.
// Without remember, the key is read and nothing is remembered of it.
int kvt_key_read_kept(Operation *op, KvtTxnHandle *txn, KvtDbi dbi, berval *k, ID *ids,
                      bool remember = true);

// ---- ID lists ------------------------------------------------------------------------------

inline constexpr ID IDL_STORED_MAX = 0xFFFF;
inline constexpr ID IDL_STORED_SIZE = IDL_STORED_MAX + 1;
inline constexpr ID IDL_MEM_MAX = 0x1FFFF;
inline constexpr ID IDL_MEM_SIZE = IDL_MEM_MAX + 1;

inline bool KVT_IDL_IS_RANGE(const ID *ids) { return ids[0] == NOID; }
inline ID KVT_IDL_FIRST(const ID *ids) { return ids[1]; }
inline ID KVT_IDL_LAST(const ID *ids) { return KVT_IDL_IS_RANGE(ids) ? ids[2] : ids[ids[0]]; }
inline bool KVT_IDL_IS_ZERO(const ID *ids) { return ids[0] == 0; }

unsigned kvt_idl_search(ID *ids, ID id);
int kvt_idl_insert(ID *ids, ID id);
int kvt_idl_intersection(ID *a, ID *b);
int kvt_idl_union(ID *a, ID *b);
ID kvt_idl_first(ID *ids, ID *cursor);
ID kvt_idl_next(ID *ids, ID *cursor);
unsigned kvt_id2l_search(ID2L ids, ID id);
int kvt_id2l_insert(ID2L ids, ID2 *id);

int kvt_idl_fetch_key(BackendDB *be, KvtTxnHandle *txn, KvtDbi dbi, KvtValue *key, ID *ids,
                      KvtCursorHandle **saved_cursor, int get_flag);
// kvt_idl_fetch_key of an exact key without a saved cursor, through a cursor taken for the
// operation (kvt_cursor_take) and given back.
int kvt_idl_fetch_exact(Operation *op, KvtTxnHandle *txn, KvtDbi dbi, KvtValue *key, ID *ids);
// The trace line kvt_idl_fetch_key writes for its key.
void kvt_idl_fetch_log(const KvtValue *key);
int kvt_idl_insert_keys(BackendDB *be, KvtCursorHandle *cursor, BervalArray keys, ID id);
int kvt_idl_delete_keys(BackendDB *be, KvtCursorHandle *cursor, BervalArray keys, ID id);
char *kvt_show_key(char *buf, const void *key, std::size_t len);

// ---- Filter candidates ---------------------------------------------------------------------

// Fills ids (IDL_MEM_SIZE elements) with a superset of the IDs of the entries that can match
// the filter, reading the attribute indices and the DN index in txn; tmp is a scratch list and
// stack a row of further lists, one per nesting level of and/or. Whatever no index serves, or
// fails to be read, gives all IDs. 0; KVT_NOTFOUND for an entryDN equality on a DN that is not
// there (the list is then empty); another code when a read failed (the list is all IDs
// there).
int kvt_filter_candidates(Operation *op, KvtTxnHandle *txn, Filter *f, ID *ids, ID *tmp,
                          ID *stack);

// ---- Search --------------------------------------------------------------------------------

// The search slot: always sends a result, a notice of disconnection, or (abandoned) nothing;
// the final sr_err.
int kvt_search(Operation *op, Reply *rs);
// Follows the alias chain from e: the first entry that is no alias (matched cleared), or null
// with sr_err/sr_text set and *matched the last entry met (still held). chain collects the
// chain's IDs; visited, when given, every alias seen by the search.
Entry *deref_base(Operation *op, Reply *rs, Entry *e, Entry **matched, KvtTxnHandle *txn,
                  ID *chain, ID *visited);
// Adds the targets of the aliases in the base's scope (and, below one level, in the targets'
// scopes) to scopes. Aliases that cannot be followed are passed over; 0, or the code of a
// failed read, which leaves the scopes incomplete.
int search_aliases(Operation *op, Reply *rs, ID base, KvtTxnHandle *txn, KvtCursorHandle *mc,
                   ID2L scopes, ID *stack);
// The candidates of the search filter (with the referral and subentry members the search
// adds) in ids: 0, or the failure of the alias step, after which the scopes are incomplete.
// stack and lists: the thread's search stack and its number of lists (search_stack) when the
// caller has them.
int search_candidates(Operation *op, Reply *rs, Entry *e, KvtTxnHandle *txn,
                      KvtCursorHandle *mc, ID *ids, ID2L scopes, ID *stack = nullptr,
                      int lists = 0);
// 1 when the node is a presence test of objectClass; raises *max_depth to the deepest
// and/or nesting below it.
int oc_filter(Filter *f, int cur, int *max_depth);
int base_candidate(BackendDB *be, Entry *e, ID *ids);
// The thread's search stack: ki_search_depth lists of IDL_MEM_SIZE IDs, made on first use,
// followed by one more list, the search's candidates. *depth, when given, receives the number
// of lists before that one. Null, with *depth 0, when the thread's context has no room left
// to keep one: the caller then uses lists of its own.
ID *search_stack(Operation *op, int *depth = nullptr);
// The same for any database: made with lists lists (its configured depth) when the thread has
// none yet; without a thread context it is kept in *db_slot (the database's, freed with it).
ID *search_stack_of(Operation *op, int lists, void **db_slot, int *depth = nullptr);
// Scope chunks of IDL_MEM_SIZE ID2 elements from the thread's free list, and back.
ID2L scope_chunk_get(Operation *op);
void scope_chunk_ret(Operation *op, ID2L chunk);
// A scope walk record kept by the thread for the next search (a new one when the thread has
// none free; its RDN arrays are not cleared), and back, with its cursor and counts cleared.
ScopeWalk *scope_walk_get(Operation *op);
void scope_walk_ret(Operation *op, ScopeWalk *sw);
// A search's scope chunk and scope walk record together, and back (either may be null), as
// the four functions above give and take them.
void search_scratch_take(Operation *op, ID2L *chunk, ScopeWalk **sw);
void search_scratch_give(Operation *op, ID2L chunk, ScopeWalk *sw);
// The smallest stored ID above *cursor into *cursor: 0, KVT_NOTFOUND or a library code.
int kvt_get_nextid(KvtCursorHandle *mc, ID *cursor);
// Checks the paged-results cookie against the connection's: 0, 2 or 53 with sr_text.
int parse_paged_cookie(Operation *op, Reply *rs);
// Sends the final result with a paged-results response control whose cookie is *lastid, or
// empty when lastid is null.
void send_paged_response(Operation *op, Reply *rs, ID *lastid);
