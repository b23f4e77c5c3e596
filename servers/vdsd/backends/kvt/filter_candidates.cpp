// Filter candidates: a search filter turned into a candidate ID list from the attribute
// indices and the DN index, through the reads of the database's family (candidate_reads.h).
// The list is a superset of the matching entries: whatever no index serves, and whatever fails
// to be read, stands for all IDs, so that the search, which tests every candidate against the
// whole filter, never misses an entry.
#include <cstring>

#include "backends/kvt/candidate_reads.h"
#include "backends/kvt/kvt_backend.h"
#include "base/log.h"
#include "config/index_keywords.h"
#include "core/filter.h"
#include "core/limit_set.h"
#include "model/dn.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/matching_rule.h"

namespace {

void *op_memctx(Operation *op) {
  return op != nullptr && op->o_hdr != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr;
}

void all_ids(ID *ids, const CandidateReads &reads) {
  ids[0] = NOID;
  ids[1] = 1;
  ids[2] = reads.last_id();
}

bool is_all_ids(const ID *ids, const CandidateReads &reads) {
  return KVT_IDL_IS_RANGE(ids) && ids[1] == 1 && ids[2] >= reads.last_id();
}

void no_ids(ID *ids) { ids[0] = ids[1] = ids[2] = 0; }

void copy_ids(ID *dst, const ID *src) {
  const ID n = KVT_IDL_IS_RANGE(src) ? 2 : src[0];
  std::memcpy(dst, src, (n + 1) * sizeof(ID));
}

const char *name_of(const AttributeDescription *ad) { return ad->ad_name.bv_val; }

// The three numbers the trace lines show: element 0, the first and the last ID.
long ids_count(const ID *ids) { return static_cast<long>(ids[0]); }
long ids_first(const ID *ids) { return static_cast<long>(KVT_IDL_FIRST(ids)); }
long ids_last(const ID *ids) { return static_cast<long>(KVT_IDL_LAST(ids)); }

// The messages of one of the key-list kinds (equality, approximate, substrings, inequality);
// each begins with the family's name.
struct KeyKindTexts {
  const char *enter;
  const char *not_indexed;
  const char *param_failed;
  const char *read_failed;
  const char *null_list;
};

constexpr KeyKindTexts kEqualityTexts = {
    "=> %s_equality_candidates (%s)\n", "<= %s_equality_candidates: (%s) not indexed\n",
    "<= %s_equality_candidates: (%s) index_param failed (%d)\n",
    "<= %s_equality_candidates: (%s) key read failed (%d)\n",
    "<= %s_equality_candidates: (%s) NULL\n"};
constexpr KeyKindTexts kApproxTexts = {
    "=> %s_approx_candidates (%s)\n", "<= %s_approx_candidates: (%s) not indexed\n",
    "<= %s_approx_candidates: (%s) index_param failed (%d)\n",
    "<= %s_approx_candidates: (%s) key read failed (%d)\n",
    "<= %s_approx_candidates: (%s) NULL\n"};
constexpr KeyKindTexts kSubstringTexts = {
    "=> %s_substring_candidates (%s)\n", "<= %s_substring_candidates: (%s) not indexed\n",
    "<= %s_substring_candidates: (%s) index_param failed (%d)\n",
    "<= %s_substring_candidates: (%s) key read failed (%d)\n",
    "<= %s_substring_candidates: (%s) NULL\n"};
constexpr KeyKindTexts kInequalityTexts = {
    "=> %s_inequality_candidates (%s)\n", "<= %s_inequality_candidates: (%s) not indexed\n",
    "<= %s_inequality_candidates: (%s) index_param failed (%d)\n",
    "<= %s_inequality_candidates: (%s) key read failed (%d)\n",
    "<= %s_inequality_candidates: (%s) NULL\n"};

// Chooses the index of the description for the filter choice: true with its mask and prefix;
// false (all IDs stay the answer) when none serves it.
bool find_index(CandidateReads &reads, AttributeDescription *ad, int ftype,
                const KeyKindTexts &texts, std::uint64_t *mask, berval *prefix) {
  const int rc = reads.index_param(ad, ftype, mask, prefix);
  if (rc == LDAP_INAPPROPRIATE_MATCHING) {
    vds_log(VDS_LOG_ANY, texts.not_indexed, reads.name(), name_of(ad));
    return false;
  }
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, texts.param_failed, reads.name(), name_of(ad), rc);
    return false;
  }
  return true;
}

