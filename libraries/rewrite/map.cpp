// Map references of templates (sub-contexts, variables, parameters, declared maps), the
// declared maps themselves and the registry of map types.
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <strings.h>

#include "rewrite-int.h"

using namespace rewrite_detail;

namespace {

bool is_escape(char c) { return c == '%' || c == '$'; }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The reference forms by their prefix; the "|" form and any other prefix are refused.
struct MapForm {
  std::string_view prefix;
  int type;
  bool has_argument;
};
constexpr MapForm kMapForms[] = {
    {"", REWRITE_MAP_BUILTIN, true},
    {">", REWRITE_MAP_SUBCONTEXT, true},
    {"&", REWRITE_MAP_SET_OP_VAR, true},
    {"&*", REWRITE_MAP_SETW_OP_VAR, true},
    {"*", REWRITE_MAP_GET_OP_VAR, false},
    {"&&", REWRITE_MAP_SET_SESN_VAR, true},
    {"&&*", REWRITE_MAP_SETW_SESN_VAR, true},
    {"**", REWRITE_MAP_GET_SESN_VAR, false},
    {"$", REWRITE_MAP_GET_PARAM, false},
};

const MapForm *form_of(std::string_view prefix) {
  for (const MapForm &form : kMapForms) {
    if (form.prefix == prefix) return &form;
  }
  return nullptr;
}

// The end of a reference that starts just after its "{": the position of the brace that
// closes it, nested references included, or NULL when it is not closed.
const char *closing_brace(const char *s) {
  int depth = 1;
  for (const char *p = s; *p != '\0'; ++p) {
    if (is_escape(*p)) {
      if (p[1] == '{') {
        ++depth;
        ++p;
      } else if (is_digit(p[1]) && p[2] == '{') {
        ++depth;
        p += 2;
      } else if (p[1] != '\0') {
        ++p;
      }
    } else if (*p == '}') {
      if (--depth == 0) return p;
    }
  }
  return nullptr;
}

// The registry of map types: appended at start-up, searched while configurations are read.
std::mutex registry_mutex;
std::vector<const RewriteMapType *> registry;

}  // namespace

RewriteMap *rewrite_map_parse(RewriteInfo *info, const char *s, const char **end) {
  BER_ASSERT(info != nullptr && s != nullptr && end != nullptr);
  const char *close = closing_brace(s);
  if (close == nullptr) return nullptr;
  *end = close + 1;

  const std::string_view text(s, static_cast<size_t>(close - s));
  size_t paren = text.find('(');
  if (text.empty() || (text[0] != '$' && text[0] != '*' && paren == std::string_view::npos)) {
    return nullptr;
  }

  size_t name_start = 0;
  if (name_start < text.size() && std::strchr("$&*>|", text[name_start]) != nullptr) {
    ++name_start;
    if (name_start < text.size() && (text[name_start] == '&' || text[name_start] == '*')) {
      ++name_start;
      if (name_start < text.size() && text[name_start] == '*') ++name_start;
    }
  }
  const MapForm *form = form_of(text.substr(0, name_start));
  if (form == nullptr) return nullptr;

  const size_t name_end = paren == std::string_view::npos ? text.size() : paren;
  if (name_end <= name_start) return nullptr;
  const std::string_view name = text.substr(name_start, name_end - name_start);
  if (!is_alpha(name[0])) return nullptr;
  for (char c : name) {
    if (!is_alnum(c)) return nullptr;
  }

  RewriteSubst *argument = nullptr;
  if (form->has_argument) {
    size_t last = text.rfind(')');
    if (paren == std::string_view::npos || last == std::string_view::npos || last < paren) {
      return nullptr;
    }
    std::string arg(text.substr(paren + 1, last - paren - 1));
    argument = rewrite_subst_compile(info, arg.c_str());
    if (argument == nullptr) return nullptr;
  }

  void *target = nullptr;
  if (form->type == REWRITE_MAP_SUBCONTEXT || form->type == REWRITE_MAP_BUILTIN) {
    std::string target_name(name);
    target = form->type == REWRITE_MAP_SUBCONTEXT
                 ? static_cast<void *>(rewrite_context_find(info, target_name.c_str()))
                 : static_cast<void *>(rewrite_builtin_map_find(info, target_name.c_str()));
    if (target == nullptr) {
      rewrite_subst_destroy(&argument);
      return nullptr;
    }
  }

  auto *map = static_cast<RewriteMap *>(ber_memcalloc(1, sizeof(RewriteMap)));
  if (map == nullptr) {
    rewrite_subst_destroy(&argument);
    return nullptr;
  }
  map->lm_name = ber_strndup(name.data(), name.size());
  if (map->lm_name == nullptr || ldap_pvt_thread_mutex_init(&map->lm_mutex) != 0) {
    ber_memfree(map->lm_name);
    ber_memfree(map);
    rewrite_subst_destroy(&argument);
    return nullptr;
  }
  map->lm_type = form->type;
  map->lm_data = target;
  map->lm_subst = argument;
  return map;
}

