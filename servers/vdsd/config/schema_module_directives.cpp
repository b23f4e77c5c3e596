// Schema, module and rootDSE-file directives. Each schema definition joins the run of its kind
// in the current file node (the elements themselves sit in the registries' lists, one file's
// definitions contiguous), so that the configuration tree can show and change them file by
// file.
#include "config/schema_module_directives.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/config.h"
#include "base/log.h"
#include "config/config_file.h"
#include "config/config_tree.h"
#include "config/global_table.h"
#include "core/modules.h"
#include "frontend/root_dse.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/entry.h"
#include "schema/attribute_type.h"
#include "schema/content_rule.h"
#include "schema/object_class.h"
#include "schema/oid_macro.h"
#include "schema/schema_directives.h"
#include "schema/syntax.h"

ModuleGroup module_groups = {nullptr, {0, nullptr}, nullptr};
ModuleGroup *module_group_last = &module_groups;
ModuleGroup *module_group_current = &module_groups;
SortvalsNode *sortvals_list = nullptr;

namespace {

ConfigFile *file_of(const ConfigContext *c) { return static_cast<ConfigFile *>(c->private_data); }

// A value of a cn=config entry that belongs to another file node makes that node current.
void file_switch(ConfigContext *c) {
  if (c->op == CONFIG_OP_ENTRY_ADD && file_of(c) != nullptr && file_of(c) != current_cfile)
    current_cfile = file_of(c);
}

// One kind of positionally inserted, deletable schema element (object classes, attribute
// types, syntaxes): its registry walk, parser, deleter and the run fields of a file node.
template <typename T>
struct Kind {
  bool (*start)(T **);
  bool (*next)(T **);
  int (*parse)(ConfigContext *, T **, T *);
  void (*erase)(T *);
  T *ConfigFile::*first;
  T *ConfigFile::*last;
};

// The registry's next element after e, or NULL at its end.
template <typename T>
T *following(const Kind<T> &kind, T *e) {
  return kind.next(&e) ? e : nullptr;
}

template <typename T>
int insert_positional(ConfigContext *c, const Kind<T> &kind) {
  file_switch(c);
  ConfigFile *cf = current_cfile;
  T *first = cf != nullptr ? cf->*kind.first : nullptr;
  T *last = cf != nullptr ? cf->*kind.last : nullptr;
  const int i = c->value_index;
  T *prev = nullptr;
  if (i < 0) {
    prev = last;
  } else if (i > 0) {
    T *walk = first;
    for (int step = 0; step < i && walk != nullptr; ++step) {
      prev = walk;
      walk = following(kind, walk);
    }
  } else if (first != nullptr) {
    T *walk = nullptr;
    if (kind.start(&walk)) {
      while (walk != nullptr && walk != first) {
        prev = walk;
        walk = following(kind, walk);
      }
    }
    if (walk == nullptr) prev = nullptr;  // the run's first is no longer in the registry
  }
  T *made = nullptr;
  if (kind.parse(c, &made, prev) != 0) return 1;
  if (cf == nullptr) return 0;
  if (first == nullptr || i == 0) cf->*kind.first = made;
  if (last == prev) cf->*kind.last = made;
  return 0;
}

// Whether the context's entry is cn=schema itself, whose elements are the built-in schema.
bool is_builtin_schema_entry(const ConfigContext *c) {
  if (c->entry == nullptr) return false;
  const auto *cei = static_cast<const ConfigEntryInfo *>(c->entry->e_private);
  return cei != nullptr && cei->cei_parent != nullptr && cei->cei_parent->cei_kind == CFT_GLOBAL;
}

template <typename T>
int delete_positional(ConfigContext *c, const Kind<T> &kind) {
  if (is_builtin_schema_entry(c)) return 1;
  current_cfile = file_of(c);
  ConfigFile *cf = current_cfile;
  if (cf == nullptr) return 1;
  if (c->value_index < 0) {
    T *e = cf->*kind.first;
    while (e != nullptr) {
      T *after = following(kind, e);
      const bool was_last = e == cf->*kind.last;
      kind.erase(e);
      if (was_last) break;
      e = after;
    }
    cf->*kind.first = nullptr;
    cf->*kind.last = nullptr;
    return 0;
  }
  // Walk to the index'th element of the run; an index past the run's end names nothing.
  T *prev = nullptr;
  T *e = cf->*kind.first;
  for (int step = 0; step < c->value_index && e != nullptr; ++step) {
    if (e == cf->*kind.last) return 1;
    prev = e;
    e = following(kind, e);
  }
  if (e == nullptr) return 1;
  T *after = following(kind, e);
  const bool was_first = e == cf->*kind.first;
  const bool was_last = e == cf->*kind.last;
  kind.erase(e);
  if (was_last) cf->*kind.last = c->value_index == 0 ? nullptr : prev;
  if (was_first) cf->*kind.first = was_last ? nullptr : after;
  return 0;
}

// Emit of a run: the built-in elements without index numbers when no file node is given,
// otherwise the node's run numbered "{n}".
template <typename T>
int emit_run(ConfigContext *c, T *ConfigFile::*first, T *ConfigFile::*last,
             void (*unparse)(BervalArray *, T *, T *, int)) {
  ConfigFile *cf = file_of(c);
  if (cf == nullptr) {
    unparse(&c->emit_vals, nullptr, nullptr, 1);
  } else if (cf->*first != nullptr) {
    unparse(&c->emit_vals, cf->*first, cf->*last, 0);
  }
  return c->emit_vals != nullptr && c->emit_vals[0].bv_val != nullptr ? 0 : 1;
}

const Kind<ObjectClass> kClasses = {oc_start, oc_next, parse_oc, oc_delete,
                                    &ConfigFile::cf_oc_first, &ConfigFile::cf_oc_last};
const Kind<AttributeType> kTypes = {at_start, at_next, parse_at, at_delete,
                                    &ConfigFile::cf_at_first, &ConfigFile::cf_at_last};
const Kind<Syntax> kSyntaxes = {syn_start, syn_next, parse_syn, syn_delete,
                                &ConfigFile::cf_syn_first, &ConfigFile::cf_syn_last};

// objectidentifier and ditcontentrule: appended to the run, never deleted.
int add_oid_macro(ConfigContext *c) {
  file_switch(c);
  OidMacro *made = nullptr;
  if (parse_oidm(c, 1, &made) != 0) return 1;
  if (ConfigFile *cf = current_cfile) {
    if (cf->cf_om_first == nullptr) cf->cf_om_first = made;
    cf->cf_om_last = made;
  }
  return 0;
}

int add_content_rule(ConfigContext *c) {
  file_switch(c);
  ContentRule *made = nullptr;
  if (parse_cr(c, &made) != 0) return 1;
  if (ConfigFile *cf = current_cfile) {
    if (cf->cf_cr_first == nullptr) cf->cf_cr_first = made;
    cf->cf_cr_last = made;
  }
  return 0;
}

int attribute_options(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    ad_unparse_options(&c->emit_vals);
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) return 1;
  ad_define_option(nullptr, nullptr, 0);
  for (int i = 1; i < c->argc; ++i)
    if (ad_define_option(c->argv[i], c->file_name, c->line_no) != 0) return 1;
  return 0;
}

