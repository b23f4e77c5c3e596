// Variables: named values in trees, owned or borrowed by their records.
#include <cstring>

#include "rewrite-int.h"

using namespace rewrite_detail;

namespace rewrite_detail {

// Keeps name/value records in an AVL tree and tracks for each string whether the record owns it. A
// COPY flag in lv_flags means the record allocated the string and var_free releases it; without
// the flag the pointer is the caller's and must stay valid as long as the record uses it.
// rewrite_var_set_f looks a name up, then inserts or replaces.
void var_free(void *tmp) {
  auto *var = static_cast<RewriteVar *>(tmp);
  if (var == nullptr) return;
  if (var->lv_flags & REWRITE_VAR_COPY_NAME) ber_memfree(var->lv_name);
  if (var->lv_flags & REWRITE_VAR_COPY_VALUE) ber_memfree(var->lv_value.bv_val);
  ber_memfree(var);
}

}  // namespace rewrite_detail

RewriteVar *rewrite_var_find(AvlNode *tree, const char *name) {
  BER_ASSERT(name != nullptr);
  RewriteVar key{};
  key.lv_name = const_cast<char *>(name);
  return static_cast<RewriteVar *>(avl_find(tree, &key, var_cmp));
}

int rewrite_var_replace(RewriteVar *var, const char *value, int flags) {
  BER_ASSERT(var != nullptr && value != nullptr);
  const ber_len_t len = std::strlen(value);
  if (var->lv_flags & REWRITE_VAR_COPY_VALUE) {
    // Going from an owned to a borrowed value must also clear the flag, or var_free would later
    // free the caller's string.
    if (!(flags & REWRITE_VAR_COPY_VALUE)) {
      ber_memfree(var->lv_value.bv_val);
      var->lv_value.bv_val = const_cast<char *>(value);
      var->lv_flags &= ~REWRITE_VAR_COPY_VALUE;
    } else if (var->lv_value.bv_len < len) {
      ber_memfree(var->lv_value.bv_val);
      var->lv_value.bv_val = ber_strdup(value);
    } else {
      std::memcpy(var->lv_value.bv_val, value, len + 1);
    }
  } else if (flags & REWRITE_VAR_COPY_VALUE) {
    // The old pointer was borrowed, so it is dropped without being freed.
    var->lv_value.bv_val = ber_strdup(value);
    var->lv_flags |= REWRITE_VAR_COPY_VALUE;
  } else {
    var->lv_value.bv_val = const_cast<char *>(value);
  }
  if (var->lv_value.bv_val == nullptr) {
    var->lv_value.bv_len = 0;
    return -1;
  }
  // This is the length of the value, not the size of its buffer: once a copied "abcdef" is
  // replaced by a copied "xy", bv_len is 2 and a later "wxyz" gets a new buffer.
  var->lv_value.bv_len = len;
  return 0;
}

RewriteVar *rewrite_var_insert_f(AvlNode **tree, const char *name, const char *value,
                                 int flags) {
  BER_ASSERT(tree != nullptr && name != nullptr && value != nullptr);
  auto *var = static_cast<RewriteVar *>(ber_memcalloc(1, sizeof(RewriteVar)));
  if (var == nullptr) return nullptr;
  if (flags & REWRITE_VAR_COPY_NAME) {
    var->lv_name = ber_strdup(name);
    if (var->lv_name == nullptr) {
      ber_memfree(var);
      return nullptr;
    }
    // Set after the copy succeeded, so that var_free on the failure paths below releases just what
    // the record owns.
    var->lv_flags |= REWRITE_VAR_COPY_NAME;
  } else {
    var->lv_name = const_cast<char *>(name);
  }
  if (flags & REWRITE_VAR_COPY_VALUE) {
    var->lv_value.bv_val = ber_strdup(value);
    if (var->lv_value.bv_val == nullptr) {
      var_free(var);
      return nullptr;
    }
    var->lv_flags |= REWRITE_VAR_COPY_VALUE;
  } else {
    var->lv_value.bv_val = const_cast<char *>(value);
  }
  var->lv_value.bv_len = std::strlen(value);
  // avl_dup_error makes the insertion fail for a name already in the tree.
  if (avl_insert(tree, var, var_cmp, avl_dup_error) != 0) {
    var_free(var);
    return nullptr;
  }
  return var;
}

RewriteVar *rewrite_var_set_f(AvlNode **tree, const char *name, const char *value, int flags) {
  BER_ASSERT(tree != nullptr && name != nullptr && value != nullptr);
  RewriteVar *var = rewrite_var_find(*tree, name);
  if (var == nullptr) {
    if (!(flags & REWRITE_VAR_INSERT)) return nullptr;
    return rewrite_var_insert_f(tree, name, value, flags);
  }
  // Without REWRITE_VAR_UPDATE an existing variable is returned unchanged.
  if ((flags & REWRITE_VAR_UPDATE) && rewrite_var_replace(var, value, flags) != 0) {
    return nullptr;
  }
  return var;
}

int rewrite_var_delete(AvlNode *tree) {
  // The caller's root pointer dangles after this, which is why free_session resets ls_vars itself.
  avl_free(tree, var_free);
  return 0;
}