// Reads the keys one at a time into the scratch list and intersects them into ids, stopping
// at the first empty result. The output is all IDs on entry; a failing read leaves the keys
// read so far (a superset) and returns the failure.
int intersect_keys(CandidateReads &reads, BervalArray keys, ID *ids, ID *tmp, const char *name,
                   const KeyKindTexts &texts) {
  int rc = 0;
  for (int i = 0; keys[i].bv_val != nullptr; ++i) {
    rc = reads.key_read(&keys[i], tmp);
    if (reads.not_found(rc)) {
      no_ids(ids);
      rc = 0;
      break;
    }
    if (rc != 0) {
      vds_log(VDS_LOG_TRACE, texts.read_failed, reads.name(), name, rc);
      break;
    }
    if (KVT_IDL_IS_ZERO(tmp)) {
      vds_log(VDS_LOG_TRACE, texts.null_list, reads.name(), name);
      no_ids(ids);
      break;
    }
    if (i == 0)
      copy_ids(ids, tmp);
    else
      kvt_idl_intersection(ids, tmp);
    if (KVT_IDL_IS_ZERO(ids)) break;
  }
  return rc;
}

int presence_candidates(Operation *, CandidateReads &reads, AttributeDescription *desc,
                        ID *ids) {
  const char *fam = reads.name();
  vds_log(VDS_LOG_TRACE, "=> %s_presence_candidates (%s)\n", fam, name_of(desc));
  all_ids(ids, reads);
  if (desc == vds_schema.si_ad_objectClass) return 0;
  std::uint64_t mask = 0;
  berval prefix{};
  int rc = reads.index_param(desc, VDS_FILTER_PRESENT, &mask, &prefix);
  if (rc == LDAP_INAPPROPRIATE_MATCHING) {
    vds_log(VDS_LOG_TRACE, "<= %s_presence_candidates: (%s) not indexed\n", fam, name_of(desc));
    return 0;
  }
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<= %s_presence_candidates: (%s) index_param returned=%d\n", fam,
            name_of(desc), rc);
    return 0;
  }
  if (prefix.bv_val == nullptr) {
    vds_log(VDS_LOG_TRACE, "<= %s_presence_candidates: (%s) no prefix\n", fam, name_of(desc));
    return -1;
  }
  rc = reads.key_read(&prefix, ids);
  if (reads.not_found(rc)) {
    no_ids(ids);
    return 0;
  }
  if (rc != 0) {
    vds_log(VDS_LOG_TRACE, "<= %s_presense_candidates: (%s) key read failed (%d)\n", fam,
            name_of(desc), rc);
    // The read may have left part of a list: all IDs keep the answer whole.
    all_ids(ids, reads);
    return rc;
  }
  vds_log(VDS_LOG_TRACE, "<= %s_presence_candidates: id=%ld first=%ld last=%ld\n", fam,
          ids_count(ids), ids_first(ids), ids_last(ids));
  return 0;
}

// The index keys of an assertion: true with the keys (in operation memory, freed by the
// caller); false, with all IDs left as the answer, when no index serves the description, the
// rule makes no keys or its key function fails (each traced by the caller's lines).
struct AssertionKeys {
  std::uint64_t mask = 0;
  berval prefix{};
  BervalArray keys = nullptr;
};

// The keys for the index find_index chose (out's mask and prefix).
template <class FilterFailed, class NoKeys>
bool index_keys(Operation *op, AttributeDescription *ad, MatchingRule *mr, int filter_tag,
                void *assertion, AssertionKeys *out, FilterFailed filter_failed, NoKeys no_keys) {
  if (mr == nullptr || mr->smr_filter == nullptr) return false;
  const int rc = mr->smr_filter(filter_tag, out->mask, ad->ad_type->sat_syntax, mr, &out->prefix,
                                assertion, &out->keys, op_memctx(op));
  if (rc != 0) {
    filter_failed(out, rc);
    return false;
  }
  if (out->keys == nullptr) {
    no_keys(out);
    return false;
  }
  return true;
}

