// In-memory records of the kvt store (environment, transaction, cursor) and the internal
// functions the library's files share.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "idl.h"
#include "layout.h"
#include "vds/kvt.h"

namespace kvt {

// Per-handle comparisons and name, shared by all transactions of an environment.
struct KvtDbAux {
  KvtValue md_name; // private copy; size 0 when the handle is free
  KvtCmpFunc *md_cmp;
  KvtCmpFunc *md_dcmp;
  KvtRelFunc *md_rel;
  void *md_relctx;
};

// The record of a named database as a read transaction found it in the main database, kept
// per handle in the environment so that a read transaction of the same snapshot takes it
// without that search (see dbi.cpp). The words are read and written atomically: read
// transactions of any thread read and replace them.
// A word that threads read and write atomically in place.
inline std::atomic_ref<uint64_t> kvt_word(uint64_t &w) { return std::atomic_ref<uint64_t>(w); }

// Words that read transactions of any thread replace and read whole, under a sequence lock:
// its count is odd while they are being replaced, and a reader that sees the count change
// takes nothing.
template <unsigned N> struct KvtSeqWords {
  uint64_t sw_seq;
  uint64_t sw_words[N];
};

// Copies the words into out; false when another thread is replacing them.
template <unsigned N> bool kvt_seq_read(KvtSeqWords<N> &sw, uint64_t (&out)[N]) {
  uint64_t seq = kvt_word(sw.sw_seq).load(std::memory_order_acquire);
  if (seq & 1) return false;
  // Acquire loads keep the second look at the count after them.
  for (unsigned i = 0; i < N; i++) out[i] = kvt_word(sw.sw_words[i]).load(std::memory_order_acquire);
  return kvt_word(sw.sw_seq).load(std::memory_order_relaxed) == seq;
}

// Replaces the words; another thread replacing them meanwhile wins.
template <unsigned N> void kvt_seq_write(KvtSeqWords<N> &sw, const uint64_t (&in)[N]) {
  uint64_t seq = kvt_word(sw.sw_seq).load(std::memory_order_relaxed);
  if ((seq & 1) ||
      !kvt_word(sw.sw_seq).compare_exchange_strong(seq, seq + 1, std::memory_order_acquire))
    return;
  // Release stores: a reader that sees any of them sees the odd count too.
  for (unsigned i = 0; i < N; i++) kvt_word(sw.sw_words[i]).store(in[i], std::memory_order_release);
  kvt_word(sw.sw_seq).store(seq + 2, std::memory_order_release);
}

struct KvtNamedRecord {
  uint64_t nr_name_gen; // changes whenever the handle's name is set or freed
  // The snapshot the record was read in, nr_name_gen when it was read, and the record.
  KvtSeqWords<8> nr_kept;
  uint64_t nr_changed;  // the last commit of this handle's chain that may have changed it
};

// A branch page a read transaction checked whole as a database's root and found sound: its
// number and the snapshot it was checked in. A page stays as it is while a snapshot that
// reaches it is held, so the check holds for every read transaction of that snapshot.
struct alignas(64) KvtCheckedRoot {
  KvtSeqWords<2> cr_words;
};

// The commits this environment handle made one after another: every commit after nc_base up
// to nc_head is one of them, and stamped the named records it may have changed (nr_changed,
// or nc_any for all of them) before its meta page was written. A record read in one snapshot
// of that stretch is so known to serve another of it when no stamp falls between the two.
// Another handle's or process's commit breaks the stretch: the next commit of this handle
// starts a new one. Guarded by a sequence count as KvtNamedRecord is.
struct KvtNamedChain {
  uint64_t nc_seq;
  uint64_t nc_base;
  uint64_t nc_head;
  uint64_t nc_any;
};

// Handle states, one byte per handle in each transaction.
constexpr uint8_t KVT_DBH_DIRTY = 1; // record changed here, written at commit
constexpr uint8_t KVT_DBH_STALE = 2; // record must be re-read from the main database

// Transaction states. KVT_TXN_RELEASED marks a record whose snapshot or writer lock has
// already been given back (reset), so that a later abort does not release it twice.
constexpr unsigned KVT_TXN_READ_ONLY = 1;
constexpr unsigned KVT_TXN_FAILED = 2;
constexpr unsigned KVT_TXN_DIRTY = 4;
constexpr unsigned KVT_TXN_RELEASED = 8;
// Set while kvt_get runs: pages are checked node by node as the search reaches them
// instead of whole (see kvt_page_checked); a damaged node found that way sets the second.
constexpr unsigned KVT_TXN_POINT_READ = 16;
constexpr unsigned KVT_TXN_POINT_DAMAGED = 32;
// Set while a read transaction's cursor seek descends: leaf pages are checked only in their
// number, kind and header as they are fetched, and the cursor checks the nodes it reads
// (C_LEAF_UNCHECKED).
constexpr unsigned KVT_TXN_LAZY_LEAF = 64;
// Set by a write to the main database's items other than the commit's own writing of named
// databases' records: any named record may have changed.
constexpr unsigned KVT_TXN_MAIN_WRITTEN = 128;

// The longest key a cursor keeps a lead for (kvt_cursor_lead).
constexpr size_t KVT_LEAD_KEY_MAX = 16;

// Cursor flags.
constexpr unsigned C_INITIALIZED = 0x01;
constexpr unsigned C_AT_END = 0x02;
constexpr unsigned C_SUB_CURSOR = 0x04;
constexpr unsigned C_SHADOW_COPY = 0x08;
constexpr unsigned C_OWNED = 0x10;
constexpr unsigned C_IN_SPLIT = 0x20;
// Sub-cursor whose duplicates lie in a sub-page inside the key's node rather than in pages
// of their own: its one page is not a page of the file.
constexpr unsigned C_SUB_PAGE = 0x40;
// The cursor's top page is a leaf fetched by a seek (KVT_TXN_LAZY_LEAF) that was not checked
// whole: only the nodes the cursor read were. Steps to other nodes check it whole first.
constexpr unsigned C_LEAF_UNCHECKED = 0x80;
// The cursor's leaf was entered by a step from its neighbour, or the cursor was placed on the
// first or last item: the cursor is scanning, and a step to the next leaf requests the one
// after it (kvt_cursor_sibling). A descent clears it.
constexpr unsigned C_STEPPED = 0x100;
// The cursor was led toward a key (kvt_cursor_lead): its stack holds the path from the root to
// the branch page above the key's leaf, whose lines were requested, with the index of that
// leaf's node. It is no position: a seek of the same key in the same snapshot, the cursor's
// next operation, starts at that node; any other operation clears it.
constexpr unsigned C_LED = 0x200;

// Search flags of kvt_page_search.
constexpr int SEARCH_MODIFY = 1;
constexpr int SEARCH_ROOT_ONLY = 2;
// The descent stops on the branch page above the leaf, with the leaf's lines requested.
constexpr int SEARCH_LEAD = 4;

// Internal store flag: the bit of KVT_PUT_APPEND_DUP marks a split that replaces an item.
constexpr unsigned KVT_SPLIT_REPLACE = KVT_PUT_APPEND_DUP;

// Allowed flags of kvt_env_open and kvt_env_set_flags.
constexpr unsigned KVT_ENV_OPEN_FLAGS = KVT_ENV_FIXED_MAP | KVT_ENV_NO_SUBDIR | KVT_ENV_NO_SYNC |
                                        KVT_READ_ONLY | KVT_ENV_NO_META_SYNC | KVT_ENV_WRITE_MAP |
                                        KVT_ENV_MAP_ASYNC;
constexpr unsigned KVT_ENV_CHANGEABLE_FLAGS =
    KVT_ENV_NO_SYNC | KVT_ENV_NO_META_SYNC | KVT_ENV_MAP_ASYNC;

// Checked branch pages remembered per read transaction.
constexpr unsigned KVT_CHECKED_SLOTS = 2048;
// Branch pages a read transaction has searched in its snapshot (KvtTxnHandle::mt_searched).
constexpr unsigned KVT_SEARCHED_SLOTS = 1024;
// Database roots read transactions found sound, shared between them (KvtEnvHandle::me_roots).
constexpr unsigned KVT_ROOT_SLOTS = 16;
// Pages remembered as sound by the writer of an environment (KvtEnvHandle::me_sound): room for
// the branch pages and most leaves of a database of some hundred megabytes.
constexpr unsigned KVT_SOUND_SLOTS = 65536;

// Most buffers gathered into one vectored write at commit.
constexpr int KVT_COMMIT_PAGES = 16;

// What a thread's slot key holds: the slot and the environment that handed it out.
struct ReaderRef {
  KvtEnvHandle *env;
  KvtReaderSlot *slot;
  unsigned index;
};

} // namespace kvt

