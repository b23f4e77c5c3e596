// The access levels and privilege bits every access check speaks, and the access check that
// the core's own code asks (filter evaluation, the backend queries). The check itself,
// access_allowed_mask (access/access.h), stands on the access floor above, which puts it here
// at start-up.
#pragma once

#include "core/backend.h"

// Access levels: the level in the low four bits, ordered; write carries its qualifiers above.
inline constexpr AccessLevel VDS_ACL_NONE = 0;
inline constexpr AccessLevel VDS_ACL_DISCLOSE = 1;
inline constexpr AccessLevel VDS_ACL_AUTH = 2;
inline constexpr AccessLevel VDS_ACL_COMPARE = 3;
inline constexpr AccessLevel VDS_ACL_SEARCH = 4;
inline constexpr AccessLevel VDS_ACL_READ = 5;
inline constexpr AccessLevel VDS_ACL_WADD = 0x106;
inline constexpr AccessLevel VDS_ACL_WDEL = 0x206;
inline constexpr AccessLevel VDS_ACL_WRITE = 0x306;
inline constexpr AccessLevel VDS_ACL_MANAGE = 7;
inline constexpr AccessLevel VDS_ACL_LEVEL_MASK = 0xF;
inline constexpr AccessLevel VDS_ACL_QUALIFIER_MASK = 0x300;

// Privilege bits of a PrivilegeMask, and its three form flags.
inline constexpr PrivilegeMask VDS_ACL_PRIV_NONE = 0x1;
inline constexpr PrivilegeMask VDS_ACL_PRIV_DISCLOSE = 0x2;
inline constexpr PrivilegeMask VDS_ACL_PRIV_AUTH = 0x4;
inline constexpr PrivilegeMask VDS_ACL_PRIV_COMPARE = 0x8;
inline constexpr PrivilegeMask VDS_ACL_PRIV_SEARCH = 0x10;
inline constexpr PrivilegeMask VDS_ACL_PRIV_READ = 0x20;
inline constexpr PrivilegeMask VDS_ACL_PRIV_WBASE = 0x40;
inline constexpr PrivilegeMask VDS_ACL_PRIV_MANAGE = 0x80;
inline constexpr PrivilegeMask VDS_ACL_PRIV_WADD = 0x100;
inline constexpr PrivilegeMask VDS_ACL_PRIV_WDEL = 0x200;
inline constexpr PrivilegeMask VDS_ACL_PRIV_MASK = 0x0FFF;
inline constexpr PrivilegeMask VDS_ACL_PRIV_LEVEL = 0x1000;
inline constexpr PrivilegeMask VDS_ACL_PRIV_ADDITIVE = 0x2000;
inline constexpr PrivilegeMask VDS_ACL_PRIV_SUBSTRACTIVE = 0x4000;
inline constexpr PrivilegeMask VDS_ACL_INVALID_MASK = 0;

// Every privilege, as a granted mask.
inline constexpr PrivilegeMask VDS_ACL_PRIV_ALL = 0x13FF;

// The privilege bits a level needs: 1 shifted by its low four bits, with its qualifiers.
constexpr PrivilegeMask acl_level_bits(AccessLevel level) {
  return (PrivilegeMask{1} << (level & VDS_ACL_LEVEL_MASK)) |
         static_cast<PrivilegeMask>(level & VDS_ACL_QUALIFIER_MASK);
}
// The cumulative level form of a plain level: the level flag and every level's bits up to it.
constexpr PrivilegeMask acl_level_mask(AccessLevel level) {
  PrivilegeMask m = VDS_ACL_PRIV_LEVEL;
  for (int l = 0; l <= (level & VDS_ACL_LEVEL_MASK); ++l) m |= PrivilegeMask{1} << l;
  if ((level & VDS_ACL_LEVEL_MASK) >= (VDS_ACL_WRITE & VDS_ACL_LEVEL_MASK))
    m |= level == VDS_ACL_WADD ? VDS_ACL_PRIV_WADD
         : level == VDS_ACL_WDEL ? VDS_ACL_PRIV_WDEL
                                 : VDS_ACL_PRIV_WADD | VDS_ACL_PRIV_WDEL;
  return m;
}
// Whether every bit the level needs is in the mask.
constexpr bool acl_grants(PrivilegeMask mask, AccessLevel level) {
  return (mask & acl_level_bits(level)) == acl_level_bits(level);
}

// access_allowed_mask, for the floors below access/.
extern AccessAllowedFunc *vds_access_check;
// vds_access_allowed, the decision by a database's own rules, for an overlay stack whose
// underlying type has no access slot.
extern AccessAllowedFunc *vds_access_default;
