// The storm's requests and their mutations.
#include "request_mutations.h"

#include <array>
#include <string_view>

#include "request_bytes.h"

namespace request_mutations {

namespace {

namespace rb = request_bytes;

constexpr std::string_view kSuffix = "dc=example,dc=com";

constexpr std::array<std::string_view, 26> kDns = {
    "", "dc=example,dc=com", "cn=user0,dc=example,dc=com", "cn=user7,dc=example,dc=com",
    "cn=admin,dc=example,dc=com", "cn=Subschema", "cn=config", "cn=Monitor", "dc=com",
    "cn=a+sn=b,dc=example,dc=com", "cn=\\2c\\00,dc=example,dc=com",
    "cn=#0403616263,dc=example,dc=com", "cn=", "=x", ",", "cn=x,,dc=com", "cn=\\",
    "cn=\"quoted, v2\",dc=example,dc=com", "cn=x ;sn=y", "cn=x+cn=x,dc=example,dc=com",
    "cn=\xff\xfe\xc0\x80,dc=example,dc=com", "2.5.4.3=x,dc=example,dc=com", "cn=x;binary=y",
    "uid=u,ou=people,dc=example,dc=com", "cn=#zz", "dn:cn=user1,dc=example,dc=com"};

constexpr std::array<std::string_view, 34> kTypes = {
    "cn", "sn", "objectClass", "description", "userPassword", "cn;lang-en", "cn;binary",
    "cn;x-a;x-b;lang-de", "entryUUID", "createTimestamp", "modifyTimestamp", "entryDN",
    "hasSubordinates", "subschemaSubentry", "member", "seeAlso", "2.5.4.3", "1.2.3.4", "",
    ";", "cn;", "unknownAttr", "*", "+", "1.1", "@person", "!person", "structuralObjectClass",
    "ref", "aliasedObjectName", "entryCSN", "namingContexts", "dc", "\x80\xff"};

constexpr std::array<std::string_view, 26> kValues = {
    "", "x", "top", "person", "domain", "user3", "*", "\\", "20240101000000Z", "2024",
    "-1", "99999999999999999999999", "cn=admin,dc=example,dc=com", "{SSHA}abcdef", "{0}x",
    "{-1}x", "{99999999999}y", "#", "'0101'B", "1.2.3", "\xc3\x28", "\xed\xa0\x80",
    std::string_view("a\0b", 3), "  spaced  ", "dc=example,dc=com", "extensibleObject"};

constexpr std::array<std::string_view, 10> kRules = {
    "caseIgnoreMatch", "2.5.13.2", "octetStringMatch", "integerMatch",
    "1.2.840.113556.1.4.803", "distinguishedNameMatch", "generalizedTimeOrderingMatch",
    "caseExactSubstringsMatch", "noSuchRule", ""};

constexpr std::array<std::string_view, 10> kMechanisms = {
    "PLAIN", "DIGEST-MD5", "CRAM-MD5", "EXTERNAL", "GSSAPI", "SCRAM-SHA-1", "LOGIN",
    "ANONYMOUS", "", "NO-SUCH-MECH"};

constexpr std::array<std::string_view, 7> kExtendedOids = {
    "1.3.6.1.4.1.1466.20037",      // StartTLS
    "1.3.6.1.4.1.4203.1.11.1",     // password modify
    "1.3.6.1.4.1.4203.1.11.3",     // who am I
    "1.3.6.1.1.8",                 // cancel
    "1.3.6.1.4.1.1466.101.119.1",  // refresh of a dynamic entry
    "1.2.3.4.5",                   // unknown
    ""};

constexpr std::array<std::string_view, 21> kControlOids = {
    "1.2.840.113556.1.4.319",       // paged results
    "1.2.840.113556.1.4.473",       // server-side sort
    "2.16.840.1.113730.3.4.9",      // virtual list view
    "1.3.6.1.1.12",                 // assertion
    "1.3.6.1.1.13.1",               // pre-read
    "1.3.6.1.1.13.2",               // post-read
    "2.16.840.1.113730.3.4.18",     // proxied authorization
    "2.16.840.1.113730.3.4.2",      // manage DSA IT
    "1.3.6.1.4.1.4203.666.5.2",     // no-op
    "1.2.826.0.1.3344810.2.3",      // values return filter
    "1.3.6.1.4.1.4203.1.10.1",      // subentries
    "1.2.840.113556.1.4.1413",      // permissive modify
    "1.2.840.113556.1.4.1339",      // domain scope
    "1.2.840.113556.1.4.805",       // tree delete
    "1.3.6.1.4.1.4203.1.9.1.1",     // content synchronisation
    "1.3.6.1.1.22",                 // don't use copy
    "1.3.6.1.4.1.4203.666.5.12",    // relax rules
    "2.16.840.1.113730.3.4.16",     // authorization identity request
    "1.3.6.1.4.1.42.2.27.8.5.1",    // password policy
    "1.3.6.1.4.1.21008.108.63.1",   // session tracking
    "9.9.9"};

template <std::size_t N>
std::string Pick(RequestMaker *m, const std::array<std::string_view, N> &pool) {
  return std::string(pool[m->Below(N)]);
}

}  // namespace

std::string RequestMaker::Next() {
  const std::size_t roll = Below(20);
  if (roll < 2) {
    last_kind_ = "garbage";
    return Garbage();
  }
  std::string pdu = Request();
  if (roll < 8) pdu = Mutate(std::move(pdu));
  return pdu;
}

std::string RequestMaker::Request() {
  const int id = static_cast<int>(MessageId());
  const std::string controls = OneIn(4) ? Controls() : "";
  auto message = [&](const char *kind, const std::string &op) {
    last_kind_ = kind;
    // A message id of another tag or size now and then.
    const std::string msgid = OneIn(30) ? rb::Int(0x02, static_cast<std::int64_t>(1) << 40)
                              : OneIn(30) ? rb::Octets("1")
                                          : rb::Int(0x02, id);
    return rb::Seq(msgid + op + (controls.empty() ? "" : rb::Tlv(0xa0, controls)));
  };
  switch (Below(12)) {
    case 0: return message("bind", Bind());
    case 1:
    case 2: return message("search", Search());
    case 3: return message("add", Add());
    case 4: return message("modify", Modify());
    case 5: return message("modrdn", ModifyDn());
    case 6: return message("compare", Compare());
    case 7: return message("delete", rb::Tlv(0x4a, Dn()));
    case 8: return message("extended", Extended());
    case 9: return message("abandon", rb::Int(0x50, MessageId()));
    case 10: return message("unbind", rb::Tlv(0x42, OneIn(4) ? Bytes(3) : ""));
    default:
      return message("unknown op", rb::Tlv(static_cast<unsigned char>(Below(256)), Bytes(20)));
  }
}

std::string RequestMaker::Bind() {
  const int versions[] = {3, 3, 3, 2, 1, 4, 256, -3};
  std::string body = rb::Int(0x02, versions[Below(8)]) + rb::Octets(Dn());
  switch (Below(4)) {
    case 0:
    case 1: body += rb::Tlv(0x80, OneIn(3) ? "" : Value()); break;
    case 2: {
      std::string sasl = rb::Octets(Pick(this, kMechanisms));
      if (!OneIn(3)) sasl += rb::Octets(OneIn(2) ? std::string("\0user3\0pw", 9) : Bytes(60));
      body += rb::Tlv(0xa3, sasl);
      break;
    }
    default: body += rb::Tlv(static_cast<unsigned char>(0x80 | Below(32)), Bytes(10));
  }
  return rb::Tlv(0x60, body);
}

std::string RequestMaker::Search() {
  std::string attrs;
  for (std::size_t n = Below(5); n > 0; --n) attrs += rb::Octets(Type());
  return rb::Tlv(0x63, rb::Octets(Dn()) + rb::Int(0x0a, Number(5)) + rb::Int(0x0a, Number(5)) +
                           rb::Int(0x02, OneIn(3) ? -1 : Number(10)) +
                           rb::Int(0x02, OneIn(3) ? -1 : Number(3)) + rb::Bool(OneIn(3)) +
                           Filter(0) + rb::Seq(attrs));
}

std::string RequestMaker::Add() {
  std::string attrs;
  for (std::size_t n = Below(5); n > 0; --n) {
    std::string vals;
    for (std::size_t v = Below(4); v > 0; --v) vals += rb::Octets(Value());
    attrs += rb::Seq(rb::Octets(Type()) + rb::Set(vals));
  }
  return rb::Tlv(0x68, rb::Octets(Dn()) + rb::Seq(attrs));
}

std::string RequestMaker::Modify() {
  std::string changes;
  for (std::size_t n = Below(4); n > 0; --n) {
    std::string vals;
    for (std::size_t v = Below(4); v > 0; --v) vals += rb::Octets(Value());
    const std::int64_t op = OneIn(8) ? 7 : Number(4);
    changes += rb::Seq(rb::Int(0x0a, op) + rb::Seq(rb::Octets(Type()) + rb::Set(vals)));
  }
  return rb::Tlv(0x66, rb::Octets(Dn()) + rb::Seq(changes));
}

std::string RequestMaker::ModifyDn() {
  const std::string rdns[] = {"cn=renamed", "cn=user1", "", "cn=a+sn=b", "cn=x+userPassword=y",
                              Dn()};
  std::string body = rb::Octets(Dn()) + rb::Octets(rdns[Below(6)]) + rb::Bool(OneIn(2));
  if (OneIn(2)) body += rb::Tlv(0x80, Dn());
  return rb::Tlv(0x6c, body);
}

std::string RequestMaker::Compare() {
  return rb::Tlv(0x6e, rb::Octets(Dn()) + rb::Seq(rb::Octets(Type()) + rb::Octets(Value())));
}

std::string RequestMaker::Extended() {
  const std::size_t which = Below(kExtendedOids.size());
  std::string body = rb::Tlv(0x80, std::string(kExtendedOids[which]));
  std::string value;
  switch (which) {
    case 1:
      value = rb::Seq((OneIn(2) ? rb::Tlv(0x80, Dn()) : "") +
                      (OneIn(2) ? rb::Tlv(0x81, Value()) : "") +
                      (OneIn(2) ? rb::Tlv(0x82, Value()) : ""));
      break;
    case 3: value = rb::Seq(rb::Int(0x02, MessageId())); break;
    case 4: value = rb::Seq(rb::Tlv(0x80, Dn()) + rb::Int(0x81, Number(100000) - 10)); break;
    default: value = OneIn(2) ? Bytes(30) : "";
  }
  if (!value.empty() || OneIn(4)) body += rb::Tlv(0x81, OneIn(5) ? Bytes(30) : value);
  return rb::Tlv(0x77, body);
}

std::string RequestMaker::Controls() {
  std::string list;
  for (std::size_t n = 1 + Below(3); n > 0; --n) {
    const std::size_t which = Below(kControlOids.size());
    std::string control = rb::Octets(std::string(kControlOids[which]));
    if (OneIn(2)) control += rb::Bool(OneIn(2));
    if (!OneIn(4)) control += rb::Octets(OneIn(6) ? Bytes(40) : ControlValue(which));
    list += rb::Seq(control);
  }
  return list;
}

std::string RequestMaker::ControlValue(std::size_t which) {
  switch (which) {
    case 0: return rb::Seq(rb::Int(0x02, Number(5) - 1) + rb::Octets(OneIn(2) ? "" : Bytes(8)));
    case 1:
      return rb::Seq(rb::Seq(rb::Octets(Type()) +
                             (OneIn(2) ? rb::Tlv(0x80, Pick(this, kRules)) : "") +
                             (OneIn(2) ? rb::Tlv(0x81, "\xff") : "")));
    case 2: {
      const std::string target =
          OneIn(2) ? rb::Tlv(0xa0, rb::Int(0x02, Number(9)) + rb::Int(0x02, Number(9)))
                   : rb::Tlv(0x81, Value());
      return rb::Seq(rb::Int(0x02, Number(5)) + rb::Int(0x02, Number(5)) + target);
    }
    case 3: return Filter(0);
    case 4:
    case 5: {
      std::string attrs;
      for (std::size_t n = Below(4); n > 0; --n) attrs += rb::Octets(Type());
      return rb::Seq(attrs);
    }
    case 6: return (OneIn(2) ? "dn:" : "u:") + Dn();
    case 9: {
      std::string items;
      for (std::size_t n = Below(3); n > 0; --n) items += Filter(4);
      return rb::Seq(items);
    }
    case 10: return rb::Bool(OneIn(2));
    case 14:
      return rb::Seq(rb::Int(0x0a, Number(5)) + (OneIn(2) ? rb::Octets(Bytes(20)) : "") +
                     (OneIn(2) ? rb::Bool(true) : ""));
    case 19:
      return rb::Seq(rb::Octets(Value()) + rb::Octets(Value()) + rb::Octets("1.2.3") +
                     rb::Octets(Value()));
    default: return OneIn(2) ? "" : Bytes(10);
  }
}

std::string RequestMaker::Filter(int depth) {
  // Now and then a chain far deeper than any sane filter.
  if (depth == 0 && OneIn(60)) {
    std::string f = rb::Tlv(0x87, "cn");
    for (std::size_t n = 50 + Below(2000); n > 0; --n) f = rb::Tlv(0xa2, f);
    return f;
  }
  const std::size_t kind = depth > 5 ? 3 + Below(7) : Below(11);
  auto ava = [&](unsigned char tag) {
    return rb::Tlv(tag, rb::Octets(Type()) + rb::Octets(Value()));
  };
  switch (kind) {
    case 0:
    case 1: {
      std::string list;
      for (std::size_t n = Below(4); n > 0; --n) list += Filter(depth + 1);
      return rb::Tlv(kind == 0 ? 0xa0 : 0xa1, list);
    }
    case 2: return rb::Tlv(0xa2, Filter(depth + 1));
    case 3: return ava(0xa3);
    case 4: return Substrings();
    case 5: return ava(0xa5);
    case 6: return ava(0xa6);
    case 7: return rb::Tlv(0x87, Type());
    case 8: return ava(0xa8);
    case 9: {
      std::string body;
      if (OneIn(2)) body += rb::Tlv(0x81, Pick(this, kRules));
      if (OneIn(2)) body += rb::Tlv(0x82, Type());
      body += rb::Tlv(0x83, Value());
      if (OneIn(3)) body += rb::Tlv(0x84, std::string(1, OneIn(2) ? '\xff' : '\0'));
      return rb::Tlv(0xa9, body);
    }
    default: return rb::Tlv(static_cast<unsigned char>(Below(256)), Bytes(12));
  }
}

std::string RequestMaker::Substrings() {
  std::string parts;
  for (std::size_t n = Below(5); n > 0; --n)
    parts += rb::Tlv(static_cast<unsigned char>(0x80 + Below(OneIn(10) ? 5 : 3)), Value());
  return rb::Tlv(0xa4, rb::Octets(Type()) + rb::Seq(parts));
}

std::string RequestMaker::Dn() {
  switch (Below(14)) {
    case 0: return Bytes(40);
    case 1: {
      // Hundreds of RDNs.
      std::string dn;
      for (std::size_t n = 100 + Below(400); n > 0; --n) dn += "cn=a,";
      return dn + std::string(kSuffix);
    }
    case 2: return "cn=" + std::string(1000 + Below(5000), 'x') + "," + std::string(kSuffix);
    case 3: return "cn=" + Value() + "," + std::string(kSuffix);
    default: return Pick(this, kDns);
  }
}

std::string RequestMaker::Type() { return OneIn(10) ? Bytes(12) : Pick(this, kTypes); }

std::string RequestMaker::Value() {
  switch (Below(10)) {
    case 0: return Bytes(64);
    case 1: return OneIn(10) ? std::string(70000, 'v') : std::string(Below(3000), 'w');
    default: return Pick(this, kValues);
  }
}

std::string RequestMaker::Bytes(std::size_t max) {
  std::string s(Below(max + 1), '\0');
  for (char &c : s) c = static_cast<char>(rng_());
  return s;
}

std::int64_t RequestMaker::MessageId() {
  switch (Below(20)) {
    case 0: return 0;
    case 1: return -1;
    case 2: return 0x7fffffff;
    default: return 1 + Number(50);
  }
}

std::string RequestMaker::Mutate(std::string pdu) {
  if (pdu.empty()) return pdu;
  const std::size_t at = Below(pdu.size());
  switch (Below(10)) {
    case 0:
      for (std::size_t n = 1 + Below(4); n > 0; --n)
        pdu[Below(pdu.size())] ^= static_cast<char>(1 + Below(255));
      break;
    case 1: pdu.resize(at); break;
    case 2: pdu.insert(at, Bytes(8)); break;
    case 3: {
      // A length of a random element made long, huge or indefinite.
      const std::string forms[] = {"\x84\xff\xff\xff\xff", "\x85\x01\x02\x03\x04\x05", "\x80",
                                   "\x84\x00\x00\x00\x01", "\x82\x7f\xff"};
      pdu.replace(at, 1, forms[Below(5)]);
      break;
    }
    case 4: pdu.erase(at, 1 + Below(pdu.size() - at)); break;
    case 5: pdu.insert(at, pdu.substr(Below(pdu.size()), 1 + Below(40))); break;
    case 6:
      // The whole message announced far larger than it is, beyond any accepted size.
      pdu = std::string("\x30\x84", 2) + static_cast<char>(1 + Below(127)) +
            std::string(3, '\0') + pdu.substr(2);
      break;
    case 7: pdu[0] = static_cast<char>(Below(256)); break;
    case 8: pdu[at] = OneIn(2) ? '\0' : '\xff'; break;
    default: pdu += Request().substr(0, 1 + Below(20)); break;
  }
  return pdu;
}

std::string RequestMaker::Garbage() {
  switch (Below(7)) {
    case 0: return "\x30\x84\x7f\xff\xff\xff" + Bytes(20);
    case 1: return std::string("\x30\x80", 2) + Bytes(10);
    case 2: return "\x1f\x81\x81\x81\x81\x81\x81\x81\x81\x01\x05";
    case 3: return "GET / HTTP/1.0\r\n\r\n";
    case 4: return "\x16\x03\x01\x00\x40\x01\x00\x00\x3c\x03\x03" + Bytes(60);
    case 5: return "\x30" + Bytes(1) + Bytes(30);
    default: return Bytes(300);
  }
}

}  // namespace request_mutations
