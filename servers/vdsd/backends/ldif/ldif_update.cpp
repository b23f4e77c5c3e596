// Changing the LDIF backend's tree: where a new entry may be created, the access checks of add,
// delete and modify DN, applying a change list to an entry, moving an entry with its children
// directory, and the add, modify, modify DN and delete slots. Each change is one atomic rename
// of a flushed file, plus directory operations.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "access/access.h"
#include "access/update_access.h"
#include "backends/ldif/ldif.h"
#include "backends/ldif/ldif_services.h"
#include "base/log.h"
#include "core/backend_checks.h"
#include "core/connection.h"
#include "core/controls.h"
#include "core/schema_check.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/modification.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"
#include "vds/rdwr_lock.h"

namespace {

// The internal change kinds of a change list beside the four of the protocol.
constexpr short kModSoftAdd = 0x1000;       // adding a present value is no error
constexpr short kModSoftDelete = 0x1001;    // deleting an absent value or attribute is no error
constexpr short kModAddIfAbsent = 0x1002;   // added only when the attribute is absent

constexpr std::size_t kTextBufferSize = 256;
constexpr char kPermissiveModifyOid[] = "1.2.840.113556.1.4.1413";
constexpr char kParentMissing[] = "parent does not exist";
constexpr char kSuperiorMissing[] = "newSuperior object does not exist";

const char *error_text(int err) { return err != 0 ? std::strerror(err) : "unknown error"; }

bool permissive_modify(Operation *op) {
  int cid = vds_cids.sc_permissiveModify;
  if (cid == 0 && vds_find_control_id(kPermissiveModifyOid, &cid) != LDAP_SUCCESS) return false;
  return cid > 0 && cid < VDS_MAX_CIDS &&
         (op->o_ctrl_flags[cid] & VDS_CONTROL_MASK) != VDS_CONTROL_ABSENT;
}

void send_result(Operation *op, Reply *rs) { op->o_hdr->oh_conn->c_send_ldap_result(op, rs); }

// Runs one change of a kind the model applies, as the plain kind it stands for.
int apply_as(short kind, Entry *e, Modification *mod, int permissive, const char **text,
             char *textbuf) {
  const short saved = mod->sml_op;
  mod->sml_op = kind;
  const int rc = kind == LDAP_MOD_ADD
                     ? modify_add_values(e, mod, permissive, text, textbuf, kTextBufferSize)
                     : modify_delete_values(e, mod, permissive, text, textbuf, kTextBufferSize);
  mod->sml_op = saved;
  return rc;
}

bool same_ndn(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && std::memcmp(a.bv_val, b.bv_val, a.bv_len) == 0;
}

// The parent entry of a DN given in both forms, in *parentp; NULL for an entry at the top of the
// database, whose parent in access checks is the root pseudo-entry: 0, or the read's failure.
int read_parent_of(Operation *op, berval *dn, berval *ndn, Entry **parentp, const char **text) {
  *parentp = nullptr;
  if (be_issuffix(op->o_bd, ndn)) return LDAP_SUCCESS;
  berval pdn, pndn;
  dnParent(dn, &pdn);
  dnParent(ndn, &pndn);
  if (BER_BVISEMPTY(&pndn)) return LDAP_SUCCESS;
  return ldif_get_dn_entry(op, &pdn, &pndn, parentp, nullptr, text);
}

// The access checks read the entries they ask about under the modify mutex, before the tree's
// write lock: a check may fetch other entries (groups) through the read lock. The root DN passes
// every check unasked, so its updates read nothing for them and can still remove an entry whose
// file no longer parses.

// An add, once its place is known: the parent's children, then the entry and its attributes.
int add_access(Operation *op, Entry *e, const char **text) {
  if (be_isroot(op)) return LDAP_SUCCESS;
  Entry *parent = nullptr;
  int rc = read_parent_of(op, &e->e_name, &e->e_nname, &parent, text);
  if (rc == LDAP_NO_SUCH_OBJECT) *text = kParentMissing;
  if (rc == LDAP_SUCCESS) rc = vds_add_parent_access(op, parent, text);
  if (parent != nullptr) entry_free(parent);
  if (rc == LDAP_SUCCESS) rc = vds_add_entry_access(op, e, text);
  return rc;
}

// A delete: the entry must exist (32), then the parent's children and the entry.
int delete_access(Operation *op, const char **text) {
  if (be_isroot(op)) return LDAP_SUCCESS;
  Entry *e = nullptr;
  Entry *parent = nullptr;
  int rc = get_entry(op, &e, nullptr, text);
  if (rc == LDAP_SUCCESS) rc = read_parent_of(op, &op->o_req_dn, &op->o_req_ndn, &parent, text);
  if (rc == LDAP_SUCCESS) rc = vds_delete_parent_access(op, parent, text);
  if (rc == LDAP_SUCCESS) rc = vds_delete_entry_access(op, e, text);
  if (parent != nullptr) entry_free(parent);
  if (e != nullptr) entry_free(e);
  return rc;
}

// A modify DN, before the entry is read: the old parent's children.
int modrdn_parent_access(Operation *op, const char **text) {
  if (be_isroot(op)) return LDAP_SUCCESS;
  Entry *parent = nullptr;
  int rc = read_parent_of(op, &op->o_req_dn, &op->o_req_ndn, &parent, text);
  if (rc == LDAP_SUCCESS) rc = vds_modrdn_parent_access(op, parent, text);
  if (parent != nullptr) entry_free(parent);
  return rc;
}

// A modify DN of the entry read: the entry, then the children of a new superior other than the
// old parent.
int modrdn_entry_access(Operation *op, Entry *e, const char **text) {
  if (be_isroot(op)) return LDAP_SUCCESS;
  int rc = vds_modrdn_entry_access(op, e, text);
  berval *nnewsup = op->oq_modrdn.rs_nnewsup;
  if (rc != LDAP_SUCCESS || nnewsup == nullptr) return rc;
  berval pndn;
  dnParent(&op->o_req_ndn, &pndn);
  if (same_ndn(*nnewsup, pndn)) return LDAP_SUCCESS;
  Entry *superior = nullptr;  // a move to the root has none
  if (!BER_BVISEMPTY(nnewsup)) {
    rc = ldif_get_dn_entry(op, op->oq_modrdn.rs_newsup, nnewsup, &superior, nullptr, text);
    if (rc == LDAP_NO_SUCH_OBJECT) *text = kSuperiorMissing;
  }
  if (rc == LDAP_SUCCESS) rc = vds_modrdn_superior_access(op, superior, text);
  if (superior != nullptr) entry_free(superior);
  return rc;
}

// Removes the request DN's children directory, when it is empty, and its entry file: 0; 66 while
// the entry has children; 32 without an entry file; 80 with *text set.
int remove_entry_files(Operation *op, const char **text) {
  berval path = {0, nullptr};
  int rc = ndn2path(op, &op->o_req_ndn, &path, 0, text);
  if (rc != LDAP_SUCCESS) return rc;
  int err = 0;
  // The children directory first: only an entry whose directory is gone or empty is a leaf.
  const ber_len_t dirlen = path.bv_len - LDIF_SUFFIX_LEN;
  path.bv_val[dirlen] = '\0';
  if (rmdir(path.bv_val) != 0 && errno != ENOENT) {
    err = errno;
    if (err == ENOTEMPTY || err == EEXIST) {
      rc = LDAP_NOT_ALLOWED_ON_NONLEAF;
    } else {
      rc = LDAP_OTHER;
      *text = "internal error (cannot delete subtree directory)";
    }
  }
  path.bv_val[dirlen] = '.';
  if (rc == LDAP_SUCCESS && unlink(path.bv_val) != 0) {
    err = errno;
    if (err == ENOENT) {
      rc = LDAP_NO_SUCH_OBJECT;
    } else {
      rc = LDAP_OTHER;
      *text = "internal error (cannot delete entry file)";
    }
  }
  if (rc == LDAP_SUCCESS) ldif_sync_directory_of(path.bv_val);
  if (rc == LDAP_OTHER)
    vds_log(VDS_LOG_ANY, "ldif_back_delete: %s \"%s\": %s\n", "cannot delete", path.bv_val,
            error_text(err));
  ch_free(path.bv_val);
  return rc;
}

}  // namespace

