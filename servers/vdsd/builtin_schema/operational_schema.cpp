// The built-in operational schema: the types and classes the server creates, tests or computes,
// registered from fixed tables once the built-in syntaxes and rules exist and bound into
// vds_schema together with the syntaxes and rules the server names directly; the catch-all
// types of undefined names; and the completion of the schema after configuration.
#include <cstdio>

#include "base/log.h"
#include "builtin_schema/builtin_schema.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "schema/internal_schema.h"
#include "schema/value_functions.h"
#include "vds/ldap.h"
#include "vds/threads.h"
#include "vds/util.h"

namespace {

// A mark on the name supertypes that no part of the server tests.
constexpr vds_mask_t kUntestedMark = 0x100;

// Pairs the OID of a built-in syntax with the field of vds_schema that is to point at it. A row
// registers nothing: vds_schema_load looks the OID up with syn_find, so the syntax must exist
// before the load runs, or the load stops with LDAP_INVALID_SYNTAX.
struct SyntaxMapRow {
  const char *ssm_oid;
  // A pointer to a data member names the field without naming an object; vds_schema.*row->ssm_syn
  // turns it into the actual slot. The arrow binds tighter than the .* operator, so the expression
  // needs no parentheses around row->ssm_syn.
  Syntax *InternalSchema::*ssm_syn;
};

// Walked from the top until a null ssm_oid, so new rows go above the last one and that one must
// stay. A field may stand here once, since the load asserts that a slot is still null before
// filling it. load_catch_all_types reads si_syn_octetString, so that row is needed even apart from
// code that names the syntax.
constexpr SyntaxMapRow kSyntaxMap[] = {
    {"1.3.6.1.4.1.1466.115.121.1.15", &InternalSchema::si_syn_directoryString},
    {"1.3.6.1.4.1.1466.115.121.1.12", &InternalSchema::si_syn_distinguishedName},
    {"1.3.6.1.4.1.1466.115.121.1.27", &InternalSchema::si_syn_integer},
    {"1.3.6.1.4.1.1466.115.121.1.40", &InternalSchema::si_syn_octetString},
    {"1.3.6.1.4.1.1466.115.121.1.3", &InternalSchema::si_syn_attributeTypeDesc},
    {"1.3.6.1.4.1.1466.115.121.1.16", &InternalSchema::si_syn_ditContentRuleDesc},
    {"1.3.6.1.4.1.1466.115.121.1.54", &InternalSchema::si_syn_ldapSyntaxDesc},
    {"1.3.6.1.4.1.1466.115.121.1.30", &InternalSchema::si_syn_matchingRuleDesc},
    {"1.3.6.1.4.1.1466.115.121.1.31", &InternalSchema::si_syn_matchingRuleUseDesc},
    {"1.3.6.1.4.1.1466.115.121.1.35", &InternalSchema::si_syn_nameFormDesc},
    {"1.3.6.1.4.1.1466.115.121.1.37", &InternalSchema::si_syn_objectClassDesc},
    {"1.3.6.1.4.1.1466.115.121.1.17", &InternalSchema::si_syn_ditStructureRuleDesc},
    {nullptr, nullptr},
};

// The counterpart of SyntaxMapRow for matching rules, keyed by name instead of OID. The name must
// be one that mr_find can resolve when the load runs; otherwise the load stops with
// LDAP_INAPPROPRIATE_MATCHING.
struct RuleMapRow {
  const char *ssrm_name;
  MatchingRule *InternalSchema::*ssrm_mr;
};

// Ends at the row with a null ssrm_name. The fields receive the registered rules, not the private
// copies made by install_overrides. For example, attributeTypes names
// objectIdentifierFirstComponentMatch but ends up with its own copy, so comparing its sat_equality
// pointer with si_mr_objectIdentifierFirstComponentMatch gives false.
constexpr RuleMapRow kRuleMap[] = {
    {"caseExactIA5Match", &InternalSchema::si_mr_caseExactIA5Match},
    {"caseExactMatch", &InternalSchema::si_mr_caseExactMatch},
    {"caseExactSubstringsMatch", &InternalSchema::si_mr_caseExactSubstringsMatch},
    {"distinguishedNameMatch", &InternalSchema::si_mr_distinguishedNameMatch},
    {"dnSubtreeMatch", &InternalSchema::si_mr_dnSubtreeMatch},
    {"dnOneLevelMatch", &InternalSchema::si_mr_dnOneLevelMatch},
    {"dnSubordinateMatch", &InternalSchema::si_mr_dnSubordinateMatch},
    {"dnSuperiorMatch", &InternalSchema::si_mr_dnSuperiorMatch},
    {"integerMatch", &InternalSchema::si_mr_integerMatch},
    {"integerFirstComponentMatch", &InternalSchema::si_mr_integerFirstComponentMatch},
    {"objectIdentifierFirstComponentMatch",
     &InternalSchema::si_mr_objectIdentifierFirstComponentMatch},
    {"caseIgnoreMatch", &InternalSchema::si_mr_caseIgnoreMatch},
    {"caseIgnoreListMatch", &InternalSchema::si_mr_caseIgnoreListMatch},
    {nullptr, nullptr},
};

// One built-in type: its description, the hook and flags it gets, the functions that replace
// those of its syntax and equality rule (in private copies), and its field.
struct AttributeMapRow {
  // Serves three ends: null marks the end of ad_map, error messages print it, and vds_str2ad looks
  // the type up by it after registration. It must therefore be a name that ssam_defn declares,
  // such as "cn" where the description gives both 'cn' and 'commonName'. Rows use designated
  // initialisers, which C++ requires in declaration order, so moving a field in this struct means
  // reordering the rows that set it.
  const char *ssam_name = nullptr;
  // The description in the notation of RFC 4512, parsed at load time and not at build time, so a
  // typing mistake shows up as a failed start of the schema. It must carry an OID. What the
  // notation can't express, such as hooks and internal flags, goes in the fields below.
  const char *ssam_defn = nullptr;
  // Stored as the type's sat_check. Null leaves whatever at_add set there, so a row can add a hook
  // but can't clear one.
  AttributeTypeSchemaCheckFunc *ssam_check = nullptr;
  // Bits added to those the type already has after registration; zero changes nothing, and a row
  // can't take a bit away.
  vds_mask_t ssam_flags = 0;
  // This and the next field replace functions of the syntax. Setting either one gives the type a
  // private syntax, while a null one keeps the function copied from the shared syntax:
  // matchingRules sets the validator alone and so keeps the pretty function of its declared
  // syntax.
  SyntaxValidateFunc *ssam_syn_validate = nullptr;
  SyntaxPrettyFunc *ssam_syn_pretty = nullptr;
  // From here to ssam_mr_filter, one non-null function is enough to give the type a private
  // equality rule; the null ones keep what the declared rule has. They take effect only if the
  // type has an equality rule. dITContentRules, for instance, sets the match function alone and
  // keeps the indexer and filter of objectIdentifierFirstComponentMatch.
  MatchingRuleConvertFunc *ssam_mr_convert = nullptr;
  MatchingRuleNormalizeFunc *ssam_mr_normalize = nullptr;
  MatchingRuleMatchFunc *ssam_mr_match = nullptr;
  MatchingRuleIndexerFunc *ssam_mr_indexer = nullptr;
  MatchingRuleFilterFunc *ssam_mr_filter = nullptr;
  // Must be set in each row before the end mark: load_attribute_type applies it to vds_schema
  // without a null test, and applying a null member pointer is undefined behaviour.
  AttributeDescription *InternalSchema::*ssam_ad = nullptr;
};

// The order of rows counts where one type builds on another: cn has SUP name and seeAlso has SUP
// distinguishedName, and both supertypes stand earlier, so they are registered when the subtype is
// added. Keep a new subtype below its supertype and every row above the final one with the null
// name. Two rows must not share a field, because the second would fail the assertion that the slot
// is empty.
const AttributeMapRow ad_map[] = {
    {.ssam_name = "objectClass",
     .ssam_defn = "( 2.5.4.0 NAME 'objectClass' DESC 'RFC4512: object classes of the entity' "
                  "EQUALITY objectIdentifierMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 )",
     .ssam_flags = VDS_AT_FINAL,
     .ssam_syn_validate = oidValidate,
     .ssam_syn_pretty = objectClassPretty,
     .ssam_mr_match = objectSubClassMatch,
     .ssam_mr_indexer = objectSubClassIndexer,
     .ssam_mr_filter = octetStringFilter,
     .ssam_ad = &InternalSchema::si_ad_objectClass},
    {.ssam_name = "structuralObjectClass",
     .ssam_defn = "( 2.5.21.9 NAME 'structuralObjectClass' "
                  "DESC 'RFC4512: structural object class of entry' EQUALITY objectIdentifierMatch "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 SINGLE-VALUE NO-USER-MODIFICATION "
                  "USAGE directoryOperation )",
     .ssam_syn_validate = oidValidate,
     .ssam_syn_pretty = objectClassPretty,
     .ssam_mr_match = objectSubClassMatch,
     .ssam_mr_indexer = objectSubClassIndexer,
     .ssam_mr_filter = octetStringFilter,
     .ssam_ad = &InternalSchema::si_ad_structuralObjectClass},
    {.ssam_name = "createTimestamp",
     .ssam_defn = "( 2.5.18.1 NAME 'createTimestamp' DESC 'RFC4512: time which object was created' "
                  "EQUALITY generalizedTimeMatch ORDERING generalizedTimeOrderingMatch "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 SINGLE-VALUE NO-USER-MODIFICATION "
                  "USAGE directoryOperation )",
     .ssam_flags = VDS_AT_MANAGEABLE,
     .ssam_ad = &InternalSchema::si_ad_createTimestamp},
    {.ssam_name = "modifyTimestamp",
     .ssam_defn = "( 2.5.18.2 NAME 'modifyTimestamp' "
                  "DESC 'RFC4512: time which object was last modified' "
                  "EQUALITY generalizedTimeMatch ORDERING generalizedTimeOrderingMatch "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 SINGLE-VALUE NO-USER-MODIFICATION "
                  "USAGE directoryOperation )",
     .ssam_flags = VDS_AT_MANAGEABLE,
     .ssam_ad = &InternalSchema::si_ad_modifyTimestamp},
    {.ssam_name = "creatorsName",
     .ssam_defn = "( 2.5.18.3 NAME 'creatorsName' DESC 'RFC4512: name of creator' "
                  "EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 "
                  "SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
     .ssam_flags = VDS_AT_MANAGEABLE,
     .ssam_ad = &InternalSchema::si_ad_creatorsName},
    {.ssam_name = "modifiersName",
     .ssam_defn = "( 2.5.18.4 NAME 'modifiersName' DESC 'RFC4512: name of last modifier' "
                  "EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 "
                  "SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
     .ssam_flags = VDS_AT_MANAGEABLE,
     .ssam_ad = &InternalSchema::si_ad_modifiersName},
    {.ssam_name = "hasSubordinates",
     .ssam_defn = "( 2.5.18.9 NAME 'hasSubordinates' DESC 'X.501: entry has children' "
                  "EQUALITY booleanMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.7 "
                  "SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
     .ssam_flags = VDS_AT_COMPUTED,
     .ssam_ad = &InternalSchema::si_ad_hasSubordinates},
    {.ssam_name = "subschemaSubentry",
     .ssam_defn = "( 2.5.18.10 NAME 'subschemaSubentry' "
                  "DESC 'RFC4512: name of controlling subschema entry' "
                  "EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 "
                  "SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
     .ssam_flags = VDS_AT_COMPUTED,
     .ssam_ad = &InternalSchema::si_ad_subschemaSubentry},
    {.ssam_name = "entryDN",
     .ssam_defn = "( 1.3.6.1.1.20 NAME 'entryDN' DESC 'DN of the entry' "
                  "EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 "
                  "SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
     .ssam_flags = VDS_AT_COMPUTED,
     .ssam_ad = &InternalSchema::si_ad_entryDN},
    {.ssam_name = "entryUUID",
     .ssam_defn = "( 1.3.6.1.1.16.4 NAME 'entryUUID' DESC 'UUID of the entry' EQUALITY UUIDMatch "
                  "ORDERING UUIDOrderingMatch SYNTAX 1.3.6.1.1.16.1 "
                  "SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
     .ssam_flags = VDS_AT_MANAGEABLE,
     .ssam_ad = &InternalSchema::si_ad_entryUUID},
    {.ssam_name = "entryCSN",
     .ssam_defn = "( 1.3.6.1.4.1.4203.666.1.7 NAME 'entryCSN' "
                  "DESC 'change sequence number of the entry content' EQUALITY CSNMatch "
                  "ORDERING CSNOrderingMatch SYNTAX 1.3.6.1.4.1.4203.666.11.2.1{64} "
                  "SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
     .ssam_flags = VDS_AT_HIDE,
     .ssam_ad = &InternalSchema::si_ad_entryCSN},
    {.ssam_name = "namingCSN",
     .ssam_defn = "( 1.3.6.1.4.1.4203.666.1.13 NAME 'namingCSN' "
                  "DESC 'change sequence number of the entry naming (RDN)' EQUALITY CSNMatch "
                  "ORDERING CSNOrderingMatch SYNTAX 1.3.6.1.4.1.4203.666.11.2.1{64} "
                  "SINGLE-VALUE NO-USER-MODIFICATION USAGE directoryOperation )",
     .ssam_flags = VDS_AT_HIDE,
     .ssam_ad = &InternalSchema::si_ad_namingCSN},
    {.ssam_name = "syncreplCookie",
     .ssam_defn = "( 1.3.6.1.4.1.4203.666.1.23 NAME 'syncreplCookie' "
                  "DESC 'syncrepl Cookie for shadow copy' EQUALITY octetStringMatch "
                  "ORDERING octetStringOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 "
                  "SINGLE-VALUE NO-USER-MODIFICATION USAGE dSAOperation )",
     .ssam_flags = VDS_AT_HIDE,
     .ssam_ad = &InternalSchema::si_ad_syncreplCookie},
    {.ssam_name = "contextCSN",
     .ssam_defn = "( 1.3.6.1.4.1.4203.666.1.25 NAME 'contextCSN' "
                  "DESC 'the largest committed CSN of a context' EQUALITY CSNMatch "
                  "ORDERING CSNOrderingMatch "
                  "SYNTAX 1.3.6.1.4.1.4203.666.11.2.1{64} NO-USER-MODIFICATION "
                  "USAGE dSAOperation )",
     .ssam_flags = VDS_AT_HIDE,
     .ssam_ad = &InternalSchema::si_ad_contextCSN},
    {.ssam_name = "altServer",
     .ssam_defn = "( 1.3.6.1.4.1.1466.101.120.6 NAME 'altServer' "
                  "DESC 'RFC4512: alternative servers' SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 "
                  "USAGE dSAOperation )",
     .ssam_check = rootDseAttribute,
     .ssam_ad = &InternalSchema::si_ad_altServer},
    {.ssam_name = "namingContexts",
     .ssam_defn = "( 1.3.6.1.4.1.1466.101.120.5 NAME 'namingContexts' "
                  "DESC 'RFC4512: naming contexts' SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 "
                  "USAGE dSAOperation )",
     .ssam_check = rootDseAttribute,
     .ssam_ad = &InternalSchema::si_ad_namingContexts},
    {.ssam_name = "supportedControl",
     .ssam_defn = "( 1.3.6.1.4.1.1466.101.120.13 NAME 'supportedControl' "
                  "DESC 'RFC4512: supported controls' SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 "
                  "USAGE dSAOperation )",
     .ssam_check = rootDseAttribute,
     .ssam_ad = &InternalSchema::si_ad_supportedControl},
    {.ssam_name = "supportedExtension",
     .ssam_defn = "( 1.3.6.1.4.1.1466.101.120.7 NAME 'supportedExtension' "
                  "DESC 'RFC4512: supported extended operations' "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 USAGE dSAOperation )",
     .ssam_check = rootDseAttribute,
     .ssam_ad = &InternalSchema::si_ad_supportedExtension},
    {.ssam_name = "supportedLDAPVersion",
     .ssam_defn = "( 1.3.6.1.4.1.1466.101.120.15 NAME 'supportedLDAPVersion' "
                  "DESC 'RFC4512: supported LDAP versions' SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 "
                  "USAGE dSAOperation )",
     .ssam_check = rootDseAttribute,
     .ssam_ad = &InternalSchema::si_ad_supportedLDAPVersion},
    {.ssam_name = "supportedSASLMechanisms",
     .ssam_defn = "( 1.3.6.1.4.1.1466.101.120.14 NAME 'supportedSASLMechanisms' "
                  "DESC 'RFC4512: supported SASL mechanisms'SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
                  "USAGE dSAOperation )",
     .ssam_check = rootDseAttribute,
     .ssam_ad = &InternalSchema::si_ad_supportedSASLMechanisms},
    {.ssam_name = "supportedFeatures",
     .ssam_defn = "( 1.3.6.1.4.1.4203.1.3.5 NAME 'supportedFeatures' "
                  "DESC 'RFC4512: features supported by the server' EQUALITY objectIdentifierMatch "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 USAGE dSAOperation )",
     .ssam_check = rootDseAttribute,
     .ssam_ad = &InternalSchema::si_ad_supportedFeatures},
    {.ssam_name = "monitorContext",
     .ssam_defn = "( 1.3.6.1.4.1.4203.666.1.10 NAME 'monitorContext' DESC 'monitor context' "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 EQUALITY distinguishedNameMatch "
                  "SINGLE-VALUE NO-USER-MODIFICATION USAGE dSAOperation )",
     .ssam_check = rootDseAttribute,
     .ssam_flags = VDS_AT_HIDE,
     .ssam_ad = &InternalSchema::si_ad_monitorContext},
    {.ssam_name = "configContext",
     .ssam_defn = "( 1.3.6.1.4.1.4203.1.12.2.1 NAME 'configContext' DESC 'config context' "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 EQUALITY distinguishedNameMatch "
                  "SINGLE-VALUE NO-USER-MODIFICATION USAGE dSAOperation )",
     .ssam_check = rootDseAttribute,
     .ssam_flags = VDS_AT_HIDE,
     .ssam_ad = &InternalSchema::si_ad_configContext},
    {.ssam_name = "vendorName",
     .ssam_defn = "( 1.3.6.1.1.4 NAME 'vendorName' DESC 'RFC3045: name of implementation vendor' "
                  "EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
                  "SINGLE-VALUE NO-USER-MODIFICATION USAGE dSAOperation )",
     .ssam_check = rootDseAttribute,
     .ssam_ad = &InternalSchema::si_ad_vendorName},
    {.ssam_name = "vendorVersion",
     .ssam_defn = "( 1.3.6.1.1.5 NAME 'vendorVersion' DESC 'RFC3045: version of implementation' "
                  "EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
                  "SINGLE-VALUE NO-USER-MODIFICATION USAGE dSAOperation )",
     .ssam_check = rootDseAttribute,
     .ssam_ad = &InternalSchema::si_ad_vendorVersion},
    {.ssam_name = "administrativeRole",
     .ssam_defn = "( 2.5.18.5 NAME 'administrativeRole' DESC 'RFC3672: administrative role' "
                  "EQUALITY objectIdentifierMatch USAGE directoryOperation "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 )",
     .ssam_check = administrativeRoleAttribute,
     .ssam_flags = VDS_AT_HIDE,
     .ssam_ad = &InternalSchema::si_ad_administrativeRole},
    {.ssam_name = "subtreeSpecification",
     .ssam_defn = "( 2.5.18.6 NAME 'subtreeSpecification' DESC 'RFC3672: subtree specification' "
                  "SINGLE-VALUE USAGE directoryOperation SYNTAX 1.3.6.1.4.1.1466.115.121.1.45 )",
     .ssam_check = subentryAttribute,
     .ssam_flags = VDS_AT_HIDE,
     .ssam_ad = &InternalSchema::si_ad_subtreeSpecification},
    {.ssam_name = "dITStructureRules",
     .ssam_defn = "( 2.5.21.1 NAME 'dITStructureRules' DESC 'RFC4512: DIT structure rules' "
                  "EQUALITY integerFirstComponentMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.17 "
                  "USAGE directoryOperation ) ",
     .ssam_check = subentryAttribute,
     .ssam_flags = VDS_AT_HIDE,
     .ssam_ad = &InternalSchema::si_ad_dITStructureRules},
    {.ssam_name = "dITContentRules",
     .ssam_defn = "( 2.5.21.2 NAME 'dITContentRules' DESC 'RFC4512: DIT content rules' "
                  "EQUALITY objectIdentifierFirstComponentMatch "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.16 USAGE directoryOperation )",
     .ssam_check = subentryAttribute,
     .ssam_flags = VDS_AT_HIDE,
     .ssam_syn_validate = oidValidate,
     .ssam_mr_match = objectClassMatch,
     .ssam_ad = &InternalSchema::si_ad_dITContentRules},
    {.ssam_name = "matchingRules",
     .ssam_defn = "( 2.5.21.4 NAME 'matchingRules' DESC 'RFC4512: matching rules' "
                  "EQUALITY objectIdentifierFirstComponentMatch "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.30 USAGE directoryOperation )",
     .ssam_check = subentryAttribute,
     .ssam_syn_validate = oidValidate,
     .ssam_mr_match = matchingRuleMatch,
     .ssam_ad = &InternalSchema::si_ad_matchingRules},
    {.ssam_name = "attributeTypes",
     .ssam_defn = "( 2.5.21.5 NAME 'attributeTypes' DESC 'RFC4512: attribute types' "
                  "EQUALITY objectIdentifierFirstComponentMatch "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.3 USAGE directoryOperation )",
     .ssam_check = subentryAttribute,
     .ssam_syn_validate = oidValidate,
     .ssam_mr_match = attributeTypeMatch,
     .ssam_ad = &InternalSchema::si_ad_attributeTypes},
    {.ssam_name = "objectClasses",
     .ssam_defn = "( 2.5.21.6 NAME 'objectClasses' DESC 'RFC4512: object classes' "
                  "EQUALITY objectIdentifierFirstComponentMatch "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.37 USAGE directoryOperation )",
     .ssam_check = subentryAttribute,
     .ssam_syn_validate = oidValidate,
     .ssam_mr_match = objectClassMatch,
     .ssam_ad = &InternalSchema::si_ad_objectClasses},
    {.ssam_name = "nameForms",
     .ssam_defn = "( 2.5.21.7 NAME 'nameForms' DESC 'RFC4512: name forms ' "
                  "EQUALITY objectIdentifierFirstComponentMatch "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.35 USAGE directoryOperation )",
     .ssam_check = subentryAttribute,
     .ssam_flags = VDS_AT_HIDE,
     .ssam_ad = &InternalSchema::si_ad_nameForms},
    {.ssam_name = "matchingRuleUse",
     .ssam_defn = "( 2.5.21.8 NAME 'matchingRuleUse' DESC 'RFC4512: matching rule uses' "
                  "EQUALITY objectIdentifierFirstComponentMatch "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.31 USAGE directoryOperation )",
     .ssam_check = subentryAttribute,
     .ssam_syn_validate = oidValidate,
     .ssam_mr_match = matchingRuleMatch,
     .ssam_ad = &InternalSchema::si_ad_matchingRuleUse},
    {.ssam_name = "ldapSyntaxes",
     .ssam_defn = "( 1.3.6.1.4.1.1466.101.120.16 NAME 'ldapSyntaxes' DESC 'RFC4512: LDAP syntaxes' "
                  "EQUALITY objectIdentifierFirstComponentMatch "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.54 USAGE directoryOperation )",
     .ssam_check = subentryAttribute,
     .ssam_ad = &InternalSchema::si_ad_ldapSyntaxes},
    {.ssam_name = "aliasedObjectName",
     .ssam_defn = "( 2.5.4.1 NAME ( 'aliasedObjectName' 'aliasedEntryName' ) "
                  "DESC 'RFC4512: name of aliased object' EQUALITY distinguishedNameMatch "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )",
     .ssam_check = aliasAttribute,
     .ssam_flags = VDS_AT_FINAL,
     .ssam_ad = &InternalSchema::si_ad_aliasedObjectName},
    {.ssam_name = "ref",
     .ssam_defn = "( 2.16.840.1.113730.3.1.34 NAME 'ref' DESC 'RFC3296: subordinate referral URL' "
                  "EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 "
                  "USAGE distributedOperation )",
     .ssam_check = referralAttribute,
     .ssam_ad = &InternalSchema::si_ad_ref},
    {.ssam_name = "entry",
     .ssam_defn =
         "( 1.3.6.1.4.1.4203.1.3.1 NAME 'entry' DESC 'Valdrine ACL entry pseudo-attribute' "
         "SYNTAX 1.3.6.1.4.1.4203.1.1.1 SINGLE-VALUE NO-USER-MODIFICATION "
         "USAGE dSAOperation )",
     .ssam_flags = VDS_AT_HIDE,
     .ssam_ad = &InternalSchema::si_ad_entry},
    {.ssam_name = "children",
     .ssam_defn = "( 1.3.6.1.4.1.4203.1.3.2 NAME 'children' "
                  "DESC 'Valdrine ACL children pseudo-attribute' SYNTAX 1.3.6.1.4.1.4203.1.1.1 "
                  "SINGLE-VALUE NO-USER-MODIFICATION USAGE dSAOperation )",
     .ssam_flags = VDS_AT_HIDE,
     .ssam_ad = &InternalSchema::si_ad_children},
    {.ssam_name = "authzTo",
     .ssam_defn = "( 1.3.6.1.4.1.4203.666.1.8 NAME ( 'authzTo' 'saslAuthzTo' ) "
                  "DESC 'proxy authorization targets' EQUALITY authzMatch "
                  "SYNTAX 1.3.6.1.4.1.4203.666.2.7 X-ORDERED 'VALUES' USAGE distributedOperation )",
     .ssam_flags = VDS_AT_HIDE,
     .ssam_ad = &InternalSchema::si_ad_authzTo},
    {.ssam_name = "authzFrom",
     .ssam_defn = "( 1.3.6.1.4.1.4203.666.1.9 NAME ( 'authzFrom' 'saslAuthzFrom' ) "
                  "DESC 'proxy authorization sources' EQUALITY authzMatch "
                  "SYNTAX 1.3.6.1.4.1.4203.666.2.7 X-ORDERED 'VALUES' USAGE distributedOperation )",
     .ssam_flags = VDS_AT_HIDE,
     .ssam_ad = &InternalSchema::si_ad_authzFrom},
    {.ssam_name = "entryTtl",
     .ssam_defn = "( 1.3.6.1.4.1.1466.101.119.3 NAME 'entryTtl' DESC 'RFC2589: entry time-to-live' "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE NO-USER-MODIFICATION "
                  "USAGE dSAOperation )",
     .ssam_check = dynamicAttribute,
     .ssam_flags = VDS_AT_MANAGEABLE,
     .ssam_ad = &InternalSchema::si_ad_entryTtl},
    {.ssam_name = "dynamicSubtrees",
     .ssam_defn = "( 1.3.6.1.4.1.1466.101.119.4 NAME 'dynamicSubtrees' "
                  "DESC 'RFC2589: dynamic subtrees' "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 NO-USER-MODIFICATION USAGE dSAOperation )",
     .ssam_check = rootDseAttribute,
     .ssam_ad = &InternalSchema::si_ad_dynamicSubtrees},
    {.ssam_name = "distinguishedName",
     .ssam_defn = "( 2.5.4.49 NAME 'distinguishedName' "
                  "DESC 'RFC4519: common supertype of DN attributes' "
                  "EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )",
     .ssam_flags = kUntestedMark,
     .ssam_ad = &InternalSchema::si_ad_distinguishedName},
    {.ssam_name = "name",
     .ssam_defn = "( 2.5.4.41 NAME 'name' DESC 'RFC4519: common supertype of name attributes' "
                  "EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{32768} )",
     .ssam_flags = kUntestedMark,
     .ssam_ad = &InternalSchema::si_ad_name},
    {.ssam_name = "cn",
     .ssam_defn = "( 2.5.4.3 NAME ( 'cn' 'commonName' ) "
                  "DESC 'RFC4519: common name(s) for which the entity is known by' SUP name )",
     .ssam_ad = &InternalSchema::si_ad_cn},
    {.ssam_name = "uid",
     .ssam_defn = "( 0.9.2342.19200300.100.1.1 NAME ( 'uid' 'userid' ) "
                  "DESC 'RFC4519: user identifier' EQUALITY caseIgnoreMatch "
                  "SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{256} )",
     .ssam_ad = &InternalSchema::si_ad_uid},
    {.ssam_name = "uidNumber",
     .ssam_defn =
         "( 1.3.6.1.1.1.1.0 NAME 'uidNumber' "
         "DESC 'RFC2307: An integer uniquely identifying a user in an administrative domain' "
         "EQUALITY integerMatch ORDERING integerOrderingMatch "
         "SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )",
     .ssam_ad = &InternalSchema::si_ad_uidNumber},
    {.ssam_name = "gidNumber",
     .ssam_defn =
         "( 1.3.6.1.1.1.1.1 NAME 'gidNumber' "
         "DESC 'RFC2307: An integer uniquely identifying a group in an administrative domain' "
         "EQUALITY integerMatch ORDERING integerOrderingMatch "
         "SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )",
     .ssam_ad = &InternalSchema::si_ad_gidNumber},
    {.ssam_name = "userPassword",
     .ssam_defn = "( 2.5.4.35 NAME 'userPassword' DESC 'RFC4519/2307: password of user' "
                  "EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40{128} )",
     .ssam_ad = &InternalSchema::si_ad_userPassword},
    {.ssam_name = "labeledURI",
     .ssam_defn = "( 1.3.6.1.4.1.250.1.57 NAME 'labeledURI' "
                  "DESC 'RFC2079: Uniform Resource Identifier with optional label' "
                  "EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
     .ssam_ad = &InternalSchema::si_ad_labeledURI},
    {.ssam_name = "description",
     .ssam_defn = "( 2.5.4.13 NAME 'description' DESC 'RFC4519: descriptive information' "
                  "EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch "
                  "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{1024} )",
     .ssam_ad = &InternalSchema::si_ad_description},
    {.ssam_name = "seeAlso",
     .ssam_defn = "( 2.5.4.34 NAME 'seeAlso' DESC 'RFC4519: DN of related object' "
                  "SUP distinguishedName )",
     .ssam_ad = &InternalSchema::si_ad_seeAlso},
    {.ssam_name = nullptr},
};

