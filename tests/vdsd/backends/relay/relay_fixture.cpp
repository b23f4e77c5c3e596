/*
 * Stands in for the target databases and the client connection, so that a test can see what a
 * relay passed on and what it answered. A request built by RelayOp goes into a relay slot; if it
 * reaches a probe, the probe appends a line to calls() and returns the result set in its ProbeDb.
 * Results sent on the connection end in record_result, which appends to answers(). Both lists are
 * shared by the whole process, so SetUp empties them before each test, after registering the two
 * types that LoadAndOpen's configuration text names.
 */
#include "relay_fixture.h"

#include "frontend/frontend_db.h"
#include "send/send.h"
#include "memory/memory.h"

namespace relay_test {

std::vector<Answer> &answers() {
  static std::vector<Answer> all;
  return all;
}

std::vector<std::string> &calls() {
  static std::vector<std::string> all;
  return all;
}

std::string label(const BackendDB *be) {
  if (be == nullptr) return "none";
  if (be == frontendDB) return "frontend";
  if (be->be_suffix == nullptr || be->be_suffix[0].bv_val == nullptr) return "(none)";
  return be->be_suffix[0].bv_val;
}

namespace {

void record_result(Operation *, Reply *rs) {
  Answer a{rs->sr_err, rs->sr_text != nullptr ? rs->sr_text : "", {}};
  // The referral array ends at the first element with a null bv_val; a null array gives an empty
  // list.
  for (berval *r = rs->sr_ref; r != nullptr && r->bv_val != nullptr; ++r) a.refs.push_back(r->bv_val);
  answers().push_back(a);
}

// Counts the whole o_extra chain, so a request forwarded once by a relay shows guards=1 while the
// probe runs.
int count_extras(const Operation *op) {
  int n = 0;
  for (const OperationExtra *oe = op->o_extra; oe != nullptr; oe = oe->oe_next) ++n;
  return n;
}

void record_call(Operation *op, const char *slot) {
  calls().push_back(label(op->o_bd) + " " + slot + " guards=" + std::to_string(count_extras(op)));
}

// The probe's answer to a slot; the database is the operation's (the call's target).
int answer(Operation *op, const char *slot) {
  record_call(op, slot);
  // Looked up through o_bd, so the caller must already have switched the operation to the probe's
  // database: the cast in probe_of would misread another type's private record.
  return probe_of(op->o_bd)->result;
}

int probe_bind(Operation *op, Reply *) { return answer(op, "bind"); }
int probe_unbind(Operation *op, Reply *) { return answer(op, "unbind"); }
int probe_compare(Operation *op, Reply *) { return answer(op, "compare"); }
int probe_modify(Operation *op, Reply *) { return answer(op, "modify"); }
int probe_modrdn(Operation *op, Reply *) { return answer(op, "modrdn"); }
int probe_add(Operation *op, Reply *) { return answer(op, "add"); }
int probe_delete(Operation *op, Reply *) { return answer(op, "delete"); }
int probe_abandon(Operation *op, Reply *) { return answer(op, "abandon"); }
int probe_extended(Operation *op, Reply *) { return answer(op, "extended"); }
int probe_cancel(Operation *op, Reply *) { return answer(op, "cancel"); }
int probe_operational(Operation *op, Reply *) { return answer(op, "operational"); }
int probe_referrals(Operation *op, Reply *) { return answer(op, "referrals"); }
int probe_controls(Operation *op, Reply *) { return answer(op, "controls"); }

// With play_reply the search sends its result as the sender does: through the callback chain's
// response functions, then its clean-up functions, noting the database before and after.
int probe_search(Operation *op, Reply *rs) {
  const int rc = answer(op, "search");
  if (!probe_of(op->o_bd)->play_reply) return rc;
  BackendDB *target = op->o_bd;
  rs->sr_type = REPLY_RESULT;
  rs->sr_err = rc;
  // Recorded only if every callback lets the reply pass; one that returns another code keeps it
  // out of answers().
  if (vds_response_play(op, rs) == RESULT_CONTINUE) record_result(op, rs);
  calls().push_back("sent as " + label(op->o_bd));
  vds_cleanup_play(op, rs);
  // Noted before o_bd is reset below, so the line shows what the clean-up functions themselves
  // left. Behind the relay ou=r,dc=t the two notes read "sent as ou=r,dc=t" and "after clean-up
  // dc=t".
  calls().push_back("after clean-up " + label(op->o_bd));
  op->o_bd = target;
  return rc;
}

int probe_entry_get(Operation *op, berval *, ObjectClass *, AttributeDescription *, int,
                    Entry **e) {
  record_call(op, "entry-get");
  *e = nullptr;
  return probe_of(op->o_bd)->result;
}

int probe_entry_release(Operation *op, Entry *, int) { return answer(op, "entry-release"); }

int probe_has_subordinates(Operation *op, Entry *, int *has) {
  record_call(op, "has-subordinates");
  *has = 1;
  return probe_of(op->o_bd)->result;
}

int probe_db_init(BackendDB *be, SetupReply *) {
  // A fresh record answers 0 and plays no reply until a test changes it through probe_of;
  // probe_db_destroy frees it.
  be->be_private = new ProbeDb;
  return 0;
}

int probe_db_destroy(BackendDB *be, SetupReply *) {
  delete static_cast<ProbeDb *>(be->be_private);
  be->be_private = nullptr;
  return 0;
}

int probe_initialize(BackendType *bi) {
  bi->bi_db_init = probe_db_init;
  bi->bi_db_destroy = probe_db_destroy;
  bi->bi_op_bind = probe_bind;
  bi->bi_op_unbind = probe_unbind;
  bi->bi_op_search = probe_search;
  bi->bi_op_compare = probe_compare;
  bi->bi_op_modify = probe_modify;
  bi->bi_op_modrdn = probe_modrdn;
  bi->bi_op_add = probe_add;
  bi->bi_op_delete = probe_delete;
  bi->bi_op_abandon = probe_abandon;
  bi->bi_op_extended = probe_extended;
  bi->bi_op_cancel = probe_cancel;
  bi->bi_operational = probe_operational;
  bi->bi_chk_referrals = probe_referrals;
  bi->bi_chk_controls = probe_controls;
  bi->bi_entry_get_rw = probe_entry_get;
  bi->bi_entry_release_rw = probe_entry_release;
  bi->bi_has_subordinates = probe_has_subordinates;
  return 0;
}

// Sets no operation slot, which leaves them null from type_record and makes the relay answer by
// itself. The database still gets a ProbeDb.
int bare_initialize(BackendType *bi) {
  bi->bi_db_init = probe_db_init;
  bi->bi_db_destroy = probe_db_destroy;
  return 0;
}

BackendType type_record(const char *name, BackendTypeFunc *init) {
  BackendType bi{};
  bi.bi_type = name;
  bi.bi_init = init;
  return bi;
}

}  // namespace

BackendType *probe_type() {
  // Static because every SetUp registers the same record, which has to outlive the single test.
  static BackendType bi = type_record("probe", probe_initialize);
  return &bi;
}

BackendType *bare_type() {
  static BackendType bi = type_record("bare", bare_initialize);
  return &bi;
}

ProbeDb *probe_of(BackendDB *be) { return static_cast<ProbeDb *>(be->be_private); }

RelayOp::RelayOp(ber_tag_t tag, BackendDB *be, const char *dn) {
  Operation *o = op();
  o->o_hdr = &buf.ob_hdr;
  o->o_controls = buf.ob_controls;
  o->o_tag = tag;
  o->o_bd = be;
  if (dn != nullptr) {
    // Length 0 means measure the string and dup 0 means don't copy it, so dn must outlive this
    // object.
    ber_str2bv(dn, 0, 0, &o->o_req_dn);
    // No normalization happens here: both DNs share one string, so tests must pass it already in
    // normalized form.
    o->o_req_ndn = o->o_req_dn;
  }
  ldap_pvt_thread_mutex_init(&conn.c_mutex);
  conn.c_protocol = 3;
  conn.c_send_ldap_result = record_result;
  buf.ob_hdr.oh_conn = &conn;
  buf.ob_hdr.oh_conn_id = 1000;
  buf.ob_hdr.oh_protocol = 3;
  // The loop tests search the log for this exact prefix.
  std::snprintf(buf.ob_hdr.oh_log_prefix, sizeof buf.ob_hdr.oh_log_prefix, "conn=1000 op=1");
}

RelayOp::~RelayOp() {
  // The flag tells whether the reply owns its referrals; without it the array belongs to someone
  // else.
  if ((rs.sr_flags & REPLY_REF_FREE) != 0) ber_bvarray_free(rs.sr_ref);
  ch_free(op()->orb_bound_dn.bv_val);
  ldap_pvt_thread_mutex_destroy(&conn.c_mutex);
}

void RelayTest::SetUp() {
  ConfigTest::SetUp();
  ASSERT_EQ(backend_add(probe_type()), 0);
  ASSERT_EQ(backend_add(bare_type()), 0);
  answers().clear();
  calls().clear();
}

int RelayTest::LoadAndOpen(const std::string &text) {
  config_test::Loaded got = Load(text);
  log_ = got.log;
  if (got.rc != 0) return got.rc;
  for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next) {
    // Probe and bare databases are loaded but not opened.
    if (std::strcmp(be->be_info->bi_type, "relay") != 0) continue;
    int rc = 0;
    // Appended to the load's log, so a failed assertion can print both.
    log_ += Logged([&] { rc = backend_startup_one(be, &open_reply_); });
    if (rc != 0) return rc;
  }
  return 0;
}

BackendDB *RelayTest::Db(const char *suffix) {
  for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next)
    if (label(be) == suffix) return be;
  // Doesn't stop the test, so the caller goes on with a null database.
  ADD_FAILURE() << "no database " << suffix;
  return nullptr;
}

}  // namespace relay_test
