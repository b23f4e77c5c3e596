// The DN index upgrade: link records of the older form (no subtree count) get the count of
// the subtree below them appended. The tree is walked depth first and every entry's link is
// rewritten after its children, so the counts are complete when written. Records are told
// apart one by one, so a run that was stopped resumes where the older form remains, and a
// second run changes nothing.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "backends/kvt/dn_records.h"
#include "backends/kvt/kvt_backend.h"
#include "backends/kvt/kvt_tools.h"
#include "base/log.h"
#include "vds/util.h"

namespace {

// The work area: one level per RDN of the deepest DN, one saved link record per level.
constexpr int kMaxLevels = 2048;
constexpr std::size_t kMaxLinkRecord = 512;
constexpr unsigned long kConvertedPerCommit = 1000;

struct Level {
  ID id;
  std::size_t size;
  unsigned char rec[kMaxLinkRecord];
};

const char *first_suffix(BackendDB *be) {
  return be->be_suffix != nullptr && be->be_suffix[0].bv_val != nullptr ? be->be_suffix[0].bv_val
                                                                        : "";
}

// The bytes after a link record's RDN: sizeof(ID) in the older form, two IDs in the current
// one; 0 when the record does not hold together.
std::size_t link_tail(const unsigned char *rec, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t nlen = kvt_dn::nrdn_length(rec);
  if (nlen + 3 > size) return 0;
  const void *nul = std::memchr(rec + 3 + nlen, '\0', size - 3 - nlen);
  if (nul == nullptr) return 0;
  const std::size_t used = static_cast<std::size_t>(static_cast<const unsigned char *>(nul) - rec) + 1;
  const std::size_t tail = size - used;
  return tail == sizeof(ID) || tail == 2 * sizeof(ID) ? tail : 0;
}

class Upgrade {
 public:
  Upgrade(BackendDB *be, kvt_info *ki) : be_(be), ki_(ki), levels_(kMaxLevels), counts_(kMaxLevels) {}
  ~Upgrade() {
    if (mc_ != nullptr) kvt_cursor_close(mc_);
    if (txn_ != nullptr) kvt_txn_abort_w(ki_, txn_);
    if (meter_on_) {
      lutil_meter_update(&meter_, converted_, 1);
      lutil_meter_close(&meter_);
    }
  }

  int run(unsigned long entries) {
    if (isatty(STDERR_FILENO) &&
        lutil_meter_open(&meter_, &lutil_meter_text_display, &lutil_meter_linear_estimator,
                         entries) == 0)
      meter_on_ = true;
    int rc = kvt_txn_begin(ki_->ki_env, nullptr, 0, &txn_);
    if (rc != 0) return fail("kvt_txn_begin", rc);
    rc = kvt_cursor_open(txn_, ki_->ki_dbis[KVT_DN2I], &mc_);
    if (rc != 0) return fail("kvt_cursor_open", rc);
    rc = walk();
    if (rc != 0) return rc;
    kvt_cursor_close(mc_);
    mc_ = nullptr;
    rc = kvt_txn_commit_w(ki_, txn_);
    txn_ = nullptr;
    if (rc != 0) return fail("kvt_txn_commit(2)", rc);
    ki_->ki_flags &= ~KVT_INFO_DN_INDEX_OLD;
    return 0;
  }

 private:
  int fail(const char *step, int rc) {
    vds_log(VDS_LOG_ANY, "kvt_dn2id_upgrade: %s failed, %s (%d)\n", step, kvt_strerror(rc), rc);
    return rc;
  }

  // Saves the link record at the cursor as level d: 0, or -1 when the work area cannot hold it.
  int push(int d, const KvtValue &data) {
    if (d >= kMaxLevels) {
      vds_log(VDS_LOG_ANY,
              "kvt_dn2id_upgrade: database %s: DN index deeper than %d levels; not upgraded\n",
              first_suffix(be_), kMaxLevels);
      return -1;
    }
    const auto *rec = static_cast<const unsigned char *>(data.mv_data);
    const std::size_t tail = link_tail(rec, data.mv_size);
    if (data.mv_size > kMaxLinkRecord || tail == 0) {
      vds_log(VDS_LOG_ANY,
              "kvt_dn2id_upgrade: database %s: DN index record of %lu bytes not upgraded "
              "(at most %lu)\n",
              first_suffix(be_), static_cast<unsigned long>(data.mv_size),
              static_cast<unsigned long>(kMaxLinkRecord));
      return -1;
    }
    Level &l = levels_[static_cast<std::size_t>(d)];
    l.size = data.mv_size;
    std::memcpy(l.rec, rec, data.mv_size);
    l.id = kvt_dn::id_at(rec, data.mv_size - tail);
    return 0;
  }

  // Positions at the entry's self record and counts its records: 0 with *children set.
  int enter(ID id, bool *children) {
    KvtValue key{sizeof id, &id}, data{};
    int rc = kvt_cursor_get(mc_, &key, &data, KVT_CUR_SEEK);
    if (rc != 0) return fail("kvt_cursor_get", rc);
    std::size_t n = 0;
    rc = kvt_cursor_count(mc_, &n);
    if (rc != 0) return fail("kvt_cursor_count", rc);
    *children = n > 1;
    return 0;
  }

