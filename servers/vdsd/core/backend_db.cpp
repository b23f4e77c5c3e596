// Databases: creation with the frontend's defaults, their place in the ordered list, their
// destruction, and the selection of the database that holds a DN.
#include <cstdio>
#include <cstring>

#include "core/backend.h"
#include "memory/memory.h"
#include "model/attribute_name.h"
#include "vds/util.h"

// bdl_last holds the address of the link to fill next: bdl_first while the list is empty, else the
// last database's be_next. Appending thus needs no special case for an empty list.
BackendDBList backendDB = {nullptr, &backendDB.bdl_first};
int nBackendDB = 0;
BackendDB *frontendDB = nullptr;
// This hook and the next must be set before any database is destroyed, since they are called
// without a null test.
void (*vds_acl_destroy)(AccessRule *list) = nullptr;
void (*vds_limits_destroy)(LimitsRule **lr) = nullptr;

namespace {

constexpr std::uint32_t kDefaultMaxDeref = 15;

// Removes the database from backendDB; false when it is not there.
bool unlink_db(BackendDB *be) {
  // Walks the links rather than the databases, so removing the first one is no special case.
  for (BackendDB **link = &backendDB.bdl_first; *link != nullptr; link = &(*link)->be_next) {
    if (*link != be) continue;
    *link = be->be_next;
    // When the last database goes, bdl_last still points into it; it is moved back to the link
    // before, or the next append would write into a removed database.
    if (backendDB.bdl_last == &be->be_next) backendDB.bdl_last = link;
    be->be_next = nullptr;
    return true;
  }
  return false;
}

void free_bv(berval *bv) {
  ch_free(bv->bv_val);
  BER_BVZERO(bv);
}

// Secrets are wiped before their memory goes.
void free_secret(berval *bv) {
  // explicit_bzero is used because a compiler may drop a plain memset just before the memory is
  // freed.
  if (bv->bv_val != nullptr) explicit_bzero(bv->bv_val, bv->bv_len);
  free_bv(bv);
}

}  // namespace

// With a null be, the database is allocated, counted and linked here; otherwise the caller's
// storage is filled and neither the list nor nBackendDB changes. Returns null for an unknown type
// or a failed init.
BackendDB *backend_db_init(const char *type, BackendDB *be, int idx, SetupReply *cr) {
  BackendType *bi = backend_info(type);
  if (bi == nullptr) {
    std::fprintf(stderr, "Unrecognized database type (%s)\n", type);
    return nullptr;
  }

  const bool made_here = be == nullptr;
  if (made_here) {
    be = static_cast<BackendDB *>(ch_calloc(1, sizeof(BackendDB)));
    // Compared before the count grows: with three databases, index 3 becomes -1 and appends, while
    // index 2 inserts before the third.
    if (idx >= nBackendDB) idx = -1;
    ++nBackendDB;
    backend_db_insert(be, idx);
  }

  be->be_info = bi;
  be->be_self = be;
  BER_ASSERT(frontendDB != NULL);
  be->be_def_limits = frontendDB->be_def_limits;
  be->be_default_access = frontendDB->be_default_access;
  be->be_restrictions = frontendDB->be_restrictions;
  be->be_requires = frontendDB->be_requires;
  // Copied once, so a later change on the frontend does not reach this field, and a non-zero
  // minimum here goes on overriding the frontend's in backend_check_restrictions.
  std::memcpy(be->be_ssf, frontendDB->be_ssf, sizeof be->be_ssf);
  ldap_pvt_thread_mutex_init(&be->be_pending_csn_mutex);
  be->be_max_deref = kDefaultMaxDeref;

  // Runs after the defaults are in place, so the type can replace them.
  const int rc = bi->bi_db_init != nullptr ? bi->bi_db_init(be, cr) : 0;
  if (rc == 0) {
    // Controls are set up with the first database of a type, so the test must precede the
    // increment.
    if (bi->bi_db_count == 0) backend_init_controls(bi);
    ++bi->bi_db_count;
    return be;
  }

  std::fprintf(stderr, "database init failed (%s)\n", type);
  // Undoes what was done above, unlinking before freeing so that the list never holds freed
  // memory. A caller's own storage stays with the caller.
  if (made_here) {
    unlink_db(be);
    ldap_pvt_thread_mutex_destroy(&be->be_pending_csn_mutex);
    ch_free(be);
    --nBackendDB;
  }
  return nullptr;
}

void backend_db_insert(BackendDB *be, int idx) {
  if (idx < 0) {
    be->be_next = nullptr;
    *backendDB.bdl_last = be;
    backendDB.bdl_last = &be->be_next;
    return;
  }
  BackendDB **link = &backendDB.bdl_first;
  // An index equal to the number of databases ends on the final null link and appends; a larger
  // one trips the assertion.
  for (int i = 0; i < idx; ++i) {
    BER_ASSERT(*link != NULL);
    link = &(*link)->be_next;
  }
  be->be_next = *link;
  *link = be;
  if (be->be_next == nullptr) backendDB.bdl_last = &be->be_next;
}

