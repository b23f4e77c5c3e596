// The entry schema check, the structural class of a set of classes, and the allowed and
// required attribute tests of classes.
#include "core/schema_check.h"

#include <strings.h>

#include "base/log.h"
#include "core/backend.h"
#include "core/operation.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/check_text.h"
#include "model/entry.h"
#include "model/modification.h"
#include "schema/schema.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

// The class bit of a collective-attribute subentry; no built-in class carries it.
constexpr vds_mask_t kCollectiveSubentry = 0x10;

// These texts are handed out by pointer through *text and read after the check returns, so they
// need static storage.
constexpr char kNoObjectClass[] = "no objectClass attribute";
constexpr char kNoStructuralObjectClass[] = "no structuralObjectClass operational attribute";
constexpr char kInternalError[] = "structural_class: internal error";
constexpr char kNoStructuralClass[] = "no structural object class provided";
constexpr char kBadRdn[] = "unrecognized attribute type(s) in RDN";
constexpr char kMultipleObjectClass[] = "entry has multiple objectClass attributes";
constexpr char kNoObjectClassChange[] = "entry has no objectClass attribute";
constexpr char kNoObjectClassValues[] = "objectClass attribute has no values";

// The log formats of the failures that are logged.
constexpr char kLogEntryComma[] = "Entry (%s), %s\n";
// Each of these formats takes two strings, the entry's DN and then the refusal text, which is the
// order refuse_logged passes them in.
constexpr char kLogEntryColon[] = "Entry (%s): %s\n";
constexpr char kLogCheckSchema[] = "entry_check_schema(%s): %s\n";

// An entry without a name logs as an empty string, because a null pointer must not reach a %s.
const char *dn_text(const Entry *e) { return e->e_name.bv_val != nullptr ? e->e_name.bv_val : ""; }

// The length goes to "%.*s", which takes an int; passing the size_t itself through the variable
// arguments would be undefined.
int bv_len(const berval &bv) { return static_cast<int>(bv.bv_len); }

// Whether the type is in the NULL-terminated list.
bool in_list(AttributeType *at, AttributeType **list) {
  // A null list counts as empty. Types are compared by address, so a subtype of a listed type does
  // not match.
  for (; list != nullptr && *list != nullptr; ++list) {
    if (*list == at) return true;
  }
  return false;
}

// Whether some attribute of the entry is of the type.
bool entry_has_type(Entry *e, AttributeType *at) {
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    // The test looks at the type, not the description, so an attribute with options still
    // satisfies a requirement for its plain type; userCertificate;binary, for instance, counts as
    // userCertificate.
    if (a->a_desc->ad_type == at) return true;
  }
  return false;
}

// A content rule's name in messages: its first name, else its OID.
const char *rule_name(const ContentRule *cr) {
  return cr->cr_names != nullptr && cr->cr_names[0] != nullptr ? cr->cr_names[0] : cr->cr_oid;
}

// Works like in_list, for classes. A null list holds nothing, so a content rule without an
// auxiliary list refuses every auxiliary class tested against it.
bool in_class_list(ObjectClass *oc, ObjectClass **list) {
  for (; list != nullptr && *list != nullptr; ++list) {
    if (*list == oc) return true;
  }
  return false;
}

// The class list of structural_class, freed in its memory context when the check ends.
class ClassList {
 public:
  // The context must be the one passed to structural_class, since the destructor returns the list
  // to it. Copying is deleted because two owners would free the same list twice.
  explicit ClassList(void *ctx) : ctx_(ctx) {}
  ClassList(const ClassList &) = delete;
  ClassList &operator=(const ClassList &) = delete;
  ~ClassList() { vds_sl_free(list_, ctx_); }
  // Gives structural_class the place to store its list. That function writes there only on
  // success, so list_ stays null after a failure.
  ObjectClass ***out() { return &list_; }
  ObjectClass *operator[](int i) const { return list_[i]; }

 private:
  void *ctx_;
  ObjectClass **list_ = nullptr;
};

