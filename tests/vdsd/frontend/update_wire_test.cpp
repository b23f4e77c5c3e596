// The updates and compare over the wire: requests encoded here and sent to the event loop
// running with the server's decoders of add, modify, delete, modify DN and compare in place,
// against the in-memory test database "dc=x"; every refusal's code and text from case tables,
// the notices of disconnection, the operational attributes of what was stored, and the request
// log lines. A bind here only installs the bind DN as the connection's identity.
#include <optional>
#include <regex>
#include <tuple>

#include "case_name.h"
#include "daemon/connections.h"
#include "daemon_fixture.h"
#include "model/dn.h"
#include "update_fixture.h"

namespace frontend_test {
namespace {

using daemon_test::LdapPeer;
using daemon_test::Response;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// These are full BER tag bytes, class and constructed bit included. Delete is 0x4a rather than
// 0x6a because its body is the bare DN string, a primitive element; the others wrap a sequence and
// carry the constructed bit 0x20.
constexpr ber_tag_t kAdd = 0x68, kModify = 0x66, kDelete = 0x4a, kRename = 0x6c,
                    kCompare = 0x6e, kBind = 0x60;
// The tag of an extended response, which is the form a notice of disconnection takes. A test
// compares the response's tag with it to tell an ordinary refusal from the server hanging up.
constexpr unsigned long kNotice = 0x78;

// A BER writer for one request, flattened at the end.
class Writer {
 public:
  Writer() : ber_(ber_alloc_t(LBER_USE_DER)) {}
  // The 1 frees the encoding buffer together with the element, so nothing may point into that
  // buffer once the Writer is gone.
  ~Writer() { ber_free(ber_, 1); }
  template <class... Args>
  Writer &Put(const char *fmt, Args... args) {
    // A failure sticks: after one bad ber_printf the later calls are skipped and Bytes() gives an
    // empty string. The arguments go on to a C variadic function unchecked, so their types must
    // match the format letters: a ber_tag_t for t, an int for i, e and b, a pointer and a length
    // for o.
    ok_ = ok_ && ber_printf(ber_, fmt, args...) != -1;
    return *this;
  }
  std::string Bytes() {
    berval bv{};
    // With 0 as the last argument ber_flatten2 lends its own buffer instead of allocating one. The
    // bytes are therefore copied into the string here, which also makes the call usable on a
    // temporary Writer.
    if (!ok_ || ber_flatten2(ber_, &bv, 0) != 0) return {};
    return std::string(bv.bv_val, bv.bv_len);
  }

