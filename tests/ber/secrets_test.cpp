// Dumps that hide secrets: which bytes of which protocol data units are hidden (bind
// credentials, server SASL credentials, password-modify passwords), the same bytes in every
// dump (written units, element dumps, the debug layer in both directions) and in pieces of any
// size (a reader fed in small chunks, a writer that takes a few bytes per write), units with
// no secret dumped exactly as ber_bprint dumps them, structure that cannot be followed hidden,
// in-place reads that overwrite tag bytes, and the layers below a transforming layer left as
// they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "ber/dump_support.h"
#include "case_name.h"
#include "support.h"

namespace {

using ber_test::Cells;
using ber_test::ChunkedPeer;
using ber_test::ChunkedConnection;
using ber_test::DumpsAfter;
using ber_test::FlushAll;
using ber_test::FromHex;
using ber_test::HeaderSize;
using ber_test::HexOf;
using ber_test::IsDumpLine;
using ber_test::Lines;
using ber_test::LogCapture;
using ber_test::PiecesFrom;
using ber_test::RawDump;
using ber_test::ReadUnit;
using ber_test::Shows;
using ber_test::Written;

// ---- Annotated units -------------------------------------------------------------------------

// A unit written as hexadecimal in which the secret bytes stand in brackets.
struct Annotated {
  std::string bytes;                 // the unit
  std::string pattern;               // its hex with every secret byte as "**"
  std::vector<std::string> secrets;  // the bracketed runs
};

Annotated Annotate(const std::string &text) {
  Annotated out;
  std::string plain;
  bool secret = false;
  std::string run;
  for (char c : text) {
    if (c == ' ') continue;
    if (c == '[' || c == ']') {
      secret = c == '[';
      if (!secret) out.secrets.push_back(FromHex(run));
      run.clear();
      continue;
    }
    plain += c;
    if (secret) run += c;
    out.pattern += secret ? '*' : static_cast<char>(std::tolower(c));
  }
  out.bytes = FromHex(plain);
  return out;
}

// ---- The cases -------------------------------------------------------------------------------

struct UnitCase {
  const char *name;
  const char *annotated;   // secret bytes in brackets
};

void PrintTo(const UnitCase &c, std::ostream *os) { *os << c.name; }

// "1.3.6.1.4.1.4203.1.11.1", the password-modify OID, as request and response name.
#define PASSWD_OID "312e332e362e312e342e312e343230332e312e31312e31"

const UnitCase kSecretCases[] = {
    {"SimpleBind", "301d 020101 6018 020103 0408636e3d61646d696e 8009 [53656b7231742d7077]"},
    {"SimpleBindLongLengths",
     "3084000000 23 020101 6084000000 1a 020103 0408636e3d61646d696e 80820009"
     " [53656b7231742d7077]"},
    {"SimpleBindWithControls",
     "301d 020106 600d 020103 0404636e3d61 8002 [7077] a009 3007 0405312e322e33"},
    {"SaslBindWithCredentials",
     "3029 020102 6024 020103 0404636e3d61 a319 040a4449474553542d4d4435"
     " 040b [726573703d6f7061717565]"},
    {"BindResponseWithServerCredentials",
     "3019 020102 6114 0a010e 0400 0400 870b [727370617574683d616263]"},
    {"BindResponseWithReferralThenServerCredentials",
     "301e 020103 6119 0a010a 0400 0400 a30b 04096c6461703a2f2f782f 8703 [737276]"},
    {"PasswdModifyRequest",
     "3039 020104 7734 8017 " PASSWD_OID " 8119 3017 80057569643d75 8106 [6f6c642d5077]"
     " 8206 [6e65772d5077]"},
    {"PasswdModifyRequestWithNewPasswordOnly",
     "302c 020105 7727 8017 " PASSWD_OID " 810c 300a 8208 [6f6e6c792d6e6577]"},
    {"PasswdModifyResponse", "301a 020104 7815 0a0100 0400 0400 8b0c 300a 8008 [47656e2d50773432]"},
    {"PasswdModifyResponseNamingTheOperation",
     "3033 020104 782e 0a0100 0400 0400 8a17 " PASSWD_OID " 8b0c 300a 8008 [47656e2d50773432]"},
};

const UnitCase kPlainCases[] = {
    {"AnonymousBind", "300c 020101 6007 020103 0400 8000"},
    {"SaslBindWithoutCredentials", "3016 020101 6011 020103 0400 a30a 040845585445524e414c"},
    {"BindResponse",
     "301f 020101 611a 0a0131 0400 0413696e76616c69642063726564656e7469616c73"},
    {"SearchRequest",
     "3032 020102 632d 040a64633d6578616d706c65 0a0102 0a0100 020100 020100 010100"
     " 870b6f626a656374436c617373 3003 04012a"},
    {"ModifyRequest",
     "3026 020105 6621 0404636e3d61 3019 3017 0a0102 3012 040b6465736372697074696f6e 3103"
     " 040178"},
    {"Unbind", "3005 020106 4200"},
    {"WhoAmIRequest", "301e 020103 7719 8017 312e332e362e312e342e312e343230332e312e31312e33"},
    {"WhoAmIResponse", "3019 020103 7814 0a0100 0400 0400 8b0b 646e3a636e3d61646d696e"},
    {"CancelRequest", "3019 020104 7714 800b 312e332e362e312e312e38 8105 3003 020102"},
    {"ResponseValueOfAnotherOperation",
     "302f 020103 782a 0a0100 0400 0400"
     " 8a1a 312e332e362e312e342e312e313436362e3130312e3131392e31 8b05 3003 800105"},
};

// Structure the rules cannot follow: the tags and lengths read up to the fault stay, the rest
// of the unit is hidden (the rest of the password-modify value, for a fault inside one).
const UnitCase kDoubtfulCases[] = {
    {"UnknownAuthenticationChoice", "3013 020101 600e 020103 0404636e3d61 8103 [6b7262]"},
    {"BindRequestWithoutName", "300c 020101 6007 020103 8002 [7077]"},
    {"CredentialsRunningPastTheBindRequest", "3010 020101 6009 020103 0400 8005 [7077 a000]"},
    {"SaslMechanismThatIsNoString", "3011 020101 600c 020103 0400 a305 0201 [05 0400]"},
    {"MessageWithoutMessageId", "3007 6005 [020103 8000]"},
    {"UnknownOperation", "300a 020101 7a05 [0403616263]"},
    {"PasswdModifyValueThatIsNoSequence", "3024 020104 771f 8017 " PASSWD_OID " 8104 0402 [7a21]"},
    {"PasswdModifyFieldRunningPastTheValue",
     "3028 020104 7721 8017 " PASSWD_OID " 8106 3004 8109 [7a21] a000"},
    {"ResponseValueRunningPastItsSequence",
     "3014 020104 780f 0a0100 0400 0400 8b06 3004 8009 [7a21]"},
};

class HiddenSecrets : public ::testing::TestWithParam<UnitCase> {};

// The same bytes are hidden in the dump of a written unit, in the debug layer's dump of its
// write, in an element dump of it, and in the reader's dump of its contents.
TEST_P(HiddenSecrets, InEveryDumpOfAWholeUnit) {
  Annotated unit = Annotate(GetParam().annotated);
  LogCapture log;

  ChunkedPeer peer;
  peer.chunk = unit.bytes.size();
  {
    ChunkedConnection c(&peer, LBER_DEBUG_BER);
    BerElement *ber = Written(unit.bytes);
    FlushAll(c.sb, ber);
    EXPECT_EQ(Cells(log.str()), unit.pattern) << "ber_flush2";
    log.clear();
    c.sb->sb_debug = LBER_DEBUG_PACKETS;
    ber_rewind(ber);
    ber_reset(ber, 0);
    FlushAll(c.sb, ber);
    EXPECT_EQ(Cells(log.str()), unit.pattern) << "debug layer, writing";
    log.clear();
    ber_dump(ber, 0);
    EXPECT_EQ(Cells(log.str()), unit.pattern) << "ber_dump";
    ber_free(ber, 1);
  }

  log.clear();
  peer = ChunkedPeer(unit.bytes, unit.bytes.size());
  ChunkedConnection c(&peer, LBER_DEBUG_PACKETS);
  BerElement *ber = ReadUnit(c.sb, 0);
  ASSERT_NE(ber, nullptr);
  EXPECT_EQ(Cells(log.str()), unit.pattern) << "debug layer, reading";
  log.clear();
  ber_dump(ber, 1);
  EXPECT_EQ(Cells(log.str()), unit.pattern.substr(2 * HeaderSize(unit.bytes))) << "contents";
  ber_free(ber, 1);
}

// Read a few bytes at a time and written a few bytes at a time, every piece of every dump
// lands where the whole unit's would, and with every debug bit on no secret shows anywhere.
TEST_P(HiddenSecrets, InPiecesOfAnySize) {
  Annotated unit = Annotate(GetParam().annotated);
  for (std::size_t chunk : {1, 2, 3, 5, 8, 13, 64}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    LogCapture log;
    ChunkedPeer peer(unit.bytes, chunk);
    {
      ChunkedConnection c(&peer, LBER_DEBUG_PACKETS);
      BerElement *ber = ReadUnit(c.sb, 0);
      ASSERT_NE(ber, nullptr);
      EXPECT_EQ(Cells(log.str()), unit.pattern) << "reading";
      ber_free(ber, 1);

      log.clear();
      ber = Written(unit.bytes);
      FlushAll(c.sb, ber);
      EXPECT_EQ(peer.written, unit.bytes);
      EXPECT_EQ(Cells(log.str()), unit.pattern) << "writing";
      ber_free(ber, 1);
    }

    // ber_flush2 dumps the whole unit first and the rest of it on every re-flush.
    log.clear();
    peer = ChunkedPeer("", chunk);
    {
      ChunkedConnection c(&peer, LBER_DEBUG_BER | LBER_DEBUG_TRACE);
      BerElement *ber = Written(unit.bytes);
      FlushAll(c.sb, ber);
      ber_free(ber, 1);
    }
    std::vector<std::string> dumps = PiecesFrom(log.str(), "ber_flush2:");
    ASSERT_FALSE(dumps.empty());
    EXPECT_EQ(Cells(dumps[0]), unit.pattern);
    for (const std::string &dump : dumps) {
      std::string cells = Cells(dump);
      EXPECT_EQ(cells, unit.pattern.substr(unit.pattern.size() - cells.size()));
    }

    log.clear();
    peer = ChunkedPeer(unit.bytes, chunk);
    {
      ChunkedConnection c(&peer, -1);
      BerElement *ber = ReadUnit(c.sb, -1);
      ASSERT_NE(ber, nullptr);
      ber_free(ber, 1);
      ber = Written(unit.bytes);
      FlushAll(c.sb, ber);
      ber_free(ber, 1);
    }
    for (const std::string &secret : unit.secrets) EXPECT_FALSE(Shows(log.str(), secret));
  }
}

INSTANTIATE_TEST_SUITE_P(Secrets, HiddenSecrets, ::testing::ValuesIn(kSecretCases),
                         vds_test::ByName());
INSTANTIATE_TEST_SUITE_P(NoSecrets, HiddenSecrets, ::testing::ValuesIn(kPlainCases),
                         vds_test::ByName());
INSTANTIATE_TEST_SUITE_P(Doubtful, HiddenSecrets, ::testing::ValuesIn(kDoubtfulCases),
                         vds_test::ByName());

class UnitsWithoutSecrets : public ::testing::TestWithParam<UnitCase> {};

// A unit without secrets is dumped exactly as ber_bprint dumps it, by every dump.
TEST_P(UnitsWithoutSecrets, AreDumpedAsBerBprintDumpsThem) {
  Annotated unit = Annotate(GetParam().annotated);
  std::string raw = RawDump(unit.bytes);
  std::string contents = RawDump(unit.bytes.substr(HeaderSize(unit.bytes)));
  std::string size = std::to_string(unit.bytes.size());
  LogCapture log;
  ChunkedPeer peer(unit.bytes, unit.bytes.size());
  ChunkedConnection c(&peer, LBER_DEBUG_BER | LBER_DEBUG_PACKETS);
  BerElement *ber = Written(unit.bytes);
  FlushAll(c.sb, ber);
  EXPECT_EQ(log.str(), raw + "sockbuf_write: want=" + size + ", written=" + size + "\n" + raw);
  log.clear();
  ber_dump(ber, 0);
  EXPECT_EQ(log.str().substr(log.str().find('\n') + 1), raw);
  ber_free(ber, 1);

  log.clear();
  ber = ReadUnit(c.sb, LBER_DEBUG_BER);
  ASSERT_NE(ber, nullptr);
  EXPECT_EQ(DumpsAfter(log.str(), "ber_dump:"), contents);
  EXPECT_EQ(Cells(DumpsAfter(log.str(), "sockbuf_read:")), HexOf(unit.bytes));
  ber_free(ber, 1);
}

INSTANTIATE_TEST_SUITE_P(NoSecrets, UnitsWithoutSecrets, ::testing::ValuesIn(kPlainCases),
                         vds_test::ByName());

// The layout of a dump with hidden bytes, written out.
TEST(HiddenSecretsLayout, HexPairsBecomeStarsAndCharactersAStar) {
  Annotated unit = Annotate(kSecretCases[2].annotated);   // SimpleBindWithControls
  LogCapture log;
  ChunkedPeer peer("", 64);
  ChunkedConnection c(&peer, LBER_DEBUG_PACKETS);
  BerElement *ber = Written(unit.bytes);
  FlushAll(c.sb, ber);
  ber_free(ber, 1);
  EXPECT_EQ(log.str(),
            "sockbuf_write: want=31, written=31\n"
            "  0000:  30 1d 02 01 06 60 0d 02  01 03 04 04 63 6e 3d 61   0....`.. ....cn=a \n"
            "  0010:  80 02 ** ** a0 09 30 07  04 05 31 2e 32 2e 33      ..**..0. ..1.2.3  \n");
}

// Every unit of the tables above, secret, plain and doubtful, in that order.
std::vector<UnitCase> AllUnits() {
  std::vector<UnitCase> all(std::begin(kSecretCases), std::end(kSecretCases));
  all.insert(all.end(), std::begin(kPlainCases), std::end(kPlainCases));
  all.insert(all.end(), std::begin(kDoubtfulCases), std::end(kDoubtfulCases));
  return all;
}

// Every unit above, one after another, and what the dumps show of them.
Annotated AllUnitsInOneStream() {
  Annotated stream;
  for (const UnitCase &c : AllUnits()) {
    Annotated unit = Annotate(c.annotated);
    stream.bytes += unit.bytes;
    stream.pattern += unit.pattern;
  }
  return stream;
}

// Units one after another in one stream, read in pieces of any size: each is followed from its
// own header; once a unit's header is broken nothing after it can be placed, and all is hidden.
TEST(HiddenSecretsStream, UnitsOneAfterAnother) {
  const Annotated all = AllUnitsInOneStream();
  std::string stream = all.bytes;
  std::string pattern = all.pattern;
  // A unit of another tag is hidden whole; a broken unit header hides everything behind it.
  Annotated broken =
      Annotate("3105 [020101 4200] 3080 [020101 4200 300c 020101 6007 020103 0400 8000]");
  stream += broken.bytes;
  pattern += broken.pattern;
  for (std::size_t chunk : {1, 7, 100, 4096}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    LogCapture log;
    ChunkedPeer peer(stream, chunk);
    ChunkedConnection c(&peer, LBER_DEBUG_PACKETS);
    std::vector<char> buf(chunk);
    while (peer.pos < stream.size()) ber_int_sb_read(c.sb, buf.data(), buf.size());
    EXPECT_EQ(Cells(log.str()), pattern);
  }

  // Logging turned on after any piece hides from there on exactly what it hides when it was on
  // all along: the scanner followed the stream while nobody looked, whole units at a time.
  for (std::size_t chunk : {7, 40, 100, 300}) {
    for (std::size_t quiet_reads = 0;; ++quiet_reads) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + ", quiet reads " +
                   std::to_string(quiet_reads));
      LogCapture log;
      ChunkedPeer peer(stream, chunk);
      ChunkedConnection c(&peer, 0);
      std::vector<char> buf(chunk);
      for (std::size_t reads = 0; reads < quiet_reads && peer.pos < stream.size();) {
        if (ber_int_sb_read(c.sb, buf.data(), buf.size()) > 0) ++reads;
      }
      const std::size_t from = peer.pos;
      c.sb->sb_debug = LBER_DEBUG_PACKETS;
      while (peer.pos < stream.size()) ber_int_sb_read(c.sb, buf.data(), buf.size());
      EXPECT_EQ(Cells(log.str()), pattern.substr(2 * from));
      if (from == stream.size()) break;
    }
  }
}

