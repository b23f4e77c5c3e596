// DN lookups on several threads, each remembering what it reads, while a writer renames an
// entry back and forth under them: every read transaction finds the entry under exactly one of
// its two DNs, the one its snapshot holds, however the lookups of one thread interleave with
// the commits.
#include <atomic>
#include <thread>

#include "backends/kvt/kvt_update.h"
#include "kvt_fixture.h"

namespace kvt_test {
namespace {

class DnGenerationThreads : public KvtTest {};

constexpr char kUnderA[] = "uid=x,ou=a,ou=people,dc=example,dc=com";
constexpr char kUnderB[] = "uid=x,ou=b,ou=people,dc=example,dc=com";

// Looks the DN up in the operation's read transaction: the result code; *id the ID reached.
int Look(Operation *op, kvt_op_info *moi, const char *ndn, ID *id) {
  berval dn{std::strlen(ndn), const_cast<char *>(ndn)};
  berval matched{0, nullptr};
  const int rc = kvt_dn2id(op, moi->ko_txn, nullptr, &dn, id, nullptr, &matched, nullptr);
  vds_sl_free(matched.bv_val, nullptr);
  return rc;
}

TEST_F(DnGenerationThreads, EachReadTransactionFindsTheEntryUnderTheDnItsSnapshotHolds) {
  OpenDb();
  const ID top = Store(MakeEntry("dc=example,dc=com", "dc=example,dc=com", {}), 0);
  const ID people =
      Store(MakeEntry("ou=people,dc=example,dc=com", "ou=people,dc=example,dc=com", {}), top);
  const ID a = Store(MakeEntry("ou=a,ou=people,dc=example,dc=com",
                               "ou=a,ou=people,dc=example,dc=com", {}),
                     people);
  const ID x = Store(MakeEntry(kUnderA, kUnderA, {}), a);

  constexpr int kRenames = 60;
  constexpr int kReaders = 3;
  std::atomic<bool> writing{true};
  std::atomic<int> wrong{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&] {
      // At least a few transactions each, and on until the writer is done.
      for (int i = 0; i < 20 || writing.load(); ++i) {
        auto ob = std::make_unique<OperationBuffer>();
        ob->ob_op.o_hdr = &ob->ob_hdr;
        ob->ob_op.o_bd = be_;
        kvt_op_info own{};
        kvt_op_info *moi = &own;
        if (kvt_opinfo_get(&ob->ob_op, Ki(), 1, &moi) != 0) {
          ++wrong;
          return;
        }
        // Twice in the same transaction: the second time from what the first left.
        for (int twice = 0; twice < 2; ++twice) {
          ID ia = 0, ib = 0;
          const int ra = Look(&ob->ob_op, moi, kUnderA, &ia);
          const int rb = Look(&ob->ob_op, moi, kUnderB, &ib);
          const bool under_a = ra == 0 && ia == x && rb == KVT_NOTFOUND;
          const bool under_b = rb == 0 && ib == x && ra == KVT_NOTFOUND;
          if (under_a == under_b) ++wrong;
        }
        kvt_ops::opinfo_done(&ob->ob_op, moi, false);
        ++reads;
      }
    });
  for (int i = 0; i < kRenames; ++i) {
    const bool to_b = i % 2 == 0;
    Move(to_b ? "ou=a,ou=people,dc=example,dc=com" : "ou=b,ou=people,dc=example,dc=com", people,
         to_b ? "ou=b,ou=people,dc=example,dc=com" : "ou=a,ou=people,dc=example,dc=com",
         to_b ? "ou=b,ou=people,dc=example,dc=com" : "ou=a,ou=people,dc=example,dc=com");
  }
  writing = false;
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(reads.load(), kReaders * 20);
}

}  // namespace
}  // namespace kvt_test
