// The attribute description table: stored entries name their attributes by a number of this
// database, recorded in "ad2i" (number -> canonical name) and mirrored in ki_ads (number ->
// description) and ki_adxs (description index -> number).
//
// Numbers handed out by a write transaction are usable at once inside it, but become part of
// the tables for good only when it commits: an aborted transaction rolls its "ad2i" records
// back, so its numbers are taken back too, and the next transaction hands them out again.
#include "backends/kvt/kvt_backend.h"
#include "base/log.h"
#include "schema/attribute_description.h"

namespace {

// A commit that found no page left: the store's map size is the database's maxsize setting.
constexpr char kDatabaseFull[] =
    "kvt: database in \"%s\" is full at its maxsize of %llu bytes: raise maxsize to store more\n";

// Loads the records above ki_numads; the caller holds ki_ad_mutex.
int ad_read_locked(kvt_info *ki, KvtTxnHandle *txn) {
  KvtCursorHandle *mc = nullptr;
  int rc = kvt_cursor_open(txn, ki->ki_dbis[KVT_AD2I], &mc);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "kvt_ad_read: cursor_open failed %s(%d)\n", kvt_strerror(rc), rc);
    return rc;
  }
  // Records found while no number is outstanding were committed by another writer.
  const bool settled = ki->ki_numads == ki->ki_ad_committed;
  std::uint32_t n = static_cast<std::uint32_t>(ki->ki_numads) + 1;
  KvtValue key{sizeof n, &n};
  KvtValue data{};
  rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_SEEK);
  while (rc == 0) {
    if (n >= static_cast<std::uint32_t>(KVT_MAX_ADS)) {
      vds_log(VDS_LOG_ANY, "kvt_adb_read: too many AttributeDescriptions in use\n");
      rc = LDAP_OTHER;
      break;
    }
    berval name{data.mv_size, static_cast<char *>(data.mv_data)};
    AttributeDescription *ad = nullptr;
    const char *text = nullptr;
    if (vds_bv2ad(&name, &ad, &text) != 0) {
      // A name the schema no longer defines keeps its number on an undefined description.
      ad = nullptr;
      vds_bv2undef_ad(&name, &ad, &text, 0);
      ki->ki_ads[n] = ad;
    } else if (ad->ad_index > 0xFFFF) {
      vds_log(VDS_LOG_ANY, "kvt_adb_read: too many AttributeDescriptions in use\n");
      rc = LDAP_OTHER;
      break;
    } else {
      ki->ki_adxs[ad->ad_index] = static_cast<int>(n);
      ki->ki_ads[n] = ad;
    }
    ++n;
    rc = kvt_cursor_get(mc, &key, &data, KVT_CUR_NEXT);
  }
  if (rc != LDAP_OTHER) ki->ki_numads = static_cast<int>(n) - 1;
  if (settled) ki->ki_ad_committed = ki->ki_numads;
  kvt_cursor_close(mc);
  return rc == KVT_NOTFOUND ? 0 : rc;
}

}  // namespace

int kvt_ad_read(kvt_info *ki, KvtTxnHandle *txn) {
  MutexLock lock(&ki->ki_ad_mutex);
  return ad_read_locked(ki, txn);
}

int kvt_ad_get(kvt_info *ki, KvtTxnHandle *txn, AttributeDescription *ad) {
  MutexLock lock(&ki->ki_ad_mutex);
  int rc = ad_read_locked(ki, txn);
  if (rc == 0 && ki->ki_adxs[ad->ad_index] == 0) {
    std::uint32_t n = static_cast<std::uint32_t>(ki->ki_numads) + 1;
    if (n >= static_cast<std::uint32_t>(KVT_MAX_ADS)) {
      vds_log(VDS_LOG_ANY, "kvt_adb_read: too many AttributeDescriptions in use\n");
      rc = LDAP_OTHER;
    } else {
      KvtValue key{sizeof n, &n};
      KvtValue data{ad->ad_name.bv_len, ad->ad_name.bv_val};
      rc = kvt_put(txn, ki->ki_dbis[KVT_AD2I], &key, &data, 0);
      if (rc != 0) {
        vds_log(VDS_LOG_ANY, "kvt_ad_get: kvt_put failed %s(%d)\n", kvt_strerror(rc), rc);
      } else {
        ki->ki_adxs[ad->ad_index] = static_cast<int>(n);
        ki->ki_ads[n] = ad;
        ki->ki_numads = static_cast<int>(n);
      }
    }
  }
  return rc;
}

int kvt_txn_commit_w(kvt_info *ki, KvtTxnHandle *txn) {
  int rc = 0;
  {
    MutexLock lock(&ki->ki_ad_mutex);
    rc = kvt_txn_commit(txn);
    kvt_dn_gen_ended_locked(ki, txn);
    if (rc == 0) {
      ki->ki_ad_committed = ki->ki_numads;
      return 0;
    }
  }
  if (rc == KVT_MAP_FULL) {
    vds_log(VDS_LOG_ANY, kDatabaseFull, ki->ki_dir != nullptr ? ki->ki_dir : "",
            static_cast<unsigned long long>(ki->ki_mapsize));
  }
  // A failed commit keeps the previous state, so the numbers go back as after an abort.
  kvt_txn_abort_w(ki, nullptr);
  return rc;
}

namespace {

// Forgets the attribute numbers above `keep`; ki_ad_mutex held.
void take_back_locked(kvt_info *ki, int keep) {
  for (int n = keep + 1; n <= ki->ki_numads; ++n) {
    AttributeDescription *ad = ki->ki_ads[n];
    ki->ki_ads[n] = nullptr;
    if (ad != nullptr && ad->ad_index < static_cast<std::uint32_t>(KVT_MAX_ADS) &&
        ki->ki_adxs[ad->ad_index] == n)
      ki->ki_adxs[ad->ad_index] = 0;
  }
  if (ki->ki_numads > keep) ki->ki_numads = keep;
}

}  // namespace

void kvt_txn_abort_w(kvt_info *ki, KvtTxnHandle *txn) {
  MutexLock lock(&ki->ki_ad_mutex);
  kvt_txn_abort(txn);
  kvt_dn_gen_ended_locked(ki, txn);
  take_back_locked(ki, ki->ki_ad_committed);
}

void kvt_txn_abort_child_w(kvt_info *ki, KvtTxnHandle *child, int numads) {
  MutexLock lock(&ki->ki_ad_mutex);
  kvt_txn_abort(child);
  take_back_locked(ki, numads);
}