template <class FilterFailed, class NoKeys>
bool assertion_keys(Operation *op, CandidateReads &reads, AttributeDescription *ad, int param_tag,
                    MatchingRule *mr, int filter_tag, void *assertion, const KeyKindTexts &texts,
                    AssertionKeys *out, FilterFailed filter_failed, NoKeys no_keys) {
  if (!find_index(reads, ad, param_tag, texts, &out->mask, &out->prefix)) return false;
  return index_keys(op, ad, mr, filter_tag, assertion, out, filter_failed, no_keys);
}

int equality_candidates(Operation *op, CandidateReads &reads, AttributeAssertion *ava, ID *ids,
                        ID *tmp) {
  AttributeDescription *ad = ava->ava_desc;
  const char *fam = reads.name();
  vds_log(VDS_LOG_TRACE, kEqualityTexts.enter, fam, name_of(ad));
  if (ad == vds_schema.si_ad_entryDN) {
    ID id = NOID;
    const int rc = reads.dn_id(&ava->ava_value, &id);
    if (rc == 0) {
      ids[0] = 1;
      ids[1] = id;
    } else if (!reads.not_found(rc)) {
      // Only a DN that is not there is an empty answer.
      all_ids(ids, reads);
    }
    return rc;
  }
  all_ids(ids, reads);
  AssertionKeys k;
  if (!find_index(reads, ad, VDS_FILTER_EQUALITY, kEqualityTexts, &k.mask, &k.prefix)) return 0;
  // The lines of the key reads are written only when the keys are made and read: with them
  // off, an assertion whose answer the reads remember for this index is answered from that.
  const bool quiet = !vds_log_on(VDS_LOG_TRACE | VDS_LOG_ARGS);
  if (quiet && reads.equality_kept(ava, k.mask, k.prefix, ids)) return 0;
  if (!index_keys(
          op, ad, ad->ad_type->sat_equality, VDS_FILTER_EQUALITY, &ava->ava_value, &k,
          [&](AssertionKeys *x, int rc) {
            vds_log(VDS_LOG_TRACE, "<= %s_equality_candidates: (%s, %s) MR filter failed (%d)\n",
                    fam, x->prefix.bv_val, name_of(ad), rc);
          },
          [&](AssertionKeys *) {
            vds_log(VDS_LOG_TRACE, "<= %s_equality_candidates: (%s) no keys\n", fam,
                    name_of(ad));
          }))
    return 0;
  const int rc = intersect_keys(reads, k.keys, ids, tmp, name_of(ad), kEqualityTexts);
  ber_bvarray_free_x(k.keys, op_memctx(op));
  vds_log(VDS_LOG_TRACE, "<= %s_equality_candidates: id=%ld, first=%ld, last=%ld\n", fam,
          ids_count(ids), ids_first(ids), ids_last(ids));
  if (quiet && rc == 0) reads.equality_keep(ava, k.mask, k.prefix, ids);
  return rc;
}

int approx_candidates(Operation *op, CandidateReads &reads, AttributeAssertion *ava, ID *ids,
                      ID *tmp) {
  AttributeDescription *ad = ava->ava_desc;
  const char *fam = reads.name();
  vds_log(VDS_LOG_TRACE, kApproxTexts.enter, fam, name_of(ad));
  all_ids(ids, reads);
  MatchingRule *mr = ad->ad_type->sat_approx;
  if (mr == nullptr) mr = ad->ad_type->sat_equality;
  AssertionKeys k;
  if (!assertion_keys(
          op, reads, ad, VDS_FILTER_APPROX, mr, VDS_FILTER_APPROX, &ava->ava_value, kApproxTexts,
          &k,
          [&](AssertionKeys *x, int rc) {
            vds_log(VDS_LOG_TRACE, "<= %s_approx_candidates: (%s, %s) MR filter failed (%d)\n",
                    fam, x->prefix.bv_val, name_of(ad), rc);
          },
          [&](AssertionKeys *x) {
            vds_log(VDS_LOG_TRACE, "<= %s_approx_candidates: (%s) no keys (%s)\n", fam,
                    x->prefix.bv_val, name_of(ad));
          }))
    return 0;
  const int rc = intersect_keys(reads, k.keys, ids, tmp, name_of(ad), kApproxTexts);
  ber_bvarray_free_x(k.keys, op_memctx(op));
  vds_log(VDS_LOG_TRACE, "<= %s_approx_candidates %ld, first=%ld, last=%ld\n", fam,
          ids_count(ids), ids_first(ids), ids_last(ids));
  return rc;
}

