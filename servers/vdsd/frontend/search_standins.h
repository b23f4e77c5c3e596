// Functions of neighbouring parts that the search, bind and limits handlers call and that are
// not in the tree yet: the request-control reader, the root DSE, group membership across
// databases and the SASL exchange. Each is declared with the signature its own part gives it;
// the definitions in search_standins.cpp stand in until that part lands, and go then (with
// this header, whose includers take the part's own header instead).
#pragma once

#include "vds/ber.h"

struct AttributeDescription;
struct Connection;
struct Entry;
struct ObjectClass;
struct Operation;
struct Reply;

// Reads the request's controls after the request proper: 0, or the failure code (also in
// sr_err), sent when `send` is non-zero. Stand-in: reads nothing and answers 0.
int get_ctrls(Operation *op, Reply *rs, int send);
// A new root DSE entry for the connection (entry_free): 0, or 80. Stand-in: 80.
int root_dse_info(Connection *c, Entry **e, const char **text);
// 0 when op_ndn is a member of the group gr_ndn; non-zero otherwise. Stand-in: 5 (not a member).
int backend_group(Operation *op, Entry *target, berval *gr_ndn, berval *op_ndn,
                  ObjectClass *group_oc, AttributeDescription *group_at);
// One step of a SASL bind; sends the response itself. Stand-in: authMethodNotSupported (7).
int vds_sasl_bind(Operation *op, Reply *rs);
// Ends the connection's SASL exchange (the caller holds c_mutex). Stand-in: nothing to end.
int vds_sasl_reset(Connection *c);
