// The extended operations in this process on the test connection: the registry and the root
// DSE's list, the request decoder and the frontend's answers, who-am-I, the StartTLS refusal
// table, the cancel checks and its hand-shake with the cancelled operation's worker, and the
// password helpers (request and response values, generation, hashing, the credential check).
#include <chrono>
#include <cstring>
#include <thread>

#include "auth/password.h"
#include "base/config.h"
#include "base/connection_settings.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "case_name.h"
#include "frontend/extended.h"
#include "frontend_fixture.h"
#include "model/modification.h"
#include "schema/internal_schema.h"
#include "schema/oid_macro.h"
#include "send/send.h"
#include "vds/util.h"

namespace frontend_test {
namespace {

// What the test connection's extended slot was given.
struct SentExtended {
  // No LDAP result code is negative, so -1 shows that nothing was recorded.
  int err = -1;
  std::string text;
  // Tells a response without a value from one whose value is empty; who-am-I for an anonymous
  // requester sends the latter.
  bool has_value = false;
  std::string value;
  std::vector<std::string> refs;
};

// The recorder is a plain function and has no pointer to the fixture, so the record is shared
// through this static. SetUp and Extended empty it, otherwise answers of an earlier request would
// be counted.
std::vector<SentExtended> &sent_extended() {
  static std::vector<SentExtended> all;
  return all;
}

// Copies the reply's text, value and URLs into strings, so the test can look at them after the
// operation has let go of its memory.
void record_extended(Operation *, Reply *rs) {
  SentExtended s;
  s.err = rs->sr_err;
  s.text = rs->sr_text != nullptr ? rs->sr_text : "";
  if (rs->sr_rspdata != nullptr) {
    s.has_value = true;
    s.value.assign(rs->sr_rspdata->bv_val != nullptr ? rs->sr_rspdata->bv_val : "",
                   rs->sr_rspdata->bv_len);
  }
  // The array ends at the first element with a null bv_val.
  for (BervalArray r = rs->sr_ref; r != nullptr && r->bv_val != nullptr; ++r)
    s.refs.emplace_back(r->bv_val, r->bv_len);
  sent_extended().push_back(s);
}

// An ExtendedRequest with the name and, when given, the value.
std::string ExtendedBody(const std::string &oid, const std::string *value) {
  // In LDAP, 0x77 is the tag of an extended request, 0x80 that of its name and 0x81 that of its
  // value. The "t" in the format sets the tag of the element written next.
  return Encode([&](BerElement *ber) {
    ber_printf(ber, "t{ts", ber_tag_t{0x77}, ber_tag_t{0x80}, oid.c_str());
    // A null pointer leaves the element out, while an empty string still writes it with length 0.
    // Handlers must tell these two apart, so the value is not passed as a plain string.
    if (value != nullptr) ber_printf(ber, "to", ber_tag_t{0x81}, value->data(), value->size());
    ber_printf(ber, "N}");
  });
}

// A sequence holding one integer: message ID 5 becomes the bytes 30 03 02 01 05.
std::string CancelValue(int msgid) {
  return Encode([&](BerElement *ber) { ber_printf(ber, "{i}", msgid); });
}

// The loop variable is unsigned because a plain char from 0x80 up may be negative, and its shifted
// value would then index before the digits. The byte 0x80 gives "80".
std::string Hex(const std::string &s) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : s) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

// Returns the values in stored order, and an empty list when the entry lacks the attribute.
std::vector<std::string> Values(Entry *e, AttributeDescription *ad) {
  std::vector<std::string> out;
  Attribute *a = attr_find(e->e_attrs, ad);
  for (BervalArray v = a != nullptr ? a->a_vals : nullptr; v != nullptr && v->bv_val != nullptr;
       ++v)
    out.emplace_back(v->bv_val, v->bv_len);
  return out;
}

// This handler and the next differ so that a lookup shows which of the two is registered.
int EchoHandler(Operation *, Reply *) { return LDAP_SUCCESS; }
int OtherHandler(Operation *, Reply *) { return LDAP_COMPARE_TRUE; }

// Adds the extended operation registry and a recorder for extended responses to the frontend
// fixture. Tests that need StartTLS register it themselves with starttls_load.
class ExtendedTest : public FrontendTest {
 protected:
  void SetUp() override {
    FrontendTest::SetUp();
    sent_extended().clear();
    // Extended responses go to their own slot, apart from plain results, which land in sent().
    // That is how a test knows which kind of answer went out.
    conn_.c_send_ldap_extended = record_extended;
    ASSERT_EQ(extops_init(), 0);
  }
  void TearDown() override {
    extops_kill();
    // A test may have set this to the address of one of its local variables, which no longer
    // exists here.
    vds_tls_ctx = nullptr;
    FrontendTest::TearDown();
  }

  // Stores the same text as both the DN and the normalized DN, with no normalizing. A caller whose
  // test looks up an entry must pass the normalized form, as PasswordModifyTest does with
  // cn=a,o=org.
  void BindAs(const char *dn) {
    berval bv = Bv(dn);
    ber_dupbv(&conn_.c_dn, &bv);
    ber_dupbv(&conn_.c_ndn, &bv);
  }

