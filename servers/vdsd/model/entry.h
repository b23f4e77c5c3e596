// Entries and attributes: an entry's DN in both forms and its attributes, each holding its
// values in given and normalized form; the process-wide pools both come from, the value
// arrays, and the operations on attributes and entries every part uses.
#pragma once

#include <atomic>
#include <cstdint>

#include "schema/registry.h"
#include "vds/ber.h"
#include "vds/threads.h"

struct AttributeDescription;
struct MatchingRule;

// An entry's identifier within its database; NOID means none.
typedef std::uint64_t ID;
inline constexpr ID NOID = ~static_cast<ID>(0);

// Attribute ownership and order bits (a_bits).
inline constexpr std::uint32_t ATTR_BORROWED_VALUES = 0x04;  // value strings not owned
inline constexpr std::uint32_t ATTR_BORROWED_ALL = 0x08;     // nothing owned
inline constexpr std::uint32_t ATTR_SORTED = 0x10;           // values in ascending order

// Begins with the same four fields as Modification, so the value-array functions take either.
struct Attribute {
  AttributeDescription *a_desc;
  BervalArray a_vals;   // given form, ended by an empty berval
  BervalArray a_nvals;  // normalized form; the same array as a_vals without a normaliser
  std::uint32_t a_numvals;
  std::uint32_t a_bits;
  Attribute *a_link;  // next attribute; the free-list link in the pool
};

struct Entry {
  ID e_id;
  berval e_name;   // DN, pretty form
  berval e_nname;  // DN, normalized form
  Attribute *e_attrs;
  // Object-class bits (VDS_OC_BITS_KNOWN once computed), or 0. Threads that share an entry
  // (a backend's cache) compute them concurrently: they are read and ORed atomically. The bits
  // derive from the entry's own values only and publish nothing else, so relaxed order does.
  std::atomic<vds_mask_t> e_class_bits;
  berval e_buffer;  // one block holding the entry's strings, or empty
  void *e_private;  // backend data; the free-list link in the pool
};

// An empty value array: an attribute whose a_vals is this never has its values freed.
extern struct berval vds_dummy_bv;

// The root pseudo-entry (empty DN, no attributes): in access checks, the parent of the entries
// at the top of a database and the new parent of a move to the root. Never freed.
extern Entry vds_entry_root;

// Serialises the one process-wide LDIF output buffer of the entry printer.
extern ldap_pvt_thread_mutex_t entry2str_mutex;

// ---- Pools and life cycle ----------------------------------------------------------------------
// Records come from two process-wide pools that give no memory back before entry_destroy.

// Initialises the pool locks and entry2str_mutex: 0.
int entry_init(void);
// Frees the shared LDIF output buffer and every block of both pools, and destroys their locks
// and entry2str_mutex; at shutdown, no entry in use.
void entry_destroy(void);
// Add a block of n records to the pool: 0.
int entry_prealloc(int n);
int attr_prealloc(int n);

// A clear entry from the pool; never NULL.
Entry *entry_alloc(void);
// Releases what the entry owns (its e_private must be empty) and clears it.
void entry_clean(Entry *e);
// entry_clean, then back to the pool.
void entry_free(Entry *e);

// A clear attribute of the description (ATTR_SORTED when its type keeps values sorted).
Attribute *attr_alloc(AttributeDescription *ad);
// A chain of n clear attributes linked through a_link, in one lock hold; NULL for 0.
Attribute *attrs_alloc(int n);
// Releases what the attribute owns and clears every field but a_link.
void attr_clean(Attribute *a);
void attr_free(Attribute *a);
// Cleans and returns a whole list to the pool.
void attrs_free(Attribute *a);

// ---- Attribute lists ---------------------------------------------------------------------------

// The first attribute whose description is desc itself, or NULL.
Attribute *attr_find(Attribute *a, AttributeDescription *desc);
// The first attribute whose description is desc or a subtype of it, or NULL.
Attribute *attrs_find(Attribute *a, AttributeDescription *desc);
// Unlinks and frees the first attribute of desc: 0, or 16 (noSuchAttribute) when none.
int attr_delete(Attribute **attrs, AttributeDescription *desc);

// ---- Value arrays ------------------------------------------------------------------------------
// Arrays grown through the BER allocator and released with ber_bvarray_free.

// The number of values before the terminator (0 for an empty array pointer).
int value_count(BervalArray vals);

// Appends copies of the values of the NULL-terminated array add (none when it is NULL),
// creating *vals when empty: 0, or 2 when the array cannot grow (the array is then freed and
// *vals left empty).
int value_add(BervalArray *vals, BervalArray add);
int value_add_one(BervalArray *vals, struct berval *addval);

// ---- Matching ----------------------------------------------------------------------------------

// Compares an attribute value with an asserted value by mr's match function, which stores
// its comparison in *match: its result, or 18 (inappropriateMatching) when mr has none.
int value_match(int *match, AttributeDescription *ad, MatchingRule *mr, unsigned flags,
                struct berval *v1, void *v2, const char **text);
// Looks the value up among the attribute's normalized values (binary search on sorted
// attributes): 0 with *slot its index; 16 with *slot where it would be inserted (a_numvals on
// an unsorted attribute); 21 when normalising the value failed; or the match function's
// failure. slot may be NULL; ctx holds the temporary normalized value.
int attr_valfind(Attribute *a, unsigned flags, struct berval *val, unsigned *slot, void *ctx);

// ---- Adding values -----------------------------------------------------------------------------
// Copies are made; the caller keeps its arrays. nvals are the normalized twins, or NULL.

// Adds n values: 0, 2, 20 (typeOrValueExists, a sorted attribute already holding one; the
// values added before it stay), or a lookup failure.
int attr_valadd(Attribute *a, BervalArray vals, BervalArray nvals, int n);
// Adds the values to the entry's attribute of desc, creating it at the end of the list.
int attr_merge(Entry *e, AttributeDescription *desc, BervalArray vals, BervalArray nvals);
int attr_merge_one(Entry *e, AttributeDescription *desc, struct berval *val, struct berval *nval);
// Normalises values with the type's equality normaliser into a new array in ctx (left empty
// when there is no normaliser): 0 or the normaliser's failure.
int attr_normalize(AttributeDescription *desc, BervalArray vals, BervalArray *nvalsp, void *ctx);
int attr_normalize_one(AttributeDescription *desc, struct berval *val, struct berval *nval,
                       void *ctx);
// Normalise, then merge. A value the normaliser refuses is still added by the _one form.
int attr_merge_normalize(Entry *e, AttributeDescription *desc, BervalArray vals, void *ctx);
int attr_merge_normalize_one(Entry *e, AttributeDescription *desc, struct berval *val, void *ctx);

// ---- Copies and comparisons --------------------------------------------------------------------

// Deep copies from the pool; NULL for NULL.
Attribute *attr_dup(Attribute *a);
Attribute *attrs_dup(Attribute *a);
// Deep copy of src into dst (whose fields are clear); the copy owns all it holds.
void attr_dup2(Attribute *dst, Attribute *src);
Entry *entry_dup(Entry *e);
// Deep copy into an entry whose e_private is empty; e_buffer and e_private are not copied.
void entry_dup2(Entry *dest, Entry *src);

// Tree-index comparators: by address, by normalized DN (shorter first), by ID.
int entry_cmp(const void *v_e1, const void *v_e2);
int entry_dn_cmp(const void *v_e1, const void *v_e2);
int entry_id_cmp(const void *v_e1, const void *v_e2);
