// Attribute descriptions: resolving description text with its options to the shared records,
// the catch-all records of undefined names, temporary records, subtype tests and the table of
// defined options.
#include "schema/attribute_description.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "base/log.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "vds/util.h"

// Guards ad_count across all types. It is taken inside a type's sat_ad_mutex, so code holding it
// must not wait for a type's mutex.
ldap_pvt_thread_mutex_t ad_index_mutex = PTHREAD_MUTEX_INITIALIZER;
// Serializes changes to the lists of the two catch-all types. Look-ups in find_undefined walk them
// without it.
ldap_pvt_thread_mutex_t ad_undef_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Numbers the descriptions in creation order (guarded by ad_index_mutex).
std::uint32_t ad_count = 0;

constexpr std::size_t kMaxTags = 128;
// Counts the separators and the closing NUL: "lang-en" and "lang-fr" need 7+1+7+1 = 16 bytes.
constexpr std::size_t kMaxTagText = 1024;

constexpr char kEmpty[] = "empty AttributeDescription";
constexpr char kBadChars[] = "AttributeDescription contains inappropriate characters";
constexpr char kUndefinedType[] = "attribute type undefined";
constexpr char kOperationalOptions[] = "operational attribute with options undefined";
constexpr char kZeroLengthOption[] = "zero length option is invalid";
constexpr char kBinaryTwice[] = "option \"binary\" specified multiple times";
constexpr char kBinaryUnsupported[] = "option \"binary\" not supported with type";
constexpr char kTooManyTags[] = "too many tagging options";
constexpr char kUnrecognizedOption[] = "unrecognized option";
constexpr char kTagsTooLong[] = "tagging options too long";

// Tests plain ASCII ranges, so the result does not depend on the locale.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c & ~0x20) : c; }

// The length test comes first, and empty texts match without touching their pointers, which may be
// null for a description without tags.
bool same_text_nocase(const berval &a, const char *b, ber_len_t blen) {
  return a.bv_len == blen && (blen == 0 || strncasecmp(a.bv_val, b, blen) == 0);
}

// A record with room for len bytes of text behind it, on the heap, every field clear.
AttributeDescription *new_record(std::size_t len) {
  // Record and text share one block, so a single ch_free releases both. Callers include the
  // terminators in len.
  void *block = ch_calloc(1, sizeof(AttributeDescription) + len);
  return new (block) AttributeDescription{};
}

// Valid only for records allocated with room behind them; a plain description has none and borrows
// its type's name.
char *text_of(AttributeDescription *ad) { return reinterpret_cast<char *>(ad + 1); }

// The record made for name on a catch-all type: the name upper-cased, nothing else.
AttributeDescription *new_undefined(AttributeType *at, const berval *name) {
  AttributeDescription *ad = new_record(name->bv_len + 1);
  char *text = text_of(ad);
  for (ber_len_t i = 0; i < name->bv_len; ++i) text[i] = upper(name->bv_val[i]);
  text[name->bv_len] = '\0';
  ad->ad_type = at;
  ad->ad_name = {name->bv_len, text};
  return ad;
}

// Tag comparison of the sorted tag list: over the shorter length, the shorter first.
int compare_tags(const berval &a, const berval &b) {
  const ber_len_t n = a.bv_len < b.bv_len ? a.bv_len : b.bv_len;
  const int c = strncasecmp(a.bv_val, b.bv_val, n);
  if (c != 0) return c;
  return a.bv_len < b.bv_len ? -1 : a.bv_len > b.bv_len ? 1 : 0;
}

// Whether a tag, compared without case over at most six characters with "binary", sorts
// before it.
bool tag_before_binary(const char *tag, ber_len_t len) {
  // A shorter tag that matches so far sorts first: "bin" goes before ";binary", while "binaryx"
  // equals it over six characters and goes after.
  static constexpr char kBinary[] = "binary";
  const ber_len_t n = len < 6 ? len : 6;
  const int c = strncasecmp(tag, kBinary, n);
  return c < 0 || (c == 0 && len < 6);
}

