// Locating the secrets of LDAP protocol data units for the dumps: a scanner that follows the
// BER structure of a unit (or of a stream of units) byte by byte, the rules that say which
// members of which operation are secret, and the guess of what an element holds.
#include "secrets.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint64_t kNoEnd = ~std::uint64_t{0};

// The tags the rules tell apart (RFC 4511, and RFC 3062 for password modify).
constexpr ber_tag_t kSequence = 0x30;
constexpr ber_tag_t kInteger = 0x02;
constexpr ber_tag_t kOctetString = 0x04;
constexpr ber_tag_t kEnumerated = 0x0a;
// A tag byte that an in-place read of the value before it replaced with the value's NUL.
constexpr ber_tag_t kOverwritten = 0x00;
constexpr ber_tag_t kBindRequest = 0x60;
constexpr ber_tag_t kBindResponse = 0x61;
constexpr ber_tag_t kExtendedRequest = 0x77;
constexpr ber_tag_t kExtendedResponse = 0x78;
constexpr ber_tag_t kSaslAuthentication = 0xa3;
constexpr ber_tag_t kReferral = 0xa3;
constexpr ber_tag_t kRequestName = 0x80;
constexpr ber_tag_t kRequestValue = 0x81;
constexpr ber_tag_t kResponseName = 0x8a;
constexpr ber_tag_t kResponseValue = 0x8b;
constexpr ber_tag_t kUserIdentity = 0x80;
constexpr ber_tag_t kApplicationClass = 0x40;
constexpr ber_tag_t kClassBits = 0xc0;

// The operations that carry no secret, shown whole: unbind, delete, abandon, search request,
// entry, reference and done, modify, add, modify DN and compare with their responses, and the
// intermediate response. Any other operation's contents are hidden.
constexpr ber_tag_t kPlainOperations[] = {0x42, 0x4a, 0x50, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
                                          0x69, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f, 0x73, 0x79};
// The same as bits over the tags 0x40 to 0x7f.
constexpr std::uint64_t plain_operation_bits() {
  std::uint64_t bits = 0;
  for (ber_tag_t tag : kPlainOperations) bits |= std::uint64_t{1} << (tag - 0x40);
  return bits;
}
constexpr std::uint64_t kPlainOperationBits = plain_operation_bits();

constexpr char kPasswdModifyOid[] = "1.3.6.1.4.1.4203.1.11.1";
constexpr std::uint64_t kPasswdModifyOidLength = sizeof kPasswdModifyOid - 1;

enum class Parse { kNeedMore, kBad, kDone };

// Parses an identifier (at most 8 bytes) and a definite length (at most 8 length bytes) from
// the n header bytes collected so far; size gets the header's length.
Parse parse_header(const unsigned char *h, std::size_t n, ber_tag_t *tag, ber_len_t *len,
                   std::size_t *size) {
  std::size_t i = 0;
  if (n == 0) return Parse::kNeedMore;
  ber_tag_t t = h[i++];
  if ((t & 0x1f) == 0x1f) {
    for (int k = 1;; ++k) {
      if (i >= n) return Parse::kNeedMore;
      unsigned char byte = h[i++];
      t = t << 8 | byte;
      if ((byte & 0x80) == 0) break;
      if (k == 7) return Parse::kBad;
    }
  }
  if (i >= n) return Parse::kNeedMore;
  ber_len_t l = h[i++];
  if (l & 0x80) {
    std::size_t count = l & 0x7f;
    if (count < 1 || count > 8) return Parse::kBad;
    if (n - i < count) return Parse::kNeedMore;
    l = 0;
    while (count-- > 0) l = l << 8 | h[i++];
  }
  *tag = t;
  *len = l;
  *size = i;
  return Parse::kDone;
}

// A header with a one-byte identifier and a length of at most four bytes at the start of the n
// bytes: its size and the length of its content. False for a header of any other form or one
// that runs past the bytes.
bool short_header(const unsigned char *p, std::size_t n, std::size_t *size, std::size_t *len) {
  if (n < 2 || (p[0] & 0x1f) == 0x1f) return false;
  std::size_t l = p[1];
  std::size_t s = 2;
  if (l & 0x80) {
    const std::size_t count = l & 0x7f;
    if (count < 1 || count > 4 || n - 2 < count) return false;
    l = 0;
    for (std::size_t k = 0; k < count; ++k) l = l << 8 | p[2 + k];
    s += count;
  }
  *size = s;
  *len = l;
  return true;
}

