// Set operations and the interpreter of set expressions.
#include <cctype>
#include <cstring>

#include "access/acl_set.h"
#include "base/log.h"
#include "core/operation.h"
#include "schema/attribute_description.h"
#include "model/dn.h"
#include "model/entry.h"

namespace {

// Evaluates set expressions in one left-to-right pass, keeping sets and pending operators on a
// fixed stack and joining a pair as soon as the next operator or closing parenthesis arrives. A
// set is an array ended by an entry whose bv_val is null, allocated in the memory context of the
// cookie's operation. Joins, chases and parent steps consume the sets they receive, except
// operands flagged as borrowed, so a set has one holder at a time: a local variable or the stack.
// vds_set_filter is the entry point and turns the outcome into 1, 0 or -1.
constexpr int kStackSize = 64;

// Allocation and release both ask this function for the context, so memory taken with a cookie
// must be released with a cookie of the same operation. The context is null without a cookie,
// operation or header.
void *memctx_of(SetCookie *cookie) {
  Operation *op = cookie != nullptr ? cookie->set_op : nullptr;
  return op != nullptr && op->o_hdr != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr;
}

BervalArray new_set(SetCookie *cookie, int capacity = 0) {
  // The extra slot is the terminator. The array comes zeroed, so a new set is already empty and
  // stays terminated while its slots are filled in order.
  return static_cast<BervalArray>(
      ber_memcalloc_x(static_cast<ber_len_t>(capacity) + 1, sizeof(berval), memctx_of(cookie)));
}

bool set_contains(BervalArray set, const berval &v) {
  // The comparison is by length and exact bytes, so two DNs match only when both are in the same
  // normalized form.
  for (berval *p = set; p != nullptr && p->bv_val != nullptr; ++p)
    if (p->bv_len == v.bv_len && std::memcmp(p->bv_val, v.bv_val, v.bv_len) == 0) return true;
  return false;
}

// Appends a value whose storage the set takes over; the set grows by one.
void set_push(SetCookie *cookie, BervalArray *set, berval v) {
  // Room is needed for the old values, the new one and a terminator: with n = 3 the array grows to
  // 5 slots. A null set counts as 0. The array may move, so callers must go on with the pointer
  // written back.
  const int n = vds_set_size(*set);
  *set = static_cast<BervalArray>(
      ber_memrealloc_x(*set, (static_cast<ber_len_t>(n) + 2) * sizeof(berval), memctx_of(cookie)));
  (*set)[n] = v;
  (*set)[n + 1] = berval{0, nullptr};
}

berval copy_of(SetCookie *cookie, const berval &v) {
  berval out{0, nullptr};
  ber_dupbv_x(&out, &v, memctx_of(cookie));
  return out;
}

// The set with its array and values owned, copying what is borrowed (flags in the right
// operand's positions).
BervalArray owned(SetCookie *cookie, BervalArray set, unsigned flags) {
  if (set == nullptr) return nullptr;
  if ((flags & (SET_OP_RIGHT_ARRAY_BORROWED | SET_OP_RIGHT_VALUES_BORROWED)) == 0) return set;
  BervalArray out = new_set(cookie, vds_set_size(set));
  int i = 0;
  for (berval *p = set; p->bv_val != nullptr; ++p, ++i)
    out[i] = (flags & SET_OP_RIGHT_VALUES_BORROWED) != 0 ? copy_of(cookie, *p) : *p;
  // With only the values borrowed, they were copied above and the old array is released. With only
  // the array borrowed, it is left alone and its values move into the new one.
  if ((flags & SET_OP_RIGHT_ARRAY_BORROWED) == 0) ber_memfree_x(set, memctx_of(cookie));
  return out;
}

void log_set(BervalArray set) {
  if (!vds_log_on(VDS_LOG_ACL)) return;
  if (vds_set_isempty(set)) {
    vds_log(VDS_LOG_ACL, "  ACL set: empty\n");
    return;
  }
  long i = 0;
  for (berval *p = set; p->bv_val != nullptr; ++p, ++i)
    vds_log(VDS_LOG_ACL, "  ACL set[%ld]=%s\n", i, p->bv_val);
}

BervalArray join_union(SetCookie *cookie, BervalArray l, unsigned lf, BervalArray r,
                       unsigned rf) {
  if (vds_set_isempty(l)) {
    // A null right operand means that nothing was gathered. The left set is kept, or an empty one
    // made, so a union has a set to return even from two nulls.
    if (r == nullptr) return l != nullptr ? owned(cookie, l, lf) : new_set(cookie);
    vds_set_dispose(cookie, l, lf);
    return owned(cookie, r, rf);
  }
  if (vds_set_isempty(r)) {
    vds_set_dispose(cookie, r, rf);
    return owned(cookie, l, lf);
  }
  // Sized for operands without overlap, so the loops need no growth. The unfilled tail stays zero,
  // which lets set_contains search the array while it is being filled.
  BervalArray out = new_set(cookie, vds_set_size(l) + vds_set_size(r));
  int n = 0;
  for (berval *p = l; p->bv_val != nullptr; ++p)
    out[n++] = (lf & SET_OP_RIGHT_VALUES_BORROWED) != 0 ? copy_of(cookie, *p) : *p;
  for (berval *p = r; p->bv_val != nullptr; ++p) {
    // Right values are tested against all that is already in out: {a, b} with {b, c, c} gives {a,
    // b, c}. An owned duplicate is freed here because it does not move to the result. Duplicates
    // within the left operand are kept.
    if (set_contains(out, *p)) {
      if ((rf & SET_OP_RIGHT_VALUES_BORROWED) == 0) ber_memfree_x(p->bv_val, memctx_of(cookie));
      continue;
    }
    out[n++] = (rf & SET_OP_RIGHT_VALUES_BORROWED) != 0 ? copy_of(cookie, *p) : *p;
  }
  out[n] = berval{0, nullptr};
  // The values now belong to the result: only the arrays are left to release.
  if ((lf & SET_OP_RIGHT_ARRAY_BORROWED) == 0) ber_memfree_x(l, memctx_of(cookie));
  if ((rf & SET_OP_RIGHT_ARRAY_BORROWED) == 0) ber_memfree_x(r, memctx_of(cookie));
  return out;
}

BervalArray join_intersection(SetCookie *cookie, BervalArray l, unsigned lf, BervalArray r,
                              unsigned rf) {
  if (vds_set_isempty(l) || vds_set_isempty(r)) {
    vds_set_dispose(cookie, l, lf);
    vds_set_dispose(cookie, r, rf);
    return new_set(cookie);
  }
  // The smaller operand is filtered and the other is only searched; equal sizes pick the right
  // one. Each set must keep its own flags through the swap.
  const bool left_smaller = vds_set_size(l) < vds_set_size(r);
  // The loop below frees values and rewrites the array, so both must be owned first.
  BervalArray result = owned(cookie, left_smaller ? l : r, left_smaller ? lf : rf);
  BervalArray other = left_smaller ? r : l;
  const unsigned of = left_smaller ? rf : lf;
  int n = vds_set_size(result);
  for (int i = 0; i < n;) {
    if (set_contains(other, result[i])) {
      ++i;
      continue;
    }
    // The last value fills the gap and i stays put, so the moved value is tested too: when a has
    // no match, {a, b, c} becomes {c, b}. The order of values is therefore not kept.
    ber_memfree_x(result[i].bv_val, memctx_of(cookie));
    result[i] = result[n - 1];
    result[--n] = berval{0, nullptr};
  }
  vds_set_dispose(cookie, other, of);
  return result;
}

BervalArray join_concatenation(SetCookie *cookie, BervalArray l, unsigned lf, BervalArray r,
                               unsigned rf) {
  BervalArray out = new_set(cookie);
  if (!vds_set_isempty(l) && !vds_set_isempty(r)) {
    // Each left value is followed by each right one: {a, b} with {x, y} gives ax, ay, bx, by. If
    // either operand is empty, so is the result.
    for (berval *a = l; a->bv_val != nullptr; ++a) {
      for (berval *b = r; b->bv_val != nullptr; ++b) {
        berval v{a->bv_len + b->bv_len, nullptr};
        v.bv_val = static_cast<char *>(ber_memalloc_x(v.bv_len + 1, memctx_of(cookie)));
        std::memcpy(v.bv_val, a->bv_val, a->bv_len);
        std::memcpy(v.bv_val + a->bv_len, b->bv_val, b->bv_len);
        v.bv_val[v.bv_len] = '\0';
        // Different pairs can spell the same value, as "a" + "bc" and "ab" + "c" do, so a repeat
        // is freed rather than added.
        if (set_contains(out, v)) {
          ber_memfree_x(v.bv_val, memctx_of(cookie));
          continue;
        }
        set_push(cookie, &out, v);
      }
    }
  }
  vds_set_dispose(cookie, l, lf);
  vds_set_dispose(cookie, r, rf);
  return out;
}

}  // namespace