 private:
  BerElement *ber_;
  bool ok_ = true;
};

using Attrs = std::vector<std::pair<std::string, std::vector<std::string>>>;
using Changes = std::vector<std::tuple<int, std::string, std::vector<std::string>>>;

std::string AddRequest(int msgid, const std::string &dn, const Attrs &attrs) {
  Writer w;
  // The tag given for t replaces that of the element that follows, here the sequence of the
  // operation. Three braces stay open, for the message, the operation and the attribute list, and
  // the last Put closes them.
  w.Put("{it{s{", msgid, kAdd, dn.c_str());
  for (const auto &[type, values] : attrs) {
    w.Put("{s[", type.c_str());
    // Format o takes a length, so a value may hold zero bytes. With no values the set is still
    // written, but empty, which is how the tables send a type without values.
    for (const std::string &v : values) w.Put("o", v.data(), v.size());
    w.Put("]}");
  }
  return w.Put("}}}").Bytes();
}

std::string ModifyRequest(int msgid, const std::string &dn, const Changes &changes) {
  Writer w;
  w.Put("{it{s{", msgid, kModify, dn.c_str());
  for (const auto &[op, type, values] : changes) {
    // Each change is a sequence of the operation number and a nested sequence of type and value
    // set, one level deeper than in an add; hence the two closing braces after the set.
    w.Put("{e{s[", op, type.c_str());
    for (const std::string &v : values) w.Put("o", v.data(), v.size());
    w.Put("]}}");
  }
  return w.Put("}}}").Bytes();
}

std::string DeleteRequest(int msgid, const std::string &dn) {
  // The tag lands on the string itself, so there is no inner brace as in the other requests.
  return Writer().Put("{its}", msgid, kDelete, dn.c_str()).Bytes();
}

std::string RenameRequest(int msgid, const std::string &dn, const std::string &newrdn, bool del,
                          const char *newsup = nullptr) {
  Writer w;
  w.Put("{it{ssb", msgid, kRename, dn.c_str(), newrdn.c_str(), del ? 1 : 0);
  // The new superior is optional and told apart by its context tag 0x80. A null pointer leaves the
  // element out, while an empty string would still send it, with length zero.
  if (newsup != nullptr) w.Put("ts", ber_tag_t{0x80}, newsup);
  return w.Put("}}").Bytes();
}

std::string CompareRequest(int msgid, const std::string &dn, const std::string &type,
                           const std::string &value) {
  // Type and value sit in a sequence of their own after the DN. Format s stops at the first zero
  // byte, so this helper cannot send a value that contains one.
  return Writer()
      .Put("{it{s{ss}}}", msgid, kCompare, dn.c_str(), type.c_str(), value.c_str())
      .Bytes();
}

std::string BindRequest(int msgid, const std::string &dn, int version) {
  // The tag 0x80 marks the password as simple authentication. Its text is fixed because
  // IdentityBind reads it without checking it.
  return Writer().Put("{it{ists}}", msgid, kBind, version, dn.c_str(), ber_tag_t{0x80}, "pw").Bytes();
}

// The test bind: the bind DN becomes the connection's identity, the version its protocol.
int IdentityBind(Operation *op, Reply *rs) {
  ber_int_t version = 0;
  berval dn{}, cred{};
  // Format m points dn into the request's buffer instead of copying it, so dn and cred are not
  // freed here.
  if (ber_scanf(op->o_ber, "{im", &version, &dn) == LBER_ERROR) return RESULT_DISCONNECT;
  ber_len_t len = 0;
  if (ber_peek_tag(op->o_ber, &len) == 0x80) ber_scanf(op->o_ber, "m", &cred);
  berval pretty{}, normal{};
  // The pretty form keeps the case of the values and the normalized form is the one for comparing.
  // Both are newly allocated, and an unparsable DN ends the connection before its identity is
  // touched.
  if (dnPrettyNormal(nullptr, &dn, &pretty, &normal, nullptr) != 0) return RESULT_DISCONNECT;
  Connection *c = op->o_hdr->oh_conn;
  // Both DNs and the protocol version change under the connection's mutex, so that a thread
  // holding it never sees the name of one bind with the version of another.
  ldap_pvt_thread_mutex_lock(&c->c_mutex);
  // A test may bind more than once on a connection, so the DNs of the previous bind are released
  // before they are overwritten.
  if (!BER_BVISNULL(&c->c_dn)) ber_memfree(c->c_dn.bv_val);
  if (!BER_BVISNULL(&c->c_ndn)) ber_memfree(c->c_ndn.bv_val);
  // The connection takes over the two allocated strings, which is why they are not freed at the
  // end of this function.
  c->c_dn = pretty;
  c->c_ndn = normal;
  // The later decoders see this version: binding with 2 is how the tests reach the LDAPv2 refusals
  // of increment and of a new superior.
  c->c_protocol = version;
  ldap_pvt_thread_mutex_unlock(&c->c_mutex);
  rs->sr_err = 0;
  // The answer goes out after the mutex is released and the identity is in place, so a client that
  // has read it can rely on its next request running under the new DN.
  c->c_send_ldap_result(op, rs);
  return 0;
}

// Fixture with a fresh database, a running server and one connected client for each test. Test
// code and server share the process, which lets a test change the database's settings and look at
// stored entries directly.
class Wire : public daemon_test::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    world_.SetUp();
    // The handler is replaced before the daemon starts, so the event loop never runs with the
    // table half prepared.
    vds_request_handlers[VDS_OP_BIND] = IdentityBind;
    daemon_test::DaemonSettings s = Tcp();
    // The log tests look for lines of all three levels, so dropping one of these bits would make
    // them fail without any change in the server's answers.
    s.debug = VDS_LOG_TRACE | VDS_LOG_ARGS | VDS_LOG_STATS;
    daemon_.emplace(s);
    ASSERT_EQ(daemon_->init_result(), 0);
    Connect();
  }
  void TearDown() override {
    // The client closes first, then the server stops, and the database goes last, since requests
    // still running may use it. A test that has stopped the daemon itself comes through here too,
    // so Stop() has to bear a second call.
    peer_.reset();
    daemon_->Stop();
    daemon_.reset();
    world_.TearDown();
    DaemonTest::TearDown();
  }
  void Connect() {
    peer_.emplace(LdapPeer::Tcp(port_));
    ASSERT_TRUE(peer_->connected());
  }
  // Sends one request and reads its response.
  Response Ask(const std::string &request) {
    // An empty request means that the Writer failed to encode it; without this check the failure
    // would look like a server that does not answer.
    EXPECT_FALSE(request.empty());
    EXPECT_TRUE(peer_->Send(request));
    // The next response is taken as the answer without comparing message IDs, so requests and
    // reads have to alternate strictly on the connection.
    return peer_->Read();
  }
  void Bind(const std::string &dn, int version = 3) {
    const Response r = Ask(BindRequest(next_id_++, dn, version));
    // A fatal assertion in a helper leaves only the helper: the calling test goes on, with the
    // failure recorded.
    ASSERT_EQ(r.code, 0);
  }
  BackendDB *db() const { return world_.db(); }
  int Id() { return next_id_++; }

  UpdateWorld world_;
  std::optional<daemon_test::RunningDaemon> daemon_;
  std::optional<LdapPeer> peer_;
  // IDs start at 1 because message ID 0 is reserved in LDAP for what the server sends unasked,
  // such as the notice of disconnection.
  int next_id_ = 1;
};

struct WireCase {
  const char *name;
  // A function of the message ID rather than finished bytes: the tables are built before the
  // fixture exists, and the ID is known only when the test runs.
  std::function<std::string(int)> request;
  int code;
  // Compared exactly, so an empty string demands a response without any text.
  const char *text;
};

