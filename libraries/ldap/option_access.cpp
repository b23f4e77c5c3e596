// Reading and changing library options, globally and per session; API and feature
// information; the setters of the application's referral callbacks.
#include "ldap-int.h"

#include <atomic>
#include <cstring>

namespace {

struct Feature {
  const char *name;
  int version;
};

constexpr Feature kFeatures[] = {
    {"X_VALDRINE", LDAP_VENDOR_VERSION},
#ifdef VDS_LDAP_THREADED
    {"THREAD_SAFE", 1},
    {"SESSION_THREAD_SAFE", 1},
    {"OPERATION_THREAD_SAFE", 1},
    {"X_VALDRINE_THREAD_SAFE", 1},
#endif
    {nullptr, 0},
};

// The record an option call works on, or empty for an invalid session.
LDAPOptions *record_of(LDAP *ld, int *dbglvl) {
  if (ldap_int_global_options.lopt_valid != LDAP_OPT_INITIALIZED)
    ldap_int_initialize(&ldap_int_global_options, dbglvl);
  if (ld == nullptr) return &ldap_int_global_options;
  BER_ASSERT( LDAP_VALID( ld ) );
  if (!LDAP_VALID(ld)) return nullptr;
  return &LDAP_OPTS(ld);
}

int get_api_info(LDAPAPIInfo *info) {
  if (info->ldapai_info_version != LDAP_API_INFO_VERSION) {
    info->ldapai_info_version = LDAP_API_INFO_VERSION;
    return LDAP_OPT_ERROR;
  }
  info->ldapai_api_version = LDAP_API_VERSION;
  info->ldapai_protocol_version = LDAP_VERSION3;
  info->ldapai_extensions = nullptr;
  constexpr size_t rows = sizeof kFeatures / sizeof kFeatures[0];
  if (rows > 1) {
    auto *names = static_cast<char **>(LDAP_CALLOC(rows, sizeof(char *)));
    if (names == nullptr) return LDAP_OPT_ERROR;
    for (size_t i = 0; kFeatures[i].name != nullptr; i++) {
      names[i] = LDAP_STRDUP(kFeatures[i].name);
      if (names[i] == nullptr) {
        LDAP_VFREE(names);
        return LDAP_OPT_ERROR;
      }
    }
    info->ldapai_extensions = names;
  }
  info->ldapai_vendor_name = LDAP_STRDUP(LDAP_VENDOR_NAME);
  if (info->ldapai_vendor_name == nullptr) {
    LDAP_VFREE(info->ldapai_extensions);
    info->ldapai_extensions = nullptr;
    return LDAP_OPT_ERROR;
  }
  info->ldapai_vendor_version = LDAP_VENDOR_VERSION;
  return LDAP_OPT_SUCCESS;
}

int get_feature_info(LDAPAPIFeatureInfo *info) {
  if (info->ldapaif_info_version != LDAP_FEATURE_INFO_VERSION) {
    info->ldapaif_info_version = LDAP_FEATURE_INFO_VERSION;
    return LDAP_OPT_ERROR;
  }
  if (info->ldapaif_name == nullptr) return LDAP_OPT_ERROR;
  for (const Feature *f = kFeatures; f->name != nullptr; f++) {
    if (strcmp(info->ldapaif_name, f->name) == 0) {
      info->ldapaif_version = f->version;
      return LDAP_OPT_SUCCESS;
    }
  }
  return LDAP_OPT_ERROR;
}

int get_flag(const LDAPOptions *lo, uint64_t bit, void *out) {
  *static_cast<int *>(out) = (lo->lopt_flags & bit) ? -1 : 0;
  return LDAP_OPT_SUCCESS;
}

void set_flag(LDAPOptions *lo, uint64_t bit, const void *in) {
  if (in != LDAP_OPT_OFF) {
    lo->lopt_flags |= bit;
  } else {
    lo->lopt_flags &= ~bit;
  }
}

int get_string_copy(const char *s, void *out) {
  char *copy = nullptr;
  if (s != nullptr && (copy = LDAP_STRDUP(s)) == nullptr) return LDAP_OPT_ERROR;
  *static_cast<char **>(out) = copy;
  return LDAP_OPT_SUCCESS;
}

// Replaces an owned string by a copy of the new one (empty clears).
int set_string_copy(char **field, const void *in) {
  const char *s = static_cast<const char *>(in);
  char *copy = nullptr;
  if (s != nullptr && (copy = LDAP_STRDUP(s)) == nullptr) return LDAP_NO_MEMORY;
  LDAP_FREE(*field);
  *field = copy;
  return LDAP_OPT_SUCCESS;
}

int get_timeout(const struct timeval &tv, void *out) {
  struct timeval *copy = nullptr;
  if (tv.tv_sec >= 0 && ldap_int_timeval_dup(&copy, &tv) != 0) return LDAP_OPT_ERROR;
  *static_cast<struct timeval **>(out) = copy;
  return LDAP_OPT_SUCCESS;
}

int set_controls(LDAPControl ***field, const void *in) {
  auto *given = static_cast<LDAPControl *const *>(in);
  ldap_controls_free(*field);
  *field = nullptr;
  if (given == nullptr || *given == nullptr) return LDAP_OPT_SUCCESS;
  *field = ldap_controls_dup(given);
  return *field != nullptr ? LDAP_OPT_SUCCESS : LDAP_OPT_ERROR;
}

int set_int(int *field, const void *in) {
  if (in == nullptr) return LDAP_OPT_ERROR;
  *field = *static_cast<const int *>(in);
  return LDAP_OPT_SUCCESS;
}

// LDAP_OPT_HOST and LDAP_OPT_URI: a new default server list; the old one is replaced only on
// success.
int set_default_servers(LDAP *ld, LDAPOptions *lo, int option, const char *text) {
  URLDesc *urls = nullptr;
  int rc;
  if (text != nullptr && option == LDAP_OPT_HOST) {
    rc = ldap_url_parsehosts(&urls, text, lo->lopt_port != 0 ? lo->lopt_port : LDAP_PORT);
  } else if (text != nullptr) {
    rc = ldap_url_parselist_ext(&urls, text, ", ",
                                LDAP_URLP_NULL_HOST | LDAP_URLP_DEFAULT_PORT);
  } else if (ld == nullptr) {
    rc = ldap_url_parselist_ext(&urls, LDAP_DEFAULT_URL, ", ",
                                LDAP_URLP_NULL_HOST | LDAP_URLP_DEFAULT_PORT);
  } else {
    urls = ldap_url_duplist(ldap_int_global_options.lopt_urls);
    rc = urls != nullptr || ldap_int_global_options.lopt_urls == nullptr
             ? LDAP_URL_SUCCESS
             : (option == LDAP_OPT_HOST ? LDAP_NO_MEMORY : LDAP_URLE_NOMEM);
  }
  if (option == LDAP_OPT_URI) {
    if (rc == LDAP_URLE_NOMEM) {
      rc = LDAP_NO_MEMORY;
    } else if (rc >= LDAP_URLE_PARAM && rc <= LDAP_URLE_EXTS) {
      rc = LDAP_PARAM_ERROR;
    }
  }
  if (rc != LDAP_SUCCESS) {
    ldap_free_urllist(urls);
    return rc;
  }
  ldap_free_urllist(lo->lopt_urls);
  lo->lopt_urls = urls;
  return LDAP_OPT_SUCCESS;
}

int set_default_base(LDAP *ld, LDAPOptions *lo, const char *text) {
  if (text == nullptr && ld == nullptr) {
    LDAP_FREE(lo->lopt_base);
    lo->lopt_base = nullptr;
    return LDAP_OPT_SUCCESS;
  }
  // A session without a value goes back to the global base.
  if (text == nullptr) text = ldap_int_global_options.lopt_base;
  return set_string_copy(&lo->lopt_base, text);
}

int add_connect_callback(LDAPOptions *lo, const void *in) {
  if (in == nullptr) return LDAP_OPT_ERROR;
  auto *element = static_cast<ConnectCallbackList *>(LDAP_MALLOC(sizeof(ConnectCallbackList)));
  if (element == nullptr) return LDAP_NO_MEMORY;
  element->ccl_cb = static_cast<ConnectCallback *>(const_cast<void *>(in));
  element->ccl_next = lo->lopt_connect_callbacks;
  lo->lopt_connect_callbacks = element;
  return LDAP_OPT_SUCCESS;
}

// Getting the option removes the element that holds this very record.
int remove_connect_callback(LDAPOptions *lo, const void *in) {
  for (ConnectCallbackList **p = &lo->lopt_connect_callbacks; *p != nullptr;
       p = &(*p)->ccl_next) {
    if ((*p)->ccl_cb == in) {
      ConnectCallbackList *gone = *p;
      *p = gone->ccl_next;
      LDAP_FREE(gone);
      break;
    }
  }
  return LDAP_OPT_SUCCESS;
}

bool needs_handle(int option) {
  switch (option) {
    case LDAP_OPT_DESCRIPTOR:
    case LDAP_OPT_RESULT_CODE:
    case LDAP_OPT_DIAGNOSTIC_MESSAGE:
    case LDAP_OPT_MATCHED_DN:
    case LDAP_OPT_REFERRAL_URLS:
    case LDAP_OPT_SOCKET_BUFFER:
    case LDAP_OPT_SESSION_REFCOUNT:
      return true;
    default:
      return false;
  }
}

int get_locked(LDAP *ld, LDAPOptions *lo, int option, void *out) {
  switch (option) {
    case LDAP_OPT_API_INFO:
      return get_api_info(static_cast<LDAPAPIInfo *>(out));
    case LDAP_OPT_API_FEATURE_INFO:
      return get_feature_info(static_cast<LDAPAPIFeatureInfo *>(out));
    case LDAP_OPT_DESCRIPTOR:
      if (ld->ld_session->ld_sb == nullptr) return LDAP_OPT_ERROR;
      ber_sockbuf_ctrl(ld->ld_session->ld_sb, LBER_SB_OPT_GET_FD, out);
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_SOCKET_BUFFER:
      *static_cast<Sockbuf **>(out) = ld->ld_session->ld_sb;
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_SESSION_REFCOUNT:
      *static_cast<int *>(out) = static_cast<int>(ld->ld_session->ld_refcnt);
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_RESULT_CODE:
      *static_cast<int *>(out) = ld->ld_errno;
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_DIAGNOSTIC_MESSAGE:
      return get_string_copy(ld->ld_error, out);
    case LDAP_OPT_MATCHED_DN:
      return get_string_copy(ld->ld_matched, out);
    case LDAP_OPT_REFERRAL_URLS: {
      char **copy = nullptr;
      if (ld->ld_referrals != nullptr && (copy = ldap_charray_dup(ld->ld_referrals)) == nullptr)
        return LDAP_OPT_ERROR;
      *static_cast<char ***>(out) = copy;
      return LDAP_OPT_SUCCESS;
    }
    case LDAP_OPT_DEREF:
      *static_cast<int *>(out) = lo->lopt_deref;
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_SIZELIMIT:
      *static_cast<int *>(out) = lo->lopt_sizelimit;
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_TIMELIMIT:
      *static_cast<int *>(out) = lo->lopt_timelimit;
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_PROTOCOL_VERSION:
      *static_cast<int *>(out) = lo->lopt_version;
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_DEBUG_LEVEL:
      *static_cast<int *>(out) =
          std::atomic_ref<int>(lo->lopt_debug).load(std::memory_order_relaxed);
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_X_KEEPALIVE_IDLE:
      *static_cast<int *>(out) = lo->lopt_keepalive_idle;
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_X_KEEPALIVE_PROBES:
      *static_cast<int *>(out) = lo->lopt_keepalive_probes;
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_X_KEEPALIVE_INTERVAL:
      *static_cast<int *>(out) = lo->lopt_keepalive_interval;
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_REFERRALS:
      return get_flag(lo, LDAP_BOOL_REFERRALS, out);
    case LDAP_OPT_RESTART:
      return get_flag(lo, LDAP_BOOL_RESTART, out);
    case LDAP_OPT_CONNECT_ASYNC:
      return get_flag(lo, LDAP_BOOL_CONNECT_ASYNC, out);
    case LDAP_OPT_SERVER_CONTROLS:
    case LDAP_OPT_CLIENT_CONTROLS: {
      LDAPControl **mine = option == LDAP_OPT_SERVER_CONTROLS ? lo->lopt_server_controls
                                                              : lo->lopt_client_controls;
      LDAPControl **copy = nullptr;
      if (mine != nullptr && *mine != nullptr && (copy = ldap_controls_dup(mine)) == nullptr)
        return LDAP_OPT_ERROR;
      *static_cast<LDAPControl ***>(out) = copy;
      return LDAP_OPT_SUCCESS;
    }
    case LDAP_OPT_HOST:
      *static_cast<char **>(out) = ldap_url_list2hosts(lo->lopt_urls);
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_URI:
      *static_cast<char **>(out) = ldap_url_list2urls(lo->lopt_urls);
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_BASE:
      return get_string_copy(lo->lopt_base, out);
    case LDAP_OPT_TIMEOUT:
      return get_timeout(lo->lopt_timeout, out);
    case LDAP_OPT_NETWORK_TIMEOUT:
      return get_timeout(lo->lopt_network_timeout, out);
    case LDAP_OPT_CONNECT_CALLBACK:
      return remove_connect_callback(lo, out);
    case LDAP_OPT_REBIND_FUNCTION:
    case LDAP_OPT_REBIND_ARGUMENT:
    case LDAP_OPT_NEXTREF_FUNCTION:
    case LDAP_OPT_NEXTREF_ARGUMENT:
    case LDAP_OPT_URLLIST_FUNCTION:
    case LDAP_OPT_URLLIST_ARGUMENT:
      return LDAP_OPT_ERROR;
    default:
      if (ldap_pvt_tls_get_option(ld, option, out) == 0) return LDAP_OPT_SUCCESS;
      if (ldap_int_sasl_get_option(ld, option, out) == 0) return LDAP_OPT_SUCCESS;
      return LDAP_OPT_ERROR;
  }
}

int set_locked(LDAP *ld, LDAPOptions *lo, int option, const void *in) {
  switch (option) {
    case LDAP_OPT_API_INFO:
    case LDAP_OPT_API_FEATURE_INFO:
    case LDAP_OPT_DESCRIPTOR:
    case LDAP_OPT_SOCKET_BUFFER:
    case LDAP_OPT_SESSION_REFCOUNT:
      return LDAP_OPT_ERROR;
    case LDAP_OPT_RESULT_CODE:
      return set_int(&ld->ld_errno, in);
    case LDAP_OPT_DIAGNOSTIC_MESSAGE:
      return set_string_copy(&ld->ld_error, in);
    case LDAP_OPT_MATCHED_DN:
      return set_string_copy(&ld->ld_matched, in);
    case LDAP_OPT_REFERRAL_URLS: {
      ldap_charray_free(ld->ld_referrals);
      ld->ld_referrals = nullptr;
      auto *given = static_cast<char **>(const_cast<void *>(in));
      if (given != nullptr && (ld->ld_referrals = ldap_charray_dup(given)) == nullptr)
        return LDAP_NO_MEMORY;
      return LDAP_OPT_SUCCESS;
    }
    case LDAP_OPT_DEREF:
      return set_int(&lo->lopt_deref, in);
    case LDAP_OPT_SIZELIMIT:
      return set_int(&lo->lopt_sizelimit, in);
    case LDAP_OPT_TIMELIMIT:
      return set_int(&lo->lopt_timelimit, in);
    case LDAP_OPT_DEBUG_LEVEL:
      // Read without the mutex by ldap_log_check.
      if (in == nullptr) return LDAP_OPT_ERROR;
      std::atomic_ref<int>(lo->lopt_debug)
          .store(*static_cast<const int *>(in), std::memory_order_relaxed);
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_X_KEEPALIVE_IDLE:
      return set_int(&lo->lopt_keepalive_idle, in);
    case LDAP_OPT_X_KEEPALIVE_PROBES:
      return set_int(&lo->lopt_keepalive_probes, in);
    case LDAP_OPT_X_KEEPALIVE_INTERVAL:
      return set_int(&lo->lopt_keepalive_interval, in);
    case LDAP_OPT_PROTOCOL_VERSION: {
      if (in == nullptr) return LDAP_OPT_ERROR;
      int version = *static_cast<const int *>(in);
      if (version != LDAP_VERSION2 && version != LDAP_VERSION3) return LDAP_OPT_ERROR;
      lo->lopt_version = version;
      return LDAP_OPT_SUCCESS;
    }
    case LDAP_OPT_REFERRALS:
      set_flag(lo, LDAP_BOOL_REFERRALS, in);
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_RESTART:
      set_flag(lo, LDAP_BOOL_RESTART, in);
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_CONNECT_ASYNC:
      set_flag(lo, LDAP_BOOL_CONNECT_ASYNC, in);
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_SERVER_CONTROLS:
      return set_controls(&lo->lopt_server_controls, in);
    case LDAP_OPT_CLIENT_CONTROLS:
      return set_controls(&lo->lopt_client_controls, in);
    case LDAP_OPT_HOST:
    case LDAP_OPT_URI:
      return set_default_servers(ld, lo, option, static_cast<const char *>(in));
    case LDAP_OPT_BASE:
      return set_default_base(ld, lo, static_cast<const char *>(in));
    case LDAP_OPT_TIMEOUT:
    case LDAP_OPT_NETWORK_TIMEOUT:
      if (in == nullptr) return LDAP_OPT_ERROR;
      (option == LDAP_OPT_TIMEOUT ? lo->lopt_timeout : lo->lopt_network_timeout) =
          *static_cast<const struct timeval *>(in);
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_CONNECT_CALLBACK:
      return add_connect_callback(lo, in);
    case LDAP_OPT_REBIND_FUNCTION:
      lo->lopt_rebind_fn = reinterpret_cast<LDAP_REBIND_PROC *>(const_cast<void *>(in));
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_REBIND_ARGUMENT:
      lo->lopt_rebind_arg = const_cast<void *>(in);
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_NEXTREF_FUNCTION:
      lo->lopt_nextref_fn = reinterpret_cast<LDAP_NEXTREF_PROC *>(const_cast<void *>(in));
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_NEXTREF_ARGUMENT:
      lo->lopt_nextref_arg = const_cast<void *>(in);
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_URLLIST_FUNCTION:
      lo->lopt_urllist_fn = reinterpret_cast<LDAP_URLLIST_PROC *>(const_cast<void *>(in));
      return LDAP_OPT_SUCCESS;
    case LDAP_OPT_URLLIST_ARGUMENT:
      lo->lopt_urllist_arg = const_cast<void *>(in);
      return LDAP_OPT_SUCCESS;
    default:
      if (ldap_pvt_tls_set_option(ld, option, const_cast<void *>(in)) == 0)
        return LDAP_OPT_SUCCESS;
      if (ldap_int_sasl_set_option(ld, option, const_cast<void *>(in)) == 0)
        return LDAP_OPT_SUCCESS;
      return LDAP_OPT_ERROR;
  }
}

}  // namespace

