// The directives that open a section (backend, database, overlay) and the switches of one
// database (or of the frontend database outside any).
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "access/acl_config.h"
#include "base/log.h"
#include "config/global_table.h"
#include "core/backend.h"
#include "core/overlay.h"
#include "frontend/limits.h"
#include "memory/memory.h"
#include "model/attribute_name.h"

namespace {

int backend_directive(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT || c->op == CONFIG_OP_DELETE) return 1;
  BackendType *bi = backend_info(c->argv[1]);
  if (bi == nullptr) {
    config_reply(c, "<%s> failed init", c->argv[0]);
    vds_log(VDS_LOG_ANY, "%s: %s (%s)!\n", c->log_prefix, c->reply.msg, c->argv[1]);
    return 1;
  }
  c->backend_type = bi;
  return 0;
}

int database_directive(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT || c->op == CONFIG_OP_DELETE) return 1;
  c->backend_type = nullptr;
  BackendDB *be = nullptr;
  if (strcasecmp(c->argv[1], "config") == 0) {
    be = backendDB.bdl_first;
    if (be != nullptr && (be->be_info->bi_flags & VDS_BFLAG_CONFIG) == 0) be = nullptr;
  } else if (strcasecmp(c->argv[1], "frontend") == 0) {
    be = frontendDB;
  } else {
    be = backend_db_init(c->argv[1], nullptr, c->value_index, &c->reply);
  }
  if (be == nullptr) {
    if (c->reply.msg[0] == '\0') config_reply(c, "<%s> failed init", c->argv[0]);
    vds_log(VDS_LOG_ANY, "%s: %s (%s)\n", c->log_prefix, c->reply.msg, c->argv[1]);
    return 1;
  }
  c->be = be;
  return 0;
}

// An on/off switch of one bit of a database's word: parse sets or clears it, emit shows it,
// delete keeps it.
int bit_switch(ConfigContext *c, std::uint64_t *word, std::uint64_t bit) {
  if (c->op == CONFIG_OP_EMIT) {
    c->value_int = (*word & bit) != 0 ? 1 : 0;
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) return 0;
  if (c->value_int != 0)
    *word |= bit;
  else
    *word &= ~bit;
  return 0;
}

int flag_switch(ConfigContext *c, std::uint64_t flag) {
  return bit_switch(c, &c->be->be_flags, flag);
}

int readonly(ConfigContext *c) {
  return bit_switch(c, &c->be->be_restrictions, VDS_RESTRICT_READONLY);
}

int lastmod(ConfigContext *c) {
  BackendDB *be = c->be;
  if (c->op == CONFIG_OP_EMIT) {
    c->value_int = (be->be_flags & VDS_DBFLAG_NOLASTMOD) != 0 ? 0 : 1;
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) return 0;
  const BackendType *bi = be->be_info;
  if ((bi->bi_flags & VDS_BFLAG_NO_LASTMOD) != 0) {
    config_reply(c, "<%s> not available for %s database", c->argv[0], bi->bi_type);
    vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
    return 1;
  }
  if (c->value_int != 0)
    be->be_flags &= ~VDS_DBFLAG_NOLASTMOD;
  else
    be->be_flags |= VDS_DBFLAG_NOLASTMOD;
  return 0;
}

int mirrormode(ConfigContext *c) {
  BackendDB *be = c->be;
  const bool shadow = (be->be_flags & VDS_DBFLAG_SHADOW) != 0;
  if (c->op == CONFIG_OP_EMIT) {
    if (!shadow) return 1;
    c->value_int = (be->be_flags & VDS_DBFLAG_MULTI_SHADOW) != 0 ? 1 : 0;
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) {
    be->be_flags &= ~VDS_DBFLAG_MULTI_SHADOW;
    if (shadow) be->be_flags |= VDS_DBFLAG_SINGLE_SHADOW;
    return 0;
  }
  if (c->value_int != 0) {
    if (!shadow) {
      config_reply(c, "<%s> database is not a shadow", c->argv[0]);
      vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
      return 1;
    }
    be->be_flags &= ~VDS_DBFLAG_SINGLE_SHADOW;
    be->be_flags |= VDS_DBFLAG_MULTI_SHADOW;
  } else {
    be->be_flags |= VDS_DBFLAG_SINGLE_SHADOW;
    be->be_flags &= ~VDS_DBFLAG_MULTI_SHADOW;
  }
  return 0;
}

int hidden(ConfigContext *c) {
  BackendDB *be = c->be;
  if (c->op == CONFIG_OP_EMIT) {
    if ((be->be_flags & VDS_DBFLAG_HIDDEN) == 0) return 1;
    c->value_int = 1;
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) {
    be->be_flags &= ~VDS_DBFLAG_HIDDEN;
    return 0;
  }
  return flag_switch(c, VDS_DBFLAG_HIDDEN);
}