int ldif_prepare_create(Operation *op, Entry *e, berval *dnpath, char **need_dir,
                        const char **text) {
  LdifDb *li = ldif_db(op->o_bd);
  if (op->o_abandon.load() != 0) return RESULT_NO_REPLY;
  int rc = ndn2path(op, &e->e_nname, dnpath, 0, text);
  if (rc != LDAP_SUCCESS) return rc;

  berval ppath = {0, nullptr};
  struct stat st;
  if (stat(dnpath->bv_val, &st) == 0) {
    rc = LDAP_ALREADY_EXISTS;
  } else if (errno != ENOENT) {
    const int err = errno;
    vds_log(VDS_LOG_ANY, "ldif_prepare_create: cannot stat \"%s\": %s\n", dnpath->bv_val,
            error_text(err));
    *text = "internal error (cannot check entry file)";
    rc = LDAP_OTHER;
  } else if (need_dir != nullptr) {
    *need_dir = nullptr;
    const bool modrdn = op->o_tag == LDAP_REQ_MODDN;
    rc = get_parent_path(dnpath, &ppath);
    if (rc == LDAP_SUCCESS && stat(ppath.bv_val, &st) != 0) {
      const int err = errno;
      if (err == ENOENT && ppath.bv_len > li->ldb_base_path.bv_len) {
        // The parent may exist without children yet: look at its entry file. An add without
        // manageDsaIT had its parent checked for referrals by the frontend already.
        const bool read_parent = op->o_tag != LDAP_REQ_ADD || ldif_manage_dsait(op);
        Entry *parent = nullptr;
        ppath.bv_val[ppath.bv_len] = '.';
        rc = ldif_read_entry(op, ppath.bv_val, nullptr, nullptr, read_parent ? &parent : nullptr,
                             text);
        ppath.bv_val[ppath.bv_len] = '\0';
        if (rc == LDAP_SUCCESS) {
          if (parent != nullptr && ldif_is_referral(parent)) {
            rc = LDAP_AFFECTS_MULTIPLE_DSAS;
            *text = modrdn ? "newSuperior is a referral object" : "parent is a referral object";
          } else {
            *need_dir = ppath.bv_val;
            ppath.bv_val = nullptr;
          }
        } else if (rc == LDAP_NO_SUCH_OBJECT) {
          *text = modrdn ? kSuperiorMissing : kParentMissing;
        }
        if (parent != nullptr) entry_free(parent);
      } else {
        vds_log(VDS_LOG_ANY, "ldif_prepare_create: cannot stat \"%s\" parent dir: %s\n",
                e->e_nname.bv_val, error_text(err));
        *text = "internal error (cannot stat parent dir)";
        rc = LDAP_OTHER;
      }
    }
    ber_memfree(ppath.bv_val);
  }
  if (rc != LDAP_SUCCESS) {
    ch_free(dnpath->bv_val);
    BER_BVZERO(dnpath);
  }
  return rc;
}

