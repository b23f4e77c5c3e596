// The recursive mutex: a plain mutex guards an owner, a depth and a count of waiters, and
// waiters sleep on a condition variable until the owner's last unlock.
#include "internal.h"

#include <cerrno>
#include "vds/ber.h"

namespace {

// Fetches and checks the record behind a handle; the names are those the assertions print.
RecursiveMutex *checked(ldap_pvt_thread_rmutex_t *rmutex) {
  BER_ASSERT(rmutex != NULL);
  RecursiveMutex *rm = *rmutex;
  BER_ASSERT(rm != NULL);
  BER_ASSERT(rm->ltrm_valid == LDAP_PVT_THREAD_RMUTEX_VALID);
  return rm;
}

void check_counts(const RecursiveMutex *rm) {
  BER_ASSERT(rm->ltrm_depth >= 0);
  BER_ASSERT(rm->ltrm_waits >= 0);
}

bool owned_by(const RecursiveMutex *rm, ldap_pvt_thread_t thread) {
  return rm->ltrm_depth > 0 && pthread_equal(rm->ltrm_owner, thread);
}

// Shared by lock and trylock: 0 once the caller holds it, EINVAL when `wait` is false and
// another thread owns it.
int acquire(ldap_pvt_thread_rmutex_t *rmutex, ldap_pvt_thread_t owner, bool wait) {
  RecursiveMutex *rm = checked(rmutex);
  ldap_pvt_thread_mutex_lock(&rm->ltrm_mutex);
  check_counts(rm);
  if (rm->ltrm_depth > 0 && !pthread_equal(rm->ltrm_owner, owner)) {
    if (!wait) {
      ldap_pvt_thread_mutex_unlock(&rm->ltrm_mutex);
      return EINVAL;
    }
    rm->ltrm_waits++;
    while (rm->ltrm_depth > 0) ldap_pvt_thread_cond_wait(&rm->ltrm_cond, &rm->ltrm_mutex);
    rm->ltrm_waits--;
    check_counts(rm);
  }
  rm->ltrm_owner = owner;
  rm->ltrm_depth++;
  ldap_pvt_thread_mutex_unlock(&rm->ltrm_mutex);
  return 0;
}

}  // namespace

int ldap_pvt_thread_rmutex_init(ldap_pvt_thread_rmutex_t *rmutex) {
  BER_ASSERT(rmutex != NULL);
  auto *rm = static_cast<RecursiveMutex *>(ber_memcalloc(1, sizeof(RecursiveMutex)));
  if (rm == nullptr) return -10;
  ldap_pvt_thread_mutex_init(&rm->ltrm_mutex);
  ldap_pvt_thread_cond_init(&rm->ltrm_cond);
  rm->ltrm_valid = LDAP_PVT_THREAD_RMUTEX_VALID;
  *rmutex = rm;
  return 0;
}

int ldap_pvt_thread_rmutex_destroy(ldap_pvt_thread_rmutex_t *rmutex) {
  RecursiveMutex *rm = checked(rmutex);
  ldap_pvt_thread_mutex_lock(&rm->ltrm_mutex);
  check_counts(rm);
  if (rm->ltrm_depth > 0 || rm->ltrm_waits > 0) {
    ldap_pvt_thread_mutex_unlock(&rm->ltrm_mutex);
    return EINVAL;
  }
  rm->ltrm_valid = 0;
  ldap_pvt_thread_mutex_unlock(&rm->ltrm_mutex);
  ldap_pvt_thread_mutex_destroy(&rm->ltrm_mutex);
  ldap_pvt_thread_cond_destroy(&rm->ltrm_cond);
  ber_memfree(rm);
  *rmutex = nullptr;
  return 0;
}

int ldap_pvt_thread_rmutex_lock(ldap_pvt_thread_rmutex_t *rmutex, ldap_pvt_thread_t owner) {
  return acquire(rmutex, owner, true);
}

int ldap_pvt_thread_rmutex_trylock(ldap_pvt_thread_rmutex_t *rmutex, ldap_pvt_thread_t owner) {
  return acquire(rmutex, owner, false);
}

int ldap_pvt_thread_rmutex_unlock(ldap_pvt_thread_rmutex_t *rmutex, ldap_pvt_thread_t owner) {
  RecursiveMutex *rm = checked(rmutex);
  ldap_pvt_thread_mutex_lock(&rm->ltrm_mutex);
  check_counts(rm);
  if (!owned_by(rm, owner)) {
    ldap_pvt_thread_mutex_unlock(&rm->ltrm_mutex);
    return EINVAL;
  }
  if (--rm->ltrm_depth == 0) {
    rm->ltrm_owner = ldap_pvt_thread_t{};
    if (rm->ltrm_waits > 0) ldap_pvt_thread_cond_signal(&rm->ltrm_cond);
  }
  check_counts(rm);
  ldap_pvt_thread_mutex_unlock(&rm->ltrm_mutex);
  return 0;
}