int substring_candidates(Operation *op, CandidateReads &reads, SubstringsAssertion *sub, ID *ids,
                         ID *tmp) {
  AttributeDescription *ad = sub->ssa_desc;
  const char *fam = reads.name();
  vds_log(VDS_LOG_TRACE, kSubstringTexts.enter, fam, name_of(ad));
  all_ids(ids, reads);
  AssertionKeys k;
  if (!assertion_keys(
          op, reads, ad, VDS_FILTER_SUBSTRINGS, ad->ad_type->sat_substr, VDS_FILTER_SUBSTRINGS,
          sub, kSubstringTexts, &k,
          [&](AssertionKeys *, int rc) {
            vds_log(VDS_LOG_TRACE, "<= %s_substring_candidates: (%s) MR filter failed (%d)\n",
                    fam, name_of(ad), rc);
          },
          [&](AssertionKeys *x) {
            vds_log(VDS_LOG_TRACE, "<= %s_substring_candidates: (0x%04lx) no keys (%s)\n", fam,
                    static_cast<unsigned long>(x->mask), name_of(ad));
          }))
    return 0;
  const int rc = intersect_keys(reads, k.keys, ids, tmp, name_of(ad), kSubstringTexts);
  ber_bvarray_free_x(k.keys, op_memctx(op));
  vds_log(VDS_LOG_TRACE, "<= %s_substring_candidates: %ld, first=%ld, last=%ld\n", fam,
          ids_count(ids), ids_first(ids), ids_last(ids));
  return rc;
}

ID ids_size(const ID *ids) { return KVT_IDL_IS_RANGE(ids) ? ids[2] - ids[1] + 1 : ids[0]; }

int inequality_candidates(Operation *op, CandidateReads &reads, AttributeAssertion *ava, ID *ids,
                          ID *tmp, int kind) {
  AttributeDescription *ad = ava->ava_desc;
  const char *fam = reads.name();
  vds_log(VDS_LOG_TRACE, kInequalityTexts.enter, fam, name_of(ad));
  all_ids(ids, reads);
  AssertionKeys k;
  if (!assertion_keys(
          op, reads, ad, VDS_FILTER_EQUALITY, ad->ad_type->sat_equality, VDS_FILTER_EQUALITY,
          &ava->ava_value, kInequalityTexts, &k,
          [&](AssertionKeys *x, int rc) {
            vds_log(VDS_LOG_TRACE,
                    "<= %s_inequality_candidates: (%s, %s) MR filter failed (%d)\n", fam,
                    x->prefix.bv_val, name_of(ad), rc);
          },
          [&](AssertionKeys *) {
            vds_log(VDS_LOG_TRACE, "<= %s_inequality_candidates: (%s) no keys\n", fam,
                    name_of(ad));
          }))
    return 0;
  no_ids(ids);
  const ID unchecked = op->ors_limit != nullptr && op->ors_limit->ls_size_unchecked != -1
                           ? static_cast<ID>(op->ors_limit->ls_size_unchecked)
                           : NOID;
  int rc = 0;
  bool walking = false;
  for (;;) {
    rc = reads.range_read(&k.keys[0], tmp, kind);
    // A read that ends the walk has ended its cursor too.
    walking = rc == 0;
    if (reads.not_found(rc)) {
      rc = 0;
      break;
    }
    if (rc != 0) {
      vds_log(VDS_LOG_TRACE, kInequalityTexts.read_failed, fam, name_of(ad), rc);
      // The keys walked so far are only part of the range.
      all_ids(ids, reads);
      break;
    }
    if (KVT_IDL_IS_ZERO(tmp)) {
      vds_log(VDS_LOG_TRACE, kInequalityTexts.null_list, fam, name_of(ad));
      break;
    }
    kvt_idl_union(ids, tmp);
    // Past the unchecked limit the search is refused anyway. The walk stops only once the
    // limit is exceeded: stopping when it is just reached would leave a list that passes the
    // search's check with entries missing.
    if (unchecked != NOID && ids_size(ids) > unchecked) break;
  }
  if (walking) reads.range_end();
  ber_bvarray_free_x(k.keys, op_memctx(op));
  vds_log(VDS_LOG_TRACE, "<= %s_inequality_candidates: id=%ld, first=%ld, last=%ld\n", fam,
          ids_count(ids), ids_first(ids), ids_last(ids));
  return rc;
}