  // Runs an extended request: what was sent in answer (one extended response or result).
  SentExtended Extended(const std::string &oid, const std::string *value, int msgid = 1) {
    // Both records are emptied first, so the counts below belong to this request alone.
    sent_extended().clear();
    sent().clear();
    Run(do_extended, 0x77, ExtendedBody(oid, value), msgid);
    // The normal case: one extended response and no plain result.
    if (sent_extended().size() == 1 && sent().empty()) return sent_extended()[0];
    SentExtended none;
    // A lone plain result is returned with "result: " before its text, so that an unknown OID
    // reads "result: unsupported extended operation". Any other mix, such as no answer or two,
    // leaves err at -1, which matches no expected code.
    if (sent_extended().empty() && sent().size() == 1) {
      none.err = sent()[0].err;
      none.text = "result: " + sent()[0].text;
    }
    return none;
  }
};

// ---- Registry ----------------------------------------------------------------------------------

TEST_F(ExtendedTest, TheBuiltInsAreListedNewestFirst) {
  EXPECT_STREQ(get_supported_extop(0)->bv_val, vds_EXOP_MODIFY_PASSWD);
  EXPECT_STREQ(get_supported_extop(1)->bv_val, vds_EXOP_WHOAMI);
  EXPECT_STREQ(get_supported_extop(2)->bv_val, vds_EXOP_CANCEL);
  // Indexes outside the list, past the end or negative, give null, which is how a caller walking
  // the list finds its end.
  EXPECT_EQ(get_supported_extop(3), nullptr);
  EXPECT_EQ(get_supported_extop(-1), nullptr);
  berval passwd = Bv(vds_EXOP_MODIFY_PASSWD);
  EXPECT_EQ(find_extop(extop_registry, &passwd)->flags, VDS_EXOP_WRITES);
  // Byte for byte, the same length.
  berval prefix = Bv("1.3.6.1.1.8");
  // Nine characters leave "1.3.6.1.1", while the bytes behind them still complete the cancel OID.
  // A lookup that ignored the length would find cancel here.
  prefix.bv_len = 9;
  EXPECT_EQ(find_extop(extop_registry, &prefix), nullptr);
}

// A second registration fails and leaves the first handler in place, unless the last argument asks
// for replacement.
TEST_F(ExtendedTest, AnOidIsRegisteredOnceUnlessReplaced) {
  berval oid = Bv("1.2.3.4");
  EXPECT_EQ(load_extop2(&oid, 0, EchoHandler, 0), 0);
  EXPECT_EQ(load_extop2(&oid, 0, OtherHandler, 0), -1);
  EXPECT_EQ(find_extop(extop_registry, &oid)->handler, EchoHandler);
  // Replacement changes the handler and the flags together.
  EXPECT_EQ(load_extop2(&oid, VDS_EXOP_UNLISTED, OtherHandler, 1), 0);
  EXPECT_EQ(find_extop(extop_registry, &oid)->handler, OtherHandler);
  EXPECT_EQ(find_extop(extop_registry, &oid)->flags, VDS_EXOP_UNLISTED);
  // The replaced entry still heads the list and appears once. Being unlisted does not hide it from
  // get_supported_extop; it is left out in the root DSE.
  EXPECT_STREQ(get_supported_extop(0)->bv_val, "1.2.3.4");
  EXPECT_STREQ(get_supported_extop(1)->bv_val, vds_EXOP_MODIFY_PASSWD);

  // The refused inputs are an empty OID, a null one, a null handler, and a name that is neither a
  // numeric OID nor a defined macro.
  berval empty = Bv("");
  EXPECT_EQ(load_extop2(&empty, 0, EchoHandler, 0), -1);
  EXPECT_EQ(load_extop2(nullptr, 0, EchoHandler, 0), -1);
  berval other = Bv("1.2.3.5");
  EXPECT_EQ(load_extop2(&other, 0, nullptr, 0), -1);
  berval unknown = Bv("noSuchMacro");
  EXPECT_EQ(load_extop2(&unknown, 0, EchoHandler, 0), -1);
}

TEST_F(ExtendedTest, AMacroNameIsRegisteredUnderItsOid) {
  // Writable arrays are used because argv holds pointers to non-const char.
  char keyword[] = "objectidentifier", name[] = "myExop", value[] = "1.3.6.1.4.1.99.7";
  char *argv[] = {keyword, name, value, nullptr};
  ConfigContext c{};
  c.argc = 3;
  c.argv = argv;
  ASSERT_EQ(parse_oidm(&c, 0, nullptr), 0);
  berval macro = Bv("myExop");
  EXPECT_EQ(load_extop2(&macro, 0, EchoHandler, 0), 0);
  berval numeric = Bv("1.3.6.1.4.1.99.7");
  // The macro is resolved when the operation is registered, so requests find it by the numeric
  // OID, and the macro's name is not a key.
  ASSERT_NE(find_extop(extop_registry, &numeric), nullptr);
  EXPECT_EQ(find_extop(extop_registry, &macro), nullptr);
  // Drops the macro again so that it does not stay defined for later tests.
  oidm_destroy();
}

TEST_F(ExtendedTest, TheRootDseListsWhatIsNotUnlistedInRegistryOrder) {
  berval hidden = Bv("1.2.3.4");
  ASSERT_EQ(load_extop2(&hidden, VDS_EXOP_UNLISTED, EchoHandler, 0), 0);
  ASSERT_EQ(starttls_load(), 0);
  Entry *e = entry_alloc();
  ASSERT_EQ(exop_root_dse_info(e), 0);
  EXPECT_EQ(Values(e, vds_schema.si_ad_supportedExtension),
            (std::vector<std::string>{vds_EXOP_START_TLS, vds_EXOP_MODIFY_PASSWD,
                                      vds_EXOP_WHOAMI, vds_EXOP_CANCEL}));
  entry_free(e);
}

// ---- Decoder, frontend and who-am-I -------------------------------------------------------------

TEST_F(ExtendedTest, TheFrontendAnswers) {
  const std::string empty;
  const std::string some = "x";
  // An unknown OID is answered with a plain result rather than an extended response, hence the
  // "result: " that Extended adds.
  SentExtended got = Extended("1.2.3.99", nullptr);
  EXPECT_EQ(got.err, LDAP_PROTOCOL_ERROR);
  EXPECT_EQ(got.text, "result: unsupported extended operation");

  // An empty value is still a value, and who-am-I refuses it just like one with content.
  got = Extended(vds_EXOP_WHOAMI, &empty);
  EXPECT_EQ(got.err, LDAP_PROTOCOL_ERROR);
  EXPECT_EQ(got.text, "no request data expected");
  EXPECT_FALSE(got.has_value);
  got = Extended(vds_EXOP_WHOAMI, &some);
  EXPECT_EQ(got.err, LDAP_PROTOCOL_ERROR);

  got = Extended(vds_EXOP_WHOAMI, nullptr);
  EXPECT_EQ(got.err, LDAP_SUCCESS);
  // For an anonymous requester the value is present but empty, not left out.
  EXPECT_TRUE(got.has_value);
  EXPECT_EQ(got.value, "");

  BindAs("cn=A,o=org");
  got = Extended(vds_EXOP_WHOAMI, nullptr);
  EXPECT_EQ(got.err, LDAP_SUCCESS);
  EXPECT_EQ(got.value, "dn:cn=A,o=org");
}

// A handler's referral without URLs gets the default referral, or becomes 53 without one.
int ReferralHandler(Operation *, Reply *) { return LDAP_REFERRAL; }
// RESULT_NO_REPLY tells the frontend to send nothing at all.
int SilentHandler(Operation *, Reply *) { return RESULT_NO_REPLY; }

// The handler is the same in both halves; default_referral alone decides between code 53 and a
// real referral.
TEST_F(ExtendedTest, AReferralWithoutUrlsGetsTheDefaultReferral) {
  berval oid = Bv("1.2.3.4");
  ASSERT_EQ(load_extop2(&oid, 0, ReferralHandler, 0), 0);
  SentExtended got = Extended("1.2.3.4", nullptr);
  EXPECT_EQ(got.err, LDAP_UNWILLING_TO_PERFORM);
  EXPECT_EQ(got.text, "referral missing");

  berval url = Bv("ldap://other.example/");
  berval copy;
  ber_dupbv(&copy, &url);
  // The array keeps the berval it is given, so it gets a heap copy and not the one that points to
  // the literal.
  ber_bvarray_add(&default_referral, &copy);
  got = Extended("1.2.3.4", nullptr);
  EXPECT_EQ(got.err, LDAP_REFERRAL);
  EXPECT_EQ(got.refs, std::vector<std::string>{"ldap://other.example"});

  berval silent = Bv("1.2.3.5");
  ASSERT_EQ(load_extop2(&silent, 0, SilentHandler, 0), 0);
  sent_extended().clear();
  // Run is called directly because the expected outcome is silence in both records. The second one
  // is still empty from the call to Extended before.
  Run(do_extended, 0x77, ExtendedBody("1.2.3.5", nullptr));
  EXPECT_TRUE(sent_extended().empty());
  EXPECT_TRUE(sent().empty());
}

// ---- StartTLS ----------------------------------------------------------------------------------

TEST_F(ExtendedTest, StartTlsRefusals) {
  // SetUp registers the built-ins without StartTLS, so it is loaded here before the first request.
  ASSERT_EQ(starttls_load(), 0);
  const std::string empty;
  SentExtended got = Extended(vds_EXOP_START_TLS, &empty);
  EXPECT_EQ(got.err, LDAP_PROTOCOL_ERROR);
  EXPECT_EQ(got.text, "no request data expected");

  // No context and no default referral; a bound connection is made anonymous first.
  BindAs("cn=A,o=org");
  std::string log;
  sent_extended().clear();
  RunLogged(do_extended, 0x77, ExtendedBody(vds_EXOP_START_TLS, nullptr), &log);
  ASSERT_EQ(sent_extended().size(), 1u);
  EXPECT_EQ(sent_extended().back().err, LDAP_UNAVAILABLE);
  EXPECT_EQ(sent_extended().back().text, "Could not initialize TLS");
  // The DN is gone although the request failed: the connection is made anonymous before the lack
  // of a TLS context is noticed.
  EXPECT_TRUE(BER_BVISEMPTY(&conn_.c_dn));
  EXPECT_EQ(conn_.c_is_tls, 0);

  // tls_authc disallowed with tls_2_anon: the bound connection stays bound and is refused.
  BindAs("cn=A,o=org");
  // The DN was set again above, because the previous request had dropped it.
  global_disallows = VDS_DISALLOW_TLS_2_ANON | VDS_DISALLOW_TLS_AUTHC;
  got = Extended(vds_EXOP_START_TLS, nullptr);
  EXPECT_EQ(got.err, LDAP_OPERATIONS_ERROR);
  EXPECT_EQ(got.text, "cannot start TLS after authentication");
  EXPECT_FALSE(BER_BVISEMPTY(&conn_.c_dn));
  // With the two bits cleared, the following requests no longer stop at the refusal for
  // authenticated connections.
  global_disallows = 0;

  // With a default referral the answer refers.
  berval url = Bv("ldap://other.example/");
  berval copy;
  ber_dupbv(&copy, &url);
  ber_bvarray_add(&default_referral, &copy);
  // There is still no TLS context, yet the answer changes from unavailable to a referral, because
  // a default referral now exists.
  got = Extended(vds_EXOP_START_TLS, nullptr);
  EXPECT_EQ(got.err, LDAP_REFERRAL);
  EXPECT_EQ(got.refs, std::vector<std::string>{"ldap://other.example"});

  // Another operation of the connection is outstanding.
  int fake_ctx = 0;
  // The test stops before any handshake and needs just a non-null pointer here, so the address of
  // an int will do.
  vds_tls_ctx = &fake_ctx;
  // The header must be linked before the operation is queued. Its message ID 7 differs from the 1
  // that Extended uses, so it counts as another operation.
  OperationBuffer other{};
  other.ob_op.o_hdr = &other.ob_hdr;
  other.ob_hdr.oh_msgid = 7;
  operation_queue_append(&conn_.c_pending_ops, &other.ob_op);
  got = Extended(vds_EXOP_START_TLS, nullptr);
  EXPECT_EQ(got.err, LDAP_OPERATIONS_ERROR);
  EXPECT_EQ(got.text, "cannot start TLS when operations are outstanding");
  // Taken out so that the next request can succeed, and because the queue would otherwise point to
  // a local variable after the test.
  operation_queue_remove(&conn_.c_pending_ops, &other.ob_op);

  // Success marks the connection for the handshake; a second request is refused.
  got = Extended(vds_EXOP_START_TLS, nullptr);
  EXPECT_EQ(got.err, LDAP_SUCCESS);
  EXPECT_EQ(conn_.c_is_tls, 1);
  // The handler does not run the handshake itself; this mark leaves it for later, after the
  // success response has gone out in plain text.
  EXPECT_EQ(conn_.c_needs_tls_accept, 1);
  got = Extended(vds_EXOP_START_TLS, nullptr);
  EXPECT_EQ(got.err, LDAP_OPERATIONS_ERROR);
  EXPECT_EQ(got.text, "TLS already started");
  // Returns the connection to its plain state before the fixture tears it down.
  conn_.c_is_tls = conn_.c_needs_tls_accept = 0;
}

// Dropping the identity must leave a trace in the log, since later operations of the connection
// run as anonymous.
TEST_F(ExtendedTest, StartTlsLogsTheAnonymousAuthorization) {
  ASSERT_EQ(starttls_load(), 0);
  BindAs("cn=A,o=org");
  const int saved = vds_debug;
  // Statistics logging is switched on for this one request, and the old level is restored before
  // the checks.
  vds_debug = VDS_LOG_STATS;
  ::testing::internal::CaptureStderr();
  Run(do_extended, 0x77, ExtendedBody(vds_EXOP_START_TLS, nullptr));
  const std::string log = ::testing::internal::GetCapturedStderr();
  vds_debug = saved;
  EXPECT_NE(log.find("conn=1000 op=1 STARTTLS\n"), std::string::npos) << log;
  EXPECT_NE(log.find("conn=1000 op=1 AUTHZ anonymous mech=starttls ssf=0\n"), std::string::npos)
      << log;
}

// ---- Cancel ------------------------------------------------------------------------------------

// An operation of the test connection with a message ID, on one of its queues.
struct QueuedOp {
  // Holds the header and the operation together, zeroed at the start, so o_abandon and o_cancel
  // begin at 0.
  OperationBuffer buf{};
  // The queue stores the address of buf, so a QueuedOp has to stay where it was built and must not
  // be copied.
  QueuedOp(OperationQueue *q, int msgid, ber_tag_t tag) {
    buf.ob_op.o_hdr = &buf.ob_hdr;
    buf.ob_op.o_tag = tag;
    buf.ob_hdr.oh_msgid = msgid;
    queue = q;
    operation_queue_append(q, &buf.ob_op);
  }
  // Takes the operation off the queue before its memory goes, also when an ASSERT leaves the test
  // early.
  ~QueuedOp() { operation_queue_remove(queue, &buf.ob_op); }
  Operation *op() { return &buf.ob_op; }
  OperationQueue *queue;
};

struct CancelCase {
  const char *name;
  std::string value;  // "" for a request without value
  int err;
  const char *text;
};

// All rows run against the same three queued operations, and the message ID in the value picks the
// one that is meant.
class CancelRefusals : public ExtendedTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelRefusals, AnswerAsTheTableSays) {
  const CancelCase &k = GetParam();
  // ID 5 waits and has not started, 6 is a running bind, and 8 is already being cancelled.
  QueuedOp pending(&conn_.c_pending_ops, 5, LDAP_REQ_SEARCH);
  QueuedOp bind(&conn_.c_ops, 6, LDAP_REQ_BIND);
  QueuedOp cancelled(&conn_.c_ops, 8, LDAP_REQ_SEARCH);
  cancelled.op()->o_cancel = VDS_CANCEL_REQUESTED;
  // The cancel itself uses message ID 20, which none of the queued operations has. An empty table
  // value stands for no value at all.
  const SentExtended got =
      Extended(vds_EXOP_CANCEL, k.value.empty() ? nullptr : &k.value, 20);
  EXPECT_EQ(got.err, k.err);
  EXPECT_EQ(got.text, k.text);
  // A refused cancel must leave its target running, so neither operation may be marked as
  // abandoned.
  EXPECT_EQ(bind.op()->o_abandon, 0);
  EXPECT_EQ(pending.op()->o_abandon, 0);
}

