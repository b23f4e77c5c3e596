// Adding configuration entries: an entry's values replayed through the directive handlers of
// its classes' tables in the order the classes fix, a new database or overlay opened at once,
// the entry linked into the tree, and everything undone when a value fails.
#include "config/config_add.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/access.h"
#include "config/config_backend.h"
#include "config/config_load.h"
#include "config/config_rename.h"
#include "config/file_reader.h"
#include "core/backend_checks.h"
#include "core/connection.h"
#include "frontend/frontend_db.h"
#include "base/thread_settings.h"
#include "base/log.h"
#include "core/operation.h"
#include "core/overlay.h"
#include "core/pending_csn.h"
#include "core/reply.h"
#include "send/send.h"
#include "core/controls.h"
#include "frontend/modify_checks.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "model/entry.h"
#include "model/modification.h"
#include "model/ordered_value.h"
#include "core/schema_check.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "vds/ldap.h"

// ---- Add hooks ---------------------------------------------------------------------------------

int cfAddSchema(ConfigEntryInfo *parent, Entry *, ConfigContext *c) {
  if (parent->cei_kind == CFT_GLOBAL) {
    // cn=schema itself: the built-in schema, taken as it is.
    current_cfile = static_cast<ConfigFile *>(parent->cei_private);
    c->private_data = current_cfile;
    return LDAP_COMPARE_TRUE;
  }
  if (parent->cei_kind != CFT_SCHEMA) return LDAP_CONSTRAINT_VIOLATION;
  auto *parent_file = static_cast<ConfigFile *>(parent->cei_private);
  ConfigFile *cf = cfb_new_cffile(nullptr);
  if (parent_file != nullptr) {
    cf->cf_next = parent_file->cf_children;
    parent_file->cf_children = cf;
  }
  current_cfile = cf;
  c->private_data = cf;
  return LDAP_SUCCESS;
}

int cfAddDatabase(ConfigEntryInfo *parent, Entry *e, ConfigContext *c) {
  if (parent->cei_kind != CFT_GLOBAL) return LDAP_CONSTRAINT_VIOLATION;
  // Index 0 belongs to the configuration database.
  constexpr char kIndexZero[] = "vdcDatabase={0}";
  constexpr std::size_t kLen = sizeof kIndexZero - 1;
  if (e->e_nname.bv_len >= kLen && std::strncmp(e->e_nname.bv_val, kIndexZero, kLen) == 0 &&
      std::strncmp(e->e_nname.bv_val + kLen, "config,", 7) != 0)
    return LDAP_CONSTRAINT_VIOLATION;
  c->be = frontendDB;  // until the database directive makes the real one
  return LDAP_SUCCESS;
}

int cfAddBackend(ConfigEntryInfo *parent, Entry *, ConfigContext *) {
  return parent->cei_kind == CFT_GLOBAL ? LDAP_SUCCESS : LDAP_CONSTRAINT_VIOLATION;
}

int cfAddModule(ConfigEntryInfo *parent, Entry *, ConfigContext *) {
  return parent->cei_kind == CFT_GLOBAL ? LDAP_SUCCESS : LDAP_CONSTRAINT_VIOLATION;
}

int cfAddOverlay(ConfigEntryInfo *parent, Entry *, ConfigContext *c) {
  if (parent->cei_kind != CFT_DATABASE) return LDAP_CONSTRAINT_VIOLATION;
  c->be = parent->cei_database;
  return LDAP_SUCCESS;
}

int cfAddInclude(ConfigEntryInfo *, Entry *, ConfigContext *) { return LDAP_COMPARE_TRUE; }

// ---- The class list and the attribute order ----------------------------------------------------

