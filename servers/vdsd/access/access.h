// Access control: the one question every part of the server asks before it touches an entry
// on behalf of a client, whether the operation may exercise an access level on an attribute (or
// on one value of it) of the entry; the per-operation cache of the last decision; the default
// decision hook of a database with its walk over the access rules; and the check of a whole
// modification list.
//
// The access part (access/) owns access rules and their evaluation, SASL on the server and
// authorisation identities. It includes core's records; the data model includes only this
// header of it, for the checks of filter evaluation.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/access_check.h"
#include "core/backend.h"

struct AccessRule;
struct AttributeDescription;
struct AttributeType;
struct Entry;
struct Modification;
struct Operation;

// The last complete rule walk of a sequence of checks, which a check of another attribute of
// the same entry reuses when no rule of the walk's chain tells the two attributes apart. The
// walk's rules and clauses never consult the level asked, so a check of another level reuses it
// too: the decision is the level's bits in the walk's mask, or denial after a walk that ended
// asking to go on.
struct AccessWalkMemo {
  Entry *wm_entry;  // empty: no walk to reuse
  BackendDB *wm_db;
  AccessLevel wm_access;     // the level the walk decided, as wm_result
  bool wm_broke;             // the walk ended asking to go on (denied at every level)
  PrivilegeMask wm_mask_in;  // the mask the walk started from
  bool wm_valued;            // the check was of one value
  AttributeDescription *wm_desc;  // the walk's attribute
  // Worked out when a check of another attribute first asks, unless the chain's record was
  // known when the walk was made: whether the rules allow reuse, and then bit i: whether rule
  // i of the chain names the walk's attribute.
  bool wm_named_known;
  bool wm_reusable;
  std::uint64_t wm_named;
  std::int32_t wm_result;
  PrivilegeMask wm_mask;
  std::int32_t wm_frontend_walk;
};

// Counts the changes to the access rules of every database and of the frontend: each rule
// added, removed or freed, and each change the configuration makes to a rule list. Decisions
// kept across entries are made again once it moves.
namespace acl_rules_detail {
// Moved by every change to a rule list; read by every kept decision before it answers. A
// change lands while the pool is paused, or before the server serves, so the ordering of the
// atomic only has to make the new count seen once the checks resume.
extern std::atomic<std::uint64_t> serial;
}  // namespace acl_rules_detail
inline std::uint64_t acl_rules_serial() {
  return acl_rules_detail::serial.load(std::memory_order_acquire);
}
inline void acl_rules_changed() {
  acl_rules_detail::serial.fetch_add(1, std::memory_order_acq_rel);
}

// What the rules decided for attributes, kept by a thread across the entries and the
// operations it checks, while no rule of the chain reads more than the attribute, the
// requester, its strengths and the connection's fixed names: no rule's target names DNs, a
// filter or values, and no clause reads the entry, the value, other entries or the
// connection's bound identity (self, dnattr, group, set, realdn, $-expansion). The decision of
// a walk is then the same for every entry and every value of one attribute, for every check
// made with the same key: the database whose chain it is, one serial of the rules, one
// generation of the attribute types' names, the requester's normalized DN, its four
// strengths, and the connection when a clause reads its names. A key met anew drops what was
// kept for the last one. Served only for a requester who is not the database's root, while the
// database's checks go to the default decision, and for entries with a normalized DN.
class AccessDecisions {
 public:
  constexpr AccessDecisions() = default;
  // The thread's record.
  static AccessDecisions &of_thread();

  // Whether the kept decisions serve the operation's checks at hand: the record is made the
  // operation's key's (what was kept for another key is dropped, and generation() moves).
  bool serves(Operation *op);
  // Moves whenever what is kept is dropped: a state that found the record serving its
  // operation may rely on that answer while the generation stays.
  std::uint64_t generation() const { return generation_; }
  // The kept decision of a check of a level below write on the database: true with *ret and
  // *mask as the walk gives them; false when the check must be walked. Asked only by a state
  // the record serves (acl_decisions_serve).
  bool decides(BackendDB *db, AttributeDescription *desc, AccessLevel access, int *ret,
               PrivilegeMask *mask) const {
    // Write and manage are not kept: shortcuts before the walk decide some of them.
    if (db != db_ || (access & VDS_ACL_LEVEL_MASK) > VDS_ACL_READ ||
        serial_ != acl_rules_serial())
      return false;
    const Slot *s = find(desc);
    if (s == nullptr) return false;
    *mask = s->mask;
    *ret = !s->broke && acl_grants(s->mask, access) ? 1 : 0;
    return true;
  }
  // Keeps a walk's decision for the attribute on the database, made from the empty mask: its
  // result mask, and whether it ended asking to go on. Made only by a state the record serves.
  void keep(BackendDB *db, AttributeDescription *desc, PrivilegeMask mask, bool broke);

