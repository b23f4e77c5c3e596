// The registry of request controls: every registered control has a small id (1 to 31), by
// which the per-operation control states and slots and the databases' control bytes are
// indexed.
//
// Part of frontend/. Includes core's operation and reply headers.
#pragma once

#include <cstdint>

#include "core/operation.h"
#include "core/reply.h"
#include "vds/ber.h"
#include "vds/ldap.h"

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
