// Sessions: variables kept between the rewrites that pass the same cookie.
//
// Lock order: the instance's sessions lock, then a session's mutex, then that session's
// variables lock. No thread takes the sessions lock while it holds a session mutex.
#include <functional>

#include "rewrite-int.h"

using namespace rewrite_detail;

namespace {

// Keeps reference-counted sessions in an AVL tree ordered by cookie address, each with its own
// tree of variables. rewrite_session_init creates a session or adds a reference;
// rewrite_session_find returns one with its mutex locked, and rewrite_session_return must follow
// to unlock it. rewrite_session_delete drops one reference and frees the session on the last,
// while rewrite_session_destroy empties the tree whatever the counts. Cookies are compared as
// addresses and never dereferenced, through std::less because the built-in < guarantees no order
// for unrelated pointers.
int session_cmp(const void *a, const void *b) {
  const void *ca = static_cast<const RewriteSession *>(a)->ls_cookie;
  const void *cb = static_cast<const RewriteSession *>(b)->ls_cookie;
  if (std::less<const void *>()(ca, cb)) return -1;
  return std::less<const void *>()(cb, ca) ? 1 : 0;
}

// Searches with a throwaway key on the stack, which works because session_cmp reads nothing but
// ls_cookie. The caller must hold li_cookies_mutex in either mode.
RewriteSession *lookup(RewriteInfo *info, const void *cookie) {
  RewriteSession key{};
  key.ls_cookie = cookie;
  return static_cast<RewriteSession *>(avl_find(info->li_cookies, &key, session_cmp));
}

// Frees a session that is out of the tree; its mutex is held by the caller.
void free_session(RewriteSession *session) {
  ldap_pvt_thread_rdwr_wlock(&session->ls_vars_mutex);
  rewrite_var_delete(session->ls_vars);
  session->ls_vars = nullptr;
  ldap_pvt_thread_rdwr_wunlock(&session->ls_vars_mutex);
  ldap_pvt_thread_rdwr_destroy(&session->ls_vars_mutex);
  // POSIX leaves destroying a locked mutex undefined, so it is unlocked just before.
  ldap_pvt_thread_mutex_unlock(&session->ls_mutex);
  ldap_pvt_thread_mutex_destroy(&session->ls_mutex);
  ber_memfree(session);
}

// Callback for avl_free. It takes the mutex that free_session expects to be held, and so waits for
// a thread that still has the session from rewrite_session_find.
void free_session_locking(void *tmp) {
  auto *session = static_cast<RewriteSession *>(tmp);
  ldap_pvt_thread_mutex_lock(&session->ls_mutex);
  free_session(session);
}

}  // namespace

// Returns the session unlocked, unlike rewrite_session_find. Each successful call counts as one
// reference: after two calls with a cookie, the first rewrite_session_delete lowers ls_count from
// 2 to 1 and the second frees the session.
RewriteSession *rewrite_session_init(RewriteInfo *info, const void *cookie) {
  BER_ASSERT(info != nullptr && cookie != nullptr);
  // Write mode already for the lookup, because with a gap before the insertion two threads could
  // both miss the cookie and both try to insert it.
  WriteLock lock(&info->li_cookies_mutex);
  if (RewriteSession *session = lookup(info, cookie); session != nullptr) {
    // Reference counts change only under the sessions lock in write mode.
    session->ls_count++;
    return session;
  }

  auto *session = static_cast<RewriteSession *>(ber_memcalloc(1, sizeof(RewriteSession)));
  if (session == nullptr) return nullptr;
  session->ls_cookie = cookie;
  session->ls_count = 1;
  if (ldap_pvt_thread_mutex_init(&session->ls_mutex) != 0) {
    ber_memfree(session);
    return nullptr;
  }
  if (ldap_pvt_thread_rdwr_init(&session->ls_vars_mutex) != 0) {
    ldap_pvt_thread_mutex_destroy(&session->ls_mutex);
    ber_memfree(session);
    return nullptr;
  }
  if (avl_insert(&info->li_cookies, session, session_cmp, avl_dup_error) != 0) {
    ldap_pvt_thread_rdwr_destroy(&session->ls_vars_mutex);
    ldap_pvt_thread_mutex_destroy(&session->ls_mutex);
    ber_memfree(session);
    return nullptr;
  }
  // Raised after the insertion succeeded, so that it matches the node count that
  // rewrite_session_destroy asserts.
  info->li_num_cookies++;
  return session;
}

