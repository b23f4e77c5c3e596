// Client-side sorting of a response chain's entries by an attribute or by DN, with the other
// messages behind them, and sorting of string arrays.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "ldap/codec_support.h"
#include "ldap/messages.h"

namespace {

using ldap_test::Attributes;
using ldap_test::CodecTable;
using ldap_test::CodecTest;
using ldap_test::Done;
using ldap_test::Entry;
using ldap_test::Reference;
using ldap_test::Strings;

using SortTest = CodecTest;

// A chain of the given PDUs, as ldap_result hands it out.
LDAPMessage *Chain(const Strings &pdus) {
  // The loop relies on a received message starting as its own tail: the second PDU is linked
  // through head->lm_chain_tail before anything here has set that field. An empty list gives a
  // null chain.
  LDAPMessage *head = nullptr;
  for (const std::string &pdu : pdus) {
    LDAPMessage *lm = ldap_test::Received(pdu);
    if (head == nullptr) {
      head = lm;
    } else {
      // For PDUs A, B, C the tail link of A moves from A to B to C. The links inside B and C are
      // not kept up to date, so only the first message can be asked for the end of the chain.
      head->lm_chain_tail->lm_chain = lm;
      head->lm_chain_tail = lm;
    }
  }
  return head;
}

// Each message as its DN (entries), "ref" or "result"; and whether the first message's tail
// link names the last one.
Strings Order(LDAP *ld, LDAPMessage *chain) {
  Strings out;
  LDAPMessage *last = nullptr;
  for (LDAPMessage *m = chain; m != nullptr; m = m->lm_chain) {
    if (m->lm_msgtype == LDAP_RES_SEARCH_ENTRY) {
      // ldap_get_dn returns a new string, which is copied into the list and then released.
      char *dn = ldap_get_dn(ld, m);
      out.emplace_back(dn);
      ber_memfree(dn);
    } else {
      out.emplace_back(m->lm_msgtype == LDAP_RES_SEARCH_REFERENCE ? "ref" : "result");
    }
    last = m;
  }
  // The extra element makes a stale tail link fail the plain list comparison in any test that
  // calls this function, so the tests need no check of their own for it.
  if (chain != nullptr && chain->lm_chain_tail != last) out.emplace_back("(tail is wrong)");
  return out;
}

struct Sorted {
  const char *dn;
  Attributes attrs;
};

// One row of the table. The order field holds the DNs of the entries only; the test adds the
// closing result itself.
struct SortCase {
  const char *name;
  std::vector<Sorted> entries;
  const char *attr;  // empty: by DN
  bool ignore_case;
  Strings order;
};
using SortEntries = CodecTable<SortCase>;

// Two comparators with one signature, so that the test can pick either in a conditional
// expression. By strcmp "B" sorts before "a"; by strcasecmp "B" and "b" are equal.
int CaseExact(const char *a, const char *b) { return strcmp(a, b); }
int IgnoringCase(const char *a, const char *b) { return strcasecmp(a, b); }

TEST_P(SortEntries, OrdersTheEntries) {
  const SortCase &c = GetParam();
  Strings pdus;
  for (const Sorted &e : c.entries) pdus.push_back(Entry(1, e.dn, e.attrs));
  pdus.push_back(Done(1));
  // Entries arrive in the order of the row, followed by a result with the same message id, so each
  // row also checks that the result stays last.
  LDAPMessage *chain = Chain(pdus);
  // The chain is passed by address because another entry may become its head; only the updated
  // pointer may be used and freed afterwards.
  ASSERT_EQ(ldap_sort_entries(ld_, &chain, c.attr, c.ignore_case ? IgnoringCase : CaseExact), 0);
  Strings expected = c.order;
  expected.push_back("result");
  EXPECT_EQ(Order(ld_, chain), expected);
  ldap_msgfree(chain);
}

// In the pairwise case {"a","c"} comes last although {"a","b","z"} is longer: "b" against "c"
// decides before length counts. {"a"} precedes {"a","b"} because it ends first. In the DN case the
// leading "a" values tie, so the next ones decide: "b", then "x" of dc=x, then "z", whatever their
// attribute types. The rows with none1 and none2, and with "B" and "b", show that ties keep the
// order of arrival.
INSTANTIATE_TEST_SUITE_P(Cases, SortEntries, ::testing::Values(
    SortCase{"ByAttribute",
             {{"cn=b", {{"sn", {"b"}}}}, {"cn=c", {{"sn", {"c"}}}}, {"cn=a", {{"sn", {"a"}}}}},
             "sn", false, {"cn=a", "cn=b", "cn=c"}},
    SortCase{"EntriesWithoutTheAttributeFirst",
             {{"cn=b", {{"sn", {"b"}}}}, {"cn=none1", {{"cn", {"x"}}}}, {"cn=a", {{"sn", {"a"}}}},
              {"cn=none2", {}}},
             "sn", false, {"cn=none1", "cn=none2", "cn=a", "cn=b"}},
    SortCase{"ValuesComparePairwiseAndShorterListsFirst",
             {{"cn=1", {{"l", {"a", "c"}}}}, {"cn=2", {{"l", {"a", "b", "z"}}}},
              {"cn=3", {{"l", {"a"}}}}, {"cn=4", {{"l", {"a", "b"}}}}},
             "l", false, {"cn=3", "cn=4", "cn=2", "cn=1"}},
    SortCase{"ByDnLeftmostValueFirst",
             {{"cn=b,ou=a,dc=x", {}}, {"cn=a,ou=z,dc=x", {}}, {"cn=a,ou=b,dc=x", {}},
              {"cn=a,dc=x", {}}},
             nullptr, false, {"cn=a,ou=b,dc=x", "cn=a,dc=x", "cn=a,ou=z,dc=x", "cn=b,ou=a,dc=x"}},
    SortCase{"IgnoringCaseEqualValuesKeepTheirOrder",
             {{"cn=1", {{"sn", {"B"}}}}, {"cn=2", {{"sn", {"a"}}}}, {"cn=3", {{"sn", {"b"}}}}},
             "sn", true, {"cn=2", "cn=1", "cn=3"}},
    SortCase{"CaseExactOrdersUpperCaseFirst",
             {{"cn=1", {{"sn", {"b"}}}}, {"cn=2", {{"sn", {"a"}}}}, {"cn=3", {{"sn", {"B"}}}}},
             "sn", false, {"cn=3", "cn=2", "cn=1"}},
    SortCase{"AttributeTypeIgnoresCase",
             {{"cn=1", {{"SN", {"b"}}}}, {"cn=2", {{"sn", {"a"}}}}},
             "Sn", false, {"cn=2", "cn=1"}}),
    vds_test::ByName());

TEST_F(SortTest, OtherMessagesFollowTheEntriesInTheirOrder) {
  // References stand before and between the entries, so sorting has to pull the entries out to the
  // front and close up the rest.
  LDAPMessage *chain = Chain({Reference(1, {"ldap://r1/"}), Entry(1, "cn=b"),
                              Reference(1, {"ldap://r2/"}), Entry(1, "cn=a"), Done(1)});
  ASSERT_EQ(ldap_sort_entries(ld_, &chain, nullptr, CaseExact), 0);
  EXPECT_EQ(Order(ld_, chain), (Strings{"cn=a", "cn=b", "ref", "ref", "result"}));
  char **refs = nullptr;
  // Order shows both references as "ref", so the URL of the first one is needed to tell that they
  // were not swapped.
  LDAPMessage *first_ref = ldap_first_reference(ld_, chain);
  // The last argument is 0, so the message stays part of the chain, which is freed as a whole at
  // the end.
  ASSERT_EQ(ldap_parse_reference(ld_, first_ref, &refs, nullptr, 0), LDAP_SUCCESS);
  EXPECT_STREQ(refs[0], "ldap://r1/");
  ldap_charray_free(refs);
  // The chain still ends with its result.
  int code = -1;
  EXPECT_EQ(ldap_parse_result(ld_, chain, &code, nullptr, nullptr, nullptr, nullptr, 0),
            LDAP_SUCCESS);
  EXPECT_EQ(code, 0);
  ldap_msgfree(chain);
}

TEST_F(SortTest, ChainsOfFewEntries) {
  // One entry and a result stay as they are; an entry behind a reference moves before it.
  LDAPMessage *chain = Chain({Entry(1, "cn=a"), Done(1)});
  // The head is remembered to check that the very same message still leads the chain, not merely
  // one with an equal DN.
  LDAPMessage *entry = chain;
  ASSERT_EQ(ldap_sort_entries(ld_, &chain, "sn", CaseExact), 0);
  EXPECT_EQ(chain, entry);
  EXPECT_EQ(Order(ld_, chain), (Strings{"cn=a", "result"}));
  ldap_msgfree(chain);

  chain = Chain({Reference(1, {"ldap://r/"}), Entry(1, "cn=a"), Done(1)});
  ASSERT_EQ(ldap_sort_entries(ld_, &chain, "sn", CaseExact), 0);
  EXPECT_EQ(Order(ld_, chain), (Strings{"cn=a", "ref", "result"}));
  ldap_msgfree(chain);

  // With no entry at all there is nothing to sort, and the other messages keep their places.
  chain = Chain({Reference(1, {"ldap://r/"}), Done(1)});
  ASSERT_EQ(ldap_sort_entries(ld_, &chain, "sn", CaseExact), 0);
  EXPECT_EQ(Order(ld_, chain), (Strings{"ref", "result"}));
  ldap_msgfree(chain);

  chain = nullptr;
  // An empty chain is a success and stays null.
  EXPECT_EQ(ldap_sort_entries(ld_, &chain, nullptr, CaseExact), 0);
  EXPECT_EQ(chain, nullptr);

  // Only entries: the tail is the last entry of the sorted order.
  chain = Chain({Entry(1, "cn=b"), Entry(1, "cn=a")});
  ASSERT_EQ(ldap_sort_entries(ld_, &chain, nullptr, CaseExact), 0);
  EXPECT_EQ(Order(ld_, chain), (Strings{"cn=a", "cn=b"}));
  ldap_msgfree(chain);
}

TEST_F(SortTest, SortingTwiceSortsByTwoKeys) {
  // The second sort keeps the order of the first among equal values.
  LDAPMessage *chain = Chain({Entry(1, "cn=1", {{"sn", {"Smith"}}, {"givenName", {"Zoe"}}}),
                              Entry(1, "cn=2", {{"sn", {"Jones"}}, {"givenName", {"Amy"}}}),
                              Entry(1, "cn=3", {{"sn", {"Smith"}}, {"givenName", {"Bob"}}}),
                              Entry(1, "cn=4", {{"sn", {"Jones"}}}), Done(1)});
  // By givenName the order becomes cn=4 (no such attribute), cn=2 (Amy), cn=3 (Bob), cn=1 (Zoe).
  // Sorting that by sn puts Jones first with 4 before 2, then Smith with 3 before 1.
  ASSERT_EQ(ldap_sort_entries(ld_, &chain, "givenName", CaseExact), 0);
  ASSERT_EQ(ldap_sort_entries(ld_, &chain, "sn", CaseExact), 0);
  EXPECT_EQ(Order(ld_, chain), (Strings{"cn=4", "cn=2", "cn=3", "cn=1", "result"}));
  ldap_msgfree(chain);
}

TEST_F(SortTest, StringArrays) {
  char b[] = "b", A[] = "A", c[] = "c", a[] = "a";
  // The array is ended by a null pointer, which is how the sort knows its length; the pointers are
  // reordered in place.
  char *vals[] = {b, A, c, a, nullptr};
  EXPECT_EQ(ldap_sort_values(ld_, vals, ldap_sort_strcasecmp), 0);
  EXPECT_STREQ(vals[0], "A");  // equal to "a" ignoring case: either may come first
  EXPECT_STREQ(vals[2], "b");
  EXPECT_STREQ(vals[3], "c");
  // The terminator is not an element and has to stay behind the four strings.
  EXPECT_EQ(vals[4], nullptr);
  EXPECT_EQ(strcasecmp(vals[1], "a"), 0);
  // A null array is accepted as nothing to sort.
  EXPECT_EQ(ldap_sort_values(ld_, nullptr, ldap_sort_strcasecmp), 0);
  char *one[] = {c, nullptr};
  EXPECT_EQ(ldap_sort_values(ld_, one, ldap_sort_strcasecmp), 0);
  EXPECT_STREQ(one[0], "c");
}

}  // namespace
