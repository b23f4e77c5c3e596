// Building the root DSE, reading the rootDSE file, the modules' entry-info callbacks and the
// list of supported features.
#include "frontend/root_dse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "auth/sasl.h"
#include "base/log.h"
#include "base/request_settings.h"
#include "core/backend.h"
#include "core/controls.h"
#include "frontend/extended.h"
#include "memory/memory.h"
#include "model/entry_ldif.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

constexpr const char *kBuiltinFeatures[] = {
    "1.3.6.1.1.14",            // modify-increment
    "1.3.6.1.4.1.4203.1.5.1",  // all operational attributes, "+"
    "1.3.6.1.4.1.4203.1.5.2",  // attributes by object class, "@class"
    "1.3.6.1.4.1.4203.1.5.3",  // absolute true and false filters
    "1.3.6.1.4.1.4203.1.5.4",  // language tag options
    "1.3.6.1.4.1.4203.1.5.5",  // language range options
};

constexpr int kMinLdapVersion = 3;
constexpr int kMaxLdapVersion = 3;

// The modules' callbacks, most recent first; the rootDSE file's entry. Both change only while
// the configuration is read (start-up, or the worker pool paused) and are read without a lock.
struct EntryInfo {
  EntryInfoFunc *func;
  void *arg;
  EntryInfo *next;
};
EntryInfo *entry_info_list = nullptr;
Entry *usr_attr = nullptr;

// The supported features, made from the built-in table on first use. The first use may come
// from any worker thread, so making and growing the list are serialised.
std::mutex features_mutex;
BervalArray supported_features = nullptr;

// Makes the list when it does not exist yet; the caller holds features_mutex. False when it
// cannot be made.
bool features_loaded() {
  if (supported_features != nullptr) return true;
  BervalArray list = nullptr;
  for (const char *oid : kBuiltinFeatures) {
    berval copy;
    if (ber_str2bv(oid, 0, 1, &copy) == nullptr || ber_bvarray_add(&list, &copy) < 0) {
      ber_bvarray_free(list);
      return false;
    }
  }
  supported_features = list;
  return true;
}

// Adds every attribute of src to dst, with the normalized values where they differ: 0 or the
// merge's failure.
int merge_attributes(Entry *dst, const Entry *src) {
  for (Attribute *a = src->e_attrs; a != nullptr; a = a->a_link) {
    const int rc =
        attr_merge(dst, a->a_desc, a->a_vals, a->a_nvals != a->a_vals ? a->a_nvals : nullptr);
    if (rc != 0) return rc;
  }
  return 0;
}

// Adds a value given as text.
int merge_text(Entry *e, AttributeDescription *ad, const char *text) {
  berval v;
  ber_str2bv(text, 0, 0, &v);
  return attr_merge_one(e, ad, &v, nullptr);
}

// The root DSE's attributes in their order: 0, or non-zero when a value could not be added.
int fill_root_dse(Connection *conn, Entry *e) {
  const InternalSchema &s = vds_schema;
  if (merge_text(e, s.si_ad_objectClass, "top") != 0 ||
      merge_text(e, s.si_ad_objectClass, "ValdrinerootDSE") != 0 ||
      merge_text(e, s.si_ad_structuralObjectClass, "ValdrinerootDSE") != 0)
    return -1;

  for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next) {
    if (be->be_suffix == nullptr || be->be_nsuffix == nullptr ||
        be->be_suffix[0].bv_val == nullptr)
      continue;
    const std::uint64_t type_flags = be->be_info->bi_flags;
    int rc = 0;
    if ((type_flags & VDS_BFLAG_MONITOR) != 0) {
      rc = attr_merge_one(e, s.si_ad_monitorContext, &be->be_suffix[0], &be->be_nsuffix[0]);
    } else if ((type_flags & VDS_BFLAG_CONFIG) != 0) {
      rc = attr_merge_one(e, s.si_ad_configContext, &be->be_suffix[0], &be->be_nsuffix[0]);
    } else if ((be->be_flags & VDS_DBFLAG_GLUE_SUBORDINATE) != 0 &&
               (be->be_flags & VDS_DBFLAG_GLUE_ADVERTISE) == 0) {
      continue;
    } else {
      for (BervalArray sfx = be->be_suffix; rc == 0 && sfx->bv_val != nullptr; ++sfx)
        rc = attr_merge_one(e, s.si_ad_namingContexts, sfx, nullptr);
    }
    if (rc != 0) return rc;
  }

  if (controls_root_dse_info(e) != 0 || exop_root_dse_info(e) != 0) return -1;

  {
    std::lock_guard<std::mutex> hold(features_mutex);
    if (!features_loaded() || attr_merge(e, s.si_ad_supportedFeatures, supported_features,
                                         nullptr) != 0)
      return -1;
  }

  for (int version = kMinLdapVersion; version <= kMaxLdapVersion; ++version) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", version);
    if (merge_text(e, s.si_ad_supportedLDAPVersion, text) != 0) return -1;
  }

  if (char **mechs = vds_sasl_mechs(conn); mechs != nullptr) {
    int rc = 0;
    for (char **m = mechs; rc == 0 && *m != nullptr; ++m)
      rc = merge_text(e, s.si_ad_supportedSASLMechanisms, *m);
    ldap_charray_free(mechs);
    if (rc != 0) return rc;
  }

  if (default_referral != nullptr && attr_merge(e, s.si_ad_ref, default_referral, nullptr) != 0)
    return -1;

  if (usr_attr != nullptr && merge_attributes(e, usr_attr) != 0) return -1;

  for (EntryInfo *ei = entry_info_list; ei != nullptr; ei = ei->next) ei->func(ei->arg, e);
  return 0;
}

}  // namespace

