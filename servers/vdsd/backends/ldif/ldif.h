// The LDIF backend: one LDIF file per entry in a directory tree that mirrors the DN tree. The
// per-database record, the on-disk format (paths from DNs, entry files with their checksum
// header, reading and writing them), the operations on the tree, the type's registration and
// the offline tools' slots.
//
// Part of backends/. Reaches the rest of the server through core's records and the data
// model's entry, DN and LDIF functions.
#pragma once

#include <cstdint>

#include "core/backend.h"
#include "core/operation.h"
#include "core/reply.h"
#include "model/entry.h"
#include "vds/ber.h"
#include "vds/threads.h"

struct Modification;

// The state of an offline-tool scan: the whole database read once, handed out by position. The
// ID of a collected entry is its position + 1.
struct LdifToolState {
  Entry **lts_entries;        // NULL until the first scan; slots handed out are empty
  std::uint64_t lts_capacity;
  std::uint64_t lts_count;
  std::uint64_t lts_cursor;   // the next position to examine
  berval *lts_base;           // conditions of the current scan; NULL means none
  int lts_scope;
  Filter *lts_filter;
};

// A database's private record (be_private), created zeroed.
struct LdifDb {
  berval ldb_base_path;                  // the database directory as given ("directory")
  LdifToolState ldb_tool;
  ldap_pvt_thread_mutex_t ldb_modify_mutex;  // serialises add, modify, modify DN and delete
  ldap_pvt_thread_rdwr_t ldb_tree_lock;      // readers walk the tree, writers change files
};

// One element of a sorted children-directory listing, one block with its name.
struct LdifDirEntry {
  LdifDirEntry *lde_next;
  char *lde_cut;             // where the sort key ends, inside lde_name
  std::int32_t lde_index;    // the "{n}" index, or LDIF_NO_INDEX
  char lde_saved;            // the byte a NUL replaced at lde_cut
  char lde_name[1];          // the file name, ".ldif" included
};

inline constexpr std::int32_t LDIF_NO_INDEX = static_cast<std::int32_t>(0x80000000u);
inline constexpr char LDIF_SUFFIX[] = ".ldif";
inline constexpr int LDIF_SUFFIX_LEN = 5;
// The longest escaped DN component: its temporary file name (component and ".XXXXXX") must
// still be one file name of the platform.
inline constexpr int LDIF_MAX_COMPONENT = 255 - 7;

// Texts handed back to the client.
inline constexpr char LDIF_TEXT_NUL_IN_DN[] = "DN holds a NUL byte, which no file name can hold";
inline constexpr char LDIF_TEXT_COMPONENT_TOO_LONG[] =
    "an RDN of the DN is too long for a file name";

// ---- Paths and entry files ---------------------------------------------------------------------

// The entry-file path of a normalized DN at or below the database's first suffix, in *res
// (ch_malloc; the caller frees it): 0; 53 for an empty DN when empty_ok is 0, or for a DN with a
// NUL byte or an RDN too long for a file name (with *text set when text is given); 32 for a DN
// outside the suffix. Nothing is allocated on failure.
int ndn2path(Operation *op, berval *dn, berval *res, int empty_ok, const char **text = nullptr);
// A buffer of dir, "/" and room for maxlen more bytes: the position after the "/", with res
// holding dir and "/"; NULL (logged, res->bv_len 0) when memory runs out.
char *fullpath_alloc(berval *res, const berval *dir, ber_len_t maxlen);
// The children directory of the parent of an entry path, with ".ldif" stored after it and a
// NUL at its end: in res (allocated; 80 when memory runs out) or, with res NULL, in place. 0.
int get_parent_path(berval *dnpath, berval *res);
// The entry path with ".XXXXXX" in place of ".ldif" (BER allocator), or NULL.
char *ldif_tempname(const berval *path);
// CRC-32 of IEEE 802.3, as zlib computes it.
std::uint32_t crc32(const void *bytes, std::uint32_t len);
// Reads a whole entry file into *datap (NUL-terminated, BER allocator; the caller frees it) or,
// with datap NULL, tells whether it exists: 0; 32 no such file; 80 any other failure, a
// checksum that does not match the text among them (logged).
int ldif_read_file(const char *path, char **datap);
// Writes the two header lines and the text: 0, or negative with *save_errno set.
int spew_file(int fd, const char *ldif, int len, int *save_errno);
// Writes all bytes, repeating interrupted writes: 0, or -1 with *save_errno set.
int write_data(int fd, const char *buf, ber_len_t len, int *save_errno);
// Writes the entry to its file (creating parentdir first when given) through a temporary file
// of mode 0600 that is flushed to disk and renamed into place, the directory then flushed: 0;
// RESULT_NO_REPLY when abandoned; 80 with *text set.
int ldif_write_entry(Operation *op, Entry *e, const berval *path, const char *parentdir,
                     const char **text);