// The whole units with such headers at the start of the n bytes: the bytes they take, counted
// in *units. What is left for the full parse: a unit that runs past the bytes, or a header of
// any other form.
std::size_t whole_units(const unsigned char *p, std::size_t n, std::uint32_t *units) {
  std::size_t at = 0;
  std::size_t size = 0;
  std::size_t len = 0;
  while (short_header(p + at, n - at, &size, &len) && len <= n - at - size) {
    at += size + len;
    ++*units;
  }
  return at;
}

// Whether the n bytes after the held ones end exactly the unit whose header the held bytes
// begin with, a header of the form whole_units passes over.
bool completes_unit(const unsigned char *held, std::size_t held_n, std::size_t n) {
  std::size_t size = 0;
  std::size_t len = 0;
  return short_header(held, held_n, &size, &len) && size + len == held_n + n;
}

void mark(bool *hidden, std::size_t at, std::size_t n, bool value) {
  if (hidden != nullptr) std::fill(hidden + at, hidden + at + n, value);
}

bool is_plain_operation(ber_tag_t tag) {
  return tag >= 0x40 && tag < 0x80 && ((kPlainOperationBits >> (tag - 0x40)) & 1) != 0;
}

}  // namespace

SecretScanner::SecretScanner(Start start, ber_len_t length) {
  Role role = Role::kStream;
  std::uint64_t end = length;
  switch (start) {
    case Start::kStream:
      end = kNoEnd;
      break;
    case Start::kMessageBody:
      role = Role::kMessage;
      break;
    case Start::kPasswdRequest:
      role = Role::kPasswdRequestValue;
      break;
    case Start::kPasswdResponse:
      role = Role::kPasswdResponseValue;
      break;
  }
  frames_[0] = {role, 0, false, false, 0, end};
  depth_ = 1;
  CloseFinished();
}

void SecretScanner::Lose() {
  mode_ = Mode::kLost;
  held_len_ = 0;
}

// A unit's header read on its own (as ber_get_next reads it) would make the scanner follow the
// unit member by member; held back and joined to the rest of the unit, the whole unit is passed
// over in one step. The bytes held are followed before anything after them, so every byte is
// hidden or shown as it would be without the wait.
void SecretScanner::Feed(const unsigned char *bytes, std::size_t n, bool *hidden) {
  if (held_len_ != 0) {
    // Taken out of header_, which following them may use.
    const std::size_t held = held_len_;
    held_len_ = 0;
    // The rest of the unit the held header begins, as ber_get_next reads it: passed over as
    // whole_units passes over the two joined, without joining them.
    if (hidden == nullptr && n <= kMaxJoined && completes_unit(header_, held, n)) {
      ++frames_[0].members;
      pos_ += held + n;
      return;
    }
    unsigned char joined[kMaxHeld + kMaxJoined];
    std::memcpy(joined, header_, held);
    if (hidden == nullptr && n <= kMaxJoined) {
      std::memcpy(joined + held, bytes, n);
      Follow(joined, held + n, nullptr);
      return;
    }
    Follow(joined, held, nullptr);
  }
  if (hidden == nullptr && n != 0 && n <= kMaxHeld && mode_ == Mode::kHeader && depth_ == 1 &&
      header_len_ == 0 && frames_[0].role == Role::kStream) {
    std::memcpy(header_, bytes, n);
    held_len_ = static_cast<std::uint8_t>(n);
    return;
  }
  Follow(bytes, n, hidden);
}

void SecretScanner::Follow(const unsigned char *bytes, std::size_t n, bool *hidden) {
  std::size_t i = 0;
  while (i < n) {
    if (mode_ == Mode::kLost) {
      mark(hidden, i, n - i, true);
      return;
    }
    if (mode_ == Mode::kContent) {
      std::uint64_t left = content_end_ - pos_;
      std::size_t k = left < n - i ? static_cast<std::size_t>(left) : n - i;
      if (naming_ && name_matches_ &&
          std::memcmp(bytes + i, kPasswdModifyOid + (pos_ - name_start_), k) != 0) {
        name_matches_ = false;
      }
      mark(hidden, i, k, content_hidden_);
      i += k;
      pos_ += k;
      if (pos_ == content_end_) EndContent();
      continue;
    }

    Frame &frame = top();
    // Units of a stream that lie whole in a piece nobody looks at are passed over, as below,
    // without the full parse of their headers.
    if (hidden == nullptr && depth_ == 1 && frame.role == Role::kStream && header_len_ == 0) {
      const std::size_t k = whole_units(bytes + i, n - i, &frame.members);
      i += k;
      pos_ += k;
      if (i == n) break;
    }
    unsigned char byte = bytes[i];
    ber_tag_t tag = 0;
    ber_len_t len = 0;
    std::size_t size = 0;
    if (header_len_ == 0) {
      if (frame.role == Role::kPasswdResponseValue && frame.members == 0 && byte != kSequence) {
        // Not a password-modify response value (a who-am-I answer, say): shown as it is.
        ++frame.members;
        StartContent(frame.end, false);
        continue;
      }
      // A whole header within this piece and within its frame is taken at once.
      std::size_t have = std::min<std::size_t>(n - i, kMaxHeader);
      if (parse_header(bytes + i, have, &tag, &len, &size) == Parse::kDone &&
          size <= frame.end - pos_) {
        // A unit of a stream that lies whole in a piece nobody looks at is passed over: a fault
        // inside it hides no byte past its end, so the scanner stands after it exactly as it
        // would having followed it.
        if (hidden == nullptr && frame.role == Role::kStream && len <= n - i - size) {
          ++frame.members;
          i += size + len;
          pos_ += size + len;
          continue;
        }
        mark(hidden, i, size, false);
        i += size;
        pos_ += size;
        HeaderDone(tag, len);
        continue;
      }
    }
    header_[header_len_++] = byte;
    mark(hidden, i, 1, false);
    ++i;
    ++pos_;
    Parse parsed = parse_header(header_, static_cast<std::size_t>(header_len_), &tag, &len, &size);
    if (parsed == Parse::kBad || (parsed == Parse::kNeedMore && pos_ == frame.end)) {
      Fault();
    } else if (parsed == Parse::kDone) {
      HeaderDone(tag, len);
    }
  }
}

