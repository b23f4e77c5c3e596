// Operation records: one Operation per LDAP request, with its OperationHeader (ids, connection,
// thread, memory, log prefix), its per-control slots, the request fields of every request kind,
// and the OperationExtra records modules hang on it. Records are handed out and taken back per
// worker thread (vds_op_alloc, vds_op_free); the connection code owns their queues.
//
// Part of core/. Includes the BER and thread libraries and core's authorisation record; the
// records of the data model, the databases, the connections and the counters are named, not
// included. Any part of the server may include it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "core/authz_info.h"
#include "vds/ber.h"
#include "vds/threads.h"

struct AttributeAssertion;
struct AttributeDescription;
struct AttributeName;
struct BackendDB;
struct Connection;
struct Entry;
struct Filter;
struct LDAPControl;
struct LimitSet;
struct Modification;
struct ObjectClass;
struct OpCallback;
struct Operation;
struct StatCounters;

// Control ids run from 1 to VDS_MAX_CIDS - 1; arrays indexed by them have VDS_MAX_CIDS slots
// (state bytes one more).
inline constexpr int VDS_MAX_CIDS = 32;

// States of a request control (o_ctrl_flags); tests for presence mask the state with 3.
inline constexpr char VDS_CONTROL_ABSENT = 0;
inline constexpr char VDS_CONTROL_IGNORED = 1;  // present but not acted upon
inline constexpr char VDS_CONTROL_NONCRITICAL = 2;
inline constexpr char VDS_CONTROL_CRITICAL = 3;
inline constexpr char VDS_CONTROL_MASK = 0x03;
inline constexpr char VDS_CONTROL_VALUE_BIT = 0x10;  // a boolean a control's parser records

// Cancel states (o_cancel); an operation that ends without being stopped gets tooLate (120).
inline constexpr int VDS_CANCEL_NONE = 0;
inline constexpr int VDS_CANCEL_REQUESTED = 1;
inline constexpr int VDS_CANCEL_ACKNOWLEDGED = 2;
inline constexpr int VDS_CANCEL_DONE = 3;

// Operation-type indexes (vds_req2op), used by the counters and statistics.
inline constexpr int VDS_OP_BIND = 0;
inline constexpr int VDS_OP_UNBIND = 1;
inline constexpr int VDS_OP_SEARCH = 2;
inline constexpr int VDS_OP_COMPARE = 3;
inline constexpr int VDS_OP_MODIFY = 4;
inline constexpr int VDS_OP_MODRDN = 5;
inline constexpr int VDS_OP_ADD = 6;
inline constexpr int VDS_OP_DELETE = 7;
inline constexpr int VDS_OP_ABANDON = 8;
inline constexpr int VDS_OP_EXTENDED = 9;
inline constexpr int VDS_OP_LAST = 10;  // any other tag

inline constexpr int OPERATION_LOG_PREFIX_SIZE = 256;

struct OperationHeader {
  unsigned long oh_op_id;                   // operation number within the connection ("op=")
  unsigned long oh_conn_id;                 // connection number ("conn=")
  Connection *oh_conn;                      // the connection the request came on
  int oh_msgid;                             // LDAP message id
  int oh_protocol;                          // protocol version (3 when the connection has none yet)
  ldap_pvt_thread_t oh_thread_id;           // the worker thread that runs the operation
  ThreadContext *oh_thread_ctx;             // that thread's context
  void *oh_tmp_memctx;                      // the operation's memory context
  const BerMemoryFunctions *oh_tmp_mfuncs;  // the allocation functions that go with it
  StatCounters *oh_counters;                // the worker thread's counters
  char oh_log_prefix[OPERATION_LOG_PREFIX_SIZE];  // "conn=%lu op=%lu"
};

// The head of a record a module hangs on o_extra. The owner allocates, finds (by key) and
// frees its records; freeing an operation does not touch them.
struct OperationExtra {
  OperationExtra *oe_next;
  void *oe_key;  // an address that identifies the owning module
};

// One cached group-membership answer, in operation memory (o_groups).
struct GroupAssertion {
  GroupAssertion *ga_next;
  BackendDB *ga_be;             // the database it was resolved in
  ObjectClass *ga_oc;           // group object class
  AttributeDescription *ga_at;  // group member attribute
  int ga_res;                   // the answer
  ber_len_t ga_len;             // length of the group DN
  char ga_ndn[1];               // normalized group DN, NUL-terminated
};

// The modify DN request record.
struct ModrdnRequest {
  int rs_deleteoldrdn;  // forced to 0 for an empty request DN
  berval rs_newrdn;     // new RDN, pretty (operation memory)
  berval rs_nnewrdn;    // new RDN, normalized
  berval *rs_newsup;    // new superior, pretty; none when the request has none
  berval *rs_nnewsup;   // new superior, normalized
};

struct Operation {
  OperationHeader *o_hdr;  // the header of the same block
  ber_tag_t o_tag;         // request tag: 0x60 bind ... 0x77 extended
  std::time_t o_time;      // creation time
  int o_tincr;             // operations created earlier in the same second; in a thread's
                           // free list: the list's length from this record on
  BackendDB *o_bd;         // the database that serves the request
  berval o_req_dn;         // request DN as sent
  berval o_req_ndn;        // request DN normalized