int apply_modify_to_entry(Entry *e, Modification *modlist, Operation *op, Reply *rs,
                          char *textbuf) {
  if (!acl_check_modlist(op, e, modlist)) return LDAP_INSUFFICIENT_ACCESS;
  const int permissive = permissive_modify(op) ? 1 : 0;
  bool objectclass_changed = false;
  int rc = LDAP_SUCCESS;
  for (Modification *mod = modlist; mod != nullptr && rc == LDAP_SUCCESS; mod = mod->sml_link) {
    if (mod->sml_desc == vds_schema.si_ad_objectClass) objectclass_changed = true;
    switch (mod->sml_op) {
      case LDAP_MOD_ADD:
        rc = modify_add_values(e, mod, permissive, &rs->sr_text, textbuf, kTextBufferSize);
        break;
      case LDAP_MOD_DELETE:
        rc = modify_delete_values(e, mod, permissive, &rs->sr_text, textbuf, kTextBufferSize);
        break;
      case LDAP_MOD_REPLACE:
        rc = modify_replace_values(e, mod, permissive, &rs->sr_text, textbuf, kTextBufferSize);
        break;
      case LDAP_MOD_INCREMENT:
        rc = modify_increment_values(e, mod, permissive, &rs->sr_text, textbuf, kTextBufferSize);
        break;
      case kModSoftAdd:
        rc = apply_as(LDAP_MOD_ADD, e, mod, permissive, &rs->sr_text, textbuf);
        if (rc == LDAP_TYPE_OR_VALUE_EXISTS) rc = LDAP_SUCCESS;
        break;
      case kModSoftDelete:
        rc = apply_as(LDAP_MOD_DELETE, e, mod, permissive, &rs->sr_text, textbuf);
        if (rc == LDAP_NO_SUCH_ATTRIBUTE) rc = LDAP_SUCCESS;
        break;
      case kModAddIfAbsent:
        if (attr_find(e->e_attrs, mod->sml_desc) == nullptr)
          rc = apply_as(LDAP_MOD_ADD, e, mod, permissive, &rs->sr_text, textbuf);
        break;
      default:
        rs->sr_text = "unknown modification type";
        rc = LDAP_PROTOCOL_ERROR;
        break;
    }
  }
  if (rc != LDAP_SUCCESS) return rc;
  rs->sr_text = nullptr;
  if (objectclass_changed) e->e_class_bits.store(0, std::memory_order_relaxed);
  return entry_schema_check(op, e, nullptr, 0, 0, nullptr, &rs->sr_text, textbuf,
                            kTextBufferSize);
}