// Units read as ber_get_next reads them, the header first and then the contents, with logging
// turned on after any piece: from there on exactly what is hidden when it was on all along. The
// contents of a unit that nobody looks at are passed over in one step, wherever they lead.
TEST(HiddenSecretsStream, HeaderThenContentsAsMessagesAreRead) {
  std::string stream;
  std::string pattern;
  std::vector<std::size_t> pieces;
  for (const UnitCase &c : AllUnits()) {
    Annotated unit = Annotate(c.annotated);
    stream += unit.bytes;
    pattern += unit.pattern;
    const std::size_t header = HeaderSize(unit.bytes);
    pieces.push_back(header);
    if (unit.bytes.size() > header) pieces.push_back(unit.bytes.size() - header);
  }
  for (std::size_t quiet_reads = 0; quiet_reads <= pieces.size(); ++quiet_reads) {
    SCOPED_TRACE("quiet reads " + std::to_string(quiet_reads));
    LogCapture log;
    ChunkedPeer peer(stream, stream.size());
    ChunkedConnection c(&peer, 0);
    std::vector<char> buf(stream.size());
    std::size_t from = stream.size();
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (k == quiet_reads) {
        from = peer.pos;
        c.sb->sb_debug = LBER_DEBUG_PACKETS;
      }
      ber_slen_t got;
      while ((got = ber_int_sb_read(c.sb, buf.data(), pieces[k])) < 0) {
      }
      ASSERT_EQ(got, static_cast<ber_slen_t>(pieces[k]));
    }
    EXPECT_EQ(Cells(log.str()), pattern.substr(2 * from));
  }
}

