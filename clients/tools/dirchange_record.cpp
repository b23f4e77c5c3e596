// Taking an LDIF change record apart: its lines into types and values, the "dn", "control" and
// "changetype" lines, then the lines of its change type turned into modifications or the
// arguments of a delete or modify DN.
#include "dirchange_record.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <vds/util.h>

#include "common.h"

namespace {

// The keywords of the record grammar, compared without regard to case.
constexpr std::string_view kVersion = "version";
constexpr std::string_view kDn = "dn";
constexpr std::string_view kControl = "control";
constexpr std::string_view kChangetype = "changetype";
constexpr std::string_view kModifyCt = "modify";
constexpr std::string_view kAddCt = "add";
constexpr std::string_view kModrdnCt = "modrdn";
constexpr std::string_view kModdnCt = "moddn";
constexpr std::string_view kRenameCt = "rename";
constexpr std::string_view kNewrdn = "newrdn";
constexpr std::string_view kDeleteoldrdn = "deleteoldrdn";
constexpr std::string_view kNewsuperior = "newsuperior";
constexpr std::string_view kDeleteCt = "delete";
// The operation lines of a modify record, indexed by their modification code.
constexpr std::string_view kModifyOps[] = {"add", "delete", "replace", "increment"};

constexpr char kInvalidFormat[] = "%s: invalid format (line %lu) entry: \"%s\"\n";
constexpr char kInvalidVersion[] = "%s: invalid version %s, line %lu (ignored)\n";
constexpr char kControlFailed[] = "%s: Error processing %s line, line %lu: %s\n";
constexpr char kExpectingMore[] = "%s: Expecting more input after %s line, line %lu\n";
constexpr char kExpectingType[] =
    "%s: expecting \"%s:\" but saw \"%s:\" (line %lu, entry \"%s\")\n";
constexpr char kUnknownChangetype[] = "%s:  unknown %s \"%s\" (line %lu, entry \"%s\")\n";
constexpr char kExtraLines[] = "%s: extra lines at end (line %lu, entry \"%s\")\n";
constexpr char kMissingDescription[] =
    "%s: missing attributeDescription (line %lu, entry \"%s\")\n";
constexpr char kPossibleMissingNewline[] =
    "%s: attributeDescription \"%s\": (possible missing newline after line %lu, entry \"%s\"?)\n";
constexpr char kOperationMissing[] =
    "%s: modify operation type is missing at line %lu, entry \"%s\"\n";
constexpr char kWrongAttributeType[] = "%s: wrong attributeType at line %lu, entry \"%s\"\n";

// Modification codes of the lines of a modify record: the operation, with kDeferred on a
// replace or delete line that has no values yet; kNoValue on a line that gives none.
constexpr unsigned char kDeferred = 0x80;
constexpr unsigned char kNoValue = 127;

bool Is(const berval &type, std::string_view keyword) {
  return type.bv_len == keyword.size() &&
         strncasecmp(type.bv_val, keyword.data(), keyword.size()) == 0;
}

bool SameType(const berval &a, const berval &b) {
  return a.bv_len == b.bv_len && strncasecmp(a.bv_val, b.bv_val, a.bv_len) == 0;
}

}  // namespace

ChangeRecord::~ChangeRecord() {
  for (char *value : fetched_) ber_memfree(value);
  ldap_controls_free(controls);
}