// Reads and parses an entry file (with entryp NULL only checks that it exists); pdn and pndn,
// when given and not empty, complete the entry's DN: 0, 32, 80 with *text set, or
// RESULT_NO_REPLY when abandoned (not for a bind).
int ldif_read_entry(Operation *op, const char *path, berval *pdn, berval *pndn, Entry **entryp,
                    const char **text);

// Flushes the directory that holds the path's last name: 0 or the error number (logged).
int ldif_sync_directory_of(const char *path);

// ---- Reading the tree --------------------------------------------------------------------------

// Whether the operation carries the manageDsaIT control.
bool ldif_manage_dsait(Operation *op);
// Whether the entry is a referral object.
bool ldif_is_referral(Entry *e);
// The entry of the DN given in both forms, its path through pathp when given (the caller frees
// it).
int ldif_get_dn_entry(Operation *op, berval *dn, berval *ndn, Entry **entryp, berval *pathp,
                      const char **text);
// The entry of the request DN, its path through pathp when given (the caller frees it).
int get_entry(Operation *op, Entry **entryp, berval *pathp, const char **text);
// The sorted listing of a children directory (the caller frees every element) and its longest
// file name: 0 or 80.
int ldif_readdir(Operation *op, Reply *rs, const berval *path, LdifDirEntry **listp,
                 ber_len_t *fname_maxlenp);
// Sends (or collects, without a reply) the entry and walks its children.
int ldif_search_entry(Operation *op, Reply *rs, Entry *e, int scope, berval *path);
// The walk from the request DN with the request's scope; rs NULL collects for the tools.
int search_tree(Operation *op, Reply *rs);
// Sends or collects one entry, taking ownership of it.
int ldif_send_entry(Operation *op, Reply *rs, Entry *e, int scope);

// ---- Changes -----------------------------------------------------------------------------------

// Computes the new entry's path into dnpath and checks that it can be created; *need_dir, when
// given, receives the parent's children directory when it must be made first.
int ldif_prepare_create(Operation *op, Entry *e, berval *dnpath, char **need_dir,
                        const char **text);
int apply_modify_to_entry(Entry *e, Modification *modlist, Operation *op, Reply *rs,
                          char *textbuf);
int ldif_move_entry(Operation *op, Entry *e, int same_ndn, berval *oldpath, const char **text);

// ---- Slots -------------------------------------------------------------------------------------

OperationSlot ldif_back_bind;
OperationSlot ldif_back_search;
OperationSlot ldif_back_add;
OperationSlot ldif_back_modify;
OperationSlot ldif_back_modrdn;
OperationSlot ldif_back_delete;
OperationSlot ldif_back_referrals;
EntryGetFunc ldif_back_entry_get;

BackendTypeFunc ldif_back_initialize;
BackendDBFunc ldif_back_db_init;
BackendDBFunc ldif_back_db_open;
BackendDBFunc ldif_back_db_destroy;

ToolOpenFunc ldif_tool_entry_open;
ToolDBFunc ldif_tool_entry_close;
ToolFirstXFunc ldif_tool_entry_first_x;
ToolFirstFunc ldif_tool_entry_next;
ToolGetFunc ldif_tool_entry_get;
ToolPutFunc ldif_tool_entry_put;

// The database's record.
inline LdifDb *ldif_db(BackendDB *be) { return static_cast<LdifDb *>(be->be_private); }