void backend_db_move(BackendDB *be, int idx) {
  // Unlinked first, so idx counts among the remaining databases: moving A to 1 in A, B, C gives B,
  // A, C.
  unlink_db(be);
  backend_db_insert(be, idx);
}

void (*vds_syncinfo_free)(SyncInfo *si, int chain) = nullptr;

int backend_num(BackendDB *be) {
  if (be == nullptr) return -1;
  int i = 0;
  for (BackendDB *b = backendDB.bdl_first; b != nullptr; b = b->be_next, ++i)
    if (b == be) return i;
  return -1;
}

// dynamic means the database is linked and on the heap; otherwise its fields are released but the
// struct itself is kept.
void backend_destroy_one(BackendDB *be, int dynamic) {
  if (dynamic) unlink_db(be);
  if (be->be_syncinfo != nullptr && vds_syncinfo_free != nullptr)
    vds_syncinfo_free(be->be_syncinfo, 1);
  be->be_syncinfo = nullptr;
  // Stops the database while its suffixes, root DN and other settings still exist.
  backend_stopdown_one(be);
  ber_bvarray_free(be->be_suffix);
  ber_bvarray_free(be->be_nsuffix);
  be->be_suffix = nullptr;
  be->be_nsuffix = nullptr;
  free_bv(&be->be_rootdn);
  free_bv(&be->be_rootndn);
  free_secret(&be->be_rootpw);
  vds_acl_destroy(be->be_acl);
  be->be_acl = nullptr;
  vds_limits_destroy(be->be_limits);
  be->be_limits = nullptr;
  anlist_free(be->be_extra_attrs, 1, nullptr);
  be->be_extra_attrs = nullptr;
  free_bv(&be->be_update_ndn);
  ber_bvarray_free(be->be_update_refs);
  be->be_update_refs = nullptr;
  ldap_pvt_thread_mutex_destroy(&be->be_pending_csn_mutex);
  if (dynamic) ch_free(be);
}

int backend_destroy(void) {
  while (backendDB.bdl_first != nullptr) backend_destroy_one(backendDB.bdl_first, 1);
  // Types go after the databases, because each database uses its type through be_info while it
  // shuts down.
  for (BackendType *bi = backendInfo.bil_first; bi != nullptr; bi = bi->bi_next)
    if (bi->bi_destroy != nullptr) bi->bi_destroy(bi);
  nBackendInfo = 0;
  backendInfo.bil_first = nullptr;
  backendInfo.bil_last = &backendInfo.bil_first;

  if (frontendDB != nullptr) {
    BackendDB *fe = frontendDB;
    if (fe->be_info->bi_db_destroy != nullptr) fe->be_info->bi_db_destroy(fe, nullptr);
    ber_bvarray_free(fe->be_suffix);
    ber_bvarray_free(fe->be_nsuffix);
    fe->be_suffix = nullptr;
    fe->be_nsuffix = nullptr;
    free_bv(&fe->be_rootdn);
    free_bv(&fe->be_rootndn);
    free_secret(&fe->be_rootpw);
    vds_acl_destroy(fe->be_acl);
    fe->be_acl = nullptr;
    vds_limits_destroy(fe->be_limits);
    fe->be_limits = nullptr;
    ldap_pvt_thread_mutex_destroy(&fe->be_pending_csn_mutex);
    frontendDB = nullptr;
  }
  return 0;
}

// The first match in list order wins, not the longest suffix, so a database for a subtree must
// come before the one that holds its parent.
BackendDB *select_backend(berval *dn, int no_subordinates) {
  const ber_len_t d = dn->bv_len;
  for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next) {
    if (be->be_nsuffix == nullptr || (be->be_flags & VDS_DBFLAG_HIDDEN) != 0) continue;
    for (berval *suffix = be->be_nsuffix; suffix->bv_val != nullptr; ++suffix) {
      if (no_subordinates && (be->be_flags & VDS_DBFLAG_GLUE_SUBORDINATE) != 0) continue;
      const ber_len_t s = suffix->bv_len;
      if (s > d) continue;
      // An empty suffix holds every DN. The comma test below would look at the DN's last byte and
      // reject it.
      if (s == 0) return be;
      // The suffix must end the DN at an RDN boundary.
      if (s != d && dn->bv_val[d - s - 1] != ',') continue;
      // For "ou=a,dc=x" and "dc=x", d is 9 and s is 4: byte 4 is the comma and the comparison
      // starts at byte 5. Both must be normalized.
      if (std::memcmp(suffix->bv_val, dn->bv_val + d - s, s) == 0) return be;
    }
  }
  return nullptr;
}