  int position_exact(ID key_id, const Level &l, const char *step) {
    ID key = key_id;
    KvtValue k{sizeof key, &key};
    KvtValue d{l.size, const_cast<unsigned char *>(l.rec)};
    const int rc = kvt_cursor_get(mc_, &k, &d, KVT_CUR_KEY_DATA);
    return rc != 0 ? fail(step, rc) : 0;
  }

  // Level d's entry has been walked: its count goes to its parent and, in the older form, into
  // its link record.
  int finish(int d) {
    counts_[static_cast<std::size_t>(d - 1)] += counts_[static_cast<std::size_t>(d)];
    Level &l = levels_[static_cast<std::size_t>(d)];
    const ID parent = levels_[static_cast<std::size_t>(d - 1)].id;
    int rc = position_exact(parent, l, "kvt_cursor_get(BOTH)");
    if (rc != 0) return rc;
    if (link_tail(l.rec, l.size) != sizeof(ID)) return 0;  // already in the current form
    const ID count = counts_[static_cast<std::size_t>(d)];
    std::memcpy(l.rec + l.size, &count, sizeof count);
    l.size += sizeof count;
    rc = kvt_cursor_del(mc_, 0);
    if (rc != 0) return fail("kvt_cursor_del", rc);
    ID key = parent;
    KvtValue k{sizeof key, &key};
    KvtValue data{l.size, l.rec};
    rc = kvt_cursor_put(mc_, &k, &data, 0);
    if (rc != 0) return fail("kvt_cursor_put", rc);
    ++converted_;
    if (meter_on_) lutil_meter_update(&meter_, converted_, 0);
    if (converted_ % kConvertedPerCommit != 0) return 0;
    kvt_cursor_close(mc_);
    mc_ = nullptr;
    rc = kvt_txn_commit_w(ki_, txn_);
    txn_ = nullptr;
    if (rc != 0) return fail("kvt_txn_commit", rc);
    rc = kvt_txn_begin(ki_->ki_env, nullptr, 0, &txn_);
    if (rc != 0) {
      txn_ = nullptr;
      return fail("kvt_txn_begin(2)", rc);
    }
    rc = kvt_cursor_open(txn_, ki_->ki_dbis[KVT_DN2I], &mc_);
    if (rc != 0) {
      mc_ = nullptr;
      return fail("kvt_cursor_open(2)", rc);
    }
    return position_exact(parent, l, "kvt_cursor_get(2)");
  }

  // Depth first from the virtual root (ID 0, level 0): every entry is entered (its records
  // counted), its children walked, then it is finished.
  int walk() {
    levels_[0].id = 0;
    counts_[0] = 1;
    int d = 0;
    bool children = false;
    int rc = enter(0, &children);
    if (rc != 0 || !children) return rc;
    KvtValue key{}, data{};
    for (;;) {
      // The cursor stands on the self record of level d's entry, which has children: its first
      // link is the next duplicate.
      rc = kvt_cursor_get(mc_, &key, &data, KVT_CUR_NEXT_DUP);
      if (rc != 0) return fail("kvt_cursor_get", rc);
      if (push(d + 1, data) != 0) return -1;
      ++d;
      counts_[static_cast<std::size_t>(d)] = 1;
      rc = enter(levels_[static_cast<std::size_t>(d)].id, &children);
      if (rc != 0) return rc;
      // Finish upward until an entry with children is entered.
      while (!children) {
        rc = finish(d);
        if (rc != 0) return rc;
        rc = kvt_cursor_get(mc_, &key, &data, KVT_CUR_NEXT_DUP);
        if (rc == 0) {
          if (push(d, data) != 0) return -1;
          counts_[static_cast<std::size_t>(d)] = 1;
          rc = enter(levels_[static_cast<std::size_t>(d)].id, &children);
          if (rc != 0) return rc;
          continue;
        }
        if (rc != KVT_NOTFOUND) return fail("kvt_cursor_get", rc);
        --d;
        if (d == 0) return 0;
      }
    }
  }

  BackendDB *be_;
  kvt_info *ki_;
  std::vector<Level> levels_;
  std::vector<ID> counts_;
  KvtTxnHandle *txn_ = nullptr;
  KvtCursorHandle *mc_ = nullptr;
  unsigned long converted_ = 0;
  ProgressMeter meter_{};
  bool meter_on_ = false;
};

}  // namespace

int kvt_dn2id_upgrade(BackendDB *be) {
  auto *ki = static_cast<kvt_info *>(be->be_private);
  if ((ki->ki_flags & KVT_INFO_DN_INDEX_OLD) == 0) {
    vds_log(VDS_LOG_ANY, "database %s: No upgrade needed.\n", first_suffix(be));
    return 0;
  }
  KvtTxnHandle *rtxn = nullptr;
  int rc = kvt_txn_begin(ki->ki_env, nullptr, KVT_READ_ONLY, &rtxn);
  if (rc != 0) return rc;
  KvtStat st{};
  rc = kvt_stat(rtxn, ki->ki_dbis[KVT_ID2E], &st);
  kvt_txn_abort(rtxn);
  if (rc != 0) return rc;
  if (st.entries == 0) return 0;
  Upgrade upgrade(be, ki);
  return upgrade.run(static_cast<unsigned long>(st.entries));
}