int vds_set_size(BervalArray set) {
  int n = 0;
  // Only a null bv_val ends the set. A zero-length value, such as the empty DN, still counts.
  for (berval *p = set; p != nullptr && p->bv_val != nullptr; ++p) ++n;
  return n;
}

int vds_set_isempty(BervalArray set) { return set == nullptr || set[0].bv_val == nullptr; }

// Flags are read in the right operand's positions, so the bits of a left operand must be shifted
// first, as vds_set_join does. Flags of 0 release both values and array.
void vds_set_dispose(SetCookie *cookie, BervalArray set, unsigned flags) {
  if (set == nullptr) return;
  void *ctx = memctx_of(cookie);
  if ((flags & SET_OP_RIGHT_VALUES_BORROWED) == 0)
    for (berval *p = set; p->bv_val != nullptr; ++p) ber_memfree_x(p->bv_val, ctx);
  if ((flags & SET_OP_RIGHT_ARRAY_BORROWED) == 0) ber_memfree_x(set, ctx);
}

BervalArray set_dup(SetCookie *cookie, BervalArray set, unsigned flags) {
  if (set == nullptr) return nullptr;
  // An array that is not borrowed comes back as the same pointer, so the result can be the
  // argument itself.
  if ((flags & SET_OP_RIGHT_ARRAY_BORROWED) == 0) return set;
  BervalArray out = new_set(cookie, vds_set_size(set));
  int i = 0;
  for (berval *p = set; p->bv_val != nullptr; ++p, ++i)
    out[i] = (flags & SET_OP_RIGHT_VALUES_BORROWED) != 0 ? copy_of(cookie, *p) : *p;
  return out;
}

