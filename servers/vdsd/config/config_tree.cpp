// Building the cn=config tree from the running configuration: one node and entry for the root,
// the module lists, cn=schema and each schema file, the backend types, every database and
// every overlay, each entry's values produced by the directive engine's emit mode; and the
// refresh of cn=schema and the release of the tree.
#include "config/config_tree.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/config_backend.h"
#include "config/schema_module_directives.h"
#include "core/connection.h"
#include "frontend/frontend_db.h"
#include "daemon/internal_operation.h"
#include "base/log.h"
#include "core/operation.h"
#include "core/overlay.h"
#include "core/reply.h"
#include "send/send.h"
#include "core/controls.h"
#include "frontend/modify_checks.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "model/entry.h"
#include "model/ordered_value.h"
#include "core/schema_check.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "schema/oid_macro.h"
#include "schema/syntax.h"
#include "vds/ldap.h"

namespace {

// Schema-file and module-list RDNs of this length or longer are refused.
constexpr std::size_t kRdnLimit = CONFIG_LOG_PREFIX_SIZE;

// The class rows of the configuration tree's own entries, by position in config_oc_table.
ConfigOc *global_oc() { return &config_oc_table[1]; }
ConfigOc *schema_oc() { return &config_oc_table[2]; }
ConfigOc *backend_oc() { return &config_oc_table[3]; }
ConfigOc *database_oc() { return &config_oc_table[4]; }
ConfigOc *overlay_oc() { return &config_oc_table[5]; }
ConfigOc *frontend_oc() { return &config_oc_table[7]; }
ConfigOc *module_oc() { return &config_oc_table[8]; }

bool no_op_requested(const Operation *op) {
  return (op->o_ctrl_flags[vds_cids.sc_noOp] & VDS_CONTROL_MASK) != VDS_CONTROL_ABSENT;
}

void *memctx_or_null(Operation *op) {
  return op != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr;
}

// Links the node below its parent: after the last child whose kind is not greater than its own.
void link_node(ConfigEntryInfo *parent, ConfigEntryInfo *ce) {
  ConfigEntryInfo **link = &parent->cei_children;
  while (*link != nullptr && (*link)->cei_kind <= ce->cei_kind) link = &(*link)->cei_sibling;
  ce->cei_sibling = *link;
  *link = ce;
}

// Stores the built entry through the operation's database, with its operational attributes.
int store_entry(Operation *op, Reply *rs, Entry *e) {
  op->ora_entry = e;
  op->orr_modlist = nullptr;
  char textbuf[CONFIG_REPLY_SIZE];
  const char *text = nullptr;
  vds_add_opattrs(op, &text, textbuf, sizeof textbuf, 0);
  if (no_op_requested(op)) return LDAP_SUCCESS;
  Reply store_rs{};
  store_rs.sr_type = REPLY_RESULT;
  int rc = LDAP_OTHER;
  if (op->o_bd != nullptr && op->o_bd->be_info != nullptr &&
      op->o_bd->be_info->bi_op_add != nullptr) {
    op->o_bd->be_info->bi_op_add(op, &store_rs);
    rc = store_rs.sr_err;
  }
  op->ora_entry = nullptr;
  if (rs != nullptr) rs->sr_err = rc;
  return rc;
}

// The fake connection and internal add operation through which built entries are stored in
// the directory store; nothing is stored unless the tree is written through. The operation
// takes the thread's own operation memory, which other users of the thread keep.
struct StoreOperation {
  Connection conn{};
  OperationBuffer opbuf;
  OpCallback cb{nullptr, vds_null_cb, nullptr, nullptr};

