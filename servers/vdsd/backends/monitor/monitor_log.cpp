// cn=Log,cn=Monitor: the log levels also sent to syslog, one level name per managedInfo value;
// a modify of managedInfo rewrites the syslog mask from the next log line on.
#include <cstring>

#include "backends/monitor/monitor.h"
#include "config/log_levels.h"
#include "base/log.h"
#include "schema/attribute_description.h"
#include "model/modification.h"
#include "core/schema_check.h"
#include "model/value.h"
#include "schema/attribute_type.h"
#include "schema/matching_rule.h"
#include "vds/ldap.h"

namespace {

// Serialises the modifies of the Log entry.
ldap_pvt_thread_mutex_t monitor_log_mutex;

AttributeDescription *managed_info() { return monitor_db_info.mon_ad_managedInfo; }

// The values of one change must all be level names: each is rewritten in the level table's
// own form and its bit ORed into *mask. 0 or 19.
int check_constraints(Modification *mod, int *mask) {
  if (mod->sml_nvalues != nullptr) {
    ber_bvarray_free(mod->sml_nvalues);
    mod->sml_nvalues = nullptr;
  }
  for (berval *v = mod->sml_values; v != nullptr && v->bv_val != nullptr; ++v) {
    int level = 0;
    berval name{0, nullptr};
    if (str2loglevel(v->bv_val, &level) != 0 || loglevel2bv(level, &name) != 0 ||
        name.bv_len != v->bv_len)
      return LDAP_CONSTRAINT_VIOLATION;
    std::memcpy(v->bv_val, name.bv_val, name.bv_len);
    *mask |= level;
  }
  return LDAP_SUCCESS;
}

// The equality rule of managedInfo with a match function, or none.
MatchingRule *equality_rule() {
  MatchingRule *mr = managed_info()->ad_type->sat_equality;
  return mr != nullptr && mr->smr_match != nullptr ? mr : nullptr;
}

// The position of the stored value equal to v, or -1; a failed normalisation is its code.
int find_value(Attribute *a, MatchingRule *mr, berval *v, int *pos) {
  *pos = -1;
  berval asserted{0, nullptr};
  const char *text = nullptr;
  int rc = asserted_value_validate_normalize(managed_info(), mr, VDS_MR_EQUALITY, v, &asserted,
                                             &text, nullptr);
  if (rc != LDAP_SUCCESS) return rc;
  for (unsigned i = 0; i < a->a_numvals; ++i) {
    int match = 1;
    const int mrc = value_match(&match, managed_info(), mr,
                                VDS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH |
                                    VDS_MR_ASSERTED_VALUE_NORMALIZED_MATCH,
                                &a->a_nvals[i], &asserted, &text);
    if (mrc == LDAP_SUCCESS && match == 0) {
      *pos = static_cast<int>(i);
      break;
    }
  }
  ber_memfree(asserted.bv_val);
  return LDAP_SUCCESS;
}

int add_values(Entry *e, Modification *mod, int *newlevel) {
  int rc = check_constraints(mod, newlevel);
  if (rc != LDAP_SUCCESS) return rc;
  if (Attribute *a = attr_find(e->e_attrs, managed_info())) {
    MatchingRule *mr = equality_rule();
    if (mr == nullptr) return LDAP_INAPPROPRIATE_MATCHING;
    for (berval *v = mod->sml_values; v != nullptr && v->bv_val != nullptr; ++v) {
      int pos = -1;
      rc = find_value(a, mr, v, &pos);
      if (rc != LDAP_SUCCESS) return rc;
      if (pos >= 0) return LDAP_TYPE_OR_VALUE_EXISTS;
    }
  }
  return attr_merge_normalize(e, managed_info(), mod->sml_values, nullptr);
}

// Removes the value at pos, both forms, moving the later ones down.
void remove_value(Attribute *a, int pos) {
  const bool apart = a->a_nvals != a->a_vals;
  ber_memfree(a->a_vals[pos].bv_val);
  if (apart) ber_memfree(a->a_nvals[pos].bv_val);
  for (unsigned i = static_cast<unsigned>(pos); i < a->a_numvals; ++i) {
    a->a_vals[i] = a->a_vals[i + 1];
    if (apart) a->a_nvals[i] = a->a_nvals[i + 1];
  }
  --a->a_numvals;
}

int delete_values(Entry *e, Modification *mod, int *newlevel) {
  if (mod->sml_values == nullptr) {
    if (attr_delete(&e->e_attrs, managed_info()) != LDAP_SUCCESS) return LDAP_NO_SUCH_ATTRIBUTE;
    *newlevel = 0;
    return LDAP_SUCCESS;
  }
  int deleted = 0;
  int rc = check_constraints(mod, &deleted);
  if (rc != LDAP_SUCCESS) return rc;
  *newlevel &= ~deleted;
  MatchingRule *mr = equality_rule();
  if (mr == nullptr) return LDAP_INAPPROPRIATE_MATCHING;
  Attribute *a = attr_find(e->e_attrs, managed_info());
  if (a == nullptr) return LDAP_NO_SUCH_ATTRIBUTE;
  for (berval *v = mod->sml_values; v != nullptr && v->bv_val != nullptr; ++v) {
    int pos = -1;
    rc = find_value(a, mr, v, &pos);
    if (rc != LDAP_SUCCESS) return rc;
    if (pos < 0) return LDAP_NO_SUCH_ATTRIBUTE;
    remove_value(a, pos);
  }
  if (a->a_numvals == 0) {
    *newlevel = 0;
    attr_delete(&e->e_attrs, managed_info());
  }
  return LDAP_SUCCESS;
}

int replace_values(Entry *e, Modification *mod, int *newlevel) {
  if (mod->sml_values != nullptr) {
    *newlevel = 0;
    const int rc = check_constraints(mod, newlevel);
    if (rc != LDAP_SUCCESS) return rc;
  }
  attr_delete(&e->e_attrs, managed_info());  // an absent attribute is no error
  if (mod->sml_values == nullptr) return LDAP_SUCCESS;
  return attr_merge_normalize(e, managed_info(), mod->sml_values, nullptr);
}

int apply(Entry *e, Modification *mod, int *newlevel) {
  if (mod->sml_desc->ad_type->at_usage != 0) {
    // The operational values the modify handler appends replace the entry's.
    attr_delete(&e->e_attrs, mod->sml_desc);
    return attr_merge(e, mod->sml_desc, mod->sml_values, mod->sml_nvalues);
  }
  if (mod->sml_desc != managed_info()) return LDAP_UNWILLING_TO_PERFORM;
  switch (mod->sml_op) {
    case LDAP_MOD_ADD:
      return add_values(e, mod, newlevel);
    case LDAP_MOD_DELETE:
      return delete_values(e, mod, newlevel);
    case LDAP_MOD_REPLACE:
      return replace_values(e, mod, newlevel);
    default:
      return LDAP_OTHER;
  }
}

int monitor_subsys_log_modify(Operation *op, Reply *rs, Entry *e) {
  int newlevel = vds_syslog_mask();
  MutexLock lock(&monitor_log_mutex);
  Attribute *saved = e->e_attrs;
  e->e_attrs = attrs_dup(saved);

  int rc = LDAP_SUCCESS;
  for (Modification *mod = op->orr_modlist; mod != nullptr && rc == LDAP_SUCCESS;
       mod = mod->sml_link)
    rc = apply(e, mod, &newlevel);

  if (rc == LDAP_SUCCESS && op->o_abandon.load() != 0) rc = RESULT_NO_REPLY;
  if (rc == LDAP_SUCCESS) {
    const char *text = nullptr;
    char textbuf[8192];
    rc = entry_schema_check(op, e, saved, 0, 0, nullptr, &text, textbuf, sizeof textbuf);
    if (rc != LDAP_SUCCESS) rs->sr_text = nullptr;
  }
  if (rc == LDAP_SUCCESS) {
    vds_syslog_mask_set(newlevel);
    attrs_free(saved);
    return RESULT_CONTINUE;
  }
  attrs_free(e->e_attrs);
  e->e_attrs = saved;
  rs->sr_err = rc;
  return rc;
}

// Shows the levels in force as managedInfo values of the container.
int monitor_subsys_log_open(BackendDB *, MonitorSubsystem *ms) {
  BervalArray names = nullptr;
  if (loglevel2bvarray(vds_syslog_mask(), &names) != 0 || names == nullptr) return 0;
  Entry *e = nullptr;
  if (monitor_cache_get(&monitor_db_info, &ms->ms_ndn, &e) != 0) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_log_init: unable to get entry \"%s\"\n",
            ms->ms_ndn.bv_val);
    ber_bvarray_free(names);
    return -1;
  }
  attr_merge_normalize(e, managed_info(), names, nullptr);
  ber_bvarray_free(names);
  monitor_cache_release(&monitor_db_info, e);
  return 0;
}

}  // namespace

int monitor_subsys_log_init(BackendDB *be, MonitorSubsystem *ms) {
  ms->ms_open = monitor_subsys_log_open;
  ms->ms_modify = monitor_subsys_log_modify;
  ldap_pvt_thread_mutex_init(&monitor_log_mutex);
  // The entry shows the levels in force from the open on, not only after a first modify.
  return monitor_subsys_log_open(be, ms);
}
