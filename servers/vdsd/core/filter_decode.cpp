// Decoding search filters from BER into filter trees: the choices and their lists, the three
// assertion records with the schema treatment of their names and values, and the static
// presence filter.
//
// Every node must fill its element exactly: content that ends early or runs past the element is
// a broken encoding. A node whose content the schema cannot use becomes a computed undefined
// node, and decoding resumes after its whole element.
#include <cstring>

#include "base/log.h"
#include "core/filter.h"
#include "core/filter_internal.h"
#include "core/operation.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/value.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "schema/matching_rule.h"

using vds_filters::FilterMemory;
using vds_filters::kDisconnect;
using vds_filters::kErrorDecodingFilter;

Filter *vds_filter_objectClass_pres = nullptr;
struct berval *vds_filterstr_objectClass_pres = nullptr;

namespace {

constexpr char kNestedTooDeeply[] = "filter nested too deeply";
constexpr char kAvaUnreadable[] = "Error decoding attribute value assertion";
constexpr char kMraUnreadable[] = "Error parsing matching rule assertion";
constexpr char kMraRuleUnreadable[] = "Error parsing matching rule in matching rule assertion";
constexpr char kMraTypeUnreadable[] =
    "Error parsing attribute description in matching rule assertion";
constexpr char kMraNoValue[] = "Missing value in matching rule assertion";
constexpr char kMraValueUnreadable[] = "Error decoding value in matching rule assertion";
constexpr char kMraDnAttrsUnreadable[] = "Error decoding dnattrs matching rule assertion";
constexpr char kMraUnknownRule[] = "matching rule not recognized";
constexpr char kMraNoRuleOrType[] = "no matching rule or type";
constexpr char kMraNoRuleForType[] = "no appropriate rule to use for type";
constexpr char kMraRuleNotForType[] = "matching rule use with this attribute not appropriate";

// Tags of the parts of a MatchingRuleAssertion.
constexpr ber_tag_t kMraRule = 0x81;
constexpr ber_tag_t kMraType = 0x82;
constexpr ber_tag_t kMraValue = 0x83;
constexpr ber_tag_t kMraDnAttrs = 0x84;

// Until filter_init fills it in, this node has kind 0, the value of a computed node.
Filter objectClass_pres_node{};
berval objectClass_pres_text = BER_BVC("(objectClass=*)");

unsigned long conn_id(Operation *op) { return op->o_hdr->oh_conn_id; }

// The "%.*s" conversions take an int precision. Printing by length means the decoded names need no
// NUL terminator.
int text_len(const berval &bv) { return static_cast<int>(bv.bv_len); }

// The tag of the next part of a constructed element that ends at end, or LBER_DEFAULT when
// the element holds no more.
ber_tag_t next_part(BerElement *ber, const char *end) {
  // The position is tested before peeking, because a peek at the end would return the tag of
  // whatever follows this element in the enclosing one.
  if (ber->ber_ptr >= end) return LBER_DEFAULT;
  ber_len_t len = 0;
  return ber_peek_tag(ber, &len);
}

// Declared ahead because get_filter_list and get_not call it for their members and it calls them
// in turn.
int get_filter_at(Operation *op, BerElement *ber, Filter **filt, const char **text, int depth);

// The members of an and or or, linked through f_link; on a failure those decoded are freed.
int get_filter_list(Operation *op, BerElement *ber, Filter **list, const char **text, int depth) {
  vds_log(VDS_LOG_FILTER, "begin get_filter_list\n");
  *list = nullptr;
  // tail is the address of the link the next node goes into. get_filter_at stores through it
  // directly, so members keep the order of the encoding and no special case is needed for the
  // first one.
  Filter **tail = list;
  ber_len_t len = 0;
  char *last = nullptr;
  ber_tag_t tag = ber_first_element(ber, &len, &last);
  // An empty list and an unreadable one can both give no first tag. A null last marks the
  // unreadable one, while an empty list returns 0 with *list null, which get_filter_at turns into
  // a computed node.
  if (last == nullptr) {
    *text = kErrorDecodingFilter;
    return kDisconnect;
  }
  for (; tag != LBER_DEFAULT; tag = ber_next_element(ber, &len, last)) {
    // A failing call does not write *tail, so the list built so far still ends in null and the
    // loop below can free it.
    const int rc = get_filter_at(op, ber, tail, text, depth + 1);
    if (rc != 0) {
      while (*list != nullptr) {
        // The link is read before the node is freed, because filter_free_x with 1 releases the
        // node itself.
        Filter *next = (*list)->f_link;
        filter_free_x(op, *list, 1);
        *list = next;
      }
      return rc;
    }
    tail = &(*tail)->f_link;
  }
  vds_log(VDS_LOG_FILTER, "end get_filter_list\n");
  return 0;
}

// present: the attribute alone.
int get_present(Operation *op, BerElement *ber, Filter *f, const char **text) {
  berval type{0, nullptr};
  if (ber_scanf(ber, "m", &type) == LBER_ERROR) {
    *text = kErrorDecodingFilter;
    return kDisconnect;
  }
  // A zero result does not mean the attribute is known: a placeholder description also gives 0,
  // with FILTER_UNDEFINED_BIT set. The message is therefore dropped on the bit, not on rc, since
  // an unknown attribute is no error for the client.
  const int rc = vds_filters::find_description(&type, &f->f_kind, &f->f_desc, text);
  if ((f->f_kind & FILTER_UNDEFINED_BIT) != 0) *text = nullptr;
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "get_filter: conn %lu unknown attribute type=%.*s (%d)\n", conn_id(op),
            text_len(type), type.bv_val, rc);
    // Neither lookup gave a description, so a temporary one is made from the name as sent. It
    // belongs to the tree, and the undefined bit is already set.
    f->f_desc = vds_bv2tmp_ad(&type, FilterMemory::of(op).ctx);
  }
  return 0;
}

