// Reading the LDIF backend's tree: the entry of a DN, the sorted listing of a children
// directory ("{n}" indices in numeric order), the pre-order walk that search and the offline
// tools share, and the slots that only read: search, bind, the referral check and the entry
// fetch for internal callers.
#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backends/ldif/ldif.h"
#include "backends/ldif/ldif_services.h"
#include "base/log.h"
#include "core/backend_checks.h"
#include "core/connection.h"
#include "core/controls.h"
#include "core/filter.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "schema/internal_schema.h"
#include "schema/object_class.h"
#include "vds/ldap.h"
#include "vds/rdwr_lock.h"

namespace {

constexpr char kManageDsaItOid[] = "2.16.840.1.113730.3.4.2";

const char *error_text(int err) { return err != 0 ? std::strerror(err) : "unknown error"; }

// Whether the entry's children directory listing holds this file name: long enough for a
// name and ".ldif", and ending in it (leftover temporary files do not).
bool is_entry_file_name(const char *name, std::size_t len) {
  return len >= 7 && std::memcmp(name + len - LDIF_SUFFIX_LEN, LDIF_SUFFIX, LDIF_SUFFIX_LEN) == 0;
}

// Finds the "{n}" index of a file name: sets the element's index and where its sort key ends.
void find_index(LdifDirEntry *lde, std::size_t len) {
  char *name = lde->lde_name;
  char *suffix = name + len - LDIF_SUFFIX_LEN;
  lde->lde_index = LDIF_NO_INDEX;
  lde->lde_cut = suffix;
  char *open = std::strchr(name + 2, '{');
  if (open == nullptr) return;
  char *close = std::strchr(open + 1, '}');
  if (close == nullptr || close == open + 1) return;
  if (open[-1] != '=' && close + 1 != suffix) return;
  char *end = nullptr;
  const long index = std::strtol(open + 1, &end, 10);
  if (end != close) return;
  lde->lde_index = static_cast<std::int32_t>(index);
  lde->lde_cut = open + 1;
}

}  // namespace

// Whether the operation carries the manageDsaIT control.
bool ldif_manage_dsait(Operation *op) {
  int cid = vds_cids.sc_manageDSAit;
  if (cid == 0 && vds_find_control_id(kManageDsaItOid, &cid) != LDAP_SUCCESS) return false;
  return cid > 0 && cid < VDS_MAX_CIDS &&
         (op->o_ctrl_flags[cid] & VDS_CONTROL_MASK) != VDS_CONTROL_ABSENT;
}

bool ldif_is_referral(Entry *e) {
  return vds_schema.si_oc_referral != nullptr &&
         is_entry_objectclass(e, vds_schema.si_oc_referral, VDS_OCF_SET_FLAGS);
}

int ldif_get_dn_entry(Operation *op, berval *dn, berval *ndn, Entry **entryp, berval *pathp,
                      const char **text) {
  berval pdn, pndn, path;
  dnParent(dn, &pdn);
  dnParent(ndn, &pndn);
  int rc = ndn2path(op, ndn, &path, 0, text);
  if (rc != LDAP_SUCCESS) return rc;
  rc = ldif_read_entry(op, path.bv_val, &pdn, &pndn, entryp, text);
  if (rc == LDAP_SUCCESS && pathp != nullptr)
    *pathp = path;
  else
    ch_free(path.bv_val);
  return rc;
}

int get_entry(Operation *op, Entry **entryp, berval *pathp, const char **text) {
  return ldif_get_dn_entry(op, &op->o_req_dn, &op->o_req_ndn, entryp, pathp, text);
}