// The options of a description being resolved: flags and the sorted tags, on the stack.
struct ParsedOptions {
  // The tags point into the caller's text, and tag_text points into this object's own buffer. The
  // object must therefore stay in place, and the text alive, until the description is made.
  std::uint32_t flags = 0;
  berval tags[kMaxTags];
  std::size_t ntags = 0;
  ber_len_t tag_text_len = 0;  // each tag's length plus one
  char joined[kMaxTagText];
  berval tag_text{0, nullptr};
};

// Checks and collects the options of the text after the type name; 0 or 17 with *text.
int parse_options(const char *opts, const char *end, AttributeType *at, ParsedOptions *out,
                  const char **text) {
  const char *p = opts;
  // The bound includes end so that a trailing semicolon is seen: for "cn;" p equals end, the
  // length is 0 and the option is rejected.
  while (p <= end) {
    const char *semi = static_cast<const char *>(std::memchr(p, ';', end - p));
    const char *stop = semi != nullptr ? semi : end;
    const ber_len_t len = static_cast<ber_len_t>(stop - p);
    if (len == 0) {
      *text = kZeroLengthOption;
      return 17;
    }
    // "binary" becomes a flag and stays out of the tag list; make_description puts it back into
    // the name.
    if (len == 6 && strncasecmp(p, "binary", 6) == 0) {
      if ((out->flags & VDS_DESC_BINARY) != 0) {
        *text = kBinaryTwice;
        return 17;
      }
      if ((at->sat_syntax->ssyn_flags & VDS_SYN_BINARY) == 0) {
        *text = kBinaryUnsupported;
        return 17;
      }
      out->flags |= VDS_DESC_BINARY;
    } else if (ad_find_option_definition(p, static_cast<int>(len)) != nullptr) {
      const char last = p[len - 1];
      // A tag such as "lang-" stands for a whole family, while "lang-en", accepted through the
      // same table row, does not set the flag.
      if (last == '-' || (ad_range_option && last == '=')) out->flags |= VDS_DESC_TAG_RANGE;
      if (out->ntags >= kMaxTags) {
        *text = kTooManyTags;
        return 17;
      }
      const berval tag{len, const_cast<char *>(p)};
      std::size_t pos = 0;
      // The start value 1 makes the first tag count as new. Tags are inserted in sorted order and
      // a repeated one is dropped, so "lang-fr;lang-en" and "lang-en;lang-fr" lead to the same
      // description.
      int c = 1;
      while (pos < out->ntags && (c = compare_tags(out->tags[pos], tag)) < 0) ++pos;
      if (pos == out->ntags || c != 0) {
        std::memmove(&out->tags[pos + 1], &out->tags[pos], (out->ntags - pos) * sizeof(berval));
        out->tags[pos] = tag;
        ++out->ntags;
        out->tag_text_len += len + 1;
      }
    } else {
      *text = kUnrecognizedOption;
      return 17;
    }
    if (semi == nullptr) break;
    p = semi + 1;
  }
  if (out->ntags > 0) {
    // Checked before joining: tag_text_len is exactly the joined text with its separators and NUL,
    // so the copy below fits the buffer.
    if (out->tag_text_len > kMaxTagText) {
      *text = kTagsTooLong;
      return 17;
    }
    char *q = out->joined;
    for (std::size_t i = 0; i < out->ntags; ++i) {
      if (i > 0) *q++ = ';';
      std::memcpy(q, out->tags[i].bv_val, out->tags[i].bv_len);
      q += out->tags[i].bv_len;
    }
    *q = '\0';
    out->tag_text = {static_cast<ber_len_t>(q - out->joined), out->joined};
  }
  return 0;
}

// Compares only flags and tags, since every record on the list belongs to the same type. The
// acquire loads pair with the release stores in link_description, so a reader without the mutex
// sees complete records.
AttributeDescription *find_in_list(AttributeDescription *d, std::uint32_t flags,
                                   const berval &tags) {
  for (; d != nullptr; d = d->ad_next.load(std::memory_order_acquire)) {
    if (d->ad_flags == flags && same_text_nocase(d->ad_tags, tags.bv_val, tags.bv_len)) return d;
  }
  return nullptr;
}