// One test body serves the five tables below, one for each operation, each instantiated under its
// own prefix.
class WireRefusal : public Wire, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WireRefusal, AnsweredWithCodeAndText) {
  // The compare that follows has to give 6, compareTrue. It would fail if the refusal had closed
  // the connection, left unread bytes of the request behind or sent a second answer.
  const Response r = Ask(GetParam().request(Id()));
  EXPECT_NE(r.tag, kNotice);
  EXPECT_EQ(r.code, GetParam().code);
  EXPECT_EQ(r.text, GetParam().text);
  // The connection stays usable.
  EXPECT_EQ(Ask(CompareRequest(Id(), "cn=leaf,dc=x", "cn", "leaf")).code, 6);
}

// A base of attributes that gets past the checks by itself, so that in the cases built on it the
// refusal comes from the one thing they add or from the target DN.
const Attrs kNew = {{"objectClass", {"top"}}, {"cn", {"new"}}};

Attrs With(Attrs attrs, const std::string &type, std::vector<std::string> values) {
  // The list was passed by value, so kNew stays as it is and calls can be nested to add several
  // attributes.
  attrs.emplace_back(type, std::move(values));
  return attrs;
}

// Codes: 2 protocol error, 17 undefined type, 19 constraint violation, 20 value or type already
// there, 34 bad DN syntax, 53 unwilling to perform, 68 entry exists. "CN=Subschema" is written in
// capitals to show that the special entry is recognized whatever the case. "Exists" gets 68 too,
// but with no text, unlike the two special entries.
INSTANTIATE_TEST_SUITE_P(
    Add, WireRefusal,
    ::testing::Values(
        WireCase{"NoAttributes", [](int id) { return AddRequest(id, "cn=new,dc=x", {}); }, 2,
                 "no attributes provided"},
        WireCase{"EmptyValueSet",
                 [](int id) { return AddRequest(id, "cn=new,dc=x", With(kNew, "sn", {})); }, 2,
                 "no values for attribute type"},
        WireCase{"RootDse", [](int id) { return AddRequest(id, "", kNew); }, 68,
                 "root DSE already exists"},
        WireCase{"Subschema", [](int id) { return AddRequest(id, "CN=Subschema", kNew); }, 68,
                 "subschema subentry already exists"},
        WireCase{"InvalidDn", [](int id) { return AddRequest(id, "not a dn", kNew); }, 34,
                 "invalid DN"},
        WireCase{"UnknownType",
                 [](int id) { return AddRequest(id, "cn=new,dc=x", With(kNew, "bogus", {"v"})); },
                 17, "bogus: attribute type undefined"},
        WireCase{"TwoValuesOfSingleValued",
                 [](int id) {
                   // Both values are fine by themselves; it is their number that the type does not
                   // allow.
                   return AddRequest(id, "cn=new,dc=x", With(kNew, "singleName", {"a", "b"}));
                 },
                 19, "singleName: multiple values provided"},
        WireCase{"UserSetsEntryUuid",
                 [](int id) {
                   // The UUID is well formed, so the refusal can come only from the rule against
                   // users setting it and not from a syntax check.
                   return AddRequest(id, "cn=new,dc=x",
                                     With(kNew, "entryUUID",
                                          {"12345678-1234-1234-1234-123456789abc"}));
                 },
                 19, "entryUUID: no user modification allowed"},
        WireCase{"UserSetsCreatorsName",
                 [](int id) {
                   return AddRequest(id, "cn=new,dc=x", With(kNew, "creatorsName", {"cn=forged"}));
                 },
                 19, "creatorsName: no user modification allowed"},
        WireCase{"RepeatedType",
                 [](int id) {
                   // commonName is another name of cn, which kNew already holds. The repetition is
                   // therefore found on the resolved type, and the text says 'cn' although the
                   // request said commonName.
                   return AddRequest(id, "cn=new,dc=x", With(kNew, "commonName", {"again"}));
                 },
                 20, "attribute 'cn' provided more than once"},
        WireCase{"ObsoleteType",
                 [](int id) { return AddRequest(id, "cn=new,dc=x", With(kNew, "oldName", {"o"})); },
                 19, "oldName: attribute is obsolete"},
        WireCase{"NoDatabase", [](int id) { return AddRequest(id, "cn=new,o=none", kNew); }, 53,
                 "no global superior knowledge"},
        WireCase{"Exists", [](int id) { return AddRequest(id, "cn=leaf,dc=x", kNew); }, 68, ""}),
    vds_test::ByName());

