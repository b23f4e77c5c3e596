// The flat DN index of bdb: the records an add writes and a delete removes (seen from outside
// with Berkeley DB's own dump tool), the ID and children look-ups, and the scope lists.
#include <cstdio>

#include "bdb_fixture.h"
#include "vds/ldap.h"
#include "vdsd/logged.h"

namespace bdb_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The dump tool's printable form of the file's records: one "key value" line per record.
std::vector<std::string> Records(const std::string &dir, const std::string &file) {
  // The tool's error output is folded in. Such text ahead of the header's end is skipped like the
  // header, so a failed dump gives no records and the comparison fails.
  const std::string cmd = std::string(DB_DUMP_PATH) + " -p -h " + dir + " " + file + " 2>&1";
  std::FILE *p = popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  if (p == nullptr) return lines;
  char buf[4096];
  // Turns true at HEADER=END, so that the header's own lines are never taken for keys or values.
  bool data = false;
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line == "HEADER=END") {
      data = true;
      continue;
    }
    if (line == "DATA=END") break;
    if (data) lines.push_back(line.substr(1));  // the dump's leading blank
  }
  pclose(p);
  std::vector<std::string> records;
  // Keys and values alternate, so eight lines give four records. The i + 1 test keeps a key
  // without a value from reading past the end.
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2)
    records.push_back(lines[i] + " " + lines[i + 1]);
  return records;
}

class FlatIndex : public BdbTest {
 protected:
  // The operation is wired by hand with just a header and the database. The header lives in the
  // same buffer as the operation, so the pointer holds for as long as op_ does.
  void SetUp() override {
    BdbTest::SetUp();
    OpenDb("bdb", "dc=ex");
    op_ = std::make_unique<OperationBuffer>();
    op_->ob_op.o_hdr = &op_->ob_hdr;
    op_->ob_op.o_bd = be_;
  }
  // Each add runs in its own transaction. A failed one is aborted, so it leaves no records behind
  // and no locks that would block the next call.
  int Add(Entry *e) {
    DB_TXN *txn = nullptr;
    EXPECT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, &txn, 0), 0);
    const int rc = bdb_dn2id_add(&op_->ob_op, txn, nullptr, e);
    if (rc == 0)
      EXPECT_EQ(txn->commit(txn, 0), 0);
    else
      txn->abort(txn);
    return rc;
  }
  // The same text serves as the DN and its normalized form, and there are no attributes: the index
  // calls in these tests are given just a DN and an ID.
  Entry *Named(const std::string &ndn, ID id) {
    Entry *e = MakeEntry(ndn, ndn, {});
    e->e_id = id;
    return e;
  }
  std::unique_ptr<OperationBuffer> op_;
};

// The suffix gets one record, its own '=' key. The entry below it gets three: its '=' key, its '@'
// key, and its ID under the parent's '%' key, which makes four in all.
TEST_F(FlatIndex, AddWritesTheRecordsOfEachLevel) {
  ASSERT_EQ(Add(Named("dc=ex", 1)), 0);
  ASSERT_EQ(Add(Named("cn=a,dc=ex", 2)), 0);
  // The dump tool is another process and reads the files, so the database is closed first. The
  // records come out in key order, and '%' (0x25) sorts before '=' (0x3D) and '@' (0x40).
  ASSERT_EQ(bdb_db_close(be_, nullptr), 0);
  // Keys: prefix, DN, NUL; values: 8 big-endian bytes. No '@' record for the suffix.
  EXPECT_EQ(Records(Dir().path(), "dn2id.bdb"),
            (std::vector<std::string>{
                "%dc=ex\\00 \\00\\00\\00\\00\\00\\00\\00\\02",
                "=cn=a,dc=ex\\00 \\00\\00\\00\\00\\00\\00\\00\\02",
                "=dc=ex\\00 \\00\\00\\00\\00\\00\\00\\00\\01",
                "@cn=a,dc=ex\\00 \\00\\00\\00\\00\\00\\00\\00\\02",
            }));
}