// One built-in class: its description, the hook and flags it gets, and its field.
struct ClassMapRow {
  // Ends oc_map when null and is the key for oc_find after registration. It need not be the first
  // name in the description: the row "LDAProotDSE" is found by the second of the names
  // 'ValdrinerootDSE' and 'LDAProotDSE'.
  const char *ssom_name = nullptr;
  // Parsed by ldap_str2objectclass at load time; it needs an OID, and the types it lists under
  // MUST and MAY have to be known by then.
  const char *ssom_defn = nullptr;
  // Stored as the class's soc_check; null, as for top and glue, leaves the hook as oc_add set it.
  ObjectClassSchemaCheckFunc *ssom_check = nullptr;
  // ORed into soc_flags, so several marks can be combined: alias gets both VDS_OC_ALIAS and
  // VDS_OC_OPERATIONAL, and bits set during registration survive.
  vds_mask_t ssom_flags = 0;
  // Applied to vds_schema without a null test, so each row before the end mark has to set it.
  ObjectClass *InternalSchema::*ssom_oc = nullptr;
};

// Every type named under MUST or MAY here has a row in ad_map, which is why that table is loaded
// first; a class that mentions a further type needs that type registered beforehand. The row for
// top stands first because other rows name it as their superclass.
const ClassMapRow oc_map[] = {
    {.ssom_name = "top",
     .ssom_defn = "( 2.5.6.0 NAME 'top' DESC 'top of the superclass chain' ABSTRACT "
                  "MUST objectClass )",
     .ssom_oc = &InternalSchema::si_oc_top},
    {.ssom_name = "extensibleObject",
     .ssom_defn = "( 1.3.6.1.4.1.1466.101.120.111 NAME 'extensibleObject' "
                  "DESC 'RFC4512: extensible object' SUP top AUXILIARY )",
     .ssom_flags = VDS_OC_OPERATIONAL,
     .ssom_oc = &InternalSchema::si_oc_extensibleObject},
    {.ssom_name = "alias",
     .ssom_defn = "( 2.5.6.1 NAME 'alias' DESC 'RFC4512: an alias' SUP top STRUCTURAL "
                  "MUST aliasedObjectName )",
     .ssom_check = aliasObjectClass,
     .ssom_flags = VDS_OC_ALIAS | VDS_OC_OPERATIONAL,
     .ssom_oc = &InternalSchema::si_oc_alias},
    {.ssom_name = "referral",
     .ssom_defn = "( 2.16.840.1.113730.3.2.6 NAME 'referral' "
                  "DESC 'namedref: named subordinate referral' SUP top STRUCTURAL MUST ref )",
     .ssom_check = referralObjectClass,
     .ssom_flags = VDS_OC_REFERRAL | VDS_OC_OPERATIONAL,
     .ssom_oc = &InternalSchema::si_oc_referral},
    {.ssom_name = "LDAProotDSE",
     .ssom_defn = "( 1.3.6.1.4.1.4203.1.4.1 NAME ( 'ValdrinerootDSE' 'LDAProotDSE' ) "
                  "DESC 'Valdrine Root DSE object' SUP top STRUCTURAL MAY cn )",
     .ssom_check = rootDseObjectClass,
     .ssom_flags = VDS_OC_OPERATIONAL,
     .ssom_oc = &InternalSchema::si_oc_LDAProotDSE},
    {.ssom_name = "subentry",
     .ssom_defn = "( 2.5.17.0 NAME 'subentry' DESC 'RFC3672: subentry' SUP top STRUCTURAL "
                  "MUST ( cn $ subtreeSpecification ) )",
     .ssom_check = subentryObjectClass,
     .ssom_flags = VDS_OC_SUBENTRY | VDS_OC_OPERATIONAL,
     .ssom_oc = &InternalSchema::si_oc_subentry},
    {.ssom_name = "subschema",
     .ssom_defn = "( 2.5.20.1 NAME 'subschema' DESC 'RFC4512: controlling subschema (sub)entry' "
                  "AUXILIARY "
                  "MAY ( dITStructureRules $ nameForms $ dITContentRules $ objectClasses $ "
                  "attributeTypes $ matchingRules $ matchingRuleUse ) )",
     .ssom_check = subentryObjectClass,
     .ssom_flags = VDS_OC_OPERATIONAL,
     .ssom_oc = &InternalSchema::si_oc_subschema},
    {.ssom_name = "dynamicObject",
     .ssom_defn =
         "( 1.3.6.1.4.1.1466.101.119.2 NAME 'dynamicObject' DESC 'RFC2589: Dynamic Object' "
         "SUP top AUXILIARY )",
     .ssom_check = dynamicObjectClass,
     .ssom_flags = VDS_OC_DYNAMICOBJECT,
     .ssom_oc = &InternalSchema::si_oc_dynamicObject},
    {.ssom_name = "glue",
     .ssom_defn = "( 1.3.6.1.4.1.4203.666.3.4 NAME 'glue' DESC 'Glue Entry' SUP top STRUCTURAL )",
     .ssom_flags = VDS_OC_GLUE | VDS_OC_OPERATIONAL | VDS_OC_HIDE,
     .ssom_oc = &InternalSchema::si_oc_glue},
    {.ssom_name = "syncConsumerSubentry",
     .ssom_defn = "( 1.3.6.1.4.1.4203.666.3.5 NAME 'syncConsumerSubentry' "
                  "DESC 'Persistent Info for SyncRepl Consumer' AUXILIARY MAY syncreplCookie )",
     .ssom_flags = VDS_OC_SYNCCONSUMERSUBENTRY | VDS_OC_OPERATIONAL | VDS_OC_HIDE,
     .ssom_oc = &InternalSchema::si_oc_syncConsumerSubentry},
    {.ssom_name = "syncProviderSubentry",
     .ssom_defn = "( 1.3.6.1.4.1.4203.666.3.6 NAME 'syncProviderSubentry' "
                  "DESC 'Persistent Info for SyncRepl Producer' AUXILIARY MAY contextCSN )",
     .ssom_flags = VDS_OC_SYNCPROVIDERSUBENTRY | VDS_OC_OPERATIONAL | VDS_OC_HIDE,
     .ssom_oc = &InternalSchema::si_oc_syncProviderSubentry},
    {.ssom_name = nullptr},
};