int ldif_move_entry(Operation *op, Entry *e, int same_ndn, berval *oldpath, const char **text) {
  LdifDb *li = ldif_db(op->o_bd);
  berval newpath = *oldpath;
  char *parentdir = nullptr;
  int rc = LDAP_SUCCESS;
  if (!same_ndn)
    rc = ldif_prepare_create(op, e, &newpath,
                             op->oq_modrdn.rs_nnewsup != nullptr ? &parentdir : nullptr, text);
  if (rc != LDAP_SUCCESS) return rc;

  int err = 0;
  {
    WriteLock writing(&li->ldb_tree_lock);
    rc = ldif_write_entry(op, e, &newpath, parentdir, text);
    if (rc == LDAP_SUCCESS && !same_ndn) {
      const std::string old_dir(oldpath->bv_val, oldpath->bv_len - LDIF_SUFFIX_LEN);
      const std::string new_dir(newpath.bv_val, newpath.bv_len - LDIF_SUFFIX_LEN);
      const char *trash = oldpath->bv_val;
      bool dir_moved = false;
      if (rename(old_dir.c_str(), new_dir.c_str()) == 0) {
        dir_moved = true;
      } else if (errno != ENOENT) {
        err = errno;
        rc = LDAP_OTHER;
        *text = "internal error (cannot move this subtree)";
        trash = newpath.bv_val;
      }
      // Remove the old entry file; when that fails, undo: remove the new one instead.
      for (;;) {
        if (unlink(trash) == 0) break;
        if (rc == LDAP_SUCCESS) {
          err = errno;
          rc = LDAP_OTHER;
          *text = "internal error (cannot move this entry)";
          trash = newpath.bv_val;
          if (!dir_moved) continue;
          if (rename(new_dir.c_str(), old_dir.c_str()) == 0) {
            dir_moved = false;
            continue;
          }
        }
        *text = "added new but couldn't delete old entry!";
        break;
      }
      if (rc == LDAP_SUCCESS) ldif_sync_directory_of(oldpath->bv_val);
    }
    if (rc != LDAP_SUCCESS && rc != RESULT_NO_REPLY) {
      char msg[128];
      std::snprintf(msg, sizeof msg, "%s (%s)", *text != nullptr ? *text : "", error_text(err));
      vds_log(VDS_LOG_ANY, "ldif_move_entry: %s: \"%s\" -> \"%s\"\n", msg, op->o_req_dn.bv_val,
              e->e_name.bv_val);
    }
  }
  if (newpath.bv_val != oldpath->bv_val) ch_free(newpath.bv_val);
  ber_memfree(parentdir);
  return rc;
}

int ldif_back_add(Operation *op, Reply *rs) {
  LdifDb *li = ldif_db(op->o_bd);
  Entry *e = op->ora_entry;
  char textbuf[kTextBufferSize];
  vds_log(VDS_LOG_TRACE, "ldif_back_add: \"%s\"\n", e->e_name.bv_val);

  int rc = entry_schema_check(op, e, nullptr, 0, 1, nullptr, &rs->sr_text, textbuf,
                              sizeof textbuf);
  if (rc == LDAP_SUCCESS) rc = vds_add_opattrs(op, &rs->sr_text, textbuf, sizeof textbuf, 1);
  if (rc == LDAP_SUCCESS) {
    MutexLock lock(&li->ldb_modify_mutex);
    berval path = {0, nullptr};
    char *parentdir = nullptr;
    rc = ldif_prepare_create(op, e, &path, &parentdir, &rs->sr_text);
    if (rc == LDAP_SUCCESS) rc = add_access(op, e, &rs->sr_text);
    if (rc == LDAP_SUCCESS) {
      WriteLock writing(&li->ldb_tree_lock);
      rc = ldif_write_entry(op, e, &path, parentdir, &rs->sr_text);
    }
    ch_free(path.bv_val);
    ber_memfree(parentdir);
  }

  rs->sr_err = rc;
  vds_log(VDS_LOG_TRACE, "ldif_back_add: err: %d text: %s\n", rc,
          rs->sr_text != nullptr ? rs->sr_text : "");
  send_result(op, rs);
  vds_graduate_commit_csn(op);
  rs->sr_text = nullptr;
  return rs->sr_err;
}

