// The text form of filters: rendering a tree as RFC 4515 text with the marks of nodes the
// schema could not resolve, the texts of single assertions the values-return filters share,
// and parsing text through the client library's encoder and the BER decoder.
#include <cstring>
#include <string>

#include "base/log.h"
#include "core/filter.h"
#include "core/filter_internal.h"
#include "core/operation.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "schema/matching_rule.h"
#include "vds/ldap.h"

using vds_filters::FilterMemory;

namespace {

// An operation record with no connection whose memory is the heap, for the heap variants.
struct HeapOperation {
  // The header must live as long as the operation that points to it, so both sit in one object.
  // Copying the object would leave the copy's o_hdr pointing at the original's header.
  OperationHeader hdr{};
  Operation op{};
  HeapOperation() {
    // The memory context stays null from the zero initialization, which goes with the heap
    // functions.
    hdr.oh_tmp_mfuncs = &ch_mfuncs;
    op.o_hdr = &hdr;
  }
};

// The length check also keeps a null pointer of an empty value away from append.
void append_bv(std::string &out, const berval &bv) {
  if (bv.bv_len > 0) out.append(bv.bv_val, bv.bv_len);
}

void render(std::string &out, Operation *op, Filter *f, bool plain, int depth);

// Follows the f_link chain from first, so the operand of a not, which is passed here as well, must
// have no successor. An empty list gives "(&)" or "(|)".
void render_members(std::string &out, Operation *op, char sign, Filter *first, bool plain,
                    int depth) {
  out += '(';
  out += sign;
  for (Filter *m = first; m != nullptr; m = m->f_link) render(out, op, m, plain, depth + 1);
  out += ')';
}

// The plain forms use the empty or and the empty and, which evaluate to false and true, so the
// text remains a valid filter. Undefined and error outcomes have no such form and keep the "(?="
// notation even in plain mode.
void render_computed(std::string &out, int outcome, bool plain) {
  if (plain && outcome == LDAP_COMPARE_FALSE) {
    out += "(|)";
  } else if (plain && outcome == LDAP_COMPARE_TRUE) {
    out += "(&)";
  } else {
    out += "(?=";
    out += vds_filters::outcome_word(outcome);
    out += ')';
  }
}

// An undefined node is still written by its kind, with "?" before the name: an unresolved equality
// on foo with value x gives "(?foo=x)", or "(foo=x)" in plain mode.
void render(std::string &out, Operation *op, Filter *f, bool plain, int depth) {
  if (f == nullptr) {
    out += "(?=none)";
    return;
  }
  // The same limit as in evaluation, so a node too deep to be tested is also shown as undefined.
  if (depth > VDS_FILTER_WALK_DEPTH) {
    vds_log(VDS_LOG_ANY, "filter2bv: filter nested deeper than %d levels\n",
            VDS_FILTER_WALK_DEPTH);
    out += "(?=undefined)";
    return;
  }
  const bool undefined = (f->f_kind & FILTER_UNDEFINED_BIT) != 0;
  const char *mark = undefined && !plain ? "?" : "";
  // The undefined bit is masked off here, after being read above, so that the cases match.
  const std::uint64_t kind = f->f_kind & FILTER_KIND_MASK;
  switch (kind) {
    case FILTER_KIND_COMPUTED:
      render_computed(out, f->f_outcome, plain);
      break;
    case VDS_FILTER_EQUALITY:
    case VDS_FILTER_GE:
    case VDS_FILTER_LE:
    case VDS_FILTER_APPROX:
      // Only an assertion that was resolved asks for its value to be turned back from the
      // normalized form.
      vds_filters::append_ava(out, op, kind, f->f_ava, mark, !undefined);
      break;
    case VDS_FILTER_PRESENT:
      vds_filters::append_presence(out, f->f_desc, mark);
      break;
    case VDS_FILTER_SUBSTRINGS:
      vds_filters::append_substrings(out, f->f_sub, mark);
      break;
    case VDS_FILTER_EXT:
      vds_filters::append_mra(out, f->f_mra, mark);
      break;
    case VDS_FILTER_AND:
      render_members(out, op, '&', f->f_list, plain, depth);
      break;
    case VDS_FILTER_OR:
      render_members(out, op, '|', f->f_list, plain, depth);
      break;
    case VDS_FILTER_NOT:
      render_members(out, op, '!', f->f_not, plain, depth);
      break;
    default:
      out += "(?=unknown)";
      break;
  }
}

}  // namespace