// The codes 119 and 121 are the standard ones for no such operation and cannot cancel.
// NotASequence is a bare integer 5 with no sequence around it. A negative ID is a protocol error,
// while 0 passes that check and is then simply not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, CancelRefusals,
    ::testing::Values(
        CancelCase{"NoValue", "", LDAP_PROTOCOL_ERROR, "no message ID supplied"},
        CancelCase{"NotASequence", std::string("\x02\x01\x05", 3), LDAP_PROTOCOL_ERROR,
                   "message ID parse failed"},
        CancelCase{"Negative", CancelValue(-3), LDAP_PROTOCOL_ERROR, "message ID invalid"},
        CancelCase{"Unknown", CancelValue(9), 119, "message ID not found"},
        CancelCase{"UnknownZero", CancelValue(0), 119, "message ID not found"},
        CancelCase{"Pending", CancelValue(5), 121, "too busy for Cancel, try Abandon instead"},
        CancelCase{"Bind", CancelValue(6), 121, ""},
        CancelCase{"AlreadyCancelled", CancelValue(8), LDAP_OPERATIONS_ERROR,
                   "message ID already being cancelled"}),
    vds_test::ByName());

// The cancel waits until the target's worker has reported its outcome and then releases it.
struct HandshakeCase {
  const char *name;
  int outcome;  // what the target's worker reports
  int err;      // the cancel's answer
};