void SecretScanner::HeaderDone(ber_tag_t tag, ber_len_t len) {
  header_len_ = 0;
  Frame &frame = top();
  if (len > frame.end - pos_) {   // the content would run past what holds it
    Fault();
    return;
  }
  std::uint64_t end = pos_ + len;
  Role enter = Role::kStream;
  switch (Decide(frame, tag, &enter)) {
    case Action::kShow:
      StartContent(end, false);
      break;
    case Action::kHide:
      StartContent(end, true);
      break;
    case Action::kName:
      frame.named = true;
      frame.passwd = false;
      naming_ = true;
      name_matches_ = len == kPasswdModifyOidLength;
      name_start_ = pos_;
      StartContent(end, false);
      break;
    case Action::kEnter:
      if (depth_ == kMaxDepth) {
        Fault();
        break;
      }
      Push(enter, end,
           enter == Role::kMessage || enter == Role::kPasswdRequestValue ||
               enter == Role::kPasswdResponseValue);
      break;
    case Action::kFault:
      Fault();
      break;
  }
}

// The rules: what a member of a frame is, by its position and its tag. A tag that a decoder
// finds overwritten by an in-place read counts as any tag of its place that hides.
SecretScanner::Action SecretScanner::Decide(Frame &frame, ber_tag_t tag, Role *enter) {
  std::uint32_t member = frame.members++;
  switch (frame.role) {
    case Role::kStream:
      if (tag != kSequence) return Action::kHide;
      *enter = Role::kMessage;
      return Action::kEnter;

    case Role::kMessage:   // messageID, protocolOp, controls
      if (member == 0) return tag == kInteger ? Action::kShow : Action::kFault;
      if (member > 1) return Action::kShow;
      switch (tag) {
        case kBindRequest:
          *enter = Role::kBindRequest;
          return Action::kEnter;
        case kBindResponse:
          *enter = Role::kBindResponse;
          return Action::kEnter;
        case kExtendedRequest:
          *enter = Role::kExtRequest;
          return Action::kEnter;
        case kExtendedResponse:
          *enter = Role::kExtResponse;
          return Action::kEnter;
        default:
          return is_plain_operation(tag) ? Action::kShow : Action::kHide;
      }

    case Role::kBindRequest:   // version, name, authentication
      if (member == 0) return tag == kInteger ? Action::kShow : Action::kFault;
      if (member == 1) return tag == kOctetString ? Action::kShow : Action::kFault;
      if (member == 2 && tag == kSaslAuthentication) {
        *enter = Role::kSasl;
        return Action::kEnter;
      }
      return Action::kHide;   // simple credentials, and whatever else stands there

    case Role::kSasl:   // mechanism, credentials
      if (member == 0) return tag == kOctetString ? Action::kShow : Action::kFault;
      return Action::kHide;

    case Role::kBindResponse:
    case Role::kExtResponse:   // resultCode, matchedDN, diagnosticMessage, then the rest
      if (member == 0) return tag == kEnumerated ? Action::kShow : Action::kFault;
      if (member == 1) return tag == kOctetString ? Action::kShow : Action::kFault;
      if (member == 2) {
        return tag == kOctetString || tag == kOverwritten ? Action::kShow : Action::kFault;
      }
      if (tag == kReferral) return Action::kShow;
      if (frame.role == Role::kBindResponse) return Action::kHide;   // serverSaslCreds
      if (tag == kResponseName) return Action::kName;
      if (tag == kResponseValue || tag == kOverwritten) {
        // A password-modify response names no operation; one that names another is shown.
        if (frame.named && !frame.passwd) return Action::kShow;
        *enter = Role::kPasswdResponseValue;
        return Action::kEnter;
      }
      return Action::kHide;

    case Role::kExtRequest:   // requestName, requestValue
      if (member == 0) return tag == kRequestName ? Action::kName : Action::kFault;
      if (!frame.passwd) return Action::kShow;
      if (member == 1 && (tag == kRequestValue || tag == kOverwritten)) {
        *enter = Role::kPasswdRequestValue;
        return Action::kEnter;
      }
      return Action::kHide;

    case Role::kPasswdRequestValue:
      if (member == 0 && tag == kSequence) {
        *enter = Role::kPasswdRequestFields;
        return Action::kEnter;
      }
      return Action::kHide;

    case Role::kPasswdRequestFields:   // userIdentity is shown, the passwords are not
      return tag == kUserIdentity ? Action::kShow : Action::kHide;

    case Role::kPasswdResponseValue:
      if (member == 0 && tag == kSequence) {
        *enter = Role::kPasswdResponseFields;
        return Action::kEnter;
      }
      return Action::kHide;

    case Role::kPasswdResponseFields:   // genPasswd
      return Action::kHide;
  }
  return Action::kHide;
}