const char *vds_filters::outcome_word(int outcome) {
  switch (outcome) {
    case LDAP_COMPARE_FALSE: return "false";
    case LDAP_COMPARE_TRUE: return "true";
    case FILTER_OUTCOME_UNDEFINED: return "undefined";
  }
  return "error";
}

// Escapes what filter syntax reserves, so a*b becomes a\2ab. When the escaping fails, nothing is
// appended.
void vds_filters::append_escaped(std::string &out, const berval &value) {
  if (value.bv_len == 0) return;
  berval in = value;
  berval escaped{0, nullptr};
  if (ldap_bv2escaped_filter_value_x(&in, &escaped, 1, nullptr) != 0) return;
  append_bv(out, escaped);
  // In-place mode may hand back the input itself when nothing needed escaping; the comparison
  // keeps the filter's own value from being freed.
  if (escaped.bv_val != in.bv_val) ber_memfree_x(escaped.bv_val, nullptr);
}

void vds_filters::append_ava(std::string &out, Operation *op, std::uint64_t kind,
                             AttributeAssertion *ava, const char *mark, bool denormalize) {
  const char *relation = kind == VDS_FILTER_GE   ? ">="
                         : kind == VDS_FILTER_LE     ? "<="
                         : kind == VDS_FILTER_APPROX ? "~="
                                                     : "=";
  // Normalized forms that are another representation (a UUID's bytes) are shown readable.
  berval shown = ava->ava_value;
  berval converted{0, nullptr};
  const FilterMemory mem = FilterMemory::of(op);
  MatchingRule *mr = ava->ava_desc->ad_type->sat_equality;
  if (denormalize && mr != nullptr && (mr->smr_usage & VDS_MR_DENORMALIZE) != 0 &&
      mr->smr_normalize != nullptr) {
    // The result code is not needed: converted stays null when no readable form was made, and the
    // stored value is then shown.
    mr->smr_normalize(VDS_MR_DENORMALIZE | VDS_MR_VALUE_OF_ASSERTION_SYNTAX, nullptr, nullptr,
                      &ava->ava_value, &converted, mem.ctx);
    if (converted.bv_val != nullptr) shown = converted;
  }
  out += '(';
  out += mark;
  append_bv(out, ava->ava_desc->ad_name);
  out += relation;
  append_escaped(out, shown);
  out += ')';
  // shown may point into converted, so this release must follow the append.
  mem.free(converted.bv_val);
}

void vds_filters::append_presence(std::string &out, AttributeDescription *ad, const char *mark) {
  out += '(';
  out += mark;
  append_bv(out, ad->ad_name);
  out += "=*)";
}

// Writes one star after the initial part and one after each middle part. Initial ab, middle c and
// d, final e on cn give "(cn=ab*c*d*e)"; a final part alone gives "(cn=*e)".
void vds_filters::append_substrings(std::string &out, SubstringsAssertion *ssa,
                                    const char *mark) {
  out += '(';
  out += mark;
  append_bv(out, ssa->ssa_desc->ad_name);
  out += '=';
  if (ssa->ssa_initial.bv_val != nullptr) append_escaped(out, ssa->ssa_initial);
  out += '*';
  for (berval *any = ssa->ssa_any; any != nullptr && any->bv_val != nullptr; ++any) {
    append_escaped(out, *any);
    out += '*';
  }
  if (ssa->ssa_final.bv_val != nullptr) append_escaped(out, ssa->ssa_final);
  out += ')';
}

// Each part before ":=" is optional. With all of them the text looks like
// "(cn:dn:caseExactMatch:=x)"; without a description it begins with the colon.
void vds_filters::append_mra(std::string &out, MatchingRuleAssertion *mra, const char *mark) {
  out += '(';
  out += mark;
  if (mra->mra_desc != nullptr) append_bv(out, mra->mra_desc->ad_name);
  if (mra->mra_dnattrs != 0) out += ":dn";
  if (mra->mra_rule_text.bv_val != nullptr) {
    out += ':';
    append_bv(out, mra->mra_rule_text);
  }
  out += ":=";
  append_escaped(out, mra->mra_value);
  out += ')';
}