int ldif_back_modify(Operation *op, Reply *rs) {
  LdifDb *li = ldif_db(op->o_bd);
  char textbuf[kTextBufferSize];
  vds_mods_opattrs(op, &op->orr_modlist, 1);

  int rc = LDAP_SUCCESS;
  {
    MutexLock lock(&li->ldb_modify_mutex);
    Entry *entry = nullptr;
    berval path;
    rc = get_entry(op, &entry, &path, &rs->sr_text);
    if (rc == LDAP_SUCCESS) {
      rc = apply_modify_to_entry(entry, op->orr_modlist, op, rs, textbuf);
      if (rc == LDAP_SUCCESS) {
        WriteLock writing(&li->ldb_tree_lock);
        rc = ldif_write_entry(op, entry, &path, nullptr, &rs->sr_text);
      }
      entry_free(entry);
      ch_free(path.bv_val);
    }
  }

  rs->sr_err = rc;
  send_result(op, rs);
  vds_graduate_commit_csn(op);
  rs->sr_text = nullptr;
  return rs->sr_err;
}

int ldif_back_delete(Operation *op, Reply *rs) {
  LdifDb *li = ldif_db(op->o_bd);
  if (op->o_csn.bv_len == 0) {
    char csnbuf[64];
    berval csn = {sizeof csnbuf, csnbuf};
    vds_get_csn(op, &csn, 1);
  }

  int rc = LDAP_SUCCESS;
  {
    MutexLock lock(&li->ldb_modify_mutex);
    rc = op->o_abandon.load() != 0 ? RESULT_NO_REPLY : delete_access(op, &rs->sr_text);
    if (rc == LDAP_SUCCESS) {
      WriteLock writing(&li->ldb_tree_lock);
      rc = remove_entry_files(op, &rs->sr_text);
    }
  }

  rs->sr_err = rc;
  send_result(op, rs);
  vds_graduate_commit_csn(op);
  return rs->sr_err;
}

int ldif_back_modrdn(Operation *op, Reply *rs) {
  LdifDb *li = ldif_db(op->o_bd);
  char textbuf[kTextBufferSize];
  vds_mods_opattrs(op, &op->orr_modlist, 1);

  int rc = LDAP_SUCCESS;
  {
    MutexLock lock(&li->ldb_modify_mutex);
    Entry *entry = nullptr;
    berval old_path = {0, nullptr};
    rc = modrdn_parent_access(op, &rs->sr_text);
    if (rc == LDAP_SUCCESS) rc = get_entry(op, &entry, &old_path, &rs->sr_text);
    if (rc == LDAP_SUCCESS) rc = modrdn_entry_access(op, entry, &rs->sr_text);
    if (rc == LDAP_SUCCESS) {
      berval parent;
      if (op->oq_modrdn.rs_newsup != nullptr)
        parent = *op->oq_modrdn.rs_newsup;
      else
        dnParent(&entry->e_name, &parent);
      berval new_dn, new_ndn = {0, nullptr};
      build_new_dn(&new_dn, &parent, &op->oq_modrdn.rs_newrdn, nullptr);
      if (dnNormalize(0, nullptr, nullptr, &new_dn, &new_ndn, nullptr) != LDAP_SUCCESS) {
        ch_free(new_dn.bv_val);
        rc = LDAP_INVALID_DN_SYNTAX;
      } else {
        const int same = same_ndn(entry->e_nname, new_ndn) ? 1 : 0;
        if (entry->e_nname.bv_val != entry->e_name.bv_val) ch_free(entry->e_nname.bv_val);
        ch_free(entry->e_name.bv_val);
        entry->e_name = new_dn;
        entry->e_nname = new_ndn;
        rc = apply_modify_to_entry(entry, op->orr_modlist, op, rs, textbuf);
        if (rc == LDAP_SUCCESS) rc = ldif_move_entry(op, entry, same, &old_path, &rs->sr_text);
      }
    }
    if (entry != nullptr) entry_free(entry);
    ch_free(old_path.bv_val);
  }

  rs->sr_err = rc;
  send_result(op, rs);
  vds_graduate_commit_csn(op);
  rs->sr_text = nullptr;
  return rs->sr_err;
}