void release_nodes(SortvalsNode *n) {
  while (n != nullptr) {
    SortvalsNode *next = n->next;
    ch_free(n);
    n = next;
  }
}

int sortvals_add(ConfigContext *c) {
  SortvalsNode *head = nullptr, **tail = &head;
  for (int i = 1; i < c->argc; ++i) {
    AttributeDescription *ad = nullptr;
    const char *text = nullptr;
    const char *refusal = nullptr;
    if (vds_str2ad(c->argv[i], &ad, &text) != 0) {
      refusal = "<%s> unknown attribute type #%d";
    } else if ((ad->ad_type->sat_flags & VDS_AT_ORDERED) != 0 || ad->ad_type->at_single_value) {
      refusal = "<%s> inappropriate attribute type #%d";
    }
    if (refusal != nullptr) {
      config_reply(c, refusal, c->argv[0], i);
      vds_log(VDS_LOG_ANY, "%s: %s %s\n", c->log_prefix, c->reply.msg, c->argv[i]);
      release_nodes(head);
      return 1;
    }
    auto *node = static_cast<SortvalsNode *>(ch_calloc(1, sizeof(SortvalsNode)));
    node->ad = ad;
    *tail = node;
    tail = &node->next;
  }
  for (SortvalsNode *n = head; n != nullptr; n = n->next)
    n->ad->ad_type->sat_flags |= VDS_AT_SORTED_VAL;
  SortvalsNode **end = &sortvals_list;
  while (*end != nullptr) end = &(*end)->next;
  *end = head;
  return 0;
}

