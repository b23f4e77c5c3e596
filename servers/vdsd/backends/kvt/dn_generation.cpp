// The generation of the DN index, the attribute indices and the entry store, and what a thread
// remembers of them for one generation: DNs, so that lookups of DNs below the same upper levels
// (every user of a department) walk only the levels below the deepest one remembered; entries'
// parents and self records; the IDs of index keys read again and again (the referral entries
// every subtree search adds to its candidates); and the records of entries with entries below
// them (the base of every search of a department).
//
// A writer makes the generation odd under ki_ad_mutex before its first change to the DN index,
// to an attribute index or to the entry store and even again when its transaction has ended. A
// reader reads it before and after its transaction begins: the store publishes a commit with a
// release and a beginning reader takes its snapshot with an acquire, so a reader whose snapshot
// holds a commit made at an odd generation reads that odd generation (or a later one)
// afterwards, and a reader that read the even generation following a commit takes a snapshot
// holding it.
#include <atomic>
#include <cstring>
#include <memory>

#include "backends/kvt/kvt_backend.h"

namespace {

// Each open of a database takes the next range of generations, so that no generation a thread
// remembers DNs for comes back after a close (a new kvt_info may reuse an old one's address).
std::atomic<std::uint64_t> open_count{0};
constexpr int kRangeBits = 40;

std::atomic_ref<std::uint64_t> gen_ref(kvt_info *ki) {
  return std::atomic_ref<std::uint64_t>(ki->ki_dn_gen);
}

// The thread's remembered DNs, in sets of four chosen by a hash of the normalized DN; a set
// full replaces its records in turn. Made on a thread's first use and freed when the thread
// ends; no other thread reads them.
constexpr std::size_t kSets = 16;
constexpr std::size_t kWays = 4;
struct DnLevelsSet {
  KvtDnLevels ways[kWays];
  std::size_t next;
};
// An entry's parent, by the entry's ID.
struct DnParent {
  kvt_info *dp_ki;
  std::uint64_t dp_gen;
  ID dp_id;
  ID dp_parent;
};
constexpr std::size_t kParents = 16;
// A record of an entry, by the entry's ID: its self record, or its record in the entry store.
template <std::size_t Room>
struct RecordSlot {
  static constexpr std::size_t kRoom = Room;
  kvt_info *rs_ki;
  std::uint64_t rs_gen;
  ID rs_id;
  KvtValue rs_value;
  alignas(8) unsigned char rs_record[Room];
};
using DnSelf = RecordSlot<KvtDnLevels::kRoom>;
constexpr std::size_t kSelves = 16;
// The IDs under an exact index key: a missing key (rc KVT_NOTFOUND), a range, or a short list.
struct KeptKey {
  static constexpr std::size_t kKeyRoom = 16;
  static constexpr ID kMaxIds = 8;
  kvt_info *kk_ki;
  std::uint64_t kk_gen;
  KvtDbi kk_dbi;
  int kk_rc;
  std::size_t kk_len;
  unsigned char kk_key[kKeyRoom];
  ID kk_ids[1 + kMaxIds];
};
// By a hash of the key and the database; a key read takes its slot whoever held it.
constexpr std::size_t kKeptKeys = 64;
// The IDs an equality assertion's keys gave, for one index: the keys need not be made again
// (the referral clause every subtree search adds). The prefix and the value share the room.
struct KeptAssertion {
  static constexpr std::size_t kRoom = 64;
  static constexpr ID kMaxIds = KeptKey::kMaxIds;
  kvt_info *ka_ki;
  std::uint64_t ka_gen;
  KvtDbi ka_dbi;
  const AttributeDescription *ka_ad;
  const MatchingRule *ka_rule;
  std::uint64_t ka_mask;
  std::size_t ka_prefix_len;
  std::size_t ka_value_len;
  unsigned char ka_bytes[kRoom];
  ID ka_ids[1 + kMaxIds];
};
// By a hash of the value and the database, as the keys are.
constexpr std::size_t kKeptAssertions = 64;
using KeptRecord = RecordSlot<512>;
constexpr std::size_t kKeptRecords = 8;
struct DnLevelsTable {
  DnLevelsSet sets[kSets];
  DnParent parents[kParents];
  DnSelf selves[kSelves];
  KeptKey keys[kKeptKeys];
  KeptAssertion assertions[kKeptAssertions];
  KeptRecord records[kKeptRecords];
};

thread_local std::unique_ptr<DnLevelsTable> thread_table;

DnLevelsTable &table() {
  if (thread_table == nullptr) thread_table = std::make_unique<DnLevelsTable>();
  return *thread_table;
}

// Eight bytes at a time: the DNs hashed are the upper levels of a lookup, tens of bytes long.
std::uint64_t hash_of(const char *ndn, std::size_t nlen) {
  std::uint64_t h = nlen * 0x9e3779b97f4a7c15ULL;
  std::size_t i = 0;
  for (; i + 8 <= nlen; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, ndn + i, sizeof w);
    // The shift carries the high bits a product leaves alone down into the next round.
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 29;
  }
  for (; i < nlen; ++i) h = (h ^ static_cast<unsigned char>(ndn[i])) * 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 32;
  return h * 0xff51afd7ed558ccdULL;
}