// The catch-all types of undefined names get the octet-string syntax, the proxied one also
// the octet-string rules.
void load_catch_all_types() {
  // Reads the field filled from kSyntaxMap, so this function has to run after that table has been
  // walked; earlier, it would store a null syntax.
  vds_at_undefined.sat_syntax = vds_schema.si_syn_octetString;
  // vds_schema points at the global object itself. Neither catch-all type goes through ad_map or
  // at_add here, so their fields are set directly.
  vds_schema.si_at_undefined = &vds_at_undefined;

  // The rules are looked up by name because kRuleMap binds no octet-string rule to a field. Like
  // the syntax, they must be registered before the load.
  vds_at_proxied.sat_equality = mr_find("octetStringMatch");
  // The approximate rule is the equality rule again, so an approximate match on a proxied
  // attribute compares in the same way as an equality match.
  vds_at_proxied.sat_approx = mr_find("octetStringMatch");
  vds_at_proxied.sat_ordering = mr_find("octetStringOrderingMatch");
  vds_at_proxied.sat_substr = mr_find("octetStringSubstringsMatch");
  vds_at_proxied.sat_syntax = vds_schema.si_syn_octetString;
  vds_schema.si_at_proxied = &vds_at_proxied;
}

// Gives the type private copies of its syntax and equality rule carrying the row's functions.
void install_overrides(AttributeType *at, const AttributeMapRow &row) {
  // Stays null unless the row replaces a syntax function; the code below uses it both as the new
  // syntax and as the sign that the equality rule must be copied too.
  Syntax *private_syntax = nullptr;
  if (row.ssam_syn_validate != nullptr || row.ssam_syn_pretty != nullptr) {
    // The shared syntax must not be changed in place, since other types use it. objectClass and
    // supportedFeatures both declare the syntax ending in .38; writing objectClassPretty into the
    // shared object would change how supportedFeatures values are handled as well. The memory
    // comes back raw, and the assignment that follows fills every field before any is replaced.
    private_syntax = static_cast<Syntax *>(ch_malloc(sizeof(Syntax)));
    *private_syntax = *at->sat_syntax;
    // Replaced one by one, so a function the row leaves null remains the one copied from the
    // declared syntax.
    if (row.ssam_syn_validate != nullptr) private_syntax->ssyn_validate = row.ssam_syn_validate;
    if (row.ssam_syn_pretty != nullptr) private_syntax->ssyn_pretty = row.ssam_syn_pretty;
    // From here on the type holds the copy, and nothing in this function frees it: it has to live
    // as long as the type. The fields bound from kSyntaxMap still point at the shared syntax, so
    // for attributeTypes the pointer sat_syntax differs from si_syn_attributeTypeDesc, and code
    // that compares syntaxes by address must allow for that.
    at->sat_syntax = private_syntax;
  }

  // True when at least one of the five rule functions is set. A function added to AttributeMapRow
  // has to be added to this test as well as to the assignments below, or a row that sets it alone
  // would be ignored.
  const bool rule_override = row.ssam_mr_convert != nullptr || row.ssam_mr_normalize != nullptr ||
                             row.ssam_mr_match != nullptr || row.ssam_mr_indexer != nullptr ||
                             row.ssam_mr_filter != nullptr;
  // createTimestamp has neither kind of override and leaves here with its shared rule untouched. A
  // type without an equality rule leaves here too, even when its row replaces functions: a private
  // syntax already installed stays, but there is no rule to copy, so the row's rule functions have
  // no effect.
  if ((private_syntax == nullptr && !rule_override) || at->sat_equality == nullptr) return;
  // The rule is copied for the same reason as the syntax: objectIdentifierMatch also serves
  // supportedFeatures and administrativeRole, which must not inherit objectSubClassMatch from the
  // objectClass row. The copy is shallow, so pointers inside it still refer to what the registered
  // rule refers to.
  auto *mr = static_cast<MatchingRule *>(ch_malloc(sizeof(MatchingRule)));
  *mr = *at->sat_equality;
  // Keeps the type and its rule on the same syntax. This is why a syntax override alone is enough
  // to copy the rule: otherwise the rule would still lead to the shared syntax and its original
  // validator.
  if (private_syntax != nullptr) mr->smr_syntax = private_syntax;
  if (row.ssam_mr_convert != nullptr) mr->smr_convert = row.ssam_mr_convert;
  if (row.ssam_mr_normalize != nullptr) mr->smr_normalize = row.ssam_mr_normalize;
  if (row.ssam_mr_match != nullptr) mr->smr_match = row.ssam_mr_match;
  if (row.ssam_mr_indexer != nullptr) mr->smr_indexer = row.ssam_mr_indexer;
  if (row.ssam_mr_filter != nullptr) mr->smr_filter = row.ssam_mr_filter;
  // Stored last, once the copy is complete. Only this type's equality rule changes; its ordering
  // and substring rules are left as they are.
  at->sat_equality = mr;
}