// not: the one filter inside. The negation of a computed node is computed at once.
int get_not(Operation *op, BerElement *ber, Filter *f, const char **text, int depth) {
  ber_len_t len = 0;
  // Steps into the element. The length is not checked here: get_filter_at, the caller, compares
  // the final position with the element's end, so a second filter inside the not is refused there.
  if (ber_skip_tag(ber, &len) == LBER_ERROR) {
    *text = kErrorDecodingFilter;
    return kDisconnect;
  }
  Filter *inner = nullptr;
  const int rc = get_filter_at(op, ber, &inner, text, depth + 1);
  if (rc != 0) return rc;
  // A node that merely carries FILTER_UNDEFINED_BIT has a non-zero kind, so it is kept as f_not
  // and its result is left to evaluation.
  if (inner->f_kind != FILTER_KIND_COMPUTED) {
    f->f_not = inner;
    return 0;
  }
  // The outcome is saved before inner is freed. For "(!(&))" the empty and is computed as
  // compareTrue (6), so the not becomes computed compareFalse (5); an undefined outcome stays
  // undefined.
  const int outcome = inner->f_outcome;
  filter_free_x(op, inner, 1);
  f->f_kind = FILTER_KIND_COMPUTED;
  f->f_outcome = outcome == LDAP_COMPARE_TRUE    ? LDAP_COMPARE_FALSE
                 : outcome == LDAP_COMPARE_FALSE ? LDAP_COMPARE_TRUE
                                                 : outcome;
  return 0;
}

