// The directives that configure an instance: rewriteEngine, rewriteMaxPasses,
// rewriteContext, rewriteRule, rewriteMap and rewriteParam.
#include <cstring>

#include <strings.h>

#include "rewrite-int.h"

using namespace rewrite_detail;

namespace {

// In these formats the first two fields take the file name and line number. Those that end in
// "\n%s" also take a last string, for which the callers pass "". The others take the offending
// word or nothing more, so a changed format needs its log call changed with it.
constexpr char kEngineNeedsState[] = "[%s:%d] rewriteEngine needs 'state'\n%s";
constexpr char kEngineExtraFields[] = "[%s:%d] extra fields in rewriteEngine will be discarded\n%s";
constexpr char kEngineUnknownState[] =
    "[%s:%d] unknown 'state' in rewriteEngine; assuming 'on'\n%s";
constexpr char kMaxPassesNeedsValue[] = "[%s:%d] rewriteMaxPasses needs 'value'\n%s";
constexpr char kMaxPassesUnparsable[] = "[%s:%d] unable to parse rewriteMaxPasses=\"%s\"\n";
constexpr char kMaxPassesNotPositive[] = "[%s:%d] negative or null rewriteMaxPasses\n";
constexpr char kMaxPassesPerRuleUnparsable[] =
    "[%s:%d] unable to parse rewriteMaxPassesPerRule=\"%s\"\n";
constexpr char kMaxPassesPerRuleNotPositive[] =
    "[%s:%d] negative or null rewriteMaxPassesPerRule\n";
constexpr char kContextNeedsName[] = "[%s:%d] rewriteContext needs 'name'\n%s";
constexpr char kContextExtraFields[] =
    "[%s:%d] extra fields in rewriteContext will be discarded\n%s";
constexpr char kContextNeedsAliasName[] =
    "[%s:%d] rewriteContext needs 'name' after 'alias'\n%s";
constexpr char kContextAliasExtraFields[] =
    "[%s:%d] extra fields in rewriteContext after aliased name will be discarded\n%s";
constexpr char kContextAliasMissing[] = "[%s:%d] aliased rewriteContext '%s' does not exists\n";
constexpr char kRuleNeedsArgs[] = "[%s:%d] rewriteRule needs 'pattern' 'subst' ['flags']\n%s";
constexpr char kRuleExtraFields[] = "[%s:%d] extra fields in rewriteRule will be discarded\n%s";
constexpr char kRuleOutsideContext[] =
    "[%s:%d] rewriteRule outside a context; will add to default\n%s";
constexpr char kMapNeedsArgs[] =
    "[%s:%d] rewriteMap needs at least 'type' and 'name' ['args']\n%s";
constexpr char kMapUnknownType[] = "[%s:%d] unknown map type\n%s";
constexpr char kParamNeedsArgs[] = "[%s:%d] rewriteParam needs 'name' and 'value'\n%s";
constexpr char kUnknownCommand[] = "[%s:%d] unknown command '%s'\n";

// Returned for a directive that is malformed or cannot be carried out as written. Failed
// allocations in parse_map, and a default context that cannot be found in parse_rule, give
// LDAP_OTHER instead.
constexpr int kUsageError = -1;

// Case is ignored, for directive names as well as for words such as "on" and "alias":
// "REWRITERULE" selects the same branch as "rewriteRule".
bool is(const char *word, const char *keyword) { return strcasecmp(word, keyword) == 0; }

// Only a missing state is an error. Surplus words are logged and ignored, and an unknown state is
// logged and switches the engine on, so both still return success.
int parse_engine(RewriteInfo *info, const char *fname, int lineno, int argc, char **argv) {
  if (argc < 2) {
    log(kLogAny, kEngineNeedsState, fname, lineno, "");
    return kUsageError;
  }
  if (argc > 2) log(kLogAny, kEngineExtraFields, fname, lineno, "");
  if (is(argv[1], "on")) {
    info->li_state = REWRITE_ON;
  } else if (is(argv[1], "off")) {
    info->li_state = REWRITE_OFF;
  } else {
    log(kLogAny, kEngineUnknownState, fname, lineno, "");
    info->li_state = REWRITE_ON;
  }
  return LDAP_SUCCESS;
}

// Reads a positive pass count into *out; false (with the message) otherwise.
bool read_passes(const char *fname, int lineno, const char *text, int *out,
                 const char *unparsable, const char *not_positive) {
  // The number is parsed into a local, so *out keeps its former value when the text is rejected.
  // "abc" fails the parse, while "0" and "-3" parse and are then refused as not positive.
  int value;
  if (lutil_atoix(&value, text, 10) != 0) {
    log(kLogAny, unparsable, fname, lineno, text);
    return false;
  }
  if (value <= 0) {
    log(kLogAny, not_positive, fname, lineno);
    return false;
  }
  *out = value;
  return true;
}

int parse_max_passes(RewriteInfo *info, const char *fname, int lineno, int argc, char **argv) {
  if (argc < 2) {
    log(kLogAny, kMaxPassesNeedsValue, fname, lineno, "");
    return kUsageError;
  }
  // li_max_passes is stored as soon as the first value is accepted, and stays changed even when
  // the second value is then refused.
  if (!read_passes(fname, lineno, argv[1], &info->li_max_passes, kMaxPassesUnparsable,
                   kMaxPassesNotPositive)) {
    return kUsageError;
  }
  // A single value sets both limits: "rewriteMaxPasses 50" gives 50 and 50, while
  // "rewriteMaxPasses 50 5" gives 50 in total and 5 per rule.
  if (argc < 3) {
    info->li_max_passes_per_rule = info->li_max_passes;
    return LDAP_SUCCESS;
  }
  if (!read_passes(fname, lineno, argv[2], &info->li_max_passes_per_rule,
                   kMaxPassesPerRuleUnparsable, kMaxPassesPerRuleNotPositive)) {
    return kUsageError;
  }
  return LDAP_SUCCESS;
}

int parse_context(RewriteInfo *info, const char *fname, int lineno, int argc, char **argv) {
  if (argc < 2) {
    log(kLogAny, kContextNeedsName, fname, lineno, "");
    return kUsageError;
  }
  // The record of this very name: an alias directive changes it, not what it stands for.
  RewriteContext key{};
  key.lc_name = argv[1];
  auto *named = static_cast<RewriteContext *>(avl_find(info->li_context, &key, context_cmp));
  // Naming an unknown context defines it. This happens before the rest of the line is read, so the
  // context exists even when the alias part then fails.
  if (named == nullptr) {
    named = rewrite_context_create(info, argv[1]);
    if (named == nullptr) return kUsageError;
  }
  // Rules that follow go to the context the alias stands for, since rewrite_context_find hands out
  // that one and rules added to the aliased record itself would not be reached through it.
  info->li_curr_context = named->lc_alias != nullptr ? named->lc_alias : named;

  if (argc == 2) return LDAP_SUCCESS;
  if (!is(argv[2], "alias")) {
    log(kLogAny, kContextExtraFields, fname, lineno, "");
    return LDAP_SUCCESS;
  }
  if (argc < 4) {
    log(kLogAny, kContextNeedsAliasName, fname, lineno, "");
    return kUsageError;
  }
  if (argc > 4) log(kLogAny, kContextAliasExtraFields, fname, lineno, "");
  // The lookup already follows an alias, so when b stands for c, "a alias b" stores c in a. This
  // matters because lookups follow one step only.
  RewriteContext *target = rewrite_context_find(info, argv[3]);
  if (target == nullptr) {
    log(kLogAny, kContextAliasMissing, fname, lineno, argv[3]);
    return kUsageError;
  }
  // A context never becomes its own alias. If a already stands for b, "b alias a" finds b itself,
  // so b's alias is cleared and b remains a context in its own right.
  named->lc_alias = target != named ? target : nullptr;
  info->li_curr_context = target;
  return LDAP_SUCCESS;
}

int parse_rule(RewriteInfo *info, const char *fname, int lineno, int argc, char **argv) {
  if (argc < 3) {
    log(kLogAny, kRuleNeedsArgs, fname, lineno, "");
    return kUsageError;
  }
  if (argc > 4) log(kLogAny, kRuleExtraFields, fname, lineno, "");
  if (info->li_curr_context == nullptr) {
    log(kLogAny, kRuleOutsideContext, fname, lineno, "");
    // The default stays current afterwards, so the message appears for the first such rule and not
    // for those after it, until a rewriteContext directive selects another context.
    info->li_curr_context = rewrite_context_find(info, REWRITE_DEFAULT_CONTEXT);
    if (info->li_curr_context == nullptr) return LDAP_OTHER;
  }
  // Absent flags are passed as an empty string, not as null, and the compile status becomes the
  // result of the directive.
  return rewrite_rule_compile(info, info->li_curr_context, argv[1], argv[2],
                              argc > 3 ? argv[3] : "");
}

int parse_map(RewriteInfo *info, const char *fname, int lineno, int argc, char **argv) {
  if (argc < 3) {
    log(kLogAny, kMapNeedsArgs, fname, lineno, "");
    return kUsageError;
  }
  // Until the map enters the tree it belongs to this function, so each failing step below releases
  // what the earlier ones acquired.
  auto *map = static_cast<RewriteBuiltinMap *>(ber_memcalloc(1, sizeof(RewriteBuiltinMap)));
  if (map == nullptr) return LDAP_OTHER;
  map->lb_name = ber_strdup(argv[2]);
  if (map->lb_name == nullptr) {
    ber_memfree(map);
    return LDAP_OTHER;
  }
  map->lb_mapper = rewrite_mapper_find(argv[1]);
  if (map->lb_mapper == nullptr) {
    ber_memfree(map->lb_name);
    ber_memfree(map);
    log(kLogAny, kMapUnknownType, fname, lineno, "");
    return kUsageError;
  }
  map->lb_type = REWRITE_BUILTIN_MAP;
  if (ldap_pvt_thread_mutex_init(&map->lb_mutex) != 0) {
    ber_memfree(map->lb_name);
    ber_memfree(map);
    return LDAP_OTHER;
  }
  // The mapper gets only the words after type and name: a line of five words gives it a count of
  // 2, starting at argv[3]. Null means failure, so a mapper without settings must still return a
  // non-null pointer.
  map->lb_private = map->lb_mapper->mt_config(fname, lineno, argc - 3, argv + 3);
  if (map->lb_private == nullptr) {
    ldap_pvt_thread_mutex_destroy(&map->lb_mutex);
    ber_memfree(map->lb_name);
    ber_memfree(map);
    return kUsageError;
  }
  // On success li_maps holds the map. If the insertion is refused, the map is fully built by now,
  // so rewrite_builtin_map_free disposes of it in place of the stepwise release above.
  if (avl_insert(&info->li_maps, map, builtin_map_cmp, avl_dup_error) != 0) {
    rewrite_builtin_map_free(map);
    return kUsageError;
  }
  return LDAP_SUCCESS;
}

int parse_param(RewriteInfo *info, const char *fname, int lineno, int argc, char **argv) {
  if (argc < 3) {
    log(kLogAny, kParamNeedsArgs, fname, lineno, "");
    return kUsageError;
  }
  return rewrite_param_set(info, argv[1], argv[2]);
}

}  // namespace

// argc counts the directive word itself, which is why the parsers compare it with one more than
// the arguments they need. The result is that of the chosen parser, or kUsageError for an unknown
// word.
int rewrite_parse(RewriteInfo *info, const char *fname, int lineno, int argc, char **argv) {
  BER_ASSERT(info != nullptr && fname != nullptr && argv != nullptr && argc > 0);
  const char *directive = argv[0];
  if (is(directive, "rewriteEngine")) return parse_engine(info, fname, lineno, argc, argv);
  if (is(directive, "rewriteMaxPasses")) return parse_max_passes(info, fname, lineno, argc, argv);
  if (is(directive, "rewriteContext")) return parse_context(info, fname, lineno, argc, argv);
  if (is(directive, "rewriteRule")) return parse_rule(info, fname, lineno, argc, argv);
  if (is(directive, "rewriteMap")) return parse_map(info, fname, lineno, argc, argv);
  if (is(directive, "rewriteParam")) return parse_param(info, fname, lineno, argc, argv);
  log(kLogAny, kUnknownCommand, fname, lineno, directive);
  return kUsageError;
}
