// DNS replies put together record by record, for the tests of the DNS SRV look-up.
#pragma once

#include <string>

namespace ldap_test {

// A DNS reply put together record by record.
class Reply {
 public:
  Reply() = default;  // no bytes yet
  // The header (counts as given; the walk does not read them) and the question.
  explicit Reply(const std::string &qname, int answers = 1, int additional = 0) {
    bytes_ = std::string("\x12\x34\x81\x80\x00\x01", 6);
    Short(answers).Short(0).Short(additional);
    Name(qname).Short(33).Short(1);
  }
  // A name in labels ("" or "." is the root); with ptr, the rest as a pointer to that offset.
  Reply &Name(const std::string &name, int ptr = -1) {
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      if (dot > start) {
        bytes_ += static_cast<char>(dot - start);
        bytes_ += name.substr(start, dot - start);
      }
      start = dot + 1;
    }
    if (ptr >= 0) return Short(0xc000 | ptr);
    bytes_ += '\0';
    return *this;
  }
  Reply &Short(int v) {
    bytes_ += static_cast<char>((v >> 8) & 0xff);
    bytes_ += static_cast<char>(v & 0xff);
    return *this;
  }
  Reply &Raw(const std::string &raw) {
    bytes_ += raw;
    return *this;
  }
  // type, class IN, TTL 300 and the data length of what follows (data given as bytes).
  Reply &Record(const std::string &owner, int type, const std::string &data) {
    Name(owner).Short(type).Short(1).Short(0).Short(300).Short(static_cast<int>(data.size()));
    return Raw(data);
  }
  Reply &Srv(const std::string &owner, int prio, int weight, int port, const std::string &target) {
    Reply data;
    data.Short(prio).Short(weight).Short(port).Name(target);
    return Record(owner, 33, data.bytes_);
  }
  size_t size() const { return bytes_.size(); }
  const std::string &bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace ldap_test