// Makes the record of the type with these options (the type's description mutex held).
AttributeDescription *make_description(AttributeType *at, const ParsedOptions &opts) {
  const berval &cname = at->sat_cname;
  const berval &tags = opts.tag_text;
  const bool plain = opts.flags == 0 && tags.bv_len == 0;
  const bool binary = (opts.flags & VDS_DESC_BINARY) != 0;
  std::size_t name_part = 0;
  // Room for the name and, with "binary", for a separate copy of the tags. For type cn with tag
  // lang-en and binary this is 3+8+15 = 26: "cn;binary;lang-en" takes 18 with its NUL, the tag
  // copy 8.
  if (!plain) {
    name_part = cname.bv_len + 1;
    if (tags.bv_len > 0) name_part += tags.bv_len + 1;
    if (binary) name_part += tags.bv_len + 8;
  }
  AttributeDescription *ad = new_record(name_part);
  ad->ad_type = at;
  ad->ad_flags = opts.flags;
  {
    MutexLock lock(&ad_index_mutex);
    // Incremented before use, so numbering starts at 1.
    ad->ad_index = ++ad_count;
  }
  if (plain) {
    // Shares the type's own text. link_description recognizes the plain record by this address, so
    // copying the name here would break that test.
    ad->ad_name = cname;
    return ad;
  }
  char *name = text_of(ad);
  char *q = name;
  std::memcpy(q, cname.bv_val, cname.bv_len);
  q += cname.bv_len;
  char *after_type = q;
  if (binary) {
    // ";binary" stands among the tags where it sorts.
    const char *t = tags.bv_val;
    const char *tend = tags.bv_val + tags.bv_len;
    while (t < tend) {
      const char *semi = static_cast<const char *>(std::memchr(t, ';', tend - t));
      const char *stop = semi != nullptr ? semi : tend;
      // The tags are already sorted, so the first one that does not sort before "binary" marks the
      // place to insert it.
      if (!tag_before_binary(t, static_cast<ber_len_t>(stop - t))) break;
      t = semi != nullptr ? semi + 1 : tend;
    }
    const ber_len_t before = static_cast<ber_len_t>(t - tags.bv_val);
    if (before > 0) {
      *q++ = ';';
      // The part before t ends in a separator unless t reached the end. With "a-x;lang-en" split
      // at "lang-en", before is 4 and only the 3 bytes of "a-x" are copied.
      std::memcpy(q, tags.bv_val, before - (t < tend ? 1 : 0));
      q += before - (t < tend ? 1 : 0);
    }
    std::memcpy(q, ";binary", 7);
    q += 7;
    if (t < tend) {
      *q++ = ';';
      std::memcpy(q, t, tend - t);
      q += tend - t;
    }
    *q = '\0';
    // Inside the name ";binary" may split the tags, so ad_tags needs its own joined copy behind
    // the name's NUL.
    if (tags.bv_len > 0) {
      char *tag_copy = q + 1;
      for (ber_len_t i = 0; i < tags.bv_len; ++i) tag_copy[i] = lower(tags.bv_val[i]);
      tag_copy[tags.bv_len] = '\0';
      ad->ad_tags = {tags.bv_len, tag_copy};
    }
  } else {
    *q++ = ';';
    std::memcpy(q, tags.bv_val, tags.bv_len);
    // Without "binary" the tags are contiguous in the name and ad_tags can point straight into it.
    ad->ad_tags = {tags.bv_len, q};
    q += tags.bv_len;
    *q = '\0';
  }
  // The type name keeps its case and the options are lowered. ad_tags must be lower case because
  // is_ad_subtags compares bytes exactly.
  for (char *c = after_type; c < q; ++c) *c = lower(*c);
  ad->ad_name = {static_cast<ber_len_t>(q - name), name};
  return ad;
}

