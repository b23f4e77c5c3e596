// Named contexts of rules and the application of a context to a string.
#include <cstring>

#include "rewrite-int.h"

using namespace rewrite_detail;

namespace {

constexpr char kTraceApplyIn[] = "==> rewrite_context_apply [depth=%d] string='%s'\n";
constexpr char kTraceApplyOut[] = "==> rewrite_context_apply [depth=%d] res={%d,'%s'}\n";
constexpr char kApplyError[] = "==> rewrite_context_apply error ...\n";
constexpr char kApplyIgnoring[] = "==> rewrite_context_apply ignoring error ...\n";

// Moves the current rule for a goto of n: the next rule applied after the ordinary step is the
// one n positions after the rule that jumped. The head counts as the position before the
// first rule. NULL when the move runs off either end of the list.
RewriteRule *goto_rule(RewriteRule *rule, int n) {
  if (n > 0) {
    for (int i = 1; i < n && rule != nullptr; ++i) rule = rule->lr_next;
  } else {
    for (int i = n; i < 1 && rule != nullptr; ++i) rule = rule->lr_prev;
  }
  return rule;
}

int action_number(const RewriteAction *action) { return *static_cast<int *>(action->la_args); }

}  // namespace

RewriteContext *rewrite_context_find(RewriteInfo *info, const char *rewriteContext) {
  BER_ASSERT(info != nullptr && rewriteContext != nullptr);
  RewriteContext key{};
  key.lc_name = const_cast<char *>(rewriteContext);
  auto *context = static_cast<RewriteContext *>(avl_find(info->li_context, &key, context_cmp));
  if (context != nullptr && context->lc_alias != nullptr) return context->lc_alias;
  return context;
}

RewriteContext *rewrite_context_create(RewriteInfo *info, const char *rewriteContext) {
  BER_ASSERT(info != nullptr && rewriteContext != nullptr);
  auto *context = static_cast<RewriteContext *>(ber_memcalloc(1, sizeof(RewriteContext)));
  if (context == nullptr) return nullptr;
  context->lc_name = ber_strdup(rewriteContext);
  context->lc_rule = static_cast<RewriteRule *>(ber_memcalloc(1, sizeof(RewriteRule)));
  if (context->lc_name == nullptr || context->lc_rule == nullptr ||
      avl_insert(&info->li_context, context, context_cmp, avl_dup_error) != 0) {
    ber_memfree(context->lc_rule);
    ber_memfree(context->lc_name);
    ber_memfree(context);
    return nullptr;
  }
  return context;
}

int rewrite_context_apply(RewriteInfo *info, RewriteOp *op, RewriteContext *context,
                          const char *string, char **result) {
  BER_ASSERT(info != nullptr && op != nullptr && context != nullptr);
  BER_ASSERT(context->lc_rule != nullptr);
  BER_ASSERT(string != nullptr && result != nullptr);

  op->lo_depth++;
  log(kLogTrace, kTraceApplyIn, op->lo_depth, string);

  // s is the string the next rule works on; it is owned here unless it is the input or res.
  char *s = const_cast<char *>(string);
  char *res = nullptr;
  int return_code = REWRITE_REGEXEC_SUCCESS;

  for (RewriteRule *rule = context->lc_rule->lr_next;
       rule != nullptr && op->lo_num_passes < info->li_max_passes;
       rule = rule->lr_next, op->lo_num_passes++) {
    int rc = rewrite_rule_apply(info, op, rule, s, &res);
    if (rc == REWRITE_REGEXEC_FAILED) {
      log(kLogAny, "%s", kApplyError);
      bool ignore = false;
      for (RewriteAction *action = rule->lr_action; action != nullptr;
           action = action->la_next) {
        if (action->la_type == REWRITE_ACTION_IGNORE_ERR) {
          log(kLogAny, "%s", kApplyIgnoring);
          ignore = true;
        } else if (action->la_type == REWRITE_ACTION_GOTO && ignore) {
          rule = goto_rule(rule, action_number(action));
          if (rule == nullptr) {
            return_code = REWRITE_REGEXEC_FAILED;
            goto done;
          }
        }
      }
      if (!ignore) {
        return_code = REWRITE_REGEXEC_FAILED;
        goto done;
      }
      if (rule->lr_next == nullptr) res = s;
    } else if (rc == REWRITE_REGEXEC_SUCCESS && res != nullptr) {
      if (s != string && s != res) ber_memfree(s);
      s = res;
      for (RewriteAction *action = rule->lr_action; action != nullptr;
           action = action->la_next) {
        switch (action->la_type) {
          case REWRITE_ACTION_STOP:
            goto done;
          case REWRITE_ACTION_REFUSE:
            return_code = REWRITE_REGEXEC_REFUSED;
            goto done;
          case REWRITE_ACTION_GOTO:
            rule = goto_rule(rule, action_number(action));
            if (rule == nullptr) {
              return_code = REWRITE_REGEXEC_FAILED;
              goto done;
            }
            break;
          case REWRITE_ACTION_USER:
            return_code = action_number(action);
            goto done;
          default:
            break;
        }
      }
    } else if (rc == REWRITE_REGEXEC_SUCCESS) {
      if (rule->lr_next == nullptr) res = s;
    } else {
      // A stop, a refusal or a rule's own code from inside the rule ends the context with it.
      return_code = rc;
      goto done;
    }
  }

done:
  // The string of the last step is released unless it is handed out or is the caller's.
  if (s != string && s != res) ber_memfree(s);
  if (return_code == REWRITE_REGEXEC_FAILED && res != nullptr && res != string) {
    ber_memfree(res);
    res = nullptr;
  }
  *result = res;
  log(kLogTrace, kTraceApplyOut, op->lo_depth, return_code, res != nullptr ? res : "NULL");
  op->lo_depth--;
  return return_code;
}

void rewrite_context_free(void *tmp) {
  auto *context = static_cast<RewriteContext *>(tmp);
  if (context == nullptr) return;
  if (context->lc_rule != nullptr) {
    RewriteRule *rule = context->lc_rule->lr_next;
    while (rule != nullptr) {
      RewriteRule *next = rule->lr_next;
      rewrite_rule_destroy(&rule);
      rule = next;
    }
    ber_memfree(context->lc_rule);
  }
  ber_memfree(context->lc_name);
  ber_memfree(context);
}

int rewrite_context_destroy(RewriteContext **context) {
  BER_ASSERT(context != nullptr);
  rewrite_context_free(*context);
  *context = nullptr;
  return 0;
}
