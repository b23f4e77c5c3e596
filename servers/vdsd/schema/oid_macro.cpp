// OID macros: expansion of macro references and the "objectidentifier" directive.
#include "schema/oid_macro.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/config.h"
#include "base/log.h"
#include "memory/memory.h"
#include "schema/registry.h"
#include "schema/registry_internal.h"

using schema_detail::RecordList;

// Keeps the list of OID macros, resolves names through it and writes it back as configuration
// text. parse_oidm uses oidm_find both to expand the new OID and to detect an existing name, so a
// macro may build on ones defined before it. Built-in macros are linked through om_sys_tail and
// user ones are appended; oidm_unparse with sys set stops at the first macro that is not built-in
// and so relies on the built-ins leading the list.
OidMacro *om_sys_tail = nullptr;

namespace {

RecordList<OidMacro, &OidMacro::som_next> om_list;

// Writes the directive's reply and logs it with the context's prefix at Config and None.
void reply(ConfigContext *c, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void reply(ConfigContext *c, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(c->reply.msg, sizeof c->reply.msg, fmt, ap);
  va_end(ap);
  vds_log(level, "%s %s\n", c->log_prefix, c->reply.msg);
}

// Releases an expansion unless it is the text it was made from.
void release_expansion(char *expansion, const char *text) {
  if (expansion != text) ber_memfree(expansion);
}

// The second, zeroed element ends the array. ber_str2bv takes the ch_strdup copy without
// duplicating it, so the array owns its text and ber_bvarray_free releases both.
berval *one_value_array(const char *text) {
  auto *array = static_cast<berval *>(ch_calloc(2, sizeof(berval)));
  ber_str2bv(ch_strdup(text), 0, 0, &array[0]);
  return array;
}

}  // namespace

char *oidm_find(char *oid) {
  // The result here is the caller's own pointer, so callers must compare it with their input
  // before freeing, as release_expansion does.
  if (schema_detail::starts_with_digit(oid)) return oid;
  for (OidMacro *om = om_list.head; om != nullptr; om = om->som_next) {
    for (berval *name = om->som_names; name != nullptr && name->bv_val != nullptr; ++name) {
      const int pos = dscompare(name->bv_val, oid, ':');
      if (pos == 0) continue;
      const bool suffix = oid[pos] == ':';
      const std::size_t rest = suffix ? std::strlen(oid + pos + 1) : 0;
      // For a macro "acme" standing for 1.3.6, "acme:1.2" gives 5 + 1 + 3 = 9 characters,
      // "1.3.6.1.2", with the ':' replaced by a '.'.
      const std::size_t len = om->som_oid.bv_len + (suffix ? 1 + rest : 0);
      char *expansion = static_cast<char *>(ber_memalloc(len + 1));
      if (expansion == nullptr) {
        vds_log(VDS_LOG_ANY, "oidm_find: VDS_MALLOC failed");
        return nullptr;
      }
      std::memcpy(expansion, om->som_oid.bv_val, om->som_oid.bv_len);
      if (suffix) {
        expansion[om->som_oid.bv_len] = '.';
        std::memcpy(expansion + om->som_oid.bv_len + 1, oid + pos + 1, rest);
      }
      expansion[len] = '\0';
      return expansion;
    }
  }
  return nullptr;
}

int parse_oidm(ConfigContext *c, int user, OidMacro **rom) {
  constexpr int level = VDS_LOG_CONFIG | VDS_LOG_NONE;
  char *name = c->argv[1];
  char *text = c->argv[2];
  char *oid = oidm_find(text);
  if (oid == nullptr) {
    reply(c, level, "%s: OID %s not recognized", c->argv[0], text);
    return 1;
  }
  // A name that begins with a digit also lands here, because oidm_find returns it as it is.
  // Repeating a definition with the same OID returns 0, yet still writes the reply and leaves *rom
  // untouched.
  if (char *defined = oidm_find(name); defined != nullptr) {
    reply(c, level, "%s: \"%s\" previously defined \"%s\"", c->argv[0], name, defined);
    const int rc = std::strcmp(defined, oid) == 0 ? 0 : 1;
    release_expansion(defined, name);
    release_expansion(oid, text);
    return rc;
  }
  auto *om = static_cast<OidMacro *>(ber_memcalloc(1, sizeof(OidMacro)));
  if (om == nullptr) {
    reply(c, VDS_LOG_ANY, "%s: VDS_CALLOC failed", c->argv[0]);
    release_expansion(oid, text);
    return 1;
  }
  om->som_names = one_value_array(name);
  om->som_subs = one_value_array(text);
  // som_oid must own its text because oidm_destroy frees it: an expansion is handed over, while a
  // numeric OID still belongs to argv and is copied.
  ber_str2bv(oid == text ? ch_strdup(text) : oid, 0, 0, &om->som_oid);
  if (!user) {
    om->som_flags |= VDS_OM_HARDCODE;
    schema_detail::link_record(om_list, om_sys_tail, om, true, static_cast<OidMacro *>(nullptr));
  } else {
    om_list.append(om);
  }
  if (rom != nullptr) *rom = om;
  return 0;
}

void oidm_unparse(BervalArray *out, OidMacro *start, OidMacro *end, int sys) {
  if (start == nullptr) start = om_list.head;
  int count = 0;
  OidMacro *last = nullptr;
  // The first pass counts names and notes the last macro to print, so the second pass repeats the
  // same range without testing flags again. An empty list leaves count at 0 and returns before
  // start is dereferenced.
  for (OidMacro *om = start; om != nullptr; om = om->som_next) {
    if (sys && (om->som_flags & VDS_OM_HARDCODE) == 0) break;
    for (berval *n = om->som_names; n->bv_val != nullptr; ++n) ++count;
    last = om;
    if (om == end) break;
  }
  if (count == 0) return;
  auto *vals = static_cast<BervalArray>(ch_calloc(count + 1, sizeof(berval)));
  int i = 0;
  for (OidMacro *om = start;; om = om->som_next) {
    for (int j = 0; om->som_names[j].bv_val != nullptr; ++j, ++i) {
      char prefix[16] = "";
      // The number counts names, not macros, so a macro with two names takes two numbers.
      const int plen = sys ? 0 : std::snprintf(prefix, sizeof prefix, "{%d}", i);
      const berval &n = om->som_names[j];
      const berval &s = om->som_subs[j];
      berval &v = vals[i];
      // "{0}" with name "acme" and text "1.3.6" takes 3 + 4 + 1 + 5 = 13 bytes, plus the
      // terminator allocated below.
      v.bv_len = plen + n.bv_len + 1 + s.bv_len;
      v.bv_val = static_cast<char *>(ch_malloc(v.bv_len + 1));
      std::snprintf(v.bv_val, v.bv_len + 1, "%s%s %s", prefix, n.bv_val, s.bv_val);
    }
    if (om == last) break;
  }
  *out = vals;
}

void oidm_destroy(void) {
  while (om_list.head != nullptr) {
    OidMacro *om = om_list.head;
    // The head moves on before the macro is freed, since the link is stored inside it.
    om_list.head = om->som_next;
    ber_bvarray_free(om->som_names);
    ber_bvarray_free(om->som_subs);
    ber_memfree(om->som_oid.bv_val);
    ber_memfree(om);
  }
  om_list.reset();
  // Cleared so that it does not point at a freed macro when built-ins are defined again.
  om_sys_tail = nullptr;
}
