// The SASL and authorisation directives: identity rewriting (authid-rewrite, authz-regexp), the
// authz policy and the SASL security properties.
#include "config/sasl_directives.h"

#include <cstdio>
#include <string>

#include "auth/authz.h"
#include "auth/sasl.h"
#include "base/config.h"
#include "base/log.h"
#include "config/global_table.h"
#include "memory/memory.h"

namespace {

// The authid-rewrite directives as given, to show them back.
BervalArray authid_rewrites = nullptr;

// The longest "{n}" index prefix of an emitted value.
constexpr std::size_t kMaxIndexPrefix = 32;

int authid_rewrite(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    for (int i = 0; authid_rewrites != nullptr && authid_rewrites[i].bv_val != nullptr; ++i) {
      char index[kMaxIndexPrefix];
      const int n = std::snprintf(index, sizeof index, "{%d}", i);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof index) {
        ber_bvarray_free(c->emit_vals);
        c->emit_vals = nullptr;
        return 1;
      }
      std::string value = index;
      value.append(authid_rewrites[i].bv_val, authid_rewrites[i].bv_len);
      berval bv;
      ber_str2bv(value.c_str(), value.size(), 1, &bv);
      ber_bvarray_add(&c->emit_vals, &bv);
    }
    return c->emit_vals != nullptr ? 0 : 1;
  }
  // A cn=config value carries the attribute name first; the rewrite engine wants the keyword.
  const int skip = c->op == CONFIG_OP_ENTRY_ADD ? 1 : 0;
  if (vds_sasl_rewrite_config(c->file_name, c->line_no, c->argc - skip, c->argv + skip) != 0)
    return 1;
  std::string text = c->argv[skip];
  for (int i = skip + 1; i < c->argc; ++i) text.append(" \"").append(c->argv[i]).append("\"");
  berval bv;
  ber_str2bv(text.c_str(), text.size(), 1, &bv);
  ber_bvarray_add(&authid_rewrites, &bv);
  return 0;
}

int authz_policy(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    c->value_string = ch_strdup(vds_sasl_getpolicy());
    return 0;
  }
  ch_free(c->value_string);
  c->value_string = nullptr;
  if (vds_sasl_setpolicy(c->argv[1]) != 0) {
    config_reply(c, "<%s> unable to parse value", c->argv[0]);
    vds_log(VDS_LOG_ANY, "%s: %s \"%s\"\n", c->log_prefix, c->reply.msg, c->argv[1]);
    return 1;
  }
  return 0;
}

int authz_regexp(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    BervalArray rules = nullptr;
    vds_sasl_regexp_unparse(&rules);
    for (int i = 0; rules != nullptr && rules[i].bv_val != nullptr; ++i)
      ber_bvarray_add(&c->emit_vals, &rules[i]);
    ber_memfree(rules);
    return c->emit_vals != nullptr ? 0 : 1;
  }
  return vds_sasl_regexp_config(c->argv[c->argc - 2], c->argv[c->argc - 1]) != 0 ? 1 : 0;
}

int sasl_secprops(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    berval bv{0, nullptr};
    vds_sasl_secprops_unparse(&bv);
    if (bv.bv_len == 0) {
      ber_memfree(bv.bv_val);
      return 1;
    }
    ber_bvarray_add(&c->emit_vals, &bv);
    return 0;
  }
  if (const char *text = vds_sasl_secprops(c->argv[1]); text != nullptr) {
    config_reply(c, "<%s> %s", c->argv[0], text);
    vds_log(VDS_LOG_ANY, "%s: %s\n", c->log_prefix, c->reply.msg);
    return 1;
  }
  return 0;
}

}  // namespace

int config_sasl_setting(ConfigContext *c) {
  switch (c->handler_code) {
    case CFG_REWRITE: return authid_rewrite(c);
    case CFG_AZPOLICY: return authz_policy(c);
    case CFG_AZREGEXP: return authz_regexp(c);
    case CFG_SASLSECP: return sasl_secprops(c);
    default: return -1;
  }
}

void config_sasl_destroy(void) {
  ber_bvarray_free(authid_rewrites);
  authid_rewrites = nullptr;
}