int ldif_readdir(Operation *op, Reply *rs, const berval *path, LdifDirEntry **listp,
                 ber_len_t *fname_maxlenp) {
  LdifDb *li = ldif_db(op->o_bd);
  *listp = nullptr;
  *fname_maxlenp = 0;
  DIR *dir = opendir(path->bv_val);
  if (dir == nullptr) {
    const int err = errno;
    // A missing children directory means no children; a missing database directory is an error.
    if (err == ENOENT && path->bv_len != li->ldb_base_path.bv_len) return LDAP_SUCCESS;
    vds_log(VDS_LOG_ANY, "=> ldif_search_entry: failed to opendir \"%s\": %s\n", path->bv_val,
            error_text(err));
    if (rs != nullptr)
      rs->sr_text = err == ENOENT ? "internal error (database directory does not exist)"
                                  : "internal error (bad directory)";
    return LDAP_OTHER;
  }

  int rc = LDAP_SUCCESS;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent *d = readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        err = errno;
        rc = LDAP_OTHER;
        if (rs != nullptr) rs->sr_text = "internal error (bad directory)";
      }
      break;
    }
    const std::size_t len = std::strlen(d->d_name);
    if (!is_entry_file_name(d->d_name, len)) continue;
    if (len > *fname_maxlenp) *fname_maxlenp = len;
    auto *lde = static_cast<LdifDirEntry *>(ber_memalloc(sizeof(LdifDirEntry) + len));
    if (lde == nullptr) {
      err = ENOMEM;
      rc = LDAP_OTHER;
      break;
    }
    std::memcpy(lde->lde_name, d->d_name, len + 1);
    find_index(lde, len);
    lde->lde_saved = *lde->lde_cut;
    *lde->lde_cut = '\0';

    // Before the first element with a greater key, or an equal key and a greater index.
    LdifDirEntry **pos = listp;
    for (; *pos != nullptr; pos = &(*pos)->lde_next) {
      const int cmp = std::strcmp((*pos)->lde_name, lde->lde_name);
      if (cmp > 0 || (cmp == 0 && (*pos)->lde_index > lde->lde_index)) break;
    }
    lde->lde_next = *pos;
    *pos = lde;
  }
  if (closedir(dir) != 0 && rc == LDAP_SUCCESS) {
    err = errno;
    rc = LDAP_OTHER;
    if (rs != nullptr) rs->sr_text = "internal error (bad directory)";
  }
  if (rc != LDAP_SUCCESS)
    vds_log(VDS_LOG_ANY, "ldif_search_entry: %s \"%s\": %s\n", "error reading directory",
            path->bv_val, error_text(err));
  return rc;
}

int ldif_send_entry(Operation *op, Reply *rs, Entry *e, int scope) {
  // The base of a one-level or subordinate search is only walked through.
  if (scope == LDAP_SCOPE_ONELEVEL || scope == LDAP_SCOPE_SUBORDINATE) {
    entry_free(e);
    return LDAP_SUCCESS;
  }

  if (rs == nullptr) {
    LdifToolState *tl = &ldif_db(op->o_bd)->ldb_tool;
    if (tl->lts_count >= tl->lts_capacity) {
      const std::uint64_t capacity = tl->lts_capacity != 0 ? tl->lts_capacity * 2 : 500;
      auto *grown = static_cast<Entry **>(
          ber_memrealloc(tl->lts_entries, static_cast<ber_len_t>(capacity * sizeof(Entry *))));
      if (grown == nullptr) {
        vds_log(VDS_LOG_ANY, "ldif_send_entry: out of memory\n");
        entry_free(e);
        return LDAP_OTHER;
      }
      tl->lts_entries = grown;
      tl->lts_capacity = capacity;
    }
    tl->lts_entries[tl->lts_count++] = e;
    return LDAP_SUCCESS;
  }

  Connection *conn = op->o_hdr->oh_conn;
  int rc = LDAP_SUCCESS;
  if (!ldif_manage_dsait(op) && ldif_is_referral(e)) {
    BervalArray erefs = get_entry_referrals(op, e);
    rs->sr_ref = referral_rewrite(erefs, &e->e_name, nullptr, scope);
    rs->sr_type = REPLY_REFERENCE;
    rs->sr_entry = e;
    rc = conn->c_send_search_reference(op, rs);
    ber_bvarray_free(rs->sr_ref);
    ber_bvarray_free(erefs);
    rs->sr_ref = nullptr;
    rs->sr_entry = nullptr;
    rs->sr_type = REPLY_RESULT;
  } else if (test_filter(op, e, op->ors_filter_tree) == LDAP_COMPARE_TRUE) {
    rs->sr_type = REPLY_ENTRY;
    rs->sr_entry = e;
    rs->sr_attrs = op->ors_attr_list;
    rs->sr_flags = REPLY_ENTRY_MODIFIABLE;
    rc = conn->c_send_search_entry(op, rs);
    rs->sr_entry = nullptr;
    rs->sr_attrs = nullptr;
    rs->sr_flags &= ~REPLY_ENTRY_MASK;
    rs->sr_type = REPLY_RESULT;
  }
  entry_free(e);
  return rc;
}

