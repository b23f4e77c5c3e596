// Entries read from and written as LDIF content records.
#include "model/entry_ldif.h"

#include <strings.h>

#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/run_mode.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/ordered_value.h"
#include "model/value.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

// The lines of one record, position by position: type, value and normalized value, and
// whether the value was allocated for this entry (else it points into the text). Whatever is
// still held here when the parse ends is freed.
class RecordLines {
 public:
  explicit RecordLines(int lines)
      : n_(lines + 1),
        types_(static_cast<berval *>(ch_calloc(n_, sizeof(berval)))),
        vals_(static_cast<berval *>(ch_calloc(n_, sizeof(berval)))),
        nvals_(static_cast<berval *>(ch_calloc(n_, sizeof(berval)))),
        owned_(static_cast<char *>(ch_calloc(n_, 1))) {}
  RecordLines(const RecordLines &) = delete;
  RecordLines &operator=(const RecordLines &) = delete;
  ~RecordLines() {
    for (int i = 0; i < n_; ++i) {
      release_value(i);
      ber_memfree(nvals_[i].bv_val);
    }
    ch_free(types_);
    ch_free(vals_);
    ch_free(nvals_);
    ch_free(owned_);
  }

  berval &type(int i) { return types_[i]; }
  berval &val(int i) { return vals_[i]; }
  berval &nval(int i) { return nvals_[i]; }
  bool owned(int i) const { return owned_[i] != 0; }
  void set_owned(int i, bool owned) { owned_[i] = owned ? 1 : 0; }

  // Frees the value at i when it is owned, and clears it.
  void release_value(int i) {
    if (owned_[i]) ber_memfree(vals_[i].bv_val);
    vals_[i] = {0, nullptr};
    owned_[i] = 0;
  }

  // Moves the line at from to position to, the lines in between moving down one place.
  void move(int from, int to) {
    const berval t = types_[from], v = vals_[from];
    const char o = owned_[from];
    for (int k = from; k > to; --k) {
      types_[k] = types_[k - 1];
      vals_[k] = vals_[k - 1];
      owned_[k] = owned_[k - 1];
    }
    types_[to] = t;
    vals_[to] = v;
    owned_[to] = o;
  }

 private:
  int n_;
  berval *types_;
  berval *vals_;
  berval *nvals_;
  char *owned_;
};

bool same_type_text(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && strncasecmp(a.bv_val, b.bv_val, a.bv_len) == 0;
}

bool is_dn_type(const berval &type) {
  return type.bv_len == 2 && strncasecmp(type.bv_val, "dn", 2) == 0;
}

bool tool_mode() { return (vdsMode & VDS_TOOL_MODE) != 0; }

// Brings the lines of each type together, in the order of the text; groups keep the order of
// their first lines.
void group_lines(RecordLines *lines, int n) {
  for (int i = 0; i < n; ++i) {
    int end = i + 1;
    while (end < n && same_type_text(lines->type(end), lines->type(i))) ++end;
    for (int j = end; j < n; ++j) {
      if (same_type_text(lines->type(j), lines->type(i))) lines->move(j, end++);
    }
    i = end - 1;
  }
}

// The values at positions [first, first + count) as one attribute at the end of the entry's
// list, sorted when its type keeps values sorted: false (logged) for a duplicate of a sorted
// type.
bool build_attribute(Attribute ***tail, AttributeDescription *ad, RecordLines *lines,
                     int first, int count) {
  Attribute *a = attr_alloc(ad);
  a->a_bits = 0;
  a->a_numvals = static_cast<std::uint32_t>(count);
  a->a_vals = static_cast<BervalArray>(ber_memcalloc(count + 1, sizeof(berval)));
  MatchingRule *mr = ad->ad_type->sat_equality;
  const bool normalized = mr != nullptr && mr->smr_normalize != nullptr;
  a->a_nvals = normalized ? static_cast<BervalArray>(ber_memcalloc(count + 1, sizeof(berval)))
                          : a->a_vals;
  for (int k = 0; k < count; ++k) {
    const int i = first + k;
    if (lines->owned(i)) {
      a->a_vals[k] = lines->val(i);
      lines->val(i) = {0, nullptr};
      lines->set_owned(i, false);
    } else {
      ber_dupbv(&a->a_vals[k], &lines->val(i));
    }
    if (normalized) a->a_nvals[k] = std::exchange(lines->nval(i), berval{0, nullptr});
  }
  **tail = a;
  *tail = &a->a_link;

  if ((ad->ad_type->sat_flags & VDS_AT_SORTED_VAL) != 0) {
    const char *text = nullptr;
    int dup = -1;
    const int rc = vds_sort_vals(a, &text, &dup, nullptr);
    if (rc == 0) {
      a->a_bits |= ATTR_SORTED;
    } else if (rc == LDAP_TYPE_OR_VALUE_EXISTS) {
      vds_log(VDS_LOG_ANY, "str2entry: attributeType %s value #%d provided more than once\n",
              ad->ad_name.bv_val, dup);
      return false;
    }
  }
  return true;
}