// Links a new record: the plain description (or the first record) heads the list, any other
// goes right after the head. The release store publishes the finished record.
void link_description(AttributeType *at, AttributeDescription *ad) {
  // The caller holds the type's mutex, so no other writer interferes and relaxed loads are enough
  // here.
  AttributeDescription *head = at->sat_ad.load(std::memory_order_relaxed);
  if (head == nullptr || ad->ad_name.bv_val == at->sat_cname.bv_val) {
    ad->ad_next.store(head, std::memory_order_relaxed);
    at->sat_ad.store(ad, std::memory_order_release);
    return;
  }
  // The new record gets its successor before the head points at it; in the other order a reader
  // could lose the rest of the list.
  ad->ad_next.store(head->ad_next.load(std::memory_order_relaxed), std::memory_order_relaxed);
  head->ad_next.store(ad, std::memory_order_release);
}

// On a catch-all type the whole text, options included, is the name, so flags and tags play no
// part.
AttributeDescription *find_undefined(AttributeType *at, const berval *name) {
  for (AttributeDescription *d = at->sat_ad.load(std::memory_order_acquire); d != nullptr;
       d = d->ad_next.load(std::memory_order_acquire)) {
    if (same_text_nocase(d->ad_name, name->bv_val, name->bv_len)) return d;
  }
  return nullptr;
}

// Fills a catch-all type's static record: obsolete, OID 1.1.1, final.
bool fill_catch_all(AttributeType *at, const char *desc, const char *cname, int no_user_mod,
                    int usage) {
  // These fields point at literals or other static text and must be neither written nor freed.
  at->at_oid = const_cast<char *>("1.1.1");
  at->at_desc = const_cast<char *>(desc);
  at->at_obsolete = 1;
  at->at_no_user_mod = no_user_mod;
  at->at_usage = usage;
  at->sat_cname = {std::strlen(cname), const_cast<char *>(cname)};
  at->sat_flags = VDS_AT_FINAL | 0x100;
  ldap_pvt_thread_mutex_init(&at->sat_ad_mutex);
  return true;
}

// ---- defined options ----

AttributeOption default_option{BER_BVC("lang-"), 1};

// The built-in row is static and must not reach ch_realloc, so ad_define_option asks this first.
bool is_default_table() { return ad_options == &default_option; }

}  // namespace

AttributeType vds_at_undefined{};
AttributeType vds_at_proxied{};

namespace {
// Only the side effect of this initializer matters: it fills both static types during start-up.
// They are defined above it, because statics of one file are initialized in order.
[[maybe_unused]] const bool catch_alls_filled =
    fill_catch_all(&vds_at_undefined, "Catchall for undefined attribute types", "UNDEFINED", 1,
                   LDAP_SCHEMA_DSA_OPERATION) &&
    fill_catch_all(&vds_at_proxied, "Catchall for undefined proxied attribute types", "PROXIED", 0,
                   LDAP_SCHEMA_USER_APPLICATIONS);
}  // namespace

// Kept sorted by name without regard to case, which the binary search in ad_find_option_definition
// depends on.
AttributeOption *ad_options = &default_option;
int ad_option_count = 1;
// Set once an option ending in "=" is defined; from then on "=" is accepted in description text.
int ad_range_option = 0;

// Returns 0 for acceptable text and 1 otherwise. A leading digit and dots are allowed, so a
// numeric OID passes, and semicolons pass because options are part of the text.
int ad_keystring(const struct berval *name) {
  if (name->bv_len == 0 || !is_alnum(name->bv_val[0])) return 1;
  for (ber_len_t i = 1; i < name->bv_len; ++i) {
    const char c = name->bv_val[i];
    if (is_alnum(c) || c == '-' || c == '.' || c == ';') continue;
    if (c == '=' && ad_range_option) continue;
    return 1;
  }
  return 0;
}

namespace {

// The names without options a thread resolved last, each with its type's plain description,
// valid while the types' index has the generation they were found under (the description
// follows from the text and the types its name finds): requests name the same few types
// again and again (their filters, the first RDNs of their DNs), and each look-up walks the
// index. Keyed by the text's bytes as given.
constexpr std::size_t kKeptNameLength = 32;
struct KeptName {
  unsigned generation;
  unsigned char len;  // 0: empty
  char text[kKeptNameLength];
  AttributeDescription *ad;
};
constexpr unsigned kKeptNames = 8;
// One table per thread, so no lock is needed. It starts zeroed, and length 0 never equals that of
// a name being looked up.
thread_local KeptName kept_names[kKeptNames];

// Needs a non-empty name, as it reads the first and last byte. "cn" gives 62+693+110 = 865 and
// slot 1; "sn" gives 977 and slot 1 too, and the later one replaces the earlier.
unsigned kept_name_slot(const berval &name) {
  const auto *s = reinterpret_cast<const unsigned char *>(name.bv_val);
  return (static_cast<unsigned>(name.bv_len) * 31u + s[0] * 7u + s[name.bv_len - 1]) % kKeptNames;
}

}  // namespace

