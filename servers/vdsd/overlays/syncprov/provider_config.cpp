// The provider's directives: checkpoint, session log, no-present and reload-hint, with their
// configuration class and their handler.
#include <cstdio>
#include <cstring>

#include "base/config.h"
#include "base/log.h"
#include "memory/memory.h"
#include "overlays/syncprov/syncprov.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

// Handles four provider settings for one overlay instance, each of which can be shown, deleted or
// set. The numbers below are or-ed into the flags of spcfg and come back as handler_code, so the
// table and the switches must agree. sp_cf_gen finds the instance's ProviderInfo and passes it to
// emit, remove or a setter; both on/off settings it stores itself. The search code reads the same
// ProviderInfo fields while it serves a refresh.
constexpr int kCheckpoint = 1;
constexpr int kSessionLog = 2;
constexpr int kNoPresent = 3;
constexpr int kReloadHint = 4;

constexpr int kRefusalLevel = VDS_LOG_CONFIG | VDS_LOG_NONE;

// Writes the refusal into the reply, logs it and answers CONFIG_ERROR.
int refuse(ConfigContext *c) {
  // The text must already be in reply.msg, so callers run config_reply first.
  vds_log(kRefusalLevel, "%s: %s\n", c->log_prefix, c->reply.msg);
  return CONFIG_ERROR;
}

// Returns 0 with the value filled in, or 1 when the setting is off and there is nothing to show.
int emit(ConfigContext *c, ProviderInfo *pi) {
  switch (c->handler_code) {
    case kCheckpoint: {
      if (pi->pi_chk_ops == 0 && pi->pi_chk_secs == 0) return 1;
      // Seconds go back to the minutes the directive takes: 100 ops and 600 seconds give "100 10".
      // The division is exact because set_checkpoint stores whole minutes.
      const int n = std::snprintf(c->reply.msg, sizeof c->reply.msg, "%d %d", pi->pi_chk_ops,
                                  pi->pi_chk_secs / 60);
      // snprintf returns the length it needed, so a result of the buffer's size or more means the
      // text was cut.
      if (n < 0 || n >= static_cast<int>(sizeof c->reply.msg)) return 1;
      berval bv{static_cast<ber_len_t>(n), c->reply.msg};
      value_add_one(&c->emit_vals, &bv);
      return 0;
    }
    case kSessionLog:
      if (pi->pi_log == nullptr) return 1;
      c->value_int = pi->pi_log->log_size;
      return 0;
    case kNoPresent:
      if (pi->pi_nopresent == 0) return 1;
      c->value_int = 1;
      return 0;
    case kReloadHint:
      if (pi->pi_use_hint == 0) return 1;
      c->value_int = 1;
      return 0;
    default:
      return 1;
  }
}

// Deleting an unset checkpoint succeeds, while the other three settings answer
// LDAP_NO_SUCH_ATTRIBUTE when there is nothing to delete.
int remove(ConfigContext *c, ProviderInfo *pi) {
  switch (c->handler_code) {
    case kCheckpoint:
      pi->pi_chk_ops = 0;
      pi->pi_chk_secs = 0;
      return 0;
    case kSessionLog:
      // The log and its records stay; only its size goes.
      if (pi->pi_log == nullptr) return LDAP_NO_SUCH_ATTRIBUTE;
      pi->pi_log->log_size = 0;
      return 0;
    case kNoPresent:
      if (pi->pi_nopresent == 0) return LDAP_NO_SUCH_ATTRIBUTE;
      pi->pi_nopresent = 0;
      return 0;
    case kReloadHint:
      if (pi->pi_use_hint == 0) return LDAP_NO_SUCH_ATTRIBUTE;
      pi->pi_use_hint = 0;
      return 0;
    default:
      return 1;
  }
}

// Both numbers are checked before either is stored, so a refused directive leaves the
// checkpoint as it was.
int set_checkpoint(ConfigContext *c, ProviderInfo *pi) {
  int ops = 0;
  if (lutil_atoix(&ops, c->argv[1], 10) != 0) {
    config_reply(c, "%s unable to parse checkpoint ops # \"%s\"", c->argv[0], c->argv[1]);
    return refuse(c);
  }
  // Zero is refused as well, since emit takes a pair of zeros as no checkpoint.
  if (ops <= 0) {
    config_reply(c, "%s invalid checkpoint ops # \"%d\"", c->argv[0], ops);
    return refuse(c);
  }
  int minutes = 0;
  if (lutil_atoix(&minutes, c->argv[2], 10) != 0) {
    config_reply(c, "%s unable to parse checkpoint time \"%s\"", c->argv[0], c->argv[2]);
    return refuse(c);
  }
  if (minutes <= 0) {
    config_reply(c, "%s invalid checkpoint time \"%d\"", c->argv[0], minutes);
    return refuse(c);
  }
  // Keeps the product below within an int: 35791394 minutes give 2147483640 seconds, and one
  // minute more would overflow.
  if (minutes > INT32_MAX / 60) {
    config_reply(c, "%s invalid checkpoint time \"%d\"", c->argv[0], minutes);
    return refuse(c);
  }
  pi->pi_chk_ops = ops;
  pi->pi_chk_secs = minutes * 60;
  return 0;
}

