// Walking response chains: every message, the search references among them, and the URLs and
// controls of a reference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap/codec_support.h"
#include "ldap/messages.h"

namespace {

using ber_test::FromHex;
using ldap_test::CodecTest;
using ldap_test::Done;
using ldap_test::Entry;
using ldap_test::ReceivedChain;
using ldap_test::Reference;
using ldap_test::Strings;

using ChainTest = CodecTest;

// Copies a null-terminated array so it can be compared as a value. A null array gives an empty
// list, and the array itself stays the caller's to free.
Strings Urls(char **refs) {
  Strings out;
  for (; refs != nullptr && *refs != nullptr; refs++) out.emplace_back(*refs);
  return out;
}

// A search reference with one control behind it.
std::string ReferenceWithControl(int id, const char *url, const char *oid) {
  // No ber_free is needed here, because Bytes() releases the element once it has copied the
  // encoded bytes out.
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  char *urls[] = {const_cast<char *>(url), nullptr};
  // Each "t" sets the tag of the brace after it: first the operation, then the list of controls
  // beside it in the same message. The innermost brace is one control holding only its OID. "v"
  // reads a null-terminated array, hence the two-slot urls.
  ber_printf(ber, "{it{v}t{{s}}}", id, LDAP_RES_SEARCH_REFERENCE, urls, LDAP_TAG_CONTROLS, oid);
  return ldap_test::Bytes(ber);
}

// A null chain is valid input to the walking calls: it gives null messages and counts of 0, not an
// error.
TEST_F(ChainTest, AnEmptyChainHasNoMessages) {
  EXPECT_EQ(ldap_first_message(ld_, nullptr), nullptr);
  EXPECT_EQ(ldap_count_messages(ld_, nullptr), 0);
  EXPECT_EQ(ldap_first_reference(ld_, nullptr), nullptr);
  EXPECT_EQ(ldap_count_references(ld_, nullptr), 0);
}

TEST_F(ChainTest, MessagesAndReferencesInArrivalOrder) {
  LDAPMessage *chain = ReceivedChain({Reference(1, {"ldap://a/"}), Entry(1, "cn=x"),
                                      Reference(1, {"ldap://b/"}), Done(1)});
  EXPECT_EQ(ldap_count_messages(ld_, chain), 4);
  std::vector<int> types;
  for (LDAPMessage *m = ldap_first_message(ld_, chain); m != nullptr;
       m = ldap_next_message(ld_, m))
    types.push_back(ldap_msgtype(m));
  // The walk visits each message whatever its type: reference (115), entry (100), reference (115),
  // search result (101).
  EXPECT_EQ(types, (std::vector<int>{115, 100, 115, 101}));
  // The getter hands out the message's own element, not a copy, so it must not be freed
  // separately.
  EXPECT_EQ(ldap_get_message_ber(chain), chain->lm_ber);

  EXPECT_EQ(ldap_count_references(ld_, chain), 2);
  LDAPMessage *first = ldap_first_reference(ld_, chain);
  // The search begins with the message passed in, not the one after it, so a reference at the head
  // finds itself.
  EXPECT_EQ(first, chain);
  LDAPMessage *second = ldap_next_reference(ld_, first);
  // The entry in between is skipped: the head's lm_chain is the entry, and the entry's lm_chain is
  // the second reference.
  EXPECT_EQ(second, chain->lm_chain->lm_chain);
  EXPECT_EQ(ldap_next_reference(ld_, second), nullptr);
  // Starting at an entry finds the reference after it.
  EXPECT_EQ(ldap_first_reference(ld_, chain->lm_chain), second);
  EXPECT_EQ(ldap_first_reference(ld_, chain->lm_chain_tail), nullptr);
  ldap_msgfree(chain);
}

TEST_F(ChainTest, ParsesTheUrlsAndControlsOfAReference) {
  LDAPMessage *chain = ReceivedChain({Reference(1, {"ldap://a/dc=x", "ldap://b/dc=x"}),
                                      ReferenceWithControl(1, "ldap://c/", "1.2.9"), Done(1)});
  char **refs = nullptr;
  // Its own address serves as a non-null start value that is not dereferenced. The null check
  // below then proves that the call wrote the output.
  LDAPControl **ctrls = reinterpret_cast<LDAPControl **>(&ctrls);
  ASSERT_EQ(ldap_parse_reference(ld_, chain, &refs, &ctrls, 0), LDAP_SUCCESS);
  EXPECT_EQ(Urls(refs), (Strings{"ldap://a/dc=x", "ldap://b/dc=x"}));
  EXPECT_EQ(ctrls, nullptr);
  ldap_charray_free(refs);
  // The message stays readable.
  ASSERT_EQ(ldap_parse_reference(ld_, chain, &refs, nullptr, 0), LDAP_SUCCESS);
  EXPECT_EQ(Urls(refs), (Strings{"ldap://a/dc=x", "ldap://b/dc=x"}));
  ldap_charray_free(refs);

  LDAPMessage *with = ldap_next_reference(ld_, chain);
  // Either output may be null when the caller does not want it. Here no URL list is returned, so
  // there is none to free.
  ASSERT_EQ(ldap_parse_reference(ld_, with, nullptr, &ctrls, 0), LDAP_SUCCESS);
  ASSERT_NE(ctrls, nullptr);
  EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.2.9");
  EXPECT_EQ(ctrls[1], nullptr);
  ldap_controls_free(ctrls);
  ldap_msgfree(chain);
}

TEST_F(ChainTest, ParsingWithTheReleaseFlagFreesTheMessage) {
  // The leak check of the sanitizer build sees a message left behind.
  LDAPMessage *ref = ReceivedChain({Reference(1, {"ldap://a/"})});
  char **refs = nullptr;
  // With the last argument 1 the call takes over the message, so ref must not be used or freed
  // afterwards. The URLs remain readable because they are copies.
  ASSERT_EQ(ldap_parse_reference(ld_, ref, &refs, nullptr, 1), LDAP_SUCCESS);
  EXPECT_EQ(Urls(refs), (Strings{"ldap://a/"}));
  ldap_charray_free(refs);
  LDAPMessage *bad = ReceivedChain({FromHex("3006""020101""7301ff")});
  // The flag also holds on failure, so bad is not freed here. refs still has the pointer freed
  // above, and the null check shows that it was overwritten.
  EXPECT_EQ(ldap_parse_reference(ld_, bad, &refs, nullptr, 1), LDAP_DECODING_ERROR);
  EXPECT_EQ(refs, nullptr);
}

TEST_F(ChainTest, ReferenceRefusals) {
  LDAPMessage *chain = ReceivedChain(
      {Entry(1, "cn=x"), FromHex("3006""020101""7301ff"),
       // A good list with controls that do not decode.
       FromHex("3015""020101""730b""0409""6c6461703a2f2f612f""a003""3001ff")});
  // Not a reference: nothing else happens.
  ld_->ld_errno = LDAP_BUSY;
  char **refs = nullptr;
  EXPECT_EQ(ldap_parse_reference(ld_, chain, &refs, nullptr, 0), LDAP_PARAM_ERROR);
  // The LDAP_BUSY set beforehand survives: a message of the wrong type is refused without touching
  // the handle's error state.
  EXPECT_EQ(ld_->ld_errno, LDAP_BUSY);

  for (LDAPMessage *m : {chain->lm_chain, chain->lm_chain->lm_chain}) {
    // The old texts are on the heap because the library frees them when it clears them; a string
    // literal would break that.
    ld_->ld_error = ber_strdup("old text");
    ld_->ld_matched = ber_strdup("dc=old");
    LDAPControl **ctrls = nullptr;
    EXPECT_EQ(ldap_parse_reference(ld_, m, &refs, &ctrls, 0), LDAP_DECODING_ERROR);
    EXPECT_EQ(ld_->ld_errno, LDAP_DECODING_ERROR);
    EXPECT_EQ(ld_->ld_error, nullptr);
    EXPECT_EQ(ld_->ld_matched, nullptr);
    // For the last message the URL list is good and only the controls fail, yet no list is
    // returned. The caller has nothing to free after an error.
    EXPECT_EQ(refs, nullptr);
    EXPECT_EQ(ctrls, nullptr);
  }
  // Without asking for the controls the good list of the last one is read.
  ASSERT_EQ(ldap_parse_reference(ld_, chain->lm_chain_tail, &refs, nullptr, 0), LDAP_SUCCESS);
  EXPECT_EQ(Urls(refs), (Strings{"ldap://a/"}));
  ldap_charray_free(refs);
  ldap_msgfree(chain);
}

}  // namespace
