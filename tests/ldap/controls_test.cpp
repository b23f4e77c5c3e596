// Controls: encoding, decoding, the version-2 and client-control refusals, copies and look-up.
#include "case_name.h"
#include "ldap-int.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ber/support.h"

namespace {

using ber_test::FromHex;
using ber_test::HexOf;

// The 1 releases the buffer together with the element, so bytes needed later have to be copied out
// first, as Written does.
struct BerDeleter {
  void operator()(BerElement *ber) const { ber_free(ber, 1); }
};
using Ber = std::unique_ptr<BerElement, BerDeleter>;

// Releases the controls along with the array. Null is skipped by unique_ptr, so the result of a
// refused copy or decode can be wrapped as it is.
struct ControlsDeleter {
  void operator()(LDAPControl **c) const { ldap_controls_free(c); }
};
using Controls = std::unique_ptr<LDAPControl *, ControlsDeleter>;

// While encoding, ber_ptr stands behind the last byte written, so the text runs from ber_buf up to
// it. Reading it this way consumes nothing, and the element can be written to and inspected again.
std::string Written(BerElement *ber) {
  return std::string(ber->ber_buf, ber->ber_ptr - ber->ber_buf);
}

// A control record on the stack pointing at literal text.
struct Spec {
  const char *oid;
  int critical;
  // Null leaves the control without a value, whereas "" gives it a value of length zero. The two
  // are encoded differently.
  const char *value;  // empty: no value
};

// The length 0 makes ber_str2bv measure the text, and the second 0 makes it point at the text
// instead of copying. OID and value therefore belong to the caller, and the result must not go to
// ldap_control_free.
LDAPControl Make(const Spec &s) {
  LDAPControl c{};
  c.ldctl_oid = const_cast<char *>(s.oid);
  c.ldctl_critical = static_cast<char>(s.critical);
  if (s.value != nullptr) ber_str2bv(s.value, 0, 0, &c.ldctl_value);
  return c;
}

// A handle on a bare session record: enough for the functions that read the session's
// version and default controls.
class SessionFixture : public ::testing::Test {
 protected:
  // The handle is assembled by hand rather than by ldap_create, so it must not be given to
  // ldap_destroy. Every test gets a fresh fixture with version 3, and a changed option does not
  // carry over to the next test.
  void SetUp() override {
    session_.ld_options.lopt_valid = LDAP_OPT_VALID_SESSION;
    session_.ld_options.lopt_version = 3;
    ld_.ld_session = &session_;
  }
  LDAPSession session_{};
  LDAP ld_{};
};

struct PutCase { Spec control; const char *hex; };
class PutControl : public ::testing::TestWithParam<PutCase> {};

TEST_P(PutControl, WritesCriticalityAndValueOnlyWhenPresent) {
  auto [spec, hex] = GetParam();
  LDAPControl c = Make(spec);
  Ber ber(ber_alloc_t(LBER_USE_DER));
  ASSERT_EQ(ldap_pvt_put_control(&c, ber.get()), LDAP_SUCCESS);
  EXPECT_EQ(HexOf(Written(ber.get())), hex);
}

// A criticality of false is the default and is left out; true adds 0101ff. With "1.2", critical
// and "ab", the content is 5 + 3 + 4 = 12 bytes, hence 300c. An empty value still appears as 0400,
// giving 5 + 2 = 7.
INSTANTIATE_TEST_SUITE_P(Cases, PutControl, ::testing::Values(
    PutCase{{"1.2", 0, nullptr}, "300504""03""312e32"},
    PutCase{{"1.2", 1, nullptr}, "3008""0403312e32""0101ff"},
    PutCase{{"1.2", 0, "ab"}, "3009""0403312e32""04026162"},
    PutCase{{"1.2", 1, "ab"}, "300c""0403312e32""0101ff""04026162"},
    PutCase{{"1.2", 0, ""}, "3007""0403312e32""0400"}),
    [](const auto &info) {
      const Spec &c = info.param.control;
      // The null test has to come before the look at the first character.
      return vds_test::CaseName(c.critical ? "critical" : "noncritical",
                                c.value == nullptr  ? "no_value"
                                : *c.value == '\0' ? "empty_value"
                                                   : "value");
    });

TEST_F(SessionFixture, PutsControlsAsTaggedSequenceInVersion3) {
  LDAPControl a = Make({"1.2", 0, nullptr});
  LDAPControl b = Make({"1.3", 1, "x"});
  LDAPControl *list[] = {&a, &b, nullptr};
  Ber ber(ber_alloc_t(LBER_USE_DER));
  // The two controls take 7 and 13 bytes, so the enclosing context tag a0 carries the length 20,
  // or 14 in hexadecimal.
  ASSERT_EQ(ldap_int_put_controls(&ld_, list, ber.get()), LDAP_SUCCESS);
  EXPECT_EQ(HexOf(Written(ber.get())),
            "a014""30050403312e32""300b0403312e330101ff040178");
}

TEST_F(SessionFixture, EmptyArgumentMeansTheSessionDefaults) {
  LDAPControl a = Make({"1.2", 0, nullptr});
  LDAPControl *defaults[] = {&a, nullptr};
  LDAPControl *none[] = {nullptr};
  struct Row { LDAPControl **session; LDAPControl **given; const char *hex; };
  const Row rows[] = {
      {defaults, nullptr, "a00730050403312e32"},
      {nullptr, nullptr, ""},
      {defaults, none, ""},  // an array without controls overrides the defaults
      {none, nullptr, ""},
  };
  for (const Row &row : rows) {
    session_.ld_options.lopt_server_controls = row.session;
    // A new encoder for each row, so that an empty text means this call wrote nothing, not even an
    // empty list a000.
    Ber ber(ber_alloc_t(LBER_USE_DER));
    EXPECT_EQ(ldap_int_put_controls(&ld_, row.given, ber.get()), LDAP_SUCCESS);
    EXPECT_EQ(HexOf(Written(ber.get())), row.hex);
  }
  // The defaults are local arrays of this test, so the session lets go of them before they
  // disappear.
  session_.ld_options.lopt_server_controls = nullptr;
}

TEST_F(SessionFixture, Version2SendsNoControlsAndRefusesCriticalOnes) {
  session_.ld_options.lopt_version = 2;
  LDAPControl plain = Make({"1.2", 0, nullptr});
  LDAPControl critical = Make({"1.3", 1, nullptr});
  LDAPControl *ignorable[] = {&plain, nullptr};
  // The critical control comes second, so the refusal depends on looking beyond the first entry.
  // The output must still be empty afterwards: nothing of the harmless first control may have been
  // written.
  LDAPControl *refused[] = {&plain, &critical, nullptr};

  Ber ber(ber_alloc_t(LBER_USE_DER));
  ld_.ld_errno = 0;
  EXPECT_EQ(ldap_int_put_controls(&ld_, ignorable, ber.get()), LDAP_SUCCESS);
  EXPECT_EQ(Written(ber.get()), "");
  EXPECT_EQ(ldap_int_put_controls(&ld_, refused, ber.get()), LDAP_NOT_SUPPORTED);
  EXPECT_EQ(ld_.ld_errno, LDAP_NOT_SUPPORTED);
  EXPECT_EQ(Written(ber.get()), "");
}

TEST_F(SessionFixture, CriticalClientControlsAreRefused) {
  LDAPControl plain = Make({"1.2", 0, nullptr});
  LDAPControl critical = Make({"1.3", 1, nullptr});
  LDAPControl *ignorable[] = {&plain, nullptr};
  LDAPControl *refused[] = {&plain, &critical, nullptr};
  LDAPControl *none[] = {nullptr};
  struct Row { LDAPControl **session; LDAPControl **given; int rc; };
  // The last row shows that a given array replaces the session's controls instead of being added
  // to them: the critical default no longer counts once another array is passed.
  const Row rows[] = {
      {nullptr, nullptr, LDAP_SUCCESS},
      {nullptr, none, LDAP_SUCCESS},
      {nullptr, ignorable, LDAP_SUCCESS},
      {nullptr, refused, LDAP_NOT_SUPPORTED},
      {refused, nullptr, LDAP_NOT_SUPPORTED},
      {refused, ignorable, LDAP_SUCCESS},
  };
  for (const Row &row : rows) {
    session_.ld_options.lopt_client_controls = row.session;
    // Cleared for each row, or the error of a refused row would still be there when the next one
    // succeeds.
    ld_.ld_errno = 0;
    EXPECT_EQ(ldap_int_client_controls(&ld_, row.given), row.rc);
    EXPECT_EQ(ld_.ld_errno, row.rc);
  }
  session_.ld_options.lopt_client_controls = nullptr;
}

// What a decoded control holds, for comparison.
struct Decoded {
  std::string oid;
  bool critical;
  // Tells a missing value from an empty one, since value is an empty string in both cases.
  bool has_value;
  std::string value;
  bool operator==(const Decoded &) const = default;
};

// Null and an array without controls both give an empty vector. The criticality is reduced to true
// or false, so the exact nonzero number that the decoder stores does not matter.
std::vector<Decoded> Describe(LDAPControl **ctrls) {
  std::vector<Decoded> out;
  for (; ctrls != nullptr && *ctrls != nullptr; ++ctrls) {
    const LDAPControl *c = *ctrls;
    out.push_back({c->ldctl_oid, c->ldctl_critical != 0, c->ldctl_value.bv_val != nullptr,
                   c->ldctl_value.bv_val != nullptr
                       ? std::string(c->ldctl_value.bv_val, c->ldctl_value.bv_len)
                       : std::string()});
  }
  return out;
}

struct GetCase {
  const char *name;
  const char *hex;  // what follows the protocol operation
  int rc;
  std::vector<Decoded> controls;
};
class GetControls : public ::testing::TestWithParam<GetCase> {};

TEST_P(GetControls, DecodesOrEmptiesThePlace) {
  const GetCase &k = GetParam();
  // Kept in a named string because the decoder reads from these bytes; they must outlive every use
  // of ber. The element itself is on the stack and is not passed to ber_free.
  std::string bytes = FromHex(k.hex);
  berval bv{bytes.size(), bytes.data()};
  BerElement ber;
  ber_init2(&ber, &bv, 0);
  LDAPControl **ctrls = reinterpret_cast<LDAPControl **>(&ber);  // must be overwritten
  EXPECT_EQ(ldap_pvt_get_controls(&ber, &ctrls), k.rc);
  Controls owned(ctrls);
  if (k.rc != LDAP_SUCCESS || k.controls.empty()) {
    EXPECT_EQ(ctrls, nullptr);
  }
  EXPECT_EQ(Describe(ctrls), k.controls);
}

// A tag other than a0 means that no controls follow, which is no error. In TruncatedOid the OID
// claims 5 bytes where one is left. In SecondControlBroken the first control is sound, yet the
// caller gets null and not a partial list. BadTagLength announces far more bytes than exist.
INSTANTIATE_TEST_SUITE_P(Cases, GetControls, ::testing::Values(
    GetCase{"NoBytesLeft", "", LDAP_SUCCESS, {}},
    GetCase{"OtherTag", "0400", LDAP_SUCCESS, {}},
    GetCase{"EmptyList", "a000", LDAP_SUCCESS, {}},
    GetCase{"OidOnly", "a00730050403312e32", LDAP_SUCCESS, {{"1.2", false, false, ""}}},
    GetCase{"ExplicitFalseAndTrue",
            "a017""30080403312e32010100""300b0403312e330101ff040178",
            LDAP_SUCCESS, {{"1.2", false, false, ""}, {"1.3", true, true, "x"}}},
    GetCase{"ValueWithoutCriticality", "a00930070403312e320400", LDAP_SUCCESS,
            {{"1.2", false, true, ""}}},
    GetCase{"TruncatedOid", "a0053003040531", LDAP_DECODING_ERROR, {}},
    GetCase{"SecondControlBroken", "a00c30050403312e32300304ff31", LDAP_DECODING_ERROR, {}},
    GetCase{"BadTagLength", "a084ffffffff", LDAP_DECODING_ERROR, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(GetControlsPlace, WithoutPlaceNothingIsRead) {
  std::string bytes = FromHex("a000");
  berval bv{bytes.size(), bytes.data()};
  BerElement ber;
  ber_init2(&ber, &bv, 0);
  EXPECT_EQ(ldap_pvt_get_controls(&ber, nullptr), LDAP_SUCCESS);
  // Both bytes of a000 are still unread, so a caller that passes no place finds the element where
  // it was.
  EXPECT_EQ(ber_remaining(&ber), 2);
}

TEST(Control, CreateCopiesOrTakesOverTheValue) {
  berval copied = BER_BVC("val");
  LDAPControl *c = nullptr;
  // The fourth argument decides who owns the value. With 1 the control gets its own copy, which is
  // needed here because the bytes belong to a literal and cannot be freed.
  ASSERT_EQ(ldap_control_create("1.2.3", 1, &copied, 1, &c), LDAP_SUCCESS);
  EXPECT_STREQ(c->ldctl_oid, "1.2.3");
  EXPECT_EQ(c->ldctl_critical, 1);
  EXPECT_NE(c->ldctl_value.bv_val, copied.bv_val);
  EXPECT_EQ(std::string(c->ldctl_value.bv_val, c->ldctl_value.bv_len), "val");
  ldap_control_free(c);

  berval taken;
  // The last argument 1 puts the text on the heap, as the control created next takes over this
  // very pointer. After that call the test must not free taken itself.
  ber_str2bv("owned", 0, 1, &taken);
  ASSERT_EQ(ldap_control_create("1.2.3", 0, &taken, 0, &c), LDAP_SUCCESS);
  EXPECT_EQ(c->ldctl_value.bv_val, taken.bv_val);  // freed with the control
  EXPECT_EQ(c->ldctl_critical, 0);
  ldap_control_free(c);

  ASSERT_EQ(ldap_control_create("1.2.3", 0, nullptr, 1, &c), LDAP_SUCCESS);
  EXPECT_EQ(c->ldctl_value.bv_val, nullptr);
  ldap_control_free(c);
}

TEST(Control, OlderConstructorFlattensTheElement) {
  Ber ber(ber_alloc_t(LBER_USE_DER));
  // Writes a sequence around the integer 5: 020105 is 3 bytes, so the whole is 3003020105. The
  // element still belongs to ber after the constructor has read it, and the control is freed
  // separately.
  ASSERT_NE(ber_printf(ber.get(), "{i}", 5), -1);
  LDAPControl *c = nullptr;
  ASSERT_EQ(ldap_create_control("1.2", ber.get(), 0, &c), LDAP_SUCCESS);
  EXPECT_EQ(HexOf(c->ldctl_value.bv_val, c->ldctl_value.bv_len), "3003020105");
  ldap_control_free(c);
  ASSERT_EQ(ldap_create_control("1.2", nullptr, 1, &c), LDAP_SUCCESS);
  EXPECT_EQ(c->ldctl_value.bv_val, nullptr);
  EXPECT_EQ(c->ldctl_critical, 1);
  ldap_control_free(c);
}

TEST(Control, DuplicatesAreDeepAndTerminated) {
  char raw[] = {'a', 'b', 'X'};  // no terminator behind the two value bytes
  LDAPControl c{};
  c.ldctl_oid = const_cast<char *>("1.2");
  c.ldctl_critical = 1;
  // The length 2 stops before the X. The string comparison below holds only if the copy takes
  // exactly two bytes and puts a terminator of its own behind them.
  c.ldctl_value = {2, raw};
  LDAPControl *copy = ldap_control_dup(&c);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->ldctl_oid, c.ldctl_oid);
  EXPECT_STREQ(copy->ldctl_oid, "1.2");
  EXPECT_EQ(copy->ldctl_critical, 1);
  ASSERT_EQ(copy->ldctl_value.bv_len, 2u);
  EXPECT_STREQ(copy->ldctl_value.bv_val, "ab");
  ldap_control_free(copy);

  // A control without OID cannot be copied and gives null, the same answer as for a null control.
  LDAPControl no_oid{};
  EXPECT_EQ(ldap_control_dup(nullptr), nullptr);
  EXPECT_EQ(ldap_control_dup(&no_oid), nullptr);

  // The same control stands in the list twice and must be copied twice, because freeing the
  // duplicate releases each entry on its own.
  LDAPControl *list[] = {&c, &c, nullptr};
  Controls dup(ldap_controls_dup(list));
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(Describe(dup.get()),
            (std::vector<Decoded>{{"1.2", true, true, "ab"}, {"1.2", true, true, "ab"}}));
  LDAPControl *empty[] = {nullptr};
  EXPECT_EQ(ldap_controls_dup(empty), nullptr);
  EXPECT_EQ(ldap_controls_dup(nullptr), nullptr);
  // One control that cannot be copied spoils the whole copy.
  LDAPControl *spoiled[] = {&c, &no_oid, nullptr};
  EXPECT_EQ(ldap_controls_dup(spoiled), nullptr);
}

TEST(Control, FindResumesAfterTheMatch) {
  LDAPControl a = Make({"1.2", 0, "first"});
  LDAPControl b = Make({"1.3", 0, nullptr});
  LDAPControl c = Make({"1.2", 0, "second"});
  LDAPControl *list[] = {&a, &b, &c, nullptr};
  LDAPControl **next = nullptr;
  // The match is at index 0, so next points to index 1. Passing next as the start and as the place
  // at once walks through all controls of one OID: the second call skips "1.3" and matches at
  // index 2, leaving next at the terminator.
  EXPECT_EQ(ldap_control_find("1.2", list, &next), &a);
  EXPECT_EQ(next, &list[1]);
  EXPECT_EQ(ldap_control_find("1.2", next, &next), &c);
  EXPECT_EQ(next, &list[3]);
  // The position after the last control is the terminator: nothing is searched, the place
  // keeps its value.
  EXPECT_EQ(ldap_control_find("1.2", next, &next), nullptr);
  EXPECT_EQ(next, &list[3]);
  // Searched without a match: the place is emptied.
  EXPECT_EQ(ldap_control_find("1.2.", list, &next), nullptr);
  EXPECT_EQ(next, nullptr);
  // No OID or no array: untouched.
  next = &list[0];
  EXPECT_EQ(ldap_control_find(nullptr, list, &next), nullptr);
  EXPECT_EQ(ldap_control_find("1.2", nullptr, &next), nullptr);
  EXPECT_EQ(next, &list[0]);
  // The look-up without a position starts at the array it is given and returns the first match.
  EXPECT_EQ(ldap_find_control("1.3", list), &b);
  EXPECT_EQ(ldap_find_control("1.4", list), nullptr);
  // Both release functions must accept null.
  ldap_controls_free(nullptr);
  ldap_control_free(nullptr);
}

}  // namespace
