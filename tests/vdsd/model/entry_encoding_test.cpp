// The stored entry encoding: length codes, measuring against what the encoder writes, the
// decode from a prepared buffer (strings in place, sorted types, unknown names), truncated and
// corrupted records, the DN-only decode, and single-block copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "case_name.h"
#include "model/entry_encoding.h"
#include "model_fixture.h"

namespace {

using model_test::Bv;
using model_test::ModelTable;
using model_test::ModelTest;
using model_test::PoolEntry;
using model_test::Str;
using model_test::Texts;
using model_test::Values;
using Bytes = std::vector<unsigned char>;
using Strings = std::vector<std::string>;

// ---- Length codes -----------------------------------------------------------------------------

struct LengthCase {
  ber_len_t value;
  Bytes bytes;
};
class LengthCodes : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthCodes, UseTheFewestBytes) {
  const LengthCase &c = GetParam();
  unsigned char buf[8] = {};
  unsigned char *p = buf;
  entry_putlen(&p, c.value);
  EXPECT_EQ(Bytes(buf, p), c.bytes);
  unsigned char *q = buf;
  EXPECT_EQ(entry_getlen(&q), c.value);
  EXPECT_EQ(q, p);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LengthCodes,
    ::testing::Values(LengthCase{0, {0x00}}, LengthCase{127, {0x7f}},
                      LengthCase{128, {0x81, 0x80}}, LengthCase{255, {0x81, 0xff}},
                      LengthCase{256, {0x82, 0x01, 0x00}}, LengthCase{65535, {0x82, 0xff, 0xff}},
                      LengthCase{65536, {0x83, 0x01, 0x00, 0x00}},
                      LengthCase{16777215, {0x83, 0xff, 0xff, 0xff}},
                      LengthCase{16777216, {0x84, 0x01, 0x00, 0x00, 0x00}},
                      LengthCase{0xffffffff, {0x84, 0xff, 0xff, 0xff, 0xff}}),
    [](const auto &info) { return vds_test::CaseName(info.param.value); });

TEST(LengthCodeReader, TakesAnyNumberOfBytes) {
  // Longer forms than the writer's are read all the same, most significant byte first.
  unsigned char bytes[] = {0x86, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x7e};
  unsigned char *p = bytes;
  EXPECT_EQ(entry_getlen(&p), 0x102u);
  EXPECT_EQ(entry_getlen(&p), 0x7eu);
  EXPECT_EQ(p, bytes + sizeof bytes);
}

// ---- Entries ----------------------------------------------------------------------------------

// A buffer prepared for the decoder as the Berkeley DB backends prepare it: the counts read
// from the record's first bytes, then room for the value slots followed by the stored bytes.
class Prepared {
 public:
  explicit Prepared(const std::string &stored) : stored_(stored) {}
  ~Prepared() { std::free(block_); }

  // entry_header on the first ten bytes (fewer when the record is shorter); false when it
  // fails.
  bool Header() {
    std::string head = stored_.substr(0, 10);
    eh_ = {};
    eh_.eh_buf = Bv(head);
    if (entry_header(&eh_) != 0) return false;
    const std::size_t offset = eh_.eh_pos - head.data();
    const std::size_t slots = static_cast<std::size_t>(eh_.eh_nvals) * sizeof(berval);
    block_ = static_cast<char *>(std::malloc(slots + stored_.size() + 1));
    std::memcpy(block_ + slots, stored_.data(), stored_.size());
    eh_.eh_buf = {slots + stored_.size(), block_};
    eh_.eh_pos = block_ + slots + offset;
    return true;
  }
  EncodedEntryHeader *eh() { return &eh_; }
  char *block() { return block_; }
  const char *bytes() const { return block_ + eh_.eh_nvals * sizeof(berval); }

 private:
  std::string stored_;
  EncodedEntryHeader eh_{};
  char *block_ = nullptr;
};

// A decoded entry, released as the backends release one (DN fields cleared, the buffer kept by
// its Prepared owner).
class Decoded {
 public:
  Decoded() = default;
  ~Decoded() {
    if (e_ == nullptr) return;
    e_->e_name = {0, nullptr};
    e_->e_nname = {0, nullptr};
    e_->e_buffer = {0, nullptr};
    entry_free(e_);
  }
  Entry **out() { return &e_; }
  Entry *operator->() { return e_; }
  Entry *get() { return e_; }

 private:
  Entry *e_ = nullptr;
};

