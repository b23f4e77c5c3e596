// The attribute index definitions of a kvt database: the table of AttrIndex records sorted by
// description, the "index" directive and its listing, the index sub-databases, and removal of
// definitions deleted through the configuration.
#include <cstdio>
#include <cstring>
#include <string>

#include "backends/kvt/kvt_backend.h"
#include "base/config.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "config/index_keywords.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/matching_rule.h"

namespace {

constexpr int kDirectiveRefused = -9;

constexpr char kMsgNoAttributes[] = "%s: line %d: no attributes specified: %s\n";
constexpr char kMsgNoIndexes[] = "%s: line %d: no indexes specified: %s\n";
constexpr char kMsgTypeUndefined[] = "index type \"%s\" undefined";
constexpr char kMsgNoneSelected[] = "no indexes selected";
constexpr char kMsgAttrUndefined[] = "index attribute \"%s\" undefined";
constexpr char kMsgDisallowed[] = "index of attribute \"%s\" disallowed";
constexpr char kMsgApproxDisallowed[] = "approx index of attribute \"%s\" disallowed";
constexpr char kMsgEqualityDisallowed[] = "equality index of attribute \"%s\" disallowed";
constexpr char kMsgSubstrDisallowed[] = "substr index of attribute \"%s\" disallowed";
constexpr char kMsgDuplicate[] = "duplicate index definition for attr \"%s\"";
constexpr char kMsgTxnBegin[] = "database \"%s\": txn_begin failed: %s (%d).";
constexpr char kMsgDbiOpen[] = "database \"%s\": kvt_dbi_open(%s) failed: %s (%d).";
constexpr char kMsgTxnCommit[] = "database \"%s\": txn_commit failed: %s (%d).";

const char *first_suffix(BackendDB *be) {
  return be->be_suffix != nullptr && be->be_suffix[0].bv_val != nullptr ? be->be_suffix[0].bv_val
                                                                        : "";
}

// A refusal of the directive: into the reply, and then on standard error with file and line.
void refuse(ConfigReply *c_reply, const char *fname, int lineno, const char *fmt,
            const char *arg) {
  // Without a reply nothing is reported at all, not even on standard error, because the line
  // printed there is the text formatted into the reply.
  if (c_reply == nullptr) return;
  std::snprintf(c_reply->msg, sizeof c_reply->msg, fmt, arg);
  std::fprintf(stderr, "%s: line %d: %s\n", fname, lineno, c_reply->msg);
}

bool has_keys(const MatchingRule *mr) {
  return mr != nullptr && mr->smr_indexer != nullptr && mr->smr_filter != nullptr;
}

// Puts ai at its sorted place and takes it over. On a duplicate it returns -1 with the table
// unchanged, and ai still belongs to the caller.
int ainfo_insert(const AttrIndexTable &t, AttrIndex *ai) {
  int ins = 0;
  if (attr_table_slot(t, ai->desc, &ins) >= 0) return -1;
  // The array grows by one slot per insert, before the tail moves, since the move writes one
  // element past the old end. With three records and ins 1, slots 1 and 2 move to 2 and 3, and ai
  // takes slot 1.
  t.attrs = static_cast<AttrIndex **>(ch_realloc(t.attrs, (t.count + 1) * sizeof(AttrIndex *)));
  if (ins < t.count)
    std::memmove(&t.attrs[ins + 1], &t.attrs[ins], (t.count - ins) * sizeof(AttrIndex *));
  t.attrs[ins] = ai;
  ++t.count;
  return 0;
}

// One value "name types" of the mask's words; nothing when the mask gives no words.
void unparse_one(const berval &name, std::uint64_t mask, BervalArray *bva) {
  // Works in two passes: the first call only measures the words, the second writes them straight
  // into the value's buffer behind the blank. For the name "cn" and the word "eq" the length is 2
  // + 1 + 2 = 5, with one byte more allocated for the terminator.
  berval types{};
  vds_index2bvlen(mask, &types);
  if (types.bv_len == 0) return;
  berval bv;
  bv.bv_len = name.bv_len + 1 + types.bv_len;
  bv.bv_val = static_cast<char *>(ch_malloc(bv.bv_len + 1));
  std::memcpy(bv.bv_val, name.bv_val, name.bv_len);
  bv.bv_val[name.bv_len] = ' ';
  types.bv_val = bv.bv_val + name.bv_len + 1;
  vds_index2bv(mask, &types);
  bv.bv_val[bv.bv_len] = '\0';
  // ber_bvarray_add stores the pointer, so the allocated text now belongs to the array and is not
  // freed here.
  ber_bvarray_add(bva, &bv);
}

// Applies one attribute word of the directive: 0 or the directive's result.
int config_one(const AttrIndexTable &t, const char *fname, int lineno, const char *word,
               std::uint64_t mask, ConfigReply *c_reply) {
  // The word default names no attribute: its types are added to those already set and serve later
  // directives that give no types of their own. No record is made.
  if (strcasecmp(word, "default") == 0) {
    t.default_mask |= mask;
    return 0;
  }
  AttributeDescription *ad = nullptr;
  const char *text = nullptr;
  int rc = vds_str2ad(word, &ad, &text);
  if (rc != 0) {
    refuse(c_reply, fname, lineno, kMsgAttrUndefined, word);
    return rc;
  }
  if (ad == vds_schema.si_ad_entryDN || (ad->ad_flags & VDS_DESC_BINARY) != 0) {
    refuse(c_reply, fname, lineno, kMsgDisallowed, word);
    return LDAP_UNWILLING_TO_PERFORM;
  }
  AttributeType *at = ad->ad_type;
  // A requested type needs its own matching rule with keys, and the checks run before anything is
  // allocated. With equality and substring asked for and no substring rule, the equality check
  // passes and the attribute is still refused as a whole.
  if ((mask & VDS_INDEX_APPROX) != 0 && !has_keys(at->sat_approx)) {
    refuse(c_reply, fname, lineno, kMsgApproxDisallowed, ad->ad_name.bv_val);
    return LDAP_INAPPROPRIATE_MATCHING;
  }
  if ((mask & VDS_INDEX_EQUALITY) != 0 && !has_keys(at->sat_equality)) {
    refuse(c_reply, fname, lineno, kMsgEqualityDisallowed, ad->ad_name.bv_val);
    return LDAP_INAPPROPRIATE_MATCHING;
  }
  if ((mask & VDS_INDEX_SUBSTR) != 0 && !has_keys(at->sat_substr)) {
    refuse(c_reply, fname, lineno, kMsgSubstrDisallowed, ad->ad_name.bv_val);
    return LDAP_INAPPROPRIATE_MATCHING;
  }
  vds_log(VDS_LOG_CONFIG, "index %s 0x%04lx\n", ad->ad_name.bv_val,
          static_cast<unsigned long>(mask));

  // Zeroed memory matters here: dbi 0 means that no sub-database is open yet, and whichever mask
  // is not set below must read as no types.
  auto *ai = static_cast<AttrIndex *>(ch_calloc(1, sizeof(AttrIndex)));
  ai->desc = ad;
  // On an open database the entries already stored have no keys for these types yet, so the types
  // wait in pending_mask for the online build; before opening they count at once.
  const bool open = t.open;
  if (open) {
    ai->pending_mask = mask;
  } else {
    ai->mask = mask;
  }
  if (ainfo_insert(t, ai) == 0) return 0;
  const int old_slot = attr_table_slot(t, ad, nullptr);
  AttrIndex *old = old_slot < 0 ? nullptr : t.attrs[old_slot];
  if (open && old != nullptr && (old->mask & IDX_DELETE_PENDING) != 0) {
    // Deleted earlier in the same change and defined again: the record lives on, and the
    // new types are built online.
    old->mask &= ~IDX_DELETE_PENDING;
    if (old->pending_mask != 0) old->mask = old->pending_mask;
    old->pending_mask = mask;
    // The old record keeps its slot and its dbi; only the new one, which never entered the table,
    // is freed.
    kvt_attr_info_free(ai);
    return 0;
  }
  kvt_attr_info_free(ai);
  refuse(c_reply, fname, lineno, kMsgDuplicate, ad->ad_name.bv_val);
  return kDirectiveRefused;
}

// The reply and log line of a failed step of kvt_attr_dbs_open.
void dbs_failure(SetupReply *cr, const char *msg) {
  if (cr != nullptr) std::snprintf(cr->msg, sizeof cr->msg, "%s", msg);
  vds_log(VDS_LOG_ANY, "kvt_attr_dbs: %s\n", msg);
}

}  // namespace

