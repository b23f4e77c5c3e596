// Operation memory: stack allocation and LIFO free, heap fallback, resizing in place and by copy,
// buddy splitting and merging, and the recognition of its blocks by the checked functions.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/run_mode.h"
#include "case_name.h"
#include "memory_fixture.h"

namespace {

using OperationMemory = OperationMemoryTest;

constexpr ber_len_t kMiB = 0x100000;

struct SizeCase {
  ber_len_t request;
  ptrdiff_t taken;  // bytes of the area the block takes, header included
};

class StackBlockSize : public OperationMemoryTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(StackBlockSize, HeaderPlusRequestRoundedToEight) {
  void *sh = Create(kMiB);
  char *a = C(vds_sl_malloc(GetParam().request, sh));
  char *b = C(vds_sl_malloc(1, sh));
  EXPECT_EQ(b - a, GetParam().taken);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, StackBlockSize,
                         ::testing::Values(SizeCase{0, 16}, SizeCase{1, 16}, SizeCase{8, 16},
                                           SizeCase{9, 24}, SizeCase{16, 24}, SizeCase{17, 32},
                                           SizeCase{1000, 1008}),
    [](const auto &info) { return vds_test::CaseName("request", info.param.request); });

TEST_F(OperationMemory, FreeingInReverseOrderReturnsTopToBase) {
  void *sh = Create(kMiB);
  char *a = C(vds_sl_malloc(10, sh)), *b = C(vds_sl_malloc(20, sh)), *c = C(vds_sl_malloc(30, sh));
  vds_sl_free(c, sh);
  vds_sl_free(b, sh);
  vds_sl_free(a, sh);
  EXPECT_EQ(vds_sl_malloc(10, sh), a);
}

TEST_F(OperationMemory, OutOfOrderFreeWaitsForTheBlocksAbove) {
  void *sh = Create(kMiB);
  vds_sl_malloc(10, sh);
  char *b = C(vds_sl_malloc(20, sh)), *c = C(vds_sl_malloc(30, sh));
  vds_sl_free(b, sh);
  // Top stays above c: the next block follows c.
  char *d = C(vds_sl_malloc(8, sh));
  EXPECT_EQ(d, c + 40);
  vds_sl_free(d, sh);
  vds_sl_free(c, sh);
  // Freeing c drops top over c and the free b below it.
  EXPECT_EQ(vds_sl_malloc(8, sh), b);
}

TEST_F(OperationMemory, FullAreaFallsBackToTheHeap) {
  void *sh = Create(4096);
  char *a = C(vds_sl_malloc(8, sh));  // 16 bytes taken, 4080 left
  // A block of exactly the room left would leave no free byte: the heap serves it.
  char *heap = C(vds_sl_malloc(4080 - 8, sh));
  EXPECT_EQ(vds_sl_context(heap), nullptr);
  char *fits = C(vds_sl_malloc(4080 - 16, sh));
  EXPECT_EQ(vds_sl_context(fits), sh);
  EXPECT_EQ(fits, a + 16);
  vds_sl_free(heap, sh);  // a heap block: ASan checks that it is freed on the heap
  char *heap2 = C(vds_sl_malloc(100, sh));
  EXPECT_EQ(vds_sl_context(heap2), nullptr);
  ch_free(heap2);
}

TEST_F(OperationMemory, HeapFallbackIsLoggedAtTrace) {
  void *sh = Create(64);
  vds_debug = LBER_DEBUG_TRACE;
  ::testing::internal::CaptureStderr();
  void *p = vds_sl_malloc(100, sh);
  std::string err = ::testing::internal::GetCapturedStderr();
  ch_free(p);
  ASSERT_EQ(err.size(), 9 + strlen("sl_malloc 100: ch_malloc\n")) << err;
  EXPECT_EQ(err.substr(8), " sl_malloc 100: ch_malloc\n");
}

TEST_F(OperationMemory, ReallocKeepsShrinksGrowsInPlaceOrMoves) {
  void *sh = Create(kMiB);
  char *a = C(vds_sl_malloc(100, sh));
  memset(a, 'a', 100);
  EXPECT_EQ(vds_sl_realloc(a, 50, sh), a) << "blocks never shrink";
  // The topmost block grows in place.
  EXPECT_EQ(vds_sl_realloc(a, 1000, sh), a);
  EXPECT_EQ(std::string(a, 100), std::string(100, 'a'));
  char *b = C(vds_sl_malloc(10, sh));
  EXPECT_EQ(b, a + 1008);
  // A block that is not topmost moves; its old space is marked free.
  char *moved = C(vds_sl_realloc(a, 2000, sh));
  EXPECT_EQ(moved, b + 24);
  EXPECT_EQ(std::string(moved, 100), std::string(100, 'a'));
  vds_sl_free(moved, sh);
  vds_sl_free(b, sh);
  EXPECT_EQ(vds_sl_malloc(1, sh), a) << "top dropped over b and the old space of a";
}

TEST_F(OperationMemory, ReallocOfTheTopmostBlockThatCannotGrowMovesToTheHeap) {
  void *sh = Create(256);
  char *a = C(vds_sl_malloc(100, sh));
  memset(a, 'x', 100);
  char *moved = C(vds_sl_realloc(a, 1000, sh));
  EXPECT_EQ(vds_sl_context(moved), nullptr);
  EXPECT_EQ(std::string(moved, 100), std::string(100, 'x'));
  EXPECT_EQ(vds_sl_malloc(1, sh), a) << "the old block was given back";
  ch_free(moved);
}

TEST_F(OperationMemory, ReallocEdgesAndCalloc) {
  void *sh = Create(kMiB);
  char *a = C(vds_sl_realloc(nullptr, 10, sh));
  EXPECT_EQ(vds_sl_context(a), sh);
  EXPECT_EQ(vds_sl_realloc(a, 0, sh), nullptr);
  EXPECT_EQ(vds_sl_malloc(1, sh), a) << "size 0 freed the block";
  // Blocks outside the context are resized on the heap.
  char *heap = C(ch_malloc(10));
  heap = C(vds_sl_realloc(heap, 5000, sh));
  EXPECT_EQ(vds_sl_context(heap), nullptr);
  ch_free(heap);
  // Zeroed blocks in a dirty area.
  char *dirty = C(vds_sl_malloc(64, sh));
  memset(dirty, 0xff, 64);
  vds_sl_free(dirty, sh);
  char *zeroed = C(vds_sl_calloc(8, 8, sh));
  EXPECT_EQ(zeroed, dirty);
  EXPECT_EQ(std::string(zeroed, 64), std::string(64, '\0'));
}

TEST_F(OperationMemory, WithoutContextEverythingIsHeap) {
  char *p = C(vds_sl_malloc(0, nullptr));
  ASSERT_NE(p, nullptr) << "an empty request with no context is served";
  p = C(vds_sl_realloc(p, 100, nullptr));
  memset(p, 1, 100);
  vds_sl_free(p, nullptr);
  char *z = C(vds_sl_calloc(0, 4, nullptr));
  ASSERT_NE(z, nullptr);
  vds_sl_free(z, nullptr);
  vds_sl_free(nullptr, nullptr);
}

TEST_F(OperationMemory, CreateReturnsTheContextOrResetsIt) {
  void *sh = Create(kMiB);
  char *a = C(vds_sl_malloc(10, sh));
  vds_sl_malloc(10, sh);
  EXPECT_EQ(Create(kMiB, 1, 0), sh) << "fresh 0 keeps the context as it is";
  EXPECT_EQ(C(vds_sl_malloc(10, sh)), a + 48) << "and its blocks stay valid";
  EXPECT_EQ(Create(kMiB, 1, 1), sh);
  EXPECT_EQ(vds_sl_malloc(10, sh), a) << "fresh 1 forgets every earlier block";
}

TEST_F(OperationMemory, RecreatingWithALargerSizeGrowsTheArea) {
  void *sh = Create(1024);
  vds_sl_malloc(100, sh);
  ASSERT_EQ(Create(kMiB), sh);
  char *big = C(vds_sl_malloc(kMiB / 2, sh));
  EXPECT_EQ(vds_sl_context(big), sh);
  memset(big, 0, kMiB / 2);
}

TEST_F(OperationMemory, CheckedFunctionsHandBlocksBack) {
  void *sh = Create(kMiB);
  char *a = C(vds_sl_malloc(10, sh));
  char *b = C(vds_sl_malloc(10, sh));
  ch_free(b);  // the operation memory takes it back: the heap is not touched
  EXPECT_EQ(vds_sl_malloc(10, sh), b);
  // ch_realloc resizes in the context: b is topmost again and grows in place.
  EXPECT_EQ(ch_realloc(b, 500), b);
  ch_free(b);
  ch_free(a);
  EXPECT_EQ(vds_sl_malloc(10, sh), a);
  ch_free(nullptr);
}

TEST_F(OperationMemory, ToolModeNeverRecognisesBlocks) {
  void *sh = Create(kMiB);
  char *a = C(vds_sl_malloc(10, sh));
  EXPECT_EQ(vds_sl_context(a), sh);
  vdsMode = VDS_TOOL_MODE;
  EXPECT_EQ(vds_sl_context(a), nullptr);
  EXPECT_EQ(vds_sl_context(C(sh)), nullptr);
}

TEST_F(OperationMemory, DetachLeavesTheContextToTheCaller) {
  void *sh = Create(kMiB);
  char *a = C(vds_sl_malloc(10, sh));
  vds_sl_mem_detach(ctx_, sh);
  EXPECT_EQ(vds_sl_context(a), nullptr);
  void *data = nullptr;
  EXPECT_EQ(ldap_pvt_thread_pool_getkey(ctx_, reinterpret_cast<void *>(&vds_sl_mem_init), &data,
                                        nullptr),
            2);
  vds_sl_mem_destroy(reinterpret_cast<void *>(&vds_sl_mem_init), sh);
}

TEST_F(OperationMemory, BerAllocatorUsesTheHooksWithAContext) {
  vds_sl_mem_init();
  void *sh = Create(kMiB);
  char *p = C(ber_memalloc_x(100, sh));
  EXPECT_EQ(vds_sl_context(p), sh);
  ber_memfree_x(p, sh);
  EXPECT_EQ(ber_memalloc_x(100, sh), p);
  // Without a context the BER allocator stays on the heap.
  char *heap = C(ber_memalloc(100));
  EXPECT_EQ(vds_sl_context(heap), nullptr);
  ber_memfree(heap);
}

TEST_F(OperationMemory, BuddySplitsAndMergesBack) {
  void *sh = Create(4096, 0);
  char *a = C(vds_sl_malloc(100, sh));  // S = 112 takes a 128-byte block
  char *b = C(vds_sl_malloc(100, sh));
  EXPECT_EQ(b - a, 128);
  char *c = C(vds_sl_malloc(8, sh));  // 16-byte block split from the next 128
  EXPECT_EQ(c - a, 256);
  // The whole area is not free: 4000 bytes go to the heap.
  char *whole = C(vds_sl_malloc(4000, sh));
  EXPECT_EQ(vds_sl_context(whole), nullptr);
  ch_free(whole);
  vds_sl_free(b, sh);
  vds_sl_free(c, sh);
  vds_sl_free(a, sh);
  // Every half merged back: the single 4096-byte block serves 4000 bytes.
  whole = C(vds_sl_malloc(4000, sh));
  EXPECT_EQ(whole, a);
  EXPECT_EQ(vds_sl_context(whole), sh);
  // Resizing in buddy mode always moves.
  memset(whole, 'q', 10);
  vds_sl_free(whole, sh);
  char *small = C(vds_sl_malloc(10, sh));
  memset(small, 'q', 10);
  char *grown = C(vds_sl_realloc(small, 200, sh));
  EXPECT_NE(grown, small);
  EXPECT_EQ(std::string(grown, 10), std::string(10, 'q'));
  vds_sl_free(grown, sh);
}

TEST_F(OperationMemory, BuddyManyBlocksReplenishRecordsAndMergeCompletely) {
  void *sh = Create(1 << 16, 0);
  std::vector<char *> blocks;
  // 16-byte blocks need more than one batch of 64 records while splitting.
  for (int i = 0; i < 500; i++) blocks.push_back(C(vds_sl_malloc(8, sh)));
  for (char *p : blocks) EXPECT_EQ(vds_sl_context(p), sh);
  // Free every other block first, then the rest.
  for (size_t i = 0; i < blocks.size(); i += 2) vds_sl_free(blocks[i], sh);
  for (size_t i = 1; i < blocks.size(); i += 2) vds_sl_free(blocks[i], sh);
  char *whole = C(vds_sl_malloc((1 << 16) - 100, sh));
  EXPECT_EQ(vds_sl_context(whole), sh);
  // Rebuilding as a stack context releases the buddy structures (ASan checks the records).
  ASSERT_EQ(Create(1 << 16, 1), sh);
}

// Each worker thread of the pool has its own context, reset with each create; the main
// thread, which has none, recognises none of their blocks.
TEST_F(OperationMemory, ContextsBelongToTheirThreads) {
  ThreadPool *pool = nullptr;
  ASSERT_EQ(ldap_pvt_thread_pool_init(&pool, 4, 0), 0);
  struct Shared {
    std::atomic<char *> block{nullptr};
    std::atomic<int> recognised{0};
  } shared;
  auto task = [](ThreadContext *tctx, void *arg) -> void * {
    auto *s = static_cast<Shared *>(arg);
    void *sh = vds_sl_mem_create(kMiB, 1, tctx, 1);
    char *mine = static_cast<char *>(vds_sl_malloc(32, sh));
    memset(mine, 0, 32);
    if (vds_sl_context(mine) == sh) s->recognised++;
    s->block = mine;
    return nullptr;
  };
  for (int i = 0; i < 8; i++) ASSERT_EQ(ldap_pvt_thread_pool_submit(&pool, task, &shared), 0);
  ldap_pvt_thread_pool_destroy(&pool, 1);
  EXPECT_EQ(shared.recognised, 8);
  EXPECT_EQ(vds_sl_context(shared.block.load()), nullptr);
}

}  // namespace

namespace {

void NoFree(void *, void *) {}

// A thread context without a free key slot cannot keep a memory context: create reports NULL
// and the callers' allocations use the heap.
TEST_F(OperationMemoryTest, CreateFailsCleanlyWhenTheThreadContextIsFull) {
  static char keys[32];
  for (char &k : keys) ASSERT_EQ(ldap_pvt_thread_pool_setkey(ctx_, &k, &k, NoFree, nullptr, nullptr), 0);
  EXPECT_EQ(Create(4096), nullptr);
  void *p = vds_sl_malloc(10, nullptr);
  EXPECT_EQ(vds_sl_context(p), nullptr);
  ch_free(p);
}

}  // namespace
