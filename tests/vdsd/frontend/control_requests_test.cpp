// Reading a request's controls: the refusals of the reader and of the applicability test, what
// stays in the operation, the registry's limits and listings, and the response-control and
// stripping helpers.
#include <string>

#include "controls_fixture.h"
#include "core/controls.h"
#include "vdsd/logged.h"

namespace controls_test {
namespace {

constexpr int kDisconnect = RESULT_DISCONNECT;

// The setups a case may need.
constexpr unsigned kV2 = 0x1;              // an LDAPv2 request
// The setups are separate bits, tested one by one in RefusesWithItsText, so a case can combine
// them.
constexpr unsigned kNoParser = 0x2;        // a registered control without a parse function
constexpr unsigned kPasswordModify = 0x4;  // the extended request is a password modify
constexpr unsigned kRefresh = 0x8;         // the extended request is a refresh

// kUnregistered is never registered in these tests. kParserless is registered only by cases that
// set kNoParser.
constexpr const char *kUnregistered = "1.3.6.1.4.1.99999.7";
constexpr const char *kParserless = "1.3.6.1.4.1.99999.8";

using ReadCase = RequestCase;

class ReadControls : public ControlsTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadControls, RefusesWithItsText) {
  const ReadCase &c = GetParam();
  if (c.setup & kV2) buf_->ob_hdr.oh_protocol = 2;
  if (c.setup & kNoParser) {
    // The mask includes search, the request type of the cases that use this setup. The control
    // thus passes the applicability test and reaches the point where the missing parser matters.
    ASSERT_EQ(register_supported_control2(kParserless, VDS_USE_READ | VDS_USE_SEARCH, nullptr,
                                          nullptr, 0, nullptr),
              0);
  }
  // The request OIDs are borrowed from string literals, not copied. They are what tells the two
  // extended requests apart when manageDSAit is checked against them.
  if (c.setup & kPasswordModify) ber_str2bv("1.3.6.1.4.1.4203.1.11.1", 0, 0, &op()->ore_reqoid);
  if (c.setup & kRefresh) ber_str2bv("1.3.6.1.4.1.1466.101.119.1", 0, 0, &op()->ore_reqoid);
  ExpectRead(c);
}

// Broken encoding ends in kDisconnect, while a well-formed control that can't be honoured gets an
// ordinary result code, and then only if critical or refused by its parser. In OidTruncated the
// string header claims five bytes but two follow; the enclosing lengths are correct, so the fault
// lies inside the control. UnexpectedData claims 16 bytes and supplies one. Literals such as
// "\x04\x05" "ab" are split because a hex escape would otherwise take in the letters after it.
// Explicit lengths keep std::string from relying on a terminator.
INSTANTIATE_TEST_SUITE_P(
    Requests, ReadControls,
    ::testing::Values(
        ReadCase{"NothingAfterTheRequest", LDAP_REQ_SEARCH, 0, "", 0, ""},
        ReadCase{"OtherDataIsIgnored", LDAP_REQ_SEARCH, 0, Str("x"), 0, ""},
        ReadCase{"UnexpectedData", LDAP_REQ_SEARCH, 0, std::string("\xa0\x10\x30", 3),
                 kDisconnect, "unexpected data in PDU"},
        ReadCase{"ControlsInV2", LDAP_REQ_SEARCH, kV2, Controls({Ctl(kManageDSAit, false)}),
                 kDisconnect, "controls require LDAPv3"},
        ReadCase{"OidTruncated", LDAP_REQ_SEARCH, 0,
                 Tlv(0xa0, Seq(std::string("\x04\x05" "ab", 4))), kDisconnect,
                 "decoding controls error"},
        ReadCase{"NoOid", LDAP_REQ_SEARCH, 0, Tlv(0xa0, Seq("")), kDisconnect,
                 "decoding controls error"},
        ReadCase{"CriticalityUnreadable", LDAP_REQ_SEARCH, 0,
                 Tlv(0xa0, Seq(Str(kManageDSAit) + Tlv(0x01, std::string(5, '\xff')))),
                 kDisconnect, "decoding controls error"},
        ReadCase{"ValueTruncated", LDAP_REQ_SEARCH, 0,
                 Tlv(0xa0, Seq(Str(kManageDSAit) + std::string("\x04\x09" "ab", 4))),
                 kDisconnect, "decoding controls error"},
        ReadCase{"ElementAfterTheValue", LDAP_REQ_SEARCH, 0,
                 Tlv(0xa0, Seq(Str(kAssert) + Str(Eq("cn", "a")) + Str("x"))), kDisconnect,
                 "decoding controls error"},
        ReadCase{"ZeroLengthOidIsUnregistered", LDAP_REQ_SEARCH, 0,
                 Controls({Ctl("", true)}), LDAP_UNAVAILABLE_CRITICAL_EXTENSION,
                 "critical extension is not recognized"},
        ReadCase{"UnregisteredNonCritical", LDAP_REQ_SEARCH, 0,
                 Controls({Ctl(kUnregistered, false)}), 0, ""},
        ReadCase{"UnregisteredCritical", LDAP_REQ_SEARCH, 0, Controls({Ctl(kUnregistered, true)}),
                 LDAP_UNAVAILABLE_CRITICAL_EXTENSION, "critical extension is not recognized"},
        ReadCase{"InappropriateCritical", LDAP_REQ_BIND, 0, Controls({Ctl(kManageDSAit, true)}),
                 LDAP_UNAVAILABLE_CRITICAL_EXTENSION, "critical extension is unavailable"},
        ReadCase{"InappropriateNonCritical", LDAP_REQ_SEARCH, 0, Controls({Ctl(kRelax, false)}),
                 0, ""},
        ReadCase{"ManageDSAitOnPasswordModify", LDAP_REQ_EXTENDED, kPasswordModify,
                 Controls({Ctl(kManageDSAit, true)}), LDAP_UNAVAILABLE_CRITICAL_EXTENSION,
                 "critical extension is unavailable"},
        ReadCase{"ManageDSAitOnRefresh", LDAP_REQ_EXTENDED, kRefresh,
                 Controls({Ctl(kManageDSAit, true)}), 0, ""},
        ReadCase{"CriticalWithoutParser", LDAP_REQ_SEARCH, kNoParser,
                 Controls({Ctl(kParserless, true)}), LDAP_OTHER, "not yet implemented"},
        ReadCase{"NonCriticalWithoutParser", LDAP_REQ_SEARCH, kNoParser,
                 Controls({Ctl(kParserless, false)}), 0, ""},
        ReadCase{"RequestWithoutControls", 0x30, 0, Controls({Ctl(kManageDSAit, false)}),
                 LDAP_OTHER, "controls internal error"},
        ReadCase{"ParserRefusal", LDAP_REQ_SEARCH, 0,
                 Controls({Ctl(kManageDSAit, false), Ctl(kManageDSAit, false)}),
                 LDAP_PROTOCOL_ERROR, "manageDSAit control specified multiple times"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ControlsTest, IgnoredControlsStayWithStateAbsent) {
  op()->o_tag = LDAP_REQ_SEARCH;
  // One control is unknown, one is registered but does not apply to a search, and one is accepted.
  // The first two are non-critical, so the read succeeds.
  ASSERT_EQ(Read(Controls({Ctl(kUnregistered, false), Ctl(kRelax, false),
                           Ctl(kManageDSAit, true)})),
            0);
  // The list keeps the ignored controls in request order and ends with a null pointer. Code that
  // walks it must consult the state flags to learn which controls are in effect.
  ASSERT_NE(op()->o_ctrls, nullptr);
  ASSERT_NE(op()->o_ctrls[2], nullptr);
  EXPECT_EQ(op()->o_ctrls[3], nullptr);
  EXPECT_STREQ(op()->o_ctrls[0]->ldctl_oid, kUnregistered);
  EXPECT_STREQ(op()->o_ctrls[1]->ldctl_oid, kRelax);
  // The control carried no value element, which shows as a null bv_val; an empty value is told
  // apart from this in the next test.
  EXPECT_EQ(op()->o_ctrls[0]->ldctl_value.bv_val, nullptr);
  EXPECT_EQ(op()->o_ctrls[2]->ldctl_critical, 1);
  EXPECT_EQ(State(kRelax), VDS_CONTROL_ABSENT);
  EXPECT_EQ(State(kManageDSAit), VDS_CONTROL_CRITICAL);
}

// A value element of zero length must yield a non-null pointer with length 0, since null stands
// for no element at all.
TEST_F(ControlsTest, ValueElementsAreTold) {
  op()->o_tag = LDAP_REQ_SEARCH;
  ASSERT_EQ(Read(Controls({Ctl(kUnregistered, false, ""), Ctl("1.3.6.1.4.1.99999.9", false,
                                                              std::string("a\0b", 3))})),
            0);
  ASSERT_NE(op()->o_ctrls[1], nullptr);
  EXPECT_NE(op()->o_ctrls[0]->ldctl_value.bv_val, nullptr);
  EXPECT_EQ(op()->o_ctrls[0]->ldctl_value.bv_len, 0u);
  // The value contains a zero byte, so it is compared by its length. A C string comparison would
  // stop after "a" and miss the remaining two bytes.
  EXPECT_EQ(std::string(op()->o_ctrls[1]->ldctl_value.bv_val, op()->o_ctrls[1]->ldctl_value.bv_len),
            std::string("a\0b", 3));
}

TEST_F(ControlsTest, ReadLogLines) {
  op()->o_tag = LDAP_REQ_SEARCH;
  // A request with nothing after it logs nothing, not even the entry line, so the trace appears
  // only when there is something to read.
  EXPECT_EQ(vds_test::Logged([&] { Read(""); }), "");
  const std::string out = vds_test::Logged([&] { Read(Controls({Ctl(kManageDSAit, true)})); });
  EXPECT_NE(out.find("=> get_ctrls\n"), std::string::npos) << out;
  EXPECT_NE(out.find("=> get_ctrls: oid=\"2.16.840.1.113730.3.4.2\" (critical)\n"),
            std::string::npos)
      << out;
  // The closing line reports the number of controls read, here 1, along with the result code and
  // an empty error text.
  EXPECT_NE(out.find("<= get_ctrls: n=1 rc=0 err=\"\"\n"), std::string::npos) << out;
}

// ---- The registry ------------------------------------------------------------------------------

TEST_F(ControlsTest, BuiltinControlsTakeIdsInTableOrder) {
  const struct {
    const char *oid;
    int id;
    // A pointer to member lets each row name the field of vds_cids that must receive its id.
    int ControlIds::*slot;
  } rows[] = {
      {kAssert, 1, &ControlIds::sc_assert},
      {kPreRead, 2, &ControlIds::sc_preRead},
      {kPostRead, 3, &ControlIds::sc_postRead},
      {kValuesReturn, 4, &ControlIds::sc_valuesReturnFilter},
      {kPaged, 5, &ControlIds::sc_pagedResults},
      {kDomainScope, 6, &ControlIds::sc_domainScope},
      {kDontUseCopy, 7, &ControlIds::sc_dontUseCopy},
      {kPermissive, 8, &ControlIds::sc_permissiveModify},
      {kTreeDelete, 9, &ControlIds::sc_treeDelete},
      {kSearchOptions, 10, &ControlIds::sc_searchOptions},
      {kSubentries, 11, &ControlIds::sc_subentries},
      {kNoOp, 12, &ControlIds::sc_noOp},
      {kRelax, 13, &ControlIds::sc_relax},
      {kManageDSAit, 14, &ControlIds::sc_manageDSAit},
      {kProxyAuthz, 15, &ControlIds::sc_proxyAuthz},
      {kSessionTracking, 16, &ControlIds::sc_sessionTracking},
  };
  // Ids start at 1 but vds_known_controls is indexed from 0, hence the subtraction: kManageDSAit
  // has id 14 and sits at index 13. The lookup, the field and the array must agree, because flags
  // and control data are indexed by these ids.
  for (const auto &row : rows) {
    int cid = 0;
    EXPECT_EQ(vds_find_control_id(row.oid, &cid), 0) << row.oid;
    EXPECT_EQ(cid, row.id) << row.oid;
    EXPECT_EQ(vds_cids.*row.slot, row.id) << row.oid;
    EXPECT_STREQ(vds_known_controls[row.id - 1], row.oid);
  }
  // Sixteen controls fill indexes 0 to 15, and the null at 16 ends the list.
  EXPECT_EQ(vds_known_controls[16], nullptr);
  // A field whose control has not been registered stays 0, which no registered control uses as its
  // id.
  EXPECT_EQ(vds_cids.sc_sync, 0);
  EXPECT_EQ(vds_cids.sc_unused, 0);
  EXPECT_EQ(vds_pre_read_bv.bv_len, std::strlen(kPreRead));
  EXPECT_STREQ(vds_pre_read_bv.bv_val, kPreRead);
}

// The lookup has three outcomes: global for this operation, registered but not global for it, and
// not registered. The request tag takes part in the answer, so it is set before each call.
TEST_F(ControlsTest, GlobalControls) {
  const struct {
    const char *oid;
    ber_tag_t tag;
    int expected;
  } rows[] = {
      {kValuesReturn, LDAP_REQ_SEARCH, LDAP_COMPARE_TRUE},
      {kProxyAuthz, LDAP_REQ_ADD, LDAP_COMPARE_TRUE},
      {kRelax, LDAP_REQ_MODIFY, LDAP_COMPARE_TRUE},
      {kManageDSAit, LDAP_REQ_SEARCH, LDAP_COMPARE_FALSE},
      {kPaged, LDAP_REQ_SEARCH, LDAP_COMPARE_FALSE},
      {kUnregistered, LDAP_REQ_SEARCH, LDAP_CONTROL_NOT_FOUND},
  };
  for (const auto &row : rows) {
    op()->o_tag = row.tag;
    EXPECT_EQ(vds_global_control(op(), row.oid, nullptr), row.expected) << row.oid;
  }
  // The mask marks search both as a plain and as a global use, but compare only as a plain one.
  // The same control is therefore global for a search and not for a compare.
  ASSERT_EQ(register_supported_control2("1.3.6.1.4.1.99999.10", VDS_USE_GLOBAL_SEARCH |
                                            VDS_USE_SEARCH | VDS_USE_COMPARE | VDS_USE_READ,
                                        nullptr, nullptr, 0, nullptr),
            0);
  op()->o_tag = LDAP_REQ_SEARCH;
  EXPECT_EQ(vds_global_control(op(), "1.3.6.1.4.1.99999.10", nullptr), LDAP_COMPARE_TRUE);
  op()->o_tag = LDAP_REQ_COMPARE;
  EXPECT_EQ(vds_global_control(op(), "1.3.6.1.4.1.99999.10", nullptr), LDAP_COMPARE_FALSE);
}

// The sixteen built-in controls hold ids 1 to 16 and the loop adds fifteen more, 17 to 31. With id
// 0 unused, that fills a table of 32.
TEST_F(ControlsTest, TheRegistryHoldsThirtyOneControls) {
  char oid[64];
  for (int id = 17; id <= 31; ++id) {
    // The same buffer is rewritten for each OID. This works only if the registry keeps its own
    // copy; with a kept pointer, the earlier registration would change along with the buffer and
    // the next OID would look like a duplicate.
    std::snprintf(oid, sizeof oid, "1.3.6.1.4.1.99999.100.%d", id);
    int cid = 0;
    ASSERT_EQ(register_supported_control2(oid, VDS_USE_SEARCH, nullptr, nullptr, 0, &cid), 0);
    EXPECT_EQ(cid, id);
  }
  int rc = 0;
  const std::string out = vds_test::Logged([&] {
    // This would be id 32, one past the last usable index. The result is stored in an outer
    // variable because Logged returns the log text.
    rc = register_supported_control2("1.3.6.1.4.1.99999.200", VDS_USE_SEARCH, nullptr, nullptr,
                                     0, nullptr);
  });
  EXPECT_EQ(rc, LDAP_OTHER);
  EXPECT_NE(out.find("Too many controls registered. Recompile vdsd with VDS_MAX_CIDS defined > "
                     "32\n"),
            std::string::npos)
      << out;
  // The refused control must leave no trace in the registry.
  EXPECT_EQ(vds_find_control_id("1.3.6.1.4.1.99999.200", nullptr), LDAP_CONTROL_NOT_FOUND);
}

TEST_F(ControlsTest, DuplicatesAreRefusedUnlessReplaced) {
  int rc = 0;
  const std::string out = vds_test::Logged([&] {
    rc = register_supported_control2(kManageDSAit, VDS_USE_BIND, nullptr, nullptr, 0, nullptr);
  });
  EXPECT_EQ(rc, LDAP_PARAM_ERROR);
  EXPECT_NE(out.find("Control 2.16.840.1.113730.3.4.2 already registered.\n"), std::string::npos);
  // The refused call asked for VDS_USE_BIND. Finding the earlier mask shows that a duplicate
  // changes nothing in the existing registration.
  EXPECT_EQ(find_ctrl(kManageDSAit)->sc_mask, 0x30fau);

  // Replaced: mask, parser and extended operations change, the id stays.
  const char *const exops[] = {"1.3.6.1.4.1.4203.1.11.1", nullptr};
  int cid = 0;
  // The fifth argument, 1 here and 0 in the refused call, permits the replacement. Keeping id 14
  // matters because vds_cids and the per-operation arrays are already indexed by it.
  ASSERT_EQ(register_supported_control2(kManageDSAit, VDS_USE_BIND, exops, nullptr, 1, &cid), 0);
  EXPECT_EQ(cid, 14);
  ControlRegistration *sc = find_ctrl(kManageDSAit);
  EXPECT_EQ(sc->sc_mask, VDS_USE_BIND);
  EXPECT_EQ(sc->sc_parse, nullptr);
  ASSERT_NE(sc->sc_extendedops, nullptr);
  // The null-terminated list of strings becomes an array of bervals that ends with a null bv_val.
  EXPECT_STREQ(sc->sc_extendedops[0].bv_val, "1.3.6.1.4.1.4203.1.11.1");
  EXPECT_EQ(sc->sc_extendedops[1].bv_val, nullptr);
  // A null OID is refused with the same code as a duplicate.
  EXPECT_EQ(register_supported_control2(nullptr, 0, nullptr, nullptr, 0, nullptr),
            LDAP_PARAM_ERROR);
}

TEST_F(ControlsTest, SupportedControlsForModules) {
  char **oids = nullptr;
  std::uint64_t *masks = nullptr;
  ASSERT_EQ(get_supported_controls(&oids, &masks), 0);
  ASSERT_NE(oids, nullptr);
  // List order: the most recent registration first.
  EXPECT_STREQ(oids[0], kSessionTracking);
  EXPECT_EQ(masks[0], 0x808030feu);
  EXPECT_STREQ(oids[15], kAssert);
  EXPECT_EQ(masks[15], 0x30fau);
  // Both arrays have a terminator, a null string and a zero mask, so either can be walked without
  // a count.
  EXPECT_EQ(oids[16], nullptr);
  EXPECT_EQ(masks[16], 0u);
  // The caller owns the results. The OIDs are separately allocated strings, so ber_memvfree
  // releases them and their array, while the masks are a single block.
  ber_memvfree(reinterpret_cast<void **>(oids));
  ber_memfree(masks);

  controls_destroy();
  // The pointers start as non-null markers, so the checks below prove that an empty registry makes
  // the function write nulls and not merely leave its outputs alone.
  oids = reinterpret_cast<char **>(1);
  masks = reinterpret_cast<std::uint64_t *>(1);
  EXPECT_EQ(get_supported_controls(&oids, &masks), 0);
  EXPECT_EQ(oids, nullptr);
  EXPECT_EQ(masks, nullptr);
}

// ---- Response controls and stripping -----------------------------------------------------------

TEST_F(ControlsTest, AddingResponseControls) {
  LDAPControl a{}, b{}, c{};
  LDAPControl *first[] = {&a, nullptr};
  LDAPControl *more[] = {&b, &c, nullptr};
  Reply rs{};
  // The return value is the total number of controls on the reply, not the number added: 1 here
  // and 3 after the next call. The flag records that the reply now owns its array.
  EXPECT_EQ(vds_add_ctrls(op(), &rs, first), 1);
  EXPECT_NE(rs.sr_flags & REPLY_CTRLS_FREE, 0u);
  LDAPControl **owned = rs.sr_ctrls;
  EXPECT_EQ(vds_add_ctrls(op(), &rs, more), 3);
  // Adding controls builds a new array, so a pointer to sr_ctrls taken earlier must not be used
  // after the call.
  EXPECT_NE(rs.sr_ctrls, owned);
  // The array holds the caller's own pointers, not copies. The controls must outlive the reply,
  // and only the array is freed here, since a, b and c are locals.
  EXPECT_EQ(rs.sr_ctrls[0], &a);
  EXPECT_EQ(rs.sr_ctrls[1], &b);
  EXPECT_EQ(rs.sr_ctrls[2], &c);
  EXPECT_EQ(rs.sr_ctrls[3], nullptr);
  ch_free(rs.sr_ctrls);

  // A borrowed array is kept, not freed.
  Reply borrowed{};
  // The array lives on the stack and REPLY_CTRLS_FREE is not set. Without the flag, the call must
  // leave the old array alone and combine both lists in a new one.
  borrowed.sr_ctrls = first;
  EXPECT_EQ(vds_add_ctrls(op(), &borrowed, more), 3);
  EXPECT_EQ(first[0], &a);
  ch_free(borrowed.sr_ctrls);
}

TEST_F(ControlsTest, StrippingControls) {
  op()->o_tag = LDAP_REQ_SEARCH;
  // The three controls cover the outcomes below: a non-critical one that is stripped with a
  // callback, a critical one that can't be stripped, and a non-critical one removed without a
  // callback.
  ASSERT_EQ(Read(Controls({Ctl(kManageDSAit, false), Ctl(kPaged, true, Seq(Int(5) + Str(""))),
                           Ctl(kSubentries, false, Bool(true))})),
            0);
  int cleanups = 0;
  // The callback is a plain function pointer, so the lambda can't capture the local counter and
  // reaches it through this static instead. It is assigned in a separate statement because a
  // static initializer runs only once.
  static int *counter = nullptr;
  counter = &cleanups;
  OpCallbackFunc *clean = [](Operation *, Reply *) {
    ++*counter;
    return 0;
  };

  Reply rs{};
  // Absent: the operation goes on.
  EXPECT_EQ(vds_remove_control(op(), &rs, vds_cids.sc_relax, clean), RESULT_CONTINUE);
  // The callback runs only when there is a control to deal with, so an absent one must not count.
  EXPECT_EQ(cleanups, 0);

  std::string out = vds_test::Logged([&] {
    EXPECT_EQ(vds_remove_control(op(), &rs, vds_cids.sc_manageDSAit, clean), RESULT_CONTINUE);
  });
  // Only the end of the line is compared, which leaves whatever the logger puts in front of the
  // message out of the test.
  EXPECT_TRUE(out.ends_with(" conn=1000 op=1: non-critical control \"2.16.840.1.113730.3.4.2\" "
                            "not supported; stripped.\n"))
      << out;
  EXPECT_EQ(cleanups, 1);
  // The state becomes IGNORED rather than ABSENT, which still tells that the client had sent the
  // control.
  EXPECT_EQ(State(kManageDSAit), VDS_CONTROL_IGNORED);
  ASSERT_NE(op()->o_ctrls, nullptr);
  // The remaining controls move down to close the gap and keep their order, with the terminator
  // following them.
  EXPECT_STREQ(op()->o_ctrls[0]->ldctl_oid, kPaged);
  EXPECT_STREQ(op()->o_ctrls[1]->ldctl_oid, kSubentries);
  EXPECT_EQ(op()->o_ctrls[2], nullptr);
  // Ignored now: nothing more to strip.
  EXPECT_EQ(vds_remove_control(op(), &rs, vds_cids.sc_manageDSAit, clean), RESULT_CONTINUE);

  out = vds_test::Logged([&] {
    // A critical control can't be dropped silently, so the call returns the error and also stores
    // it in the reply.
    EXPECT_EQ(vds_remove_control(op(), &rs, vds_cids.sc_pagedResults, clean),
              LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
  });
  EXPECT_TRUE(out.ends_with(
      " conn=1000 op=1: critical control \"1.2.840.113556.1.4.319\" not supported.\n"))
      << out;
  EXPECT_EQ(rs.sr_err, LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
  // The count covers the whole test: one call for manageDSAit and one for pagedResults. The second
  // attempt on manageDSAit added none, or this would be 3. Refusing a critical control still runs
  // the callback.
  EXPECT_EQ(cleanups, 2);

  EXPECT_EQ(vds_remove_control(op(), &rs, vds_cids.sc_subentries, nullptr), RESULT_CONTINUE);
  // pagedResults is still in the list, because refusing a critical control does not remove it. A
  // null callback is accepted for the control that was stripped.
  EXPECT_STREQ(op()->o_ctrls[0]->ldctl_oid, kPaged);
  EXPECT_EQ(op()->o_ctrls[1], nullptr);

  // A state without its control in the list.
  op()->o_ctrl_flags[vds_cids.sc_noOp] = VDS_CONTROL_NONCRITICAL;
  // The flag claims a control that the request never carried. The search through the list finds
  // nothing, and that mismatch is reported as an internal error, not as a successful strip.
  EXPECT_EQ(vds_remove_control(op(), &rs, vds_cids.sc_noOp, nullptr), LDAP_OTHER);
}

TEST_F(ControlsTest, StrippingTheOnlyControlFreesTheList) {
  op()->o_tag = LDAP_REQ_SEARCH;
  ASSERT_EQ(Read(Controls({Ctl(kManageDSAit, false)})), 0);
  Reply rs{};
  EXPECT_EQ(vds_remove_control(op(), &rs, vds_cids.sc_manageDSAit, nullptr), RESULT_CONTINUE);
  // Once the last control is gone the pointer is null, not an empty array, so a null test on
  // o_ctrls is enough to see that none are left.
  EXPECT_EQ(op()->o_ctrls, nullptr);
}

}  // namespace
}  // namespace controls_test