// Binary search over the addresses of the descriptions, not their names. Returns the slot, or -1
// with the insertion place in *ins; a hit leaves *ins untouched. In a table A < B < C, a
// description between A and B is compared with B (cursor 1), then with A (cursor 0), is larger
// there, and gets place 1. An empty table gives place 0.
int attr_table_slot(const AttrIndexTable &t, AttributeDescription *desc, int *ins) {
  int base = 0, cursor = 0;
  int remaining = t.count;
  bool larger = false;
  while (remaining > 0) {
    const int pivot = remaining / 2;
    cursor = base + pivot;
    AttributeDescription *at = t.attrs[cursor]->desc;
    if (desc < at) {
      remaining = pivot;
      larger = false;
    } else if (desc > at) {
      base = cursor + 1;
      remaining -= pivot + 1;
      larger = true;
    } else {
      return cursor;
    }
  }
  if (ins != nullptr) *ins = larger ? cursor + 1 : cursor;
  return -1;
}

// The view refers to the record's own array, count and default mask, so changes made through it
// reach ki even though it is passed as const; open is worked out afresh at each call.
AttrIndexTable kvt_attr_table(kvt_info *ki) {
  return {ki->ki_attrs, ki->ki_nattrs, ki->ki_default_mask,
          (ki->ki_flags & KVT_INFO_OPEN) != 0};
}