TEST_F(FlatIndex, DeepEntriesJoinTheSubtreesOfTheirAncestorsBelowTheSuffix) {
  ASSERT_EQ(Add(Named("dc=ex", 1)), 0);
  ASSERT_EQ(Add(Named("ou=a,dc=ex", 2)), 0);
  ASSERT_EQ(Add(Named("ou=b,ou=a,dc=ex", 3)), 0);
  ASSERT_EQ(Add(Named("cn=c,ou=b,ou=a,dc=ex", 4)), 0);
  // The same DN with another ID is refused and its transaction aborted, so ID 9 must not turn up
  // in the lists below.
  EXPECT_EQ(Add(Named("ou=a,dc=ex", 9)), DB_KEYEXIST);

  // Slot 0 holds the count and the IDs start at slot 1: the subtree of ou=a is stored as 3, 2, 3,
  // 4.
  std::vector<ID> ids(IDL_MEM_SIZE, 0);
  EntryInfo base{};
  EntryInfo top{};
  top.ei_id = 1;
  base.ei_id = 2;
  base.ei_parent = &top;
  berval a = Bv("ou=a,dc=ex");
  op_->ob_op.ors_search_scope = LDAP_SCOPE_SUBTREE;
  ASSERT_EQ(bdb_dn2idl(&op_->ob_op, nullptr, &a, &base, ids.data(), nullptr), 0);
  EXPECT_EQ(std::vector<ID>(ids.begin() + 1, ids.begin() + 1 + ids[0]),
            (std::vector<ID>{2, 3, 4}));
  // The same base with one level: ID 3 is a child of ou=a and stays, while ID 4 is a grandchild
  // and drops out, as does the base itself.
  op_->ob_op.ors_search_scope = LDAP_SCOPE_ONELEVEL;
  ASSERT_EQ(bdb_dn2idl(&op_->ob_op, nullptr, &a, &base, ids.data(), nullptr), 0);
  EXPECT_EQ(std::vector<ID>(ids.begin() + 1, ids.begin() + 1 + ids[0]), (std::vector<ID>{3}));
  // The subtree of the top entry is the range of every ID, read from nowhere.
  EntryInfo root{};
  // With a parent whose ID is 0, this node now stands directly under the root, which makes it the
  // top entry.
  top.ei_parent = &root;
  berval ex = Bv("dc=ex");
  op_->ob_op.ors_search_scope = LDAP_SCOPE_SUBTREE;
  // Set by hand, because the adds above chose their own IDs and did not draw them from the
  // counter. It becomes the upper end of the range.
  Bi()->bi_last_id = 4;
  ASSERT_EQ(bdb_dn2idl(&op_->ob_op, nullptr, &ex, &top, ids.data(), nullptr), 0);
  // NOID in slot 0 marks a range; the two slots after it are then its first and last ID, not list
  // elements.
  EXPECT_EQ(ids[0], NOID);
  EXPECT_EQ(ids[1], 1u);
  EXPECT_EQ(ids[2], 4u);

  EntryInfo found{};
  berval c = Bv("cn=c,ou=b,ou=a,dc=ex");
  DBC *cursor = nullptr;
  // The look-up hands its cursor to the caller, who has to close it.
  ASSERT_EQ(bdb_dn2id(&op_->ob_op, &c, &found, nullptr, &cursor), 0);
  cursor->close(cursor);
  EXPECT_EQ(found.ei_id, 4u);
  berval missing = Bv("cn=x,dc=ex");
  // Cleared because the old cursor is already closed. Otherwise a miss that sets no cursor would
  // lead to a second close of the same handle.
  cursor = nullptr;
  EXPECT_EQ(bdb_dn2id(&op_->ob_op, &missing, &found, nullptr, &cursor), DB_NOTFOUND);
  if (cursor != nullptr) cursor->close(cursor);

  std::string log = vds_test::Logged([&] {
    // ID 3 still has cn=c below it, which gives 0; cn=c is a leaf and gives DB_NOTFOUND. The
    // message checked below belongs to the leaf.
    EXPECT_EQ(bdb_dn2id_children(&op_->ob_op, nullptr, Named("ou=b,ou=a,dc=ex", 3)), 0);
    EXPECT_EQ(bdb_dn2id_children(&op_->ob_op, nullptr, Named("cn=c,ou=b,ou=a,dc=ex", 4)),
              DB_NOTFOUND);
  });
  EXPECT_THAT(log, HasSubstr("<= bdb_dn2id_children(\"cn=c,ou=b,ou=a,dc=ex\"): no  (" +
                             std::to_string(DB_NOTFOUND) + ")\n"));
}