  explicit StoreOperation(ConfigBackendInfo *cbi) {
    connection_fake_init2(&conn, &opbuf, ldap_pvt_thread_pool_context(), 0);
    Operation *op = &opbuf.ob_op;
    op->o_tag = LDAP_REQ_ADD;
    op->o_bd = &cbi->cbi_store;
    op->o_authz.sai_dn = cbi->cbi_store.be_rootdn;
    op->o_authz.sai_ndn = cbi->cbi_store.be_rootndn;
    op->o_callback = &cb;
    if (!cbi->cbi_use_dir) op->o_ctrl_flags[vds_cids.sc_noOp] = VDS_CONTROL_CRITICAL;
  }
  StoreOperation(const StoreOperation &) = delete;
  StoreOperation &operator=(const StoreOperation &) = delete;

  Operation *op() { return &opbuf.ob_op; }
};

// Builds cn=schema below the root: the built-in schema, with the file tree's root as its
// private pointer; the schema marks follow the built-in lists' ends.
ConfigEntryInfo *build_schema_entry(Operation *op, Reply *rs, ConfigBackendInfo *cbi) {
  ConfigContext c{};
  c.be = frontendDB;
  c.value_index = -1;
  berval rdn;
  ber_str2bv("cn=schema", 0, 0, &rdn);
  Entry *e = config_build_entry(op, rs, cbi->cbi_root, &c, &rdn, schema_oc(), nullptr);
  if (e == nullptr) return nullptr;
  auto *ce = static_cast<ConfigEntryInfo *>(e->e_private);
  ce->cei_private = cbi->cbi_root_file;
  schema_mark_om = om_sys_tail;
  schema_mark_at = at_sys_tail;
  schema_mark_oc = oc_sys_tail;
  schema_mark_syn = syn_sys_tail;
  return ce;
}

// "%s=%s" or "%s={%d}%s": the RDN of a backend, database or overlay entry, of any length.
std::string indexed_rdn(const AttributeDescription *ad, int index, const char *type) {
  std::string rdn(ad->ad_name.bv_val, ad->ad_name.bv_len);
  rdn += "={" + std::to_string(index) + "}";
  rdn += type;
  return rdn;
}

// Draws the warning for a section that the tree cannot show the settings of.
void warn_unsupported(const char *what, const char *name, int *unsupported) {
  vds_log(VDS_LOG_ANY, "WARNING: No dynamic config support for %s %s.\n", what, name);
  ++*unsupported;
}

// Builds the entry of a backend type, database or overlay section below parent and, for a
// database or overlay, runs the build hook of its first class row: the entry, or NULL.
Entry *build_section(Operation *op, Reply *rs, ConfigEntryInfo *parent, BackendDB *be,
                     BackendType *bi, const std::string &rdn, ConfigOc *main, ConfigOc *extra,
                     bool run_hook) {
  ConfigContext c{};
  c.be = be;
  c.backend_type = bi;
  c.value_index = -1;
  berval bv{rdn.size(), const_cast<char *>(rdn.data())};
  Entry *e = config_build_entry(op, rs, parent, &c, &bv, main, extra);
  if (e == nullptr || !run_hook || extra == nullptr || extra->co_build_hook == nullptr) return e;
  if (rs != nullptr) *rs = Reply{};
  c.reply.msg[0] = '\0';
  extra->co_build_hook(op, rs, e, &c);
  return e;
}

// The overlay entries of a database with an overlay stack, in configuration order (the
// stack's list runs from the last configured to the first).
int build_overlays(Operation *op, Reply *rs, BackendDB *be, ConfigEntryInfo *db_node,
                   int *unsupported) {
  OverlayStack *os = static_cast<OverlayStack *>(be->be_info);
  int count = 0;
  for (OverlayInstance *on = os->os_first; on != nullptr; on = on->ov_next) ++count;
  for (int index = 0; index < count; ++index) {
    OverlayInstance *on = os->os_first;
    for (int skip = count - 1 - index; skip > 0; --skip) on = on->ov_next;
    if (on->bi_config_ocs == nullptr && on->bi_db_config != nullptr)
      warn_unsupported("overlay", on->bi_type, unsupported);
    if (build_section(op, rs, db_node, be, on, indexed_rdn(config_ad_overlay, index, on->bi_type),
                      overlay_oc(), on->bi_config_ocs, true) == nullptr)
      return -1;
  }
  return 0;
}

int build_backend_types(Operation *op, Reply *rs, ConfigEntryInfo *root, int *unsupported) {
  for (BackendType *bi = backendInfo.bil_first; bi != nullptr; bi = bi->bi_next) {
    if (bi->bi_config_ocs == nullptr) {
      if (bi->bi_config != nullptr) warn_unsupported("backend", bi->bi_type, unsupported);
      continue;
    }
    if (bi->bi_private == nullptr) continue;
    std::string rdn(config_ad_backend->ad_name.bv_val, config_ad_backend->ad_name.bv_len);
    rdn += "=";
    rdn += bi->bi_type;
    if (build_section(op, rs, root, frontendDB, bi, rdn, backend_oc(), bi->bi_config_ocs,
                      false) == nullptr)
      return -1;
  }
  return 0;
}

// The frontend database as {-1}, then every database of the list, each with its overlays.
int build_databases(Operation *op, Reply *rs, ConfigEntryInfo *root, int *unsupported) {
  frontendDB->be_config_ocs = frontend_oc();
  frontendDB->be_next = backendDB.bdl_first;
  int index = -1;
  for (BackendDB *be = frontendDB; be != nullptr; be = be->be_next, ++index) {
    BackendType *bi = be->be_info;
    if (overlay_is_over(be)) bi = static_cast<OverlayStack *>(be->be_info)->os_orig_type;
    if (be->be_config_ocs == nullptr && bi->bi_db_config != nullptr)
      warn_unsupported("database", bi->bi_type, unsupported);
    const std::string rdn = indexed_rdn(config_ad_database, index, bi->bi_type);
    Entry *e = build_section(op, rs, root, be, bi, rdn, database_oc(), be->be_config_ocs, true);
    if (e == nullptr) return -1;
    auto *node = static_cast<ConfigEntryInfo *>(e->e_private);
    if (overlay_is_over(be) && build_overlays(op, rs, be, node, unsupported) != 0) return -1;
  }
  return 0;
}

// Empties one attribute of the entry and fills it with the built-in elements of its kind.
template <typename T>
void refresh_builtin(Entry *e, AttributeDescription *ad, T *&mark, T *tail,
                     void (*unparse)(BervalArray *, T *, T *, int)) {
  if (mark == tail) return;
  if (Attribute *a = attr_find(e->e_attrs, ad)) {
    if (a->a_nvals != a->a_vals) ber_bvarray_free(a->a_nvals);
    ber_bvarray_free(a->a_vals);
    a->a_vals = nullptr;
    a->a_nvals = nullptr;
    a->a_numvals = 0;
  }
  BervalArray vals = nullptr;
  unparse(&vals, nullptr, nullptr, 1);
  if (vals != nullptr) attr_merge_normalize(e, ad, vals, nullptr);
  ber_bvarray_free(vals);
  mark = tail;
}

}  // namespace