namespace {

bool in_list(const std::vector<ConfigOc *> &list, const ConfigOc *co) {
  for (const ConfigOc *have : list)
    if (have == co) return true;
  return false;
}

int count_oc(ObjectClass *oc, std::vector<ConfigOc *> *list) {
  for (ObjectClass **sup = oc->soc_sups; sup != nullptr && *sup != nullptr; ++sup)
    if (count_oc(*sup, list) != 0) return -1;
  ConfigOc *co = config_find_oc(&oc->soc_cname);
  if (co != nullptr && !in_list(*list, co)) list->push_back(co);
  return 0;
}

bool orders_values(const AttributeDescription *ad) {
  return (ad->ad_type->sat_flags & VDS_AT_ORDERED_VAL) != 0;
}
bool orders_siblings(const AttributeDescription *ad) {
  return (ad->ad_type->sat_flags & VDS_AT_ORDERED_SIB) != 0;
}

}  // namespace

ConfigOc **count_ocs(Attribute *oc_at, int *nocs) {
  std::vector<ConfigOc *> list;
  for (int i = static_cast<int>(oc_at->a_numvals) - 1; i >= 0; --i) {
    ObjectClass *oc = oc_bvfind(&oc_at->a_nvals[i]);
    if (oc == nullptr) continue;  // the schema check has refused unknown classes already
    count_oc(oc, &list);
  }
  std::vector<ConfigOc *> ordered(list.rbegin(), list.rend());
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (ordered[i]->co_type != CFT_OTHER) continue;
    ConfigOc *other = ordered[i];
    ordered.erase(ordered.begin() + static_cast<std::ptrdiff_t>(i));
    ordered.insert(ordered.begin(), other);
    break;
  }
  *nocs = static_cast<int>(ordered.size());
  auto **out = static_cast<ConfigOc **>(ch_calloc(ordered.size() + 1, sizeof(ConfigOc *)));
  for (std::size_t i = 0; i < ordered.size(); ++i) out[i] = ordered[i];
  return out;
}

ConfigTable *config_find_table(ConfigOc **colst, int nocs, AttributeDescription *ad,
                               ConfigContext *c) {
  for (int i = 0; i < nocs; ++i) {
    for (ConfigTable *ct = colst[i]->co_table; ct != nullptr && ct->ct_name != nullptr; ++ct) {
      if (ct->ct_ad != ad) continue;
      c->table_kind = colst[i]->co_type;
      return ct;
    }
  }
  return nullptr;
}

void sort_attrs(Entry *e, ConfigOc **colst, int nocs) {
  Attribute *sorted = nullptr, **tail = &sorted;
  auto take = [&](AttributeType **types) {
    for (; types != nullptr && *types != nullptr; ++types) {
      AttributeDescription *ad = (*types)->sat_ad.load(std::memory_order_acquire);
      for (Attribute **link = &e->e_attrs; *link != nullptr; link = &(*link)->a_link) {
        if ((*link)->a_desc != ad) continue;
        Attribute *a = *link;
        *link = a->a_link;
        a->a_link = nullptr;
        *tail = a;
        tail = &a->a_link;
        break;
      }
    }
  };
  for (int i = 0; i < nocs; ++i) {
    take(colst[i]->co_class->soc_required);
    take(colst[i]->co_class->soc_allowed);
  }
  *tail = e->e_attrs;
  e->e_attrs = sorted;
}

int check_vals(ConfigTable *ct, ConfigContext *c, void *attr_or_mod, int is_attr) {
  AttributeDescription *ad;
  BervalArray vals;
  if (is_attr) {
    auto *a = static_cast<Attribute *>(attr_or_mod);
    ad = a->a_desc;
    if (orders_values(ad)) {
      if (int rc = ordered_value_sort(a, 1); rc != LDAP_SUCCESS) {
        config_reply(c, "ordered_value_sort failed on attr %s\n", ad->ad_name.bv_val);
        return rc;
      }
    }
    vals = a->a_vals;
  } else {
    auto *m = static_cast<Modification *>(attr_or_mod);
    ad = m->sml_desc;
    vals = m->sml_values;
  }
  for (int i = 0; vals != nullptr && vals[i].bv_val != nullptr; ++i) {
    char *line = vals[i].bv_val;
    if (orders_values(ad) && line[0] == '{') {
      if (char *close = std::strchr(line, '}')) line = close + 1;
    }
    c->line = line;
    if (int rc = config_parse_vals(ct, c, i); rc != 0) return rc;
  }
  return 0;
}