class Encoding : public ModelTest {
 protected:
  // An entry with a DN and a few kinds of attribute: normalized values apart (cn), one array
  // (uidNumber), a sorted type, an ordered one and a long value.
  void Fill(Entry *e) {
    std::string dn = "CN=Some One,O=Example";
    berval bv = Bv(dn);
    ASSERT_EQ(dnPrettyNormal(nullptr, &bv, &e->e_name, &e->e_nname, nullptr), 0);
    Merge(e, "objectClass", {"top", "person"});
    Merge(e, "cn", {"Some One", "SOME  one two"});
    Merge(e, "uidNumber", {"42"});
    Merge(e, "sortedName", {"a", "b", "c"});
    Merge(e, "description", {std::string(300, 'x').c_str()});
  }

  std::string Encode(Entry *e) {
    berval bv{0, nullptr};
    EXPECT_EQ(entry_encode(e, &bv), 0);
    std::string out(bv.bv_val, bv.bv_len);
    ch_free(bv.bv_val);
    return out;
  }

  // Decodes a stored record: the decoder's result, -1 when the header already failed.
  int Decode(Prepared *p, Decoded *d) {
    if (!p->Header()) return -1;
    return entry_decode(p->eh(), d->out());
  }
};

TEST_F(Encoding, MeasureIsWhatTheEncoderWrites) {
  PoolEntry empty;
  PoolEntry full;
  Fill(full.get());
  for (Entry *e : {empty.get(), full.get()}) {
    ber_len_t len = 0;
    int nattrs = -1, nvals = -1;
    entry_partsize(e, &len, &nattrs, &nvals, 1);
    EXPECT_EQ(Encode(e).size(), len);
  }
  ber_len_t len = 0;
  int nattrs = 0, nvals = 0;
  entry_partsize(full.get(), &len, &nattrs, &nvals, 1);
  EXPECT_EQ(nattrs, 5);
  // cn and sortedName keep normalized values apart (two runs each), the others one run.
  EXPECT_EQ(nvals, (2 + 1) + 2 * (2 + 1) + (1 + 1) + 2 * (3 + 1) + 2 * (1 + 1));

  // Without norm the normalized DN and values are left out of all three numbers: each
  // attribute counts its marker byte and one run of slots.
  ber_len_t bare = 0;
  int bare_attrs = 0, bare_vals = 0;
  entry_partsize(full.get(), &bare, &bare_attrs, &bare_vals, 0);
  EXPECT_EQ(bare_attrs, 5);
  EXPECT_EQ(bare_vals, 3 + 3 + 2 + 4 + 2);
  EXPECT_LT(bare, len);
  EXPECT_EQ(entry_flatsize(full.get(), 1),
            len + sizeof(Entry) + 5 * sizeof(Attribute) + nvals * sizeof(berval));
}

TEST_F(Encoding, RecordLayout) {
  PoolEntry e;
  e->e_name = {3, ch_strdup("o=X")};
  e->e_nname = {3, ch_strdup("o=x")};
  Merge(e.get(), "uidNumber", {"7"});
  Merge(e.get(), "cn", {"A"});
  const std::string stored = Encode(e.get());
  const std::string expected = std::string("\x02\x06", 2) + "\x03o=X" + '\0' + "\x03o=x" + '\0' +
                               "\x09uidNumber" + '\0' + "\x01\x01" "7" + '\0' + '\0' +
                               "\x02" "cn" + '\0' + "\x01\x01" "A" + '\0' + "\x01\x01" "a" + '\0';
  EXPECT_EQ(vds_test::HexBytes(stored), vds_test::HexBytes(expected));
}