BervalArray vds_set_join(SetCookie *cookie, BervalArray left, unsigned op, BervalArray right) {
  const unsigned rf = op & (SET_OP_RIGHT_ARRAY_BORROWED | SET_OP_RIGHT_VALUES_BORROWED);
  // The left bits sit four places above the right ones: 0x1000 >> 4 is 0x100 and 0x2000 >> 4 is
  // 0x200. The helpers can then test the same two bits for either operand.
  const unsigned lf = (op >> 4) & (SET_OP_RIGHT_ARRAY_BORROWED | SET_OP_RIGHT_VALUES_BORROWED);
  BervalArray result = nullptr;
  switch (op & 0xff) {
    case '|':
      result = join_union(cookie, left, lf, right, rf);
      break;
    case '&':
      result = join_intersection(cookie, left, lf, right, rf);
      break;
    case '+':
      result = join_concatenation(cookie, left, lf, right, rf);
      break;
    default:
      // The operands are consumed even here, so a caller that gets null has nothing left to
      // release.
      vds_set_dispose(cookie, left, lf);
      vds_set_dispose(cookie, right, rf);
      return nullptr;
  }
  log_set(result);
  return result;
}

BervalArray set_chase(SetGatherFunc *gatherer, SetCookie *cookie, BervalArray set,
                      AttributeDescription *desc, int closure) {
  if (set == nullptr) return new_set(cookie);
  // Ownership of the set has passed to this function, so an empty one is simply handed back.
  if (set[0].bv_val == nullptr) return set;
  BervalArray result = new_set(cookie);
  // The gatherer's set is joined without borrowed flags, so a gatherer must give away both array
  // and values. A null from it adds nothing.
  for (berval *p = set; p->bv_val != nullptr; ++p)
    result = vds_set_join(cookie, result, '|', gatherer(cookie, p, desc));
  vds_set_dispose(cookie, set, 0);
  if (closure) {
    // The union keeps the result's values in front and in order, so the walk also reaches
    // the values each pass adds.
    for (int i = 0; result != nullptr && result[i].bv_val != nullptr; ++i) {
      // The struct is copied because the join can replace the array; the bytes stay valid, since
      // the union moves owned left values. Cycles end: if a leads to b and b back to a, the second
      // a is a duplicate, nothing is added and i reaches the end.
      berval name = result[i];
      result = vds_set_join(cookie, result, '|', gatherer(cookie, &name, desc));
    }
  }
  return result;
}