RewriteSession *rewrite_session_find(RewriteInfo *info, const void *cookie) {
  BER_ASSERT(info != nullptr);
  ReadLock lock(&info->li_cookies_mutex);
  RewriteSession *session = lookup(info, cookie);
  // Locked while the read lock still stands: rewrite_session_delete needs the write lock to unlink
  // a session, so it cannot free this one between the lookup and the lock.
  if (session != nullptr) ldap_pvt_thread_mutex_lock(&session->ls_mutex);
  return session;
}

void rewrite_session_return(RewriteInfo *info, RewriteSession *session) {
  BER_ASSERT(info != nullptr && session != nullptr);
  ldap_pvt_thread_mutex_unlock(&session->ls_mutex);
}

int rewrite_session_var_set_f(RewriteInfo *info, const void *cookie, const char *name,
                              const char *value, int flags) {
  BER_ASSERT(info != nullptr && cookie != nullptr && name != nullptr && value != nullptr);
  RewriteSession *session = rewrite_session_find(info, cookie);
  if (session == nullptr) {
    session = rewrite_session_init(info, cookie);
    if (session == nullptr) return LDAP_OTHER;
    ldap_pvt_thread_mutex_lock(&session->ls_mutex);
  }

  int rc = LDAP_SUCCESS;
  {
    WriteLock vars(&session->ls_vars_mutex);
    if (RewriteVar *var = rewrite_var_find(session->ls_vars, name); var != nullptr) {
      rewrite_var_replace(var, value, flags);
    } else if (rewrite_var_insert_f(&session->ls_vars, name, value, flags) == nullptr) {
      rc = LDAP_OTHER;
    }
  }
  rewrite_session_return(info, session);
  return rc;
}

int rewrite_session_var_get(RewriteInfo *info, const void *cookie, const char *name,
                            berval *value) {
  BER_ASSERT(info != nullptr && name != nullptr && value != nullptr);
  // Cleared first so that bv_val alone decides the result at the end: a missing variable or a
  // failed copy leaves it null.
  BER_BVZERO(value);
  if (cookie == nullptr) return LDAP_OTHER;
  RewriteSession *session = rewrite_session_find(info, cookie);
  if (session == nullptr) return LDAP_OTHER;
  {
    ReadLock vars(&session->ls_vars_mutex);
    RewriteVar *var = rewrite_var_find(session->ls_vars, name);
    // A null bv_val is what rewrite_var_replace leaves when it runs out of memory, and counts as
    // unset. The value is duplicated under the locks because a later set may overwrite or free the
    // buffer; the caller owns the copy.
    if (var != nullptr && var->lv_value.bv_val != nullptr &&
        ber_dupbv(value, &var->lv_value) == nullptr) {
      BER_BVZERO(value);
    }
  }
  rewrite_session_return(info, session);
  return value->bv_val != nullptr ? LDAP_SUCCESS : LDAP_OTHER;
}

int rewrite_session_delete(RewriteInfo *info, const void *cookie) {
  BER_ASSERT(info != nullptr);
  ldap_pvt_thread_rdwr_wlock(&info->li_cookies_mutex);
  RewriteSession *session = lookup(info, cookie);
  if (session == nullptr) {
    ldap_pvt_thread_rdwr_wunlock(&info->li_cookies_mutex);
    return 0;
  }
  ldap_pvt_thread_mutex_lock(&session->ls_mutex);
  if (--session->ls_count > 0) {
    ldap_pvt_thread_mutex_unlock(&session->ls_mutex);
    ldap_pvt_thread_rdwr_wunlock(&info->li_cookies_mutex);
    return 0;
  }
  // Unlinked before the sessions lock is released, so that later lookups miss it; free_session
  // then runs outside that lock.
  avl_delete(&info->li_cookies, session, session_cmp);
  BER_ASSERT(info->li_num_cookies > 0);
  info->li_num_cookies--;
  ldap_pvt_thread_rdwr_wunlock(&info->li_cookies_mutex);
  free_session(session);
  return 0;
}

int rewrite_session_destroy(RewriteInfo *info) {
  BER_ASSERT(info != nullptr);
  WriteLock lock(&info->li_cookies_mutex);
  // Reference counts are not consulted here, so pointers kept from rewrite_session_init must not
  // be used afterwards.
  int count = avl_free(info->li_cookies, free_session_locking);
  info->li_cookies = nullptr;
  BER_ASSERT(count == info->li_num_cookies);
  (void)count;
  info->li_num_cookies = 0;
  return 0;
}