// Runs the one exchange that needs two threads: the test's thread performs the cancel and a second
// plays the worker of the operation being cancelled.
class CancelHandshake : public ExtendedTest,
                        public ::testing::WithParamInterface<HandshakeCase> {};

// The cancel marks the target as abandoned and waits. The worker sees the mark, reports its
// outcome and waits in turn; the cancel takes the outcome as its answer and sets the state to
// done, which releases the worker.
TEST_P(CancelHandshake, AnswersWithTheTargetsOutcome) {
  const HandshakeCase &k = GetParam();
  QueuedOp target(&conn_.c_ops, 4, LDAP_REQ_SEARCH);
  Operation *t = target.op();
  // Starts at -1, so the last check fails if the worker never got its release.
  int released = -1;
  std::thread worker([&] {
    // The target's worker: stops when it sees itself abandoned, by when the cancel's request
    // is known, reports, and waits to be released.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop gives up after ten seconds, so a cancel that never marks the target fails the next
    // check instead of spinning forever.
    while (t->o_abandon == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(t->o_abandon, 1);
    EXPECT_EQ(t->o_cancel, VDS_CANCEL_REQUESTED);
    // Must come after the mark was seen: the report replaces the requested state that the line
    // above checks.
    connection_cancel_state(t, k.outcome);
    released = connection_cancel_wait(t, VDS_CANCEL_NONE, VDS_CANCEL_DONE);
  });
  const std::string value = CancelValue(4);
  // Blocks until the worker has reported, so the worker has to be started first.
  const SentExtended got = Extended(vds_EXOP_CANCEL, &value, 9);
  // The join must precede the check of released, a plain variable that the worker writes.
  worker.join();
  EXPECT_EQ(got.err, k.err);
  EXPECT_EQ(released, VDS_CANCEL_DONE);
}

// An acknowledged stop makes the cancel succeed with 0. Code 120, too late, is passed through to
// the client unchanged.
INSTANTIATE_TEST_SUITE_P(Outcomes, CancelHandshake,
                         ::testing::Values(HandshakeCase{"Stopped", VDS_CANCEL_ACKNOWLEDGED, 0},
                                           HandshakeCase{"TooLate", 120, 120}),
                         vds_test::ByName());

// The request names its own message ID, 3. Waiting for the target would mean waiting for itself,
// so it marks itself abandoned and returns with no reply.
TEST_F(ExtendedTest, ACancelOfItselfStopsUnanswered) {
  QueuedOp self(&conn_.c_ops, 3, LDAP_REQ_EXTENDED);
  Operation *o = self.op();
  // cancel_extop is called without the frontend, so the connection and the request value have to
  // be set by hand.
  o->o_hdr->oh_conn = &conn_;
  const std::string value = CancelValue(3);
  berval v = Bv(value);
  o->ore_reqdata = &v;
  Reply rs{};
  EXPECT_EQ(cancel_extop(o, &rs), RESULT_NO_REPLY);
  EXPECT_EQ(o->o_abandon, 1);
  // The state is back to none, so nobody is left waiting for this operation to report.
  EXPECT_EQ(o->o_cancel, VDS_CANCEL_NONE);
  // Once abandoned, a cancel refuses.
  EXPECT_EQ(cancel_extop(o, &rs), LDAP_OPERATIONS_ERROR);
  EXPECT_STREQ(rs.sr_text, "tried to abandon or cancel this operation");
}

// ---- Password helpers ---------------------------------------------------------------------------

std::string Element(unsigned tag, const std::string &bytes) {
  // Writes the length as a single byte, which in BER holds for contents below 128 bytes.
  // Element(0x81, "old") gives 81 03 6f 6c 64.
  return std::string(1, static_cast<char>(tag)) + static_cast<char>(bytes.size()) + bytes;
}
// The limit on the length applies to the whole content here. An empty string gives 30 00, a valid
// empty sequence.
std::string Sequence(const std::string &content) { return Element(0x30, content); }

struct ParseCase {
  const char *name;
  std::string value;
  // When false, the parser gets a null pointer for the identity, which means that the caller does
  // not accept one.
  bool offer_id;
  int err;
  const char *text;  // "" when none
  const char *id;
  const char *oldpw;
  const char *newpw;
};

class PasswdParse : public ::testing::TestWithParam<ParseCase> {};

// Needs no server state: the parser works on the value alone, so the plain TestWithParam is
// enough.
TEST_P(PasswdParse, DecodesOrRefuses) {
  const ParseCase &k = GetParam();
  berval value = Bv(k.value);
  berval id{}, oldpw{}, newpw{};
  const char *text = nullptr;
  const int rc =
      vds_passwd_parse(&value, k.offer_id ? &id : nullptr, &oldpw, &newpw, &text);
  // The value is read, never written: it decodes the same way again.
  EXPECT_EQ(std::string(value.bv_val, value.bv_len), k.value);
  EXPECT_EQ(rc, k.err);
  EXPECT_STREQ(text != nullptr ? text : "", k.text);
  // On a refusal the code and the text are the whole result, and the outputs are not looked at.
  if (rc != LDAP_SUCCESS) return;
  EXPECT_EQ(std::string(id.bv_val != nullptr ? id.bv_val : "", id.bv_len), k.id);
  EXPECT_EQ(std::string(oldpw.bv_val != nullptr ? oldpw.bv_val : "", oldpw.bv_len), k.oldpw);
  EXPECT_EQ(std::string(newpw.bv_val != nullptr ? newpw.bv_val : "", newpw.bv_len), k.newpw);
}

// Tag 0x80 is the user identity, 0x81 the old password and 0x82 the new one; all are optional but
// must come in this order. A value of zero bytes is an error, while an empty sequence is a valid
// request with nothing given. In Truncated, the inner element claims 9 bytes and just 2 follow.
INSTANTIATE_TEST_SUITE_P(
    Values, PasswdParse,
    ::testing::Values(
        ParseCase{"EmptySequence", Sequence(""), true, 0, "", "", "", ""},
        ParseCase{"AllThree",
                  Sequence(Element(0x80, "cn=a") + Element(0x81, "old") + Element(0x82, "new")),
                  true, 0, "", "cn=a", "old", "new"},
        ParseCase{"NewOnly", Sequence(Element(0x82, "n")), true, 0, "", "", "", "n"},
        ParseCase{"EmptyValue", "", true, LDAP_PROTOCOL_ERROR, "empty request data field", "",
                  "", ""},
        ParseCase{"NotASequence", Element(0x04, "x"), true, LDAP_PROTOCOL_ERROR, "", "", "", ""},
        ParseCase{"OutOfOrder", Sequence(Element(0x81, "old") + Element(0x80, "cn=a")), true,
                  LDAP_PROTOCOL_ERROR, "data decoding error", "", "", ""},
        ParseCase{"Trailing", Sequence(Element(0x82, "n") + Element(0x04, "x")), true,
                  LDAP_PROTOCOL_ERROR, "data decoding error", "", "", ""},
        ParseCase{"Truncated", std::string("\x30\x04\x82\x09" "ab", 6), true,
                  LDAP_PROTOCOL_ERROR, "data decoding error", "", "", ""},
        ParseCase{"EmptyOld", Sequence(Element(0x81, "")), true, LDAP_UNWILLING_TO_PERFORM,
                  "old password value is empty", "", "", ""},
        ParseCase{"EmptyNew", Sequence(Element(0x82, "")), true, LDAP_UNWILLING_TO_PERFORM,
                  "new password value is empty", "", "", ""},
        ParseCase{"IdNotOffered", Sequence(Element(0x80, "cn=a")), false,
                  LDAP_UNWILLING_TO_PERFORM, "user must change own password", "", "", ""}),
    vds_test::ByName());

TEST(PasswdHelpers, WithoutValueNothingIsGiven) {
  berval id{}, newpw{};
  const char *text = nullptr;
  // A null value is a request without data and succeeds, leaving the outputs null.
  EXPECT_EQ(vds_passwd_parse(nullptr, &id, nullptr, &newpw, &text), LDAP_SUCCESS);
  EXPECT_TRUE(BER_BVISNULL(&id));
  EXPECT_TRUE(BER_BVISNULL(&newpw));
  // An element that is not offered is refused.
  const std::string old_given = Sequence(Element(0x81, "old"));
  berval value = Bv(old_given);
  // The null third argument says that no old password is accepted. The call after it does the same
  // for the new password, and each has its own text.
  EXPECT_EQ(vds_passwd_parse(&value, &id, nullptr, &newpw, &text), LDAP_UNWILLING_TO_PERFORM);
  EXPECT_STREQ(text, "use bind to verify old password");
  const std::string new_given = Sequence(Element(0x82, "new"));
  value = Bv(new_given);
  EXPECT_EQ(vds_passwd_parse(&value, &id, nullptr, nullptr, &text), LDAP_UNWILLING_TO_PERFORM);
  EXPECT_STREQ(text, "user specified passwords disallowed");
}

// Read the bytes as 30 06, a sequence of 6 bytes, then 80 04, the generated password of 4 bytes,
// then 61 to 64, "abcd".
TEST(PasswdHelpers, TheResponseCarriesTheGeneratedPassword) {
  berval pw = Bv("abcd");
  berval *out = vds_passwd_return(&pw);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Hex(std::string(out->bv_val, out->bv_len)), "3006800461626364");
  // The response value belongs to the caller, who frees it.
  ber_bvfree(out);
}