int parse_ldif_control(struct berval *bval, LDAPControl ***ppctrls) {
  const char *s = bval->bv_val != nullptr ? bval->bv_val : "";
  size_t oid_len = strspn(s, "0123456789.");
  if (oid_len == 0) return LDAP_PARAM_ERROR;
  const char *p = s + oid_len;
  if (*p != '\0' && *p != ' ' && *p != '\t') return LDAP_PARAM_ERROR;

  LDAPControl ctrl{};
  ctrl.ldctl_oid = static_cast<char *>(ber_memalloc(oid_len + 1));
  if (ctrl.ldctl_oid == nullptr) return LDAP_NO_MEMORY;
  memcpy(ctrl.ldctl_oid, s, oid_len);
  ctrl.ldctl_oid[oid_len] = '\0';
  auto fail = [&](int rc) {
    ber_memfree(ctrl.ldctl_oid);
    ber_memfree(ctrl.ldctl_value.bv_val);
    return rc;
  };

  p += strspn(p, " \t");
  if (strncasecmp(p, "true", 4) == 0) {
    ctrl.ldctl_critical = 1;
    p += 4;
  } else if (strncasecmp(p, "false", 5) == 0) {
    p += 5;
  }
  p += strspn(p, " \t");

  if (*p == ':') {
    // The value is read as any LDIF value: the line parser gets a one-letter type and the
    // rest of the text from the colon on.
    std::string line = std::string("x") + p;
    berval type, value;
    if (ldif_parse_line2(line.data(), &type, &value, nullptr) != 0) return fail(LDAP_PARAM_ERROR);
    ber_memfree(type.bv_val);
    ctrl.ldctl_value = value;
  } else if (*p != '\0') {
    return fail(LDAP_PARAM_ERROR);
  }

  int count = 0;
  while (*ppctrls != nullptr && (*ppctrls)[count] != nullptr) count++;
  auto *record = static_cast<LDAPControl *>(ber_memalloc(sizeof(LDAPControl)));
  auto *list = static_cast<LDAPControl **>(
      ber_memrealloc(*ppctrls, (static_cast<ber_len_t>(count) + 2) * sizeof(LDAPControl *)));
  if (list == nullptr || record == nullptr) {
    ber_memfree(record);
    if (list != nullptr) *ppctrls = list;
    return fail(LDAP_NO_MEMORY);
  }
  *record = ctrl;
  list[count] = record;
  list[count + 1] = nullptr;
  *ppctrls = list;
  return 0;
}

