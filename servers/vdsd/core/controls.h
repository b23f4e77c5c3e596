// The registry of request controls: every registered control has a small id (1 to 31), by
// which the per-operation control states and slots and the databases' control bytes are
// indexed; the reading of a request's controls with the applicability test and the parse
// functions of the built-in controls; the response-control helpers, and the session-tracking
// control the server sends with its own requests.
//
// Part of core/ (the built-in controls' parse functions are the frontend's). Includes core's
// operation and reply headers.
#pragma once

#include <cstdint>

#include "core/operation.h"
#include "core/reply.h"
#include "vds/ber.h"
#include "vds/ldap.h"

struct Entry;

// The result code of a refused proxied authorisation (authorizationDenied).
inline constexpr int LDAP_AUTHORIZATION_DENIED = 0x7b;

// Usage-mask bits of a registered control.
inline constexpr std::uint64_t VDS_USE_ABANDON = 0x1;
inline constexpr std::uint64_t VDS_USE_ADD = 0x2;
inline constexpr std::uint64_t VDS_USE_BIND = 0x4;
inline constexpr std::uint64_t VDS_USE_COMPARE = 0x8;
inline constexpr std::uint64_t VDS_USE_DELETE = 0x10;
inline constexpr std::uint64_t VDS_USE_MODIFY = 0x20;
inline constexpr std::uint64_t VDS_USE_RENAME = 0x40;
inline constexpr std::uint64_t VDS_USE_SEARCH = 0x80;
inline constexpr std::uint64_t VDS_USE_UNBIND = 0x100;
inline constexpr std::uint64_t VDS_USE_READ = 0x1000;            // required for compare, search
inline constexpr std::uint64_t VDS_USE_UPDATE = 0x2000;          // required for the updates
inline constexpr std::uint64_t VDS_USE_GLOBAL_SEARCH = 0x10000;  // every database, searches
inline constexpr std::uint64_t VDS_USE_GLOBAL = 0x800000;        // every database
inline constexpr std::uint64_t VDS_USE_HIDE = 0x80000000;        // not in the root DSE

// A control's parse function: 0 or an LDAP result code with the reply's text set.
typedef int ControlParseFunc(Operation *op, Reply *rs, LDAPControl *ctrl);

// One registered control, in a list headed by the most recent registration.
struct ControlRegistration {
  char *sc_oid;                // private copy
  int sc_cid;                  // 1 to 31, never reused
  std::uint64_t sc_mask;       // VDS_USE_ bits
  BervalArray sc_extendedops;  // extended operations it applies to, or none
  ControlParseFunc *sc_parse;  // or none
  ControlRegistration *sc_next;
};

// The control ids of the controls the server itself knows; 0 until registered.
struct ControlIds {
  int sc_sync;
  int sc_assert;
  int sc_domainScope;
  int sc_dontUseCopy;
  int sc_manageDSAit;
  int sc_unused;
  int sc_noOp;
  int sc_pagedResults;
  int sc_permissiveModify;
  int sc_postRead;
  int sc_preRead;
  int sc_proxyAuthz;
  int sc_relax;
  int sc_searchOptions;
  int sc_subentries;
  int sc_treeDelete;
  int sc_sessionTracking;
  int sc_valuesReturnFilter;
};
extern ControlIds vds_cids;

// The OID of id n at position n - 1, NULL after the last registered control.
extern char *vds_known_controls[VDS_MAX_CIDS + 1];

// Registers a control (flags 1: replace an earlier registration of the OID, keeping its id):
// 0; 80 when the registry is full; -9 for a missing OID or a duplicate; -10 without memory.
// The id goes to *cid when given.
int register_supported_control2(const char *oid, std::uint64_t mask, const char *const *extendedops,
                                ControlParseFunc *parse, unsigned flags, int *cid);
// Frees every registration; ids start from 1 again.
void controls_destroy(void);
// The registration of the OID (exact comparison), or none.
ControlRegistration *find_ctrl(const char *oid);
// 0 with the id of a registered control, -13 when the OID is not registered.
int vds_find_control_id(const char *oid, int *cid);
// 6 when the control is honoured for every database (for this kind of operation), 5 when the
// database must support it, -13 when it is not registered (logged).
int vds_global_control(Operation *op, const char *oid, int *cid);
// Frees every control of the array and then the array, in the operation's memory.
void vds_free_ctrls(Operation *op, LDAPControl **ctrls);

// ---- The built-in controls -------------------------------------------------------------------

// Registers the built-in controls in table order (ids 1 to 16, into vds_cids): 0 or the first
// failure. Once, at start-up, before any request.
int vds_controls_init(void);
// The pre-read control's OID.
extern const struct berval vds_pre_read_bv;
extern const struct berval vds_post_read_bv;

// The session-tracking formats the server knows by name, ended by an empty pair.
struct SessionTrackingFormat {
  const char *stf_oid;
  const char *stf_name;
};
extern const SessionTrackingFormat session_tracking_formats[];

// ---- The registry as others read it ------------------------------------------------------------

// Adds the OID of every listed control, the most recent registration first, to the entry's
// supportedControl: 0, or -1 when adding a value failed.
int controls_root_dse_info(Entry *e);
// Copies of every registered OID and its mask, in list order, ended by NULL and 0, in two
// arrays of the BER allocator (the caller frees the strings and both arrays); both NULL when
// nothing is registered. 0 or -10.
int get_supported_controls(char ***ctrloidsp, std::uint64_t **ctrlmasks);

// ---- Reading a request's controls --------------------------------------------------------------

// Tests whether the control applies to the operation and runs its parse function: 0 or an LDAP
// result code with *text set.
int vds_parse_ctrl(Operation *op, Reply *rs, LDAPControl *control, const char **text);
// Reads the controls that follow the request proper in o_ber into o_ctrls and parses each: 0
// or the failure code, also in sr_err (RESULT_DISCONNECT for a broken encoding). With send set
// the failure has been sent (a notice of disconnection for RESULT_DISCONNECT).
int get_ctrls(Operation *op, Reply *rs, int send);

// ---- Response controls and unsupported controls ------------------------------------------------

// Appends the controls to the reply's controls in a new array in operation memory that the
// reply owns (an old owned array is freed, not its controls): the number of controls now there.
int vds_add_ctrls(Operation *op, Reply *rs, LDAPControl **ctrls);
// Strips a control the database at hand cannot honour: RESULT_CONTINUE when the operation may
// go on (a non-critical control is removed from o_ctrls and marked ignored), otherwise the
// result code (12 for a critical control, 80 when it is not found), also in sr_err. The
// clean-up function, when given, runs before the control goes.
int vds_remove_control(Operation *op, Reply *rs, int cid, OpCallbackFunc *clean);

// ---- Session tracking on outgoing requests -----------------------------------------------------

// Fills ctrl with a non-critical session-tracking control of the USERNAME format carrying the
// three values (empty ones allowed); the control owns its value (ber_memfree). 0, or 80 when the
// value cannot be encoded; the code is also left in sr_err.
int vds_ctrl_session_tracking_add(Operation *op, Reply *rs, struct berval *ip, struct berval *name,
                                  struct berval *id, LDAPControl *ctrl);
// The same with the values of the current request: the peer address, the peer domain and the
// requester's DN.
int vds_ctrl_session_tracking_request_add(Operation *op, Reply *rs, LDAPControl *ctrl);
