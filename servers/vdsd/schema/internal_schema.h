// The internal schema: direct pointers to the built-in classes, descriptions, rules and
// syntaxes that the server names itself, and the built-in operational schema that fills it.
// Filled once by the built-in schema load and read without locks afterwards; every field is
// empty until then.
#pragma once

#include <cstddef>

#include "schema/attribute_type.h"
#include "schema/matching_rule.h"
#include "schema/object_class.h"
#include "schema/syntax.h"

struct Attribute;
struct AttributeDescription;
struct BackendDB;
struct Entry;

struct InternalSchema {
  // Object classes.
  ObjectClass *si_oc_top;
  ObjectClass *si_oc_extensibleObject;
  ObjectClass *si_oc_alias;
  ObjectClass *si_oc_referral;
  ObjectClass *si_oc_LDAProotDSE;
  ObjectClass *si_oc_subentry;
  ObjectClass *si_oc_subschema;
  ObjectClass *si_oc_dynamicObject;
  ObjectClass *si_oc_glue;
  ObjectClass *si_oc_syncConsumerSubentry;
  ObjectClass *si_oc_syncProviderSubentry;

  // Attribute descriptions.
  AttributeDescription *si_ad_objectClass;
  AttributeDescription *si_ad_structuralObjectClass;
  AttributeDescription *si_ad_creatorsName;
  AttributeDescription *si_ad_createTimestamp;
  AttributeDescription *si_ad_modifiersName;
  AttributeDescription *si_ad_modifyTimestamp;
  AttributeDescription *si_ad_hasSubordinates;
  AttributeDescription *si_ad_subschemaSubentry;
  AttributeDescription *si_ad_entryDN;
  AttributeDescription *si_ad_entryUUID;
  AttributeDescription *si_ad_entryCSN;
  AttributeDescription *si_ad_namingCSN;
  AttributeDescription *si_ad_syncreplCookie;
  AttributeDescription *si_ad_contextCSN;
  AttributeDescription *si_ad_altServer;
  AttributeDescription *si_ad_namingContexts;
  AttributeDescription *si_ad_supportedControl;
  AttributeDescription *si_ad_supportedExtension;
  AttributeDescription *si_ad_supportedLDAPVersion;
  AttributeDescription *si_ad_supportedSASLMechanisms;
  AttributeDescription *si_ad_supportedFeatures;
  AttributeDescription *si_ad_monitorContext;
  AttributeDescription *si_ad_vendorName;
  AttributeDescription *si_ad_vendorVersion;
  AttributeDescription *si_ad_configContext;
  AttributeDescription *si_ad_administrativeRole;
  AttributeDescription *si_ad_subtreeSpecification;
  AttributeDescription *si_ad_attributeTypes;
  AttributeDescription *si_ad_dITContentRules;
  AttributeDescription *si_ad_dITStructureRules;
  AttributeDescription *si_ad_ldapSyntaxes;
  AttributeDescription *si_ad_matchingRules;
  AttributeDescription *si_ad_matchingRuleUse;
  AttributeDescription *si_ad_nameForms;
  AttributeDescription *si_ad_objectClasses;
  AttributeDescription *si_ad_aliasedObjectName;
  AttributeDescription *si_ad_ref;
  AttributeDescription *si_ad_entry;
  AttributeDescription *si_ad_children;
  AttributeDescription *si_ad_authzTo;
  AttributeDescription *si_ad_authzFrom;
  AttributeDescription *si_ad_entryTtl;
  AttributeDescription *si_ad_dynamicSubtrees;
  AttributeDescription *si_ad_distinguishedName;
  AttributeDescription *si_ad_name;
  AttributeDescription *si_ad_cn;
  AttributeDescription *si_ad_uid;
  AttributeDescription *si_ad_uidNumber;
  AttributeDescription *si_ad_gidNumber;
  AttributeDescription *si_ad_userPassword;
  AttributeDescription *si_ad_labeledURI;
  AttributeDescription *si_ad_description;
  AttributeDescription *si_ad_seeAlso;

  // The catch-all types of names the schema does not define ("UNDEFINED", "PROXIED").
  AttributeType *si_at_undefined;
  AttributeType *si_at_proxied;

  // Matching rules.
  MatchingRule *si_mr_distinguishedNameMatch;
  MatchingRule *si_mr_dnSubtreeMatch;
  MatchingRule *si_mr_dnOneLevelMatch;
  MatchingRule *si_mr_dnSubordinateMatch;
  MatchingRule *si_mr_dnSuperiorMatch;
  MatchingRule *si_mr_caseExactMatch;
  MatchingRule *si_mr_caseExactSubstringsMatch;
  MatchingRule *si_mr_caseExactIA5Match;
  MatchingRule *si_mr_integerMatch;
  MatchingRule *si_mr_integerFirstComponentMatch;
  MatchingRule *si_mr_objectIdentifierFirstComponentMatch;
  MatchingRule *si_mr_caseIgnoreMatch;
  MatchingRule *si_mr_caseIgnoreListMatch;

  // Syntaxes.
  Syntax *si_syn_directoryString;
  Syntax *si_syn_distinguishedName;
  Syntax *si_syn_integer;
  Syntax *si_syn_octetString;
  Syntax *si_syn_attributeTypeDesc;
  Syntax *si_syn_ditContentRuleDesc;
  Syntax *si_syn_ditStructureRuleDesc;
  Syntax *si_syn_ldapSyntaxDesc;
  Syntax *si_syn_matchingRuleDesc;
  Syntax *si_syn_matchingRuleUseDesc;
  Syntax *si_syn_nameFormDesc;
  Syntax *si_syn_objectClassDesc;
};

extern InternalSchema vds_schema;

// Registers the built-in operational types and classes once the built-in syntaxes and rules
// exist, binds them into vds_schema with their hooks, flags and function overrides, and sets up
// the catch-all types and the description mutexes. 0, or a parser or registration code after
// one line on standard error.
int vds_schema_load(void);
// Completes the schema once the configuration has been read (the matching-rule uses): 0, or 80
// when they cannot be built.
int vds_schema_check(void);

// Schema-check hooks of the built-in classes and types: 0, or 65 with the text set to the
// buffer, which holds the refusal naming the class (by OID) or the attribute (by name). Each
// confines its class or attribute to the entries and databases that support it.
ObjectClassSchemaCheckFunc rootDseObjectClass;
ObjectClassSchemaCheckFunc aliasObjectClass;
ObjectClassSchemaCheckFunc referralObjectClass;
ObjectClassSchemaCheckFunc subentryObjectClass;
ObjectClassSchemaCheckFunc dynamicObjectClass;
AttributeTypeSchemaCheckFunc rootDseAttribute;
AttributeTypeSchemaCheckFunc aliasAttribute;
AttributeTypeSchemaCheckFunc referralAttribute;
AttributeTypeSchemaCheckFunc subentryAttribute;
AttributeTypeSchemaCheckFunc administrativeRoleAttribute;
AttributeTypeSchemaCheckFunc dynamicAttribute;