TEST(PasswdHelpers, GeneratedPasswordsHaveEightCharacters) {
  berval a{}, b{};
  vds_passwd_generate(&a);
  vds_passwd_generate(&b);
  ASSERT_EQ(a.bv_len, 8u);
  ASSERT_EQ(b.bv_len, 8u);
  // Two passwords in a row must differ, which a generator that returned a constant would fail.
  EXPECT_NE(std::string(a.bv_val, a.bv_len), std::string(b.bv_val, b.bv_len));
  ber_memfree(a.bv_val);
  ber_memfree(b.bv_val);
}

// With nothing configured the scheme is {SSHA}; with a list, its first element is used, here
// {MD5}.
TEST(PasswdHelpers, HashingUsesTheFirstConfiguredScheme) {
  berval pw = Bv("secret");
  berval hash{};
  const char *text = nullptr;
  vds_passwd_hash(&pw, &hash, &text);
  ASSERT_FALSE(BER_BVISEMPTY(&hash));
  EXPECT_EQ(std::string(hash.bv_val, 6), "{SSHA}");
  // The hash contains a random salt, so it cannot be compared with a fixed string. It is checked
  // by verifying the password against it, where 0 means a match.
  EXPECT_EQ(lutil_passwd(&hash, &pw, nullptr, &text), 0);
  ber_memfree(hash.bv_val);

  char md5[] = "{MD5}", ssha[] = "{SSHA}";
  char *schemes[] = {md5, ssha, nullptr};
  // The global now points to a local array. It is set back to null right after the call, before an
  // ASSERT could leave the test with it still in place.
  default_passwd_hash = schemes;
  vds_passwd_hash(&pw, &hash, &text);
  default_passwd_hash = nullptr;
  ASSERT_FALSE(BER_BVISEMPTY(&hash));
  EXPECT_EQ(std::string(hash.bv_val, 5), "{MD5}");
  ber_memfree(hash.bv_val);

  // Cleared first, so a non-null text afterwards must come from the failing call.
  text = nullptr;
  vds_passwd_hash_type(&pw, &hash, "{NOPE}", &text);
  // An unknown scheme yields an empty hash, so callers must test for that before they store the
  // result.
  EXPECT_TRUE(BER_BVISEMPTY(&hash));
  EXPECT_NE(text, nullptr);
}