// ---- The naming check --------------------------------------------------------------------------

int check_name_index(ConfigEntryInfo *parent, int kind, Entry *e, Reply *rs, int *renumber,
                     int *index_out) {
  if (renumber != nullptr) *renumber = 0;
  if (kind == CFT_GLOBAL || (kind == CFT_SCHEMA && parent->cei_kind == CFT_GLOBAL)) return 0;
  const bool tail = kind == CFT_MODULE;

  berval rdn;
  dnRdn(&e->e_name, &rdn);
  const std::string text(rdn.bv_val, rdn.bv_len);
  bool is_frontend = false, is_config = false;
  if (kind == CFT_DATABASE) {
    auto ends_with = [&](const char *word) {
      const std::size_t n = std::strlen(word);
      return text.size() >= n && strncasecmp(text.c_str() + text.size() - n, word, n) == 0;
    };
    is_frontend = ends_with("frontend");
    is_config = !is_frontend && ends_with("config");
  }

  bool has_index = false;
  int index = -1;
  if (const std::size_t open = text.find('{'); open != std::string::npos) {
    const std::size_t close = text.find('}', open);
    if (close == std::string::npos || close == open + 1) return LDAP_NAMING_VIOLATION;
    const std::string number = text.substr(open + 1, close - open - 1);
    char *end = nullptr;
    const long n = std::strtol(number.c_str(), &end, 10);
    if (end == number.c_str() || *end != '\0') return LDAP_NAMING_VIOLATION;
    if (n < 0 && !(n == -1 && is_frontend)) return LDAP_NAMING_VIOLATION;
    if (is_config && n != 0) return LDAP_NAMING_VIOLATION;
    index = static_cast<int>(n);
    has_index = true;
  }

  // The siblings of the same kind (of kind 7, those named by the same attribute type).
  berval type{static_cast<ber_len_t>(text.find('=')), rdn.bv_val};
  int count = 0;
  for (ConfigEntryInfo *ce = parent->cei_children; ce != nullptr; ce = ce->cei_sibling) {
    if (ce->cei_kind != kind) continue;
    if (kind == CFT_OTHER) {
      berval sib;
      dnRdn(&ce->cei_entry->e_nname, &sib);
      const char *eq = static_cast<const char *>(std::memchr(sib.bv_val, '=', sib.bv_len));
      const ber_len_t len = eq != nullptr ? static_cast<ber_len_t>(eq - sib.bv_val) : 0;
      if (len != type.bv_len || strncasecmp(sib.bv_val, type.bv_val, len) != 0) continue;
    }
    ++count;
  }
  if (kind == CFT_DATABASE) --count;

  bool rename = !has_index;
  if (has_index && index != count) {
    if (index < count && !(is_frontend && index == -1)) {
      if (tail) return LDAP_NAMING_VIOLATION;
      if (renumber != nullptr) *renumber = 1;
    } else if (index > count) {
      index = count;
      rename = true;
    }
  }
  if (!has_index) index = is_config ? 0 : (is_frontend ? -1 : count);

  int rc = LDAP_SUCCESS;
  if (rename && (renumber == nullptr || *renumber == 0))
    rc = config_renumber_one(nullptr, rs, parent, e, index, tail, 0);
  if (index_out != nullptr) *index_out = index;
  return rc;
}

// ---- Undo of a schema file ---------------------------------------------------------------------