int ldap_get_option(LDAP *ld, int option, void *outvalue) {
  LDAPOptions *lo = record_of(ld, nullptr);
  if (lo == nullptr || outvalue == nullptr) return LDAP_OPT_ERROR;
  if (ld == nullptr && needs_handle(option)) return LDAP_OPT_ERROR;
  LDAP_SCOPED_LOCK(lock, &lo->lopt_mutex);
  return get_locked(ld, lo, option, outvalue);
}

int ldap_set_option(LDAP *ld, int option, const void *invalue) {
  int *dbglvl = option == LDAP_OPT_DEBUG_LEVEL
                    ? static_cast<int *>(const_cast<void *>(invalue))
                    : nullptr;
  LDAPOptions *lo = record_of(ld, dbglvl);
  if (lo == nullptr) return LDAP_OPT_ERROR;
  if (ld == nullptr && needs_handle(option)) return LDAP_OPT_ERROR;
  LDAP_SCOPED_LOCK(lock, &lo->lopt_mutex);
  return set_locked(ld, lo, option, invalue);
}

int ldap_set_rebind_proc(LDAP *ld, LDAP_REBIND_PROC *proc, void *params) {
  int rc = ldap_set_option(ld, LDAP_OPT_REBIND_FUNCTION, reinterpret_cast<void *>(proc));
  if (rc != LDAP_OPT_SUCCESS) return rc;
  return ldap_set_option(ld, LDAP_OPT_REBIND_ARGUMENT, params);
}

int ldap_set_nextref_proc(LDAP *ld, LDAP_NEXTREF_PROC *proc, void *params) {
  int rc = ldap_set_option(ld, LDAP_OPT_NEXTREF_FUNCTION, reinterpret_cast<void *>(proc));
  if (rc != LDAP_OPT_SUCCESS) return rc;
  return ldap_set_option(ld, LDAP_OPT_NEXTREF_ARGUMENT, params);
}

int ldap_set_urllist_proc(LDAP *ld, LDAP_URLLIST_PROC *proc, void *params) {
  int rc = ldap_set_option(ld, LDAP_OPT_URLLIST_FUNCTION, reinterpret_cast<void *>(proc));
  if (rc != LDAP_OPT_SUCCESS) return rc;
  return ldap_set_option(ld, LDAP_OPT_URLLIST_ARGUMENT, params);
}
