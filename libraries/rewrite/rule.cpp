// Rules: compilation of a pattern, a template and a flag string, and their application.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "rewrite-int.h"

using namespace rewrite_detail;

namespace {

constexpr char kTraceRuleApply[] = "==> rewrite_rule_apply rule='%s' string='%s' [%d pass(es)]\n";

// Submatch slots of regexec: the whole match, nine groups and one spare.
constexpr size_t kMatchSlots = 11;

void free_actions(RewriteAction *action) {
  while (action != nullptr) {
    RewriteAction *next = action->la_next;
    ber_memfree(action->la_args);
    ber_memfree(action);
    action = next;
  }
}

// Reads the braced number of a G, U or M flag at p (which points at the flag letter): "{",
// a number in strtol's base 0 and "}". Sets *next past the closing brace; false when the
// syntax is wrong or the number does not fit an int.
bool read_flag_number(const char *p, int *value, const char **next) {
  if (p[1] != '{') return false;
  const char *start = p + 2;
  if (*start == '\0' || std::isspace(static_cast<unsigned char>(*start))) return false;
  char *end;
  errno = 0;
  long n = std::strtol(start, &end, 0);
  if (end == start || *end != '}') return false;
  if (errno == ERANGE || n < INT_MIN || n > INT_MAX) return false;
  *value = static_cast<int>(n);
  *next = end + 1;
  return true;
}

// Appends an action to the list whose last next-pointer is *tail; false without memory.
bool append_action(RewriteAction ***tail, int type, const int *number) {
  auto *action = static_cast<RewriteAction *>(ber_memcalloc(1, sizeof(RewriteAction)));
  if (action == nullptr) return false;
  action->la_type = type;
  if (number != nullptr) {
    auto *arg = static_cast<int *>(ber_memalloc(sizeof(int)));
    if (arg == nullptr) {
      ber_memfree(action);
      return false;
    }
    *arg = *number;
    action->la_args = arg;
  }
  **tail = action;
  *tail = &action->la_next;
  return true;
}

}  // namespace

int rewrite_rule_compile(RewriteInfo *info, RewriteContext *context, const char *pattern,
                         const char *result, const char *flagstring) {
  BER_ASSERT(info != nullptr && context != nullptr && context->lc_rule != nullptr);
  BER_ASSERT(pattern != nullptr && result != nullptr && flagstring != nullptr);

  int flags = REG_EXTENDED | REG_ICASE;
  int mode = REWRITE_RECURSE;
  int max_passes = info->li_max_passes_per_rule;
  RewriteAction *actions = nullptr;
  RewriteAction **tail = &actions;

  RewriteSubst *subst = rewrite_subst_compile(info, result);
  if (subst == nullptr) return LDAP_OTHER;

  bool ok = true;
  for (const char *p = flagstring; ok && *p != '\0';) {
    int number;
    const char *next = p + 1;
    switch (*p) {
      case ':':
        mode &= ~REWRITE_RECURSE;
        mode |= REWRITE_EXEC_ONCE;
        break;
      case '@':
        ok = append_action(&tail, REWRITE_ACTION_STOP, nullptr);
        break;
      case '#':
        mode &= ~REWRITE_RECURSE;
        mode |= REWRITE_EXEC_ONCE;
        ok = append_action(&tail, REWRITE_ACTION_REFUSE, nullptr);
        break;
      case 'C':
        flags &= ~REG_ICASE;
        break;
      case 'R':
        flags &= ~REG_EXTENDED;
        break;
      case 'G':
        ok = read_flag_number(p, &number, &next) &&
             append_action(&tail, REWRITE_ACTION_GOTO, &number);
        break;
      case 'U':
        ok = read_flag_number(p, &number, &next) &&
             append_action(&tail, REWRITE_ACTION_USER, &number);
        break;
      case 'I':
        ok = append_action(&tail, REWRITE_ACTION_IGNORE_ERR, nullptr);
        break;
      case 'M':
        ok = read_flag_number(p, &number, &next);
        if (ok) max_passes = number < 1 ? 1 : number;
        break;
      default:
        break;
    }
    p = next;
  }

  auto *rule = ok ? static_cast<RewriteRule *>(ber_memcalloc(1, sizeof(RewriteRule))) : nullptr;
  if (rule == nullptr || regcomp(&rule->lr_regex, pattern, flags) != 0) {
    ber_memfree(rule);
    free_actions(actions);
    rewrite_subst_destroy(&subst);
    return LDAP_OTHER;
  }
  rule->lr_pattern = ber_strdup(pattern);
  rule->lr_subststring = ber_strdup(result);
  rule->lr_flagstring = ber_strdup(flagstring);
  rule->lr_subst = subst;
  rule->lr_flags = flags;
  rule->lr_mode = mode;
  rule->lr_max_passes = max_passes;
  rule->lr_action = actions;
  if (rule->lr_pattern == nullptr || rule->lr_subststring == nullptr ||
      rule->lr_flagstring == nullptr) {
    rewrite_rule_destroy(&rule);
    return LDAP_OTHER;
  }

  RewriteRule *last = context->lc_rule;
  while (last->lr_next != nullptr) last = last->lr_next;
  last->lr_next = rule;
  rule->lr_prev = last;
  return LDAP_SUCCESS;
}

int rewrite_rule_apply(RewriteInfo *info, RewriteOp *op, RewriteRule *rule, const char *arg,
                       char **result) {
  BER_ASSERT(info != nullptr && op != nullptr && rule != nullptr && arg != nullptr &&
         result != nullptr);
  *result = nullptr;
  // string is owned here from the second pass on (it is then the previous pass's output).
  char *string = const_cast<char *>(arg);

  for (int pass = 0;; ++pass) {
    log(kLogTrace, kTraceRuleApply, rule->lr_pattern, string, pass + 1);
    op->lo_num_passes++;
    regmatch_t match[kMatchSlots];
    if (regexec(&rule->lr_regex, string, kMatchSlots, match, 0) != 0) {
      // No further match: the previous pass's output, if any, stands.
      return REWRITE_REGEXEC_SUCCESS;
    }

    berval val = BER_BVNULL;
    int rc = rewrite_subst_apply(info, op, rule->lr_subst, string, match, &val);
    if (string != arg) ber_memfree(string);
    *result = nullptr;
    if (rc != REWRITE_REGEXEC_SUCCESS) return rc;
    *result = val.bv_val;

    if ((rule->lr_mode & REWRITE_EXEC_ONCE) || op->lo_num_passes >= info->li_max_passes ||
        pass + 1 >= rule->lr_max_passes) {
      return REWRITE_REGEXEC_SUCCESS;
    }
    string = *result;
  }
}

int rewrite_rule_destroy(RewriteRule **rulep) {
  BER_ASSERT(rulep != nullptr);
  RewriteRule *rule = *rulep;
  if (rule == nullptr) return 0;
  ber_memfree(rule->lr_pattern);
  ber_memfree(rule->lr_subststring);
  ber_memfree(rule->lr_flagstring);
  rewrite_subst_destroy(&rule->lr_subst);
  regfree(&rule->lr_regex);
  free_actions(rule->lr_action);
  ber_memfree(rule);
  *rulep = nullptr;
  return 0;
}
