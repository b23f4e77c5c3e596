// The encoded operations of the benchmark, made once with the BER library.
#include "ldap_wire.h"

#include "vds/ber.h"

namespace daemon_bench {

namespace {

constexpr const char *kBase = "cn=bench,dc=example,dc=com";

// Returns the DER bytes, or an empty string when ber_printf or ber_flatten2 fails. The arguments
// go through C varargs unchecked, so each must have the type its format letter reads: ber_tag_t
// for t, an int for e, i and b, a char pointer for s.
template <typename... Args>
std::string Encode(const char *fmt, Args... args) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  std::string out;
  berval bv{};
  // With a last argument of 0, ber_flatten2 lends the element's own buffer instead of copying it,
  // so the bytes must be copied into out before ber_free releases that buffer.
  if (ber_printf(ber, fmt, args...) != -1 && ber_flatten2(ber, &bv, 0) == 0)
    out.assign(bv.bv_val, bv.bv_len);
  ber_free(ber, 1);
  return out;
}

// The DN of generated user N.
std::string UserDn(std::uint64_t n) {
  return "uid=user" + std::to_string(n) + ",ou=dept" + std::to_string(n % 10) +
         ",ou=people,dc=example,dc=com";
}

}  // namespace

std::string SearchOperation() {
  // The t before a brace or a letter replaces the default tag of the element that follows. After
  // the base come scope 0 (base object), deref, size limit, time limit and typesOnly, all 0, then
  // a presence filter on objectClass. The empty last sequence asks for all user attributes.
  return Encode("t{seeiibts{}}", ber_tag_t{0x63}, kBase, 0, 0, 0, 0, 0, ber_tag_t{0x87},
                "objectClass");
}

std::string EntryOperation() {
  return Encode("t{s{{s[s]}}}", ber_tag_t{0x64}, kBase, "cn", "bench");
}

// The zero is encoded as a one-byte ENUMERATED, the only form ResultCode reads.
std::string ResultOperation() { return Encode("t{ess}", ber_tag_t{0x65}, 0, "", ""); }

// A subtree search under the people unit, which holds every user and no referral, so that
// the answer is the one entry and the result, as the canned server's.
std::string UidSearchOperation(std::uint64_t n) {
  const std::string uid = "user" + std::to_string(n);
  return Encode("t{seeiibt{ss}{}}", ber_tag_t{0x63}, "ou=people,dc=example,dc=com", 2, 0, 0,
                0, 0, ber_tag_t{0xa3}, "uid", uid.c_str());
}

std::string UidAttributesSearchOperation(std::uint64_t n) {
  const std::string uid = "user" + std::to_string(n);
  // The twelve s letters of the last sequence must match the twelve names one for one; change both
  // together.
  return Encode("t{seeiibt{ss}{ssssssssssss}}", ber_tag_t{0x63}, "ou=people,dc=example,dc=com",
                2, 0, 0, 0, 0, ber_tag_t{0xa3}, "uid", uid.c_str(), "objectClass", "uid", "cn",
                "sn", "mail", "uidNumber", "gidNumber", "employeeNumber", "description",
                "userPassword", "ou", "dc");
}

std::string SurnameSearchOperation(std::uint64_t n) {
  // User 4242 gives Surname42.
  const std::string sn = "Surname" + std::to_string(n % 100);
  return Encode("t{seeiibt{ss}{}}", ber_tag_t{0x63}, "ou=people,dc=example,dc=com", 2, 0, 0,
                0, 0, ber_tag_t{0xa3}, "sn", sn.c_str());
}

std::string UserBaseSearchOperation(std::uint64_t n) {
  // For n = 4242 this is uid=user4242,ou=dept2,ou=people,dc=example,dc=com.
  const std::string dn = UserDn(n);
  return Encode("t{seeiibts{}}", ber_tag_t{0x63}, dn.c_str(), 0, 0, 0, 0, 0, ber_tag_t{0x87},
                "objectClass");
}

std::string UserBindOperation(std::uint64_t n) {
  const std::string dn = UserDn(n);
  return Encode("t{ists}", ber_tag_t{0x60}, 3, dn.c_str(), ber_tag_t{0x80}, kUserPassword);
}

std::string BindResultOperation() { return Encode("t{ess}", ber_tag_t{0x61}, 0, "", ""); }

std::string UserEntryOperation() {
  // Each inner group is an attribute name and its set of values; objectClass alone has three. The
  // entry is the same whichever user was asked for, which the load client accepts because it
  // counts entries by tag and does not look inside.
  return Encode("t{s{{s[sss]}{s[s]}{s[s]}{s[s]}{s[s]}{s[s]}{s[s]}{s[s]}{s[s]}}}",
                ber_tag_t{0x64}, "uid=user4242,ou=dept2,ou=people,dc=example,dc=com",
                "objectClass", "top", "person", "testAccount", "uid", "user4242", "cn",
                "User 4242", "sn", "Surname42", "mail", "user4242@example.com", "uidNumber",
                "14242", "gidNumber", "42", "employeeNumber", "4242", "description", "dept 2");
}

}  // namespace daemon_bench
