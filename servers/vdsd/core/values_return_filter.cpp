// Values-return filters: decoding the control's chain of simple items with the assertion
// decoders of search filters, freeing and printing it, and selecting the values of an
// attribute list that its items match. No tester checks access: the entry sender applies access
// control to the values it sends.
#include "core/values_return_filter.h"

#include <string>

#include "base/log.h"
#include "core/controls.h"
#include "core/filter.h"
#include "core/filter_internal.h"
#include "core/operation.h"
#include "schema/attribute_description.h"
#include "model/entry.h"
#include "model/value.h"
#include "schema/attribute_type.h"
#include "schema/matching_rule.h"

using vds_filters::FilterMemory;
using vds_filters::kDisconnect;

namespace {

// Decodes a SEQUENCE of filter items into a chain linked by vrf_link and later runs that chain
// over an attribute list. filter_matched_values takes the chain from the operation's control slot
// and hands each item to the tester for its kind. In e_flags, row j belongs to the j-th attribute
// of the list and byte i to its value i. Testers set bytes and never clear them, so a value is
// selected when at least one item matches it, and the caller must supply rows that start cleared.
constexpr char kNoElement[] = "error decoding vrFilter";
constexpr char kNotSequence[] = "error decoding vrFilter, expect SEQUENCE tag";

// present: the attribute alone. A name the schema does not define gets a temporary
// description (never a lasting one); a name that is no description at all makes the item
// computed false.
int get_present_item(Operation *op, BerElement *ber, ValuesReturnFilter *item,
                     const char **text) {
  berval type{0, nullptr};
  // The "m" format leaves type pointing into the message buffer instead of copying, so there is
  // nothing to free on the paths below.
  if (ber_scanf(ber, "m", &type) == LBER_ERROR) {
    *text = vds_filters::kErrorDecodingFilter;
    return kDisconnect;
  }
  const char *lookup_text = nullptr;
  const int rc = vds_filters::find_description(&type, &item->vrf_kind, &item->vrf_desc,
                                               &lookup_text);
  if (rc == 0) return 0;
  if (ad_keystring(&type) != 0) {
    vds_log(VDS_LOG_ANY, "get_simple_vrFilter: conn %lu unknown attribute type=%.*s (%d)\n",
            op->o_hdr->oh_conn_id, static_cast<int>(type.bv_len), type.bv_val, rc);
    item->vrf_kind = FILTER_KIND_COMPUTED;
    item->vrf_outcome = LDAP_COMPARE_FALSE;
    return 0;
  }
  item->vrf_desc = vds_bv2tmp_ad(&type, FilterMemory::of(op).ctx);
  return 0;
}

// Frees the parts the kind says the item owns, then the item itself, so the caller must read
// vrf_link beforehand. A computed item owns no parts.
void free_item(const FilterMemory &mem, ValuesReturnFilter *item) {
  switch (item->vrf_kind & FILTER_KIND_MASK) {
    case FILTER_KIND_COMPUTED:
      break;
    case VDS_FILTER_PRESENT:
      mem.free_desc(item->vrf_desc);
      break;
    case VDS_FILTER_EQUALITY:
    case VDS_FILTER_GE:
    case VDS_FILTER_LE:
    case VDS_FILTER_APPROX:
      vds_filters::ava_release(mem, item->vrf_ava, 1);
      break;
    case VDS_FILTER_SUBSTRINGS:
      vds_filters::ssa_free(mem, item->vrf_sub, 1);
      break;
    case VDS_FILTER_EXT:
      vds_filters::mra_release(mem, item->vrf_mra, 1);
      break;
    default:
      vds_log(VDS_LOG_ANY, "filter_free: unknown filter type=%lu\n",
              static_cast<unsigned long>(item->vrf_kind & FILTER_KIND_MASK));
      break;
  }
  mem.free(item);
}

int get_simple_vrFilter(Operation *op, BerElement *ber, ValuesReturnFilter **out,
                        const char **text) {
  vds_log(VDS_LOG_FILTER, "begin get_simple_vrFilter\n");
  vds_filters::ElementBounds element;
  const ber_tag_t tag = element.open(ber);
  if (tag == LBER_ERROR) {
    *text = vds_filters::kErrorDecodingFilter;
    return kDisconnect;
  }

  // The item is built in a zeroed local and copied to operation memory only once decoding has
  // succeeded. The decoders get a pointer to the kind as well, so they may change it.
  ValuesReturnFilter item{};
  item.vrf_kind = tag;
  if (const char *word = vds_filters::choice_word(tag)) vds_log(VDS_LOG_FILTER, "%s\n", word);
  int rc = 0;
  switch (tag) {
    case VDS_FILTER_EQUALITY:
      rc = vds_filters::decode_ava(op, ber, &item.vrf_kind, &item.vrf_ava, VDS_MR_EQUALITY, text);
      break;
    case VDS_FILTER_GE:
    case VDS_FILTER_LE:
      rc = vds_filters::decode_ava(op, ber, &item.vrf_kind, &item.vrf_ava, VDS_MR_ORDERING, text);
      break;
    case VDS_FILTER_APPROX:
      rc = vds_filters::decode_ava(op, ber, &item.vrf_kind, &item.vrf_ava, VDS_MR_EQUALITY_APPROX,
                                   text);
      break;
    case VDS_FILTER_SUBSTRINGS:
      rc = vds_filters::decode_ssa(op, ber, &item.vrf_kind, &item.vrf_sub, text);
      break;
    case VDS_FILTER_EXT:
      rc = vds_filters::decode_mra(op, ber, &item.vrf_kind, &item.vrf_mra, text);
      break;
    case VDS_FILTER_PRESENT:
      rc = get_present_item(op, ber, &item, text);
      break;
    default:
      // An unknown choice is skipped as a whole and becomes an undefined item, so the items after
      // it can still be decoded.
      if (ber_scanf(ber, "x") == LBER_ERROR) {
        *text = vds_filters::kErrorDecodingFilter;
        rc = kDisconnect;
        break;
      }
      vds_log(VDS_LOG_ANY, "get_simple_vrFilter: unknown filter type=%lu\n",
              static_cast<unsigned long>(tag));
      item.vrf_kind = FILTER_KIND_COMPUTED;
      item.vrf_outcome = FILTER_OUTCOME_UNDEFINED;
      break;
  }

  const FilterMemory mem = FilterMemory::of(op);
  // Any error but kDisconnect costs only this item: it becomes computed undefined, the error text
  // is dropped and the rest of its element is skipped, so that the next item starts at the right
  // place. kDisconnect means that the message itself is unreadable and is passed on.
  if (rc != 0 && rc != kDisconnect) {
    *text = nullptr;
    item.vrf_kind = FILTER_KIND_COMPUTED;
    item.vrf_outcome = FILTER_OUTCOME_UNDEFINED;
    rc = 0;
    element.skip(ber);
  }
  if (rc == 0) {
    auto *record = static_cast<ValuesReturnFilter *>(mem.alloc(sizeof(ValuesReturnFilter)));
    *record = item;
    // The record is made before this check so that free_item can release it together with
    // everything decoded into it. On failure *out stays unset.
    if (!element.filled(ber)) {
      free_item(mem, record);
      *text = vds_filters::kErrorDecodingFilter;
      rc = kDisconnect;
    } else {
      *out = record;
    }
  }
  vds_log(VDS_LOG_FILTER, "end get_simple_vrFilter %d\n", rc);
  return rc;
}

void render_item(std::string &out, Operation *op, ValuesReturnFilter *item) {
  if (item == nullptr) {
    out += "No filter!";
    return;
  }
  // Masking lets an item whose kind carries additional bits still print as its basic kind.
  const std::uint64_t kind = item->vrf_kind & FILTER_KIND_MASK;
  switch (kind) {
    case FILTER_KIND_COMPUTED:
      out += "(?=";
      out += vds_filters::outcome_word(item->vrf_outcome);
      out += ')';
      break;
    case VDS_FILTER_EQUALITY:
    case VDS_FILTER_GE:
    case VDS_FILTER_LE:
    case VDS_FILTER_APPROX:
      vds_filters::append_ava(out, op, kind, item->vrf_ava, "", false);
      break;
    case VDS_FILTER_PRESENT:
      vds_filters::append_presence(out, item->vrf_desc, "");
      break;
    case VDS_FILTER_SUBSTRINGS:
      vds_filters::append_substrings(out, item->vrf_sub, "");
      break;
    case VDS_FILTER_EXT:
      vds_filters::append_mra(out, item->vrf_mra, "");
      break;
    default:
      out += "(?=unknown)";
      break;
  }
}

// Marks the value of row j, value i, as selected.
void mark_selected(char **e_flags, int j, std::uint32_t i) { e_flags[j][i] = 1; }

// The number of values of an attribute that have a row byte.
std::uint32_t value_count(const Attribute *a) {
  // Stops at a_numvals or at the first null value, whichever comes first, and gives 0 when there
  // is no value array. The testers rely on this to stay inside a row.
  std::uint32_t n = 0;
  while (n < a->a_numvals && a->a_nvals != nullptr && a->a_nvals[n].bv_val != nullptr) ++n;
  return n;
}

int test_presence_vrFilter(Attribute *attrs, AttributeDescription *desc, char **e_flags) {
  int j = 0;
  for (Attribute *a = attrs; a != nullptr; a = a->a_link, ++j) {
    // Subtypes count as well: an item for "name" also selects the values of "cn". A skipped
    // attribute still advances j, because the loop header does it, and so the rows stay aligned
    // with the list.
    if (!is_ad_subtype(a->a_desc, desc)) continue;
    for (std::uint32_t i = 0, n = value_count(a); i < n; ++i) mark_selected(e_flags, j, i);
  }
  return 0;
}

int test_ava_vrFilter(Attribute *attrs, AttributeAssertion *ava, std::uint64_t kind,
                      char **e_flags) {
  const char *text = nullptr;
  int j = 0;
  for (Attribute *a = attrs; a != nullptr; a = a->a_link, ++j) {
    if (!is_ad_subtype(a->a_desc, ava->ava_desc)) continue;
    // The rule comes from the attribute's own type, not from the asserted one, because a subtype
    // may have a different rule. An attribute without a rule for this kind is passed over and does
    // not count as an error.
    MatchingRule *mr = vds_filters::rule_for_kind(a->a_desc->ad_type, kind);
    if (mr == nullptr) continue;
    for (std::uint32_t i = 0, n = value_count(a); i < n; ++i) {
      int match = 1;
      const int rc = value_match(&match, a->a_desc, mr, 0, &a->a_nvals[i], &ava->ava_value, &text);
      // An error ends the test at once, but the values marked so far remain marked.
      if (rc != 0) return rc;
      // The kind decides which comparison results count, since an ordering item accepts more than
      // equality.
      if (vds_filters::satisfies_kind(kind, match)) mark_selected(e_flags, j, i);
    }
  }
  return 0;
}

int test_substrings_vrFilter(Attribute *attrs, SubstringsAssertion *ssa, char **e_flags) {
  const char *text = nullptr;
  int j = 0;
  for (Attribute *a = attrs; a != nullptr; a = a->a_link, ++j) {
    MatchingRule *mr = a->a_desc->ad_type->sat_substr;
    // An attribute type without a substring rule cannot match, so its values stay unselected and
    // the walk goes on.
    if (mr == nullptr || !is_ad_subtype(a->a_desc, ssa->ssa_desc)) continue;
    for (std::uint32_t i = 0, n = value_count(a); i < n; ++i) {
      int match = 1;
      const int rc = value_match(&match, a->a_desc, mr, 0, &a->a_nvals[i], ssa, &text);
      if (rc != 0) return rc;
      // Only 0 means a match here; match starts at 1, so a value is not selected unless the rule
      // says so.
      if (match == 0) mark_selected(e_flags, j, i);
    }
  }
  return 0;
}

// With a description in the item, the asserted value is used as it stands on that attribute and
// its subtypes. Without one, every attribute whose type can use the rule is tried.
int test_mra_vrFilter(Operation *op, Attribute *attrs, MatchingRuleAssertion *mra,
                      char **e_flags) {
  const FilterMemory mem = FilterMemory::of(op);
  MatchingRule *mr = mra->mra_rule;
  const char *text = nullptr;
  int j = 0;
  for (Attribute *a = attrs; a != nullptr; a = a->a_link, ++j) {
    berval normalized{0, nullptr};
    berval *asserted = &mra->mra_value;
    if (mra->mra_desc != nullptr) {
      if (!is_ad_subtype(a->a_desc, mra->mra_desc)) continue;
    } else {
      if (!mr_usable_with_at(mr, a->a_desc->ad_type)) continue;
      // The value is validated and normalized anew for each attribute, as the outcome can depend
      // on the attribute's type. A value that does not suit this one merely rules the attribute
      // out.
      if (asserted_value_validate_normalize(a->a_desc, mr,
                                            VDS_MR_EXT | VDS_MR_VALUE_OF_ASSERTION_SYNTAX,
                                            &mra->mra_value, &normalized, &text, mem.ctx) != 0) {
        continue;
      }
      asserted = &normalized;
    }
    const std::uint32_t n = value_count(a);
    const int rc = vds_filters::for_each_rule_match(mem, a, mr, 0, asserted,
                                                    [&](std::uint32_t i) {
                                                      // The bound keeps the write inside the row even if
                                                      // the index passed in lies beyond the counted
                                                      // values.
                                                      if (i < n) mark_selected(e_flags, j, i);
                                                      return false;
                                                    });
    // Released before rc is looked at, so the error return does not leak the normalized value.
    mem.free(normalized.bv_val);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

int get_vrFilter(Operation *op, BerElement *ber, ValuesReturnFilter **vrf, const char **text) {
  vds_log(VDS_LOG_FILTER, "begin get_vrFilter\n");
  ber_len_t len = 0;
  // Peeking consumes nothing, so ber_first_element below still finds the sequence header it has to
  // step over.
  ber_tag_t tag = ber_peek_tag(ber, &len);
  if (tag == LBER_ERROR) {
    *text = kNoElement;
    return kDisconnect;
  }
  if (tag != LBER_SEQUENCE) {
    *text = kNotSequence;
    return kDisconnect;
  }
  ValuesReturnFilter *chain = nullptr;
  // tail is the address of the link to fill next, so items keep their order and the first needs no
  // special case.
  ValuesReturnFilter **tail = &chain;
  char *last = nullptr;
  // LBER_DEFAULT ends the loop both at the end of the sequence and when a tag cannot be read; the
  // position check afterwards tells the two apart. An empty sequence passes that check and yields
  // a null chain.
  for (tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
       tag = ber_next_element(ber, &len, last)) {
    const int rc = get_simple_vrFilter(op, ber, tail, text);
    if (rc != 0) {
      // The chain is properly ended even here: a failed item leaves *tail untouched, and that link
      // is still null from the initial value or the zeroed record.
      vrFilter_free(op, chain);
      return rc;
    }
    tail = &(*tail)->vrf_link;
  }
  *tail = nullptr;
  // Items that stop before the sequence ends are unreadable.
  if (last == nullptr || ber->ber_ptr != last) {
    vrFilter_free(op, chain);
    *text = last == nullptr ? kNoElement : vds_filters::kErrorDecodingFilter;
    return kDisconnect;
  }
  *vrf = chain;
  vds_log(VDS_LOG_FILTER, "end get_vrFilter\n");
  return 0;
}

void vrFilter_free(Operation *op, ValuesReturnFilter *vrf) {
  const FilterMemory mem = FilterMemory::of(op);
  while (vrf != nullptr) {
    // The link is saved first because free_item releases the record that holds it.
    ValuesReturnFilter *next = vrf->vrf_link;
    free_item(mem, vrf);
    vrf = next;
  }
}

// The items stand side by side within one outer pair of parentheses, so a single item of unknown
// kind prints as "((?=unknown))". A null chain gives plain "No filter!" without parentheses.
void vrFilter2bv(Operation *op, ValuesReturnFilter *vrf, struct berval *fstr) {
  std::string text;
  if (vrf == nullptr) {
    text = "No filter!";
  } else {
    text = "(";
    for (ValuesReturnFilter *item = vrf; item != nullptr; item = item->vrf_link) {
      render_item(text, op, item);
    }
    text += ')';
  }
  vds_filters::text_to_bv(op, text, fstr);
}

int filter_matched_values(Operation *op, Attribute *a, char **e_flags) {
  vds_log(VDS_LOG_FILTER, "=> filter_matched_values\n");
  const int cid = vds_cids.sc_valuesReturnFilter;
  ValuesReturnFilter *chain = nullptr;
  // Without a registered control id or a control array the chain stays null: nothing is marked and
  // the result is 0.
  if (cid > 0 && op->o_controls != nullptr) {
    chain = static_cast<ValuesReturnFilter *>(op->o_controls[cid]);
  }
  int rc = 0;
  for (ValuesReturnFilter *item = chain; item != nullptr; item = item->vrf_link) {
    switch (item->vrf_kind) {
      case FILTER_KIND_COMPUTED:
        // A computed item selects no values whatever its outcome, so a name that could not be
        // decoded never widens the result.
        vds_log(VDS_LOG_FILTER, "\tCOMPUTED %s (%d)\n",
                vds_filters::outcome_word(item->vrf_outcome), item->vrf_outcome);
        rc = 0;
        break;
      case VDS_FILTER_EQUALITY:
      case VDS_FILTER_GE:
      case VDS_FILTER_LE:
      case VDS_FILTER_APPROX:
        vds_log(VDS_LOG_FILTER, "\t%s\n", vds_filters::choice_word(item->vrf_kind));
        rc = test_ava_vrFilter(a, item->vrf_ava, item->vrf_kind, e_flags);
        break;
      case VDS_FILTER_SUBSTRINGS:
        vds_log(VDS_LOG_FILTER, "\tSUBSTRINGS\n");
        rc = test_substrings_vrFilter(a, item->vrf_sub, e_flags);
        break;
      case VDS_FILTER_PRESENT:
        vds_log(VDS_LOG_FILTER, "\tPRESENT\n");
        rc = test_presence_vrFilter(a, item->vrf_desc, e_flags);
        break;
      case VDS_FILTER_EXT:
        vds_log(VDS_LOG_FILTER, "\tEXT\n");
        rc = test_mra_vrFilter(op, a, item->vrf_mra, e_flags);
        break;
      default:
        vds_log(VDS_LOG_ANY, "\tunknown filter type %lu\n",
                static_cast<unsigned long>(item->vrf_kind));
        rc = vds_filters::kProtocolError;
        break;
    }
    // Only -1 ends the walk. Any other result is replaced by that of the next item, so the value
    // returned at the end is the last item's.
    if (rc == -1) return rc;
  }
  vds_log(VDS_LOG_FILTER, "<= filter_matched_values %d\n", rc);
  return rc;
}
