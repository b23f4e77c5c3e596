// The least of the neighbouring services the update and compare handlers call: controls are
// left unread, the root DSE carries its object class,
// access and attribute queries fetch the entry through the database that holds its DN, and
// CSNs are made from the clock with a counter within the microsecond.
#include "frontend/update_services.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "access/access.h"
#include "core/backend_checks.h"
#include "core/frontend_db.h"
#include "core/globals.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

// The last CSN time handed out and the changes made within it.
std::mutex csn_mutex;
long csn_last_sec = 0;
long csn_last_usec = 0;
int csn_count = 0;

bool same_dn(const berval *a, const berval *b) {
  return a->bv_len == b->bv_len && std::memcmp(a->bv_val, b->bv_val, a->bv_len) == 0;
}

// The entry of the DN: the target when it is that entry, else fetched (fetched set).
int entry_of(Operation *op, Entry *target, berval *edn, Entry **e, bool *fetched) {
  *fetched = false;
  if (target != nullptr && same_dn(&target->e_nname, edn)) {
    *e = target;
    return LDAP_SUCCESS;
  }
  const int rc = fe_entry_get_rw(op, edn, nullptr, nullptr, 0, e);
  if (rc == LDAP_SUCCESS) *fetched = true;
  return rc;
}

}  // namespace

int get_ctrls(Operation *, Reply *rs, int) {
  rs->sr_err = LDAP_SUCCESS;
  return LDAP_SUCCESS;
}

int root_dse_info(Connection *, Entry **entry, const char **) {
  Entry *e = entry_alloc();
  e->e_name.bv_val = ch_strdup("");
  e->e_nname.bv_val = ch_strdup("");
  berval top = BER_BVC("top");
  if (attr_merge_normalize_one(e, vds_schema.si_ad_objectClass, &top, nullptr) != 0) {
    entry_free(e);
    return LDAP_OTHER;
  }
  *entry = e;
  return LDAP_SUCCESS;
}

int backend_access(Operation *op, Entry *target, berval *edn, AttributeDescription *entry_at,
                   berval *nval, AccessLevel access, PrivilegeMask *mask) {
  Entry *e = nullptr;
  bool fetched = false;
  int rc = entry_of(op, target, edn, &e, &fetched);
  if (rc != LDAP_SUCCESS) return LDAP_INSUFFICIENT_ACCESS;
  rc = access_allowed_mask(op, e, entry_at, nval, access, nullptr, mask) ? LDAP_SUCCESS
                                                                         : LDAP_INSUFFICIENT_ACCESS;
  if (fetched) fe_entry_release_rw(op, e, 0);
  return rc;
}

int backend_attribute(Operation *op, Entry *target, berval *edn, AttributeDescription *entry_at,
                      BervalArray *vals, AccessLevel access) {
  *vals = nullptr;
  Entry *e = nullptr;
  bool fetched = false;
  int rc = entry_of(op, target, edn, &e, &fetched);
  if (rc != LDAP_SUCCESS) return rc;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  rc = LDAP_NO_SUCH_ATTRIBUTE;
  if (Attribute *a = attr_find(e->e_attrs, entry_at); a != nullptr) {
    rc = LDAP_INSUFFICIENT_ACCESS;
    if (access == VDS_ACL_NONE ||
        access_allowed_mask(op, e, entry_at, nullptr, access, nullptr, nullptr)) {
      rc = LDAP_SUCCESS;
      for (std::uint32_t i = 0; i < a->a_numvals; ++i) {
        if (access != VDS_ACL_NONE &&
            !access_allowed_mask(op, e, entry_at, &a->a_nvals[i], access, nullptr, nullptr))
          continue;
        berval copy;
        ber_dupbv_x(&copy, &a->a_nvals[i], memctx);
        ber_bvarray_add_x(vals, &copy, memctx);
      }
      if (*vals == nullptr) rc = LDAP_INSUFFICIENT_ACCESS;
    }
  }
  if (fetched) fe_entry_release_rw(op, e, 0);
  return rc;
}

int vds_null_cb(Operation *, Reply *) { return 0; }

int vds_get_csn(Operation *op, berval *csn, int manage) {
  if (csn == nullptr) return LDAP_OTHER;
  timeval now{};
  gettimeofday(&now, nullptr);
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(csn_mutex);
    // A clock that steps back keeps the last time, so CSNs only grow.
    if (now.tv_sec < csn_last_sec || (now.tv_sec == csn_last_sec && now.tv_usec <= csn_last_usec)) {
      now.tv_sec = csn_last_sec;
      now.tv_usec = csn_last_usec;
      count = ++csn_count;
    } else {
      csn_last_sec = now.tv_sec;
      csn_last_usec = now.tv_usec;
      csn_count = 0;
    }
  }
  std::tm utc{};
  const std::time_t secs = now.tv_sec;
  gmtime_r(&secs, &utc);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &utc);
  const int n = std::snprintf(csn->bv_val, csn->bv_len, "%s.%06ldZ#%06x#%03x#%06x", stamp,
                              static_cast<long>(now.tv_usec), count, vds_serverID, 0);
  csn->bv_len = n > 0 && static_cast<ber_len_t>(n) < csn->bv_len ? static_cast<ber_len_t>(n) : 0;
  if (manage && csn->bv_len != 0) vds_queue_csn(op, csn);
  return LDAP_SUCCESS;
}

void vds_queue_csn(Operation *op, berval *csn) {
  if (!BER_BVISNULL(&op->o_csn)) ber_memfree_x(op->o_csn.bv_val, op->o_hdr->oh_tmp_memctx);
  ber_dupbv_x(&op->o_csn, csn, op->o_hdr->oh_tmp_memctx);
}
