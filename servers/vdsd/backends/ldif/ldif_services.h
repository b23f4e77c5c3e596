// What the LDIF backend asks of the request handlers and CSN generation, by
// the names those parts give it. Until those parts are in the server, ldif_services.cpp holds
// the least of each that the backend needs; each definition goes when its owner's arrives.
#pragma once

#include <cstddef>

#include "core/operation.h"
#include "frontend/referral.h"
#include "model/entry.h"
#include "vds/ber.h"

struct Modification;

// A new CSN into csn (a buffer of at least 64 bytes); with manage set also queued as pending
// and made the operation's CSN: 0.
int vds_get_csn(Operation *op, berval *csn, int manage);
// Removes the operation's pending CSN from its database's queue; nothing when it has none.
void vds_graduate_commit_csn(Operation *op);
// Adds the missing operational attributes to the add request's entry: 0.
int vds_add_opattrs(Operation *op, const char **text, char *textbuf, std::size_t textlen,
                    int manage_csn);
// Appends the operational modifications (modifiersName, modifyTimestamp) to the list.
void vds_mods_opattrs(Operation *op, Modification **modlist, int manage);
// 0 when the credentials match one of the attribute's values; otherwise 49.
int vds_passwd_check(Operation *op, Entry *e, Attribute *a, berval *cred, const char **text);