// Decodes one filter of any kind and recurses for and, or and not. The node is built in a local
// and copied to operation memory at the very end, so a failure leaves *filt untouched and no node
// allocated. Results other than 0 and kDisconnect do not leave this function.
int get_filter_at(Operation *op, BerElement *ber, Filter **filt, const char **text, int depth) {
  vds_log(VDS_LOG_FILTER, "begin get_filter\n");
  // The check comes before any byte is read. The top node has depth 0, so a node at depth 256 is
  // accepted and one at 257 ends the decoding.
  if (depth > VDS_FILTER_MAX_DEPTH) {
    vds_log(VDS_LOG_ANY, "get_filter: conn %lu filter nested deeper than %d levels\n", conn_id(op),
            VDS_FILTER_MAX_DEPTH);
    *text = kNestedTooDeeply;
    return kDisconnect;
  }
  // The bounds are recorded before any decoding, because skip needs the starting position and
  // filled needs the end.
  vds_filters::ElementBounds element;
  const ber_tag_t tag = element.open(ber);
  if (tag == LBER_ERROR) {
    *text = kErrorDecodingFilter;
    return kDisconnect;
  }

  // Zeroed so that f_link ends a list when this node is its last member and the payload pointer is
  // null until a decoder sets it.
  Filter f{};
  // The filter kinds are the BER tags themselves, so no translation is needed. The decoders may
  // add FILTER_UNDEFINED_BIT to this value.
  f.f_kind = tag;
  if (const char *word = vds_filters::choice_word(tag)) vds_log(VDS_LOG_FILTER, "%s\n", word);
  int rc = 0;
  switch (tag) {
    case VDS_FILTER_EQUALITY:
      rc = get_ava(op, ber, &f, VDS_MR_EQUALITY, text);
      break;
    case VDS_FILTER_SUBSTRINGS:
      rc = vds_filters::decode_ssa(op, ber, &f.f_kind, &f.f_sub, text);
      break;
    case VDS_FILTER_GE:
    case VDS_FILTER_LE:
      rc = get_ava(op, ber, &f, VDS_MR_ORDERING, text);
      break;
    case VDS_FILTER_PRESENT:
      rc = get_present(op, ber, &f, text);
      break;
    case VDS_FILTER_APPROX:
      rc = get_ava(op, ber, &f, VDS_MR_EQUALITY_APPROX, text);
      break;
    case VDS_FILTER_AND:
    case VDS_FILTER_OR:
      rc = get_filter_list(op, ber, &f.f_list, text, depth);
      // An and without members is true and an or without members is false, as in the absolute true
      // and false filters "(&)" and "(|)". Being computed, they have no list left to walk.
      if (rc == 0 && f.f_list == nullptr) {
        f.f_kind = FILTER_KIND_COMPUTED;
        f.f_outcome = tag == VDS_FILTER_AND ? LDAP_COMPARE_TRUE : LDAP_COMPARE_FALSE;
      }
      break;
    case VDS_FILTER_NOT:
      rc = get_not(op, ber, &f, text, depth);
      break;
    case VDS_FILTER_EXT:
      rc = get_mra(op, ber, &f, text);
      break;
    default:
      // An unknown choice is stepped over as a whole and becomes undefined, so its siblings can
      // still be decoded. Bytes that cannot even be skipped are a broken encoding.
      if (ber_scanf(ber, "x") == LBER_ERROR) {
        *text = kErrorDecodingFilter;
        rc = kDisconnect;
        break;
      }
      vds_log(VDS_LOG_ANY, "get_filter: unknown filter type=%lu\n",
              static_cast<unsigned long>(tag));
      f.f_kind = FILTER_KIND_COMPUTED;
      f.f_outcome = FILTER_OUTCOME_UNDEFINED;
      break;
  }

  // The bytes were readable but the content was unusable, as with an unknown matching rule or an
  // empty substring. The decoders release what they gathered before returning such a code and
  // leave their output pointer unset, so writing f_outcome over the union loses nothing.
  if (rc != 0 && rc != kDisconnect) {
    *text = nullptr;
    f.f_kind = FILTER_KIND_COMPUTED;
    f.f_outcome = FILTER_OUTCOME_UNDEFINED;
    rc = 0;
    // The decoder may have stopped in the middle of the element. Skipping from its start puts the
    // reader at the next sibling and lets the check below succeed.
    element.skip(ber);
  }
  // The decoders do not all compare their strings with the announced length, so it is done here
  // for every kind. If an equality announces 10 content bytes and its two strings take 8, the
  // reader stands 2 bytes short and the filter is refused. The payload is freed with freeme 0
  // because f is a local.
  if (rc == 0 && !element.filled(ber)) {
    filter_free_x(op, &f, 0);
    *text = kErrorDecodingFilter;
    rc = kDisconnect;
  }
  if (rc == 0) {
    auto *node = static_cast<Filter *>(FilterMemory::of(op).alloc(sizeof(Filter)));
    *node = f;
    *filt = node;
  }
  vds_log(VDS_LOG_FILTER, "end get_filter %d\n", rc);
  return rc;
}

