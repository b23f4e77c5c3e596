// Walking a search result received from the scripted peer: entries, attributes, values,
// entry controls; value arrays, modification arrays and filter-value escaping.
#include "case_name.h"
#include "ldap-int.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap/messages.h"
#include "ldap/scripted_peer.h"
#include "ldap/support.h"

namespace {

using ldap_test::Done;
using ldap_test::Entry;
using ldap_test::Reference;
using ldap_test::ScriptedPeer;
using ldap_test::Strings;
using ldap_test::Unbind;

// An entry with controls behind it.
std::string EntryWithControl(int id, const char *dn, const char *oid) {
  // The attribute "cn" gets an empty value set, since "v" is given a null array. The cast makes
  // the variadic call pass a char ** there. The controls follow the entry inside the same message.
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{s{{s[v]}}}t{{s}}}", id, LDAP_RES_SEARCH_ENTRY, dn, "cn",
             static_cast<char **>(nullptr), LDAP_TAG_CONTROLS, oid);
  return ldap_test::Bytes(ber);
}

// Copies the strings, so the result outlives ldap_value_free() on the array; null gives an empty
// list.
Strings Values(char **vals) {
  Strings out;
  for (; vals != nullptr && *vals != nullptr; vals++) out.emplace_back(*vals);
  return out;
}

// Gives each test the result of one real search over a scripted connection. The chain in res_
// holds five messages: a reference, three entries and the final result.
class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ldap_test::kNoInit);
    // The IDs are fixed by the order of requests on a new handle: the search is 1 and the unbind
    // 2. A test that sent another request would break the script.
    peer_.Accept()
        .Receive()
        .Send(Reference(1, {"ldap://elsewhere/"}) +
              Entry(1, "cn=a,dc=x", {{"cn", {"a", "A"}}, {"mail", {"a@x"}}}) +
              Entry(1, "cn=empty,dc=x") + EntryWithControl(1, "cn=c,dc=x", "1.2.9") + Done(1))
        .Expect(Unbind(2))
        .ExpectClosed();
    peer_.Start();
    ASSERT_EQ(ldap_initialize(&ld_, peer_.Url().c_str()), LDAP_SUCCESS);
    int three = 3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &three);
    // Keeps the library from chasing the reference, which must stay in the chain as its first
    // message.
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ASSERT_EQ(ldap_search_ext_s(ld_, "dc=x", 2, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                0, &res_),
              LDAP_SUCCESS);
  }
  // The order matters: the unbind sends the request the script still expects and closes the
  // connection, and only then can Finish() report a completed script with an empty string.
  void TearDown() override {
    ldap_msgfree(res_);
    ldap_unbind(ld_);
    EXPECT_EQ(peer_.Finish(), "");
  }
  ScriptedPeer peer_;
  LDAP *ld_ = nullptr;
  // Owned by the fixture. The entries that tests take from it are pointers into this chain and
  // must not be freed one by one.
  LDAPMessage *res_ = nullptr;
};

TEST_F(Walk, EntriesSkipReferencesAndResults) {
  EXPECT_EQ(ldap_count_entries(ld_, res_), 3);
  EXPECT_EQ(ldap_count_entries(ld_, nullptr), 0);
  LDAPMessage *e = ldap_first_entry(ld_, res_);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e, res_->lm_chain);  // the reference came first
  e = ldap_next_entry(ld_, e);
  ASSERT_NE(e, nullptr);
  e = ldap_next_entry(ld_, e);
  ASSERT_NE(e, nullptr);
  // Only the search result follows the third entry, and it does not count as one.
  EXPECT_EQ(ldap_next_entry(ld_, e), nullptr);
  EXPECT_EQ(ldap_first_entry(ld_, res_->lm_chain_tail), nullptr);  // a result alone
}