int ldif_search_entry(Operation *op, Reply *rs, Entry *e, int scope, berval *path) {
  int rc = LDAP_SUCCESS;
  berval dn = {0, nullptr}, ndn = {0, nullptr};
  // The DNs are the children's parent DNs after e is sent and freed.
  if (scope != LDAP_SCOPE_BASE && e != nullptr) {
    if (ber_dupbv(&dn, &e->e_name) == nullptr || ber_dupbv(&ndn, &e->e_nname) == nullptr) {
      vds_log(VDS_LOG_ANY, "ldif_search_entry: out of memory\n");
      ber_memfree(dn.bv_val);
      entry_free(e);
      return LDAP_OTHER;
    }
  }
  if (e != nullptr) rc = ldif_send_entry(op, rs, e, scope);

  if (scope != LDAP_SCOPE_BASE && rc == LDAP_SUCCESS) {
    path->bv_len -= LDIF_SUFFIX_LEN;
    path->bv_val[path->bv_len] = '\0';
    LdifDirEntry *list = nullptr;
    ber_len_t maxlen = 0;
    rc = ldif_readdir(op, rs, path, &list, &maxlen);
    if (list != nullptr) {
      const int child_scope = scope == LDAP_SCOPE_ONELEVEL      ? LDAP_SCOPE_BASE
                              : scope == LDAP_SCOPE_SUBORDINATE ? LDAP_SCOPE_SUBTREE
                                                                : scope;
      berval fpath;
      char *fname = fullpath_alloc(&fpath, path, maxlen);
      if (fname == nullptr) rc = LDAP_OTHER;
      const ber_len_t dirlen = fpath.bv_len;
      while (list != nullptr) {
        LdifDirEntry *next = list->lde_next;
        if (rc == LDAP_SUCCESS) {
          *list->lde_cut = list->lde_saved;
          const std::size_t len = std::strlen(list->lde_name);
          std::memcpy(fname, list->lde_name, len + 1);
          fpath.bv_len = dirlen + len;
          Entry *child = nullptr;
          rc = ldif_read_entry(op, fpath.bv_val, &dn, &ndn, &child,
                               rs != nullptr ? &rs->sr_text : nullptr);
          if (rc == LDAP_SUCCESS) {
            rc = ldif_search_entry(op, rs, child, child_scope, &fpath);
          } else if (rc == LDAP_NO_SUCH_OBJECT) {
            if (rs != nullptr) rs->sr_text = "internal error (did someone just remove an entry file?)";
            vds_log(VDS_LOG_ANY,
                    "ldif_search_entry: file listed in parent directory does not exist: "
                    "\"%s\"\n",
                    fpath.bv_val);
            rc = LDAP_OTHER;
          }
        }
        ber_memfree(list);
        list = next;
      }
      ber_memfree(fpath.bv_val);
    }
  }
  ber_memfree(dn.bv_val);
  ber_memfree(ndn.bv_val);
  return rc;
}

int search_tree(Operation *op, Reply *rs) {
  berval path;
  const char **text = rs != nullptr ? &rs->sr_text : nullptr;
  int rc = ndn2path(op, &op->o_req_ndn, &path, 1, text);
  if (rc != LDAP_SUCCESS) return rc;
  Entry *e = nullptr;
  if (op->o_req_ndn.bv_len != 0) {
    berval pdn, pndn;
    dnParent(&op->o_req_dn, &pdn);
    dnParent(&op->o_req_ndn, &pndn);
    rc = ldif_read_entry(op, path.bv_val, &pdn, &pndn, &e, text);
  }
  if (rc == LDAP_SUCCESS) rc = ldif_search_entry(op, rs, e, op->ors_search_scope, &path);
  ch_free(path.bv_val);
  return rc;
}

int ldif_back_search(Operation *op, Reply *rs) {
  LdifDb *li = ldif_db(op->o_bd);
  {
    ReadLock reading(&li->ldb_tree_lock);
    rs->sr_err = search_tree(op, rs);
  }
  op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  return rs->sr_err;
}