// Units read by ber_get_next, a few bytes a read, with logging off at first and turned on
// between any two calls (also in the middle of a unit), then off again for a while and on once
// more: what is logged hides exactly what it hides when logging was on all along. While
// logging is off the layer does not follow the stream; the reader tells it where units begin.
TEST(HiddenSecretsStream, UnitsOfTheUnitReaderWithLoggingOnAfterAnyCall) {
  const Annotated all = AllUnitsInOneStream();
  const std::string &stream = all.bytes;
  const std::string &pattern = all.pattern;
  for (std::size_t chunk : {1, 3, 7}) {
    // The calls it takes to read the stream.
    std::size_t total_calls = 0;
    {
      ChunkedPeer peer(stream, chunk);
      ChunkedConnection c(&peer, 0);
      BerElement *ber = ber_alloc_t(0);
      while (peer.pos < stream.size() || ber->ber_rwptr != nullptr) {
        ber_len_t len = 0;
        ++total_calls;
        if (ber_get_next(c.sb, &len, ber) != LBER_DEFAULT) {
          ber_free(ber, 1);
          ber = ber_alloc_t(0);
        } else {
          ASSERT_TRUE(errno == EWOULDBLOCK || errno == EAGAIN) << errno;
        }
        ASSERT_LT(total_calls, 100000u);
      }
      ber_free(ber, 1);
    }
    for (std::size_t on_at = 0; on_at < total_calls; ++on_at) {
      // Off again two calls later for a few calls, so that the layer falls behind once more.
      const std::size_t off_at = on_at + 2 + on_at % 5;
      const std::size_t again_at = off_at + 1 + on_at % 7;
      SCOPED_TRACE("chunk " + std::to_string(chunk) + ", logging from call " +
                   std::to_string(on_at));
      LogCapture log;
      ChunkedPeer peer(stream, chunk);
      ChunkedConnection c(&peer, 0);
      std::string expected;
      std::size_t from = 0;
      BerElement *ber = ber_alloc_t(0);
      for (std::size_t call = 0; call < total_calls; ++call) {
        if (call == on_at || call == again_at) {
          from = peer.pos;
          c.sb->sb_debug = LBER_DEBUG_PACKETS;
        } else if (call == off_at) {
          expected += pattern.substr(2 * from, 2 * (peer.pos - from));
          c.sb->sb_debug = 0;
        }
        ber_len_t len = 0;
        if (ber_get_next(c.sb, &len, ber) != LBER_DEFAULT) {
          ber_free(ber, 1);
          ber = ber_alloc_t(0);
        }
      }
      ber_free(ber, 1);
      if (c.sb->sb_debug != 0) expected += pattern.substr(2 * from);
      ASSERT_EQ(peer.pos, stream.size());
      EXPECT_EQ(Cells(log.str()), expected);
    }
  }
}