// A second directive keeps the existing log and changes only its size; 0 is accepted.
int set_session_log(ConfigContext *c, ProviderInfo *pi) {
  const int size = c->value_int;
  if (size < 0) {
    config_reply(c, "%s size %d is negative", c->argv[0], size);
    return refuse(c);
  }
  if (pi->pi_log == nullptr) {
    auto *log = static_cast<SessionLog *>(ch_calloc(1, sizeof(SessionLog)));
    // The mutex has to be ready before pi_log is set, because a search that sees a log locks it at
    // once.
    ldap_pvt_thread_mutex_init(&log->log_mutex);
    pi->pi_log = log;
  }
  pi->pi_log->log_size = size;
  return 0;
}

// The checkpoint row has no value type, so its setter parses argv itself; the others receive their
// value in value_int. The row with a null name ends the table.
ConfigTable spcfg[] = {
    {"syncprov-checkpoint", "ops> <minutes", 3, 3, 0, CT_HANDLER | kCheckpoint,
     cfg_handler(sp_cf_gen),
     "( VDcfgOvAt:1.1 NAME 'vdcSpCheckpoint' DESC 'ContextCSN checkpoint interval in ops and "
     "minutes' SYNTAX VXsDirectoryString SINGLE-VALUE )"},
    {"syncprov-sessionlog", "ops", 2, 2, 0, CT_HANDLER | CT_INT | kSessionLog,
     cfg_handler(sp_cf_gen),
     "( VDcfgOvAt:1.2 NAME 'vdcSpSessionlog' DESC 'Session log size in ops' SYNTAX VXsInteger "
     "SINGLE-VALUE )"},
    {"syncprov-nopresent", nullptr, 2, 2, 0, CT_HANDLER | CT_ON_OFF | kNoPresent,
     cfg_handler(sp_cf_gen),
     "( VDcfgOvAt:1.3 NAME 'vdcSpNoPresent' DESC 'Omit Present phase processing' SYNTAX "
     "VXsBoolean SINGLE-VALUE )"},
    {"syncprov-reloadhint", nullptr, 2, 2, 0, CT_HANDLER | CT_ON_OFF | kReloadHint,
     cfg_handler(sp_cf_gen),
     "( VDcfgOvAt:1.4 NAME 'vdcSpReloadHint' DESC 'Observe Reload Hint in Request control' "
     "SYNTAX VXsBoolean SINGLE-VALUE )"},
    {nullptr, nullptr, 0, 0, 0, CT_IGNORED, cfg_var(nullptr), nullptr},
};

}  // namespace

// The names listed after MAY must match the NAME of each attribute in spcfg.
ConfigOc spocs[] = {
    {"( VDcfgOvOc:1.1 NAME 'vdcSyncProvConfig' DESC 'SyncRepl Provider configuration' SUP "
     "vdcOverlayConfig MAY ( vdcSpCheckpoint $ vdcSpSessionlog $ vdcSpNoPresent $ "
     "vdcSpReloadHint ) )",
     CFT_OVERLAY, spcfg, nullptr, nullptr, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Whatever is neither an emit nor a delete is handled as setting a value.
int sp_cf_gen(ConfigContext *c) {
  ProviderInfo *pi = provider_of(static_cast<OverlayInstance *>(c->backend_type));
  if (c->op == CONFIG_OP_EMIT) return emit(c, pi);
  if (c->op == CONFIG_OP_DELETE) return remove(c, pi);
  switch (c->handler_code) {
    case kCheckpoint:
      return set_checkpoint(c, pi);
    case kSessionLog:
      return set_session_log(c, pi);
    case kNoPresent:
      // When set, a search with a cookie never gets RF_PRESENT, so the present scan is skipped.
      pi->pi_nopresent = c->value_int != 0 ? 1 : 0;
      return 0;
    case kReloadHint:
      // When set, a consumer whose cookie fails the probe and who sent no reload hint is told to
      // refresh instead of getting a full reload.
      pi->pi_use_hint = c->value_int != 0 ? 1 : 0;
      return 0;
    default:
      return 1;
  }
}

// Hands out the table itself, not a copy, as spcfg is visible only within this source.
ConfigTable *syncprov_config_table(void) { return spcfg; }
