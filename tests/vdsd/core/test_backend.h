// A small in-memory backend type for the core tests. Every slot call is written to the event
// log ("open o=alpha", "search o=alpha", ...); what each database answers is set through its
// MemDb record.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/reply.h"

namespace core_test {

// What happened, in order, across databases, types and overlays.
std::vector<std::string> &events();

// The per-database data of the test type (be_private).
struct MemDb {
  std::string label;  // names the database in the event log
  int open_result = 0;
  int close_result = 0;
  int search_result = 0;    // the search slot's answer
  bool send_reply = false;  // the search slot plays a result reply through the callbacks
  bool send_entries = false;  // the search slot sends its entries and result through the senders
  std::map<std::string, Entry *> entries;  // by normalized DN
  // The search slot answers from entries: the entries in scope of the request DN in ID order
  // through the callback chain (entries sent counted in sr_nentries), honouring the size limit
  // and paged results as the database backends do, then the result as the sender would send it.
  bool serve = false;
  ID next_id = 1;
  // The offline-tool slots iterate entries in ID order; tool_at is the last ID handed out.
  ID tool_at = 0;
};

// The test types "memdb" and "memdb2" (same slots); their records live as long as the process.
BackendType *memdb_type();
BackendType *memdb2_type();
// The answer the next bi_db_init of the test types gives.
void set_next_db_init_result(int rc);
// The test type's data of a database (through be_self, also for walk copies).
MemDb *memdb_of(BackendDB *be);

// Adds an entry of that DN (given and normalized alike) with the database's next ID.
Entry *add_entry(BackendDB *be, const char *dn);

// Sends the reply as the operation's result the way the sender does: through the callback
// chain's response functions, then every clean-up; when the chain passes it on, it reaches the
// connection's result slot.
void send_result(Operation *op, Reply *rs);

// Runs the operation's callback chain for a reply, as the senders do: each response function in
// order until one answers other than RESULT_CONTINUE; the last answer.
int play_reply(Operation *op, Reply *rs);

}  // namespace core_test
