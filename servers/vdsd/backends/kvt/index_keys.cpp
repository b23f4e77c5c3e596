// Index keys of a kvt database: which record serves a description, the parameters of an index
// for a filter choice, the keys an entry's values produce (added or removed), and the key read
// of filter evaluation.
#include <cstring>

#include "backends/kvt/kvt_backend.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "config/index_keywords.h"
#include "core/filter.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "schema/matching_rule.h"

namespace {

// The presence key: every entry that has the attribute is filed under it.
char presence_bytes[4] = {0, 0, 0, 0};
// The indexer files entries under this key and kvt_index_param hands the same key to searches, so
// both sides must use the same bytes or presence searches would look where nothing was stored.
berval presence_key{sizeof presence_bytes, presence_bytes};

// Null when there is no operation or header; keys_with_rule uses the result both to allocate and
// to free, so the two calls agree.
void *op_memctx(Operation *op) {
  return op != nullptr && op->o_hdr != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr;
}

bool quick_tool() { return (vdsMode & KVT_MODE_QUICK) != 0; }

// The keys of one rule applied to the values, handed to the sink.
int keys_with_rule(Operation *op, const IndexKeySink &sink, AttrIndex *ai, MatchingRule *mr,
                   vds_mask_t usage, std::uint64_t mask, berval *atname, BervalArray vals) {
  // A missing rule or indexer is an error rather than a skip: passing over it would leave the
  // entry out of the index, and searches through that index would miss it.
  if (mr == nullptr || mr->smr_indexer == nullptr) return LDAP_OTHER;
  AttributeType *at = ai->desc->ad_type;
  BervalArray keys = nullptr;
  int rc = mr->smr_indexer(usage, mask, at->sat_syntax, mr, atname, vals, &keys, op_memctx(op));
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "%s: %s: key generation failed (%d)\n", sink.who, atname->bv_val, rc);
    return LDAP_OTHER;
  }
  // No keys is a success with nothing to store, so the sink is not called.
  if (keys == nullptr) return 0;
  rc = sink.put(sink.ctx, keys);
  // The keys are freed whether or not the sink took them, and the sink's own code is then passed
  // on unchanged.
  ber_bvarray_free_x(keys, op_memctx(op));
  return rc;
}

int indexer(Operation *op, KvtTxnHandle *txn, AttrIndex *ai, berval *atname, BervalArray vals,
            ID id, int opid, std::uint64_t mask) {
  // The assertion holds because index_at_values skips records whose mask comes out as zero.
  BER_ASSERT(mask != 0);
  // Readers of the indices' generation must not take what this transaction changes.
  kvt_dn_gen_changing(static_cast<kvt_info *>(op->o_bd->be_private), txn);
  KvtCursorHandle *mc = ai->tool_cursor;
  if (mc == nullptr) {
    if (kvt_cursor_open(txn, ai->dbi, &mc) != 0) return LDAP_OTHER;
    // In quick mode the cursor stays on the record, and later calls for the same record reuse it
    // instead of opening one per value set.
    if (quick_tool()) ai->tool_cursor = mc;
  }
  struct Target {
    Operation *op;
    KvtCursorHandle *mc;
    ID id;
    int opid;
  } target{op, mc, id, opid};
  // The sink takes a plain function pointer, so the lambda captures nothing and gets its state
  // through ctx. The target may live on the stack because attr_index_keys uses the sink only
  // during the call.
  IndexKeySink sink{"kvt_index", &target, [](void *ctx, BervalArray keys) {
                      auto *t = static_cast<Target *>(ctx);
                      // Anything but INDEX_OP_ADD deletes, so INDEX_OP_UPDATE must not get this
                      // far; maintained_mask turns it into an add beforehand.
                      return t->opid == INDEX_OP_ADD
                                 ? kvt_idl_insert_keys(t->op->o_bd, t->mc, keys, t->id)
                                 : kvt_idl_delete_keys(t->op->o_bd, t->mc, keys, t->id);
                    }};
  const int rc = attr_index_keys(op, sink, ai, atname, presence_key, vals, mask);
  // This runs before the result is looked at, so a failure closes the cursor too; a quick mode
  // cursor stays open in tool_cursor.
  if (!quick_tool()) kvt_cursor_close(mc);
  return rc != 0 ? LDAP_OTHER : 0;
}

