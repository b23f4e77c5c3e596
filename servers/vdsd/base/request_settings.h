// The global settings requests are judged by: the "allows" and "disallows" bits, the strictness
// of DN look-ups, the default search base and referral, and the schemes new passwords are
// hashed with. Defined in base/globals.cpp.
#pragma once

#include "vds/ber.h"

// The "allows" directive's bits.
extern unsigned global_allows;

#define VDS_ALLOW_BIND_V2 0x0001
#define VDS_ALLOW_BIND_ANON_CRED 0x0002
#define VDS_ALLOW_BIND_ANON_DN 0x0004
#define VDS_ALLOW_UPDATE_ANON 0x0008
#define VDS_ALLOW_PROXY_AUTHZ_ANON 0x0010

// The "disallows" directive's bits.
extern unsigned global_disallows;

#define VDS_DISALLOW_BIND_ANON 0x0001
#define VDS_DISALLOW_BIND_SIMPLE 0x0002
#define VDS_DISALLOW_TLS_2_ANON 0x0010
#define VDS_DISALLOW_TLS_AUTHC 0x0020
#define VDS_DISALLOW_PROXY_AUTHZ_N_CRIT 0x0100
#define VDS_DISALLOW_DONTUSECOPY_N_CRIT 0x0200

// Flags added to the proxied look-up of a DN's undefined attribute types: 2 (no insertion)
// while the server runs; 0 while the configuration directory is read, at start-up, so that
// the types met there get a proxied description.
extern int vds_DN_strict;

// The base DN given to searches with an empty base ("defaultSearchBase"), given and normalized.
extern berval default_search_base;
extern berval default_search_nbase;
// The URLs a request for a DN that no database holds is referred to; NULL for none.
extern BervalArray default_referral;

// Password schemes new passwords are hashed with, NULL-terminated; NULL means "{SSHA}".
extern char **default_passwd_hash;
