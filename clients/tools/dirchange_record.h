// LDIF change records (RFC 2849) taken apart into the request they ask for: an add, a modify,
// a delete or a modify DN, with the record's own control. The grammar errors are reported on
// standard error, each beginning with the program name, and counted from the record's start
// line.
#pragma once

#include <vector>

#include <vds/ldap.h>

enum class ChangeType { kNone, kAdd, kModify, kDelete, kRename };

// One record taken apart. The DN, types and values point into the record's text (which must
// outlive the record) or into values the line parser fetched from URLs, which the record owns.
class ChangeRecord {
 public:
  ChangeRecord() = default;
  ~ChangeRecord();
  ChangeRecord(const ChangeRecord &) = delete;
  ChangeRecord &operator=(const ChangeRecord &) = delete;

  ChangeType type = ChangeType::kNone;  // kNone: the record had no "dn" line
  char *dn = nullptr;
  // Add and modify: the modifications, NULL-terminated (berval values, LDAP_MOD_BVALUES set;
  // a modification without values has none).
  LDAPMod **mods() { return mod_pointers_.data(); }
  // Rename.
  char *newrdn = nullptr;
  char *newsuperior = nullptr;
  int deleteoldrdn = 0;
  // The record's "control" line, NULL-terminated (ldap_controls_free), or none.
  LDAPControl **controls = nullptr;

 private:
  friend int parse_change_record(char *, unsigned long, int, ChangeRecord *);
  struct Line {
    struct berval type;
    struct berval value;
  };
  std::vector<Line> lines_;
  std::vector<char *> fetched_;  // values fetched from URLs
  std::vector<LDAPMod> mod_records_;
  std::vector<std::vector<struct berval *>> mod_values_;
  std::vector<LDAPMod *> mod_pointers_{nullptr};
};

// Takes one record's text apart (the text is changed in place) into rec. add_mode makes a
// record without a change type an add record; otherwise it is a modify record. start_line is
// the record's first line number, for the messages. 0 (rec->type kNone for a record without a
// "dn" line, which is passed over), -9 (LDAP_PARAM_ERROR) for an input error, -10
// (LDAP_NO_MEMORY), or the code of a control line that did not parse.
int parse_change_record(char *text, unsigned long start_line, int add_mode, ChangeRecord *rec);

// Parses the value of a "control" line, "oid [true|false] [: value | :: base64 | :< URL]", and
// appends the control to the NULL-terminated list (allocated with the library's allocator).
// 0, -9 for a value that does not parse, -10.
int parse_ldif_control(struct berval *bval, LDAPControl ***ppctrls);
