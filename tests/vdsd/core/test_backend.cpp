// The in-memory test backend type.
#include "test_backend.h"

#include <algorithm>
#include <cstring>

#include "core/connection.h"
#include "core/controls.h"
#include "core/operation.h"
#include "core/paged_results_state.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/entry.h"
#include "vds/ldap.h"

namespace core_test {

namespace {

// Provides a backend whose databases live in memory and whose calls can be followed through a
// shared event log. Initialising a type fills its slot table; initialising a database attaches a
// MemDb, which add_entry fills and the destroy slot frees together with its entries. Searches
// either evaluate base, scope, paging and size limit, or play a scripted outcome chosen by flags
// in the MemDb. Replies pass through the operation's callbacks in play_reply, and send_result
// hands a final result to the connection when no callback has stopped it.
int next_db_init_result = 0;

// Gives "?" when no MemDb is attached, as after memdb_db_destroy, so logging still works then.
std::string label(BackendDB *be) {
  MemDb *db = memdb_of(be);
  return db != nullptr ? db->label : std::string("?");
}

void log_event(const std::string &what, BackendDB *be) {
  events().push_back(what + " " + label(be));
}

int memdb_type_open(BackendType *bi) {
  events().push_back(std::string("type-open ") + bi->bi_type);
  return 0;
}

int memdb_type_close(BackendType *bi) {
  events().push_back(std::string("type-close ") + bi->bi_type);
  return 0;
}

int memdb_type_destroy(BackendType *bi) {
  events().push_back(std::string("type-destroy ") + bi->bi_type);
  return 0;
}

int memdb_db_init(BackendDB *be, SetupReply *) {
  // A planned failure is used up by the first init that meets it. That database gets no MemDb, and
  // the next init succeeds again.
  if (next_db_init_result != 0) {
    const int rc = next_db_init_result;
    next_db_init_result = 0;
    return rc;
  }
  be->be_private = new MemDb;
  return 0;
}

int memdb_db_open(BackendDB *be, SetupReply *) {
  // Logged before the result is returned, so an open that is set to fail still leaves its event.
  log_event("open", be);
  return memdb_of(be)->open_result;
}

int memdb_db_close(BackendDB *be, SetupReply *) {
  log_event("close", be);
  return memdb_of(be)->close_result;
}

// Needs an attached MemDb. The entries go first because the map holds plain pointers, and clearing
// the pointer makes later memdb_of calls return null.
int memdb_db_destroy(BackendDB *be, SetupReply *) {
  MemDb *db = memdb_of(be);
  for (auto &[dn, e] : db->entries) entry_free(e);
  delete db;
  be->be_self->be_private = nullptr;
  return 0;
}

constexpr char kPagedOid[] = "1.2.840.113556.1.4.319";

// Ends a page: the result carries a paged-results control with the cookie of the last entry
// sent (empty at the end), and the connection keeps that cookie.
void send_paged_result(Operation *op, Reply *rs, ID last) {
  auto *ps = static_cast<PagedResultsState *>(op->o_controls[vds_cids.sc_pagedResults]);
  PagedResultsState *cps = &op->o_hdr->oh_conn->c_paged_state;
  // An empty cookie has length 0 but a non-null pointer. Otherwise it is the raw bytes of the last
  // id, the same size that serve_search checks for on the next request.
  berval cookie = {0, const_cast<char *>("")};
  if (last != NOID) cookie = {sizeof last, reinterpret_cast<char *>(&last)};
  BerElement ber;
  ber_init_w_nullc(&ber, LBER_USE_DER);
  ber_printf(&ber, "{iO}", 0, &cookie);
  LDAPControl ctrl{};
  ctrl.ldctl_oid = const_cast<char *>(kPagedOid);
  // With 0 as the last argument the control value points into the buffer of ber instead of a copy.
  // The buffer may therefore be freed only after send_result.
  ber_flatten2(&ber, &ctrl.ldctl_value, 0);
  LDAPControl *ctrls[2] = {&ctrl, nullptr};
  cps->ps_cookie = last != NOID ? last : 0;
  // Carries the total across pages: a count of 2 from before plus 2 entries on this page gives 4.
  cps->ps_count = ps->ps_count + rs->sr_nentries;
  rs->sr_err = LDAP_SUCCESS;
  rs->sr_ctrls = ctrls;
  send_result(op, rs);
  // The control array is on this function's stack, so the reply must not keep pointing to it.
  rs->sr_ctrls = nullptr;
  ber_free_buf(&ber);
}

// Walks the entries in id order, with the paging cookie as the last id already sent. With ids 1 to
// 5 and a page size of 2, the first page sends 1 and 2 and stops on reaching 3 with cookie 2. The
// next sends 3 and 4, and the third sends 5 with an empty cookie. A last page that is exactly full
// also ends with the empty cookie, so no empty page follows.
int serve_search(Operation *op, Reply *rs, MemDb *db) {
  if (db->entries.find(std::string(op->o_req_ndn.bv_val, op->o_req_ndn.bv_len)) ==
      db->entries.end()) {
    rs->sr_err = LDAP_NO_SUCH_OBJECT;
    send_result(op, rs);
    return LDAP_NO_SUCH_OBJECT;
  }
  std::vector<Entry *> in_scope;
  for (auto &[dn, e] : db->entries)
    if (dnIsSuffixScope(&e->e_nname, &op->o_req_ndn, op->ors_search_scope)) in_scope.push_back(e);
  // The cursor comparison below works only if ids rise along the list.
  std::sort(in_scope.begin(), in_scope.end(),
            [](const Entry *a, const Entry *b) { return a->e_id < b->e_id; });

  const int cid = vds_cids.sc_pagedResults;
  PagedResultsState *ps = nullptr;
  // A cid of 0 is treated as no such control. A control that is present but marked as ignored
  // leaves ps null, and the search runs unpaged.
  if (cid != 0 && (op->o_ctrl_flags[cid] & VDS_CONTROL_MASK) > VDS_CONTROL_IGNORED)
    ps = static_cast<PagedResultsState *>(op->o_controls[cid]);
  // A cookie of another length, such as the empty one of a first request, starts from the
  // beginning.
  const ID cursor = ps != nullptr && ps->ps_cookieval.bv_len == sizeof(ID) ? ps->ps_cookie : 0;
  ID last = NOID;
  for (Entry *e : in_scope) {
    if (e->e_id <= cursor) continue;
    if (ps != nullptr && rs->sr_nentries >= ps->ps_size) {
      send_paged_result(op, rs, last);
      return LDAP_SUCCESS;
    }
    // Checked only when another entry is waiting: a limit of 2 with two matches succeeds, with
    // three it fails after sending two. A negative limit means none. The page check comes first,
    // so a page that fills at the same point ends normally.
    if (op->ors_size_limit >= 0 && rs->sr_nentries >= op->ors_size_limit) {
      rs->sr_err = LDAP_SIZELIMIT_EXCEEDED;
      send_result(op, rs);
      return LDAP_SIZELIMIT_EXCEEDED;
    }
    rs->sr_type = REPLY_ENTRY;
    rs->sr_entry = e;
    // The last entry in scope is marked, as a database that knows no candidate follows does.
    rs->sr_flags = e == in_scope.back() ? REPLY_LAST_ENTRY : 0;
    // Entries go to the callbacks only, not to the connection, and the return value is not used,
    // so a callback can't end the search.
    play_reply(op, rs);
    rs->sr_flags = 0;
    rs->sr_entry = nullptr;
    ++rs->sr_nentries;
    last = e->e_id;
  }
  if (ps != nullptr) {
    send_paged_result(op, rs, NOID);
  } else {
    rs->sr_err = LDAP_SUCCESS;
    send_result(op, rs);
  }
  return LDAP_SUCCESS;
}

// The flags are tried in order, so serve wins over send_entries, and that over send_reply. With
// none set, the search only returns search_result and sends nothing.
int memdb_search(Operation *op, Reply *rs) {
  log_event("search", op->o_bd);
  MemDb *db = memdb_of(op->o_bd);
  if (db->serve) return serve_search(op, rs, db);
  if (db->send_entries) {
    Connection *c = op->o_hdr->oh_conn;
    // Ignores base, scope and filter, and calls the connection's send functions directly instead
    // of play_reply. A nonzero return ends the entries, but the result is still sent.
    for (auto &[dn, e] : db->entries) {
      rs->sr_type = REPLY_ENTRY;
      rs->sr_entry = e;
      rs->sr_flags = 0;
      if (c->c_send_search_entry(op, rs) != 0) break;
    }
    rs->sr_entry = nullptr;
    rs->sr_err = db->search_result;
    c->c_send_ldap_result(op, rs);
    return db->search_result;
  }
  if (db->send_reply) {
    rs->sr_type = REPLY_RESULT;
    rs->sr_err = db->search_result;
    play_reply(op, rs);
  }
  return db->search_result;
}

int memdb_modify(Operation *op, Reply *) {
  log_event("modify", op->o_bd);
  return LDAP_SUCCESS;
}

// Hands out the stored entry itself, which the MemDb goes on owning; that is why release has
// nothing to free. On a miss the output pointer is left unchanged.
int memdb_entry_get(Operation *op, berval *ndn, ObjectClass *, AttributeDescription *, int,
                    Entry **e) {
  log_event("entry-get", op->o_bd);
  MemDb *db = memdb_of(op->o_bd);
  auto it = db->entries.find(std::string(ndn->bv_val, ndn->bv_len));
  if (it == db->entries.end()) return LDAP_NO_SUCH_OBJECT;
  *e = it->second;
  return LDAP_SUCCESS;
}

int memdb_entry_release(Operation *op, Entry *, int) {
  log_event("entry-release", op->o_bd);
  return LDAP_SUCCESS;
}

// The offline-tool slots, each logged as "tool-<slot> <label>".
int memdb_tool_open(BackendDB *be, int) {
  log_event("tool-open", be);
  memdb_of(be)->tool_at = 0;
  return memdb_of(be)->open_result;
}

int memdb_tool_close(BackendDB *be) {
  log_event("tool-close", be);
  return 0;
}

// Scans for the smallest id above tool_at, so the map's own order doesn't matter: from 1, with ids
// 4, 1 and 2, it returns 2. At the end it returns NOID and leaves the position alone. Stepping
// through and fetching entries adds no events.
ID memdb_tool_next(BackendDB *be) {
  MemDb *db = memdb_of(be);
  ID next = NOID;
  for (auto &[dn, e] : db->entries)
    if (e->e_id > db->tool_at && (next == NOID || e->e_id < next)) next = e->e_id;
  if (next != NOID) db->tool_at = next;
  return next;
}

ID memdb_tool_first(BackendDB *be) {
  memdb_of(be)->tool_at = 0;
  return memdb_tool_next(be);
}

// Base, scope and filter are ignored; the walk covers the whole database.
ID memdb_tool_first_x(BackendDB *be, berval *, int, Filter *) {
  log_event("tool-first-x", be);
  return memdb_tool_first(be);
}

Entry *memdb_tool_get(BackendDB *be, ID id) {
  for (auto &[dn, e] : memdb_of(be)->entries)
    if (e->e_id == id) return e;
  return nullptr;
}

// Stores a new entry built from the normalized DN alone. The attributes and id of the passed entry
// are not taken over, and the returned id is the new one.
ID memdb_tool_put(BackendDB *be, Entry *e, berval *) {
  log_event("tool-put", be);
  return add_entry(be, e->e_nname.bv_val)->e_id;
}

ID memdb_tool_dn2id(BackendDB *be, berval *ndn) {
  log_event("tool-dn2id", be);
  auto it = memdb_of(be)->entries.find(std::string(ndn->bv_val, ndn->bv_len));
  return it == memdb_of(be)->entries.end() ? NOID : it->second->e_id;
}

int memdb_tool_sync(BackendDB *be) {
  log_event("tool-sync", be);
  return 0;
}

int memdb_connection_init(BackendDB *be, Connection *) {
  log_event("connection-init", be);
  return 0;
}

int memdb_initialize(BackendType *bi) {
  // A fresh record after the previous test's backend_destroy and slot changes.
  const char *name = bi->bi_type;
  *bi = BackendType{};
  bi->bi_type = name;
  // The wipe above cleared this slot too; setting it again lets the type be initialised once more.
  bi->bi_init = memdb_initialize;
  bi->bi_open = memdb_type_open;
  bi->bi_close = memdb_type_close;
  bi->bi_destroy = memdb_type_destroy;
  bi->bi_db_init = memdb_db_init;
  bi->bi_db_open = memdb_db_open;
  bi->bi_db_close = memdb_db_close;
  bi->bi_db_destroy = memdb_db_destroy;
  bi->bi_op_search = memdb_search;
  bi->bi_op_modify = memdb_modify;
  bi->bi_entry_get_rw = memdb_entry_get;
  bi->bi_entry_release_rw = memdb_entry_release;
  bi->bi_connection_init = memdb_connection_init;
  bi->bi_tool_entry_open = memdb_tool_open;
  bi->bi_tool_entry_close = memdb_tool_close;
  bi->bi_tool_entry_first = memdb_tool_first;
  bi->bi_tool_entry_first_x = memdb_tool_first_x;
  bi->bi_tool_entry_next = memdb_tool_next;
  bi->bi_tool_entry_get = memdb_tool_get;
  bi->bi_tool_entry_put = memdb_tool_put;
  bi->bi_tool_dn2id_get = memdb_tool_dn2id;
  bi->bi_tool_sync = memdb_tool_sync;
  return 0;
}

BackendType make_type(const char *name) {
  BackendType bi{};
  bi.bi_type = name;
  bi.bi_init = memdb_initialize;
  return bi;
}

}  // namespace

// One log serves both types and lives as long as the process, so events stay until a test clears
// them.
std::vector<std::string> &events() {
  static std::vector<std::string> log;
  return log;
}

// Returns the same record on each call. Until its init function runs, only the name and that
// function are set.
BackendType *memdb_type() {
  static BackendType bi = make_type("memdb");
  return &bi;
}

BackendType *memdb2_type() {
  static BackendType bi = make_type("memdb2");
  return &bi;
}

void set_next_db_init_result(int rc) { next_db_init_result = rc; }

// Goes through be_self, so a BackendDB copy reaches the MemDb by way of the record it refers to.
MemDb *memdb_of(BackendDB *be) { return static_cast<MemDb *>(be->be_self->be_private); }

// The text serves as name, normalized name and map key, so it must already be normalized for
// lookups to match. Ids follow the order of the calls, and so do paged results.
Entry *add_entry(BackendDB *be, const char *dn) {
  MemDb *db = memdb_of(be);
  Entry *e = entry_alloc();
  ber_str2bv(dn, 0, 1, &e->e_name);
  ber_str2bv(dn, 0, 1, &e->e_nname);
  e->e_id = db->next_id++;
  db->entries[dn] = e;
  return e;
}

void send_result(Operation *op, Reply *rs) {
  rs->sr_type = REPLY_RESULT;
  const int rc = play_reply(op, rs);
  // Cleanup runs for the whole chain, even for callbacks that an earlier one kept from seeing the
  // reply. It relies on play_reply having restored the head of the list.
  for (OpCallback *cb = op->o_callback; cb != nullptr; cb = cb->cb_next)
    if (cb->cb_cleanup != nullptr) cb->cb_cleanup(op, rs);
  if (rc == RESULT_CONTINUE) op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
}

int play_reply(Operation *op, Reply *rs) {
  int rc = RESULT_CONTINUE;
  OpCallback *head = op->o_callback;
  for (OpCallback *cb = head; cb != nullptr && rc == RESULT_CONTINUE; cb = cb->cb_next) {
    // While a callback runs, the operation's list starts at that callback, so replies it sends
    // itself skip those before it. The first return value other than RESULT_CONTINUE ends the
    // walk; an empty list gives RESULT_CONTINUE.
    op->o_callback = cb;
    if (cb->cb_response != nullptr) rc = cb->cb_response(op, rs);
  }
  op->o_callback = head;
  return rc;
}

}  // namespace core_test