TEST_F(ExtendedTest, TheCredentialMatchesAnyValue) {
  Extended(vds_EXOP_WHOAMI, nullptr);  // leaves an operation of the test connection in op()
  berval pw = Bv("secret");
  berval hash{};
  const char *text = nullptr;
  vds_passwd_hash_type(&pw, &hash, "{SSHA}", &text);
  Entry *e = entry_alloc();
  berval plain = Bv("plain");
  // One value is hashed and the other is plain text; a credential that fits either is accepted.
  // The entry keeps its own copy, as the hash is freed below while the entry is still in use.
  ASSERT_EQ(attr_merge_one(e, vds_schema.si_ad_userPassword, &hash, nullptr), 0);
  ASSERT_EQ(attr_merge_one(e, vds_schema.si_ad_userPassword, &plain, nullptr), 0);
  ber_memfree(hash.bv_val);
  Attribute *a = attr_find(e->e_attrs, vds_schema.si_ad_userPassword);
  ASSERT_NE(a, nullptr);
  struct Row {
    const char *cred;
    int want;
  };
  // The row "secre" is a prefix of the right password and must fail, which shows that the whole
  // length is compared.
  for (const Row &r : {Row{"secret", 0}, Row{"plain", 0}, Row{"wrong", 1}, Row{"secre", 1}}) {
    // The credential lies inside a larger buffer, as in a request; its next byte stays.
    std::string buffer = std::string(r.cred) + "X";
    // The length leaves out the X, as a password inside a request is followed by other bytes and
    // not by a null.
    berval cred{std::strlen(r.cred), buffer.data()};
    EXPECT_EQ(vds_passwd_check(op(), nullptr, a, &cred, &text), r.want) << r.cred;
    // The check must not write behind the credential, where the rest of a request would be.
    EXPECT_EQ(buffer.back(), 'X');
  }
  entry_free(e);
}

// Long credentials are copied off the stack: each length checks whole, on both sides of
// where the copy moves, and a change in the last byte is seen.
TEST_F(ExtendedTest, CredentialsOfEveryLengthCheckWhole) {
  Extended(vds_EXOP_WHOAMI, nullptr);
  // The four lengths from 126 to 129 lie around 128, with 1 and 300 far to either side.
  for (size_t len : {1, 126, 127, 128, 129, 300}) {
    std::string password(len, 'p');
    // Changing letters make a shifted or cut copy visible, which a row of equal characters could
    // hide. At length 128 the last index is 127, and 127 % 26 is 23, so the password ends in 'x'.
    for (size_t i = 0; i < len; i++) password[i] = static_cast<char>('a' + i % 26);
    berval pw{password.size(), password.data()};
    berval hash{};
    const char *text = nullptr;
    vds_passwd_hash_type(&pw, &hash, "{SSHA}", &text);
    ASSERT_FALSE(BER_BVISEMPTY(&hash)) << len;
    Entry *e = entry_alloc();
    ASSERT_EQ(attr_merge_one(e, vds_schema.si_ad_userPassword, &hash, nullptr), 0);
    ber_memfree(hash.bv_val);
    Attribute *a = attr_find(e->e_attrs, vds_schema.si_ad_userPassword);
    ASSERT_NE(a, nullptr);
    std::string last_changed = password;
    // Flipping the lowest bit always gives a different byte: the 'x' at length 128 becomes 'y'.
    last_changed.back() = static_cast<char>(last_changed.back() ^ 1);
    // The exact password matches. The same length with another last byte fails, and so does one
    // byte more, so neither a short comparison nor a cut credential would pass.
    for (const auto &[cred_text, want] :
         {std::pair{password, 0}, std::pair{last_changed, 1}, std::pair{password + "q", 1}}) {
      std::string buffer = cred_text + "X";
      berval cred{cred_text.size(), buffer.data()};
      EXPECT_EQ(vds_passwd_check(op(), nullptr, a, &cred, &text), want) << len;
      EXPECT_EQ(buffer.back(), 'X');
    }
    entry_free(e);
  }
}

// The refusal comes even though the request carries no data that could be wrong, and no generated
// password is sent with it.
TEST_F(ExtendedTest, AnonymousRequestersMayNotChangePasswords) {
  const SentExtended got = Extended(vds_EXOP_MODIFY_PASSWD, nullptr);
  EXPECT_EQ(got.err, LDAP_STRONG_AUTH_REQUIRED);
  EXPECT_EQ(got.text, "only authenticated users may change passwords");
  EXPECT_FALSE(got.has_value);
}

