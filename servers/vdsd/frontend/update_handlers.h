// The request handlers of the updates and of compare: each request's decoder (do_add,
// do_modify, do_delete, do_modrdn, do_compare), which reads and checks the request and calls
// the frontend database's slot, and the frontend's slot behind it (fe_op_add and its
// siblings), which chooses the database, applies its rules and calls its slot; with the change
// list helpers of add, modify and modify DN and the compare of an entry in memory.
//
// Decoders return RESULT_DISCONNECT after a notice of disconnection, otherwise a result code
// the server core does not look at. Every slot sends its own failures.
//
// Part of frontend/. Includes core's backend, operation and reply records and the data model's
// modifications.
#pragma once

#include <cstddef>

#include "core/backend.h"
#include "core/backend_queries.h"
#include "core/operation.h"
#include "core/reply.h"
#include "model/modification.h"

struct AttributeAssertion;
struct Entry;

// do_add hangs an OperationExtraDb (core/backend_queries.h) on o_extra for the time of the
// frontend call; fe_op_add notes in it the database whose add slot succeeded, through which the
// entry is released afterwards.

int do_add(Operation *op, Reply *rs);
int fe_op_add(Operation *op, Reply *rs);
// Builds the entry's attributes from an add-style change list (resolved descriptions): with
// initial set the entry has none yet and changes of one description are merged; without, a
// change whose description the entry holds already has its values added to that attribute,
// and one of them present there already fails with typeOrValueExists. With dup the values are
// copied, otherwise the attributes take the changes' arrays over (the change list then keeps
// no values). 0, or 20 with *text set.
int vds_mods2entry(Modification *mods, Entry **e, int initial, int dup, const char **text,
                   char *textbuf, std::size_t textlen);
// A change list of replaces, one per attribute of the entry in order, with copied values: 0.
int vds_entry2mods(Entry *e, Modification **mods, const char **text, char *textbuf,
                   std::size_t textlen);

int do_modify(Operation *op, Reply *rs);
int fe_op_modify(Operation *op, Reply *rs);
// Decodes the request's change list into orr_modlist and counts its increments: 0, or
// protocolError with the reply's text set and nothing kept. Sends nothing.
int vds_parse_modlist(Operation *op, Reply *rs, BerElement *ber);

int do_delete(Operation *op, Reply *rs);
int fe_op_delete(Operation *op, Reply *rs);

int do_modrdn(Operation *op, Reply *rs);
int fe_op_modrdn(Operation *op, Reply *rs);
// Builds orr_modlist from the new RDN, the request DN and deleteoldrdn: the old RDN's values
// deleted first, then the new RDN's added: 0, or a code with the reply's text set. Sends
// nothing.
int vds_modrdn2mods(Operation *op, Reply *rs);

int do_compare(Operation *op, Reply *rs);
int fe_op_compare(Operation *op, Reply *rs);
// The compare of the assertion against an entry in memory: 5, 6, 16, 32, 50 or 122. Sends
// nothing.
int vds_compare_entry(Operation *op, Entry *e, AttributeAssertion *ava);

// Gives the frontend type its add, modify, delete, modify DN and compare slots and installs
// their decoders in the server's request table.
void update_handlers_init(BackendType *frontend_type);
