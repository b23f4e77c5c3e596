// The eight schema description kinds, one table each, and their free functions. A row's group
// makes its keyword count as a duplicate of the other keywords of the same group; the rows stand
// in the order of the printed layout.
#include "schema-int.h"

namespace ldap_schema {

// Binds each schema record type to the data that the shared parsing and release code runs on. A
// row joins a keyword to functions fixed at compile time to one member of the record; most rows
// come from the generic field templates, and those with an unusual shape are written out. A kind
// object adds the way its identifier is read and the place of its extensions. The free functions
// at the end pass a record and its kind to release_record, which frees the identifier, walks the
// rows, and then releases the extensions through the function below.
void free_extensions(LDAPSchemaExtensionItem **ext) {
  if (ext == nullptr) return;
  // The array must end in a null entry, and its items go before the array that holds their
  // pointers.
  for (LDAPSchemaExtensionItem **e = ext; *e != nullptr; e++) {
    LDAP_FREE((*e)->lsei_name);
    ldap_charray_free((*e)->lsei_values);
    LDAP_FREE(*e);
  }
  LDAP_FREE(ext);
}

namespace {

using Syn = LDAPSyntax;
using MR = LDAPMatchingRule;
using MRU = LDAPMatchingRuleUse;
using AT = LDAPAttributeType;
using OC = LDAPObjectClass;
using CR = LDAPContentRule;
using SR = LDAPStructureRule;
using NF = LDAPNameForm;

// A syntax's names are read and freed, but its layout has no place for them.
constexpr Field<Syn> syntax_fields[] = {
    {"NAME", 0, false, Names<Syn, &Syn::syn_names>::parse, nullptr,
     Names<Syn, &Syn::syn_names>::release},
    field<Desc<Syn, &Syn::syn_desc>>("DESC", 1),
};

// SYNTAX is required when parsing, but a record built without it still prints, because NumericOid
// inherits the Woid printer with Needed false.
constexpr Field<MR> matchingrule_fields[] = {
    field<Names<MR, &MR::mr_names>>("NAME", 0),
    field<Desc<MR, &MR::mr_desc>>("DESC", 1),
    field<Flag<MR, &MR::mr_obsolete>>("OBSOLETE", 2),
    field<NumericOid<MR, &MR::mr_syntax_oid>>("SYNTAX", 3, true),
};

// The `true` template argument lets APPLIES take quoted names, though only when the caller passes
// a nonzero flags value.
constexpr Field<MRU> matchingruleuse_fields[] = {
    field<Names<MRU, &MRU::mru_names>>("NAME", 0),
    field<Desc<MRU, &MRU::mru_desc>>("DESC", 1),
    field<Flag<MRU, &MRU::mru_obsolete>>("OBSOLETE", 2),
    field<Oids<MRU, &MRU::mru_applies_oids, true>>("APPLIES", 3, true),
};

// SYNTAX has its own functions because it fills two members, the OID and the length, of which only
// the OID is freed. USAGE stores a number and so has no release function.
constexpr Field<AT> attributetype_fields[] = {
    field<Names<AT, &AT::at_names>>("NAME", 0),
    field<Desc<AT, &AT::at_desc>>("DESC", 1),
    field<Flag<AT, &AT::at_obsolete>>("OBSOLETE", 2),
    field<Woid<AT, &AT::at_sup_oid>>("SUP", 3),
    field<Woid<AT, &AT::at_equality_oid>>("EQUALITY", 4),
    field<Woid<AT, &AT::at_ordering_oid>>("ORDERING", 5),
    field<Woid<AT, &AT::at_substr_oid>>("SUBSTR", 6),
    {"SYNTAX", 7, false, parse_at_syntax, print_at_syntax,
     [](AT &at) { release_text(at.at_syntax_oid); }},
    field<Flag<AT, &AT::at_single_value>>("SINGLE-VALUE", 8),
    field<Flag<AT, &AT::at_collective>>("COLLECTIVE", 9),
    field<Flag<AT, &AT::at_no_user_mod>>("NO-USER-MODIFICATION", 10),
    {"USAGE", 11, false, parse_at_usage, print_at_usage, nullptr},
};

// The three kind keywords set one field, printed once, at the first of them.
template <int K>
bool parse_oc_kind(Parser &, OC &oc) {
  // The keyword alone decides the value, so nothing more is read from the text; the template
  // argument gives each keyword its own function for the table.
  oc.oc_kind = K;
  return true;
}

// ABSTRACT, STRUCTURAL and AUXILIARY share group 4, so a description may name one of them at most.
constexpr Field<OC> objectclass_fields[] = {
    field<Names<OC, &OC::oc_names>>("NAME", 0),
    field<Desc<OC, &OC::oc_desc>>("DESC", 1),
    field<Flag<OC, &OC::oc_obsolete>>("OBSOLETE", 2),
    field<Oids<OC, &OC::oc_sup_oids, true>>("SUP", 3),
    {"ABSTRACT", 4, false, parse_oc_kind<LDAP_SCHEMA_ABSTRACT>, print_oc_kind, nullptr},
    {"STRUCTURAL", 4, false, parse_oc_kind<LDAP_SCHEMA_STRUCTURAL>, nullptr, nullptr},
    {"AUXILIARY", 4, false, parse_oc_kind<LDAP_SCHEMA_AUXILIARY>, nullptr, nullptr},
    field<Oids<OC, &OC::oc_at_oids_must>>("MUST", 5),
    field<Oids<OC, &OC::oc_at_oids_may>>("MAY", 6),
};

// No row is required, so a content rule with nothing but its identifier parses.
constexpr Field<CR> contentrule_fields[] = {
    field<Names<CR, &CR::cr_names>>("NAME", 0),
    field<Desc<CR, &CR::cr_desc>>("DESC", 1),
    field<Flag<CR, &CR::cr_obsolete>>("OBSOLETE", 2),
    field<Oids<CR, &CR::cr_oc_oids_aux>>("AUX", 3),
    field<Oids<CR, &CR::cr_at_oids_must>>("MUST", 4),
    field<Oids<CR, &CR::cr_at_oids_may>>("MAY", 5),
    field<Oids<CR, &CR::cr_at_oids_not>>("NOT", 6),
};

// FORM is demanded twice: `required` binds the parser, and the template argument makes the printer
// fail on a null name form. SUP fills a count and an array, and releasing the array is enough.
constexpr Field<SR> structurerule_fields[] = {
    field<Names<SR, &SR::sr_names>>("NAME", 0),
    field<Desc<SR, &SR::sr_desc>>("DESC", 1),
    field<Flag<SR, &SR::sr_obsolete>>("OBSOLETE", 2),
    field<Woid<SR, &SR::sr_nameform, true>>("FORM", 3, true),
    {"SUP", 4, false,
     [](Parser &p, SR &sr) { return p.ruleids(sr.sr_nsup_ruleids, sr.sr_sup_ruleids); },
     print_sr_sup, [](SR &sr) { LDAP_FREE(sr.sr_sup_ruleids); }},
};

// MUST reads and releases like a plain OID list but has its own printer, as the generic list
// printer never reports a failure.
constexpr Field<NF> nameform_fields[] = {
    field<Names<NF, &NF::nf_names>>("NAME", 0),
    field<Desc<NF, &NF::nf_desc>>("DESC", 1),
    field<Flag<NF, &NF::nf_obsolete>>("OBSOLETE", 2),
    field<Woid<NF, &NF::nf_objectclass, true>>("OC", 3, true),
    {"MUST", 4, true, Oids<NF, &NF::nf_at_oids_must>::parse, print_nf_must,
     Oids<NF, &NF::nf_at_oids_must>::release},
    field<Oids<NF, &NF::nf_at_oids_may>>("MAY", 5),
};

}  // namespace

// Each kind: how it reads its leading identifier, the flags that let it be missing and whether
// a tolerated miss clears the code, the identifier, the fields, the extensions.
constinit const Kind<Syn> syntax_kind{Leading::Strict, 0, false, &Syn::syn_oid, nullptr,
                                      syntax_fields, &Syn::syn_extensions};
// constinit guarantees that the table is filled before any dynamic initialisation runs, so static
// initialisers elsewhere can already parse or free records.
constinit const Kind<MR> matchingrule_kind{Leading::MrStyle, 0, false, &MR::mr_oid, nullptr,
                                           matchingrule_fields, &MR::mr_extensions};
constinit const Kind<MRU> matchingruleuse_kind{Leading::MrStyle, 0, false, &MRU::mru_oid,
                                               nullptr, matchingruleuse_fields,
                                               &MRU::mru_extensions};
// Either flag allows a missing OID, but only with LDAP_SCHEMA_OID_MACROS is a word in its place
// kept as the identifier.
constinit const Kind<AT> attributetype_kind{
    Leading::AtStyle, LDAP_SCHEMA_OID_OPTIONAL | LDAP_SCHEMA_OID_MACROS, false, &AT::at_oid,
    nullptr, attributetype_fields, &AT::at_extensions};
constinit const Kind<OC> objectclass_kind{Leading::AtStyle, LDAP_SCHEMA_LENIENT, true,
                                          &OC::oc_oid, nullptr, objectclass_fields,
                                          &OC::oc_extensions};
constinit const Kind<CR> contentrule_kind{Leading::AtStyle, LDAP_SCHEMA_LENIENT, false,
                                          &CR::cr_oid, nullptr, contentrule_fields,
                                          &CR::cr_extensions};
// The identifier is an integer, so the OID member pointer is null; release_record tests for that,
// and read_leading handles RuleId before it touches the OID.
constinit const Kind<SR> structurerule_kind{Leading::RuleId, 0, false, nullptr, &SR::sr_ruleid,
                                            structurerule_fields, &SR::sr_extensions};
// Strict means that the caller's flags cannot excuse a missing or malformed OID.
constinit const Kind<NF> nameform_kind{Leading::Strict, 0, false, &NF::nf_oid, nullptr,
                                       nameform_fields, &NF::nf_extensions};

}  // namespace ldap_schema

using namespace ldap_schema;

// Here and below, each part of the record goes to the LDAP library's free functions, so a record
// built by hand must use the matching allocator. A null record is ignored.
void ldap_syntax_free(LDAPSyntax *syn) { release_record(syntax_kind, syn); }
void ldap_matchingrule_free(LDAPMatchingRule *mr) { release_record(matchingrule_kind, mr); }
void ldap_matchingruleuse_free(LDAPMatchingRuleUse *mru) {
  release_record(matchingruleuse_kind, mru);
}
void ldap_attributetype_free(LDAPAttributeType *at) { release_record(attributetype_kind, at); }
void ldap_objectclass_free(LDAPObjectClass *oc) { release_record(objectclass_kind, oc); }
void ldap_contentrule_free(LDAPContentRule *cr) { release_record(contentrule_kind, cr); }
void ldap_structurerule_free(LDAPStructureRule *sr) { release_record(structurerule_kind, sr); }
void ldap_nameform_free(LDAPNameForm *nf) { release_record(nameform_kind, nf); }
