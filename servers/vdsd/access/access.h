// Access control: the one question every part of the server asks before it touches an entry
// on behalf of a client, whether the operation may exercise an access level on an attribute (or
// on one value of it) of the entry.
//
// The access part (access/) owns access rules and their evaluation, SASL on the server and
// authorisation identities. It includes core's records; the data model includes only this
// header of it, for the checks of filter evaluation.
#pragma once

#include "core/backend.h"

struct AttributeDescription;
struct Entry;
struct Operation;

// Access levels: the level in the low four bits, ordered; write carries its qualifiers above.
inline constexpr AccessLevel VDS_ACL_NONE = 0;
inline constexpr AccessLevel VDS_ACL_DISCLOSE = 1;
inline constexpr AccessLevel VDS_ACL_AUTH = 2;
inline constexpr AccessLevel VDS_ACL_COMPARE = 3;
inline constexpr AccessLevel VDS_ACL_SEARCH = 4;
inline constexpr AccessLevel VDS_ACL_READ = 5;
inline constexpr AccessLevel VDS_ACL_WADD = 0x106;
inline constexpr AccessLevel VDS_ACL_WDEL = 0x206;
inline constexpr AccessLevel VDS_ACL_WRITE = 0x306;
inline constexpr AccessLevel VDS_ACL_MANAGE = 7;

// Every privilege, as a granted mask.
inline constexpr PrivilegeMask VDS_ACL_PRIV_ALL = 0x13FF;

// Whether the operation may exercise the level on the attribute of the entry (on the value
// when one is given): non-zero granted, 0 denied. Without an operation access is granted. The
// decision is the hook of the operation's database type when it has one (bi_access_allowed,
// starting from the mask 0x1); otherwise access is granted with every privilege. *maskp, when
// given, receives the resulting privileges; state may be NULL.
int access_allowed_mask(Operation *op, Entry *e, AttributeDescription *desc, struct berval *val,
                        AccessLevel access, AccessCheckCache *state, PrivilegeMask *maskp);
