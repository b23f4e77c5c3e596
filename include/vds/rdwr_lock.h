// Scoped holders of the thread library's reader-writer locks, the counterparts of MutexLock:
// each takes the lock in its mode for a scope, shared (ReadLock) or exclusive (WriteLock).
#pragma once

#include "vds/threads.h"

class ReadLock {
 public:
  explicit ReadLock(ldap_pvt_thread_rdwr_t *rw) : rw_(rw) { ldap_pvt_thread_rdwr_rlock(rw_); }
  ~ReadLock() { ldap_pvt_thread_rdwr_runlock(rw_); }
  ReadLock(const ReadLock &) = delete;
  ReadLock &operator=(const ReadLock &) = delete;

 private:
  ldap_pvt_thread_rdwr_t *rw_;
};

class WriteLock {
 public:
  explicit WriteLock(ldap_pvt_thread_rdwr_t *rw) : rw_(rw) { ldap_pvt_thread_rdwr_wlock(rw_); }
  ~WriteLock() { ldap_pvt_thread_rdwr_wunlock(rw_); }
  WriteLock(const WriteLock &) = delete;
  WriteLock &operator=(const WriteLock &) = delete;

 private:
  ldap_pvt_thread_rdwr_t *rw_;
};