BervalArray set_parents(SetCookie *cookie, BervalArray set) {
  if (set == nullptr) return new_set(cookie);
  if (set[0].bv_val == nullptr) return set;
  BervalArray result = new_set(cookie);
  for (berval *p = set; p->bv_val != nullptr; ++p) {
    // The chain holds the value itself, then its ancestors up to the empty DN: dc=a,dc=b gives
    // dc=a,dc=b, then dc=b, then the empty DN.
    BervalArray chain = new_set(cookie);
    berval dn = *p;
    for (;;) {
      if (!set_contains(chain, dn)) set_push(cookie, &chain, copy_of(cookie, dn));
      // Tested after the push so that the empty DN is included, and before dnParent so that it is
      // not asked for the parent of nothing.
      if (dn.bv_len == 0) break;
      berval parent;
      dnParent(&dn, &parent);
      dn = parent;
    }
    result = vds_set_join(cookie, result, '|', chain);
  }
  vds_set_dispose(cookie, set, 0);
  return result;
}

BervalArray set_parent(SetCookie *cookie, BervalArray set, int level) {
  if (set == nullptr) return new_set(cookie);
  if (set[0].bv_val == nullptr) return set;
  BervalArray result = new_set(cookie);
  for (berval *p = set; p->bv_val != nullptr; ++p) {
    berval dn = *p;
    // The climb stops early at the empty DN: from dc=a,dc=b, level 1 gives dc=b and level 5 gives
    // the empty DN.
    for (int i = 0; i < level && dn.bv_len != 0; ++i) {
      berval parent;
      dnParent(&dn, &parent);
      dn = parent;
    }
    // Siblings share a parent, so the result can hold fewer values than the input.
    if (!set_contains(result, dn)) set_push(cookie, &result, copy_of(cookie, dn));
  }
  vds_set_dispose(cookie, set, 0);
  return result;
}

namespace {

// The interpreter's stack: sets and markers ('(' open group, '/' attribute step, or an
// operator). Everything on it is released when the evaluation fails.
class SetStack {
 public:
  explicit SetStack(SetCookie *cookie) : cookie_(cookie) {}
  ~SetStack() {
    // A set that has been popped is no longer covered here; whoever holds it must release it or
    // push it back.
    while (n_ > 0) {
      --n_;
      if (items_[n_].marker == 0) vds_set_dispose(cookie_, items_[n_].set, 0);
    }
  }
  // A copy would hold the same set pointers and release them a second time.
  SetStack(const SetStack &) = delete;
  SetStack &operator=(const SetStack &) = delete;

  bool empty() const { return n_ == 0; }
  int size() const { return n_; }
  bool top_is_set() const { return n_ > 0 && items_[n_ - 1].marker == 0; }
  // A set also yields '\0', because sets carry marker 0; top_is_set tells it from an empty stack.
  char top_marker() const { return n_ > 0 ? items_[n_ - 1].marker : '\0'; }

  // Pushing onto a full stack fails; a set that cannot be pushed is released.
  bool push_set(BervalArray set) {
    // Sets and markers share the 64 slots. Nesting such as "a | (b | (c" takes three per level:
    // the left set, the operator and the parenthesis.
    if (n_ == kStackSize) {
      vds_set_dispose(cookie_, set, 0);
      return false;
    }
    items_[n_++] = Item{0, set};
    return true;
  }
  bool push_marker(char c) {
    if (n_ == kStackSize) return false;
    items_[n_++] = Item{c, nullptr};
    return true;
  }
  // The top set, taken off; false when the top is no set.
  bool pop_set(BervalArray *set) {
    if (!top_is_set()) return false;
    *set = items_[--n_].set;
    return true;
  }
  // The top marker, taken off; '\0' when the top is a set or there is none.
  char pop_marker() {
    if (n_ == 0 || items_[n_ - 1].marker == 0) return '\0';
    return items_[--n_].marker;
  }