// ---- Decoding ---------------------------------------------------------------------------------

// Secrets read the way a server decodes them: in place, so that each value's NUL overwrites the
// tag of the element behind it. Every trace of ber_scanf hides the secret; the overwritten tag
// shows as 00, as it stands in the buffer.
TEST(HiddenSecretsDecoding, InPlaceReadsOfABindRequest) {
  struct Decode {
    const char *name;
    const char *annotated;
    std::vector<const char *> formats;   // the ber_scanf calls, in order
    std::size_t reading_credentials;     // the call that reads the credentials
    const char *cells;                   // what its trace shows
  };
  const Decode kDecodes[] = {
      {"simple", kSecretCases[0].annotated, {"it", "{imt", "m", "}"}, 2,
       "0009 ******************"},
      {"simple with controls", kSecretCases[2].annotated, {"it", "{imt", "m", "}"}, 2,
       "0002 **** a009 3007 0405312e322e33"},
      // The mechanism's trace still saw the SASL choice's tag in the cached tag; behind it, that
      // tag reads as 00 and the whole choice is hidden.
      {"SASL", kSecretCases[3].annotated, {"it", "{imt", "{m", "m", "}}"}, 3,
       "**** **********************"},
  };
  for (const Decode &d : kDecodes) {
    SCOPED_TRACE(d.name);
    Annotated unit = Annotate(d.annotated);
    LogCapture log;
    ChunkedPeer peer(unit.bytes, 3);
    ChunkedConnection c(&peer, 0);
    BerElement *ber = ReadUnit(c.sb, -1);
    ASSERT_NE(ber, nullptr);
    ber_int_t id = 0, version = 0;
    berval dn, value;
    ber_tag_t tag;
    for (std::size_t i = 0; i < d.formats.size(); ++i) {
      std::string format = d.formats[i];
      log.clear();
      ber_tag_t rc = format == "it"     ? ber_scanf(ber, "it", &id, &tag)
                     : format == "{imt" ? ber_scanf(ber, "{imt", &version, &dn, &tag)
                     : format.find('m') != std::string::npos
                         ? ber_scanf(ber, format.c_str(), &value)
                         : ber_scanf(ber, format.c_str());
      EXPECT_NE(rc, LBER_DEFAULT) << format;
      for (const std::string &secret : unit.secrets) {
        EXPECT_FALSE(Shows(log.str(), secret)) << format;
      }
      if (i == d.reading_credentials) {
        std::string want = d.cells;
        want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
        EXPECT_EQ(Cells(log.str()), want);
        EXPECT_EQ(std::string(value.bv_val, value.bv_len), unit.secrets[0]);
      }
    }
    // The contents read so far, overwritten tags and all, hide the credentials too.
    log.clear();
    ber_dump(ber, 0);
    for (const std::string &secret : unit.secrets) EXPECT_FALSE(Shows(log.str(), secret));
    ber_free(ber, 1);
  }
}

