// Set expressions of access clauses: a set is a BervalArray of byte strings (normalized DNs and
// values) in the operation's memory; expressions start from the requester ("user"), the target
// entry ("this") or literals, follow attributes, climb to parents, and combine sets by union,
// intersection and concatenation.
//
// Part of access/. Includes core's records.
#pragma once

#include "vds/ber.h"

struct AttributeDescription;
struct Entry;
struct Operation;
struct Reply;

// The context of one evaluation: the operation that pays for memory and whose identity and
// database selection are used, and the entry under test.
struct SetCookie {
  Operation *set_op;
  Entry *set_entry;
};

// Ownership bits beside the operator of vds_set_join: an operand's array or values borrowed.
inline constexpr unsigned SET_OP_RIGHT_ARRAY_BORROWED = 0x100;
inline constexpr unsigned SET_OP_RIGHT_VALUES_BORROWED = 0x200;
inline constexpr unsigned SET_OP_LEFT_ARRAY_BORROWED = 0x1000;
inline constexpr unsigned SET_OP_LEFT_VALUES_BORROWED = 0x2000;

// The values of the attribute of the entry a name (a DN or an LDAP URL) designates: a new set,
// or NULL.
typedef BervalArray SetGatherFunc(SetCookie *cookie, struct berval *name,
                                  AttributeDescription *desc);

int vds_set_size(BervalArray set);
int vds_set_isempty(BervalArray set);
void vds_set_dispose(SetCookie *cookie, BervalArray set, unsigned flags);
BervalArray set_dup(SetCookie *cookie, BervalArray set, unsigned flags);
// Combines two sets by the operator in the low byte of op ('|', '&', '+'); both operands are
// consumed unless borrowed. NULL for an unknown operator.
BervalArray vds_set_join(SetCookie *cookie, BervalArray left, unsigned op, BervalArray right);
BervalArray set_chase(SetGatherFunc *gatherer, SetCookie *cookie, BervalArray set,
                      AttributeDescription *desc, int closure);
BervalArray set_parents(SetCookie *cookie, BervalArray set);
BervalArray set_parent(SetCookie *cookie, BervalArray set, int level);

// Evaluates the expression: 1 non-empty, 0 empty, -1 on any error. results, when given,
// receives the final set.
int vds_set_filter(SetGatherFunc *gatherer, SetCookie *cookie, struct berval *text,
                   struct berval *user, struct berval *target, BervalArray *results);

// The set clause test: 1 when the expression is true for the operation and entry.
int acl_match_set(struct berval *text, Operation *op, Entry *e, struct berval *default_attr);
// The gatherer the access check uses: a DN reads the attribute of that entry, an LDAP URL
// (without host or extensions) searches for the entries it names, as the requester.
BervalArray acl_set_gather(SetCookie *cookie, struct berval *name, AttributeDescription *desc);
BervalArray acl_set_gather2(SetCookie *cookie, struct berval *name, AttributeDescription *desc);
int acl_set_cb_gather(Operation *op, Reply *rs);
