// The in-memory test backend type.
#include "test_backend.h"

#include "core/connection.h"
#include "core/operation.h"
#include "model/entry.h"
#include "vds/ldap.h"

namespace core_test {

namespace {

int next_db_init_result = 0;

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
  if (next_db_init_result != 0) {
    const int rc = next_db_init_result;
    next_db_init_result = 0;
    return rc;
  }
  be->be_private = new MemDb;
  return 0;
}

int memdb_db_open(BackendDB *be, SetupReply *) {
  log_event("open", be);
  return memdb_of(be)->open_result;
}

int memdb_db_close(BackendDB *be, SetupReply *) {
  log_event("close", be);
  return memdb_of(be)->close_result;
}

int memdb_db_destroy(BackendDB *be, SetupReply *) {
  MemDb *db = memdb_of(be);
  for (auto &[dn, e] : db->entries) entry_free(e);
  delete db;
  be->be_self->be_private = nullptr;
  return 0;
}

int memdb_search(Operation *op, Reply *rs) {
  log_event("search", op->o_bd);
  MemDb *db = memdb_of(op->o_bd);
  if (db->send_entries) {
    Connection *c = op->o_hdr->oh_conn;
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

int memdb_connection_init(BackendDB *be, Connection *) {
  log_event("connection-init", be);
  return 0;
}

int memdb_initialize(BackendType *bi) {
  // A fresh record after the previous test's backend_destroy and slot changes.
  const char *name = bi->bi_type;
  *bi = BackendType{};
  bi->bi_type = name;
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
  return 0;
}

BackendType make_type(const char *name) {
  BackendType bi{};
  bi.bi_type = name;
  bi.bi_init = memdb_initialize;
  return bi;
}

}  // namespace

std::vector<std::string> &events() {
  static std::vector<std::string> log;
  return log;
}

BackendType *memdb_type() {
  static BackendType bi = make_type("memdb");
  return &bi;
}

BackendType *memdb2_type() {
  static BackendType bi = make_type("memdb2");
  return &bi;
}

void set_next_db_init_result(int rc) { next_db_init_result = rc; }

MemDb *memdb_of(BackendDB *be) { return static_cast<MemDb *>(be->be_self->be_private); }

int play_reply(Operation *op, Reply *rs) {
  int rc = RESULT_CONTINUE;
  OpCallback *head = op->o_callback;
  for (OpCallback *cb = head; cb != nullptr && rc == RESULT_CONTINUE; cb = cb->cb_next) {
    op->o_callback = cb;
    if (cb->cb_response != nullptr) rc = cb->cb_response(op, rs);
  }
  op->o_callback = head;
  return rc;
}

}  // namespace core_test