// A password-modify value decoded on its own element: told what it holds, its dump hides the
// passwords and shows the user identity; told nothing, it is not guessed and shows every byte.
TEST(HiddenSecretsDecoding, PasswdModifyValuesToldWhatTheyHold) {
  struct ValueCase {
    const char *name;
    int holds;
    const char *annotated;
  };
  const ValueCase kValues[] = {
      {"request", LBER_HOLDS_PASSWD_REQUEST,
       "3017 80057569643d75 8106 [6f6c642d5077] 8206 [6e65772d5077]"},
      {"request without a sequence", LBER_HOLDS_PASSWD_REQUEST, "0406 [6f6c642d5077]"},
      {"response", LBER_HOLDS_PASSWD_RESPONSE, "300a 8008 [47656e2d50773432]"},
      {"response that is no sequence", LBER_HOLDS_PASSWD_RESPONSE, "646e3a636e3d61"},
      {"told nothing", 0, "300a 8008 47656e2d50773432"},
  };
  for (const ValueCase &v : kValues) {
    SCOPED_TRACE(v.name);
    Annotated value = Annotate(v.annotated);
    std::string bytes = value.bytes;
    berval bv = {bytes.size(), bytes.data()};
    BerElement ber;
    ber_init2(&ber, &bv, 0);
    int options = v.holds;
    ASSERT_EQ(ber_set_option(&ber, LBER_OPT_BER_OPTIONS, &options), 0);
    ber.ber_debug = -1;
    LogCapture log;
    ber_len_t len;
    if (ber_scanf(&ber, "{") != LBER_DEFAULT) {
      while (ber_peek_tag(&ber, &len) != LBER_DEFAULT) {
        berval field;
        ASSERT_NE(ber_scanf(&ber, "m", &field), LBER_DEFAULT);
      }
    }
    std::vector<std::string> traces = PiecesFrom(log.str(), "ber_scanf fmt");
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(Cells(traces[0]), value.pattern);
    for (const std::string &secret : value.secrets) EXPECT_FALSE(Shows(log.str(), secret));
  }
}

