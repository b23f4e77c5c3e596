// The senders of search entries and references over a socket pair: the entry's encoding byte
// for byte, which attributes and values go out for each attribute selection (with access
// checks, values-return filters and the content-synchronisation control), the size limit and
// the pause check, references for LDAPv2 and LDAPv3 clients, and the pre-read control's value.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "access/access.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "builtin_schema/builtin_schema.h"
#include "case_name.h"
#include "core/backend.h"
#include "core/controls.h"
#include "core/values_return_filter.h"
#include "frontend/frontend_db.h"
#include "memory/memory.h"
#include "model/attribute_name.h"
#include "model/entry.h"
#include "model/entry_ldif.h"
#include "schema/attribute_description.h"
#include "schema/internal_schema.h"
#include "send_wire.h"
#include "vds/ldap.h"
#include "vdsd/logged.h"
#include "vdsd/schema_setup.h"

namespace send_test {
namespace {

using vds_test::Logged;

// Control ids the tests give the controls the senders look at.
constexpr int kSyncCid = 3;
constexpr int kDomainScopeCid = 4;
constexpr int kValuesReturnCid = 5;
constexpr int kPreReadCid = 6;

// ---- Reading a PDU back ----------------------------------------------------------------------

// A minimal TLV reader over the received bytes.
struct Tlv {
  unsigned tag;
  std::string value;
};

std::string Unhex(const std::string &hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<Tlv> Elements(const std::string &bytes) {
  std::vector<Tlv> out;
  std::size_t i = 0;
  while (i + 2 <= bytes.size()) {
    const unsigned tag = static_cast<unsigned char>(bytes[i++]);
    std::size_t len = static_cast<unsigned char>(bytes[i++]);
    if (len & 0x80) {
      const std::size_t n = len & 0x7f;
      len = 0;
      for (std::size_t k = 0; k < n; ++k) len = len << 8 | static_cast<unsigned char>(bytes[i++]);
    }
    out.push_back({tag, bytes.substr(i, len)});
    i += len;
  }
  return out;
}

// Each entry of the received PDUs as "dn|name:v1,v2|name:|...", each reference as
// "ref:url,url".
std::vector<std::string> Render(const std::string &hex) {
  std::vector<std::string> out;
  for (const Tlv &msg : Elements(Unhex(hex))) {
    const std::vector<Tlv> parts = Elements(msg.value);
    if (parts.size() < 2) continue;
    const Tlv &po = parts[1];
    std::string text;
    if (po.tag == 0x73) {
      text = "ref:";
      for (const Tlv &url : Elements(po.value)) text += url.value + ",";
    } else if (po.tag == 0x64) {
      const std::vector<Tlv> entry = Elements(po.value);
      text = entry[0].value;
      for (const Tlv &attr : Elements(entry[1].value)) {
        const std::vector<Tlv> av = Elements(attr.value);
        text += "|" + av[0].value + ":";
        std::string vals;
        for (const Tlv &v : Elements(av[1].value)) vals += (vals.empty() ? "" : ",") + v.value;
        text += vals;
      }
    }
    out.push_back(text);
  }
  return out;
}

// ---- Fixture ---------------------------------------------------------------------------------

// Refuses read access to description values "secret", to the whole userPassword attribute and
// to every entryDN value (computed); grants the rest. Decisions on description and entryDN
// depend on the value, so they are marked as such for the sender's per-entry cache.
int TestAccess(Operation *, Entry *, AttributeDescription *desc, berval *val, AccessLevel,
               AccessCheckCache *state, PrivilegeMask *) {
  const std::string name(desc->ad_name.bv_val, desc->ad_name.bv_len);
  if (state != nullptr && (name == "entryDN" || name == "description"))
    state->cc_value_dependent = 1;
  if (name == "userPassword") return 0;
  if (val != nullptr && name == "entryDN") return 0;
  if (val != nullptr && name == "description" && std::string(val->bv_val, val->bv_len) == "secret")
    return 0;
  return 1;
}

// A database that computes a contextCSN for every entry.
int ComputeContextCsn(Operation *, Reply *rs) {
  Attribute **tail = &rs->sr_operational_attrs;
  while (*tail != nullptr) tail = &(*tail)->a_link;
  Attribute *a = attr_alloc(vds_schema.si_ad_contextCSN);
  berval csn = Bv("20260101000000.000000Z#000000#000#000000");
  value_add_one(&a->a_vals, &csn);
  value_add_one(&a->a_nvals, &csn);
  a->a_numvals = 1;
  *tail = a;
  return 0;
}

class SendSearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ldap_pvt_thread_initialize();
    vds_sl_mem_init();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vds_test::StartTestSchema({}));
    ASSERT_EQ(frontend_init(), 0);
    vds_cids = ControlIds{};
    vds_cids.sc_sync = kSyncCid;
    vds_cids.sc_domainScope = kDomainScopeCid;
    vds_cids.sc_valuesReturnFilter = kValuesReturnCid;
    vds_cids.sc_preRead = kPreReadCid;

