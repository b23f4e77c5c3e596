// The entry store: record layout and round trips, placeholders, the glue root of an empty
// suffix, new IDs, sorted attributes, and the entry fetch for other modules.
#include "kvt_fixture.h"

namespace kvt_test {
namespace {

using ::testing::HasSubstr;

// The 32-bit words of a record (its padding included).
std::vector<std::uint32_t> Words(const KvtValue &v) {
  // The division drops a tail shorter than four bytes, and memcpy copes with record data at any
  // alignment.
  std::vector<std::uint32_t> w(v.mv_size / 4);
  std::memcpy(w.data(), v.mv_data, w.size() * 4);
  return w;
}

struct RoundTripCase {
  const char *name;
  std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
  std::size_t size;                   // record bytes
  // Word 0 counts the attributes, word 1 the value slots including one terminator per list, word 2
  // holds the class bits and word 3 the length of the word area. Each attribute then gives its
  // number, its value count and the value lengths. Two plain values need 2 + 1 = 3 slots; one
  // value with a normalized twin needs 2 + 2 = 4.
  std::vector<std::uint32_t> words;   // header and word area (numbers from 1 in order)
  std::vector<std::string> decoded;   // "type=values/normalized" per attribute
};

class RoundTrip : public KvtCases<RoundTripCase> {};

TEST_P(RoundTrip, RecordLayoutAndDecode) {
  const RoundTripCase &c = GetParam();
  OpenDb();
  Entry *e = MakeEntry("cn=X", "cn=x", c.attrs);
  // Set before the add because the bits are part of the record: they must turn up as word 2 and
  // again in the decoded entry.
  e->e_class_bits.store(VDS_OC_BITS_KNOWN, std::memory_order_relaxed);
  KvtTxnHandle *txn = Begin();
  KvtCursorHandle *mc = Cursor(txn, KVT_ID2E);
  ASSERT_EQ(kvt_next_id(be_, mc, &e->e_id), 0);
  ASSERT_EQ(kvt_id2entry_add(Op(), txn, mc, e), 0);
  KvtValue data{};
  ASSERT_EQ(kvt_id2edata(Op(), mc, e->e_id, &data), 0);
  EXPECT_EQ(data.mv_size, c.size);
  std::vector<std::uint32_t> words = Words(data);
  // Cuts off the string bytes, so only the header and word area are compared; a record that is too
  // short would be filled up with zeros instead.
  words.resize(c.words.size());
  EXPECT_EQ(words, c.words);

  Entry *d = nullptr;
  ASSERT_EQ(kvt_id2entry(Op(), mc, e->e_id, &d), 0);
  EXPECT_EQ(d->e_id, e->e_id);
  // The record holds no DN, so an entry read by ID alone comes back without a name.
  EXPECT_EQ(d->e_name.bv_val, nullptr);
  EXPECT_EQ(d->e_class_bits.load(), VDS_OC_BITS_KNOWN);
  std::vector<std::string> got;
  for (Attribute *a = d->e_attrs; a != nullptr; a = a->a_link) {
    EXPECT_EQ(a->a_bits & 0x0C, 0x0Cu);
    std::string s = Str(a->a_desc->ad_name) + "=";
    for (std::uint32_t i = 0; i < a->a_numvals; ++i) s += (i ? "|" : "") + Str(a->a_vals[i]);
    // Each value list ends with a null berval, which is the extra slot counted in word 1.
    EXPECT_EQ(a->a_vals[a->a_numvals].bv_val, nullptr);
    // Without normalized values of its own an attribute shares one array for both, so the part
    // after the slash appears only when the pointers differ.
    if (a->a_nvals != a->a_vals) {
      s += "/";
      for (std::uint32_t i = 0; i < a->a_numvals; ++i) s += (i ? "|" : "") + Str(a->a_nvals[i]);
    }
    got.push_back(s);
  }
  EXPECT_EQ(got, c.decoded);
  kvt_entry_return(Op(), d);
  kvt_cursor_close(mc);
  ASSERT_EQ(kvt_txn_commit_w(Ki(), txn), 0);
}

// Sizes are 16 header bytes, the word area, then each string with its NUL, padded. TwoAttributes:
// 16 + 9 * 4 = 52, plus 2 for "z" and 8 for A, B, a and b makes 62, padded to 64. Attribute
// numbers start again at 1 in each case, so cn is 1 in WithNormalized but 2 here, after opaque.
INSTANTIATE_TEST_SUITE_P(
    Entries, RoundTrip,
    ::testing::Values(
        RoundTripCase{"NoAttributes", {}, 16, {0, 0, 0x100, 0}, {}},
        // No normaliser: one length word per value.
        RoundTripCase{"ValuesOnly",
                      {{"opaque", {"ab", "c"}}},
                      40,
                      {1, 3, 0x100, 4, 1, 2, 2, 1},
                      {"opaque=ab|c"}},
        // Normalized values of its own: bit 31 and their lengths after the values'.
        RoundTripCase{"WithNormalized",
                      {{"cn", {"Foo Bar"}}},
                      48,
                      {1, 4, 0x100, 4, 1, 0x80000001u, 7, 7},
                      {"cn=Foo Bar/foo bar"}},
        RoundTripCase{"TwoAttributes",
                      {{"opaque", {"z"}}, {"cn", {"A", "B"}}},
                      64,
                      {2, 8, 0x100, 9, 1, 1, 1, 2, 0x80000002u, 1, 1, 1, 1},
                      {"opaque=z", "cn=A|B/a|b"}}),
    [](const auto &info) { return std::string(info.param.name); });

using EntryStore = KvtTest;

TEST_F(EntryStore, NewIdsFollowTheHighestStoredId) {
  OpenDb();
  KvtTxnHandle *txn = Begin();
  KvtCursorHandle *mc = Cursor(txn, KVT_ID2E);
  ID id = 0;
  std::vector<Entry *> stored;
  for (int i = 0; i < 3; ++i) {
    Entry *e = MakeEntry("cn=x", "cn=x", {{"opaque", {"v"}}});
    // Each ID is stored before the next is asked for, since the next one is worked out from the
    // highest key present.
    ASSERT_EQ(kvt_next_id(be_, mc, &e->e_id), 0);
    EXPECT_EQ(e->e_id, static_cast<ID>(i + 1));
    ASSERT_EQ(kvt_id2entry_add(Op(), txn, mc, e), 0);
    stored.push_back(e);
  }
  // An add over an existing entry is refused.
  std::string log = Logged([&] {
    EXPECT_EQ(kvt_id2entry_add(Op(), txn, mc, stored[1]), KVT_KEYEXIST);
  });
  EXPECT_THAT(log, HasSubstr("kvt_id2entry_put: kvt_put failed: "));
  // Removing the highest entry, ID 3, makes 3 free again: the next ID is the highest stored one,
  // 2, plus one, and not a count that only grows.
  ASSERT_EQ(kvt_id2entry_delete(be_, txn, stored[2]), 0);
  ASSERT_EQ(kvt_next_id(be_, mc, &id), 0);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(Ki()->ki_next_id, 3u);
  kvt_cursor_close(mc);
  kvt_txn_abort_w(Ki(), txn);
}

TEST_F(EntryStore, PlaceholderReadsAsAbsentAndAnAddReplacesIt) {
  OpenDb();
  KvtTxnHandle *txn = Begin();
  ID id = 5;
  KvtValue k{sizeof id, &id};
  KvtValue empty{0, nullptr};
  // A placeholder is a key with a zero-length value, written here directly under the raw bytes of
  // the ID.
  ASSERT_EQ(kvt_put(txn, Ki()->ki_dbis[KVT_ID2E], &k, &empty, 0), 0);
  KvtCursorHandle *mc = Cursor(txn, KVT_ID2E);
  KvtValue data{};
  Entry *d = nullptr;
  // The key exists, yet both reads must answer as if it did not.
  EXPECT_EQ(kvt_id2edata(Op(), mc, 5, &data), KVT_NOTFOUND);
  EXPECT_EQ(kvt_id2entry(Op(), mc, 5, &d), KVT_NOTFOUND);
  Entry *e = MakeEntry("cn=x", "cn=x", {{"opaque", {"v"}}});
  e->e_id = 5;
  // Succeeds although key 5 is taken, because its value is empty; over a real record the same call
  // gives KVT_KEYEXIST.
  ASSERT_EQ(kvt_id2entry_add(Op(), txn, mc, e), 0);
  ASSERT_EQ(kvt_id2entry(Op(), mc, 5, &d), 0);
  EXPECT_EQ(Str(d->e_attrs->a_vals[0]), "v");
  kvt_entry_return(Op(), d);
  kvt_cursor_close(mc);
  kvt_txn_abort_w(Ki(), txn);
}

TEST_F(EntryStore, IdZeroIsTheGlueRootOfAnEmptySuffix) {
  ASSERT_EQ(register_at("( 2.5.21.9 NAME 'structuralObjectClass' EQUALITY objectIdentifierMatch "
                        "SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 SINGLE-VALUE )",
                        nullptr, 0),
            0);
  // The glue root's second attribute is checked against this schema pointer, so it has to be set
  // before the root is read.
  vds_schema.si_ad_structuralObjectClass = Ad("structuralObjectClass");
  OpenDb("");
  KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
  KvtCursorHandle *mc = Cursor(txn, KVT_ID2E);
  Entry *root = nullptr;
  // The test has stored no entry, and ID 0 still yields one.
  ASSERT_EQ(kvt_id2entry(Op(), mc, 0, &root), 0);
  EXPECT_EQ(root->e_id, 0u);
  EXPECT_EQ(root->e_class_bits.load(), 0x120u);
  ASSERT_NE(root->e_attrs, nullptr);
  EXPECT_EQ(root->e_attrs->a_desc, vds_schema.si_ad_objectClass);
  EXPECT_EQ(model_test::Texts(root->e_attrs->a_vals), std::vector<std::string>{"glue"});
  ASSERT_NE(root->e_attrs->a_link, nullptr);
  EXPECT_EQ(root->e_attrs->a_link->a_desc, vds_schema.si_ad_structuralObjectClass);
  EXPECT_EQ(root->e_attrs->a_link->a_link, nullptr);
  kvt_entry_return(Op(), root);
  kvt_cursor_close(mc);
  // Read-only transactions end with the plain abort; write transactions in these tests end with
  // the _w calls, which also take Ki().
  kvt_txn_abort(txn);
}

TEST_F(EntryStore, IdZeroIsAbsentBelowANonEmptySuffix) {
  OpenDb();
  KvtTxnHandle *txn = Begin(KVT_READ_ONLY);
  KvtCursorHandle *mc = Cursor(txn, KVT_ID2E);
  Entry *root = nullptr;
  EXPECT_EQ(kvt_id2entry(Op(), mc, 0, &root), KVT_NOTFOUND);
  EXPECT_EQ(root, nullptr);
  kvt_cursor_close(mc);
  kvt_txn_abort(txn);
}

TEST_F(EntryStore, SortedAttributeIsSortedAndRefusesADuplicate) {
  OpenDb();
  KvtTxnHandle *txn = Begin();
  // This add, the first in the database, also gives sortedName the number 1 that the handmade
  // record below relies on.
  Entry *e = MakeEntry("cn=x", "cn=x", {{"sortedName", {"b", "a"}}});
  KvtCursorHandle *mc = Cursor(txn, KVT_ID2E);
  ASSERT_EQ(kvt_next_id(be_, mc, &e->e_id), 0);
  ASSERT_EQ(kvt_id2entry_add(Op(), txn, mc, e), 0);
  Entry *d = nullptr;
  ASSERT_EQ(kvt_id2entry(Op(), mc, e->e_id, &d), 0);
  EXPECT_EQ(model_test::Texts(d->e_attrs->a_vals), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(d->e_attrs->a_bits & ATTR_SORTED, 0u);
  kvt_entry_return(Op(), d);
  kvt_cursor_close(mc);

  // Number 1 is sortedName: a record holding "a" twice.
  std::vector<std::uint32_t> rec = {1, 3, 0, 4, 1, 2, 1, 1, 0x00610061u, 0x00000000u};
  // Byte 32 is where the strings start, after four header words and four area words. Copying bytes
  // gives the same text in either byte order.
  std::memcpy(reinterpret_cast<char *>(rec.data()) + 32, "a\0a\0", 4);
  KvtValue data{rec.size() * 4, rec.data()};
  int rc = 0;
  std::string log = Logged([&] { rc = kvt_entry_decode(Op(), txn, &data, &d); });
  EXPECT_EQ(rc, 20);
  EXPECT_THAT(log, HasSubstr("kvt_entry_decode: attributeType sortedName value #0 provided "
                             "more than once\n"));
  kvt_txn_abort_w(Ki(), txn);
}

TEST_F(EntryStore, DamagedRecordsAreRefused) {
  OpenDb();
  struct Damaged {
    const char *name;
    std::vector<std::uint32_t> words;
  };
  // ShortHeader has two of the four header words. TooManyWords claims 100 area words where four
  // follow. ValuePastTheEnd gives a length of 500 with four bytes left. NoNul fills the last four
  // bytes with text, leaving no room for the terminator.
  const Damaged cases[] = {
      {"ShortHeader", {1, 2}},
      {"TooManyWords", {1, 2, 0, 100, 1, 1, 0, 0}},
      {"ValuePastTheEnd", {1, 2, 0, 3, 1, 1, 500, 0}},
      {"NoNul", {1, 2, 0, 3, 1, 1, 4, 0x61616161u}},
  };
  KvtTxnHandle *txn = Begin();
  // A real entry comes first so that attribute number 1, which the damaged records use, is known.
  Entry *e = MakeEntry("cn=x", "cn=x", {{"opaque", {"v"}}});
  KvtCursorHandle *mc = Cursor(txn, KVT_ID2E);
  ASSERT_EQ(kvt_next_id(be_, mc, &e->e_id), 0);
  ASSERT_EQ(kvt_id2entry_add(Op(), txn, mc, e), 0);
  kvt_cursor_close(mc);
  for (const Damaged &c : cases) {
    std::vector<std::uint32_t> w = c.words;
    KvtValue data{w.size() * 4, w.data()};
    Entry *d = nullptr;
    Logged([&] { EXPECT_EQ(kvt_entry_decode(Op(), txn, &data, &d), 80) << c.name; });
    // A refused record must leave the caller no entry, so there is nothing to give back.
    EXPECT_EQ(d, nullptr) << c.name;
  }
  kvt_txn_abort_w(Ki(), txn);
}

class EntryFetch : public KvtTest {
 protected:
  void SetUp() override {
    KvtTest::SetUp();
    OpenDb();
    Entry *e = MakeEntry("dc=Example,dc=com", "dc=example,dc=com",
                         {{"objectClass", {"top", "dcObject"}}, {"dc", {"Example"}}});
    ASSERT_EQ(Store(e, 0), 1u);
  }
};

TEST_F(EntryFetch, FoundEntryIsReleasedWithItsRecord) {
  berval ndn = Bv("dc=example,dc=com");
  Entry *e = nullptr;
  ASSERT_EQ(kvt_entry_get(Op(), &ndn, nullptr, nullptr, 0, &e), 0);
  ASSERT_NE(e, nullptr);
  // Unlike a read by ID, this fetch fills in both names.
  EXPECT_EQ(Str(e->e_name), "dc=Example,dc=com");
  EXPECT_EQ(Str(e->e_nname), "dc=example,dc=com");
  // A successful fetch leaves a record on the operation until the entry is released.
  EXPECT_NE(Op()->o_extra, nullptr);
  EXPECT_EQ(kvt_entry_release(Op(), e, 0), 0);
  EXPECT_EQ(Op()->o_extra, nullptr);

  // The thread keeps its read transaction, reset, for the next operation.
  void *data = nullptr;
  EXPECT_EQ(ldap_pvt_thread_pool_getkey(ctx_, Ki()->ki_env, &data, nullptr), 0);
  EXPECT_NE(data, nullptr);
  // A second fetch shows that the kept transaction can be used again.
  ASSERT_EQ(kvt_entry_get(Op(), &ndn, nullptr, nullptr, 0, &e), 0);
  EXPECT_EQ(kvt_entry_release(Op(), e, 0), 0);
}

struct FetchCase {
  const char *name;
  const char *ndn;
  const char *oc;
  const char *at;
  int rc;
};

class EntryFetchCases : public EntryFetch, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(EntryFetchCases, AnswersAndLeavesNoRecordOnFailure) {
  const FetchCase &c = GetParam();
  berval ndn = Bv(c.ndn);
  Entry *e = nullptr;
  // Null means no condition, so a class name the schema lacks would turn its case into a plain
  // fetch.
  ObjectClass *oc = c.oc != nullptr ? oc_find(c.oc) : nullptr;
  AttributeDescription *at = c.at != nullptr ? Ad(c.at) : nullptr;
  EXPECT_EQ(kvt_entry_get(Op(), &ndn, oc, at, 0, &e), c.rc);
  if (c.rc != 0) {
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(Op()->o_extra, nullptr);
  } else {
    kvt_entry_release(Op(), e, 0);
  }
}

// The stored entry has classes top and dcObject and the attribute dc. An unmet class and an absent
// attribute both give 16, while a missing DN gives 32.
INSTANTIATE_TEST_SUITE_P(
    Fetches, EntryFetchCases,
    ::testing::Values(FetchCase{"Plain", "dc=example,dc=com", nullptr, nullptr, 0},
                      FetchCase{"WithClass", "dc=example,dc=com", "dcObject", "dc", 0},
                      FetchCase{"Missing", "dc=other,dc=example,dc=com", nullptr, nullptr, 32},
                      FetchCase{"WrongClass", "dc=example,dc=com", "person", nullptr, 16},
                      FetchCase{"NoSuchAttribute", "dc=example,dc=com", nullptr, "cn", 16}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvt_test
