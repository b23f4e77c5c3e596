// Attribute descriptions: an attribute type with its options, one shared record per distinct
// type and option set, compared by pointer; the catch-all records of names the schema does not
// define; the table of option names the configuration allows.
//
// The record stands with the schema's types, whose registry keeps each type's descriptions;
// the functions are the data model's (model/attribute_description.cpp), which the registry
// reaches through vds_at_description_slots (schema/attribute_type.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "vds/ber.h"
#include "vds/threads.h"

struct AttributeType;
struct MatchingRule;

// Description flag bits.
inline constexpr std::uint32_t VDS_DESC_BINARY = 0x1;        // the ";binary" option
inline constexpr std::uint32_t VDS_DESC_TAG_RANGE = 0x80;    // one of its tags is a range
inline constexpr std::uint32_t VDS_DESC_TEMPORARY = 0x1000;  // temporary, in operation memory

// One per distinct type-and-options combination; made on first use and kept until shutdown.
// The record and its name text are one allocation.
//
// A type's list (AttributeType::sat_ad, then ad_next) is read without a lock while other
// threads add to it: a record is complete before a release store links it, and readers follow
// the links with acquire loads, so they see either the old list or the new one.
struct AttributeDescription {
  std::atomic<AttributeDescription *> ad_next;  // next description of the same type
  AttributeType *ad_type;
  berval ad_name;  // canonical name; the plain description shares the type's
  berval ad_tags;  // tag options, lower case, sorted, joined by ";"; or empty
  std::uint32_t ad_flags;
  std::uint32_t ad_index;  // creation number from 1; 0 for undefined names
};

// Flags of vds_bv2undef_ad.
inline constexpr int VDS_AD_PROXIED = 0x1;   // the proxied catch-all type, not the undefined one
inline constexpr int VDS_AD_NOINSERT = 0x2;  // look up only

// Guards the numbering of descriptions (taken after a type's sat_ad_mutex), and additions to
// the catch-all types' lists.
extern ldap_pvt_thread_mutex_t ad_index_mutex;
extern ldap_pvt_thread_mutex_t ad_undef_mutex;

// The catch-all types of names the schema does not define, with canonical names "UNDEFINED"
// and "PROXIED". Their syntax and the proxied type's rules are set, and the records entered
// as vds_schema.si_at_undefined and si_at_proxied, when the built-in schema is loaded.
extern AttributeType vds_at_undefined;
extern AttributeType vds_at_proxied;

// ---- Resolving description text ----------------------------------------------------------------

// Resolves a counted description text to its shared record: 0 with *ad set (it must be empty
// on entry), or 17 (undefinedAttributeType) with *text set to a fixed message. The caller never
// frees the record.
int vds_bv2ad(const struct berval *name, AttributeDescription **ad, const char **text);
int vds_str2ad(const char *name, AttributeDescription **ad, const char **text);

// The shared record of a name the schema does not define, on the undefined type (or the proxied
// one with VDS_AD_PROXIED): 0 with *ad set, or 17 with *text set (empty for a name not found
// with VDS_AD_NOINSERT). Without VDS_AD_NOINSERT a record missing so far is made and kept until
// shutdown: callers pass that flag for names that come from clients and use vds_bv2tmp_ad when
// nothing is found, so that client input never grows the process's lists.
int vds_bv2undef_ad(const struct berval *name, AttributeDescription **ad, const char **text,
                    int flags);
int vds_str2undef_ad(const char *name, AttributeDescription **ad, const char **text, int flags);

// A temporary record of the name on the undefined type (VDS_DESC_TEMPORARY), in the memory
// context (the heap without one); it dies with the operation's memory and is on no list.
AttributeDescription *vds_bv2tmp_ad(const struct berval *name, void *memctx);

// Moves the descriptions made for name while it was undefined onto the new type: 0. Runs while
// no other thread reads descriptions (start-up, or the worker pool paused).
int vds_ad_undef_promote(const char *name, AttributeType *at);

// 0 when the whole counted text consists of description characters (a letter or digit, then
// letters, digits, "-", "." and ";", and "=" once an option ending in "=" is defined), else 1.
int ad_keystring(const struct berval *name);

// Frees the description and every description after it on its list.
void ad_destroy(AttributeDescription *ad);

// The description of the type whose tag text equals tags (non-empty; same length, any case),
// or NULL.
AttributeDescription *ad_find_tags(AttributeType *at, const struct berval *tags);

// Whether sub is super itself or a subtype of it by type, flags and tags: 1 or 0.
int is_ad_subtype(AttributeDescription *sub, AttributeDescription *super);
// Whether every tag of the super text is matched by a tag of the sub text (a super tag ending
// in "-" also matches the sub tags it begins and the sub tag it ends): 1 or 0.
int is_ad_subtags(const struct berval *subtags, const struct berval *suptags);

// The type's rule for the usage bits 0xf00 of usage: 0 or 0x100 equality, 0x200 ordering,
// 0x400 substrings; NULL when the type has none.
MatchingRule *ad_mr(AttributeDescription *ad, std::uint64_t usage);

// ---- Defined options ---------------------------------------------------------------------------

// One defined option: a prefix option (ending in "-" or "=") admits every tag it begins.
struct AttributeOption {
  berval ao_name;
  int ao_prefix;
};

// The table, sorted case-insensitively by name; initially the single prefix "lang-". It and
// ad_range_option change only at start-up or while the worker pool is paused.
extern AttributeOption *ad_options;
extern int ad_option_count;
// Set once an option ending in "=" has been defined.
extern int ad_range_option;

// Defines an option: 0, or 1 after logging why it was refused. The first call replaces the
// default table; a call without a name only does that.
int ad_define_option(const char *name, const char *fname, int lineno);
// Appends each defined option name, in table order, to *vals (value_add_one).
void ad_unparse_options(BervalArray *vals);
// The row that admits the text (equal, or a prefix row it begins with), or NULL.
AttributeOption *ad_find_option_definition(const char *opt, int optlen);
