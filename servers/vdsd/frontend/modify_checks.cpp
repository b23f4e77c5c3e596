// The checks of change lists: descriptions, transfer and option rules, values, single values,
// duplicates, obsolete and no-user-modification attributes.
#include "frontend/modify_checks.h"

#include "base/log.h"
#include "core/controls.h"
#include "schema/attribute_description.h"
#include "model/check_text.h"
#include "model/ordered_value.h"
#include "model/value.h"
#include "schema/attribute_type.h"
#include "schema/syntax.h"
#include "vds/ldap.h"

namespace {

// The Integer syntax, the only one vds_mods_check accepts for an increment.
constexpr const char *kIntegerSyntax = "1.3.6.1.4.1.1466.115.121.1.27";

// The attribute as the client named it, or the canonical name of a change the server made.
const berval &type_name(const Modification *ml) {
  return BER_BVISEMPTY(&ml->sml_typetext) ? ml->sml_desc->ad_name : ml->sml_typetext;
}

// Picks the kinds held to the single-value rule; deletes and increments are left out.
bool adds_values(short op) {
  return op == LDAP_MOD_ADD || op == LDAP_MOD_REPLACE || op == VDS_MOD_SOFTADD ||
         op == VDS_MOD_ADD_IF_NOT_PRESENT;
}

bool deletes(short op) { return op == LDAP_MOD_DELETE || op == VDS_MOD_SOFTDEL; }

// Resolves the change's description: 0, or the resolver's code with "%s: %s".
int resolve(Operation *op, Modification *ml, const char **text, char *textbuf,
            std::size_t textlen) {
  // A description that is already set is kept, so resolving a list a second time does no harm.
  if (ml->sml_desc != nullptr) return LDAP_SUCCESS;
  const char *why = nullptr;
  int rc = vds_bv2ad(&ml->sml_typetext, &ml->sml_desc, &why);
  // When schema checks are skipped, an unknown name gets an undefined description instead of
  // failing. The pointer is cleared first so that the second lookup starts from null.
  if (rc != LDAP_SUCCESS && op->o_skip_schema_check) {
    ml->sml_desc = nullptr;
    rc = vds_bv2undef_ad(&ml->sml_typetext, &ml->sml_desc, &why, 0);
  }
  if (rc != LDAP_SUCCESS) {
    ml->sml_desc = nullptr;
    set_check_text(text, textbuf, textlen, "%.*s: %s", static_cast<int>(ml->sml_typetext.bv_len),
                   ml->sml_typetext.bv_val, why != nullptr ? why : "");
  }
  return rc;
}

// Validates or prettifies each value, then normalises them and checks single values and
// duplicates.
int check_values(Modification *ml, const char **text, char *textbuf, std::size_t textlen,
                 void *memctx) {
  // The order matters: values are prettied first, normalized from the prettied form, and compared
  // for duplicates last. Needs a resolved description and a non-null value array, which may be
  // empty.
  AttributeDescription *ad = ml->sml_desc;
  AttributeType *at = ad->ad_type;
  const berval &name = ml->sml_typetext;
  const int nlen = static_cast<int>(name.bv_len);
  Syntax *syntax = at->sat_syntax;
  // A syntax that can neither prettify nor validate cannot vouch for any value, so the change is
  // refused even when its array is empty.
  if (syntax->ssyn_pretty == nullptr && syntax->ssyn_validate == nullptr) {
    set_check_text(text, textbuf, textlen, "%.*s: no validator for syntax %s", nlen, name.bv_val,
                   syntax->ssyn_oid_bv.bv_val);
    return LDAP_INVALID_SYNTAX;
  }

  std::uint32_t n = 0;
  for (; !BER_BVISNULL(&ml->sml_values[n]); ++n) {
    berval *v = &ml->sml_values[n];
    int rc;
    // Prettifying also validates, so it is preferred when the syntax has both functions.
    if (syntax->ssyn_pretty != nullptr) {
      berval pretty{};
      rc = ordered_value_pretty(ad, v, &pretty, memctx);
      if (rc == LDAP_SUCCESS) {
        // The old bytes are released through memctx and the new ones come from it, so the list's
        // values must belong to that same allocator. On failure the original value stays in place.
        ber_memfree_x(v->bv_val, memctx);
        *v = pretty;
      }
    } else {
      rc = ordered_value_validate(ad, v, ml->sml_op);
    }
    if (rc != LDAP_SUCCESS) {
      set_check_text(text, textbuf, textlen, "%.*s: value #%ld invalid per syntax", nlen,
                     name.bv_val, static_cast<long>(n));
      // Values are numbered from 0 in the messages. Those before the failing one keep their
      // prettied form.
      return LDAP_INVALID_SYNTAX;
    }
  }
  ml->sm_numvals = n;

  // Counts only the values in this one change; what the entry already holds is not looked at here.
  // A delete may list several values even for a single-valued attribute.
  if (adds_values(ml->sml_op) && n > 1 && at->at_single_value) {
    set_check_text(text, textbuf, textlen, "%.*s: multiple values provided", nlen, name.bv_val);
    return LDAP_CONSTRAINT_VIOLATION;
  }

  MatchingRule *mr = at->sat_equality;
  // Normalized values that are already present are kept. Without an equality rule that has a
  // normalizer, sml_nvalues stays null, and later code must expect that.
  if (mr != nullptr && mr->smr_normalize != nullptr && ml->sml_nvalues == nullptr) {
    // The extra element holds the null terminator, so two values take three slots.
    ml->sml_nvalues = static_cast<BervalArray>(ber_memcalloc_x(n + 1, sizeof(berval), memctx));
    for (std::uint32_t i = 0; i < n; ++i) {
      const int rc = ordered_value_normalize(VDS_MR_VALUE_OF_ATTRIBUTE_SYNTAX, ad, mr,
                                             &ml->sml_values[i], &ml->sml_nvalues[i], memctx);
      if (rc != LDAP_SUCCESS) {
        vds_log(VDS_LOG_ANY, "<= str2entry NULL (ssyn_normalize %d)\n", rc);
        // Clearing the failing slot ends the array there: a failure at value 2 leaves values 0 and
        // 1 followed by a terminator, so the list can still be freed normally.
        BER_BVZERO(&ml->sml_nvalues[i]);
        set_check_text(text, textbuf, textlen, "%.*s: value #%ld normalization failed", nlen,
                       name.bv_val, static_cast<long>(i));
        return rc;
      }
    }
    BER_BVZERO(&ml->sml_nvalues[n]);
  }

  // A delete may name a value twice without being refused here. The check follows normalization so
  // that the record given to vds_sort_vals already carries its normalized values.
  if (n > 1 && !deletes(ml->sml_op)) {
    int dup = -1;
    const int rc = vds_sort_vals(ml, text, &dup, memctx);
    if (rc == LDAP_TYPE_OR_VALUE_EXISTS) {
      set_check_text(text, textbuf, textlen, "%s: value #%d provided more than once",
                     ad->ad_name.bv_val, dup);
      return rc;
    }
    // Other failures of the sort are passed on with whatever text it set.
    if (rc != LDAP_SUCCESS) return rc;
  }
  return LDAP_SUCCESS;
}

}  // namespace

