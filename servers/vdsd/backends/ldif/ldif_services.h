// What the LDIF backend asks of the request handlers, by the names those parts give it: the
// operational attributes of updates, CSNs, referrals and the password check of a simple bind
// come from their own parts (included here).
#pragma once

#include "auth/password.h"
#include "core/operation.h"
#include "core/pending_csn.h"
#include "frontend/modify_checks.h"
#include "frontend/referral.h"
#include "model/entry.h"
#include "vds/ber.h"
