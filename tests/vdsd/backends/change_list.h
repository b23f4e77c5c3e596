// A modification list for the backends' in-process update tests, built change by change from
// an attribute description or a type's name and its values (normalized by the type's rules),
// and freed with its owner.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "memory/memory.h"
#include "model/entry.h"
#include "model/modification.h"
#include "schema/attribute_description.h"
#include "vds/ldap.h"

namespace backends_test {

class ChangeList {
 public:
  ChangeList() = default;
  ~ChangeList() { vds_mods_free(head_, 1); }
  ChangeList(const ChangeList &) = delete;
  ChangeList &operator=(const ChangeList &) = delete;

  ChangeList &Add(short kind, AttributeDescription *ad,
                  std::initializer_list<const char *> values) {
    auto *mod = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
    mod->sml_desc = ad;
    mod->sml_op = kind;
    for (const char *v : values) {
      berval val{std::strlen(v), const_cast<char *>(v)};
      value_add_one(&mod->sml_values, &val);
    }
    mod->sm_numvals = static_cast<std::uint32_t>(values.size());
    if (mod->sml_values != nullptr) {
      EXPECT_EQ(attr_normalize(ad, mod->sml_values, &mod->sml_nvalues, nullptr), 0);
    }
    *tail_ = mod;
    tail_ = &mod->sml_link;
    return *this;
  }
  ChangeList &Add(short kind, const char *type, std::initializer_list<const char *> values) {
    AttributeDescription *ad = nullptr;
    const char *text = nullptr;
    EXPECT_EQ(vds_str2ad(type, &ad, &text), 0) << type;
    return Add(kind, ad, values);
  }
  Modification *get() { return head_; }
  // The list as the operation left it (it may have appended to it).
  Modification **slot() { return &head_; }

 private:
  Modification *head_ = nullptr;
  Modification **tail_ = &head_;
};

}  // namespace backends_test