TEST_F(Encoding, DecodesInPlace) {
  PoolEntry e;
  Fill(e.get());
  const std::string stored = Encode(e.get());
  Prepared p(stored);
  Decoded d;
  ASSERT_EQ(Decode(&p, &d), 0);
  EXPECT_EQ(d->e_id, 0u);
  EXPECT_EQ(Str(d->e_name), Str(e->e_name));
  EXPECT_EQ(Str(d->e_nname), Str(e->e_nname));
  EXPECT_EQ(d->e_buffer.bv_val, p.block());
  const char *lo = p.bytes();
  const char *hi = p.block() + p.eh()->eh_buf.bv_len;
  auto inside = [&](const berval &bv) {
    return bv.bv_val >= lo && bv.bv_val + bv.bv_len < hi && bv.bv_val[bv.bv_len] == '\0';
  };
  EXPECT_TRUE(inside(d->e_name));
  EXPECT_TRUE(inside(d->e_nname));

  Attribute *src = e->e_attrs;
  for (Attribute *a = d->e_attrs; a != nullptr; a = a->a_link, src = src->a_link) {
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(a->a_desc, src->a_desc);
    EXPECT_EQ(a->a_numvals, src->a_numvals);
    EXPECT_EQ(Texts(a->a_vals), Texts(src->a_vals)) << a->a_desc->ad_name.bv_val;
    EXPECT_EQ(Texts(a->a_nvals), Texts(src->a_nvals)) << a->a_desc->ad_name.bv_val;
    EXPECT_EQ(a->a_nvals == a->a_vals, src->a_nvals == src->a_vals);
    const std::uint32_t sorted = a->a_desc == Ad("sortedName") ? ATTR_SORTED : 0;
    EXPECT_EQ(a->a_bits, ATTR_BORROWED_VALUES | ATTR_BORROWED_ALL | sorted);
    for (berval *v = a->a_vals; v->bv_val != nullptr; ++v) EXPECT_TRUE(inside(*v));
    // The value arrays are the slots at the front of the buffer.
    EXPECT_GE(reinterpret_cast<char *>(a->a_vals), p.block());
    EXPECT_LT(reinterpret_cast<char *>(a->a_vals), lo);
  }
  EXPECT_EQ(src, nullptr);
}

TEST_F(Encoding, DecodingSortsSortedTypesAndRefusesDuplicates) {
  // A record written with sortedName values out of order, and one with a value twice.
  PoolEntry e;
  e->e_name = {0, ch_strdup("")};
  e->e_nname = {0, ch_strdup("")};
  Attribute *a = Merge(e.get(), "sortedName", {"a", "c"});
  std::swap(a->a_vals[0], a->a_vals[1]);
  std::swap(a->a_nvals[0], a->a_nvals[1]);
  {
    Prepared p(Encode(e.get()));
    Decoded d;
    ASSERT_EQ(Decode(&p, &d), 0);
    EXPECT_EQ(Texts(d->e_attrs->a_vals), (Strings{"a", "c"}));
    EXPECT_EQ(d->e_attrs->a_bits & ATTR_SORTED, ATTR_SORTED);
  }
  ch_free(a->a_nvals[1].bv_val);
  ber_dupbv(&a->a_nvals[1], &a->a_nvals[0]);
  Prepared p(Encode(e.get()));
  Decoded d;
  int rc = 0;
  const std::string log = Logged([&] { rc = Decode(&p, &d); });
  EXPECT_EQ(rc, 20);
  EXPECT_EQ(d.get(), nullptr);
  EXPECT_NE(log.find("entry_decode: attributeType sortedName value #"), std::string::npos) << log;
  EXPECT_NE(log.find(" provided more than once\n"), std::string::npos) << log;
}

TEST_F(Encoding, UnknownNamesDecodeOnTheUndefinedType) {
  PoolEntry e;
  e->e_name = {0, ch_strdup("")};
  e->e_nname = {0, ch_strdup("")};
  Merge(e.get(), "cn", {"a"});
  std::string stored = Encode(e.get());
  const std::size_t at = stored.find("cn");
  ASSERT_NE(at, std::string::npos);
  stored.replace(at, 2, "zq");
  Prepared p(stored);
  Decoded d;
  std::string log = Logged([&] { EXPECT_EQ(Decode(&p, &d), 0); });
  ASSERT_NE(d.get(), nullptr);
  EXPECT_EQ(d->e_attrs->a_desc->ad_type, &vds_at_undefined);
  // Descriptions on the undefined type carry their name in capitals.
  EXPECT_EQ(Str(d->e_attrs->a_desc->ad_name), "ZQ");
  EXPECT_NE(log.find("<= entry_decode: str2ad(zq): "), std::string::npos) << log;

  // A name that cannot even be an undefined description fails the decode with its code.
  stored.replace(at, 2, "z!");
  Prepared bad(stored);
  Decoded none;
  log = Logged([&] { EXPECT_EQ(Decode(&bad, &none), 17); });
  EXPECT_NE(log.find("<= entry_decode: vds_str2undef_ad(z!): "), std::string::npos) << log;
}