// The three adds write 1, 3 and 4 records. The last one writes four because cn=b also joins the
// '%' and '@' keys of ou=a. Deleting it must take away those four and leave 8 - 4 = 4.
TEST_F(FlatIndex, DeleteRemovesWhatTheAddWrote) {
  ASSERT_EQ(Add(Named("dc=ex", 1)), 0);
  ASSERT_EQ(Add(Named("ou=a,dc=ex", 2)), 0);
  ASSERT_EQ(Add(Named("cn=b,ou=a,dc=ex", 3)), 0);
  DB_TXN *txn = nullptr;
  ASSERT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, &txn, 0), 0);
  // The entry is built anew with the same DN and ID, so the delete cannot rely on the object that
  // was added.
  ASSERT_EQ(bdb_dn2id_delete(&op_->ob_op, txn, nullptr, Named("cn=b,ou=a,dc=ex", 3)), 0);
  ASSERT_EQ(txn->commit(txn, 0), 0);
  ASSERT_EQ(bdb_db_close(be_, nullptr), 0);
  const std::vector<std::string> records = Records(Dir().path(), "dn2id.bdb");
  // This finds just the keys that spell cn=b. Its ID under the keys of ou=a shows no name, and the
  // count on the next line covers those.
  for (const std::string &r : records) EXPECT_THAT(r, Not(HasSubstr("cn=b"))) << r;
  EXPECT_EQ(records.size(), 4u);  // =dc=ex, %dc=ex, =ou=a,dc=ex, @ou=a,dc=ex
}

}  // namespace
}  // namespace bdb_test

