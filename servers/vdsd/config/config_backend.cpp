// The configuration database's type "config": its initialisation (the OID macros, classes and
// directive rows of the configuration schema), the database's set-up and tear-down, bind as its
// root DN, search over the tree, and the refused delete.
#include "config/config_backend.h"

#include <cstring>

#include "access/access.h"
#include "access/acl_config.h"
#include "base/log.h"
#include "config/config_add.h"
#include "config/config_load.h"
#include "config/config_modify.h"
#include "config/config_rename.h"
#include "config/config_tree.h"
#include "config/file_reader.h"
#include "config/global_table.h"
#include "config/log_levels.h"
#include "core/backend_checks.h"
#include "core/connection.h"
#include "core/operation.h"
#include "core/reply.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "schema/oid_macro.h"
#include "vds/ldap.h"

// Fills the slots of the "config" backend type and takes its database from set-up to tear-down.
// One static record, config_backend_info, holds the entry tree, the root of the file tree and the
// directory store, so this state belongs to the process and serves one configuration database at a
// time. Initialisation defines the OID macros, then registers the schema that uses them, then
// looks up attribute descriptions. The database is then initialised, opened, closed and destroyed
// in that order, and the destroy also copes with a tree that no open built.
ConfigBackendInfo config_backend_info;

AttributeDescription *config_ad_attribute = nullptr;
AttributeDescription *config_ad_backend = nullptr;
AttributeDescription *config_ad_database = nullptr;
AttributeDescription *config_ad_include = nullptr;
AttributeDescription *config_ad_ldapsyntax = nullptr;
AttributeDescription *config_ad_objectclass = nullptr;
AttributeDescription *config_ad_objectidentifier = nullptr;
AttributeDescription *config_ad_overlay = nullptr;