int parse_change_record(char *text, unsigned long start_line, int add_mode, ChangeRecord *rec) {
  std::vector<ChangeRecord::Line> &lines = rec->lines_;
  const char *dn = "";
  auto number = [&](size_t i) { return start_line + i; };

  // The lines, each taken apart, until the end of the record.
  for (char *next = text, *line; (line = ldif_getline(&next)) != nullptr;) {
    ChangeRecord::Line l{{0, const_cast<char *>("")}, {0, const_cast<char *>("")}};
    if (strcmp(line, "-") != 0) {
      int freeval = 0;
      if (ldif_parse_line2(line, &l.type, &l.value, &freeval) != 0) {
        fprintf(stderr, kInvalidFormat, prog, number(lines.size()), dn);
        return LDAP_PARAM_ERROR;
      }
      if (freeval != 0) rec->fetched_.push_back(l.value.bv_val);
    }
    // Until the "dn" line, the version line at the very start is checked.
    if (rec->dn == nullptr) {
      if (Is(l.type, kDn)) {
        rec->dn = l.value.bv_val;
        dn = rec->dn;
      } else if (number(lines.size()) == 1 && Is(l.type, kVersion)) {
        int v = 0;
        if (lutil_atoix(&v, l.value.bv_val, 10) != 0 || v != 1)
          fprintf(stderr, kInvalidVersion, prog, l.value.bv_val, start_line);
      }
    }
    lines.push_back(l);
  }
  if (rec->dn == nullptr) return 0;

  size_t i = 0;
  while (!Is(lines[i].type, kDn)) i++;
  i++;
  const size_t n = lines.size();
  auto short_input = [&]() {
    fprintf(stderr, kExpectingMore, prog, lines[i - 1].type.bv_val, number(i));
    return LDAP_PARAM_ERROR;
  };

  int rc = 0;
  if (i < n && Is(lines[i].type, kControl)) {
    rc = parse_ldif_control(&lines[i].value, &rec->controls);
    if (rc != 0)
      fprintf(stderr, kControlFailed, prog, kControl.data(), number(i), ldap_err2string(rc));
    if (++i >= n) return short_input();
  }

  rec->type = add_mode != 0 ? ChangeType::kAdd : ChangeType::kModify;
  if (i < n && Is(lines[i].type, kChangetype)) {
    const berval &ct = lines[i].value;
    if (Is(ct, kModifyCt)) {
      rec->type = ChangeType::kModify;
    } else if (Is(ct, kAddCt)) {
      rec->type = ChangeType::kAdd;
    } else if (Is(ct, kModrdnCt) || Is(ct, kModdnCt) || Is(ct, kRenameCt)) {
      rec->type = ChangeType::kRename;
    } else if (Is(ct, kDeleteCt)) {
      rec->type = ChangeType::kDelete;
    } else {
      fprintf(stderr, kUnknownChangetype, prog, kChangetype.data(), ct.bv_val, number(i), dn);
      return LDAP_PARAM_ERROR;
    }
    i++;
  }

  if (rec->type == ChangeType::kRename) {
    // "newrdn", "deleteoldrdn", and optionally "newsuperior".
    auto expect = [&](std::string_view keyword) {
      if (i >= n) return short_input();
      if (!Is(lines[i].type, keyword)) {
        fprintf(stderr, kExpectingType, prog, keyword.data(), lines[i].type.bv_val, number(i),
                dn);
        return LDAP_PARAM_ERROR;
      }
      return 0;
    };
    if (int bad = expect(kNewrdn); bad != 0) return bad;
    rec->newrdn = lines[i++].value.bv_val;
    if (int bad = expect(kDeleteoldrdn); bad != 0) return bad;
    rec->deleteoldrdn = lines[i++].value.bv_val[0] == '0' ? 0 : 1;
    if (i < n && Is(lines[i].type, kNewsuperior)) rec->newsuperior = lines[i++].value.bv_val;
  }
  if (rec->type == ChangeType::kRename || rec->type == ChangeType::kDelete) {
    if (i < n) {
      fprintf(stderr, kExtraLines, prog, number(i), dn);
      return LDAP_PARAM_ERROR;
    }
    return rc;
  }

  // Each modification is a run of value lines of one operation and type: an add record's
  // lines grouped by type, or a modify record's groups.
  struct Run {
    int op;
    berval *type;
    std::vector<berval *> values;
  };
  std::vector<Run> runs;

  if (rec->type == ChangeType::kAdd) {
    for (size_t k = i; k < n; k++) {
      if (lines[k].type.bv_len == 0) {
        fprintf(stderr, kMissingDescription, prog, number(k), dn);
        return LDAP_PARAM_ERROR;
      }
      if (Is(lines[k].type, kDn))
        fprintf(stderr, kPossibleMissingNewline, prog, lines[k].type.bv_val, number(k) - 1, dn);
      Run *run = nullptr;
      for (Run &r : runs)
        if (SameType(*r.type, lines[k].type)) run = &r;
      if (run == nullptr) run = &runs.emplace_back(Run{LDAP_MOD_ADD, &lines[k].type, {}});
      run->values.push_back(&lines[k].value);
    }
  } else {
    std::vector<unsigned char> ops(n, kNoValue);
    bool want_operation = true;
    unsigned char group_op = 0;
    const berval *group_type = nullptr;
    size_t deferred = n;  // the group's deferred line, while it has no values
    for (size_t k = i; k < n; k++) {
      const ChangeRecord::Line &l = lines[k];
      if (want_operation) {
        unsigned char op = 0;
        while (op < 4 && !Is(l.type, kModifyOps[op])) op++;
        if (op == 4) {
          fprintf(stderr, kOperationMissing, prog, number(k), dn);
          return LDAP_PARAM_ERROR;
        }
        group_op = op;
        group_type = &l.value;
        deferred = n;
        if (op == LDAP_MOD_REPLACE || op == LDAP_MOD_DELETE) {
          ops[k] = op | kDeferred;
          deferred = k;
        }
        want_operation = false;
      } else if (l.type.bv_len == 0) {
        want_operation = true;  // the "-" line ends the group
      } else if (!SameType(l.type, *group_type)) {
        fprintf(stderr, kWrongAttributeType, prog, number(k), dn);
        return LDAP_PARAM_ERROR;
      } else {
        ops[k] = group_op;
        if (deferred != n) ops[deferred] = kNoValue;
        deferred = n;
      }
    }
    for (size_t k = i; k < n; k++) {
      if (ops[k] == kNoValue) continue;
      if ((ops[k] & kDeferred) != 0) {
        runs.push_back(Run{ops[k] & ~kDeferred, &lines[k].value, {}});
      } else if (k > i && ops[k - 1] == ops[k] && SameType(lines[k - 1].type, lines[k].type)) {
        runs.back().values.push_back(&lines[k].value);
      } else {
        runs.push_back(Run{ops[k], &lines[k].type, {&lines[k].value}});
      }
    }
  }

  rec->mod_records_.reserve(runs.size());
  rec->mod_values_.reserve(runs.size());
  rec->mod_pointers_.clear();
  for (Run &run : runs) {
    LDAPMod mod{};
    mod.mod_op = run.op | LDAP_MOD_BVALUES;
    mod.mod_type = run.type->bv_val;
    if (!run.values.empty()) {
      std::vector<berval *> &values = rec->mod_values_.emplace_back(std::move(run.values));
      values.push_back(nullptr);
      mod.mod_bvalues = values.data();
    }
    rec->mod_pointers_.push_back(&rec->mod_records_.emplace_back(mod));
  }
  rec->mod_pointers_.push_back(nullptr);
  return rc;
}