namespace {

void schema_destroy_one(ConfigContext *c, ConfigOc **colst, int nocs, ConfigEntryInfo *parent) {
  c->value_index = -1;
  c->line = const_cast<char *>("");
  c->argc = 1;
  ConfigFile *cf = current_cfile;
  struct Run {
    bool recorded;
    AttributeDescription *ad;
  };
  AttributeDescription *content_rules = nullptr;
  const char *text = nullptr;
  vds_str2ad("vdcDitContentRules", &content_rules, &text);
  const Run runs[] = {{cf->cf_cr_first != nullptr, content_rules},
                      {cf->cf_oc_first != nullptr, config_ad_objectclass},
                      {cf->cf_at_first != nullptr, config_ad_attribute},
                      {cf->cf_syn_first != nullptr, config_ad_ldapsyntax},
                      {cf->cf_om_first != nullptr, config_ad_objectidentifier}};
  for (const Run &run : runs) {
    if (!run.recorded || run.ad == nullptr) continue;
    ConfigTable *ct = config_find_table(colst, nocs, run.ad, c);
    if (ct == nullptr) continue;
    c->argv[0] = const_cast<char *>(run.ad->ad_name.bv_val);
    config_del_vals(ct, c);  // content rules and macros refuse; the undo goes on
  }
  auto *parent_file = static_cast<ConfigFile *>(parent->cei_private);
  if (parent_file != nullptr && parent_file->cf_children == cf) {
    parent_file->cf_children = cf->cf_next;
    cf->cf_next = nullptr;
  }
  cfb_free_cffile(cf);
  current_cfile = parent_file;
}

// The node's place among the parent's children: after the children of a lower kind, at the
// index among those of its own kind (after the last of them for -1).
void insert_node(ConfigEntryInfo *parent, ConfigEntryInfo *ce, int index) {
  ConfigEntryInfo **link = &parent->cei_children;
  while (*link != nullptr && (*link)->cei_kind < ce->cei_kind) link = &(*link)->cei_sibling;
  if (index < 0) {
    while (*link != nullptr && (*link)->cei_kind == ce->cei_kind) link = &(*link)->cei_sibling;
  } else {
    for (int i = 0; i < index && *link != nullptr && (*link)->cei_kind == ce->cei_kind; ++i)
      link = &(*link)->cei_sibling;
  }
  ce->cei_sibling = *link;
  *link = ce;
}

bool manage_dsait(Operation *op) {
  return op != nullptr &&
         (op->o_ctrl_flags[vds_cids.sc_manageDSAit] & VDS_CONTROL_MASK) != VDS_CONTROL_ABSENT;
}

const char *prefix_of(Operation *op) { return op != nullptr ? op->o_hdr->oh_log_prefix : ""; }

// The value's line and index as the apply pass hands them to the engine.
void value_line(AttributeDescription *ad, berval *v, int position, ConfigContext *c) {
  c->value_index = -1;
  char *line = v->bv_val;
  const char *brace = nullptr;
  if ((orders_values(ad) || orders_siblings(ad)) && std::strchr(line, '}') != nullptr) {
    brace = std::strchr(line, '{');
    line = std::strchr(line, '}') + 1;
  }
  if (orders_siblings(ad)) {
    if (brace != nullptr) c->value_index = static_cast<int>(std::strtol(brace + 1, nullptr, 0));
  } else {
    c->value_index = position;
  }
  c->line = line;
}

// The check pass and the apply pass over the entry's attributes.
int replay_values(Entry *e, ConfigOc **colst, int nocs, ConfigContext *c) {
  init_config_argv(c);
  sort_attrs(e, colst, nocs);
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    if (a->a_desc == vds_schema.si_ad_objectClass) continue;
    ConfigTable *ct = config_find_table(colst, nocs, a->a_desc, c);
    if (ct == nullptr) continue;
    if (int rc = check_vals(ct, c, a, 1); rc != 0) return rc;
  }
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    if (a->a_desc == vds_schema.si_ad_objectClass) continue;
    ConfigTable *ct = config_find_table(colst, nocs, a->a_desc, c);
    if (ct == nullptr) continue;
    for (int i = 0; a->a_vals[i].bv_val != nullptr; ++i) {
      value_line(a->a_desc, &a->a_vals[i], i, c);
      if (config_parse_add(ct, c, i) != 0) return LDAP_OTHER;
    }
  }
  return LDAP_SUCCESS;
}