namespace bdb_test {
namespace {

// hdb's duplicate order: a record's two length bytes (the child flag 0x8000 in the first),
// then its nRDN up to the NUL.
struct DupCase {
  const char *name;
  std::string a, b;
  // The expected sign of comparing a with b: -1, 0 or 1.
  int sign;
};

class HdbDupOrder : public ::testing::TestWithParam<DupCase> {};

std::string Record(bool child, const std::string &nrdn) {
  std::string r;
  // For the child record of cn=a the length is 4, and with the flag 0x8004, stored high byte first
  // as 80 04.
  const unsigned len = static_cast<unsigned>(nrdn.size()) | (child ? 0x8000u : 0u);
  r.push_back(static_cast<char>(len >> 8));
  r.push_back(static_cast<char>(len & 0xFF));
  r += nrdn;
  r.push_back('\0');
  r += "RDN";
  r.push_back('\0');
  // The RDN text and the eight ID bytes are the same in every record built here, so they cannot
  // decide a comparison.
  r.append(8, '\1');
  return r;
}

TEST_P(HdbDupOrder, LengthsThenNames) {
  const DupCase &c = GetParam();
  DBT a = bdb::user_dbt(const_cast<char *>(c.a.data()), static_cast<std::uint32_t>(c.a.size()));
  DBT b = bdb::user_dbt(const_cast<char *>(c.b.data()), static_cast<std::uint32_t>(c.b.size()));
  const int r = hdb_dup_compare(nullptr, &a, &b);
  // The comparison may return any positive or negative number, so it is reduced to its sign first.
  EXPECT_EQ((r > 0) - (r < 0), c.sign);
}

// In ParentLinkFirst the length bytes are 0x0006 against 0x8004, so the link wins despite its
// longer and later name. In ShorterNameFirst 0x8004 goes before 0x8005 although cn=aa comes first
// by its letters. The length bytes have to be compared as unsigned, or the child flag would sort
// ahead of the links.
INSTANTIATE_TEST_SUITE_P(
    Cases, HdbDupOrder,
    ::testing::Values(DupCase{"ParentLinkFirst", Record(false, "ou=zzz"), Record(true, "cn=a"), -1},
                      DupCase{"ShorterNameFirst", Record(true, "cn=b"), Record(true, "cn=aa"), -1},
                      DupCase{"SameLengthByBytes", Record(true, "cn=b"), Record(true, "cn=a"), 1},
                      DupCase{"Equal", Record(true, "cn=a"), Record(true, "cn=a"), 0},
                      DupCase{"RootPlaceholderFirst", std::string(12, '\0'),
                              Record(true, "dc=ex"), -1}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bdb_test

namespace bdb_test {
namespace {

class HdbIndex : public BdbTest {
 protected:
  void SetUp() override {
    BdbTest::SetUp();
    OpenDb("hdb", "dc=ex");
    op_ = std::make_unique<OperationBuffer>();
    op_->ob_op.o_hdr = &op_->ob_hdr;
    op_->ob_op.o_bd = be_;
  }
  // Runs one add or delete in its own transaction, committed on success and aborted on failure.
  // The parent is needed because a child record is kept under its parent's ID.
  int Change(bool add, EntryInfo *parent, Entry *e) {
    DB_TXN *txn = nullptr;
    EXPECT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, &txn, 0), 0);
    const int rc = add ? hdb_dn2id_add(&op_->ob_op, txn, parent, e)
                       : hdb_dn2id_delete(&op_->ob_op, txn, parent, e);
    if (rc == 0)
      EXPECT_EQ(txn->commit(txn, 0), 0);
    else
      txn->abort(txn);
    return rc;
  }
  // The dump tool's hex lines of dn2id after the data header: key, value, key, value ...
  std::vector<std::string> Dump() {
    // The database stays closed afterwards, so this has to be the last step of a test.
    EXPECT_EQ(bdb_db_close(be_, nullptr), 0);
    // Without -p the tool prints keys and values as plain hex, which suits records that are mostly
    // lengths and IDs.
    const std::string cmd =
        std::string(DB_DUMP_PATH) + " -h " + Dir().path() + " dn2id.bdb 2>&1";
    std::FILE *p = popen(cmd.c_str(), "r");
    std::vector<std::string> lines;
    char buf[4096];
    bool data = false;
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (line == "HEADER=END") data = true;
      else if (line == "DATA=END") break;
      else if (data) lines.push_back(line.substr(1));
    }
    if (p != nullptr) pclose(p);
    return lines;
  }
  std::unique_ptr<OperationBuffer> op_;
};

// dc=ex (ID 1) at the top and cn=a,dc=ex (ID 2) below it: under key 0 the root placeholder and
// dc=ex's child record; under 1 dc=ex's parent link, then cn=a's child record; under 2 cn=a's
// parent link. Each record: length (0x8000 for a child), nRDN, NUL, RDN, NUL, 8-byte ID.
TEST_F(HdbIndex, RecordsAreDiskNodesWithTheRootPlaceholder) {
  Entry *top = MakeEntry("dc=ex", "dc=ex", {});
  top->e_id = 1;
  // The RDN differs from its normalized form by case, which shows that the record holds cn=a first
  // and cn=A after it.
  Entry *a = MakeEntry("cn=A,dc=ex", "cn=a,dc=ex", {});
  a->e_id = 2;
  EntryInfo root{};
  EntryInfo topnode{};
  topnode.ei_id = 1;
  // The first add writes three records: the placeholder, the child record under key 0 and the
  // parent link under key 1. The second writes two, so ten lines are expected.
  ASSERT_EQ(Change(true, &root, top), 0);
  ASSERT_EQ(Change(true, &topnode, a), 0);
  EXPECT_EQ(Dump(), (std::vector<std::string>{
                        "0000000000000000", "000000000000000000000000",
                        "0000000000000000", "800564633d65780064633d6578000000000000000001",
                        "0000000000000001", "000564633d65780064633d6578000000000000000000",
                        "0000000000000001", "8004636e3d6100636e3d4100" "0000000000000002",
                        "0000000000000002", "0004636e3d6100636e3d4100" "0000000000000001",
                    }));
}

// Moving cn=c (ID 3, with the child cn=d, ID 4) from ou=a (ID 2) to ou=b (ID 5) changes two
// records: its child record leaves ou=a's key for ou=b's, and its parent link names ou=b; the
// records of its subtree stay as they were.
TEST_F(HdbIndex, SubtreeMoveRewritesTwoRecords) {
  struct Node {
    const char *dn;
    ID id, parent;
  };
  // Parents come before their children, and each row names its parent's ID, with 0 for the root.
  const Node nodes[] = {{"dc=ex", 1, 0},
                        {"ou=a,dc=ex", 2, 1},
                        {"cn=c,ou=a,dc=ex", 3, 2},
                        {"cn=d,cn=c,ou=a,dc=ex", 4, 3},
                        {"ou=b,dc=ex", 5, 1}};
  for (const Node &n : nodes) {
    Entry *e = MakeEntry(n.dn, n.dn, {});
    e->e_id = n.id;
    EntryInfo parent{};
    // Setting the ID is enough: the parent's name is not part of the child's records.
    parent.ei_id = n.parent;
    ASSERT_EQ(Change(true, &parent, e), 0) << n.dn;
  }
  Entry *c = MakeEntry("cn=c,ou=a,dc=ex", "cn=c,ou=a,dc=ex", {});
  c->e_id = 3;
  Entry *moved = MakeEntry("cn=c,ou=b,dc=ex", "cn=c,ou=b,dc=ex", {});
  moved->e_id = 3;
  EntryInfo a{}, b{};
  a.ei_id = 2;
  b.ei_id = 5;
  // Both steps share one transaction so that the move takes effect as a whole; Change would commit
  // after each of them.
  DB_TXN *txn = nullptr;
  ASSERT_EQ(Bi()->bi_env->txn_begin(Bi()->bi_env, nullptr, &txn, 0), 0);
  // The delete comes first. The old and the new parent link of cn=c both belong under key 3 and
  // have the same length and nRDN, so they are equal in the duplicate order, which ignores the ID
  // at their end.
  ASSERT_EQ(hdb_dn2id_delete(&op_->ob_op, txn, &a, c), 0);
  ASSERT_EQ(hdb_dn2id_add(&op_->ob_op, txn, &b, moved), 0);
  ASSERT_EQ(txn->commit(txn, 0), 0);
  const std::string c_rec = "0004636e3d6300636e3d6300";  // "cn=c" twice with their NULs
  // Eleven records: the placeholder and two for each of the five nodes. The records of cn=d hold
  // its RDN and IDs but no full DN, so the move leaves nothing in them to change.
  EXPECT_EQ(Dump(), (std::vector<std::string>{
                        "0000000000000000", "000000000000000000000000",
                        "0000000000000000", "800564633d65780064633d6578000000000000000001",
                        "0000000000000001", "000564633d65780064633d6578000000000000000000",
                        "0000000000000001", "8004" "6f753d6100" "6f753d6100" "0000000000000002",
                        "0000000000000001", "8004" "6f753d6200" "6f753d6200" "0000000000000005",
                        "0000000000000002", "0004" "6f753d6100" "6f753d6100" "0000000000000001",
                        "0000000000000003", c_rec + "0000000000000005",
                        "0000000000000003", "8004" "636e3d6400" "636e3d6400" "0000000000000004",
                        "0000000000000004", "0004" "636e3d6400" "636e3d6400" "0000000000000003",
                        "0000000000000005", "0004" "6f753d6200" "6f753d6200" "0000000000000001",
                        "0000000000000005", "8004" "636e3d6300" "636e3d6300" "0000000000000003",
                    }));
}

TEST_F(HdbIndex, DeleteRemovesTheChildRecordAndTheParentLink) {
  Entry *top = MakeEntry("dc=ex", "dc=ex", {});
  top->e_id = 1;
  Entry *a = MakeEntry("cn=a,dc=ex", "cn=a,dc=ex", {});
  a->e_id = 2;
  Entry *b = MakeEntry("cn=b,dc=ex", "cn=b,dc=ex", {});
  b->e_id = 3;
  EntryInfo root{};
  EntryInfo topnode{};
  topnode.ei_id = 1;
  ASSERT_EQ(Change(true, &root, top), 0);
  ASSERT_EQ(Change(true, &topnode, a), 0);
  ASSERT_EQ(Change(true, &topnode, b), 0);
  // The repeated add is refused and aborted, and the records of the first add must survive it, or
  // the delete that follows would find nothing.
  EXPECT_EQ(Change(true, &topnode, a), DB_KEYEXIST);
  ASSERT_EQ(Change(false, &topnode, a), 0);
  EXPECT_EQ(Change(false, &topnode, a), DB_NOTFOUND);
  const std::vector<std::string> lines = Dump();
  // The hex of cn=a, searched in every line so that both its child record under key 1 and its link
  // under key 2 are covered.
  for (const std::string &l : lines) EXPECT_EQ(l.find("636e3d61"), std::string::npos) << l;
  EXPECT_EQ(lines.size(), 10u);  // 0: placeholder, top; 1: link, cn=b; 3: link
}

}  // namespace
}  // namespace bdb_test
