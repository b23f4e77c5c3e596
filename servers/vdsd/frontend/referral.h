// Referrals: rewriting a list of referral URLs for the request at hand, the check of a URL given
// as the global referral, the referral list of a referral entry, and the target of an alias.
//
// Part of frontend/. Includes the BER library; the data model's entry record is named only.
#pragma once

#include "vds/ber.h"

struct Entry;
struct Operation;

// The URLs rewritten so that each points at the target below the naming context it refers to,
// with the scope filled in where a URL has none. base is the DN of the entry that holds the
// referral (none for configured referrals), target the request DN as given, scope the search
// scope or -1. URLs that do not parse are dropped, non-LDAP ones and ones that cannot be printed
// again are copied unchanged. A new heap list (ber_bvarray_free), or none when nothing is left.
BervalArray referral_rewrite(BervalArray in, berval *base, berval *target, int scope);

// 0 when the URL may serve as the global referral (an LDAP URL naming nothing but a server, or a
// URL of another scheme), 1 when it may not; the reason is logged.
int validate_global_referral(const char *url);

// The URLs of a referral entry's ref values, each cut at its first white space (dropping the
// label), empty ones dropped; a new heap list, or none. The operation is not used.
BervalArray get_entry_referrals(Operation *op, Entry *e);

// The normalized target of an alias entry (a view into the entry): 0, or -1 with aliasProblem
// (33) and its text set.
int get_alias_dn(Entry *e, berval *ndn, int *err, const char **text);
