// Where the secrets of LDAP protocol data units lie, so that the dumps of elements, of written
// units and of socket traffic never show them: the credentials of a BindRequest (simple
// password, SASL credentials), the server's SASL credentials in a BindResponse, the old and
// new passwords of a password-modify request and the generated password of its response.
// Every other byte of a dump stays as it is; a hidden byte shows as "**" in the hex column and
// "*" in the text column.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vds/ber.h"

// Follows the BER structure of the bytes it is fed, in order and in pieces of any size, and
// tells which of them are secret. It reads only the bytes it is given and keeps a small fixed
// state, so a stream can be followed chunk by chunk, and a byte is hidden or shown the same
// whatever the pieces. Tags and lengths it reads stay visible. Where the structure is not what
// the protocol says, the rest of the unit is hidden (the rest of the stream when the unit's
// own header is broken).
class SecretScanner {
 public:
  enum class Start {
    kStream,           // whole LDAPMessages one after another, each from its outer tag
    kMessageBody,      // the contents of one LDAPMessage (as ber_get_next leaves them)
    kPasswdRequest,    // a password-modify request value
    kPasswdResponse,   // a password-modify response value
  };

  // length bounds the bytes of every start but kStream.
  SecretScanner(Start start, ber_len_t length);

  // Takes the next n bytes; hidden[i], when hidden is given, tells whether byte i is secret.
  // A short piece that nobody looks at and that begins a unit of a stream may be held back and
  // followed together with the next piece, where the rest of the unit usually lies.
  void Feed(const unsigned char *bytes, std::size_t n, bool *hidden);
  // Every byte from now on is hidden: the scanner no longer knows where it is.
  void Lose();
  // How many bytes it has been fed, held-back ones included.
  std::uint64_t fed() const { return pos_ + held_len_; }
  // Whether it follows a stream and stands between two of its units, holding nothing back:
  // then it hides and shows what follows as a new scanner of a stream would.
  bool AtUnitStart() const {
    return depth_ == 1 && mode_ == Mode::kHeader && header_len_ == 0 && held_len_ == 0 &&
           frames_[0].role == Role::kStream;
  }

  // What an element holds: told by the LBER_HOLDS_* bits of its options, or guessed from its
  // first n bytes (an LDAPMessage, whole or as ber_get_next leaves it). False when it holds
  // nothing the rules know of.
  static bool StartOf(int holds, const unsigned char *first, std::size_t n, Start *start);

 private:
  enum class Role : unsigned char {
    kStream, kMessage, kBindRequest, kSasl, kBindResponse, kExtRequest, kExtResponse,
    kPasswdRequestValue, kPasswdRequestFields, kPasswdResponseValue, kPasswdResponseFields,
  };
  enum class Mode : unsigned char { kHeader, kContent, kLost };
  enum class Action : unsigned char { kShow, kHide, kEnter, kName, kFault };

  struct Frame {
    Role role;
    unsigned char trusted;   // the frame whose end bounds what a fault hides
    bool named;              // an extended operation's name has been read ...
    bool passwd;             // ... and it is the password-modify OID
    std::uint32_t members;   // members begun so far
    std::uint64_t end;       // offset behind the frame's content
  };

  static constexpr int kMaxDepth = 6;
  static constexpr int kMaxHeader = 1 + 8 + 1 + 8;   // tag, continuation, length, length bytes

  // The longest piece held back, and the longest next piece it is followed together with.
  static constexpr std::size_t kMaxHeld = 16;
  static_assert(kMaxHeld <= kMaxHeader);
  static constexpr std::size_t kMaxJoined = 512;

  void Follow(const unsigned char *bytes, std::size_t n, bool *hidden);
  Frame &top() { return frames_[depth_ - 1]; }
  Action Decide(Frame &frame, ber_tag_t tag, Role *enter);
  void HeaderDone(ber_tag_t tag, ber_len_t len);
  void Push(Role role, std::uint64_t end, bool trusted_here);
  void StartContent(std::uint64_t end, bool hide);
  void EndContent();
  void CloseFinished();
  void Fault();

  Frame frames_[kMaxDepth];
  int depth_ = 0;
  Mode mode_ = Mode::kHeader;
  std::uint64_t pos_ = 0;           // offset of the next byte
  std::uint64_t content_end_ = 0;   // kContent: offset behind the content being passed
  bool content_hidden_ = false;
  bool naming_ = false;             // the content being passed is an extended operation's name
  bool name_matches_ = false;
  std::uint64_t name_start_ = 0;
  // The bytes of a header that spans pieces; while a piece is held back (at a unit's start,
  // where no header is in progress), that piece.
  unsigned char header_[kMaxHeader];
  std::uint8_t held_len_ = 0;
  int header_len_ = 0;
};

// Hex dump of len bytes through the print function, laid out as ber_bprint lays it out. When a
// scanner is given it is fed the bytes in turn and the secret ones are hidden; it sees `first`
// in place of the first byte when first is not -1 (a tag byte that an in-place read of the
// value before it overwrote with the value's NUL).
void ber_int_bprint_hidden(const char *data, ber_len_t len, SecretScanner *scanner,
                           int first = -1);