// The usage of a substrings component, or 0 when it is misplaced or of an unknown kind.
vds_mask_t component_usage(ber_tag_t tag, const SubstringsAssertion &ssa) {
  const bool has_final = ssa.ssa_final.bv_val != nullptr;
  switch (tag) {
    case vds_filters::kSubstringInitial:
      if (ssa.ssa_initial.bv_val != nullptr || ssa.ssa_any != nullptr || has_final) return 0;
      vds_log(VDS_LOG_FILTER, "  INITIAL\n");
      return VDS_MR_SUBSTR_INITIAL;
    case vds_filters::kSubstringAny:
      if (has_final) return 0;
      vds_log(VDS_LOG_FILTER, "  ANY\n");
      return VDS_MR_SUBSTR_ANY;
    case vds_filters::kSubstringFinal:
      if (has_final) return 0;
      vds_log(VDS_LOG_FILTER, "  FINAL\n");
      return VDS_MR_SUBSTR_FINAL;
  }
  vds_log(VDS_LOG_FILTER, "  unknown substring choice=%ld\n", static_cast<long>(tag));
  return 0;
}

}  // namespace

ber_tag_t vds_filters::ElementBounds::open(BerElement *ber) {
  // Copies the whole reader state, so that skip can later go back to this point whatever a decoder
  // has done in between.
  start_ = *ber;
  berval extent{0, nullptr};
  const ber_tag_t tag = ber_peek_element(ber, &extent);
  // A failed peek may report an announced length the bytes do not hold.
  end_ = tag == LBER_DEFAULT ? nullptr : extent.bv_val + extent.bv_len;
  return tag;
}

// Needs an earlier open that succeeded on the same element. The result of the skip is not checked,
// since open has already read the same header.
void vds_filters::ElementBounds::skip(BerElement *ber) const {
  *ber = start_;
  berval extent{0, nullptr};
  ber_skip_element(ber, &extent);
}

const char *vds_filters::choice_word(ber_tag_t tag) {
  switch (tag) {
    case VDS_FILTER_EQUALITY: return "EQUALITY";
    case VDS_FILTER_SUBSTRINGS: return "SUBSTRINGS";
    case VDS_FILTER_GE: return "GE";
    case VDS_FILTER_LE: return "LE";
    case VDS_FILTER_PRESENT: return "PRESENT";
    case VDS_FILTER_APPROX: return "APPROX";
    case VDS_FILTER_AND: return "AND";
    case VDS_FILTER_OR: return "OR";
    case VDS_FILTER_NOT: return "NOT";
    case VDS_FILTER_EXT: return "EXTENSIBLE";
  }
  // For an unknown choice there is no word, and the caller then omits the trace line.
  return nullptr;
}

// There are three outcomes. A known attribute gives 0 and leaves *kind alone; a placeholder gives
// 0 with the undefined bit set; no description at all gives the first lookup's error with the bit
// set and *ad null. Callers must therefore test both the result and the bit.
int vds_filters::find_description(const berval *name, std::uint64_t *kind,
                                  AttributeDescription **ad, const char **text) {
  *ad = nullptr;
  const int rc = vds_bv2ad(name, ad, text);
  if (rc == 0) return 0;
  *kind |= FILTER_UNDEFINED_BIT;
  // The second lookup gets its own text, so the first lookup's message is what the caller sees.
  const char *undefined_text = nullptr;
  *ad = nullptr;
  if (vds_bv2undef_ad(name, ad, &undefined_text, VDS_AD_PROXIED | VDS_AD_NOINSERT) == 0) return 0;
  *ad = nullptr;
  return rc;
}