int kvt_index_record(Operation *op, void *txn, AttrIndex *ai, berval *atname, BervalArray vals,
                     ID id, int opid, std::uint64_t mask) {
  return indexer(op, static_cast<KvtTxnHandle *>(txn), ai, atname, vals, id, opid, mask);
}

// The mask a record is maintained with for the operation, and the operation the indexer runs.
std::uint64_t maintained_mask(const AttrIndex *ai, int *opid) {
  if (*opid == INDEX_OP_UPDATE) {
    *opid = INDEX_OP_ADD;
    // Only the types not yet in force are added. With equality in mask and equality plus substring
    // pending, the result is substring alone; with nothing pending it is zero and the record is
    // skipped.
    return ai->pending_mask & ~ai->mask;
  }
  // While types are pending, ordinary adds and deletes use the whole pending mask, so entries
  // changed during the build get keys for the new types as well.
  return ai->pending_mask != 0 ? ai->pending_mask : ai->mask;
}

int index_at_values(Operation *op, const IndexWriter &w, AttributeDescription *ad,
                    AttributeType *type, berval *tags, BervalArray vals, ID id, int opid) {
  // The recursion reaches the topmost supertype first and writes on the way back down. For a type
  // B under A, A's records are done before B's, and a failure at A leaves B untouched.
  if (type->sat_sup != nullptr) {
    const int rc = index_at_values(op, w, ad, type->sat_sup, tags, vals, id, opid);
    if (rc != 0) return rc;
  }
  // One record's keys, with the mask it is maintained with.
  auto index_record = [&](AttributeDescription *desc, berval *atname) {
    const int slot = desc != nullptr ? attr_table_slot(w.table, desc, nullptr) : -1;
    AttrIndex *ai = slot < 0 ? nullptr : w.table.attrs[slot];
    if (ai == nullptr) return 0;
    // maintained_mask rewrites the operation it is given, and this lambda can run twice per level.
    // Without a fresh copy, the second record would see an add instead of an update and get its
    // full mask.
    int code = opid;
    const std::uint64_t mask = maintained_mask(ai, &code);
    return mask != 0 ? w.write(op, w.ctx, ai, atname, vals, id, code, mask) : 0;
  };
  // The keys carry the type's own name as prefix, the same one attr_table_index_mask returns when
  // it picks a plain type or a supertype.
  const int rc = index_record(type->sat_ad.load(std::memory_order_acquire), &type->sat_cname);
  if (rc != 0) return rc;
  if (tags != nullptr && tags->bv_len != 0) {
    // Tagged values are filed a second time under the tagged description, if this type has one
    // with these tags. The prefix is then that description's name, as a search finding that record
    // expects.
    AttributeDescription *desc = ad_find_tags(type, tags);
    if (desc != nullptr) return index_record(desc, &desc->ad_name);
  }
  return 0;
}

const char *entry_dn(const Entry *e) { return e->e_name.bv_val != nullptr ? e->e_name.bv_val : ""; }

}  // namespace

AttrIndex *kvt_index_mask(BackendDB *be, AttributeDescription *desc, berval *atname) {
  return attr_table_index_mask(kvt_attr_table(static_cast<kvt_info *>(be->be_private)), desc,
                               atname);
}

AttrIndex *attr_table_index_mask(const AttrIndexTable &t, AttributeDescription *desc,
                                 berval *atname) {
  // Three places are tried in order: the description itself, its plain type, then the supertypes
  // from the nearest up. A broader index can serve because index_at_values files values there too.
  // When none fits, *atname is left untouched.
  auto find = [&](AttributeDescription *d) {
    const int slot = attr_table_slot(t, d, nullptr);
    return slot < 0 ? nullptr : t.attrs[slot];
  };
  if (AttrIndex *ai = find(desc); ai != nullptr) {
    *atname = desc->ad_name;
    return ai;
  }
  AttributeType *at = desc->ad_type;
  AttributeDescription *plain = at->sat_ad.load(std::memory_order_acquire);
  // The comparison with plain avoids repeating the lookup that has just failed.
  if (desc->ad_tags.bv_len != 0 && desc != plain && plain != nullptr) {
    AttrIndex *ai = find(plain);
    if (ai != nullptr && (ai->mask & VDS_INDEX_NOTAGS) == 0) {
      *atname = at->sat_cname;
      return ai;
    }
  }
  // Up the supertypes, from the type's own supertype, so that notags alone keeps a tagged
  // search off its plain type's index; tagged values are filed under every supertype too.
  for (AttributeType *sup = at->sat_sup; sup != nullptr; sup = sup->sat_sup) {
    AttributeDescription *sad = sup->sat_ad.load(std::memory_order_acquire);
    // A type without a plain description can have no record, but types above it still may, so the
    // walk goes on.
    if (sad == nullptr) continue;
    AttrIndex *ai = find(sad);
    // A record marked nosubtypes does not end the walk either; a higher supertype may still serve.
    if (ai != nullptr && (ai->mask & VDS_INDEX_NOSUBTYPES) == 0) {
      *atname = sup->sat_cname;
      return ai;
    }
  }
  return nullptr;
}