TEST_F(ExtendedTest, PasswordModifyRefusals) {
  BindAs("cn=A,o=org");
  struct Row {
    std::string value;
    int err;
    const char *text;
  };
  // The empty string in the first row is sent as a present, empty value, since the loop always
  // passes a pointer. The later rows name targets that no database here holds.
  const Row rows[] = {
      {"", LDAP_PROTOCOL_ERROR, "empty request data field"},
      {Sequence(Element(0x80, "not a dn")), LDAP_INVALID_SYNTAX, "Invalid DN"},
      // No database holds the target, and an old password cannot be verified then.
      {Sequence(Element(0x80, "cn=x,o=elsewhere") + Element(0x81, "old")),
       LDAP_UNWILLING_TO_PERFORM, "unwilling to verify old password"},
      // Nor is a simple-bound requester's password changed through the SASL library.
      {Sequence(Element(0x80, "cn=x,o=elsewhere")), LDAP_UNWILLING_TO_PERFORM,
       "operation not supported for current user"},
      {Sequence(Element(0x80, "cn=A,o=org")), LDAP_UNWILLING_TO_PERFORM,
       "operation not supported for current user"},
  };
  // The requester stays bound as cn=A,o=org for all rows, so the last one asks for its own
  // password and is refused as well.
  for (const Row &r : rows) {
    const SentExtended got = Extended(vds_EXOP_MODIFY_PASSWD, &r.value);
    EXPECT_EQ(got.err, r.err) << r.text;
    EXPECT_EQ(got.text, r.text);
  }
}

// ---- Password modify on a database --------------------------------------------------------------

// What the test database's modify slot was given.
struct ModifySeen {
  // Lets tests check that a refused request did not reach the database, with 0 calls.
  int calls = 0;
  ber_tag_t tag = 0;
  // True when the inner modify runs with vds_null_cb, which keeps its own result from being sent
  // to the client.
  bool silent_callback = false;
  // Starts at -1, so a recorded 0 can be told from a slot that was not called.
  int skip_opattrs = -1;
  std::string dn;
  std::vector<std::string> values;  // of the userPassword replacement
};

// Static for the same reason as sent_extended(): the slot is a plain function without access to
// the fixture.
ModifySeen &modify_seen() {
  static ModifySeen seen;
  return seen;
}

// Stands in for the database's modify. It records the request and reports success without changing
// the entry, so the stored password stays old-pw throughout a test.
int record_modify(Operation *op, Reply *) {
  ModifySeen &seen = modify_seen();
  ++seen.calls;
  seen.tag = op->o_tag;
  seen.silent_callback = op->o_callback != nullptr && op->o_callback->cb_response == vds_null_cb;
  seen.skip_opattrs = op->orr_skip_opattrs;
  seen.dn.assign(op->o_req_ndn.bv_val, op->o_req_ndn.bv_len);
  for (Modification *m = op->orr_modlist; m != nullptr; m = m->sml_link) {
    // Other modifications in the list are passed over; what counts is the replacement of
    // userPassword.
    if (m->sml_desc != vds_schema.si_ad_userPassword || m->sml_op != LDAP_MOD_REPLACE) continue;
    for (BervalArray v = m->sml_values; v != nullptr && v->bv_val != nullptr; ++v)
      seen.values.emplace_back(v->bv_val, v->bv_len);
  }
  return LDAP_SUCCESS;
}

// A referral check that answers with a referral itself.
int sending_referral_check(Operation *op, Reply *rs) {
  // Sends its referral through the plain result slot, so it shows up in sent() and not among the
  // extended responses.
  rs->sr_err = LDAP_REFERRAL;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  return LDAP_REFERRAL;
}

// Gives the password modify operation a database to work on, with the requester cn=a,o=org stored
// in it.
class PasswordModifyTest : public ExtendedTest {
 protected:
  void SetUp() override {
    ExtendedTest::SetUp();
    modify_seen() = ModifySeen{};
    // The slots are set on the database type, so the recorder takes the place of the type's own
    // modify for databases of that type.
    core_test::memdb_type()->bi_op_modify = record_modify;
    core_test::memdb_type()->bi_chk_referrals = nullptr;
    db_ = AddDb("o=org");
    conn_.c_authz_backend = db_;
    Entry *e = core_test::add_entry(db_, "cn=a,o=org");
    berval pw = Bv("old-pw");
    // The password is stored as plain text, which the credential check also accepts.
    attr_merge_one(e, vds_schema.si_ad_userPassword, &pw, nullptr);
    // The bound name is the entry's own, so a request without an identity is about this entry.
    BindAs("cn=a,o=org");
  }
  void TearDown() override {
    // This slot belongs to the shared type and would outlive the test that set it.
    core_test::memdb_type()->bi_chk_referrals = nullptr;
    // Cleared before the base class takes the databases down, so the connection does not keep a
    // pointer to one of them.
    conn_.c_authz_backend = nullptr;
    ExtendedTest::TearDown();
  }
  BackendDB *db_ = nullptr;
};

TEST_F(PasswordModifyTest, AGeneratedPasswordIsStoredHashedOncePerScheme) {
  char md5[] = "{MD5}", ssha[] = "{SSHA}";
  char *schemes[] = {md5, ssha, nullptr};
  default_passwd_hash = schemes;
  // Gives an old password but no identity and no new one: the requester's own password is meant,
  // and the server has to generate the new one.
  const std::string value = Sequence(Element(0x81, "old-pw"));
  const SentExtended got = Extended(vds_EXOP_MODIFY_PASSWD, &value);
  // Reset before the first check, as the array it points to is local.
  default_passwd_hash = nullptr;
  EXPECT_EQ(got.err, LDAP_SUCCESS) << got.text;
  ASSERT_TRUE(got.has_value);
  // {SEQUENCE {[0] eight characters}}
  ASSERT_EQ(got.value.size(), 12u);
  // The sequence header 30 0a announces 10 bytes and the element header 80 08 announces 8, so 2 +
  // 2 + 8 makes the 12 bytes checked above. The password starts at offset 4.
  EXPECT_EQ(Hex(got.value.substr(0, 4)), "300a8008");
  const std::string generated = got.value.substr(4);

  const ModifySeen &seen = modify_seen();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.tag, LDAP_REQ_MODIFY);
  // The client must see one answer, the extended response, and no result of the inner modify.
  EXPECT_TRUE(seen.silent_callback);
  EXPECT_EQ(seen.skip_opattrs, 0);
  EXPECT_EQ(seen.dn, "cn=a,o=org");
  // Two schemes give two values in the configured order, {MD5} and then {SSHA}.
  ASSERT_EQ(seen.values.size(), 2u);
  EXPECT_EQ(seen.values[0].substr(0, 5), "{MD5}");
  EXPECT_EQ(seen.values[1].substr(0, 6), "{SSHA}");
  // Both hashes must verify against the password that was sent back, so they come from the same
  // generated text.
  for (const std::string &stored : seen.values) {
    berval hash = Bv(stored), cred = Bv(generated);
    const char *text = nullptr;
    EXPECT_EQ(lutil_passwd(&hash, &cred, nullptr, &text), 0) << stored;
  }
  // The operation is turned into a modify for the database and must be turned back afterwards: its
  // tag is extended again and its target name is null.
  EXPECT_EQ(op()->o_tag, LDAP_REQ_EXTENDED);
  EXPECT_TRUE(BER_BVISNULL(&op()->o_req_ndn));
}

