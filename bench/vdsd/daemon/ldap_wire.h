// The few bytes of LDAP the load client and the canned server need: one LDAPMessage made of a
// message id and a protocol operation encoded once, and the framing of received messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace daemon_bench {

// Appends the message id in its shortest INTEGER form.
inline void AppendInteger(std::string &out, std::int32_t value) {
  unsigned char bytes[5];
  int n = 0;
  std::uint32_t v = static_cast<std::uint32_t>(value);
  do {
    bytes[n++] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  } while (v != 0 && n < 4);
  // A leading byte with the high bit set would read as negative.
  if (bytes[n - 1] & 0x80) bytes[n++] = 0;
  out.push_back(0x02);
  out.push_back(static_cast<char>(n));
  while (n > 0) out.push_back(static_cast<char>(bytes[--n]));
}

inline void AppendLength(std::string &out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<char>(len));
    return;
  }
  int n = 0;
  for (std::size_t l = len; l != 0; l >>= 8) ++n;
  out.push_back(static_cast<char>(0x80 | n));
  while (n > 0) out.push_back(static_cast<char>((len >> (8 * --n)) & 0xff));
}

// Appends LDAPMessage { msgid, op } where op is an encoded protocol operation.
inline void AppendMessage(std::string &out, std::int32_t msgid, const std::string &op) {
  std::string id;
  AppendInteger(id, msgid);
  out.push_back(0x30);
  AppendLength(out, id.size() + op.size());
  out += id;
  out += op;
}

// The frame of the first whole message in [data, data + size): its length, message id and
// protocol operation tag. False while the message is incomplete.
struct Frame {
  std::size_t length;
  std::int32_t msgid;
  unsigned char op_tag;
  std::size_t op_at;  // offset of the protocol operation
};

// The resultCode of a result operation (search done, bind response) that starts at `op`, whose
// message ends at `end`; -1 when it cannot be read.
inline int ResultCode(const char *op, const char *end) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(op[i]); };
  std::size_t at = 1;
  if (end - op < 2) return -1;
  if (byte(at) & 0x80) at += byte(at) & 0x7f;
  ++at;
  // ENUMERATED of one byte.
  if (end - op < static_cast<std::ptrdiff_t>(at + 3) || byte(at) != 0x0a || byte(at + 1) != 1)
    return -1;
  return byte(at + 2);
}

inline bool NextFrame(const char *data, std::size_t size, Frame *frame) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  if (size < 2) return false;
  std::size_t at = 1;
  std::size_t len = byte(at++);
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    if (size < at + n) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | byte(at++);
  }
  if (size < at + len) return false;
  // The message id: 02 n bytes.
  const std::size_t idlen = byte(at + 1);
  std::int32_t id = 0;
  for (std::size_t i = 0; i < idlen; ++i) id = static_cast<std::int32_t>(id << 8 | byte(at + 2 + i));
  frame->length = at + len;
  frame->msgid = id;
  frame->op_tag = byte(at + 2 + idlen);
  frame->op_at = at + 2 + idlen;
  return true;
}

// The search request every client sends, the entry and the result every server answers with,
// each as an encoded protocol operation.
std::string SearchOperation();
std::string EntryOperation();
std::string ResultOperation();

// The kvt workloads over the generated directory of users (uid=userN under ou=deptD, D = N
// mod 10, ou=people,dc=example,dc=com): a subtree equality search (uid=userN) from the suffix,
// a base search of the user's entry, a simple bind as the user with the fill program's password,
// a user entry as the canned server's answer to searches and a success as its answer to binds.
std::string UidSearchOperation(std::uint64_t n);
std::string UserBaseSearchOperation(std::uint64_t n);
std::string UserBindOperation(std::uint64_t n);
std::string UserEntryOperation();
std::string BindResultOperation();
// The same subtree search asking for twelve attributes by name: the user's nine, one the
// access rules hide (userPassword) and two the users lack (ou, dc).
std::string UidAttributesSearchOperation(std::uint64_t n);
// A subtree search under the people unit for the 1,000 users (of 100,000) whose surname is
// SurnameK (K = n mod 100), every attribute of each.
std::string SurnameSearchOperation(std::uint64_t n);
inline constexpr char kUserPassword[] = "bench-secret";

}  // namespace daemon_bench