int kvt_index_param(BackendDB *be, AttributeDescription *desc, int ftype, KvtDbi *dbi,
                    std::uint64_t *maskp, berval *prefixp) {
  // The prefix is set to the name of the record found, and attr_index_serves replaces it for a
  // presence test. It may thus be written even when the call fails, whereas *dbi and *maskp are
  // set only on success.
  AttrIndex *ai = kvt_index_mask(be, desc, prefixp);
  if (ai == nullptr) return LDAP_INAPPROPRIATE_MATCHING;
  const int rc = attr_index_serves(ai, desc, ftype, presence_key, prefixp);
  if (rc != 0) return rc;
  *dbi = ai->dbi;
  *maskp = ai->mask;
  return 0;
}

int attr_index_serves(const AttrIndex *ai, AttributeDescription *desc, int ftype,
                      const berval &presence, berval *prefixp) {
  std::uint64_t need = 0;
  switch (static_cast<std::uint64_t>(ftype)) {
    case VDS_FILTER_PRESENT:
      need = VDS_INDEX_PRESENT;
      *prefixp = presence;
      break;
    case VDS_FILTER_SUBSTRINGS:
      need = VDS_INDEX_SUBSTR;
      break;
    case VDS_FILTER_APPROX:
      // A type without an approximate rule falls back to its equality index, so an approximate
      // filter on it needs VDS_INDEX_EQUALITY in the mask.
      need = desc->ad_type->sat_approx != nullptr ? VDS_INDEX_APPROX : VDS_INDEX_EQUALITY;
      break;
    case VDS_FILTER_EQUALITY:
      need = VDS_INDEX_EQUALITY;
      break;
    default:
      return LDAP_OTHER;
  }
  // Only mask counts here, not pending_mask: an index still being built does not yet hold all
  // entries and would lose matches.
  return (ai->mask & need) == 0 ? LDAP_INAPPROPRIATE_MATCHING : 0;
}

int kvt_index_values(Operation *op, KvtTxnHandle *txn, AttributeDescription *desc,
                     BervalArray vals, ID id, int opid) {
  const IndexWriter w{kvt_attr_table(static_cast<kvt_info *>(op->o_bd->be_private)),
                      kvt_index_record, txn};
  return attr_index_values(op, w, desc, vals, id, opid);
}

int kvt_index_entry(Operation *op, KvtTxnHandle *txn, int opid, Entry *e) {
  const IndexWriter w{kvt_attr_table(static_cast<kvt_info *>(op->o_bd->be_private)),
                      kvt_index_record, txn};
  return attr_index_entry(op, w, opid, e);
}

int attr_index_keys(Operation *op, const IndexKeySink &sink, AttrIndex *ai, berval *atname,
                    const berval &presence, BervalArray vals, std::uint64_t mask) {
  AttributeType *at = ai->desc->ad_type;
  int rc = 0;
  if ((mask & VDS_INDEX_PRESENT) != 0) {
    // The array ends with a null value, as the sink expects. One key is enough, since presence
    // does not depend on the values.
    berval keys[2] = {presence, {0, nullptr}};
    rc = sink.put(sink.ctx, keys);
  }
  if (rc == 0 && (mask & VDS_INDEX_EQUALITY) != 0)
    rc = keys_with_rule(op, sink, ai, at->sat_equality, VDS_FILTER_EQUALITY, mask, atname, vals);
  if (rc == 0 && (mask & VDS_INDEX_APPROX) != 0)
    rc = keys_with_rule(op, sink, ai, at->sat_approx, VDS_FILTER_APPROX, mask, atname, vals);
  if (rc == 0 && (mask & VDS_INDEX_SUBSTR) != 0)
    rc = keys_with_rule(op, sink, ai, at->sat_substr, VDS_FILTER_SUBSTRINGS, mask, atname, vals);
  return rc;
}