void SecretScanner::Push(Role role, std::uint64_t end, bool trusted_here) {
  unsigned char trusted = trusted_here ? static_cast<unsigned char>(depth_) : top().trusted;
  frames_[depth_++] = {role, trusted, false, false, 0, end};
  mode_ = Mode::kHeader;
  CloseFinished();
}

void SecretScanner::StartContent(std::uint64_t end, bool hide) {
  mode_ = Mode::kContent;
  content_end_ = end;
  content_hidden_ = hide;
  if (pos_ == end) EndContent();
}

void SecretScanner::EndContent() {
  mode_ = Mode::kHeader;
  if (naming_) {
    top().passwd = name_matches_;
    naming_ = false;
  }
  CloseFinished();
}

// Frames whose contents end here are done; when the outermost one is, nothing more belongs to
// what the scanner was given, and anything further is hidden.
void SecretScanner::CloseFinished() {
  while (depth_ > 0 && top().end == pos_) --depth_;
  if (depth_ == 0) mode_ = Mode::kLost;
}

// The structure is not what the rules expect: the rest of the unit is hidden (the rest of the
// password-modify value, when the fault lies inside one); a broken unit header loses the stream.
void SecretScanner::Fault() {
  header_len_ = 0;
  naming_ = false;
  int trusted = top().trusted;
  if (frames_[trusted].role == Role::kStream) {
    mode_ = Mode::kLost;
    return;
  }
  depth_ = trusted + 1;
  StartContent(frames_[trusted].end, true);
}

bool SecretScanner::StartOf(int holds, const unsigned char *first, std::size_t n,
                            Start *start) {
  switch (holds & LBER_HOLDS_MASK) {
    case LBER_HOLDS_MESSAGE_BODY:
      *start = Start::kMessageBody;
      return true;
    case LBER_HOLDS_PASSWD_REQUEST:
      *start = Start::kPasswdRequest;
      return true;
    case LBER_HOLDS_PASSWD_RESPONSE:
      *start = Start::kPasswdResponse;
      return true;
    default:
      break;
  }
  // Told nothing: an LDAPMessage begins with its SEQUENCE (unless it is the contents that
  // ber_get_next leaves), a message ID and an operation of the application class; a SEQUENCE
  // whose first member is an operation is taken for a message that lacks its ID. Bytes that
  // end before this can be told are taken for a message.
  if (n == 0) return false;
  bool whole = first[0] == kSequence;
  if (!whole && first[0] != kInteger) return false;
  *start = whole ? Start::kStream : Start::kMessageBody;
  std::size_t at = 0;
  ber_tag_t tag = 0;
  ber_len_t len = 0;
  std::size_t size = 0;
  auto next_header = [&]() {
    return parse_header(first + at, std::min<std::size_t>(n - at, kMaxHeader), &tag, &len, &size);
  };
  if (whole) {
    if (next_header() != Parse::kDone) return true;   // nothing further to tell by
    at += size;
    if (at == n) return true;
    if ((first[at] & kClassBits) == kApplicationClass) return true;
  }
  Parse parsed = next_header();
  if (parsed != Parse::kDone) return parsed == Parse::kNeedMore;
  if (tag != kInteger) return false;
  at += size;
  if (len >= n - at) return true;
  return (first[at + len] & kClassBits) == kApplicationClass;
}