// Opens what a new database or overlay entry made, or runs the clean-up hook of another kind.
int start_online(int kind, ConfigContext *c) {
  if (kind == CFT_DATABASE) return backend_startup_one(c->be, &c->reply);
  if (kind == CFT_OVERLAY) {
    if (c->backend_type == nullptr || c->backend_type->bi_db_open == nullptr) return 0;
    BackendType *saved = c->be->be_info;
    c->be->be_info = c->backend_type;
    const int rc = c->backend_type->bi_db_open(c->be, &c->reply);
    c->be->be_info = saved;
    return rc;
  }
  if (c->cleanup != nullptr) return c->cleanup(c);
  return 0;
}

void undo_add(int kind, ConfigContext *c, ConfigOc **colst, int nocs, ConfigEntryInfo *parent) {
  if (kind == CFT_DATABASE && c->be != nullptr && c->be != frontendDB) {
    backend_destroy_one(c->be, 1);
  } else if (kind == CFT_OVERLAY && c->backend_type != nullptr) {
    overlay_destroy_one(c->be, static_cast<OverlayInstance *>(c->backend_type));
  } else if (kind == CFT_SCHEMA && parent != nullptr && current_cfile != nullptr &&
             current_cfile != parent->cei_private) {
    schema_destroy_one(c, colst, nocs, parent);
  }
}

// Adds structuralObjectClass when the entry has none: 0 or a result code.
int ensure_structural(Entry *e, Operation *op) {
  const InternalSchema &s = vds_schema;
  if (attr_find(e->e_attrs, s.si_ad_structuralObjectClass) != nullptr) return 0;
  Attribute *ocs = attr_find(e->e_attrs, s.si_ad_objectClass);
  ObjectClass *sc = nullptr;
  const char *text = nullptr;
  char buf[CONFIG_REPLY_SIZE] = "";
  int rc = structural_class(ocs->a_nvals, &sc, nullptr, &text, buf, sizeof buf,
                            op != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr);
  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE,
            "%s: config_add_internal: DN=\"%s\" no structural objectClass (%s)\n", prefix_of(op),
            e->e_name.bv_val, text != nullptr ? text : buf);
    return rc;
  }
  attr_merge_normalize_one(e, s.si_ad_structuralObjectClass, &sc->soc_cname, nullptr);
  if (attr_find(e->e_attrs, s.si_ad_structuralObjectClass) == nullptr) {
    vds_log(VDS_LOG_TRACE,
            "%s: config_add_internal: DN=\"%s\" no structural objectClass; unable to merge "
            "computed class %s\n",
            prefix_of(op), e->e_name.bv_val, sc->soc_cname.bv_val);
    return LDAP_OBJECT_CLASS_VIOLATION;
  }
  vds_log(VDS_LOG_TRACE,
          "%s: config_add_internal: DN=\"%s\" no structural objectClass; computed objectClass "
          "%s merged\n",
          prefix_of(op), e->e_name.bv_val, sc->soc_cname.bv_val);
  return 0;
}

// Finds the row whose add hook takes the entry: the structural row's own, its superclasses'
// (recursively), then every non-structural row of the class list.
int config_add_oc(ConfigOc **cop, ConfigEntryInfo *parent, Entry *e, ConfigContext *c) {
  int rc = LDAP_CONSTRAINT_VIOLATION;
  if ((*cop)->co_add_hook != nullptr) rc = (*cop)->co_add_hook(parent, e, c);
  if (rc != LDAP_CONSTRAINT_VIOLATION) return rc;
  for (ObjectClass **sup = (*cop)->co_class->soc_sups; sup != nullptr && *sup != nullptr;
       ++sup) {
    ConfigOc *co = config_find_oc(&(*sup)->soc_cname);
    if (co == nullptr) return LDAP_CONSTRAINT_VIOLATION;
    ConfigOc *at = co;
    rc = config_add_oc(&at, parent, e, c);
    if (rc != LDAP_CONSTRAINT_VIOLATION) {
      *cop = at;
      return rc;
    }
  }
  return rc;
}

}  // namespace