TEST_F(Encoding, HeaderAndDnFromTheFirstBytes) {
  PoolEntry e;
  Fill(e.get());
  const std::string stored = Encode(e.get());
  EncodedEntryHeader eh{};
  std::string head = stored.substr(0, 2);
  eh.eh_buf = Bv(head);
  ASSERT_EQ(entry_header(&eh), 0);
  EXPECT_EQ(eh.eh_nattrs, 5);
  EXPECT_EQ(eh.eh_pos, head.data() + 2);

  // The DN alone, straight from the stored bytes.
  std::string whole = stored;
  eh.eh_buf = Bv(whole);
  ASSERT_EQ(entry_header(&eh), 0);
  berval dn{0, nullptr}, ndn{0, nullptr};
  ASSERT_EQ(entry_decode_dn(&eh, &dn, &ndn), 0);
  EXPECT_EQ(Str(dn), Str(e->e_name));
  EXPECT_EQ(Str(ndn), Str(e->e_nname));
  EXPECT_EQ(dn.bv_val[dn.bv_len], '\0');
  berval only{0, nullptr};
  ASSERT_EQ(entry_decode_dn(&eh, nullptr, &only), 0);
  EXPECT_EQ(Str(only), Str(e->e_nname));
}

// Every prefix of a valid record is refused with 80 (or by its header), never read past.
TEST_F(Encoding, TruncatedRecordsAreRefused) {
  PoolEntry e;
  Fill(e.get());
  const std::string stored = Encode(e.get());
  for (std::size_t n = 0; n < stored.size(); ++n) {
    Prepared p(stored.substr(0, n));
    Decoded d;
    int rc = 0;
    Logged([&] { rc = Decode(&p, &d); });
    EXPECT_TRUE(rc == -1 || rc == 80) << n << ": " << rc;
    EXPECT_EQ(d.get(), nullptr) << n;
  }
}

// A record of one attribute with its bytes changed as the case says.
struct CorruptCase {
  const char *name;
  std::string stored;
  int rc;  // -1: refused by the header
};
class CorruptRecords : public ModelTable<CorruptCase> {};

TEST_P(CorruptRecords, AreRefusedWithOther) {
  const CorruptCase &c = GetParam();
  Prepared p(c.stored);
  Decoded d;
  int rc = 0;
  const std::string log = Logged([&] {
    if (!p.Header()) {
      rc = -1;
      return;
    }
    rc = entry_decode(p.eh(), d.out());
  });
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(d.get() == nullptr, c.rc != 0);
  if (c.rc == 80) {
    EXPECT_NE(log.find("entry_decode: "), std::string::npos);
  }
}

// "cn: a" with its twin "a": attribute count, slot count, DN, normalized DN, then the record.
std::string Record(const std::string &counts, const std::string &attr) {
  return counts + std::string("\x00\x00\x00\x00", 4) + attr;
}
const std::string kCn = std::string("\x02" "cn\x00\x01\x01" "a\x00\x01\x01" "a\x00", 12);

INSTANTIATE_TEST_SUITE_P(
    Table, CorruptRecords,
    ::testing::Values(
        CorruptCase{"valid_reference", Record("\x01\x04", kCn), 0},
        CorruptCase{"counts_past_the_end", "\x82\x01", -1},
        CorruptCase{"count_of_2_to_32", std::string("\x85\x01\x00\x00\x00\x00\x00", 7), -1},
        CorruptCase{"count_above_int", std::string("\x84\x80\x00\x00\x00\x00", 6), -1},
        CorruptCase{"length_code_of_no_bytes", Record("\x01\x04", "\x80" + kCn.substr(1)), 80},
        CorruptCase{"name_past_the_end", Record("\x01\x04", "\x7f" "cn"), 80},
        CorruptCase{"name_without_zero_byte",
                    Record("\x01\x04", std::string("\x02" "cnX\x01\x01" "a\x00\x00", 9)), 80},
        CorruptCase{"value_past_the_end",
                    Record("\x01\x04", std::string("\x02" "cn\x00\x01\x20" "a\x00\x00", 9)), 80},
        CorruptCase{"no_values", Record("\x01\x04", std::string("\x02" "cn\x00\x00\x00", 5)), 80},
        CorruptCase{"more_values_than_slots",
                    Record("\x01\x01", std::string("\x02" "cn\x00\x01\x01" "a\x00\x00", 9)), 80},
        CorruptCase{"twins_past_the_slots", Record("\x01\x03", kCn), 80},
        CorruptCase{"marker_differs_from_count",
                    Record("\x01\x06", std::string("\x02" "cn\x00\x01\x01" "a\x00\x02\x01"
                                                   "a\x00\x01" "b\x00", 15)),
                    80},
        CorruptCase{"more_attributes_than_bytes", Record("\x7f\x04", kCn), 80},
        CorruptCase{"attribute_missing", Record("\x02\x08", kCn), 80},
        CorruptCase{"dn_past_the_end", std::string("\x00\x00\x05o=x\x00", 7), 80},
        CorruptCase{"normalized_dn_missing", std::string("\x00\x00\x00\x00", 4), 80}),
    vds_test::ByName());

