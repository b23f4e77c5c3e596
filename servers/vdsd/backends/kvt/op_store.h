// The storage an operation of a database backend runs on. The operation logic (bind, compare,
// has-subordinates, add, delete) is written once against this interface; the kvt backend and
// the Berkeley DB backends each give it their own store: how an entry is found by DN and given
// back, how a transaction begins and ends, and how the DN index, the attribute indices and the
// entry store are written.
//
// A store lives for one operation. Its codes are its library's; the operation asks the store
// what a code means (not found, taken, a lock conflict to retry) and how to print it.
//
// Part of backends/kvt/, shared with the floors above it.
#pragma once

#include <cstddef>

#include "core/operation.h"
#include "core/reply.h"
#include "model/entry.h"
#include "model/modification.h"

struct AttrIndex;

class OpStore {
 public:
  // The result of an update under the no-op control that would have succeeded.
  static constexpr int kNoOperation = 0x410E;

  virtual ~OpStore() = default;

  // "kvt", "bdb" or "hdb": the prefix of the operation's log lines.
  virtual const char *name() const = 0;
  virtual bool not_found(int rc) const = 0;
  virtual bool key_exists(int rc) const = 0;
  // A lock conflict: the attempt is abandoned and run again (never for a store without locks).
  virtual bool lock_failure(int rc) const = 0;
  virtual const char *error_text(int rc) const = 0;

  // ---- Reading ----
  // The operation's read transaction: 0 or a code.
  virtual int begin_read(Operation *op) = 0;
  // The entry of the normalized DN: 0 with *e; not found with *e the closest existing ancestor
  // when matched is set (or null); LDAP_BUSY; a lock failure; another code.
  virtual int find(Operation *op, berval *ndn, Entry **e, int matched) = 0;
  // Gives back an entry find returned.
  virtual void give_back(Operation *op, Entry *e) = 0;
  // 0 when the entry has children, not found when it has none, else a code.
  virtual int children(Operation *op, Entry *e) = 0;
  // Ends what begin_read began (a thread's reader is kept by the thread).
  virtual void end_read(Operation *op) = 0;
  // After a lock conflict of a read: the read transaction ends and a new one begins, so that
  // the repeated look-up does not meet the same conflict in the same transaction. 0 or a code.
  virtual int renew_read(Operation *) { return 0; }

  // ---- Writing: one attempt ----
  // Whether the DN index can rename an entry that has children (else only leaves are renamed).
  virtual bool moves_subtrees() const { return true; }
  // Begins the attempt's transaction: 0 or a code.
  virtual int begin_write(Operation *op) = 0;
  // The access checks of the attempt met a lock conflict of their own entry reads.
  virtual bool access_lock_failure(Operation *) const { return false; }
  // Begins the writes of the attempt (inside its transaction): 0 or a code.
  virtual int begin_writes(Operation *) { return 0; }
  // A new entry ID into *id: 0 or a code. An ID once taken is kept by the caller for retries.
  virtual int next_id(Operation *op, ID *id) = 0;
  // The DN index records of e below parent (the root pseudo-entry for a top entry); e's
  // subtree goes along where the store moves subtrees.
  virtual int dn_add(Operation *op, Entry *parent, Entry *e) = 0;
  virtual int dn_delete(Operation *op, Entry *parent, Entry *e) = 0;
  virtual int index_entry(Operation *op, int opid, Entry *e) = 0;
  virtual int index_values(Operation *op, AttributeDescription *desc, BervalArray vals, ID id,
                           int opid) = 0;
  // The record that serves a description in searches, or null; *name receives the name its
  // keys are generated under.
  virtual AttrIndex *index_mask(Operation *op, AttributeDescription *desc, berval *name) = 0;
  virtual int entry_add(Operation *op, Entry *e) = 0;
  // Rewrites the stored record of e (its ID, names and attributes).
  virtual int entry_update(Operation *op, Entry *e) = 0;
  virtual int entry_delete(Operation *op, Entry *e) = 0;
  // Ends the writes (a store with nested transactions commits the child): 0 or a code.
  virtual int end_writes(Operation *) { return 0; }