// An id of 0 means that the control has none assigned. Any state other than absent counts, unlike
// the paged-results test in limits_check.cpp, which asks for a critical or noncritical control.
int vds_relax_given(Operation *op) {
  return vds_cids.sc_relax != 0 &&
                 (op->o_ctrl_flags[vds_cids.sc_relax] & VDS_CONTROL_MASK) != VDS_CONTROL_ABSENT
             ? 1
             : 0;
}

// Stops at the first change that fails. It has to run before the obsolete and no-user-modification
// checks, which read sml_desc without testing it for null; do_modify's path calls it before
// handing the request to the frontend database.
int vds_mods_check(Operation *op, Modification *ml, const char **text, char *textbuf,
                   std::size_t textlen, void *memctx) {
  for (; ml != nullptr; ml = ml->sml_link) {
    if (const int rc = resolve(op, ml, text, textbuf, textlen); rc != LDAP_SUCCESS) return rc;
    AttributeDescription *ad = ml->sml_desc;
    const int nlen = static_cast<int>(ml->sml_typetext.bv_len);
    const char *name = ml->sml_typetext.bv_val;

    const bool binary_required = (ad->ad_type->sat_syntax->ssyn_flags & VDS_SYN_BINARY) != 0;
    const bool binary_given = (ad->ad_flags & VDS_DESC_BINARY) != 0;
    // The option must agree with the syntax in both directions: a certificate syntax that needs
    // binary transfer is refused without ";binary", and a plain string attribute is refused with
    // it.
    if (binary_required && !binary_given) {
      set_check_text(text, textbuf, textlen, "%.*s: requires ;binary transfer", nlen, name);
      return LDAP_UNDEFINED_TYPE;
    }
    if (binary_given && !binary_required) {
      set_check_text(text, textbuf, textlen, "%.*s: disallows ;binary transfer", nlen, name);
      return LDAP_UNDEFINED_TYPE;
    }
    if ((ad->ad_flags & VDS_DESC_TAG_RANGE) != 0) {
      set_check_text(text, textbuf, textlen, "%.*s: inappropriate use of tag range option", nlen,
                     name);
      return LDAP_UNDEFINED_TYPE;
    }
    // Tested before the values are, so an increment of a text attribute is reported as a
    // constraint violation and not as a bad value.
    if (ml->sml_op == LDAP_MOD_INCREMENT && !is_at_syntax(ad->ad_type, kIntegerSyntax)) {
      set_check_text(text, textbuf, textlen, "%.*s: attribute syntax inappropriate for increment",
                     nlen, name);
      return LDAP_CONSTRAINT_VIOLATION;
    }
    // A null array means that no values were sent, as in a delete of the whole attribute, and is
    // not the same as an empty array, which goes through check_values with a count of 0.
    if (ml->sml_values != nullptr) {
      if (const int rc = check_values(ml, text, textbuf, textlen, memctx); rc != LDAP_SUCCESS)
        return rc;
    } else {
      ml->sm_numvals = 0;
    }
  }
  return LDAP_SUCCESS;
}