// Below a layer that transforms the stream (TLS, SASL) a debug layer shows the bytes as they
// are; the one on top, which sees the protocol's bytes, hides the secrets.
TEST(HiddenSecretsLayers, BelowATransformingLayerTheBytesStayAsTheyAre) {
  Annotated unit = Annotate(kSecretCases[0].annotated);
  std::string wire = unit.bytes;
  for (char &ch : wire) ch ^= 0x20;
  std::string raw = RawDump(wire);
  ChunkedPeer peer("", 4096);
  Sockbuf *sb = ber_sockbuf_alloc();
  sb->sb_debug = LBER_DEBUG_PACKETS;
  ber_sockbuf_add_io(sb, &ber_test::kChunkedPeerLayer, LBER_SBIOD_LEVEL_PROVIDER, &peer);
  char wire_prefix[] = "wire_";
  ber_sockbuf_add_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TRANSPORT, wire_prefix);
  ber_sockbuf_add_io(sb, &ber_test::kXorLayer, LBER_SBIOD_LEVEL_TRANSPORT, nullptr);
  ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_APPLICATION, nullptr);
  ber_sockbuf_add_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TOP, nullptr);
  ASSERT_EQ(static_cast<const char *>(sb->sb_iod->sbiod_pvt), std::string("sockbuf_"));

  LogCapture log;
  BerElement *ber = Written(unit.bytes);
  FlushAll(sb, ber);
  ber_free(ber, 1);
  EXPECT_EQ(DumpsAfter(log.str(), "wire_write:"), raw);
  EXPECT_EQ(Cells(DumpsAfter(log.str(), "sockbuf_write:")), unit.pattern);

  // Read back through the read-ahead layer, the layer on top still follows the stream.
  log.clear();
  peer.incoming = peer.written;
  ber = ReadUnit(sb, 0);
  ASSERT_NE(ber, nullptr);
  EXPECT_EQ(DumpsAfter(log.str(), "wire_read:"), raw);
  EXPECT_EQ(Cells(DumpsAfter(log.str(), "sockbuf_read:")), unit.pattern);
  ber_free(ber, 1);
  ber_sockbuf_free(sb);
}

