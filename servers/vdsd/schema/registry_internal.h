// Building blocks of the registries: the name index, the record list with its system tail,
// and the numbered text output. Private to schema/.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "memory/memory.h"
#include "memory/memory_log.h"
#include "schema/oid_macro.h"
#include "schema/registry.h"
#include "vds/ber.h"
#include "vds/util.h"

struct AttributeType;

namespace schema_detail {

inline bool starts_with_digit(const char *text) {
  return text != nullptr && text[0] >= '0' && text[0] <= '9';
}

// The first of the names that is not a descriptor, or NULL.
inline const char *first_bad_descr(char **names) {
  if (names == nullptr) return nullptr;
  for (; *names != nullptr; ++names) {
    if (!vds_valid_descr(*names)) return *names;
  }
  return nullptr;
}

// Expands an OID macro reference in *text: false when it names no macro. A numeric text stays;
// an expansion replaces *text and *written receives the text as written (NULL otherwise).
inline bool expand_oid(char **text, char **written) {
  *written = nullptr;
  if (*text == nullptr || starts_with_digit(*text)) return true;
  char *oid = oidm_find(*text);
  if (oid == nullptr) return false;
  if (oid != *text) {
    *written = *text;
    *text = oid;
  }
  return true;
}

// Whether a new definition repeats a registered one: the same OID text, and every new name
// equal, ignoring case, to the registered name at the same position (no names match only no
// names).
inline bool same_definition(const char *old_oid, char **old_names, const char *oid, char **names) {
  if (std::strcmp(old_oid, oid) != 0) return false;
  if (names == nullptr || names[0] == nullptr) return old_names == nullptr || old_names[0] == nullptr;
  if (old_names == nullptr) return false;
  for (int i = 0; names[i] != nullptr; ++i) {
    if (old_names[i] == nullptr || strcasecmp(old_names[i], names[i]) != 0) return false;
  }
  return true;
}

// The type named by a MUST, MAY or NOT text, counting operational types in *ops; NULL when
// unknown.
AttributeType *find_listed_type(const char *text, int *ops);

// One index entry: a name (pointing at the record's own text) and its record.
struct IndexEntry {
  berval name;
  void *record;
};

// Orders by length, then case-insensitively; a key is a berval, an entry begins with one.
inline int index_compare(const void *a, const void *b) {
  const berval *x = static_cast<const berval *>(a);
  const berval *y = static_cast<const berval *>(b);
  if (x->bv_len != y->bv_len) return x->bv_len < y->bv_len ? -1 : 1;
  return strncasecmp(x->bv_val, y->bv_val, x->bv_len);
}

// The index of a registry by OID and names (AVL tree of IndexEntry).
template <class Record>
class NameIndex {
 public:
  IndexEntry *find_entry(const berval *name) const {
    return static_cast<IndexEntry *>(avl_find(root_, name, index_compare));
  }
  Record *find(const berval *name) const {
    IndexEntry *e = find_entry(name);
    return e != nullptr ? static_cast<Record *>(e->record) : nullptr;
  }
  Record *find(const char *name) const {
    berval key{std::strlen(name), const_cast<char *>(name)};
    return find(&key);
  }
  // Indexes name for rec (the text must live as long as the entry) and returns NULL; when an
  // equal name is indexed already, adds nothing and returns that name's record.
  Record *add(char *name, Record *rec) {
    IndexEntry *e = static_cast<IndexEntry *>(ch_malloc(sizeof(IndexEntry)));
    e->name.bv_len = std::strlen(name);
    e->name.bv_val = name;
    e->record = rec;
    const int rc = avl_insert(&root_, e, index_compare, [](void *, void *) { return 1; });
    if (rc == 0) {
      changed();
      return nullptr;
    }
    ch_free(e);
    if (rc < 0) vds_memory_exhausted("avl_insert of %s failed\n", name);
    return find(name);
  }
  // Removes and returns the entry of name (the caller frees it), or NULL.
  IndexEntry *remove(const char *name) {
    berval key{std::strlen(name), const_cast<char *>(name)};
    changed();
    return static_cast<IndexEntry *>(avl_delete(&root_, &key, index_compare));
  }
  bool empty() const { return root_ == nullptr; }
  // Frees every entry, calling fn on each record first when given.
  void clear(void (*fn)(Record *) = nullptr) {
    if (fn != nullptr) {
      avl_apply(root_, [](void *data, void *arg) {
        auto f = reinterpret_cast<void (*)(Record *)>(arg);
        f(static_cast<Record *>(static_cast<IndexEntry *>(data)->record));
        return 0;
      }, reinterpret_cast<void *>(fn), -1, AVL_INORDER);
    }
    avl_free(root_, ch_free);
    root_ = nullptr;
    changed();
  }
  AvlNode *root() const { return root_; }
  // Changes with every name added or removed, so that a lookup remembered under one value
  // holds while the value stays.
  unsigned generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  void changed() { generation_.fetch_add(1, std::memory_order_acq_rel); }
  AvlNode *root_ = nullptr;
  std::atomic<unsigned> generation_{0};
};

// The position of the first of the names that is indexed already (*holder: its record) or
// repeats an earlier one (*holder: NULL); -1 when none.
template <class Record>
int first_taken_name(const NameIndex<Record> &index, char **names, Record **holder) {
  if (names == nullptr) return -1;
  for (int i = 0; names[i] != nullptr; ++i) {
    *holder = index.find(names[i]);
    if (*holder != nullptr) return i;
    for (int j = 0; j < i; ++j) {
      if (strcasecmp(names[j], names[i]) == 0) return i;
    }
  }
  return -1;
}

// A singly linked record list with its head and last element.
template <class T, T *T::*Next>
struct RecordList {
  T *head = nullptr;
  T *tail = nullptr;

