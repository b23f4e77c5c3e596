// Requests of every kind with random content, and mutations of their bytes, for the storm that
// a hostile client sends the real program: binds (simple and SASL), searches with random
// filters, adds, modifies, modify DNs, compares, deletes, extended requests, abandons and
// unbinds, with random controls; then bytes flipped, lengths truncated or made huge, pieces cut
// out, repeated or inserted, and plain garbage. One seed gives one sequence.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace request_mutations {

class RequestMaker {
 public:
  explicit RequestMaker(std::uint64_t seed) : rng_(seed) {}

  // The bytes of the next PDU to send: a request of a random kind, left whole or mutated, or
  // garbage.
  std::string Next();
  // The kind of what Next made last ("search", "garbage", ...), for the storm's figures.
  const char *last_kind() const { return last_kind_; }

  // A random number in [0, n).
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
  bool OneIn(std::size_t n) { return Below(n) == 0; }
  std::int64_t Number(std::size_t n) { return static_cast<std::int64_t>(Below(n)); }

 private:
  std::string Request();
  std::string Mutate(std::string pdu);
  std::string Garbage();

  std::string Bind();
  std::string Search();
  std::string Add();
  std::string Modify();
  std::string ModifyDn();
  std::string Compare();
  std::string Extended();
  std::string Controls();
  std::string ControlValue(std::size_t which);
  std::string Filter(int depth);
  std::string Substrings();

  std::string Dn();
  std::string Type();
  std::string Value();
  std::string Bytes(std::size_t max);
  std::int64_t MessageId();

  std::mt19937_64 rng_;
  const char *last_kind_ = "";
};

}  // namespace request_mutations