// Two debug layers with only read-ahead between see the same written pieces: while nothing is
// logged the lower one may leave its scanner behind, and once logging comes on, in the middle
// of a unit, it hides exactly what it would have hidden had it followed every piece, also
// after the layer above is removed or when one is added in the middle of a unit (which cannot
// follow that stream); below a transforming layer it shows the bytes as they are whether or
// not logging was off for a while. The units go out a few bytes a write.
TEST(HiddenSecretsLayers, LowerLayerHidesTheSameWhenLoggingComesOnAgain) {
  enum class Top { kThroughout, kRemovedMeanwhile, kAddedMidUnit };
  struct Arrangement {
    const char *name;
    bool transform_between;
    Top top;  // added at the fourth unit, removed at the sixth
  };
  const Arrangement kArrangements[] = {
      {"read-ahead between", false, Top::kThroughout},
      {"transforming layer between", true, Top::kThroughout},
      {"top layer removed meanwhile", false, Top::kRemovedMeanwhile},
      {"top layer added in the middle of a unit", false, Top::kAddedMidUnit},
  };
  for (const Arrangement &a : kArrangements) {
    SCOPED_TRACE(a.name);
    ChunkedPeer peer("", 7);
    Sockbuf *sb = ber_sockbuf_alloc();
    ber_sockbuf_add_io(sb, &ber_test::kChunkedPeerLayer, LBER_SBIOD_LEVEL_PROVIDER, &peer);
    char lower_prefix[] = "lower_";
    ber_sockbuf_add_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TRANSPORT, lower_prefix);
    if (a.transform_between)
      ber_sockbuf_add_io(sb, &ber_test::kXorLayer, LBER_SBIOD_LEVEL_TRANSPORT, nullptr);
    ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_APPLICATION, nullptr);
    bool top_present = a.top != Top::kAddedMidUnit;
    if (top_present) ber_sockbuf_add_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TOP, nullptr);
    int logged = 0;
    for (int round = 0; round < 2; ++round) {
      int i = 0;
      for (const UnitCase &c : kSecretCases) {
        SCOPED_TRACE(std::string(c.name) + " in round " + std::to_string(round));
        const bool log_it = (i++ + round) % 3 == 2;
        Annotated unit = Annotate(c.annotated);
        LogCapture log;
        BerElement *ber = Written(unit.bytes);
        // The first pieces go out unlogged, up to the first write that would block.
        sb->sb_debug = 0;
        std::size_t unlogged = 0;
        for (int call = 0; call < 4 && unlogged == 0; ++call) {
          ASSERT_NE(ber_flush2(sb, ber, 0), 0);
          if (ber->ber_rwptr != nullptr)
            unlogged = static_cast<std::size_t>(ber->ber_rwptr - ber->ber_buf);
        }
        ASSERT_GT(unlogged, 0u);
        ASSERT_LT(unlogged, unit.bytes.size());
        if (i == 4 && round == 0 && a.top == Top::kAddedMidUnit) {
          ber_sockbuf_add_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TOP, nullptr);
        }
        // Removed between a unit's unlogged first pieces and its logged rest.
        if (i == 6 && round == 0 && a.top == Top::kRemovedMeanwhile) {
          ASSERT_TRUE(log_it);
          ASSERT_EQ(ber_sockbuf_remove_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TOP), 0);
          top_present = false;
        }
        sb->sb_debug = log_it ? LBER_DEBUG_PACKETS : 0;
        FlushAll(sb, ber);
        ber_free(ber, 1);
        if (!log_it) continue;
        ++logged;
        std::string wire = unit.bytes.substr(unlogged);
        if (a.transform_between) {
          for (char &ch : wire) ch ^= 0x20;
        }
        const std::string rest = unit.pattern.substr(2 * unlogged);
        EXPECT_EQ(Cells(DumpsAfter(log.str(), "lower_write:")),
                  a.transform_between ? HexOf(wire.data(), wire.size()) : rest);
        if (top_present) {
          EXPECT_EQ(Cells(DumpsAfter(log.str(), "sockbuf_write:")), rest);
        }
      }
    }
    EXPECT_GE(logged, 6);
    ber_sockbuf_free(sb);
  }
}

// The server's stack: a debug layer on the wire, read-ahead above it and the topmost debug
// layer, with units read by ber_get_next. With logging on all along the lower layer hides
// exactly the secrets; with logging turned on between any two calls, off again for a while and
// on once more, each time logging is on it shows what it would have shown had it been on all
// along, up to where it hides everything (it takes up the stream again where that is known),
// so it never shows a secret; and in some of those runs it takes the stream up again exactly.
TEST(HiddenSecretsLayers, LowerLayerReadsWithLoggingOnAfterAnyCallShowNoSecret) {
  const Annotated all = AllUnitsInOneStream();
  // Also units whose headers the read-ahead's fills cut, from a peer that never makes a read
  // wait, so that logging may come on where the topmost layer stands between units while the
  // read-ahead still holds bytes of the next.
  Annotated cut;
  for (int i = 0; i < 40; ++i) {
    Annotated unit = Annotate("300c 020101 6507 0a0100 0400 0400");
    cut.bytes += unit.bytes;
    cut.pattern += unit.pattern;
  }
  std::string stream;
  std::string pattern;
  struct Stack {
    explicit Stack(ChunkedPeer *peer) {
      sb = ber_sockbuf_alloc();
      ber_sockbuf_add_io(sb, &ber_test::kChunkedPeerLayer, LBER_SBIOD_LEVEL_PROVIDER, peer);
      ber_sockbuf_add_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_PROVIDER, prefix);
      ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
      ber_sockbuf_add_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TOP, nullptr);
    }
    ~Stack() { ber_sockbuf_free(sb); }
    Stack(const Stack &) = delete;
    Stack &operator=(const Stack &) = delete;
    char prefix[7] = "lower_";
    Sockbuf *sb;
  };
  // Each call of ber_get_next, logged or not, until the stream is read; the cells the lower
  // layer logged and those it would show had it been logged all along, and where each time
  // logging was on begins in them.
  bool never_blocks = false;
  auto read_all = [&](std::size_t chunk, const std::function<bool(std::size_t)> &logged_at,
                      std::string *shown, std::string *expected,
                      std::vector<std::size_t> *periods) {
    LogCapture log;
    ChunkedPeer peer(stream, chunk);
    peer.never_blocks = never_blocks;
    Stack st(&peer);
    BerElement *ber = ber_alloc_t(0);
    for (std::size_t call = 0; peer.pos < stream.size() || ber->ber_rwptr != nullptr; ++call) {
      ASSERT_LT(call, 100000u);
      const bool logged = logged_at(call);
      if (logged && st.sb->sb_debug == 0) periods->push_back(expected->size());
      st.sb->sb_debug = logged ? LBER_DEBUG_PACKETS : 0;
      const std::size_t from = peer.pos;
      ber_len_t len = 0;
      if (ber_get_next(st.sb, &len, ber) != LBER_DEFAULT) {
        ber_free(ber, 1);
        ber = ber_alloc_t(0);
      }
      if (logged) *expected += pattern.substr(2 * from, 2 * (peer.pos - from));
    }
    ber_free(ber, 1);
    *shown = Cells(DumpsAfter(log.str(), "lower_read:"));
  };
  struct Run {
    const Annotated *units;
    std::size_t chunk;
    bool never_blocks;
  };
  for (const Run &run : {Run{&all, 3, false}, Run{&all, 7, false}, Run{&all, 40, false},
                         Run{&cut, 17, true}}) {
    const std::size_t chunk = run.chunk;
    never_blocks = run.never_blocks;
    stream = run.units->bytes;
    pattern = run.units->pattern;
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    std::string shown;
    std::string expected;
    std::vector<std::size_t> periods;
    read_all(chunk, [](std::size_t) { return true; }, &shown, &expected, &periods);
    EXPECT_EQ(shown, pattern);
    ASSERT_EQ(expected, pattern);

    std::size_t exact_runs = 0;
    for (std::size_t on_at = 0; on_at < 60; ++on_at) {
      const std::size_t off_at = on_at + 2 + on_at % 5;
      const std::size_t again_at = off_at + 1 + on_at % 7;
      SCOPED_TRACE("logging from call " + std::to_string(on_at));
      shown.clear();
      expected.clear();
      periods.clear();
      read_all(
          chunk,
          [&](std::size_t call) { return (call >= on_at && call < off_at) || call >= again_at; },
          &shown, &expected, &periods);
      ASSERT_EQ(shown.size(), expected.size());
      periods.push_back(expected.size());
      for (std::size_t p = 0; p + 1 < periods.size(); ++p) {
        // Exact up to some cell, hidden from there to the period's end.
        std::size_t i = periods[p];
        while (i < periods[p + 1] && shown.compare(i, 2, expected, i, 2) == 0) i += 2;
        for (; i < periods[p + 1]; i += 2) {
          ASSERT_EQ(shown.substr(i, 2), "**") << "byte " << i / 2 << " of the logged ones";
        }
      }
      if (shown == expected) ++exact_runs;
    }
    EXPECT_GT(exact_runs, 0u);
  }
}