int config_add_internal(ConfigBackendInfo *cbi, Entry *e, ConfigContext *c, Reply *rs,
                        int *renumber, Operation *op) {
  *c = ConfigContext{};
  const char *prefix = prefix_of(op);
  std::snprintf(c->log_prefix, sizeof c->log_prefix, "%s", prefix);

  ConfigEntryInfo *parent = nullptr;
  ConfigEntryInfo *existing = config_find_base(cbi->cbi_root, &e->e_nname, &parent);
  if (existing != nullptr) {
    const bool insertable = existing->cei_kind == CFT_MODULE ||
                            existing->cei_kind == CFT_DATABASE ||
                            existing->cei_kind == CFT_OVERLAY;
    if (!insertable || manage_dsait(op)) {
      vds_log(VDS_LOG_TRACE, "%s: config_add_internal: DN=\"%s\" already exists\n", prefix,
              e->e_name.bv_val);
      if (existing->cei_kind == CFT_SCHEMA && existing->cei_parent != nullptr &&
          existing->cei_parent->cei_kind == CFT_GLOBAL)
        return LDAP_COMPARE_TRUE;
      return LDAP_ALREADY_EXISTS;
    }
    parent = existing->cei_parent;
  }
  if (parent != nullptr) {
    berval pdn;
    dnParent(&e->e_nname, &pdn);
    const berval &have = parent->cei_entry->e_nname;
    if (pdn.bv_len != have.bv_len || std::memcmp(pdn.bv_val, have.bv_val, pdn.bv_len) != 0) {
      if (rs != nullptr) rs->sr_matched = parent->cei_entry->e_name.bv_val;
      vds_log(VDS_LOG_TRACE, "%s: config_add_internal: DN=\"%s\" not child of DN=\"%s\"\n",
              prefix, e->e_name.bv_val, parent->cei_entry->e_name.bv_val);
      return LDAP_NO_SUCH_OBJECT;
    }
  }
  if (op != nullptr) {
    if (parent == nullptr) {
      if (!be_isroot(op) && !be_shadow_update(op)) return LDAP_NO_SUCH_OBJECT;
    } else if (!access_allowed(op, parent->cei_entry, vds_schema.si_ad_children, nullptr,
                               VDS_ACL_WADD, nullptr)) {
      vds_log(VDS_LOG_TRACE,
              "%s: config_add_internal: DN=\"%s\" no write access to \"children\" of parent\n",
              prefix, e->e_name.bv_val);
      return LDAP_INSUFFICIENT_ACCESS;
    }
  }
  Attribute *oc_at = attr_find(e->e_attrs, vds_schema.si_ad_objectClass);
  if (oc_at == nullptr) {
    vds_log(VDS_LOG_TRACE, "%s: config_add_internal: DN=\"%s\" no objectClass\n", prefix,
            e->e_name.bv_val);
    return LDAP_OBJECT_CLASS_VIOLATION;
  }
  if (int rc = ensure_structural(e, op); rc != 0) return rc;

  c->file_name = op != nullptr ? "vdsd" : config_dir_path.bv_val;
  c->line_no = op != nullptr ? 0 : 1;
  c->operation = op;
  c->value_index = -1;

  Attribute *soc = attr_find(e->e_attrs, vds_schema.si_ad_structuralObjectClass);
  ConfigOc *row = config_find_oc(&soc->a_nvals[0]);
  if (row == nullptr) {
    ObjectClass *oc = oc_bvfind(&soc->a_nvals[0]);
    if (oc != nullptr) row = config_find_oc(&oc->soc_cname);
  }
  if (row == nullptr) {
    vds_log(VDS_LOG_TRACE,
            "%s: config_add_internal: DN=\"%s\" no structural objectClass in configuration "
            "table\n",
            prefix, e->e_name.bv_val);
    return LDAP_OBJECT_CLASS_VIOLATION;
  }

  int nocs = 0;
  ConfigOc **colst = count_ocs(oc_at, &nocs);
  struct ListFree {
    ConfigOc **list;
    ConfigContext *c;
    ~ListFree() {
      ch_free(list);
      ch_free(c->argv);
      c->argv = nullptr;
    }
  } release{colst, c};

  int rc = LDAP_CONSTRAINT_VIOLATION;
  if (row->co_type == CFT_GLOBAL && parent == nullptr) {
    current_cfile = cbi->cbi_root_file;
    c->private_data = cbi->cbi_root_file;
    c->be = frontendDB;
    rc = LDAP_SUCCESS;
  }
  if (parent != nullptr) {
    rc = config_add_oc(&row, parent, e, c);
    if (rc == LDAP_CONSTRAINT_VIOLATION) {
      for (int i = 0; i < nocs; ++i) {
        ConfigOc *co = colst[i];
        if (co->co_class->oc_kind == LDAP_SCHEMA_STRUCTURAL || co->co_add_hook == nullptr)
          continue;
        rc = co->co_add_hook(parent, e, c);
        if (rc != LDAP_CONSTRAINT_VIOLATION) {
          row = co;
          break;
        }
      }
    }
    if (rc == LDAP_CONSTRAINT_VIOLATION) {
      vds_log(VDS_LOG_TRACE,
              "%s: config_add_internal: DN=\"%s\" no structural objectClass add function\n",
              prefix, e->e_name.bv_val);
      return LDAP_OBJECT_CLASS_VIOLATION;
    }
  }
  const int kind = row->co_type;
  int index = -1;
  const bool replay = rc != LDAP_COMPARE_TRUE;
  if (rc == LDAP_COMPARE_TRUE) rc = LDAP_SUCCESS;
  if (rc != LDAP_SUCCESS) return rc;

  if (replay) {
    if (parent != nullptr) {
      rc = check_name_index(parent, kind, e, rs, renumber, &index);
      if (rc != LDAP_SUCCESS) return rc;
      if (renumber != nullptr && *renumber && kind != CFT_DATABASE && kind != CFT_OVERLAY) {
        config_reply(c, "operation requires sibling renumbering");
        return LDAP_UNWILLING_TO_PERFORM;
      }
    }
    rc = replay_values(e, colst, nocs, c);
    if (rc == LDAP_SUCCESS && c->line_no == 0 && start_online(kind, c) != 0) {
      if (c->reply.msg[0] == '\0')
        config_reply(c, "<%s> failed startup", c->argv[0] != nullptr ? c->argv[0] : "");
      vds_log(VDS_LOG_ANY, "%s: %s (%s)!\n", c->log_prefix, c->reply.msg,
              c->argc > 1 && c->argv[1] != nullptr ? c->argv[1] : "");
      rc = LDAP_OTHER;
    }
    if (rc != LDAP_SUCCESS) {
      undo_add(kind, c, colst, nocs, parent);
      return rc;
    }
  }

  c->value_index = index;
  auto *ce = static_cast<ConfigEntryInfo *>(ch_calloc(1, sizeof(ConfigEntryInfo)));
  ce->cei_parent = parent;
  ce->cei_entry = entry_dup(e);
  ce->cei_entry->e_private = ce;
  ce->cei_kind = kind;
  ce->cei_database = c->be;
  ce->cei_backend_type = c->backend_type;
  ce->cei_private = c->private_data;
  c->entry = ce->cei_entry;
  if (parent == nullptr) {
    cbi->cbi_root = ce;
  } else {
    int place = index;
    if (kind == CFT_DATABASE) place = c->be == frontendDB ? 0 : (index == -1 ? -1 : index + 1);
    insert_node(parent, ce, place);
  }
  return LDAP_SUCCESS;
}

