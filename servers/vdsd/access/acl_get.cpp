// Rule selection: the next rule of the database's list, then of the frontend's, whose target
// covers the entry, the attribute and the value.
#include <cstring>
#include <string>

#include "access/acl.h"
#include "access/acl_internal.h"
#include "base/log.h"
#include "core/backend.h"
#include "core/filter.h"
#include "core/operation.h"
#include "schema/attribute_description.h"
#include "model/attribute_name.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

// Finds the next access rule whose target covers an entry, an attribute and, where the rule asks
// for it, a value. vds_acl_get walks the database's list and then the frontend's, testing the
// target DN first, then the attribute list, the value and the filter, and goes on to the next rule
// at the first test that fails. DN scopes are decided by comparing the tail of one normalized DN
// with the pattern, while regular expressions leave their submatches in the buffers the caller
// passes. The caller's state carries the position in the frontend's list from one call to the
// next.
bool acl_dn_in_scope(PatternStyle style, const berval &d, const berval &p) {
  if (d.bv_len < p.bv_len) return false;
  // Bytes ahead of the pattern: "ou=a,dc=x" against "dc=x" gives 5, with the comma at index 4.
  // Without that comma a DN ending in "xdc=x" would pass as lying below "dc=x".
  const ber_len_t tail = d.bv_len - p.bv_len;
  // Below an empty pattern (the root) every non-empty DN lies, with no separator before it.
  const bool sep = p.bv_len == 0 ? tail > 0 : tail > 0 && d.bv_val[tail - 1] == ',';
  switch (style) {
    case ACL_STYLE_BASE:
      if (tail != 0) return false;
      break;
    case ACL_STYLE_ONE: {
      if (!sep) return false;
      berval dn = d;
      const ber_len_t rdn = static_cast<ber_len_t>(dn_rdnlen(nullptr, &dn));
      // Exactly one RDN may precede the pattern: in the example above its length 4 equals 5 less
      // the comma.
      if (rdn != tail - (p.bv_len != 0 ? 1 : 0)) return false;
      break;
    }
    case ACL_STYLE_SUBTREE:
      if (tail != 0 && !sep) return false;
      break;
    case ACL_STYLE_CHILDREN:
      if (!sep) return false;
      break;
    default:
      break;
  }
  return std::memcmp(d.bv_val + tail, p.bv_val, p.bv_len) == 0;
}

// Compares addresses, not contents: an equal rule in another list is not found.
bool acl_in_frontend_list(const AccessRule *rule) {
  if (frontendDB == nullptr) return false;
  for (const AccessRule *a = frontendDB->be_acl; a != nullptr; a = a->ar_next)
    if (a == rule) return true;
  return false;
}

namespace {

const char *text_of(const berval &bv) { return bv.bv_val != nullptr ? bv.bv_val : ""; }

// Marks submatch 0 of both sides as unmatched. The entries are opened first, since opening them
// afterwards would clear the -1 to 0.
void clear_first_submatches(AclMatchBuffers *matches) {
  acl_submatches_open(matches->dn_data, &matches->dn_set, 1);
  acl_submatches_open(matches->val_data, &matches->val_set, 1);
  matches->dn_data[0].rm_so = matches->dn_data[0].rm_eo = -1;
  matches->val_data[0].rm_so = matches->val_data[0].rm_eo = -1;
}

bool target_dn_matches(AccessRule *a, int count, Entry *e, AclMatchBuffers *matches) {
  if (a->ar_dn_style != ACL_STYLE_REGEX) {
    vds_log(VDS_LOG_ACL, "=> dn: [%d] %s\n", count, text_of(a->ar_dn_pat));
    return acl_dn_in_scope(a->ar_dn_style, e->e_nname, a->ar_dn_pat);
  }
  // A regex target with no pattern or no compiled form covers every entry and leaves the
  // submatches alone.
  if (a->ar_dn_pat.bv_len == 0 || a->ar_dn_regex == nullptr) return true;
  vds_log(VDS_LOG_ACL, "=> dnpat: [%d] %s nsub: %d\n", count, text_of(a->ar_dn_pat),
          static_cast<int>(a->ar_dn_regex->re_nsub));
  // regexec needs a terminated string, which the copy provides whatever follows the counted bytes.
  const std::string d(text_of(e->e_nname), e->e_nname.bv_len);
  // regexec may write dn_count entries, so those are opened beforehand; otherwise acl_submatch
  // would still read them as {0, 0}.
  acl_submatches_open(matches->dn_data, &matches->dn_set, matches->dn_count);
  return regexec(a->ar_dn_regex, d.c_str(), static_cast<std::size_t>(matches->dn_count),
                 matches->dn_data, 0) == 0;
}

// The value selector of a rule on an attribute of DN syntax.
bool dn_value_matches(AccessRule *a, berval *val) {
  const berval &p = a->ar_val;
  switch (a->ar_val_style) {
    case ACL_STYLE_BASE:
      return val->bv_len == p.bv_len && std::memcmp(val->bv_val, p.bv_val, p.bv_len) == 0;
    case ACL_STYLE_ONE: {
      if (val->bv_len <= p.bv_len) return false;
      const ber_len_t tail = val->bv_len - p.bv_len;
      if (val->bv_val[tail - 1] != ',') return false;
      berval v = *val;
      // For "cn=b,ou=a,dc=x" under "dc=x" the tail is 10 but the first RDN 4, not 9, so a value
      // two levels down fails.
      if (static_cast<ber_len_t>(dn_rdnlen(nullptr, &v)) != tail - 1) return false;
      return std::memcmp(val->bv_val + tail, p.bv_val, p.bv_len) == 0;
    }
    default:
      return acl_dn_in_scope(a->ar_val_style, *val, p);
  }
}

bool value_matches(AccessRule *a, AttributeDescription *desc, berval *val,
                   AclMatchBuffers *matches) {
  if (a->ar_val_style == ACL_STYLE_REGEX) {
    vds_log(VDS_LOG_ACL, "acl_get: valpat %s\n", text_of(a->ar_val));
    if (a->ar_val_regex == nullptr) return false;
    const std::string v(val->bv_val != nullptr ? val->bv_val : "", val->bv_len);
    acl_submatches_open(matches->val_data, &matches->val_set, matches->val_count);
    return regexec(a->ar_val_regex, v.c_str(), static_cast<std::size_t>(matches->val_count),
                   matches->val_data, 0) == 0;
  }
  vds_log(VDS_LOG_ACL, "acl_get: val %s\n", text_of(a->ar_val));
  // The syntax is taken from the first attribute the rule lists, not from desc.
  AttributeDescription *first = a->ar_attrs != nullptr ? a->ar_attrs[0].an_desc : nullptr;
  if (first != nullptr && first->ad_type->sat_syntax == vds_schema.si_syn_distinguishedName &&
      vds_schema.si_syn_distinguishedName != nullptr)
    return dn_value_matches(a, val);
  if (a->ar_val_rule == nullptr) return false;
  // Starts as unequal; a comparison that cannot be made counts as no match, and 0 means equal.
  int match = 1;
  const char *text = nullptr;
  if (value_match(&match, desc, a->ar_val_rule, 0, val, &a->ar_val, &text) != 0) return false;
  return match == 0;
}

}  // namespace