// Takes one row from text to a bound field: parse, register with at_add, look the type up by name,
// then apply hook, flags and overrides. Zero means success. The other results come from different
// code families (parser codes, at_add codes and LDAP result codes), so a caller can test for
// non-zero but can't tell the cause from the number; the cause is on stderr.
int load_attribute_type(const AttributeMapRow &row) {
  BER_ASSERT(row.ssam_defn != NULL);
  int code = 0;
  const char *err = nullptr;
  // On failure the result is null, code holds the parser's reason and err points to the place in
  // the description where parsing stopped, hence the "before" in the message.
  LDAPAttributeType *at = ldap_str2attributetype(row.ssam_defn, &code, &err, LDAP_SCHEMA_LENIENT);
  if (at == nullptr) {
    std::fprintf(stderr, "vds_schema_load: AttributeType \"%s\": %s before %s\n", row.ssam_name,
                 ldap_scherr2str(code), err);
    return code;
  }
  // A description can be parsed and still lack an OID, so this is tested on its own, before the
  // type is registered. code is still zero here, so LDAP_OTHER is returned explicitly; returning
  // code would report success.
  if (at->at_oid == nullptr) {
    std::fprintf(stderr, "vds_schema_load: AttributeType \"%s\": no OID\n", row.ssam_name);
    ldap_attributetype_free(at);
    return LDAP_OTHER;
  }
  // Resolves the names in the description and registers the type. Its codes are not the parser's,
  // so the message below uses scherr2str and not ldap_scherr2str. err is reused and now carries
  // the detail from at_add.
  code = at_add(at, 0, nullptr, nullptr, &err);
  if (code != 0) {
    // The detail may point into the description: print before freeing it.
    std::fprintf(stderr, "vds_schema_load: AttributeType \"%s\": %s: \"%s\"\n", row.ssam_name,
                 scherr2str(code), err);
    ldap_attributetype_free(at);
    return code;
  }
  // After a successful at_add only the outer structure is freed. ldap_attributetype_free, right on
  // the failure paths above, would also release the strings and lists inside, which the registered
  // type may still refer to.
  ldap_memfree(at);

  // The parentheses are needed: unary & binds tighter than .*, so without them the address of
  // vds_schema would be taken before the member is selected.
  AttributeDescription **adp = &(vds_schema.*row.ssam_ad);
  // Catches two rows that name the same field, and a second load over a vds_schema that is already
  // filled.
  BER_ASSERT(*adp == NULL);
  const char *text = nullptr;
  // Looks up by the row's name what at_add has just registered and writes the description straight
  // into the slot. It fails if the row's name isn't one the description declares, for instance
  // after a name was changed in one place only.
  code = vds_str2ad(row.ssam_name, adp, &text);
  if (code != 0) {
    std::fprintf(stderr, "vds_schema_load: AttributeType \"%s\": not defined in schema\n",
                 row.ssam_name);
    // Nothing is left to free here: the parsed structure was given up after at_add, and the type
    // stays registered although the load fails.
    return code;
  }
  // The registered type itself, reached through the description, so the changes below hold for
  // every user of this type and not just for this slot.
  AttributeType *sat = (*adp)->ad_type;
  if (row.ssam_check != nullptr) sat->sat_check = row.ssam_check;
  sat->sat_flags |= row.ssam_flags;
  // Possible only after registration, because it copies the syntax and rule that at_add has
  // resolved from their names in the description.
  install_overrides(sat, row);
  return 0;
}