TEST_F(Walk, AttributesAndTheirValues) {
  LDAPMessage *e = ldap_first_entry(ld_, res_);
  BerElement *cursor = nullptr;
  std::vector<std::string> types;
  for (char *a = ldap_first_attribute(ld_, e, &cursor); a != nullptr;
       a = ldap_next_attribute(ld_, e, cursor)) {
    types.emplace_back(a);
    // Each type name is the caller's own copy, unlike the cursor, which is reused until the loop
    // ends.
    ber_memfree(a);
  }
  // The 0 frees the cursor but not its buffer, which belongs to the message; freeing that too
  // would break the reads below.
  ber_free(cursor, 0);
  EXPECT_EQ(types, (std::vector<std::string>{"cn", "mail"}));

  char **cn = ldap_get_values(ld_, e, "CN");  // the type is compared ignoring case
  EXPECT_EQ(Values(cn), (Strings{"a", "A"}));
  EXPECT_EQ(ldap_count_values(cn), 2);
  // The duplicate is a separate array with its own strings, so both are freed.
  char **copy = ldap_value_dup(cn);
  EXPECT_EQ(Values(copy), (Strings{"a", "A"}));
  ldap_value_free(copy);
  ldap_value_free(cn);
  struct berval **mail = ldap_get_values_len(ld_, e, "mail");
  ASSERT_EQ(ldap_count_values_len(mail), 1);
  EXPECT_EQ(std::string(mail[0]->bv_val, mail[0]->bv_len), "a@x");
  ldap_value_free_len(mail);

  // Cleared first, so that the code checked below must come from this call. A type the entry lacks
  // gives null and LDAP_DECODING_ERROR, the same code as malformed data.
  ld_->ld_errno = 0;
  EXPECT_EQ(ldap_get_values(ld_, e, "sn"), nullptr);
  EXPECT_EQ(ld_->ld_errno, LDAP_DECODING_ERROR);
  // The values can be read again: the message was not disturbed.
  cn = ldap_get_values(ld_, e, "cn");
  EXPECT_EQ(Values(cn), (Strings{"a", "A"}));
  ldap_value_free(cn);
}

TEST_F(Walk, AttributesWithoutCopies) {
  LDAPMessage *e = ldap_first_entry(ld_, res_);
  BerElement *cursor = nullptr;
  // This call also moves the cursor past the values of "cn", so the next read starts at "mail".
  char *first = ldap_first_attribute(ld_, e, &cursor);
  ber_memfree(first);
  struct berval type;
  struct berval *vals = nullptr;
  ASSERT_EQ(ldap_get_attribute_ber(ld_, e, cursor, &type, &vals), LDAP_SUCCESS);
  EXPECT_EQ(std::string(type.bv_val, type.bv_len), "mail");
  ASSERT_NE(vals, nullptr);
  EXPECT_EQ(std::string(vals[0].bv_val, vals[0].bv_len), "a@x");
  EXPECT_EQ(vals[1].bv_val, nullptr);
  // Only the array was allocated. The type and the values point into the message's bytes, so they
  // must not be freed and last only as long as the message.
  ber_memfree(vals);
  ASSERT_EQ(ldap_get_attribute_ber(ld_, e, cursor, &type, &vals), LDAP_SUCCESS);
  // The end is reported as success with a null type, so a loop has to test the type and not just
  // the return code.
  EXPECT_EQ(type.bv_val, nullptr);  // the end of the list
  ber_free(cursor, 0);
}

