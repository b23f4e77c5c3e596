// Substitution templates: literal pieces around submatch references, built-in lookups and map
// calls, parsed once when a rule is compiled and expanded into one exact buffer.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "rewrite-int.h"

using namespace rewrite_detail;

namespace {

// Turns a rule's result text into a RewriteSubst and later expands it against a regex match. A
// template alternates literal pieces with references, so n references go with n + 1 pieces.
// rewrite_subst_compile gathers both in a SubstBuilder, whose finish copies them into C records
// that rewrite_subst_destroy frees. rewrite_subst_apply calls expand, which computes the value of
// each reference, adds up the lengths and then writes pieces and values in turn. The key of a map
// call can itself be a template, so expand recurses.
bool is_escape(char c) { return c == '%' || c == '$'; }

// The template under construction; released whole unless handed out.
struct SubstBuilder {
  // Starts with one empty piece, and add appends another after each reference, so literal text
  // goes to pieces.back(). The text "a%1%2b" gives the pieces "a", "" and "b".
  std::vector<std::string> pieces{std::string()};
  // The builder owns the maps in these references until finish hands them over.
  std::vector<RewriteSubmatch> refs;

  ~SubstBuilder() {
    for (RewriteSubmatch &ref : refs) release(ref);
  }

  // Picks the destroy function by the parser that made the map; a plain submatch owns nothing.
  // rewrite_subst_destroy uses it too, on finished templates.
  static void release(RewriteSubmatch &ref) {
    if (ref.ls_type == REWRITE_SUBMATCH_XMAP) {
      rewrite_xmap_destroy(&ref.ls_map);
    } else if (ref.ls_type == REWRITE_SUBMATCH_MAP) {
      rewrite_map_destroy(&ref.ls_map);
    }
  }

  void add(const RewriteSubmatch &ref) {
    refs.push_back(ref);
    pieces.emplace_back();
  }

  // Moves everything into a template record; NULL without memory (the builder keeps what it
  // holds and releases it).
  RewriteSubst *finish() {
    auto *subst = static_cast<RewriteSubst *>(ber_memcalloc(1, sizeof(RewriteSubst)));
    if (subst == nullptr) return nullptr;
    // The array must start zeroed, because the cleanup below frees bv_val of all pieces, including
    // those the copy loop did not reach.
    subst->lt_subs = static_cast<berval *>(ber_memcalloc(pieces.size(), sizeof(berval)));
    if (!refs.empty()) {
      subst->lt_submatch =
          static_cast<RewriteSubmatch *>(ber_memcalloc(refs.size(), sizeof(RewriteSubmatch)));
    }
    bool ok = subst->lt_subs != nullptr && (refs.empty() || subst->lt_submatch != nullptr);
    for (size_t i = 0; ok && i < pieces.size(); ++i) {
      // An empty piece keeps a null bv_val, which expand skips.
      if (pieces[i].empty()) continue;
      ok = ber_mem2bv(pieces[i].data(), pieces[i].size(), 1, &subst->lt_subs[i]) != nullptr;
      subst->lt_subs_len += pieces[i].size();
    }
    if (!ok) {
      for (size_t i = 0; subst->lt_subs != nullptr && i < pieces.size(); ++i) {
        ber_memfree(subst->lt_subs[i].bv_val);
      }
      ber_memfree(subst->lt_subs);
      ber_memfree(subst->lt_submatch);
      ber_memfree(subst);
      return nullptr;
    }
    // Nothing can fail from here on, so the maps change owner now. Clearing refs keeps the
    // destructor from destroying maps that the template holds.
    for (size_t i = 0; i < refs.size(); ++i) subst->lt_submatch[i] = refs[i];
    subst->lt_num_submatch = static_cast<int>(refs.size());
    refs.clear();
    return subst;
  }
};

// The values computed for the references of one expansion, released on every path.
struct Values {
  // Entries start out null, so when expand fails part-way the destructor frees just the values
  // computed so far.
  std::vector<berval> v;
  explicit Values(size_t n) : v(n, berval BER_BVNULL) {}
  ~Values() {
    for (berval &bv : v) ber_memfree(bv.bv_val);
  }
};

// A group that took no part in the match has rm_so -1 and gives an allocated empty string, since
// rewrite_xmap_apply refuses a key with a null bv_val. Offsets 2 and 5 copy the three bytes at 2
// to 4. The index n is used unchecked, so match needs an entry for each digit in the template.
bool copy_submatch(const char *string, const regmatch_t *match, int n, berval *out) {
  const regmatch_t &m = match[n];
  if (m.rm_so < 0 || m.rm_eo < m.rm_so) return ber_mem2bv("", 0, 1, out) != nullptr;
  return ber_mem2bv(string + m.rm_so, static_cast<ber_len_t>(m.rm_eo - m.rm_so), 1, out) !=
         nullptr;
}

// Whether the reference is a call of a map of the type "ldap", whose key is a search filter.
bool takes_filter(const RewriteMap *map) {
  // The type is tested first because the cast below is valid only for a built-in map; the mapper's
  // address then tells the ldap map from other built-ins.
  if (map->lm_type != REWRITE_MAP_BUILTIN || map->lm_data == nullptr) return false;
  return static_cast<const RewriteBuiltinMap *>(map->lm_data)->lb_mapper == &rewrite_ldap_mapper;
}

// Replaces *value by its escaped form as a filter value; false without memory.
bool escape_for_filter(berval *value) {
  if (value->bv_len == 0) return true;
  berval escaped = BER_BVNULL;
  // On failure *value is left as it was and still belongs to the caller. On success "a*b" becomes
  // "a\2ab" and the old buffer is freed.
  if (ldap_bv2escaped_filter_value(value, &escaped) != 0) return false;
  ber_memfree(value->bv_val);
  *value = escaped;
  return true;
}

// Expands a template. With filter_values, the text taken from the rewritten string (its
// submatches, as they stand or looked up) is escaped as filter values, so that the template's
// own text alone gives the filter its structure.
int expand(RewriteInfo *info, RewriteOp *op, RewriteSubst *subst, const char *string,
           const regmatch_t *match, berval *val, bool filter_values);

}  // namespace

