// LDAP requests written byte by byte for the tests that speak to the real program as a raw
// peer: an element is its tag, its length (the shortest definite form) and its content, so that
// a test can also build, or cut into, what no encoder would write. And the few facts such a
// peer reads back from the responses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace request_bytes {

// The length bytes of a definite length in the shortest form.
inline std::string Length(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (std::size_t v = n; v != 0; v >>= 8)
    bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

inline std::string Tlv(unsigned char tag, const std::string &content) {
  return static_cast<char>(tag) + Length(content.size()) + content;
}

// An integer (or enumeration) in the shortest two's complement form.
inline std::string Int(unsigned char tag, std::int64_t v) {
  std::string bytes;
  for (;;) {
    bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
    const bool sign = (bytes.front() & 0x80) != 0;
    v >>= 8;
    if ((v == 0 && !sign) || (v == -1 && sign)) break;
  }
  return Tlv(tag, bytes);
}

inline std::string Octets(const std::string &s) { return Tlv(0x04, s); }
inline std::string Bool(bool b) { return Tlv(0x01, std::string(1, b ? '\xff' : '\0')); }
inline std::string Seq(const std::string &content) { return Tlv(0x30, content); }
inline std::string Set(const std::string &content) { return Tlv(0x31, content); }

// An LDAPMessage around a protocol operation, with the encoded controls when there are any.
inline std::string Message(int msgid, const std::string &op, const std::string &controls = "") {
  return Seq(Int(0x02, msgid) + op + (controls.empty() ? "" : Tlv(0xa0, controls)));
}

// One control: its type, criticality when set and its value when given.
inline std::string Control(const std::string &oid, bool critical, const std::string *value) {
  return Seq(Octets(oid) + (critical ? Bool(true) : "") +
             (value != nullptr ? Octets(*value) : ""));
}

inline std::string SimpleBind(int msgid, const std::string &dn, const std::string &password) {
  return Message(msgid, Tlv(0x60, Int(0x02, 3) + Octets(dn) + Tlv(0x80, password)));
}

// A search of the subtree under base for the encoded filter, asking for the attributes named.
inline std::string Search(int msgid, const std::string &base, int scope, const std::string &filter,
                          const std::vector<std::string> &attrs = {}) {
  std::string list;
  for (const std::string &a : attrs) list += Octets(a);
  return Message(msgid, Tlv(0x63, Octets(base) + Int(0x0a, scope) + Int(0x0a, 0) +
                                      Int(0x02, 0) + Int(0x02, 0) + Bool(false) + filter +
                                      Seq(list)));
}

inline std::string Present(const std::string &attr) { return Tlv(0x87, attr); }

// An attribute and its values, as add and modify carry them.
struct Attr {
  std::string type;
  std::vector<std::string> values;
};

inline std::string Attribute(const Attr &a) {
  std::string vals;
  for (const std::string &v : a.values) vals += Octets(v);
  return Seq(Octets(a.type) + Set(vals));
}

inline std::string Add(int msgid, const std::string &dn, const std::vector<Attr> &attrs) {
  std::string list;
  for (const Attr &a : attrs) list += Attribute(a);
  return Message(msgid, Tlv(0x68, Octets(dn) + Seq(list)));
}

inline std::string Compare(int msgid, const std::string &dn, const std::string &type,
                           const std::string &value) {
  return Message(msgid, Tlv(0x6e, Octets(dn) + Seq(Octets(type) + Octets(value))));
}

// One response as a raw reader sees it: its protocol operation's tag, and a result's code.
struct Seen {
  unsigned char tag;
  int code;
};

// The responses whose bytes are all at the start of the buffer, taken out of it. The server
// writes message ids and result codes in their shortest forms.
inline std::vector<Seen> TakeResponses(std::string *buf) {
  std::vector<Seen> seen;
  for (;;) {
    const auto *b = reinterpret_cast<const unsigned char *>(buf->data());
    if (buf->size() < 2) return seen;
    std::size_t header = 2, len = b[1];
    if (len & 0x80) {
      const std::size_t n = len & 0x7f;
      if (buf->size() < 2 + n) return seen;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | b[2 + i];
      header += n;
    }
    if (buf->size() < header + len) return seen;
    // The operation follows the message id; a result's code is the first element of its
    // content.
    const std::size_t op = header + 2 + b[header + 1];
    Seen s{b[op], -1};
    std::size_t content = op + 2;
    if (b[op + 1] & 0x80) content += b[op + 1] & 0x7f;
    if (s.tag != 0x64 && s.tag != 0x73 && s.tag != 0x79) s.code = b[content + 2];
    seen.push_back(s);
    buf->erase(0, header + len);
  }
}

}  // namespace request_bytes
