// The response being sent for an operation (Reply), the callback records an operation's
// replies pass through (OpCallback), and the internal result codes of the callback chains,
// the overlay walks and the request handlers.
//
// Part of core/. Includes only the BER library; the data model's records are named, not
// included. Any part of the server may include it.
#pragma once

#include <cstdint>

#include "vds/ber.h"

struct Attribute;
struct AttributeDescription;
struct AttributeName;
struct Entry;
struct LDAPControl;
struct Operation;
struct Reply;

// Attribute-kind bits (sr_attr_flags), from the attribute list a search asked for.
inline constexpr std::uint64_t VDS_ATTRS_NO_OPERATIONAL = 0x01;
inline constexpr std::uint64_t VDS_ATTRS_ALL_OPERATIONAL = 0x02;
// Every element of the list is "*" or a description of a user attribute type: since a type's
// subtypes share its usage, no operational attribute can be selected by such a list.
inline constexpr std::uint64_t VDS_ATTRS_NAMES_NO_OPERATIONAL = 0x04;
inline constexpr std::uint64_t VDS_ATTRS_NO_USER = 0x10;
inline constexpr std::uint64_t VDS_ATTRS_ALL_USER = 0x20;

// The attribute-kind mask of an attribute list (none: user attributes only).
std::uint64_t vds_attr_flags(AttributeName *an);

// Whether the reply's list (sr_attrs, its kinds in sr_attr_flags) asks for the operational
// attribute ad.
bool vds_operational_asked(Reply *rs, AttributeDescription *ad);

// ---- Internal result codes -------------------------------------------------------------------

// A callback or overlay slot passes the reply or the operation on to the next record.
inline constexpr int RESULT_CONTINUE = 0x8000;
// An overlay slot skips the overlays after it and goes straight to the backend type.
inline constexpr int RESULT_BYPASS = 0x8800;
// No result is sent for this operation.
inline constexpr int RESULT_NO_REPLY = -1024;
// A notice of disconnection was sent: close the connection.
inline constexpr int RESULT_DISCONNECT = -1025;

// ---- Reply -------------------------------------------------------------------------------------

// Kinds of reply (sr_type).
inline constexpr int REPLY_RESULT = 0;
inline constexpr int REPLY_SASL = 1;
inline constexpr int REPLY_EXTENDED = 2;
inline constexpr int REPLY_ENTRY = 3;
inline constexpr int REPLY_REFERENCE = 4;
inline constexpr int REPLY_INTERMEDIATE = 5;
inline constexpr int REPLY_GLUE_RESULT = 6;  // a database's result inside a glued search

// Ownership and behaviour bits (sr_flags). The three entry bits always describe the entry
// now in sr_entry.
inline constexpr std::uint64_t REPLY_ENTRY_MODIFIABLE = 0x01;  // a private copy that may change
inline constexpr std::uint64_t REPLY_ENTRY_FREE = 0x02;        // the sender frees the entry
inline constexpr std::uint64_t REPLY_ENTRY_RELEASE = 0x04;     // ... hands it back to its database
inline constexpr std::uint64_t REPLY_ENTRY_MASK = 0x07;
inline constexpr std::uint64_t REPLY_MATCHED_FREE = 0x10;      // the sender frees sr_matched
inline constexpr std::uint64_t REPLY_REF_FREE = 0x20;          // ... sr_ref
inline constexpr std::uint64_t REPLY_CTRLS_FREE = 0x40;        // ... sr_ctrls
inline constexpr std::uint64_t REPLY_SKIP_ENTRYDN = 0x1000;    // no computed entryDN
inline constexpr std::uint64_t REPLY_SKIP_SUBSCHEMA = 0x2000;  // no computed subschemaSubentry
// A search's last entry: no candidate is left to test, so the result follows at once.
inline constexpr std::uint64_t REPLY_LAST_ENTRY = 0x4000;

// The response being built; lives on the caller's stack (or in operation memory) and starts
// zeroed. Texts and arrays are borrowed unless a free bit says otherwise.
struct Reply {
  int sr_type;             // REPLY_RESULT ...
  ber_tag_t sr_tag;        // response tag, set by the sender
  int sr_msgid;            // message id of the response, set by the sender
  int sr_err;              // LDAP result code, or RESULT_NO_REPLY
  const char *sr_matched;  // matched DN, or none
  const char *sr_text;     // diagnostic message, or none
  BervalArray sr_ref;      // referral URLs, or none
  LDAPControl **sr_ctrls;  // response controls, or none
  union {
    struct {  // search entries and references
      Entry *sr_entry;
      std::uint64_t sr_attr_flags;      // kinds of attributes asked for
      Attribute *sr_operational_attrs;  // computed operational attributes
      AttributeName *sr_attrs;          // attributes asked for
      int sr_nentries;                  // entries sent so far
      BervalArray sr_v2_referrals;      // references gathered for an LDAPv2 client
    };
    struct {  // extended and intermediate responses
      const char *sr_rspoid;
      berval *sr_rspdata;
    };
    struct {  // bind responses with SASL credentials
      berval *sr_sasldata;
    };
  };
  std::uint64_t sr_flags;
};

// ---- Callback chain ----------------------------------------------------------------------------

// A reply or clean-up hook: (Operation, Reply) -> int.
typedef int OpCallbackFunc(Operation *op, Reply *rs);

// One record of an operation's callback chain (o_callback is the head). Records belong to
// whoever pushes them and live on the pusher's stack or in operation memory. A response
// function sees every reply of the operation; RESULT_CONTINUE passes it on, any other value
// ends the chain and becomes the result. A callback may remove or replace itself while it
// runs (by changing o_callback); the chain walk repairs the chain.
struct OpCallback {
  OpCallback *cb_next;
  OpCallbackFunc *cb_response;  // or none
  OpCallbackFunc *cb_cleanup;   // or none
  void *cb_private;
};