  // What the committed attempt changes in an entry cache.
  struct Change {
    enum Kind { kAdd, kDelete, kModify, kRename } kind;
    // The add's parent (the root pseudo-entry for a top entry); a rename's new parent (the root
    // pseudo-entry for a move to the root), or none when it stays below its parent.
    Entry *parent;
    Entry *entry;  // the entry as found (as made, for an add)
    // A modify's or rename's working entry: its attribute list, class bits (and a rename's new
    // names) become the entry's. *taken turns true when the store's cache took them over.
    Entry *work = nullptr;
    bool *taken = nullptr;
  };
  // Ends the attempt: under the no-op control its transaction is aborted (kNoOperation, or the
  // abort's code); otherwise the change goes to the store's cache, if it has one, and the
  // transaction is committed (0 or the commit's code). A transaction a caller up the stack
  // keeps is left to it (0).
  virtual int end_write(Operation *op, bool noop, const Change &change) = 0;
  // Abandons the attempt: everything it wrote is undone. 0, or the abort's code.
  virtual int abort_write(Operation *op) = 0;
  // Waits before the retry-th retry of an attempt.
  virtual void backoff(int) {}
  // After the result of a successful write was decided, before its entries are given back: what
  // the store does then (a checkpoint, releasing the adder's hold on a new entry, freeing a
  // deleted entry's cache node when it is given back).
  virtual void after_write(Operation *, const Change &) {}
};

// Runs look() (a look-up returning a store code) again while it meets a lock conflict, in a
// renewed read transaction each time, until it ends otherwise, the operation is abandoned or
// the server shuts down: the last code.
int repeat_read(Operation *op, OpStore &store, int (*look)(Operation *, OpStore &, void *),
                void *arg);
template <class Look>
int repeat_read(Operation *op, OpStore &store, Look look) {
  return repeat_read(
      op, store, [](Operation *, OpStore &, void *arg) { return (*static_cast<Look *>(arg))(); },
      &look);
}

// The operations on a store. Each answers as the slot of the same name of the kvt backend
// (kvt_update.h) does: the updates send their own result and return it; bind sends only
// failures; compare sends every result. An update whose attempt meets a lock conflict aborts
// it, waits the store's backoff and runs again, without limit; an operation abandoned by then
// ends with RESULT_NO_REPLY and sends nothing.
int store_bind(Operation *op, Reply *rs, OpStore &store);
int store_compare(Operation *op, Reply *rs, OpStore &store);
// *hasSubordinates receives 5 (no children) or 6: 0, or 80.
int store_has_subordinates(Operation *op, Entry *e, int *hasSubordinates, OpStore &store);
// Appends hasSubordinates, from has_subordinates, to sr_operational_attrs when asked for and
// missing: 0.
int store_operational(Operation *op, Reply *rs,
                      int (*has_subordinates)(Operation *, Entry *, int *));
int store_add(Operation *op, Reply *rs, OpStore &store);
int store_delete(Operation *op, Reply *rs, OpStore &store);
int store_modify(Operation *op, Reply *rs, OpStore &store);
int store_modrdn(Operation *op, Reply *rs, OpStore &store);

// The modification engine: applies the change list to e inside the store's attempt: 0 with
// e->e_attrs a new list and the attribute indices updated to it (the old list is the caller's),
// or a result code with e->e_attrs the old list again and *text possibly pointing into textbuf.
int modify_internal(Operation *op, OpStore &store, Modification *modlist, Entry *e,
                    const char **text, char *textbuf, std::size_t textlen);
// Marks the attributes whose index keys a change of desc alters (removed: values were taken
// away).
void modify_idxflags(Operation *op, OpStore &store, AttributeDescription *desc, int removed,
                     Attribute *newattrs, Attribute *oldattrs);