struct KvtXCursor;

struct KvtCursorHandle {
  KvtCursorHandle *mc_next;   // next tracked cursor of the same handle
  KvtCursorHandle *mc_backup; // source cursor of a copy made for a child transaction
  KvtXCursor *mc_xcursor;     // duplicates sub-cursor, or null
  KvtTxnHandle *mc_txn;
  KvtDbi mc_dbi;
  kvt::KvtDbRecord *mc_db;
  kvt::KvtDbAux *mc_dbx;
  uint8_t *mc_dbflag;
  uint16_t mc_snum; // pages on the stack
  uint16_t mc_top;  // index of the top level
  unsigned mc_flags;
  kvt::Page *mc_pg[kvt::CURSOR_STACK];
  uint16_t mc_ki[kvt::CURSOR_STACK];
  // The last node of an unchecked leaf (C_LEAF_UNCHECKED) found sound whole: its page (null:
  // none) and index, so that reading it again checks nothing.
  const kvt::Page *mc_checked_pg;
  uint16_t mc_checked_ki;
  // The lead (C_LED): the snapshot it was made in and its key.
  uint16_t mc_lead_ksize;
  uint64_t mc_lead_txnid;
  unsigned char mc_lead_key[kvt::KVT_LEAD_KEY_MAX];
};

// Sub-cursor of a cursor on a sorted-duplicates database, with the sub-database's records.
struct KvtXCursor {
  KvtCursorHandle mx_cursor;
  kvt::KvtDbRecord mx_db;
  kvt::KvtDbAux mx_dbx;
  uint8_t mx_dbflag;
};

// A cursor with room for its sub-cursor, as kvt_cursor_open allocates it and as temporary
// cursors live on the stack.
struct KvtCursorCouple {
  KvtCursorHandle mc;
  KvtXCursor mx;
};