TEST_F(Walk, AnEntryWithoutAttributes) {
  LDAPMessage *e = ldap_next_entry(ld_, ldap_first_entry(ld_, res_));
  ld_->ld_errno = 0;
  // A non-null start value, so the null check below proves that the call reset the cursor. There
  // is then no cursor to free.
  BerElement *cursor = reinterpret_cast<BerElement *>(&cursor);
  EXPECT_EQ(ldap_first_attribute(ld_, e, &cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);
  // An errno still at 0 tells an empty attribute list apart from one that failed to decode; both
  // return null.
  EXPECT_EQ(ld_->ld_errno, 0);
}

TEST_F(Walk, EntryControls) {
  LDAPMessage *first = ldap_first_entry(ld_, res_);
  LDAPMessage *with = ldap_next_entry(ld_, ldap_next_entry(ld_, first));
  LDAPControl **ctrls = nullptr;
  ASSERT_EQ(ldap_get_entry_controls(ld_, with, &ctrls), LDAP_SUCCESS);
  ASSERT_NE(ctrls, nullptr);
  EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.2.9");
  ldap_controls_free(ctrls);
  // An entry without controls is a success with a null array. That also replaces the pointer just
  // freed, which ctrls still held.
  EXPECT_EQ(ldap_get_entry_controls(ld_, first, &ctrls), LDAP_SUCCESS);
  EXPECT_EQ(ctrls, nullptr);
  EXPECT_EQ(ldap_get_entry_controls(ld_, res_->lm_chain_tail, &ctrls), LDAP_PARAM_ERROR);
}

TEST(Mods, FreedWithOrWithoutTheArray) {
  // Everything is allocated with the library's functions because ldap_mods_free() releases the
  // type, the values and the modification itself. The zeroed second slot of each value array is
  // its terminator.
  auto make = [](int op) {
    auto *m = static_cast<LDAPMod *>(ldap_memcalloc(1, sizeof(LDAPMod)));
    m->mod_op = op;
    m->mod_type = ldap_strdup("cn");
    // The two value arrays share a union, and this bit in mod_op tells the freeing code which one
    // is in use.
    if (op & LDAP_MOD_BVALUES) {
      m->mod_bvalues = static_cast<struct berval **>(ldap_memcalloc(2, sizeof(struct berval *)));
      // Length 0 makes the call measure the string, and 1 makes it copy the bytes, so the value
      // can be freed.
      m->mod_bvalues[0] = ber_str2bv("v", 0, 1, nullptr);
    } else {
      m->mod_values = static_cast<char **>(ldap_memcalloc(2, sizeof(char *)));
      m->mod_values[0] = ldap_strdup("v");
    }
    return m;
  };
  LDAPMod *mods[] = {make(LDAP_MOD_ADD), make(LDAP_MOD_REPLACE | LDAP_MOD_BVALUES), nullptr};
  ldap_mods_free(mods, 0);  // the array stays: it is on the stack
  auto **heap = static_cast<LDAPMod **>(ldap_memcalloc(2, sizeof(LDAPMod *)));
  heap[0] = make(LDAP_MOD_DELETE);
  // With 1 the array is freed as well, so it has to come from the library's heap.
  ldap_mods_free(heap, 1);
  ldap_mods_free(nullptr, 1);
  EXPECT_EQ(ldap_strdup(nullptr), nullptr);
}

// The input is a std::string because it may contain a zero byte; the escaped form has none, so a C
// string is enough.
struct EscapeCase { std::string in; const char *out; };
class Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, SpecialBytesBecomeHexPairs) {
  // This copies the parameter, which makes in writable, as the non-const bv_val requires.
  auto [in, out] = GetParam();
  struct berval bv{in.size(), in.data()};
  // The length call must agree with the real output: "a(b" is 3 bytes and becomes "a\28b", 5
  // bytes, since an escaped byte grows to three characters.
  EXPECT_EQ(ldap_bv2escaped_filter_value_len(&bv), strlen(out));
  struct berval escaped;
  ASSERT_EQ(ldap_bv2escaped_filter_value(&bv, &escaped), 0);
  EXPECT_EQ(std::string(escaped.bv_val, escaped.bv_len), out);
  ber_memfree(escaped.bv_val);
}

// Bytes are escaped one at a time, so the two-byte character becomes two pairs. The explicit
// length 3 keeps the zero byte, at which the string would otherwise end.
INSTANTIATE_TEST_SUITE_P(Cases, Escape, ::testing::Values(
    EscapeCase{"a(b", "a\\28b"}, EscapeCase{"\xc3\xa9", "\\C3\\A9"},
    EscapeCase{"*)\\", "\\2A\\29\\5C"}, EscapeCase{std::string("x\0y", 3), "x\\00y"},
    EscapeCase{"\x7f\x1f", "\\7F\\1F"}, EscapeCase{"plain -_.", "plain -_."}),
    [](const auto &info) { return vds_test::Spelled(info.param.in); });

TEST(EscapeInPlace, SharesBytesWhenNothingIsEscaped) {
  char text[] = "plain";
  struct berval in{5, text}, out;
  ASSERT_EQ(ldap_bv2escaped_filter_value_x(&in, &out, 1, nullptr), 0);
  // With the in-place argument 1 and nothing to escape, the output is the input's own pointer, so
  // it must not be freed.
  EXPECT_EQ(out.bv_val, text);
  struct berval empty{0, nullptr};
  ASSERT_EQ(ldap_bv2escaped_filter_value_x(&empty, &out, 0, nullptr), 0);
  // Even without in-place sharing, an empty value yields a null pointer, so there is nothing to
  // free.
  EXPECT_EQ(out.bv_val, nullptr);
}

}  // namespace