// The IDs of a DN look-up of an extensible match: a DN that is not there is an empty answer,
// a failed read all IDs. 0, or a code that ends the walk.
int dn_read_result(CandidateReads &reads, int rc, ID *ids) {
  if (rc == 0 || reads.not_found(rc)) return 0;
  all_ids(ids, reads);
  return reads.ends_walk(rc) ? rc : 0;
}

int ext_candidates(Operation *op, CandidateReads &reads, MatchingRuleAssertion *mra, ID *ids,
                   ID *stack) {
  all_ids(ids, reads);
  if (mra->mra_desc != vds_schema.si_ad_entryDN) return 0;
  MatchingRule *mr = mra->mra_rule;
  berval *dn = &mra->mra_value;
  auto exact = [&] {
    no_ids(ids);
    ID id = NOID;
    const int rc = reads.dn_id(dn, &id);
    if (rc == 0) kvt_idl_insert(ids, id);
    return dn_read_result(reads, rc, ids);
  };
  if (mr == vds_schema.si_mr_distinguishedNameMatch) return exact();
  const berval *suffix = op->o_bd->be_nsuffix != nullptr ? &op->o_bd->be_nsuffix[0] : nullptr;
  if (mr == nullptr || mr->smr_match != dnRelativeMatch || suffix == nullptr ||
      !dnIsSuffix(dn, suffix))
    return 0;
  if (mr == vds_schema.si_mr_dnSuperiorMatch) {
    no_ids(ids);
    return dn_read_result(reads, reads.dn_superiors(dn, ids), ids);
  }
  int scope = -1;
  if (mr == vds_schema.si_mr_dnSubtreeMatch)
    scope = LDAP_SCOPE_SUBTREE;
  else if (mr == vds_schema.si_mr_dnOneLevelMatch)
    scope = LDAP_SCOPE_ONELEVEL;
  else if (mr == vds_schema.si_mr_dnSubordinateMatch)
    scope = LDAP_SCOPE_SUBORDINATE;
  if (!reads.reads_dn_scopes()) return scope == -1 ? exact() : 0;
  if (scope == -1) return 0;
  no_ids(ids);
  return dn_read_result(reads, reads.dn_scope(dn, scope, ids, stack), ids);
}

int list_candidates(Operation *op, CandidateReads &reads, Filter *flist, std::uint64_t ftype,
                    ID *ids, ID *tmp, ID *stack) {
  vds_log(VDS_LOG_FILTER, "=> %s_list_candidates 0x%x\n", reads.name(),
          static_cast<unsigned>(ftype));
  const bool is_and = ftype == VDS_FILTER_AND;
  ID *child = stack;
  for (Filter *f = flist; f != nullptr; f = f->f_link) {
    // A computed success node constrains nothing. When it heads the list, the output stays as
    // the caller passed it and the later members narrow that list (the search passes the
    // scope's IDs).
    if (f->f_kind == FILTER_KIND_COMPUTED && f->f_outcome == 0) continue;
    no_ids(child);
    const int rc = filter_candidates(op, reads, f, child, tmp, stack + IDL_MEM_SIZE);
    if (reads.ends_walk(rc)) return rc;
    // A child that fails still leaves a superset of its matches (all IDs where nothing could
    // be read); a DN that is not there leaves an empty answer. Either way the combination below
    // stays whole, so that the search never misses an entry through a failure.
    if (rc != 0 && !reads.not_found(rc)) all_ids(child, reads);
    if (f == flist) {
      copy_ids(ids, child);
    } else if (is_and) {
      kvt_idl_intersection(ids, child);
    } else {
      kvt_idl_union(ids, child);
    }
    if (is_and && KVT_IDL_IS_ZERO(ids)) break;
    if (!is_and && is_all_ids(ids, reads)) break;
  }
  vds_log(VDS_LOG_FILTER, "<= %s_list_candidates: id=%ld first=%ld last=%ld\n", reads.name(),
          ids_count(ids), ids_first(ids), ids_last(ids));
  return 0;
}

}  // namespace

