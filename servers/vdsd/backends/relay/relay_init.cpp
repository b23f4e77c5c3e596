// The relay backend type: its registration, the "relay" directive with its configuration
// schema, and the life cycle of a database's record, where the fixed target is resolved.
#include <cstdio>
#include <cstring>

#include "backends/relay/relay.h"
#include "base/config.h"
#include "config/config_load.h"
#include "base/log.h"
#include "memory/memory.h"

namespace {

ConfigTable relay_config_table[] = {
    {"relay", "relay", 2, 2, 0, CT_HANDLER | CT_DN, cfg_handler(relay_back_cf),
     "( VDcfgDbAt:5.1 NAME 'vdcRelay' DESC 'Relay DN' SYNTAX VXsDN SINGLE-VALUE )"},
    {nullptr, nullptr, 0, 0, 0, CT_IGNORED, cfg_var(nullptr), nullptr},
};

ConfigOc relay_config_ocs[] = {
    {"( VDcfgDbOc:5.1 NAME 'vdcRelayConfig' DESC 'Relay backend configuration' "
     "SUP vdcDatabaseConfig MAY ( vdcRelay ) )",
     CFT_DATABASE, relay_config_table, nullptr, nullptr, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kTextNoSuffix[] = "\"relay\" directive must appear after \"suffix\"";
constexpr char kTextManySuffixes[] = "relaying of multiple suffix database not supported";
constexpr char kTextNotFound[] = "cannot find database of relay dn \"%s\" in \"vdcRelay <dn>\"\n";
constexpr char kTextCallsSelf[] = "relay dn \"%s\" would call self in \"relay <dn>\" line\n";

void release_value_dn(ConfigContext *c) {
  ch_free(c->value_dn.bv_val);
  ch_free(c->value_ndn.bv_val);
  BER_BVZERO(&c->value_dn);
  BER_BVZERO(&c->value_ndn);
}

// A refused directive: the reply's text logged, the converted DN freed; 1.
int refuse(ConfigContext *c) {
  vds_log(VDS_LOG_ANY, "%s: %s.\n", c->log_prefix, c->reply.msg);
  release_value_dn(c);
  return 1;
}

// The fixed target of the relay DN, as the open resolves it: the database that holds the DN
// (glued subordinates passed over, so that their superior is found), whose control flags the
// relay database takes over; none when no database holds it.
BackendDB *resolve_target(BackendDB *be, RelayInfo *ri) {
  ri->ri_target = select_backend(&ri->ri_realsuffix, 1);
  if (ri->ri_target != nullptr)
    std::memcpy(be->be_self->be_ctrl_flags, ri->ri_target->be_ctrl_flags,
                sizeof be->be_ctrl_flags);
  return ri->ri_target;
}

int set_relay_dn(ConfigContext *c, RelayInfo *ri) {
  BackendDB *be = c->be;
  if (be->be_suffix == nullptr || BER_BVISNULL(&be->be_suffix[0])) {
    config_reply(c, "%s", kTextNoSuffix);
    return refuse(c);
  }
  if (!BER_BVISNULL(&be->be_suffix[1])) {
    config_reply(c, "%s", kTextManySuffixes);
    return refuse(c);
  }
  const char *given = c->argc > 1 ? c->argv[1] : c->value_dn.bv_val;
  BackendDB *found = select_backend(&c->value_ndn, 1);
  if (found == nullptr) {
    config_reply(c, kTextNotFound, given);
    // Not an error while the configuration is read: the target may be configured later. A
    // running database resolves the DN now, and then it must name a database.
    if (ri->ri_open) return refuse(c);
    vds_log(VDS_LOG_CONFIG, "%s: %s.\n", c->log_prefix, c->reply.msg);
  } else if (found->be_private == be->be_private) {
    config_reply(c, kTextCallsSelf, given);
    return refuse(c);
  }

  ch_free(ri->ri_realsuffix.bv_val);
  ri->ri_realsuffix = c->value_ndn;
  BER_BVZERO(&c->value_ndn);
  release_value_dn(c);
  // A change on a running database takes effect at once; otherwise the open resolves it.
  if (ri->ri_open) resolve_target(be, ri);
  return 0;
}

}  // namespace

int relay_back_initialize(BackendType *bi) {
  bi->bi_db_init = relay_back_db_init;
  bi->bi_db_config = config_generic_wrapper;
  bi->bi_db_open = relay_back_db_open;
  bi->bi_db_destroy = relay_back_db_destroy;

  bi->bi_op_bind = relay_back_op_bind;
  bi->bi_op_search = relay_back_op_search;
  bi->bi_op_compare = relay_back_op_compare;
  bi->bi_op_modify = relay_back_op_modify;
  bi->bi_op_modrdn = relay_back_op_modrdn;
  bi->bi_op_add = relay_back_op_add;
  bi->bi_op_delete = relay_back_op_delete;
  bi->bi_op_extended = relay_back_op_extended;
  bi->bi_operational = relay_back_operational;
  bi->bi_entry_get_rw = relay_back_entry_get_rw;
  bi->bi_entry_release_rw = relay_back_entry_release_rw;
  bi->bi_has_subordinates = relay_back_has_subordinates;

  bi->bi_config_ocs = relay_config_ocs;
  return config_register_schema(relay_config_table, relay_config_ocs);
}

int relay_back_db_init(BackendDB *be, SetupReply *) {
  auto *ri = static_cast<RelayInfo *>(ch_calloc(1, sizeof(RelayInfo)));
  if (ri == nullptr) return -1;
  be->be_private = ri;
  be->be_config_ocs = relay_config_ocs;
  return 0;
}

int relay_back_db_open(BackendDB *be, SetupReply *cr) {
  RelayInfo *ri = relay_info(be);
  if (BER_BVISNULL(&ri->ri_realsuffix)) {
    // Each request chooses its target; the controls are the frontend's.
    std::memcpy(be->be_self->be_ctrl_flags, frontendDB->be_ctrl_flags, sizeof be->be_ctrl_flags);
  } else if (resolve_target(be, ri) == nullptr) {
    char text[CONFIG_REPLY_SIZE];
    std::snprintf(text, sizeof text, kTextNotFound, ri->ri_realsuffix.bv_val);
    if (cr != nullptr) std::snprintf(cr->msg, sizeof cr->msg, "%s", text);
    vds_log(VDS_LOG_ANY, "relay_back_db_open: %s.\n", text);
    return 1;
  }
  ri->ri_open = true;
  return 0;
}

int relay_back_db_destroy(BackendDB *be, SetupReply *) {
  RelayInfo *ri = relay_info(be);
  if (ri == nullptr) return 0;
  ch_free(ri->ri_realsuffix.bv_val);
  ch_free(ri);
  be->be_private = nullptr;
  return 0;
}

int relay_back_cf(ConfigContext *c) {
  RelayInfo *ri = relay_info(c->be);
  switch (c->op) {
    case CONFIG_OP_EMIT: {
      if (BER_BVISNULL(&ri->ri_realsuffix)) return 1;
      berval copy;
      ber_dupbv(&copy, &ri->ri_realsuffix);
      ber_bvarray_add(&c->emit_vals, &copy);
      return 0;
    }
    case CONFIG_OP_DELETE:
      if (BER_BVISNULL(&ri->ri_realsuffix)) return 1;
      // Requests choose their target by DN from now on.
      ch_free(ri->ri_realsuffix.bv_val);
      BER_BVZERO(&ri->ri_realsuffix);
      ri->ri_target = nullptr;
      return 0;
    default:
      return set_relay_dn(c, ri);
  }
}