int kvt_attr_slot(kvt_info *ki, AttributeDescription *desc, int *ins) {
  return attr_table_slot(kvt_attr_table(ki), desc, ins);
}

// Gives the whole record, not a mask. A record marked for deletion, or with types still waiting in
// pending_mask, is found too, so the caller has to look at the masks itself.
AttrIndex *kvt_attr_mask(kvt_info *ki, AttributeDescription *desc) {
  const int slot = kvt_attr_slot(ki, desc, nullptr);
  return slot < 0 ? nullptr : ki->ki_attrs[slot];
}

int kvt_attr_index_config(kvt_info *ki, const char *fname, int lineno, int argc, char **argv,
                          ConfigReply *c_reply) {
  return attr_table_config(kvt_attr_table(ki), fname, lineno, argc, argv, c_reply);
}

int attr_table_config(const AttrIndexTable &t, const char *fname, int lineno, int argc,
                      char **argv, ConfigReply *c_reply) {
  char **attrs = ldap_str2charray(argv[0], ",");
  if (attrs == nullptr) {
    std::fprintf(stderr, kMsgNoAttributes, fname, lineno, argv[0]);
    return kDirectiveRefused;
  }
  char **indexes = nullptr;
  int rc = 0;
  std::uint64_t mask = 0;
  if (argc > 1) {
    indexes = ldap_str2charray(argv[1], ",");
    if (indexes == nullptr) {
      std::fprintf(stderr, kMsgNoIndexes, fname, lineno, argv[1]);
      rc = kDirectiveRefused;
    }
    // The rc test comes first because indexes is null when the type list could not be split.
    for (int i = 0; rc == 0 && indexes[i] != nullptr; ++i) {
      std::uint64_t bits = 0;
      if (vds_str2index(indexes[i], &bits) != 0) {
        refuse(c_reply, fname, lineno, kMsgTypeUndefined, indexes[i]);
        rc = kDirectiveRefused;
      }
      mask |= bits;
    }
  } else {
    // Without a type list the attributes get the types collected by earlier default directives; if
    // there were none, the mask is 0 and the check below refuses the directive.
    mask = t.default_mask;
  }
  if (rc == 0 && mask == 0) {
    if (c_reply != nullptr) {
      std::snprintf(c_reply->msg, sizeof c_reply->msg, "%s", kMsgNoneSelected);
      std::fprintf(stderr, "%s: line %d: %s\n", fname, lineno, c_reply->msg);
    }
    rc = kDirectiveRefused;
  }
  for (int i = 0; rc == 0 && attrs[i] != nullptr; ++i)
    rc = config_one(t, fname, lineno, attrs[i], mask, c_reply);
  ldap_charray_free(indexes);
  ldap_charray_free(attrs);
  return rc;
}

void kvt_attr_index_unparser(AttrIndex *ai, BervalArray *bva) {
  unparse_one(ai->desc->ad_name, ai->mask, bva);
}

void kvt_attr_index_unparse(kvt_info *ki, BervalArray *bva) {
  attr_table_unparse(kvt_attr_table(ki), bva);
}

void attr_table_unparse(const AttrIndexTable &t, BervalArray *bva) {
  if (t.default_mask != 0) {
    char word[] = "default";
    unparse_one(berval{sizeof word - 1, word}, t.default_mask, bva);
  }
  for (int i = 0; i < t.count; ++i) kvt_attr_index_unparser(t.attrs[i], bva);
}

