// The frame of the request-handler tests.
#include "frontend_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <new>

#include "base/log.h"
#include "base/request_settings.h"
#include "base/run_mode.h"
#include "schema/attribute_type.h"
#include "schema/object_class.h"
#include "send/send.h"
#include "vdsd/schema_setup.h"

namespace frontend_test {

// Builds the surroundings a request decoder runs in and records what comes out of it. Request
// bodies are encoded to BER, Run wraps one in a fresh operation on the test connection, and a
// decoder that reaches the test database meets the search and bind slots defined here. Those slots
// and the connection's send slots share function-local records, which SetUp clears so that one
// test does not see another's results. Later runs within a test add to the records unless they are
// cleared, as RunAtBerLevel does for results and database data.
std::vector<Sent> &sent() {
  static std::vector<Sent> all;
  return all;
}

std::vector<std::string> &sent_entries() {
  static std::vector<std::string> all;
  return all;
}

DbSeen &db_seen() {
  static DbSeen seen;
  return seen;
}

namespace {

const char *const kUserTypes[] = {
    "( 2.5.4.10 NAME ( 'o' 'organizationName' ) SUP name )",
    "( 2.5.4.11 NAME ( 'ou' 'organizationalUnitName' ) SUP name )",
    "( 2.5.4.31 NAME 'member' SUP distinguishedName )",
};

const char *const kUserClasses[] = {
    "( 2.5.6.9 NAME 'groupOfNames' SUP top STRUCTURAL MUST ( member $ cn ) )",
};

// Copies the text and referrals into strings, so the record does not depend on the reply's storage
// once the decoder has returned.
void record_result(Operation *, Reply *rs) {
  Sent s;
  s.err = rs->sr_err;
  s.text = rs->sr_text != nullptr ? rs->sr_text : "";
  for (BervalArray r = rs->sr_ref; r != nullptr && r->bv_val != nullptr; ++r)
    s.refs.emplace_back(r->bv_val, r->bv_len);
  sent().push_back(s);
}

int record_entry(Operation *, Reply *rs) {
  sent_entries().emplace_back(rs->sr_entry->e_name.bv_val, rs->sr_entry->e_name.bv_len);
  return 0;
}

// The test database's search: notes what it was given and answers success; a base beginning
// with "cn=hold" first waits until the search is abandoned.
int db_search(Operation *op, Reply *rs) {
  DbSeen &seen = db_seen();
  bool hold = false;
  {
    // Searches of one connection may run at once on different workers.
    static std::mutex seen_mutex;
    std::lock_guard<std::mutex> lock(seen_mutex);
    ++seen.searches;
    seen.size_limit = op->ors_size_limit;
    seen.time_limit = op->ors_time_limit;
    seen.base.assign(op->o_req_ndn.bv_val, op->o_req_ndn.bv_len);
    // The lists describe the latest search alone, so they are emptied before being filled again;
    // only the count of searches adds up.
    seen.attrs.clear();
    seen.descs.clear();
    for (AttributeName *an = op->ors_attr_list; an != nullptr && an->an_name.bv_val != nullptr;
         ++an) {
      seen.attrs.emplace_back(an->an_name.bv_val, an->an_name.bv_len);
      seen.descs.emplace_back(an->an_desc != nullptr ? an->an_desc->ad_name.bv_val : "");
    }
    seen.noted = vds_noted_request_content(op->ors_attr_list);
    // Worked out under the lock but kept in a local, so that the wait below runs with the mutex
    // free and other searches can be recorded meanwhile.
    hold = seen.base.rfind("cn=hold", 0) == 0;
  }
  if (hold) {
    // Runs until it is abandoned (at most ten seconds), as a long search would.
    for (int i = 0; i < 1000 && !op->o_abandon; ++i) usleep(10000);
  }
  rs->sr_err = LDAP_SUCCESS;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  return LDAP_SUCCESS;
}

// The test database's bind: success, or the configured failure sent as a database would.
int db_bind(Operation *op, Reply *rs) {
  DbSeen &seen = db_seen();
  // A failure is both sent and returned here; a success is only returned, with nothing sent from
  // this slot.
  if (seen.bind_result != LDAP_SUCCESS) {
    rs->sr_err = seen.bind_result;
    op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
    return seen.bind_result;
  }
  if (!seen.bound_dn.empty()) {
    berval dn = Bv(seen.bound_dn);
    // Duplicated because the buffer belongs to seen.bound_dn, while the operation needs a name of
    // its own.
    ber_dupbv(&op->orb_bound_dn, &dn);
  }
  return LDAP_SUCCESS;
}

}  // namespace

std::string SearchBody(const SearchArgs &a) {
  return Encode([&](BerElement *ber) {
    // Opens the request under tag 0x63 and writes the base, two enumerations, two integers and a
    // boolean. The sequence stays open for the filter and the attribute list and is closed by the
    // last brace.
    ber_printf(ber, "t{seeiib", ber_tag_t{0x63}, a.base.c_str(), a.scope, a.deref, a.size, a.time,
               a.types_only ? 1 : 0);
    if (a.broken_filter) {
      // An equality assertion without its value.
      ber_printf(ber, "t{s}", ber_tag_t{0xa3}, "cn");
    } else {
      ldap_pvt_put_filter(ber, a.filter.c_str());
    }
    // Leaving the list out differs from an empty attrs, which still writes a sequence holding no
    // names.
    if (!a.no_attribute_list) {
      ber_printf(ber, "{");
      for (const std::string &name : a.attrs) ber_printf(ber, "o", name.data(), name.size());
      ber_printf(ber, "N}");
    }
    ber_printf(ber, "N}");
  });
}

// The distinct cuts are 0, 1 and 2; a larger count gives the same body as 2. The element is closed
// properly, so its length is right and only its contents are short.
std::string TruncatedSearch(int fields) {
  return Encode([&](BerElement *ber) {
    ber_printf(ber, "t{", ber_tag_t{0x63});
    if (fields > 0) ber_printf(ber, "s", "o=org");
    if (fields > 1) ber_printf(ber, "i", 2);
    ber_printf(ber, "N}");
  });
}

std::string SimpleBindBody(int version, const std::string &dn, const std::string &password) {
  return Encode([&](BerElement *ber) {
    // The password goes under tag 0x80 in place of the usual string tag. Both strings are written
    // up to their first NUL, so neither can carry one.
    ber_printf(ber, "t{ists}", ber_tag_t{0x60}, version, dn.c_str(), ber_tag_t{0x80},
               password.c_str());
  });
}

std::string SaslBindBody(int version, const std::string &dn, const std::string &mech,
                         const std::string *credentials) {
  return Encode([&](BerElement *ber) {
    // Two sequences are opened, the bind and the credentials under tag 0xa3, so two must be
    // closed. Null credentials leave the field out, whereas an empty string writes an element of
    // length 0.
    ber_printf(ber, "t{ist{s", ber_tag_t{0x60}, version, dn.c_str(), ber_tag_t{0xa3},
               mech.c_str());
    if (credentials != nullptr) ber_printf(ber, "o", credentials->data(), credentials->size());
    ber_printf(ber, "N}N}");
  });
}

std::string BindBodyWithMethod(int version, const std::string &dn, unsigned long tag) {
  return Encode([&](BerElement *ber) {
    ber_printf(ber, "t{ists}", ber_tag_t{0x60}, version, dn.c_str(), ber_tag_t{tag}, "x");
  });
}

std::string AbandonBody(int msgid) {
  return Encode([&](BerElement *ber) { ber_printf(ber, "ti", ber_tag_t{0x50}, msgid); });
}

std::string RawBody(const std::string &bytes) { return bytes; }

void FrontendTest::SetUpTestSuite() {
  ldap_pvt_thread_initialize();
  vds_sl_mem_init();
  vds_op_init();
}

void FrontendTest::SetUp() {
  ldap_syslog = 0;
  global_allows = 0;
  global_disallows = 0;
  sent().clear();
  sent_entries().clear();
  // Resets bind_result too, so a failure configured by one test does not reach the next.
  db_seen() = DbSeen{};
  // A fatal failure inside a called function returns only from that function, so the macro is
  // needed to leave SetUp as well.
  ASSERT_NO_FATAL_FAILURE(vds_test::StartTestSchema(kUserTypes, kUserClasses));
  ASSERT_EQ(filter_init(), 0);
  ASSERT_EQ(frontend_init(), 0);
  ASSERT_EQ(backend_add(core_test::memdb_type()), 0);
  core_test::memdb_type()->bi_op_search = db_search;
  core_test::memdb_type()->bi_op_bind = db_bind;

  ctx_ = ldap_pvt_thread_pool_context();
  ldap_pvt_thread_mutex_init(&conn_.c_mutex);
  ldap_pvt_thread_mutex_init(&conn_.c_write_mutex);
  conn_.c_conn_id = 1000;
  conn_.c_protocol = 3;
  conn_.c_send_ldap_result = record_result;
  conn_.c_send_search_entry = record_entry;
  operation_queue_init(&conn_.c_ops);
  operation_queue_init(&conn_.c_pending_ops);
}

void FrontendTest::TearDown() {
  // These strings are freed at the end, so a test that sets one must give it heap memory, not a
  // literal.
  ch_free(conn_.c_dn.bv_val);
  ch_free(conn_.c_ndn.bv_val);
  ch_free(conn_.c_authmech.bv_val);
  ch_free(conn_.c_sasl_bind_mech.bv_val);
  ldap_pvt_thread_mutex_destroy(&conn_.c_mutex);
  ldap_pvt_thread_mutex_destroy(&conn_.c_write_mutex);
  ber_bvarray_free(default_referral);
  // Cleared as well as freed, since the global outlives the fixture and the next test would
  // otherwise meet a dangling pointer.
  default_referral = nullptr;
  ch_free(default_search_base.bv_val);
  ch_free(default_search_nbase.bv_val);
  BER_BVZERO(&default_search_base);
  BER_BVZERO(&default_search_nbase);
  backend_destroy();
  nBackendDB = 0;
  controls_destroy();
  ldap_pvt_thread_pool_context_reset(ctx_);
  filter_destroy();
  vds_test::StopTestSchema();
  global_allows = 0;
  global_disallows = 0;
}

void FrontendTest::NewOperation(ber_tag_t tag, int msgid) {
  // Destroyed and rebuilt in place, so a second Run in one test starts from an empty operation.
  // The header and control pointers lead into the buffer itself and have to be set again each
  // time.
  buf_.~OperationBuffer();
  new (&buf_) OperationBuffer{};
  Operation *o = op();
  o->o_hdr = &buf_.ob_hdr;
  o->o_controls = buf_.ob_controls;
  o->o_tag = tag;
  buf_.ob_hdr.oh_conn = &conn_;
  buf_.ob_hdr.oh_conn_id = conn_.c_conn_id;
  buf_.ob_hdr.oh_op_id = next_op_++;
  buf_.ob_hdr.oh_msgid = msgid;
  buf_.ob_hdr.oh_protocol = 3;
  buf_.ob_hdr.oh_thread_ctx = ctx_;
  // Asks for 1 << 20 = 1048576 bytes. The pointer is kept in a member because Run passes its
  // address to the BER element.
  memctx_ = vds_sl_mem_create(1 << 20, 1, ctx_, 1);
  buf_.ob_hdr.oh_tmp_memctx = memctx_;
  buf_.ob_hdr.oh_tmp_mfuncs = &vds_sl_mfuncs;
  connection_init_log_prefix(o);
  o->o_authz = conn_.c_authz;
  // The struct copy above shares the connection's strings. They are dropped here and the two DNs
  // duplicated, because Run frees the operation's names and the connection's must survive that.
  BER_BVZERO(&o->o_authz.sai_dn);
  BER_BVZERO(&o->o_authz.sai_ndn);
  BER_BVZERO(&o->o_authz.sai_mech);
  ber_dupbv(&o->o_authz.sai_dn, &conn_.c_dn);
  ber_dupbv(&o->o_authz.sai_ndn, &conn_.c_ndn);
}

int FrontendTest::Run(RequestHandler *decoder, ber_tag_t tag, const std::string &body,
                      int msgid) {
  NewOperation(tag, msgid);
  berval bv = Bv(body);
  Operation *o = op();
  o->o_ber = ber_init(&bv);
  ber_set_option(o->o_ber, LBER_OPT_BER_MEMCTX, &memctx_);
  Reply rs{};
  const int rc = decoder(o, &rs);
  void *no_memctx = nullptr;
  // The element was made before it was given the memory context, so the context is taken off again
  // before the element is freed; otherwise its memory would go back to the wrong allocator.
  ber_set_option(o->o_ber, LBER_OPT_BER_MEMCTX, &no_memctx);
  ber_free(o->o_ber, 1);
  o->o_ber = nullptr;
  ch_free(o->o_authz.sai_dn.bv_val);
  ch_free(o->o_authz.sai_ndn.bv_val);
  ch_free(o->o_authz.sai_mech.bv_val);
  return rc;
}

int FrontendTest::RunLogged(RequestHandler *decoder, ber_tag_t tag, const std::string &body,
                            std::string *log, int msgid) {
  const int saved = vds_debug;
  vds_debug = VDS_LOG_ANY;
  ::testing::internal::CaptureStderr();
  const int rc = Run(decoder, tag, body, msgid);
  *log = ::testing::internal::GetCapturedStderr();
  vds_debug = saved;
  return rc;
}

FrontendTest::Outcome FrontendTest::RunAtBerLevel(RequestHandler *decoder, ber_tag_t tag,
                                                  const std::string &body, int level) {
  // With a null element the option sets the library's default, so it has to be in place before Run
  // creates the element that picks it up.
  EXPECT_EQ(ber_set_option(nullptr, LBER_OPT_BER_DEBUG, &level), 0);
  sent().clear();
  db_seen() = DbSeen{};
  ::testing::internal::CaptureStderr();
  Outcome o;
  o.rc = Run(decoder, tag, body);
  ::testing::internal::GetCapturedStderr();
  const int none = 0;
  ber_set_option(nullptr, LBER_OPT_BER_DEBUG, &none);
  o.searches = db_seen().searches;
  o.attrs = db_seen().attrs;
  for (const Sent &r : sent()) {
    o.errs.push_back(r.err);
    o.texts.push_back(r.text);
  }
  o.conn_dn.assign(conn_.c_dn.bv_val != nullptr ? conn_.c_dn.bv_val : "", conn_.c_dn.bv_len);
  return o;
}

void FrontendTest::ExpectAlikeTracedOrNot(RequestHandler *decoder, ber_tag_t tag,
                                          const std::string &body) {
  // The index runs one past the last byte, and that extra round sends the body unchanged once.
  // With eight values per byte, a body of 20 bytes makes 8 * 20 + 1 = 161 comparisons, each of two
  // runs.
  for (std::size_t at = 0; at <= body.size(); ++at) {
    for (const unsigned char byte : {0x00, 0x01, 0x04, 0x30, 0x7f, 0x80, 0x84, 0xff}) {
      std::string request = body;
      if (at < body.size()) request[at] = static_cast<char>(byte);
      const Outcome read = RunAtBerLevel(decoder, tag, request, 0);
      const Outcome traced = RunAtBerLevel(decoder, tag, request, LBER_DEBUG_CONNS);
      EXPECT_TRUE(read == traced) << "byte " << at << " set to " << static_cast<int>(byte);
      if (at == body.size()) break;  // the request as it is
    }
  }
}

BackendDB *FrontendTest::AddDb(const char *suffix) {
  BackendDB *be = backend_db_init("memdb", nullptr, -1, nullptr);
  if (be == nullptr) return nullptr;
  berval given, normal;
  ber_str2bv(suffix, 0, 1, &given);
  ber_str2bv(suffix, 0, 1, &normal);
  // The arrays take over the duplicated strings, so they are not freed here.
  ber_bvarray_add(&be->be_suffix, &given);
  ber_bvarray_add(&be->be_nsuffix, &normal);
  core_test::memdb_of(be)->label = suffix;
  return be;
}

}  // namespace frontend_test