// The naming check: every attribute-value pair of the first RDN must name a usable user type
// whose value the entry holds; with add_naming, missing values are added. 0, 17, 34 or 64.
int entry_naming_check(Entry *e, int manage, int add_naming, const char **text, char *textbuf,
                       std::size_t textlen) {
  // An empty DN has no RDN, so there is nothing to name and the entry passes.
  if (e->e_name.bv_len == 0) return LDAP_SUCCESS;
  LDAPRDN rdn = nullptr;
  char *end = nullptr;
  if (ldap_bv2rdn(&e->e_name, &rdn, &end, LDAP_DN_SYNTAX_LDAP) != 0) {
    *text = kBadRdn;
    return LDAP_INVALID_DN_SYNTAX;
  }
  // From here on a refusal sets rc and leaves the loop instead of returning, so that the parsed
  // RDN is freed below on each path.
  int rc = LDAP_SUCCESS;
  for (LDAPAVA **avap = rdn; rc == LDAP_SUCCESS && *avap != nullptr; ++avap) {
    LDAPAVA *ava = *avap;
    const int nlen = bv_len(ava->ava_attr);
    const char *name = ava->ava_attr.bv_val;
    // Refuses the pair with a message naming the attribute as the RDN writes it.
    auto violation = [&](const char *fmt) {
      set_check_text(text, textbuf, textlen, fmt, nlen, name);
      rc = LDAP_NAMING_VIOLATION;
    };
    if ((ava->ava_flags & AVA_KIND_BINARY) != 0) {
      violation("value of naming attribute '%.*s' in unsupported BER form");
      break;
    }
    AttributeDescription *desc = nullptr;
    const char *errtext = nullptr;
    // The lookup's own result code is passed on unchanged, with its text extended to show that the
    // attribute came from the RDN.
    if (int found = vds_bv2ad(&ava->ava_attr, &desc, &errtext); found != LDAP_SUCCESS) {
      set_check_text(text, textbuf, textlen, "%s (in RDN)", errtext);
      rc = found;
      break;
    }
    AttributeType *at = desc->ad_type;
    // The first test that fails picks the message. The equality rule is tested for null before its
    // match function is read, so those two tests must keep their order.
    if (at->at_usage != LDAP_SCHEMA_USER_APPLICATIONS) {
      violation("naming attribute '%.*s' is operational");
    } else if (at->at_collective) {
      violation("naming attribute '%.*s' is collective");
    } else if (!manage && at->at_obsolete) {
      violation("naming attribute '%.*s' is obsolete");
    } else if (at->sat_equality == nullptr) {
      violation("naming attribute '%.*s' has no equality matching rule");
    } else if (at->sat_equality->smr_match == nullptr) {
      violation("naming attribute '%.*s' has unsupported equality matching rule");
    }
    if (rc != LDAP_SUCCESS) break;

    // Set when the entry lacks the value and may be given it. For the RDN cn=a+sn=b on an entry
    // holding only cn: a, the first pair is found and leaves it false; the second sets it when
    // add_naming is on and is a naming violation otherwise.
    bool add = false;
    Attribute *a = attr_find(e->e_attrs, desc);
    if (a == nullptr) {
      if (!add_naming) {
        violation("naming attribute '%.*s' is not present in entry");
        break;
      }
      add = true;
    } else {
      // Only "no such attribute" can lead to adding the value. The other failures mean the
      // comparison itself could not be made, so they refuse the entry even while it is being
      // added.
      switch (attr_valfind(a,
                           VDS_MR_VALUE_OF_ASSERTION_SYNTAX |
                               VDS_MR_ATTRIBUTE_VALUE_NORMALIZED_MATCH,
                           &ava->ava_value, nullptr, nullptr)) {
        case LDAP_SUCCESS:
          break;
        case LDAP_NO_SUCH_ATTRIBUTE:
          if (!add_naming) {
            violation("value of naming attribute '%.*s' is not present in entry");
          } else if (at->at_single_value) {
            // Adding the RDN's value here would give a single-valued attribute two values. The
            // per-attribute loop of entry_schema_check has already run by now and would not
            // notice.
            violation(
                "value of single-valued naming attribute '%.*s' conflicts with value present "
                "in entry");
          } else {
            add = true;
          }
          break;
        case LDAP_INAPPROPRIATE_MATCHING:
          violation("inappropriate matching for naming attribute '%.*s'");
          break;
        case LDAP_INVALID_SYNTAX:
          violation("value of naming attribute '%.*s' is invalid");
          break;
        default:
          violation("naming attribute '%.*s' is inappropriate");
          break;
      }
    }
    // The entry changes pair by pair, so values added for earlier pairs stay in it when a later
    // pair is refused.
    if (rc == LDAP_SUCCESS && add) attr_merge_normalize_one(e, desc, &ava->ava_value, nullptr);
  }
  ldap_rdnfree(rdn);
  return rc;
}