  void append(T *r) {
    r->*Next = nullptr;
    if (tail != nullptr) tail->*Next = r; else head = r;
    tail = r;
  }
  void insert_after(T *prev, T *r) {
    r->*Next = prev->*Next;
    prev->*Next = r;
    if (tail == prev) tail = r;
  }
  // The element before r, or NULL when r is the head (or not in the list).
  T *predecessor(T *r) const {
    T *pred = nullptr;
    for (T *p = head; p != nullptr && p != r; p = p->*Next) pred = p;
    return pred;
  }
  // Unlinks r, leaving r's own link as it is so that a walk can go on from it.
  bool remove(T *r) {
    T *pred = nullptr;
    T *p = head;
    while (p != nullptr && p != r) {
      pred = p;
      p = p->*Next;
    }
    if (p == nullptr) return false;
    if (pred != nullptr) pred->*Next = r->*Next; else head = r->*Next;
    if (tail == r) tail = pred;
    return true;
  }
  void reset() { head = tail = nullptr; }
};

// Links a record by the list rule: a built-in one directly after the system tail, which it
// becomes (at the end when there is none yet); a configured one after prev, or at the end.
template <class T, T *T::*Next>
void link_record(RecordList<T, Next> &list, T *&sys_tail, T *r, bool builtin, T *prev) {
  if (builtin) {
    if (sys_tail != nullptr) list.insert_after(sys_tail, r); else list.append(r);
    sys_tail = r;
  } else if (prev != nullptr) {
    list.insert_after(prev, r);
  } else {
    list.append(r);
  }
}

// Unlinks a record, keeping the system tail on a listed record.
template <class T, T *T::*Next>
bool unlink_record(RecordList<T, Next> &list, T *&sys_tail, T *r) {
  T *pred = list.predecessor(r);
  if (!list.remove(r)) return false;
  if (sys_tail == r) sys_tail = pred;
  return true;
}

// The numbered text output shared by the registries. From start (the head when none), select
// the records up to end (included), stopping with sys set at the first one that is not
// built-in; print each into a new text (print returns false when it cannot) and prefix it with
// "{i}" unless sys is set. *out is untouched when nothing is selected or printing fails.
template <class T, class IsBuiltin, class Print>
void unparse_records(BervalArray *out, T *head, T *T::*next, T *start, T *end, int sys,
                     IsBuiltin is_builtin, Print print) {
  if (start == nullptr) start = head;
  int count = 0;
  for (T *r = start; r != nullptr; r = r->*next) {
    if (sys && !is_builtin(r)) break;
    ++count;
    if (r == end) break;
  }
  if (count == 0) return;
  BervalArray vals = static_cast<BervalArray>(ch_calloc(count + 1, sizeof(berval)));
  T *r = start;
  for (int i = 0; i < count; ++i, r = r->*next) {
    berval text{0, nullptr};
    if (!print(r, &text)) {
      ber_bvarray_free(vals);
      return;
    }
    if (sys) {
      vals[i] = text;
      continue;
    }
    char prefix[16];
    const int plen = std::snprintf(prefix, sizeof prefix, "{%d}", i);
    berval &v = vals[i];
    v.bv_len = plen + text.bv_len;
    v.bv_val = static_cast<char *>(ch_malloc(v.bv_len + 1));
    std::memcpy(v.bv_val, prefix, plen);
    std::memcpy(v.bv_val + plen, text.bv_val, text.bv_len + 1);
    ber_memfree(text.bv_val);
  }
  *out = vals;
}

// Receives one value of the subschema entry: a description text and its normalized value
// (both the caller's). Returns 0 to go on.
typedef int (*SchemaValueSink)(void *arg, berval *value, berval *nvalue);

}  // namespace schema_detail

// The subschema values of each registry in list order, handed to the sink: 0, or -1 when a
// description cannot be printed or the sink refuses. The *_schema_info functions add them to
// the subschema entry.
int syn_schema_values(schema_detail::SchemaValueSink sink, void *arg);
int mr_schema_values(schema_detail::SchemaValueSink sink, void *arg);
int mru_schema_values(schema_detail::SchemaValueSink sink, void *arg);
int at_schema_values(schema_detail::SchemaValueSink sink, void *arg);
int oc_schema_values(schema_detail::SchemaValueSink sink, void *arg);
int cr_schema_values(schema_detail::SchemaValueSink sink, void *arg);

struct MatchingRule;
// The first rule of the rule list (newest first).
MatchingRule *mr_list_head(void);