int sortvals(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    for (SortvalsNode *n = sortvals_list; n != nullptr; n = n->next)
      value_add_one(&c->emit_vals, &n->ad->ad_name);
    return sortvals_list == nullptr ? 1 : 0;
  }
  if (c->op != CONFIG_OP_DELETE) return sortvals_add(c);
  SortvalsNode **at = &sortvals_list;
  for (int i = 0; *at != nullptr;) {
    if (c->value_index < 0 || i == c->value_index) {
      SortvalsNode *gone = *at;
      *at = gone->next;
      gone->ad->ad_type->sat_flags &= ~VDS_AT_SORTED_VAL;
      ch_free(gone);
      if (c->value_index >= 0) break;
    } else {
      at = &(*at)->next;
    }
    ++i;
  }
  return 0;
}

int modulepath(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    auto *group = static_cast<ModuleGroup *>(c->private_data);
    if (group == nullptr || group->mg_path.bv_val == nullptr) return 1;
    value_add_one(&c->emit_vals, &group->mg_path);
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) return 1;
  if (module_path(c->argv[1]) != 0) return 1;
  ModuleGroup *group = &module_groups;
  if (module_groups.mg_loads != nullptr) {
    group = static_cast<ModuleGroup *>(ch_calloc(1, sizeof(ModuleGroup)));
    module_group_last->mg_next = group;
  } else if (group->mg_path.bv_val != nullptr) {
    ch_free(group->mg_path.bv_val);
  }
  ber_str2bv(c->argv[1], 0, 1, &group->mg_path);
  module_group_last = group;
  module_group_current = group;
  c->private_data = group;
  return 0;
}