int get_filter(Operation *op, BerElement *ber, Filter **filt, const char **text) {
  return get_filter_at(op, ber, filt, text, 0);
}

int get_ava(Operation *op, BerElement *ber, Filter *f, vds_mask_t usage, const char **text) {
  return vds_filters::decode_ava(op, ber, &f->f_kind, &f->f_ava, usage, text);
}

int get_mra(Operation *op, BerElement *ber, Filter *f, const char **text) {
  return vds_filters::decode_mra(op, ber, &f->f_kind, &f->f_mra, text);
}

namespace {

// An assertion's type and value, "{mm}" as ber_scanf reads them, without the format walk; an
// element traced at the BER level goes through ber_scanf for its trace lines.
ber_tag_t read_assertion(BerElement *ber, berval *type, berval *value) {
  // The traced and untraced paths must consume the same bytes and fill the same two values, so a
  // change to one belongs in the other as well.
  if (ber->ber_debug != 0) return ber_scanf(ber, "{mm}", type, value);
  ber_len_t len = 0;
  if (ber_skip_tag(ber, &len) == LBER_DEFAULT) return LBER_DEFAULT;
  ber_tag_t tag = ber_get_stringbv(ber, type, 0);
  if (tag != LBER_DEFAULT) tag = ber_get_stringbv(ber, value, 0);
  // The type may have been read when the value fails. Both are cleared so that no half-read pair
  // is left.
  if (tag == LBER_DEFAULT) {
    BER_BVZERO(type);
    BER_BVZERO(value);
  }
  return tag;
}

}  // namespace

int vds_filters::decode_ava(Operation *op, BerElement *ber, std::uint64_t *kind,
                            AttributeAssertion **out, vds_mask_t usage, const char **text) {
  berval type{0, nullptr};
  berval value{0, nullptr};
  if (read_assertion(ber, &type, &value) == LBER_ERROR) {
    vds_log(VDS_LOG_ANY, "  get_ava ber_scanf\n");
    *text = kAvaUnreadable;
    return kDisconnect;
  }
  const FilterMemory mem = FilterMemory::of(op);
  // The record is handed out right away because nothing below fails the call: a bad name or value
  // marks the node undefined and still returns 0.
  auto *ava = static_cast<AttributeAssertion *>(mem.zalloc(sizeof(AttributeAssertion)));
  *out = ava;
  const int found = find_description(&type, kind, &ava->ava_desc, text);
  if ((*kind & FILTER_UNDEFINED_BIT) != 0) *text = nullptr;
  if (found != 0) {
    vds_log(VDS_LOG_FILTER, "get_ava: unknown attributeType %.*s\n", text_len(type), type.bv_val);
    ava->ava_desc = vds_bv2tmp_ad(&type, mem.ctx);
    // No rule can be applied without a usable description, so the value is kept as sent. It is
    // copied because the tree frees its value itself.
    ava->ava_value = mem.dup(value);
    return 0;
  }
  // The usage selects the rule, such as the ordering rule for greaterOrEqual, and the value is
  // stored in normalized form. A placeholder description comes through here too, with the
  // undefined bit already set.
  const int rc = asserted_value_validate_normalize(ava->ava_desc, ad_mr(ava->ava_desc, usage),
                                                   usage, &value, &ava->ava_value, text, mem.ctx);
  if (rc != 0) {
    *kind |= FILTER_UNDEFINED_BIT;
    vds_log(VDS_LOG_FILTER, "get_ava: illegal value for attributeType %s\n",
            ava->ava_desc->ad_name.bv_val);
    // A value the syntax rejects is kept in its raw form. The node then still has a value to print
    // and free, while the undefined bit decides its evaluation.
    ava->ava_value = mem.dup(value);
    *text = nullptr;
  }
  return 0;
}