// Resolves a description to its shared record, creating it on first use. The result is 0, or 17
// with the reason in *text. *ad must be null on entry and stays null on failure.
int vds_bv2ad(const struct berval *name, AttributeDescription **ad, const char **text) {
  BER_ASSERT(ad != NULL);
  BER_ASSERT(*ad == NULL);
  if (name == nullptr || name->bv_val == nullptr || name->bv_len == 0) {
    *text = kEmpty;
    return 17;
  }
  // Read before the type is looked up. If the index changes meanwhile, the entry is stored under
  // the old generation and is not used again.
  const unsigned generation = at_names_generation();
  KeptName *kept = name->bv_len <= kKeptNameLength ? &kept_names[kept_name_slot(*name)] : nullptr;
  // The comparison is by exact bytes, so "CN" and "cn" are kept as separate entries even though
  // they resolve to the same description.
  if (kept != nullptr && kept->len == name->bv_len && kept->generation == generation &&
      std::memcmp(kept->text, name->bv_val, name->bv_len) == 0) {
    *ad = kept->ad;
    return 0;
  }
  if (ad_keystring(name) != 0) {
    *text = kBadChars;
    return 17;
  }
  // A NUL ends the text as well as its length.
  const char *end = static_cast<const char *>(std::memchr(name->bv_val, '\0', name->bv_len));
  if (end == nullptr) end = name->bv_val + name->bv_len;
  const char *semi = static_cast<const char *>(std::memchr(name->bv_val, ';', end - name->bv_val));
  berval type_name{static_cast<ber_len_t>((semi != nullptr ? semi : end) - name->bv_val),
                   name->bv_val};
  AttributeType *at = at_bvfind(&type_name);
  if (at == nullptr) {
    *text = kUndefinedType;
    return 17;
  }
  // Options are accepted only on user attributes; this test comes before the options themselves
  // are read.
  if (semi != nullptr && at->at_usage != LDAP_SCHEMA_USER_APPLICATIONS) {
    *text = kOperationalOptions;
    return 17;
  }

  ParsedOptions opts;
  if (semi != nullptr) {
    if (int rc = parse_options(semi + 1, end, at, &opts, text); rc != 0) return rc;
  }

  AttributeDescription *d =
      find_in_list(at->sat_ad.load(std::memory_order_acquire), opts.flags, opts.tag_text);
  if (d == nullptr) {
    MutexLock lock(&at->sat_ad_mutex);
    // Searched again under the mutex, since another thread may have added the record after the
    // first search. Two records for one type and option set would break every comparison by
    // address, such as the one in attr_find.
    d = find_in_list(at->sat_ad.load(std::memory_order_acquire), opts.flags, opts.tag_text);
    if (d == nullptr) {
      d = make_description(at, opts);
      link_description(at, d);
    }
  }
  *ad = d;
  // Only names without options are kept, and only when the type name covers the whole text, since
  // the entry is matched by that text alone.
  if (kept != nullptr && semi == nullptr && end == name->bv_val + name->bv_len) {
    kept->generation = generation;
    kept->len = static_cast<unsigned char>(name->bv_len);
    std::memcpy(kept->text, name->bv_val, name->bv_len);
    kept->ad = d;
  }
  return 0;
}

int vds_str2ad(const char *name, AttributeDescription **ad, const char **text) {
  // A null name becomes an empty one, which is then refused as an empty description.
  berval bv{name != nullptr ? std::strlen(name) : 0, const_cast<char *>(name)};
  return vds_bv2ad(&bv, ad, text);
}

