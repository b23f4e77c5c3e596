// The schema definition directives: parse a description from the directive's value, register
// it as configured, and turn every failure into the directive's reply.
#include "schema/schema_directives.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/config.h"
#include "base/log.h"
#include "vds/ldap.h"

namespace {

constexpr int kReplyLevel = VDS_LOG_CONFIG | VDS_LOG_NONE;

// The description grammars printed for a text that cannot be parsed.
constexpr const char *kContentRuleGrammar =
    "DITContentRuleDescription = \"(\" whsp\n"
    "  numericoid whsp       ; StructuralObjectClass identifier\n"
    "  [ \"NAME\" qdescrs ]\n"
    "  [ \"DESC\" qdstring ]\n"
    "  [ \"OBSOLETE\" whsp ]\n"
    "  [ \"AUX\" oids ]      ; Auxiliary ObjectClasses\n"
    "  [ \"MUST\" oids ]     ; AttributeTypes\n"
    "  [ \"MAY\" oids ]      ; AttributeTypes\n"
    "  [ \"NOT\" oids ]      ; AttributeTypes\n"
    "  whsp \")\"\n";

constexpr const char *kObjectClassGrammar =
    "ObjectClassDescription = \"(\" whsp\n"
    "  numericoid whsp                 ; ObjectClass identifier\n"
    "  [ \"NAME\" qdescrs ]\n"
    "  [ \"DESC\" qdstring ]\n"
    "  [ \"OBSOLETE\" whsp ]\n"
    "  [ \"SUP\" oids ]                ; Superior ObjectClasses\n"
    "  [ ( \"ABSTRACT\" / \"STRUCTURAL\" / \"AUXILIARY\" ) whsp ]\n"
    "                                  ; default structural\n"
    "  [ \"MUST\" oids ]               ; AttributeTypes\n"
    "  [ \"MAY\" oids ]                ; AttributeTypes\n"
    "  whsp \")\"\n";

constexpr const char *kAttributeTypeGrammar =
    "AttributeTypeDescription = \"(\" whsp\n"
    "  numericoid whsp      ; AttributeType identifier\n"
    "  [ \"NAME\" qdescrs ]             ; name used in AttributeType\n"
    "  [ \"DESC\" qdstring ]            ; description\n"
    "  [ \"OBSOLETE\" whsp ]\n"
    "  [ \"SUP\" woid ]                 ; derived from this other\n"
    "                                   ; AttributeType\n"
    "  [ \"EQUALITY\" woid ]            ; Matching Rule name\n"
    "  [ \"ORDERING\" woid ]            ; Matching Rule name\n"
    "  [ \"SUBSTR\" woid ]              ; Matching Rule name\n"
    "  [ \"SYNTAX\" whsp noidlen whsp ] ; see section 4.3\n"
    "  [ \"SINGLE-VALUE\" whsp ]        ; default multi-valued\n"
    "  [ \"COLLECTIVE\" whsp ]          ; default not collective\n"
    "  [ \"NO-USER-MODIFICATION\" whsp ]; default user modifiable\n"
    "  [ \"USAGE\" whsp AttributeUsage ]; default userApplications\n"
    "                                   ; userApplications\n"
    "                                   ; directoryOperation\n"
    "                                   ; distributedOperation\n"
    "                                   ; dSAOperation\n"
    "  whsp \")\"\n";

constexpr const char *kSyntaxGrammar =
    "SyntaxDescription = \"(\" whsp\n"
    "  numericoid whsp                  ; object identifier\n"
    "  [ whsp \"DESC\" whsp qdstring ]  ; description\n"
    "  extensions whsp \")\"            ; extensions\n"
    "  whsp \")\"\n";

// The grammar spans many lines, so it goes to standard error and stays out of the one-line reply.
void cr_usage() { std::fputs(kContentRuleGrammar, stderr); }
void oc_usage() { std::fputs(kObjectClassGrammar, stderr); }
void at_usage() { std::fputs(kAttributeTypeGrammar, stderr); }
void syn_usage() { std::fputs(kSyntaxGrammar, stderr); }

// Writes the reply (cut at its size) and logs it with the context's prefix.
void reply(ConfigContext *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void reply(ConfigContext *c, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // A long message is cut but still terminated, and the log line below shows the same cut text.
  // The arguments must not point into the reply buffer, which is overwritten here.
  std::vsnprintf(c->reply.msg, sizeof c->reply.msg, fmt, ap);
  va_end(ap);
  // The finished message is passed as an argument, not as the format, so a '%' quoted from the
  // configuration is printed as it stands.
  vds_log(kReplyLevel, "%s %s\n", c->log_prefix, c->reply.msg);
}

// The description in the directive's value starts at its first '('.
const char *description_text(const ConfigContext *c) {
  // Whatever precedes the parenthesis is skipped: "{2}( 1.2.3 )" is parsed from its fourth
  // character. Without a parenthesis the whole line goes to the parser, whose error then becomes
  // the reply.
  const char *paren = std::strchr(c->line, '(');
  return paren != nullptr ? paren : c->line;
}

// The road every handler takes: parse (parse errors and a missing OID print the grammar),
// check, register; Kind supplies the parser, the checks and the registration.
template <class Desc, class Parse, class Free, class Check, class Register>
int parse_description(ConfigContext *c, Parse parse, Free free_desc, char *Desc::*oid,
                      void (*usage)(), Check check, Register register_desc) {
  const char *text = description_text(c);
  int code = 0;
  const char *err = nullptr;
  // From here on this function owns the description, and every failing path below must release it
  // with free_desc.
  Desc *desc = parse(text, &code, &err, LDAP_SCHEMA_LENIENT);
  // Parse codes belong to the client library and have their own messages (ldap_scherr2str); the
  // registration codes further down are a separate numbering read with scherr2str. Mixing the two
  // would print an unrelated message.
  if (desc == nullptr) {
    reply(c, "%s: %s before %s", c->argv[0], ldap_scherr2str(code), err);
    usage();
    return 1;
  }
  // The parser can return a description that has no OID, so this is tested before the checks and
  // the registration, both of which may then rely on the OID.
  if (desc->*oid == nullptr) {
    reply(c, "%s: OID is missing", c->argv[0]);
    usage();
    free_desc(desc);
    return 1;
  }
  // A check that refuses has already written its own reply, so only the release is left to do.
  if (!check(desc)) {
    free_desc(desc);
    return 1;
  }
  // The whole description is the fallback for the quoted part of the reply, in case the
  // registration fails without pointing at a particular name.
  err = text;
  code = register_desc(desc, &err);
  if (code != 0) {
    // The reply is written before the release, because err may point at a text inside the
    // description.
    reply(c, "%s: %s: \"%s\"", c->argv[0], scherr2str(code), err);
    free_desc(desc);
    return 1;
  }
  // Only the outer block is released after a successful registration. The strings and lists it
  // pointed to stay allocated for the registered record, so calling free_desc here would leave
  // that record with dangling pointers.
  ldap_memfree(desc);
  return 0;
}

}  // namespace

// This is the one handler with a check of its own. It captures the context so that the check can
// write the reply that parse_description expects from it.
int parse_at(ConfigContext *c, AttributeType **sat, AttributeType *prev) {
  return parse_description<LDAPAttributeType>(
      c, ldap_str2attributetype, ldap_attributetype_free, &LDAPAttributeType::at_oid, at_usage,
      [c](LDAPAttributeType *at) {
        // Operational attribute types cannot be defined by configuration.
        if (at->at_usage == LDAP_SCHEMA_USER_APPLICATIONS) return true;
        // The OID can be printed without a test, since parse_description has already refused a
        // description that lacks one.
        reply(c, "%s: \"%s\" is operational", c->argv[0], at->at_oid);
        return false;
      },
      [sat, prev](LDAPAttributeType *at, const char **err) { return at_add(at, 1, sat, prev, err); });
}

// Nothing is checked beforehand: whatever oc_add refuses comes back as a result code, which
// parse_description turns into the reply.
int parse_oc(ConfigContext *c, ObjectClass **soc, ObjectClass *prev) {
  return parse_description<LDAPObjectClass>(
      c, ldap_str2objectclass, ldap_objectclass_free, &LDAPObjectClass::oc_oid, oc_usage,
      [](LDAPObjectClass *) { return true; },
      [soc, prev](LDAPObjectClass *oc, const char **err) { return oc_add(oc, 1, soc, prev, err); });
}

int parse_cr(ConfigContext *c, ContentRule **scr) {
  return parse_description<LDAPContentRule>(
      c, ldap_str2contentrule, ldap_contentrule_free, &LDAPContentRule::cr_oid, cr_usage,
      [](LDAPContentRule *) { return true; },
      [scr](LDAPContentRule *cr, const char **err) { return cr_add(cr, 1, scr, err); });
}

int parse_syn(ConfigContext *c, Syntax **ssyn, Syntax *prev) {
  return parse_description<LDAPSyntax>(
      c, ldap_str2syntax, ldap_syntax_free, &LDAPSyntax::syn_oid, syn_usage,
      [](LDAPSyntax *) { return true; },
      [ssyn, prev](LDAPSyntax *syn, const char **err) {
        // A configured syntax has no functions of its own; X-SUBST may lend it some.
        const SyntaxDefinition def{};
        // The definition is a local with every member zeroed, so the pointer to it holds only for
        // the length of this call.
        return syn_add(syn, 1, &def, ssyn, prev, err);
      });
}
