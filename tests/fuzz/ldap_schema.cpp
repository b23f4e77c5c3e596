// Feeds arbitrary text to every schema description parser, prints what parses and reads the
// printed text back. The first byte chooses the parse flags.
#include <vds/ldap.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

const unsigned flag_choices[] = {0, LDAP_SCHEMA_LENIENT, LDAP_SCHEMA_OID_OPTIONAL,
                                 LDAP_SCHEMA_QUOTED_OIDS, LDAP_SCHEMA_OID_MACROS,
                                 LDAP_SCHEMA_QUOTED_OIDS | LDAP_SCHEMA_OID_MACROS};

// An error position is inside the text or one of the two constant positions.
void check_position(const std::string &text, int code, const char *errp) {
  if (code == LDAP_SCHERR_NORIGHTPAREN && strcmp(errp, "end of input") == 0) return;
  if (errp < text.c_str() || errp > text.c_str() + text.size()) __builtin_trap();
}

template <class Rec>
void run(Rec *(*parse)(const char *, int *, const char **, unsigned),
         char *(*print)(const Rec *), void (*release)(Rec *), const std::string &text,
         unsigned flags) {
  int code = 0;
  const char *errp = nullptr;
  Rec *rec = parse(text.c_str(), &code, &errp, flags);
  if (rec == nullptr) {
    check_position(text, code, errp);
    return;
  }
  char *printed = print(rec);
  release(rec);
  if (printed == nullptr) return;
  rec = parse(printed, &code, &errp, flags);
  release(rec);
  ber_memfree(printed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  unsigned flags = flag_choices[data[0] % std::size(flag_choices)];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.c_str();  // up to the first NUL, as a C caller would pass it
  run(ldap_str2syntax, ldap_syntax2str, ldap_syntax_free, text, flags);
  run(ldap_str2matchingrule, ldap_matchingrule2str, ldap_matchingrule_free, text, flags);
  run(ldap_str2matchingruleuse, ldap_matchingruleuse2str, ldap_matchingruleuse_free, text,
      flags);
  run(ldap_str2attributetype, ldap_attributetype2str, ldap_attributetype_free, text, flags);
  run(ldap_str2objectclass, ldap_objectclass2str, ldap_objectclass_free, text, flags);
  run(ldap_str2contentrule, ldap_contentrule2str, ldap_contentrule_free, text, flags);
  run(ldap_str2structurerule, ldap_structurerule2str, ldap_structurerule_free, text, flags);
  run(ldap_str2nameform, ldap_nameform2str, ldap_nameform_free, text, flags);
  return 0;
}