    db_type_.bi_type = "computing";
    db_type_.bi_operational = ComputeContextCsn;
    db_type_.bi_access_allowed = TestAccess;
    db_.be_info = &db_type_;
    db_.be_self = &db_;
    db_.be_suffix = suffix_;
    db_.be_nsuffix = suffix_;
    backendDB.bdl_first = &db_;
  }

  void TearDown() override {
    backendDB.bdl_first = nullptr;
    for (Entry *e : entries_) entry_free(e);
    vds_cids = ControlIds{};
    backend_destroy();
    vds_test::StopTestSchema();
  }

  Entry *MakeEntry(const char *ldif) {
    std::string text = ldif;
    Entry *e = str2entry(text.data());
    if (e != nullptr) entries_.push_back(e);
    return e;
  }

  // The entry of kEntry sent to a search's client under the reply's list, as rendered.
  std::vector<std::string> SentUnder(AttributeName *attrs);

  // The operation targets the computing database, which also decides access.
  void Target(WireOp &w) {
    w.op()->o_bd = &db_;
    w.op()->o_req_ndn = Bv("cn=a");
  }

  berval suffix_[2] = {Bv(""), {}};
  BackendType db_type_{};
  BackendDB db_{};
  std::vector<Entry *> entries_;
};

constexpr const char kEntry[] =
    "dn: cn=a\n"
    "objectClass: top\n"
    "cn: a\n"
    "description: open\n"
    "description: secret\n"
    "userPassword: pw\n"
    "createTimestamp: 20260101000000Z\n"
    "contextCSN: 20250101000000.000000Z#000000#000#000000\n";

std::vector<std::string> SendSearchTest::SentUnder(AttributeName *attrs) {
  WireOp w(LDAP_REQ_SEARCH, 5);
  Target(w);
  Entry *e = MakeEntry(kEntry);
  if (e == nullptr) return {"no entry"};
  Reply rs{};
  rs.sr_entry = e;
  rs.sr_attrs = attrs;
  EXPECT_EQ(vds_send_search_entry(w.op(), &rs), 0);
  return Render(w.Received());
}

// ---- Encoding ----------------------------------------------------------------------------------

TEST_F(SendSearchTest, EntryIsEncodedExactly) {
  WireOp w(LDAP_REQ_SEARCH, 5);
  Entry *e = MakeEntry("dn: cn=a\ncn: a\n");
  ASSERT_NE(e, nullptr);
  Reply rs{};
  rs.sr_entry = e;
  int rc = -1;
  const std::string log = Logged([&] { rc = vds_send_search_entry(w.op(), &rs); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(w.Received(), "3018020105641304" "04636e3d61" "300b3009" "0402636e" "3103040161");
  EXPECT_NE(log.find("conn=1000 op=1 ENTRY dn=\"cn=a\"\n"), std::string::npos) << log;
  EXPECT_EQ(rs.sr_nentries, 1);
  EXPECT_EQ(w.counters().st_entries, 1u);
  EXPECT_EQ(w.counters().st_pdus, 1u);
  EXPECT_EQ(w.counters().st_bytes, 26u);
}

// ---- Encoding against the element encoder ----------------------------------------------------

struct AttrValues {
  const char *name;
  std::vector<std::string> values;
};

std::vector<std::string> Repeated(std::size_t count, std::size_t length) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::to_string(i) + std::string(length, 'v'));
  return out;
}

