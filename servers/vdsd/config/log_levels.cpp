// The log level registry and the "loglevel" directive.
#include <cctype>
#include <cstring>

#include "base/log.h"
#include "base/run_mode.h"
#include "config/log_levels.h"
#include "vds/util.h"

namespace {

const VerbMask kLogLevels[] = {
    VDS_VERB("Any", ~0ull),
    VDS_VERB("Trace", VDS_LOG_TRACE),
    VDS_VERB("Packets", VDS_LOG_PACKETS),
    VDS_VERB("Args", VDS_LOG_ARGS),
    VDS_VERB("Conns", VDS_LOG_CONNS),
    VDS_VERB("BER", VDS_LOG_BER),
    VDS_VERB("Filter", VDS_LOG_FILTER),
    VDS_VERB("Config", VDS_LOG_CONFIG),
    VDS_VERB("ACL", VDS_LOG_ACL),
    VDS_VERB("Stats", VDS_LOG_STATS),
    VDS_VERB("Stats2", VDS_LOG_STATS2),
    VDS_VERB("Shell", VDS_LOG_SHELL),
    VDS_VERB("Parse", VDS_LOG_PARSE),
    VDS_VERB("Sync", VDS_LOG_SYNC),
    VDS_VERB("None", VDS_LOG_NONE),
    VDS_VERB_END,
};

// A level shares bits with "Any" and with no other level.
constexpr std::uint64_t kIgnoreAny[] = {~0ull, 0};

VerbMask *levels() {
  if (log_level_names == nullptr) loglevel_init();
  return log_level_names;
}

// Levels are 32-bit masks of the debug-line writer; "Any" stands for all of them.
int as_level(std::uint64_t mask) { return static_cast<int>(static_cast<std::uint32_t>(mask)); }

}  // namespace

VerbMask *log_level_names = nullptr;
int config_log_mask = 0;

int loglevel_init(void) {
  if (log_level_names != nullptr) return 0;
  return vds_verbmasks_init(&log_level_names, kLogLevels);
}

void loglevel_destroy(void) {
  if (log_level_names != nullptr) vds_verbmasks_destroy(log_level_names);
  log_level_names = nullptr;
}

int vds_loglevel_register(std::uint64_t mask, const char *name) {
  berval word;
  ber_str2bv(name, 0, 0, &word);
  levels();
  const int rc = vds_verbmasks_append(&log_level_names, mask, &word, kIgnoreAny);
  if (rc != 0)
    vds_log(VDS_LOG_ANY, "vds_loglevel_register(%lu, \"%s\") failed\n",
            static_cast<unsigned long>(mask), name);
  return rc;
}

int vds_loglevel_get(const char *name, int *level) {
  VerbMask *t = levels();
  std::uint64_t used = 0;
  for (int i = 0; t[i].word.bv_val != nullptr; ++i)
    if (t[i].mask != ~0ull) used |= t[i].mask;
  std::uint64_t bit = 1;
  while (bit != (1ull << 32) && (used & bit) != 0) bit <<= 1;
  if (bit == (1ull << 32)) return -1;
  berval word;
  ber_str2bv(name, 0, 0, &word);
  const int rc = vds_verbmasks_append(&log_level_names, bit, &word, kIgnoreAny);
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "vds_loglevel_get(%lu, \"%s\") failed\n",
            static_cast<unsigned long>(bit), name);
    return rc;
  }
  *level = as_level(bit);
  return 0;
}

int str2loglevel(const char *name, int *level) {
  VerbMask *t = levels();
  const int i = verb_to_mask(name, t);
  if (t[i].word.bv_val == nullptr) return -1;
  *level = as_level(t[i].mask);
  return 0;
}

int loglevel2bv(int level, berval *bv) {
  BER_BVZERO(bv);
  VerbMask *t = levels();
  for (int i = 0; t[i].word.bv_val != nullptr; ++i) {
    if (as_level(t[i].mask) != level) continue;
    *bv = t[i].word;
    return 0;
  }
  return 1;
}

const char *loglevel2str(int level) {
  berval bv;
  return loglevel2bv(level, &bv) == 0 ? bv.bv_val : nullptr;
}

int loglevel2bvarray(int mask, BervalArray *out) {
  std::uint64_t m = static_cast<std::uint32_t>(mask);
  if (mask == -1) m = ~0ull;
  return mask_to_verbs(levels(), m, out);
}

void loglevel_print(FILE *out) {
  VerbMask *t = levels();
  std::fprintf(out, "Installed log subsystems:\n\n");
  for (int i = 0; t[i].word.bv_val != nullptr; ++i) {
    const auto low = static_cast<std::uint32_t>(t[i].mask);
    if (low == 0xffffffffu)
      std::fprintf(out, "\t%-30s (-1, 0xffffffff)\n", t[i].word.bv_val);
    else
      std::fprintf(out, "\t%-30s (%u, 0x%x)\n", t[i].word.bv_val, low, low);
  }
  std::fprintf(out, "\nNOTE: custom log subsystems may be later installed by specific code\n\n");
}

int config_loglevel(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    if (config_log_mask == 0 && ldap_syslog != 0) config_log_mask = ldap_syslog;
    return loglevel2bvarray(config_log_mask, &c->emit_vals);
  }
  if (c->op == CONFIG_OP_DELETE) {
    if (c->line == nullptr || c->line[0] == '\0') {
      config_log_mask = 0;
    } else {
      int level = 0;
      if (str2loglevel(c->line, &level) == 0) config_log_mask &= ~level;
    }
  } else {
    for (int i = 1; i < c->argc; ++i) {
      const char *arg = c->argv[i];
      int level = 0;
      if (std::isdigit(static_cast<unsigned char>(arg[0])) || arg[0] == '-') {
        if (lutil_atoix(&level, arg, 0) != 0) {
          // Masks beyond the range of int (0xffffffff) are read as unsigned.
          unsigned ulevel = 0;
          if (arg[0] == '-' || lutil_atoux(&ulevel, arg, 0) != 0) {
            config_reply(c, "<%s> unable to parse level", c->argv[0]);
            vds_log(VDS_LOG_ANY, "%s: %s \"%s\"\n", c->log_prefix, c->reply.msg, arg);
            return 1;
          }
          level = static_cast<int>(ulevel);
        }
      } else if (str2loglevel(arg, &level) != 0) {
        config_reply(c, "<%s> unknown level", c->argv[0]);
        vds_log(VDS_LOG_ANY, "%s: %s \"%s\"\n", c->log_prefix, c->reply.msg, arg);
        return 1;
      }
      if (level == 0)
        config_log_mask = 0;
      else
        config_log_mask |= level;
    }
  }
  if ((vdsMode & VDS_SERVER_MODE) != 0) ldap_syslog = config_log_mask;
  return 0;
}