// ---- The LDAP add ------------------------------------------------------------------------------

ConfigPoolPause::ConfigPoolPause()
    : paused_(ldap_pvt_thread_pool_pause(&connection_pool) == 0) {}

ConfigPoolPause::~ConfigPoolPause() {
  if (paused_) ldap_pvt_thread_pool_resume(&connection_pool);
}

int config_store_change(Operation *op, OperationSlot *BackendType::*slot) {
  BackendDB *store = &config_backend_info.cbi_store;
  if (store->be_info == nullptr || store->be_info->*slot == nullptr) return LDAP_OTHER;
  BackendDB *saved_bd = op->o_bd;
  AuthzInfo saved_authz = op->o_authz;
  OpCallback *saved_cb = op->o_callback;
  OpCallback discard{nullptr, vds_null_cb, nullptr, nullptr};
  op->o_bd = store;
  op->o_authz.sai_dn = store->be_rootdn;
  op->o_authz.sai_ndn = store->be_rootndn;
  op->o_callback = &discard;
  Reply rs{};
  rs.sr_type = REPLY_RESULT;
  (store->be_info->*slot)(op, &rs);
  op->o_bd = saved_bd;
  op->o_authz = saved_authz;
  op->o_callback = saved_cb;
  return rs.sr_err;
}