// Row positions matter: the directory code takes the database class as config_oc_table[4] and the
// frontend class as config_oc_table[7]. A new class therefore goes after the existing rows and
// before the null row that ends the table.
ConfigOc config_oc_table[] = {
    {"( VDcfgGlOc:0 NAME 'vdcConfig' DESC 'Valdrine configuration object' ABSTRACT SUP top )",
     CFT_ABSTRACT, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"( VDcfgGlOc:1 NAME 'vdcGlobal' DESC 'Valdrine Global configuration options' "
     "SUP vdcConfig STRUCTURAL MAY ( cn $ vdcConfigFile $ vdcConfigDir $ vdcAllows $ "
     "vdcArgsFile $ vdcAttributeOptions $ vdcAuthIDRewrite $ vdcAuthzPolicy $ vdcAuthzRegexp $ "
     "vdcConcurrency $ vdcConnMaxPending $ vdcConnMaxPendingAuth $ vdcDisallows $ "
     "vdcGentleHUP $ vdcIdleTimeout $ vdcIndexSubstrIfMaxLen $ vdcIndexSubstrIfMinLen $ "
     "vdcIndexSubstrAnyLen $ vdcIndexSubstrAnyStep $ vdcIndexIntLen $ vdcLocalSSF $ "
     "vdcLogFile $ vdcLogLevel $ vdcPasswordCryptSaltFormat $ vdcPasswordHash $ vdcPidFile $ "
     "vdcPluginLogFile $ vdcReadOnly $ vdcReferral $ vdcReplogFile $ vdcRequires $ "
     "vdcRestrict $ vdcReverseLookup $ vdcRootDSE $ vdcSaslAuxprops $ vdcSaslHost $ "
     "vdcSaslRealm $ vdcSaslSecProps $ vdcSecurity $ vdcServerID $ vdcSizeLimit $ "
     "vdcSockbufMaxIncoming $ vdcSockbufMaxIncomingAuth $ vdcTCPBuffer $ vdcThreads $ "
     "vdcTimeLimit $ vdcTLSCACertificateFile $ vdcTLSCACertificatePath $ "
     "vdcTLSCertificateFile $ vdcTLSCertificateKeyFile $ vdcTLSCipherSuite $ vdcTLSCRLCheck $ "
     "vdcTLSRandFile $ vdcTLSVerifyClient $ vdcTLSDHParamFile $ vdcTLSCRLFile $ "
     "vdcToolThreads $ vdcWriteTimeout $ vdcObjectIdentifier $ vdcAttributeTypes $ "
     "vdcObjectClasses $ vdcDitContentRules $ vdcLdapSyntaxes ) )",
     CFT_GLOBAL, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"( VDcfgGlOc:2 NAME 'vdcSchemaConfig' DESC 'Valdrine schema object' SUP vdcConfig "
     "STRUCTURAL MAY ( cn $ vdcObjectIdentifier $ vdcLdapSyntaxes $ vdcAttributeTypes $ "
     "vdcObjectClasses $ vdcDitContentRules ) )",
     CFT_SCHEMA, nullptr, cfAddSchema, nullptr, nullptr, nullptr},
    {"( VDcfgGlOc:3 NAME 'vdcBackendConfig' DESC 'Valdrine Backend-specific options' "
     "SUP vdcConfig STRUCTURAL MUST vdcBackend )",
     CFT_BACKEND, nullptr, cfAddBackend, nullptr, nullptr, nullptr},
    {"( VDcfgGlOc:4 NAME 'vdcDatabaseConfig' DESC 'Valdrine Database-specific options' "
     "SUP vdcConfig STRUCTURAL MUST vdcDatabase MAY ( vdcHidden $ vdcSuffix $ vdcSubordinate $ "
     "vdcAccess $ vdcAddContentAcl $ vdcLastMod $ vdcLimits $ vdcMaxDerefDepth $ vdcPlugin $ "
     "vdcReadOnly $ vdcReplica $ vdcReplicaArgsFile $ vdcReplicaPidFile $ "
     "vdcReplicationInterval $ vdcReplogFile $ vdcRequires $ vdcRestrict $ vdcRootDN $ "
     "vdcRootPW $ vdcSchemaDN $ vdcSecurity $ vdcSizeLimit $ vdcSyncUseSubentry $ "
     "vdcSyncrepl $ vdcTimeLimit $ vdcUpdateDN $ vdcUpdateRef $ vdcMirrorMode $ "
     "vdcMonitoring $ vdcExtraAttrs ) )",
     CFT_DATABASE, nullptr, cfAddDatabase, nullptr, nullptr, nullptr},
    {"( VDcfgGlOc:5 NAME 'vdcOverlayConfig' DESC 'Valdrine Overlay-specific options' "
     "SUP vdcConfig STRUCTURAL MUST vdcOverlay )",
     CFT_OVERLAY, nullptr, cfAddOverlay, nullptr, nullptr, nullptr},
    {"( VDcfgGlOc:6 NAME 'vdcIncludeFile' DESC 'Valdrine configuration include file' "
     "SUP vdcConfig STRUCTURAL MUST vdcInclude MAY ( cn $ vdcRootDSE ) )",
     CFT_ABSTRACT, nullptr, cfAddInclude, nullptr, nullptr, nullptr},
    {"( VDcfgGlOc:7 NAME 'vdcFrontendConfig' DESC 'Valdrine frontend configuration' "
     "AUXILIARY MAY ( vdcDefaultSearchBase $ vdcPasswordHash $ vdcSortVals ) )",
     CFT_DATABASE, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"( VDcfgGlOc:8 NAME 'vdcModuleList' DESC 'Valdrine dynamic module info' SUP vdcConfig "
     "STRUCTURAL MAY ( cn $ vdcModulePath $ vdcModuleLoad ) )",
     CFT_MODULE, nullptr, cfAddModule, nullptr, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first row's attribute description starts out unset; config_back_initialize fills it once the
// schema is registered.
ConfigTable vdcDatabaseDummy[] = {
    {"", "", 0, 0, 0, CT_IGNORED, {},
     "( VDcfgGlAt:13 NAME 'vdcDatabase' DESC 'The backend type for a database instance' "
     "SUP vdcBackend SINGLE-VALUE X-ORDERED 'SIBLINGS' )"},
    {nullptr, nullptr, 0, 0, 0, CT_IGNORED, {}, nullptr},
};

namespace {

// The OID macros of the configuration schema, in definition order.
constexpr const char *kOidMacros[][2] = {
    {"VDcfg", "1.3.6.1.4.1.4203.1.12.2"},
    {"VDcfgAt", "VDcfg:3"},
    {"VDcfgGlAt", "VDcfgAt:0"},
    {"VDcfgBkAt", "VDcfgAt:1"},
    {"VDcfgDbAt", "VDcfgAt:2"},
    {"VDcfgOvAt", "VDcfgAt:3"},
    {"VDcfgCtAt", "VDcfgAt:4"},
    {"VDcfgOc", "VDcfg:4"},
    {"VDcfgGlOc", "VDcfgOc:0"},
    {"VDcfgBkOc", "VDcfgOc:1"},
    {"VDcfgDbOc", "VDcfgOc:2"},
    {"VDcfgOvOc", "VDcfgOc:3"},
    {"VDcfgCtOc", "VDcfgOc:4"},
    {"VXsyn", "1.3.6.1.4.1.1466.115.121.1"},
    {"VXsBoolean", "VXsyn:7"},
    {"VXsDN", "VXsyn:12"},
    {"VXsDirectoryString", "VXsyn:15"},
    {"VXsIA5String", "VXsyn:26"},
    {"VXsInteger", "VXsyn:27"},
    {"VXsOID", "VXsyn:38"},
    {"VXsOctetString", "VXsyn:40"},
};

// The attribute descriptions of rows that the tree code needs by name, in keyword order.
struct SpecialAdRow {
  const char *keyword;
  AttributeDescription **slot;
};
// Rows stand in the order in which their keywords occur in config_global_table, because
// find_special_ads walks both tables once and never turns back.
const SpecialAdRow kSpecialAdRows[] = {
    {"attribute", &config_ad_attribute},
    {"backend", &config_ad_backend},
    {"database", &config_ad_database},
    {"include", &config_ad_include},
    {"ldapsyntax", &config_ad_ldapsyntax},
    {"objectclass", &config_ad_objectclass},
    {"objectidentifier", &config_ad_objectidentifier},
    {"overlay", &config_ad_overlay},
};

// The text is already lower case and without spaces, so it serves as both the pretty and the
// normalised DN.
constexpr const char kConfigDN[] = "cn=config";
const char *const kConfigControls[] = {"2.16.840.1.113730.3.4.2", nullptr};

// Hands each macro to the directive's parser as if a configuration file had named it, and stops at
// the first failure. Later rows build on earlier ones: VDcfgGlOc is VDcfgOc:0 and VDcfgOc is
// VDcfg:4, so VDcfgGlOc:4 stands for 1.3.6.1.4.1.4203.1.12.2.4.0.4. A row moved above the one it
// refers to would name a macro not yet defined.
int define_oid_macros() {
  for (const auto &macro : kOidMacros) {
    char *words[] = {const_cast<char *>("vdsd"), const_cast<char *>(macro[0]),
                     const_cast<char *>(macro[1]), nullptr};
    // A freshly zeroed context for each macro keeps anything the previous parse left behind out of
    // this one.
    ConfigContext c{};
    c.argc = 3;
    c.argv = words;
    c.file_name = "vdsd";
    c.value_index = -1;
    std::snprintf(c.log_prefix, sizeof c.log_prefix, "%s: line %d", "vdsd", 0);
    // A macro left over from an earlier initialisation in the same process is the same one.
    if (char *known = oidm_find(const_cast<char *>(macro[0]))) {
      ber_memfree(known);
      continue;
    }
    const int rc = parse_oidm(&c, 0, nullptr);
    if (rc != 0) return rc;
  }
  return 0;
}

// Merges two lists in one pass: the cursor waits at a keyword until a table row matches it
// exactly. If the table had no "include" row, the cursor would stay there, and config_ad_include
// and the slots after it, up to config_ad_overlay, would keep their null pointers. The pass must
// follow the schema registration, since it copies the descriptions out of the rows.
void find_special_ads() {
  const SpecialAdRow *cursor = std::begin(kSpecialAdRows);
  for (ConfigTable *ct = config_global_table;
       ct->ct_name != nullptr && cursor != std::end(kSpecialAdRows); ++ct) {
    if (std::strcmp(ct->ct_name, cursor->keyword) != 0) continue;
    *cursor->slot = ct->ct_ad;
    // Moving on after the first match means that a later row with the same keyword does not
    // replace the slot.
    ++cursor;
  }
}

void send_result(Operation *op, Reply *rs, int err) {
  rs->sr_err = err;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
}

}  // namespace

int config_back_initialize(BackendType *bi) {
  bi->bi_destroy = config_back_destroy;
  bi->bi_db_init = config_back_db_init;
  bi->bi_db_open = config_back_db_open;
  bi->bi_db_close = config_back_db_close;
  bi->bi_db_destroy = config_back_db_destroy;
  bi->bi_op_bind = config_back_bind;
  bi->bi_op_search = config_back_search;
  bi->bi_op_delete = config_back_delete;
  bi->bi_op_add = config_back_add;
  bi->bi_op_modrdn = config_back_modrdn;
  bi->bi_op_modify = config_back_modify;
  bi->bi_entry_get_rw = config_back_entry_get;
  bi->bi_entry_release_rw = config_entry_release;
  bi->bi_access_allowed = vds_access_allowed;
  bi->bi_tool_entry_open = config_tool_entry_open;
  bi->bi_tool_entry_close = config_tool_entry_close;
  bi->bi_tool_entry_first = config_tool_entry_first;
  bi->bi_tool_entry_first_x = config_tool_entry_first_x;
  bi->bi_tool_entry_next = config_tool_entry_next;
  bi->bi_tool_entry_get = config_tool_entry_get;
  bi->bi_tool_entry_put = config_tool_entry_put;
  bi->bi_controls = kConfigControls;
  bi->bi_config_ocs = config_oc_table;

  int rc = define_oid_macros();
  if (rc != 0) return rc;
  // The class definitions are written with names such as VDcfgGlOc, so registration depends on the
  // macros defined just before.
  rc = config_register_schema(config_global_table, config_oc_table);
  if (rc != 0) return rc;
  const char *text = nullptr;
  // The row is static and still holds the earlier pointer when the type is initialised again in
  // the same process, so it is cleared before the look-up.
  vdcDatabaseDummy[0].ct_ad = nullptr;
  rc = vds_str2ad("vdcDatabase", &vdcDatabaseDummy[0].ct_ad, &text);
  if (rc != 0) return rc;
  AttributeDescription *rootpw = nullptr;
  rc = vds_str2ad("vdcRootPW", &rootpw, &text);
  // A failure here costs only the base64 marking, so unlike the failures above it is logged and
  // initialisation goes on.
  if (rc != 0) {
    vds_log(VDS_LOG_ANY,
            "config_back_initialize: warning, unable to get \"vdcRootPW\" attribute "
            "description: %d: %s\n",
            rc, text != nullptr ? text : "");
  } else {
    // Root passwords never stand as plain text in LDIF written from the tree.
    ldif_must_b64_encode_register(rootpw->ad_name.bv_val, rootpw->ad_type->at_oid);
  }
  find_special_ads();
  return 0;
}

// Releases what lasts as long as the type, including the base64 registration made at
// initialisation. The OID macros are not removed here, so a later initialisation may find them
// still defined.
int config_back_destroy(BackendType *) {
  ldif_must_b64_encode_release();
  loglevel_destroy();
  return 0;
}

int config_back_db_init(BackendDB *be, SetupReply *) {
  ConfigBackendInfo *cbi = &config_backend_info;
  cbi->cbi_root_file = cfb_new_cffile(nullptr);
  // Schema elements and rootDSE files read from now on are recorded in this unnamed root node
  // until an include makes another node current.
  current_cfile = cbi->cbi_root_file;
  be->be_private = cbi;
  ber_str2bv(kConfigDN, 0, 1, &be->be_rootdn);
  ber_str2bv(kConfigDN, 0, 1, &be->be_rootndn);
  berval dn;
  // The array takes over the string itself, so each suffix list needs a copy of its own and dn can
  // be reused for the next one.
  ber_str2bv(kConfigDN, 0, 1, &dn);
  ber_bvarray_add(&be->be_suffix, &dn);
  ber_str2bv(kConfigDN, 0, 1, &dn);
  ber_bvarray_add(&be->be_nsuffix, &dn);
  be->be_flags |= VDS_DBFLAG_ACL_ADD;
  be->be_info->bi_flags |= VDS_BFLAG_CONFIG;
  return 0;
}

int config_back_db_open(BackendDB *be, SetupReply *) {
  vds_log(VDS_LOG_TRACE, "config_back_db_open\n");
  // Nobody but the root DN has access to the tree unless rules of the database's own say
  // otherwise: the built-in rule stands in for them.
  if (config_default_acl_open(be) != 0) return 1;
  // A failed build leaves the built-in access rule in place; closing or destroying the database
  // removes it.
  return config_build_tree(be, &config_backend_info) != 0 ? -1 : 0;
}

int config_back_db_close(BackendDB *be, SetupReply *) {
  ConfigBackendInfo *cbi = &config_backend_info;
  cfb_free_entries(cbi->cbi_root);
  // Cleared so that the destroy that follows does not free the same tree again.
  cbi->cbi_root = nullptr;
  // A null be_info means that no directory store was set up. The shutdown only stops the store;
  // config_store_destroy frees it later.
  if (cbi->cbi_store.be_info != nullptr) backend_shutdown(&cbi->cbi_store);
  config_default_acl_close(be);
  return 0;
}

int config_back_db_destroy(BackendDB *be, SetupReply *) {
  ConfigBackendInfo *cbi = &config_backend_info;
  config_default_acl_close(be);  // when the database was opened and never closed
  // A tree made by reading the directory or by a tool's puts, without an open and a close.
  cfb_free_entries(cbi->cbi_root);
  cbi->cbi_root = nullptr;
  // The pointer may refer to the root node or one below it, so it is dropped before that tree is
  // freed.
  if (current_cfile != nullptr) current_cfile = nullptr;
  cfb_free_cffile(cbi->cbi_root_file);
  cbi->cbi_root_file = nullptr;
  // The store borrows this database's suffix arrays and root DN; the call detaches them first, so
  // they are not freed as the store's own.
  config_store_destroy(cbi);
  config_tool_reset();
  // The record is static and outlives the database, so flags left set would make the next one
  // start as if a directory had been read and were in use.
  cbi->cbi_read_from_dir = 0;
  cbi->cbi_use_dir = 0;
  ch_free(config_dir_path.bv_val);
  BER_BVZERO(&config_dir_path);
  // Only the link is cut, because the private record is static and must not be freed.
  be->be_private = nullptr;
  return 0;
}

// Accepts the root password and nothing else, so a wrong password and an unknown DN get the same
// answer. On success nothing is sent from here, as the frontend replies, and the operation
// receives its own copy of the root DN.
int config_back_bind(Operation *op, Reply *rs) {
  if (be_isroot_pw(op)) {
    ber_dupbv(&op->orb_bound_dn, be_root_dn(op->o_bd));
    return LDAP_SUCCESS;
  }
  send_result(op, rs, LDAP_INVALID_CREDENTIALS);
  return LDAP_INVALID_CREDENTIALS;
}

// Refuses before looking at the tree, so a DN that does not exist gets the same code as one that
// does.
int config_back_delete(Operation *op, Reply *rs) {
  send_result(op, rs, LDAP_UNWILLING_TO_PERFORM);
  return LDAP_UNWILLING_TO_PERFORM;
}