// The description of a line's type: false (logged) when it resolves to none that may be used.
bool resolve_type(const berval &type, AttributeDescription **ad) {
  const char *text = nullptr;
  // A line that could not be split has no type at all.
  const char *name = type.bv_val != nullptr ? type.bv_val : "";
  *ad = nullptr;
  if (vds_bv2ad(&type, ad, &text) != 0) {
    vds_log(tool_mode() ? VDS_LOG_ANY : VDS_LOG_TRACE, "<= str2entry: str2ad(%s): %s\n", name,
            text);
    if (tool_mode()) return false;
    *ad = nullptr;
    if (vds_bv2undef_ad(&type, ad, &text, 0) != 0) {
      vds_log(VDS_LOG_ANY, "<= str2entry: vds_str2undef_ad(%s): %s\n", name, text);
      return false;
    }
  }
  Syntax *syntax = (*ad)->ad_type->sat_syntax;
  if ((syntax->ssyn_flags & VDS_SYN_BINARY) != 0 && ((*ad)->ad_flags & VDS_DESC_BINARY) == 0) {
    vds_log(VDS_LOG_ANY,
            "str2entry: attributeType %s #%d: needs ';binary' transfer as per syntax %s\n",
            (*ad)->ad_name.bv_val, 0, syntax->syn_oid);
    return false;
  }
  return true;
}

// In tool mode: the value must pass its syntax, and its pretty form replaces it.
bool check_value(AttributeDescription *ad, RecordLines *lines, int i, int number) {
  Syntax *syntax = ad->ad_type->sat_syntax;
  int rc;
  if (syntax->ssyn_pretty != nullptr) {
    berval pretty{0, nullptr};
    rc = ordered_value_pretty(ad, &lines->val(i), &pretty, nullptr);
    if (rc == 0) {
      lines->release_value(i);
      lines->val(i) = pretty;
      lines->set_owned(i, true);
    }
  } else if (syntax->ssyn_validate != nullptr) {
    rc = ordered_value_validate(ad, &lines->val(i), 0);
  } else {
    vds_log(VDS_LOG_ANY, "str2entry: attributeType %s #%d: no validator for syntax %s\n",
            ad->ad_name.bv_val, number, syntax->syn_oid);
    return false;
  }
  if (rc != 0) {
    vds_log(VDS_LOG_ANY, "str2entry: invalid value for attributeType %s #%d (syntax %s)\n",
            ad->ad_name.bv_val, number, syntax->syn_oid);
    return false;
  }
  return true;
}

// Gives an entry that was refused back to the pool with everything it holds.
Entry *refuse(Entry *e) {
  entry_free(e);
  return nullptr;
}

// The shared output buffer of entry2str_wrap: start, write position and capacity.
struct LdifTextBuffer {
  char *start = nullptr;
  char *pos = nullptr;
  ber_len_t size = 0;
};
LdifTextBuffer ldif_text_buf;

constexpr ber_len_t kGrowStep = 1024;

// Makes room for need more bytes at the write position, growing the buffer in steps of 1024
// bytes and keeping what is written.
void make_room(ber_len_t need) {
  const ber_len_t used = static_cast<ber_len_t>(ldif_text_buf.pos - ldif_text_buf.start);
  const ber_len_t free_space = ldif_text_buf.size - used;
  if (free_space >= need) return;
  const ber_len_t steps = (need - free_space + kGrowStep - 1) / kGrowStep;
  ldif_text_buf.size += steps * kGrowStep;
  ldif_text_buf.start = static_cast<char *>(ch_realloc(ldif_text_buf.start, ldif_text_buf.size));
  ldif_text_buf.pos = ldif_text_buf.start + used;
}

// The room a line of a name of n bytes and a value of v bytes needs when folded at width:
// n + b + 2 * ((n + b + 6) / w) + 7 bytes with b = (4 * v) / 3, where w is the folding width
// but never more than 76, so that narrower folding (more line breaks) never writes past the
// buffer.
ber_len_t line_room(ber_len_t n, ber_len_t v, ber_len_t width) {
  const ber_len_t b = (4 * v) / 3;
  ber_len_t w = width == 0 ? LDIF_LINE_WIDTH : width;
  if (w > LDIF_LINE_WIDTH) w = LDIF_LINE_WIDTH;
  return n + b + 2 * ((n + b + 6) / w) + 7;
}

void put_line(const char *name, const berval &value, ber_len_t width) {
  make_room(line_room(std::strlen(name), value.bv_len, width));
  ldif_sput_wrap(&ldif_text_buf.pos, LDIF_PUT_DETECT, name, value.bv_val, value.bv_len, width);
}

}  // namespace

