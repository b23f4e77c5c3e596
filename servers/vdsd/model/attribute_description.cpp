// Attribute descriptions: resolving a type name to its shared plain description, moving the
// descriptions of once-undefined names onto their new type, and freeing description lists.
#include "model/attribute_description.h"

#include <cstring>
#include <strings.h>

#include "memory/memory.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "vds/util.h"

ldap_pvt_thread_mutex_t ad_index_mutex = PTHREAD_MUTEX_INITIALIZER;
ldap_pvt_thread_mutex_t ad_undef_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Numbers the descriptions in creation order (guarded by ad_index_mutex).
std::uint32_t ad_count = 0;

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Description characters: a letter or digit, then letters, digits, '-', '.' and ';'.
bool ad_keystring(const berval *name) {
  if (!is_alnum(name->bv_val[0])) return false;
  for (ber_len_t i = 1; i < name->bv_len; ++i) {
    const char c = name->bv_val[i];
    if (!is_alnum(c) && c != '-' && c != '.' && c != ';') return false;
  }
  return true;
}

AttributeDescription *find_plain(AttributeDescription *list) {
  for (AttributeDescription *d = list; d != nullptr; d = d->ad_next) {
    if (d->ad_flags == 0 && d->ad_tags.bv_len == 0) return d;
  }
  return nullptr;
}

}  // namespace

int vds_bv2ad(const struct berval *name, AttributeDescription **ad, const char **text) {
  LUTIL_ASSERT(ad != NULL);
  LUTIL_ASSERT(*ad == NULL);
  if (name == nullptr || name->bv_val == nullptr || name->bv_len == 0) {
    *text = "empty AttributeDescription";
    return 17;
  }
  if (!ad_keystring(name)) {
    *text = "AttributeDescription contains inappropriate characters";
    return 17;
  }
  const char *semi = static_cast<const char *>(std::memchr(name->bv_val, ';', name->bv_len));
  berval type_name{semi != nullptr ? static_cast<ber_len_t>(semi - name->bv_val) : name->bv_len,
                   name->bv_val};
  AttributeType *at = at_bvfind(&type_name);
  if (at == nullptr) {
    *text = "attribute type undefined";
    return 17;
  }
  if (semi != nullptr) {
    *text = at->at_usage != LDAP_SCHEMA_USER_APPLICATIONS
                ? "operational attribute with options undefined"
                : "unrecognized option";
    return 17;
  }

  AttributeDescription *d = find_plain(at->sat_ad);
  if (d == nullptr) {
    ldap_pvt_thread_mutex_lock(&at->sat_ad_mutex);
    d = find_plain(at->sat_ad);
    if (d == nullptr) {
      d = static_cast<AttributeDescription *>(ch_calloc(1, sizeof(AttributeDescription)));
      d->ad_type = at;
      d->ad_name = at->sat_cname;
      ldap_pvt_thread_mutex_lock(&ad_index_mutex);
      d->ad_index = ++ad_count;
      ldap_pvt_thread_mutex_unlock(&ad_index_mutex);
      // The plain description is always the head of the type's list.
      d->ad_next = at->sat_ad;
      at->sat_ad = d;
    }
    ldap_pvt_thread_mutex_unlock(&at->sat_ad_mutex);
  }
  *ad = d;
  return 0;
}

int vds_str2ad(const char *name, AttributeDescription **ad, const char **text) {
  berval bv{name != nullptr ? std::strlen(name) : 0, const_cast<char *>(name)};
  return vds_bv2ad(&bv, ad, text);
}

int vds_ad_undef_promote(const char *name, AttributeType *at) {
  const std::size_t len = std::strlen(name);
  AttributeType *catch_alls[] = {vds_schema.si_at_undefined, vds_schema.si_at_proxied};
  ldap_pvt_thread_mutex_lock(&ad_undef_mutex);
  for (AttributeType *undef : catch_alls) {
    if (undef == nullptr) continue;
    AttributeDescription **link = &undef->sat_ad;
    while (*link != nullptr) {
      AttributeDescription *d = *link;
      const bool same = d->ad_name.bv_len >= len && strncasecmp(d->ad_name.bv_val, name, len) == 0 &&
                        (d->ad_name.bv_val[len] == '\0' || d->ad_name.bv_val[len] == ';');
      if (!same) {
        link = &d->ad_next;
        continue;
      }
      *link = d->ad_next;
      d->ad_type = at;
      d->ad_next = nullptr;
      d->ad_name = at->sat_cname;
      AttributeDescription **end = &at->sat_ad;
      while (*end != nullptr) end = &(*end)->ad_next;
      *end = d;
    }
  }
  ldap_pvt_thread_mutex_unlock(&ad_undef_mutex);
  return 0;
}

void ad_destroy(AttributeDescription *ad) {
  while (ad != nullptr) {
    AttributeDescription *next = ad->ad_next;
    ch_free(ad);
    ad = next;
  }
}