struct KvtTxnHandle {
  KvtTxnHandle *mt_parent;
  KvtTxnHandle *mt_child;
  uint64_t mt_next_pgno; // first page number not used in this view
  uint64_t mt_txnid;
  KvtEnvHandle *mt_env;
  kvt::KidlList mt_free_pgs;     // write: pages this transaction stopped using
  kvt::Kid2lList mt_dirty_list;  // write: pages written by this transaction
  kvt::KvtReaderSlot *mt_reader; // read: the thread's reader slot, null without lock file
  kvt::KvtDbAux *mt_dbxs;
  kvt::KvtDbRecord *mt_dbs;
  KvtCursorHandle **mt_cursors; // write: tracked cursors per handle
  uint8_t *mt_dbflags;
  KvtDbi mt_numdbs;
  unsigned mt_flags;
  unsigned mt_dirty_room;
  unsigned mt_toggle; // meta page of the snapshot: snapshot id & 1
  // A child's copy of the environment's free-list state when it began.
  uint64_t mt_saved_pglast;
  uint64_t *mt_saved_pghead;
  uint64_t *mt_saved_pgfree;
  uint64_t mt_saved_pgused_n;
  // Read transactions: the branch pages of the file already checked (0: none), two slots for
  // each page number modulo KVT_CHECKED_SLOTS / 2, the later found first, so that two branch
  // pages a search keeps meeting rarely push each other out. A page the snapshot reaches never
  // changes while it is in use.
  uint64_t *mt_checked;
  bool mt_checked_any; // read: a page was entered into mt_checked since it was last cleared
  // Read transactions: the branch pages searched in this snapshot, by page number modulo
  // KVT_SEARCHED_SLOTS, each as its page number with the low 16 bits of the snapshot id
  // above bit 48, so that a new snapshot starts empty without clearing (see search.cpp).
  uint64_t *mt_searched;
  uint64_t mt_prev_txnid; // read: the snapshot this record held before its latest renewal
  // Read transactions, per handle: the generation of the handle's name under which its record
  // was found in this snapshot (0: none), so that a renewal can keep the record.
  uint64_t *mt_named_gens;
};

// The fields up to me_key_made are set when the environment opens (a few when the map grows or
// a database handle opens) and read by every reader at every page; the writer's state that its
// transactions change begins on a cache line of its own, so that a commit does not take the
// readers' line away from their processors.
struct KvtEnvHandle {
  int me_fd;  // data file
  int me_lfd; // lock file
  int me_mfd; // meta-page writes
  unsigned me_flags;
  unsigned me_psize;
  unsigned me_maxreaders;
  unsigned me_numreaders;
  KvtDbi me_numdbs;
  KvtDbi me_maxdbs;
  pid_t me_pid;
  char *me_path;
  char *me_map;
  kvt::KvtLockHeader *me_txns; // lock file map
  size_t me_lock_size;
  kvt::KvtMeta *me_metas[2];
  size_t me_mapsize;
  uint64_t me_maxpg; // page limit
  kvt::KvtDbAux *me_dbxs;
  uint16_t *me_dbflags;
  kvt::KvtNamedRecord *me_named; // per handle
  pthread_key_t me_txkey;
  bool me_key_made;
  alignas(64) kvt::KvtNamedChain me_chain; // written at commits, read at cursor openings
  alignas(64) kvt::KvtCheckedRoot me_roots[kvt::KVT_ROOT_SLOTS]; // by page number modulo the slot count
  alignas(64) KvtTxnHandle *me_txn; // this process's current top-level write transaction
  uint64_t me_pglast;  // free-database records up to this key were looked at by the writer
  uint64_t *me_pghead; // reclaimed page numbers not yet used (element 0 is their count)
  uint64_t *me_pgfree; // the allocation holding me_pghead
  uint64_t *me_pgused; // keys of the free-database records the writer took (freelist.cpp)
  uint64_t me_pgused_n;
  uint64_t me_pgused_cap;
  uint64_t me_pglarge; // the last large free-database record the writer passed over
  uint64_t me_pgstart; // the newest large record the last commit of this handle left
  uint64_t me_pgstart_next;
  uint64_t me_pgoldest; // the oldest snapshot the writer last found (freelist.cpp)
  uint64_t me_pgfirst;  // a record the writer took as the free database's first (freelist.cpp)
  void *me_dpages;     // spare page buffers
  kvt::KidlList me_free_pgs;
  unsigned me_maxfree_1pg; // free-list record limit
  unsigned me_nodemax;     // node limit
  // Meta pages found unusable when the file was opened (see kvt_meta_sane); a slot stays
  // passed over until a commit of this process rewrites it.
  bool me_meta_bad[2];
  uint64_t me_dead_swept; // id of the write transaction that last looked for dead readers
  // Pages of the file that the write transactions of this handle found sound, or wrote in a
  // commit, while no other handle or process committed: me_sound_id is the last commit they
  // know. A page of the file changes only when a writer reuses it, so a page found sound stays
  // sound until a writer this handle does not know of writes. By page number modulo the slot
  // count: the generation (bits 49 and up), the page number (bits 1 to 48) and whether the
  // page was also found fit for writing (bit 0). Entries of another generation are forgotten.
  uint64_t me_sound_id;
  uint64_t me_sound_gen;
  uint64_t me_sound[kvt::KVT_SOUND_SLOTS];
  // Reader slots this handle handed out, by slot index, and the lock that guards them and
  // the taking of slots by the threads of this process.
  kvt::ReaderRef **me_slot_refs;
  std::mutex me_rlock;
  kvt::Kid2l me_dirty_list[kvt::KVT_IDL_UM_SIZE];
  // Unsynced commits of a handle without KVT_ENV_WRITE_MAP copy their pages (not the meta
  // page) into this writable map of the data file instead of writing them with system calls,
  // which cost the system far more per page. It is made at the first such commit (null: not
  // yet, or me_wmap_failed). me_file_pgs is the pages the file is known to hold: pages past
  // them are written with the write calls, which extend the file.
  char *me_wmap;
  bool me_wmap_failed;
  uint64_t me_file_pgs;
};