  // The decoded request, one member per request kind over the same storage.
  union {
    struct {                       // bind
      int orb_method;              // authentication choice tag: 0x80 simple, 0xa3 SASL
      berval orb_credentials;      // password or SASL credentials (into the request's BER)
      berval orb_mechanism;        // SASL mechanism, "SIMPLE" for a simple bind
      berval orb_bound_dn;         // DN to install on the connection after success
      std::uint32_t orb_sasl_ssf;  // strength of a SASL layer negotiated by the bind
    };
    struct {                 // search
      int ors_search_scope;  // 0 base, 1 one level, 2 subtree, 3 subordinate
      int ors_deref_aliases;
      int ors_size_limit;  // -1: no limit
      int ors_time_limit;
      LimitSet *ors_limit;  // the limits that apply to the requester
      int ors_attrs_only;   // non-zero: attribute types without values
      AttributeName *ors_attr_list;
      Filter *ors_filter_tree;
      berval ors_filter_text;
    };
    struct {  // compare
      AttributeAssertion *orc_assertion;
    };
    struct {  // add, modify and modify DN begin with the change list
      Modification *orr_modlist;
      char orr_skip_opattrs;  // modify, modify DN: add no operational attributes
      union {
        struct {  // add
          Entry *ora_entry;
        };
        struct {  // modify
          int orm_increment_count;
        };
        ModrdnRequest oq_modrdn;  // modify DN
      };
    };
    struct {  // abandon
      int oab_msgid;
    };
    struct {  // cancel
      int ocn_msgid;
    };
    struct {                // extended, with the fields of password modify after the common ones
      berval ore_reqoid;    // request OID (into the request's BER)
      int ore_flags;        // flags of the registration that handles it
      berval *ore_reqdata;  // request value, or none
      berval opw_old;
      berval opw_new;
      Modification *opw_mods;
      Modification **opw_modtail;
    };
  };

  std::atomic<int> o_abandon;      // set by other threads; polled by the senders
  std::atomic<int> o_cancel;       // VDS_CANCEL_NONE ... or 120 (too late)
  GroupAssertion *o_groups;        // cached group-membership answers
  unsigned char o_no_group_cache;  // do not cache group answers
  unsigned char o_auth_check;      // an authentication-time access check at o_acl_level
  unsigned char o_no_replicate;    // the change is not passed on to consumers
  int o_acl_level;                 // AccessLevel demanded when o_auth_check is set
  unsigned char o_no_entry_cache;
  unsigned char o_remove_empty_glue;  // also remove a glue parent left without children
  unsigned char o_skip_schema_check;
  unsigned char o_no_subordinate_search;  // a search does not descend into glued databases
  unsigned char o_awaiting_worker;  // queued on its connection for the pool's next worker of
                                    // the connection (the connection code's, under c_mutex)
  char o_ctrl_flags[VDS_MAX_CIDS + 1];    // one VDS_CONTROL_ state per control id
  void **o_controls;                      // the block's per-control slots
  AuthzInfo o_authz;                      // the requester
  BerElement *o_ber;                      // the request's BER data
  BerElement *o_res_ber;                  // when set, search entries are encoded into it
  OpCallback *o_callback;                 // head of the callback chain
  LDAPControl **o_ctrls;                  // the request's controls as received
  berval o_csn;                           // CSN of an update, in operation memory
  void *o_private;                        // private data of whoever runs the operation
  OperationExtra *o_extra;                // first OperationExtra record
  Operation *o_next;  // link of the connection's queues and of a thread's free list
};

// One operation block: the record, its header and its per-control slots as one allocation.
struct OperationBuffer {
  Operation ob_op;
  OperationHeader ob_hdr;
  void *ob_controls[VDS_MAX_CIDS];
};

// A queue of operations linked through o_next: the first record and the address of the last
// link (the address of opq_first when empty).
struct OperationQueue {
  Operation *opq_first;
  Operation **opq_last;
};

inline void operation_queue_init(OperationQueue *q) {
  q->opq_first = nullptr;
  q->opq_last = &q->opq_first;
}

inline void operation_queue_append(OperationQueue *q, Operation *op) {
  op->o_next = nullptr;
  *q->opq_last = op;
  q->opq_last = &op->o_next;
}

// Unlinks op from the queue, leaving its link empty; false when it is not there.
bool operation_queue_remove(OperationQueue *q, Operation *op);

// Creates and destroys the operation-time mutex.
void vds_op_init(void);
void vds_op_destroy(void);

// An operation record for the request, from the thread's free list when it holds one, else a
// new zero-filled block; never fails. The record's header carries msgid and op_id.
Operation *vds_op_alloc(BerElement *ber, int msgid, ber_tag_t tag, unsigned long op_id,
                        ThreadContext *ctx);
// Releases what the operation owns and keeps the record in the thread's free list (at most
// ten per thread), or frees it without a context. The record must be in no queue.
void vds_op_free(Operation *op, ThreadContext *ctx);
// The free list's release function: frees every record of the list to the heap.
void vds_op_q_destroy(void *key, void *data);
// Frees the group-membership cache into operation memory and empties o_groups.
void vds_op_groups_free(Operation *op);
// The current time and the number of earlier calls within that second.
void vds_op_time(std::time_t *t, int *incr);
// The operation-type index of a request tag.
int vds_req2op(ber_tag_t tag);