// The operation numbers are 0 add, 1 delete, 2 replace and 3 increment. Increment shows the order
// of the checks: with no value or two it fails with 2, on the text attribute cn with 19, and a
// proper increment of counter gets as far as the 53 for a database that does not support it. The
// number -1 is there beside 7 so that a test for the upper bound alone would not pass.
INSTANTIATE_TEST_SUITE_P(
    Modify, WireRefusal,
    ::testing::Values(
        WireCase{"AddWithoutValues",
                 [](int id) { return ModifyRequest(id, "cn=leaf,dc=x", {{0, "cn", {}}}); }, 2,
                 "modify/add operation requires values"},
        WireCase{"IncrementWithoutValue",
                 [](int id) { return ModifyRequest(id, "cn=leaf,dc=x", {{3, "counter", {}}}); }, 2,
                 "modify/increment operation requires value"},
        WireCase{"IncrementWithTwoValues",
                 [](int id) {
                   return ModifyRequest(id, "cn=leaf,dc=x", {{3, "counter", {"1", "2"}}});
                 },
                 2, "modify/increment operation requires single value"},
        WireCase{"UnknownOperation",
                 [](int id) { return ModifyRequest(id, "cn=leaf,dc=x", {{7, "cn", {"a"}}}); }, 2,
                 "unrecognized modify operation"},
        WireCase{"NegativeOperation",
                 [](int id) { return ModifyRequest(id, "cn=leaf,dc=x", {{-1, "cn", {"a"}}}); },
                 2, "unrecognized modify operation"},
        WireCase{"InvalidDn",
                 [](int id) { return ModifyRequest(id, "not a dn", {{2, "cn", {"a"}}}); }, 34,
                 "invalid DN"},
        WireCase{"RootDse", [](int id) { return ModifyRequest(id, "", {{2, "cn", {"a"}}}); }, 53,
                 "modify upon the root DSE not supported"},
        WireCase{"Subschema",
                 [](int id) { return ModifyRequest(id, "cn=subschema", {{2, "cn", {"a"}}}); }, 53,
                 "modification of subschema subentry not supported"},
        WireCase{"IncrementNotSupported",
                 [](int id) { return ModifyRequest(id, "cn=leaf,dc=x", {{3, "counter", {"1"}}}); },
                 53, "modify/increment not supported in context"},
        WireCase{"IncrementOfText",
                 [](int id) { return ModifyRequest(id, "cn=leaf,dc=x", {{3, "cn", {"1"}}}); }, 19,
                 "cn: attribute syntax inappropriate for increment"},
        WireCase{"ObsoleteValue",
                 [](int id) { return ModifyRequest(id, "cn=leaf,dc=x", {{2, "oldName", {"v"}}}); },
                 19, "oldName: attribute is obsolete"},
        WireCase{"UserSetsModifyTimestamp",
                 [](int id) {
                   return ModifyRequest(id, "cn=leaf,dc=x",
                                        {{2, "modifyTimestamp", {"20200101000000Z"}}});
                 },
                 19, "modifyTimestamp: no user modification allowed"},
        WireCase{"UserSetsEntryCsn",
                 [](int id) {
                   // A complete, well-formed CSN, so that the syntax gives no reason to refuse it.
                   return ModifyRequest(id, "cn=leaf,dc=x",
                                        {{2, "entryCSN",
                                          {"20200101000000.000000Z#000000#000#000000"}}});
                 },
                 19, "entryCSN: no user modification allowed"},
        WireCase{"DuplicateValues",
                 [](int id) {
                   // "X" and "x" are equal under the matching rule of description, which ignores
                   // case. The text counts values from 0 and names the first of the pair.
                   return ModifyRequest(id, "cn=leaf,dc=x", {{0, "description", {"X", "x"}}});
                 },
                 20, "description: value #0 provided more than once"},
        WireCase{"NoDatabase",
                 [](int id) { return ModifyRequest(id, "cn=a,o=none", {{2, "cn", {"a"}}}); }, 53,
                 "no global superior knowledge"}),
    vds_test::ByName());

// The empty DN and the subschema entry are refused with 53 before any entry is looked for, while
// an absent entry inside dc=x gives 32, no such object. The subschema refusal comes without text
// here, unlike in modify and rename.
INSTANTIATE_TEST_SUITE_P(
    Delete, WireRefusal,
    ::testing::Values(
        WireCase{"RootDse", [](int id) { return DeleteRequest(id, ""); }, 53,
                 "cannot delete the root DSE"},
        WireCase{"Subschema", [](int id) { return DeleteRequest(id, "cn=SUBSCHEMA"); }, 53, ""},
        WireCase{"InvalidDn", [](int id) { return DeleteRequest(id, "not a dn"); }, 34,
                 "invalid DN"},
        WireCase{"NoDatabase", [](int id) { return DeleteRequest(id, "cn=a,o=none"); }, 53,
                 "no global superior knowledge"},
        WireCase{"Absent", [](int id) { return DeleteRequest(id, "cn=none,dc=x"); }, 32, ""}),
    vds_test::ByName());