 private:
  struct Item {
    char marker;  // 0 for a set
    BervalArray set;
  };
  SetCookie *cookie_;
  Item items_[kStackSize];
  int n_ = 0;
};

bool is_operator(char c) { return c == '&' || c == '|' || c == '+'; }

// Takes "left operator" off the stack and joins it with right: false on any mismatch.
bool reduce(SetCookie *cookie, SetStack *stack, BervalArray *right) {
  // The right operand is consumed in every case: released and nulled on failure, replaced by the
  // joined set on success. Callers can return at once when this fails.
  const char op = stack->pop_marker();
  if (!is_operator(op)) {
    vds_set_dispose(cookie, *right, 0);
    *right = nullptr;
    return false;
  }
  BervalArray left = nullptr;
  if (!stack->pop_set(&left)) {
    vds_set_dispose(cookie, *right, 0);
    *right = nullptr;
    return false;
  }
  *right = vds_set_join(cookie, left, static_cast<unsigned char>(op), *right);
  return *right != nullptr;
}

bool name_char(char c) {
  // The hyphen is left out because it can also begin "->"; evaluate decides by the character that
  // follows it.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ';';
}

BervalArray one_value_set(SetCookie *cookie, const char *text, ber_len_t len) {
  // Length 0 gives a set with one empty value, which is not the same as an empty set.
  BervalArray set = new_set(cookie, 1);
  set[0].bv_len = len;
  set[0].bv_val = static_cast<char *>(ber_memalloc_x(len + 1, memctx_of(cookie)));
  std::memcpy(set[0].bv_val, text, len);
  set[0].bv_val[len] = '\0';
  return set;
}

// The expression proper: the final set, or false on any error.
bool evaluate(SetGatherFunc *gatherer, SetCookie *cookie, const berval &text, berval *user,
              berval *target, BervalArray *result) {
  SetStack stack(cookie);
  const char *s = text.bv_val;
  const ber_len_t len = text.bv_len;
  for (ber_len_t i = 0; i < len; ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '(') {
      // A group may open only where an operand is due; a set on top means that an operator is
      // lacking, as in "this (user)".
      if (stack.top_is_set() || !stack.push_marker('(')) return false;
    } else if (is_operator(c)) {
      BervalArray set = nullptr;
      if (!stack.pop_set(&set)) return false;
      // Operators have no precedence and join from the left: a | b & c is (a | b) & c. The waiting
      // pair is joined before the new operator is stacked, so each group has at most one operator
      // waiting.
      if (!stack.empty() && stack.top_marker() != '(') {
        if (stack.top_is_set()) {
          vds_set_dispose(cookie, set, 0);
          return false;
        }
        if (!reduce(cookie, &stack, &set)) return false;
      }
      // push_set either gives the set to the stack or releases it, so no cleanup is due when
      // either push fails.
      if (!stack.push_set(set) || !stack.push_marker(c)) return false;
    } else if (c == ')') {
      BervalArray set = nullptr;
      if (!stack.pop_set(&set)) return false;
      // With no operator waiting, as in "(this)", the parenthesis is already on top and there is
      // nothing to join.
      if (stack.top_marker() != '(') {
        if (!reduce(cookie, &stack, &set)) return false;
      }
      if (stack.pop_marker() != '(') {
        vds_set_dispose(cookie, set, 0);
        return false;
      }
      if (!stack.push_set(set)) return false;
    } else if (c == '/') {
      if (!stack.top_is_set() || !stack.push_marker('/')) return false;
    } else if (c == '-') {
      // After '/', a hyphen starts a climb: "/-2" goes up two levels and "/-*" collects all
      // ancestors. Elsewhere only "->" is accepted, as another spelling of '/'.
      const char next = i + 1 < len ? s[i + 1] : '\0';
      if (stack.top_marker() == '/' &&
          (next == '*' || std::isdigit(static_cast<unsigned char>(next)))) {
        stack.pop_marker();
        BervalArray set = nullptr;
        if (!stack.pop_set(&set)) return false;
        if (next == '*') {
          ++i;
          set = set_parents(cookie, set);
        } else {
          int n = 0;
          while (i + 1 < len && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            n = n * 10 + (s[++i] - '0');
            // Clamping after each digit also keeps the next step within int: 8192 * 10 + 9 is
            // 81929.
            if (n > 8192) n = 8192;  // deeper than any DN
          }
          // A climb of 0 leaves the set as it is.
          if (n != 0) set = set_parent(cookie, set, n);
        }
        if (set == nullptr || !stack.push_set(set)) return false;
      } else {
        if (next != '>') return false;
        ++i;
        if (!stack.top_is_set() || !stack.push_marker('/')) return false;
      }
    } else if (c == '[') {
      if (stack.top_is_set() || stack.top_marker() == '/') return false;
      const char *end = static_cast<const char *>(std::memchr(s + i + 1, ']', len - i - 1));
      if (end == nullptr) return false;
      // The literal is taken byte for byte, spaces included, so a DN in it matches only if written
      // in normalized form.
      const ber_len_t n = static_cast<ber_len_t>(end - (s + i + 1));
      if (!stack.push_set(one_value_set(cookie, s + i + 1, n))) return false;
      // This leaves i on the closing bracket, and the loop steps past it: "[abc]" at i = 0 has n =
      // 3 and ends with i = 4.
      i += n + 1;
    } else if (std::isalnum(static_cast<unsigned char>(c))) {
      ber_len_t j = i + 1;
      // A hyphen belongs to the name only when a name character or another hyphen follows. In
      // "this->member" the name ends at "this", because '>' follows the hyphen.
      while (j < len) {
        const char d = s[j];
        if (name_char(d)) {
          ++j;
        } else if (d == '-' && j + 1 < len && (name_char(s[j + 1]) || s[j + 1] == '-')) {
          ++j;
        } else {
          break;
        }
      }
      // Points into the expression and is not NUL-terminated there; only bv_len bounds it.
      berval name{j - i, const_cast<char *>(s + i)};
      i = j - 1;
      auto is = [&](const char *word) {
        // The two keywords are case-sensitive. Another spelling is taken for an attribute name,
        // which needs a '/' or "->" before it.
        return name.bv_len == std::strlen(word) && std::memcmp(name.bv_val, word, name.bv_len) == 0;
      };
      if (is("this") || is("user")) {
        if (stack.top_is_set() || stack.top_marker() == '/') return false;
        berval *dn = is("this") ? target : user;
        // An empty user DN is an error, not an empty set, so "user | [x]" fails as a whole for an
        // anonymous requester. An empty target DN is accepted.
        if (dn == nullptr || dn->bv_val == nullptr || (dn == user && dn->bv_len == 0))
          return false;
        if (!stack.push_set(one_value_set(cookie, dn->bv_val, dn->bv_len))) return false;
      } else {
        if (stack.pop_marker() != '/') return false;
        AttributeDescription *ad = nullptr;
        const char *why = nullptr;
        if (vds_bv2ad(&name, &ad, &why) != 0) return false;
        BervalArray set = nullptr;
        if (!stack.pop_set(&set)) return false;
        int closure = 0;
        // The '*' must touch the name; after a space it would reach the final branch and fail.
        if (i + 1 < len && s[i + 1] == '*') {
          closure = 1;
          ++i;
        }
        set = set_chase(gatherer, cookie, set, ad, closure);
        if (set == nullptr || !stack.push_set(set)) return false;
      }
    } else {
      return false;
    }
  }
  BervalArray set = nullptr;
  if (!stack.pop_set(&set)) return false;
  // Earlier operators were joined as they were read, so at most one is still waiting.
  if (!stack.empty() && !reduce(cookie, &stack, &set)) return false;
  // What remains here comes from an unclosed parenthesis, as in "(this | user".
  if (!stack.empty()) {
    vds_set_dispose(cookie, set, 0);
    return false;
  }
  *result = set;
  return true;
}

}  // namespace

int vds_set_filter(SetGatherFunc *gatherer, SetCookie *cookie, berval *text, berval *user,
                   berval *target, BervalArray *results) {
  // Cleared first, so the caller finds null after any error.
  if (results != nullptr) *results = nullptr;
  if (text == nullptr || text->bv_val == nullptr) return -1;
  BervalArray set = nullptr;
  if (!evaluate(gatherer, cookie, *text, user, target, &set)) return -1;
  const int rc = vds_set_isempty(set) ? 0 : 1;
  // The caller takes over the set and releases it with vds_set_dispose and flags of 0.
  if (results != nullptr)
    *results = set;
  else
    vds_set_dispose(cookie, set, 0);
  return rc;
}