RewriteSubst *rewrite_subst_compile(RewriteInfo *info, const char *result) {
  BER_ASSERT(info != nullptr && result != nullptr);
  SubstBuilder builder;
  try {
    for (const char *p = result; *p != '\0';) {
      if (!is_escape(*p)) {
        builder.pieces.back() += *p++;
        continue;
      }
      // For an escape character that ends the text, c is the terminating zero, which fits none of
      // the branches below, so the compile fails.
      const char c = p[1];
      if (is_escape(c)) {
        builder.pieces.back() += c;
        p += 2;
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        RewriteSubmatch ref{};
        // One digit is read: "%12" means submatch 1 followed by the literal "2".
        ref.ls_submatch = c - '0';
        if (p[2] == '{') {
          const char *end = nullptr;
          ref.ls_type = REWRITE_SUBMATCH_XMAP;
          // Parsing starts after the digit and the brace, and end is set just past the closing
          // brace, so "%1{xpasswd}x" goes on at the last "x".
          ref.ls_map = rewrite_xmap_parse(info, p + 3, &end);
          // Leaving here runs the builder's destructor, which releases the maps parsed so far.
          if (ref.ls_map == nullptr) return nullptr;
          p = end;
        } else {
          ref.ls_type = REWRITE_SUBMATCH_ASIS;
          p += 2;
        }
        builder.add(ref);
      } else if (c == '{') {
        const char *end = nullptr;
        RewriteSubmatch ref{};
        ref.ls_type = REWRITE_SUBMATCH_MAP;
        ref.ls_map = rewrite_map_parse(info, p + 2, &end);
        if (ref.ls_map == nullptr) return nullptr;
        builder.add(ref);
        p = end;
      } else {
        return nullptr;
      }
    }
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  return builder.finish();
}

int rewrite_subst_apply(RewriteInfo *info, RewriteOp *op, RewriteSubst *subst,
                        const char *string, const regmatch_t *match, berval *val) {
  BER_ASSERT(info != nullptr && op != nullptr && subst != nullptr && string != nullptr);
  // val must come in empty because expand resets it without freeing, and a buffer held there would
  // be lost.
  BER_ASSERT(match != nullptr && val != nullptr && val->bv_val == nullptr);
  return expand(info, op, subst, string, match, val, false);
}

namespace {

int expand(RewriteInfo *info, RewriteOp *op, RewriteSubst *subst, const char *string,
           const regmatch_t *match, berval *val, bool filter_values) {
  BER_BVZERO(val);

  const size_t n = static_cast<size_t>(subst->lt_num_submatch);
  Values values(n);
  // Starts from the literal total stored by finish; the loop adds the length of each value, so one
  // allocation holds the whole result.
  uint64_t len = subst->lt_subs_len;
  for (size_t i = 0; i < n; ++i) {
    const RewriteSubmatch &ref = subst->lt_submatch[i];
    switch (ref.ls_type) {
      case REWRITE_SUBMATCH_ASIS:
        if (!copy_submatch(string, match, ref.ls_submatch, &values.v[i])) {
          return REWRITE_REGEXEC_FAILED;
        }
        if (filter_values && !escape_for_filter(&values.v[i])) return REWRITE_REGEXEC_FAILED;
        break;
      case REWRITE_SUBMATCH_XMAP: {
        berval key = BER_BVNULL;
        if (!copy_submatch(string, match, ref.ls_submatch, &key)) return REWRITE_REGEXEC_FAILED;
        int rc = rewrite_xmap_apply(info, op, ref.ls_map, &key, &values.v[i]);
        // Freed before rc is tested, so that neither outcome leaks the key.
        ber_memfree(key.bv_val);
        if (rc != LDAP_SUCCESS) return REWRITE_REGEXEC_FAILED;
        if (filter_values && !escape_for_filter(&values.v[i])) return REWRITE_REGEXEC_FAILED;
        break;
      }
      case REWRITE_SUBMATCH_MAP: {
        berval key = BER_BVNULL;
        if (ref.ls_map->lm_subst != nullptr) {
          // The key template sees the same string and match, so a digit inside a map call refers
          // to the submatches of the rule itself.
          int rc = expand(info, op, ref.ls_map->lm_subst, string, match, &key,
                          takes_filter(ref.ls_map));
          if (rc != REWRITE_REGEXEC_SUCCESS) return rc;
        } else if (ber_mem2bv("", 0, 1, &key) == nullptr) {
          return REWRITE_REGEXEC_FAILED;
        }
        int rc = rewrite_map_apply(info, op, ref.ls_map, &key, &values.v[i]);
        ber_memfree(key.bv_val);
        if (rc != LDAP_SUCCESS) return REWRITE_REGEXEC_FAILED;
        break;
      }
      default:
        return REWRITE_REGEXEC_FAILED;
    }
    len += values.v[i].bv_len;
  }

  char *out = static_cast<char *>(ber_memalloc(len + 1));
  if (out == nullptr) return REWRITE_REGEXEC_FAILED;
  char *p = out;
  // Runs up to and including n, as there is one more piece than values: for n = 2 the order is
  // piece 0, value 0, piece 1, value 1, piece 2.
  for (size_t i = 0; i <= n; ++i) {
    const berval &piece = subst->lt_subs[i];
    if (piece.bv_val != nullptr) {
      p = static_cast<char *>(lutil_memcopy(p, piece.bv_val, piece.bv_len));
    }
    if (i < n && values.v[i].bv_val != nullptr) {
      p = static_cast<char *>(lutil_memcopy(p, values.v[i].bv_val, values.v[i].bv_len));
    }
  }
  *p = '\0';
  val->bv_val = out;
  val->bv_len = static_cast<ber_len_t>(p - out);
  return REWRITE_REGEXEC_SUCCESS;
}

}  // namespace

int rewrite_subst_destroy(RewriteSubst **substp) {
  BER_ASSERT(substp != nullptr);
  RewriteSubst *subst = *substp;
  // The pointer is nulled at the end, so a second call on it stops here.
  if (subst == nullptr) return 0;
  for (int i = 0; i < subst->lt_num_submatch; ++i) SubstBuilder::release(subst->lt_submatch[i]);
  for (int i = 0; i <= subst->lt_num_submatch; ++i) ber_memfree(subst->lt_subs[i].bv_val);
  ber_memfree(subst->lt_subs);
  ber_memfree(subst->lt_submatch);
  ber_memfree(subst);
  *substp = nullptr;
  return 0;
}