OidMacro *schema_mark_om = nullptr;
AttributeType *schema_mark_at = nullptr;
ObjectClass *schema_mark_oc = nullptr;
Syntax *schema_mark_syn = nullptr;

int config_build_attrs(Entry *e, AttributeType **at, AttributeDescription *rdn_ad,
                       ConfigTable *ct, ConfigContext *c) {
  if (at == nullptr || ct == nullptr) return 0;
  for (; *at != nullptr; ++at) {
    AttributeDescription *ad = (*at)->sat_ad.load(std::memory_order_acquire);
    if (ad == nullptr || ad == rdn_ad || ad == vds_schema.si_ad_cn) continue;
    ConfigTable *row = ct;
    while (row->ct_name != nullptr && row->ct_ad != ad) ++row;
    if (row->ct_name == nullptr) continue;
    const int got = config_get_vals(row, c);
    if (got == 0 && c->emit_vals != nullptr && c->emit_vals[0].bv_val != nullptr) {
      int rc = LDAP_SUCCESS;
      if (c->emit_nvals != nullptr) {
        rc = attr_merge(e, ad, c->emit_vals, c->emit_nvals);
      } else {
        if ((*at)->sat_syntax != nullptr && (*at)->sat_syntax->ssyn_validate != nullptr) {
          for (int i = 0; c->emit_vals[i].bv_val != nullptr; ++i) {
            rc = ordered_value_validate(ad, &c->emit_vals[i], LDAP_MOD_ADD);
            if (rc != LDAP_SUCCESS) {
              vds_log(VDS_LOG_ANY, "config_build_attrs: error %d on %s value #%d\n", rc,
                      ad->ad_name.bv_val, i);
              ber_bvarray_free(c->emit_vals);
              ber_bvarray_free(c->emit_nvals);
              c->emit_vals = c->emit_nvals = nullptr;
              return rc;
            }
          }
        }
        rc = attr_merge_normalize(e, ad, c->emit_vals, nullptr);
      }
      if (rc != LDAP_SUCCESS) {
        vds_log(VDS_LOG_ANY, "config_build_attrs: error %d on %s\n", rc, ad->ad_name.bv_val);
        ber_bvarray_free(c->emit_vals);
        ber_bvarray_free(c->emit_nvals);
        c->emit_vals = c->emit_nvals = nullptr;
        return rc;
      }
    }
    ber_bvarray_free(c->emit_vals);
    ber_bvarray_free(c->emit_nvals);
    c->emit_vals = c->emit_nvals = nullptr;
  }
  return 0;
}

