// DER encodings built piece by piece for the certificate tests: certificates, certificate lists
// and attribute certificates whose every element a test can change.
#pragma once

#include <initializer_list>
#include <string>

namespace der {

// One element: the tag, the shortest length form, the contents.
inline std::string Tlv(unsigned char tag, const std::string &contents) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = contents.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    for (std::size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xff));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  return out + contents;
}

inline std::string Cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string &p : parts) out += p;
  return out;
}

inline std::string Seq(std::initializer_list<std::string> parts) { return Tlv(0x30, Cat(parts)); }
inline std::string Int(const std::string &bytes) { return Tlv(0x02, bytes); }
inline std::string Utc(const std::string &time) { return Tlv(0x17, time); }
inline std::string GenTime(const std::string &time) { return Tlv(0x18, time); }
inline std::string Bits(const std::string &bytes) { return Tlv(0x03, std::string(1, '\0') + bytes); }
// A context-specific constructed element [n].
inline std::string Ctx(int n, std::initializer_list<std::string> parts) {
  return Tlv(static_cast<unsigned char>(0xa0 | n), Cat(parts));
}

// An X.509 Name of RDNs given as {type OID bytes, value}, the first RDN (the root) first.
struct Rdn {
  std::string type;
  std::string value;
};
inline const std::string kCn("\x06\x03\x55\x04\x03", 5);  // 2.5.4.3
inline const std::string kO("\x06\x03\x55\x04\x0a", 5);   // 2.5.4.10
inline std::string Name(std::initializer_list<Rdn> rdns) {
  std::string set_list;
  for (const Rdn &r : rdns) set_list += Tlv(0x31, Seq({r.type, Tlv(0x0c, r.value)}));
  return Tlv(0x30, set_list);
}

// ecdsa-with-SHA256.
inline const std::string kAlgorithm =
    Seq({std::string("\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02", 10)});
inline const std::string kSignature = Bits("\x01\x02\x03\x04");
inline const std::string kPublicKey = Seq({kAlgorithm, Bits("\x04\x05")});

}  // namespace der
