// Freeing and copying filter trees, and the memory they are made in.
#include <cstring>

#include "base/log.h"
#include "core/filter.h"
#include "core/filter_internal.h"
#include "core/operation.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"

using vds_filters::FilterMemory;

namespace {

// Releases and duplicates filter trees through a FilterMemory, the pair of allocator functions and
// context that the helpers are given, so the same code serves an operation's memory and other
// contexts. Freeing loops in free_tree over a pending list that free_contents fills, while copying
// recurses in copy_tree down to a fixed depth. Both choose by the masked f_kind and leave
// assertions to their own helpers. A tree has to be released with the memory it was made in.
void free_value(const FilterMemory &mem, berval *value) {
  mem.free(value->bv_val);
  *value = {0, nullptr};
}

// Frees what the node holds but not the node; and, or and not members are put on *pending
// (linked through f_link) to be freed by the caller's loop, so no depth of nesting recurses.
void free_contents(const FilterMemory &mem, Filter *f, Filter **pending) {
  // The mask is stored back into the node, so the default branch logs the bare kind.
  f->f_kind &= FILTER_KIND_MASK;
  switch (f->f_kind) {
    case FILTER_KIND_COMPUTED:
      break;
    case VDS_FILTER_PRESENT:
      mem.free_desc(f->f_desc);
      break;
    case VDS_FILTER_AND:
    case VDS_FILTER_OR:
      if (f->f_list != nullptr) {
        // The whole member list goes in front of *pending, which needs its last link: members a, b
        // and pending c become a, b, c.
        Filter *tail = f->f_list;
        while (tail->f_link != nullptr) tail = tail->f_link;
        tail->f_link = *pending;
        *pending = f->f_list;
      }
      break;
    case VDS_FILTER_NOT:
      // A not has one member and no siblings to lose, so its f_link can be overwritten.
      if (f->f_not != nullptr) {
        f->f_not->f_link = *pending;
        *pending = f->f_not;
      }
      break;
    case VDS_FILTER_EQUALITY:
    case VDS_FILTER_GE:
    case VDS_FILTER_LE:
    case VDS_FILTER_APPROX:
      vds_filters::ava_release(mem, f->f_ava, 1);
      break;
    case VDS_FILTER_SUBSTRINGS:
      vds_filters::ssa_free(mem, f->f_sub, 1);
      break;
    case VDS_FILTER_EXT:
      vds_filters::mra_release(mem, f->f_mra, 1);
      break;
    default:
      vds_log(VDS_LOG_ANY, "filter_free: unknown filter type=%lu\n",
              static_cast<unsigned long>(f->f_kind));
      break;
  }
}

// freeme decides about the root alone; members are freed in either case. With freeme 0 the root's
// pointers are not cleared, so the caller must refill it before using it again.
void free_tree(const FilterMemory &mem, Filter *f, int freeme) {
  if (f == nullptr) return;
  Filter *pending = nullptr;
  free_contents(mem, f, &pending);
  if (freeme) mem.free(f);
  while (pending != nullptr) {
    Filter *member = pending;
    // The link is read before free_contents runs, because that puts the member's own members in
    // front of pending, and before the member itself is freed.
    pending = member->f_link;
    free_contents(mem, member, &pending);
    mem.free(member);
  }
}

// Keeps an absent value (null pointer) apart from an empty one, which becomes a one-byte block
// holding the terminator.
berval copy_value(const FilterMemory &mem, const berval &value) {
  return value.bv_val != nullptr ? mem.dup(value) : berval{0, nullptr};
}

AttributeAssertion *copy_ava(const FilterMemory &mem, const AttributeAssertion *ava) {
  auto *copy = static_cast<AttributeAssertion *>(mem.zalloc(sizeof(AttributeAssertion)));
  copy->ava_desc = mem.copy_desc(ava->ava_desc);
  copy->ava_value = copy_value(mem, ava->ava_value);
  return copy;
}

SubstringsAssertion *copy_ssa(const FilterMemory &mem, const SubstringsAssertion *ssa) {
  auto *copy = static_cast<SubstringsAssertion *>(mem.zalloc(sizeof(SubstringsAssertion)));
  copy->ssa_desc = mem.copy_desc(ssa->ssa_desc);
  copy->ssa_initial = copy_value(mem, ssa->ssa_initial);
  copy->ssa_final = copy_value(mem, ssa->ssa_final);
  if (ssa->ssa_any != nullptr) {
    std::size_t n = 0;
    while (ssa->ssa_any[n].bv_val != nullptr) ++n;
    // The array ends at the first null bv_val, so two any-parts take three slots.
    copy->ssa_any = static_cast<BervalArray>(mem.alloc((n + 1) * sizeof(berval)));
    for (std::size_t i = 0; i < n; ++i) copy->ssa_any[i] = mem.dup(ssa->ssa_any[i]);
    copy->ssa_any[n] = {0, nullptr};
  }
  return copy;
}

// The rule text is placed in the same block, behind the record, which is why mra_release frees no
// text. A text of 5 bytes gives room 6, with the terminator.
MatchingRuleAssertion *copy_mra(const FilterMemory &mem, const MatchingRuleAssertion *mra) {
  const berval &rule_text = mra->mra_rule_text;
  const ber_len_t room = rule_text.bv_val != nullptr ? rule_text.bv_len + 1 : 0;
  auto *copy =
      static_cast<MatchingRuleAssertion *>(mem.zalloc(sizeof(MatchingRuleAssertion) + room));
  *copy = *mra;
  // The record assignment brought over the source's pointers; description and value are replaced
  // here so that the two records can be released independently.
  if (mra->mra_desc != nullptr) copy->mra_desc = mem.copy_desc(mra->mra_desc);
  copy->mra_value = copy_value(mem, mra->mra_value);
  if (room > 0) {
    char *behind = reinterpret_cast<char *>(copy + 1);
    std::memcpy(behind, rule_text.bv_val, rule_text.bv_len);
    behind[rule_text.bv_len] = '\0';
    copy->mra_rule_text = {rule_text.bv_len, behind};
  }
  return copy;
}

Filter *copy_tree(const FilterMemory &mem, const Filter *f, int depth) {
  auto *n = static_cast<Filter *>(mem.zalloc(sizeof(Filter)));
  n->f_kind = f->f_kind;
  // The root has depth 0, so a node exactly at the limit is still copied. Anything deeper becomes
  // a computed leaf with the undefined outcome, which bounds the recursion.
  if (depth > VDS_FILTER_WALK_DEPTH) {
    vds_log(VDS_LOG_ANY, "filter_dup: filter nested deeper than %d levels\n",
            VDS_FILTER_WALK_DEPTH);
    n->f_kind = FILTER_KIND_COMPUTED;
    n->f_outcome = FILTER_OUTCOME_UNDEFINED;
    return n;
  }
  switch (f->f_kind & FILTER_KIND_MASK) {
    case FILTER_KIND_COMPUTED:
      n->f_outcome = f->f_outcome;
      break;
    case VDS_FILTER_PRESENT:
      n->f_desc = mem.copy_desc(f->f_desc);
      break;
    case VDS_FILTER_EQUALITY:
    case VDS_FILTER_GE:
    case VDS_FILTER_LE:
    case VDS_FILTER_APPROX:
      n->f_ava = copy_ava(mem, f->f_ava);
      break;
    case VDS_FILTER_SUBSTRINGS:
      n->f_sub = copy_ssa(mem, f->f_sub);
      break;
    case VDS_FILTER_EXT:
      n->f_mra = copy_mra(mem, f->f_mra);
      break;
    case VDS_FILTER_AND:
    case VDS_FILTER_OR: {
      // tail is the address of the slot the next member goes into, so order is kept and an empty
      // list leaves f_list null.
      Filter **tail = &n->f_list;
      for (const Filter *m = f->f_list; m != nullptr; m = m->f_link) {
        *tail = copy_tree(mem, m, depth + 1);
        tail = &(*tail)->f_link;
      }
      break;
    }
    case VDS_FILTER_NOT:
      if (f->f_not != nullptr) n->f_not = copy_tree(mem, f->f_not, depth + 1);
      break;
    // An unknown kind is copied as a node with zeroed contents.
    default:
      break;
  }
  return n;
}

}  // namespace