// The text of a load as the file gave it: the line after its keyword and the blanks behind it.
const char *load_text(const ConfigContext *c) {
  if (c->op != CONFIG_OP_ADD) return c->line;
  const char *p = c->line + std::strlen("moduleload");
  if (std::strlen(c->line) < std::strlen("moduleload")) return "";
  while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

int moduleload(ConfigContext *c) {
  if (c->op == CONFIG_OP_DELETE) return 0;  // config_generic has noted the restart
  if (c->op == CONFIG_OP_EMIT) {
    auto *group = static_cast<ModuleGroup *>(c->private_data);
    if (group == nullptr || group->mg_loads == nullptr) return 1;
    // Each value is composed in a buffer of its own size: a long load text is never dropped.
    BervalArray vals = nullptr;
    for (int i = 0; group->mg_loads[i].bv_val != nullptr; ++i) {
      std::string value = "{" + std::to_string(i) + "}";
      value.append(group->mg_loads[i].bv_val, group->mg_loads[i].bv_len);
      berval bv{value.size(), value.data()};
      value_add_one(&vals, &bv);
    }
    c->emit_vals = vals;
    return vals == nullptr ? 1 : 0;
  }
  if (c->op == CONFIG_OP_ENTRY_ADD && c->private_data != nullptr &&
      c->private_data != module_group_current) {
    auto *group = static_cast<ModuleGroup *>(c->private_data);
    module_group_current = group;
    if (module_path(group->mg_path.bv_val != nullptr ? group->mg_path.bv_val : "") != 0) {
      config_reply(c, "<%s> module path no longer valid", c->argv[0]);
      vds_log(VDS_LOG_ANY, "%s: %s (%s)\n", c->log_prefix, c->reply.msg,
              group->mg_path.bv_val != nullptr ? group->mg_path.bv_val : "");
      return 1;
    }
  }
  if (module_load(c->argv[1], c->argc - 2, c->argc > 2 ? c->argv + 2 : nullptr) != 0) return 1;
  berval text;
  ber_str2bv(load_text(c), 0, 1, &text);
  ber_bvarray_add(&module_group_current->mg_loads, &text);
  // A module loaded by an LDAP change may have defined schema elements: cn=schema shows them.
  if (c->op == CONFIG_OP_ENTRY_ADD && c->line_no == 0)
    config_check_schema(nullptr, &config_backend_info);
  return 0;
}

// rootDSE: an LDIF file whose attributes join the root DSE, named in the current file node.
int root_dse_file(ConfigContext *c) {
  if (c->op == CONFIG_OP_EMIT) {
    ConfigFile *cf = file_of(c);
    if (cf == nullptr || cf->cf_dse_files == nullptr) return 1;
    for (berval *v = cf->cf_dse_files; v->bv_val != nullptr; ++v) value_add_one(&c->emit_vals, v);
    return 0;
  }
  if (c->op == CONFIG_OP_DELETE) return 1;
  file_switch(c);
  if (root_dse_read_file(c->argv[1]) != 0) {
    config_reply(c, "<%s> could not read file", c->argv[0]);
    vds_log(VDS_LOG_ANY, "%s: %s %s\n", c->log_prefix, c->reply.msg, c->argv[1]);
    return 1;
  }
  if (current_cfile != nullptr) {
    berval name;
    ber_str2bv(c->argv[1], 0, 1, &name);
    ber_bvarray_add(&current_cfile->cf_dse_files, &name);
  }
  return 0;
}

}  // namespace

int config_schema_setting(ConfigContext *c) {
  const bool emit = c->op == CONFIG_OP_EMIT;
  const bool del = c->op == CONFIG_OP_DELETE;
  switch (c->handler_code) {
    case CFG_OID:
      if (emit) return emit_run(c, &ConfigFile::cf_om_first, &ConfigFile::cf_om_last, oidm_unparse);
      return del ? 1 : add_oid_macro(c);
    case CFG_DIT:
      if (emit) return emit_run(c, &ConfigFile::cf_cr_first, &ConfigFile::cf_cr_last, cr_unparse);
      return del ? 1 : add_content_rule(c);
    case CFG_OC:
      if (emit) return emit_run(c, kClasses.first, kClasses.last, oc_unparse);
      return del ? delete_positional(c, kClasses) : insert_positional(c, kClasses);
    case CFG_ATTR:
      if (emit) return emit_run(c, kTypes.first, kTypes.last, at_unparse);
      return del ? delete_positional(c, kTypes) : insert_positional(c, kTypes);
    case CFG_SYNTAX:
      if (emit) return emit_run(c, kSyntaxes.first, kSyntaxes.last, syn_unparse);
      return del ? delete_positional(c, kSyntaxes) : insert_positional(c, kSyntaxes);
    case CFG_ATOPT:
      return attribute_options(c);
    case CFG_SORTVALS:
      return sortvals(c);
    case CFG_MODPATH:
      return modulepath(c);
    case CFG_MODLOAD:
      return moduleload(c);
    case CFG_ROOTDSE:
      return root_dse_file(c);
    default:
      return -1;
  }
}

void schema_module_directives_destroy(void) {
  release_nodes(sortvals_list);
  sortvals_list = nullptr;
  for (ModuleGroup *g = &module_groups; g != nullptr;) {
    ModuleGroup *next = g->mg_next;
    ch_free(g->mg_path.bv_val);
    ber_bvarray_free(g->mg_loads);
    if (g != &module_groups) ch_free(g);
    g = next;
  }
  module_groups = ModuleGroup{nullptr, {0, nullptr}, nullptr};
  module_group_last = &module_groups;
  module_group_current = &module_groups;
}
