// Matching-rule uses: for every rule usable in extensible matching, the attribute types it
// applies to, rebuilt once the configuration has been read.
#include <cstring>

#include "base/log.h"
#include "memory/memory.h"
#include "schema/attribute_type.h"
#include "schema/matching_rule.h"
#include "schema/registry_internal.h"
#include "vds/threads.h"

namespace {

// Pairs matching rules with the attribute types they can be applied to and keeps one use record
// for each rule that has such a type. matching_rule_use_init discards the old records, walks the
// rule list and tests the visible types with mr_usable_with_at; mru_schema_values later prints the
// result. The records borrow strings from their rules, so the rules must outlive them for as long
// as they are printed. New records are appended through mru_tail, which keeps them in the order of
// the rule list.
MatchingRuleUse *mru_list = nullptr;
MatchingRuleUse **mru_tail = &mru_list;
// Guards the first printing of the uses' subschema texts.
ldap_pvt_thread_mutex_t mru_text_mutex = PTHREAD_MUTEX_INITIALIZER;

// Compares record pointers, so both sides must come from the syntax registry.
bool in_syntaxes(Syntax *syn, Syntax **list) {
  if (list == nullptr) return false;
  for (; *list != nullptr; ++list) {
    if (*list == syn) return true;
  }
  return false;
}

// Whether the use has its subschema text, printed by the first caller: false when it cannot
// be printed.
bool printed_text(MatchingRuleUse *mru) {
  MutexLock lock(&mru_text_mutex);
  return mru->smru_text.bv_val != nullptr ||
         ldap_matchingruleuse2bv(mru, &mru->smru_text) != nullptr;
}

}  // namespace

bool mr_usable_with_at(MatchingRule *mr, AttributeType *at) {
  // The syntax and rule comparisons count just for rules with the EXT bit. A rule with usage 0x100
  // alone can still pass through the compatible syntaxes below, whereas 0x900 may pass either way.
  if ((mr->smr_usage & VDS_MR_EXT) != 0 &&
      (mr->smr_syntax == at->sat_syntax || mr == at->sat_equality || mr == at->sat_approx ||
       syn_is_sup(at->sat_syntax, mr->smr_syntax))) {
    return true;
  }
  return in_syntaxes(at->sat_syntax, mr->smr_compat_syntaxes);
}

int matching_rule_use_init(void) {
  vds_log(VDS_LOG_TRACE, "matching_rule_use_init\n");
  mru_destroy();
  for (MatchingRule *mr = mr_list_head(); mr != nullptr; mr = mr->smr_next) {
    // The record this pointed to was freed by mru_destroy above. Clearing it before the tests
    // below means a rule skipped this time keeps no stale pointer.
    mr->smr_mru = nullptr;
    if ((mr->smr_usage & VDS_MR_HIDE) != 0) continue;
    if ((mr->smr_usage & VDS_MR_EXT) == 0 && mr->smr_compat_syntaxes == nullptr) continue;
    vds_log(VDS_LOG_TRACE, "    %s (%s): ", mr->mr_oid,
            mr->mr_names != nullptr ? mr->mr_names[0] : "");

    // Stays null until a type matches, which is how a rule without types is recognised after the
    // loop.
    char **applies = nullptr;
    AttributeType *at = nullptr;
    for (bool more = at_start(&at); more; more = at_next(&at)) {
      if ((at->sat_flags & VDS_AT_HIDE) != 0 || !mr_usable_with_at(mr, at)) continue;
      if (ldap_charray_add(&applies, at->sat_cname.bv_val) != 0) {
        vds_memory_exhausted("ldap_charray_add of %s failed\n", at->sat_cname.bv_val);
      }
    }
    if (applies == nullptr) continue;

    auto *mru = static_cast<MatchingRuleUse *>(ch_calloc(1, sizeof(MatchingRuleUse)));
    // The strings are borrowed from the rule, so the record must not be released with a function
    // that frees a whole description.
    mru->mru_oid = mr->mr_oid;
    mru->mru_names = mr->mr_names;
    mru->mru_desc = mr->mr_desc;
    mru->mru_obsolete = mr->mr_obsolete;
    mru->mru_applies_oids = applies;
    mru->smru_rule = mr;
    // The text is built for the trace log alone and freed at once; smru_text is still printed on
    // first demand.
    if ((vds_debug | vds_syslog_mask()) & VDS_LOG_TRACE) {
      char *text = ldap_matchingruleuse2str(mru);
      vds_log(VDS_LOG_TRACE, "matchingRuleUse: %s\n", text != nullptr ? text : "");
      ber_memfree(text);
    }
    *mru_tail = mru;
    mru_tail = &mru->smru_next;
    mr->smr_mru = mru;
  }
  return 0;
}

int mru_schema_values(schema_detail::SchemaValueSink sink, void *arg) {
  for (MatchingRuleUse *mru = mru_list; mru != nullptr; mru = mru->smru_next) {
    // The sink receives the rule's OID beside the text, so smru_rule has to be valid here.
    if (!printed_text(mru) || sink(arg, &mru->smru_text, &mru->smru_rule->smr_oid_bv) != 0)
      return -1;
  }
  return 0;
}

void mru_destroy(void) {
  while (mru_list != nullptr) {
    MatchingRuleUse *next = mru_list->smru_next;
    // The OID, names and description are the rule's.
    ldap_charray_free(mru_list->mru_applies_oids);
    ber_memfree(mru_list->smru_text.bv_val);
    ch_free(mru_list);
    mru_list = next;
  }
  // The tail pointed into the last record just freed; resetting it lets the next rebuild start an
  // empty list.
  mru_tail = &mru_list;
}
