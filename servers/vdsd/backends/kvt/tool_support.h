// What the offline-tool slots of the database backends share: the internal operation they hand
// down, the list of parents that took an ID before their own entry arrived (reported at the
// close of a run when still there), and the narrowing of a database's index records to the
// attributes a re-index run names.
//
// Part of backends/kvt/; the Berkeley DB backends above it use the same code.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "backends/kvt/kvt_backend.h"

// The internal operation of the tool slots: reset() makes it one on the database with the heap
// memory functions and protocol version 3.
struct ToolOperation {
  Operation op{};
  OperationHeader hdr{};
  Operation *reset(BackendDB *be);
};

// Parents given an ID before their own entry, in the order they were given (ascending IDs).
// A store takes a mark first; when its writes are undone, undo() leaves the list as the mark
// found it.
class ToolPlaceholders {
 public:
  struct Item {
    ID id;
    std::string ndn;
  };
  struct Mark {
    std::size_t size = 0;
    bool removed = false;
    std::size_t removed_at = 0;
    Item removed_item{};
  };

  Mark mark() const {
    Mark m;
    m.size = items_.size();
    return m;
  }
  void add(ID id, const berval &ndn) {
    items_.push_back(Item{id, std::string(ndn.bv_val != nullptr ? ndn.bv_val : "", ndn.bv_len)});
  }
  // The real entry of id has arrived: its placeholder (if any) leaves the list.
  void arrived(ID id, Mark *m);
  void undo(const Mark &m);
  // The IDs of the placeholders added since the mark, newest first.
  std::vector<ID> added_since(const Mark &m) const;
  bool empty() const { return items_.empty(); }
  // Prints "Error, entries missing!" and one line per placeholder to standard error and empties
  // the list: true when there was anything to report.
  bool report();

 private:
  std::vector<Item> items_;
};

// Moves the records of the listed descriptions (a null-terminated list, sorted here into address
// order) to the front of the table, among its first total records, keeping them sorted: the
// list's length, or -1 after logging "<who>: no index configured for <name>" for a description
// without a record.
int attr_table_narrow(AttrIndex **attrs, int total, AttributeDescription **adv, const char *who);
// Puts the table's records back into description order after a narrowed run.
void attr_table_reorder(AttrIndex **attrs, int count);