// Finds or makes a record for a name the schema does not define. Names are not resolved against
// defined types here, so a caller normally tries vds_bv2ad first.
int vds_bv2undef_ad(const struct berval *name, AttributeDescription **ad, const char **text,
                    int flags) {
  if (name == nullptr || name->bv_val == nullptr || name->bv_len == 0) {
    *text = kEmpty;
    return 17;
  }
  if (ad_keystring(name) != 0) {
    *text = kBadChars;
    return 17;
  }
  AttributeType *at =
      (flags & VDS_AD_PROXIED) != 0 ? vds_schema.si_at_proxied : vds_schema.si_at_undefined;
  BER_ASSERT(at != NULL);
  AttributeDescription *d = find_undefined(at, name);
  if (d == nullptr) {
    // The caller only wants to know whether the name was seen before: nothing is created, and the
    // empty text goes with the 17.
    if ((flags & VDS_AD_NOINSERT) != 0) {
      *text = "";
      return 17;
    }
    MutexLock lock(&ad_undef_mutex);
    // Another thread may have made it meanwhile: one record per name.
    d = find_undefined(at, name);
    if (d == nullptr) {
      d = new_undefined(at, name);
      // The successor is set before the release store makes the record the new head, so readers
      // without the lock always find a complete list.
      d->ad_next.store(at->sat_ad.load(std::memory_order_relaxed), std::memory_order_relaxed);
      at->sat_ad.store(d, std::memory_order_release);
      vds_log(VDS_LOG_ANY, "%s attributeDescription \"%s\" inserted.\n",
              (flags & VDS_AD_PROXIED) != 0 ? "PROXIED" : "UNKNOWN", d->ad_name.bv_val);
    }
  }
  *ad = d;
  return 0;
}

int vds_str2undef_ad(const char *name, AttributeDescription **ad, const char **text, int flags) {
  berval bv{name != nullptr ? std::strlen(name) : 0, const_cast<char *>(name)};
  return vds_bv2undef_ad(&bv, ad, text, flags);
}

// Makes a private record in the given memory context. It is on no list, so look-ups do not find
// it, and its characters are not checked. The name keeps its case, unlike in new_undefined.
AttributeDescription *vds_bv2tmp_ad(const struct berval *name, void *memctx) {
  void *block = vds_sl_malloc(sizeof(AttributeDescription) + name->bv_len + 1, memctx);
  auto *ad = new (block) AttributeDescription{};
  char *text = text_of(ad);
  if (name->bv_len > 0) std::memcpy(text, name->bv_val, name->bv_len);
  text[name->bv_len] = '\0';
  ad->ad_name = {name->bv_len, text};
  ad->ad_flags = VDS_DESC_TEMPORARY;
  ad->ad_type = vds_schema.si_at_undefined;
  return ad;
}

// Moves records made while a name was undefined over to its new type. The records keep their
// address, so pointers already held to them see the new type.
int vds_ad_undef_promote(const char *name, AttributeType *at) {
  const std::size_t len = std::strlen(name);
  AttributeType *catch_alls[] = {vds_schema.si_at_undefined, vds_schema.si_at_proxied};
  MutexLock lock(&ad_undef_mutex);
  for (AttributeType *undef : catch_alls) {
    if (undef == nullptr) continue;
    std::atomic<AttributeDescription *> *link = &undef->sat_ad;
    while (AttributeDescription *d = link->load(std::memory_order_relaxed)) {
      // Requires the name to end or an option to begin after len characters: "foo" takes "FOO" and
      // "FOO;LANG-EN" but not "FOOBAR". Reading at len is within the text because it ends in a
      // NUL.
      const bool same = d->ad_name.bv_len >= len &&
                        strncasecmp(d->ad_name.bv_val, name, len) == 0 &&
                        (d->ad_name.bv_val[len] == '\0' || d->ad_name.bv_val[len] == ';');
      if (!same) {
        // The link advances only past records that stay. After a removal it already leads to the
        // next one.
        link = &d->ad_next;
        continue;
      }
      link->store(d->ad_next.load(std::memory_order_relaxed), std::memory_order_relaxed);
      d->ad_type = at;
      d->ad_next.store(nullptr, std::memory_order_relaxed);
      d->ad_name = at->sat_cname;
      std::atomic<AttributeDescription *> *end = &at->sat_ad;
      while (AttributeDescription *e = end->load(std::memory_order_relaxed)) end = &e->ad_next;
      end->store(d, std::memory_order_release);
    }
  }
  return 0;
}