// In "AboveItself" the entry cn=b,cn=a,dc=x would become cn=a below dc=x, which is the DN of its
// own parent. "BelowItself" names the entry as its own new superior. The new RDN must be a single
// one: "cn=a,dc=b" has two, and the table expects cn=a\,b to be refused as well, though its comma
// is escaped. An unknown type in it gives 34, not the 17 of an add.
INSTANTIATE_TEST_SUITE_P(
    Rename, WireRefusal,
    ::testing::Values(
        WireCase{"BelowItself",
                 [](int id) { return RenameRequest(id, "cn=a,dc=x", "cn=a", false, "cn=a,dc=x"); },
                 53, "cannot place an entry below itself"},
        WireCase{"AboveItself",
                 [](int id) { return RenameRequest(id, "cn=b,cn=a,dc=x", "cn=a", false, "dc=x"); },
                 53, "cannot place an entry above itself"},
        WireCase{"RootDse", [](int id) { return RenameRequest(id, "", "cn=a", false); }, 53,
                 "cannot rename the root DSE"},
        WireCase{"Subschema", [](int id) { return RenameRequest(id, "cn=subschema", "cn=a", true); },
                 53, "cannot rename subschema subentry"},
        WireCase{"InvalidDn", [](int id) { return RenameRequest(id, "not a dn", "cn=a", true); },
                 34, "invalid DN"},
        WireCase{"NewRdnOfTwoRdns",
                 [](int id) { return RenameRequest(id, "cn=leaf,dc=x", "cn=a,dc=b", true); }, 34,
                 "invalid new RDN"},
        WireCase{"NewRdnWithEscapedComma",
                 [](int id) { return RenameRequest(id, "cn=leaf,dc=x", "cn=a\\,b", true); }, 34,
                 "invalid new RDN"},
        WireCase{"NewRdnNotADn",
                 [](int id) { return RenameRequest(id, "cn=leaf,dc=x", "leaf", true); }, 34,
                 "invalid new RDN"},
        WireCase{"InvalidNewSuperior",
                 [](int id) {
                   // The entry's DN and the new RDN are both valid, which leaves the new superior
                   // as the reason for the refusal.
                   return RenameRequest(id, "cn=leaf,dc=x", "cn=twig", true, "not a dn");
                 },
                 34, "invalid newSuperior"},
        WireCase{"UnknownRdnType",
                 [](int id) { return RenameRequest(id, "cn=leaf,dc=x", "bogus=x", true); }, 34,
                 "invalid new RDN"},
        WireCase{"NoDatabase",
                 [](int id) { return RenameRequest(id, "cn=a,o=none", "cn=b", true); }, 53,
                 "no global superior knowledge"}),
    vds_test::ByName());

// entryDN and subschemaSubentry are refused even though the value sent for entryDN is the true
// one. A DN outside the databases gives 32 here, where the updates give 53. Code 16 says that the
// entry exists but has no such attribute.
INSTANTIATE_TEST_SUITE_P(
    Compare, WireRefusal,
    ::testing::Values(
        WireCase{"EntryDn",
                 [](int id) { return CompareRequest(id, "cn=leaf,dc=x", "entryDN", "cn=leaf,dc=x"); },
                 53, "entryDN compare not supported"},
        WireCase{"SubschemaSubentry",
                 [](int id) {
                   return CompareRequest(id, "cn=leaf,dc=x", "subschemaSubentry", "cn=subschema");
                 },
                 53, "subschemaSubentry compare not supported"},
        WireCase{"UnknownType",
                 [](int id) { return CompareRequest(id, "cn=leaf,dc=x", "bogus", "x"); }, 17, ""},
        WireCase{"ValueOutsideTheSyntax",
                 [](int id) {
                   // hasSubordinates is a boolean, so "maybe" fails the syntax check with 21
                   // instead of comparing as false.
                   return CompareRequest(id, "cn=leaf,dc=x", "hasSubordinates", "maybe");
                 },
                 21, "value does not conform to assertion syntax"},
        WireCase{"InvalidDn", [](int id) { return CompareRequest(id, "not a dn", "cn", "x"); }, 34,
                 "invalid DN"},
        WireCase{"NoDatabaseNoReferral",
                 [](int id) { return CompareRequest(id, "cn=a,o=none", "cn", "a"); }, 32, ""},
        WireCase{"AttributeTheEntryLacks",
                 [](int id) { return CompareRequest(id, "cn=leaf,dc=x", "sn", "x"); }, 16, ""}),
    vds_test::ByName());

struct CompareCase {
  const char *name;
  const char *dn;
  const char *type;
  const char *value;
  // 6 is compareTrue and 5 is compareFalse; both are successful answers, which is why these cases
  // are kept apart from the refusals.
  int code;
};

class WireCompare : public Wire, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(WireCompare, Answers) {
  const CompareCase &c = GetParam();
  EXPECT_EQ(Ask(CompareRequest(Id(), c.dn, c.type, c.value)).code, c.code);
}

// Leaf and parent are each asked for both TRUE and FALSE, so a server that gave a constant value
// for hasSubordinates would fail two of the four. The empty DN can be compared although it cannot
// be updated, and "PLAIN" matches the stored description despite its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireCompare,
    ::testing::Values(CompareCase{"LeafFalse", "cn=leaf,dc=x", "hasSubordinates", "FALSE", 6},
                      CompareCase{"LeafTrue", "cn=leaf,dc=x", "hasSubordinates", "TRUE", 5},
                      CompareCase{"ParentTrue", "cn=parent,dc=x", "hasSubordinates", "TRUE", 6},
                      CompareCase{"ParentFalse", "cn=parent,dc=x", "hasSubordinates", "FALSE", 5},
                      CompareCase{"RootDse", "", "objectClass", "top", 6},
                      CompareCase{"StoredValueAnyCase", "CN=Leaf,DC=X", "description", "PLAIN",
                                  6},
                      CompareCase{"OtherValue", "cn=leaf,dc=x", "cn", "twig", 5}),
    vds_test::ByName());