// The cast only satisfies berval's non-const pointer. The bytes are copied, so the result outlives
// the string.
void vds_filters::text_to_bv(Operation *op, const std::string &text, struct berval *out) {
  const berval bv{text.size(), const_cast<char *>(text.data())};
  *out = FilterMemory::of(op).dup(bv);
}

namespace {

// The text of a filter that is one equality assertion of a defined type whose value shows as
// it stands (its rule has no readable form of its own and no byte of it is escaped), written
// straight into the operation's memory as render writes it: false for any other filter.
bool plain_equality_text(Operation *op, Filter *f, struct berval *fstr) {
  // Comparing the whole kind also rejects an equality with the undefined bit, which would need a
  // mark.
  if (f == nullptr || f->f_kind != VDS_FILTER_EQUALITY) return false;
  const AttributeAssertion *ava = f->f_ava;
  const MatchingRule *mr = ava->ava_desc->ad_type->sat_equality;
  if (mr != nullptr && (mr->smr_usage & VDS_MR_DENORMALIZE) != 0 && mr->smr_normalize != nullptr)
    return false;
  berval value = ava->ava_value;
  // An escaped length equal to the plain one proves that no byte needs escaping.
  if (ldap_bv2escaped_filter_value_len(&value) != value.bv_len) return false;
  const berval &name = ava->ava_desc->ad_name;
  // The 3 covers the parentheses and the equals sign: cn and foo give 2 + 3 + 3 = 8, the length of
  // "(cn=foo)". The terminating NUL is allocated on top but not counted in the length.
  const ber_len_t len = name.bv_len + value.bv_len + 3;
  auto *text = static_cast<char *>(FilterMemory::of(op).alloc(len + 1));
  if (text == nullptr) return false;
  char *p = text;
  *p++ = '(';
  std::memcpy(p, name.bv_val, name.bv_len);
  p += name.bv_len;
  *p++ = '=';
  if (value.bv_len > 0) std::memcpy(p, value.bv_val, value.bv_len);
  p += value.bv_len;
  *p++ = ')';
  *p = '\0';
  *fstr = {len, text};
  return true;
}

}  // namespace

// The shortcut can ignore noundef, since it accepts only resolved nodes, whose text is the same in
// both modes. A change to how render writes an equality must be made in the shortcut too.
void filter2bv_undef_x(Operation *op, Filter *f, int noundef, struct berval *fstr) {
  if (plain_equality_text(op, f, fstr)) return;
  std::string text;
  render(text, op, f, noundef != 0, 0);
  vds_filters::text_to_bv(op, text, fstr);
}

void filter2bv_x(Operation *op, Filter *f, struct berval *fstr) {
  filter2bv_undef_x(op, f, 0, fstr);
}

// The text outlives the local operation because it lies on the heap; the caller has to free it
// there.
void filter2bv_undef(Filter *f, int noundef, struct berval *fstr) {
  HeapOperation heap;
  filter2bv_undef_x(&heap.op, f, noundef, fstr);
}

void filter2bv(Filter *f, struct berval *fstr) { filter2bv_undef(f, 0, fstr); }

// Text is encoded to BER and decoded again, so it passes through the same decoder as a client's
// filter. Null covers empty input, text that does not parse and a failed decode alike. op must not
// be null.
Filter *str2filter_x(Operation *op, const char *str) {
  vds_log(VDS_LOG_FILTER, "str2filter \"%s\"\n", str != nullptr ? str : "");
  if (str == nullptr || *str == '\0') return nullptr;
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) return nullptr;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  // Set before anything is written, so that the element's buffer comes from the operation's
  // context.
  if (memctx != nullptr) ber_set_option(ber, LBER_OPT_BER_MEMCTX, &memctx);
  Filter *f = nullptr;
  if (ldap_pvt_put_filter(ber, str) >= 0) {
    // Turns the element from writing to reading, so decoding starts at the first byte just
    // encoded.
    ber_reset(ber, 1);
    const char *text = nullptr;
    if (get_filter(op, ber, &f, &text) != 0) f = nullptr;
  }
  ber_free(ber, 1);
  return f;
}

// The tree is made on the heap and has to be freed there, not through an operation with its own
// memory context.
Filter *str2filter(const char *str) {
  HeapOperation heap;
  return str2filter_x(&heap.op, str);
}
