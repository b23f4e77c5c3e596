// The steps the search of every database backend takes alike, whatever its store: the answer
// for a missing base, the checks of the base, which entries stay hidden, the stops before each
// entry (abandon, shutdown, the time limit), sending an entry or a continuation reference, the
// unchecked size limit, the paged-results control and the final result; and following one
// alias chain, with the store's own look-ups.
//
// Part of backends/kvt/, shared with the floors above it.
#pragma once

#include <ctime>

#include "core/operation.h"
#include "core/reply.h"
#include "model/entry.h"

namespace search_steps {

inline constexpr int kDerefSearching = 0x1;
inline constexpr int kDerefFinding = 0x2;

// The state of the control with that id as the request left it (0 when it was not sent), its
// value bit included.
char control_state(Operation *op, int cid);
// Whether the manageDSAit control is in force.
bool manage_dsait(Operation *op);
// Whether the paged-results control is in force (and not ignored).
bool paged(Operation *op);

// How a store gives back an entry it handed out.
using GiveBack = void (*)(Operation *op, Entry *e, void *store);

// Answers a search whose base is missing and sends it: matched (the closest existing superior,
// or the last alias met while finding; null when there is none) names itself only when it may
// be disclosed, with the referrals of a referral object; without it the default referral, or
// noSuchObject. A code still not_found (the store's "no such entry") becomes 10; one an alias
// chain left stays. matched is given back.
void answer_no_base(Operation *op, Reply *rs, Entry *matched, int not_found, GiveBack give,
                    void *store);

// The checks of the base itself: search access (a refusal that would disclose the entry reads
// as a missing one), a referral object answered by its referrals without manageDSAit ("<name>:
// entry is referral" logged), and the assertion control. false once the request was answered;
// the caller still holds and gives back the base.
bool base_allows_search(Operation *op, Reply *rs, Entry *base, const char *name);

// Whether the entry is left out of the results whatever the filter says: subentries unless
// asked for (and, when asked for, everything else), aliases while dereferencing in search
// (but the base itself, unless aliases are also dereferenced in finding), glue without
// manageDSAit.
bool hidden(Operation *op, Entry *e, bool is_base);

// Whether the search must stop before its next entry: an abandon (nothing sent), a shutdown
// (a disconnect notice) or the time limit passed (answered with the collected referrals;
// sr_err 0 then). true once the search is over.
bool must_stop(Operation *op, Reply *rs, std::time_t stoptime);

// Whether more candidates than the unchecked size limit allows: adminLimitExceeded was sent
// (sr_err 0 then).
bool over_unchecked_limit(Operation *op, Reply *rs, ID count);

// Whether the entry is sent as a continuation reference (a referral object below the base
// without manageDSAit): then it was sent. flags: the reply's entry flags for the sender.
bool send_reference(Operation *op, Reply *rs, Entry *e, int flags);

// Sends the entry with the requested attributes (flags: the reply's entry flags): the
// sender's code in sr_err.
int send_entry(Operation *op, Reply *rs, Entry *e, int flags);
// After send_entry: whether the search is over (the size limit reached, answered with the
// collected referrals and sr_err 0; or the connection gone, sr_err 80 and nothing sent).
bool send_ended_search(Operation *op, Reply *rs);

// The first steps of a paged search: the cookie checked (a bad one answered) and a request of
// page size 0 with a cookie answered as the end of the search. false once the request was
// answered; else *cursor holds the cookie's ID, where the search goes on.
bool paged_begin(Operation *op, Reply *rs, ID *cursor);

// The final result after the last entry, with the collected referrals (10 when there are any),
// with a paged-results response control with an empty cookie in a paged search; sr_err 0
// afterwards.
void send_end_of_results(Operation *op, Reply *rs);

// Follows the alias chain from e with the store's look-up find (0 with the entry, else not
// there) and give: the first entry that is no alias (*matched cleared), or null with
// sr_err/sr_text set and *matched the last entry met (still held). chain collects the chain's
// IDs; visited, when given, every alias seen by the search. A look-up code for which
// stop(code) holds ends the chain at once with that code in sr_err.
struct AliasReader {
  int (*find)(Operation *op, berval *ndn, Entry **e, void *store);
  GiveBack give;
  bool (*stop)(int code, void *store);
  void *store;
};
Entry *follow_alias_chain(Operation *op, Reply *rs, Entry *e, Entry **matched, ID *chain,
                          ID *visited, const AliasReader &reader);

}  // namespace search_steps