namespace kvt {

// ---- Lock file and reader table (lockfile.cpp) ---------------------------------------------
int kvt_env_setup_locks(KvtEnvHandle *env, const char *lpath, mode_t mode, int *excl);
int kvt_env_excl_lock(KvtEnvHandle *env, int *excl);
int kvt_env_share_locks(KvtEnvHandle *env, int *excl);
void kvt_env_reader_dest(void *ref);
// The calling thread's reader slot, taken on first use; 0, KVT_READERS_FULL or an error.
int kvt_reader_slot(KvtEnvHandle *env, KvtReaderSlot **slot);
// Publishes the latest committed id in the slot and returns it, re-reading until stable.
uint64_t kvt_reader_bind(KvtEnvHandle *env, KvtReaderSlot *slot);
// Oldest snapshot any live reader holds, starting from limit. With sweep, slots of processes
// that have died are freed on the way.
uint64_t kvt_find_oldest(KvtEnvHandle *env, uint64_t limit, bool sweep);
// Frees the reader slots this handle handed out.
void kvt_env_release_slots(KvtEnvHandle *env);
// Writer mutex: lock (EDEADLK for the thread that already holds it) and unlock.
int kvt_writer_lock(KvtEnvHandle *env);
void kvt_writer_unlock(KvtEnvHandle *env);
// The last committed transaction id of the lock file, and its publication after a commit.
uint64_t kvt_lock_txnid(const KvtEnvHandle *env);
void kvt_publish_txnid(KvtEnvHandle *env, uint64_t id);

// ---- Meta pages (meta.cpp) -----------------------------------------------------------------
int kvt_env_init_meta(KvtEnvHandle *env, KvtMeta *meta);
int kvt_env_read_header(KvtEnvHandle *env, KvtMeta *meta);
int kvt_env_pick_meta(const KvtEnvHandle *env);
// The meta page of the last committed transaction, as readers see it.
int kvt_env_current_meta(const KvtEnvHandle *env);
// Whether meta page `slot` describes a state a file of file_pages pages of psize bytes holds.
bool kvt_meta_sane(const KvtMeta *meta, unsigned slot, unsigned psize, uint64_t file_pages);
int kvt_env_write_meta(KvtTxnHandle *txn);
// Copies a mapped meta body, word by word with acquire loads, as a commit may be rewriting it
// (see meta_store).
void kvt_meta_load(const KvtMeta *mapped, KvtMeta *out);
// Publishes the newest usable meta page when it is newer than the lock file's id (after a
// writer died between its meta write and the publication).
void kvt_env_adopt_meta(KvtEnvHandle *env);

// ---- Environment (env.cpp) -----------------------------------------------------------------
void kvt_env_close0(KvtEnvHandle *env);
// The writable map for an unsynced commit (see me_wmap), made on first use; null when the
// commit is synced, the handle writes through its own map, or the map cannot be made.
char *kvt_env_unsynced_map(KvtEnvHandle *env);
void kvt_stat0(const KvtEnvHandle *env, const KvtDbRecord *db, KvtStat *out);
void kvt_default_cmp(KvtEnvHandle *env, KvtDbi dbi, unsigned flags);
// The key and duplicate comparisons that a database's flags choose (no duplicate comparison
// without KVT_DB_DUP_SORT).
void kvt_flag_cmps(unsigned flags, KvtCmpFunc **cmp, KvtCmpFunc **dcmp);

// ---- Transactions (txn.cpp) ----------------------------------------------------------------
int kvt_txn_renew0(KvtTxnHandle *txn);
void kvt_txn_reset0(KvtTxnHandle *txn);
// A zeroed record with room for every handle of the environment (and, for a write
// transaction, the tracked-cursor lists; for a read transaction, its checked pages); null when
// out of memory.
KvtTxnHandle *kvt_txn_alloc(KvtEnvHandle *env, bool write);

// ---- Child transactions (nested.cpp) -------------------------------------------------------
// Begins a child of a write transaction; 0 or ENOMEM.
int kvt_txn_begin_child(KvtTxnHandle *parent, KvtTxnHandle **txn);
// Commits a child into its parent and frees it; 0, ENOMEM or KVT_TXN_FULL (child aborted,
// parent unchanged).
int kvt_txn_commit_child(KvtTxnHandle *txn);
// The end of a child's release: the environment's free-list state from before the child
// comes back, the parent forgets the child, the child's own lists are freed.
void kvt_txn_end_child(KvtTxnHandle *txn);
// Copies every cursor the parent tracks into the child; 0 or ENOMEM.
int kvt_cursor_shadow(KvtTxnHandle *parent, KvtTxnHandle *child);
// Hands the positions of the child's copies back to their source cursors and frees them.
void kvt_cursor_merge(KvtTxnHandle *child);

// ---- Pages (page.cpp) ----------------------------------------------------------------------
int kvt_page_get(KvtTxnHandle *txn, uint64_t pgno, Page **page);
int kvt_page_alloc(KvtCursorHandle *mc, unsigned num, Page **page);
int kvt_page_touch(KvtCursorHandle *mc);
int kvt_cursor_touch(KvtCursorHandle *mc);
void kvt_page_copy(Page *dst, const Page *src, unsigned psize);
Page *kvt_page_malloc(KvtTxnHandle *txn, unsigned num);
void kvt_page_free(KvtEnvHandle *env, Page *page);
// Gives back a dirty buffer: one page to the spare list, a longer overflow run to the heap.
void kvt_dpage_free(KvtEnvHandle *env, Page *page);
// Whether the page belongs to this transaction's own dirty pages (not an ancestor's).
bool kvt_page_dirty_here(KvtTxnHandle *txn, const Page *page);
// Puts count pages from pgno on the transaction's free-page list; 0 or ENOMEM.
int kvt_pages_free(KvtTxnHandle *txn, uint64_t pgno, uint64_t count);
// Frees the overflow run of a big-data node and lowers the overflow count.
int kvt_node_free_overflow(KvtCursorHandle *mc, const KvtNode *node);

// Requests every line of page pgno of the map, when the transaction's view holds it: for a page
// that is about to be read far enough that its misses had better overlap than follow each other.
// Inlined before the compiler judges calls: a call to it, which changes nothing the compiler
// sees, would otherwise be dropped as one without effect.
[[gnu::always_inline]] inline void kvt_prefetch_page(const KvtTxnHandle *txn, uint64_t pgno) {
  if (pgno >= txn->mt_next_pgno) return;
  unsigned psize = txn->mt_env->me_psize;
  const char *page = txn->mt_env->me_map + pgno * psize;
  // The first line (the header and the first offsets) first, then from the last line down:
  // nodes fill a page from its end, and the free gap between them and the offsets, whose lines
  // nobody reads, comes last, so that the lines a search and a check wait for are not queued
  // behind it. Eight lines a round (page sizes are powers of two from 512 bytes), each at a
  // fixed distance.
  __builtin_prefetch(page);
  for (unsigned block = psize; block > 0;) {
    block -= 512;
#pragma GCC unroll 8
    for (int line = 448; line >= 0; line -= 64) __builtin_prefetch(page + block + line);
  }
}

// ---- Checks of pages read from the file (verify.cpp) ---------------------------------------
// Whether a page taken from the map is what its number and kind promise: its own number, a
// header and nodes (and inline duplicates) that lie inside the page.
bool kvt_page_sane(const KvtEnvHandle *env, const Page *mp, uint64_t pgno);
// Why kvt_page_sane refuses the page, as a short text; null when it does not.
const char *kvt_page_fault(const KvtEnvHandle *env, const Page *mp, uint64_t pgno);
// Whether a read transaction remembers branch page pgno as checked: its two slots (see
// mt_checked). An empty slot holds 0, the number of a meta page, which is never remembered.
inline bool kvt_reader_checked(const KvtTxnHandle *txn, uint64_t pgno) {
  const uint64_t *slots = &txn->mt_checked[2 * (pgno % (KVT_CHECKED_SLOTS / 2))];
  return (slots[0] == pgno || slots[1] == pgno) && pgno != 0;
}
// kvt_page_sane for a page of the map fetched by the transaction: by a reader once per branch
// page, by the writer once while the page is known sound (kvt_sound); for a page fetched during
// a point lookup (KVT_TXN_POINT_READ) or a leaf fetched by a reader's seek (KVT_TXN_LAZY_LEAF),
// only its number, kind and header.
bool kvt_page_checked(KvtTxnHandle *txn, const Page *mp, uint64_t pgno);
// kvt_page_get for the root page of a database: a read transaction that opens a cursor takes a
// root that another read transaction of its snapshot checked whole as checked, and shares the
// check of one it makes. A damaged root is checked, and refused, by every reader that reaches it.
int kvt_root_get(KvtTxnHandle *txn, uint64_t pgno, Page **page);
// Whether the writer has found page pgno sound (with writable: fit for writing as well).
bool kvt_sound(const KvtEnvHandle *env, uint64_t pgno, bool writable);
void kvt_sound_add(KvtEnvHandle *env, uint64_t pgno, bool writable);
// Forgets every page found sound: the file changed in ways this handle did not follow.
void kvt_sound_forget(KvtEnvHandle *env);
// kvt_page_writable for a page about to be changed by the writer, once while it is known sound.
bool kvt_page_writable_known(KvtEnvHandle *env, const Page *mp);
// Whether node i of a branch or leaf page lies inside the page, as kvt_page_sane checks
// every node.
bool kvt_node_fits(const KvtEnvHandle *env, const Page *mp, unsigned i);
// Whether the header and key of node i of a page whose header fits lie inside the page: what a
// comparison with its key reads (kvt_node_fits checks the rest of the node as well).
inline bool kvt_node_key_fits(const KvtEnvHandle *env, const Page *mp, unsigned i) {
  size_t off = node_offset(mp, i);
  if (off < hdr(mp)->mp_upper || off + NODESIZE > env->me_psize) return false;
  const KvtNode *node = node_at(mp, i);
  return node->mn_ksize <= KVT_MAXKEYSIZE && off + NODESIZE + node->mn_ksize <= env->me_psize;
}
// For a cursor whose top page is unchecked (C_LEAF_UNCHECKED): the page checked whole, after
// which the flag goes; 0 or KVT_CORRUPTED. 0 for any other cursor.
int kvt_cursor_check_page(KvtCursorHandle *mc);
// For a cursor whose top page is unchecked: whether the node at its index (when there is one)
// lies inside the page; 0 or KVT_CORRUPTED. 0 for any other cursor.
int kvt_cursor_check_node(KvtCursorHandle *mc);
// As kvt_cursor_check_node for the header and key of the node only (kvt_node_key_fits).
int kvt_cursor_check_key(KvtCursorHandle *mc);
// After a binary search of an unchecked leaf: KVT_CORRUPTED when a node it probed was damaged
// (the transaction's mark is taken back), else 0.
int kvt_cursor_search_damage(KvtCursorHandle *mc);
// Whether a page of the file may be copied for writing: kvt_page_sane, and no two of its nodes
// (nor of its inline duplicates) share bytes, which node removal and moves rely on.
bool kvt_page_writable(const KvtEnvHandle *env, const Page *mp);
// For a page that kvt_page_sane accepts: "nodes that share bytes" when kvt_page_writable would
// refuse it, else null.
const char *kvt_overlap_fault(const KvtEnvHandle *env, const Page *mp);
// Whether a page may stand on the cursor's stack: a branch or leaf page whose fixed-size keys,
// if any, fit it; 0 or KVT_CORRUPTED.
inline int kvt_page_enter(const KvtCursorHandle *mc, const Page *mp) {
  if (!(pg_flags(mp) & (PAGE_BRANCH | PAGE_LEAF))) return KVT_CORRUPTED;
  if (is_leaf_fixed(mp) &&
      (mc->mc_db->md_pad > KVT_MAXKEYSIZE ||
       PAGEHDRSZ + size_t(num_keys(mp)) * mc->mc_db->md_pad > mc->mc_txn->mt_env->me_psize))
    return KVT_CORRUPTED;
  return 0;
}
// The first page of a big-data node's overflow run, checked to hold the node's data; 0, a
// page-access error or KVT_CORRUPTED.
int kvt_overflow_get(KvtTxnHandle *txn, const KvtNode *node, Page **page);
// Why kvt_overflow_get refuses a fetched first page omp of the node's run; null when it does not.
const char *kvt_run_fault(const KvtTxnHandle *txn, const KvtNode *node, const Page *omp);

// ---- Free-page state at commit (freelist.cpp) ----------------------------------------------
int kvt_freelist_save(KvtTxnHandle *txn);
// Takes num consecutive pages from the reclaimed pages, taking free-database records as needed;
// leaves *pgno 0 when they cannot serve the request.
int kvt_freelist_take(KvtCursorHandle *mc, unsigned num, uint64_t *pgno);

// ---- Search and cursors (search.cpp, cursor.cpp) ------------------------------------------
void kvt_cursor_init(KvtCursorHandle *mc, KvtTxnHandle *txn, KvtDbi dbi, KvtXCursor *mx);
void kvt_cursor_copy(const KvtCursorHandle *from, KvtCursorHandle *to);
// Binary search of the cursor's top page; stores the index at the top level and returns
// whether a node not less than the key exists on the page.
bool kvt_node_search(KvtCursorHandle *mc, const KvtValue *key, int *exact);
int kvt_page_search(KvtCursorHandle *mc, const KvtValue *key, int flags);
// kvt_page_search for a seek: in a read transaction (outside kvt_get) its leaf is checked only
// in its header and the cursor marked C_LEAF_UNCHECKED, so that the seek checks the nodes it
// reads; elsewhere the plain descent.
int kvt_page_search_seek(KvtCursorHandle *mc, const KvtValue *key);
// The same lazy seek of a read transaction, descending from the cursor's page at `level`
// (whose range holds the key) instead of the root.
int kvt_page_search_seek_from(KvtCursorHandle *mc, const KvtValue *key, unsigned level);
int kvt_page_search_root(KvtCursorHandle *mc, const KvtValue *key, int flags);
// For a cursor led toward key (C_LED, checked by the caller): the lazy seek's descent from the
// node the lead stopped on.
int kvt_page_search_led(KvtCursorHandle *mc, const KvtValue *key);
int kvt_cursor_push(KvtCursorHandle *mc, Page *page);
void kvt_cursor_pop(KvtCursorHandle *mc);
// The data of a leaf node: in place, or (big data) in its overflow run, whose first page
// kvt_node_read_big fetches and checks.
int kvt_node_read_big(KvtTxnHandle *txn, const KvtNode *node, KvtValue *data);
inline int kvt_node_read(KvtTxnHandle *txn, const KvtNode *node, KvtValue *data) {
  if (node_flags(node) & NODE_BIG_DATA) return kvt_node_read_big(txn, node, data);
  data->mv_size = node_dsize(node);
  data->mv_data = const_cast<char *>(node_data(node));
  return 0;
}
int kvt_cursor_sibling(KvtCursorHandle *mc, bool right);
int kvt_cursor_first(KvtCursorHandle *mc, KvtValue *key, KvtValue *data);
int kvt_cursor_last(KvtCursorHandle *mc, KvtValue *key, KvtValue *data);
int kvt_cursor_next(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, KvtCursorOp op);
int kvt_cursor_prev(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, KvtCursorOp op);
int kvt_cursor_set(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, KvtCursorOp op,
                   int *exact);
void kvt_xcursor_init0(KvtCursorHandle *mc);
void kvt_xcursor_init1(KvtCursorHandle *mc, KvtNode *node);
// Places the cursor on the item with the given key, descending from the root to the level
// that lies `height` levels above the leaves (0: the leaf itself). Used to put cursors back
// on their items after pages were split or merged.
int kvt_cursor_reposition(KvtCursorHandle *mc, const KvtValue *key, unsigned height);
// The key at the cursor's position (on a fixed-key page: the record's pad bytes).
KvtValue kvt_cursor_key(const KvtCursorHandle *mc);
// The first key of the leftmost leaf below node indx of the cursor's branch top page: the key
// a branch node with an empty key stands for.
int kvt_lowest_key_below(const KvtCursorHandle *mc, unsigned indx, KvtValue *key);
// A probe key that sorts after every key: a search with it takes the rightmost path.
extern const KvtValue kvt_probe_last;

// Cursors the transaction tracks for the cursor's database: for a sub-cursor, the
// sub-cursors of the tracked cursors of its main database.
template <typename F> void kvt_for_each_tracked(KvtCursorHandle *mc, F &&visit) {
  KvtTxnHandle *txn = mc->mc_txn;
  if (!txn->mt_cursors) return;
  bool sub = mc->mc_flags & C_SUB_CURSOR;
  KvtDbi dbi = sub ? mc->mc_dbi - 1 : mc->mc_dbi;
  for (KvtCursorHandle *m2 = txn->mt_cursors[dbi]; m2; m2 = m2->mc_next) {
    KvtCursorHandle *target = m2;
    if (sub) {
      if (!m2->mc_xcursor) continue;
      target = &m2->mc_xcursor->mx_cursor;
    }
    if (target != mc) visit(target);
  }
}

// Saves the positions of the other tracked cursors before a structural change and puts
// them back on their items (or on the next one, when theirs went) afterwards.
class CursorFixup {
 public:
  explicit CursorFixup(KvtCursorHandle *mc);
  ~CursorFixup();
  CursorFixup(const CursorFixup &) = delete;
  CursorFixup &operator=(const CursorFixup &) = delete;
  int save();    // 0 or ENOMEM
  void restore(); // positions every saved cursor again

