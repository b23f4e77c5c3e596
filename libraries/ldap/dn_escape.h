// Value escapers of the DN printers, shared with the explode functions.
#pragma once

#include "vds/ldap.h"

namespace ldap_dn_escape {

// LDAPv3 escaping: the length the value takes (checking its UTF-8), then the text itself.
// flags are the call's flags combined with the AVA's own; 0 or -1.
int strval2strlen(const berval *val, unsigned flags, ber_len_t *len);
// Writes the escaped value at str (no NUL) and its length into *len.
void strval2str(const berval *val, char *str, unsigned flags, ber_len_t *len);
// Writes a binary value as '#' and two upper-case hexadecimal digits per byte (no NUL);
// returns the bytes written, 2 * length + 1.
ber_len_t binval2hexstr(const berval *val, char *str);

}  // namespace ldap_dn_escape