FilterMemory FilterMemory::of(Operation *op) {
  if (op == nullptr) return {&vds_sl_mfuncs, nullptr};
  return {op->o_hdr->oh_tmp_mfuncs, op->o_hdr->oh_tmp_memctx};
}

// The terminator is not counted in bv_len: 3 bytes take a block of 4.
berval FilterMemory::dup(const berval &v) const {
  auto *bytes = static_cast<char *>(alloc(v.bv_len + 1));
  if (v.bv_len > 0) std::memcpy(bytes, v.bv_val, v.bv_len);
  bytes[v.bv_len] = '\0';
  return {v.bv_len, bytes};
}

// Only descriptions flagged temporary belong to the filter; the others are shared and stay.
void FilterMemory::free_desc(AttributeDescription *ad) const {
  if (ad != nullptr && (ad->ad_flags & VDS_DESC_TEMPORARY) != 0) free(ad);
}

// A temporary description is rebuilt from its name in this context, so the copy can outlive the
// source. The argument must not be null.
AttributeDescription *FilterMemory::copy_desc(AttributeDescription *ad) const {
  if ((ad->ad_flags & VDS_DESC_TEMPORARY) == 0) return ad;
  return vds_bv2tmp_ad(&ad->ad_name, ctx);
}

// With freeit 0 the record stays with the caller, its value and description cleared.
void vds_filters::ava_release(const FilterMemory &mem, AttributeAssertion *ava, int freeit) {
  free_value(mem, &ava->ava_value);
  mem.free_desc(ava->ava_desc);
  ava->ava_desc = nullptr;
  if (freeit) mem.free(ava);
}

