// Attribute descriptions: an attribute type with its options, one shared record per distinct
// type and option set, compared by pointer.
//
// The model part (model/) owns attribute descriptions, entries and attributes, DNs, filters,
// modifications, the stored entry encoding, LDIF entries and the entry schema check. It
// includes the client library, memory/, schema/ and core's globals and debug-line writer;
// nothing else of core/, and nothing of daemon/, frontend/ or the backends except the
// access-check entry point and the hooks named for it.
#pragma once

#include <cstdint>

#include "vds/ber.h"
#include "vds/threads.h"

struct AttributeType;

// Description flag bits.
inline constexpr std::uint32_t VDS_DESC_BINARY = 0x1;       // the ";binary" option
inline constexpr std::uint32_t VDS_DESC_TAG_RANGE = 0x80;   // one of its tags is a range
inline constexpr std::uint32_t VDS_DESC_TEMPORARY = 0x1000; // temporary, in operation memory

// One per distinct type-and-options combination; made on first use and kept until shutdown.
// The record and its name text are one allocation.
struct AttributeDescription {
  AttributeDescription *ad_next;  // next description of the same type
  AttributeType *ad_type;
  berval ad_name;                 // canonical name; the plain description shares the type's
  berval ad_tags;                 // tag options, lower case, sorted, joined by ";"; or empty
  std::uint32_t ad_flags;
  std::uint32_t ad_index;         // creation number from 1; 0 for undefined names
};

// Guards the numbering of descriptions, and additions to the catch-all types' lists.
extern ldap_pvt_thread_mutex_t ad_index_mutex;
extern ldap_pvt_thread_mutex_t ad_undef_mutex;

// Resolves a description text to its shared record: 0 with *ad set (it must be empty on
// entry), or 17 with *text set.
int vds_bv2ad(const struct berval *name, AttributeDescription **ad, const char **text);
int vds_str2ad(const char *name, AttributeDescription **ad, const char **text);
// Moves the descriptions made for name while it was undefined onto the new type: 0.
int vds_ad_undef_promote(const char *name, AttributeType *at);
// Frees the description and every description after it on its list.
void ad_destroy(AttributeDescription *ad);