// Opens the sub-database of each record that has none open. With txn given, the handles are opened
// in the caller's transaction and ending it is left to the caller; with null, the function begins
// and ends its own.
int kvt_attr_dbs_open(BackendDB *be, KvtTxnHandle *txn, SetupReply *cr) {
  auto *ki = static_cast<kvt_info *>(be->be_private);
  char msg[CONFIG_REPLY_SIZE];
  KvtTxnHandle *own = nullptr;
  int rc = 0;
  if (txn == nullptr) {
    rc = kvt_txn_begin(ki->ki_env, nullptr, 0, &own);
    if (rc != 0) {
      std::snprintf(msg, sizeof msg, kMsgTxnBegin, first_suffix(be), kvt_strerror(rc), rc);
      dbs_failure(cr, msg);
      return rc;
    }
    txn = own;
  }
  unsigned flags = KVT_DB_DUP_SORT | KVT_DB_DUP_FIXED | KVT_DB_INTEGER_DUP;
  if ((vdsMode & KVT_MODE_READ_ONLY_TOOL) == 0) flags |= KVT_DB_CREATE;
  for (int i = 0; i < ki->ki_nattrs; ++i) {
    AttrIndex *ai = ki->ki_attrs[i];
    if (ai->dbi != 0) continue;
    const char *name = ai->desc->ad_type->sat_cname.bv_val;
    rc = kvt_dbi_open(txn, name, flags, &ai->dbi);
    if (rc != 0) {
      // Zero is the mark for not open; it keeps the close from touching a handle that was never
      // obtained and lets a later call try again.
      ai->dbi = 0;
      std::snprintf(msg, sizeof msg, kMsgDbiOpen, first_suffix(be), name, kvt_strerror(rc), rc);
      dbs_failure(cr, msg);
      break;
    }
  }
  if (own == nullptr) return rc;
  if (rc != 0) {
    kvt_txn_abort(own);
    return rc;
  }
  rc = kvt_txn_commit(own);
  if (rc != 0) {
    std::snprintf(msg, sizeof msg, kMsgTxnCommit, first_suffix(be), kvt_strerror(rc), rc);
    dbs_failure(cr, msg);
  }
  return rc;
}

void kvt_attr_dbs_close(kvt_info *ki) {
  for (int i = 0; i < ki->ki_nattrs; ++i) {
    AttrIndex *ai = ki->ki_attrs[i];
    if (ai->dbi != 0) kvt_dbi_close(ki->ki_env, ai->dbi);
    // Clearing the handle lets kvt_attr_dbs_open open it again when the database is reopened with
    // the same table.
    ai->dbi = 0;
  }
}

void kvt_attr_flush(kvt_info *ki) { attr_table_flush(kvt_attr_table(ki)); }

// Compacts the array in place. Survivors keep their relative order, so the table stays sorted for
// attr_table_slot: A, B (marked), C becomes A, C with kept 2. The block is not shrunk here; the
// next insert sizes it again from count.
void attr_table_flush(const AttrIndexTable &t) {
  int kept = 0;
  for (int i = 0; i < t.count; ++i) {
    AttrIndex *ai = t.attrs[i];
    if ((ai->mask & IDX_DELETE_PENDING) != 0)
      kvt_attr_info_free(ai);
    else
      t.attrs[kept++] = ai;
  }
  t.count = kept;
}

void kvt_attr_info_free(AttrIndex *ai) { ch_free(ai); }

void kvt_attr_index_destroy(kvt_info *ki) { attr_table_destroy(kvt_attr_table(ki)); }

void attr_table_destroy(const AttrIndexTable &t) {
  for (int i = 0; i < t.count; ++i) kvt_attr_info_free(t.attrs[i]);
  ch_free(t.attrs);
  t.attrs = nullptr;
  t.count = 0;
}

// Records are marked and not removed, so a definition of the same attribute later in the change
// can revive its record in config_one; *marked tells the caller that a flush is due.
int attr_table_config_delete(const AttrIndexTable &t, ConfigContext *c, bool *marked) {
  *marked = false;
  auto mark = [&](AttrIndex *ai) {
    ai->mask |= IDX_DELETE_PENDING;
    *marked = true;
  };
  if (c->value_index < 0) {
    for (int i = 0; i < t.count; ++i) mark(t.attrs[i]);
    return 0;
  }
  const char *value = c->line != nullptr ? c->line : (c->argc > 1 ? c->argv[1] : "");
  // Only the names matter: "cn,sn eq" is cut at the blank to "cn,sn", and the records go whole,
  // whatever types the value lists.
  const std::size_t len = std::strcspn(value, " \t\n");
  const std::string word(value, len);
  // Takes effect at once and leaves *marked false, since no record has to be flushed.
  if (word == "default") {
    t.default_mask = 0;
    return 0;
  }
  char **names = ldap_str2charray(word.c_str(), ",");
  if (names == nullptr) return 1;
  int rc = 0;
  for (int i = 0; names[i] != nullptr; ++i) {
    AttributeDescription *ad = nullptr;
    const char *text = nullptr;
    const int slot = vds_str2ad(names[i], &ad, &text) == 0 ? attr_table_slot(t, ad, nullptr) : -1;
    // Only emitted values can be deleted, so the record exists; a value that names none is
    // refused rather than trusted.
    if (slot < 0) {
      rc = 1;
      continue;
    }
    mark(t.attrs[slot]);
  }
  ldap_charray_free(names);
  return rc;
}