int root_dse_info(Connection *conn, Entry **entry, const char **) {
  *entry = nullptr;
  Entry *e = entry_alloc();
  if (e == nullptr) {
    vds_log(VDS_LOG_ANY, "root_dse_info: entry_alloc failed");
    return LDAP_OTHER;
  }
  e->e_name.bv_val = ch_strdup("");
  e->e_name.bv_len = 0;
  e->e_nname.bv_val = ch_strdup("");
  e->e_nname.bv_len = 0;

  if (fill_root_dse(conn, e) != 0) {
    entry_free(e);
    return LDAP_OTHER;
  }
  *entry = e;
  return LDAP_SUCCESS;
}

int root_dse_init(void) { return 0; }

int root_dse_destroy(void) {
  if (usr_attr != nullptr) {
    entry_free(usr_attr);
    usr_attr = nullptr;
  }
  return 0;
}

int root_dse_read_file(const char *fname) {
  LdifInput *fp = ldif_open(fname, "r");
  if (fp == nullptr) {
    const int err = errno;
    vds_log(VDS_LOG_ANY,
            "root_dse_read_file: could not open rootdse attr file \"%s\" - absolute path?\n",
            fname);
    std::fprintf(stderr, "%s: %s\n", fname, std::strerror(err));
    return 1;
  }

  root_dse_destroy();
  usr_attr = entry_alloc();
  if (usr_attr == nullptr) {
    vds_log(VDS_LOG_ANY, "root_dse_read_file: entry_alloc failed");
    ldif_close(fp);
    return LDAP_OTHER;
  }

  int rc = LDAP_SUCCESS;
  unsigned long lineno = 0;
  char *buf = nullptr;
  int bufsize = 0;
  for (;;) {
    const int got = ldif_read_record(fp, &lineno, &buf, &bufsize);
    if (got == 0) break;
    if (got < 0) {
      rc = LDAP_OTHER;
      break;
    }
    Entry *e = str2entry(buf);
    if (e == nullptr) {
      vds_log(VDS_LOG_ANY, "root_dse_read_file: could not parse entry (file=\"%s\" line=%lu)\n",
              fname, lineno);
      rc = LDAP_OTHER;
      break;
    }
    if (e->e_nname.bv_len != 0) {
      vds_log(VDS_LOG_ANY,
              "root_dse_read_file: invalid rootDSE - dn=\"%s\" (file=\"%s\" line=%lu)\n",
              e->e_name.bv_val, fname, lineno);
      entry_free(e);
      rc = LDAP_OTHER;
      break;
    }
    const int merged = merge_attributes(usr_attr, e);
    entry_free(e);
    if (merged != 0) {
      rc = LDAP_OTHER;
      break;
    }
  }

  if (rc != LDAP_SUCCESS) root_dse_destroy();
  ber_memfree(buf);
  ldif_close(fp);
  vds_log(VDS_LOG_CONFIG, "rootDSE file=\"%s\" read.\n", fname);
  return rc;
}

int entry_info_register(EntryInfoFunc *func, void *arg) {
  auto *ei = static_cast<EntryInfo *>(ch_calloc(1, sizeof(EntryInfo)));
  ei->func = func;
  ei->arg = arg;
  ei->next = entry_info_list;
  entry_info_list = ei;
  return 0;
}

int entry_info_unregister(EntryInfoFunc *func, void *arg) {
  for (EntryInfo **link = &entry_info_list; *link != nullptr; link = &(*link)->next) {
    EntryInfo *ei = *link;
    if (ei->func != func || ei->arg != arg) continue;
    *link = ei->next;
    ch_free(ei);
    return 0;
  }
  return -1;
}

void entry_info_destroy(void) {
  while (entry_info_list != nullptr) {
    EntryInfo *next = entry_info_list->next;
    ch_free(entry_info_list);
    entry_info_list = next;
  }
}

int supported_feature_load(struct berval *oid) {
  std::lock_guard<std::mutex> hold(features_mutex);
  if (!features_loaded()) return -1;
  berval copy;
  if (ber_dupbv(&copy, oid) == nullptr) return -1;
  if (ber_bvarray_add(&supported_features, &copy) < 0) return -1;
  return 0;
}

int supported_feature_destroy(void) {
  std::lock_guard<std::mutex> hold(features_mutex);
  ber_bvarray_free(supported_features);
  supported_features = nullptr;
  return 0;
}