std::size_t set_of(const char *ndn, std::size_t nlen) {
  return static_cast<std::size_t>(hash_of(ndn, nlen) >> 60) % kSets;
}

bool holds(const KvtDnLevels &s, kvt_info *ki, std::uint64_t gen, const char *ndn,
           std::size_t nlen) {
  return s.dl_ki == ki && s.dl_gen == gen && s.dl_nlen == nlen &&
         std::memcmp(s.dl_ndn, ndn, nlen) == 0;
}

bool holds(const KeptKey &k, kvt_info *ki, std::uint64_t gen, KvtDbi dbi, const berval *key) {
  return k.kk_ki == ki && k.kk_gen == gen && k.kk_dbi == dbi && k.kk_len == key->bv_len &&
         std::memcmp(k.kk_key, key->bv_val, key->bv_len) == 0;
}

std::size_t key_slot(KvtDbi dbi, const berval *key) {
  const std::uint64_t h = hash_of(key->bv_val, key->bv_len) ^ (dbi * 0x9e3779b97f4a7c15ULL);
  return static_cast<std::size_t>(h >> 58) % kKeptKeys;
}

bool fits(const KvtAssertionRead &r) {
  return r.prefix->bv_len + r.value->bv_len <= KeptAssertion::kRoom;
}

bool holds(const KeptAssertion &a, kvt_info *ki, std::uint64_t gen, const KvtAssertionRead &r) {
  return a.ka_ki == ki && a.ka_gen == gen && a.ka_dbi == r.dbi && a.ka_ad == r.ad &&
         a.ka_rule == r.rule && a.ka_mask == r.mask && a.ka_prefix_len == r.prefix->bv_len &&
         a.ka_value_len == r.value->bv_len &&
         std::memcmp(a.ka_bytes, r.prefix->bv_val, r.prefix->bv_len) == 0 &&
         std::memcmp(a.ka_bytes + r.prefix->bv_len, r.value->bv_val, r.value->bv_len) == 0;
}

std::size_t assertion_slot(const KvtAssertionRead &r) {
  return key_slot(r.dbi, r.value) % kKeptAssertions;
}

// The length of an ID list as kept: a range takes its two bounds.
ID kept_length(const ID *ids) { return KVT_IDL_IS_RANGE(ids) ? 2 : ids[0]; }

}  // namespace

void kvt_dn_gen_open(kvt_info *ki) {
  const std::uint64_t range = open_count.fetch_add(1, std::memory_order_relaxed) + 1;
  MutexLock lock(&ki->ki_ad_mutex);
  gen_ref(ki).store(range << kRangeBits, std::memory_order_release);
  ki->ki_dn_writer = nullptr;
}

std::uint64_t kvt_dn_gen_load(kvt_info *ki) {
  return gen_ref(ki).load(std::memory_order_acquire);
}

std::uint64_t kvt_dn_gen_settled(kvt_info *ki, std::uint64_t before) {
  const std::uint64_t after = gen_ref(ki).load(std::memory_order_acquire);
  return after == before && (before & 1) == 0 && before != 0 ? before : KVT_DN_GEN_NONE;
}

void kvt_dn_gen_changing(kvt_info *ki, KvtTxnHandle *txn) {
  MutexLock lock(&ki->ki_ad_mutex);
  if (ki->ki_dn_writer != txn) {
    ki->ki_dn_writer = txn;
    const std::uint64_t gen = gen_ref(ki).load(std::memory_order_relaxed);
    // Odd already when a transaction that changed the index ended without the backend's
    // commit or abort: it stays odd until this one has ended.
    if ((gen & 1) == 0) gen_ref(ki).store(gen + 1, std::memory_order_release);
  }
}

