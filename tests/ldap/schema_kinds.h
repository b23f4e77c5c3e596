// Test helper: parse a description of any kind and print it back.
#pragma once

#include <vds/ldap.h>

#include <string>

// Runs one schema description through the parser, printer and release function of its kind and
// reports the outcome in a single record, so that tests can cover all kinds from one table.
// ParseAndPrint picks the three functions for a kind and hands them to Run, which parses, prints
// if there is a record, and frees both the printed text and the record. The enumerators' order has
// to match the name table in KindName, which is indexed by their values.
enum class SchemaKind { Syntax, MatchingRule, MatchingRuleUse, AttributeType, ObjectClass,
                        ContentRule, StructureRule, NameForm };

inline const char *KindName(SchemaKind kind) {
  static constexpr const char *kNames[] = {"Syntax",      "MatchingRule", "MatchingRuleUse",
                                           "AttributeType", "ObjectClass", "ContentRule",
                                           "StructureRule", "NameForm"};
  return kNames[static_cast<int>(kind)];
}

struct SchemaResult {
  bool parsed = false;
  // A value outside the codes the tests expect, so it shows when the parser stored none.
  int code = -99;
  // Points into the parsed text or at a constant, so the text must outlive the result.
  const char *errp = nullptr;
  std::string printed;  // the printed text of a parsed record
  bool printable = false;
};

namespace schema_kinds_detail {

// Rec is deduced from all three functions, so mixing functions of two record types does not
// compile.
template <class Rec>
SchemaResult Run(Rec *(*parse)(const char *, int *, const char **, unsigned),
                 char *(*print)(const Rec *), void (*release)(Rec *), const char *text,
                 unsigned flags) {
  SchemaResult r;
  Rec *rec = parse(text, &r.code, &r.errp, flags);
  r.parsed = rec != nullptr;
  if (rec != nullptr) {
    char *s = print(rec);
    r.printable = s != nullptr;
    if (s != nullptr) r.printed = s;
    ber_memfree(s);
    release(rec);
  }
  return r;
}

}  // namespace schema_kinds_detail

inline SchemaResult ParseAndPrint(SchemaKind kind, const char *text, unsigned flags) {
  using schema_kinds_detail::Run;
  switch (kind) {
    case SchemaKind::Syntax:
      return Run(ldap_str2syntax, ldap_syntax2str, ldap_syntax_free, text, flags);
    case SchemaKind::MatchingRule:
      return Run(ldap_str2matchingrule, ldap_matchingrule2str, ldap_matchingrule_free, text,
                 flags);
    case SchemaKind::MatchingRuleUse:
      return Run(ldap_str2matchingruleuse, ldap_matchingruleuse2str, ldap_matchingruleuse_free,
                 text, flags);
    case SchemaKind::AttributeType:
      return Run(ldap_str2attributetype, ldap_attributetype2str, ldap_attributetype_free, text,
                 flags);
    case SchemaKind::ObjectClass:
      return Run(ldap_str2objectclass, ldap_objectclass2str, ldap_objectclass_free, text,
                 flags);
    case SchemaKind::ContentRule:
      return Run(ldap_str2contentrule, ldap_contentrule2str, ldap_contentrule_free, text,
                 flags);
    case SchemaKind::StructureRule:
      return Run(ldap_str2structurerule, ldap_structurerule2str, ldap_structurerule_free, text,
                 flags);
    case SchemaKind::NameForm:
      return Run(ldap_str2nameform, ldap_nameform2str, ldap_nameform_free, text, flags);
  }
  // Reached for a value outside the enum; the result then says not parsed, with code -99.
  return {};
}