Entry *config_build_entry(Operation *op, Reply *rs, ConfigEntryInfo *parent, ConfigContext *c,
                          berval *rdn, ConfigOc *main, ConfigOc *extra) {
  vds_log(VDS_LOG_TRACE, "config_build_entry: \"%s\"\n", rdn->bv_val);
  Entry *e = entry_alloc();
  auto *ce = static_cast<ConfigEntryInfo *>(ch_calloc(1, sizeof(ConfigEntryInfo)));
  e->e_private = ce;
  ce->cei_entry = e;
  ce->cei_kind = main->co_type;
  ce->cei_parent = parent;
  ce->cei_private = c->private_data;
  ce->cei_database = c->be;
  ce->cei_backend_type = c->backend_type;

  const char *failure = "";
  auto fail = [&]() -> Entry * {
    vds_log(VDS_LOG_ANY, "config_build_entry: build \"%s\" failed: \"%s\"\n", rdn->bv_val,
            failure);
    e->e_private = nullptr;
    entry_free(e);
    ch_free(ce);
    return nullptr;
  };

  if (parent != nullptr)
    build_new_dn(&e->e_name, &parent->cei_entry->e_nname, rdn, nullptr);
  else
    ber_dupbv(&e->e_name, rdn);
  ber_dupbv(&e->e_nname, &e->e_name);

  const InternalSchema &s = vds_schema;
  attr_merge_normalize_one(e, s.si_ad_objectClass, const_cast<berval *>(main->co_name), nullptr);
  if (extra != nullptr)
    attr_merge_normalize_one(e, s.si_ad_objectClass, const_cast<berval *>(extra->co_name),
                             nullptr);

  const char *eq = static_cast<const char *>(std::memchr(rdn->bv_val, '=', rdn->bv_len));
  if (eq == nullptr) {
    failure = "RDN without a value";
    return fail();
  }
  berval type{static_cast<ber_len_t>(eq - rdn->bv_val), rdn->bv_val};
  AttributeDescription *rdn_ad = nullptr;
  const char *text = nullptr;
  if (vds_bv2ad(&type, &rdn_ad, &text) != LDAP_SUCCESS) {
    failure = text != nullptr ? text : "";
    return fail();
  }
  berval value{rdn->bv_len - type.bv_len - 1, const_cast<char *>(eq + 1)};
  attr_merge_normalize_one(e, rdn_ad, &value, nullptr);

  c->table_kind = main->co_type;
  if (config_build_attrs(e, main->co_class->soc_required, rdn_ad, main->co_table, c) != 0 ||
      config_build_attrs(e, main->co_class->soc_allowed, rdn_ad, main->co_table, c) != 0)
    return fail();
  if (extra != nullptr) {
    c->table_kind = extra->co_type;
    if (config_build_attrs(e, extra->co_class->soc_required, rdn_ad, extra->co_table, c) != 0 ||
        config_build_attrs(e, extra->co_class->soc_allowed, rdn_ad, extra->co_table, c) != 0)
      return fail();
  }

  Attribute *ocs = attr_find(e->e_attrs, s.si_ad_objectClass);
  ObjectClass *structural = nullptr;
  const char *sc_text = nullptr;
  if (structural_class(ocs->a_nvals, &structural, nullptr, &sc_text, c->reply.msg,
                       sizeof c->reply.msg, memctx_or_null(op)) != LDAP_SUCCESS) {
    failure = sc_text != nullptr ? sc_text : c->reply.msg;
    return fail();
  }
  attr_merge_normalize_one(e, s.si_ad_structuralObjectClass, &structural->soc_cname, nullptr);

  if (op != nullptr) {
    const int rc = store_entry(op, rs, e);
    if (rc != LDAP_SUCCESS && rc != LDAP_ALREADY_EXISTS) {
      failure = "the directory store refused the entry";
      return fail();
    }
  }
  if (parent != nullptr) link_node(parent, ce);
  return e;
}