Entry *str2entry(char *s) { return str2entry2(s, 1); }

Entry *str2entry2(char *s, int grouping) {
  vds_log(VDS_LOG_TRACE, "=> str2entry: \"%s\"\n", s != nullptr ? s : "NULL");
  Entry *e = entry_alloc();
  e->e_id = NOID;

  const int count = ldif_countlines(s);
  RecordLines lines(count);
  int n = 0;
  bool have_dn = false;
  char *next = s;
  for (char *line; (line = ldif_getline(&next)) != nullptr && *line != '\0';) {
    if (n == count) {
      vds_log(VDS_LOG_TRACE, "<= str2entry ran past end of entry\n");
      return refuse(e);
    }
    int freeval = 0;
    if (ldif_parse_line2(line, &lines.type(n), &lines.val(n), &freeval) != 0) {
      // The line keeps its position with no type, so the record is refused below.
      vds_log(VDS_LOG_TRACE, "<= str2entry NULL (parse_line)\n");
      ++n;
      continue;
    }
    lines.set_owned(n, freeval != 0);
    if (!is_dn_type(lines.type(n))) {
      ++n;
      continue;
    }
    if (have_dn) {
      vds_log(VDS_LOG_ANY, "str2entry: entry %ld has multiple DNs \"%s\" and \"%s\"\n",
              static_cast<long>(e->e_id), e->e_name.bv_val, lines.val(n).bv_val);
      return refuse(e);
    }
    if (dnPrettyNormal(nullptr, &lines.val(n), &e->e_name, &e->e_nname, nullptr) != 0) {
      vds_log(VDS_LOG_ANY, "str2entry: entry %ld has invalid DN \"%s\"\n",
              static_cast<long>(e->e_id), lines.val(n).bv_val);
      return refuse(e);
    }
    have_dn = true;
    // The DN line gives its position to the next line.
    lines.release_value(n);
    lines.type(n) = {0, nullptr};
  }
  if (!have_dn) {
    vds_log(VDS_LOG_ANY, "str2entry: entry %ld has no dn\n", static_cast<long>(e->e_id));
    return refuse(e);
  }
  if (grouping) group_lines(&lines, n);

  Attribute **tail = &e->e_attrs;
  AttributeDescription *ad = nullptr;
  int values = 0;  // lines of the current description so far
  for (int i = 0; i <= n; ++i) {
    AttributeDescription *line_ad = nullptr;
    if (i < n) {
      if (ad != nullptr && same_type_text(lines.type(i), ad->ad_name)) {
        line_ad = ad;
      } else if (!resolve_type(lines.type(i), &line_ad)) {
        return refuse(e);
      }
    }
    if (line_ad != ad || i == n) {
      if (values > 0 && !build_attribute(&tail, ad, &lines, i - values, values)) {
        return refuse(e);
      }
      values = 0;
      if (i == n) break;
      ad = line_ad;
    }
    if (lines.val(i).bv_val == nullptr) {
      vds_log(VDS_LOG_ANY, "str2entry: attributeType %s #%d: no value\n", ad->ad_name.bv_val,
              values);
      return refuse(e);
    }
    if (tool_mode() && !check_value(ad, &lines, i, values)) return refuse(e);
    MatchingRule *mr = ad->ad_type->sat_equality;
    if (mr != nullptr && mr->smr_normalize != nullptr) {
      const int rc = ordered_value_normalize(VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, ad, mr,
                                             &lines.val(i), &lines.nval(i), nullptr);
      if (rc != 0) {
        vds_log(VDS_LOG_ANY, "<= str2entry NULL (smr_normalize %s %d)\n", ad->ad_name.bv_val, rc);
        return refuse(e);
      }
    }
    ++values;
  }
  vds_log(VDS_LOG_TRACE, "<= str2entry(%s) -> 0x%lx\n", e->e_name.bv_val,
          reinterpret_cast<unsigned long>(e));
  return e;
}

char *entry2str(Entry *e, int *len) { return entry2str_wrap(e, len, LDIF_LINE_WIDTH); }

char *entry2str_wrap(Entry *e, int *len, ber_len_t wrap) {
  BER_ASSERT(e != NULL);
  ldif_text_buf.pos = ldif_text_buf.start;
  if (e->e_name.bv_val != nullptr) put_line("dn", e->e_name, wrap);
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    for (berval *v = a->a_vals; v != nullptr && v->bv_val != nullptr; ++v) {
      put_line(a->a_desc->ad_name.bv_val, *v, wrap);
    }
  }
  make_room(1);
  *ldif_text_buf.pos = '\0';
  *len = static_cast<int>(ldif_text_buf.pos - ldif_text_buf.start);
  return ldif_text_buf.start;
}

void entry2str_buffer_free(void) {
  ch_free(ldif_text_buf.start);
  ldif_text_buf = LdifTextBuffer{};
}