// Collects the components in a local and allocates the record once all of them are accepted. A
// result other than kDisconnect makes get_filter_at replace the node by an undefined one.
int vds_filters::decode_ssa(Operation *op, BerElement *ber, std::uint64_t *kind,
                            SubstringsAssertion **out, const char **text) {
  *text = kErrorDecodingFilter;
  vds_log(VDS_LOG_FILTER, "begin get_ssa\n");
  ber_len_t len = 0;
  if (ber_skip_tag(ber, &len) == LBER_ERROR) return kDisconnect;
  // After the tag is skipped, len counts the content bytes, so end is where the assertion stops.
  // The component sequence is held against it below.
  const char *end = ber->ber_ptr + len;
  berval type{0, nullptr};
  if (ber_scanf(ber, "m", &type) == LBER_ERROR) return kDisconnect;
  *text = nullptr;

  const FilterMemory mem = FilterMemory::of(op);
  SubstringsAssertion ssa{};
  // The lookup's message is kept apart and dropped, so an unknown attribute leaves *text null.
  const char *lookup_text = nullptr;
  if (const int found = find_description(&type, kind, &ssa.ssa_desc, &lookup_text); found != 0) {
    vds_log(VDS_LOG_ANY, "get_ssa: conn %lu unknown attribute type=%.*s (%ld)\n", conn_id(op),
            text_len(type), type.bv_val, static_cast<long>(found));
    ssa.ssa_desc = vds_bv2tmp_ad(&type, mem.ctx);
  }
  // This is read for placeholder and temporary descriptions as well, so those must carry a type
  // too.
  AttributeType *at = ssa.ssa_desc->ad_type;
  // Decoding goes on although the node is now undefined, because the components must still be read
  // and checked for a broken encoding.
  if (at->sat_substr == nullptr) {
    *kind |= FILTER_UNDEFINED_BIT;
    vds_log(VDS_LOG_FILTER, "get_ssa: no substring matching rule for attributeType %s\n",
            ssa.ssa_desc->ad_name.bv_val);
  }

  // A sequence without components stays a protocol error; one that is missing or does not end
  // within the assertion is unreadable.
  int rc = kProtocolError;
  char *last = nullptr;
  // With no bytes left in the assertion, last stays null and the test below reports the missing
  // sequence, instead of a sequence being read from the data that follows.
  ber_tag_t tag = ber->ber_ptr < end ? ber_first_element(ber, &len, &last) : LBER_DEFAULT;
  if (last == nullptr || last > end) {
    rc = kDisconnect;
    tag = LBER_DEFAULT;
  }
  for (; tag != LBER_DEFAULT; tag = ber_next_element(ber, &len, last)) {
    berval value{0, nullptr};
    if (ber_scanf(ber, "m", &value) == LBER_ERROR) {
      rc = kDisconnect;
      break;
    }
    // Besides being invalid, an empty component would blur the presence test in component_usage,
    // which relies on bv_val.
    if (value.bv_len == 0) {
      rc = kInvalidSyntax;
      break;
    }
    // Checked before the value is normalized, so a misplaced component leaves no allocated value
    // behind.
    const vds_mask_t usage = component_usage(tag, ssa);
    if (usage == 0) {
      rc = kProtocolError;
      break;
    }
    berval nvalue{0, nullptr};
    const char *norm_text = nullptr;
    const int nrc = asserted_value_validate_normalize(ssa.ssa_desc, at->sat_equality, usage, &value,
                                                      &nvalue, &norm_text, mem.ctx);
    // A rejected value does not stop the loop. The raw text is kept and the remaining components
    // are still decoded, so the whole assertion can be printed.
    if (nrc != 0) {
      *kind |= FILTER_UNDEFINED_BIT;
      vds_log(VDS_LOG_FILTER, "get_ssa: illegal value for attributeType %s (%d) %s\n",
              ssa.ssa_desc->ad_name.bv_val, nrc, norm_text != nullptr ? norm_text : "");
      nvalue = mem.dup(value);
    }
    if (usage == VDS_MR_SUBSTR_INITIAL) {
      ssa.ssa_initial = nvalue;
    } else if (usage == VDS_MR_SUBSTR_FINAL) {
      ssa.ssa_final = nvalue;
    } else {
      // The array takes over the value's memory, so nvalue must not be freed here.
      ber_bvarray_add_x(&ssa.ssa_any, &nvalue, mem.ctx);
    }
    *text = nullptr;
    // rc starts as a protocol error and is cleared by an accepted component, which is how a
    // sequence without components ends up refused. A later bad component sets it again before
    // leaving the loop.
    rc = 0;
  }
  // Components that stop before the sequence ends are unreadable.
  if (rc != kDisconnect && last != nullptr && tag == LBER_DEFAULT && ber->ber_ptr < last) {
    rc = kDisconnect;
  }

  if (rc != 0) {
    vds_log(VDS_LOG_FILTER, "  error=%ld\n", static_cast<long>(rc));
    // Frees the components collected so far; the 0 keeps the record itself out of it, since ssa is
    // a local.
    ssa_free(mem, &ssa, 0);
    return rc;
  }
  auto *record = static_cast<SubstringsAssertion *>(mem.alloc(sizeof(SubstringsAssertion)));
  *record = ssa;
  *out = record;
  vds_log(VDS_LOG_FILTER, "end get_ssa\n");
  return 0;
}