void vds_filters::mra_release(const FilterMemory &mem, MatchingRuleAssertion *mra, int freeit) {
  free_value(mem, &mra->mra_value);
  mem.free_desc(mra->mra_desc);
  mra->mra_desc = nullptr;
  if (freeit) mem.free(mra);
}

void vds_filters::ssa_free(const FilterMemory &mem, SubstringsAssertion *ssa, int freeit) {
  free_value(mem, &ssa->ssa_initial);
  if (ssa->ssa_any != nullptr) ber_bvarray_free_x(ssa->ssa_any, mem.ctx);
  ssa->ssa_any = nullptr;
  free_value(mem, &ssa->ssa_final);
  mem.free_desc(ssa->ssa_desc);
  ssa->ssa_desc = nullptr;
  if (freeit) mem.free(ssa);
}

void ava_free(Operation *op, AttributeAssertion *ava, int freeit) {
  vds_filters::ava_release(FilterMemory::of(op), ava, freeit);
}

void mra_free(Operation *op, MatchingRuleAssertion *mra, int freeit) {
  vds_filters::mra_release(FilterMemory::of(op), mra, freeit);
}

void filter_free_x(Operation *op, Filter *f, int freeme) {
  free_tree(FilterMemory::of(op), f, freeme);
}

void filter_free(Filter *f) {
  if (f == nullptr) return;
  // There is no operation to ask, so the context is looked up from the node's own address.
  free_tree({&vds_sl_mfuncs, vds_sl_context(f)}, f, 1);
}

Filter *filter_dup(Filter *f, void *memctx) {
  if (f == nullptr) return nullptr;
  return copy_tree({&vds_sl_mfuncs, memctx}, f, 0);
}