int filter_candidates(Operation *op, CandidateReads &reads, Filter *f, ID *ids, ID *tmp,
                      ID *stack) {
  const char *fam = reads.name();
  vds_log(VDS_LOG_FILTER, "=> %s_filter_candidates\n", fam);
  if ((f->f_kind & FILTER_UNDEFINED_BIT) != 0) {
    no_ids(ids);
    return 0;
  }
  int rc = 0;
  switch (f->f_kind) {
    case FILTER_KIND_COMPUTED:
      if (f->f_outcome == 5 || f->f_outcome == FILTER_OUTCOME_UNDEFINED)
        no_ids(ids);
      else if (f->f_outcome == 6)
        all_ids(ids, reads);
      break;
    case VDS_FILTER_PRESENT:
      vds_log(VDS_LOG_FILTER, "\tPRESENT\n");
      rc = presence_candidates(op, reads, f->f_desc, ids);
      break;
    case VDS_FILTER_AND:
      vds_log(VDS_LOG_FILTER, "\tAND\n");
      rc = list_candidates(op, reads, f->f_list, VDS_FILTER_AND, ids, tmp, stack);
      break;
    case VDS_FILTER_OR:
      vds_log(VDS_LOG_FILTER, "\tOR\n");
      rc = list_candidates(op, reads, f->f_list, VDS_FILTER_OR, ids, tmp, stack);
      break;
    case VDS_FILTER_NOT:
      vds_log(VDS_LOG_FILTER, "\tNOT\n");
      all_ids(ids, reads);
      break;
    case VDS_FILTER_EQUALITY:
      vds_log(VDS_LOG_FILTER, "\tEQUALITY\n");
      rc = equality_candidates(op, reads, f->f_ava, ids, tmp);
      break;
    case VDS_FILTER_SUBSTRINGS:
      vds_log(VDS_LOG_FILTER, "\tSUBSTRINGS\n");
      rc = substring_candidates(op, reads, f->f_sub, ids, tmp);
      break;
    case VDS_FILTER_GE:
    case VDS_FILTER_LE: {
      vds_log(VDS_LOG_FILTER, f->f_kind == VDS_FILTER_GE ? "\tGE\n" : "\tLE\n");
      MatchingRule *ordering = f->f_ava->ava_desc->ad_type->sat_ordering;
      if (ordering != nullptr && (ordering->smr_usage & VDS_MR_KEYS_ORDERED) != 0)
        rc = inequality_candidates(op, reads, f->f_ava, ids, tmp, static_cast<int>(f->f_kind));
      else
        rc = presence_candidates(op, reads, f->f_ava->ava_desc, ids);
      break;
    }
    case VDS_FILTER_APPROX:
      vds_log(VDS_LOG_FILTER, "\tAPPROX\n");
      rc = approx_candidates(op, reads, f->f_ava, ids, tmp);
      break;
    case VDS_FILTER_EXT:
      vds_log(VDS_LOG_FILTER, "\tEXT\n");
      rc = ext_candidates(op, reads, f->f_mra, ids, stack);
      break;
    default:
      vds_log(VDS_LOG_FILTER, "\tUNKNOWN %lu\n", static_cast<unsigned long>(f->f_kind));
      all_ids(ids, reads);
      break;
  }
  vds_log(VDS_LOG_FILTER, "<= %s_filter_candidates: id=%ld first=%ld last=%ld\n", fam,
          ids_count(ids), ids_first(ids), ids_last(ids));
  return rc;
}
