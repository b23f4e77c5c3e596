// Sync cookies: the text by which a replication consumer and its provider tell each other how
// far the consumer is ("rid=%03d[,sid=%03x][,csn=CSN;CSN...]"), its parsed form, and the
// functions that compose, parse, copy and free cookies and read server ids out of CSNs.
//
// Part of core/. Includes the BER library; any part of the server may include it.
#pragma once

#include "vds/ber.h"

struct Operation;

// A parsed cookie. After parsing the CSNs are sorted by server id.
struct SyncCookie {
  BervalArray sc_ctxcsn;  // context CSNs, one per server id
  int *sc_sids;           // the server id of each CSN, same order and count
  int sc_numcsns;
  int sc_rid;            // replica id: -1 none, else 0 to 999
  berval sc_octet_str;   // the text the cookie was parsed from
  int sc_sid;            // server id of the sender: -1 none, else 0 to 0xfff
  SyncCookie *sc_next;   // link of the -c list
};

inline constexpr int VDS_SYNC_RID_MAX = 999;
inline constexpr int VDS_SYNC_SID_MAX = 0xfff;

// The cookies given with -c, in the order given; set while the server starts.
extern SyncCookie *vds_sync_cookie;

// Composes the text of a cookie into *cookie, in the operation's memory when an operation is
// given, else on the heap: empty for replica id -1; "rid=..." and ",sid=..." (server id 0 or
// more) and ",csn=" with the CSNs joined by ";" when there are any.
void vds_compose_sync_cookie(Operation *op, berval *cookie, BervalArray csn, int rid, int sid);
// Parses cookie->sc_octet_str into the other fields, the CSN list and ids in ctx (the heap
// for none): 0, or -1 for a missing or too short text or a malformed replica or server id. A
// malformed CSN ends the CSN list. The text itself is neither copied nor changed.
int vds_parse_sync_cookie(SyncCookie *cookie, void *ctx);
// Frees the cookie's ids, CSNs and text and empties them; with free_record set, the record.
void vds_sync_cookie_free(SyncCookie *cookie, int free_record);
// Copies src into dst (its old contents freed), or into a new record when dst is none; the list
// link is not copied. The copy, or none without a source or when the CSN list cannot be copied.
SyncCookie *vds_dup_sync_cookie(SyncCookie *dst, SyncCookie *src);
// Makes the cookie hold the single CSN 19000101000000Z#000000#00#000000 (text and list), with
// no server id: 0, or -1 without a cookie.
int vds_init_sync_cookie_ctxcsn(SyncCookie *cookie);

// The server id field (the third of "#"-separated fields, hexadecimal) of a CSN: 0 to 0xfff,
// or -1 when the CSN is malformed.
int vds_parse_csn_sid(berval *csn);
// The server ids of count CSNs, in a new array in ctx.
int *vds_parse_csn_sids(BervalArray csns, int count, void *ctx);
// Sorts the CSNs and their ids together by server id: 0, or 20 when two CSNs share a server
// id (the order is then left as it was).
int vds_sort_csn_sids(BervalArray csns, int *sids, int count, void *ctx);
// Inserts a heap copy of the CSN with its server id at the position.
void vds_insert_csn_sids(SyncCookie *cookie, int pos, int sid, berval *csn);

// The order of two CSNs: the shorter text is the smaller, texts of one length compare byte by
// byte. Negative, 0 or positive as a is older than, equal to or newer than b.
int vds_csn_cmp(const berval *a, const berval *b);