int vds_mods_obsolete_check(Operation *op, Modification *ml, const char **text, char *textbuf,
                            std::size_t textlen) {
  // Relax lifts the rule for the whole list, not for single changes.
  if (vds_relax_given(op)) return LDAP_SUCCESS;
  for (; ml != nullptr; ml = ml->sml_link) {
    if (!ml->sml_desc->ad_type->at_obsolete) continue;
    // Removing the whole attribute is all a client may still do with it.
    const bool removal =
        (ml->sml_op == LDAP_MOD_DELETE || ml->sml_op == LDAP_MOD_REPLACE) && ml->sml_values == nullptr;
    // A delete or replace without values passes, while a delete that names one value is refused
    // just as an add is.
    if (!removal) {
      const berval &name = type_name(ml);
      set_check_text(text, textbuf, textlen, "%.*s: attribute is obsolete",
                     static_cast<int>(name.bv_len), name.bv_val);
      return LDAP_CONSTRAINT_VIOLATION;
    }
  }
  return LDAP_SUCCESS;
}

int vds_mods_no_user_mod_check(Operation *op, Modification *ml, const char **text,
                               char *textbuf, std::size_t textlen) {
  const bool relax = vds_relax_given(op) != 0;
  for (; ml != nullptr; ml = ml->sml_link) {
    AttributeType *at = ml->sml_desc->ad_type;
    // Changes the server made itself are exempt; without this its own timestamps and modifier
    // names would be refused.
    if (!at->at_no_user_mod || (ml->sml_opts & VDS_MODOPT_SERVER) != 0) continue;
    const berval &name = type_name(ml);
    const int nlen = static_cast<int>(name.bv_len);
    if (!relax) {
      set_check_text(text, textbuf, textlen, "%.*s: no user modification allowed", nlen,
                     name.bv_val);
      return LDAP_CONSTRAINT_VIOLATION;
    }
    // Relax alone is not enough: the attribute type must also be flagged manageable.
    if ((at->sat_flags & VDS_AT_MANAGEABLE) == 0) {
      set_check_text(text, textbuf, textlen, "%.*s: no-user-modification attribute not manageable",
                     nlen, name.bv_val);
      return LDAP_CONSTRAINT_VIOLATION;
    }
    // The mark tells later code that this change was let through under relax. It stays on earlier
    // changes even if a later one is refused.
    ml->sml_opts |= VDS_MODOPT_MANAGED;
  }
  return LDAP_SUCCESS;
}

// Compares each change with all the others, so the cost grows with the square of the list's
// length. Descriptions must be resolved first, since two null ones would count as equal and then
// be read for the message.
int vds_mods_no_repl_user_mod_check(Operation *, Modification *ml, const char **text,
                                    char *textbuf, std::size_t textlen) {
  for (Modification *mod = ml; mod != nullptr; mod = mod->sml_link) {
    BER_ASSERT(mod->sml_op == LDAP_MOD_ADD);
    for (Modification *other = ml; other != nullptr; other = other->sml_link) {
      // Equality is by pointer, so a name with different options counts as a different attribute
      // when it has a description of its own.
      if (other != mod && other->sml_desc == mod->sml_desc) {
        set_check_text(text, textbuf, textlen, "attribute '%s' provided more than once",
                       mod->sml_desc->ad_name.bv_val);
        return LDAP_TYPE_OR_VALUE_EXISTS;
      }
    }
  }
  return LDAP_SUCCESS;
}