// ---- Notices of disconnection ------------------------------------------------------------------

struct NoticeCase {
  const char *name;
  // The protocol version to bind with before the request. With 3 there is no bind at all, since a
  // new connection is already treated as version 3.
  int version;
  std::function<std::string(int)> request;
  const char *text;
};

class WireNotice : public Wire, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(WireNotice, DisconnectsWithProtocolError) {
  // The bind comes first because the version belongs to the connection and has to be set before
  // the request is decoded.
  if (GetParam().version != 3) Bind("cn=old,dc=x", GetParam().version);
  const Response r = Ask(GetParam().request(Id()));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.text, GetParam().text);
  // LDAPv2 has no extended responses and so no such notice: there the code and text are checked,
  // and then that the connection closes.
  if (GetParam().version == 3) {
    EXPECT_EQ(r.tag, kNotice);
    EXPECT_EQ(r.oid, "1.3.6.1.4.1.1466.20036");
  }
  EXPECT_TRUE(peer_->WaitClosed());
}

// In the cases built with "{its}" the operation's tag sits on a plain string, so the decoder finds
// no sequence where it needs one. Two others end early, before the assertion or the flag. The last
// is well formed and fails because of the protocol version.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireNotice,
    ::testing::Values(
        NoticeCase{"AddAttributeNotASequence", 3,
                   [](int id) {
                     // The integer 5 stands where the list of attributes should begin.
                     return Writer().Put("{it{s{i}}}", id, kAdd, "cn=new,dc=x", 5).Bytes();
                   },
                   "decoding error"},
        NoticeCase{"AddNotASequence", 3,
                   [](int id) { return Writer().Put("{its}", id, kAdd, "x").Bytes(); },
                   "decoding error"},
        NoticeCase{"ModifyNotASequence", 3,
                   [](int id) { return Writer().Put("{its}", id, kModify, "x").Bytes(); },
                   "decoding error"},
        NoticeCase{"CompareNotASequence", 3,
                   [](int id) { return Writer().Put("{its}", id, kCompare, "x").Bytes(); },
                   "decoding error"},
        NoticeCase{"RenameNotASequence", 3,
                   [](int id) { return Writer().Put("{its}", id, kRename, "x").Bytes(); },
                   "decoding error"},
        NoticeCase{"CompareWithoutAssertion", 3,
                   [](int id) { return Writer().Put("{it{s}}", id, kCompare, "cn=a").Bytes(); },
                   "decoding error"},
        NoticeCase{"RenameWithoutFlag", 3,
                   [](int id) { return Writer().Put("{it{ss}}", id, kRename, "cn=a", "cn=b").Bytes(); },
                   "decoding error"},
        NoticeCase{"NewSuperiorFromLdapV2", 2,
                   [](int id) { return RenameRequest(id, "cn=leaf,dc=x", "cn=t", true, "dc=x"); },
                   "newSuperior requires LDAPv3"}),
    vds_test::ByName());

TEST_F(Wire, ModifyDecodingErrorIsAnsweredNotDisconnected) {
  // The same misplaced integer that disconnects an add. Modify has read its DN by then and answers
  // with an ordinary result; a modify that is no sequence at all does disconnect, as the table
  // above has it.
  const Response r = Ask(Writer().Put("{it{s{i}}}", Id(), kModify, "cn=leaf,dc=x", 5).Bytes());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.text, "decoding modlist error");
  EXPECT_EQ(Ask(CompareRequest(Id(), "cn=leaf,dc=x", "cn", "leaf")).code, 6);
}

TEST_F(Wire, IncrementFromLdapV2IsUnrecognized) {
  Bind("cn=old,dc=x", 2);
  // Under version 3 this request passes the check of the operation and fails later with 53, so the
  // 2 here comes from the version alone.
  const Response r = Ask(ModifyRequest(Id(), "cn=leaf,dc=x", {{3, "counter", {"1"}}}));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.text, "unrecognized modify operation");
}

// ---- What is stored ------------------------------------------------------------------------------