void kvt_dn_gen_ended_locked(kvt_info *ki, KvtTxnHandle *txn) {
  if (txn == nullptr || ki->ki_dn_writer != txn) return;
  ki->ki_dn_writer = nullptr;
  const std::uint64_t gen = gen_ref(ki).load(std::memory_order_relaxed);
  if ((gen & 1) != 0) gen_ref(ki).store(gen + 1, std::memory_order_release);
}

std::uint64_t kvt_dn_gen_of(Operation *op, kvt_info *ki, KvtTxnHandle *txn) {
  for (OperationExtra *oe = op->o_extra; oe != nullptr; oe = oe->oe_next)
    if (oe->oe_key == ki) {
      const auto *moi = reinterpret_cast<const kvt_op_info *>(oe);
      return moi->ko_txn == txn && txn != nullptr ? moi->ko_dn_gen : KVT_DN_GEN_NONE;
    }
  return KVT_DN_GEN_NONE;
}

const KvtDnLevels *kvt_dn_levels_find(kvt_info *ki, std::uint64_t gen, const char *ndn,
                                      std::size_t nlen) {
  if (gen == KVT_DN_GEN_NONE || thread_table == nullptr) return nullptr;
  for (const KvtDnLevels &s : thread_table->sets[set_of(ndn, nlen)].ways)
    if (holds(s, ki, gen, ndn, nlen)) return &s;
  return nullptr;
}

void kvt_dn_levels_put(kvt_info *ki, std::uint64_t gen, const char *ndn, std::size_t nlen,
                       const char *dn, std::size_t len, const ID *ids, int levels, ID count) {
  if (gen == KVT_DN_GEN_NONE || levels < 1 || levels > KvtAncestors::kMax ||
      nlen > KvtDnLevels::kRoom || len > KvtDnLevels::kRoom)
    return;
  DnLevelsSet &set = table().sets[set_of(ndn, nlen)];
  KvtDnLevels *slot = nullptr;
  // A record of the same DN, else one of another generation or database, is replaced first.
  for (KvtDnLevels &s : set.ways)
    if (holds(s, ki, gen, ndn, nlen)) return;
  for (KvtDnLevels &s : set.ways)
    if (s.dl_ki != ki || s.dl_gen != gen) {
      slot = &s;
      break;
    }
  if (slot == nullptr) {
    slot = &set.ways[set.next];
    set.next = (set.next + 1) % kWays;
  }
  KvtDnLevels &s = *slot;
  s.dl_ki = ki;
  s.dl_gen = gen;
  std::memcpy(s.dl_ids, ids, sizeof(ID) * static_cast<std::size_t>(levels));
  s.dl_levels = levels;
  s.dl_count = count;
  s.dl_nlen = nlen;
  s.dl_len = len;
  if (nlen != 0) std::memcpy(s.dl_ndn, ndn, nlen);
  if (len != 0) std::memcpy(s.dl_dn, dn, len);
}

bool kvt_dn_parent_find(kvt_info *ki, std::uint64_t gen, ID id, ID *parent) {
  if (gen == KVT_DN_GEN_NONE || thread_table == nullptr) return false;
  const DnParent &p = thread_table->parents[id % kParents];
  if (p.dp_ki != ki || p.dp_gen != gen || p.dp_id != id) return false;
  *parent = p.dp_parent;
  return true;
}

void kvt_dn_parent_put(kvt_info *ki, std::uint64_t gen, ID id, ID parent) {
  if (gen == KVT_DN_GEN_NONE) return;
  table().parents[id % kParents] = DnParent{ki, gen, id, parent};
}

namespace {

template <std::size_t Room>
const KvtValue *record_find(const RecordSlot<Room> &r, kvt_info *ki, std::uint64_t gen, ID id) {
  return r.rs_ki == ki && r.rs_gen == gen && r.rs_id == id ? &r.rs_value : nullptr;
}

template <std::size_t Room>
void record_put(RecordSlot<Room> &r, kvt_info *ki, std::uint64_t gen, ID id,
                const KvtValue &record) {
  r.rs_ki = ki;
  r.rs_gen = gen;
  r.rs_id = id;
  std::memcpy(r.rs_record, record.mv_data, record.mv_size);
  r.rs_value = KvtValue{record.mv_size, r.rs_record};
}

}  // namespace

