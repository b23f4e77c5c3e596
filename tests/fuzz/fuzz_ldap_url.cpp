// Fuzzes the LDAP URL parser, printer and copier, the URL list splitter and the host-list
// parser. The first byte chooses the parse flags; the rest is the text.
#include <vds/ldap.h>

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0] & 0x0f;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

  URLDesc *u = nullptr;
  if (ldap_url_parse_ext(text.c_str(), &u, flags) == LDAP_URL_SUCCESS) {
    char *printed = ldap_url_desc2str(u);
    URLDesc *copy = ldap_url_dup(u);
    char *again = ldap_url_desc2str(copy);
    // A copy prints exactly as the original.
    if ((printed == nullptr) != (again == nullptr) ||
        (printed != nullptr && std::strcmp(printed, again) != 0))
      __builtin_trap();
    ber_memfree(printed);
    ber_memfree(again);
    ldap_free_urldesc(copy);
    ldap_free_urldesc(u);
  }

  URLDesc *list = nullptr;
  if (ldap_url_parselist_ext(&list, text.c_str(), nullptr, flags) == LDAP_URL_SUCCESS) {
    ber_memfree(ldap_url_list2urls(list));
    ldap_free_urllist(list);
  }
  if (ldap_url_parsehosts(&list, text.c_str(), 389) == LDAP_SUCCESS) {
    ber_memfree(ldap_url_list2hosts(list));
    ldap_free_urllist(list);
  }
  return 0;
}