int config_send_change(Operation *op, Reply *rs, bool graduate, int rc, const char *text) {
  rs->sr_err = rc;
  rs->sr_text = text;
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  rs->sr_text = nullptr;
  rs->sr_matched = nullptr;
  if (graduate) vds_graduate_commit_csn(op);
  return rc;
}

ConfigEntryInfo *config_request_node(Operation *op, Reply *rs) {
  ConfigEntryInfo *deepest = nullptr;
  ConfigEntryInfo *ce = config_find_base(config_backend_info.cbi_root, &op->o_req_ndn, &deepest);
  if (ce != nullptr) return ce;
  if (deepest != nullptr) rs->sr_matched = deepest->cei_entry->e_name.bv_val;
  config_send_change(op, rs, false, LDAP_NO_SUCH_OBJECT, nullptr);
  return nullptr;
}

int config_back_add(Operation *op, Reply *rs) {
  auto reply = [&](int rc, const char *text) {
    return config_send_change(op, rs, true, rc, text);
  };
  Entry *e = op->ora_entry;
  if (!access_allowed(op, e, vds_schema.si_ad_entry, nullptr, VDS_ACL_WADD, nullptr))
    return reply(LDAP_INSUFFICIENT_ACCESS, nullptr);
  if (!acl_check_modlist(op, e, op->orr_modlist))
    return reply(LDAP_INSUFFICIENT_ACCESS, "no write access to attribute");

  char textbuf[CONFIG_REPLY_SIZE] = "";
  const char *text = nullptr;
  int rc = entry_schema_check(op, e, nullptr, 0, 1, nullptr, &text, textbuf, sizeof textbuf);
  if (rc != LDAP_SUCCESS) return reply(rc, text);
  rc = vds_add_opattrs(op, &text, textbuf, sizeof textbuf, 1);
  if (rc != LDAP_SUCCESS) {
    vds_log(VDS_LOG_TRACE, "config_back_add: entry failed op attrs add: %s (%d)\n",
            text != nullptr ? text : "", rc);
    return reply(rc, text);
  }
  if (op->o_abandon.load() != 0) return RESULT_NO_REPLY;

  ConfigContext c{};
  int renumber = 0;
  std::string reply_text;
  {
    ConfigPoolPause pause;
    rc = config_add_internal(&config_backend_info, e, &c, rs, &renumber, op);
    if (rc != LDAP_SUCCESS && rc != LDAP_COMPARE_TRUE) {
      reply_text = c.reply.msg;
    } else if (rc == LDAP_SUCCESS) {
      if (renumber) {
        const ber_tag_t tag = op->o_tag;
        op->o_tag = LDAP_REQ_MODDN;
        auto *ce = static_cast<ConfigEntryInfo *>(c.entry->e_private);
        rc = config_rename_add(op, rs, ce, c.value_index, 0, 0, config_backend_info.cbi_use_dir);
        op->o_tag = tag;
        op->ora_entry = e;
      }
      if (rc == LDAP_SUCCESS && config_backend_info.cbi_use_dir)
        rc = config_store_change(op, &BackendType::bi_op_add);
    }
  }
  if (rc == LDAP_COMPARE_TRUE) {
    const unsigned char saved = op->o_no_replicate;
    op->o_no_replicate = 1;
    reply(LDAP_SUCCESS, nullptr);
    op->o_no_replicate = saved;
    return LDAP_SUCCESS;
  }
  return reply(rc, reply_text.empty() ? nullptr : reply_text.c_str());
}