// The parts are read in one fixed order: optional rule, optional type, required value, optional
// dnAttributes. The schema checks start after all of them are read, so an encoding error needs no
// cleanup.
int vds_filters::decode_mra(Operation *op, BerElement *ber, std::uint64_t *kind,
                            MatchingRuleAssertion **out, const char **text) {
  // Each part is read only within the assertion's own element.
  auto fail = [text](const char *log, const char *message) {
    vds_log(VDS_LOG_ANY, "%s", log);
    *text = message;
    return kDisconnect;
  };
  ber_len_t len = 0;
  if (ber_skip_tag(ber, &len) == LBER_ERROR) return fail("  get_mra ber_scanf\n", kMraUnreadable);
  const char *end = ber->ber_ptr + len;
  ber_tag_t tag = next_part(ber, end);
  if (tag == LBER_ERROR) return fail("  get_mra ber_scanf\n", kMraUnreadable);

  berval rule_text{0, nullptr};
  berval type{0, nullptr};
  berval value{0, nullptr};
  bool has_rule = false;
  bool has_type = false;
  if (tag == kMraRule) {
    if (ber_scanf(ber, "m", &rule_text) == LBER_ERROR) {
      return fail("  get_mra ber_scanf for mr\n", kMraRuleUnreadable);
    }
    has_rule = true;
    tag = next_part(ber, end);
    if (tag == LBER_ERROR) return fail("  get_mra ber_scanf\n", kMraUnreadable);
  }
  if (tag == kMraType) {
    if (ber_scanf(ber, "m", &type) == LBER_ERROR) {
      return fail("  get_mra ber_scanf for ad\n", kMraTypeUnreadable);
    }
    has_type = true;
    tag = next_part(ber, end);
    if (tag == LBER_ERROR) return fail("  get_mra ber_scanf\n", kMraUnreadable);
  }
  // This also catches parts out of order: with the type first and the rule second, the type is
  // taken, the next tag is 0x81 instead of 0x83, and the assertion fails here.
  if (tag != kMraValue) return fail("  get_mra ber_scanf missing value\n", kMraNoValue);
  if (ber_scanf(ber, "m", &value) == LBER_ERROR) {
    return fail("  get_mra ber_scanf\n", kMraValueUnreadable);
  }
  ber_int_t dnattrs = 0;
  // The part is optional and defaults to false. An unexpected tag after the value is not consumed,
  // so the bounds check in get_filter_at refuses the filter.
  if (next_part(ber, end) == kMraDnAttrs && ber_scanf(ber, "b", &dnattrs) == LBER_ERROR) {
    return fail("  get_mra ber_scanf\n", kMraDnAttrsUnreadable);
  }

  const FilterMemory mem = FilterMemory::of(op);
  MatchingRuleAssertion mra{};
  mra.mra_dnattrs = dnattrs;
  if (has_type && find_description(&type, kind, &mra.mra_desc, text) != 0) {
    mra.mra_desc = vds_bv2tmp_ad(&type, mem.ctx);
  }
  // Every refusal after the description is set must go through here or free it likewise, because
  // *out is not yet written and the caller cannot release it.
  auto refuse = [&](const char *message) {
    *text = message;
    if (mra.mra_desc != nullptr) mem.free_desc(mra.mra_desc);
    return kInappropriateMatching;
  };
  if (has_rule) {
    // A named rule takes precedence; the type, if given, then has to be compatible with it.
    // Without a rule, the type's equality rule stands in, provided it is marked for extensible
    // use.
    mra.mra_rule = mr_bvfind(&rule_text);
    if (mra.mra_rule == nullptr) return refuse(kMraUnknownRule);
  } else if (mra.mra_desc == nullptr) {
    return refuse(kMraNoRuleOrType);
  } else {
    MatchingRule *equality = mra.mra_desc->ad_type->sat_equality;
    if (equality == nullptr || (equality->smr_usage & VDS_MR_EXT) == 0) {
      return refuse(kMraNoRuleForType);
    }
    mra.mra_rule = equality;
  }
  if (mra.mra_desc != nullptr && !mr_usable_with_at(mra.mra_rule, mra.mra_desc->ad_type)) {
    return refuse(kMraRuleNotForType);
  }
  // mra_desc is null when just a rule was given, so the call must work from the rule alone.
  const int rc = asserted_value_validate_normalize(mra.mra_desc, mra.mra_rule,
                                                   VDS_MR_EXT | VDS_MR_VALUE_OF_ASSERTION_SYNTAX,
                                                   &value, &mra.mra_value, text, mem.ctx);
  if (rc != 0) {
    if (mra.mra_desc != nullptr) mem.free_desc(mra.mra_desc);
    return rc;
  }

  // The rule's text is stored behind the record in the same allocation, so freeing the record
  // frees both. A 14-character name needs 15 more bytes, with the NUL at behind[14].
  const ber_len_t room = has_rule ? rule_text.bv_len + 1 : 0;
  auto *record =
      static_cast<MatchingRuleAssertion *>(mem.alloc(sizeof(MatchingRuleAssertion) + room));
  *record = mra;
  if (has_rule) {
    char *behind = reinterpret_cast<char *>(record + 1);
    // The length is tested first because the source pointer may be null for an empty text, which
    // memcpy does not allow.
    if (rule_text.bv_len > 0) std::memcpy(behind, rule_text.bv_val, rule_text.bv_len);
    behind[rule_text.bv_len] = '\0';
    record->mra_rule_text = {rule_text.bv_len, behind};
  }
  *out = record;
  return 0;
}

int filter_init(void) {
  objectClass_pres_node.f_kind = VDS_FILTER_PRESENT;
  // The pointer is copied at this moment, so the built-in schema must be loaded before this runs.
  objectClass_pres_node.f_desc = vds_schema.si_ad_objectClass;
  objectClass_pres_node.f_link = nullptr;
  vds_filter_objectClass_pres = &objectClass_pres_node;
  vds_filterstr_objectClass_pres = &objectClass_pres_text;
  return 0;
}

// The node and its text are static objects, so there is nothing to release, and both global
// pointers stay set.
void filter_destroy(void) {}