 private:
  struct Saved {
    KvtCursorHandle *cursor;
    size_t ksize;
    unsigned char key[KVT_MAXKEYSIZE + 1];
  };
  KvtCursorHandle *mc_;
  Saved *saved_ = nullptr;
  size_t count_ = 0;
};

// Cursors standing on the item at a cursor's position, put back on that item after its node
// was removed and inserted again (the node may land on another page after a split).
class ItemCursors {
 public:
  explicit ItemCursors(KvtCursorHandle *mc);
  ~ItemCursors();
  ItemCursors(const ItemCursors &) = delete;
  ItemCursors &operator=(const ItemCursors &) = delete;
  int save(); // 0 or ENOMEM
  // Gives every saved cursor the position of mc, whose sub-cursor state (on a key with
  // duplicates) is set up again on the new node, at the duplicate it stood on.
  void restore();

 private:
  struct Saved {
    KvtCursorHandle *cursor;
    bool dup_positioned;
    uint16_t dup_index;
  };
  KvtCursorHandle *mc_;
  Saved *saved_ = nullptr;
  size_t count_ = 0;
};

// After a change to the cursor's leaf pages: the sub-cursors of the other tracked cursors
// follow their key's duplicates (a sub-page that moved inside its page, a sub-database
// record that changed, duplicates that became a sub-database or went).
void kvt_dup_cursors_refresh(KvtCursorHandle *mc);

// ---- Insertion (put.cpp, split.cpp) --------------------------------------------------------
int kvt_node_add(KvtCursorHandle *mc, unsigned indx, const KvtValue *key, KvtValue *data,
                 uint64_t pgno, unsigned flags);
// As kvt_node_add, into a given page of the cursor's database.
int kvt_node_add_to(KvtCursorHandle *mc, Page *mp, unsigned indx, const KvtValue *key,
                    KvtValue *data, uint64_t pgno, unsigned flags);
int kvt_page_new(KvtCursorHandle *mc, uint16_t flags, unsigned num, Page **page);
size_t kvt_leaf_size(const KvtEnvHandle *env, const KvtValue *key, const KvtValue *data);
size_t kvt_branch_size(const KvtValue *key);
int kvt_page_split(KvtCursorHandle *mc, const KvtValue *newkey, KvtValue *newdata,
                   uint64_t newpgno, unsigned nflags);
int kvt_update_key(KvtCursorHandle *mc, const KvtValue *key);
// The store of kvt_cursor_put with node flags for the new node (NODE_SUB_DB for records
// of named databases).
int kvt_cursor_put0(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, unsigned flags,
                    uint16_t node_flags);
// Inserts a node at the cursor's index, splitting the page when it is full; the other
// cursors behind it keep their items. The entry count is the caller's.
int kvt_node_insert(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, unsigned nflags);
// Removes the node at the cursor and inserts the given one in its place. Cursors on the
// removed item are the caller's (ItemCursors).
int kvt_node_replace(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, unsigned nflags);

// ---- Sorted duplicates (dups.cpp) ----------------------------------------------------------
// The store into a key that exists in a sorted-duplicates database; sets *handled unless the
// item is to be replaced as a plain item.
int kvt_put_dup(KvtCursorHandle *mc, KvtValue *key, KvtValue *data, unsigned flags,
                bool *handled);
// Deletes the current duplicate (flags 0) or all duplicates (KVT_PUT_NO_DUP_DATA) of the key
// at the cursor, whose node holds duplicates; the key's node goes when none remain.
int kvt_del_dup(KvtCursorHandle *mc, unsigned flags);
// Removes the free space of the sub-page in node indx of the page.
void kvt_node_shrink(Page *mp, unsigned indx);

// ---- Removal (delete.cpp) ------------------------------------------------------------------
void kvt_node_del(Page *page, unsigned indx, unsigned ksize);
int kvt_cursor_del0(KvtCursorHandle *mc);
int kvt_rebalance(KvtCursorHandle *mc);

// ---- Databases (dbi.cpp) ------------------------------------------------------------------
// The generation of the name of handle dbi, taken before a read transaction searches the
// main database for it (kvt_named_keep).
uint64_t kvt_named_gen(const KvtEnvHandle *env, KvtDbi dbi);
// The record of named database dbi that a read transaction of txn's snapshot found, when the
// environment still keeps it for the handle's current name (with gen, that name's
// generation); false when it does not.
bool kvt_named_kept(const KvtTxnHandle *txn, KvtDbi dbi, KvtDbRecord *record,
                    uint64_t *gen = nullptr);
// For a read transaction just bound to a new snapshot from `previous`: whether the record of
// dbi it found in `previous` is its record in the new snapshot too (the handle's name and
// flags the same, and no commit between the two that could have changed it).
bool kvt_named_still(const KvtTxnHandle *txn, KvtDbi dbi, uint64_t previous);
// Keeps the record of dbi a read transaction found in its snapshot while the handle's name
// had generation gen.
void kvt_named_keep(const KvtTxnHandle *txn, KvtDbi dbi, uint64_t gen, const KvtDbRecord &record);
// A write transaction about to write its meta page stamps the named records it may have
// changed; once the meta page is written, kvt_named_committed extends the chain to it.
void kvt_named_stamp(KvtTxnHandle *txn);
void kvt_named_committed(KvtTxnHandle *txn);
// Puts every page of the cursor's tree on the free-page list; with visit_leaves also the
// overflow runs, duplicates sub-databases and (in the main database) named databases its
// leaves hold.
int kvt_drop0(KvtCursorHandle *mc, bool visit_leaves);

// ---- Comparisons (compare.cpp) -------------------------------------------------------------
// The ordering of two stored keys of a page: branch pages of integer-key databases compare
// with the integer width of their keys.
KvtCmpFunc *kvt_branch_cmp(KvtCmpFunc *cmp, const Page *mp);

// ---- Small helpers -------------------------------------------------------------------------
// Byte order of the search key against a node key: eight bytes at a time as big-endian
// words, since keys are short and a call to memcmp per probe costs more than the comparison.
inline int kvt_memn_order(const KvtValue *a, const char *b, size_t bsize) {
  size_t n = a->mv_size < bsize ? a->mv_size : bsize;
  auto *x = static_cast<const unsigned char *>(a->mv_data);
  auto *y = reinterpret_cast<const unsigned char *>(b);
  for (; n >= 8; n -= 8, x += 8, y += 8) {
    uint64_t u, v;
    std::memcpy(&u, x, 8);
    std::memcpy(&v, y, 8);
    if (u != v) return __builtin_bswap64(u) < __builtin_bswap64(v) ? -1 : 1;
  }
  for (; n; n--, x++, y++)
    if (*x != *y) return *x < *y ? -1 : 1;
  return a->mv_size < bsize ? -1 : a->mv_size > bsize ? 1 : 0;
}

// A key kept while the node it was read from moves or goes.
struct KeyCopy {
  unsigned char bytes[KVT_MAXKEYSIZE + 1];
  KvtValue value{0, bytes};
  void set(const KvtValue &k) {
    if (k.mv_size) std::memcpy(bytes, k.mv_data, k.mv_size);
    value.mv_size = k.mv_size;
  }
};

inline KvtValue node_key_value(const KvtNode *node) {
  return KvtValue{node->mn_ksize, const_cast<char *>(node_key(node))};
}
inline bool txn_read_only(const KvtTxnHandle *txn) { return txn->mt_flags & KVT_TXN_READ_ONLY; }
inline unsigned page_fill(const KvtEnvHandle *env, const Page *mp) {
  unsigned room = env->me_psize - PAGEHDRSZ;
  return unsigned(1000ull * (room - free_space(mp)) / room);
}

} // namespace kvt