// The canonical name of the first type the class requires that no attribute of the entry has,
// or NULL.
const char *oc_check_required(Entry *e, ObjectClass *oc, const berval *ocname) {
  vds_log(VDS_LOG_TRACE, "oc_check_required entry (%s), objectClass \"%.*s\"\n", dn_text(e),
          bv_len(*ocname), ocname->bv_val);
  // A class without a required list passes. The search stops at the first missing type, so a
  // message names one attribute even when several are missing.
  for (AttributeType **at = oc->soc_required; at != nullptr && *at != nullptr; ++at) {
    if (!entry_has_type(e, *at)) return (*at)->sat_cname.bv_val;
  }
  return nullptr;
}

// Refuses with a formatted text and logs it in the given format.
int refuse_logged(int rc, Entry *e, const char *log_format, const char **text) {
  // The caller must have set *text already, since it is logged as it stands. The code comes back
  // unchanged, which lets a caller log and refuse in one return statement.
  vds_log(VDS_LOG_ANY, log_format, dn_text(e), *text);
  return rc;
}

}  // namespace

// Tries the cheap exemptions first, then the structural class, then the list. With sc given, only
// sc and the auxiliary classes contribute attributes; with sc null, the structural classes in the
// list count as well. Abstract classes never contribute their own lists.
int oc_check_allowed(AttributeType *at, ObjectClass **socs, ObjectClass *sc) {
  vds_log(VDS_LOG_TRACE, "oc_check_allowed type \"%s\"\n", at->sat_cname.bv_val);
  // The standard schema gives objectClass user usage, so the operational test below would not let
  // it through.
  if (strcasecmp(at->sat_cname.bv_val, "objectClass") == 0) return LDAP_SUCCESS;
  if (at->at_usage != LDAP_SCHEMA_USER_APPLICATIONS) return LDAP_SUCCESS;
  if (sc != nullptr && (in_list(at, sc->soc_required) || in_list(at, sc->soc_allowed))) {
    return LDAP_SUCCESS;
  }
  for (; socs != nullptr && *socs != nullptr; ++socs) {
    ObjectClass *oc = *socs;
    // This test comes before the filter on kinds, so extensibleObject allows the type whether or
    // not sc is given.
    if (oc == vds_schema.si_oc_extensibleObject) return LDAP_SUCCESS;
    if (oc->oc_kind != LDAP_SCHEMA_ABSTRACT &&
        (oc->oc_kind == LDAP_SCHEMA_AUXILIARY || sc == nullptr) &&
        (in_list(at, oc->soc_required) || in_list(at, oc->soc_allowed))) {
      return LDAP_SUCCESS;
    }
  }
  return LDAP_OBJECT_CLASS_VIOLATION;
}