// The entry message (or, without a message ID, the entry alone) as the element encoder writes
// it one call at a time: the attributes and values given, in that order.
std::string ElementByElement(const int *msgid, const std::string &dn,
                             const std::vector<AttrValues> &attrs, LDAPControl **ctrls,
                             int options = LBER_USE_DER) {
  BerElement *ber = ber_alloc_t(options);
  berval dnv{dn.size(), const_cast<char *>(dn.data())};
  int rc = msgid != nullptr
               ? ber_printf(ber, "{it{O{", *msgid, ber_tag_t{LDAP_RES_SEARCH_ENTRY}, &dnv)
               : ber_printf(ber, "t{O{", ber_tag_t{LDAP_RES_SEARCH_ENTRY}, &dnv);
  for (const AttrValues &a : attrs) {
    berval name = Bv(a.name);
    rc |= ber_printf(ber, "{O[", &name);
    for (const std::string &v : a.values) {
      berval bv{v.size(), const_cast<char *>(v.data())};
      rc |= ber_printf(ber, "O", &bv);
    }
    rc |= ber_printf(ber, "]N}");
  }
  rc |= ber_printf(ber, "}N}");
  if (msgid != nullptr) rc |= send_ldap_controls(nullptr, ber, ctrls) | ber_printf(ber, "N}");
  berval out{};
  EXPECT_NE(rc, -1);
  EXPECT_EQ(ber_flatten2(ber, &out, 0), 0);
  std::string bytes(out.bv_val, out.bv_len);
  ber_free(ber, 1);
  return bytes;
}

struct EncodingCase {
  const char *name;
  int msgid;
  std::string dn;
  std::vector<AttrValues> stored;
  bool attrs_only;
  bool with_controls;
};

void PrintTo(const EncodingCase &c, std::ostream *os) { *os << c.name; }

class EntryEncoding : public SendSearchTest, public ::testing::WithParamInterface<EncodingCase> {
 protected:
  // The case's entry, its values added as they stand (empty ones too).
  Entry *CaseEntry(const EncodingCase &c) {
    Entry *e = MakeEntry(("dn: " + c.dn + "\n").c_str());
    if (e == nullptr) return nullptr;
    for (const AttrValues &a : c.stored) {
      berval name = Bv(a.name);
      AttributeDescription *ad = nullptr;
      const char *text = nullptr;
      EXPECT_EQ(vds_bv2ad(&name, &ad, &text), 0) << a.name;
      for (const std::string &v : a.values) {
        berval bv{v.size(), const_cast<char *>(v.data())};
        EXPECT_EQ(attr_merge_one(e, ad, &bv, &bv), 0);
      }
    }
    return e;
  }
  // What the client must see: values left out under attributes-only.
  static std::vector<AttrValues> Sent(const EncodingCase &c) {
    std::vector<AttrValues> out = c.stored;
    if (c.attrs_only) {
      for (AttrValues &a : out) a.values.clear();
    }
    return out;
  }
};