void ad_destroy(AttributeDescription *ad) {
  while (ad != nullptr) {
    // The successor has to be read before the record is freed. The text goes with the record, as
    // both are one block.
    AttributeDescription *next = ad->ad_next.load(std::memory_order_relaxed);
    ch_free(ad);
    ad = next;
  }
}

// Flags are ignored, so the record found may also carry "binary". Returns null when no description
// of the type has exactly these tags.
AttributeDescription *ad_find_tags(AttributeType *at, const struct berval *tags) {
  BER_ASSERT(tags != NULL && tags->bv_len != 0);
  MutexLock lock(&at->sat_ad_mutex);
  AttributeDescription *d = at->sat_ad.load(std::memory_order_relaxed);
  for (; d != nullptr; d = d->ad_next.load(std::memory_order_relaxed)) {
    if (same_text_nocase(d->ad_tags, tags->bv_val, tags->bv_len)) break;
  }
  return d;
}

// True when each tag of suptags is met by some tag of subtags; an empty suptags is always met.
// Both texts are expected in lower case.
int is_ad_subtags(const struct berval *subtags, const struct berval *suptags) {
  const char *sup = suptags->bv_val;
  const char *sup_end = sup + suptags->bv_len;
  const char *sub_end = subtags->bv_val + subtags->bv_len;
  while (sup < sup_end) {
    const char *semi = static_cast<const char *>(std::memchr(sup, ';', sup_end - sup));
    const char *stop = semi != nullptr ? semi : sup_end;
    const std::size_t slen = static_cast<std::size_t>(stop - sup);
    const bool range = slen > 0 && sup[slen - 1] == '-';
    bool matched = false;
    for (const char *sub = subtags->bv_val; sub < sub_end && !matched;) {
      const char *ssemi = static_cast<const char *>(std::memchr(sub, ';', sub_end - sub));
      const char *sstop = ssemi != nullptr ? ssemi : sub_end;
      const std::size_t tlen = static_cast<std::size_t>(sstop - sub);
      if (tlen == slen && std::memcmp(sub, sup, slen) == 0) matched = true;
      // A range tag covers longer tags that begin with it, so "lang-" is met by "lang-en". The
      // next test also lets it be met by "lang", the same text without the hyphen.
      if (range && tlen > slen && std::memcmp(sub, sup, slen) == 0) matched = true;
      if (range && tlen + 1 == slen && std::memcmp(sub, sup, tlen) == 0) matched = true;
      sub = ssemi != nullptr ? ssemi + 1 : sub_end;
    }
    if (!matched) return 0;
    sup = semi != nullptr ? semi + 1 : sup_end;
  }
  return 1;
}

int is_ad_subtype(AttributeDescription *sub, AttributeDescription *super) {
  if (!is_at_subtype(sub->ad_type, super->ad_type)) return 0;
  std::uint32_t sub_flags = sub->ad_flags;
  // A subtype with tags counts as having the range flag. Otherwise "cn;lang-en" would fail the
  // flag test against "cn;lang-" before its tags were compared.
  if (sub->ad_tags.bv_len != 0) sub_flags |= VDS_DESC_TAG_RANGE;
  // Every flag of the supertype must be present: "cn;binary" is a subtype of "cn", but not the
  // other way round.
  if ((super->ad_flags & ~sub_flags) != 0) return 0;
  if (super->ad_tags.bv_len == 0) return 1;
  return sub->ad_tags.bv_len != 0 && is_ad_subtags(&sub->ad_tags, &super->ad_tags);
}

MatchingRule *ad_mr(AttributeDescription *ad, std::uint64_t usage) {
  // Only these four bits choose the rule, and both 0 and 0x100 mean equality. The result is null
  // when the type has no such rule.
  switch (usage & 0xf00) {
    case 0:
    case 0x100:
      return ad->ad_type->sat_equality;
    case 0x200:
      return ad->ad_type->sat_ordering;
    case 0x400:
      return ad->ad_type->sat_substr;
  }
  BER_ASSERT(0);
  return nullptr;
}