int attr_index_values(Operation *op, const IndexWriter &w, AttributeDescription *desc,
                      BervalArray vals, ID id, int opid) {
  // Success, not an error: there is nothing to file under ID 0.
  if (id == 0) return 0;
  return index_at_values(op, w, desc, desc->ad_type, &desc->ad_tags, vals, id, opid);
}

int attr_index_entry(Operation *op, const IndexWriter &w, int opid, Entry *e) {
  if (e->e_id == 0) return 0;
  // INDEX_OP_UPDATE is logged as "add", which is what it becomes in maintained_mask.
  const char *word = opid == INDEX_OP_DELETE ? "del" : "add";
  vds_log(VDS_LOG_TRACE, "=> index_entry_%s( %ld, \"%s\" )\n", word, static_cast<long>(e->e_id),
          entry_dn(e));
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    const int rc = attr_index_values(op, w, a->a_desc, a->a_nvals, e->e_id, opid);
    // The walk stops at the first failure; keys written for earlier attributes stay in the
    // transaction, whose fate is the caller's to decide.
    if (rc != 0) {
      vds_log(VDS_LOG_TRACE, "<= index_entry_%s( %ld, \"%s\" ) failure\n", word,
              static_cast<long>(e->e_id), entry_dn(e));
      return rc;
    }
  }
  vds_log(VDS_LOG_TRACE, "<= index_entry_%s( %ld, \"%s\" ) success\n", word,
          static_cast<long>(e->e_id), entry_dn(e));
  return 0;
}

namespace {

void key_read_result_log(int rc, const ID *ids) {
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<= kvt_index_read: failed (%d)\n", rc);
  } else {
    // A range holds NOID, first and last, so {NOID, 5, 9} counts 9 - 5 + 1 = 5 candidates; a plain
    // list has its length in ids[0]. On failure the list is not read at all.
    const ID n = KVT_IDL_IS_RANGE(ids) ? ids[2] - ids[1] + 1 : ids[0];
    vds_log(VDS_LOG_TRACE, "<= kvt_index_read %ld candidates\n", static_cast<long>(n));
  }
}

// A key read with its trace lines around the fetch.
template <typename Fetch>
int traced_key_read(const berval *k, const ID *ids, Fetch fetch) {
  vds_log(VDS_LOG_TRACE, "=> key_read\n");
  // The key points at the caller's bytes, which must stay in place until the fetch returns.
  KvtValue key{k->bv_len, k->bv_val};
  const int rc = fetch(&key);
  key_read_result_log(rc, ids);
  return rc;
}

}  // namespace

int kvt_key_read(BackendDB *be, KvtTxnHandle *txn, KvtDbi dbi, berval *k, ID *ids,
                 KvtCursorHandle **saved, int get_flag) {
  return traced_key_read(k, ids, [&](KvtValue *key) {
    return kvt_idl_fetch_key(be, txn, dbi, key, ids, saved, get_flag);
  });
}

int kvt_key_read_kept(Operation *op, KvtTxnHandle *txn, KvtDbi dbi, berval *k, ID *ids,
                      bool remember) {
  auto *ki = static_cast<kvt_info *>(op->o_bd->be_private);
  // KVT_DN_GEN_NONE, whether from remember being false or from a transaction of unknown
  // generation, turns off both the lookup and the storing below.
  const std::uint64_t gen = remember ? kvt_dn_gen_of(op, ki, txn) : KVT_DN_GEN_NONE;
  int rc = 0;
  if (gen != KVT_DN_GEN_NONE && kvt_key_kept_find(ki, gen, dbi, k, ids, &rc))
    return traced_key_read(k, ids, [&](KvtValue *key) {
      // The fetch is skipped here, so its trace line is written by hand to keep the log the same
      // as for a real read.
      kvt_idl_fetch_log(key);
      return rc;
    });
  rc = traced_key_read(
      k, ids, [&](KvtValue *key) { return kvt_idl_fetch_exact(op, txn, dbi, key, ids); });
  // A missing key is a valid answer for the whole generation and is kept; other failures are not,
  // so the next call reads again.
  if (gen != KVT_DN_GEN_NONE && (rc == 0 || rc == KVT_NOTFOUND))
    kvt_key_kept_put(ki, gen, dbi, k, ids, rc);
  return rc;
}