// Resolves all names first, then walks the classes keeping the most specific structural one found
// so far. On failure the list is freed and *socsp is left untouched. An empty set of names ends in
// the "no structural object class" refusal.
int structural_class(BervalArray ocs, ObjectClass **scp, ObjectClass ***socsp, const char **text,
                     char *textbuf, std::size_t textlen, void *ctx) {
  *text = kInternalError;
  *scp = nullptr;
  const int n = value_count(ocs);
  // One extra slot holds the terminating null that callers use to find the end of the list.
  auto *socs = static_cast<ObjectClass **>(vds_sl_malloc((n + 1) * sizeof(ObjectClass *), ctx));
  auto fail = [&](int rc) {
    vds_sl_free(socs, ctx);
    return rc;
  };
  // The whole list is resolved before any comparison, because the search for a joining class below
  // looks ahead at later elements.
  for (int i = 0; i < n; ++i) {
    socs[i] = oc_bvfind(&ocs[i]);
    if (socs[i] == nullptr) {
      set_check_text(text, textbuf, textlen, "unrecognized objectClass '%.*s'", bv_len(ocs[i]),
                     ocs[i].bv_val);
      return fail(LDAP_OBJECT_CLASS_VIOLATION);
    }
  }
  socs[n] = nullptr;

  ObjectClass *sc = nullptr;
  // The position of sc among the values, kept so that the chain message can quote the name as the
  // caller wrote it.
  int scn = -1;
  for (int i = 0; i < n; ++i) {
    ObjectClass *oc = socs[i];
    if (oc->oc_kind != LDAP_SCHEMA_STRUCTURAL) continue;
    // The class moves down the chain: with person followed by organizationalPerson, the second is
    // a subclass of the first and replaces it. In the opposite order the later person is a
    // superclass and is skipped below.
    if (sc == nullptr || is_object_subclass(sc, oc)) {
      sc = oc;
      scn = i;
      continue;
    }
    if (is_object_subclass(oc, sc)) continue;
    // Unrelated classes: a later STRUCTURAL class must be a subclass of both.
    bool joined = false;
    // Take unrelated A and B followed by C, a subclass of both. At B the search finds C, so sc
    // stays A for now, and when the loop reaches C it replaces A. Without C the pair A/B is
    // refused. A class before i needs no search, since sc would already be below both.
    for (int j = i + 1; j < n && !joined; ++j) {
      joined = socs[j]->oc_kind == LDAP_SCHEMA_STRUCTURAL && is_object_subclass(sc, socs[j]) &&
               is_object_subclass(oc, socs[j]);
    }
    if (!joined) {
      set_check_text(text, textbuf, textlen, "invalid structural object class chain (%.*s/%.*s)",
                     bv_len(ocs[scn]), ocs[scn].bv_val, bv_len(ocs[i]), ocs[i].bv_val);
      return fail(LDAP_OBJECT_CLASS_VIOLATION);
    }
  }
  if (sc == nullptr) {
    *text = kNoStructuralClass;
    return fail(LDAP_OBJECT_CLASS_VIOLATION);
  }
  *scp = sc;
  // On success the list passes to the caller, who must free it in ctx.
  if (socsp != nullptr) {
    *socsp = socs;
  } else {
    vds_sl_free(socs, ctx);
  }
  *text = nullptr;
  return LDAP_SUCCESS;
}

// Finds the one objectClass change and lets structural_class judge its values. The kind of change
// is not looked at, and a second objectClass change is refused even if it carries the same values.
int mods_structural_class(Modification *mods, struct berval *scbv, const char **text,
                          char *textbuf, std::size_t textlen, void *ctx) {
  Modification *ocmod = nullptr;
  for (Modification *m = mods; m != nullptr; m = m->sml_link) {
    if (m->sml_desc != vds_schema.si_ad_objectClass) continue;
    if (ocmod != nullptr) {
      *text = kMultipleObjectClass;
      return LDAP_OBJECT_CLASS_VIOLATION;
    }
    ocmod = m;
  }
  if (ocmod == nullptr) {
    *text = kNoObjectClassChange;
    return LDAP_OBJECT_CLASS_VIOLATION;
  }
  // The array pointer is tested before its first element, so both a missing array and an empty one
  // are refused here.
  if (ocmod->sml_values == nullptr || ocmod->sml_values[0].bv_val == nullptr) {
    *text = kNoObjectClassValues;
    return LDAP_OBJECT_CLASS_VIOLATION;
  }
  ObjectClass *sc = nullptr;
  // No list is asked for, so structural_class frees its own. The name stored in *scbv is the
  // schema's and must not be freed by the caller.
  const int rc = structural_class(ocmod->sml_values, &sc, nullptr, text, textbuf, textlen, ctx);
  if (rc != LDAP_SUCCESS) return rc;
  *scbv = sc->soc_cname;
  return LDAP_SUCCESS;
}

