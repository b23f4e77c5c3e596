// The DER of the sync controls and messages as the provider writes them, and its reading of the
// request control: every refusal text, what is ignored, truncated and hostile values.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "case_name.h"
#include "overlays/syncprov/syncprov.h"
#include "vds/ldap.h"

namespace {

// Takes two digits per byte, so "30030a0101" gives five bytes and an empty string gives none. The
// test i + 1 < size leaves out an odd last digit instead of reading past the end.
std::vector<unsigned char> FromHex(const std::string &hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string ToHex(const berval &bv) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (ber_len_t i = 0; i < bv.bv_len; ++i) {
    // The cast comes before the shift because plain char may be signed: 0xff would otherwise
    // become -1 and index the digits outside their array. With it, 0xff gives 15 and 15, hence
    // "ff".
    const auto c = static_cast<unsigned char>(bv.bv_val[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs an encoder into a DER element and answers the bytes as hex ("fail" when it refused).
template <typename Encode>
std::string Encoded(Encode encode) {
  BerElement ber;
  ber_init2(&ber, nullptr, LBER_USE_DER);
  std::string hex = "fail";
  berval bv{};
  // The last argument 0 lets bv point into the element's buffer rather than at a copy, so the hex
  // is made before the buffer is released. An encoder that returns non-zero is not flattened, and
  // "fail" stays.
  if (encode(&ber) == 0 && ber_flatten2(&ber, &bv, 0) == 0) hex = ToHex(bv);
  ber_free_buf(&ber);
  return hex;
}

// A refused row is compared by rc and text alone, so its last three fields are fillers; an
// accepted row is compared by those three, not by its text.
struct DecodeCase {
  const char *name;
  const char *hex;          // the control value; "absent" for no value at all
  int rc;                   // 0 or 2
  const char *text;         // the refusal text
  int mode_bits;
  const char *cookie;       // the cookie read, or "" for none
  int reload_hint;
};

class SyncRequestDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SyncRequestDecode, ReadsOrRefusesWithItsText) {
  // For "30030a0101", 30 03 opens a sequence of three bytes and 0a 01 01 holds mode 1, which reads
  // as mode_bits 0x10. Mode 3 reads as 0x30, while 0, 2 and ff (-1) are refused. Adding 01 01 ff
  // and raising the length to 06 sets reload_hint to 1.
  const DecodeCase &c = GetParam();
  const bool absent = std::string(c.hex) == "absent";
  std::vector<unsigned char> bytes = absent ? std::vector<unsigned char>() : FromHex(c.hex);
  berval value{bytes.size(), reinterpret_cast<char *>(bytes.data())};
  // An empty vector may answer a null data(), which would turn the empty value into an absent one.
  // The two have different refusal texts, so the empty value gets a real pointer with length 0.
  static char empty[] = "";
  if (absent) value = berval{0, nullptr};
  else if (bytes.empty()) value = berval{0, empty};
  SyncRequestValue out;
  const char *text = nullptr;
  ASSERT_EQ(sync_request_decode(&value, &out, &text), c.rc);
  if (c.rc != 0) {
    EXPECT_STREQ(text, c.text);
    return;
  }
  EXPECT_EQ(out.mode_bits, c.mode_bits);
  // The cookie is built from pointer and length because a DER string has no closing zero byte, and
  // a null pointer must not reach std::string. No cookie and a zero-length cookie both come out as
  // "".
  EXPECT_EQ(std::string(out.cookie.bv_val != nullptr ? std::string(out.cookie.bv_val,
                                                                  out.cookie.bv_len)
                                                     : std::string()),
            c.cookie);
  EXPECT_EQ(out.reload_hint, c.reload_hint);
}

// 0x30 SEQUENCE, 0x0a ENUMERATED, 0x04 OCTET STRING, 0x01 BOOLEAN; "rid=001" is 7269643d303031.
INSTANTIATE_TEST_SUITE_P(
    Values, SyncRequestDecode,
    ::testing::Values(
        DecodeCase{"refresh_only", "30030a0101", 0, nullptr, 0x10, "", 0},
        DecodeCase{"refresh_and_persist", "30030a0103", 0, nullptr, 0x30, "", 0},
        DecodeCase{"cookie_and_hint", "300e0a010104077269643d3030310101ff", 0, nullptr, 0x10,
                   "rid=001", 1},
        DecodeCase{"hint_without_cookie", "30060a01010101ff", 0, nullptr, 0x10, "", 1},
        DecodeCase{"hint_false", "30060a0101010100", 0, nullptr, 0x10, "", 0},
        // A cookie after reloadHint is not read: the request is a cookie-less refresh.
        DecodeCase{"cookie_after_hint_ignored", "300e0a01010101ff04077269643d303031", 0, nullptr,
                   0x10, "", 1},
        DecodeCase{"trailing_element_ignored", "30060a0101020101", 0, nullptr, 0x10, "", 0},
        DecodeCase{"empty_cookie", "30050a01010400", 0, nullptr, 0x10, "", 0},
        DecodeCase{"absent_value", "absent", 2, "Sync control value is absent", 0, "", 0},
        DecodeCase{"empty_value", "", 2, "Sync control value is empty", 0, "", 0},
        DecodeCase{"mode_reserved", "30030a0102", 2, "Sync control : unknown update mode", 0,
                   "", 0},
        DecodeCase{"mode_zero", "30030a0100", 2, "Sync control : unknown update mode", 0, "",
                   0},
        DecodeCase{"mode_negative", "30030a01ff", 2, "Sync control : unknown update mode", 0,
                   "", 0},
        DecodeCase{"not_a_sequence", "0a0101", 2, "Sync control : mode decoding error", 0, "",
                   0},
        DecodeCase{"sequence_without_mode", "3000", 2, "Sync control : mode decoding error", 0,
                   "", 0},
        DecodeCase{"mode_truncated", "30030a02", 2, "Sync control : mode decoding error", 0, "",
                   0},
        // A cookie that claims more bytes than the value holds is no element: it is ignored.
        DecodeCase{"cookie_longer_than_value_ignored", "30080a01010410726964", 0, nullptr, 0x10,
                   "", 0},
        DecodeCase{"hint_of_five_bytes", "300a0a01010105ffffffffff", 2,
                   "Sync control : rhint decoding error", 0, "", 0}),
    [](const auto &i) { return vds_test::CaseName(i.param.name); });

// Every prefix of a full value and every single-byte change of it is read or refused, never
// read past its end.
TEST(SyncRequestDecodeHostile, TruncationsAndFlippedBytesAreBounded) {
  std::vector<unsigned char> base = FromHex("300e0a010304077269643d3030310101ff");
  // Covers lengths 1 to 16 of the 17-byte value; length 0 is left to the empty_value row above.
  for (std::size_t len = 1; len < base.size(); ++len) {
    // Each prefix gets a vector of its own, so the bytes after the cut do not follow it in memory
    // and cannot quietly complete the value.
    std::vector<unsigned char> cut(base.begin(), base.begin() + len);
    berval value{cut.size(), reinterpret_cast<char *>(cut.data())};
    SyncRequestValue out;
    const char *text = nullptr;
    const int rc = sync_request_decode(&value, &out, &text);
    EXPECT_TRUE(rc == 0 || rc == LDAP_PROTOCOL_ERROR) << len;
    if (rc == 0 && out.cookie.bv_val != nullptr) {
      // The bound supposes that the cookie points into the value it was read from; its end may
      // equal the end of the buffer but not lie beyond it.
      EXPECT_LE(out.cookie.bv_val + out.cookie.bv_len,
                reinterpret_cast<char *>(cut.data()) + cut.size());
    }
  }
  // The seed is fixed and the C++ standard sets the mt19937 sequence, so a failing round comes
  // back on the next run.
  std::mt19937 rng(4533);
  for (int round = 0; round < 2000; ++round) {
    std::vector<unsigned char> bytes = base;
    bytes[rng() % bytes.size()] = static_cast<unsigned char>(rng());
    // The new size is 1 to 17 bytes, as the old size is read before the resize. The changed byte
    // may fall in the part cut off; such a round is a plain truncation.
    bytes.resize(1 + rng() % bytes.size());
    berval value{bytes.size(), reinterpret_cast<char *>(bytes.data())};
    SyncRequestValue out;
    const char *text = nullptr;
    const int rc = sync_request_decode(&value, &out, &text);
    ASSERT_TRUE(rc == 0 || rc == LDAP_PROTOCOL_ERROR);
    if (rc == 0) {
      // Whatever the damage, an accepted request carries one of the two known modes; a mode byte
      // changed to 02 has to end in a refusal.
      EXPECT_TRUE(out.mode_bits == 0x10 || out.mode_bits == 0x30);
      if (out.cookie.bv_val != nullptr) {
        EXPECT_LE(out.cookie.bv_val + out.cookie.bv_len,
                  reinterpret_cast<char *>(bytes.data()) + bytes.size());
      }
    }
  }
}

char kUuid[] = "0123456789abcdef";
char kCookie[] = "rid=001";
// Both helpers answer a berval that borrows a file-level array, so nothing may free it. The length
// 16 leaves out the array's closing zero byte.
berval Uuid() { return berval{16, kUuid}; }
berval Cookie() { return berval{7, kCookie}; }

struct EncodeCase {
  const char *name;
  std::string (*encode)();
  const char *hex;
};

class SyncValueEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(SyncValueEncode, WritesDer) { EXPECT_EQ(GetParam().encode(), GetParam().hex); }

INSTANTIATE_TEST_SUITE_P(
    Values, SyncValueEncode,
    ::testing::Values(
        EncodeCase{"state_add_with_cookie",
                   [] {
                     // Length 1e is 30: 3 bytes for the state, 18 for the UUID with its header and
                     // 9 for the cookie with its header. The UUID's hex is its text in ASCII.
                     return Encoded([](BerElement *b) {
                       berval u = Uuid(), c = Cookie();
                       return sync_state_value(b, VDS_SYNC_ADD, &u, &c);
                     });
                   },
                   "301e0a0101" "0410" "30313233343536373839616263646566" "04077269643d303031"},
        EncodeCase{"state_delete_without_cookie",
                   [] {
                     return Encoded([](BerElement *b) {
                       berval u = Uuid();
                       return sync_state_value(b, VDS_SYNC_DELETE, &u, nullptr);
                     });
                   },
                   "30150a0103" "0410" "30313233343536373839616263646566"},
        EncodeCase{"state_entry_without_uuid",
                   [] {
                     // A null UUID is written as an empty octet string (04 00), while a null
                     // cookie is left out altogether.
                     return Encoded([](BerElement *b) {
                       return sync_state_value(b, VDS_SYNC_MODIFY, nullptr, nullptr);
                     });
                   },
                   "30050a01020400"},
        EncodeCase{"done_with_cookie_and_deletes",
                   [] {
                     return Encoded([](BerElement *b) {
                       berval c = Cookie();
                       return sync_done_value(b, &c, 1);
                     });
                   },
                   "300c04077269643d3030310101ff"},
        EncodeCase{"done_without_deletes_has_no_boolean",
                   [] {
                     // The flag 0 is the default value, which DER does not write; the flag 1 in
                     // the row above adds 01 01 ff and lengthens the content from 9 to 12 bytes.
                     return Encoded([](BerElement *b) {
                       berval c = Cookie();
                       return sync_done_value(b, &c, 0);
                     });
                   },
                   "300904077269643d303031"},
        EncodeCase{"done_empty",
                   [] { return Encoded([](BerElement *b) { return sync_done_value(b, nullptr, 0); }); },
                   "3000"},
        EncodeCase{"done_deletes_without_cookie",
                   [] { return Encoded([](BerElement *b) { return sync_done_value(b, nullptr, 1); }); },
                   "30030101ff"},
        EncodeCase{"info_new_cookie",
                   [] {
                     // The tag 80 takes the place of the octet string's own 04, so the cookie's 7
                     // bytes follow directly.
                     return Encoded([](BerElement *b) {
                       berval c = Cookie();
                       return sync_info_value(b, VDS_SYNC_INFO_NEW_COOKIE, &c, 0, nullptr, 0);
                     });
                   },
                   "80077269643d303031"},
        EncodeCase{"info_refresh_delete_done_has_no_boolean",
                   [] {
                     // Here 1 is the default, so it is the value left out; the next row passes 0
                     // and gets 01 01 00.
                     return Encoded([](BerElement *b) {
                       return sync_info_value(b, VDS_SYNC_INFO_REFRESH_DELETE, nullptr, 1,
                                              nullptr, 0);
                     });
                   },
                   "a100"},
        EncodeCase{"info_refresh_present_not_done",
                   [] {
                     return Encoded([](BerElement *b) {
                       berval c = Cookie();
                       return sync_info_value(b, VDS_SYNC_INFO_REFRESH_PRESENT, &c, 0, nullptr,
                                              0);
                     });
                   },
                   "a20c04077269643d303031010100"},
        EncodeCase{"info_id_set_two_uuids",
                   [] {
                     // The list ends at the berval with a null pointer. Two UUIDs of 18 bytes make
                     // the set 31 24 (36), and its header brings the outer length to 26 (38).
                     return Encoded([](BerElement *b) {
                       berval u[3] = {Uuid(), Uuid(), {0, nullptr}};
                       return sync_info_value(b, VDS_SYNC_INFO_ID_SET, nullptr, 0, u, 0);
                     });
                   },
                   "a3263124" "0410" "30313233343536373839616263646566" "0410"
                   "30313233343536373839616263646566"},
        EncodeCase{"info_id_set_deletes_with_cookie",
                   [] {
                     // The order is cookie, flag, set: 9, 3 and 20 bytes make 32, which is the
                     // length 20 in hex.
                     return Encoded([](BerElement *b) {
                       berval c = Cookie();
                       berval u[2] = {Uuid(), {0, nullptr}};
                       return sync_info_value(b, VDS_SYNC_INFO_ID_SET, &c, 0, u, 1);
                     });
                   },
                   "a320" "04077269643d303031" "0101ff" "3112" "0410"
                   "30313233343536373839616263646566"},
        EncodeCase{"info_unknown_tag_refused",
                   [] {
                     // An unknown tag makes the encoder answer non-zero, so Encoded gives "fail"
                     // and no partial bytes.
                     return Encoded([](BerElement *b) {
                       return sync_info_value(b, 0xa4, nullptr, 0, nullptr, 0);
                     });
                   },
                   "fail"}),
    [](const auto &i) { return vds_test::CaseName(i.param.name); });

}  // namespace
