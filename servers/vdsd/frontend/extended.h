// The extended operations: the ExtendedRequest decoder and the frontend's extended slot, the
// registry of supported operations (which also feeds the root DSE's supportedExtension), and
// the built-in handlers: who-am-I, StartTLS, cancel and password modify.
//
// Handler contract: a handler gets the operation with ore_reqoid, ore_flags and ore_reqdata set
// and o_bd the frontend database. It returns an LDAP result code and leaves the reply's text,
// sr_rspoid and sr_rspdata (both heap, or none) for the response, which only the frontend
// sends; a handler that has answered itself, or must not be answered, returns RESULT_NO_REPLY.
// It may set o_req_dn and o_req_ndn in operation memory (the decoder frees them) and may change
// o_bd (when it clears it, the frontend database is put back for the sending).
//
// Part of frontend/. Includes core's backend, operation and reply records.
#pragma once

#include "core/backend.h"
#include "core/operation.h"
#include "core/reply.h"
#include "vds/ber.h"

struct Entry;

// Registration flags.
inline constexpr unsigned long VDS_EXOP_WRITES = 0x1;     // changes the directory
inline constexpr unsigned long VDS_EXOP_UNLISTED = 0x8000;  // not shown in the root DSE

// The OIDs of the built-in operations.
inline constexpr char vds_EXOP_CANCEL[] = "1.3.6.1.1.8";
inline constexpr char vds_EXOP_WHOAMI[] = "1.3.6.1.4.1.4203.1.11.3";
inline constexpr char vds_EXOP_MODIFY_PASSWD[] = "1.3.6.1.4.1.4203.1.11.1";
inline constexpr char vds_EXOP_START_TLS[] = "1.3.6.1.4.1.1466.20037";

typedef int ExtopHandler(Operation *op, Reply *rs);

// One supported operation; one heap allocation each, with the OID text inline after it.
struct ExtopRegistration {
  ExtopRegistration *next;  // the newest registration is first
  berval oid;               // points at the inline text
  unsigned long flags;      // VDS_EXOP_ bits
  ExtopHandler *handler;
  // The OID text with its NUL follows the record.
};

// The registry's head. Filled at start-up, changed later only with the worker pool paused.
extern ExtopRegistration *extop_registry;

// The decoder of tag 0x77.
int do_extended(Operation *op, Reply *rs);
// The frontend database's extended slot: runs the registered handler and sends the response.
int fe_extended(Operation *op, Reply *rs);
// Gives the frontend type its extended slot and installs do_extended in the request table.
void extended_handlers_init(BackendType *frontend_type);

// Registers an operation (a name that is not a numeric OID is looked up as an OID macro): 0, or
// -1 for a missing handler or OID, an unknown macro, or an OID registered already without
// replace (with replace, its flags and handler are replaced in place).
int load_extop2(const berval *oid, unsigned long flags, ExtopHandler *handler, int replace);
// Registers the built-in table (cancel, who-am-I, password modify): 0.
int extops_init(void);
// Frees the registry: 0.
int extops_kill(void);
// The registration whose OID equals the given one byte for byte, or none.
ExtopRegistration *find_extop(ExtopRegistration *registry, const berval *oid);
// Adds the OID of every listed registration, in registry order, to the entry's
// supportedExtension: 0, or 80 when that fails.
int exop_root_dse_info(Entry *e);
// The OID of the index-th registration (from 0, registry order, unlisted ones counted), or
// none.
const berval *get_supported_extop(int index);

// The built-in handlers.
int whoami_extop(Operation *op, Reply *rs);
int starttls_extop(Operation *op, Reply *rs);
int cancel_extop(Operation *op, Reply *rs);
int passwd_extop(Operation *op, Reply *rs);
// Registers StartTLS (replacing an earlier registration) once the server's TLS context exists:
// the result of load_extop2.
int starttls_load(void);