 private:
  static constexpr int kSlots = 32;
  // The longest requester's DN a key holds; a longer one is served nothing.
  static constexpr std::size_t kRequesterBytes = 256;
  struct Slot {
    AttributeDescription *desc;  // empty: free
    PrivilegeMask mask;
    bool broke;
  };
  static unsigned home(const AttributeDescription *desc) {
    const auto p = reinterpret_cast<std::uintptr_t>(desc);
    return static_cast<unsigned>((p >> 4) ^ (p >> 9)) & (kSlots - 1);
  }
  // Open addressing: an attribute's slot is the first from its home slot that holds it or is
  // free; a full table keeps a new decision in the home slot instead.
  const Slot *find(const AttributeDescription *desc) const {
    for (unsigned i = home(desc), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
      if (slots_[i].desc == desc) return &slots_[i];
      if (slots_[i].desc == nullptr) return nullptr;
    }
    return nullptr;
  }
  // Whether the record holds the operation's key; chain_known: the chain's facts are for the
  // operation's database under the rules and names of the moment.
  bool holds_key(Operation *op, bool chain_known) const;
  // Makes the record the operation's key's, with nothing kept.
  void take_key(Operation *op);

  std::uint64_t generation_ = 0;
  BackendDB *db_ = nullptr;  // empty: no key
  std::uint64_t serial_ = 0;
  unsigned names_ = 0;
  // What the database's chain reads, worked out for db_, serial_ and names_.
  bool chain_reads_attribute_only_ = false;
  bool chain_reads_connection_ = false;
  std::uint32_t ssf_[4] = {};
  const void *conn_ = nullptr;  // the connection and its number, where the chain reads them
  unsigned long conn_id_ = 0;
  ber_len_t requester_len_ = 0;
  char requester_[kRequesterBytes];
  Slot slots_[kSlots];
};

// The record that lets a sequence of related checks (one entry sent, one compare, one
// modification list) reuse the last decision or resume a value-dependent rule walk. The caller
// keeps it on its stack, initialised with acl_state_init.
struct AccessCheckCache {
  AttributeDescription *cc_desc;  // attribute of the last decision
  AccessLevel cc_access;          // its (adjusted) level
  AccessRule *cc_resume_rule;     // the walk resumes after this rule; empty: from the first
  std::int32_t cc_value_dependent;
  std::int32_t cc_resume_count;  // rule number at the resume point
  PrivilegeMask cc_resume_mask;  // mask at the resume point
  std::int32_t cc_result;        // 1 granted, 0 denied, -1 none
  // The last decision was of one value. One for the attribute as a whole never answers a check
  // of a value: a rule that selects values does not apply without one, so its walk may have
  // passed such a rule without becoming value-dependent.
  std::int32_t cc_result_of_value;
  std::int32_t cc_frontend_walk;  // 0 until the walk enters the frontend's rules
  AccessWalkMemo cc_walk;
  // The last walk of the sequence for an attribute that no rule of the chain names (its
  // wm_named known and 0): it decides every such attribute of the entry, whatever walked since.
  AccessWalkMemo cc_unnamed_walk;
  // What the chain of the remembered walks allows, worked out when a check first asks whether
  // a remembered walk decides it: whether a walk may be reused for another attribute, whether no walk reads the
  // value asked about (then a check of one value and one of none walk alike), and the types
  // its attribute lists name when every element of them names a description (an attribute
  // whose type and supertypes are none of them is then named by no rule).
  BackendDB *cc_chain_db;  // the database whose chain it is; empty: not worked out
  bool cc_chain_reusable;
  bool cc_chain_value_free;
  bool cc_chain_default_hook;  // the database's checks go to the default decision
  std::int32_t cc_named_count;  // -1: some element names more than a description
  static constexpr int kNamedTypes = 6;
  AttributeType *cc_named_types[kNamedTypes];
  // The thread's decisions kept across entries and operations, for the state of an open
  // record of an entry's walks; empty for a state of its own. Whether they serve the state's
  // checks is asked once an entry and again when their generation moves (cc_decisions_served:
  // -1 not asked yet, 0 no, 1 yes, under cc_decisions_generation).
  AccessDecisions *cc_decisions = nullptr;
  std::int32_t cc_decisions_served = -1;
  std::uint64_t cc_decisions_generation = 0;
};

// Whether the state's kept decisions serve the operation's checks of the entry at hand.
inline bool acl_decisions_serve(AccessCheckCache *state, Operation *op) {
  AccessDecisions *kept = state->cc_decisions;
  if (state->cc_decisions_served < 0 || kept->generation() != state->cc_decisions_generation) {
    state->cc_decisions_served = kept->serves(op) ? 1 : 0;
    state->cc_decisions_generation = kept->generation();
  }
  return state->cc_decisions_served != 0;
}

inline void acl_state_init(AccessCheckCache *state) {
  *state = AccessCheckCache{nullptr, 0,  nullptr, 0,     0,     VDS_ACL_PRIV_NONE, -1,
                            0,       0,  {},      {},    nullptr, false,           false,
                            false,   0,  {}};
}

// Starts the record's next decision as acl_state_init does, keeping the walks it remembers.
inline void acl_state_restart(AccessCheckCache *state) {
  state->cc_desc = nullptr;
  state->cc_access = 0;
  state->cc_resume_rule = nullptr;
  state->cc_value_dependent = 0;
  state->cc_resume_count = 0;
  state->cc_resume_mask = VDS_ACL_PRIV_NONE;
  state->cc_result = -1;
  state->cc_result_of_value = 0;
  state->cc_frontend_walk = 0;
}