int ldif_back_bind(Operation *op, Reply *rs) {
  // The root DN's bind is answered (and a failure sent) by the database framework.
  if (be_rootdn_bind(op, rs) != RESULT_CONTINUE) return rs->sr_err;

  LdifDb *li = ldif_db(op->o_bd);
  Entry *e = nullptr;
  int rc = LDAP_SUCCESS;
  {
    ReadLock reading(&li->ldb_tree_lock);
    if (get_entry(op, &e, nullptr, nullptr) != LDAP_SUCCESS) {
      rs->sr_err = LDAP_INVALID_CREDENTIALS;
      rc = LDAP_INVALID_CREDENTIALS;
    } else if (Attribute *a = attr_find(e->e_attrs, vds_schema.si_ad_userPassword); a == nullptr) {
      rs->sr_err = LDAP_INAPPROPRIATE_AUTH;
      rc = 1;
    } else if (vds_passwd_check(op, e, a, &op->orb_credentials, &rs->sr_text) != 0) {
      rs->sr_err = LDAP_INVALID_CREDENTIALS;
      rc = 1;
    }
  }
  if (rc != LDAP_SUCCESS) op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  if (e != nullptr) entry_free(e);
  return rc;
}

int ldif_back_referrals(Operation *op, Reply *rs) {
  LdifDb *li = ldif_db(op->o_bd);
  // The root DSE is never a referral.
  ber_len_t min_dnlen = op->o_bd->be_nsuffix[0].bv_len;
  if (min_dnlen == 0) min_dnlen = 1;
  berval path;
  if (ndn2path(op, &op->o_req_ndn, &path, 0) != LDAP_SUCCESS) return LDAP_SUCCESS;

  berval dn = op->o_req_dn, ndn = op->o_req_ndn;
  Entry *entry = nullptr;
  // Under manageDsaIT the target itself is not a referral; its ancestors still are.
  Entry **entryp = ldif_manage_dsait(op) ? nullptr : &entry;
  int rc = LDAP_SUCCESS;
  {
    ReadLock reading(&li->ldb_tree_lock);
    for (;;) {
      berval parent;
      dnParent(&dn, &parent);
      dn = parent;
      dnParent(&ndn, &parent);
      ndn = parent;
      rc = ldif_read_entry(op, path.bv_val, &dn, &ndn, entryp, &rs->sr_text);
      if (rc != LDAP_NO_SUCH_OBJECT) break;
      rc = LDAP_SUCCESS;
      if (ndn.bv_len < min_dnlen) break;
      get_parent_path(&path, nullptr);
      path.bv_val[path.bv_len] = '.';
      path.bv_len += LDIF_SUFFIX_LEN;
      entryp = &entry;
    }
  }
  ch_free(path.bv_val);

  if (entry != nullptr) {
    if (ldif_is_referral(entry)) {
      vds_log(VDS_LOG_TRACE, "ldif_back_referrals: tag=%lu target=\"%s\" matched=\"%s\"\n",
              static_cast<unsigned long>(op->o_tag), op->o_req_dn.bv_val, entry->e_name.bv_val);
      BervalArray erefs = get_entry_referrals(op, entry);
      rs->sr_ref = referral_rewrite(erefs, &entry->e_name, &op->o_req_dn,
                                    op->o_tag == LDAP_REQ_SEARCH ? op->ors_search_scope
                                                                 : LDAP_SCOPE_DEFAULT);
      ber_bvarray_free(erefs);
      if (rs->sr_ref != nullptr) {
        rs->sr_err = LDAP_REFERRAL;
        rs->sr_matched = entry->e_name.bv_val;
        op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
        ber_bvarray_free(rs->sr_ref);
        rs->sr_ref = nullptr;
        rc = LDAP_REFERRAL;
      } else {
        rs->sr_text = "bad referral object";
        rc = LDAP_OTHER;
      }
      rs->sr_matched = nullptr;
    }
    entry_free(entry);
  }
  return rc;
}

int ldif_back_entry_get(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *,
                        int, Entry **entryp) {
  BER_ASSERT(ndn != nullptr && ndn->bv_val != nullptr);
  LdifDb *li = ldif_db(op->o_bd);
  const berval saved_dn = op->o_req_dn, saved_ndn = op->o_req_ndn;
  op->o_req_dn = *ndn;
  op->o_req_ndn = *ndn;
  *entryp = nullptr;
  int rc = LDAP_SUCCESS;
  {
    ReadLock reading(&li->ldb_tree_lock);
    rc = get_entry(op, entryp, nullptr, nullptr);
  }
  op->o_req_dn = saved_dn;
  op->o_req_ndn = saved_ndn;
  if (rc == LDAP_SUCCESS && oc != nullptr && !is_entry_objectclass(*entryp, oc, VDS_OCF_CHECK_SUP)) {
    entry_free(*entryp);
    *entryp = nullptr;
    rc = LDAP_NO_SUCH_ATTRIBUTE;
  }
  return rc;
}
