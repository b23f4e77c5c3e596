// The password helpers of the server: the password modify request and response values, the
// check of a credential against an entry's userPassword (the databases' simple binds use it),
// password generation, and hashing with the configured schemes ("password-hash").
//
// Part of auth/. Includes core's operation record and the data model's entry.
#pragma once

#include "core/operation.h"
#include "core/reply.h"
#include "model/entry.h"
#include "vds/ber.h"

// The length of a generated password.
inline constexpr ber_len_t VDS_PASSWD_GENERATED_LEN = 8;

// Decodes a password modify request value (none: nothing given). An out argument given as none
// means that element is not accepted. The outputs point into the value and are not
// terminated. An LDAP result code, with *text set for most refusals.
int vds_passwd_parse(const berval *reqdata, berval *id, berval *oldpass, berval *newpass,
                     const char **text);
// The response value carrying a generated password: a new heap berval, or none.
berval *vds_passwd_return(const berval *password);
// 0 when the credential matches one of the attribute's values (with an entry, only values the
// requester has auth access to count), 1 otherwise.
int vds_passwd_check(Operation *op, Entry *e, Attribute *a, berval *cred, const char **text);
// Fills pw with a random password of VDS_PASSWD_GENERATED_LEN characters on the heap, or
// leaves it empty when generation fails: pw.
berval *vds_passwd_generate(berval *pw);
// Hashes the password with the named scheme into a heap value in *hash; empty with *text set
// when the scheme is unknown or cannot hash.
void vds_passwd_hash_type(const berval *cred, berval *hash, const char *scheme,
                          const char **text);
// The same with the first configured scheme, or "{SSHA}" when none is configured.
void vds_passwd_hash(const berval *cred, berval *hash, const char **text);
// Start-up hook of the password helpers; does nothing.
void vds_passwd_init(void);