int max_deref(ConfigContext *c) {
  BackendDB *be = c->be;
  if (c->op == CONFIG_OP_EMIT) {
    c->value_int = static_cast<int>(be->be_max_deref);
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) return 0;
  be->be_max_deref = static_cast<std::uint32_t>(c->value_int);
  return 0;
}

// limits: a rule appended per directive, shown as ordered values, deleted by position.
int limits_directive(ConfigContext *c) {
  BackendDB *be = c->be;
  LimitsRule **rules = be->be_limits;
  int n = 0;
  while (rules != nullptr && rules[n] != nullptr) ++n;
  if (c->op == CONFIG_OP_EMIT) {
    if (n == 0) return 1;
    char text[12288];
    for (int i = 0; i < n; ++i) {
      const int k = std::snprintf(text, sizeof text, "{%d}", i);
      berval rule{0, text + k};
      if (limits_unparse(rules[i], &rule, sizeof text - static_cast<std::size_t>(k)) != 0) {
        ber_bvarray_free(c->emit_vals);
        c->emit_vals = nullptr;
        return 1;
      }
      berval value;
      ber_str2bv(text, static_cast<ber_len_t>(k) + rule.bv_len, 1, &value);
      ber_bvarray_add(&c->emit_vals, &value);
    }
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) {
    if (c->value_index >= n) return 1;
    if (c->value_index < 0 || n == 1) {
      limits_destroy(rules);
      be->be_limits = nullptr;
      return 0;
    }
    limits_free_one(rules[c->value_index]);
    // The terminating NULL moves down with the rules after the freed one.
    std::memmove(&rules[c->value_index], &rules[c->value_index + 1],
                 static_cast<std::size_t>(n - c->value_index) * sizeof *rules);
    return 0;
  }
  return limits_parse(be, c->file_name != nullptr ? c->file_name : "", c->line_no, c->argc,
                      c->argv) != 0
             ? 1
             : 0;
}

}  // namespace

int config_section_setting(ConfigContext *c) {
  switch (c->handler_code) {
    case CFG_ACL:
      return config_acl(c);
    case CFG_LIMITS:
      return limits_directive(c);
    case CFG_BACKEND:
      return backend_directive(c);
    case CFG_DATABASE:
      return database_directive(c);
    case CFG_RO:
      return readonly(c);
    case CFG_DEPTH:
      return max_deref(c);
    case CFG_LASTMOD:
      return lastmod(c);
    case CFG_MIRRORMODE:
      return mirrormode(c);
    case CFG_HIDDEN:
      return hidden(c);
    case CFG_MONITORING:
      return flag_switch(c, VDS_DBFLAG_MONITORING);
    case CFG_ACL_ADD:
      return flag_switch(c, VDS_DBFLAG_ACL_ADD);
    case CFG_SYNC_SUBENTRY:
      return flag_switch(c, VDS_DBFLAG_SYNC_SUBENTRY);
    default:
      return -1;
  }
}

int config_overlay(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT || c->op == CONFIG_OP_DELETE) return 1;
  const char *word = c->argv[1];
  const bool optional = word[0] == '-';
  const char *name = optional ? word + 1 : word;
  OverlayInstance *on = nullptr;
  if (overlay_config(c->be, name, c->value_index, &on, &c->reply) != 0) {
    if (optional)
      vds_log(VDS_LOG_ANY, "%s: (optional) %s overlay \"%s\" configuration failed.\n",
              c->log_prefix, c->be == frontendDB ? "global " : "", name);
    return 1;
  }
  c->backend_type = on;
  return 0;
}

int config_extra_attrs(ConfigContext *c) {
  BackendDB *be = c->be;
  AttributeName *an = be->be_extra_attrs;
  int n = 0;
  if (an != nullptr)
    while (an[n].an_name.bv_val != nullptr) ++n;
  if (c->op == CONFIG_OP_EMIT) {
    if (n == 0) return 1;
    for (int i = 0; i < n; ++i) {
      berval copy;
      ber_dupbv(&copy, &an[i].an_name);
      ber_bvarray_add(&c->emit_vals, &copy);
    }
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) {
    if (n == 0) return 1;
    if (c->value_index < 0) {
      anlist_free(an, 1, nullptr);
      be->be_extra_attrs = nullptr;
      return 0;
    }
    const int i = c->value_index < n ? c->value_index : n - 1;
    ch_free(an[i].an_name.bv_val);
    std::memmove(&an[i], &an[i + 1], (n - i) * sizeof(AttributeName));
    if (n == 1) {
      ch_free(an);
      be->be_extra_attrs = nullptr;
    }
    return 0;
  }
  AttributeName *grown = str2anlist(be->be_extra_attrs, c->argv[1], " ,\t");
  if (grown == nullptr) {
    be->be_extra_attrs = nullptr;  // the list was released with the failing name
    config_reply(c, "<%s> unknown attribute \"%s\"", c->argv[0], c->argv[1]);
    vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
    return 1;
  }
  be->be_extra_attrs = grown;
  return 0;
}