const KvtValue *kvt_dn_self_find(kvt_info *ki, std::uint64_t gen, ID id) {
  if (gen == KVT_DN_GEN_NONE || thread_table == nullptr) return nullptr;
  return record_find(thread_table->selves[id % kSelves], ki, gen, id);
}

void kvt_dn_self_put(kvt_info *ki, std::uint64_t gen, ID id, const KvtValue &self) {
  if (gen == KVT_DN_GEN_NONE || self.mv_size > DnSelf::kRoom) return;
  record_put(table().selves[id % kSelves], ki, gen, id, self);
}

bool kvt_key_kept_find(kvt_info *ki, std::uint64_t gen, KvtDbi dbi, const berval *key, ID *ids,
                       int *rc) {
  if (gen == KVT_DN_GEN_NONE || thread_table == nullptr || key->bv_len > KeptKey::kKeyRoom)
    return false;
  const KeptKey &k = thread_table->keys[key_slot(dbi, key)];
  if (!holds(k, ki, gen, dbi, key)) return false;
  *rc = k.kk_rc;
  if (k.kk_rc == 0) std::memcpy(ids, k.kk_ids, sizeof(ID) * (kept_length(k.kk_ids) + 1));
  return true;
}

void kvt_key_kept_put(kvt_info *ki, std::uint64_t gen, KvtDbi dbi, const berval *key,
                      const ID *ids, int rc) {
  if (gen == KVT_DN_GEN_NONE || key->bv_len > KeptKey::kKeyRoom) return;
  if (rc != 0 && rc != KVT_NOTFOUND) return;
  const ID n = rc != 0 ? 0 : kept_length(ids);
  if (n > KeptKey::kMaxIds) return;
  KeptKey &k = table().keys[key_slot(dbi, key)];
  k.kk_ki = ki;
  k.kk_gen = gen;
  k.kk_dbi = dbi;
  k.kk_rc = rc;
  k.kk_len = key->bv_len;
  if (key->bv_len != 0) std::memcpy(k.kk_key, key->bv_val, key->bv_len);
  if (rc == 0) std::memcpy(k.kk_ids, ids, sizeof(ID) * (n + 1));
}

const KvtValue *kvt_record_kept_find(kvt_info *ki, std::uint64_t gen, ID id) {
  if (gen == KVT_DN_GEN_NONE || thread_table == nullptr) return nullptr;
  return record_find(thread_table->records[id % kKeptRecords], ki, gen, id);
}

void kvt_record_kept_put(kvt_info *ki, std::uint64_t gen, ID id, const KvtValue &record) {
  if (gen == KVT_DN_GEN_NONE || record.mv_size == 0 || record.mv_size > KeptRecord::kRoom)
    return;
  record_put(table().records[id % kKeptRecords], ki, gen, id, record);
}

bool kvt_assertion_may_keep(std::uint64_t gen, const KvtAssertionRead &read) {
  return gen != KVT_DN_GEN_NONE && fits(read);
}

bool kvt_assertion_kept_find(kvt_info *ki, std::uint64_t gen, const KvtAssertionRead &read,
                             ID *ids) {
  if (!kvt_assertion_may_keep(gen, read) || thread_table == nullptr) return false;
  const KeptAssertion &a = thread_table->assertions[assertion_slot(read)];
  if (!holds(a, ki, gen, read)) return false;
  std::memcpy(ids, a.ka_ids, sizeof(ID) * (kept_length(a.ka_ids) + 1));
  return true;
}

void kvt_assertion_kept_put(kvt_info *ki, std::uint64_t gen, const KvtAssertionRead &read,
                            const ID *ids) {
  if (!kvt_assertion_may_keep(gen, read)) return;
  const ID n = kept_length(ids);
  if (n > KeptAssertion::kMaxIds) return;
  KeptAssertion &a = table().assertions[assertion_slot(read)];
  a.ka_ki = ki;
  a.ka_gen = gen;
  a.ka_dbi = read.dbi;
  a.ka_ad = read.ad;
  a.ka_rule = read.rule;
  a.ka_mask = read.mask;
  a.ka_prefix_len = read.prefix->bv_len;
  a.ka_value_len = read.value->bv_len;
  if (read.prefix->bv_len != 0) std::memcpy(a.ka_bytes, read.prefix->bv_val, read.prefix->bv_len);
  if (read.value->bv_len != 0)
    std::memcpy(a.ka_bytes + read.prefix->bv_len, read.value->bv_val, read.value->bv_len);
  std::memcpy(a.ka_ids, ids, sizeof(ID) * (n + 1));
}