TEST_F(Wire, NewEntryCarriesItsCreatorAndTimesFromItsCsn) {
  // The mixed case makes the two stored forms differ: the pretty one is cn=Writer,dc=X, with just
  // the types in lower case, and the normalized one is cn=writer,dc=x.
  Bind("CN=Writer,DC=X");
  ASSERT_EQ(Ask(AddRequest(Id(), "CN=New,DC=X", kNew)).code, 0);
  Entry *e = stored_entry(db(), "cn=new,dc=x");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->e_name.bv_val), "cn=New,dc=X");
  EXPECT_THAT(Values(e, "creatorsName"), ElementsAre("cn=Writer,dc=X"));
  EXPECT_THAT(NormalizedValues(e, "creatorsName"), ElementsAre("cn=writer,dc=x"));
  EXPECT_THAT(Values(e, "modifiersName"), ElementsAre("cn=Writer,dc=X"));
  const std::vector<std::string> csn = Values(e, "entryCSN");
  ASSERT_EQ(csn.size(), 1u);
  // A time with microseconds, a change counter in hexadecimal, the server's number, which is 000
  // here, and a last field of zeros.
  EXPECT_THAT(csn[0], MatchesRegex("[0-9]{14}\\.[0-9]{6}Z#[0-9a-f]{6}#000#000000"));
  // The first 14 characters of the CSN are its time in whole seconds: 20200101000000.000000Z#...
  // gives 20200101000000Z. Taking the expected value from the CSN keeps the test independent of
  // the clock.
  EXPECT_THAT(Values(e, "createTimestamp"), ElementsAre(csn[0].substr(0, 14) + "Z"));
  EXPECT_THAT(Values(e, "modifyTimestamp"), ElementsAre(csn[0].substr(0, 14) + "Z"));
  EXPECT_THAT(Values(e, "entryUUID"),
              ElementsAre(MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));

  // A later modify names the modifier and moves the time forward with a new CSN.
  Bind("cn=Editor,dc=x");
  ASSERT_EQ(Ask(ModifyRequest(Id(), "cn=new,dc=x", {{2, "description", {"changed"}}})).code, 0);
  // The entry is looked up again rather than read through the pointer obtained before the modify.
  e = stored_entry(db(), "cn=new,dc=x");
  EXPECT_THAT(Values(e, "description"), ElementsAre("changed"));
  EXPECT_THAT(Values(e, "modifiersName"), ElementsAre("cn=Editor,dc=x"));
  EXPECT_THAT(Values(e, "creatorsName"), ElementsAre("cn=Writer,dc=X"));
  const std::vector<std::string> csn2 = Values(e, "entryCSN");
  ASSERT_EQ(csn2.size(), 1u);
  // Comparing text works because the fields have fixed widths and go from the most to the least
  // significant. Two changes in the same microsecond still differ in the counter.
  EXPECT_GT(csn2[0], csn[0]);
  EXPECT_THAT(Values(e, "modifyTimestamp"), ElementsAre(csn2[0].substr(0, 14) + "Z"));
}

TEST_F(Wire, OnAReplicaOnlyTheUpdateDnWritesTheHistory) {
  // The database becomes a replica before the first request reaches it, so no operation sees it
  // half changed.
  db()->be_flags |= VDS_DBFLAG_SHADOW | VDS_DBFLAG_UPDATEDN_SHADOW;
  // This is compared with a normalized DN, so it must be written in normalized form. Length 0
  // means up to the terminating zero, and 1 asks for an allocated copy.
  ber_str2bv("cn=sync,dc=x", 0, 1, &db()->be_update_ndn);
  const Attrs forged = With(With(kNew, "creatorsName", {"cn=origin"}), "entryUUID",
                            {"12345678-1234-1234-1234-123456789abc"});
  Bind("cn=user,dc=x");
  Response r = Ask(AddRequest(Id(), "cn=new,dc=x", forged));
  EXPECT_EQ(r.code, 19);
  // The text names creatorsName, which stands before entryUUID in the request.
  EXPECT_EQ(r.text, "creatorsName: no user modification allowed");
  r = Ask(ModifyRequest(Id(), "cn=leaf,dc=x", {{2, "creatorsName", {"cn=origin"}}}));
  EXPECT_EQ(r.code, 19);
  EXPECT_EQ(r.text, "creatorsName: no user modification allowed");

  Bind("cn=sync,dc=x");
  // The same attributes on the same connection are accepted now, so the identity alone made the
  // difference.
  ASSERT_EQ(Ask(AddRequest(Id(), "cn=new,dc=x", forged)).code, 0);
  Entry *e = stored_entry(db(), "cn=new,dc=x");
  ASSERT_NE(e, nullptr);
  // The values sent are kept as they are, and the server does not put its own creator or UUID in
  // their place.
  EXPECT_THAT(Values(e, "creatorsName"), ElementsAre("cn=origin"));
  EXPECT_THAT(Values(e, "entryUUID"), ElementsAre("12345678-1234-1234-1234-123456789abc"));
}

TEST_F(Wire, RenameMovesTheEntryAndDeleteRemovesIt) {
  // The flag true removes the old naming value: cn holds just "Twig" afterwards, without "leaf".
  // The mixed case shows that the value is stored as given while the entry is found under the
  // lower-case DN.
  ASSERT_EQ(Ask(RenameRequest(Id(), "cn=leaf,dc=x", "cn=Twig", true, "cn=parent,dc=x")).code, 0);
  EXPECT_EQ(stored_entry(db(), "cn=leaf,dc=x"), nullptr);
  Entry *e = stored_entry(db(), "cn=twig,cn=parent,dc=x");
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(Values(e, "cn"), ElementsAre("Twig"));
  EXPECT_EQ(Values(e, "entryCSN").size(), 1u);
  EXPECT_EQ(Ask(DeleteRequest(Id(), "cn=twig,cn=parent,dc=x")).code, 0);
  EXPECT_EQ(stored_entry(db(), "cn=twig,cn=parent,dc=x"), nullptr);
  // The parent has a child besides the one just deleted, so it still has subordinates.
  EXPECT_EQ(Ask(CompareRequest(Id(), "cn=parent,dc=x", "hasSubordinates", "TRUE")).code, 6);
  // The glue chain goes with its only entry; the client gets one answer.
  EXPECT_EQ(Ask(DeleteRequest(Id(), "cn=only,ou=g2,ou=g1,dc=x")).code, 0);
  // Waits 300 ms for a second message. The timeout is the wanted outcome, since removing the glue
  // entries must not produce answers of its own.
  EXPECT_TRUE(peer_->Read(300).timeout);
  // The clean-up runs after the answer: stopping the server waits for it.
  daemon_->Stop();
  // Both glue levels are gone, and the removal stopped at dc=x, which is a real entry.
  EXPECT_EQ(stored_entry(db(), "ou=g2,ou=g1,dc=x"), nullptr);
  EXPECT_EQ(stored_entry(db(), "ou=g1,dc=x"), nullptr);
  EXPECT_NE(stored_entry(db(), "dc=x"), nullptr);
}

