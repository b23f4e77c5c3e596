// Renaming configuration entries: a new RDN for one entry (and new DNs for its descendants),
// a new {N} index, shifting the siblings of a database or overlay up or down, written through
// to the directory store; and the modify DN request, which can only renumber.
#pragma once

#include "base/config.h"
#include "config/config_tree.h"

struct Attribute;

// The RDN of the entry's DN and the entry's attribute of the RDN's type: 0 or 64.
int config_rename_attr(Reply *rs, Entry *e, berval *rdn, Attribute **at);
// Gives the entry the new RDN below parent and renames its descendants; with store set the
// rename is also written through the directory store: 0 or the store's result.
int config_rename_one(Operation *op, Reply *rs, Entry *e, ConfigEntryInfo *parent,
                      Attribute *a, berval *newrdn, berval *nnewrdn, int store);
// Gives the entry the RDN with the index (appended for a tail-indexed module list): 0, 64, or
// the rename's result.
int config_renumber_one(Operation *op, Reply *rs, ConfigEntryInfo *parent, Entry *e, int index,
                        int tail, int store);
// Recomputes the DNs of every descendant of a node that got a new RDN.
void config_rename_kids(ConfigEntryInfo *ce);
// Shifts the following siblings of the node's kind up by one (at most limit of them, 0 for
// all); with rebase the node itself ends with the index base.
int config_rename_add(Operation *op, Reply *rs, ConfigEntryInfo *ce, int base, int rebase,
                      int limit, int store);
// Shifts the siblings from first up to the node down by one; the node takes the next index.
int config_rename_del(Operation *op, Reply *rs, ConfigEntryInfo *ce, ConfigEntryInfo *first,
                      int old_index, int store);
// The configuration database's modify DN slot: sends the result and returns it.
int config_back_modrdn(Operation *op, Reply *rs);