// Follows the same path as load_attribute_type, with the same mixture of result codes, but has no
// functions to override: a class gets only a hook and flags.
int load_object_class(const ClassMapRow &row) {
  BER_ASSERT(row.ssom_defn != NULL);
  int code = 0;
  const char *err = nullptr;
  LDAPObjectClass *oc = ldap_str2objectclass(row.ssom_defn, &code, &err, LDAP_SCHEMA_LENIENT);
  if (oc == nullptr) {
    std::fprintf(stderr, "vds_schema_load: ObjectClass \"%s\": %s before %s\n", row.ssom_name,
                 ldap_scherr2str(code), err);
    return code;
  }
  // As for types, LDAP_OTHER is given explicitly because code is zero after a successful parse.
  if (oc->oc_oid == nullptr) {
    std::fprintf(stderr, "vds_schema_load: ObjectClass \"%s\": no OID\n", row.ssom_name);
    ldap_objectclass_free(oc);
    return LDAP_OTHER;
  }
  // The superclass and the MUST and MAY types are given by name in the description, so they have
  // to be registered before this call.
  code = oc_add(oc, 0, nullptr, nullptr, &err);
  if (code != 0) {
    // Printed before oc is freed, since err may point into it.
    std::fprintf(stderr, "vds_schema_load: ObjectClass \"%s\": %s: \"%s\"\n", row.ssom_name,
                 scherr2str(code), err);
    ldap_objectclass_free(oc);
    return code;
  }
  // Frees the outer structure alone, as for types; the contents are left allocated for the
  // registered class.
  ldap_memfree(oc);

  // The slot in vds_schema, selected by the row's member pointer; it must still be null, so a
  // class field also belongs to one row only.
  ObjectClass **ocp = &(vds_schema.*row.ssom_oc);
  BER_ASSERT(*ocp == NULL);
  *ocp = oc_find(row.ssom_name);
  // Reached when the row's name is not among the names in its description: oc_add has then
  // succeeded, yet the lookup by ssom_name finds nothing. The class stays registered, but the load
  // fails.
  if (*ocp == nullptr) {
    std::fprintf(stderr, "vds_schema_load: ObjectClass \"%s\": not defined in schema\n",
                 row.ssom_name);
    return LDAP_OBJECT_CLASS_VIOLATION;
  }
  // oc_find returned the registered class, so hook and flags apply wherever that class is used.
  if (row.ssom_check != nullptr) (*ocp)->soc_check = row.ssom_check;
  (*ocp)->soc_flags |= row.ssom_flags;
  return 0;
}

}  // namespace