// ---- Log lines -----------------------------------------------------------------------------------

// Operations are numbered from 0 on each connection.
TEST_F(Wire, RequestsLogTheirLines) {
  Ask(AddRequest(Id(), "CN=New,DC=X", kNew));
  // The three changes cover the three ways of logging values: one value with its length, 3 for
  // "abc", none, and several, where no length is given.
  Ask(ModifyRequest(Id(), "cn=new,dc=x", {{0, "description", {"abc"}}, {1, "sn", {}},
                                          {2, "seeAlso", {"cn=a", "cn=b"}}}));
  Ask(CompareRequest(Id(), "cn=new,dc=x", "cn", "new"));
  Ask(RenameRequest(Id(), "cn=new,dc=x", "cn=newer", true));
  Ask(DeleteRequest(Id(), "cn=newer,dc=x"));
  // This add is refused, and its reason is expected in the log as op=5. No test bind is made here,
  // because it would take number 0 and shift the others.
  Ask(AddRequest(Id(), "cn=x,dc=x", With(kNew, "sn", {})));
  const std::string log = log_.Text();
  for (const char *line :
       {"op=0 do_add\n", "op=0 do_add: dn (CN=New,DC=X)\n", "op=0 ADD dn=\"cn=New,dc=X\"\n",
        "op=1 do_modify\n", "op=1 do_modify: dn (cn=new,dc=x)\n", "op=1 modifications:\n",
        "\tadd: description\n", "\t\tone value, length 3\n", "\tdelete: sn\n",
        "\t\tno values\n", "\treplace: seeAlso\n", "\t\tmultiple values\n",
        "op=1 MOD dn=\"cn=new,dc=x\"\n", "op=1 MOD attr=description sn seeAlso\n",
        "op=2 do_compare\n", "op=2 CMP dn=\"cn=new,dc=x\" attr=\"cn\"\n",
        "do_compare: dn (cn=new,dc=x) attr (cn) value (new)\n", "op=3 do_modrdn\n",
        "do_modrdn: dn (cn=new,dc=x) newrdn (cn=newer) newsuperior ()\n",
        "op=3 MODRDN dn=\"cn=new,dc=x\"\n", "op=4 do_delete\n", "op=4 DEL dn=\"cn=newer,dc=x\"\n",
        "op=5 do_add: no values for type sn\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(Wire, ModifyLogsAttributeNamesInLinesOfAtMost512Characters) {
  Changes many;
  for (int i = 0; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "attr%06d", i);
    // Replace without values is accepted by the decoder, and the names need not be known types,
    // since they are logged as they were sent.
    many.emplace_back(2, name, std::vector<std::string>{});
  }
  Ask(ModifyRequest(Id(), "cn=leaf,dc=x", many));
  // Longer than a whole line may be. It is expected alone on a line of its own and uncut, which
  // also separates cn from sn.
  const std::string longname(600, 'a');
  Ask(ModifyRequest(Id(), "cn=leaf,dc=x", {{2, "cn", {}}, {2, longname, {}}, {2, "sn", {}}}));
  std::vector<std::string> lines;
  // Keeps what follows "attr=", so the sizes below count the names and the spaces between them,
  // without the prefix.
  for (const std::string &line : log_.Lines(" MOD attr=")) lines.push_back(line.substr(line.find("attr=") + 5));
  // Three lines come from the first request and three from the second.
  ASSERT_EQ(lines.size(), 6u);
  // A name has 10 characters and takes 11 with its space. 46 names make 46 * 11 - 1 = 505
  // characters; a 47th would make 516, over the limit of 512. The 100 names thus split into 46, 46
  // and 8.
  EXPECT_EQ(lines[0].size(), 46u * 11 - 1);
  EXPECT_EQ(lines[0].substr(0, 21), "attr000000 attr000001");
  EXPECT_EQ(lines[1].size(), 46u * 11 - 1);
  EXPECT_EQ(lines[2].size(), 8u * 11 - 1);
  EXPECT_EQ(lines[3], "cn");
  EXPECT_EQ(lines[4], longname);
  EXPECT_EQ(lines[5], "sn");
}

}  // namespace
}  // namespace frontend_test