TEST_P(EntryEncoding, MatchesTheElementEncoderByteForByte) {
  const EncodingCase c = GetParam();
  Entry *e = CaseEntry(c);
  ASSERT_NE(e, nullptr);
  LDAPControl control{const_cast<char *>("1.2.3"), Bv("state"), 1};
  LDAPControl *controls[] = {&control, nullptr};
  {
    WireOp w(LDAP_REQ_SEARCH, c.msgid);
    w.op()->ors_attrs_only = c.attrs_only;
    Reply rs{};
    rs.sr_entry = e;
    rs.sr_ctrls = c.with_controls ? controls : nullptr;
    ASSERT_EQ(vds_send_search_entry(w.op(), &rs), 0);
    const std::string want = ElementByElement(&c.msgid, c.dn, Sent(c), rs.sr_ctrls);
    EXPECT_EQ(w.Received(), Hex(want));
    EXPECT_EQ(w.counters().st_bytes, want.size());
  }
  // The read-entry controls' encoding: the entry alone, every value whatever the request said.
  WireOp w(LDAP_REQ_MODIFY, c.msgid);
  w.op()->ors_attrs_only = c.attrs_only;
  Reply rs{};
  LDAPControl *ctrl = nullptr;
  ASSERT_EQ(vds_read_controls(w.op(), &rs, e, &vds_pre_read_bv, &ctrl), 0);
  ASSERT_NE(ctrl, nullptr);
  EXPECT_EQ(Hex(std::string(ctrl->ldctl_value.bv_val, ctrl->ldctl_value.bv_len)),
            Hex(ElementByElement(nullptr, c.dn, c.stored, nullptr)));
  vds_sl_free(ctrl->ldctl_value.bv_val, nullptr);
  ch_free(ctrl);
  // An element of the caller's that is not DER keeps five-byte constructed lengths; the
  // controls follow the entry.
  BerElement *ber = ber_alloc_t(0);
  w.op()->o_res_ber = ber;
  rs = Reply{};
  rs.sr_entry = e;
  rs.sr_ctrls = c.with_controls ? controls : nullptr;
  ASSERT_EQ(vds_send_search_entry(w.op(), &rs), 0);
  std::string want = ElementByElement(nullptr, c.dn, Sent(c), nullptr, 0);
  if (c.with_controls) {
    BerElement *tail = ber_alloc_t(0);
    ASSERT_EQ(send_ldap_controls(nullptr, tail, controls), 0);
    want += std::string(tail->ber_buf, tail->ber_ptr - tail->ber_buf);
    ber_free(tail, 1);
  }
  EXPECT_EQ(Hex(std::string(ber->ber_buf, ber->ber_ptr - ber->ber_buf)), Hex(want));
  w.op()->o_res_ber = nullptr;
  ber_free(ber, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, EntryEncoding,
    ::testing::Values(
        EncodingCase{"NoAttributes", 1, "cn=a", {}, false, false},
        EncodingCase{"EmptyDnAndValues", 2, "", {{"cn", {""}}, {"description", {"", "x", ""}}},
                     false, false},
        EncodingCase{"SeveralAttributes", 127, "cn=a,cn=b,cn=c",
                     {{"objectClass", {"top", "person"}}, {"cn", {"a"}},
                      {"description", {"one", "two", "three"}}},
                     false, false},
        // Lengths of one, two and three bytes after the first, at every level.
        EncodingCase{"LongValues", 128, "cn=b",
                     {{"cn", {std::string(127, 'a'), std::string(128, 'b')}},
                      {"description", {std::string(256, 'c'), std::string(70000, 'd')}}},
                     false, false},
        EncodingCase{"ManyValues", 65535, "cn=c", {{"description", Repeated(3000, 3)}}, false,
                     false},
        EncodingCase{"LongDn", 65536, "cn=" + std::string(5000, 'n'), {{"cn", {"n"}}}, false,
                     false},
        EncodingCase{"AttributesOnly", 2147483647, "cn=a",
                     {{"objectClass", {"top"}}, {"cn", {"a"}}, {"description", Repeated(50, 9)}},
                     true, false},
        EncodingCase{"WithControls", 3, "cn=a",
                     {{"cn", {"a"}}, {"description", {std::string(200, 'e')}}}, false, true},
        EncodingCase{"LongWithControls", 4, "cn=a", {{"description", Repeated(40, 100)}}, false,
                     true}),
    [](const ::testing::TestParamInfo<EncodingCase> &info) {
      return std::string(info.param.name);
    });

// Inside the request handler, the one entry of a plain base search, an entry marked as its
// search's last and the entries after a plain search's first wait for what follows (here the
// handler's end); the first entry of a larger answer, and every entry of a search with
// controls, go out at once.
TEST_F(SendSearchTest, OnlyAnEntryTheResultOrMoreEntriesFollowWaits) {
  struct Case {
    const char *name;
    int scope;
    std::uint64_t flags;
    bool controls;
    bool waits;
    int sent_before = 0;  // entries of the search sent already
  };
  const Case cases[] = {
      {"PlainBase", LDAP_SCOPE_BASE, 0, false, true},
      {"LastOfSubtree", LDAP_SCOPE_SUBTREE, REPLY_LAST_ENTRY, false, true},
      {"FirstOfSubtree", LDAP_SCOPE_SUBTREE, 0, false, false},
      {"LaterOfSubtree", LDAP_SCOPE_SUBTREE, 0, false, true, 1},
      {"LaterOfOneLevel", LDAP_SCOPE_ONELEVEL, 0, false, true, 500},
      {"LaterOfSubtreeWithControls", LDAP_SCOPE_SUBTREE, 0, true, false, 3},
      {"LastOfOneLevelWithControls", LDAP_SCOPE_ONELEVEL, REPLY_LAST_ENTRY, true, false},
      {"BaseWithControls", LDAP_SCOPE_BASE, 0, true, false},
  };
  const std::string entry = "3018020105641304" "04636e3d61" "300b3009" "0402636e" "3103040161";
  LDAPControl control{const_cast<char *>("1.2.3"), {}, 0};
  LDAPControl *controls[] = {&control, nullptr};
  for (const Case &c : cases) {
    WireOp w(LDAP_REQ_SEARCH, 5);
    w.op()->ors_search_scope = c.scope;
    w.op()->o_ctrls = c.controls ? controls : nullptr;
    Entry *e = MakeEntry("dn: cn=a\ncn: a\n");
    ASSERT_NE(e, nullptr);
    Reply rs{};
    rs.sr_entry = e;
    rs.sr_flags = c.flags;
    rs.sr_nentries = c.sent_before;
    connection_handler_begin(w.op());
    EXPECT_EQ(vds_send_search_entry(w.op(), &rs), 0) << c.name;
    EXPECT_EQ(w.Received(), c.waits ? "" : entry) << c.name;
    connection_handler_end(w.op());
    EXPECT_EQ(w.Received(), c.waits ? entry : "") << c.name;
    w.op()->o_ctrls = nullptr;
  }
}

// Gathered entries leave once a piece's first one has waited a couple of milliseconds, with
// the next entry, and a piece never holds more than 32 KiB; the result goes after what waits,
// and the handler's end sends them, every entry once and in order.
TEST_F(SendSearchTest, GatheredEntriesLeaveWhenTheyWaitedOrThePieceIsFull) {
  const std::string entry = "3018020105641304" "04636e3d61" "300b3009" "0402636e" "3103040161";
  const std::string result = "300c02010565070a010004000400";
  struct Case {
    const char *name;
    int entries;               // sent after the first, which goes at once
    int pause_after;           // the entry after which the handler waits 5 ms (-1: none)
    std::size_t sent_at_least;  // entries received before the handler's end
    std::size_t waiting_at_most;  // entries still waiting then
  };
  // A piece holds 32 KiB: 1,260 entries of 26 bytes.
  const Case cases[] = {
      {"PauseAfterTheSecond", 5, 1, 2, 4},
      {"MoreThanAPiece", 1400, -1, 1 + 1400 - 1260, 1260},
      {"OneAfterTheFirst", 1, -1, 1, 1},
  };
  for (const Case &c : cases) {
    WireOp w(LDAP_REQ_SEARCH, 5);
    w.op()->ors_search_scope = LDAP_SCOPE_SUBTREE;
    connection_handler_begin(w.op());
    Reply rs{};
    std::string received;
    for (int i = 0; i <= c.entries; ++i) {
      Entry *e = MakeEntry("dn: cn=a\ncn: a\n");
      ASSERT_NE(e, nullptr);
      rs.sr_entry = e;
      ASSERT_EQ(vds_send_search_entry(w.op(), &rs), 0) << c.name;
      received += w.Received();
      if (i == c.pause_after) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(received.size(), c.sent_at_least * entry.size()) << c.name;
    EXPECT_GE(received.size() + c.waiting_at_most * entry.size(),
              (c.entries + 1) * entry.size()) << c.name;
    Reply done{};
    done.sr_err = LDAP_SUCCESS;
    vds_send_ldap_result(w.op(), &done);
    connection_handler_end(w.op());
    received += w.Received();
    std::string all;
    for (int i = 0; i <= c.entries; ++i) all += entry;
    EXPECT_EQ(received, all + result) << c.name;
  }
}

TEST_F(SendSearchTest, ReferenceIsEncodedExactlyAndLogged) {
  WireOp w(LDAP_REQ_SEARCH, 5);
  berval refs[] = {Bv("ldap://h/"), Bv("ldap://i/"), {}};
  Reply rs{};
  rs.sr_ref = refs;
  int rc = -1;
  const std::string log = Logged([&] { rc = vds_send_search_reference(w.op(), &rs); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(w.Received(),
            "301b020105" "7316" "04096c6461703a2f2f682f" "04096c6461703a2f2f692f");
  EXPECT_NE(log.find("conn=1000 op=1 REF #0 \"ldap://h/\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("conn=1000 op=1 REF #1 \"ldap://i/\"\n"), std::string::npos) << log;
  EXPECT_EQ(w.counters().st_refs, 1u);
}

// ---- Attribute selection -------------------------------------------------------------------

struct FlagsCase {
  std::vector<const char *> names;  // empty: no list
  std::uint64_t flags;
};

class AttrFlags : public SendSearchTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(AttrFlags, FollowTheRequestedKinds) {
  const FlagsCase c = GetParam();
  std::vector<AttributeName> list;
  for (const char *n : c.names) list.push_back(AttributeName{Bv(n), nullptr, 0, nullptr});
  list.push_back(AttributeName{});
  EXPECT_EQ(vds_attr_flags(c.names.empty() ? nullptr : list.data()), c.flags);
}

INSTANTIATE_TEST_SUITE_P(Lists, AttrFlags,
                         ::testing::Values(FlagsCase{{}, 0x21}, FlagsCase{{"*", "+"}, 0x22},
                                           FlagsCase{{"cn", "*"}, 0x21},
                                           FlagsCase{{"+", "cn"}, 0x12}, FlagsCase{{"cn"}, 0x11},
                                           FlagsCase{{"1.1"}, 0x11}),
                         [](const ::testing::TestParamInfo<FlagsCase> &i) {
                           std::string names;
                           for (const char *n : i.param.names) names += std::string(n) + " ";
                           return names.empty() ? std::string("NoList")
                                                : vds_test::Spelled(names, false);
                         });

struct SelectCase {
  const char *name;
  std::vector<const char *> attrs;  // empty: no list
  bool attrs_only;
  bool sync;
  const char *want;
};

// The names as a request's list, each but "*" and "+" resolved, ended by the empty element:
// false when a name does not resolve.
bool ResolvedList(const std::vector<const char *> &names, std::vector<AttributeName> *list) {
  for (const char *n : names) {
    AttributeName an{Bv(n), nullptr, 0, nullptr};
    const char *text = nullptr;
    if (n[0] != '*' && n[0] != '+' && vds_bv2ad(&an.an_name, &an.an_desc, &text) != 0) {
      ADD_FAILURE() << n << ": " << text;
      return false;
    }
    list->push_back(an);
  }
  list->push_back(AttributeName{});
  return true;
}

class Selection : public SendSearchTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(Selection, SendsTheSelectedReadableAttributes) {
  const SelectCase c = GetParam();
  WireOp w(LDAP_REQ_SEARCH, 5);
  Target(w);
  Entry *e = MakeEntry(kEntry);
  ASSERT_NE(e, nullptr);
  std::vector<AttributeName> list;
  ASSERT_TRUE(ResolvedList(c.attrs, &list));
  w.op()->ors_attrs_only = c.attrs_only;
  if (c.sync) w.op()->o_ctrl_flags[kSyncCid] = VDS_CONTROL_CRITICAL;
  Reply rs{};
  rs.sr_entry = e;
  rs.sr_attrs = c.attrs.empty() ? nullptr : list.data();
  ASSERT_EQ(vds_send_search_entry(w.op(), &rs), 0);
  EXPECT_EQ(Render(w.Received()), std::vector<std::string>{c.want});
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Selection,
    ::testing::Values(
        // A refused value is skipped; an attribute whose values are all refused is left out.
        SelectCase{"NoList", {}, false, false, "cn=a|objectClass:top|cn:a|description:open"},
        SelectCase{"Named", {"cn", "createTimestamp"}, false, false,
                   "cn=a|cn:a|createTimestamp:20260101000000Z"},
        // A computed attribute whose values are all refused goes out without values.
        SelectCase{"Operational", {"+"}, false, false,
                   "cn=a|createTimestamp:20260101000000Z|contextCSN:20250101000000.000000Z#000000#"
                   "000#000000|entryDN:|contextCSN:20260101000000.000000Z#000000#000#000000"},
        SelectCase{"AllOfBoth", {"*", "+"}, true, false,
                   "cn=a|objectClass:|cn:|description:|createTimestamp:|contextCSN:|entryDN:|"
                   "contextCSN:"},
        // Replicating: a stored server-specific attribute only when named, a computed one never.
        SelectCase{"SyncAll", {"+"}, false, true,
                   "cn=a|createTimestamp:20260101000000Z|entryDN:"},
        SelectCase{"SyncNamed", {"contextCSN"}, false, true,
                   "cn=a|contextCSN:20250101000000.000000Z#000000#000#000000"}),
    [](const ::testing::TestParamInfo<SelectCase> &info) { return std::string(info.param.name); });

// Lists that differ only in text the selection reads ("*" and "+", a name and its other
// spellings) sent in turn on one thread: each entry goes out as its own list selects.
TEST_F(SendSearchTest, ListsInTurnEachSelectAsTheirOwnNamesDo) {
  const std::string kUser = "cn=a|objectClass:top|cn:a|description:open";
  const std::string kOperational =
      "cn=a|createTimestamp:20260101000000Z|contextCSN:20250101000000.000000Z#000000#000#"
      "000000|entryDN:|contextCSN:20260101000000.000000Z#000000#000#000000";
  const struct {
    std::vector<const char *> attrs;
    std::string want;
  } kTurns[] = {
      {{"*"}, kUser},
      {{"+"}, kOperational},
      {{"*"}, kUser},
      {{"cn"}, "cn=a|cn:a"},
      {{"CN"}, "cn=a|cn:a"},
      {{"2.5.4.3"}, "cn=a|cn:a"},
      {{"+"}, kOperational},
      {{"cn", "*"}, kUser},
      {{"cn", "+"}, "cn=a|cn:a|" + kOperational.substr(5)},
  };
  for (const auto &turn : kTurns) {
    std::vector<AttributeName> list;
    ASSERT_TRUE(ResolvedList(turn.attrs, &list));
    EXPECT_EQ(SentUnder(list.data()), std::vector<std::string>{turn.want}) << turn.attrs[0];
  }
}

// Lists noted by the request decoder (vds_note_request_attrs) in turn on one thread, some in
// one array changed in place: a list noted with the number of the list the selection memo holds
// is held without a compare; one not noted, noted with another number or met after the memo
// was made another list's is compared whole, and each entry goes out as its own list selects.
TEST_F(SendSearchTest, NotedListsSelectAsTheirOwnNamesDo) {
  const std::string kUser = "cn=a|objectClass:top|cn:a|description:open";
  const struct {
    std::vector<const char *> attrs;
    bool in_place;          // the names go into the one reused array, else a fresh one
    std::uint64_t content;  // the number noted with the list; 0: none noted
    std::string want;
  } kTurns[] = {
      {{"cn"}, true, 7, "cn=a|cn:a"},
      {{"cn"}, false, 7, "cn=a|cn:a"},             // another array of the same list
      {{"description"}, true, 0, "cn=a|description:open"},  // changed in place, not noted
      {{"description"}, true, 8, "cn=a|description:open"},
      {{"cn"}, true, 9, "cn=a|cn:a"},              // changed in place under a new number
      {{"*"}, false, 0, kUser},                    // the memo made another list's
      {{"cn"}, true, 9, "cn=a|cn:a"},
      {{"cn", "description"}, true, 10, "cn=a|cn:a|description:open"},
      {{"cn", "description"}, false, 10, "cn=a|cn:a|description:open"},
  };
  std::vector<AttributeName> reused(4);
  for (const auto &turn : kTurns) {
    std::vector<AttributeName> list;
    ASSERT_TRUE(ResolvedList(turn.attrs, &list));
    AttributeName *attrs = list.data();
    if (turn.in_place) {
      std::copy(list.begin(), list.end(), reused.begin());
      attrs = reused.data();
    }
    vds_note_request_attrs(turn.content != 0 ? attrs : nullptr, turn.content);
    EXPECT_EQ(SentUnder(attrs), std::vector<std::string>{turn.want})
        << turn.attrs[0] << " " << turn.content;
  }
  vds_note_request_attrs(nullptr, 0);
}

TEST_F(SendSearchTest, ValuesReturnFilterSendsOnlyMatchedValues) {
  WireOp w(LDAP_REQ_SEARCH, 5);
  Target(w);
  Entry *e = MakeEntry(kEntry);
  ASSERT_NE(e, nullptr);
  // ((description=open)(cn=zzz)): no value of cn and none of objectClass matches.
  std::string bytes = Unhex("3020" "a313" "040b6465736372697074696f6e" "04046f70656e"
                            "a309" "0402636e" "04037a7a7a");
  berval bv{bytes.size(), bytes.data()};
  BerElement ber;
  ber_init2(&ber, &bv, 0);
  ValuesReturnFilter *chain = nullptr;
  const char *text = nullptr;
  ASSERT_EQ(get_vrFilter(w.op(), &ber, &chain, &text), 0);
  w.op()->o_controls[kValuesReturnCid] = chain;
  w.op()->o_ctrl_flags[kValuesReturnCid] = VDS_CONTROL_CRITICAL;
  Reply rs{};
  rs.sr_entry = e;
  ASSERT_EQ(vds_send_search_entry(w.op(), &rs), 0);
  EXPECT_EQ(Render(w.Received()), std::vector<std::string>{"cn=a|description:open"});
  vrFilter_free(w.op(), chain);
}

// ---- Limits and refusals -------------------------------------------------------------------

TEST_F(SendSearchTest, SizeLimitRefusesTheEntryPastIt) {
  struct Case {
    int limit;
    int sent_before;
    int want;
  };
  for (const Case c : {Case{2, 2, 4}, Case{0, 0, 4}, Case{-1, 500, 0}, Case{2, 1, 0}}) {
    WireOp w(LDAP_REQ_SEARCH, 5);
    w.op()->ors_size_limit = c.limit;
    Entry *e = MakeEntry("dn: cn=a\ncn: a\n");
    Reply rs{};
    rs.sr_entry = e;
    rs.sr_nentries = c.sent_before;
    EXPECT_EQ(vds_send_search_entry(w.op(), &rs), c.want) << c.limit << " " << c.sent_before;
    EXPECT_EQ(w.Received().empty(), c.want != 0);
  }
}

TEST_F(SendSearchTest, PausingPoolEndsTheSearchAtEverySixtyFourthEntry) {
  ASSERT_EQ(ldap_pvt_thread_pool_init(&connection_pool, 2, 0), 0);
  ASSERT_EQ(ldap_pvt_thread_pool_pause(&connection_pool), 0);
  struct Case {
    int sent_before;
    int want;
  };
  for (const Case c : {Case{62, 0}, Case{63, 51}, Case{64, 0}, Case{127, 51}}) {
    WireOp w(LDAP_REQ_SEARCH, 5);
    Entry *e = MakeEntry("dn: cn=a\ncn: a\n");
    Reply rs{};
    rs.sr_entry = e;
    rs.sr_nentries = c.sent_before;
    EXPECT_EQ(vds_send_search_entry(w.op(), &rs), c.want) << c.sent_before;
  }
  ldap_pvt_thread_pool_resume(&connection_pool);
  ldap_pvt_thread_pool_destroy(&connection_pool, 1);
  connection_pool = nullptr;
}

TEST_F(SendSearchTest, UnreadableEntryIsRefused) {
  WireOp w(LDAP_REQ_SEARCH, 5);
  Target(w);
  Entry *e = MakeEntry("dn: cn=a\ncn: a\n");
  db_type_.bi_access_allowed = [](Operation *, Entry *, AttributeDescription *desc, berval *,
                                  AccessLevel, AccessCheckCache *, PrivilegeMask *) {
    return desc == vds_schema.si_ad_entry ? 0 : 1;
  };
  Reply rs{};
  rs.sr_entry = e;
  EXPECT_EQ(vds_send_search_entry(w.op(), &rs), LDAP_INSUFFICIENT_ACCESS);
  EXPECT_EQ(w.Received(), "");
}

// ---- References --------------------------------------------------------------------------------

TEST_F(SendSearchTest, ReferencesForV2ClientsAreGatheredAndUnderDomainScopeDropped) {
  berval refs[] = {Bv("ldap://h/"), {}};
  {
    WireOp w(LDAP_REQ_SEARCH, 5, 2);
    Reply rs{};
    rs.sr_ref = refs;
    EXPECT_EQ(vds_send_search_reference(w.op(), &rs), 0);
    EXPECT_EQ(w.Received(), "");
    ASSERT_NE(rs.sr_v2_referrals, nullptr);
    EXPECT_STREQ(rs.sr_v2_referrals[0].bv_val, "ldap://h/");
    ber_bvarray_free(rs.sr_v2_referrals);
  }
  {
    WireOp w(LDAP_REQ_SEARCH, 5);
    w.op()->o_ctrl_flags[kDomainScopeCid] = VDS_CONTROL_NONCRITICAL;
    Reply rs{};
    rs.sr_ref = refs;
    EXPECT_EQ(vds_send_search_reference(w.op(), &rs), 0);
    EXPECT_EQ(w.Received(), "");
  }
  {
    WireOp w(LDAP_REQ_SEARCH, 5);
    Reply rs{};
    EXPECT_EQ(vds_send_search_reference(w.op(), &rs), 1);
  }
}

// ---- Pre-read control --------------------------------------------------------------------------

TEST_F(SendSearchTest, PreReadControlHoldsTheEntryWithoutMessageIdOrControls) {
  WireOp w(LDAP_REQ_MODIFY, 5);
  Entry *e = MakeEntry("dn: cn=a\ncn: a\ndescription: open\n");
  AttributeName only_cn[2] = {{Bv("cn"), vds_schema.si_ad_cn, 0, nullptr}, {}};
  w.op()->o_controls[kPreReadCid] = only_cn;
  Reply rs{};
  LDAPControl *ctrl = nullptr;
  ASSERT_EQ(vds_read_controls(w.op(), &rs, e, &vds_pre_read_bv, &ctrl), 0);
  ASSERT_NE(ctrl, nullptr);
  EXPECT_STREQ(ctrl->ldctl_oid, "1.3.6.1.1.13.1");
  EXPECT_EQ(ctrl->ldctl_critical, 0);
  EXPECT_EQ(Hex(std::string(ctrl->ldctl_value.bv_val, ctrl->ldctl_value.bv_len)),
            "641304" "04636e3d61" "300b3009" "0402636e" "3103040161");
  // Nothing went to the client, and the entry stays the caller's.
  EXPECT_EQ(w.Received(), "");
  EXPECT_EQ(rs.sr_nentries, 0);
  vds_sl_free(ctrl->ldctl_value.bv_val, nullptr);
  ch_free(ctrl);
}

}  // namespace
}  // namespace send_test