TEST_F(Encoding, ARecordThatEndsEarlyKeepsTheAttributesDecoded) {
  // Three attributes announced, the second name of length 0: the decode stops there and the
  // chain holds the first attribute only.
  const std::string stored = Record("\x03\x04", kCn + std::string("\x00", 1));
  Prepared p(stored);
  Decoded d;
  ASSERT_EQ(Decode(&p, &d), 0);
  ASSERT_NE(d->e_attrs, nullptr);
  EXPECT_EQ(d->e_attrs->a_desc, Ad("cn"));
  EXPECT_EQ(d->e_attrs->a_link, nullptr);

  // Ending before the first attribute leaves none.
  Prepared first(Record(std::string("\x02\x00", 2), std::string("\x00", 1)));
  Decoded bare;
  ASSERT_EQ(Decode(&first, &bare), 0);
  EXPECT_EQ(bare->e_attrs, nullptr);
}

TEST_F(Encoding, InconsistentDnRecordsAreRefused) {
  std::string cut("\x00\x00\x05o=x", 5);
  EncodedEntryHeader eh{};
  eh.eh_buf = Bv(cut);
  ASSERT_EQ(entry_header(&eh), 0);
  berval dn{0, nullptr};
  EXPECT_EQ(entry_decode_dn(&eh, &dn, nullptr), 80);
}

// ---- Single-block copies ----------------------------------------------------------------------

struct DupCase {
  const char *name;
  const char *dn;
  const char *ndn;
};
class BlockCopies : public ModelTable<DupCase> {};

TEST_P(BlockCopies, KeepEverythingInOneBuffer) {
  const DupCase &c = GetParam();
  PoolEntry e;
  e->e_id = 99;
  e->e_name = {std::strlen(c.dn), ch_strdup(c.dn)};
  e->e_nname = {std::strlen(c.ndn), ch_strdup(c.ndn)};
  Merge(e.get(), "cn", {"Some One", "Two"});
  Merge(e.get(), "uidNumber", {"1", "2", "3"});
  Merge(e.get(), "sortedName", {"x"});

  Entry *copy = entry_dup_bv(e.get());
  EXPECT_EQ(copy->e_id, 99u);
  EXPECT_EQ(Str(copy->e_name), c.dn);
  EXPECT_EQ(Str(copy->e_nname), c.ndn);
  const char *lo = copy->e_buffer.bv_val;
  const char *hi = lo + copy->e_buffer.bv_len;
  auto inside = [&](const void *p) { return p >= lo && p < hi; };
  EXPECT_TRUE(inside(copy->e_name.bv_val));
  EXPECT_TRUE(inside(copy->e_nname.bv_val));
  Attribute *src = e->e_attrs;
  for (Attribute *a = copy->e_attrs; a != nullptr; a = a->a_link, src = src->a_link) {
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(a->a_desc, src->a_desc);
    EXPECT_EQ(a->a_bits, ATTR_BORROWED_VALUES | ATTR_BORROWED_ALL);
    EXPECT_EQ(Texts(a->a_vals), Texts(src->a_vals));
    EXPECT_EQ(Texts(a->a_nvals), Texts(src->a_nvals));
    EXPECT_EQ(a->a_nvals == a->a_vals, src->a_nvals == src->a_vals);
    EXPECT_TRUE(inside(a->a_vals));
    for (berval *v = a->a_vals; v->bv_val != nullptr; ++v) EXPECT_TRUE(inside(v->bv_val));
  }
  EXPECT_EQ(src, nullptr);
  copy->e_name = {0, nullptr};
  copy->e_nname = {0, nullptr};
  entry_free(copy);
}

INSTANTIATE_TEST_SUITE_P(Table, BlockCopies,
                         ::testing::Values(DupCase{"normalized_shorter", "CN=Some One", "cn=some one"},
                                           DupCase{"normalized_longer", "cn=a", "cn=a,o=longer"},
                                           DupCase{"empty", "", ""}),
                         vds_test::ByName());

}  // namespace
