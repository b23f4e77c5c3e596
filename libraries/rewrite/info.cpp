// Engine instances, the rewrite entry points and the instance parameters.
#include <cstring>

#include "rewrite-int.h"

using namespace rewrite_detail;

RewriteInfo *rewrite_info_init(int mode) {
  if (mode < REWRITE_NOCONTEXT_ERROR || mode > REWRITE_NOCONTEXT_DEFAULT) {
    mode = REWRITE_NOCONTEXT_DEFAULT;
  }
  auto *info = static_cast<RewriteInfo *>(ber_memcalloc(1, sizeof(RewriteInfo)));
  if (info == nullptr) return nullptr;
  info->li_state = REWRITE_OFF;
  info->li_max_passes = REWRITE_DEFAULT_MAX_PASSES;
  info->li_max_passes_per_rule = REWRITE_DEFAULT_MAX_PASSES;
  info->li_rewrite_mode = mode;

  if (rewrite_context_create(info, REWRITE_DEFAULT_CONTEXT) == nullptr) {
    ber_memfree(info);
    return nullptr;
  }
  if (ldap_pvt_thread_rdwr_init(&info->li_cookies_mutex) != 0) {
    avl_free(info->li_context, rewrite_context_free);
    ber_memfree(info);
    return nullptr;
  }
  if (ldap_pvt_thread_rdwr_init(&info->li_params_mutex) != 0) {
    ldap_pvt_thread_rdwr_destroy(&info->li_cookies_mutex);
    avl_free(info->li_context, rewrite_context_free);
    ber_memfree(info);
    return nullptr;
  }
  return info;
}

int rewrite_info_delete(RewriteInfo **infop) {
  BER_ASSERT(infop != nullptr);
  RewriteInfo *info = *infop;
  if (info == nullptr) return 0;
  avl_free(info->li_context, rewrite_context_free);
  info->li_context = nullptr;
  avl_free(info->li_maps, rewrite_builtin_map_free);
  info->li_maps = nullptr;
  rewrite_session_destroy(info);
  ldap_pvt_thread_rdwr_destroy(&info->li_cookies_mutex);
  rewrite_param_destroy(info);
  ldap_pvt_thread_rdwr_destroy(&info->li_params_mutex);
  ber_memfree(info);
  *infop = nullptr;
  return 0;
}

int rewrite(RewriteInfo *info, const char *rewriteContext, const char *string, char **result) {
  return rewrite_session(info, rewriteContext, string, nullptr, result);
}

int rewrite_session(RewriteInfo *info, const char *rewriteContext, const char *string,
                    const void *cookie, char **result) {
  BER_ASSERT(info != nullptr && rewriteContext != nullptr && string != nullptr &&
         result != nullptr);
  *result = nullptr;
  RewriteOp op{};
  op.lo_cookie = cookie;

  if (info->li_state == REWRITE_OFF) return REWRITE_REGEXEC_SUCCESS;

  RewriteContext *context = rewrite_context_find(info, rewriteContext);
  if (context == nullptr) {
    switch (info->li_rewrite_mode) {
      case REWRITE_NOCONTEXT_ERROR:
        return REWRITE_REGEXEC_FAILED;
      case REWRITE_NOCONTEXT_EMPTY:
        return REWRITE_REGEXEC_SUCCESS;
      case REWRITE_NOCONTEXT_COPY:
        *result = ber_strdup(string);
        return *result != nullptr ? REWRITE_REGEXEC_SUCCESS : REWRITE_REGEXEC_FAILED;
      default:
        context = rewrite_context_find(info, REWRITE_DEFAULT_CONTEXT);
        if (context == nullptr) return REWRITE_REGEXEC_FAILED;
        break;
    }
  }

  int rc = rewrite_context_apply(info, &op, context, string, result);
  BER_ASSERT(op.lo_depth == 0);

  switch (rc) {
    case REWRITE_REGEXEC_REFUSED:
    case REWRITE_REGEXEC_FAILED:
      if (*result != string) ber_memfree(*result);
      *result = nullptr;
      break;
    case REWRITE_REGEXEC_HALT:
      rc = REWRITE_REGEXEC_SUCCESS;
      break;
    default:
      break;
  }
  rewrite_var_delete(op.lo_vars);
  return rc;
}

int rewrite_param_set(RewriteInfo *info, const char *name, const char *value) {
  BER_ASSERT(info != nullptr && name != nullptr && value != nullptr);
  WriteLock lock(&info->li_params_mutex);
  RewriteVar *var = rewrite_var_find(info->li_params, name);
  if (var != nullptr) {
    if (rewrite_var_replace(var, value, REWRITE_VAR_COPY_VALUE) != 0) return LDAP_OTHER;
  } else {
    var = rewrite_var_insert_f(&info->li_params, name, value,
                               REWRITE_VAR_UPDATE | REWRITE_VAR_COPY_NAME |
                                   REWRITE_VAR_COPY_VALUE);
    if (var == nullptr) return LDAP_OTHER;
  }
  return var->lv_value.bv_val != nullptr ? LDAP_SUCCESS : LDAP_OTHER;
}

int rewrite_param_get(RewriteInfo *info, const char *name, berval *value) {
  BER_ASSERT(info != nullptr && name != nullptr && value != nullptr);
  BER_BVZERO(value);
  ReadLock lock(&info->li_params_mutex);
  RewriteVar *var = rewrite_var_find(info->li_params, name);
  if (var != nullptr && var->lv_value.bv_val != nullptr) {
    if (ber_dupbv(value, &var->lv_value) == nullptr) BER_BVZERO(value);
  }
  return LDAP_SUCCESS;
}

int rewrite_param_destroy(RewriteInfo *info) {
  BER_ASSERT(info != nullptr);
  WriteLock lock(&info->li_params_mutex);
  rewrite_var_delete(info->li_params);
  info->li_params = nullptr;
  return 0;
}

RewriteBuiltinMap *rewrite_builtin_map_find(RewriteInfo *info, const char *name) {
  BER_ASSERT(info != nullptr && name != nullptr);
  RewriteBuiltinMap key{};
  key.lb_name = const_cast<char *>(name);
  return static_cast<RewriteBuiltinMap *>(avl_find(info->li_maps, &key, builtin_map_cmp));
}