namespace {

bool defines_schema(const ConfigFile *cf) {
  return cf->cf_om_first != nullptr || cf->cf_at_first != nullptr ||
         cf->cf_cr_first != nullptr || cf->cf_oc_first != nullptr || cf->cf_syn_first != nullptr;
}

// The RDN value's name part: the file's base name cut at its first ".".
std::string schema_file_stem(const berval &name) {
  std::string path = name.bv_val != nullptr ? std::string(name.bv_val, name.bv_len) : "";
  const std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.find('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

// Builds the entries of one sibling list of file nodes below parent. Nodes that defined no
// schema get no entry, but the schema files they included still do, in the same list; the
// list is numbered from 0 without gaps so that reading a written directory back gives every
// entry the name it was written under.
int build_schema_files(ConfigContext *c, ConfigFile *first, ConfigEntryInfo *parent,
                       Operation *op, Reply *rs, int *index) {
  for (ConfigFile *cf = first; cf != nullptr; cf = cf->cf_next) {
    if (!defines_schema(cf)) {
      if (build_schema_files(c, cf->cf_children, parent, op, rs, index) != 0) return -1;
      continue;
    }
    const std::string rdn_text =
        "cn={" + std::to_string(*index) + "}" + schema_file_stem(cf->cf_name);
    if (rdn_text.size() >= kRdnLimit) return -1;
    berval raw{rdn_text.size(), const_cast<char *>(rdn_text.data())};
    berval rdn{0, nullptr};
    if (rdnNormalize(0, nullptr, nullptr, &raw, &rdn, nullptr) != LDAP_SUCCESS) return -1;
    c->private_data = cf;
    Entry *e = config_build_entry(op, rs, parent, c, &rdn, schema_oc(), nullptr);
    ber_memfree(rdn.bv_val);
    if (e == nullptr) return -1;
    ++*index;
    if (cf->cf_children != nullptr) {
      int child_index = 0;
      if (build_schema_files(c, cf->cf_children, static_cast<ConfigEntryInfo *>(e->e_private),
                             op, rs, &child_index) != 0)
        return -1;
    }
  }
  return 0;
}

}  // namespace

int config_build_schema_inc(ConfigContext *c, ConfigEntryInfo *parent, Operation *op,
                            Reply *rs) {
  int index = 0;
  return build_schema_files(c, static_cast<ConfigFile *>(c->private_data), parent, op, rs,
                            &index);
}

int config_build_modules(ConfigContext *c, ConfigEntryInfo *parent, Operation *op, Reply *rs) {
  int position = 0;
  for (ModuleGroup *mg = &module_groups; mg != nullptr; mg = mg->mg_next, ++position) {
    if (mg->mg_path.bv_val == nullptr && mg->mg_loads == nullptr) continue;
    const std::string rdn_text = "cn=module{" + std::to_string(position) + "}";
    if (rdn_text.size() >= kRdnLimit) return -1;
    berval rdn{rdn_text.size(), const_cast<char *>(rdn_text.data())};
    c->private_data = mg;
    if (config_build_entry(op, rs, parent, c, &rdn, module_oc(), nullptr) == nullptr) return -1;
  }
  return 0;
}

int config_build_tree(BackendDB *, ConfigBackendInfo *cbi) {
  StoreOperation store(cbi);
  Operation *op = store.op();
  Reply rs{};
  if (cbi->cbi_read_from_dir) return config_check_schema(op, cbi);

  ConfigContext c{};
  c.be = frontendDB;
  c.value_index = -1;
  c.private_data = cbi->cbi_root_file;
  berval rdn;
  ber_str2bv("cn=config", 0, 0, &rdn);
  Entry *root = config_build_entry(op, &rs, nullptr, &c, &rdn, global_oc(), nullptr);
  if (root == nullptr) return -1;
  cbi->cbi_root = static_cast<ConfigEntryInfo *>(root->e_private);

  if (module_groups.mg_loads != nullptr) {
    ConfigContext mc{};
    mc.be = frontendDB;
    mc.value_index = -1;
    if (config_build_modules(&mc, cbi->cbi_root, op, &rs) != 0) return -1;
  }

  ConfigEntryInfo *schema = build_schema_entry(op, &rs, cbi);
  if (schema == nullptr) return -1;
  if (cbi->cbi_root_file->cf_children != nullptr) {
    ConfigContext sc{};
    sc.be = frontendDB;
    sc.value_index = -1;
    sc.private_data = cbi->cbi_root_file->cf_children;
    if (config_build_schema_inc(&sc, schema, op, &rs) != 0) return -1;
  }

  int unsupported = 0;
  if (build_backend_types(op, &rs, cbi->cbi_root, &unsupported) != 0) return -1;
  if (build_databases(op, &rs, cbi->cbi_root, &unsupported) != 0) return -1;
  if (unsupported != 0 && cbi->cbi_use_dir)
    vds_log(VDS_LOG_ANY,
            "\nWARNING: The converted cn=config directory is incomplete and may not work.\n\n");
  return 0;
}

int config_check_schema(Operation *op, ConfigBackendInfo *cbi) {
  if (cbi->cbi_root == nullptr) return 0;
  berval dn;
  ber_str2bv("cn=schema,cn=config", 0, 0, &dn);
  ConfigEntryInfo *ce = config_find_base(cbi->cbi_root, &dn, nullptr);
  if (ce == nullptr) {
    Reply rs{};
    return build_schema_entry(op, &rs, cbi) != nullptr ? 0 : -1;
  }
  Entry *e = ce->cei_entry;
  refresh_builtin(e, config_ad_objectidentifier, schema_mark_om, om_sys_tail, oidm_unparse);
  refresh_builtin(e, config_ad_attribute, schema_mark_at, at_sys_tail, at_unparse);
  refresh_builtin(e, config_ad_objectclass, schema_mark_oc, oc_sys_tail, oc_unparse);
  refresh_builtin(e, config_ad_ldapsyntax, schema_mark_syn, syn_sys_tail, syn_unparse);
  return 0;
}

void cfb_free_entries(ConfigEntryInfo *ce) {
  while (ce != nullptr) {
    ConfigEntryInfo *next = ce->cei_sibling;
    cfb_free_entries(ce->cei_children);
    if (ce->cei_entry != nullptr) {
      ce->cei_entry->e_private = nullptr;
      entry_free(ce->cei_entry);
    }
    ch_free(ce);
    ce = next;
  }
}