// A server reads a connection in one thread while another writes its responses: each direction
// of the debug layer follows its own stream, and no state is shared between them.
std::mutex collected_mutex;
std::string collected;
void CollectLocked(const char *text) {
  std::lock_guard<std::mutex> lock(collected_mutex);
  collected += text;
}

TEST(HiddenSecretsLayers, ReadingAndWritingAtOnce) {
  Annotated request = Annotate(kSecretCases[0].annotated);    // SimpleBind
  Annotated response = Annotate(kSecretCases[4].annotated);   // server SASL credentials
  constexpr int kUnits = 200;
  int fd[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  Sockbuf *sb = ber_sockbuf_alloc();
  sb->sb_debug = LBER_DEBUG_PACKETS | LBER_DEBUG_BER;
  ber_sockbuf_add_io(sb, &ber_sockbuf_io_fd, LBER_SBIOD_LEVEL_PROVIDER, &fd[0]);
  ber_sockbuf_add_io(sb, &ber_sockbuf_io_debug, LBER_SBIOD_LEVEL_TOP, nullptr);
  collected.clear();
  ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<const void *>(&CollectLocked));

  // The far end sends the requests and takes in the responses.
  std::thread far_writer([&] {
    for (int i = 0; i < kUnits; ++i) {
      ASSERT_EQ(::write(fd[1], request.bytes.data(), request.bytes.size()),
                static_cast<ssize_t>(request.bytes.size()));
    }
  });
  std::string taken;
  std::thread far_reader([&] {
    char buf[4096];
    while (taken.size() < kUnits * response.bytes.size()) {
      ssize_t n = ::read(fd[1], buf, sizeof buf);
      if (n <= 0) break;
      taken.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::thread responder([&] {
    for (int i = 0; i < kUnits; ++i) {
      BerElement *ber = Written(response.bytes);
      EXPECT_EQ(ber_flush2(sb, ber, LBER_FLUSH_FREE_ALWAYS), 0);
    }
  });
  int read = 0;
  for (; read < kUnits; ++read) {
    BerElement *ber = ber_alloc_t(0);
    ber_len_t len = 0;
    ber_tag_t tag = ber_get_next(sb, &len, ber);
    ber_free(ber, 1);
    if (tag != LBER_SEQUENCE) break;
  }
  responder.join();
  far_writer.join();
  far_reader.join();
  ber_set_option(nullptr, LBER_OPT_LOG_PRINT_FN, reinterpret_cast<const void *>(&ber_error_print));
  ber_sockbuf_free(sb);
  ::close(fd[1]);

  EXPECT_EQ(read, kUnits);
  EXPECT_EQ(taken.size(), kUnits * response.bytes.size());
  std::lock_guard<std::mutex> lock(collected_mutex);
  for (const std::string &secret : request.secrets) EXPECT_FALSE(Shows(collected, secret));
  for (const std::string &secret : response.secrets) EXPECT_FALSE(Shows(collected, secret));
  EXPECT_NE(collected.find("**"), std::string::npos);
}

}  // namespace