int rewrite_map_apply(RewriteInfo *info, RewriteOp *op, RewriteMap *map, berval *key,
                      berval *val) {
  BER_ASSERT(info != nullptr && op != nullptr && map != nullptr && key != nullptr &&
         val != nullptr);
  BER_BVZERO(val);
  const char *key_text = key->bv_val != nullptr ? key->bv_val : "";

  switch (map->lm_type) {
    case REWRITE_MAP_SUBCONTEXT: {
      char *res = nullptr;
      int rc = rewrite_context_apply(info, op, static_cast<RewriteContext *>(map->lm_data),
                                     key_text, &res);
      if (res != nullptr && res == key->bv_val) {
        // The context changed nothing: the key's text becomes the value.
        *val = *key;
        BER_BVZERO(key);
      } else if (res != nullptr && res != key_text) {
        val->bv_val = res;
        val->bv_len = std::strlen(res);
      } else if (res != nullptr) {
        ber_str2bv(res, 0, 1, val);
      }
      return rc;
    }

    case REWRITE_MAP_SET_OP_VAR:
    case REWRITE_MAP_SETW_OP_VAR: {
      const int flags = REWRITE_VAR_INSERT | REWRITE_VAR_UPDATE | REWRITE_VAR_COPY_NAME |
                        REWRITE_VAR_COPY_VALUE;
      if (rewrite_var_set_f(&op->lo_vars, map->lm_name, key_text, flags) == nullptr) {
        return LDAP_OTHER;
      }
      const char *shown = map->lm_type == REWRITE_MAP_SETW_OP_VAR ? key_text : "";
      return ber_str2bv(shown, 0, 1, val) != nullptr ? LDAP_SUCCESS : LDAP_OTHER;
    }

    case REWRITE_MAP_GET_OP_VAR: {
      RewriteVar *var = rewrite_var_find(op->lo_vars, map->lm_name);
      if (var == nullptr || var->lv_value.bv_val == nullptr) return LDAP_OTHER;
      if (ber_dupbv(val, &var->lv_value) == nullptr) {
        BER_BVZERO(val);
        return LDAP_OTHER;
      }
      return LDAP_SUCCESS;
    }

    case REWRITE_MAP_SET_SESN_VAR:
    case REWRITE_MAP_SETW_SESN_VAR: {
      if (op->lo_cookie == nullptr) return LDAP_OTHER;
      const int flags = REWRITE_VAR_INSERT | REWRITE_VAR_UPDATE | REWRITE_VAR_COPY_NAME |
                        REWRITE_VAR_COPY_VALUE;
      int rc = rewrite_session_var_set_f(info, op->lo_cookie, map->lm_name, key_text, flags);
      if (rc != LDAP_SUCCESS) return rc;
      const char *shown = map->lm_type == REWRITE_MAP_SETW_SESN_VAR ? key_text : "";
      return ber_str2bv(shown, 0, 1, val) != nullptr ? LDAP_SUCCESS : LDAP_OTHER;
    }

    case REWRITE_MAP_GET_SESN_VAR:
      return rewrite_session_var_get(info, op->lo_cookie, map->lm_name, val);

    case REWRITE_MAP_GET_PARAM:
      return rewrite_param_get(info, map->lm_name, val);

    case REWRITE_MAP_BUILTIN: {
      auto *builtin = static_cast<RewriteBuiltinMap *>(map->lm_data);
      if (builtin->lb_mapper == nullptr || builtin->lb_mapper->mt_apply == nullptr) {
        return LDAP_OTHER;
      }
      return builtin->lb_mapper->mt_apply(builtin->lb_private, key_text, val);
    }

    default:
      return LDAP_OTHER;
  }
}

int rewrite_map_destroy(RewriteMap **mapp) {
  BER_ASSERT(mapp != nullptr);
  RewriteMap *map = *mapp;
  if (map == nullptr) return 0;
  ldap_pvt_thread_mutex_lock(&map->lm_mutex);
  ber_memfree(map->lm_name);
  rewrite_subst_destroy(&map->lm_subst);
  ldap_pvt_thread_mutex_unlock(&map->lm_mutex);
  ldap_pvt_thread_mutex_destroy(&map->lm_mutex);
  ber_memfree(map);
  *mapp = nullptr;
  return 0;
}

void rewrite_builtin_map_free(void *tmp) {
  auto *map = static_cast<RewriteBuiltinMap *>(tmp);
  if (map == nullptr) return;
  if (map->lb_mapper != nullptr && map->lb_mapper->mt_destroy != nullptr) {
    map->lb_mapper->mt_destroy(map->lb_private);
  }
  ldap_pvt_thread_mutex_destroy(&map->lb_mutex);
  ber_memfree(map->lb_name);
  ber_memfree(map);
}

int rewrite_mapper_register(const RewriteMapType *map) {
  BER_ASSERT(map != nullptr);
  std::lock_guard<std::mutex> lock(registry_mutex);
  try {
    if (registry.size() % 8 == 0) registry.reserve(registry.size() + 8);
    registry.push_back(map);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 0;
}

int rewrite_mapper_unregister(const RewriteMapType *map) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  for (auto &slot : registry) {
    if (slot == map) {
      slot = registry.back();
      registry.pop_back();
      return 0;
    }
  }
  return -1;
}

const RewriteMapType *rewrite_mapper_find(const char *name) {
  BER_ASSERT(name != nullptr);
  if (strcasecmp(name, rewrite_ldap_mapper.mt_name) == 0) return &rewrite_ldap_mapper;
  std::lock_guard<std::mutex> lock(registry_mutex);
  for (const RewriteMapType *type : registry) {
    if (strcasecmp(type->mt_name, name) == 0) return type;
  }
  return nullptr;
}