// Runs once, after the built-in syntaxes and rules are registered. The steps build on each other:
// syntaxes, rules, catch-all types, mutexes, attribute types, classes. The first failure ends the
// load with a message on stderr and a non-zero result; what earlier rows registered or bound is
// not undone, so the call can't simply be repeated.
int vds_schema_load(void) {
  for (const SyntaxMapRow *row = kSyntaxMap; row->ssm_oid != nullptr; ++row) {
    Syntax **synp = &(vds_schema.*row->ssm_syn);
    // A slot that is already filled means that two rows share a field or that the load is running
    // a second time.
    BER_ASSERT(*synp == NULL);
    *synp = syn_find(row->ssm_oid);
    // The slot has been assigned by now, so a failed lookup leaves it null and not pointing at
    // something stale.
    if (*synp == nullptr) {
      std::fprintf(stderr, "vds_schema_load: Syntax: No syntax \"%s\" defined in schema\n",
                   row->ssm_oid);
      return LDAP_INVALID_SYNTAX;
    }
  }

  // Binds the rules in the same way, but by name; the fields filled here keep the registered rules
  // even after ad_map gives some types private copies.
  for (const RuleMapRow *row = kRuleMap; row->ssrm_name != nullptr; ++row) {
    MatchingRule **mrp = &(vds_schema.*row->ssrm_mr);
    BER_ASSERT(*mrp == NULL);
    *mrp = mr_find(row->ssrm_name);
    if (*mrp == nullptr) {
      std::fprintf(stderr,
                   "vds_schema_load: MatchingRule: No matching rule \"%s\" defined in schema\n",
                   row->ssrm_name);
      return LDAP_INAPPROPRIATE_MATCHING;
    }
  }

  // Has to follow the syntax table, from which it takes si_syn_octetString.
  load_catch_all_types();

  // Initialised before the loops below start to add types and classes and to create descriptions.
  // Initialising a POSIX mutex a second time is undefined, which is another reason to run this
  // function only once.
  ldap_pvt_thread_mutex_init(&ad_index_mutex);
  ldap_pvt_thread_mutex_init(&ad_undef_mutex);
  ldap_pvt_thread_mutex_init(&oc_undef_mutex);

  // Types come before classes because class descriptions refer to them by name: subentry, for
  // example, requires cn and subtreeSpecification, and both come from ad_map.
  for (const AttributeMapRow *row = ad_map; row->ssam_name != nullptr; ++row) {
    if (const int rc = load_attribute_type(*row); rc != 0) return rc;
  }
  // With the types in place, classes are added in table order, top first.
  for (const ClassMapRow *row = oc_map; row->ssom_name != nullptr; ++row) {
    if (const int rc = load_object_class(*row); rc != 0) return rc;
  }
  return 0;
}

// Completes the schema once configuration has added its own definitions, and moves
// schema_init_done from 1 to 2. A second call after a success would fail the assertion, since the
// state is then 2.
int vds_schema_check(void) {
  // The state must have reached 1 before this call; vds_schema_load doesn't set it, so a
  // successful load alone is not enough.
  BER_ASSERT(schema_init_done == 1);
  // Any failure is reported as LDAP_OTHER and leaves the state at 1, so the schema doesn't count
  // as complete.
  if (matching_rule_use_init() != 0) return LDAP_OTHER;
  // Set last, so that the value 2 is seen only after matching_rule_use_init has succeeded.
  schema_init_done = 2;
  return 0;
}