// Goes on after rule, or starts at the head of the database's list, or of the frontend's when the
// database has none. The same state must be passed through one walk, as it tells which list rule
// belongs to. Returns NULL when both lists are used up.
AccessRule *vds_acl_get(AccessRule *rule, int *count, Operation *op, Entry *e,
                        AttributeDescription *desc, berval *val, AclMatchBuffers *matches,
                        PrivilegeMask *mask, AccessCheckCache *state) {
  BER_ASSERT(e != NULL);
  BER_ASSERT(count != NULL);
  BER_ASSERT(desc != NULL);
  BER_ASSERT(state != NULL);
  const char *attr = text_of(desc->ad_name);
  AccessRule *const fe_first = frontendDB != nullptr ? frontendDB->be_acl : nullptr;
  AccessRule *prev = nullptr;
  AccessRule *a;
  if (rule != nullptr) {
    prev = rule;
    a = rule->ar_next;
  } else if (op != nullptr && op->o_bd != nullptr && op->o_bd->be_acl != nullptr) {
    a = op->o_bd->be_acl;
  } else {
    a = fe_first;
  }
  // Marks a walk that starts in the frontend's list, so that the list is not walked a second time
  // at its end.
  if (rule == nullptr && a != nullptr && a == fe_first) state->cc_frontend_walk = 1;

  for (;;) {
    for (; a != nullptr; prev = a, a = a->ar_next) {
      // Skipped rules are counted too, so the number is the rule's place in the walk.
      ++*count;
      // Holds 0 in the database's list and the rule's place, from 1, in the frontend's: its third
      // rule is tested with 3.
      if (a != fe_first && state->cc_frontend_walk != 0) ++state->cc_frontend_walk;

      if ((a->ar_dn_pat.bv_len != 0 || a->ar_dn_style != ACL_STYLE_REGEX)) {
        if (!target_dn_matches(a, *count, e, matches)) continue;
        vds_log(VDS_LOG_ACL, "=> acl_get: [%d] matched\n", *count);
      }

      if (a->ar_attrs != nullptr && !ad_inlist(desc, a->ar_attrs)) {
        // The target's regex may have matched already; its submatch 0 must not outlast a rule that
        // does not apply.
        clear_first_submatches(matches);
        continue;
      }

      if (a->ar_val_style != ACL_STYLE_NONE) {
        // Without a value the rule is passed over, and no resume point is recorded.
        if (val == nullptr) continue;
        // Only the first rule with a value selector is recorded, even if its value then fails to
        // match, because from here the outcome can differ by value. The point saved lies just
        // before it: for rule 4 that is rule 3 and count 3, which the increment above turns into 4
        // again.
        if (!state->cc_value_dependent) {
          state->cc_value_dependent = 1;
          state->cc_resume_rule = prev;
          state->cc_resume_count = *count - 1;
          state->cc_resume_mask = *mask;
        }
        if (!value_matches(a, desc, val, matches)) continue;
      }

      // Any result but true, an error included, passes the rule over.
      if (a->ar_filter != nullptr && test_filter(nullptr, e, a->ar_filter) != LDAP_COMPARE_TRUE)
        continue;

      vds_log(VDS_LOG_ACL, "=> acl_get: [%d] attr %s\n", *count, attr);
      return a;
    }
    // prev keeps the last rule of the database's list across the switch, so it still names the
    // rule walked before the frontend's first.
    if (state->cc_frontend_walk != 0 || fe_first == nullptr) break;
    state->cc_frontend_walk = 1;
    a = fe_first;
  }
  vds_log(VDS_LOG_ACL, "<= acl_get: done.\n");
  return nullptr;
}
