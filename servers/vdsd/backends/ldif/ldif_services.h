// What the LDIF backend asks of the request handlers, by the names those parts give it: the
// operational attributes of updates, CSNs and referrals come from their own parts (included
// here); the password check of a simple bind is held in ldif_services.cpp until the password
// part is in the server.
#pragma once

#include "core/operation.h"
#include "core/pending_csn.h"
#include "frontend/modify_checks.h"
#include "frontend/referral.h"
#include "model/entry.h"
#include "vds/ber.h"

// 0 when the credentials match one of the attribute's values; otherwise 49.
int vds_passwd_check(Operation *op, Entry *e, Attribute *a, berval *cred, const char **text);