// The walks of one entry's checks by one operation, from the entry's fetch until its release:
// while it is open on the thread (the innermost one for the entry and operation), the checks
// of that entry by that operation made without a state of their own keep their walks in it and
// reuse them, and a state that adopts it (acl_state_adopt) starts with them. Nothing is kept
// or reused while the access lines are logged. Closing a record closes those opened after it
// on the thread; it must be closed before its entry is released.
class AccessEntryWalks {
 public:
  // Closed; nothing else is set until it opens.
  AccessEntryWalks() {}
  ~AccessEntryWalks() { close(); }
  AccessEntryWalks(const AccessEntryWalks &) = delete;
  AccessEntryWalks &operator=(const AccessEntryWalks &) = delete;

  // Opens the record for the entry, unless one for it and the operation is open already.
  void open(Operation *op, Entry *e) {
    close();
    if (of(op, e) != nullptr) return;
    op_ = op;
    entry_ = e;
    outer_ = innermost_;
    // No walk yet and the chain not worked out; each check restarts the rest.
    walks_.cc_walk.wm_entry = nullptr;
    walks_.cc_unnamed_walk.wm_entry = nullptr;
    walks_.cc_chain_db = nullptr;
    walks_.cc_decisions = &AccessDecisions::of_thread();
    walks_.cc_decisions_served = -1;
    open_ = true;
    innermost_ = this;
  }
  void close() {
    if (!open_) return;
    open_ = false;
    if (innermost_ == this)
      innermost_ = outer_;
    else
      close_below();
  }

  // The open record of the thread for the entry and operation, or null.
  static AccessEntryWalks *of(Operation *op, Entry *e) {
    for (AccessEntryWalks *w = innermost_; w != nullptr; w = w->outer_)
      if (w->op_ == op && w->entry_ == e) return w;
    return nullptr;
  }
  AccessCheckCache *walks() { return &walks_; }

 private:
  // The thread's innermost open record: each thread's records are its own.
  static inline thread_local AccessEntryWalks *innermost_ = nullptr;

  // Closes the record while records opened after it are open too: they close with it.
  void close_below();

  Operation *op_ = nullptr;
  Entry *entry_ = nullptr;
  AccessEntryWalks *outer_ = nullptr;
  bool open_ = false;
  AccessCheckCache walks_;  // set when it opens
};

// The state for a sequence of checks of the entry by the operation: the state of the thread's
// open record for them, restarted, when there is one and the access lines are not logged; else
// own, initialised with acl_state_init.
AccessCheckCache *acl_state_begin(AccessCheckCache *own, Operation *op, Entry *e);

// Whether the operation may exercise the level on the attribute of the entry (on the value
// when one is given): 1 granted, 0 denied. Without an operation access is granted with the
// mask 0x1. desc is an attribute or one of the pseudo-attributes entry and children; state may
// be NULL; *maskp, when given, receives the resulting privileges (0 for a cached answer).
int access_allowed_mask(Operation *op, Entry *e, AttributeDescription *desc, struct berval *val,
                        AccessLevel access, AccessCheckCache *state, PrivilegeMask *maskp);
inline int access_allowed(Operation *op, Entry *e, AttributeDescription *desc, struct berval *val,
                          AccessLevel access, AccessCheckCache *state) {
  return access_allowed_mask(op, e, desc, val, access, state, nullptr);
}

// The default decision hook of a database: the root DN, no-user-modification and
// default-access shortcuts, then the walk over the database's and the frontend's rules.
// *maskp (required) is the mask to start from and receives the result mask.
int vds_access_allowed(Operation *op, Entry *e, AttributeDescription *desc, struct berval *val,
                       AccessLevel access, AccessCheckCache *state, PrivilegeMask *maskp);
// The frontend database's hook: vds_access_allowed with the database that holds the request DN
// (the frontend when none does) while the operation has none.
int fe_access_allowed(Operation *op, Entry *e, AttributeDescription *desc, struct berval *val,
                      AccessLevel access, AccessCheckCache *state, PrivilegeMask *maskp);
// A hook that grants everything (mask 0x13FF); no type of this server installs it.
int vds_access_always_allowed(Operation *op, Entry *e, AttributeDescription *desc,
                              struct berval *val, AccessLevel access, AccessCheckCache *state,
                              PrivilegeMask *maskp);

// Write access to a whole modification list on the entry: 1 granted, 0 denied.
int acl_check_modlist(Operation *op, Entry *e, Modification *mlist);

// Start-up step of access control: 0.
int acl_init(void);

// The group and attribute queries across databases that group clauses and set gathering ask.
// They default to the frontend database's bi_acl_group and bi_acl_attribute slots (non-zero,
// no member or no values, while those are empty); the server core may point them at its own
// entry points.
extern AclGroupFunc *vds_acl_group_query;
extern AclAttributeFunc *vds_acl_attribute_query;