// ---- defined options ---------------------------------------------------------------------------

AttributeOption *ad_find_option_definition(const char *opt, int optlen) {
  int lo = 0;
  int hi = ad_option_count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    const AttributeOption &row = ad_options[mid];
    const int rowlen = static_cast<int>(row.ao_name.bv_len);
    int c;
    if (optlen < rowlen) {
      // An option that is only the beginning of a row's name must sort before it. For "lan"
      // against "lang-" the comparison gives 0, and subtracting 1 sends the search left; a
      // positive result stays at 0 or above and goes right.
      c = strncasecmp(opt, row.ao_name.bv_val, optlen) - 1;
    } else {
      c = strncasecmp(opt, row.ao_name.bv_val, rowlen);
      // "lang-en" is accepted by the prefix row "lang-". Without the prefix mark a longer option
      // is no match and the search goes on to the right.
      if (c == 0 && (optlen == rowlen || row.ao_prefix)) return &ad_options[mid];
    }
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return nullptr;
}

int ad_define_option(const char *name, const char *fname, int lineno) {
  // The first call discards the built-in "lang-" row, even when name is null, so a null name
  // leaves an empty table.
  if (is_default_table()) {
    ad_options = nullptr;
    ad_option_count = 0;
  }
  if (name == nullptr) return 0;

  const std::size_t len = std::strlen(name);
  bool legal = len > 0;
  bool range = false;
  for (std::size_t i = 0; i < len && legal; ++i) {
    const char c = name[i];
    if (is_alnum(c) || c == '-') continue;
    // "=" is allowed only as the last character, where it marks a range option.
    if (c == '=' && i + 1 == len) {
      range = true;
      continue;
    }
    legal = false;
  }
  if (!legal) {
    vds_log(VDS_LOG_ANY, "%s: line %d: illegal option name \"%s\"\n", fname, lineno, name);
    return 1;
  }
  // "binary" is reserved because parse_options treats it as a flag. The look-up also refuses names
  // an existing prefix covers, such as "lang-en" once "lang-" is defined.
  if (strcasecmp(name, "binary") == 0 ||
      ad_find_option_definition(name, static_cast<int>(len)) != nullptr) {
    vds_log(VDS_LOG_ANY, "%s: line %d: option \"%s\" is already defined\n", fname, lineno, name);
    return 1;
  }
  const bool prefix = name[len - 1] == '-' || name[len - 1] == '=';
  int pos = 0;
  while (pos < ad_option_count && strcasecmp(ad_options[pos].ao_name.bv_val, name) < 0) ++pos;
  // The reverse case: a new prefix may not cover an option already defined. Names beginning with
  // the prefix sort directly behind it, so looking at the row at pos is enough.
  if (prefix && pos < ad_option_count) {
    const berval &next = ad_options[pos].ao_name;
    if (next.bv_len > len && strncasecmp(next.bv_val, name, len) == 0) {
      vds_log(VDS_LOG_ANY, "%s: line %d: option \"%s\" overrides previous option\n", fname, lineno,
              name);
      return 1;
    }
  }
  if (range) ad_range_option = 1;
  ad_options = static_cast<AttributeOption *>(
      ch_realloc(ad_options, (ad_option_count + 1) * sizeof(AttributeOption)));
  // Opens a gap at pos so that the table stays sorted.
  std::memmove(&ad_options[pos + 1], &ad_options[pos],
               (ad_option_count - pos) * sizeof(AttributeOption));
  ad_options[pos].ao_name = {len, ch_strdup(name)};
  ad_options[pos].ao_prefix = prefix ? 1 : 0;
  ++ad_option_count;
  return 0;
}

void ad_unparse_options(BervalArray *vals) {
  // Copies the names in table order. *vals may start out null, in which case the first call
  // allocates the array.
  for (int i = 0; i < ad_option_count; ++i) value_add_one(vals, &ad_options[i].ao_name);
}