// Runs in a fixed order: attributes one by one, the structural class, the RDN, the content rule,
// each object class, and last whether every attribute is allowed. The entry may be changed on the
// way, by adding or rewriting structuralObjectClass and by adding RDN values, and the later steps
// judge the changed entry.
int entry_schema_check(Operation *op, Entry *e, Attribute *, int manage, int add,
                       Attribute **socp, const char **text, char *textbuf, std::size_t textlen) {
  *text = nullptr;
  BackendDB *be = op != nullptr ? op->o_bd : nullptr;
  // Called before the exemptions below, so it also runs for entries whose schema check is skipped.
  const bool subentry = is_entry_objectclass(e, vds_schema.si_oc_subentry, VDS_OCF_SET_FLAGS);
  if ((be != nullptr && (be->be_flags & VDS_DBFLAG_NO_SCHEMA_CHECK) != 0) ||
      (op != nullptr && op->o_skip_schema_check)) {
    return LDAP_SUCCESS;
  }
  // The class bits are read only after the is_entry_objectclass call above, which is passed
  // VDS_OCF_SET_FLAGS.
  const bool collective_subentry =
      subentry && (e->e_class_bits.load(std::memory_order_relaxed) & kCollectiveSubentry) != 0;
  // A null context is used when there is no operation or it has no header; the class list is
  // allocated and freed with the same value.
  void *ctx = op != nullptr && op->o_hdr != nullptr ? op->o_hdr->oh_tmp_memctx : nullptr;

  // Attribute by attribute: the type's own check, collective types, single values.
  Attribute *aoc = nullptr;
  Attribute *asc = nullptr;
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    // The later steps read a_vals[0] without testing it, and the single-value test reads
    // a_vals[1], which exists only because the array holds a first value before its terminator.
    BER_ASSERT(a->a_vals != NULL && a->a_vals[0].bv_val != NULL);
    AttributeType *at = a->a_desc->ad_type;
    if (at->sat_check != nullptr) {
      // The type's own check runs before the general tests, so its result code and text win. It
      // may receive a null database.
      if (int rc = at->sat_check(be, e, a, text, textbuf, textlen); rc != LDAP_SUCCESS) return rc;
    }
    if (a->a_desc == vds_schema.si_ad_objectClass) aoc = a;
    if (a->a_desc == vds_schema.si_ad_structuralObjectClass) asc = a;
    if (at->at_collective && !collective_subentry) {
      set_check_text(text, textbuf, textlen, "'%s' can only appear in collectiveAttributeSubentry",
                     a->a_desc->ad_name.bv_val);
      return LDAP_OBJECT_CLASS_VIOLATION;
    }
    // Value arrays end with an element whose bv_val is null, so a non-null second element means at
    // least two values.
    if (at->at_single_value && a->a_vals[1].bv_val != nullptr) {
      set_check_text(text, textbuf, textlen, "attribute '%s' cannot have multiple values",
                     a->a_desc->ad_name.bv_val);
      return refuse_logged(LDAP_CONSTRAINT_VIOLATION, e, kLogEntryComma, text);
    }
  }

  if (aoc == nullptr) {
    vds_log(VDS_LOG_ANY, "No objectClass for entry (%s)\n", dn_text(e));
    *text = kNoObjectClass;
    return LDAP_OBJECT_CLASS_VIOLATION;
  }
  // While adding, a missing attribute is no error, because it is computed below.
  if (asc == nullptr && !add) {
    vds_log(VDS_LOG_ANY, "No structuralObjectClass for entry (%s)\n", dn_text(e));
    *text = kNoStructuralObjectClass;
    return LDAP_OTHER;
  }

  ObjectClass *oc = nullptr;
  // Declared before the call that fills it, so each return from here on releases the list.
  ClassList socs(ctx);
  if (int rc = structural_class(aoc->a_vals, &oc, socs.out(), text, textbuf, textlen, ctx);
      rc != LDAP_SUCCESS) {
    return rc;
  }

  ObjectClass *sc = nullptr;
  // With no class named, the computed one is stored and becomes sc. asc stays null, which is why
  // the code below tests it or relies on sc differing from oc.
  if (asc == nullptr) {
    attr_merge_normalize_one(e, vds_schema.si_ad_structuralObjectClass, &oc->soc_cname, ctx);
    sc = oc;
  } else {
    const berval &named = asc->a_vals[0];
    sc = oc_bvfind(&named);
    if (sc == nullptr) {
      set_check_text(text, textbuf, textlen, "unrecognized structuralObjectClass '%.*s'",
                     bv_len(named), named.bv_val);
      return refuse_logged(LDAP_OBJECT_CLASS_VIOLATION, e, kLogCheckSchema, text);
    }
    // A known class of another kind is reported as 80, while an unknown name above gives 65.
    if (sc->oc_kind != LDAP_SCHEMA_STRUCTURAL) {
      set_check_text(text, textbuf, textlen, "structuralObjectClass '%.*s' is not STRUCTURAL",
                     bv_len(named), named.bv_val);
      return refuse_logged(LDAP_OTHER, e, kLogCheckSchema, text);
    }
  }
  if (sc->oc_obsolete && !manage) {
    // While adding there may be no attribute to quote, so the class's own name is used.
    const berval &named = asc != nullptr ? asc->a_vals[0] : sc->soc_cname;
    set_check_text(text, textbuf, textlen, "structuralObjectClass '%.*s' is OBSOLETE",
                   bv_len(named), named.bv_val);
    return refuse_logged(LDAP_OBJECT_CLASS_VIOLATION, e, kLogCheckSchema, text);
  }

  // True only when asc exists, since otherwise sc was set to oc; asc can therefore be read here
  // without a test. For example, an entry naming person whose classes compute to inetOrgPerson is
  // refused with 69, unless manage is set, in which case the attribute is rewritten. A named glue
  // class may be replaced even without manage.
  if (sc != oc) {
    if (!manage && sc != vds_schema.si_oc_glue) {
      set_check_text(text, textbuf, textlen,
                     "structural object class modification from '%.*s' to '%s' not allowed",
                     bv_len(asc->a_vals[0]), asc->a_vals[0].bv_val, oc->soc_cname.bv_val);
      return LDAP_NO_OBJECT_CLASS_MODS;
    }
    // The computed class replaces the named one; the normalized value is the same array, or
    // gets the same name. Strings the attribute borrows are not its to free.
    const bool owned = (asc->a_bits & (ATTR_BORROWED_VALUES | ATTR_BORROWED_ALL)) == 0;
    for (BervalArray vals : {asc->a_vals, asc->a_nvals != asc->a_vals ? asc->a_nvals : nullptr}) {
      if (vals == nullptr) continue;
      if (owned) ber_memfree(vals[0].bv_val);
      ber_dupbv(&vals[0], &oc->soc_cname);
    }
    // The content rule and the class checks below must judge the entry by its new class.
    sc = oc;
    if (socp != nullptr) *socp = asc;
  }

  // Glue entries skip the naming check. It runs before the content rule and the allowed-attribute
  // loop so that attributes it adds from the RDN are tested there too.
  if (!is_entry_objectclass(e, vds_schema.si_oc_glue, VDS_OCF_SET_FLAGS)) {
    if (int rc = entry_naming_check(e, manage, add, text, textbuf, textlen); rc != LDAP_SUCCESS) {
      return rc;
    }
  }

  // The content rule is found by the OID of the structural class, so sc must be final here. Having
  // no rule is normal and leaves only the class checks.
  ContentRule *cr = cr_find(sc->oc_oid);
  if (cr != nullptr) {
    if (cr->cr_obsolete && !manage) {
      set_check_text(text, textbuf, textlen, "content rule '%s' is obsolete", rule_name(cr));
      return refuse_logged(LDAP_OBJECT_CLASS_VIOLATION, e, kLogEntryColon, text);
    }
    for (AttributeType **at = cr->scr_required; at != nullptr && *at != nullptr; ++at) {
      if (!entry_has_type(e, *at)) {
        set_check_text(text, textbuf, textlen, "content rule '%s' requires attribute '%s'",
                       rule_name(cr), (*at)->sat_cname.bv_val);
        return refuse_logged(LDAP_OBJECT_CLASS_VIOLATION, e, kLogEntryColon, text);
      }
    }
    // Precluded types are refused even when one of the classes allows or requires them, because
    // this loop returns before the classes are consulted.
    for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
      if (in_list(a->a_desc->ad_type, cr->scr_precluded)) {
        set_check_text(text, textbuf, textlen, "content rule '%s' precluded attribute '%s'",
                       rule_name(cr), a->a_desc->ad_type->sat_cname.bv_val);
        return refuse_logged(LDAP_OBJECT_CLASS_VIOLATION, e, kLogEntryColon, text);
      }
    }
  }

  bool extensible = false;
  // structural_class keeps value order, so index i gives both the class and the name as the entry
  // wrote it, which the messages quote.
  for (int i = 0; socs[i] != nullptr; ++i) {
    ObjectClass *each = socs[i];
    const berval &written = aoc->a_vals[i];
    if (each->oc_obsolete && !manage) {
      set_check_text(text, textbuf, textlen, "objectClass '%.*s' is OBSOLETE", bv_len(written),
                     written.bv_val);
      return refuse_logged(LDAP_OBJECT_CLASS_VIOLATION, e, kLogCheckSchema, text);
    }
    if (each->soc_check != nullptr) {
      if (int rc = each->soc_check(be, e, each, text, textbuf, textlen); rc != LDAP_SUCCESS) {
        return rc;
      }
    }
    if (each->oc_kind == LDAP_SCHEMA_ABSTRACT) {
      // top needs no class beneath it, so it passes without the superclass test.
      if (each == vds_schema.si_oc_top) continue;
      // An abstract class may be listed only if the structural class or a listed auxiliary class
      // derives from it. Its own required attributes are not tested here.
      bool superclass = is_object_subclass(each, sc);
      for (int j = 0; !superclass && socs[j] != nullptr; ++j) {
        superclass = j != i && socs[j]->oc_kind == LDAP_SCHEMA_AUXILIARY &&
                     is_object_subclass(each, socs[j]);
      }
      if (!superclass) {
        set_check_text(text, textbuf, textlen,
                       "instantiation of abstract objectClass '%.*s' not allowed", bv_len(written),
                       written.bv_val);
        return refuse_logged(LDAP_OBJECT_CLASS_VIOLATION, e, kLogCheckSchema, text);
      }
      continue;
    }
    // Other structural classes are superclasses of sc by now, so the content rule and required
    // tests apply to sc alone. Their obsolete test and own check have already run above.
    if (each->oc_kind == LDAP_SCHEMA_STRUCTURAL && each != sc) continue;
    // Without a content rule any auxiliary class may be used; with one, only those it lists.
    if (each->oc_kind == LDAP_SCHEMA_AUXILIARY && cr != nullptr &&
        !in_class_list(each, cr->scr_auxiliaries)) {
      set_check_text(text, textbuf, textlen, "class '%.*s' not allowed by content rule '%s'",
                     bv_len(written), written.bv_val, rule_name(cr));
      return refuse_logged(LDAP_OBJECT_CLASS_VIOLATION, e, kLogEntryColon, text);
    }
    if (const char *missing = oc_check_required(e, each, &written)) {
      set_check_text(text, textbuf, textlen, "object class '%.*s' requires attribute '%s'",
                     bv_len(written), written.bv_val, missing);
      return refuse_logged(LDAP_OBJECT_CLASS_VIOLATION, e, kLogEntryColon, text);
    }
    // Noted only after the tests above, so a content rule that does not list extensibleObject as
    // an auxiliary class still refuses the entry.
    if (each == vds_schema.si_oc_extensibleObject) extensible = true;
  }

  // extensibleObject lifts only this last test; precluded, required and single-value rules have
  // already been applied.
  if (!extensible) {
    for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
      AttributeType *at = a->a_desc->ad_type;
      // A content rule can permit a type that no class lists, so its required and allowed lists
      // are tried before the classes.
      const bool by_rule =
          cr != nullptr && (in_list(at, cr->scr_required) || in_list(at, cr->scr_allowed));
      if (!by_rule && oc_check_allowed(at, *socs.out(), sc) != LDAP_SUCCESS) {
        set_check_text(text, textbuf, textlen, "attribute '%s' not allowed",
                       a->a_desc->ad_name.bv_val);
        return refuse_logged(LDAP_OBJECT_CLASS_VIOLATION, e, kLogEntryComma, text);
      }
    }
  }
  *text = nullptr;
  return LDAP_SUCCESS;
}