// The identity is given in capitals and reaches the database as cn=a,o=org, so it is normalized on
// the way. The client knows the password it chose, and the response therefore has no value.
TEST_F(PasswordModifyTest, AChosenPasswordGetsNoResponseValue) {
  const std::string value = Sequence(Element(0x80, "CN=A,O=ORG") + Element(0x82, "chosen"));
  const SentExtended got = Extended(vds_EXOP_MODIFY_PASSWD, &value);
  EXPECT_EQ(got.err, LDAP_SUCCESS);
  EXPECT_FALSE(got.has_value);
  EXPECT_EQ(modify_seen().dn, "cn=a,o=org");
  ASSERT_EQ(modify_seen().values.size(), 1u);
  EXPECT_EQ(modify_seen().values[0].substr(0, 6), "{SSHA}");
}

// A wrong password and an entry that does not exist get the same code and text, so the answer does
// not show which names exist.
TEST_F(PasswordModifyTest, TheOldPasswordMustVerify) {
  struct Row {
    const char *dn;
    const char *old;
  };
  for (const Row &r : {Row{"cn=a,o=org", "wrong"}, Row{"cn=nobody,o=org", "old-pw"}}) {
    const std::string value = Sequence(Element(0x80, r.dn) + Element(0x81, r.old));
    const SentExtended got = Extended(vds_EXOP_MODIFY_PASSWD, &value);
    EXPECT_EQ(got.err, LDAP_UNWILLING_TO_PERFORM) << r.dn;
    EXPECT_EQ(got.text, "unwilling to verify old password");
  }
  // The old password is verified before the modify, so the database saw neither request.
  EXPECT_EQ(modify_seen().calls, 0);
}

TEST_F(PasswordModifyTest, AReplicaRefersOrRefuses) {
  // Marks the database as a replica, which must not change passwords itself.
  db_->be_flags |= VDS_DBFLAG_SINGLE_SHADOW;
  SentExtended got = Extended(vds_EXOP_MODIFY_PASSWD, nullptr);
  EXPECT_EQ(got.err, LDAP_UNWILLING_TO_PERFORM);
  EXPECT_EQ(got.text, "shadow context; no update referral");

  berval url = Bv("ldap://provider.example/");
  berval copy;
  ber_dupbv(&copy, &url);
  ber_bvarray_add(&db_->be_update_refs, &copy);
  // The same request now has an update referral to give and answers with it instead of code 53.
  // The URL again loses its final slash.
  got = Extended(vds_EXOP_MODIFY_PASSWD, nullptr);
  EXPECT_EQ(got.err, LDAP_REFERRAL);
  EXPECT_EQ(got.refs, std::vector<std::string>{"ldap://provider.example"});
  EXPECT_EQ(modify_seen().calls, 0);
  // The array, the pointer and the flag are all put back by the test, since it changed the
  // database after SetUp.
  ber_bvarray_free(db_->be_update_refs);
  db_->be_update_refs = nullptr;
  db_->be_flags &= ~VDS_DBFLAG_SINGLE_SHADOW;
}

// A referral the database's check has sent is the only answer.
TEST_F(PasswordModifyTest, AReferralCheckThatAnsweredIsNotAnsweredAgain) {
  // The check returns LDAP_REFERRAL after sending it. One plain result, no extended response and
  // no modify show that the frontend did not answer a second time.
  core_test::memdb_type()->bi_chk_referrals = sending_referral_check;
  sent().clear();
  sent_extended().clear();
  Run(do_extended, 0x77, ExtendedBody(vds_EXOP_MODIFY_PASSWD, nullptr));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].err, LDAP_REFERRAL);
  EXPECT_TRUE(sent_extended().empty());
  EXPECT_EQ(modify_seen().calls, 0);
}

// The SASL path changes the SASL user's own secret: it is taken only for a requester still
// bound by SASL naming itself (or nobody), never for another identity.
TEST_F(ExtendedTest, TheSaslPathIsOnlyForTheRequestersOwnSaslIdentity) {
  BindAs("uid=ann,cn=auth");
  // The bind method is what opens the SASL path; the DN alone does not, as the last request of
  // this test shows.
  conn_.c_authz.sai_method = LDAP_AUTH_SASL;
  struct Row {
    std::string value;
    const char *text;
  };
  // Here the empty string means that no value is sent, unlike the table in PasswordModifyRefusals.
  // A null text marks the rows that must reach the SASL path.
  const Row rows[] = {
      {"", nullptr},
      {Sequence(Element(0x82, "new")), nullptr},
      {Sequence(Element(0x80, "uid=ann,cn=auth")), nullptr},
      {Sequence(Element(0x80, "uid=bob,cn=auth")), "operation not supported for current user"},
  };
  // The SASL path is taken; the test connection has no SASL context to name the user.
  const std::string sasl_answer = std::to_string(LDAP_OTHER) + " unable to retrieve SASL username";
  for (const Row &r : rows) {
    const SentExtended got =
        Extended(vds_EXOP_MODIFY_PASSWD, r.value.empty() ? nullptr : &r.value);
    // Code and text are joined so that one comparison covers both. Bob's row, for example, gives
    // "53 operation not supported for current user".
    const std::string answer = std::to_string(got.err) + " " + got.text;
    EXPECT_EQ(answer, r.text == nullptr
                          ? sasl_answer
                          : std::to_string(LDAP_UNWILLING_TO_PERFORM) + " " + r.text);
  }
  // After a simple bind the connection is no longer bound by SASL.
  conn_.c_authz.sai_method = LDAP_AUTH_SIMPLE;
  // This is the request of the first row again, so the changed bind method is the sole cause of
  // the different answer.
  const SentExtended got = Extended(vds_EXOP_MODIFY_PASSWD, nullptr);
  EXPECT_EQ(got.text, "operation not supported for current user");
}

}  // namespace
}  // namespace frontend_test
