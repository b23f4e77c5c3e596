// The test overlay types.
#include "test_overlay.h"

#include <deque>
#include <map>
#include <memory>

#include "core/operation.h"
#include "test_backend.h"
#include "vds/ldap.h"

namespace core_test {

namespace {

// Holds one record per overlay type name, so all instances of a type answer alike. A map keeps its
// elements in place when others are added, which is why the hooks can work through references to
// their record.
std::map<std::string, Behaviour> &behaviours() {
  static std::map<std::string, Behaviour> all;
  return all;
}

// The instance being called: the walk names it in the database copy's be_info.
const char *self(BackendDB *be) { return be->be_info->bi_type; }

void log_hook(BackendDB *be, const char *hook) {
  events().push_back(std::string(self(be)) + " " + hook);
}

// Reads the name from the record at the head of op->o_callback, so it counts on that pointer
// naming the record being cleaned up. ov_modify stores the instance's name there: a record pushed
// by "ovA" logs "cleanup ovA".
int cleanup_hook(Operation *op, Reply *) {
  events().push_back(std::string("cleanup ") +
                     static_cast<const char *>(op->o_callback->cb_private));
  return RESULT_CONTINUE;
}

// Callback records pushed by the hooks, kept until the process ends.
std::deque<OpCallback> &pushed() {
  // A deque does not move its elements on push_back, so the addresses handed to op->o_callback
  // stay valid as more records are added.
  static std::deque<OpCallback> records;
  return records;
}

int ov_search(Operation *op, Reply *) {
  log_hook(op->o_bd, "search");
  // Copies the whole record, so that later changes to the operation's database leave what the test
  // examines as it was at the call.
  seen_dbs().push_back(*op->o_bd);
  const Behaviour &b = behaviour(self(op->o_bd));
  if (b.after_backover != nullptr) overlay_callback_after_backover(op, b.after_backover, 0);
  return b.search;
}

int ov_access(Operation *op, Entry *, AttributeDescription *, berval *, AccessLevel,
              AccessCheckCache *, PrivilegeMask *) {
  log_hook(op->o_bd, "access");
  return behaviour(self(op->o_bd)).access;
}

int ov_modify(Operation *op, Reply *) {
  log_hook(op->o_bd, "modify");
  const Behaviour &b = behaviour(self(op->o_bd));
  if (b.push_callback) {
    // The old head becomes the new record's successor: after ovA and then ovB have pushed, the
    // chain runs ovB, ovA, then whatever was there before.
    pushed().push_back(
        OpCallback{op->o_callback, nullptr, cleanup_hook, const_cast<char *>(self(op->o_bd))});
    op->o_callback = &pushed().back();
  }
  return b.modify;
}

int ov_response(Operation *op, Reply *) {
  log_hook(op->o_bd, "response");
  return behaviour(self(op->o_bd)).response;
}

int ov_db_init(BackendDB *be, SetupReply *) {
  log_hook(be, "init");
  return behaviour(self(be)).db_init;
}

int ov_db_open(BackendDB *be, SetupReply *) {
  log_hook(be, "open");
  return behaviour(self(be)).open;
}

int ov_db_close(BackendDB *be, SetupReply *) {
  log_hook(be, "close");
  return 0;
}

int ov_db_destroy(BackendDB *be, SetupReply *) {
  log_hook(be, "destroy");
  return 0;
}

int ov_db_config(BackendDB *be, const char *, int, int argc, char **argv) {
  log_hook(be, "config");
  const Behaviour &b = behaviour(self(be));
  if (argc > 0 && b.keyword == argv[0]) return b.keyword_result;
  return CONFIG_UNKNOWN;
}

int ov_entry_release(Operation *op, Entry *, int) {
  log_hook(op->o_bd, "entry-release");
  return RESULT_CONTINUE;
}

int ov_connection_init(BackendDB *be, Connection *) {
  log_hook(be, "connection-init");
  return RESULT_CONTINUE;
}

}  // namespace

// Creates the record on first use, so a name no test has set up answers with the defaults of
// Behaviour.
Behaviour &behaviour(const std::string &name) { return behaviours()[name]; }

// References taken from behaviour() or seen_dbs() elements are invalid afterwards. The event log
// and the pushed callbacks are left alone.
void reset_behaviours() {
  behaviours().clear();
  seen_dbs().clear();
}

std::vector<BackendDB> &seen_dbs() {
  static std::vector<BackendDB> seen;
  return seen;
}

OverlayInstance *make_test_overlay(const char *name, std::uint64_t flags,
                                   const char *const *former) {
  // Grows without moving earlier templates, whose addresses are already registered. The name is
  // kept as a pointer, so the caller's text must last as long as the template.
  static std::deque<OverlayInstance> templates;
  OverlayInstance &on = templates.emplace_back();
  on.bi_type = name;
  on.bi_flags = flags;
  on.bi_obsolete_names = former;
  on.bi_db_init = ov_db_init;
  on.bi_db_config = ov_db_config;
  on.bi_db_open = ov_db_open;
  on.bi_db_close = ov_db_close;
  on.bi_db_destroy = ov_db_destroy;
  on.bi_op_search = ov_search;
  on.bi_op_modify = ov_modify;
  on.bi_entry_release_rw = ov_entry_release;
  on.bi_connection_init = ov_connection_init;
  on.bi_access_allowed = ov_access;
  on.ov_response = ov_response;
  return &on;
}

void register_test_overlays() {
  static const bool registered = [] {
    // Static because the template still refers to the array after this function has returned.
    static const char *const renamed_former[] = {"ovOld", nullptr};
    for (const char *name : {"ovA", "ovB", "ovC", "ovD"}) overlay_register(make_test_overlay(name));
    overlay_register(make_test_overlay("ovGlobal", VDS_OVFLAG_GLOBALONLY));
    overlay_register(make_test_overlay("ovDbOnly", VDS_OVFLAG_DBONLY));
    overlay_register(make_test_overlay("ovSingle", VDS_OVFLAG_SINGLE));
    overlay_register(make_test_overlay("ovRenamed", 0, renamed_former));
    return true;
  }();
  (void)registered;
}

std::string stack_order(BackendDB *be) {
  std::string order;
  // Without a stack, be_info is no OverlayStack and the cast below would be invalid; the answer is
  // then the empty string. Otherwise the names are joined as in "ovB,ovA".
  if (!overlay_is_over(be)) return order;
  for (OverlayInstance *on = static_cast<OverlayStack *>(be->be_info)->os_first; on != nullptr;
       on = on->ov_next) {
    if (!order.empty()) order += ",";
    order += on->bi_type;
  }
  return order;
}

}  // namespace core_test
